// Finding the fixed relation between a LiDAR's own timestamps and the Sensor
// Board timeline, from the data itself.
//
// A LiDAR may stamp in UTC, in TAI, or already in the Sensor Board's
// timeline. Raw times are compared with a prediction of the Sensor Board time
// (the last Sensor Board time observed, carried forward on the monotonic
// clock); a relation ("raw", or "raw-minus-offset" with the TAI-UTC offset) is
// accepted after eight consecutive agreeing packets and then used for every
// packet until the sensor clock's generation changes, its alignment is lost
// or the driver restarts.
//
// The functions here are pure: callers read the clocks, hold their lock and
// pass the readings in.
#pragma once

#include <cstdint>

enum : uint8_t {
  LIDAR_TIME_UNRESOLVED = 0,
  LIDAR_TIME_RAW = 1,
  LIDAR_TIME_RAW_MINUS_OFFSET = 2,
};

inline constexpr uint8_t LIDAR_TIME_EVIDENCE = 8;
inline constexpr uint64_t LIDAR_TIME_WINDOW_NS = 5'000'000'000ull;

const char *lidar_time_mode_name(uint8_t mode);

struct lidar_time_domain {
  uint8_t locked_mode;
  uint64_t locked_offset_ns;
  uint8_t locked_time_type;  // Livox
  uint8_t locked;            // XT32
  uint8_t candidate_mode;
  uint64_t candidate_offset_ns;
  uint8_t candidate_time_type;  // Livox
  uint8_t candidate_valid;      // XT32
  uint8_t evidence;
  uint64_t tai_offset_ns;
  uint64_t generation_seen;
};

struct lidar_time_observation {
  uint64_t device_ns;
  uint64_t arrival_ns;  // monotonic
  uint64_t generation;
  uint64_t last_source2_ns;  // monotonic
};

// The Sensor Board clock mapping as the lock reads it.
struct lidar_clock_mapping {
  uint64_t bias_ns;  // Sensor Board time = real time - bias
  uint64_t generation;
  uint8_t started;
  uint8_t aligned;       // the timeline is continuous
  uint8_t phase_locked;  // and locked to the reference
};

// The sensor clock module's mapping.
lidar_clock_mapping lidar_clock_mapping_get();

struct lidar_time_result {
  uint64_t resolved_us;
  uint8_t flags;  // ORVEX_LIDAR_TIME_*
};

// Driver start: everything cleared, the TAI offset from `tai_offset_seconds`,
// the observation cleared.
void lidar_time_start(lidar_time_domain *d, lidar_time_observation *obs, int tai_offset_seconds);
// Generation change, lost alignment, driver stop: the relation is forgotten;
// the TAI offset is kept only when it is a whole 10..127 s (within 1 ms).
void lidar_time_reset(lidar_time_domain *d);

// One Sensor Board time observation (source 1 camera frame set, 2 IMU
// sample) at monotonic `now_ns` under sensor clock `generation`.
void lidar_time_observe(lidar_time_observation *obs, uint64_t device_ns, int source, uint64_t now_ns,
                        uint64_t generation);

// Predicted Sensor Board time at monotonic `now_ns`, 0 when unknown.
uint64_t lidar_time_predicted(const lidar_time_observation *obs, uint64_t generation, uint64_t now_ns);

// What the Livox resolve learns from its clock readings: two mapping reads
// around one real-time reading (`realtime_ok` false when unreadable).
struct livox_clock_view {
  uint8_t aligned;
  uint8_t phase_locked;
  uint64_t bias_ns;
  uint64_t generation;
  uint64_t host_ns;  // real time moved onto the Sensor Board timeline, 0 when unknown
};
livox_clock_view livox_clock_view_from(const lidar_clock_mapping &first, bool realtime_ok,
                                       int64_t realtime_ns, const lidar_clock_mapping &second);

// Livox resolve of `raw` (ns) with its packet's time type. `locked_now` is
// set when this call locked the relation (the caller logs it).
lidar_time_result livox_time_resolve(lidar_time_domain *d, const lidar_time_observation *obs,
                                     const livox_clock_view &view, uint64_t mono_now_ns, uint64_t raw,
                                     uint8_t time_type, bool *locked_now);

// XT32 resolve: unresolved is (0, 0); the bias is always removed and the TAI
// alternative always considered.
lidar_time_result xt32_time_resolve(lidar_time_domain *d, const lidar_time_observation *obs,
                                    const lidar_clock_mapping &mapping, uint64_t mono_now_ns,
                                    uint64_t raw);
