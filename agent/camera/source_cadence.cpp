// Source-cadence recording: the cadence job and the record session; see
// source_cadence.h.
#include "camera/source_cadence.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "camera/profile_stream.h"
#include "camera/rowgain_session.h"
#include "sensorboard/sensor_board_camera_control.h"

namespace {

constexpr int32_t kStateIdle = ORVEX_RECORD_SESSION_IDLE;
constexpr int32_t kStateRequested = ORVEX_RECORD_SESSION_REQUESTED;
constexpr int32_t kStateSwitching = ORVEX_RECORD_SESSION_SWITCHING;
constexpr int32_t kStateSwitched = ORVEX_RECORD_SESSION_SWITCHED;
constexpr int32_t kStateBoundary = ORVEX_RECORD_SESSION_BOUNDARY;
constexpr int32_t kStateClosing = ORVEX_RECORD_SESSION_CLOSING;
constexpr int32_t kStateFailed = ORVEX_RECORD_SESSION_FAILED;

// Each limit is added to the clock when its state is entered. BOUNDARY sets none of its own and
// runs on what is left of the 5000 ms given to SWITCHED.
constexpr uint64_t kRequestMs = 3000;
constexpr uint64_t kClosingMs = 5000;
constexpr uint64_t kSwitchingMs = 2500;
constexpr uint64_t kSwitchedMs = 5000;
constexpr uint32_t kSetBudgetMaxMs = 2000;
// The frame interval at 2000 milli-fps: 1000000 µs / 2 = 500000 µs.
constexpr uint64_t kPreviewIntervalUs = 500000;
constexpr uint32_t kArmWindow = 8;

// The descriptor alone is not enough, since a number can be reused. Equal fds with another session
// or capture generation count as different captures.
bool same_token(const capture_token &a, const capture_token &b) {
  return a.fd == b.fd && a.session_generation == b.session_generation &&
         a.capture_generation == b.capture_generation;
}

bool rate_valid(uint32_t mfps) { return mfps == 1000 || mfps == 1500 || mfps == 2000; }

uint64_t real_monotonic_ms() { return monotonic_ms(); }

// Only `valid` reflects the board's status. The other fields are copied even when the status is an
// error, so readers must test `valid` first.
orvex_cadence_reply from_board(const sensor_board_cadence_reply &r) {
  orvex_cadence_reply out{};
  out.trigger_tag = r.id;
  out.generation = r.epoch;
  out.first_trigger = r.switch_mark;
  out.period_cycles = r.period_cycles;
  out.milli_fps = r.rate_mfps;
  out.valid = r.status == 0 ? 1 : 0;
  out.state = r.state;
  return out;
}

// `out` is written only when the call returns 0. A positive code is passed on as it is and is
// mapped later by as_error.
int real_cadence_query(sensor_board_uart_sdk *sdk, uint32_t timeout_ms, int (*guard)(void *), void *user,
                       orvex_cadence_reply *out) {
  sensor_board_cadence_reply r{};
  const int rc = sensor_board_uart_sdk_cadence_query(sdk, true, timeout_ms, guard, user, &r);
  if (rc == 0) *out = from_board(r);
  return rc;
}

int real_cadence_set(sensor_board_uart_sdk *sdk, uint32_t from, uint32_t to, uint32_t timeout_ms,
                     int (*guard)(void *), void *user, orvex_cadence_reply *out) {
  sensor_board_cadence_reply r{};
  const int rc = sensor_board_uart_sdk_cadence_set(sdk, true, from, to, timeout_ms, guard, user, &r);
  if (rc == 0) *out = from_board(r);
  return rc;
}

// Leaves callers with 0 or a negative errno: 3 becomes -EPROTO, while -ETIMEDOUT and 0 pass
// unchanged.
int as_error(int rc) { return rc > 0 ? -EPROTO : rc; }

}  // namespace

// Returns 0 for an unsupported rate. The job validates its rates on submit, so its reply check
// does not compare against that 0.
uint32_t orvex_cadence_period_cycles(uint32_t milli_fps) {
  switch (milli_fps) {
    case 1000: return ORVEX_CADENCE_PERIOD_1000;
    case 1500: return ORVEX_CADENCE_PERIOD_1500;
    case 2000: return ORVEX_CADENCE_PERIOD_2000;
    default: return 0;
  }
}

// ===================================================================== job

