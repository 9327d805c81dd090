// LIDAR_NETWORK_STATUS (147): the LiDAR Ethernet link's settings and live
// state as the agent reports them and the SDK reads them. 208 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct LidarNetworkStatusReply {
  static constexpr size_t kSize = 208;
  static constexpr uint16_t kVersion = 1;

  // Flag bits.
  static constexpr uint32_t kEnabled = 1u << 0;
  static constexpr uint32_t kInterfacePresent = 1u << 1;
  static constexpr uint32_t kLinkUp = 1u << 2;
  static constexpr uint32_t kAddressApplied = 1u << 3;
  static constexpr uint32_t kConfigValid = 1u << 4;
  static constexpr uint32_t kReachable = 1u << 5;
  static constexpr uint32_t kPersisted = 1u << 6;

  uint16_t version = kVersion;           // 0
  uint16_t size = kSize;                 // 2
  uint32_t flags = 0;                    // 4
  int32_t error_code = 0;                // 8: last errno (0 none)
  uint32_t generation = 0;               // 12
  std::array<char, 16> interface{};      // 16: "end0"
  std::array<char, 16> host_ip{};        // 32
  std::array<char, 16> netmask{};        // 48
  std::array<char, 16> lidar_ip{};       // 64
  std::array<char, 128> message{};       // 80

  friend bool operator==(const LidarNetworkStatusReply &, const LidarNetworkStatusReply &) = default;
};
void encode(const LidarNetworkStatusReply &r, uint8_t out[LidarNetworkStatusReply::kSize]);
void decode(const uint8_t *in, size_t length, LidarNetworkStatusReply *out);

}  // namespace orvex::records
