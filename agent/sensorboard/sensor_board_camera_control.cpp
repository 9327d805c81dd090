// Camera-control transactions on the Sensor Board's control line: live rows
// (v3), control v4 and the source cadence. One engine drives all of them:
//
//   guard -> command mutex (tried) -> checks and waiter registration under
//   the state mutex -> line written in pieces and drained under the control
//   TX mutex -> reply polled every 1 ms with the checks re-run -> reply
//   checked -> final checks -> waiter cleared.
//
// The reply slots are filled by the control reader through the link's
// reply-line routes. Active flags are atomic: a transaction clears its own
// flag on the way out without the state mutex, which it may not be able to
// get before its deadline.
#include "sensorboard/sensor_board_camera_control.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "sensorboard/sensor_board_link_internal.h"

namespace {

// A line goes out in pieces of at most this many bytes, with the board state
// re-checked before each piece (v4 and cadence), so that a change seen half
// way stops the rest of the line.
constexpr size_t kPieceBytes = 16;

enum v3_kind : uint8_t { V3_CONTEXT = 0, V3_SET = 1 };
enum v4_kind : uint8_t { V4_CONTEXT = 0, V4_LIVE_SET = 1, V4_IDLE_QUERY = 2, V4_IDLE_SET = 3 };

// Link values a confirmed cadence depends on; any change invalidates it.
struct cadence_snapshot {
  uint64_t profile_counters[4];
  uint64_t link_generation;
  uint64_t control_read_errors;
  uint64_t data_errors;
  uint64_t protocol_errors;
  uint32_t firmware_version;
  uint32_t command_ack_counter;
  uint8_t expected_running;
  int32_t control_fd;
};

}  // namespace

// Everything below is read and written under the link's state mutex, except
// the atomic active and poisoned flags.
struct sensor_board_camera_control {
  // Live rows v3.
  uint32_t v3_counter = 0;
  uint32_t v3_id = 0;
  std::atomic<bool> v3_active{false};
  uint8_t v3_kind = 0;
  bool v3_ready = false;
  sensor_board_live_rows_context v3_context{};
  sensor_board_live_rows_reply v3_reply{};
  std::atomic<bool> v3_poisoned{false};

  // Control v4.
  uint32_t v4_counter = 0;
  uint32_t v4_id = 0;
  std::atomic<bool> v4_active{false};
  uint8_t v4_kind = 0;
  bool v4_ready = false;
  sensor_board_control_v4_context v4_context{};
  sensor_board_control_v4_reply v4_reply{};
  sensor_board_control_v4_idle_reply v4_idle{};
  std::atomic<bool> v4_poisoned{false};

  // Cadence.
  std::atomic<bool> cadence_active{false};
  bool cadence_ready = false;
  uint32_t cadence_id = 0;
  char cadence_kind = 0;
  sensor_board_cadence_reply cadence_reply{};
  uint32_t cadence_counter = 0;
  bool cadence_seeded = false;
  std::atomic<bool> cadence_poisoned{false};
  bool confirmed_valid = false;
  uint16_t confirmed_rate = 0;
  cadence_snapshot confirmed{};
};

