// The R7I row/gain control loop; see rowgain_loop.h.
//
// The loop thread owns the per-camera tracking records and the last accepted
// context id; the mutex guards the status snapshot (configuration, revision,
// flags) and `quiesced`. Sensor Board transactions run without the mutex and
// are aborted through the stop flag and the guard.
#include "camera/rowgain_loop.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/agent_clock.h"
#include "sensorboard/sensor_board_camera_control.h"

namespace {

constexpr uint32_t kContextTimeoutMs = 250;
constexpr uint32_t kLiveSetTimeoutMs = 1800;
constexpr uint32_t kLiveSetCadenceTimeoutMs = 2500;
// 2 ms after each camera, so with four cameras a given one is visited about every 8 ms at the
// soonest. Many passes therefore find a sample already handled, and pass returns early for it.
constexpr long kPassSleepNs = 2'000'000;

// Per-camera memory of the loop thread. The last counter and time outlive a change and give the
// order that later samples must keep; the deadline, revision, rows and gain mean something only
// while effective_counter is non-zero.
struct pending_change {
  uint32_t last_counter;
  uint64_t last_time_us;
  uint32_t effective_counter;  // non-zero while a change awaits confirmation
  uint64_t deadline_us;
  uint64_t revision;
  uint16_t rows;
  uint16_t gain;
};

}  // namespace

// The SDK and context are borrowed: destroy frees only the loop. The callbacks, context and
// cadence mode are set before the thread starts and not changed afterwards, so they are read
// without the mutex. The guard is called from the loop thread and from callers' threads alike.
struct orvexk7_control_loop {
  sensor_board_uart_sdk *sdk;
  void *context;
  int (*guard)(void *context);
  int (*feedback)(void *context, unsigned camera, orvexk7_feedback_sample *out);
  uint64_t (*clock_us)(void *context);
  uint32_t frame_rate;
  pthread_t thread;
  pthread_mutex_t mutex;
  std::atomic<bool> stop{false};
  orvexk7_control_status status;
  uint8_t cadence_mode;
  uint8_t quiesced;
  pending_change pending[4];
  uint32_t last_context_id;
};