struct orvex_cadence_job {
  // Guards submit, poll and join. The worker never takes it, which is why the thread can be joined
  // while it is held.
  pthread_mutex_t mutex;
  pthread_t thread{};
  sensor_board_uart_sdk *sdk = nullptr;
  orvex_cadence_job_ops ops{};
  orvex_cadence_job_callbacks cb{};
  // True from thread creation until the join, so a worker that has finished but was not collected
  // still counts as running.
  bool running = false;
  // Once set it is never cleared: each later submit returns -EIO, and a new job is needed.
  std::atomic<bool> closed{false};
  std::atomic<bool> cancel{false};
  // The worker's last store. Whoever reads true here also sees the final `reply` and `error`,
  // which are plain fields.
  std::atomic<bool> done{false};
  uint64_t deadline_ms = 0;
  uint16_t from = 0, to = 0;
  capture_token token{};
  uint32_t sequence = 0;
  int32_t error = 0;
  orvex_cadence_reply reply{};
};

namespace {

// Decides whether the switch may go on: cancellation and token first, then the deadline, then the
// owner's guard. A clock reading of 0 is treated as expired, and a positive guard result becomes
// -ECANCELED.
int job_guard(orvex_cadence_job *job) {
  if (job->cancel.load() || !job->ops.token_current(&job->token)) return -ECANCELED;
  const uint64_t now = job->ops.monotonic_ms();
  if (now == 0 || now >= job->deadline_ms) return -ETIMEDOUT;
  const int rc = job->cb.live_guard(job->cb.context, &job->token);
  return rc > 0 ? -ECANCELED : rc;
}

int job_guard_cb(void *user) { return job_guard(static_cast<orvex_cadence_job *>(user)); }

// Accepts a reply only if it describes a completed switch to exactly the requested rate. For `to`
// 1500, both the rate and the period belonging to 1500 must match, and the first trigger must be
// at least 2.
bool reply_switched(const orvex_cadence_reply &r, uint32_t to) {
  return r.valid != 0 && r.state == 7 && r.trigger_tag != 0 && r.generation != 0 && r.first_trigger >= 2 &&
         r.milli_fps == to && r.period_cycles == orvex_cadence_period_cycles(to);
}

// Runs one switch: guard, board command, reply check, accept. The first non-zero `rc` skips the
// remaining stages, and `step` keeps the name of the stage that failed for the log.
void *job_worker(void *arg) {
  auto *job = static_cast<orvex_cadence_job *>(arg);
  orvex_cadence_reply reply{};
  const char *step = "guard";
  int rc = job_guard(job);
  if (rc == 0) {
    step = "switch";
    const uint64_t now = job->ops.monotonic_ms();
    // The clock may have passed the deadline since the guard ran, so the unsigned subtraction is
    // protected against wrapping to a huge budget.
    const uint64_t left = job->deadline_ms > now ? job->deadline_ms - now : 0;
    if (left == 0) {
      rc = -ETIMEDOUT;
    } else {
      // With 2600 ms left the command gets 2000 ms; with 700 ms left it gets 700 ms.
      const uint32_t budget = left > kSetBudgetMaxMs ? kSetBudgetMaxMs : static_cast<uint32_t>(left);
      rc = job->ops.cadence_set(job->sdk, job->from, job->to, budget, job_guard_cb, job, &reply);
      // The command can block for a long time, so a cancellation or a changed capture during the
      // wait must still turn success into failure.
      if (rc == 0) rc = job_guard(job);
    }
  }
  if (rc == 0 && !reply_switched(reply, job->to)) {
    step = "reply";
    rc = -EPROTO;
  }
  if (rc == 0) {
    step = "accept";
    rc = as_error(job->cb.accept(job->cb.context, &job->token, &reply));
    // Accepting may already have armed the recording. If the conditions changed meanwhile, the
    // failure branch below tells the owner through `fail`.
    if (rc == 0) rc = job_guard(job);
  }
  rc = as_error(rc);
  if (rc == 0) {
    job->reply = reply;
    job->error = 0;
  } else {
    agent_log("source-cadence switch from=%u to=%u step=%s rc=%d tag=%u generation=%u first_trigger=%u "
              "milli_fps=%u period_cycles=%u\n",
              job->from, job->to, step, rc, reply.trigger_tag, reply.generation, reply.first_trigger,
              reply.milli_fps, reply.period_cycles);
    // Called on the worker thread, before `done` is set, so the owner has been told of the failure
    // by the time poll can collect it.
    job->cb.fail(job->cb.context, &job->token, rc);
    job->error = rc;
  }
  job->done.store(true);
  return nullptr;
}

}  // namespace

orvex_cadence_job *orvex_cadence_job_create(sensor_board_uart_sdk *sdk, const orvex_cadence_job_ops *ops,
                                            const orvex_cadence_job_callbacks *callbacks) {
  // The board command and the clock may be left null and get the real implementations below. The
  // other hooks have no substitute and are required.
  if (!ops || !callbacks || !ops->take_capture_token || !ops->token_current || !callbacks->live_guard ||
      !callbacks->reserve || !callbacks->accept || !callbacks->fail) {
    return nullptr;
  }
  auto *job = new (std::nothrow) orvex_cadence_job;
  if (!job) return nullptr;
  if (pthread_mutex_init(&job->mutex, nullptr) != 0) {
    delete job;
    return nullptr;
  }
  job->sdk = sdk;
  job->ops = *ops;
  if (!job->ops.cadence_set) job->ops.cadence_set = real_cadence_set;
  if (!job->ops.monotonic_ms) job->ops.monotonic_ms = real_monotonic_ms;
  job->cb = *callbacks;
  return job;
}

