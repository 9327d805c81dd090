#include "core/link/agent_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/agent_clock.h"
#include "base/agent_env.h"
#include "base/agent_stop.h"
#include "base/agent_text.h"
#include "core/link/transport_usb_async_writer.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

static_assert(WIRE_HEADER_SIZE == orvex::wire::kHeaderSize);
static_assert(WIRE_MAX_PAYLOAD == orvex::wire::kMaxPayload);

// The USB IN endpoint; only writes on it get the timer and the asynchronous path.
std::atomic<int> usb_write_fd{-1};
std::once_flag write_signal_once;
int write_signal_error = 0;

int64_t wire_clock_ms() { return static_cast<int64_t>(agent_clock_system_ms(CLOCK_MONOTONIC)); }

bool stopping() { return g_stop.load(std::memory_order_relaxed) != 0; }

// Does nothing: its only effect is that a write blocked in the driver returns
// EINTR.
void interrupt_usb_write(int) {}

void install_write_signal() {
  struct sigaction sa {};
  sa.sa_handler = interrupt_usb_write;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the interrupted write must return
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) write_signal_error = errno;
}

bool header_acceptable(const uint8_t *h, uint32_t capacity) {
  return orvex::wire::header_recognised(h) && orvex::wire::decode_header(h).length <= capacity;
}

// Writes everything, failing when no byte has moved for `timeout_ms`. Sockets
// are written with MSG_NOSIGNAL so that a vanished peer is EPIPE, not a
// process-killing SIGPIPE; other descriptors (USB endpoints, pipes) with write.
int write_all_inner(int fd, const uint8_t *data, size_t length, uint32_t timeout_ms) {
  if (length == 0) return 0;
  int64_t last_progress = wire_clock_ms();
  bool is_socket = true;
  for (;;) {
    if (stopping()) {
      errno = EINTR;
      return -1;
    }
    if (wire_clock_ms() - last_progress >= timeout_ms) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t n = is_socket ? send(fd, data, length, MSG_NOSIGNAL) : write(fd, data, length);
    if (n < 0 && is_socket && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      last_progress = wire_clock_ms();
      if (length == 0) return 0;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) {
        if (stopping()) return -1;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    // Would block (or wrote nothing): wait for room until the time-out.
    const int64_t idle = wire_clock_ms() - last_progress;
    if (idle >= timeout_ms) {
      errno = ETIMEDOUT;
      return -1;
    }
    int64_t wait_ms = static_cast<int64_t>(timeout_ms) - idle;
    if (wait_ms < 1) wait_ms = 1;
    if (wait_ms > 1000) wait_ms = 1000;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(wait_ms));
    if (r < 0) {
      if (errno == EINTR) {
        if (stopping()) return -1;
        continue;
      }
      return -1;
    }
    if (r > 0) {
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      if (p.revents & (POLLERR | POLLHUP)) {
        errno = EPIPE;
        return -1;
      }
    }
  }
}

// The inner writer, on the USB endpoint under a timer that sends SIGUSR1 to
// this thread after the time-out and every 50 ms after that, so that a write
// the driver keeps blocked is broken and the deadline check can run.
int write_protected(int fd, const uint8_t *data, size_t length, uint32_t timeout_ms) {
  if (length == 0 || !agent_wire_is_usb_fd(fd)) {
    return write_all_inner(fd, data, length, timeout_ms);
  }
  sigset_t usr1;
  sigset_t old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  int rc = pthread_sigmask(SIG_UNBLOCK, &usr1, &old_mask);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SIGUSR1;
  sev.sigev_notify_thread_id = gettid();
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &sev, &timer) != 0) {
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return -1;
  }
  itimerspec its{};
  its.it_value.tv_sec = timeout_ms / 1000;
  its.it_value.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  its.it_interval.tv_sec = 0;
  its.it_interval.tv_nsec = static_cast<long>(WIRE_USB_SIGNAL_REPEAT_MS) * 1000000L;
  if (timer_settime(timer, 0, &its, nullptr) != 0) {
    const int saved = errno;
    timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return -1;
  }
  rc = write_all_inner(fd, data, length, timeout_ms);
  const int saved = errno;
  timer_delete(timer);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return rc;
}

