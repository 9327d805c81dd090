// Camera profile cache getters, the CPQ1 profile query and the manual
// exposure-rows exchange.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_command_util.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "base/agent_log.h"

namespace {

// Link running, online and its last heartbeat within the time-out. With the
// state mutex held; an unusable link invalidates the profile cache.
bool link_fresh_locked(sensor_board_uart_sdk *sdk) {
  const sensor_board_status *st = &sdk->status;
  // The test that now is not before the last heartbeat must come before the subtraction: both are
  // unsigned, so a later heartbeat stamp would wrap to a huge age.
  const uint64_t now = sensor_board_monotonic_ms();
  const bool fresh = (sdk->running.load() != 0) && st->online && st->last_heartbeat_ms != 0 &&
                     now >= st->last_heartbeat_ms &&
                     now - st->last_heartbeat_ms <= sdk->heartbeat_timeout_ms;
  // Clearing the mask outlasts the stale period. When heartbeats resume, the getters still answer
  // -ENODATA until a camera's bit is set again.
  if (!fresh) sdk->profile_valid_mask = 0;
  return fresh;
}

// Readiness of the manual-rows exchange; the policy it must use goes to
// `policy`. State mutex held.
int manual_rows_ready_locked(sensor_board_uart_sdk *sdk, unsigned *policy) {
  if (!link_fresh_locked(sdk)) return -ENODATA;
  if (sdk->profile_valid_mask != 0x0F) return -ENODATA;
  // The wait loop repeats this check, so an acquisition that starts during an exchange ends it
  // with -EBUSY.
  if (sdk->status.acquisition_running) return -EBUSY;
  const sensor_board_camera_profile *p = sdk->profiles;
  // All four cameras must pass, whichever one is addressed. Bit 7 of the flags is masked out of
  // the comparison and must instead agree across the cameras, because it picks the policy: flags
  // 0xD3 give 0x53 after masking and policy 2, while 0x53 gives policy 1.
  for (unsigned c = 0; c < 4; ++c) {
    if (p[c].kind != SENSOR_BOARD_PROFILE_RAW12 || (p[c].flags & 0x7F) != 0x53 || p[c].source_bits != 12 ||
        (p[c].stored_bits != 12 && p[c].stored_bits != 16) || p[c].width != 5120 || p[c].height != 3072 ||
        p[c].rate_mfps != 2000 || p[c].descriptor_version == 4 || (p[c].flags & 0x80) != (p[0].flags & 0x80))
      return -EOPNOTSUPP;
  }
  *policy = (p[0].flags & 0x80) ? 2 : 1;
  return 0;
}

// Set and query share this path: arm the reply slot, send one command, then poll until the slot is
// filled, the board state changes or time runs out. It takes the command mutex first and the state
// mutex inside it, for short stretches only.
int manual_rows_transaction(sensor_board_uart_sdk *sdk, unsigned camera, bool set, uint32_t rows,
                            uint32_t timeout_ms, sensor_board_manual_rows_result *out) {
  if (!sdk || !out || timeout_ms < 1 || timeout_ms > 5000) return -EINVAL;
  char line[24];
  // This line is never sent. Formatting it with sequence 1 lets arguments the formatter refuses
  // fail before a lock is taken or a sequence number is used up.
  int n = sensor_board_manual_rows_command(line, sizeof line, 1, camera, set, rows);
  if (n < 0) return n;
  int rc = sensor_board_commands_attach(sdk);
  if (rc) return rc;

  // Held until return, so the single reply slot serves one exchange at a time even while the state
  // mutex is released for sending and sleeping.
  agent_lock cmd(&sdk->command_mutex);
  unsigned policy = 1;
  uint16_t sequence = 0;
  uint64_t cps[4];
  uint32_t ack = 0, firmware = 0;
  sensor_board_manual_rows_slot *slot = nullptr;
  {
    agent_lock g(&sdk->state_mutex);
    rc = manual_rows_ready_locked(sdk, &policy);
    if (rc) return rc;
    slot = sensor_board_manual_rows_slot_locked(sdk);
    if (!slot) return -ENODATA;
    // The counter stops instead of wrapping, so an old number is not reused: 0xFFFE still yields
    // sequence 0xFFFF, and the next call gets -EOVERFLOW.
    if (slot->request_counter == 0xFFFF) return -EOVERFLOW;
    sequence = ++slot->request_counter;
    // The slot is armed before the command goes out, so a quick reply finds it ready; clearing the
    // ready flag drops any earlier reply.
    slot->active = 1;
    slot->ready = 0;
    slot->policy = static_cast<uint8_t>(policy);
    slot->camera = static_cast<uint8_t>(camera);
    slot->sequence = sequence;
    // Baseline for the wait loop, taken under the same lock as the readiness check so that no
    // change can slip in between.
    std::memcpy(cps, sdk->profile_receive_counters, sizeof cps);
    ack = sdk->status.command_ack_counter;
    firmware = sdk->status.firmware_version;
  }
  // Takes the state mutex itself, so call it only after the guarded blocks have ended.
  auto unregister = [&] {
    agent_lock g(&sdk->state_mutex);
    slot->active = 0;
    slot->ready = 0;
  };

  n = sensor_board_manual_policy_command(policy, line, sizeof line, sequence, camera, set, rows);
  rc = n < 0 ? n : sensor_board_write_result(sensor_board_uart_sdk_send_control_unlocked(sdk, line, static_cast<size_t>(n)), static_cast<size_t>(n));
  if (rc) {
    unregister();
    return rc;
  }

  // The time-out starts after the write, so waiting for the command mutex and sending are not
  // counted in it.
  const uint64_t deadline = sensor_board_monotonic_ms() + timeout_ms;
  // This result also stands when the loop ends because the link stopped running.
  rc = -ETIMEDOUT;
  while ((sdk->running.load() != 0) && sensor_board_monotonic_ms() < deadline) {
    {
      agent_lock g(&sdk->state_mutex);
      unsigned now_policy = 0;
      int r = manual_rows_ready_locked(sdk, &now_policy);
      if (r) {
        rc = r;
        break;
      }
      // Anything that says the board restarted or changed its cameras voids
      // the exchange.
      if (now_policy != policy || std::memcmp(cps, sdk->profile_receive_counters, sizeof cps) != 0 ||
          sdk->status.command_ack_counter != ack ||
          sdk->status.firmware_version != firmware) {
        rc = -ECANCELED;
        break;
      }
      // Tested after the change checks, so a reply that is present together with a board change is
      // discarded. A reply that does not match ends the exchange with the matcher's error, and the
      // output is left untouched.
      if (slot->ready) {
        rc = sensor_board_manual_policy_match(policy, &slot->reply, sequence, camera, set, rows);
        if (rc == 0) *out = slot->reply.r;
        break;
      }
    }
    // Sleeps with the state mutex released, so the reply and status can be updated between polls.
    sensor_board_sleep_ms(1);
  }
  unregister();
  return rc;
}

}  // namespace

