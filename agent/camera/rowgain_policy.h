// R7I row/gain control policy: the per-camera configuration, its validation
// and the decision rule that moves a camera's exposure in quarter steps.
// Exposure is an integer number of sensor rows (one row is 62.5 µs) and an
// analog gain in sixteenths (16 is unity). Pure functions: no locking, no
// side effects, integer arithmetic with 64-bit products only.
#pragma once

#include <cstdint>

// One camera's configuration (20 bytes on the wire: eight u16, two bytes).
struct orvexk7_camera_control_config {
  uint16_t min_rows;   // 3 or more
  uint16_t max_rows;   // min_rows..4096
  uint16_t rows;       // min_rows..max_rows, used when auto_rows is off
  uint16_t min_gain;   // 16 or more
  uint16_t max_gain;   // min_gain..900
  uint16_t gain;       // min_gain..max_gain, used when auto_gain is off
  uint16_t target;     // target mean of the 12-bit samples, 1..4095
  uint16_t tolerance;  // below target; target + tolerance at most 4095
  uint8_t auto_rows;   // 0 or 1
  uint8_t auto_gain;   // 0 or 1
};
static_assert(sizeof(orvexk7_camera_control_config) == 18);

// The four cameras in camera order. Entries 1..3 share every field with
// entry 0 but rows, gain and auto_gain.
struct orvexk7_control_config_set {
  orvexk7_camera_control_config camera[4];
};

struct orvexk7_control_statistics {
  uint64_t sum;      // of the sampled 12-bit values
  uint32_t count;    // samples
  uint32_t clipped;  // samples equal to 4095
  uint16_t rows;     // in effect for the frame
  uint16_t gain;
  uint8_t valid;  // the frame's rows and gain are known
};

struct orvexk7_control_decision {
  uint16_t rows;
  uint16_t gain;
  uint8_t changed;  // 1: set the camera to these values
};

constexpr uint16_t ORVEXK7_ROWS_MIN = 3, ORVEXK7_ROWS_MAX = 4096;
constexpr uint16_t ORVEXK7_GAIN_MIN = 16, ORVEXK7_GAIN_MAX = 900;
constexpr uint16_t ORVEXK7_SAMPLE_MAX = 4095;

// 0, or -EINVAL when missing or breaking a rule.
int orvexk7_control_config_valid(const orvexk7_camera_control_config *config);
// 0, or -EINVAL (missing, an invalid entry, a shared field that differs).
int orvexk7_control_config_set_valid(const orvexk7_control_config_set *set);
// 0 with a decision; 1 when the statistics are not valid (decision all
// zero); -EINVAL (missing argument, invalid config); -ERANGE (implausible
// statistics). The decision is cleared first in every case it is given.
int orvexk7_control_decide(const orvexk7_camera_control_config *config,
                           const orvexk7_control_statistics *statistics,
                           orvexk7_control_decision *decision);