// Payload in pieces of at most 1 MiB, each a separate protected write with the
// time-out read afresh.
int write_payload(int fd, const void *payload, size_t length) {
  const auto *p = static_cast<const uint8_t *>(payload);
  while (length > 0) {
    const size_t piece = length < WIRE_WRITE_PIECE ? length : WIRE_WRITE_PIECE;
    if (write_all_fd(fd, p, piece) != 0) return -1;
    p += piece;
    length -= piece;
  }
  return 0;
}

// One attempt to write the header and the first payload piece together,
// straight from the two buffers: the bytes written, or -1 with errno.
ssize_t write_gathered(int fd, const uint8_t *header, const void *piece, size_t piece_length) {
  iovec iov[2] = {{const_cast<uint8_t *>(header), WIRE_HEADER_SIZE},
                  {const_cast<void *>(piece), piece_length}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return writev(fd, iov, 2);
  return n;
}

// Off the USB endpoint, the header and the first piece leave in one gathered
// write; what it did not take, and every later piece, goes through
// write_all_fd with its own deadline. The USB endpoint keeps one
// timer-protected write per header and per piece.
int write_frame(int fd, uint8_t type, uint32_t sequence, const void *payload, uint32_t length) {
  uint8_t header[WIRE_HEADER_SIZE];
  wire_build_header(header, type, sequence, length);
  if (length > 0 && !agent_wire_is_usb_fd(fd) && !stopping()) {
    const auto *p = static_cast<const uint8_t *>(payload);
    const size_t first = length < WIRE_WRITE_PIECE ? length : WIRE_WRITE_PIECE;
    const ssize_t n = write_gathered(fd, header, p, first);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (n > 0) {
      size_t sent = static_cast<size_t>(n);
      if (sent < WIRE_HEADER_SIZE) {
        if (write_all_fd(fd, header + sent, WIRE_HEADER_SIZE - sent) != 0) return -1;
        sent = 0;
      } else {
        sent -= WIRE_HEADER_SIZE;
      }
      if (sent < first && write_all_fd(fd, p + sent, first - sent) != 0) return -1;
      return write_payload(fd, p + first, length - first);
    }
    // Nothing went (no room, or a signal): the ordinary path below waits and
    // judges the stop flag as every write does.
  }
  if (write_all_fd(fd, header, sizeof header) != 0) return -1;
  return write_payload(fd, payload, length);
}

bool async_output_requested(int fd) {
  if (!agent_wire_is_usb_fd(fd)) return false;
  char value[4];
  return agent_getenv_copy("ORVEX_USB_ASYNC_OUTPUT", value, sizeof value) == 0 &&
         std::strcmp(value, "1") == 0;
}

bool batch_payload_ok(const void *payload, uint32_t length) {
  return payload != nullptr && length >= 1 && length <= WIRE_BATCH_PAYLOAD_MAX;
}

}  // namespace

void wire_build_header(uint8_t header[WIRE_HEADER_SIZE], uint8_t type, uint32_t sequence,
                       uint32_t length) {
  orvex::wire::encode_header(header, orvex::wire::Header{type, 0, sequence, length});
}