int sensor_board_uart_sdk_get_camera_profile(sensor_board_uart_sdk *sdk, unsigned camera,
                                             sensor_board_camera_profile *out) {
  if (!sdk || !out || camera > 3) return -EINVAL;
  // Every attach error is reported as -ENODATA here, whereas the query below passes the original
  // code on.
  if (sensor_board_commands_attach(sdk) != 0) return -ENODATA;
  agent_lock g(&sdk->state_mutex);
  if (!link_fresh_locked(sdk)) return -ENODATA;
  if (!(sdk->profile_valid_mask & (1u << camera))) return -ENODATA;
  *out = sdk->profiles[camera];
  return 0;
}

int sensor_board_uart_sdk_get_camera_profiles(sensor_board_uart_sdk *sdk, sensor_board_camera_profile out[4]) {
  if (!sdk || !out) return -EINVAL;
  if (sensor_board_commands_attach(sdk) != 0) return -ENODATA;
  agent_lock g(&sdk->state_mutex);
  if (!link_fresh_locked(sdk)) return -ENODATA;
  // All or nothing: one missing profile fails the call. The copy is made under a single lock, so
  // the four entries belong to the same moment.
  if (sdk->profile_valid_mask != 0x0F) return -ENODATA;
  for (unsigned c = 0; c < 4; ++c) out[c] = sdk->profiles[c];
  return 0;
}

