// The Livox control frame on UDP (little-endian), spoken by the agent's
// LiDAR power and speed controls and answered by the simulated device:
//
//   0  start of frame 0xAA      1  version 0         2  length (24 + data)
//   4  sequence (u32)           8  command (u16)     10 command type (0 request, 1 acknowledgement)
//   11 sender type (0 host, 1 LiDAR)                 12 six reserved zero bytes
//   18 CRC-16/CCITT-FALSE over bytes 0..17           20 CRC-32 (IEEE) of the data, 0 without data
//   24 data
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::livox_control {

inline constexpr size_t kHeaderBytes = 24;
inline constexpr size_t kMaxFrameBytes = 1400;
inline constexpr uint8_t kStart = 0xAA;

inline constexpr uint16_t kCommandDiscovery = 0x0000;
inline constexpr uint16_t kCommandSet = 0x0100;
inline constexpr uint16_t kCommandQuery = 0x0101;

inline constexpr uint16_t kKeyModelText = 0x8001;
inline constexpr uint16_t kKeyWorkState = 0x8006;
inline constexpr uint16_t kKeyWorkMode = 0x001A;
inline constexpr uint16_t kKeyMotorSpeed = 0x0021;

struct Frame {
  uint32_t sequence = 0;
  uint16_t command = 0;
  uint8_t command_type = 0;
  uint8_t sender_type = 0;
  std::vector<uint8_t> data;
};

// The whole frame with both checks.
std::vector<uint8_t> encode(const Frame &frame);

// 0 with `out` filled, or -EPROTO: shorter than 24 or longer than 1400 bytes,
// a wrong start byte or version, a length field unequal to `size`, or a wrong
// header or data check.
int decode(const uint8_t *bytes, size_t size, Frame *out);

}  // namespace orvex::livox_control
