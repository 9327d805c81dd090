/*
 * Keeps the RTK module behind the Sensor Board bridge connected, polled and supplied with the
 * saved correction settings. A worker thread reconnects with a growing delay while mode 2 is
 * selected, then makes one poll per round and re-applies settings the module does not hold. Public
 * calls do the same kind of work on the caller's thread. One mutex serialises both and is held
 * across link exchanges, so a public call may wait for a running one. Requests pass through call,
 * which feeds on_success or on_failure; these update the snapshot that orvex_rtk_module_get copies
 * out.
 */
#include "sensorboard/rtk_module.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <new>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "base/agent_wipe.h"
#include "orvex/common/le.hpp"
#include "sensorboard/bridge_master.h"
#include "sensorboard/cors_store.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_gnss.h"
#include "sensorboard/sensor_board_link.h"

namespace {

// One attempt; call may add an exact retry, so a request can hold the mutex for about 300 ms.
constexpr uint32_t kExchangeMs = 150;
constexpr uint32_t kModeSetMs = 2000;
// Records and replies older than this are no longer shown as current by orvex_rtk_module_get.
constexpr uint64_t kFreshMs = 2000;
constexpr uint64_t kPollPeriodMs = 1000;
// How far the record polls may slip while the module still has output waiting.
constexpr uint64_t kDueAllowanceMs = 100;
constexpr uint64_t kPositioningDeadlineMs = 10000;
constexpr uint64_t kStopConfirmMs = 10000;
constexpr uint64_t kAutoApplyPeriodMs = 1000;
constexpr uint64_t kVersionAfterFirstMs = 1000;
constexpr uint64_t kVersionAfterSecondMs = 30000;
constexpr uint32_t kMaxSecondDelayMs = 100;
// An output reply at least this long is taken as a sign that more is waiting.
constexpr uint16_t kMoreOutputBytes = 224;

// Positioning record (info 5) fields.
constexpr uint8_t kStateStarting = 1, kStateRunning = 2, kStateStopping = 3, kStateStopped = 4, kStateFailed = 5;
// Bits of the flags byte at offset 8: 0x02 is receiver ready and 0x10 is allow, so 0x12 has both.
constexpr uint8_t kFlagReceiverReady = 1u << 1, kFlagAllowPosition = 1u << 4;

uint8_t pos_state(const uint8_t *r) { return r[6]; }
uint8_t pos_flags(const uint8_t *r) { return r[8]; }
uint32_t pos_sequence(const uint8_t *r) { return orvex::le::load32(r + 12); }
uint32_t pos_generation(const uint8_t *r) { return orvex::le::load32(r + 16); }
// In these two states the module is still working on the last request, so callers wait or return
// -EBUSY rather than send another.
bool transition(uint8_t state) { return state == kStateStarting || state == kStateStopping; }

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  // clock_nanosleep returns the error instead of setting errno, and leaves the remaining time in
  // ts.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

}  // namespace

// The mutex guards everything that changes after creation except stop, which is atomic so that the
// worker can be ended without it. The link and the directory are set before the thread starts and
// then only read.
struct orvex_rtk_module {
  sensor_board_uart_sdk *link;
  pthread_mutex_t mutex;
  pthread_t thread;
  bool thread_started;
  std::atomic<bool> stop;
  char directory[ORVEX_RTK_PATH_MAX + 1];

  orvex_rtk_snapshot snap;

  uint64_t last_reply_ms, last_status_ms, last_positioning_ms;  // 0: never
  uint64_t positioning_deadline_ms;
  // Sequence of a positioning request whose outcome is still open; 0 means none.
  uint32_t pending_sequence;
  // Generation last confirmed on the module by a full read-back. It outlives the session, so after
  // a reconnect auto_apply can compare instead of sending everything again.
  uint32_t verified_generation;
  uint32_t retry_ms;
  uint64_t next_reconnect_ms;
  uint64_t next_apply_ms;
  uint64_t first_success_ms;
  uint32_t success_count;
  uint64_t last_failure_log_ms;
  uint64_t failures;
  uint64_t retry_recoveries;
  // Stops auto_apply after an error that repeating will not cure; only a mode change or new
  // settings clear it.
  uint8_t apply_halted;

  // Poll scheduling of one session.
  uint64_t next_positioning_poll_ms, next_status_poll_ms;
  bool output_active, more_waiting, second_had_data, second_unsupported, info_unsupported;
  uint32_t output_polls;  // GNSS-output polls since the last second-output poll
  uint64_t second_next_ms;
  uint64_t next_version_ms;
  unsigned version_toggle;

  orvex_rtk_raw_sink sink;
  void *sink_context;
};

