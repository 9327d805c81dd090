/*
 * Runs one session's service loop on a single descriptor until the process-wide stop or the
 * session's own stop flag is set. A failed poll of the USB control queue or of live exposure sets
 * that session flag and ends the loop, while a failed heartbeat does not. Rover forwarding, stream
 * service and heartbeats wait until the descriptor's session is authenticated.
 */
#include "core/transport_session_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/agent_stop.h"
#include "core/sessions.h"
#include "orvex/common/le.hpp"
#include "base/agent_log.h"

namespace {

// Needs a delay below one second, because all of it goes into tv_nsec; the loop passes at most
// 10000.
void sleep_us(long us) {
  timespec ts{0, us * 1000L};
  nanosleep(&ts, nullptr);
}

bool peer_gone(int err) { return err == EPIPE || err == ENODEV || err == ESHUTDOWN; }

}  // namespace

int host_link_send_heartbeat(const host_link_services *s, int fd) {
  // An installed hook replaces the built-in message entirely.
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
    const uint64_t now = host_link_monotonic_ms(s);
    if (orvex_session_owner_is_authenticated(fd)) {
      host_link_forward_rover(s, fd);
      if (s->service_streams) s->service_streams(s->context, fd);
      if (args->heartbeat_ms > 0 && now >= next_heartbeat) {
        if (orvex_session_capture_available_to(fd) && host_link_send_heartbeat(s, fd) < 0 &&
            !peer_gone(errno)) {
          agent_log("write heartbeat: %s\n", std::strerror(errno));
        }
        // Counted from now and moved even when the send was skipped or failed, so a late pass
        // sends one heartbeat and no burst.
        next_heartbeat = now + args->heartbeat_ms;
      }
    } else if (args->heartbeat_ms > 0 && now >= next_heartbeat) {
      next_heartbeat = now + args->heartbeat_ms;
    }
    const bool streaming = s->streams_active != nullptr && s->streams_active(s->context);
    sleep_us(streaming ? 500 : 10000);
  }
  return nullptr;
}
