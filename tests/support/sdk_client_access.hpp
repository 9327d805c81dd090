// What the SDK client cases reach beyond the public client: the wire byte of
// a frame type as the scripted peer takes it, and the client's own state.
#pragma once

#include <cstdint>

#include "../../sdk/src/client_impl.hpp"
#include "orvex/client.hpp"
#include "orvex/common/wire.hpp"

namespace orvex::test {

constexpr uint8_t T(FrameType t) { return wire_type(t); }

// The client's implementation, for the cases that check its pending state.
inline roziraz::Client::Impl &implOf(roziraz::Client &c) { return *roziraz::detail::ClientAccess::impl(c); }

}  // namespace orvex::test
