/*
 * Serves a single session from one thread: each pass polls for late replies, reads and dispatches
 * one frame, forwards rover data, sends a due heartbeat and services the streams. Because reading
 * shares the thread with everything else, the loop waits with a short time-out while an exposure
 * job is running. After the loop the session is taken down in a fixed order, with the output
 * descriptor closed last.
 */
#include "core/link/transport_stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/agent_log.h"
#include "base/agent_stop.h"
#include "base/unique_fd.h"
#include "core/link/dispatcher.h"
#include "core/link/sessions.h"
#include "core/link/transport_session_writer.h"
#include "core/runtime/agent_options.h"

namespace {

void sleep_ms(long ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

int run_stdio_with(const agent_options *options, const host_link_services *s, int in_fd,
                   int out_fd_source) {
  // Frames go out on a duplicate of standard output; descriptor 1 then points
  // at standard error so that nothing printed can corrupt the frame stream.
  unique_fd out_owner(dup(out_fd_source));
  const int out = out_owner.get();
  if (out < 0) {
    agent_log("dup stdout: %s\n", std::strerror(errno));
    return 1;
  }
  // Must follow the dup above, which holds the only reference to the real output kept here.
  // Another source descriptor leaves standard output alone.
  if (out_fd_source == STDOUT_FILENO && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    agent_log("redirect stdout: %s\n", std::strerror(errno));
    return 1;
  }
  std::unique_ptr<uint8_t[]> buffer = host_link_start_runtime(s, options);
  if (!buffer) return 1;
  const uint32_t heartbeat_ms = options->heartbeat_ms;
  uint64_t next_heartbeat = host_link_monotonic_ms(s) + heartbeat_ms;
  auto service = [&] {
    if (s->service_streams) s->service_streams(s->context, out);
  };

  while (g_stop.load() == 0) {
    if (s->live_exposure_poll != nullptr && s->live_exposure_poll(s->context, out) < 0) break;
    if (s->record_session_poll != nullptr && s->record_session_poll(s->context, out) < 0) break;
    // A running job must be polled again soon, so input is awaited for at most 5 ms; on a time-out
    // or a signal the streams are serviced and the pass starts over.
    if (s->live_exposure_busy != nullptr && s->live_exposure_busy(s->context)) {
      pollfd pfd{in_fd, POLLIN, 0};
      const int pr = poll(&pfd, 1, 5);
      if ((pr < 0 && errno == EINTR) || pr == 0) {
        service();
        continue;
      }
      if (pr < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    uint8_t header[WIRE_HEADER_SIZE];
    // 0 means a complete frame in `header` and `buffer`, a negative value a bad one, and a
    // positive value the end of input.
    const int rr = read_frame_fd(in_fd, header, buffer.get(), WIRE_MAX_PAYLOAD);
    if (rr == 0) {
      if (dispatch_frame(s, out, header, buffer.get()) < 0) {
        agent_log("write response: %s\n", std::strerror(errno));
      }
    } else if (rr < 0) {
      std::fputs("orvex-agent: invalid binary frame\n", stderr);
      // The pause keeps repeated read failures from spinning the CPU.
      sleep_ms(10);
    } else {
      sleep_ms(10);  // end of input: keep serving streams until stopped
    }
    if (orvex_session_owner_is_authenticated(out)) host_link_forward_rover(s, out);
    const uint64_t now = host_link_monotonic_ms(s);
    if (heartbeat_ms >= 1 && now >= next_heartbeat) {
      if (host_link_send_heartbeat(s, out) < 0) {
        agent_log("write heartbeat: %s\n", std::strerror(errno));
      }
      next_heartbeat = now + heartbeat_ms;
    }
    service();
  }

  buffer.reset();
  if (s->live_exposure_disconnect) s->live_exposure_disconnect(s->context, out);
  // Ownership has to be tested before the session is unregistered below.
  if (orvex_session_capture_is_owner(out) && s->stop_host_streams) {
    s->stop_host_streams(s->context, "stdio session disconnected");
  }
  if (s->updates_session_ended) s->updates_session_ended(s->context, out);
  orvex_session_unregister(out);
  if (s->runtime_stop) s->runtime_stop(s->context);
  // Closed only after the hooks above, which still receive this descriptor, so its number cannot
  // be reused while they run.
  out_owner.reset();
  return 0;
}
