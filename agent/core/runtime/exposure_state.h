// Camera exposure state of the runtime: the one exposure configuration of the
// four cameras, the limits hosts may change it within, and the camera
// inventory flags derived from the Sensor Board's camera profiles, which pick
// the exposure model (RAW8 microseconds, shared RAW12 microseconds, or manual
// integer rows of 62.5 µs at unit gain).
//
// All functions return 0 or a negative errno.
#pragma once

#include <cstdint>

#include "sensorboard/sensor_board_codec.h"

struct agent_runtime;

// The form the limits are read and written in.
struct camera_exposure_limits {
  uint32_t min_exposure_us;
  uint32_t exposure_limit_us;  // configured maximum
  uint32_t max_exposure_us;    // configured maximum capped by the frame-rate limit
  uint32_t min_gain;
  uint32_t max_gain;
};

inline constexpr uint32_t EXPOSURE_ROW_MIN_US = 188;     // 3 rows
inline constexpr uint32_t EXPOSURE_ROW_MAX_US = 256000;  // 4096 rows
inline constexpr uint32_t EXPOSURE_LIMIT_MAX_US = 995000;
inline constexpr uint32_t EXPOSURE_GAIN_UNIT = 1024;
inline constexpr uint32_t EXPOSURE_GAIN_MAX = 126976;
inline constexpr uint32_t EXPOSURE_RAW12_GAIN_MAX = 57600;

// True when `us` is an exposure of whole rows (188..256000 µs); the row count
// goes to *rows when given.
bool exposure_row_value(uint32_t us, uint32_t *rows);

// The start-up configuration: automatic on all four cameras, target 35,
// 50 µs .. the 30 fps frame-rate limit, gain 1024..126976, 200 µs at unit gain.
void exposure_config_defaults(camera_exposure_config *config);

// The camera rate the frame-rate limit is computed for: `camera_fps`, except
// 1 with four RAW12 cameras, or 2 when they can run at 2 fps and 2 is chosen.
uint32_t runtime_exposure_limit_rate(const agent_runtime *rt, uint32_t camera_fps);

// Clears the inventory flags (profile002_mask keeps its value).
void runtime_clear_inventory(agent_runtime *rt);

// Recomputes the inventory flags from four profiles (and resets the exposure
// to the RAW12 defaults when the model changes).
void runtime_update_inventory(agent_runtime *rt, const sensor_board_camera_profile profiles[4]);

int runtime_get_camera_exposure(agent_runtime *rt, camera_exposure_config *out);
int runtime_set_camera_exposure(agent_runtime *rt, const camera_exposure_config *config);
int runtime_apply_camera_exposure(agent_runtime *rt);
int runtime_apply_manual_rows_locked(agent_runtime *rt, const camera_exposure_config *config);
int runtime_update_camera_exposure_limit(agent_runtime *rt, uint32_t camera_fps);
int runtime_get_camera_exposure_limits(agent_runtime *rt, camera_exposure_limits *out);
// mask 1..15: bit 0 min_exposure_us, 1 exposure_limit_us, 2 min_gain, 3 max_gain.
int runtime_set_camera_exposure_limits(agent_runtime *rt, const camera_exposure_limits *request,
                                       uint32_t mask, camera_exposure_limits *out);
int runtime_set_mjpeg_quality(agent_runtime *rt, uint32_t quality);

// Product confirmation, then the inventory phase.
int runtime_update_camera_profiles(agent_runtime *rt, const sensor_board_camera_profile profiles[4]);
// The cached profiles when the product is consistent.
int runtime_get_cached_camera_profiles(agent_runtime *rt, sensor_board_camera_profile out[4]);
// 1 when a V6N2 with an incomplete camera inventory may be used.
int runtime_partial_v6n2(agent_runtime *rt);
