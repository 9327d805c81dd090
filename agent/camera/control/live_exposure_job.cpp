#include "camera/control/live_exposure_job.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/agent_log.h"
#include "sensorboard/sensor_board_camera_control.h"

struct live_exposure_job {
  pthread_mutex_t mutex;
  live_exposure_services services;
  pthread_t thread;
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> cancel{0};
  std::atomic<uint8_t> done{0};
  // Written by submit before the thread starts and read by it and by poll
  // after it ended; the thread never takes the mutex.
  capture_token token;
  int fd;
  uint32_t sequence;
  int64_t deadline_ms;
  int32_t result;
  camera_exposure_config current;
  camera_exposure_config requested;
};

namespace {

constexpr uint32_t kGainUnit = 1024;

// 0 while the change may go on; -ECANCELED when it was cancelled or the
// capture it belongs to is no longer the live four-camera manual-rows
// capture; -ETIMEDOUT from the deadline on.
int guard(live_exposure_job *job) {
  const live_exposure_services &s = job->services;
  if (job->cancel.load() != 0 || !s.token_current(s.context, &job->token) || !s.live_rows_state(s.context)) {
    return -ECANCELED;
  }
  if (static_cast<int64_t>(s.monotonic_ms(s.context)) >= job->deadline_ms) return -ETIMEDOUT;
  return 0;
}

int guard_callback(void *user) { return guard(static_cast<live_exposure_job *>(user)); }

// The row changes, in order: the board's context first (its rows must be
// the ones the runtime believes in), then one set per changed camera, each
// written back to the runtime once the board confirmed it.
int apply(live_exposure_job *job) {
  const live_exposure_services &s = job->services;
  sensor_board_uart_sdk *board = s.board(s.context);
  int rc = guard(job);
  if (rc != 0) return rc;
  if (board == nullptr) return -ENODEV;

  sensor_board_live_rows_context context{};
  rc = sensor_board_uart_sdk_live_rows_context(board, LIVE_EXPOSURE_CONTEXT_TIMEOUT_MS, guard_callback, job,
                                               &context);
  bool uncertain = false;
  unsigned applied = 0;
  if (rc == 0) {
    for (unsigned camera = 0; camera < 4; ++camera) {
      if (context.rows[camera] != live_exposure_rows(job->current.exposure_us[camera])) rc = -ESTALE;
    }
  }
  // Every accepted change advances the board's control generation by one.
  uint32_t generation = context.generation;
  for (unsigned camera = 0; rc == 0 && camera < 4; ++camera) {
    const uint32_t rows = live_exposure_rows(job->requested.exposure_us[camera]);
    if (rows == context.rows[camera]) continue;
    rc = guard(job);
    if (rc != 0) break;
    const bool poisoned_before = sensor_board_camera_control_v3_poisoned(board);
    sensor_board_live_rows_reply reply{};
    rc = sensor_board_uart_sdk_live_rows_set(board, generation, camera, context.rows[camera], rows,
                                             LIVE_EXPOSURE_SET_TIMEOUT_MS, guard_callback, job, &reply);
    if (rc != 0) {
      // A set written without its outcome known leaves the board's rows
      // unknown (the link then refuses further live-rows transactions).
      if (!poisoned_before && sensor_board_camera_control_v3_poisoned(board)) uncertain = true;
      break;
    }
    ++applied;
    ++generation;
    rc = s.store_exposure(s.context, camera, job->requested.exposure_us[camera], guard_callback, job);
  }
  if (rc == 0) rc = guard(job);
  if ((applied != 0 && rc != 0) || rc == -ESTALE) uncertain = true;
  if (uncertain) {
    s.mark_unconfirmed(s.context);
    agent_log("orvex-agent: live exposure unconfirmed applied=%u rc=%d\n", applied, rc);
  }
  return rc;
}

void *apply_main(void *raw) {
  auto *job = static_cast<live_exposure_job *>(raw);
  job->result = apply(job);
  job->done.store(1);
  return nullptr;
}

bool services_complete(const live_exposure_services *s) {
  return s != nullptr && s->board != nullptr && s->camera_fps != nullptr && s->owner_token != nullptr &&
         s->token_current != nullptr && s->session_generation != nullptr && s->live_rows_state != nullptr &&
         s->get_exposure != nullptr && s->store_exposure != nullptr && s->mark_unconfirmed != nullptr &&
         s->send_exposure != nullptr && s->send_error != nullptr && s->monotonic_ms != nullptr;
}

// Only per-camera exposure rows may change live: no automatic camera or
// unified exposure, unit gain, and the limits and target as they are.
int check_request(const camera_exposure_config &current, const camera_exposure_config &requested) {
  if (requested.auto_mask != 0 || requested.unified != 0 || requested.min_gain != kGainUnit ||
      requested.max_gain != kGainUnit || requested.min_exposure_us != current.min_exposure_us ||
      requested.max_exposure_us != current.max_exposure_us ||
      requested.target_brightness != current.target_brightness) {
    return -EOPNOTSUPP;
  }
  for (unsigned camera = 0; camera < 4; ++camera) {
    const uint32_t us = requested.exposure_us[camera];
    if (requested.gain[camera] != kGainUnit || live_exposure_rows(us) == 0 || us < current.min_exposure_us ||
        us > current.max_exposure_us) {
      return -ERANGE;
    }
  }
  return 0;
}

// The body of submit, with the job's mutex held.
int submit_locked(live_exposure_job *job, int fd, uint32_t sequence, const camera_exposure_config *requested) {
  const live_exposure_services &s = job->services;
  if (job->running.load() != 0) return -EBUSY;
  if (s.camera_fps(s.context) != 2) return -EOPNOTSUPP;
  capture_token token{};
  int rc = s.owner_token(s.context, fd, &token);
  if (rc != 0) return rc;
  camera_exposure_config current{};
  rc = s.get_exposure(s.context, &current);
  if (rc != 0) return rc;
  rc = check_request(current, *requested);
  if (rc != 0) return rc;
  sensor_board_uart_sdk *board = s.board(s.context);
  if (board == nullptr) return -ENODEV;
  rc = sensor_board_uart_sdk_live_rows_supported(board);
  if (rc != 0) return rc;

  job->token = token;
  job->fd = fd;
  job->sequence = sequence;
  job->current = current;
  job->requested = *requested;
  job->result = 0;
  job->deadline_ms = static_cast<int64_t>(s.monotonic_ms(s.context)) + LIVE_EXPOSURE_DEADLINE_MS;
  job->cancel.store(0);
  job->done.store(0);
  rc = guard(job);
  if (rc != 0) return rc;
  job->running.store(1);
  rc = pthread_create(&job->thread, nullptr, apply_main, job);
  if (rc != 0) {
    job->running.store(0);
    return -rc;
  }
  return 0;
}

bool matches(const live_exposure_job *job, int fd) { return fd < 0 || job->fd == fd; }

}  // namespace

