// The SDK's, the wire's and the byte helpers' names that the tests of the
// whole agent use unqualified; a test file takes them into its own namespace
// with `using namespace orvex::test::sdk_names;`.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"

namespace orvex::test::sdk_names {

using orvex::Frame;
using orvex::FrameType;
using orvex::wire_type;
using orvex::roziraz::Client;
using orvex::roziraz::ClientOptions;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// The little-endian loads and stores (load16 .. store64).
using namespace orvex::le;

}  // namespace orvex::test::sdk_names
