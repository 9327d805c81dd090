// The host's forms of one wire frame and the frame-type catalogue.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvex/common/wire.hpp"

namespace orvex {

// One frame as the SDK's class layer and every payload parser see it.
struct Frame {
  FrameType type{};
  uint16_t flags = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
};

// The name used in SDK messages; "FRAME" for every type outside the named set.
std::string_view frameTypeName(FrameType type);

}  // namespace orvex
