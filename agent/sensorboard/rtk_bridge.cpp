// RTK bridge transactions on the Sensor Board link: one request at a time
// under the link's command mutex, sent as a "BRC," hex line on the control
// line or, for output polls while the GNSS line is open, raw on that line.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sensorboard/agent_time.h"
#include "sensorboard/bridge_info.h"
#include "sensorboard/bridge_protocol.h"
#include "sensorboard/rtk_bridge_internal.h"
#include "sensorboard/sensor_board_gnss.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "base/unique_fd.h"
#include "base/agent_text.h"

namespace {

// "BRC," takes 4 characters, each encoded byte two hex digits, and the newline one.
constexpr size_t kLineMax = 4 + 2 * ORVEX_BRIDGE_MAX_ENCODED + 1;

rtk_bridge_state *state_of(sensor_board_uart_sdk *sdk) { return static_cast<rtk_bridge_state *>(sdk->bridge_state); }

// Installed as sdk->bridge_state_release. The mutex is destroyed before the wipe overwrites it,
// and the cleared pointer makes later calls see no bridge state.
void release_state(sensor_board_uart_sdk *sdk) {
  auto *st = state_of(sdk);
  if (!st) return;
  pthread_mutex_destroy(&st->gnss_tx_mutex);
  agent_wipe(st, sizeof *st);
  std::free(st);
  sdk->bridge_state = nullptr;
}

void route_line(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *) {
  sensor_board_bridge_line(sdk, line, len);
}

void sleep_ms(uint64_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  // nanosleep stores the time left in ts, so a signal does not shorten or restart the pause.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void deadline_timespec(uint64_t deadline_ns, struct timespec *ts) {
  ts->tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
  ts->tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
}

uint64_t mono_ns() { return agent_clock_system_ns(CLOCK_MONOTONIC); }

// Writes everything on the GNSS line (non-blocking descriptor), waiting for
// room at most one second in all.
long write_gnss(int fd, const uint8_t *p, size_t n) {
  size_t done = 0;
  const uint64_t deadline = mono_ns() + 1000000000ull;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    // A hard error after some bytes returns the count, which the caller sees as a short write;
    // only an error before the first byte returns -1 with errno.
    if (w < 0 && errno != EAGAIN && errno != EINTR) return done ? static_cast<long>(done) : -1;
    // The deadline covers the whole buffer and is checked only after a write that took nothing, so
    // a line that keeps accepting bytes is not cut off.
    if (mono_ns() >= deadline) {
      errno = ETIMEDOUT;
      return static_cast<long>(done);
    }
    sleep_ms(1);
  }
  return static_cast<long>(done);
}

// How an exchange goes out: the fixed disconnect line, the encoded request as bytes on the GNSS
// line, or the request as hex on the control line.
enum class path_kind { disable, raw, control };

const char *path_name(path_kind k) {
  return k == path_kind::disable ? "disable" : k == path_kind::raw ? "uart11" : "control";
}

