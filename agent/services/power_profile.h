// Power profiles: the board's power and CPU set-up follows what the agent is
// doing. Five profiles, applied one at a time by running the system image's
// power helper with the profile's name (its "-raw" form on an R7I board); the
// "lidar" profile also runs the interrupt-affinity helper. The profile is
// chosen from the streaming state and re-evaluated at every stream start and
// stop; dataset downloads hold the "download" profile for 3000 ms after they
// end, through a small monitor thread.
//
// A failing helper never blocks the operation that asked for the switch: it
// leaves the current profile unknown (-1) so that the next request runs the
// helper again. A missing helper counts as success.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

enum agent_power_profile : int32_t {
  AGENT_POWER_IDLE = 0,
  AGENT_POWER_IMU = 1,
  AGENT_POWER_CAMERA = 2,
  AGENT_POWER_LIDAR = 3,
  AGENT_POWER_DOWNLOAD = 4,
};

// What the profile follows, read from the agent's runtime.
struct agent_power_source {
  void *context;
  bool (*video_streaming)(void *context);
  bool (*lidar_streaming)(void *context);
  bool (*imu_streaming)(void *context);
  // The product state is initialised and the confirmed product is R7I.
  bool (*raw_product)(void *context);
};

struct agent_power {
  pthread_mutex_t mutex;
  pthread_cond_t wake;  // the monitor's wait (monotonic clock)
  uint8_t ready;        // mutex and condition exist
  int32_t current;      // -1 unknown
  int32_t download_count;
  int64_t hold_until_ms;   // monotonic; 0 none
  int64_t retry_after_ms;  // no download refresh before this after a failure
  pthread_t monitor;
  std::atomic<uint8_t> monitor_running;  // read by the download paths
  std::atomic<uint8_t> stop;
  agent_power_source source;
  char power_helper[4096];
  char irq_helper[4096];
};

// Creates the lock; current profile -1. The helpers are
// ORVEX_POWER_PROFILE_HELPER / ORVEX_IRQ_AFFINITY_HELPER when set to an
// absolute path, else the host path table's. 0 or a negative errno (the
// switches then run unlocked).
int agent_power_init(agent_power *power, const agent_power_source *source);
// Destroys the lock (the monitor must be stopped).
void agent_power_deinit(agent_power *power);

// 0, -EINVAL (missing state or profile outside 0..4), or the helper's error.
int agent_power_set_profile(agent_power *power, int profile);
// The same for the profile the streaming state calls for.
int agent_power_refresh(agent_power *power);

// Open and close a download window around a dataset read; nothing unless
// the monitor runs.
void agent_power_download_begin(agent_power *power);
void agent_power_download_end(agent_power *power);
// One step of the monitor's work.
void agent_power_download_tick(agent_power *power);
// 0, -EINVAL without the lock, or the negated thread error.
int agent_power_download_start_monitor(agent_power *power);
// Stops and joins the monitor, closes the window and refreshes.
void agent_power_download_stop_monitor(agent_power *power);

// "idle", "imu", "camera", "lidar", "download"; "unknown" otherwise.
const char *agent_power_profile_name(int profile);
