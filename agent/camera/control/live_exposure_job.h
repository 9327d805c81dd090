// The live exposure job: while an R7I capture runs in manual-rows mode, an
// EXPOSURE_SET changes the cameras' exposure rows on the fly. Applying it
// takes several Sensor Board transactions (a context read, then one live-rows
// set per changed camera), so the exposure handler does not answer at once:
// it submits the change here, the job runs it on a thread of its own, and the
// requesting session's writer loop later sends EXPOSURE_RESPONSE (179) or
// ERROR 65 through live_exposure_job_poll.
//
// One job per agent, at most one change at a time. Every step is guarded: the
// change ends with -ECANCELED when it is cancelled (VIDEO_STOP, IMU_STOP, the
// session's end), its capture owner changed, video stopped, the product was
// blocked or the four-camera manual-rows state went away, and with -ETIMEDOUT
// 7500 ms after submission. A change that may have been applied only in part
// raises the runtime's live-rows-unconfirmed flag, so later exposure reads
// fail rather than report values that may be wrong.
//
// The camera layer does not link the agent core: what the job needs of the
// runtime, the session table and the reply builders comes in as a table of
// services installed at creation. Functions return 0 or a negative errno.
#pragma once

#include <cstdint>

#include "base/capture_token.h"
#include "sensorboard/sensor_board_codec.h"

struct sensor_board_uart_sdk;
struct live_exposure_job;

inline constexpr uint32_t LIVE_EXPOSURE_DEADLINE_MS = 7500;
inline constexpr uint32_t LIVE_EXPOSURE_CONTEXT_TIMEOUT_MS = 250;
inline constexpr uint32_t LIVE_EXPOSURE_SET_TIMEOUT_MS = 1800;
inline constexpr uint16_t LIVE_EXPOSURE_ERROR_CODE = 65;

// What the job uses of the agent core. Every operation must be set; `context`
// is passed to each.
struct live_exposure_services {
  void *context;
  // The Sensor Board link (null: none).
  sensor_board_uart_sdk *(*board)(void *context);
  // The camera frame rate of the device configuration.
  uint32_t (*camera_fps)(void *context);
  // The capture owner's token of `fd` (-EACCES when it does not own capture).
  int (*owner_token)(void *context, int fd, capture_token *out);
  bool (*token_current)(void *context, const capture_token *token);
  // The descriptor's session generation (0 when it has none).
  uint64_t (*session_generation)(void *context, int fd);
  // True while live rows may change: video streams, the product is not
  // blocked, all four camera profiles are known and RAW12, manual-rows mode.
  bool (*live_rows_state)(void *context);
  // A copy of the runtime's exposure configuration (-EIO while unconfirmed).
  int (*get_exposure)(void *context, camera_exposure_config *out);
  // Under the runtime's exposure lock: calls `check`; when it returns 0,
  // writes `exposure_us` as camera `camera`'s exposure time. Returns the
  // check's result.
  int (*store_exposure)(void *context, unsigned camera, uint32_t exposure_us, int (*check)(void *check_context),
                        void *check_context);
  // Raises the runtime's live-rows-unconfirmed flag.
  void (*mark_unconfirmed)(void *context);
  // EXPOSURE_RESPONSE (179) and ERROR frames: 0, or negative on a write failure.
  int (*send_exposure)(void *context, int fd, uint32_t sequence, const camera_exposure_config *config);
  int (*send_error)(void *context, int fd, uint32_t sequence, uint16_t code, const char *text);
  // The monotonic clock in ms.
  uint64_t (*monotonic_ms)(void *context);
};

// The job, idle; null when memory or the mutex cannot be had, or a service
// is missing.
live_exposure_job *live_exposure_job_create(const live_exposure_services *services);
// Cancels and joins a running change, then frees the job (null: nothing).
void live_exposure_job_destroy(live_exposure_job *job);

// 0 when the change was accepted and its thread started (the reply follows
// through poll), else the refusal, which the caller reports at once:
// -ENODEV no job or request, -EBUSY a change runs (or the job is busy),
// -EOPNOTSUPP the camera rate is not 2 or the request changes anything but
// per-camera exposure rows, -EACCES `fd` does not own capture, -EIO an
// earlier change is unconfirmed, -ERANGE an exposure that is not a whole
// number of rows within the current limits at unit gain, the Sensor Board's
// live-rows support error, or the guard's error.
int live_exposure_job_submit(live_exposure_job *job, int fd, uint32_t sequence,
                             const camera_exposure_config *requested);
// 0 when there is nothing to deliver for `fd` (or the reply was dropped
// because the session reconnected), else the result of sending the reply.
int live_exposure_job_poll(live_exposure_job *job, int fd);
// True while a change runs (from submit until its reply is delivered).
bool live_exposure_job_busy(const live_exposure_job *job);
// Marks a running change of `fd` (of any descriptor when fd < 0) cancelled;
// its thread ends at its next guard check.
void live_exposure_job_cancel(live_exposure_job *job, int fd);
// As cancel, then joins the thread and forgets the change (the session
// ended: its reply is never sent).
void live_exposure_job_disconnect(live_exposure_job *job, int fd);

// Rows of a whole-row exposure time: (rows * 125 + 1) / 2 µs for 3..4096
// rows (188..256000 µs); 0 for any other value.
uint32_t live_exposure_rows(uint32_t exposure_us);