// One exchange: the disconnect line or the master's pending request. Called
// with the command mutex held.
int transaction(sensor_board_uart_sdk *sdk, bool disconnect, orvex_bridge_result *result, uint32_t timeout_ms) {
  auto *st = state_of(sdk);
  if (!st) return -ENODEV;
  // A link that is already down gives -ENOTCONN here; one that stops during the wait gives
  // -ECANCELED further down.
  if (!sdk->running.load()) return -ENOTCONN;
  const uint64_t start_ns = mono_ns();

  // Build the output.
  uint8_t raw[1 + ORVEX_BRIDGE_MAX_ENCODED];
  char line[kLineMax + 1];
  size_t out_len = 0;
  path_kind kind;
  bool gnss_open;
  uint64_t decode_errors_before;
  {
    // state_mutex is released again before bridge_mutex is taken, so the two are not nested here.
    agent_lock hold(&sdk->state_mutex);
    gnss_open = sdk->gnss_open && sdk->gnss_fd >= 0;
    // The failure log reports the GNSS line's decode errors during this exchange.
    decode_errors_before = sdk->gnss_decode_errors;
  }
  agent_unique_lock bridge(&sdk->bridge_mutex);
  orvex_bridge_master &m = st->master;
  // Copied under the lock, because the reply slot and the failure log use them after it has been
  // released.
  const uint8_t op = m.pending_op;
  const uint32_t seq = m.expected_sequence;
  const unsigned info = m.pending_index;
  int rc = 0;
  if (disconnect) {
    kind = path_kind::disable;
    std::memcpy(line, "BRC,0\n", 6);
    out_len = 6;
  } else if (!m.pending) {
    rc = -EINVAL;
  } else if ((op == ORVEX_BRIDGE_OP_POLL_OUTPUT || op == ORVEX_BRIDGE_OP_POLL_SECOND) && gnss_open && m.connected) {
    kind = path_kind::raw;
    raw[0] = 0;
    std::memcpy(raw + 1, m.request, m.request_length);
    out_len = 1 + m.request_length;
  } else {
    kind = path_kind::control;
    static const char digits[] = "0123456789ABCDEF";
    std::memcpy(line, "BRC,", 4);
    out_len = 4;
    // Two digits for each byte, high half first: 0x4F becomes "4F".
    for (size_t i = 0; i < m.request_length; ++i) {
      line[out_len++] = digits[m.request[i] >> 4];
      line[out_len++] = digits[m.request[i] & 15];
    }
    line[out_len++] = '\n';
  }
  // Leaves before the slot is armed, so a call with nothing pending changes neither the
  // transaction nor the failure total.
  if (rc) return rc;
  const uint64_t session = m.session_id;
  bridge.unlock();

  // A control-line send right after a raw exchange lets the board turn round.
  if (kind != path_kind::raw && st->last_raw_ms && monotonic_ms() - st->last_raw_ms <= 3) sleep_ms(4);

  // Taken after the turnaround pause, so those 4 ms do not come out of the caller's timeout.
  const uint64_t deadline = mono_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
  bridge.lock();
  // The slot is armed before anything is sent. A reply that arrives before the write returns would
  // otherwise find waiting at 0 and be dropped.
  st->waiting = 1;
  st->waiting_raw = kind == path_kind::raw;
  st->waiting_disconnect = disconnect;
  st->waiting_session = session;
  st->waiting_sequence = seq;
  st->waiting_op = op;
  st->reply_ready = 0;
  st->reply_is_brd = 0;
  // These three count within one exchange, for the failure log; the total_ fields run on.
  st->candidates = st->mismatched = st->invalid = 0;
  st->transactions++;
  bridge.unlock();

  long written;
  if (kind == path_kind::raw) {
    agent_lock tx(&st->gnss_tx_mutex);
    written = write_gnss(sdk->gnss_fd, raw, out_len);
  } else {
    written = sensor_board_uart_sdk_send_control_unlocked(sdk, line, out_len);
  }
  // Saved at once, since the calls that follow may change errno.
  const int write_errno = errno;
  agent_wipe(raw, sizeof raw);
  // The request can carry a correction service password, so neither form of it is left on the
  // stack.
  agent_wipe(line, sizeof line);
  if (written < 0)
    rc = write_errno ? -write_errno : -EIO;
  else if (static_cast<size_t>(written) != out_len)
    rc = -EIO;

  orvex_bridge_result local;
  bool done = false;
  bridge.lock();
  // Each pass checks for a stop, then for a filled slot, then waits. A wakeup with nothing in the
  // slot simply goes round again.
  while (rc == 0 && !done) {
    if (!sdk->running.load()) {
      rc = -ECANCELED;
      break;
    }
    if (st->reply_ready) {
      if (disconnect) {
        if (st->reply_is_brd) {
          done = true;
          // The master is cleared only once the board has answered BRD; after a timeout its old
          // state stays.
          orvex_bridge_master_clear(&st->master);
        } else {
          st->mismatched++;
        }
      } else if (!st->reply_is_brd && orvex_bridge_master_reply(&st->master, &st->reply, &local)) {
        done = true;
      } else {
        st->mismatched++;
      }
      // A reply that does not fit is counted and the slot emptied, so a later one can still
      // complete the exchange before the same deadline.
      if (!done) st->total_rejected++;
      agent_wipe(&st->reply, sizeof st->reply);
      st->reply_ready = 0;
      continue;
    }
    struct timespec ts;
    deadline_timespec(deadline, &ts);
    const int w = bridge.wait_until(&sdk->bridge_cond, &ts);
    // A reply may land just as the wait times out; rc then stays 0 and the next pass examines it.
    if (w == ETIMEDOUT && !st->reply_ready) rc = -ETIMEDOUT;
  }
  const uint32_t candidates = st->candidates, mismatch = st->mismatched, invalid = st->invalid;
  // Closes the slot, so a reply that comes too late is ignored by both readers.
  st->waiting = 0;
  st->reply_ready = 0;
  if (rc) st->failures++;
  if (kind == path_kind::raw) {
    st->raw_exchanges++;
    st->last_raw_ms = monotonic_ms();
  }
  bridge.unlock();

  if (rc == 0 && !disconnect) {
    if (kind == path_kind::raw) {
      // The raw GNSS server sees what the module sent over the GNSS line.
      if (local.code == ORVEX_BRIDGE_RESULT_OUTPUT)
        sensor_board_queue_gnss_bytes(sdk, local.data, local.data_length, 0);
      else if (local.code == ORVEX_BRIDGE_RESULT_OUTPUT_GAP)
        sensor_board_queue_gnss_bytes(sdk, nullptr, 0, 2);
    }
    // connect passes no result, because it needs only the return code.
    if (result) std::memcpy(result, &local, sizeof local);
  }
  agent_wipe(&local, sizeof local);

  if (rc && rc != -ECANCELED) {
    const uint64_t now = monotonic_ms();
    bridge.lock();
    // Logs the first failure and then at most one a second. With five failures in one second, the
    // first is logged and four are counted; the next logged line reports suppressed=4.
    const bool log = st->last_failure_log_ms == 0 || now >= st->last_failure_log_ms + 1000;
    uint32_t suppressed = 0;
    if (log) {
      suppressed = st->suppressed;
      st->suppressed = 0;
      st->last_failure_log_ms = now;
    } else {
      st->suppressed++;
    }
    bridge.unlock();
    if (log) {
      unsigned long long rx, crc;
      {
        agent_lock hold(&sdk->state_mutex);
        rx = sdk->gnss_line_bytes;
        crc = sdk->gnss_decode_errors - decode_errors_before;
      }
      agent_log(
                   "sensor-board-sdk: RTK transaction failed path=%s op=%u info=%u seq=%u rc=%d elapsed_ms=%llu "
                   "tx=%lld/%zu uart11_rx=%llu crc_delta=%llu candidates=%u mismatch=%u invalid=%u suppressed=%u\n",
                   path_name(kind), disconnect ? 0u : static_cast<unsigned>(op), disconnect ? 0u : info, seq, rc,
                   static_cast<unsigned long long>((mono_ns() - start_ns) / 1000000ull),
                   static_cast<long long>(written), out_len, rx, crc, candidates, mismatch, invalid, suppressed);
    }
  }
  return rc;
}