namespace {

sensor_board_camera_control *cc_of(sensor_board_uart_sdk *sdk) { return sdk->camera_control.load(); }

void live_v3_line(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *);
void control_v4_line(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *);
void cadence_route(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *);

// The transactions' state of a link, created by the first transaction
// together with its reply routes. Caller holds the state mutex (and the
// command mutex, so that creation never races). Null when out of memory.
sensor_board_camera_control *cc_ensure_locked(sensor_board_uart_sdk *sdk) {
  sensor_board_camera_control *cc = cc_of(sdk);
  if (cc) return cc;
  cc = new (std::nothrow) sensor_board_camera_control{};
  if (!cc) return nullptr;
  sdk->routes[SENSOR_BOARD_ROUTE_LIVE_V3] = {live_v3_line, nullptr};
  sdk->routes[SENSOR_BOARD_ROUTE_CONTROL_V4] = {control_v4_line, nullptr};
  sdk->routes[SENSOR_BOARD_ROUTE_CADENCE] = {cadence_route, nullptr};
  sdk->camera_control.store(cc);
  return cc;
}

void sleep_1ms() {
  struct timespec ts = {0, 1'000'000};
  nanosleep(&ts, nullptr);
}

// ------------------------------------------------------------ support tests

// Running, online, last heartbeat within the time-out and all four
// descriptors known. Caller holds the state mutex.
int link_ready_locked(sensor_board_uart_sdk *sdk) {
  const uint64_t now = sensor_board_monotonic_ms();
  if (!sdk->running.load()) return -ENODATA;
  sensor_board_refresh_online_locked(sdk, now);
  const sensor_board_status &st = sdk->status;
  const uint64_t last = st.last_heartbeat_ms;
  if (!st.online || last == 0 || (now >= last && now - last > sdk->heartbeat_timeout_ms)) {
    sdk->profile_valid_mask = 0;
    return -ENODATA;
  }
  if (sdk->profile_valid_mask != 0x0F) return -ENODATA;
  return 0;
}

bool live_profile_ok(const sensor_board_camera_profile &p, uint8_t version) {
  if (p.descriptor_version != version || p.kind != 2 || p.flags != 0xD3 || p.source_bits != 12) return false;
  if (p.stored_bits != 12 && p.stored_bits != 16) return false;
  if (p.width != 5120 || p.height != 3072 || p.rate_mfps != 2000 || p.chip_id != 47514) return false;
  if (p.variant != '0' && p.variant != '1') return false;
  if (version == 4 && p.bayer != 0) return false;
  return p.timing == 2 && p.descriptor_byte15 == 2;
}

int support_locked(sensor_board_uart_sdk *sdk, uint8_t version) {
  int rc = link_ready_locked(sdk);
  if (rc) return rc;
  for (const sensor_board_camera_profile &p : sdk->profiles)
    if (!live_profile_ok(p, version)) return -EOPNOTSUPP;
  return 0;
}

// --------------------------------------------------------- transaction core

struct txn {
  sensor_board_uart_sdk *sdk;
  sensor_board_camera_control *cc;
  uint64_t deadline_ms;
  sensor_board_guard guard;
  void *user;
  bool try_state;  // v4 and cadence only try the state mutex
  bool written = false;
};

int guard_rc(const txn &t) {
  const int g = t.guard(t.user);
  if (g < 0) return g;
  if (g > 0) return -ECANCELED;
  return 0;
}

bool past_deadline(const txn &t) { return sensor_board_monotonic_ms() > t.deadline_ms; }

// Guard, then the deadline.
int step(const txn &t) {
  const int g = guard_rc(t);
  if (g) return g;
  return past_deadline(t) ? -ETIMEDOUT : 0;
}

// Tries a mutex every 1 ms until the deadline, with the guard before each
// attempt.
int try_lock_until(const txn &t, pthread_mutex_t *m) {
  for (;;) {
    const int s = step(t);
    if (s) return s;
    const int r = pthread_mutex_trylock(m);
    if (r == 0) return 0;
    if (r != EBUSY) return -r;
    sleep_1ms();
  }
}

// The state mutex: v3 takes it, v4 and cadence try it (1 ms retries).
int lock_state(const txn &t) {
  if (!t.try_state) {
    pthread_mutex_lock(&t.sdk->state_mutex);
    return 0;
  }
  for (;;) {
    const int r = pthread_mutex_trylock(&t.sdk->state_mutex);
    if (r == 0) return 0;
    if (r != EBUSY) return -r;
    if (past_deadline(t)) return -ETIMEDOUT;
    sleep_1ms();
  }
}

void unlock_state(const txn &t) { pthread_mutex_unlock(&t.sdk->state_mutex); }

// Check run before each piece of a line: takes what it needs itself.
using piece_check = int (*)(const txn &t, const void *ctx);

// Writes one request line: the control TX mutex tried until the deadline,
// the descriptor in non-blocking mode, the line in pieces (guard and
// optional state check before each), then the driver's queue drained.
int write_line(txn &t, const char *line, size_t len, piece_check check, const void *ctx) {
  sensor_board_uart_sdk *sdk = t.sdk;
  int rc = try_lock_until(t, &sdk->control_tx_mutex);
  if (rc) return rc;
  const int fd = sdk->control_fd;
  const int fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (fl < 0 || !(fl & O_NONBLOCK)) {
    pthread_mutex_unlock(&sdk->control_tx_mutex);
    return -EIO;
  }
  // Like every control-line write: raw 8N1 repaired if another program
  // changed it, output resumed.
  rc = ensure_uart_configured(fd, sdk->control_baud);
  if (rc < 0) {
    pthread_mutex_unlock(&sdk->control_tx_mutex);
    return rc;
  }
  rc = 0;
  tcflow(fd, TCOON);
  size_t off = 0;
  while (off < len) {
    rc = step(t);
    if (!rc && check) rc = check(t, ctx);
    if (rc) break;
    const ssize_t n = write(fd, line + off, std::min(kPieceBytes, len - off));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        sleep_1ms();
        continue;
      }
      rc = -errno;
      break;
    }
    if (n == 0) {
      rc = -EIO;
      break;
    }
    off += static_cast<size_t>(n);
    t.written = true;
  }
  // The line is on the wire only once the driver's queue is empty.
  while (!rc) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
      rc = -errno;
      break;
    }
    if (queued == 0) break;
    rc = step(t);
    if (!rc) sleep_1ms();
  }
  pthread_mutex_unlock(&sdk->control_tx_mutex);
  return rc;
}

