// The navigation store: the latest accepted position solution with an age
// limit. Publishers must use one source and increasing serial numbers.
#pragma once

#include <pthread.h>

#include <cstdint>

// Publish accepts just the values 1 to 3 here and 1 to 5 for the solution kind; zero means none.
enum : uint32_t {
  ORVEX_GNSS_SOURCE_RECEIVER_NMEA = 1,
  ORVEX_GNSS_SOURCE_RECEIVER_UNICORE = 2,
  ORVEX_GNSS_SOURCE_SENSOR_BRIDGE = 3,
};
enum : uint32_t {
  ORVEX_GNSS_SOLUTION_SINGLE = 1,
  ORVEX_GNSS_SOLUTION_DGPS = 2,
  ORVEX_GNSS_SOLUTION_FLOAT = 3,
  ORVEX_GNSS_SOLUTION_FIX = 4,
  ORVEX_GNSS_SOLUTION_PPP = 5,
};

struct orvex_gnss_navigation_solution {
  uint32_t source;
  uint32_t solution;
  uint32_t flags;  // bits 0 and 1 always; 2 accuracy[3], 3 extra_a, 4 extra_b, 5 count
  // Must be above zero and rise with each accepted publish from the source.
  int64_t serial;
  // Must come from the same clock as the `now_ms` given to publish and get, since the age is their
  // difference.
  uint64_t monotonic_ms;
  double latitude, longitude, height;
  double accuracy[3];
  double extra_a;
  double extra_b;
  uint16_t count;
};

struct orvex_gnss_navigation_snapshot {
  uint8_t valid;
  // Changes when a solution is accepted, expires or is invalidated, so a reader can compare it to
  // notice news. Ageing alone does not change it.
  uint64_t revision;
  uint64_t received;
  uint64_t rejected;
  uint64_t age_ms;  // all ones when none
  orvex_gnss_navigation_solution solution;
};

struct orvex_gnss_navigation {
  pthread_mutex_t mutex;
  uint8_t initialised;
  uint64_t max_age_ms;
  // Serial, time and source of the last accepted solution. They survive expiry and are reset by
  // invalidate with `forget`.
  int64_t serial;
  uint64_t monotonic_ms;
  uint32_t source;
  orvex_gnss_navigation_snapshot snapshot;
};

int orvex_gnss_navigation_init(orvex_gnss_navigation *store, uint64_t max_age_ms);
void orvex_gnss_navigation_deinit(orvex_gnss_navigation *store);
int orvex_gnss_navigation_publish(orvex_gnss_navigation *store, const orvex_gnss_navigation_solution *solution,
                                  uint64_t now_ms);
// Not a pure read: it refreshes the age and may expire the stored solution.
int orvex_gnss_navigation_get(orvex_gnss_navigation *store, uint64_t now_ms, orvex_gnss_navigation_snapshot *out);
int orvex_gnss_navigation_invalidate(orvex_gnss_navigation *store, bool forget);
const char *orvex_gnss_solution_name(uint32_t solution);
const char *orvex_gnss_result_source_name(uint32_t source);