namespace {

using module = orvex_rtk_module;

// Called with the module's mutex held, so a callback must not call back into functions that take
// it. Flag 1 marks lost bytes, with their number in value; flag 2 marks a break in the stream
// after a restart or a lost session.
void sink(module *m, uint8_t source, const void *bytes, size_t length, uint32_t flags, uint64_t value) {
  if (m->sink != nullptr) m->sink(m->sink_context, source, bytes, length, flags, value);
}

// Forgets everything of the bridge session.
void drop_session(module *m) {
  m->snap.connected = 0;
  m->snap.status_held = 0;
  m->snap.positioning_valid = 0;
  m->snap.version_held[0] = m->snap.version_held[1] = 0;
  std::memset(m->snap.version, 0, sizeof m->snap.version);
  m->success_count = 0;
  m->first_success_ms = 0;
  m->next_version_ms = 0;
  m->snap.applied_generation = 0;
  m->pending_sequence = 0;
}

// A fresh session: nothing polled yet.
void reset_session(module *m) {
  drop_session(m);
  // Due times of 0 make both record polls run in the first rounds after connecting.
  m->next_positioning_poll_ms = 0;
  m->next_status_poll_ms = 0;
  m->output_active = m->more_waiting = m->second_had_data = false;
  m->second_unsupported = m->info_unsupported = false;
  m->output_polls = 0;
  m->second_next_ms = 0;
  m->version_toggle = 0;
}

void set_public(module *m, const orvex_cors_config &c) {
  m->snap.saved_generation = c.generation;
  m->snap.port = c.port;
  m->snap.ipv4 = c.ipv4;
  m->snap.enabled = c.enabled;
  // Only the presence of a password enters the snapshot, so orvex_rtk_module_get cannot hand it
  // out.
  m->snap.password_set = c.password[0] != '\0' ? 1 : 0;
  std::memcpy(m->snap.mountpoint, c.mountpoint, sizeof m->snap.mountpoint);
  std::memcpy(m->snap.user, c.user, sizeof m->snap.user);
  m->snap.mountpoint[ORVEX_CORS_TEXT - 1] = '\0';
  m->snap.user[ORVEX_CORS_TEXT - 1] = '\0';
  m->snap.config_saved = 1;
}

bool positioning_held(const module *m) { return m->snap.positioning_valid != 0; }
bool receiver_ready(const module *m) {
  return positioning_held(m) && (pos_flags(m->snap.positioning) & kFlagReceiverReady) != 0;
}

void store_positioning(module *m, const uint8_t *record, uint64_t now) {
  std::memcpy(m->snap.positioning, record, sizeof m->snap.positioning);
  m->snap.positioning_valid = 1;
  m->last_positioning_ms = now;
  // -EAGAIN stands for a receiver that was not ready, so the first record that shows it ready
  // withdraws the error.
  if ((pos_flags(record) & kFlagReceiverReady) != 0 && m->snap.last_error == -EAGAIN) m->snap.last_error = 0;
  if (m->pending_sequence != 0) {
    const uint8_t state = pos_state(record);
    // Settles an open request. With 8 pending, a record with sequence 8 that is still starting
    // leaves it open, and running or stopped completes it. Failed, or any other sequence such as
    // 9, records an error and halts automatic applying.
    if (pos_sequence(record) == m->pending_sequence) {
      if (state == kStateRunning || state == kStateStopped || state == kStateFailed) {
        m->pending_sequence = 0;
        if (state == kStateFailed) {
          m->snap.last_error = -EREMOTEIO;
          m->apply_halted = 1;
        } else {
          m->snap.last_error = 0;
        }
      }
    } else {
      m->pending_sequence = 0;
      m->snap.last_error = -ESTALE;
      m->apply_halted = 1;
    }
  }
  // applied_generation stands only as long as the module reports the same generation.
  if (pos_generation(record) != m->snap.applied_generation) m->snap.applied_generation = 0;
}

void on_success(module *m, const orvex_bridge_result &r, uint8_t index) {
  const uint64_t now = monotonic_ms();
  m->last_reply_ms = now;
  switch (r.code) {
    case ORVEX_BRIDGE_RESULT_CORS_STATUS: {
      const uint32_t counter = orvex::le::load32(r.status.body);
      // The counter is expected not to fall: 500 followed by 12 means a restart. Forgetting
      // verified_generation makes auto_apply send the full settings instead of only comparing
      // them.
      if (m->snap.status_held && counter < orvex::le::load32(m->snap.status.body)) {
        // The module restarted: what it held is gone.
        sink(m, 0, nullptr, 0, 2u, 0);
        m->snap.version_held[0] = m->snap.version_held[1] = 0;
        std::memset(m->snap.version, 0, sizeof m->snap.version);
        m->verified_generation = 0;
      }
      m->snap.status = r.status;
      m->snap.status_held = 1;
      m->last_status_ms = now;
      // The second word of the status is the module's settings generation, checked just as in the
      // positioning record.
      if (orvex::le::load32(r.status.body + 4) != m->snap.applied_generation) m->snap.applied_generation = 0;
      break;
    }
    case ORVEX_BRIDGE_RESULT_INFO:
      // Info 5 is the positioning record, 1 and 2 are the version texts. A shorter reply still
      // counts as a success but stores nothing.
      if (index == 5 && r.data_length >= 32) {
        store_positioning(m, r.data, now);
      } else if ((index == 1 || index == 2) && r.data_length >= 16) {
        std::memcpy(m->snap.version[index - 1], r.data, 16);
        m->snap.version_held[index - 1] = 1;
      }
      break;
    case ORVEX_BRIDGE_RESULT_POSITIONING_ACCEPTED:
    case ORVEX_BRIDGE_RESULT_POSITIONING_REFUSED:
      if (r.data_length >= 32) store_positioning(m, r.data, now);
      break;
    case ORVEX_BRIDGE_RESULT_OUTPUT:
      m->snap.output_bytes += r.data_length;
      break;
    case ORVEX_BRIDGE_RESULT_SECOND_OUTPUT:
      m->snap.second_output_bytes += r.data_length;
      sink(m, 2, r.data, r.data_length, 0, 0);
      break;
    case ORVEX_BRIDGE_RESULT_OUTPUT_GAP:
    case ORVEX_BRIDGE_RESULT_SECOND_GAP:
      m->snap.lost_bytes += r.lost;
      sink(m, r.code == ORVEX_BRIDGE_RESULT_OUTPUT_GAP ? 1 : 2, nullptr, 0, 1u, r.lost);
      break;
    default:
      break;
  }
  // Health: three replies over more than a second with fresh records bring
  // the back-off down again.
  if (m->success_count == 0) m->first_success_ms = now;
  m->success_count++;
  if (m->success_count >= 3 && now - m->first_success_ms > 999 && m->last_status_ms != 0 &&
      now - m->last_status_ms <= kFreshMs && m->last_positioning_ms != 0 && now - m->last_positioning_ms <= kFreshMs) {
    m->retry_ms = ORVEX_RTK_RETRY_MIN_MS;
  }
}

void on_failure(module *m, uint8_t op, uint8_t index, int first_rc, int final_rc) {
  const uint64_t now = monotonic_ms();
  // The break is reported only if a session was up, and before drop_session clears that mark.
  if (m->snap.connected) sink(m, 0, nullptr, 0, 2u, 0);
  m->failures++;
  if (m->last_failure_log_ms == 0 || now - m->last_failure_log_ms >= 1000) {
    m->last_failure_log_ms = now;
    agent_log("orvex-agent: RTK link request failed op=%u info=%u first_rc=%d final_rc=%d retry_ms=%u "
              "failures=%llu exact_retry_recoveries=%llu\n",
              op, index, first_rc, final_rc, m->retry_ms, static_cast<unsigned long long>(m->failures),
              static_cast<unsigned long long>(m->retry_recoveries));
  }
  m->snap.last_error = final_rc;
  drop_session(m);
  // With the session dropped, the worker turns to reconnect_round, which waits until this time.
  m->next_reconnect_ms = now + m->retry_ms;
}

// One bridge exchange with one exact retry. A request the master refuses
// before sending (a capability the module lacks) is returned as is and
// leaves the session alone.
int call(module *m, uint8_t op, uint8_t index, const orvex_cors_config *config,
         const orvex_bridge_positioning *positioning, orvex_bridge_result *r) {
  if (!m->snap.connected) return -ENOTCONN;
  std::memset(r, 0, sizeof *r);
  int rc = positioning != nullptr ? sensor_board_uart_sdk_bridge_set_positioning(m->link, positioning, r, kExchangeMs)
                                  : sensor_board_uart_sdk_bridge_exchange(m->link, op, index, config, r, kExchangeMs);
  if (rc == -EOPNOTSUPP || rc == -EINVAL) return rc;
  const int first = rc;
  // Only a lost or damaged exchange is repeated. The bridge sends the same pending request under
  // the same sequence; any other error ends the session.
  if (rc == -ETIMEDOUT || rc == -EIO) {
    rc = sensor_board_uart_sdk_bridge_retry(m->link, r, kExchangeMs);
    if (rc == 0) m->retry_recoveries++;
  }
  if (rc != 0) {
    on_failure(m, op, index, first, rc);
    return rc;
  }
  on_success(m, *r, index);
  return 0;
}

// Reads the positioning record. 0, -EOPNOTSUPP for a reply that is not the
// record, or the exchange error.
int read_positioning(module *m) {
  if (m->info_unsupported) return -EOPNOTSUPP;
  orvex_bridge_result r;
  const int rc = call(m, ORVEX_BRIDGE_OP_INFO, 5, nullptr, nullptr, &r);
  // Remembered for the session, so that poll_once stops asking; reset_session clears it.
  if (rc == -EOPNOTSUPP) m->info_unsupported = true;
  if (rc != 0) return rc;
  if (r.code != ORVEX_BRIDGE_RESULT_INFO) {
    m->snap.positioning_valid = 0;
    return -EOPNOTSUPP;
  }
  return 0;
}

int poll_output(module *m) {
  orvex_bridge_result r;
  const int rc = call(m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 0, nullptr, nullptr, &r);
  if (rc != 0) return rc;
  const bool gap = r.code == ORVEX_BRIDGE_RESULT_OUTPUT_GAP;
  // A gap means bytes were produced faster than they were fetched, so it counts both as activity
  // and as more waiting.
  m->output_active = gap || (r.code == ORVEX_BRIDGE_RESULT_OUTPUT && r.data_length > 0);
  m->more_waiting = gap || r.data_length >= kMoreOutputBytes;
  m->output_polls++;
  return 0;
}

// Sends positioning on or off with the next sequence; the later records
// confirm it. Under the mutex.
int request_positioning(module *m, uint8_t enable, uint8_t allow, uint32_t generation) {
  // A fresh record comes first, because every check below and the next sequence depend on it.
  int rc = read_positioning(m);
  if (rc != 0) return rc;
  const uint8_t *rec = m->snap.positioning;
  if (transition(pos_state(rec))) return -EBUSY;
  if (!receiver_ready(m)) return -EAGAIN;
  // Copied before the request goes out, because its reply overwrites the record that rec points
  // to.
  const uint32_t sequence = pos_sequence(rec);
  // The next number would wrap to 0, which stands for no pending request.
  if (sequence == 0xFFFFFFFFu) return -EOVERFLOW;
  if (enable) {
    if (generation != pos_generation(rec)) return -1;
    // With enabled settings saved, positioning starts only with allow set and those settings
    // confirmed on the module. Without them, a start without allow is refused only if the module's
    // record still has the allow flag.
    if (m->snap.config_saved && m->snap.enabled) {
      if (!allow || m->snap.applied_generation != m->snap.saved_generation) return -1;
    } else if (!allow && (pos_flags(rec) & kFlagAllowPosition) != 0) {
      return -1;
    }
  }
  orvex_bridge_positioning p{enable, allow, sequence + 1, generation};
  orvex_bridge_result r;
  rc = call(m, ORVEX_BRIDGE_OP_POSITIONING, 0, nullptr, &p, &r);
  if (rc != 0) return rc;
  if (r.code != ORVEX_BRIDGE_RESULT_POSITIONING_ACCEPTED) return -EREMOTEIO;
  // Set only after the reply has passed through store_positioning, so the acceptance is not judged
  // as the outcome; later records are.
  m->pending_sequence = sequence + 1;
  m->positioning_deadline_ms = monotonic_ms() + kPositioningDeadlineMs;
  return 0;
}

// Brings positioning to its stopped state within 10 s.
int confirm_stop(module *m) {
  // The deadline covers both waits, and the mutex stays held throughout. A failed poll_output
  // drops the session, and the next read_positioning then returns -ENOTCONN and ends the loop.
  const uint64_t deadline = monotonic_ms() + kStopConfirmMs;
  int rc = read_positioning(m);
  if (rc != 0) return rc;
  // Lets a start or stop already under way finish, since request_positioning would refuse with
  // -EBUSY. Output is polled meanwhile so that it keeps flowing.
  while (transition(pos_state(m->snap.positioning)) && monotonic_ms() < deadline) {
    (void)poll_output(m);
    sleep_us(5000);
    if ((rc = read_positioning(m)) != 0) return rc;
  }
  if (pos_state(m->snap.positioning) == kStateStopped) return 0;
  if (transition(pos_state(m->snap.positioning))) return -EBUSY;
  rc = request_positioning(m, 0, 0, pos_generation(m->snap.positioning));
  if (rc != 0) return rc;
  // Kept in a local, because store_positioning clears pending_sequence when the stop is confirmed.
  const uint32_t sequence = m->pending_sequence;
  while (monotonic_ms() < deadline) {
    (void)poll_output(m);
    sleep_us(5000);
    if ((rc = read_positioning(m)) != 0) return rc;
    const uint8_t *rec = m->snap.positioning;
    // Another sequence means that a different request has replaced this stop.
    if (pos_sequence(rec) != sequence) return -ESTALE;
    if (pos_state(rec) == kStateStopped) return 0;
    if (pos_state(rec) == kStateFailed) return -EREMOTEIO;
  }
  return -ETIMEDOUT;
}

// Sends the saved settings again and verifies them on the module.
int restore_settings(module *m) {
  orvex_cors_config saved{};
  int rc = orvex_cors_store_load(m->directory, &saved);
  // No saved settings means there is nothing to restore, which counts as success.
  if (rc == -ENOENT) return 0;
  if (rc != 0) return rc;
  set_public(m, saved);
  const uint32_t module_generation = positioning_held(m) ? pos_generation(m->snap.positioning) : 0;
  // A module generation equal to or above the saved one could not tell these settings from what
  // the module already holds. They are saved again with the module's generation as the minimum,
  // and the copy that comes back is the one sent: module 7 and saved 5 take this path.
  if (module_generation >= saved.generation) {
    orvex_cors_config again{};
    rc = orvex_cors_store_save(m->directory, &saved, module_generation, &again);
    agent_wipe(&saved, sizeof saved);
    if (rc < 0) {
      agent_wipe(&again, sizeof again);
      return rc;
    }
    saved = again;
    agent_wipe(&again, sizeof again);
    set_public(m, saved);
  }
  do {
    // Stays 0 until the acceptance, the public view and the positioning record have all agreed, so
    // a break at any step leaves the settings marked as not applied. The one-pass loop brings
    // every break to the common wipe.
    m->snap.applied_generation = 0;
    orvex_bridge_result r;
    rc = call(m, ORVEX_BRIDGE_OP_CORS_CONFIG, 0, &saved, nullptr, &r);
    if (rc == 0 && (r.code != ORVEX_BRIDGE_RESULT_CONFIG_ACCEPTED || r.value != saved.generation)) rc = -EREMOTEIO;
    agent_wipe(&r, sizeof r);
    if (rc != 0) break;
    rc = call(m, ORVEX_BRIDGE_OP_CORS_PUBLIC, 0, nullptr, nullptr, &r);
    if (rc != 0) break;
    const orvex_cors_public &v = r.public_view;
    // The module does not return the password, so only whether one is set can be compared.
    if (r.code != ORVEX_BRIDGE_RESULT_CORS_PUBLIC || v.generation != saved.generation || v.enabled != saved.enabled ||
        v.port != saved.port || v.ipv4 != saved.ipv4 || std::strcmp(v.mountpoint, saved.mountpoint) != 0 ||
        std::strcmp(v.user, saved.user) != 0 || v.password_set != (saved.password[0] != '\0' ? 1 : 0)) {
      rc = -EREMOTEIO;
      break;
    }
    rc = read_positioning(m);
    if (rc != 0) break;
    // The module must report the new generation while still stopped; starting positioning is a
    // separate request.
    if (pos_generation(m->snap.positioning) != saved.generation ||
        pos_state(m->snap.positioning) != kStateStopped) {
      rc = -EREMOTEIO;
      break;
    }
    m->snap.applied_generation = saved.generation;
    m->verified_generation = saved.generation;
  } while (false);
  agent_wipe(&saved, sizeof saved);
  return rc;
}

// Tells whether the bridge may be used: -ENODEV if the board is offline or not in mode 2, -EBUSY
// while an acquisition runs.
bool board_in_rtk_mode(module *m, int *rc) {
  sensor_board_status s{};
  *rc = sensor_board_uart_sdk_get_status(m->link, &s);
  if (*rc != 0) return false;
  if (!s.online || !s.timesync_port_mode_seen || s.timesync_port_mode != 2) {
    *rc = -ENODEV;
    return false;
  }
  if (s.acquisition_running) {
    *rc = -EBUSY;
    return false;
  }
  return true;
}

int connect_bridge(module *m) {
  reset_session(m);
  const int rc = sensor_board_uart_sdk_bridge_connect(m->link, kExchangeMs);
  if (rc == 0) {
    m->snap.connected = 1;
    // Starts the age of the last reply at the handshake, so a new session is not shown as stale
    // before its first poll.
    m->last_reply_ms = monotonic_ms();
  }
  return rc;
}

void store_result(module *m, int rc) {
  // A receiver that is not ready or a busy board may clear by itself, so those errors leave
  // automatic applying on; any other halts it.
  if (rc != 0 && rc != -EAGAIN && rc != -EBUSY) m->apply_halted = 1;
  m->snap.last_error = rc;
}

void auto_apply(module *m) {
  const uint64_t now = monotonic_ms();
  // Runs only in a connected mode 2 session with saved settings that are not yet applied, no open
  // positioning request and a fresh record. Anything else waits for a later round.
  if (m->snap.mode != 2 || !m->snap.connected || !m->snap.config_saved || m->apply_halted ||
      m->snap.applied_generation == m->snap.saved_generation || m->pending_sequence != 0 ||
      !positioning_held(m) || now - m->last_positioning_ms > kFreshMs || now < m->next_apply_ms) {
    return;
  }
  // Set before any of the work, so a round that returns early also waits a second before the next.
  m->next_apply_ms = now + kAutoApplyPeriodMs;
  const uint8_t state = pos_state(m->snap.positioning);
  if (transition(state)) return;
  const uint32_t module_generation = pos_generation(m->snap.positioning);
  // Short path after a reconnect: if these settings were verified before and the module still
  // reports their generation, comparing the public view is enough, and positioning need not be
  // stopped.
  if (m->verified_generation != 0 && m->verified_generation == m->snap.saved_generation &&
      m->verified_generation == module_generation) {
    orvex_bridge_result r;
    int rc = call(m, ORVEX_BRIDGE_OP_CORS_PUBLIC, 0, nullptr, nullptr, &r);
    if (rc == 0 && r.code == ORVEX_BRIDGE_RESULT_CORS_PUBLIC) {
      const orvex_cors_public &v = r.public_view;
      if (v.generation == m->snap.saved_generation && v.port == m->snap.port && v.ipv4 == m->snap.ipv4 &&
          v.enabled == m->snap.enabled && v.password_set == m->snap.password_set &&
          std::strcmp(v.mountpoint, m->snap.mountpoint) == 0 && std::strcmp(v.user, m->snap.user) == 0) {
        m->snap.applied_generation = m->verified_generation;
        m->snap.last_error = state == kStateFailed ? -EREMOTEIO : 0;
        return;
      }
    }
    if (rc != 0) return;  // the failure dropped the session; the next one starts over
    // The module holds something else, so the shortcut is given up and the full path below
    // decides.
    m->verified_generation = 0;
  }
  if (!receiver_ready(m)) {
    m->snap.last_error = -EAGAIN;
    return;
  }
  int rc = 0;
  if (!board_in_rtk_mode(m, &rc)) {
    store_result(m, rc);
    return;
  }
  // Settings are sent only to a stopped module. Otherwise this round just asks for a stop, and a
  // later one, after the record confirms it, comes back here to send them.
  if (state == kStateStopped) {
    rc = restore_settings(m);
  } else {
    rc = read_positioning(m);
    if (rc == 0) {
      rc = transition(pos_state(m->snap.positioning)) ? -EBUSY
                                                      : request_positioning(m, 0, 0, pos_generation(m->snap.positioning));
    } else if (rc == -EOPNOTSUPP) {
      m->apply_halted = 1;
    }
  }
  store_result(m, rc);
}

// One poll of a connected session, chosen by what is due.
void poll_once(module *m) {
  const uint64_t now = monotonic_ms();
  // While output is waiting, the record polls come up to 100 ms later: one due at 5000 ms runs
  // from 5100 ms, leaving the rounds before it to output.
  const uint64_t allowance = m->more_waiting ? kDueAllowanceMs : 0;
  orvex_bridge_result r;
  if (!m->info_unsupported && now >= m->next_positioning_poll_ms + allowance) {
    // Moved on before the exchange, so a failing poll is not repeated in the very next round.
    m->next_positioning_poll_ms = now + kPollPeriodMs;
    const int rc = read_positioning(m);
    if (rc == -EOPNOTSUPP) m->snap.last_error = -EOPNOTSUPP;
    return;
  }
  if (now >= m->next_status_poll_ms + allowance) {
    m->next_status_poll_ms = now + kPollPeriodMs;
    (void)call(m, ORVEX_BRIDGE_OP_CORS_STATUS, 0, nullptr, nullptr, &r);
    return;
  }
  if (!m->info_unsupported && !m->more_waiting && m->snap.status_held && positioning_held(m) &&
      (!m->snap.version_held[0] || !m->snap.version_held[1]) && now >= m->next_version_ms) {
    // Alternates between the two texts: toggle 0 gives 1, toggle 1 gives 2, toggle 2 gives 1
    // again. A text already held is skipped in favour of the other.
    unsigned index = m->version_toggle % 2 + 1;
    if (m->snap.version_held[index - 1]) index = index == 1 ? 2 : 1;
    m->version_toggle = index;  // the other one next time
    m->next_version_ms = now + (index == 1 ? kVersionAfterFirstMs : kVersionAfterSecondMs);
    (void)call(m, ORVEX_BRIDGE_OP_INFO, static_cast<uint8_t>(index), nullptr, nullptr, &r);
    return;
  }
  // Shares the link between the two outputs: the second one gets a turn after one poll of an idle
  // GNSS output, after 3 of an active one, or after 6 while more is waiting.
  const uint32_t needed = m->more_waiting ? 6 : 3;
  if (!m->second_unsupported && now >= m->second_next_ms && m->output_polls >= 1 &&
      (!m->output_active || m->output_polls >= needed)) {
    const int rc = call(m, ORVEX_BRIDGE_OP_POLL_SECOND, 0, nullptr, nullptr, &r);
    if (rc == -EOPNOTSUPP) {
      m->second_unsupported = true;
      return;
    }
    if (rc == 0) {
      m->second_had_data = r.code == ORVEX_BRIDGE_RESULT_SECOND_GAP ||
                           (r.code == ORVEX_BRIDGE_RESULT_SECOND_OUTPUT && r.data_length > 0);
    }
    m->output_polls = 0;
    // If it had data, the second output is due again as soon as enough GNSS polls have passed; if
    // it was empty or failed, it waits at least 100 ms.
    m->second_next_ms = monotonic_ms() + (rc == 0 && m->second_had_data ? 0 : kMaxSecondDelayMs);
    return;
  }
  (void)poll_output(m);
}

void reconnect_round(module *m) {
  const uint64_t now = monotonic_ms();
  if (now < m->next_reconnect_ms) return;
  int rc = 0;
  if (board_in_rtk_mode(m, &rc) || rc == -EBUSY) {
    rc = rc == 0 ? connect_bridge(m) : rc;
  }
  if (rc != 0) reset_session(m);
  // When connecting works but applying is halted, the error that halted it stays visible.
  if (!(rc == 0 && m->apply_halted)) m->snap.last_error = rc;
  m->next_reconnect_ms = monotonic_ms() + m->retry_ms;
  agent_log("orvex-agent: RTK reconnect rc=%d retry_ms=%u failures=%llu\n", rc, m->retry_ms,
            static_cast<unsigned long long>(m->failures));
  // Doubled only after the next attempt has been scheduled, so the longer delay takes effect one
  // round later, up to the maximum. A successful connect does not reset it; on_success does that
  // once the session proves healthy.
  if (rc != 0) m->retry_ms = m->retry_ms * 2 > ORVEX_RTK_RETRY_MAX_MS ? ORVEX_RTK_RETRY_MAX_MS : m->retry_ms * 2;
}

void *worker(void *arg) {
  auto *m = static_cast<module *>(arg);
  while (!m->stop.load()) {
    // Held for one round and released before the sleep, which gives waiting public calls their
    // chance.
    pthread_mutex_lock(&m->mutex);
    if (!m->snap.connected) {
      // Outside mode 2 the worker leaves the link alone, which is also its state after creation,
      // when the mode is 0.
      if (m->snap.mode == 2) reconnect_round(m);
      const bool connected = m->snap.connected != 0;
      pthread_mutex_unlock(&m->mutex);
      if (!connected) sleep_us(30000);
      continue;
    }
    poll_once(m);
    // The module accepted the request but no record settled it in time. Giving up here unblocks
    // auto_apply's pending check but halts it.
    if (m->pending_sequence != 0 && monotonic_ms() > m->positioning_deadline_ms) {
      m->pending_sequence = 0;
      m->snap.last_error = -ETIMEDOUT;
      m->apply_halted = 1;
    }
    auto_apply(m);
    pthread_mutex_unlock(&m->mutex);
    sleep_us(100);
  }
  return nullptr;
}

uint32_t age(uint64_t now, uint64_t then) {
  // A time never set, one ahead of now or one too old for the 32-bit result counts as unknown
  // instead of wrapping to a small age.
  if (then == 0 || now < then || now - then > 0xFFFFFFFEull) return ORVEX_RTK_AGE_UNKNOWN;
  return static_cast<uint32_t>(now - then);
}

int set_mode_locked(module *m, uint32_t mode) {
  sensor_board_status s{};
  int rc = sensor_board_uart_sdk_get_status(m->link, &s);
  if (rc != 0) return rc;
  if (s.acquisition_running) return -EBUSY;
  const uint64_t now = monotonic_ms();
  // An explicit mode request starts afresh: the halt is lifted and the delay returns to its
  // minimum.
  m->apply_halted = 0;
  m->retry_ms = ORVEX_RTK_RETRY_MIN_MS;
  m->next_apply_ms = 0;
  m->next_reconnect_ms = now + ORVEX_RTK_RETRY_MIN_MS;
  const bool board_rtk = s.timesync_port_mode_seen && s.timesync_port_mode == 2;
  // Already in the wanted mode: the session is kept, and the settings are sent only if they are
  // not applied. A failure there shows in last_error, while the call still returns 0.
  if (mode == 2 && m->snap.connected && board_rtk) {
    if (m->snap.config_saved && m->snap.applied_generation != m->snap.saved_generation) {
      rc = confirm_stop(m);
      if (rc == 0) rc = restore_settings(m);
      store_result(m, rc);
    }
    return 0;
  }
  // Positioning is stopped and the bridge closed before the port leaves mode 2, connecting first
  // if need be. If any step fails, the mode stays as it was and the error is returned.
  if (mode != 2 && (m->snap.mode == 2 || board_rtk)) {
    rc = m->snap.connected ? 0 : connect_bridge(m);
    if (rc == 0) rc = confirm_stop(m);
    if (rc == 0) rc = sensor_board_uart_sdk_bridge_disconnect(m->link, kExchangeMs);
    if (rc != 0) {
      m->snap.last_error = rc;
      return rc;
    }
  }
  rc = sensor_board_uart_sdk_set_timesync_port_mode(m->link, mode, kModeSetMs);
  if (rc != 0) return rc;
  m->snap.mode = mode;
  reset_session(m);
  if (mode == 2) {
    rc = connect_bridge(m);
    if (rc == 0) rc = confirm_stop(m);
    if (rc == 0) rc = restore_settings(m);
    // The port has switched by now, so trouble with the session or the settings goes to last_error
    // and not to the return value.
    store_result(m, rc);
  } else {
    m->snap.last_error = 0;
  }
  return 0;
}

}  // namespace

