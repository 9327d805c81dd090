/*
 * Connects the live exposure job to the runtime in both directions. Downwards, the job gets a
 * table of callbacks through which it reads the runtime's state, checks session ownership, stores
 * exposures and sends replies. Upwards, the host link gets four operations that find the job
 * through its sources and pass busy, cancel, poll and disconnect on to it. The two tables carry
 * different contexts, the bare runtime for the job and host_link_agent_sources for the host link.
 * The exposure lock has to be ready before the job is created.
 */
#include "core/runtime/runtime_live_exposure.h"

#include <cerrno>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "camera/control/live_exposure_job.h"
#include "core/link/host_link.h"
#include "core/link/host_link_agent.h"
#include "core/link/reply_builders.h"
#include "core/link/sessions.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/runtime.h"

namespace {

agent_runtime *rt_of(void *c) { return static_cast<agent_runtime *>(c); }

sensor_board_uart_sdk *board(void *c) { return rt_of(c)->sensor_board; }
uint32_t camera_fps(void *c) { return rt_of(c)->camera_fps; }
int token(void *, int fd, capture_token *out) { return orvex_session_capture_token(fd, out); }
bool token_current(void *, const capture_token *t) { return orvex_session_capture_token_current(t); }
uint64_t generation(void *, int fd) { return orvex_session_generation(fd); }

// All five conditions must hold at once, and both masks must cover the four cameras: 15 is binary
// 1111, so a single camera without its bit makes the answer false.
bool live_rows_state(void *c) {
  const agent_runtime *rt = rt_of(c);
  return rt->video_streaming.load() != 0 && rt->product_blocked.load() == 0 && rt->known_camera_mask.load() == 15 &&
         rt->profile002_mask.load() == 15 && rt->manual_rows_mode.load() != 0;
}

int get_exposure(void *c, camera_exposure_config *out) { return runtime_get_camera_exposure(rt_of(c), out); }

int store_exposure(void *c, unsigned camera, uint32_t exposure_us, int (*check)(void *), void *check_context) {
  agent_runtime *rt = rt_of(c);
  if (camera >= 4 || !rt->exposure_lock_ready) return -EINVAL;
  agent_lock lock(&rt->exposure_lock);
  // The check runs with the exposure lock held, so no other holder of that lock can change the
  // configuration between the check and the store. A non-zero result is returned as it is and the
  // stored exposure stays unchanged.
  const int rc = check(check_context);
  if (rc == 0) rt->exposure.exposure_us[camera] = exposure_us;
  return rc;
}

// The flag is only raised here; nothing in the job's table lowers it again.
void mark_unconfirmed(void *c) { rt_of(c)->rows_unconfirmed.store(1); }

int send_exposure(void *c, int fd, uint32_t sequence, const camera_exposure_config *config) {
  return command_send_camera_exposure(fd, rt_of(c), sequence, config);
}

int send_error(void *c, int fd, uint32_t sequence, uint16_t code, const char *text) {
  return command_send_error(fd, rt_of(c), sequence, code, text);
}

uint64_t now_ms(void *) { return monotonic_ms(); }

// Host link operations (context: host_link_agent_sources).
live_exposure_job *job_of(void *c) {
  agent_runtime *rt = static_cast<host_link_agent_sources *>(c)->runtime;
  return rt != nullptr ? rt->live_exposure : nullptr;
}

bool busy(void *c) { return live_exposure_job_busy(job_of(c)); }
void cancel(void *c, int fd) { live_exposure_job_cancel(job_of(c), fd); }
int poll_reply(void *c, int fd) { return live_exposure_job_poll(job_of(c), fd); }
void disconnect(void *c, int fd) { live_exposure_job_disconnect(job_of(c), fd); }

}  // namespace

void runtime_live_exposure_init(agent_runtime *rt) {
  // Cleared first so that each early exit leaves a null job, which is the state job_of reports as
  // absent.
  rt->live_exposure = nullptr;
  if (!rt->exposure_lock_ready) {
    agent_log("orvex-agent: live exposure job unavailable: %s\n", std::strerror(EINVAL));
    return;
  }
  live_exposure_services s{};
  // The callbacks above cast this back to agent_runtime, so it must be the runtime and not the
  // sources structure used by the host link operations.
  s.context = rt;
  s.board = board;
  s.camera_fps = camera_fps;
  s.owner_token = token;
  s.token_current = token_current;
  s.session_generation = generation;
  s.live_rows_state = live_rows_state;
  s.get_exposure = get_exposure;
  s.store_exposure = store_exposure;
  s.mark_unconfirmed = mark_unconfirmed;
  s.send_exposure = send_exposure;
  s.send_error = send_error;
  s.monotonic_ms = now_ms;
  rt->live_exposure = live_exposure_job_create(&s);
  if (rt->live_exposure == nullptr) {
    agent_log("orvex-agent: live exposure job unavailable: %s\n", std::strerror(ENOMEM));
  }
}

void runtime_live_exposure_deinit(agent_runtime *rt) {
  live_exposure_job_destroy(rt->live_exposure);
  // Without this, job_of would go on handing out the freed job.
  rt->live_exposure = nullptr;
}

void runtime_live_exposure_register(host_link_services *s) {
  s->live_exposure_busy = busy;
  s->live_exposure_cancel = cancel;
  s->live_exposure_poll = poll_reply;
  s->live_exposure_disconnect = disconnect;
}