namespace {

uint64_t now_us(const orvexk7_control_loop *l) {
  return l->clock_us ? l->clock_us(l->context) : monotonic_us();
}

// The abort check of every Sensor Board transaction.
int abort_check(void *user) {
  auto *l = static_cast<orvexk7_control_loop *>(user);
  if (l->stop.load()) return -ECANCELED;
  return l->guard(l->context);
}

// Stop flag, then the guard: 0 to go on, else the end code.
int stop_or_guard(orvexk7_control_loop *l) { return abort_check(l); }

void pass_sleep() {
  struct timespec ts = {0, kPassSleepNs};
  nanosleep(&ts, nullptr);
}

// The caller holds the mutex. A revision of 0 marks the observation as not meeting a
// configuration.
void publish(orvexk7_control_loop *l, unsigned k, const orvexk7_feedback_sample &s,
             uint64_t revision) {
  orvexk7_camera_live_status &c = l->status.camera[k];
  c.frame_counter = s.frame_counter;
  c.rows = s.valid ? s.rows : 0;
  c.gain = s.valid ? s.gain : 0;
  c.frame_time_us = s.frame_time_us;
  c.revision = revision;
  c.valid = s.valid ? 1 : 0;
}

void publish_locked(orvexk7_control_loop *l, unsigned k, const orvexk7_feedback_sample &s,
                    uint64_t revision) {
  pthread_mutex_lock(&l->mutex);
  publish(l, k, s, revision);
  pthread_mutex_unlock(&l->mutex);
}

// Reads the pending records without the mutex, so it belongs on the loop thread alone.
bool any_confirming(const orvexk7_control_loop *l) {
  for (const pending_change &p : l->pending)
    if (p.effective_counter != 0) return true;
  return false;
}

// One pass for camera k: 0 to go on with the next camera, else the end code.
int pass(orvexk7_control_loop *l, unsigned k) {
  int rc = stop_or_guard(l);
  if (rc) return rc;

  pthread_mutex_lock(&l->mutex);
  const bool quiesced = l->quiesced != 0;
  pthread_mutex_unlock(&l->mutex);
  // A quiesced loop keeps its thread and still answers the stop flag and guard on each pass, but
  // reads no more samples and no longer checks confirmation deadlines.
  if (quiesced) return 0;

  pending_change &p = l->pending[k];
  // Checked before the sample is fetched, so a camera that keeps answering -EAGAIN or repeats its
  // last frame still runs into its deadline.
  if (p.effective_counter != 0) {
    const uint64_t now = now_us(l);
    if (now >= p.deadline_us) return -ETIMEDOUT;
  }

  orvexk7_feedback_sample s{};
  rc = l->feedback(l->context, k, &s);
  if (rc == -EAGAIN) return 0;
  if (rc) return rc < 0 ? rc : -EPROTO;

  if (s.camera != k || s.frame_counter == 0) return -EPROTO;
  // The same frame again is no error; otherwise counter and time must both advance. After frame 10
  // at 1000 µs, frame 11 at 1000 µs gives -ESTALE, as does frame 9 at any time.
  if (s.frame_counter == p.last_counter && s.frame_time_us == p.last_time_us) return 0;
  if (s.frame_counter <= p.last_counter || s.frame_time_us <= p.last_time_us) return -ESTALE;
  if (!orvexk7_control_sample_fresh(now_us(l), s.frame_time_us)) return -ESTALE;
  p.last_counter = s.frame_counter;
  p.last_time_us = s.frame_time_us;

  pthread_mutex_lock(&l->mutex);
  // Revision and configuration are copied under one lock, so the decision below is tagged with the
  // revision it was made from even if a new set is installed meanwhile.
  const uint64_t revision = l->status.revision;
  const orvexk7_camera_control_config config = l->status.config.camera[k];
  pthread_mutex_unlock(&l->mutex);

  const orvexk7_control_statistics st{s.sum, s.count, s.clipped, s.rows, s.gain, s.valid};
  orvexk7_control_decision d{};
  // Runs even while a change awaits confirmation; its decision is then unused, but implausible
  // statistics still end the loop.
  const int decided = orvexk7_control_decide(&config, &st, &d);
  if (decided < 0) return decided;

  if (p.effective_counter != 0) {
    // With effective frame 102, frames 100 and 101 are published as unconfirmed. Frame 102, or 103
    // if 102 was never sampled, must show the applied values. An invalid sample proves nothing, so
    // the wait goes on.
    if (p.effective_counter > s.frame_counter || !s.valid) {
      publish_locked(l, k, s, 0);
      return 0;
    }
    if (s.rows != p.rows || s.gain != p.gain) return -EPROTO;
    pthread_mutex_lock(&l->mutex);
    // Publishes the revision the change was decided under, not the current one, which may have
    // moved on during the wait.
    publish(l, k, s, p.revision);
    p.effective_counter = 0;
    l->status.confirming = 0;
    pthread_mutex_unlock(&l->mutex);
    return 0;
  }

  if (decided == 1) {
    publish_locked(l, k, s, 0);
    return 0;
  }
  // The frame already matches what the policy wants, so it counts as satisfying the revision read
  // above.
  if (!d.changed) {
    publish_locked(l, k, s, revision);
    return 0;
  }
  publish_locked(l, k, s, 0);

  // Apply: one change in the whole loop at a time.
  if (any_confirming(l)) return 0;
  rc = stop_or_guard(l);
  if (rc) return rc;
  pthread_mutex_lock(&l->mutex);
  // Testing the hold and raising applying under one lock closes the gap between them: a hold or
  // quiesce either comes first and is seen here, or comes later and finds applying set.
  const bool hold = l->status.cadence_hold != 0;
  if (!hold) l->status.applying = 1;
  pthread_mutex_unlock(&l->mutex);
  if (hold) return 0;

  sensor_board_control_v4_context ctx{};
  rc = sensor_board_uart_sdk_control_v4_context(l->sdk, kContextTimeoutMs, abort_check, l, &ctx);
  // Error returns from here on leave applying set; loop_main clears it when it records the end
  // code.
  if (rc) return rc;
  // The board must have all four cameras active, keep the generation accepted earlier, and hold
  // the very rows and gain the sample showed. Otherwise the step was computed from a state that no
  // longer applies.
  if (ctx.generation == 0 || ctx.active_mask != 0x0F ||
      (l->last_context_id != 0 && ctx.generation != l->last_context_id) || ctx.rows[k] != s.rows ||
      ctx.gain[k] != s.gain)
    return -ESTALE;
  l->last_context_id = ctx.generation;

  pthread_mutex_lock(&l->mutex);
  l->status.context_id = ctx.generation;
  // The context read ran without the mutex, so a new set or a quiesce may have arrived. The change
  // is then dropped without ending the loop, and applying is cleared so that a polling quiesce can
  // get its 0.
  const bool moved = l->status.revision != revision || l->quiesced != 0;
  if (moved) l->status.applying = 0;
  pthread_mutex_unlock(&l->mutex);
  if (moved) return 0;
  // Checked again because the context read may have taken up to its timeout while the sample aged.
  if (!orvexk7_control_sample_fresh(now_us(l), s.frame_time_us)) return -ESTALE;
  rc = stop_or_guard(l);
  if (rc) return rc;

  sensor_board_control_v4_reply rep{};
  // Both variants send the old values beside the new ones, with the generation just accepted.
  if (l->cadence_mode)
    rc = sensor_board_uart_sdk_control_v4_live_set_cadence(
        l->sdk, ctx.generation, k, s.rows, d.rows, s.gain, d.gain, kLiveSetCadenceTimeoutMs,
        abort_check, l, &rep);
  else
    rc =
        sensor_board_uart_sdk_control_v4_live_set(l->sdk, ctx.generation, k, s.rows, d.rows, s.gain,
                                                  d.gain, kLiveSetTimeoutMs, abort_check, l, &rep);
  if (rc) return rc;
  rc = stop_or_guard(l);
  if (rc) return rc;

  // The reply names the receipt frame and, twice, the effective one.
  if (rep.status != 0 || rep.generation != ctx.generation || rep.camera != k ||
      rep.rows != d.rows || rep.gain != d.gain || rep.mark_a < s.frame_counter ||
      rep.mark_a > 0xFFFFFFFDu || rep.mark_b != rep.mark_a + 2 || rep.mark_c != rep.mark_b)
    return -EPROTO;

  const uint64_t now = now_us(l);
  // For a receipt frame of 100 the effective frame is 102. The upper limit on mark_a keeps the
  // addition of 2 from wrapping: 0xFFFFFFFD still gives 0xFFFFFFFF.
  p.effective_counter = rep.mark_b;
  p.revision = revision;
  p.rows = d.rows;
  p.gain = d.gain;
  p.deadline_us = now + ORVEXK7_CONFIRM_LIMIT_US;  // 2.5 s when the clock is unreadable
  // Both flags change under one lock, so cadence_hold can't slip in between the end of the
  // transaction and the start of the wait.
  pthread_mutex_lock(&l->mutex);
  l->status.applying = 0;
  l->status.confirming = 1;
  pthread_mutex_unlock(&l->mutex);
  return 0;
}

void *loop_main(void *arg) {
  auto *l = static_cast<orvexk7_control_loop *>(arg);
  int end = 0;
  for (unsigned k = 0;; k = (k + 1) % 4) {
    end = pass(l, k);
    if (end) break;
    pass_sleep();
  }
  // The running flag and end code change together, so a reader that sees the loop stopped also
  // sees why.
  pthread_mutex_lock(&l->mutex);
  l->status.running = 0;
  l->status.applying = 0;
  l->status.result = end;
  pthread_mutex_unlock(&l->mutex);
  return nullptr;
}

int start(orvexk7_control_loop **slot, const orvexk7_control_loop_params *params,
          const orvexk7_control_config_set *set, bool cadence) {
  if (!slot || *slot || !params || !params->guard || !params->feedback || !params->sdk ||
      orvexk7_control_config_set_valid(set))
    return -EINVAL;
  if (params->frame_rate != 2) return -EOPNOTSUPP;
  int rc = params->guard(params->context);
  if (rc) return rc;
  rc = sensor_board_uart_sdk_control_v4_supported(params->sdk);
  if (rc) return rc;
  if (cadence) {
    rc = sensor_board_uart_sdk_control_v4_cadence_supported(params->sdk);
    if (rc) return rc;
  }
  // The thread may run before pthread_create returns, so every field it reads, the running flag
  // included, is set first. The caller's pointer is written only on success.
  auto *l = new (std::nothrow) orvexk7_control_loop{};
  if (!l) return -ENOMEM;
  l->sdk = params->sdk;
  l->context = params->context;
  l->guard = params->guard;
  l->feedback = params->feedback;
  l->clock_us = params->clock_us;
  l->frame_rate = params->frame_rate;
  l->cadence_mode = cadence ? 1 : 0;
  l->status.config = *set;
  l->status.revision = 1;
  l->status.running = 1;
  rc = pthread_mutex_init(&l->mutex, nullptr);
  if (rc) {
    delete l;
    return -rc;
  }
  rc = pthread_create(&l->thread, nullptr, loop_main, l);
  if (rc) {
    pthread_mutex_destroy(&l->mutex);
    delete l;
    return -rc;
  }
  *slot = l;
  return 0;
}

// Caller holds the mutex: -EBUSY (quiesced), the end code or -ECANCELED
// (not running).
int running_locked(const orvexk7_control_loop *l) {
  if (l->quiesced) return -EBUSY;
  if (!l->status.running) return l->status.result ? l->status.result : -ECANCELED;
  return 0;
}

// pthread calls return positive error numbers; these are negated to fit the errno convention here.
int try_lock(orvexk7_control_loop *l) {
  const int r = pthread_mutex_trylock(&l->mutex);
  if (r == EBUSY) return -EBUSY;
  return -r;
}

}  // namespace

