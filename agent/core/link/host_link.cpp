/*
 * Gives the host link its basic operations over the services record: setup, clocks, sleeping,
 * sending frames and forwarding rover data. The time and sleep helpers use the record's operation
 * when it is set and the system's otherwise. Replies, errors and rover events all go out through
 * host_link_send, which holds the descriptor's write lock for one whole frame.
 */
#include "core/link/host_link.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "core/link/reply_layouts.h"
#include "orvex/common/le.hpp"

#include <cstdio>

void host_link_services_init(host_link_services *services, void *context) {
  std::memset(services, 0, sizeof *services);
  services->context = context;
}

namespace {

uint64_t clock_us(clockid_t clock) { return agent_clock_system_us(clock); }

}  // namespace

std::unique_ptr<uint8_t[]> host_link_start_runtime(const host_link_services *s,
                                                   const agent_options *options) {
  std::unique_ptr<uint8_t[]> buffer;
  // A missing runtime_start counts as success. The nothrow new turns a failed allocation into
  // null, which the next line handles like a failed start.
  if (s->runtime_start == nullptr || s->runtime_start(s->context, options) == 0)
    buffer.reset(new (std::nothrow) uint8_t[WIRE_MAX_PAYLOAD]);
  // Also runs when runtime_start itself failed, so runtime_stop must cope with a partly started
  // runtime.
  if (!buffer && s->runtime_stop) s->runtime_stop(s->context);
  return buffer;
}

uint64_t host_link_unix_us(const host_link_services *s) {
  return s->unix_us ? s->unix_us(s->context) : clock_us(CLOCK_REALTIME);
}

uint64_t host_link_unix_ms(const host_link_services *s) { return host_link_unix_us(s) / 1000u; }

uint64_t host_link_monotonic_us(const host_link_services *s) {
  return s->monotonic_us ? s->monotonic_us(s->context) : clock_us(CLOCK_MONOTONIC);
}

uint64_t host_link_monotonic_ms(const host_link_services *s) {
  return host_link_monotonic_us(s) / 1000u;
}

void host_link_sleep_ms(const host_link_services *s, uint32_t ms) {
  if (s->sleep_ms) {
    s->sleep_ms(s->context, ms);
    return;
  }
  // Splits the time as nanosleep requires, with nanoseconds below one second: 1500 ms becomes 1 s
  // and 500000000 ns.
  timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  // An interrupted sleep writes the remaining time back into ts, so the loop sleeps only for the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

int host_link_send(const host_link_services *s, int fd, uint8_t type, uint32_t sequence,
                   const void *payload, uint32_t length) {
  if (s->write_lock) s->write_lock(s->context, fd);
  const int rc = send_frame_fd(fd, type, sequence, payload, length);
  // Unlocking may change errno, and callers such as host_link_forward_rover read it after a
  // failure.
  const int saved = errno;
  if (s->write_unlock) s->write_unlock(s->context, fd);
  errno = saved;
  return rc < 0 ? -1 : 0;
}

int host_link_send_error(const host_link_services *s, int fd, uint32_t sequence, uint16_t code,
                         const char *text) {
  uint8_t payload[REPLY_ERROR_SIZE];
  reply_layout_error(payload, code, text);
  return host_link_send(s, fd, 255, sequence, payload, REPLY_ERROR_SIZE);
}

void host_link_forward_rover(const host_link_services *s, int fd) {
  if (s->rover_read == nullptr) return;
  uint8_t event[24 + 4096];
  size_t length = 0;
  uint32_t reads = 0;
  uint64_t dropped = 0;
  // Data is read in behind 24 reserved bytes, so header and data leave as one frame: 100 bytes
  // read give a 124-byte payload.
  const int rc = s->rover_read(s->context, fd, event + 24, 4096, &length, &reads, &dropped);
  if (rc == -EAGAIN || rc == -EACCES) return;
  int err = 0;
  if (rc < 0) {
    err = -rc;
  } else {
    std::memset(event, 0, 24);
    orvex::le::store16(event, 1);
    orvex::le::store16(event + 2, 24);
    orvex::le::store32(event + 4, reads);
    orvex::le::store32(event + 8, dropped != 0 ? 1 : 0);
    orvex::le::store32(event + 12, static_cast<uint32_t>(length));
    orvex::le::store64(event + 16, dropped);
    if (host_link_send(s, fd, 152, 0, event, static_cast<uint32_t>(24 + length)) == 0) return;
    err = errno;
  }
  if (err == EPIPE || err == ENODEV || err == ESHUTDOWN) return;
  agent_log("write rover RTCM event: %s\n", std::strerror(err));
  if (s->rover_set_enabled) s->rover_set_enabled(s->context, fd, false);
}
