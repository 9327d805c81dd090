// R7I row/gain control loop: one thread per capture walks the four cameras
// round-robin, reads each camera's newest exposure feedback sample, decides
// with the policy (rowgain_policy.h) whether its rows or gain should change,
// and applies at most one change at a time through the Sensor Board's
// control v4 transactions. Every applied change is confirmed afterwards from
// the frames themselves: the first frame at or after the board's effective
// frame counter must show the applied rows and gain within 2.5 s.
//
// Any rejected sample or reply ends the loop (its end code stays in the
// status); a new capture starts a new loop. Entry from other threads is by
// try-lock: a busy loop mutex answers -EBUSY and the caller retries.
#pragma once

#include <cstdint>

#include "camera/exposure_feedback.h"
#include "camera/rowgain_policy.h"

struct sensor_board_uart_sdk;

struct orvexk7_control_loop_params {
  sensor_board_uart_sdk *sdk;
  void *context;
  // 0, or a negative errno that ends the loop (and aborts its transactions).
  int (*guard)(void *context);
  // 0 with the camera's newest sample, -EAGAIN when it has none yet, or a
  // negative errno that ends the loop.
  int (*feedback)(void *context, unsigned camera, orvexk7_feedback_sample *out);
  uint32_t frame_rate;  // must be 2
  // The monotonic clock in µs; null: the agent's. (0 means unreadable.)
  uint64_t (*clock_us)(void *context);
};

struct orvexk7_camera_live_status {
  uint32_t frame_counter;
  uint16_t rows;  // 0 when the sample was not valid
  uint16_t gain;
  uint64_t frame_time_us;
  uint64_t revision;  // config revision this observation satisfies; 0 = not confirmed
  uint8_t valid;
};

// The snapshot that readers copy whole.
struct orvexk7_control_status {
  orvexk7_control_config_set config;
  orvexk7_camera_live_status camera[4];
  uint64_t revision;    // config revision, starts at 1
  uint32_t context_id;  // Sensor Board control context last accepted
  uint8_t running;
  uint8_t applying;  // a Sensor Board transaction is in flight
  uint8_t cadence_hold;
  uint8_t confirming;  // an applied change waits for confirmation
  int32_t result;      // 0 while running, the end code afterwards
};

struct orvexk7_control_loop;

// -EINVAL (loop missing or already set, params, a callback or the SDK
// missing, invalid set), -EOPNOTSUPP (frame rate not 2), the guard's code,
// the Sensor Board's v4 (and, for cadence, cadence) support result, -ENOMEM,
// or a mutex or thread failure.
int orvexk7_control_loop_start(orvexk7_control_loop **loop,
                               const orvexk7_control_loop_params *params,
                               const orvexk7_control_config_set *set);
int orvexk7_control_loop_start_cadence(orvexk7_control_loop **loop,
                                       const orvexk7_control_loop_params *params,
                                       const orvexk7_control_config_set *set);
// Installs a set without comparing revisions; the new revision in
// `*revision_out`.
int orvexk7_control_loop_update(orvexk7_control_loop *loop, const orvexk7_control_config_set *set,
                                uint64_t *revision_out);
// Without a set: copies the snapshot. With a set: compare-and-swap against
// `expected_revision` (-ESTALE when it moved); the new snapshot is copied.
int orvexk7_control_loop_exchange(orvexk7_control_loop *loop, uint64_t expected_revision,
                                  const orvexk7_control_config_set *set,
                                  orvexk7_control_status *status_out);
int orvexk7_control_loop_status(orvexk7_control_loop *loop, orvexk7_control_status *status_out);
// Cadence mode only: holds (or releases) new changes while the cadence
// switches.
int orvexk7_control_loop_cadence_hold(orvexk7_control_loop *loop, bool hold);
// Stops new changes for the video stop: 0 quiet, 1 a transaction is still in
// flight (ask again), or the loop's end code (-ECANCELED without one). No
// loop: 0; mutex busy: 1.
int orvexk7_control_loop_quiesce(orvexk7_control_loop *loop);
// Stops and joins the thread, frees the loop and clears the pointer.
void orvexk7_control_loop_destroy(orvexk7_control_loop **loop);

// Freshness rule of a sample: the clock readable (non-zero), the sample's
// time non-zero, not after now and at most this old.
constexpr uint64_t ORVEXK7_SAMPLE_MAX_AGE_US = 1'500'000;
constexpr uint64_t ORVEXK7_CONFIRM_LIMIT_US = 2'500'000;
bool orvexk7_control_sample_fresh(uint64_t now_us, uint64_t frame_time_us);