int orvex_rtk_module_create(sensor_board_uart_sdk *link, const char *directory, orvex_rtk_module **out) {
  if (link == nullptr || directory == nullptr || out == nullptr || directory[0] != '/' ||
      std::strlen(directory) > ORVEX_RTK_PATH_MAX) {
    return -EINVAL;
  }
  // The parentheses zero the members, which the code relies on: mode 0, no session, and times of 0
  // meaning never.
  auto *m = new (std::nothrow) orvex_rtk_module();
  if (m == nullptr) return -ENOMEM;
  m->link = link;
  std::memcpy(m->directory, directory, std::strlen(directory) + 1);
  m->retry_ms = ORVEX_RTK_RETRY_MIN_MS;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    delete m;
    return -ENOMEM;
  }
  // A missing or unreadable store does not prevent creation; it only shows as last_error.
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) {
    m->snap.last_error = -errno;
  } else {
    orvex_cors_config saved{};
    const int rc = orvex_cors_store_load(directory, &saved);
    if (rc == 0) {
      set_public(m, saved);
    } else if (rc != -ENOENT) {
      m->snap.last_error = rc;
    }
    agent_wipe(&saved, sizeof saved);
  }
  // Started last, because the worker uses the fields above as soon as it runs.
  const int rc = pthread_create(&m->thread, nullptr, worker, m);
  if (rc != 0) {
    pthread_mutex_destroy(&m->mutex);
    delete m;
    return -rc;
  }
  m->thread_started = true;
  *out = m;
  return 0;
}

