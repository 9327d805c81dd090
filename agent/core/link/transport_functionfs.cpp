/*
 * Runs the agent's USB link over a FunctionFS mount. It writes the descriptors and strings to ep0,
 * starts the runtime, and then waits on ep0 for the host to enable the function. Each enable opens
 * ep1 and ep2 afresh and runs one session, in which this thread reads frames and ep0 events while
 * a second thread writes the stream. A disable or a lost endpoint ends only the session, and the
 * outer loop waits for the next enable with ep0 still open. The global stop flag or a fatal
 * failure ends the outer loop, after which ep0 is closed and the runtime stopped.
 */
#include "core/link/transport_functionfs.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/agent_log.h"
#include "base/agent_stop.h"
#include "base/unique_fd.h"
#include "core/link/dispatcher.h"
#include "core/link/sessions.h"
#include "core/link/transport_session_writer.h"
#include "core/runtime/agent_options.h"
#include "orvex/common/le.hpp"

using orvex::le::store16;
using orvex::le::store32;

namespace {

// Standard interface descriptor: length 9, type 4, interface 0, alternate setting 0, two
// endpoints, vendor class 0xFF, and string index 1 for the name.
constexpr uint8_t kInterface[9] = {9, 4, 0, 0, 2, 0xFF, 0, 0, 1};

// Advances the caller's cursor, so the order of the put calls is the byte order of the block.
// Nothing checks the remaining room.
void put(uint8_t *&p, const void *bytes, size_t n) {
  std::memcpy(p, bytes, n);
  p += n;
}

void put_interface(uint8_t *&p, bool adb) {
  uint8_t d[9];
  std::memcpy(d, kInterface, sizeof d);
  if (adb) {
    d[6] = 0x42;
    d[7] = 0x01;
  }
  put(p, d, sizeof d);
}

void put_endpoint(uint8_t *&p, uint8_t address, uint16_t max_packet) {
  // Length 7, type 5, then the address, whose top bit marks an IN endpoint, and 2 for bulk. The
  // packet size goes low byte first, so 512 becomes 0x00, 0x02.
  const uint8_t d[7] = {7,
                        5,
                        address,
                        2,
                        static_cast<uint8_t>(max_packet & 0xFF),
                        static_cast<uint8_t>(max_packet >> 8),
                        0};
  put(p, d, sizeof d);
}

void put_companion(uint8_t *&p) {
  // Super speed requires a companion descriptor directly after each endpoint descriptor.
  const uint8_t d[6] = {6, 0x30, 0, 0, 0, 0};
  put(p, d, sizeof d);
}

int real_open(void *, const char *path, int flags) { return ::open(path, flags); }
ssize_t real_read(void *, int fd, void *buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t real_write(void *, int fd, const void *data, size_t size) {
  return ::write(fd, data, size);
}
int real_close(void *, int fd) { return ::close(fd); }

const ffs_ops kDefaultOps = {nullptr, real_open, real_read, real_write, real_close};

// Whole block onto ep0; 0 or -1 with errno.
int write_block(const ffs_ops *ops, int fd, const uint8_t *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ops->write(ops->context, fd, data + done, size - done);
    if (n < 0) {
      // An interrupted write is retried only while no stop is pending; otherwise the signal ends
      // start-up.
      if (errno == EINTR && g_stop.load() == 0) continue;
      return -1;
    }
    // Treated as an error, because a write that makes no progress would keep this loop spinning.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// One 12-byte event: 1 read, 0 interrupted (retry or stop), -1 failure.
int read_event(const ffs_ops *ops, int ep0, uint8_t event[FFS_EVENT_SIZE]) {
  const ssize_t n = ops->read(ops->context, ep0, event, FFS_EVENT_SIZE);
  if (n == static_cast<ssize_t>(FFS_EVENT_SIZE)) return 1;
  if (n < 0 && errno == EINTR) return 0;
  if (n >= 0) errno = EIO;  // the function went away or a torn event
  return -1;
}

void perror_path(const std::string &path) {
  agent_log("%s: %s\n", path.c_str(), std::strerror(errno));
}

bool peer_gone(int err) { return err == EPIPE || err == ENODEV || err == ESHUTDOWN; }

// Poll time-out of the session loop.
int session_poll_timeout(const host_link_services *s) {
  // Wakes after at most 5 ms while live exposure is busy and after 1000 ms otherwise. A video due
  // time can only shorten this: 3 gives 3, 0 makes poll return at once, and a negative value is
  // ignored.
  int timeout = (s->live_exposure_busy != nullptr && s->live_exposure_busy(s->context)) ? 5 : 1000;
  if (s->video_due_ms != nullptr) {
    const int64_t due = s->video_due_ms(s->context);
    if (due >= 0 && due < timeout) timeout = static_cast<int>(due);
  }
  return timeout;
}

// One enabled USB session, from open endpoints to their release. False when
// the session could not be started (fatal for the transport).
bool run_usb_session(const agent_options *options, const host_link_services *s,
                     const ffs_ops *ops, int ep0, int ep1, int ep2, uint8_t *buffer) {
  void *queue = s->usb_control_create ? s->usb_control_create(s->context) : nullptr;
  // A missing create hook just means a session without a queue, but a hook that returns null is
  // fatal.
  if (s->usb_control_create != nullptr && queue == nullptr) {
    std::fputs("orvex-agent: USB control queue could not be created\n", stderr);
    return false;
  }
  std::atomic<uint8_t> stop{0};
  // The writer works with this struct, the stop flag and the queue, two of which live on this
  // stack, so the thread must be joined before the function returns.
  session_writer_args args{ep2, options->heartbeat_ms, s, &stop, queue};
  pthread_t writer{};
  if (pthread_create(&writer, nullptr, session_writer_thread, &args) != 0) {
    std::fputs("orvex-agent: USB stream writer could not be started\n", stderr);
    if (queue != nullptr && s->usb_control_destroy) s->usb_control_destroy(s->context, queue);
    return false;
  }

  while (g_stop.load() == 0 && stop.load() == 0) {
    pollfd fds[2] = {{ep0, POLLIN, 0}, {ep1, POLLIN, 0}};
    const int pr = poll(fds, 2, session_poll_timeout(s));
    if (pr < 0) {
      if (errno == EINTR) continue;
      agent_log("poll: %s\n", std::strerror(errno));
      break;
    }
    // A time-out does nothing but recheck both stop flags and work out the next time-out.
    if (pr == 0) continue;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      uint8_t event[FFS_EVENT_SIZE];
      const int er = read_event(ops, ep0, event);
      if (er < 0) {
        agent_log("read ep0 event: %s\n", std::strerror(errno));
        break;
      }
      if (er > 0) {
        // The first 8 bytes of an event hold the setup request and byte 8 holds the event type.
        const uint8_t type = event[8];
        if (type == FFS_EVENT_UNBIND || type == FFS_EVENT_DISABLE) {
          std::fputs("orvex-agent: USB session disabled; keeping UDC bound\n", stderr);
          break;
        }
        if (type == FFS_EVENT_SETUP) {
          agent_log(
                       "orvex-agent: unsupported control request type=0x%02x req=0x%02x "
                       "value=0x%04x index=0x%04x len=%u\n",
                       event[0], event[1], orvex::le::load16(event + 2),
                       orvex::le::load16(event + 4), orvex::le::load16(event + 6));
          // Writes zero bytes, so the event buffer only supplies an address. A failure is logged
          // and the session goes on.
          if (ops->write(ops->context, ep0, event, 0) < 0) {
            agent_log("ep0 unsupported status: %s\n", std::strerror(errno));
          }
        }
      }
    }
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      std::fputs("orvex-agent: USB OUT endpoint unavailable; waiting for reconnect\n", stderr);
      break;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    uint8_t header[WIRE_HEADER_SIZE];
    const int rr = read_frame_fd(ep1, header, buffer, WIRE_MAX_PAYLOAD);
    if (rr < 0) {
      std::fputs("orvex-agent: invalid binary frame\n", stderr);
      // A bad frame is dropped without ending the session.
      continue;
    }
    if (rr > 0) continue;
    const uint8_t type = header[7];
    // A new HELLO while queued control work is pending closes the session instead of being
    // dispatched.
    if (type == 1 && queue != nullptr && s->usb_control_pending &&
        s->usb_control_pending(s->context, queue)) {
      std::fputs("orvex-agent: HELLO during pending native control; closing session\n", stderr);
      break;
    }
    // Frame types 79 to 82 go to the queue only when there is one and the confirmed product is 2.
    // In every other case they take the normal dispatch path below.
    if (queue != nullptr && type >= 79 && type <= 82 && s->confirmed_product &&
        s->confirmed_product(s->context) == 2 && s->usb_control_enqueue) {
      const int rc = s->usb_control_enqueue(s->context, queue, ep2, header, buffer);
      if (rc != 0) {
        agent_log(
                     "orvex-agent: R7I USB control admission failed rc=%d; closing session\n", rc);
        break;
      }
      continue;
    }
    // Response failures do not end the session here, and those that mean the peer has gone are not
    // even logged, since a disconnect is expected to cause them.
    if (dispatch_frame(s, ep2, header, buffer) < 0 && !peer_gone(errno)) {
      agent_log("write response: %s\n", std::strerror(errno));
    }
  }

  // Session end: the writer first, then ownership, the tap and the slot.
  stop.store(1);
  if (queue != nullptr && s->usb_control_close) s->usb_control_close(s->context, queue);
  if (s->live_exposure_disconnect) s->live_exposure_disconnect(s->context, ep2);
  // Sent only when the whole agent is stopping. It has to come before the join, after which the
  // thread id is no longer valid.
  if (g_stop.load() != 0) pthread_kill(writer, SIGTERM);
  pthread_join(writer, nullptr);
  // The writer was given the queue, so it may be destroyed only once that thread has been joined.
  if (queue != nullptr && s->usb_control_destroy) s->usb_control_destroy(s->context, queue);
  // Must run before the unregister below, which drops the ownership this test looks for.
  if (orvex_session_capture_is_owner(ep2) && s->stop_host_streams) {
    s->stop_host_streams(s->context, "USB session disconnected");
  }
  if (s->rover_set_enabled) s->rover_set_enabled(s->context, ep2, false);
  if (s->updates_session_ended) s->updates_session_ended(s->context, ep2);
  // Sessions are keyed by descriptor number, and the next enable may get the same number for ep2.
  // A slot left behind would make that new session count as authenticated before its HELLO.
  orvex_session_unregister(ep2);
  // Poll and ep0 errors also end up here, so they are not fatal by themselves; the caller goes
  // back to waiting for an enable.
  return true;
}

}  // namespace

// The parts must add up to FFS_DESCRIPTORS_SIZE: 28 header bytes, 23 each for full and high speed
// (9 + 7 + 7), 35 for super speed (9 + 7 + 6 + 7 + 6) and 35 for the Microsoft part, which makes
// 144. A change to any part needs the size and the counts changed with it.
void ffs_build_descriptors(uint8_t out[FFS_DESCRIPTORS_SIZE], bool adb) {
  std::memset(out, 0, FFS_DESCRIPTORS_SIZE);
  store32(out, 3);  // descriptors magic, v2
  store32(out + 4, FFS_DESCRIPTORS_SIZE);
  store32(out + 8, 0x0000000F);  // FS, HS, SS, MS OS descriptors
  // One count for each flag set above, in the same order. Super speed has 5 because its two
  // companions count as descriptors too.
  store32(out + 12, 3);
  store32(out + 16, 3);
  store32(out + 20, 5);
  store32(out + 24, 1);
  uint8_t *p = out + 28;
  put_interface(p, adb);  // full speed
  put_endpoint(p, 0x01, 64);
  put_endpoint(p, 0x82, 64);
  put_interface(p, adb);  // high speed
  put_endpoint(p, 0x01, 512);
  put_endpoint(p, 0x82, 512);
  put_interface(p, adb);  // super speed
  put_endpoint(p, 0x01, 1024);
  put_companion(p);
  put_endpoint(p, 0x82, 1024);
  put_companion(p);
  // Microsoft OS extended compatible ID: interface 0 is WinUSB.
  *p++ = 0;
  // This length covers the whole Microsoft part, including the interface byte just written.
  store32(p, 35);
  store16(p + 4, 0x0100);
  store16(p + 6, 4);
  p[8] = 1;
  p[9] = 0;
  p[10] = 0;
  p[11] = 1;
  // The ID field is 8 bytes wide; the memset has already zeroed its last two bytes and the fields
  // that follow.
  std::memcpy(p + 12, "WINUSB", 6);
}

void ffs_build_strings(uint8_t out[FFS_STRINGS_SIZE]) {
  std::memset(out, 0, FFS_STRINGS_SIZE);
  store32(out, 2);
  store32(out + 4, FFS_STRINGS_SIZE);
  store32(out + 8, 1);
  store32(out + 12, 1);
  store16(out + 16, 0x0409);
  // Copies 6 bytes so that the terminating zero is included: 16 header bytes, 2 for the language
  // and 6 here make 24.
  std::memcpy(out + 18, "Orvex", 6);
}

const ffs_ops *ffs_default_ops() { return &kDefaultOps; }

int run_functionfs_with(const agent_options *options, const host_link_services *s,
                        const ffs_ops *ops) {
  const std::string mount = options->mount != nullptr ? options->mount : "";
  const std::string ep0_path = mount + "/ep0", ep1_path = mount + "/ep1",
                    ep2_path = mount + "/ep2";
  unique_fd ep0_owner(ops->open(ops->context, ep0_path.c_str(), O_RDWR | O_CLOEXEC), ops->close,
                      ops->context);
  const int ep0 = ep0_owner.get();
  if (ep0 < 0) {
    perror_path(ep0_path);
    return 1;
  }
  uint8_t descriptors[FFS_DESCRIPTORS_SIZE], strings[FFS_STRINGS_SIZE];
  ffs_build_descriptors(descriptors, options->adb_compatible != 0);
  ffs_build_strings(strings);
  // FunctionFS expects the descriptors first and the strings second, and offers the endpoint files
  // only after both were accepted.
  if (write_block(ops, ep0, descriptors, sizeof descriptors) < 0) {
    agent_log("write descriptors: %s\n", std::strerror(errno));
    return 1;
  }
  if (write_block(ops, ep0, strings, sizeof strings) < 0) {
    agent_log("write strings: %s\n", std::strerror(errno));
    return 1;
  }
  // Started only after ep0 has accepted both blocks, so the earlier returns have no runtime to
  // stop. The one payload buffer serves every session in turn.
  std::unique_ptr<uint8_t[]> buffer = host_link_start_runtime(s, options);
  if (!buffer) return 1;

  bool fatal = false;
  while (g_stop.load() == 0 && !fatal) {
    agent_log("orvex-agent: waiting for USB host enable on %s\n", mount.c_str());
    // Until enable: setup requests and other events are dropped unanswered.
    bool enabled = false;
    while (!enabled && g_stop.load() == 0) {
      uint8_t event[FFS_EVENT_SIZE];
      const int er = read_event(ops, ep0, event);
      if (er < 0) {
        agent_log("read ep0 event: %s\n", std::strerror(errno));
        fatal = true;
        break;
      }
      if (er > 0 && event[8] == FFS_EVENT_ENABLE) enabled = true;
    }
    // Reached without an enable after a stop or a fatal ep0 error; the status is worked out below
    // the loop.
    if (!enabled) break;

    // Owners close in reverse order of declaration: ep2, then ep1.
    unique_fd ep1_owner(ops->open(ops->context, ep1_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC),
                        ops->close, ops->context);
    const int ep1 = ep1_owner.get();
    if (ep1 < 0) perror_path(ep1_path);
    unique_fd ep2_owner(ops->open(ops->context, ep2_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC),
                        ops->close, ops->context);
    const int ep2 = ep2_owner.get();
    if (ep2 < 0) perror_path(ep2_path);
    if (ep1 < 0 || ep2 < 0) {
      fatal = true;
      break;
    }
    if (agent_wire_set_usb_fd(ep2) != 0) {
      agent_log("USB write deadline setup: %s\n", std::strerror(errno));
      fatal = true;
      break;
    }
    agent_log("orvex-agent: enabled; OUT=ep1 IN=ep2 heartbeat=%dms adb_compatible=%d\n",
                 static_cast<int>(options->heartbeat_ms), options->adb_compatible);
    if (!run_usb_session(options, s, ops, ep0, ep1, ep2, buffer.get())) fatal = true;
    // Clears the writer's USB descriptor while ep2 is still open, so it does not keep a number
    // that is about to be closed.
    agent_wire_set_usb_fd(-1);
  }

  // A pending stop wins: a failure that coincides with it still returns 0.
  const int status = (g_stop.load() != 0) ? 0 : 1;
  // Closed explicitly so that ep0 is gone before the runtime stops, rather than at the end of the
  // scope.
  ep0_owner.reset();
  if (s->runtime_stop) s->runtime_stop(s->context);
  return status;
}
