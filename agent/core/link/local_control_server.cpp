// The local control server thread and the product-state publisher thread.
#include "core/link/local_control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "base/agent_stop.h"
#include "base/unique_fd.h"
#include "core/handlers/gnss_windows.h"
#include "orvex/common/le.hpp"

namespace {

// The clock that can be replaced through the services record. It drives the publishing interval
// and the time handed to the navigation operation, not the socket deadlines.
uint64_t clock_ms(const local_control_services *s) {
  if (s->monotonic_ms != nullptr) return s->monotonic_ms(s->context);
  return agent_clock_system_ms(CLOCK_MONOTONIC);
}

// Socket deadlines use the real clock even when the services supply another one, because poll()
// waits in real time and a substituted clock could stretch or cut the wait.
uint64_t steady_ms() { return agent_clock_system_ms(CLOCK_MONOTONIC); }

// Either flag ends both threads: the server's own, set by local_control_server_stop, or the global
// g_stop.
bool stopping(const local_control_server *server) {
  return server->stop.load() != 0 || g_stop.load() != 0;
}

const char *socket_path(const local_control_services *s) {
  return s->socket_path != nullptr ? s->socket_path : LOCAL_CONTROL_SOCKET;
}

// Unlink, bind, chmod 0666, listen 4. The parent directory is created (0755)
// when missing, so that the control socket does not depend on another server
// having made it first. The listening descriptor, or -errno.
int make_control_socket(const char *path) {
  sockaddr_un addr{};
  // Equality is refused too, because the terminating NUL has to fit: with the 108-byte sun_path of
  // Linux the longest usable path has 107 characters.
  if (std::strlen(path) >= sizeof addr.sun_path) return -ENAMETOOLONG;
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  // A path without a slash, or with its only slash in front, has no directory to create. For
  // /run/orvex/control.sock the directory is /run/orvex; only this last level is made, so /run
  // must already exist.
  if (slash != std::string::npos && slash > 0) {
    dir.resize(slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  }
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -errno;
  // A socket file left by an earlier run would make bind fail with EADDRINUSE. The result is
  // ignored because a missing file is the normal case.
  unlink(path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(path, 0666) != 0 || listen(fd.get(), 4) != 0) {
    // Saved before the clean-up, since closing and unlinking may change errno.
    const int err = errno;
    fd.reset();
    unlink(path);
    return -err;
  }
  // Hands ownership to the caller, who must close the descriptor and unlink the path.
  return fd.release();
}

// Reads exactly `n` bytes before `deadline_ms` (steady clock); false on a
// time-out, an error or the end of the stream.
bool read_exact_until(int fd, uint8_t *out, size_t n, uint64_t deadline_ms) {
  while (n > 0) {
    const uint64_t now = steady_ms();
    // Tested before the subtraction below, which is unsigned and would wrap to a huge wait once
    // the deadline has passed.
    if (now >= deadline_ms) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(deadline_ms - now));
    // An interrupted wait starts again with the time recomputed, so signals cannot extend the
    // deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the stream: a body shorter than announced fails as a whole, although part
    // of it is already in `out`.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Non-blocking sends that raise no signal, within `budget_ms`: EAGAIN waits
// up to 20 ms for room at a time. False when the reply is abandoned.
bool send_all_within(int fd, const uint8_t *data, size_t n, uint32_t budget_ms, uint32_t wait_ms) {
  // The deadline is looked at only when the socket has no room; while the peer keeps taking data,
  // sending goes on without consulting it.
  const uint64_t deadline = steady_ms() + budget_ms;
  while (n > 0) {
    const ssize_t r = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      data += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Zero is tested first because errno is meaningful only after a negative result. Any error
    // other than a full buffer ends the attempt, and the peer may by then have received part of
    // the reply.
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const uint64_t now = steady_ms();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    pollfd p{fd, POLLOUT, 0};
    // Waits for the shorter of the two limits: with 500 ms left and wait_ms 20 it waits 20, with 7
    // ms left it waits 7. A time-out here is not a failure; the loop tries to send again and then
    // checks the deadline.
    const int pr = poll(&p, 1, static_cast<int>(left < wait_ms ? left : wait_ms));
    if (pr < 0 && errno != EINTR) return false;
  }
  return true;
}

void send_text(int fd, const char *text) {
  // Replies are short; a client that does not take them within the window
  // budget loses them.
  send_all_within(fd, reinterpret_cast<const uint8_t *>(text), std::strlen(text),
                  LOCAL_CONTROL_WINDOW_SEND_MS, 20);
}

// The request line: one byte at a time (the maintenance body that follows
// stays unread), until a newline (kept) or 127 bytes, under a 2000 ms
// deadline from the accept. False: close without reply.
bool read_request_line(int fd, char line[LOCAL_CONTROL_LINE_MAX + 1], size_t *length) {
  // One deadline covers the whole line, so a client sending a byte at a time gains no extra time
  // per byte.
  const uint64_t deadline = steady_ms() + LOCAL_CONTROL_LINE_DEADLINE_MS;
  size_t n = 0;
  while (n < LOCAL_CONTROL_LINE_MAX) {
    const uint64_t now = steady_ms();
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // The end of the stream is not an error: what has arrived is returned without a newline. Such
    // a line matches no complete command, and an empty one makes serve_client close without a
    // reply.
    if (got == 0) break;
    line[n++] = c;
    if (c == '\n') break;
  }
  // The buffer is one byte larger than the limit, so the terminator fits even after 127 bytes
  // without a newline.
  line[n] = '\0';
  *length = n;
  return true;
}

// Unsigned decimal at `p` (at least one digit, within 64 bits); advances p.
bool parse_u64(const char *&p, uint64_t *out) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Checks for overflow before multiplying. With v at 1844674407370955161 a next digit of 5 is
    // accepted and gives exactly UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++p;
  }
  *out = v;
  return true;
}

bool starts_with(const char *line, const char *prefix) {
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// "<prefix><a> <b>\n" exactly.
bool parse_two_numbers(const char *line, const char *prefix, uint64_t *a, uint64_t *b) {
  // Skips the prefix without comparing it; the caller must already have matched it.
  const char *p = line + std::strlen(prefix);
  if (!parse_u64(p, a) || *p != ' ') return false;
  ++p;
  // The tests run left to right and stop at the first mismatch, so p[1] is read only after a
  // newline and never lies beyond the terminator. Trailing text or a missing newline fails the
  // parse.
  return parse_u64(p, b) && p[0] == '\n' && p[1] == '\0';
}

// Asks the kernel for the credentials of the connected peer, so the answer does not depend on
// anything the client sends. A failed query counts as not root.
bool peer_is_root(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == 0;
}

// The maintenance exchange: the request body of `n` bytes follows the line.
void serve_maintenance(const local_control_services *s, int fd, uint64_t n) {
  // The size comes from the client and is bounded before anything is allocated. The lower bound
  // also guarantees that request[2], which separates a status query from a change, exists.
  // Refusals in this function close the connection without a reply.
  if (n < MAINTENANCE_REQUEST_MIN || n > MAINTENANCE_REQUEST_MAX) return;
  std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[n]);
  if (!request) return;
  if (!read_exact_until(fd, request.get(), n,
                        steady_ms() + LOCAL_CONTROL_MAINTENANCE_DEADLINE_MS)) {
    return;
  }
  // Only root may change anything; anyone may ask for the status.
  if (request[2] != 0 && !peer_is_root(fd)) return;
  // Applies to status queries as well, even though they do not take the lock.
  if (s->control_lock == nullptr || s->control_unlock == nullptr) return;
  uint8_t status[MAINTENANCE_STATUS_SIZE];
  // A status query reads the job under the engine's own mutex only: a host
  // following a flash must get its answer while another thread holds the
  // control lock waiting on a Sensor Board that has gone silent.
  const bool status_only = request[2] == 0;
  // The same flag guards the unlock below, so the two calls stay paired.
  if (!status_only) s->control_lock(s->context);
  if (s->maintenance_request != nullptr) {
    s->maintenance_request(s->context, request.get(), n, status);
  } else {
    local_control_missing_engine_status(status);
  }
  if (!status_only) s->control_unlock(s->context);
  // Sent after the lock is released, so a client that reads slowly holds up only this thread.
  send_all_within(fd, status, sizeof status, LOCAL_CONTROL_MAINTENANCE_DEADLINE_MS, 20);
}

// Answers with a 12-byte header and a binary body. The text errors come only before the window is
// built; once the query is parsed, a failing source is answered by a header with length zero.
void serve_window(const local_control_services *s, int fd, const char *line, bool raw) {
  if (s->control_lock == nullptr || s->control_unlock == nullptr) {
    send_text(fd, "ERR GNSS-not-ready\n");
    return;
  }
  // The numbers are parsed and the buffer allocated before the lock is taken, which keeps the
  // locked section down to the building of the window.
  uint64_t cursor = 0, revision = 0;
  if (!parse_two_numbers(line, raw ? "GNSS RAW " : "GNSS OBSERVATIONS ", &cursor, &revision)) {
    send_text(fd, "ERR invalid-observation-query\n");
    return;
  }
  // The header takes 12 bytes, an 8-byte tag and a 4-byte length, and the body is built directly
  // behind it so that one send covers both.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[12 + GNSS_WINDOW_MAX]);
  if (!buffer) return;
  size_t length = 0;
  s->control_lock(s->context);
  if (s->gnss_window == nullptr ||
      s->gnss_window(s->context, raw, cursor, revision, buffer.get() + 12, &length) != 0 ||
      length > GNSS_WINDOW_MAX) {
    // An absent operation, an error or an oversized length all end here, so the send below never
    // goes past the buffer and nothing of a failed window is sent.
    length = 0;
  }
  s->control_unlock(s->context);
  std::memcpy(buffer.get(), raw ? "GNSSRAW1" : "GNSSOBS1", 8);
  // The length is little-endian and counts the body only: a body of 100 bytes stores 100 and sends
  // 112.
  orvex::le::store32(buffer.get() + 8, static_cast<uint32_t>(length));
  send_all_within(fd, buffer.get(), 12 + length, LOCAL_CONTROL_WINDOW_SEND_MS, 20);
}

// Turns the board's time source number into the word printed after sync=; numbers outside the list
// stay printable as "unknown".
const char *sync_name(uint32_t source) {
  switch (source) {
    case 0: return "sensor-board-internal";
    case 1: return "host-via-sensor-board";
    case 2: return "gps";
    default: return "unknown";
  }
}

void reply_caps(const local_control_services *s, char *out, size_t size) {
  local_control_caps caps{};
  // Cleared again on failure, so values the operation may have written before failing cannot reach
  // the reply. The client then gets a version 1 line with zeros, not an error.
  if (s->exposure_caps == nullptr || s->exposure_caps(s->context, &caps) != 0) caps = {};
  // Version 2 is used only for an online board in manual rows mode; every other case falls back to
  // the version 1 line.
  if (caps.board_online && caps.manual_rows_mode) {
    std::snprintf(out, size, "OK version=2 profile002_mask=%u ready=1 shared=0 manual_rows=1\n",
                  caps.profile002_mask);
  } else {
    // An offline board forces ready to 0 whatever the stored capability says. The same value is
    // printed as both ready and shared.
    const uint32_t ready = caps.board_online ? caps.exposure_ready : 0;
    std::snprintf(out, size, "OK version=1 profile002_mask=%u ready=%u shared=%u\n",
                  caps.profile002_mask, ready, ready);
  }
}

void reply_pps(const local_control_services *s, char *out, size_t size) {
  local_control_pps q{};
  const int rc = s->pps_quality != nullptr ? s->pps_quality(s->context, &q) : -ENODEV;
  // Two kinds of failure share one reply: a code from the source is printed as it is, while a
  // successful read without a valid measurement becomes -ENODATA.
  if (rc != 0 || !q.valid) {
    std::snprintf(out, size, "ERR rk-pps-not-ready code=%d\n", rc != 0 ? rc : -ENODATA);
    return;
  }
  std::snprintf(out, size,
                "OK current_offset_ns=%lld max_abs_offset_ns=%llu sample_count=%u target_ns=%llu "
                "out_of_target_count=%u consecutive_out_of_target_count=%u\n",
                static_cast<long long>(q.current_offset_ns),
                static_cast<unsigned long long>(q.max_abs_offset_ns), q.sample_count, 10000ULL,
                q.out_of_target_count, q.consecutive_out_of_target_count);
}

void reply_navigation(const local_control_services *s, char *out, size_t size) {
  local_control_navigation n{};
  // Passes the replaceable clock as the current time, so the source judges time on the same clock
  // as the product-state interval.
  const int rc = s->navigation != nullptr ? s->navigation(s->context, clock_ms(s), &n) : -ENODEV;
  if (rc != 0) {
    std::snprintf(out, size, "ERR receiver-navigation-offline code=%d\n", rc);
    return;
  }
  std::snprintf(out, size,
                "OK parser_connected=0 valid=%u source=%s solution=%s revision=%llu received=%llu "
                "rejected=%llu\n",
                n.valid ? 1u : 0u, n.source_name != nullptr ? n.source_name : "none",
                n.solution_name != nullptr ? n.solution_name : "none",
                static_cast<unsigned long long>(n.revision),
                static_cast<unsigned long long>(n.received),
                static_cast<unsigned long long>(n.rejected));
}

void reply_gnss_status(const local_control_services *s, char *out, size_t size) {
  local_control_reception q{};
  // Reception is optional and the board status is not: without reception the line still goes out
  // with reception_available=0 and zeros in its fields, whereas a failing board read replaces the
  // whole line by an error.
  const bool reception =
      s->reception_quality != nullptr && s->reception_quality(s->context, &q) == 0;
  if (!reception) q = {};
  local_control_board_gnss b{};
  const int rc = s->board_gnss_status != nullptr ? s->board_gnss_status(s->context, &b) : -ENODEV;
  // Any nonzero code is an error. strerror needs the positive errno, hence the negation; a
  // positive code is no errno here and gets the fixed text.
  if (rc != 0) {
    std::snprintf(out, size, "ERR code=%d message=%s\n", rc,
                  rc < 0 ? std::strerror(-rc) : "operation-failed");
    return;
  }
  using ull = unsigned long long;
  std::snprintf(
      out, size,
      "OK frames=%llu bytes=%llu last_sequence=%u gaps=%llu uart_errors=%llu fifo_overflows=%llu "
      "crc_errors=%llu queue_drops=%llu sync=%s last_pps_epoch_us=%llu pps_detected=%u "
      "pps_valid=%u external_synced=%u reception_available=%u raw_seen=%u raw_fresh=%u "
      "raw_age_ms=%u nmea_sentence_seen=%u nmea_sentence_fresh=%u nmea_sentence_age_ms=%u "
      "nmea_sentences=%llu nmea_rejected=%llu\n",
      static_cast<ull>(b.frames), static_cast<ull>(b.bytes), b.last_sequence,
      static_cast<ull>(b.gaps), static_cast<ull>(b.uart_errors), static_cast<ull>(b.fifo_overflows),
      static_cast<ull>(b.crc_errors), static_cast<ull>(b.queue_drops), sync_name(b.time_source),
      static_cast<ull>(b.second_label_us), b.pps_detected ? 1u : 0u, b.pps_valid ? 1u : 0u,
      b.external_synced ? 1u : 0u, reception ? 1u : 0u, q.raw_seen ? 1u : 0u, q.raw_fresh ? 1u : 0u,
      q.raw_age_ms, q.sentence_seen ? 1u : 0u, q.sentence_fresh ? 1u : 0u, q.sentence_age_ms,
      static_cast<ull>(q.sentences), static_cast<ull>(q.rejected));
}

// Matches the line against the commands in order, and the order matters. Commands above the
// board_link_present test are answered without a Sensor Board; below it only GNSS STATUS remains.
// An unknown command therefore gets sensor-board-offline while no board is linked and
// invalid-command once one is. Window and maintenance requests send their own answers and return
// early; the others fill `reply`.
void serve_client(const local_control_services *s, int fd) {
  char line[LOCAL_CONTROL_LINE_MAX + 1];
  size_t length = 0;
  // A time-out, a read error or an empty connection is closed without a word.
  if (!read_request_line(fd, line, &length) || length == 0) return;
  // A line with a NUL inside cannot match anything below.
  const bool clean = std::strlen(line) == length;
  char reply[768];
  uint64_t n = 0;
  if (clean && std::strcmp(line, "CAMERA EXPOSURE CAPS\n") == 0) {
    reply_caps(s, reply, sizeof reply);
  } else if (clean && starts_with(line, "SENSOR UPDATE ") && [&] {
               // 14 is the length of "SENSOR UPDATE ". A malformed size makes the whole condition
               // false, so the line falls through to the replies at the end of the chain.
               const char *p = line + 14;
               return parse_u64(p, &n) && p[0] == '\n' && p[1] == '\0';
             }()) {
    serve_maintenance(s, fd, n);
    return;
  } else if (clean && starts_with(line, "GNSS OBSERVATIONS ")) {
    serve_window(s, fd, line, false);
    return;
  } else if (clean && starts_with(line, "GNSS RAW ")) {
    serve_window(s, fd, line, true);
    return;
  } else if (clean && std::strcmp(line, "RK PPS STATUS\n") == 0) {
    reply_pps(s, reply, sizeof reply);
  } else if (clean && (std::strcmp(line, "RTK DIAGNOSTICS\n") == 0 ||
                       std::strcmp(line, "RTK STATUS\n") == 0)) {
    // These two commands are still recognised, so a client gets a specific refusal even when no
    // board is linked.
    std::snprintf(reply, sizeof reply, "ERR software-rtk-removed code=%d\n", -EOPNOTSUPP);
  } else if (clean && std::strcmp(line, "GNSS NAVIGATION STATUS\n") == 0) {
    reply_navigation(s, reply, sizeof reply);
  } else if (s->board_link_present == nullptr || !s->board_link_present(s->context)) {
    std::snprintf(reply, sizeof reply, "ERR sensor-board-offline\n");
  } else if (clean && std::strcmp(line, "GNSS STATUS\n") == 0) {
    reply_gnss_status(s, reply, sizeof reply);
  } else {
    std::snprintf(reply, sizeof reply, "ERR invalid-command\n");
  }
  send_text(fd, reply);
}

// Sleeps up to `ms`, waking early when the server stops.
void nap(const local_control_server *server, uint32_t ms) {
  // Sleeps in slices of at most 50 ms and checks the stop flags between them, so a nap of any
  // length ends within about 50 ms of a stop request.
  const uint64_t end = steady_ms() + ms;
  while (!stopping(server)) {
    const uint64_t now = steady_ms();
    if (now >= end) return;
    const uint64_t left = end - now;
    poll(nullptr, 0, static_cast<int>(left < 50 ? left : 50));
  }
}

// Rewrites the product-state file at least every second while tracking is
// on. Nothing else runs on this thread, so readers (which accept a line at
// most 3000 ms old) never see it go stale while the agent runs.
void *publisher_main(void *arg) {
  auto *server = static_cast<local_control_server *>(arg);
  const local_control_services *s = &server->services;
  // Forces the first write as soon as tracking is on, without waiting for an interval to pass.
  bool written = false;
  uint64_t last = 0;
  while (!stopping(server)) {
    if (s->product_tracking != nullptr && s->publish_product_state != nullptr &&
        s->product_tracking(s->context)) {
      const uint64_t now = clock_ms(s);
      // With the last write at 5000 ms, 5999 is still too early and 6000 writes. The test for a
      // smaller `now` comes first because the unsigned difference would otherwise be meaningless
      // after the clock went back.
      if (!written || now < last || now - last > 999) {
        s->publish_product_state(s->context);
        written = true;
        last = now;
      }
    }
    // Tracking is polled at this pace, so a change in it is noticed after about 100 ms.
    nap(server, 100);
  }
  return nullptr;
}

// Logged once per distinct failure; the socket is retried, never given up.
void report_setup_failure(const char *path, int err, int *last_error) {
  // The remembered error does two jobs: it silences repeats of the same failure, and while nonzero
  // it tells server_main that a later success deserves a log line.
  if (err != *last_error) {
    agent_log("orvex-agent: local control socket %s unavailable: %s\n", path, std::strerror(err));
  }
  *last_error = err;
}

// Serves one client at a time, so a slow request delays the next connection by at most what its
// deadlines and the operations it calls allow. Each pass retries a missing socket when due, gives
// the maintenance engine its turn, then waits for a connection.
void *server_main(void *arg) {
  auto *server = static_cast<local_control_server *>(arg);
  const local_control_services *s = &server->services;
  const char *path = socket_path(s);
  // Owns the listening socket from here on (a failed attempt holds -errno).
  unique_fd listen_fd(server->listen_fd);
  int last_error = 0;
  uint64_t next_attempt = 0;
  if (!listen_fd) {
    report_setup_failure(path, server->setup_error, &last_error);
    // The attempt made by local_control_server_start has just failed, so the first retry waits a
    // full interval.
    next_attempt = steady_ms() + LOCAL_CONTROL_RETRY_MS;
  }
  while (!stopping(server)) {
    if (!listen_fd && steady_ms() >= next_attempt) {
      // On failure the holder keeps the negative errno, which the report below turns back into a
      // positive one.
      listen_fd.reset(make_control_socket(path));
      if (!listen_fd) {
        report_setup_failure(path, -listen_fd.get(), &last_error);
        next_attempt = steady_ms() + LOCAL_CONTROL_RETRY_MS;
      } else if (last_error != 0) {
        agent_log("orvex-agent: local control socket %s listening\n", path);
        last_error = 0;
      }
    }
    // Lets an abandoned upload expire even when nobody sends requests.
    if (s->maintenance_busy != nullptr) s->maintenance_busy(s->context);
    // Without a socket the loop still goes round every 200 ms, which keeps the maintenance call
    // above running between the retries.
    if (!listen_fd) {
      nap(server, LOCAL_CONTROL_POLL_MS);
      continue;
    }
    pollfd p{listen_fd.get(), POLLIN, 0};
    // The time-out bounds how long a stop request or the maintenance call has to wait when no
    // client connects.
    const int r = poll(&p, 1, LOCAL_CONTROL_POLL_MS);
    if (r < 0) {
      if (errno == EINTR) continue;
      agent_log("orvex-agent: local control socket poll failed: %s\n", std::strerror(errno));
      break;
    }
    if (r == 0 || (p.revents & POLLIN) == 0) continue;
    // The descriptor is closed at the end of each pass. That is what ends the connection after one
    // request, and what a client sees when serve_client returns without replying.
    const unique_fd client(accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    serve_client(s, client.get());
  }
  // The path is removed only if this thread holds the listening socket, so a socket file it did
  // not create is left alone.
  if (listen_fd) {
    listen_fd.reset();
    unlink(path);
  }
  return nullptr;
}

}  // namespace

// Resets the record to null pointers, the state in which each operation counts as absent. Call it
// before setting operations, since it would erase them.
void local_control_services_init(local_control_services *services, void *context) {
  *services = local_control_services{};
  services->context = context;
}

// Builds the reply by hand: 16-bit little-endian values at offsets 0, 2 and 4 (the last is the
// error code) and the message at offset 40. The text may use 120 bytes including its terminator,
// which ends exactly at 160. The rest stays zero.
void local_control_missing_engine_status(uint8_t out[MAINTENANCE_STATUS_SIZE]) {
  std::memset(out, 0, MAINTENANCE_STATUS_SIZE);
  orvex::le::store16(out, 1);
  orvex::le::store16(out + 2, MAINTENANCE_STATUS_SIZE);
  orvex::le::store16(out + 4, ENOSYS);  // 38: engine missing
  std::snprintf(reinterpret_cast<char *>(out + 40), 120, "%s",
                "Sensor Board maintenance engine unavailable");
}

int local_control_server_start(local_control_server *server,
                               const local_control_services *services) {
  if (server == nullptr || services == nullptr) return -EINVAL;
  // A second start leaves the running server and its services as they are; the new record is
  // ignored.
  if (server->started) return 0;
  // The record is copied, so the caller's may go away, but the context and the socket path it
  // points to must last until the threads are joined.
  server->services = *services;
  // Clears the flag left by an earlier stop, before the threads that read it exist.
  server->stop.store(0);
  // The first attempt happens here, so that the socket exists when start
  // returns; the thread retries a failure.
  server->listen_fd = make_control_socket(socket_path(&server->services));
  // Keeps the errno for server_main, which logs it. A failed socket does not make start fail.
  server->setup_error = server->listen_fd < 0 ? -server->listen_fd : 0;
  int rc = pthread_create(&server->thread, nullptr, server_main, server);
  // No thread has taken over the listening socket in this case, so it is closed and its file
  // removed here.
  if (rc != 0) {
    if (server->listen_fd >= 0) {
      agent_close_fd(server->listen_fd);
      unlink(socket_path(&server->services));
    }
    return -rc;
  }
  // The publisher is optional: if it cannot be created, the failure is logged and start still
  // succeeds. publisher_started records which threads there are to join.
  rc = pthread_create(&server->publisher, nullptr, publisher_main, server);
  server->publisher_started = rc == 0;
  if (rc != 0) {
    agent_log("orvex-agent: product-state publisher unavailable: %s\n", std::strerror(rc));
  }
  server->started = true;
  return 0;
}

// Blocks until both threads have ended; a request being served is finished first. The server
// thread closes and unlinks the socket itself on its way out. Clearing the flags afterwards makes
// a repeated stop harmless and allows a new start.
int local_control_server_stop(local_control_server *server) {
  if (server == nullptr || !server->started) return 0;
  server->stop.store(1);
  const int rc = pthread_join(server->thread, nullptr);
  if (server->publisher_started) pthread_join(server->publisher, nullptr);
  server->publisher_started = false;
  server->started = false;
  // pthread_join returns a positive error number, not -1 with errno, so negating it gives the
  // usual form and leaves 0 as it is.
  return -rc;
}