bool timeout_ok(uint32_t t) { return t >= 1 && t <= 5000; }

}  // namespace

// May be called again: an existing state is kept, and only the hooks and the line handler are set
// anew.
int sensor_board_gnss_attach(sensor_board_uart_sdk *sdk) {
  if (!sdk) return -EINVAL;
  if (!sdk->bridge_state) {
    auto *st = static_cast<rtk_bridge_state *>(std::calloc(1, sizeof(rtk_bridge_state)));
    if (!st) return -ENOMEM;
    int rc = pthread_mutex_init(&st->gnss_tx_mutex, nullptr);
    if (rc) {
      std::free(st);
      return -rc;
    }
    // The state is complete before it is published under bridge_mutex, so a reader finds either no
    // state or a usable one.
    agent_lock hold(&sdk->bridge_mutex);
    sdk->bridge_state = st;
    sdk->bridge_state_release = release_state;
  }
  {
    agent_lock hold(&sdk->state_mutex);
    sdk->gnss_feed = sensor_board_feed_gnss_uart;
    sdk->gprmc_main = sensor_board_gprmc_thread_main;
  }
  return sensor_board_set_line_handler(sdk, SENSOR_BOARD_ROUTE_BRIDGE, route_line, nullptr);
}

// Takes a control-line reply, "BRD" or "BRR," with hex. Decoding is done without the lock, which
// is held only to count a bad message or to fill the slot. Lines with a wrong prefix, length or
// hex digit are dropped uncounted, while a message that fails to decode or has another type raises
// invalid if an exchange is waiting.
void sensor_board_bridge_line(sensor_board_uart_sdk *sdk, const char *line, size_t len) {
  if (!sdk || !line) return;
  auto *st = state_of(sdk);
  if (!st) return;
  const bool brd = len == 3 && std::memcmp(line, "BRD", 3) == 0;
  orvex_bridge_message msg;
  std::memset(&msg, 0, sizeof msg);
  if (!brd) {
    if (len < 4 || std::memcmp(line, "BRR,", 4) != 0) return;
    const size_t hex = len - 4;
    // Needs whole bytes within the encoded maximum: six digits pass as three bytes, five are
    // dropped.
    if (hex < 2 || hex > 2 * ORVEX_BRIDGE_MAX_ENCODED || hex % 2) return;
    uint8_t bytes[ORVEX_BRIDGE_MAX_ENCODED];
    if (!agent_text_hex_bytes(line + 4, hex / 2, bytes)) {
      agent_wipe(bytes, sizeof bytes);
      return;
    }
    const int rc = orvex_bridge_decode(bytes, hex / 2, &msg);
    agent_wipe(bytes, sizeof bytes);
    if (rc != 0 || (msg.type != ORVEX_BRIDGE_TYPE_HANDSHAKE_REPLY && msg.type != ORVEX_BRIDGE_TYPE_REPLY)) {
      agent_lock hold(&sdk->bridge_mutex);
      if (st->waiting) st->invalid++;
      return;
    }
  }
  {
    agent_lock hold(&sdk->bridge_mutex);
    // A raw exchange takes no control-line reply, and a reply not yet examined is not overwritten.
    if (st->waiting && !st->waiting_raw && !st->reply_ready) {
      st->reply = msg;
      st->reply_is_brd = brd;
      st->reply_ready = 1;
      st->candidates++;
      st->total_candidates++;
      pthread_cond_broadcast(&sdk->bridge_cond);
    }
  }
  agent_wipe(&msg, sizeof msg);
}

