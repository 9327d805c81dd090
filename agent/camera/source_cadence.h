// Source-cadence recording of a R7I: the host previews at the cameras'
// native 2 FPS (thumbnails) and records at 1.5 FPS. Starting or ending a
// recording is one transaction across the Sensor Board (which switches the
// trigger cadence at an agreed trigger), the row/gain control loop (which
// must not change exposures meanwhile: its cadence hold) and the record-bound
// profile stream (whose record boundary admits exactly the frames from the
// first recorded trigger on, for all four cameras).
//
// The record session drives that transaction; the cadence job runs the
// Sensor Board's cadence switch on a thread of its own. A host request
// arrives as a video start with a recording mode; the session's result is
// handed to the requesting session's stream writer, which answers late with
// VIDEO_STATUS (or an ERROR).
//
// Cross-thread entry is by try-lock only (-EBUSY, or "no result yet"), except
// cancel-join, unbind and destroy, which wait. Rates are in milli-FPS:
// 1000, 1500 or 2000. All functions return 0 or a negative errno unless said
// otherwise.
//
// The session lives below the agent core: what it needs of the runtime and
// the session registry comes through an operations table that the core fills
// (core/runtime_record_session.h). The Sensor Board, profile stream and
// control session operations default to the real ones; tests replace them.
#pragma once

#include <cstdint>

#include "base/capture_token.h"
#include "camera/record_boundary.h"

struct orvex_profile_stream;
struct orvexk7_control_session;
struct record_delivery_binding;
struct sensor_board_uart_sdk;

inline constexpr uint32_t ORVEX_CADENCE_PERIOD_1000 = 25000000;
inline constexpr uint32_t ORVEX_CADENCE_PERIOD_1500 = 16666667;
inline constexpr uint32_t ORVEX_CADENCE_PERIOD_2000 = 12500000;
inline constexpr uint32_t ORVEX_CADENCE_JOB_DEADLINE_MS = 2000;
inline constexpr uint32_t ORVEX_CADENCE_QUERY_MS = 500;

// The Sensor Board's answer to a cadence query or switch, as the record
// session reads it.
struct orvex_cadence_reply {
  uint32_t trigger_tag;    // the transaction's tag (non-zero)
  uint32_t generation;     // the board's cadence generation (non-zero)
  uint32_t first_trigger;  // first trigger at the new cadence, 0 when none is pending
  uint32_t period_cycles;  // 25 MHz trigger timer
  uint16_t milli_fps;
  uint8_t valid;  // non-zero when the reply is complete
  uint8_t state;  // 7: cadence applied and running
};

// Period cycles of a rate, 0 for another rate.
uint32_t orvex_cadence_period_cycles(uint32_t milli_fps);

// ------------------------------------------------------------- cadence job

struct orvex_cadence_job_callbacks {
  void *context;
  // 0 to go on, positive to stop, negative error.
  int (*live_guard)(void *context, const capture_token *token);
  int (*reserve)(void *context, const capture_token *token, uint32_t from, uint32_t to);
  int (*accept)(void *context, const capture_token *token, const orvex_cadence_reply *reply);
  void (*fail)(void *context, const capture_token *token, int error);
};

// What the job needs of the session registry and the Sensor Board.
struct orvex_cadence_job_ops {
  int (*take_capture_token)(int fd, capture_token *out);
  bool (*token_current)(const capture_token *token);
  // Null: sensor_board_uart_sdk_cadence_set (acquisition running).
  int (*cadence_set)(sensor_board_uart_sdk *sdk, uint32_t from, uint32_t to, uint32_t timeout_ms,
                     int (*guard)(void *user), void *user, orvex_cadence_reply *out);
  // Null: the monotonic clock.
  uint64_t (*monotonic_ms)();
};

struct orvex_cadence_job_result {
  capture_token token;
  uint32_t sequence;
  int32_t error;
  orvex_cadence_reply reply;
};

struct orvex_cadence_job;

// Null when a callback or operation is missing, or without memory.
orvex_cadence_job *orvex_cadence_job_create(sensor_board_uart_sdk *sdk, const orvex_cadence_job_ops *ops,
                                            const orvex_cadence_job_callbacks *callbacks);
// Starts a switch from `from` to `to` for the capture owner `fd`: -EINVAL
// (rates), -EBUSY (mutex held or a switch runs), -EIO (closed), the token's
// error, the guard's or reserve's error (positive ones as -EPROTO).
int orvex_cadence_job_submit(orvex_cadence_job *job, int fd, uint32_t sequence, uint32_t from, uint32_t to);
// 1 with the finished switch's result for `fd`, else 0 (also while busy).
int orvex_cadence_job_poll(orvex_cadence_job *job, int fd, orvex_cadence_job_result *out);
bool orvex_cadence_job_busy(orvex_cadence_job *job);
void orvex_cadence_job_cancel(orvex_cadence_job *job);
void orvex_cadence_job_cancel_join(orvex_cadence_job *job);
void orvex_cadence_job_destroy(orvex_cadence_job *job);

// ---------------------------------------------------------- record session