// ---------------------------------------------------------- v3 and v4 engine

struct rows_request {
  uint8_t version;  // 3 or 4
  uint8_t kind;
  bool cadence_gated;
  uint32_t generation;
  unsigned camera;
  uint32_t expected_rows, rows, expected_gain, gain;
};

struct rows_baseline {
  const rows_request *req;
  uint32_t ack;
  uint32_t firmware;
  uint64_t counters[4];
};

int format_request(const rows_request &r, uint32_t id, char *buf, size_t size) {
  if (r.version == 3) {
    if (r.kind == V3_CONTEXT) return sensor_board_live_query_command(buf, size, id);
    return sensor_board_live_set_command(buf, size, id, r.generation, r.camera, r.expected_rows, r.rows);
  }
  switch (r.kind) {
    case V4_CONTEXT: return sensor_board_control_query_command(buf, size, id);
    case V4_LIVE_SET:
      return sensor_board_control_live_command(buf, size, id, r.generation, r.camera, r.expected_rows, r.rows,
                                               r.expected_gain, r.gain);
    case V4_IDLE_QUERY: return sensor_board_control_idle_command(buf, size, id, r.camera, false, 0, 0);
    default: return sensor_board_control_idle_command(buf, size, id, r.camera, true, r.rows, r.gain);
  }
}

int cadence_ready_locked(sensor_board_uart_sdk *sdk);

// Support test and board state of a v3/v4 request; with a baseline also the
// acknowledgement counter, firmware version and descriptor counters. Caller
// holds the state mutex.
int rows_checks_locked(sensor_board_uart_sdk *sdk, const rows_request &r, const rows_baseline *b) {
  int rc = support_locked(sdk, r.version);
  if (rc) return rc;
  if (r.cadence_gated) {
    rc = cadence_ready_locked(sdk);
    if (rc) return rc;
  }
  const bool want_running = r.version == 3 || r.kind == V4_CONTEXT || r.kind == V4_LIVE_SET;
  const sensor_board_status &st = sdk->status;
  if ((st.acquisition_running != 0) != want_running || st.error_flags != 0) return -ECANCELED;
  if (b) {
    if (st.command_ack_counter != b->ack || st.firmware_version != b->firmware) return -ECANCELED;
    for (int c = 0; c < 4; ++c)
      if (sdk->profile_receive_counters[c] != b->counters[c]) return -ECANCELED;
  }
  return 0;
}

// Before each piece of a v4 line: the state mutex tried again and every
// check re-run; released before the write itself.
int rows_piece_check(const txn &t, const void *ctx) {
  const auto *b = static_cast<const rows_baseline *>(ctx);
  int rc = lock_state(t);
  if (rc) return rc;
  rc = rows_checks_locked(t.sdk, *b->req, b);
  unlock_state(t);
  return rc;
}

void clear_rows_waiter(sensor_board_camera_control *cc, uint8_t version) {
  (version == 3 ? cc->v3_active : cc->v4_active).store(false);
}

// Parsed reply of the waiting transaction, copied out of the slot.
struct rows_reply {
  sensor_board_live_rows_context v3_context;
  sensor_board_live_rows_reply v3_reply;
  sensor_board_control_v4_context v4_context;
  sensor_board_control_v4_reply v4_reply;
  sensor_board_control_v4_idle_reply v4_idle;
};

int check_rows_reply(const rows_request &r, const rows_reply &rep) {
  if (r.version == 3) {
    if (r.kind == V3_CONTEXT) return rep.v3_context.active_mask == 0x0F ? 0 : -EAGAIN;
    const sensor_board_live_rows_reply &s = rep.v3_reply;
    if (s.generation != r.generation || s.camera != r.camera) return -EPROTO;
    if (s.status) return sensor_board_live_status_errno(s.status);
    return s.rows == r.rows ? 0 : -EPROTO;
  }
  switch (r.kind) {
    case V4_CONTEXT: return rep.v4_context.active_mask == 0x0F ? 0 : -EAGAIN;
    case V4_LIVE_SET: {
      const sensor_board_control_v4_reply &s = rep.v4_reply;
      if (s.generation != r.generation || s.camera != r.camera) return -EPROTO;
      if (s.status) return sensor_board_live_status_errno(s.status);
      return (s.rows == r.rows && s.gain == r.gain) ? 0 : -EPROTO;
    }
    default: {
      const sensor_board_control_v4_idle_reply &s = rep.v4_idle;
      if (s.camera != r.camera) return -EPROTO;
      if (s.status) return sensor_board_live_status_errno(s.status);
      if (r.kind == V4_IDLE_SET && (s.rows != r.rows || s.gain != r.gain)) return -EPROTO;
      return 0;
    }
  }
}