void sensor_board_bridge_raw_reply(sensor_board_uart_sdk *sdk, const orvex_bridge_message *msg) {
  auto *st = state_of(sdk);
  if (!st || !msg) return;
  agent_lock hold(&sdk->bridge_mutex);
  if (st->waiting && st->waiting_raw && !st->reply_ready) {
    // Unlike the control-line reader, this compares session, sequence and op before filling the
    // slot, so a foreign message cannot occupy it and hide the right one.
    if (msg->session_id == st->waiting_session && msg->sequence == st->waiting_sequence &&
        msg->payload[0] == st->waiting_op) {
      st->reply = *msg;
      st->reply_is_brd = 0;
      st->reply_ready = 1;
      st->candidates++;
      st->total_candidates++;
      pthread_cond_broadcast(&sdk->bridge_cond);
    } else {
      st->mismatched++;
    }
  }
}

// Opens a session under a fresh random id: checks the board, sends the disconnect line, sets up
// the master and sends its handshake.
int sensor_board_uart_sdk_bridge_connect(sensor_board_uart_sdk *sdk, uint32_t timeout_ms) {
  if (!sdk || !timeout_ok(timeout_ms)) return -EINVAL;
  if (!state_of(sdk)) return -ENODEV;
  uint64_t session = 0;
  ssize_t n;
  {
    unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return -errno;
    do {
      n = read(fd.get(), &session, sizeof session);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
  }
  // A short read is refused, and so is an id of zero.
  if (n != static_cast<ssize_t>(sizeof session) || session == 0) return -EIO;

  sensor_board_status status;
  int rc = sensor_board_uart_sdk_get_status(sdk, &status);
  if (rc) return rc;
  // The bridge is available only with the board online and its port reported in mode 2.
  if (!status.online || !status.timesync_port_mode_seen || status.timesync_port_mode != 2) return -1;
  if (status.acquisition_running) return -EBUSY;

  // Held over both transactions, so no other request can come between the disconnect and the
  // handshake.
  agent_lock command(&sdk->command_mutex);
  rc = transaction(sdk, true, nullptr, timeout_ms);
  // Other failures, such as a board that does not answer the disconnect, do not stop the new
  // session; only a link that is down or stopping does.
  if (rc == -ENOTCONN || rc == -ECANCELED) return rc;
  auto *st = state_of(sdk);
  bool ok;
  {
    agent_lock hold(&sdk->bridge_mutex);
    ok = orvex_bridge_master_init(&st->master, session);
  }
  return ok ? transaction(sdk, false, nullptr, timeout_ms) : -EINVAL;
}

int sensor_board_uart_sdk_bridge_disconnect(sensor_board_uart_sdk *sdk, uint32_t timeout_ms) {
  if (!sdk || !timeout_ok(timeout_ms)) return -EINVAL;
  if (!state_of(sdk)) return -ENODEV;
  agent_lock command(&sdk->command_mutex);
  return transaction(sdk, true, nullptr, timeout_ms);
}

int sensor_board_uart_sdk_bridge_exchange(sensor_board_uart_sdk *sdk, uint8_t op, uint8_t index,
                                          const orvex_cors_config *config, orvex_bridge_result *result,
                                          uint32_t timeout_ms) {
  if (!sdk || !timeout_ok(timeout_ms)) return -EINVAL;
  // An info request takes an index and no settings; every other op must have index 0.
  if ((op == ORVEX_BRIDGE_OP_INFO && config) || (op != ORVEX_BRIDGE_OP_INFO && index != 0)) return -EINVAL;
  if (op == ORVEX_BRIDGE_OP_POSITIONING) return -EINVAL;  // see set_positioning
  auto *st = state_of(sdk);
  if (!st) return -ENODEV;
  agent_lock command(&sdk->command_mutex);
  int rc;
  {
    // Released before transaction, which locks bridge_mutex itself. The command mutex keeps the
    // pending request from being replaced in between.
    agent_lock hold(&sdk->bridge_mutex);
    rc = op == ORVEX_BRIDGE_OP_INFO ? orvex_bridge_master_request_info(&st->master, index)
                                    : orvex_bridge_master_request(&st->master, op, ORVEX_BRIDGE_MAX_REPLY_DATA, config);
  }
  if (rc == 0) rc = transaction(sdk, false, result, timeout_ms);
  return rc;
}

int sensor_board_uart_sdk_bridge_set_positioning(sensor_board_uart_sdk *sdk, const orvex_bridge_positioning *positioning,
                                                 orvex_bridge_result *result, uint32_t timeout_ms) {
  if (!sdk || !positioning || !timeout_ok(timeout_ms)) return -EINVAL;
  auto *st = state_of(sdk);
  if (!st) return -ENODEV;
  agent_lock command(&sdk->command_mutex);
  int rc;
  {
    agent_lock hold(&sdk->bridge_mutex);
    rc = orvex_bridge_master_request_positioning(&st->master, positioning);
  }
  if (rc == 0) rc = transaction(sdk, false, result, timeout_ms);
  return rc;
}

// Sends the request the master still holds as pending, with its sequence unchanged. With nothing
// pending, transaction returns -EINVAL.
int sensor_board_uart_sdk_bridge_retry(sensor_board_uart_sdk *sdk, orvex_bridge_result *result, uint32_t timeout_ms) {
  if (!sdk || !timeout_ok(timeout_ms)) return -EINVAL;
  if (!state_of(sdk)) return -ENODEV;
  agent_lock command(&sdk->command_mutex);
  return transaction(sdk, false, result, timeout_ms);
}

int sensor_board_bridge_get_counters(sensor_board_uart_sdk *sdk, sensor_board_bridge_counters *out) {
  if (!sdk || !out) return -EINVAL;
  auto *st = state_of(sdk);
  if (!st) return -ENODEV;
  // One lock over all the copies keeps the totals consistent with each other.
  agent_lock hold(&sdk->bridge_mutex);
  out->transactions = st->transactions;
  out->failures = st->failures;
  out->candidates = st->total_candidates;
  out->rejected = st->total_rejected;
  out->raw_exchanges = st->raw_exchanges;
  return 0;
}

bool sensor_board_bridge_connected(sensor_board_uart_sdk *sdk) {
  if (!sdk) return false;
  auto *st = state_of(sdk);
  if (!st) return false;
  agent_lock hold(&sdk->bridge_mutex);
  return st->master.connected;
}
