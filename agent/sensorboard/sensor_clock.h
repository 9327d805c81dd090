// The process-wide mapping between the Sensor Board's PPS second labels and
// the board's realtime clock. Fed pair by pair by the reference-clock
// thread; read by everything that stamps device-timeline UTC.
#pragma once

#include <cstdint>

struct orvex_sensor_clock_mapping {
  uint64_t transport_bias_ns;  // whole days added to a label to form device time
  uint64_t generation;         // grows whenever continuity is lost
  uint8_t started;
  uint8_t continuous;
  uint8_t aligned;
  uint32_t reason;             // ORVEX_SENSOR_CLOCK_*
  int64_t offset_ns;           // device time of the last edge minus realtime at that edge
  uint64_t pps_age_ns;         // filled by get; all ones when unknown
  uint32_t sequence;           // PPS sequence of the last pair
};

enum : uint32_t {
  ORVEX_SENSOR_CLOCK_STARTING = 0,
  ORVEX_SENSOR_CLOCK_ACQUIRING = 1,
  ORVEX_SENSOR_CLOCK_ALIGNED = 2,
  ORVEX_SENSOR_CLOCK_PHASE_CORRECTING = 3,
  ORVEX_SENSOR_CLOCK_SOURCE_INVALID = 4,
  ORVEX_SENSOR_CLOCK_EPOCH_DISCONTINUITY = 5,
  ORVEX_SENSOR_CLOCK_PHASE_STEP_REQUIRED = 6,
  ORVEX_SENSOR_CLOCK_PPS_STALE = 7,
  ORVEX_SENSOR_CLOCK_RANGE_ERROR = 8,
};

void orvex_sensor_clock_begin();
void orvex_sensor_clock_invalidate();
// One accepted PPS pair. Returns 1 when the pair restarted the mapping (a new
// generation), else 0. `time_source` is recorded by the caller only.
int orvex_sensor_clock_observe(uint64_t transport_bias_ns, uint64_t sensor_label_ns,
                               uint32_t pps_sequence, uint32_t time_source,
                               uint64_t edge_realtime_ns, uint64_t monotonic_ns);
int orvex_sensor_clock_choose_bias(int internal_source, uint64_t sensor_label_ns,
                                   uint64_t boottime_ns, uint64_t *out_bias_ns);
orvex_sensor_clock_mapping orvex_sensor_clock_get();
uint64_t orvex_sensor_clock_device_ns(uint64_t realtime_ns);
const char *orvex_sensor_clock_reason_name(uint32_t reason);
int orvex_sensor_clock_wait_utc_ready(uint32_t timeout_ms);
int orvex_sensor_clock_host_correction(int64_t correction_us, int64_t *out_us);

// Returns the module to its zero state (not started). Tests only: the agent
// never forgets its clock domain while running.
void orvex_sensor_clock_reset_for_test();