// A reply to a set that names the request and carries a non-zero status: the
// board refused the set and changed nothing (a stale generation after a
// HELLO, for one), so the outcome is known.
bool definite_refusal(const rows_request &r, const rows_reply &rep) {
  if (r.version == 3) {
    if (r.kind != V3_SET) return false;
    const sensor_board_live_rows_reply &s = rep.v3_reply;
    return s.generation == r.generation && s.camera == r.camera && s.status != 0;
  }
  if (r.kind == V4_LIVE_SET) {
    const sensor_board_control_v4_reply &s = rep.v4_reply;
    return s.generation == r.generation && s.camera == r.camera && s.status != 0;
  }
  if (r.kind == V4_IDLE_SET) return rep.v4_idle.camera == r.camera && rep.v4_idle.status != 0;
  return false;
}

// The engine for v3 and v4. `out` receives the parsed reply of the kind.
int rows_transaction(sensor_board_uart_sdk *sdk, const rows_request &r, uint32_t timeout_ms, uint32_t max_timeout,
                     sensor_board_guard guard, void *user, void *out) {
  if (!sdk || !guard || !out || timeout_ms == 0 || timeout_ms > max_timeout) return -EINVAL;
  char line[64];
  // Formatting with id 1 validates the arguments before anything happens.
  int len = format_request(r, 1, line, sizeof line);
  if (len < 0) return -EINVAL;

  txn t{sdk, nullptr, sensor_board_monotonic_ms() + timeout_ms, guard, user, r.version == 4};
  const bool v3 = r.version == 3;
  const bool query = v3 ? r.kind == V3_CONTEXT : (r.kind == V4_CONTEXT || r.kind == V4_IDLE_QUERY);

  int rc = try_lock_until(t, &sdk->command_mutex);
  if (rc) return rc;

  rows_baseline base{&r, 0, 0, {}};
  bool registered = false, arrived = false;
  rows_reply rep{};
  sensor_board_camera_control *cc = nullptr;

  rc = lock_state(t);
  if (!rc) {
    cc = t.cc = cc_ensure_locked(sdk);
    if (!cc) {
      unlock_state(t);
      pthread_mutex_unlock(&sdk->command_mutex);
      return -ENOMEM;
    }
    base.ack = sdk->status.command_ack_counter;
    base.firmware = sdk->status.firmware_version;
    std::memcpy(base.counters, sdk->profile_receive_counters, sizeof base.counters);
    rc = rows_checks_locked(sdk, r, nullptr);
    if (!rc && (v3 ? cc->v3_poisoned.load() : cc->v4_poisoned.load())) rc = -EIO;
    uint32_t &counter = v3 ? cc->v3_counter : cc->v4_counter;
    if (!rc && counter == 0xFFFFFFFFu) rc = -EOVERFLOW;
    if (!rc) {
      const uint32_t id = ++counter;
      if (v3) {
        cc->v3_id = id;
        cc->v3_kind = r.kind;
        cc->v3_ready = false;
        cc->v3_active.store(true);
      } else {
        cc->v4_id = id;
        cc->v4_kind = r.kind;
        cc->v4_ready = false;
        cc->v4_active.store(true);
      }
      registered = true;
      len = format_request(r, id, line, sizeof line);
      if (len < 0) rc = -EINVAL;
    }
    unlock_state(t);
  }

  if (!rc) rc = write_line(t, line, static_cast<size_t>(len), v3 ? nullptr : rows_piece_check, &base);

  // Wait for the reply, re-checking the board every 1 ms.
  while (!rc) {
    rc = step(t);
    if (rc) break;
    rc = lock_state(t);
    if (rc) break;
    const bool ready = v3 ? cc->v3_ready : cc->v4_ready;
    if (ready) {
      arrived = true;
      rep.v3_context = cc->v3_context;
      rep.v3_reply = cc->v3_reply;
      rep.v4_context = cc->v4_context;
      rep.v4_reply = cc->v4_reply;
      rep.v4_idle = cc->v4_idle;
    }
    rc = rows_checks_locked(sdk, r, &base);
    unlock_state(t);
    if (rc || arrived) break;
    sleep_1ms();
  }

  if (!rc) rc = check_rows_reply(r, rep);
  if (!rc) rc = step(t);
  if (!rc) {
    rc = lock_state(t);
    if (!rc) {
      rc = rows_checks_locked(sdk, r, &base);
      clear_rows_waiter(cc, r.version);
      registered = false;
      unlock_state(t);
    }
  }
  if (registered) clear_rows_waiter(cc, r.version);

  // Only an unknown outcome poisons: a definite refusal leaves the board as
  // it was, and the family stays usable.
  if (rc && t.written && cc && !(arrived && definite_refusal(r, rep))) {
    if (v3) {
      if (!query) cc->v3_poisoned.store(true);
    } else if (!(query && arrived)) {
      cc->v4_poisoned.store(true);
    }
  }
  pthread_mutex_unlock(&sdk->command_mutex);
  if (rc) return rc;

  if (v3) {
    if (r.kind == V3_CONTEXT)
      *static_cast<sensor_board_live_rows_context *>(out) = rep.v3_context;
    else
      *static_cast<sensor_board_live_rows_reply *>(out) = rep.v3_reply;
  } else if (r.kind == V4_CONTEXT) {
    *static_cast<sensor_board_control_v4_context *>(out) = rep.v4_context;
  } else if (r.kind == V4_LIVE_SET) {
    *static_cast<sensor_board_control_v4_reply *>(out) = rep.v4_reply;
  } else {
    *static_cast<sensor_board_control_v4_idle_reply *>(out) = rep.v4_idle;
  }
  return 0;
}