// Starts a switch without waiting for it; 0 means a worker runs and its result must be fetched
// with poll. A contended lock gives -EBUSY instead of blocking, so the caller can try again.
int orvex_cadence_job_submit(orvex_cadence_job *job, int fd, uint32_t sequence, uint32_t from, uint32_t to) {
  if (!job || !rate_valid(from) || !rate_valid(to) || from == to) return -EINVAL;
  if (pthread_mutex_trylock(&job->mutex) != 0) return -EBUSY;
  int rc = 0;
  do {
    if (job->running) {
      rc = -EBUSY;
      break;
    }
    if (job->closed.load()) {
      rc = -EIO;
      break;
    }
    capture_token token{};
    if ((rc = job->ops.take_capture_token(fd, &token)) != 0) break;
    job->token = token;
    job->from = static_cast<uint16_t>(from);
    job->to = static_cast<uint16_t>(to);
    job->sequence = sequence;
    // The deadline counts from here, so the time spent in `reserve` and in starting the thread is
    // part of it.
    job->deadline_ms = job->ops.monotonic_ms() + ORVEX_CADENCE_JOB_DEADLINE_MS;
    job->cancel.store(false);
    // Reset before the thread exists; clearing it later could erase the worker's own store and
    // leave poll waiting forever.
    job->done.store(false);
    job->error = 0;
    job->reply = {};
    if ((rc = job_guard(job)) != 0) break;
    // The owner must agree and prepare its recording before the board is told to change rate,
    // because the switch may take effect before the worker returns.
    if ((rc = as_error(job->cb.reserve(job->cb.context, &job->token, from, to))) != 0) break;
    const int started = pthread_create(&job->thread, nullptr, job_worker, job);
    // pthread_create returns a positive error number, hence the negation. The reservation was
    // already made, so the owner is told that it failed.
    if (started != 0) {
      job->closed.store(true);
      job->cb.fail(job->cb.context, &job->token, -started);
      rc = -started;
      break;
    }
    job->running = true;
  } while (false);
  pthread_mutex_unlock(&job->mutex);
  return rc;
}

// Returns 1 exactly once per finished switch, with `out` filled, and otherwise 0. If the capture
// token has gone stale, the thread is still joined but the result is dropped, the job is closed
// and 0 is returned.
int orvex_cadence_job_poll(orvex_cadence_job *job, int fd, orvex_cadence_job_result *out) {
  if (!job || !out) return 0;
  if (pthread_mutex_trylock(&job->mutex) != 0) return 0;
  if (!job->running || fd != job->token.fd || !job->done.load()) {
    pthread_mutex_unlock(&job->mutex);
    return 0;
  }
  // Does not hold the caller up for long, since `done` is the last thing the worker sets before
  // returning.
  pthread_join(job->thread, nullptr);
  job->running = false;
  if (!job->ops.token_current(&job->token)) {
    job->closed.store(true);
    pthread_mutex_unlock(&job->mutex);
    return 0;
  }
  int err = job->error;
  if (err != 0) {
    // A failed switch leaves the board's rate uncertain to the caller, so no further switch is
    // accepted on this job.
    job->closed.store(true);
  } else if (job->cancel.load()) {
    // The worker may have succeeded just before the cancellation arrived; the result is then
    // reported as cancelled and the owner is told.
    err = -ECANCELED;
    job->cb.fail(job->cb.context, &job->token, err);
    job->closed.store(true);
  } else {
    // Conditions can change between the worker's last check and this poll, so the guard is asked
    // once more before success is reported.
    const int g = job->cb.live_guard(job->cb.context, &job->token);
    if (g != 0) {
      err = g > 0 ? -ECANCELED : g;
      job->cb.fail(job->cb.context, &job->token, err);
    }
  }
  out->token = job->token;
  out->sequence = job->sequence;
  out->error = err;
  out->reply = job->reply;
  pthread_mutex_unlock(&job->mutex);
  return 1;
}

// A contended lock is reported as busy, so false means that no worker was left to join at that
// moment.
bool orvex_cadence_job_busy(orvex_cadence_job *job) {
  if (!job) return false;
  if (pthread_mutex_trylock(&job->mutex) != 0) return true;
  const bool running = job->running;
  pthread_mutex_unlock(&job->mutex);
  return running;
}

