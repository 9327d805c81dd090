// Host-side frame writer and reader.
//
// The writer sends header and payload as one gathered non-blocking send
// straight from the caller's buffers (the rest, if the socket took only part,
// as further sends), under one deadline. The reader reads before it waits and
// never resynchronises: after a bad header the stream position is unknown and
// the caller ends the connection.
#include "orvex/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "orvex/common/le.hpp"

namespace {

constexpr int kPollForever = INT_MAX;  // 2147483647 ms
constexpr int kReadPollMs = 1000;      // how often a waiting reader looks at its stop flag

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes all bytes without blocking in send; waits for writability with poll
// until the deadline (monotonic ms, -1 for none).
int send_all(int sock, const uint8_t *data, size_t length, int64_t deadline) {
  while (length > 0) {
    ssize_t n = send(sock, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;

    int wait_ms = kPollForever;
    if (deadline >= 0) {
      int64_t remaining = deadline - now_ms();
      if (remaining <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      wait_ms = remaining > kPollForever ? kPollForever : static_cast<int>(remaining);
    }
    pollfd p{sock, POLLOUT, 0};
    int r = poll(&p, 1, wait_ms);
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (!(p.revents & POLLOUT)) {
      errno = ECONNRESET;
      return -1;
    }
  }
  return 0;
}

// One recv of whatever the socket holds, up to `room` bytes, into `buf`.
// It looks at the stop flag first, reads first and waits (looking at the
// stop flag at least once a second) only while the socket holds nothing.
// The number of bytes, or -1 with errno.
ssize_t receive_some(int sock, const std::atomic<int> *stop, uint8_t *buf, size_t room) {
  bool wait_first = false;
  for (;;) {
    if (stop->load(std::memory_order_relaxed) != 0) {
      errno = ECANCELED;
      return -1;
    }
    if (wait_first) {
      pollfd p{sock, POLLIN, 0};
      int r = poll(&p, 1, kReadPollMs);
      if (r == 0) continue;
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN)) {
        errno = ECONNRESET;
        return -1;
      }
    }
    ssize_t n = recv(sock, buf, room, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_first = true;
      continue;
    }
    // An error found without waiting is judged as a waiting reader would:
    // an error or hang-up condition is the end of the connection.
    if (!wait_first) {
      wait_first = true;
      continue;
    }
    return -1;
  }
}

// Reads exactly `length` bytes: receive_some until they are all there, so the
// stop flag is looked at before every read and bytes that have already
// arrived cost one recv each time.
int receive_exact(int sock, const std::atomic<int> *stop, uint8_t *buf, size_t length) {
  while (length > 0) {
    const ssize_t n = receive_some(sock, stop, buf, length);
    if (n < 0) return -1;
    buf += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Decodes a received frame header: EPROTO when it is not one, EMSGSIZE when
// it announces more payload than a frame may carry.
bool accept_header(const uint8_t *header, orvex::wire::Header *h) {
  if (!orvex::wire::header_recognised(header)) {
    errno = EPROTO;
    return false;
  }
  *h = orvex::wire::decode_header(header);
  if (h->length > orvex::wire::kMaxPayload) {
    errno = EMSGSIZE;
    return false;
  }
  return true;
}

// Until the reader holds at least `need` unread bytes (need <= capacity):
// moves the unread bytes to the front when the rest would not fit behind
// them, then receives into all the room there is.
int reader_fill(orvex_wire_reader *r, int sock, const std::atomic<int> *stop, size_t need) {
  if (r->start + need > r->capacity) {
    const size_t held = r->end - r->start;
    std::memmove(r->buffer, r->buffer + r->start, held);
    r->start = 0;
    r->end = held;
  }
  while (r->end - r->start < need) {
    const ssize_t n = receive_some(sock, stop, r->buffer + r->end, r->capacity - r->end);
    if (n < 0) return -1;
    r->end += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

uint16_t orvex_wire_read_le16(const void *p) { return orvex::le::load16(p); }
uint32_t orvex_wire_read_le32(const void *p) { return orvex::le::load32(p); }
uint64_t orvex_wire_read_le64(const void *p) { return orvex::le::load64(p); }
void orvex_wire_write_le16(void *p, uint16_t v) { orvex::le::store16(p, v); }
void orvex_wire_write_le32(void *p, uint32_t v) { orvex::le::store32(p, v); }
void orvex_wire_write_le64(void *p, uint64_t v) { orvex::le::store64(p, v); }

int orvex_wire_send_frame_timeout(int sock, uint8_t type, uint32_t sequence, const void *payload,
                                  uint32_t length, uint32_t timeout_ms) {
  const int64_t deadline =
      timeout_ms == 0xFFFFFFFFu ? -1 : now_ms() + static_cast<int64_t>(timeout_ms);
  if (length > orvex::wire::kMaxPayload || (length > 0 && payload == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  uint8_t header[orvex::wire::kHeaderSize];
  orvex::wire::encode_header(header, orvex::wire::Header{type, 0, sequence, length});
  const auto *body = static_cast<const uint8_t *>(payload);
  size_t header_left = sizeof header;
  size_t body_left = length;
  // Header and payload leave in one gathered send when the socket has room,
  // straight from the two buffers; whatever it did not take goes through
  // send_all, which waits for room under the deadline.
  for (;;) {
    iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t *>(body), body_left}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body_left > 0 ? 2 : 1;
    const ssize_t n = sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      const size_t sent = static_cast<size_t>(n);
      const size_t from_header = sent < header_left ? sent : header_left;
      header_left -= from_header;
      body += sent - from_header;
      body_left -= sent - from_header;
      break;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return -1;
  }
  if (header_left > 0 &&
      send_all(sock, header + sizeof header - header_left, header_left, deadline) != 0) {
    return -1;
  }
  if (body_left > 0 && send_all(sock, body, body_left, deadline) != 0) return -1;
  return 0;
}

int orvex_wire_send_frame(int sock, uint8_t type, uint32_t sequence, const void *payload,
                          uint32_t length) {
  return orvex_wire_send_frame_timeout(sock, type, sequence, payload, length, 3000);
}

int orvex_wire_read_frame(int sock, const std::atomic<int> *stop, orvex_wire_frame *out) {
  if (stop == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = orvex_wire_frame{};
  uint8_t header[orvex::wire::kHeaderSize];
  if (receive_exact(sock, stop, header, sizeof header) != 0) return -1;
  orvex::wire::Header h;
  if (!accept_header(header, &h)) return -1;
  const uint32_t length = h.length;
  out->type = h.type;
  out->flags = h.flags;
  out->sequence = h.sequence;
  out->length = length;
  if (length == 0) return 0;
  auto *payload = static_cast<uint8_t *>(std::malloc(length));
  if (payload == nullptr) {
    *out = orvex_wire_frame{};
    errno = ENOMEM;
    return -1;
  }
  if (receive_exact(sock, stop, payload, length) != 0) {
    const int saved = errno;
    std::free(payload);
    *out = orvex_wire_frame{};
    errno = saved;
    return -1;
  }
  out->payload = payload;
  return 0;
}

void orvex_wire_frame_release(orvex_wire_frame *frame) {
  if (frame == nullptr) return;
  std::free(frame->payload);
  *frame = orvex_wire_frame{};
}

int orvex_wire_reader_init(orvex_wire_reader *reader, size_t capacity) {
  if (reader == nullptr || capacity < orvex::wire::kHeaderSize) {
    errno = EINVAL;
    return -1;
  }
  *reader = orvex_wire_reader{};
  reader->buffer = static_cast<uint8_t *>(std::malloc(capacity));
  if (reader->buffer == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  reader->capacity = capacity;
  return 0;
}

void orvex_wire_reader_destroy(orvex_wire_reader *reader) {
  if (reader == nullptr) return;
  std::free(reader->buffer);
  std::free(reader->large);
  *reader = orvex_wire_reader{};
}

int orvex_wire_reader_next(orvex_wire_reader *r, int sock, const std::atomic<int> *stop,
                           orvex_wire_frame *out) {
  if (r == nullptr || r->buffer == nullptr || stop == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = orvex_wire_frame{};
  constexpr size_t kHeader = orvex::wire::kHeaderSize;
  if (r->end - r->start < kHeader && reader_fill(r, sock, stop, kHeader) != 0) return -1;
  orvex::wire::Header h;
  if (!accept_header(r->buffer + r->start, &h)) return -1;
  const uint32_t length = h.length;
  const size_t whole = kHeader + size_t{length};
  if (whole <= r->capacity) {
    if (r->end - r->start < whole && reader_fill(r, sock, stop, whole) != 0) return -1;
    out->payload = length > 0 ? r->buffer + r->start + kHeader : nullptr;
    r->start += whole;
    if (r->start == r->end) r->start = r->end = 0;
  } else {
    // Larger than the buffer: the part already received, then the rest
    // straight into a block of its own.
    if (r->large_capacity < length) {
      std::free(r->large);
      r->large_capacity = 0;
      r->large = static_cast<uint8_t *>(std::malloc(length));
      if (r->large == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      r->large_capacity = length;
    }
    const size_t held = r->end - r->start - kHeader;
    std::memcpy(r->large, r->buffer + r->start + kHeader, held);
    r->start = r->end = 0;
    if (receive_exact(sock, stop, r->large + held, length - held) != 0) return -1;
    out->payload = r->large;
  }
  out->type = h.type;
  out->flags = h.flags;
  out->sequence = h.sequence;
  out->length = length;
  return 0;
}
