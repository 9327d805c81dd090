// The R7I row/gain control session; see rowgain_session.h.
#include "camera/rowgain_session.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "camera/profile_stream.h"
#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_codec.h"

namespace {

// Carries one row/gain set from idle reading and staging, through a push to four cameras before
// capture, into a control loop on the running capture. The order is prepare, attach, live
// operations, quiesce, detach: prepare takes the token and checks the camera echoes, attach spends
// that preparation to start the loop, and detach ends the loop while the set stays for the next
// capture. The session mutex covers the set, revision and loop pointer. The loop calls back into
// guards that take no session lock and read the atomic attached flag.
constexpr uint32_t kIdleSetTimeoutMs = 500;
constexpr uint32_t kUnityGain1024 = 1024;
constexpr uint16_t kDefaultTarget = 1433, kDefaultTolerance = 100;

}  // namespace

struct orvexk7_control_session {
  orvexk7_control_session_ops ops;
  pthread_mutex_t mutex;
  // Atomic because live_guard reads it without the mutex; attach and detach write it with the
  // mutex held.
  std::atomic<uint8_t> attached{0};
  // Set once all four cameras have echoed the set and spent by attach, so one prepare allows one
  // loop start.
  uint8_t prepared = 0;
  // Once nonzero, default_set_locked returns the stored set and no longer consults the exposure
  // configuration. Detach leaves it alone, so the set carries over to the next capture.
  uint8_t staged = 0;
  // Counts accepted changes to the set, idle or live. It is separate from the revision that the
  // loop compares in a live exchange, and it refuses changes at UINT64_MAX instead of wrapping.
  uint64_t revision = 1;
  capture_token token{-1, 0, 0};
  sensor_board_uart_sdk *sdk = nullptr;
  orvex_profile_stream *stream = nullptr;
  orvexk7_control_loop *loop = nullptr;
  orvexk7_control_config_set set{};
};