// Takes no lock and does not wait. The worker notices at its next guard call, including those made
// from within the board command.
void orvex_cadence_job_cancel(orvex_cadence_job *job) {
  if (!job) return;
  job->cancel.store(true);
  job->closed.store(true);
}

// Blocks until the worker has ended, which can take as long as the board command needs to return.
void orvex_cadence_job_cancel_join(orvex_cadence_job *job) {
  if (!job) return;
  orvex_cadence_job_cancel(job);
  pthread_mutex_lock(&job->mutex);
  if (job->running) {
    pthread_join(job->thread, nullptr);
    job->running = false;
  }
  pthread_mutex_unlock(&job->mutex);
}

// The worker uses the job until it returns, so it is joined before the memory is released.
void orvex_cadence_job_destroy(orvex_cadence_job *job) {
  if (!job) return;
  orvex_cadence_job_cancel_join(job);
  pthread_mutex_destroy(&job->mutex);
  delete job;
}

// ================================================================= session

struct orvex_record_session {
  orvex_record_session_ops ops{};
  // Serialises the public calls. The job callbacks must not take it: cancel_join holds it while
  // joining the worker, and submit calls `reserve` with it held.
  pthread_mutex_t mutex;
  capture_token token{};          // the owner's
  capture_token binding_token{};  // the binding's copy
  sensor_board_uart_sdk *sdk = nullptr;
  orvex_profile_stream *stream = nullptr;
  orvex_cadence_job *job = nullptr;
  // Atomic because the worker's guards read it without the lock. It starts true, so the live
  // guards refuse until prepare clears it.
  std::atomic<bool> stopping{true};
  bool prepared = false;
  bool qualified = false;
  // The control loop's cadence hold was taken and not yet released.
  bool hold = false;
  // A request was accepted and its outcome has not been delivered; until then another request gets
  // -EBUSY.
  bool pending = false;
  bool recording = false;
  int32_t state = kStateIdle;
  // Rate in force in milli-fps. It changes only with a confirmed board reply, unlike `requested`,
  // which is the goal.
  uint16_t current = 0;
  uint16_t requested = 0;
  uint32_t sequence = 0;
  uint32_t first_trigger = 0;
  uint64_t deadline_ms = 0;
  int32_t error = 0;
};