// Asks the board for a new profile instead of trusting the cache. Unlike the getters, it does not
// require a recent heartbeat, only a running link.
int sensor_board_uart_sdk_query_camera_profile(sensor_board_uart_sdk *sdk, unsigned camera,
                                               uint32_t timeout_ms, sensor_board_camera_profile *out) {
  if (!sdk || !out || timeout_ms < 1 || timeout_ms > 5000 || camera > 3) return -EINVAL;
  if (!(sdk->running.load() != 0)) return -ENOTCONN;
  int rc = sensor_board_commands_attach(sdk);
  if (rc) return rc;
  agent_lock cmd(&sdk->command_mutex);
  uint64_t before = 0;
  {
    agent_lock g(&sdk->state_mutex);
    before = sdk->profile_receive_counters[camera];
    // Dropping the bit keeps the old profile from passing as the answer. After a failed query it
    // stays clear until a profile is accepted, so the getters and the manual-rows exchange report
    // -ENODATA meanwhile.
    sdk->profile_valid_mask &= static_cast<uint8_t>(~(1u << camera));
  }
  agent_log("sensor-board-sdk: CPQ request camera=%u\n", camera);
  char line[8];
  int n = sensor_board_format_profile_query(line, sizeof line, camera);
  long written = sensor_board_uart_sdk_send_control_unlocked(sdk, line, static_cast<size_t>(n));
  rc = sensor_board_write_result(written, static_cast<size_t>(n));
  if (rc == 0) {
    rc = -ETIMEDOUT;
    const uint64_t deadline = sensor_board_monotonic_ms() + timeout_ms;
    while ((sdk->running.load() != 0) && sensor_board_monotonic_ms() < deadline) {
      {
        // Success needs both a changed counter and a valid bit; a changed counter alone keeps the
        // loop waiting.
        agent_lock g(&sdk->state_mutex);
        if (sdk->profile_receive_counters[camera] != before &&
            (sdk->profile_valid_mask & (1u << camera))) {
          *out = sdk->profiles[camera];
          return 0;
        }
      }
      sensor_board_sleep_ms(1);
    }
  }
  // Reached only on failure, from a bad write or a time-out. The state is copied under the lock
  // and logged after its release.
  sensor_board_status st{};
  uint64_t now_counter = 0;
  {
    agent_lock g(&sdk->state_mutex);
    now_counter = sdk->profile_receive_counters[camera];
    st = sdk->status;
  }
  agent_log(
               "sensor-board-sdk: CPQ camera=%u rc=%d written=%zd generation=%llu->%llu heartbeat=%llu "
               "parse_errors=%llu online=%u running=%u\n",
               camera, rc, written, static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(now_counter), static_cast<unsigned long long>(st.heartbeat_count),
               static_cast<unsigned long long>(st.protocol_errors), static_cast<unsigned>(st.online),
               (sdk->running.load() != 0) ? 1u : 0u);
  return rc;
}

int sensor_board_uart_sdk_set_camera_exposure_rows(sensor_board_uart_sdk *sdk, unsigned camera,
                                                   uint32_t rows, uint32_t timeout_ms,
                                                   sensor_board_manual_rows_result *out) {
  return manual_rows_transaction(sdk, camera, true, rows, timeout_ms, out);
}

int sensor_board_uart_sdk_query_camera_exposure_rows(sensor_board_uart_sdk *sdk, unsigned camera,
                                                     uint32_t timeout_ms,
                                                     sensor_board_manual_rows_result *out) {
  // The zero is only a filler for the rows argument, since a query sets nothing.
  return manual_rows_transaction(sdk, camera, false, 0, timeout_ms, out);
}