enum : int32_t {
  ORVEX_RECORD_SESSION_IDLE = 0,
  ORVEX_RECORD_SESSION_REQUESTED = 1,  // switch requested
  ORVEX_RECORD_SESSION_SWITCHING = 2,  // cadence job running
  ORVEX_RECORD_SESSION_SWITCHED = 3,   // cadence switched, hold to release
  ORVEX_RECORD_SESSION_BOUNDARY = 4,   // waiting for the record boundary
  ORVEX_RECORD_SESSION_CLOSING = 5,    // waiting for the boundary to close
  ORVEX_RECORD_SESSION_FAILED = 6,     // final until unbound
};

struct orvex_record_session_ops {
  void *runtime;
  // The session registry.
  int (*take_capture_token)(int fd, capture_token *out);
  bool (*token_current)(const capture_token *token);
  // Runs `callback` under the capture owner's lock: -EBUSY when the lock is
  // held, -ECANCELED when the token is no longer current.
  int (*capture_memory)(const capture_token *token, int (*callback)(void *context), void *context);
  // The capture's scope: a confirmed R7I, not blocked, with all four cameras
  // known. A 2 FPS thumbnail preview at the source cadence runs on it
  // whichever exposure control its cameras carry.
  bool (*product_usable)(void *runtime);
  // The recording transaction on top: the cameras carry the matched control
  // descriptor v4, whose row/gain control loop is held across each cadence
  // switch. Without it the session binds and the preview streams, but it
  // never qualifies, so every recording request is refused.
  bool (*transaction_usable)(void *runtime);
  uint32_t (*camera_frame_rate)(void *runtime);
  sensor_board_uart_sdk *(*sensor_board)(void *runtime);
  // True while the runtime holds a profile stream.
  bool (*holds_profile_stream)(void *runtime);
  bool (*video_streaming)(void *runtime);
  bool (*imu_streaming)(void *runtime);
  bool (*video_stopping)(void *runtime);
  orvexk7_control_session *(*control_session)(void *runtime);
  // Writes the camera rate in force (milli-FPS) and the recording flag into
  // the runtime (called under the capture owner's lock).
  void (*commit)(void *runtime, uint16_t milli_fps, bool recording);

  // Optional (null: the real operation).
  int (*cadence_query)(sensor_board_uart_sdk *sdk, uint32_t timeout_ms, int (*guard)(void *user), void *user,
                       orvex_cadence_reply *out);
  int (*cadence_set)(sensor_board_uart_sdk *sdk, uint32_t from, uint32_t to, uint32_t timeout_ms,
                     int (*guard)(void *user), void *user, orvex_cadence_reply *out);
  int (*cadence_hold)(orvexk7_control_session *session, const capture_token *token, bool hold);
  int (*record_prepare)(orvex_profile_stream *s, const capture_token *token, uint32_t current_mfps);
  int (*record_arm)(orvex_profile_stream *s, const capture_token *token, uint32_t arm_tag, uint32_t arm_generation,
                    uint32_t first_tag, uint32_t target_mfps, uint32_t period_cycles);
  int (*record_close)(orvex_profile_stream *s, const capture_token *token);
  int (*record_status)(orvex_profile_stream *s, const capture_token *token, orvex_record_boundary *out);
  int (*record_fail)(orvex_profile_stream *s, const capture_token *token, int error);
  uint64_t (*monotonic_ms)();
};

// What poll hands the stream writer for the late VIDEO_STATUS.
struct orvex_record_session_result {
  capture_token token;
  uint32_t sequence;
  int32_t error;  // 0 on success
  uint16_t milli_fps;
  uint8_t recording;
  orvex_record_boundary boundary;
};

struct orvex_record_session;

// The session with `stopping` set; null when the operations are incomplete
// or without memory.
orvex_record_session *orvex_record_session_create(const orvex_record_session_ops *ops);
// Opens a transaction for the capture owner `fd` before video and IMU
// stream (Sensor Board present, camera rate 2): 0 with the binding that the
// record-bound profile stream starts with.
int orvex_record_session_prepare(orvex_record_session *s, int fd, record_delivery_binding *binding);
// Binds the prepared session to its started stream and creates its job.
int orvex_record_session_bind(orvex_record_session *s, orvex_profile_stream *stream);
// Qualifies once the board confirms a running 2000 mFPS cadence.
int orvex_record_session_qualify(orvex_record_session *s);
// 0 accepted (the result follows through poll), -EALREADY nothing to do
// (answer at once), or the refusal.
int orvex_record_session_request(orvex_record_session *s, int fd, uint32_t sequence, uint32_t milli_fps,
                                 bool recording);
// 1 with a result for `fd`'s stream writer, else 0. Never waits.
int orvex_record_session_poll(orvex_record_session *s, int fd, orvex_record_session_result *out);
// Sets `stopping`, cancels and joins the job; the session stays bound.
void orvex_record_session_cancel_join(orvex_record_session *s);
// -EBUSY while the runtime still holds a profile stream.
int orvex_record_session_unbind(orvex_record_session *s);
// Cancel-join, then unbind and free unless the runtime still holds a
// profile stream (the session then stays). Null slot or session: nothing.
void orvex_record_session_destroy(orvex_record_session **slot);

// For tests and status: the session's state and error.
int32_t orvex_record_session_state(orvex_record_session *s, int32_t *error, uint16_t *milli_fps);