bool orvexk7_control_sample_fresh(uint64_t now_us_value, uint64_t frame_time_us) {
  // The order test comes before the subtraction, which would otherwise wrap. At now = 5,000,000 a
  // frame time of 3,500,000 is just accepted and 3,499,999 is refused.
  return now_us_value != 0 && frame_time_us != 0 && frame_time_us <= now_us_value &&
         now_us_value - frame_time_us <= ORVEXK7_SAMPLE_MAX_AGE_US;
}

int orvexk7_control_loop_start(orvexk7_control_loop **loop,
                               const orvexk7_control_loop_params *params,
                               const orvexk7_control_config_set *set) {
  return start(loop, params, set, false);
}

int orvexk7_control_loop_start_cadence(orvexk7_control_loop **loop,
                                       const orvexk7_control_loop_params *params,
                                       const orvexk7_control_config_set *set) {
  return start(loop, params, set, true);
}

int orvexk7_control_loop_update(orvexk7_control_loop *l, const orvexk7_control_config_set *set,
                                uint64_t *revision_out) {
  if (!l || !revision_out || orvexk7_control_config_set_valid(set)) return -EINVAL;
  if (l->stop.load()) return -ECANCELED;
  int rc = l->guard(l->context);
  if (rc) return rc;
  rc = try_lock(l);
  if (rc) return rc;
  rc = running_locked(l);
  // Another increment would wrap to 0, which stands for "not confirmed" in the camera status and
  // is refused as an expected revision.
  if (!rc && l->status.revision == UINT64_MAX) rc = -EOVERFLOW;
  if (!rc) {
    l->status.config = *set;
    *revision_out = ++l->status.revision;
  }
  pthread_mutex_unlock(&l->mutex);
  return rc;
}