void orvex_rtk_module_destroy(orvex_rtk_module *m) {
  if (m == nullptr) return;
  m->stop.store(true);
  // The worker finishes its current round first, which can include link exchanges. No other call
  // may still be using the module, since its mutex and memory go next.
  if (m->thread_started) pthread_join(m->thread, nullptr);
  pthread_mutex_destroy(&m->mutex);
  delete m;
}

void orvex_rtk_module_set_raw_sink(orvex_rtk_module *m, orvex_rtk_raw_sink fn, void *context) {
  if (m == nullptr) return;
  // Since callbacks run under this mutex, the old one is neither running nor called again once
  // this returns.
  pthread_mutex_lock(&m->mutex);
  m->sink = fn;
  m->sink_context = context;
  pthread_mutex_unlock(&m->mutex);
}

int orvex_rtk_module_get(orvex_rtk_module *m, orvex_rtk_snapshot *out) {
  if (m == nullptr || out == nullptr) return -EINVAL;
  pthread_mutex_lock(&m->mutex);
  *out = m->snap;
  const uint64_t now = monotonic_ms();
  out->reply_age_ms = age(now, m->last_reply_ms);
  out->status_age_ms = age(now, m->last_status_ms);
  const uint32_t positioning_age = age(now, m->last_positioning_ms);
  pthread_mutex_unlock(&m->mutex);
  // Staleness is applied to the copy only. A long round can leave the data old while the worker
  // still counts itself connected.
  if (out->reply_age_ms > kFreshMs) {
    out->connected = 0;
    out->positioning_valid = 0;
  }
  if (positioning_age > kFreshMs) out->positioning_valid = 0;
  if (out->status_age_ms > kFreshMs) out->status_held = 0;
  if (!out->connected) {
    out->version_held[0] = out->version_held[1] = 0;
    std::memset(out->version, 0, sizeof out->version);
  }
  // With no other error to report, a receiver that is not ready is shown as -EAGAIN; the stored
  // error is untouched.
  if (out->connected && out->last_error == 0 && out->positioning_valid &&
      (pos_flags(out->positioning) & kFlagReceiverReady) == 0) {
    out->last_error = -EAGAIN;
  }
  return 0;
}

