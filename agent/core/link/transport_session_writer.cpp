/*
 * Runs one loop per session that interleaves late replies, stream service and heartbeats on a
 * single descriptor, and moves its own thread between CPU sets. Each pass polls the reply sources
 * first, then reads the session's state, adjusts the affinity, services the streams, sends a due
 * heartbeat and sleeps. A failing poll raises the session's stop flag and ends the loop, while a
 * failing heartbeat does not. The affinity last asked for is kept in the loop and updated by the
 * policy function, so a change is attempted once.
 */
#include "core/link/transport_session_writer.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/agent_log.h"
#include "base/agent_stop.h"
#include "core/link/sessions.h"
#include "orvex/common/le.hpp"

namespace {

void sleep_us(long us) {
  // The nanosecond field must stay below one second, so `us` has to be under 1,000,000; a signal
  // may end the sleep early.
  timespec ts{0, us * 1000L};
  nanosleep(&ts, nullptr);
}

bool peer_gone(int err) { return err == EPIPE || err == ENODEV || err == ESHUTDOWN; }

const char *policy_name(stream_writer_affinity p) {
  return p == stream_writer_affinity::lidar_only ? "LiDAR-only CPU1" : "default";
}

}  // namespace

void apply_stream_writer_affinity_policy(stream_writer_affinity want, stream_writer_affinity *state,
                                         const cpu_set_t *default_set) {
  *state = want;
  if (default_set == nullptr) {
    agent_log("orvex-agent: stream writer cannot apply %s affinity; default CPU mask is unavailable\n",
              policy_name(want));
    return;
  }
  const pthread_t self = pthread_self();
  if (want == stream_writer_affinity::default_set) {
    // The pthread call returns the error number instead of setting errno, hence strerror(rc).
    const int rc = pthread_setaffinity_np(self, sizeof *default_set, default_set);
    if (rc == 0) {
      agent_log("orvex-agent: stream writer applied %s affinity\n", "default");
    } else {
      agent_log("orvex-agent: stream writer could not restore default affinity: %s\n", std::strerror(rc));
    }
    return;
  }
  cpu_set_t target;
  // CPU 1 is used only if the thread was allowed there at the start: a default of {0,1,2,3} gives
  // {1}, while {0,2,3} is applied whole.
  const bool inside = CPU_ISSET(1, default_set) != 0;
  if (inside) {
    CPU_ZERO(&target);
    CPU_SET(1, &target);
  } else {
    target = *default_set;
  }
  const int rc = pthread_setaffinity_np(self, sizeof target, &target);
  if (rc != 0) {
    const int restore = pthread_setaffinity_np(self, sizeof *default_set, default_set);
    agent_log("orvex-agent: stream writer could not apply %s affinity: %s; default affinity restore %s\n",
              policy_name(want), std::strerror(rc), restore == 0 ? "succeeded" : std::strerror(restore));
  } else if (inside) {
    agent_log("orvex-agent: stream writer applied %s affinity\n", policy_name(want));
  } else {
    agent_log("orvex-agent: stream writer %s target is outside the default CPU mask; using default affinity\n",
              policy_name(want));
  }
}

int host_link_send_heartbeat(const host_link_services *s, int fd) {
  // A sender supplied by the services replaces the built-in frame entirely, including its payload.
  if (s->send_heartbeat) return s->send_heartbeat(s->context, fd);
  uint8_t payload[8];
  orvex::le::store64(payload, host_link_unix_us(s));
  return host_link_send(s, fd, 132, 0, payload, sizeof payload);
}

void *session_writer_thread(void *raw) {
  auto *args = static_cast<session_writer_args *>(raw);
  const host_link_services *s = args->services;
  const int fd = args->fd;
  uint64_t next_heartbeat = host_link_monotonic_ms(s) + args->heartbeat_ms;
  cpu_set_t default_cpus;
  // Read before any change, since this mask is what later calls restore; it lives in this frame,
  // so the pointer below is valid for the whole loop.
  const bool have_default = pthread_getaffinity_np(pthread_self(), sizeof default_cpus, &default_cpus) == 0;
  const cpu_set_t *defaults = have_default ? &default_cpus : nullptr;
  stream_writer_affinity affinity = stream_writer_affinity::default_set;
  while (g_stop.load() == 0 && args->stop->load() == 0) {
    if (args->usb_control_queue != nullptr && s->usb_control_poll != nullptr &&
        s->usb_control_poll(s->context, args->usb_control_queue, fd) < 0) {
      agent_log("R7I USB control reply: %s\n", std::strerror(errno));
      args->stop->store(1);
      break;
    }
    if (s->live_exposure_poll != nullptr && s->live_exposure_poll(s->context, fd) < 0) {
      args->stop->store(1);
      break;
    }
    if (s->record_session_poll != nullptr && s->record_session_poll(s->context, fd) < 0) {
      args->stop->store(1);
      break;
    }
    const uint64_t now = host_link_monotonic_ms(s);
    const bool authenticated = orvex_session_owner_is_authenticated(fd);
    // Evaluated left to right, so the hook is asked only for an authenticated capture owner.
    // Losing either condition brings the default set back on the next pass.
    const bool lidar_only = authenticated && orvex_session_capture_is_owner(fd) && s->lidar_only_capture != nullptr &&
                            s->lidar_only_capture(s->context);
    const stream_writer_affinity want =
        lidar_only ? stream_writer_affinity::lidar_only : stream_writer_affinity::default_set;
    if (want != affinity) apply_stream_writer_affinity_policy(want, &affinity, defaults);
    if (authenticated) {
      host_link_forward_rover(s, fd);
      if (s->service_streams) s->service_streams(s->context, fd);
      if (args->heartbeat_ms > 0 && now >= next_heartbeat) {
        // The send is skipped when capture is not available to this session. A peer that has gone
        // away is not logged, and no send failure ends the loop here.
        if (orvex_session_capture_available_to(fd) && host_link_send_heartbeat(s, fd) < 0 &&
            !peer_gone(errno)) {
          agent_log("write heartbeat: %s\n", std::strerror(errno));
        }
        // Counted from `now`, not from the missed deadline, so a late pass causes no burst: with
        // an interval of 1000, due at 5000 and handled at 5030, the next is due at 6030.
        next_heartbeat = now + args->heartbeat_ms;
      }
    } else if (args->heartbeat_ms > 0 && now >= next_heartbeat) {
      // The deadline keeps moving before authentication, so a session that has just authenticated
      // does not start with a long overdue heartbeat.
      next_heartbeat = now + args->heartbeat_ms;
    }
    const bool streaming = s->streams_active != nullptr && s->streams_active(s->context);
    // Half a millisecond between passes while streams run, ten when idle; this also bounds how
    // soon a late reply is noticed.
    sleep_us(streaming ? 500 : 10000);
  }
  if (affinity != stream_writer_affinity::default_set) {
    apply_stream_writer_affinity_policy(stream_writer_affinity::default_set, &affinity, defaults);
  }
  return nullptr;
}
