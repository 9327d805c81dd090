// DEVICE_INFO_RESPONSE (133): the agent's 256-byte snapshot of the device,
// version 4 or 5 (version 5 adds the product code in its last byte). Fields
// are raw wire values in wire order; the agent fills them and the SDK keeps
// its own checks of them. Texts are NUL-terminated within their field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct DeviceInfoRecord {
  static constexpr size_t kSize = 256;

  // Flags (offset 4).
  static constexpr uint32_t kFlagSuperSpeed = 1u << 0;
  static constexpr uint32_t kFlagBoardOnline = 1u << 1;
  static constexpr uint32_t kFlagBoardTimeSynced = 1u << 2;
  static constexpr uint32_t kFlagImuStreaming = 1u << 3;
  static constexpr uint32_t kFlagVideoStreaming = 1u << 4;
  static constexpr uint32_t kFlagCarrierRunning = 1u << 5;
  static constexpr unsigned kHotspotFlagShift = 6;  // hotspot status bits 1..16 at 6..10
  static constexpr uint32_t kKnownFlags = 0x7FF;
  // Sensor Board error flags (offset 28) that the record may carry.
  static constexpr uint32_t kKnownErrorFlags = 0x0700FF1F;

  uint16_t version = 4;                      // 0: 4, or 5 when asked for
  uint16_t size = kSize;                     // 2
  uint32_t flags = 0;                        // 4
  uint8_t usb_speed = 0;                     // 8: 0 unknown .. 5 SuperSpeed Plus
  uint8_t imu_count = 0;                     // 9
  uint8_t camera_count = 0;                  // 10
  uint8_t imu_present_mask = 0;              // 11
  uint8_t imu_receiving_mask = 0;            // 12
  uint8_t imu_time_synced_mask = 0;          // 13
  uint8_t imu_init_error_mask = 0;           // 14
  uint8_t camera_present_mask = 0;           // 15
  uint8_t camera_streaming_mask = 0;         // 16
  std::array<uint8_t, 2> imu_init_error_reason{};  // 17, 18
  uint8_t board_error_code = 0;              // 19: 0 none, 1..10 one failure, 11 several
  uint16_t imu_rate_hz = 0;                  // 20
  uint16_t camera_fps = 0;                   // 22
  int32_t wifi_error_code = 0;               // 24
  uint32_t board_error_flags = 0;            // 28
  std::array<char, 33> serial{};             // 32
  std::array<char, 16> wifi_interface{};     // 65
  std::array<char, 33> wifi_serial{};        // 81: the hotspot manager's CPU serial
  std::array<char, 16> wifi_address{};       // 114
  std::array<char, 64> error_text{};         // 130
  std::array<char, 60> wifi_error{};         // 194
  uint8_t time_sync_source = 0;              // 254
  uint8_t product = 0;                       // 255: version 5 only

  friend bool operator==(const DeviceInfoRecord &, const DeviceInfoRecord &) = default;
};
void encode(const DeviceInfoRecord &r, uint8_t out[DeviceInfoRecord::kSize]);
void decode(const uint8_t *in, size_t length, DeviceInfoRecord *out);

}  // namespace orvex::records
