// The row/gain camera control messages: the read request of
// CAMERA_CONTROL_GET (79) and CAMERA_CONTROL_IDLE_GET (81), the set request
// of CAMERA_CONTROL_SET (80) and CAMERA_CONTROL_IDLE_STAGE (82), and the
// replies CAMERA_CONTROL_RESPONSE (196) and CAMERA_CONTROL_IDLE_RESPONSE
// (197). The SDK writes the requests and reads the replies, the agent the
// other way round. Fields are raw wire values in wire order, reserved words
// included, so that each side can keep its own checks of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

// One camera's configuration, the same 20 bytes in the set request and in
// both replies. Gains are in 1/16x units, target and tolerance in RAW12
// counts.
struct RowGainConfigEntry {
  static constexpr size_t kSize = 20;
  static constexpr uint16_t kAutoRows = 1u << 0;
  static constexpr uint16_t kAutoGain = 1u << 1;

  uint16_t min_rows = 0;   // 0
  uint16_t max_rows = 0;   // 2
  uint16_t rows = 0;       // 4
  uint16_t min_gain = 0;   // 6
  uint16_t max_gain = 0;   // 8
  uint16_t gain = 0;       // 10
  uint16_t target = 0;     // 12
  uint16_t tolerance = 0;  // 14
  uint16_t flags = 0;      // 16: kAutoRows, kAutoGain; no other bit
  uint16_t reserved = 0;   // 18: 0

  friend bool operator==(const RowGainConfigEntry &, const RowGainConfigEntry &) = default;
};

// What the agent last saw of one camera in CAMERA_CONTROL_RESPONSE.
struct RowGainLiveEntry {
  static constexpr size_t kSize = 32;
  static constexpr uint32_t kObserved = 1u << 0;
  // The observed frame is at most 1.5 s older than the reply.
  static constexpr uint32_t kFreshAtAgentSnapshot = 1u << 1;

  uint32_t source_frame_id = 0;     // 0: the last observed frame
  uint16_t rows = 0;                // 4: 0 without an observation
  uint16_t gain = 0;                // 6: 0 without an observation
  uint64_t frame_monotonic_us = 0;  // 8: agent monotonic clock
  uint64_t config_revision = 0;     // 16: confirmed at; 0 without an observation
  uint32_t flags = 0;               // 24: kObserved, kFreshAtAgentSnapshot
  uint32_t reserved = 0;            // 28: 0

  friend bool operator==(const RowGainLiveEntry &, const RowGainLiveEntry &) = default;
};

// The read request: the header alone.
struct CameraControlGetRequest {
  static constexpr size_t kSize = 8;
  static constexpr uint16_t kVersion = 1;

  uint16_t version = kVersion;  // 0
  uint16_t size = kSize;        // 2
  uint32_t reserved = 0;        // 4: 0

  friend bool operator==(const CameraControlGetRequest &,
                         const CameraControlGetRequest &) = default;
};
void encode(const CameraControlGetRequest &r, uint8_t out[CameraControlGetRequest::kSize]);
void decode(const uint8_t *in, size_t length, CameraControlGetRequest *out);

// The set request: a compare-and-set of all four configurations against the
// epoch and revision of an earlier reply.
struct CameraControlSetRequest {
  static constexpr size_t kSize = 104;
  static constexpr uint16_t kVersion = 1;

  uint16_t version = kVersion;                  // 0
  uint16_t size = kSize;                        // 2
  uint32_t reserved = 0;                        // 4: 0
  uint64_t epoch = 0;                           // 8
  uint64_t revision = 0;                        // 16: the revision being replaced
  std::array<RowGainConfigEntry, 4> configs{};  // 24: cameras 0..3

  friend bool operator==(const CameraControlSetRequest &,
                         const CameraControlSetRequest &) = default;
};
void encode(const CameraControlSetRequest &r, uint8_t out[CameraControlSetRequest::kSize]);
void decode(const uint8_t *in, size_t length, CameraControlSetRequest *out);

struct CameraControlResponse {
  static constexpr size_t kSize = 256;
  static constexpr uint16_t kVersion = 1;
  static constexpr uint32_t kRunning = 1u << 0;
  // A control transaction with the Sensor Board is in progress.
  static constexpr uint32_t kCommandInFlight = 1u << 1;

  uint16_t version = kVersion;               // 0
  uint16_t size = kSize;                     // 2
  uint32_t status_flags = 0;                 // 4: kRunning, kCommandInFlight
  uint64_t capture_epoch = 0;                // 8
  uint64_t config_revision = 0;              // 16
  uint32_t control_context = 0;              // 24: the Sensor Board's context identifier
  int32_t control_error = 0;                 // 28: 0, or the errno that stopped the loop, negated
  uint64_t agent_snapshot_monotonic_us = 0;  // 32: agent monotonic time of the reply
  uint64_t reserved = 0;                     // 40: 0
  std::array<RowGainConfigEntry, 4> configs{};  // 48
  std::array<RowGainLiveEntry, 4> cameras{};    // 128

  friend bool operator==(const CameraControlResponse &, const CameraControlResponse &) = default;
};
void encode(const CameraControlResponse &r, uint8_t out[CameraControlResponse::kSize]);
void decode(const uint8_t *in, size_t length, CameraControlResponse *out);

struct CameraControlIdleResponse {
  static constexpr size_t kSize = 112;
  static constexpr uint16_t kVersion = 1;
  static constexpr uint32_t kMarker = 1;

  uint16_t version = kVersion;                  // 0
  uint16_t size = kSize;                        // 2
  uint32_t marker = kMarker;                    // 4: hosts refuse any other value
  uint64_t capture_epoch = 0;                   // 8: the idle epoch
  uint64_t staged_revision = 0;                 // 16
  uint64_t reserved = 0;                        // 24: 0
  std::array<RowGainConfigEntry, 4> configs{};  // 32

  friend bool operator==(const CameraControlIdleResponse &,
                         const CameraControlIdleResponse &) = default;
};
void encode(const CameraControlIdleResponse &r, uint8_t out[CameraControlIdleResponse::kSize]);
void decode(const uint8_t *in, size_t length, CameraControlIdleResponse *out);

}  // namespace orvex::records