// ----------------------------------------------------------------- cadence

void take_snapshot_locked(sensor_board_uart_sdk *sdk, bool expected_running, cadence_snapshot *s) {
  *s = {};
  std::memcpy(s->profile_counters, sdk->profile_receive_counters, sizeof s->profile_counters);
  s->link_generation = sdk->link_generation;
  s->control_read_errors = sdk->status.control_read_errors;
  s->data_errors = sdk->status.data_errors;
  s->protocol_errors = sdk->status.protocol_errors;
  s->firmware_version = sdk->status.firmware_version;
  s->command_ack_counter = sdk->status.command_ack_counter;
  s->expected_running = expected_running ? 1 : 0;
  s->control_fd = sdk->control_fd;
}

// The board still looks as it did when the snapshot was taken.
int context_locked(sensor_board_uart_sdk *sdk, const cadence_snapshot &s) {
  int rc = support_locked(sdk, 4);
  if (rc) return rc;
  const sensor_board_status &st = sdk->status;
  if (st.acquisition_running != s.expected_running || st.error_flags != 0) return -ECANCELED;
  cadence_snapshot now;
  take_snapshot_locked(sdk, s.expected_running != 0, &now);
  if (std::memcmp(now.profile_counters, s.profile_counters, sizeof s.profile_counters) != 0 ||
      now.link_generation != s.link_generation || now.control_read_errors != s.control_read_errors ||
      now.data_errors != s.data_errors || now.protocol_errors != s.protocol_errors ||
      now.firmware_version != s.firmware_version || now.command_ack_counter != s.command_ack_counter ||
      now.control_fd != s.control_fd)
    return -ECANCELED;
  return 0;
}

int cadence_ready_locked(sensor_board_uart_sdk *sdk) {
  sensor_board_camera_control *cc = cc_of(sdk);
  if (!cc || !cc->confirmed_valid || !cc->confirmed.expected_running ||
      (cc->confirmed_rate != 1500 && cc->confirmed_rate != 2000))
    return -EOPNOTSUPP;
  return context_locked(sdk, cc->confirmed);
}

int cadence_piece_check(const txn &t, const void *ctx) {
  int rc = lock_state(t);
  if (rc) return rc;
  rc = context_locked(t.sdk, *static_cast<const cadence_snapshot *>(ctx));
  unlock_state(t);
  return rc;
}

// One request/reply exchange of the cadence: waiter registered, line
// written, reply polled with the context re-checked. `decoded` tells whether
// the matching reply arrived.
int cadence_exchange(txn &t, const cadence_snapshot &snap, char kind, uint32_t id, const char *line, size_t len,
                     sensor_board_cadence_reply *reply, bool *decoded, bool *written) {
  sensor_board_camera_control *cc = t.cc;
  *decoded = false;
  *written = false;
  int rc = lock_state(t);
  if (rc) return rc;
  cc->cadence_id = id;
  cc->cadence_kind = kind;
  cc->cadence_ready = false;
  cc->cadence_active.store(true);
  unlock_state(t);

  t.written = false;
  rc = write_line(t, line, len, cadence_piece_check, &snap);
  *written = t.written;
  while (!rc) {
    rc = step(t);
    if (rc) break;
    rc = lock_state(t);
    if (rc) break;
    if (cc->cadence_ready) {
      *decoded = true;
      *reply = cc->cadence_reply;
    }
    rc = context_locked(t.sdk, snap);
    unlock_state(t);
    if (rc || *decoded) break;
    sleep_1ms();
  }
  cc->cadence_active.store(false);
  return rc;
}