namespace {

enum class InputWait { ready, silent, stop, retry, error };

// Waits for input on `fd` and for a stop request together: a stop that comes
// after the caller's look at the flag, or that another thread takes, would
// not interrupt a read already blocked on a silent peer.
InputWait wait_for_input(int fd, int timeout_ms) {
  pollfd pfd[2] = {{fd, POLLIN, 0}, {agent_stop_wake_fd(), POLLIN, 0}};
  const nfds_t n = pfd[1].fd >= 0 ? 2 : 1;
  const int r = poll(pfd, n, timeout_ms);
  if (r < 0) return errno == EINTR ? InputWait::retry : InputWait::error;
  if (r == 0) return InputWait::silent;
  if (n == 2 && (pfd[1].revents & POLLIN) != 0) {
    if (stopping()) return InputWait::stop;
    agent_stop_wake_discard_stale();
  }
  return pfd[0].revents != 0 ? InputWait::ready : InputWait::retry;
}

// 1 blocking, 0 non-blocking, -1 not a descriptor.
int blocking_mode(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return (flags & O_NONBLOCK) == 0 ? 1 : 0;
}

// A blocking descriptor is read only once it has input (or a stop request
// ends the wait); a non-blocking one is read at once and waited on when
// empty, and a second of silence ends the read.
int read_exact_mode(int fd, void *buffer, size_t size, bool blocking) {
  auto *p = static_cast<uint8_t *>(buffer);
  while (size > 0) {
    if (stopping()) return 1;
    if (blocking) {
      const InputWait w = wait_for_input(fd, -1);
      if (w == InputWait::stop) return 1;
      if (w == InputWait::error) return -1;
      if (w != InputWait::ready) continue;  // a signal that is not a stop request
    }
    const ssize_t got = read(fd, p, size);
    if (got > 0) {
      p += got;
      size -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return 1;
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN || errno == ENODEV) return 1;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (blocking) continue;
    const InputWait w = wait_for_input(fd, 1000);
    if (w == InputWait::silent || w == InputWait::stop) return 1;
    if (w == InputWait::error) return -1;
  }
  return 0;
}

}  // namespace

int read_exact_fd(int fd, void *buffer, size_t size) {
  if (size == 0) return 0;
  const int mode = blocking_mode(fd);
  if (mode < 0) return -1;
  return read_exact_mode(fd, buffer, size, mode == 1);
}

int read_frame_fd(int fd, uint8_t header[WIRE_HEADER_SIZE], uint8_t *payload,
                  uint32_t payload_capacity) {
  if (payload == nullptr) payload_capacity = 0;
  const int mode = blocking_mode(fd);
  if (mode < 0) return -1;
  const bool blocking = mode == 1;
  int r = read_exact_mode(fd, header, WIRE_HEADER_SIZE, blocking);
  if (r != 0) return r;
  unsigned shifts = 0;
  while (!header_acceptable(header, payload_capacity)) {
    if (shifts == WIRE_RESYNC_MAX_SHIFTS) {
      errno = EPROTO;
      return -1;
    }
    ++shifts;
    std::memmove(header, header + 1, WIRE_HEADER_SIZE - 1);
    r = read_exact_mode(fd, header + WIRE_HEADER_SIZE - 1, 1, blocking);
    if (r != 0) return r;
  }
  const uint32_t length = orvex::wire::decode_header(header).length;
  return read_exact_mode(fd, payload, length, blocking);
}

uint32_t agent_wire_parse_write_timeout(const char *text) {
  uint64_t v = 0;
  if (!agent_text_number(text, WIRE_WRITE_TIMEOUT_MIN_MS, WIRE_WRITE_TIMEOUT_MAX_MS, &v)) {
    return WIRE_WRITE_TIMEOUT_DEFAULT_MS;
  }
  return static_cast<uint32_t>(v);
}

uint32_t agent_wire_write_timeout_ms() {
  const int saved = errno;
  char value[64];
  uint32_t result = WIRE_WRITE_TIMEOUT_DEFAULT_MS;
  const int rc = agent_getenv_copy("ORVEX_USB_WRITE_TIMEOUT_MS", value, sizeof value);
  if (rc == 0) {
    result = agent_wire_parse_write_timeout(value);
  } else if (rc == -ERANGE) {
    std::string long_value;
    if (agent_getenv_string("ORVEX_USB_WRITE_TIMEOUT_MS", &long_value) == 0) {
      result = agent_wire_parse_write_timeout(long_value.c_str());
    }
  }
  errno = saved;
  return result;
}

int write_all_fd(int fd, const void *data, size_t length) {
  const uint32_t timeout_ms = agent_wire_write_timeout_ms();
  return write_protected(fd, static_cast<const uint8_t *>(data), length, timeout_ms);
}