int orvex_rtk_module_set_mode(orvex_rtk_module *m, uint32_t mode) {
  if (m == nullptr || mode > 2) return -EINVAL;
  pthread_mutex_lock(&m->mutex);
  const int rc = set_mode_locked(m, mode);
  pthread_mutex_unlock(&m->mutex);
  return rc;
}

int orvex_rtk_module_startup_mode(orvex_rtk_module *m, uint32_t saved_mode, uint32_t timeout_ms, uint32_t *out_mode) {
  if (m == nullptr || out_mode == nullptr || saved_mode > 2 || timeout_ms < 1 || timeout_ms > 30000) return -EINVAL;
  uint32_t mode = saved_mode;
  // Saved mode 1 is used without asking the board. For 0 and 2 the board's boot status decides: 1
  // gives mode 0, 2 gives mode 2, and 3 takes the mode the board reports now.
  if (saved_mode != 1) {
    const uint64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
      if (m->stop.load()) return -ECANCELED;
      int32_t boot[2] = {0, 0};
      const int rc = sensor_board_uart_sdk_get_timesync_boot_status(m->link, boot);
      // A board that cannot report a boot status gets the saved mode.
      if (rc == -EOPNOTSUPP) break;
      if (rc == 0 && boot[0] != 0) {
        if (boot[0] == 1) {
          mode = 0;
        } else if (boot[0] == 2) {
          mode = 2;
        } else if (boot[0] == 3) {
          sensor_board_status s{};
          if (sensor_board_uart_sdk_get_status(m->link, &s) != 0 || !s.online || !s.timesync_port_mode_seen) {
            return -ENODATA;
          }
          mode = s.timesync_port_mode;
        } else {
          return -EPROTO;
        }
        break;
      }
      // 0 in boot[0] or -ENODATA means no answer yet, so the question is repeated every 20 ms
      // until the deadline.
      if (rc != 0 && rc != -ENODATA) return rc;
      if (monotonic_ms() >= deadline) return -ETIMEDOUT;
      sleep_us(20000);
    }
  }
  *out_mode = mode;
  return orvex_rtk_module_set_mode(m, mode);
}

