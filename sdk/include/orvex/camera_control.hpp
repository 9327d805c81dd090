// Codec of the R7I row/gain camera control: the per-camera configuration and
// its rules, the GET/SET/IDLE_STAGE request payloads and the strict parsers of
// CAMERA_CONTROL_RESPONSE (196) and CAMERA_CONTROL_IDLE_RESPONSE (197).
//
// Every change names the capture epoch it belongs to and the revision it
// replaces; bounds, target, tolerance and the automatic flags are global (the
// same in all four cameras), only rows and gain differ per camera.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "orvex/frame.hpp"

namespace orvex {

// One camera's integer-row exposure and gain. Gain is in 1/16× units,
// target and tolerance in RAW12 counts.
struct CameraRowGainConfig {
  uint16_t min_rows = 3;
  uint16_t max_rows = 4096;
  uint16_t rows = 100;
  uint16_t min_gain = 16;
  uint16_t max_gain = 900;
  uint16_t gain = 16;
  uint16_t target = 1433;
  uint16_t tolerance = 100;
  bool auto_rows = false;
  bool auto_gain = false;

  bool operator==(const CameraRowGainConfig &) const = default;
};

using CameraRowGainConfigs = std::array<CameraRowGainConfig, 4>;

// What the agent saw of one camera's last frame.
struct CameraRowGainObservation {
  uint32_t source_frame_id = 0;
  uint16_t rows = 0;  // 0 when nothing was observed
  uint16_t gain = 0;  // 1/16× units; 0 when nothing was observed
  uint64_t frame_monotonic_us = 0;
  uint64_t config_revision = 0;  // 0 when nothing was observed
  bool observed = false;
  bool fresh_at_agent_snapshot = false;  // at most 1.5 s older than the snapshot

  bool operator==(const CameraRowGainObservation &) const = default;
};

struct CameraControlStatus {
  uint64_t capture_epoch = 0;
  uint64_t config_revision = 0;
  uint64_t agent_snapshot_monotonic_us = 0;
  uint32_t control_context = 0;
  int32_t control_error = 0;  // 0, or the negative errno that stopped the loop
  bool running = false;
  bool command_in_flight = false;
  CameraRowGainConfigs configs{};
  std::array<CameraRowGainObservation, 4> cameras{};
};

struct CameraControlIdleStatus {
  uint64_t capture_epoch = 0;
  uint64_t staged_revision = 0;
  CameraRowGainConfigs configs{};
};

// The configuration rules shared by the builder and both parsers:
// 3 ≤ min_rows ≤ rows ≤ max_rows ≤ 4096, 16 ≤ min_gain ≤ gain ≤ max_gain ≤ 900,
// 1 ≤ target ≤ 4095, tolerance < target, target + tolerance ≤ 4095.
bool cameraRowGainConfigValid(const CameraRowGainConfig &config);
// True when cameras 1..3 match camera 0 in every global member.
bool cameraRowGainGlobalsEqual(const CameraRowGainConfigs &configs);

// CAMERA_CONTROL_GET and CAMERA_CONTROL_IDLE_GET payload (8 bytes).
std::vector<uint8_t> makeCameraControlGetPayload();
// CAMERA_CONTROL_SET payload (104 bytes) for the capture `epoch`, replacing
// `revision`. Throws std::invalid_argument before producing any bytes.
std::vector<uint8_t> makeCameraControlSetPayload(uint64_t epoch, uint64_t revision,
                                                 const CameraRowGainConfigs &configs);
// CAMERA_CONTROL_IDLE_STAGE payload: the SET layout with the idle status's
// epoch and staged revision.
std::vector<uint8_t> makeCameraControlIdleStagePayload(const CameraControlIdleStatus &idle,
                                                       const CameraRowGainConfigs &configs);

// Strict parsers; throw std::runtime_error and never return a partial record.
CameraControlStatus parseCameraControlStatus(const Frame &frame);
CameraControlIdleStatus parseCameraControlIdleStatus(const Frame &frame);

}  // namespace orvex
