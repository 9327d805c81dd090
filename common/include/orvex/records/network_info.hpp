// NETWORK_INFO_RESPONSE (141): the board's IPv4 networking as the agent
// reports it and the SDK reads it. 726 bytes; every text field is
// NUL-terminated within its width (a reader still stops at the width).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct NetworkInfoReply {
  static constexpr size_t kSize = 726;

  // Flag bits.
  static constexpr uint16_t kPrimaryUp = 1u << 0;
  static constexpr uint16_t kPrimaryFound = 1u << 1;
  static constexpr uint16_t kDefaultRoute = 1u << 2;
  static constexpr uint16_t kDnsFound = 1u << 3;

  uint16_t flags = 0;                  // 0
  uint16_t interface_count = 0;        // 2: IPv4 interfaces other than loopback
  std::array<char, 64> hostname{};     // 4
  std::array<char, 16> interface{};    // 68: primary interface
  std::array<char, 16> ipv4{};         // 84
  std::array<char, 16> netmask{};      // 100
  std::array<char, 16> gateway{};      // 116: default gateway
  std::array<char, 18> mac{};          // 132
  std::array<char, 64> dns{};          // 150: servers joined by ","
  std::array<char, 512> interfaces{};  // 214: one line per interface, "\n" between

  friend bool operator==(const NetworkInfoReply &, const NetworkInfoReply &) = default;
};
void encode(const NetworkInfoReply &r, uint8_t out[NetworkInfoReply::kSize]);
void decode(const uint8_t *in, size_t length, NetworkInfoReply *out);

}  // namespace orvex::records