int orvexk7_control_loop_exchange(orvexk7_control_loop *l, uint64_t expected_revision,
                                  const orvexk7_control_config_set *set,
                                  orvexk7_control_status *status_out) {
  if (!l || !status_out) return -EINVAL;
  if (!set) return orvexk7_control_loop_status(l, status_out);
  if (expected_revision == 0 || orvexk7_control_config_set_valid(set)) return -EINVAL;
  int rc = try_lock(l);
  if (rc) return rc;
  // The guard runs with the loop mutex held.
  if (l->stop.load()) rc = -ECANCELED;
  if (!rc) rc = l->guard(l->context);
  if (!rc) rc = running_locked(l);
  if (!rc && expected_revision != l->status.revision) rc = -ESTALE;
  if (!rc && l->status.revision == UINT64_MAX) rc = -EOVERFLOW;
  if (!rc) {
    l->status.config = *set;
    l->status.revision = expected_revision + 1;
    *status_out = l->status;
  }
  pthread_mutex_unlock(&l->mutex);
  return rc;
}

int orvexk7_control_loop_status(orvexk7_control_loop *l, orvexk7_control_status *status_out) {
  if (!l || !status_out) return -EINVAL;
  const int rc = try_lock(l);
  if (rc) return rc;
  *status_out = l->status;
  pthread_mutex_unlock(&l->mutex);
  return 0;
}