namespace {

bool same_token(const capture_token &a, const capture_token &b) {
  return a.fd == b.fd && a.session_generation == b.session_generation &&
         a.capture_generation == b.capture_generation;
}

// Requires both streams to be stopped. The token is checked first, so a lost capture reports
// -ECANCELED whatever state the device is in.
int idle_guard(orvexk7_control_session *s) {
  const orvexk7_control_session_ops &o = s->ops;
  if (!o.token_current(&s->token)) return -ECANCELED;
  if (!o.product_usable(o.runtime)) return -ENODEV;
  if (o.video_streaming(o.runtime) || o.imu_streaming(o.runtime)) return -EBUSY;
  return 0;
}

int idle_abort(void *user) { return idle_guard(static_cast<orvexk7_control_session *>(user)); }

// Checked by the loop on every pass and by the live operations; takes no
// session lock (the loop calls it while a live caller holds the mutex).
int live_guard(void *user) {
  auto *s = static_cast<orvexk7_control_session *>(user);
  const orvexk7_control_session_ops &o = s->ops;
  if (!s->attached.load()) return -ECANCELED;
  if (!o.token_current(&s->token)) return -ECANCELED;
  if (!o.product_usable(o.runtime)) return -ENODEV;
  // Both streams must be running with no video stop under way; one stream alone is not enough.
  if (o.video_streaming(o.runtime) && o.imu_streaming(o.runtime) && !o.video_stopping(o.runtime))
    return 0;
  return -ECANCELED;
}

int live_feedback(void *user, unsigned camera, orvexk7_feedback_sample *out) {
  auto *s = static_cast<orvexk7_control_session *>(user);
  // Guarding before s->stream is used means that a callback after attached is cleared gets
  // -ECANCELED instead of a sample.
  const int rc = live_guard(s);
  if (rc) return rc;
  return orvex_profile_stream_control_feedback(s->stream, camera, out);
}

int try_lock(orvexk7_control_session *s) {
  const int r = pthread_mutex_trylock(&s->mutex);
  if (r == EBUSY) return -EBUSY;
  return -r;
}

struct unlock_on_exit {
  orvexk7_control_session *s;
  ~unlock_on_exit() { pthread_mutex_unlock(&s->mutex); }
};

// The set the next capture starts from: the session's own once staged,
// else derived from the exposure configuration. Caller holds the mutex.
int default_set_locked(orvexk7_control_session *s, orvexk7_control_config_set *out) {
  if (s->staged) {
    *out = s->set;
    return 0;
  }
  camera_exposure_config e{};
  const int rc = s->ops.exposure(s->ops.runtime, &e);
  if (rc) return rc;
  // The derived set is fully manual at minimum gain, so automatic or unified exposure, or a gain
  // other than 1024, has no equivalent here and is refused.
  if (e.auto_mask != 0 || e.unified != 0) return -EOPNOTSUPP;
  for (int i = 0; i < 4; ++i) {
    if (e.gain[i] != kUnityGain1024) return -EOPNOTSUPP;
    orvexk7_camera_control_config &c = out->camera[i];
    // An exposure that is not a whole number of rows becomes 0 here; both callers run the validity
    // check on the set before using it.
    c.min_rows = orvexk7_rows_of_exposure_us(e.min_exposure_us);
    c.max_rows = orvexk7_rows_of_exposure_us(e.max_exposure_us);
    c.rows = orvexk7_rows_of_exposure_us(e.exposure_us[i]);
    c.min_gain = ORVEXK7_GAIN_MIN;
    c.max_gain = ORVEXK7_GAIN_MAX;
    c.gain = ORVEXK7_GAIN_MIN;
    c.target = kDefaultTarget;
    c.tolerance = kDefaultTolerance;
    c.auto_rows = 0;
    c.auto_gain = 0;
  }
  return 0;
}

struct idle_request {
  orvexk7_control_session *s;
  bool stage;
  uint64_t epoch;
  uint64_t revision;
  orvexk7_control_config_set set;
  orvexk7_control_idle_result *result;
};

// Under the session registry's lock, with its generation as the idle epoch.
int idle_exchange_locked(void *context, uint64_t idle_epoch) {
  auto *r = static_cast<idle_request *>(context);
  orvexk7_control_session *s = r->s;
  const orvexk7_control_session_ops &o = s->ops;
  if (!o.product_usable(o.runtime)) return -ENODEV;
  // A prepared session counts as busy even before attach, because the cameras have already echoed
  // its set and a change here would make the two differ.
  if (s->loop || s->prepared || s->attached.load() || o.video_streaming(o.runtime) ||
      o.imu_streaming(o.runtime) || o.video_stopping(o.runtime))
    return -EBUSY;
  if (r->stage) {
    // A staging caller must quote both numbers from its last read. Either one being out of date
    // means that the device was used or the set changed in between, and nothing is written.
    if (r->epoch != idle_epoch || r->revision != s->revision) return -ESTALE;
    if (s->revision == UINT64_MAX) return -EOVERFLOW;
    ++s->revision;
  }
  // Reads get here too: the first idle read stores the derived defaults as the session's set
  // without raising the revision.
  s->set = r->set;
  s->staged = 1;
  *r->result = {idle_epoch, s->revision, s->set};
  return 0;
}

int attach(orvexk7_control_session *s, int fd, bool cadence) {
  if (!s) return -ENODEV;
  int rc = try_lock(s);
  if (rc) return rc;
  unlock_on_exit u{s};
  if (s->loop || s->attached.load()) return -EBUSY;
  if (!s->prepared || fd != s->token.fd) return -EPERM;
  const orvexk7_control_session_ops &o = s->ops;
  // Looked up again because the runtime may have changed since prepare. A mismatch returns before
  // prepared is cleared.
  orvex_profile_stream *stream = o.profile_stream(o.runtime);
  if (!stream || o.sensor_board(o.runtime) != s->sdk || o.camera_frame_rate(o.runtime) != 2)
    return -ESTALE;

  // Spent before the start is attempted, so if the guard or the loop start fails, prepare has to
  // run again.
  s->prepared = 0;
  s->stream = stream;
  // Must come before live_guard and the loop start, since the guard fails while attached is 0. The
  // stream is already stored by then for live_feedback.
  s->attached.store(1);
  rc = live_guard(s);
  if (!rc) {
    const orvexk7_control_loop_params params{s->sdk, s, live_guard, live_feedback, 2, nullptr};
    rc = cadence ? orvexk7_control_loop_start_cadence(&s->loop, &params, &s->set)
                 : orvexk7_control_loop_start(&s->loop, &params, &s->set);
  }
  if (rc) {
    s->attached.store(0);
    s->stream = nullptr;
  }
  return rc;
}

// -EPERM unless fd holds the session's token and it is still current.
int owner_check(orvexk7_control_session *s, int fd) {
  if (fd != s->token.fd || !s->ops.token_current(&s->token)) return -EPERM;
  return 0;
}

}  // namespace