namespace {

using session = orvex_record_session;

// The binding's guard: the recording scope is this capture of a usable R7I.
int scope_guard(void *context, const capture_token *token) {
  auto *s = static_cast<session *>(context);
  if (!s || !token || !same_token(*token, s->binding_token)) return -ECANCELED;
  if (!s->ops.token_current(token)) return -ECANCELED;
  if (!s->ops.product_usable(s->ops.runtime)) return -ENODEV;
  return 0;
}

int streaming_guard(session *s) {
  void *rt = s->ops.runtime;
  if (!s->ops.video_streaming(rt) || !s->ops.imu_streaming(rt) || s->ops.video_stopping(rt)) return -ECANCELED;
  return 0;
}

// The scope of a recording transaction: the capture's scope, and cameras
// whose control loop the transaction can hold across the switch.
int transaction_guard(session *s, const capture_token *token) {
  const int rc = scope_guard(s, token);
  if (rc != 0) return rc;
  return s->ops.transaction_usable(s->ops.runtime) ? 0 : -ENODEV;
}

// The cadence job's guard and the checks of every session callback.
int live_guard(void *context, const capture_token *token) {
  auto *s = static_cast<session *>(context);
  if (!token || !same_token(*token, s->token) || s->stopping.load()) return -ECANCELED;
  const int rc = transaction_guard(s, token);
  if (rc != 0) return rc;
  return streaming_guard(s);
}

// Qualification: the live guard without the token comparison.
int startup_guard(session *s) {
  if (s->stopping.load()) return -ECANCELED;
  const int rc = transaction_guard(s, &s->token);
  if (rc != 0) return rc;
  return streaming_guard(s);
}

int startup_guard_cb(void *user) { return startup_guard(static_cast<session *>(user)); }

// Runs inside submit, so the session lock is held. The control loop must already be on hold and
// both rates must match the request. A recording start prepares the stream with the old rate; a
// return to preview requires an already closed recording.
int reserve_cb(void *context, const capture_token *token, uint32_t from, uint32_t to) {
  auto *s = static_cast<session *>(context);
  int rc = live_guard(s, token);
  if (rc != 0) return rc;
  if (!s->hold || from != s->current || to != s->requested) return -EPROTO;
  if (s->recording) return s->ops.record_prepare(s->stream, token, s->current);
  orvex_record_boundary b{};
  if ((rc = s->ops.record_status(s->stream, token, &b)) != 0) return rc;
  return b.phase == ORVEX_RECORD_CLOSED ? 0 : -EBUSY;
}

// Runs on the worker thread without the session lock. For a recording it arms the stream with the
// board's first trigger; for a return to preview it only checks that the switch still lies ahead
// of each camera.
int accept_cb(void *context, const capture_token *token, const orvex_cadence_reply *reply) {
  auto *s = static_cast<session *>(context);
  int rc = live_guard(s, token);
  if (rc != 0) return rc;
  if (s->recording) {
    return s->ops.record_arm(s->stream, token, reply->trigger_tag, reply->generation, reply->first_trigger,
                             reply->milli_fps, reply->period_cycles);
  }
  orvex_record_boundary b{};
  if ((rc = s->ops.record_status(s->stream, token, &b)) != 0) return rc;
  if (b.phase != ORVEX_RECORD_CLOSED) return -EPROTO;
  for (const auto &cam : b.camera) {
    const int64_t first = reply->first_trigger;
    // For first trigger 100, last tags 92 to 99 pass. 91 is more than 8 behind, 100 means the
    // switch has already been reached, and a negative tag is refused; each of these gives -ESTALE.
    if (cam.last_tag < 0 || cam.last_tag >= first || first - cam.last_tag > kArmWindow) return -ESTALE;
  }
  return 0;
}

void fail_cb(void *context, const capture_token *token, int error) {
  auto *s = static_cast<session *>(context);
  if (s->stream) (void)s->ops.record_fail(s->stream, token, error);
}

int try_lock(session *s) { return pthread_mutex_trylock(&s->mutex) == 0 ? 0 : -EBUSY; }

struct unlock_on_exit {
  session *s;
  ~unlock_on_exit() { pthread_mutex_unlock(&s->mutex); }
};

// Makes the failure permanent for this binding: later requests return the stored error, which is
// forced negative (0 or positive becomes -EIO). `pending` is left alone so that poll can still
// deliver the failure.
void fail_session(session *s, int error) {
  agent_log("source-cadence session failed state=%d error=%d milli_fps=%u requested=%u recording=%d\n", s->state,
            error, s->current, s->requested, s->recording ? 1 : 0);
  s->state = kStateFailed;
  s->error = error < 0 ? error : -EIO;
  if (s->stream) (void)s->ops.record_fail(s->stream, &s->token, s->error);
}

int commit_cb(void *context) {
  auto *s = static_cast<session *>(context);
  void *rt = s->ops.runtime;
  // Checked again because this runs inside the capture owner's lock, and the video may have been
  // stopped after poll's own guard.
  if (s->stopping.load() || !s->ops.video_streaming(rt) || s->ops.video_stopping(rt)) return -ECANCELED;
  s->ops.commit(rt, s->current, s->recording);
  return 0;
}

// Every camera's last frame follows on from the switch: continuous, at or
// after the first trigger, on camera 0's trigger, at the preview interval.
bool preview_restored(const session *s, const orvex_record_boundary &b) {
  if (b.phase != ORVEX_RECORD_CLOSED) return false;
  const orvex_record_boundary_camera &c0 = b.camera[0];
  for (const auto &c : b.camera) {
    if (!c.have_last || !c.continuous || c.last_tag < static_cast<int64_t>(s->first_trigger)) return false;
    // Cameras may briefly differ by a frame while they deliver the same trigger. That only makes
    // this poll return 0, and the next one compares again.
    if (c.last_tag != c0.last_tag || c.last_trigger != c0.last_trigger) return false;
    if (c.last_interval != kPreviewIntervalUs) return false;
  }
  return true;
}

// `milli_fps` is the last confirmed rate, so after a failed switch it is not the requested one. A
// failed status read does not change the reported error.
void fill_result(session *s, orvex_record_session_result *out) {
  *out = {};
  out->token = s->token;
  out->sequence = s->sequence;
  out->error = s->state == kStateFailed ? s->error : 0;
  out->milli_fps = s->current;
  out->recording = s->recording ? 1 : 0;
  if (s->stream) (void)s->ops.record_status(s->stream, &s->token, &out->boundary);
}

// After a failure: the job is cancelled and collected; the failure is
// reported once it no longer runs.
int report_failure(session *s, int fd, orvex_record_session_result *out) {
  if (s->job) {
    orvex_cadence_job_cancel(s->job);
    orvex_cadence_job_result ignored{};
    (void)orvex_cadence_job_poll(s->job, fd, &ignored);
    // `pending` stays set here, so the next poll comes back. Reporting earlier would let the
    // caller go on while the worker can still call into the stream.
    if (orvex_cadence_job_busy(s->job)) return 0;
  }
  fill_result(s, out);
  s->pending = false;
  return 1;
}

}  // namespace