uint32_t live_exposure_rows(uint32_t exposure_us) {
  if (exposure_us < 188 || exposure_us > 256000) return 0;
  const uint32_t rows = (2 * exposure_us) / 125;
  return (rows * 125 + 1) / 2 == exposure_us ? rows : 0;
}

live_exposure_job *live_exposure_job_create(const live_exposure_services *services) {
  if (!services_complete(services)) return nullptr;
  auto *job = new (std::nothrow) live_exposure_job();
  if (job == nullptr) return nullptr;
  if (pthread_mutex_init(&job->mutex, nullptr) != 0) {
    delete job;
    return nullptr;
  }
  job->services = *services;
  job->fd = -1;
  return job;
}

void live_exposure_job_destroy(live_exposure_job *job) {
  if (job == nullptr) return;
  live_exposure_job_disconnect(job, -1);
  pthread_mutex_destroy(&job->mutex);
  delete job;
}

int live_exposure_job_submit(live_exposure_job *job, int fd, uint32_t sequence,
                             const camera_exposure_config *requested) {
  if (job == nullptr || requested == nullptr) return -ENODEV;
  if (pthread_mutex_trylock(&job->mutex) != 0) return -EBUSY;
  const int rc = submit_locked(job, fd, sequence, requested);
  pthread_mutex_unlock(&job->mutex);
  return rc;
}

int live_exposure_job_poll(live_exposure_job *job, int fd) {
  if (job == nullptr) return 0;
  // Nothing finished: the lock is left alone. Every writer polls every few
  // milliseconds, and a submit that met an idle poll holding the lock would be
  // refused busy although no change runs.
  if (job->running.load() == 0 || job->done.load() == 0) return 0;
  if (pthread_mutex_trylock(&job->mutex) != 0) return 0;
  if (job->running.load() == 0 || job->fd != fd || job->done.load() == 0) {
    pthread_mutex_unlock(&job->mutex);
    return 0;
  }
  pthread_join(job->thread, nullptr);
  int result = job->result;
  const uint32_t sequence = job->sequence;
  const camera_exposure_config requested = job->requested;
  const capture_token token = job->token;
  // Confirmed only while the capture it was made for still runs as it did.
  if (result == 0) result = guard(job);
  job->running.store(0);
  pthread_mutex_unlock(&job->mutex);

  const live_exposure_services &s = job->services;
  // The host reconnected in the meantime: the reply is not the new session's.
  if (s.session_generation(s.context, fd) != token.session_generation) return 0;
  if (result == 0) return s.send_exposure(s.context, fd, sequence, &requested);
  char text[96];
  std::snprintf(text, sizeof text, "live exposure unconfirmed: %s", std::strerror(-result));
  return s.send_error(s.context, fd, sequence, LIVE_EXPOSURE_ERROR_CODE, text);
}

bool live_exposure_job_busy(const live_exposure_job *job) { return job != nullptr && job->running.load() != 0; }

void live_exposure_job_cancel(live_exposure_job *job, int fd) {
  if (job == nullptr) return;
  pthread_mutex_lock(&job->mutex);
  if (job->running.load() != 0 && matches(job, fd)) job->cancel.store(1);
  pthread_mutex_unlock(&job->mutex);
}

void live_exposure_job_disconnect(live_exposure_job *job, int fd) {
  if (job == nullptr) return;
  pthread_mutex_lock(&job->mutex);
  if (job->running.load() != 0 && matches(job, fd)) {
    job->cancel.store(1);
    pthread_join(job->thread, nullptr);
    job->running.store(0);
  }
  pthread_mutex_unlock(&job->mutex);
}