uint16_t orvexk7_rows_of_exposure_us(uint32_t us) {
  if (us < 188 || us > 256000) return 0;
  // The division rounds down and the next line converts back to reject inexact times. 188 gives
  // 376 / 125 = 3 rows, and (375 + 1) / 2 = 188 matches; 200 also gives 3 rows, which convert back
  // to 188, so the result is 0. The upper limit 256000 gives 4096.
  const uint32_t rows = us * 2 / 125;
  return (rows * 125 + 1) / 2 == us ? static_cast<uint16_t>(rows) : 0;
}

orvexk7_control_session *orvexk7_control_session_create(const orvexk7_control_session_ops *ops) {
  if (!ops || !ops->runtime || !ops->take_capture_token || !ops->token_current ||
      !ops->idle_memory || !ops->product_usable || !ops->camera_frame_rate || !ops->sensor_board ||
      !ops->profile_stream || !ops->video_streaming || !ops->imu_streaming ||
      !ops->video_stopping || !ops->exposure)
    return nullptr;
  auto *s = new (std::nothrow) orvexk7_control_session{};
  if (!s) return nullptr;
  // The table is copied, so the caller's copy may go away, but the runtime it points to must
  // outlive the session.
  s->ops = *ops;
  if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

int orvexk7_control_session_idle_exchange(orvexk7_control_session *s, int fd, uint64_t epoch,
                                          uint64_t revision, const orvexk7_control_config_set *set,
                                          orvexk7_control_idle_result *result) {
  if (!s || !result) return -EINVAL;
  if (set && (epoch == 0 || revision == 0)) return -EINVAL;
  int rc = try_lock(s);
  if (rc) return rc;
  unlock_on_exit u{s};
  idle_request r{s, set != nullptr, 0, 0, {}, result};
  if (set) {
    r.epoch = epoch;
    r.revision = revision;
    r.set = *set;
  } else {
    rc = default_set_locked(s, &r.set);
    if (rc) return rc;
  }
  if (orvexk7_control_config_set_valid(&r.set)) return -ERANGE;
  return s->ops.idle_memory(fd, idle_exchange_locked, &r);
}

int orvexk7_control_session_prepare(orvexk7_control_session *s, int fd) {
  if (!s) return -ENODEV;
  int rc = try_lock(s);
  if (rc) return rc;
  unlock_on_exit u{s};
  if (s->loop || s->attached.load()) return -EBUSY;
  // Dropped before anything can fail, so a failed prepare never leaves an earlier preparation for
  // attach to use.
  s->prepared = 0;
  const orvexk7_control_session_ops &o = s->ops;
  capture_token token{};
  rc = o.take_capture_token(fd, &token);
  if (rc) return rc;
  s->token = token;

  rc = idle_guard(s);
  if (rc) return rc;
  if (o.camera_frame_rate(o.runtime) != 2) return -EOPNOTSUPP;
  sensor_board_uart_sdk *sdk = o.sensor_board(o.runtime);
  if (!sdk) return -ENODEV;
  rc = sensor_board_uart_sdk_control_v4_supported(sdk);
  if (rc) return rc;

  orvexk7_control_config_set set{};
  rc = default_set_locked(s, &set);
  if (rc) return rc;
  if (orvexk7_control_config_set_valid(&set)) return -ERANGE;

  for (unsigned c = 0; c < 4; ++c) {
    // Repeated for each camera because a stream may start or the token may lapse between
    // transfers; idle_abort offers the same test to the transfer itself.
    rc = idle_guard(s);
    if (rc) return rc;
    const orvexk7_camera_control_config &cfg = set.camera[c];
    sensor_board_control_v4_idle_reply rep{};
    rc = sensor_board_uart_sdk_control_v4_idle_set(sdk, c, cfg.rows, cfg.gain, kIdleSetTimeoutMs,
                                                   idle_abort, s, &rep);
    if (rc) return rc;
    if (rep.camera != c || rep.status != 0 || rep.rows != cfg.rows || rep.gain != cfg.gain ||
        rep.frame_length != SENSOR_BOARD_V4_FRAME_LENGTH ||
        rep.line_length != SENSOR_BOARD_V4_LINE_LENGTH)
      return -EPROTO;
  }
  rc = idle_guard(s);
  if (rc) return rc;
  // Stored only after all four echoes match. A failure partway keeps the session's old set,
  // although earlier cameras may already have taken their new values.
  s->set = set;
  s->sdk = sdk;
  s->prepared = 1;
  s->staged = 1;
  return 0;
}

int orvexk7_control_session_attach(orvexk7_control_session *s, int fd) {
  return attach(s, fd, false);
}

int orvexk7_control_session_attach_cadence(orvexk7_control_session *s, int fd) {
  return attach(s, fd, true);
}

int orvexk7_control_session_exchange(orvexk7_control_session *s, int fd, uint64_t epoch,
                                     uint64_t revision, const orvexk7_control_config_set *set,
                                     uint64_t *epoch_out, orvexk7_control_status *status_out) {
  if (!s || !epoch_out || !status_out) return -EINVAL;
  if (set && (epoch == 0 || revision == 0)) return -EINVAL;
  int rc = try_lock(s);
  if (rc) return rc;
  unlock_on_exit u{s};
  rc = owner_check(s, fd);
  if (rc) return rc;
  if (set) {
    if (epoch != s->token.capture_generation) return -ESTALE;
    rc = live_guard(s);
    if (rc) return rc;
    // Tested before the loop is touched, because once the loop has accepted the set the count has
    // to follow.
    if (s->revision == UINT64_MAX) return -EOVERFLOW;
  }
  // A read arrives here without live_guard, so status stays readable while streaming stops, as
  // long as the token is current and the loop exists.
  if (!s->loop) return -ENODATA;
  rc = orvexk7_control_loop_exchange(s->loop, revision, set, status_out);
  if (rc) return rc;
  if (set) {
    s->set = *set;
    ++s->revision;
  }
  *epoch_out = s->token.capture_generation;
  return 0;
}

int orvexk7_control_session_update(orvexk7_control_session *s, int fd,
                                   const orvexk7_control_config_set *set, uint64_t *revision_out) {
  if (!s || !set || !revision_out) return -EINVAL;
  int rc = try_lock(s);
  if (rc) return rc;
  unlock_on_exit u{s};
  rc = owner_check(s, fd);
  if (rc) return rc;
  rc = live_guard(s);
  if (rc) return rc;
  if (s->revision == UINT64_MAX) return -EOVERFLOW;
  if (!s->loop) return -ENODATA;
  // Unlike exchange, this takes no expected revision, so the last writer wins. The revision handed
  // back is the loop's, not s->revision.
  rc = orvexk7_control_loop_update(s->loop, set, revision_out);
  if (rc) return rc;
  s->set = *set;
  ++s->revision;
  return 0;
}

int orvexk7_control_session_status(orvexk7_control_session *s, int fd,
                                   orvexk7_control_status *status_out) {
  if (!s || !status_out) return -EINVAL;
  int rc = try_lock(s);
  if (rc) return rc;
  unlock_on_exit u{s};
  rc = owner_check(s, fd);
  if (rc) return rc;
  if (!s->loop) return -ENODATA;
  return orvexk7_control_loop_status(s->loop, status_out);
}

int orvexk7_control_session_cadence_hold(orvexk7_control_session *s, const capture_token *token,
                                         bool hold) {
  if (!s || !token) return -EINVAL;
  int rc = try_lock(s);
  if (rc) return rc;
  unlock_on_exit u{s};
  // The whole token is compared, so a reused descriptor number from another session or capture
  // generation is refused.
  if (!same_token(*token, s->token)) return -ESTALE;
  rc = live_guard(s);
  if (rc) return rc;
  if (!s->loop) return -ENODATA;
  return orvexk7_control_loop_cadence_hold(s->loop, hold);
}

int orvexk7_control_session_quiesce(orvexk7_control_session *s, int fd) {
  if (!s) return 0;
  // A held mutex is reported as 1, the "ask again" answer, so a polling caller simply retries.
  if (pthread_mutex_trylock(&s->mutex) != 0) return 1;
  unlock_on_exit u{s};
  if (!s->loop) return 0;
  if (fd != s->token.fd) return -EPERM;
  const int rc = live_guard(s);
  if (rc) return rc;
  return orvexk7_control_loop_quiesce(s->loop);
}

void orvexk7_control_session_detach(orvexk7_control_session *s) {
  if (!s) return;
  pthread_mutex_lock(&s->mutex);
  // Cleared before the loop is destroyed, so guard calls from its remaining passes return
  // -ECANCELED. Holding the mutex meanwhile cannot block those guards, as they do not take it.
  s->attached.store(0);
  s->prepared = 0;
  orvexk7_control_loop_destroy(&s->loop);
  s->sdk = nullptr;
  s->stream = nullptr;
  pthread_mutex_unlock(&s->mutex);
}

void orvexk7_control_session_destroy(orvexk7_control_session **slot) {
  if (!slot || !*slot) return;
  orvexk7_control_session *s = *slot;
  // Waits for an operation that holds the mutex, but one that starts later would use freed memory,
  // so callers must have stopped using the session.
  orvexk7_control_session_detach(s);
  pthread_mutex_destroy(&s->mutex);
  delete s;
  *slot = nullptr;
}