int send_frame_fd(int fd, uint8_t type, uint32_t sequence, const void *payload, uint32_t length) {
  // A frame above 8 MiB is refused by every reader; sending it would only
  // break the connection.
  if (length > WIRE_MAX_PAYLOAD || (length > 0 && payload == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  return write_frame(fd, type, sequence, payload, length);
}

int send_frame_batch_fd(int fd, const wire_frame_desc *frames, size_t count) {
  if (frames == nullptr || count < 1 || count > WIRE_BATCH_MAX_FRAMES) {
    errno = EINVAL;
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!batch_payload_ok(frames[i].payload, frames[i].length)) {
      errno = EINVAL;
      return -1;
    }
  }
  if (async_output_requested(fd)) {
    uint8_t headers[WIRE_BATCH_MAX_FRAMES][WIRE_HEADER_SIZE];
    wire_iov pieces[2 * WIRE_BATCH_MAX_FRAMES];
    for (size_t i = 0; i < count; ++i) {
      wire_build_header(headers[i], frames[i].type, frames[i].sequence, frames[i].length);
      pieces[2 * i] = wire_iov{headers[i], WIRE_HEADER_SIZE};
      pieces[2 * i + 1] = wire_iov{frames[i].payload, frames[i].length};
    }
    usb_async_writer *writer = usb_async_thread_writer();
    if (writer == nullptr) return -1;
    return usb_async_write_batch(writer, fd, pieces, 2 * count, agent_wire_write_timeout_ms());
  }
  for (size_t i = 0; i < count; ++i) {
    if (write_frame(fd, frames[i].type, frames[i].sequence, frames[i].payload,
                    frames[i].length) != 0) {
      return -1;
    }
  }
  return 0;
}

int send_frame_stream_fd(int fd, wire_frame_producer producer, void *context) {
  if (producer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (async_output_requested(fd)) {
    usb_async_writer *writer = usb_async_thread_writer();
    if (writer == nullptr) return -1;
    wire_pair_context pair{};
    pair.producer = producer;
    pair.producer_context = context;
    return usb_async_write_stream(writer, fd, fill_wire_pair, &pair,
                                  agent_wire_write_timeout_ms());
  }
  for (;;) {
    wire_frame_desc frame{};
    const int r = producer(context, 0, &frame);
    if (r == 0) return 0;
    if (r != 1) return -1;
    if (frame.length > WIRE_MAX_PAYLOAD || (frame.length > 0 && frame.payload == nullptr)) {
      errno = EINVAL;
      return -1;
    }
    if (write_frame(fd, frame.type, frame.sequence, frame.payload, frame.length) != 0) return -1;
  }
}

int fill_wire_pair(void *context, unsigned slot, wire_iov out[2]) {
  auto *pair = static_cast<wire_pair_context *>(context);
  if (pair == nullptr || pair->producer == nullptr || out == nullptr ||
      slot >= WIRE_BATCH_MAX_FRAMES) {
    errno = EINVAL;
    return -1;
  }
  wire_frame_desc frame{};
  const int r = pair->producer(pair->producer_context, slot, &frame);
  if (r != 1) return r;
  if (!batch_payload_ok(frame.payload, frame.length)) {
    errno = EINVAL;
    return -1;
  }
  wire_build_header(pair->headers[slot], frame.type, frame.sequence, frame.length);
  out[0] = wire_iov{pair->headers[slot], WIRE_HEADER_SIZE};
  out[1] = wire_iov{frame.payload, frame.length};
  return 1;
}

int agent_wire_set_usb_fd(int fd) {
  if (fd >= 0) {
    std::call_once(write_signal_once, install_write_signal);
    if (write_signal_error != 0) {
      errno = write_signal_error;
      return -1;
    }
  }
  usb_write_fd.store(fd >= 0 ? fd : -1);
  return 0;
}

bool agent_wire_is_usb_fd(int fd) { return fd >= 0 && usb_write_fd.load() == fd; }