int cadence_next_id_locked(sensor_board_camera_control *cc, uint32_t *id) {
  if (!cc->cadence_seeded) {
    uint32_t seed = 0;
    const int rc = sensor_board_cadence_seed_id(&seed);
    if (rc) return rc;
    cc->cadence_counter = seed;
    cc->cadence_seeded = true;
  } else {
    if (cc->cadence_counter == 0xFFFFFFFFu) return -EOVERFLOW;
    ++cc->cadence_counter;
  }
  *id = cc->cadence_counter;
  return 0;
}

// Query (set = false) or compare-and-set of the cadence.
int cadence_transaction(sensor_board_uart_sdk *sdk, bool expected_running, bool set, uint32_t from_mfps,
                        uint32_t to_mfps, uint32_t timeout_ms, sensor_board_guard guard, void *user,
                        sensor_board_cadence_reply *out) {
  if (!sdk || !guard || !out || timeout_ms == 0 || timeout_ms > 2000) return -EINVAL;
  if (set && (!sensor_board_cadence_rate_valid(from_mfps) || !sensor_board_cadence_rate_valid(to_mfps)))
    return -EINVAL;
  txn t{sdk, nullptr, sensor_board_monotonic_ms() + timeout_ms, guard, user, true};

  int rc = try_lock_until(t, &sdk->command_mutex);
  if (rc) return rc;
  bool poison = false;
  cadence_snapshot snap{};
  uint32_t id = 0;
  sensor_board_cadence_reply reply{};

  // Creation happens only under the command mutex, which we hold.
  sensor_board_camera_control *cc = cc_of(sdk);
  if (cc && (cc->cadence_poisoned.load() || cc->v4_poisoned.load())) rc = -EIO;
  if (!rc) rc = lock_state(t);
  if (!rc) {
    cc = t.cc = cc_ensure_locked(sdk);
    if (!cc) {
      unlock_state(t);
      pthread_mutex_unlock(&sdk->command_mutex);
      return -ENOMEM;
    }
    cc->confirmed_valid = false;
    take_snapshot_locked(sdk, expected_running, &snap);
    rc = context_locked(sdk, snap);
    if (!rc) rc = cadence_next_id_locked(cc, &id);
    unlock_state(t);
  }

  char line[48];
  bool decoded = false, written = false;
  if (!rc) {
    const int n = cadence_encode_query(line, sizeof line, id);
    rc = n < 0 ? -EINVAL : cadence_exchange(t, snap, 'R', id, line, static_cast<size_t>(n), &reply, &decoded,
                                            &written);
    if (written && !decoded) poison = true;
  }
  if (!rc && set) {
    if (reply.rate_mfps != from_mfps) {
      rc = -ESTALE;
    } else if (reply.epoch == 0xFFFFFFFFu) {
      rc = -EOVERFLOW;
    } else {
      const uint32_t epoch = reply.epoch;
      const int n = cadence_encode_set(line, sizeof line, id, epoch, to_mfps);
      rc = n < 0 ? -EINVAL
                 : cadence_exchange(t, snap, 'A', id, line, static_cast<size_t>(n), &reply, &decoded, &written);
      if (written && !decoded) poison = true;
    }
  }
  if (!rc) {
    // Confirm under a fresh look at the board (state mutex tried every 1 ms).
    rc = lock_state(t);
    if (!rc) {
      rc = context_locked(sdk, snap);
      if (!rc) {
        cc->confirmed = snap;
        cc->confirmed_rate = reply.rate_mfps;
        cc->confirmed_valid = true;
      }
      unlock_state(t);
    }
  }
  if (cc) cc->cadence_active.store(false);
  if (poison) {
    cc->cadence_poisoned.store(true);
    cc->v4_poisoned.store(true);
  }
  pthread_mutex_unlock(&sdk->command_mutex);
  if (rc) return rc;
  *out = reply;
  return 0;
}

// ------------------------------------------------------------ reply routes

// "CLR3," / "CLS3,": state mutex held by the control reader.
void live_v3_line(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *) {
  sensor_board_camera_control *cc = cc_of(sdk);
  if (!cc || !cc->v3_active.load() || cc->v3_ready) return;
  if (cc->v3_kind == V3_CONTEXT) {
    sensor_board_live_rows_context c{};
    if (sensor_board_live_context_parse(line, len, &c) != 0 || c.id != cc->v3_id) return;
    cc->v3_context = c;
  } else {
    sensor_board_live_rows_reply r{};
    if (sensor_board_live_reply_parse(line, len, &r) != 0 || r.id != cc->v3_id) return;
    cc->v3_reply = r;
  }
  cc->v3_ready = true;
}