orvex_record_session *orvex_record_session_create(const orvex_record_session_ops *ops) {
  if (!ops || !ops->take_capture_token || !ops->token_current || !ops->capture_memory || !ops->product_usable ||
      !ops->transaction_usable || !ops->camera_frame_rate || !ops->sensor_board || !ops->holds_profile_stream || !ops->video_streaming ||
      !ops->imu_streaming || !ops->video_stopping || !ops->control_session || !ops->commit) {
    return nullptr;
  }
  auto *s = new (std::nothrow) session;
  if (!s) return nullptr;
  if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
    delete s;
    return nullptr;
  }
  s->ops = *ops;
  // These hooks are optional; a null one gets the real board, control or stream function, so later
  // code calls them without a check.
  if (!s->ops.cadence_query) s->ops.cadence_query = real_cadence_query;
  if (!s->ops.cadence_set) s->ops.cadence_set = real_cadence_set;
  if (!s->ops.cadence_hold) s->ops.cadence_hold = orvexk7_control_session_cadence_hold;
  if (!s->ops.record_prepare) s->ops.record_prepare = orvex_profile_stream_record_prepare;
  if (!s->ops.record_arm) s->ops.record_arm = orvex_profile_stream_record_arm;
  if (!s->ops.record_close) s->ops.record_close = orvex_profile_stream_record_close;
  if (!s->ops.record_status) s->ops.record_status = orvex_profile_stream_record_status;
  if (!s->ops.record_fail) s->ops.record_fail = orvex_profile_stream_record_fail;
  if (!s->ops.monotonic_ms) s->ops.monotonic_ms = real_monotonic_ms;
  return s;
}

// First step of a cycle: prepare, bind, qualify, then request and poll as often as needed. Only
// unbind makes another prepare possible.
int orvex_record_session_prepare(orvex_record_session *s, int fd, record_delivery_binding *binding) {
  if (!s || !binding) return -EINVAL;
  if (try_lock(s) != 0) return -EBUSY;
  unlock_on_exit u{s};
  if (s->prepared || s->stream) return -EBUSY;
  capture_token token{};
  int rc = s->ops.take_capture_token(fd, &token);
  if (rc != 0) return rc;
  void *rt = s->ops.runtime;
  // Nothing may stream yet and the cameras must be set to 2 fps, which is what justifies starting
  // with `current` at 2000 below.
  if (!s->ops.sensor_board(rt) || s->ops.camera_frame_rate(rt) != 2 || s->ops.video_streaming(rt) ||
      s->ops.imu_streaming(rt)) {
    return -EBUSY;
  }
  // Set before the guard call, because scope_guard compares against this copy.
  s->binding_token = token;
  if ((rc = scope_guard(s, &token)) != 0) return rc;
  s->token = token;
  s->sdk = s->ops.sensor_board(rt);
  s->prepared = true;
  s->qualified = s->hold = s->pending = s->recording = false;
  s->state = kStateIdle;
  s->current = 2000;
  s->requested = 0;
  s->first_trigger = 0;
  s->error = 0;
  s->stopping.store(false);
  binding->token = token;
  binding->guard = scope_guard;
  // The binding keeps a pointer to the session, so the session must outlive it; unbind refuses
  // while the profile stream is held.
  binding->context = s;
  return 0;
}

int orvex_record_session_bind(orvex_record_session *s, orvex_profile_stream *stream) {
  if (!s || !stream) return -EINVAL;
  if (try_lock(s) != 0) return -EBUSY;
  unlock_on_exit u{s};
  if (!s->prepared || s->stream || s->job) return -EBUSY;
  int rc = scope_guard(s, &s->binding_token);
  if (rc != 0) return rc;
  const orvex_cadence_job_ops job_ops{s->ops.take_capture_token, s->ops.token_current, s->ops.cadence_set,
                                      s->ops.monotonic_ms};
  const orvex_cadence_job_callbacks callbacks{s, live_guard, reserve_cb, accept_cb, fail_cb};
  // The stream is stored only after the job exists, so a failed creation leaves the session
  // unbound and bind can be called again.
  s->job = orvex_cadence_job_create(s->sdk, &job_ops, &callbacks);
  if (!s->job) return -ENOMEM;
  s->stream = stream;
  return 0;
}

// Confirms that the board really runs at 2000 before any switch is allowed. Unlike prepare it
// needs video and IMU already streaming. The lock is held during the query, so other calls get
// -EBUSY meanwhile.
int orvex_record_session_qualify(orvex_record_session *s) {
  if (!s) return -EINVAL;
  if (try_lock(s) != 0) return -EBUSY;
  unlock_on_exit u{s};
  if (!s->prepared || !s->stream || !s->job || s->qualified) return -EBUSY;
  orvex_cadence_reply r{};
  int rc = s->ops.cadence_query(s->sdk, ORVEX_CADENCE_QUERY_MS, startup_guard_cb, s, &r);
  if (rc == 0) rc = startup_guard(s);
  if (rc != 0) return as_error(rc);
  // The board must report no switch so far, hence a first trigger of 0, where a completed switch
  // has at least 2.
  if (r.valid == 0 || r.state != 7 || r.milli_fps != 2000 || r.period_cycles != ORVEX_CADENCE_PERIOD_2000 ||
      r.trigger_tag == 0 || r.generation == 0 || r.first_trigger != 0) {
    return -EPROTO;
  }
  s->qualified = true;
  return 0;
}