int orvex_rtk_module_configure(orvex_rtk_module *m, const orvex_cors_config *settings) {
  if (m == nullptr || settings == nullptr) return -EINVAL;
  {
    orvex_cors_config probe = *settings;
    // The real generation is assigned on saving. The probe gets 1 and is encoded only to find out
    // whether the settings can be sent, before anything is stored.
    probe.generation = 1;
    uint8_t wire[ORVEX_CORS_WIRE_MAX];
    size_t length = 0;
    const int ok = orvex_cors_encode_config(&probe, wire, sizeof wire, &length);
    agent_wipe(&probe, sizeof probe);
    agent_wipe(wire, sizeof wire);
    if (!ok) return -EINVAL;
  }
  pthread_mutex_lock(&m->mutex);
  // The module's current generation is the lower bound, so that the new settings can be told from
  // those it already holds.
  const uint32_t minimum = positioning_held(m) ? pos_generation(m->snap.positioning) : 0;
  orvex_cors_config saved{};
  const int rc = orvex_cors_store_save(m->directory, settings, minimum, &saved);
  // A value of 0 or more is success and goes back to the caller unchanged.
  if (rc >= 0) {
    set_public(m, saved);
    m->snap.applied_generation = 0;
    m->verified_generation = 0;
    m->apply_halted = 0;
    m->next_apply_ms = 0;
    // Tries at once instead of waiting for the worker. If the conditions do not hold yet, the
    // worker's own rounds take it up later.
    auto_apply(m);
  }
  agent_wipe(&saved, sizeof saved);
  pthread_mutex_unlock(&m->mutex);
  return rc;
}

int orvex_rtk_module_positioning(orvex_rtk_module *m, uint8_t enable, uint8_t allow, uint32_t generation) {
  if (m == nullptr) return -EINVAL;
  pthread_mutex_lock(&m->mutex);
  const int rc = m->snap.connected ? request_positioning(m, enable, allow, generation) : -ENOTCONN;
  // Replaces the earlier error even on success, when it becomes 0; the outcome itself arrives
  // later through store_positioning.
  m->snap.last_error = rc;
  pthread_mutex_unlock(&m->mutex);
  return rc;
}