int orvexk7_control_loop_cadence_hold(orvexk7_control_loop *l, bool hold) {
  if (!l) return -EINVAL;
  if (!l->cadence_mode) return -EOPNOTSUPP;
  if (l->stop.load()) return -ECANCELED;
  int rc = l->guard(l->context);
  if (rc) return rc;
  // Releasing asks the board again whether it supports cadence, before the mutex is taken.
  if (!hold) {
    rc = sensor_board_uart_sdk_control_v4_cadence_supported(l->sdk);
    if (rc) return rc;
  }
  rc = try_lock(l);
  if (rc) return rc;
  rc = running_locked(l);
  if (!rc && (l->status.cadence_hold != 0) == hold) rc = -EALREADY;
  // A hold is granted only between changes: neither in flight nor awaiting confirmation. Releasing
  // has no such condition.
  if (!rc && hold && (l->status.applying || l->status.confirming)) rc = -EBUSY;
  if (!rc) l->status.cadence_hold = hold ? 1 : 0;
  pthread_mutex_unlock(&l->mutex);
  return rc;
}

// The quiesced flag is never cleared, so update, exchange with a set and cadence_hold answer
// -EBUSY from then on. A change still awaiting confirmation doesn't count as in flight.
int orvexk7_control_loop_quiesce(orvexk7_control_loop *l) {
  if (!l) return 0;
  if (pthread_mutex_trylock(&l->mutex) != 0) return 1;
  l->status.cadence_hold = 1;
  l->quiesced = 1;
  int rc;
  if (!l->status.running)
    rc = l->status.result ? l->status.result : -ECANCELED;
  else
    rc = l->status.applying ? 1 : 0;
  pthread_mutex_unlock(&l->mutex);
  return rc;
}

void orvexk7_control_loop_destroy(orvexk7_control_loop **loop) {
  if (!loop || !*loop) return;
  orvexk7_control_loop *l = *loop;
  // Stop is set before the join so that a running transaction can abort through abort_check. No
  // other thread may still be using the loop, and calling this from a loop callback would make the
  // thread join itself.
  l->stop.store(true);
  pthread_join(l->thread, nullptr);
  pthread_mutex_destroy(&l->mutex);
  delete l;
  *loop = nullptr;
}