// "CLR4," / "CLS4," / "CMS4,": state mutex held by the control reader.
void control_v4_line(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *) {
  sensor_board_camera_control *cc = cc_of(sdk);
  if (!cc || !cc->v4_active.load() || cc->v4_ready) return;
  switch (cc->v4_kind) {
    case V4_CONTEXT: {
      sensor_board_control_v4_context c{};
      if (sensor_board_control_context_parse(line, len, &c) != 0 || c.id != cc->v4_id) return;
      cc->v4_context = c;
      break;
    }
    case V4_LIVE_SET: {
      sensor_board_control_v4_reply r{};
      if (sensor_board_control_live_parse(line, len, &r) != 0 || r.id != cc->v4_id) return;
      cc->v4_reply = r;
      break;
    }
    default: {
      sensor_board_control_v4_idle_reply r{};
      if (sensor_board_control_idle_parse(line, len, &r) != 0 || r.id != cc->v4_id) return;
      cc->v4_idle = r;
      break;
    }
  }
  cc->v4_ready = true;
}

void cadence_route(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *) {
  sensor_board_cadence_reply_line(sdk, line, len);
}

int try_supported(sensor_board_uart_sdk *sdk, int (*test)(sensor_board_uart_sdk *)) {
  if (!sdk) return -EINVAL;
  const int r = pthread_mutex_trylock(&sdk->state_mutex);
  if (r == EBUSY) return -EBUSY;
  if (r) return -r;
  const int rc = test(sdk);
  pthread_mutex_unlock(&sdk->state_mutex);
  return rc;
}

}  // namespace

// ------------------------------------------------------------------ public

void sensor_board_camera_control_release(sensor_board_uart_sdk *sdk) {
  if (!sdk || !cc_of(sdk)) return;
  pthread_mutex_lock(&sdk->state_mutex);
  sensor_board_camera_control *cc = sdk->camera_control.exchange(nullptr);
  sdk->routes[SENSOR_BOARD_ROUTE_LIVE_V3] = {};
  sdk->routes[SENSOR_BOARD_ROUTE_CONTROL_V4] = {};
  sdk->routes[SENSOR_BOARD_ROUTE_CADENCE] = {};
  pthread_mutex_unlock(&sdk->state_mutex);
  delete cc;
}

int sensor_board_uart_sdk_live_rows_supported(sensor_board_uart_sdk *sdk) {
  if (!sdk) return -EINVAL;
  pthread_mutex_lock(&sdk->state_mutex);
  const int rc = support_locked(sdk, 3);
  pthread_mutex_unlock(&sdk->state_mutex);
  return rc;
}

int sensor_board_uart_sdk_live_rows_context(sensor_board_uart_sdk *sdk, uint32_t timeout_ms,
                                            sensor_board_guard guard, void *user,
                                            sensor_board_live_rows_context *out) {
  rows_request r{3, V3_CONTEXT, false, 0, 0, 0, 0, 0, 0};
  return rows_transaction(sdk, r, timeout_ms, 2000, guard, user, out);
}

int sensor_board_uart_sdk_live_rows_set(sensor_board_uart_sdk *sdk, uint32_t generation, unsigned camera,
                                        uint32_t expected_rows, uint32_t rows, uint32_t timeout_ms,
                                        sensor_board_guard guard, void *user, sensor_board_live_rows_reply *out) {
  rows_request r{3, V3_SET, false, generation, camera, expected_rows, rows, 0, 0};
  return rows_transaction(sdk, r, timeout_ms, 2000, guard, user, out);
}

int sensor_board_uart_sdk_control_v4_supported(sensor_board_uart_sdk *sdk) {
  return try_supported(sdk, [](sensor_board_uart_sdk *s) { return support_locked(s, 4); });
}

int sensor_board_uart_sdk_control_v4_context(sensor_board_uart_sdk *sdk, uint32_t timeout_ms,
                                             sensor_board_guard guard, void *user,
                                             sensor_board_control_v4_context *out) {
  rows_request r{4, V4_CONTEXT, false, 0, 0, 0, 0, 0, 0};
  return rows_transaction(sdk, r, timeout_ms, 2000, guard, user, out);
}