// Records what is wanted and leaves the work to poll. A full round is 1500 with recording (start),
// 1500 without (close), then 2000 without (back to preview); 2000 with recording is refused.
int orvex_record_session_request(orvex_record_session *s, int fd, uint32_t sequence, uint32_t milli_fps,
                                 bool recording) {
  if (!s) return -EINVAL;
  if (!(milli_fps == 1500 || (milli_fps == 2000 && !recording))) return -EINVAL;
  if (try_lock(s) != 0) return -EBUSY;
  unlock_on_exit u{s};
  if (!s->qualified || !s->job) return -EOPNOTSUPP;
  if (s->pending) return -EBUSY;
  if (s->state == kStateFailed) return s->error;
  if (fd != s->token.fd) return -EPERM;
  int rc = live_guard(s, &s->token);
  if (rc != 0) return rc;
  orvex_record_boundary b{};
  if ((rc = s->ops.record_status(s->stream, &s->token, &b)) != 0) return rc;
  const bool idle_or_closed = b.phase == ORVEX_RECORD_IDLE || b.phase == ORVEX_RECORD_CLOSED;
  int32_t next;
  if (milli_fps == 1500 && recording) {
    if (s->current != 2000 || !idle_or_closed) return -EBUSY;
    s->recording = true;
    next = kStateRequested;
  } else if (milli_fps == 1500) {
    if (s->current != 1500) return -EINVAL;
    // Closing does not touch the rate, which stays at 1500. Poll then only waits for the stream to
    // reach its closed phase.
    if ((rc = s->ops.record_close(s->stream, &s->token)) != 0) return rc;
    s->recording = false;
    next = kStateClosing;
  } else {
    // Already at the preview rate: -EALREADY when nothing is being recorded, -EBUSY while the
    // stream is in some other phase.
    if (s->current == 2000) return idle_or_closed ? -EALREADY : -EBUSY;
    if (s->current != 1500 || b.phase != ORVEX_RECORD_CLOSED) return -EBUSY;
    s->recording = false;
    next = kStateRequested;
  }
  s->pending = true;
  s->state = next;
  s->requested = static_cast<uint16_t>(milli_fps);
  s->sequence = sequence;
  s->deadline_ms = s->ops.monotonic_ms() + (next == kStateClosing ? kClosingMs : kRequestMs);
  return 0;
}

