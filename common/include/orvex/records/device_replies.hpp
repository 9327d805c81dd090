// Small replies of the agent's device commands that the SDK reads back:
// IMU_STATUS (138), CONFIG_RESPONSE (178, version 4; CONFIG_SET carries the
// same layout host to agent), ROVER_RTCM_STATUS (183) and HELLO_RESPONSE
// (129). Fields are raw wire values in wire order; each side keeps its own
// checks of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct ImuStatus {
  static constexpr size_t kSize = 12;
  static constexpr uint32_t kSampleSize = 44;

  uint8_t active = 0;                // 0
  uint8_t sensor_count = 0;          // 1
  uint16_t rate_hz = 0;              // 2
  uint32_t sample_size = kSampleSize;  // 4
  uint32_t options = 0;              // 8

  friend bool operator==(const ImuStatus &, const ImuStatus &) = default;
};
void encode(const ImuStatus &r, uint8_t out[ImuStatus::kSize]);
void decode(const uint8_t *in, size_t length, ImuStatus *out);

struct DeviceConfig {
  static constexpr size_t kSize = 60;
  static constexpr uint16_t kVersion = 4;
  static constexpr uint32_t kAllFields = 0x0F;  // camera fps, IMU rate, MJPEG quality, GNSS baud

  uint16_t version = kVersion;       // 0
  uint16_t size = kSize;             // 2
  uint32_t field_mask = kAllFields;  // 4
  uint32_t camera_fps = 0;           // 8
  uint32_t imu_rate_hz = 0;          // 12
  uint32_t generation = 0;           // 16
  uint32_t persisted = 0;            // 20: 0 or 1
  uint32_t mjpeg_quality = 0;        // 24
  uint32_t gnss_uart_baud = 0;       // 28
  // 32..59 zero.

  friend bool operator==(const DeviceConfig &, const DeviceConfig &) = default;
};
void encode(const DeviceConfig &r, uint8_t out[DeviceConfig::kSize]);
void decode(const uint8_t *in, size_t length, DeviceConfig *out);

struct RoverRtcmStatus {
  static constexpr size_t kSize = 24;
  static constexpr uint16_t kVersion = 1;

  uint16_t version = kVersion;  // 0
  uint16_t size = kSize;        // 2
  uint32_t enabled = 0;         // 4: 0 or 1
  uint32_t queued_bytes = 0;    // 8
  uint32_t event_capacity = 0;  // 12: most RTCM bytes per ROVER_RTCM event
  uint64_t dropped_bytes = 0;   // 16

  friend bool operator==(const RoverRtcmStatus &, const RoverRtcmStatus &) = default;
};
void encode(const RoverRtcmStatus &r, uint8_t out[RoverRtcmStatus::kSize]);
void decode(const uint8_t *in, size_t length, RoverRtcmStatus *out);

struct HelloResponse {
  static constexpr size_t kSize = 108;
  static constexpr uint16_t kProtocolVersion = 1;

  uint16_t protocol_version = kProtocolVersion;  // 0
  uint16_t header_size = 0;                      // 2
  uint32_t max_payload = 0;                      // 4
  std::array<char, 32> agent_name{};             // 8
  std::array<char, 16> agent_version{};          // 40
  uint32_t pid = 0;                              // 56
  // 60..63 zero.
  uint64_t agent_start_us = 0;                   // 64
  uint16_t update_status = 0;                    // 72
  // 74..75 zero.
  std::array<char, 16> update_version{};         // 76
  std::array<char, 16> sensor_board_version{};   // 92

  friend bool operator==(const HelloResponse &, const HelloResponse &) = default;
};
void encode(const HelloResponse &r, uint8_t out[HelloResponse::kSize]);
void decode(const uint8_t *in, size_t length, HelloResponse *out);

}  // namespace orvex::records