int sensor_board_uart_sdk_control_v4_live_set(sensor_board_uart_sdk *sdk, uint32_t generation, unsigned camera,
                                              uint32_t expected_rows, uint32_t rows, uint32_t expected_gain,
                                              uint32_t gain, uint32_t timeout_ms, sensor_board_guard guard,
                                              void *user, sensor_board_control_v4_reply *out) {
  rows_request r{4, V4_LIVE_SET, false, generation, camera, expected_rows, rows, expected_gain, gain};
  return rows_transaction(sdk, r, timeout_ms, 2000, guard, user, out);
}

int sensor_board_uart_sdk_control_v4_live_set_cadence(sensor_board_uart_sdk *sdk, uint32_t generation,
                                                      unsigned camera, uint32_t expected_rows, uint32_t rows,
                                                      uint32_t expected_gain, uint32_t gain,
                                                      uint32_t timeout_ms, sensor_board_guard guard, void *user,
                                                      sensor_board_control_v4_reply *out) {
  rows_request r{4, V4_LIVE_SET, true, generation, camera, expected_rows, rows, expected_gain, gain};
  return rows_transaction(sdk, r, timeout_ms, 2500, guard, user, out);
}

int sensor_board_uart_sdk_control_v4_idle_query(sensor_board_uart_sdk *sdk, unsigned camera, uint32_t timeout_ms,
                                                sensor_board_guard guard, void *user,
                                                sensor_board_control_v4_idle_reply *out) {
  rows_request r{4, V4_IDLE_QUERY, false, 0, camera, 0, 0, 0, 0};
  return rows_transaction(sdk, r, timeout_ms, 2000, guard, user, out);
}

int sensor_board_uart_sdk_control_v4_idle_set(sensor_board_uart_sdk *sdk, unsigned camera, uint32_t rows,
                                              uint32_t gain, uint32_t timeout_ms, sensor_board_guard guard,
                                              void *user, sensor_board_control_v4_idle_reply *out) {
  rows_request r{4, V4_IDLE_SET, false, 0, camera, 0, rows, 0, gain};
  return rows_transaction(sdk, r, timeout_ms, 2000, guard, user, out);
}

int sensor_board_uart_sdk_cadence_query(sensor_board_uart_sdk *sdk, bool expected_running, uint32_t timeout_ms,
                                        sensor_board_guard guard, void *user, sensor_board_cadence_reply *out) {
  return cadence_transaction(sdk, expected_running, false, 0, 0, timeout_ms, guard, user, out);
}

int sensor_board_uart_sdk_cadence_set(sensor_board_uart_sdk *sdk, bool expected_running, uint32_t from_mfps,
                                      uint32_t to_mfps, uint32_t timeout_ms, sensor_board_guard guard, void *user,
                                      sensor_board_cadence_reply *out) {
  return cadence_transaction(sdk, expected_running, true, from_mfps, to_mfps, timeout_ms, guard, user, out);
}

int sensor_board_uart_sdk_control_v4_cadence_supported(sensor_board_uart_sdk *sdk) {
  return try_supported(sdk, cadence_ready_locked);
}

int sensor_board_cadence_control_ready_locked(sensor_board_uart_sdk *sdk) {
  if (!sdk) return -EINVAL;
  return cadence_ready_locked(sdk);
}

void sensor_board_cadence_reply_line(sensor_board_uart_sdk *sdk, const char *line, size_t len) {
  if (!sdk || !line || len != SENSOR_BOARD_CADENCE_REPLY_LEN) return;
  char buf[SENSOR_BOARD_CADENCE_REPLY_LEN + 1];
  std::memcpy(buf, line, len);
  buf[len] = '\n';
  pthread_mutex_lock(&sdk->state_mutex);
  sensor_board_camera_control *cc = cc_of(sdk);
  if (cc && cc->cadence_active.load() && !cc->cadence_ready) {
    sensor_board_cadence_reply r{};
    if (cadence_decode_reply(buf, sizeof buf, cc->cadence_kind, cc->cadence_id, &r) == 0) {
      cc->cadence_reply = r;
      cc->cadence_ready = true;
    }
  }
  pthread_mutex_unlock(&sdk->state_mutex);
}

bool sensor_board_camera_control_v3_poisoned(sensor_board_uart_sdk *sdk) {
  sensor_board_camera_control *cc = sdk ? cc_of(sdk) : nullptr;
  return cc && cc->v3_poisoned.load();
}

bool sensor_board_camera_control_v4_poisoned(sensor_board_uart_sdk *sdk) {
  sensor_board_camera_control *cc = sdk ? cc_of(sdk) : nullptr;
  return cc && cc->v4_poisoned.load();
}

bool sensor_board_camera_control_cadence_poisoned(sensor_board_uart_sdk *sdk) {
  sensor_board_camera_control *cc = sdk ? cc_of(sdk) : nullptr;
  return cc && cc->cadence_poisoned.load();
}