// Advances the pending request by at most one state per call and returns 1 once, when `out` holds
// the outcome. A rate change goes REQUESTED, SWITCHING, SWITCHED, BOUNDARY, IDLE; closing goes
// straight from CLOSING to IDLE.
int orvex_record_session_poll(orvex_record_session *s, int fd, orvex_record_session_result *out) {
  if (!s || !out) return 0;
  if (try_lock(s) != 0) return 0;
  unlock_on_exit u{s};
  if (!s->pending || fd != s->token.fd) return 0;
  // The capture that made the request is gone, so the request ends without a result: the session
  // fails but 0 is returned.
  if (!s->ops.token_current(&s->token)) {
    if (s->job) orvex_cadence_job_cancel(s->job);
    s->pending = false;
    if (s->state != kStateFailed) fail_session(s, -ECANCELED);
    return 0;
  }
  if (s->state != kStateFailed) {
    const int g = live_guard(s, &s->token);
    const uint64_t now = s->ops.monotonic_ms();
    if (g != 0) {
      fail_session(s, g > 0 ? -EIO : g);
    } else if (now == 0 || now >= s->deadline_ms) {
      fail_session(s, -ETIMEDOUT);
    }
  }
  if (s->state == kStateFailed) return report_failure(s, fd, out);

  orvexk7_control_session *control = s->ops.control_session(s->ops.runtime);
  switch (s->state) {
    case kStateRequested: {
      if (!s->hold) {
        const int h = s->ops.cadence_hold(control, &s->token, true);
        if (h == -EBUSY) return 0;
        if (h != 0) {
          fail_session(s, h);
          return report_failure(s, fd, out);
        }
        // Remembered so that a submit that is busy can be repeated by the next poll without taking
        // the hold twice.
        s->hold = true;
      }
      const int r = orvex_cadence_job_submit(s->job, fd, s->sequence, s->current, s->requested);
      if (r == -EAGAIN || r == -EBUSY) return 0;
      if (r != 0) {
        fail_session(s, r);
        return report_failure(s, fd, out);
      }
      s->state = kStateSwitching;
      s->deadline_ms = s->ops.monotonic_ms() + kSwitchingMs;
      return 0;
    }
    case kStateSwitching: {
      orvex_cadence_job_result jr{};
      if (orvex_cadence_job_poll(s->job, fd, &jr) == 0) return 0;
      if (jr.error != 0) {
        fail_session(s, jr.error);
        return report_failure(s, fd, out);
      }
      // Equal to `requested` here, since the job refuses a reply with another rate.
      s->current = jr.reply.milli_fps;
      s->first_trigger = jr.reply.first_trigger;
      s->state = kStateSwitched;
      s->deadline_ms = s->ops.monotonic_ms() + kSwitchedMs;
      return 0;
    }
    case kStateSwitched: {
      // The control loop is released only after the switch is confirmed. A busy answer is tried
      // again on the next poll until the deadline.
      const int h = s->ops.cadence_hold(control, &s->token, false);
      if (h == -EBUSY) return 0;
      if (h != 0) {
        fail_session(s, h);
        return report_failure(s, fd, out);
      }
      s->hold = false;
      s->state = kStateBoundary;
      return 0;
    }
    case kStateBoundary:
    case kStateClosing: {
      orvex_record_boundary b{};
      const int rc = s->ops.record_status(s->stream, &s->token, &b);
      if (rc != 0) {
        fail_session(s, rc);
        return report_failure(s, fd, out);
      }
      bool finished;
      if (s->state == kStateClosing) {
        finished = b.phase == ORVEX_RECORD_CLOSED;
      } else if (s->recording) {
        // 15 is binary 1111, so all four low bits must be set; a mask of 7 keeps waiting.
        finished = b.phase == ORVEX_RECORD_RECORDING && b.begun_mask == 15;
      } else {
        finished = preview_restored(s, b);
      }
      if (!finished) return 0;
      break;
    }
    default:
      return 0;
  }

  // The rate in force and the recording flag go into the runtime under the
  // capture owner's lock, so that no other start or stop interleaves.
  const int c = s->ops.capture_memory(&s->token, commit_cb, s);
  // Nothing has been changed yet, so the next poll checks the boundary again and repeats the
  // commit.
  if (c == -EBUSY) return 0;
  if (c != 0) {
    fail_session(s, c);
    return report_failure(s, fd, out);
  }
  fill_result(s, out);
  s->pending = false;
  s->state = kStateIdle;
  return 1;
}

void orvex_record_session_cancel_join(orvex_record_session *s) {
  if (!s) return;
  // Set before the lock is taken: qualify may hold the lock during its board query, and its guard
  // ends that wait when it sees this flag.
  s->stopping.store(true);
  pthread_mutex_lock(&s->mutex);
  orvex_cadence_job_cancel_join(s->job);
  s->qualified = false;
  s->pending = false;
  pthread_mutex_unlock(&s->mutex);
}

// Refused with -EBUSY while the runtime holds the profile stream, whose binding may still call the
// session's guard. On success the session can be prepared again.
int orvex_record_session_unbind(orvex_record_session *s) {
  if (!s) return 0;
  if (s->ops.holds_profile_stream(s->ops.runtime)) return -EBUSY;
  s->stopping.store(true);
  pthread_mutex_lock(&s->mutex);
  // The worker is joined before `stream` is cleared, because its callbacks use that pointer until
  // it ends.
  orvex_cadence_job_destroy(s->job);
  s->job = nullptr;
  s->sdk = nullptr;
  s->stream = nullptr;
  s->prepared = s->qualified = s->pending = s->hold = false;
  pthread_mutex_unlock(&s->mutex);
  return 0;
}

void orvex_record_session_destroy(orvex_record_session **slot) {
  if (!slot || !*slot) return;
  orvex_record_session *s = *slot;
  orvex_record_session_cancel_join(s);
  // If the stream is still held, the session is cancelled but stays allocated and `*slot` keeps
  // pointing to it, so destroy can be repeated later.
  if (orvex_record_session_unbind(s) != 0) return;
  pthread_mutex_destroy(&s->mutex);
  delete s;
  *slot = nullptr;
}

// When the session is null or locked the return value is a negative errno and neither `error` nor
// `milli_fps` is written.
int32_t orvex_record_session_state(orvex_record_session *s, int32_t *error, uint16_t *milli_fps) {
  if (!s) return -EINVAL;
  if (try_lock(s) != 0) return -EBUSY;
  const int32_t state = s->state;
  if (error) *error = s->error;
  if (milli_fps) *milli_fps = s->current;
  pthread_mutex_unlock(&s->mutex);
  return state;
}
