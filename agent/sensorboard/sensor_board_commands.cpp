/*
 * Sends command lines to the board and learns their outcome from its heartbeats rather than from a
 * direct reply. Public calls check arguments, take the link's command mutex (one variant expects
 * the caller to hold it) and pass a line builder down to the retry loop, which runs single
 * attempts against an absolute monotonic deadline. An attempt samples the heartbeat and
 * acknowledgement counters, writes the line, then judges the first newer heartbeat. The plain
 * acquisition switch skips all this and only writes. The state mutex is taken just for short
 * accesses, never across a wait.
 */
#include "sensorboard/sensor_board_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sensorboard/agent_time.h"
#include "sensorboard/sensor_board_command_util.h"
#include "sensorboard/sensor_board_link_internal.h"

namespace {

std::mutex g_timing_mutex;
sensor_board_command_timing g_timing;

// The limit itself counts as too old, so 0x00040001 is the first version accepted. The resulting
// -EPROTONOSUPPORT is final: the retry loop repeats nothing but -EAGAIN.
bool firmware_too_old(const sensor_board_status &st) {
  return st.firmware_version <= SENSOR_BOARD_MIN_ACK_FIRMWARE;
}

// Formats the line right before it is written, after the heartbeat wait, so
// that time-dependent lines carry values computed at the moment of sending.
using line_builder = int (*)(char *buf, size_t size, void *ctx);

// One attempt of an acknowledged command. `expect` is -1 for no state check,
// else the `acquisition_running` value the acknowledging heartbeat must show.
int send_ascii_command_once_locked(sensor_board_uart_sdk *sdk, line_builder build, void *ctx,
                                   int expect, bool boot_allowed, uint64_t deadline_ms) {
  // One copy serves the whole attempt, so replacing the timing meanwhile affects later attempts
  // only.
  const sensor_board_command_timing t = sensor_board_command_timing_get();
  char line[160];
  sensor_board_status st{};

  if (boot_allowed) {
    // Before the first heartbeat there is nothing to compare against: the
    // line goes out at once and the first heartbeat tells the outcome.
    int rc = 0;
    bool boot = false;
    {
      // The zero check and the write share one hold of the state mutex, so a status update made
      // under that mutex cannot slip between them. The builder runs inside this lock and therefore
      // must not take it.
      agent_lock g(&sdk->state_mutex);
      if (sdk->status.heartbeat_count == 0) {
        boot = true;
        int n = build(line, sizeof line, ctx);
        if (n < 0) return n;
        rc = sensor_board_write_result(sensor_board_uart_sdk_send_control_unlocked(sdk, line, static_cast<size_t>(n)), static_cast<size_t>(n));
      }
    }
    if (boot) {
      if (rc) return rc;
      // No acknowledgement count is compared here and `expect` is ignored: success means the first
      // heartbeat shows acquisition stopped. That makes `boot_allowed` fit only for the off
      // command. After -EAGAIN a heartbeat exists, so the next attempt takes the counted path
      // below.
      for (;;) {
        if (sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.heartbeat_count > 0) {
          if (firmware_too_old(st)) return -EPROTONOSUPPORT;
          return st.acquisition_running == 0 ? 0 : -EAGAIN;
        }
        if (sensor_board_monotonic_ms() >= deadline_ms) return -ETIMEDOUT;
        sensor_board_sleep_ms(t.status_poll_ms);
      }
    }
  }

  for (;;) {
    // The link must also be online, since counters from a stale status would be a poor baseline
    // for the comparison below.
    if (sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.heartbeat_count > 0 && st.online) break;
    if (sensor_board_monotonic_ms() >= deadline_ms) return -ETIMEDOUT;
    sensor_board_sleep_ms(t.status_poll_ms);
  }
  if (firmware_too_old(st)) return -EPROTONOSUPPORT;
  // Both baselines come from the same status copy and are taken before the write; sampled
  // afterwards, they could already include this command's acknowledgement.
  const uint64_t base_count = st.heartbeat_count;
  const uint32_t base_ack = st.command_ack_counter;

  int n = build(line, sizeof line, ctx);
  if (n < 0) return n;
  int rc = sensor_board_write_result(sensor_board_uart_sdk_send_control_unlocked(sdk, line, static_cast<size_t>(n)), static_cast<size_t>(n));
  if (rc) return rc;

  for (;;) {
    // With a baseline of heartbeat 40 and acknowledgement 7, heartbeat 41 with 8 succeeds, while 7
    // or 9 gives -EAGAIN. A heartbeat that does not yet count the line also causes a resend, so
    // the board can receive the same command more than once.
    if (sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.heartbeat_count > base_count) {
      if (firmware_too_old(st)) return -EPROTONOSUPPORT;
      if (st.command_ack_counter != base_ack + 1) return -EAGAIN;
      if (expect < 0) return 0;
      return st.acquisition_running == static_cast<uint8_t>(expect) ? 0 : -EAGAIN;
    }
    // Checked after the status, so an outcome that is already there wins over an expired deadline.
    if (sensor_board_monotonic_ms() >= deadline_ms) return -ETIMEDOUT;
    sensor_board_sleep_ms(t.status_poll_ms);
  }
}

// Repeats unacknowledged attempts every retry delay until the budget ends.
int send_ascii_command_locked(sensor_board_uart_sdk *sdk, line_builder build, void *ctx, int expect,
                              bool boot_allowed, uint64_t deadline_ms) {
  const uint32_t retry = sensor_board_command_timing_get().retry_delay_ms;
  for (;;) {
    int rc = send_ascii_command_once_locked(sdk, build, ctx, expect, boot_allowed, deadline_ms);
    if (rc != -EAGAIN) return rc;
    if (sensor_board_monotonic_ms() >= deadline_ms) return -ETIMEDOUT;
    sensor_board_sleep_ms(retry);
    // The second check keeps a new attempt from starting after the sleep has used up the budget:
    // with 2500 ms and a failure at 2450, the 100 ms delay ends in -ETIMEDOUT without another
    // write.
    if (sensor_board_monotonic_ms() >= deadline_ms) return -ETIMEDOUT;
  }
}

// Borrows the caller's text, which must stay valid until the send returns, because every retry
// copies it again.
struct fixed_line {
  const char *text;
  size_t len;
};

int copy_fixed_line(char *buf, size_t size, void *ctx) {
  auto *l = static_cast<fixed_line *>(ctx);
  if (l->len + 1 > size) return -EINVAL;
  std::memcpy(buf, l->text, l->len);
  buf[l->len] = 0;
  return static_cast<int>(l->len);
}

// The budget becomes one absolute deadline here, shared by all retries. Callers already hold the
// command mutex, so time spent waiting for it is not counted.
int send_fixed_locked(sensor_board_uart_sdk *sdk, const char *text, size_t len, int expect,
                      bool boot_allowed, uint32_t budget_ms) {
  fixed_line l{text, len};
  return send_ascii_command_locked(sdk, copy_fixed_line, &l, expect, boot_allowed, sensor_board_monotonic_ms() + budget_ms);
}

// Only switching off may go out before the first heartbeat; switching on waits for one, then needs
// both the acknowledgement and a running flag of 1.
int acquisition_locked(sensor_board_uart_sdk *sdk, bool enable, uint32_t budget_ms) {
  char line[8];
  int n = sensor_board_format_run(line, sizeof line, enable);
  if (n < 0) return n;
  return send_fixed_locked(sdk, line, static_cast<size_t>(n), enable ? 1 : 0, !enable, budget_ms);
}

// Host UTC: the line's target and delay depend on the moment it is sent.
struct utc_ctx {
  sensor_board_uart_sdk *sdk;
  int64_t correction_us;
};

// Widening the seconds to 64 bits first keeps the product from overflowing a 32-bit time type.
// Nanoseconds are truncated: 1 s and 2999 ns give 1000002.
int realtime_us(int64_t *out) {
  struct timespec ts{};
  if (agent_clock_gettime(CLOCK_REALTIME, &ts) != 0) return errno ? -errno : -EIO;
  *out = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return 0;
}

// Runs again for each attempt, so a retry carries a fresh target and delay instead of the first
// attempt's. An error from the clock or the plan ends the attempt before anything is written.
int build_utc_line(char *buf, size_t size, void *ctx) {
  auto *u = static_cast<utc_ctx *>(ctx);
  int64_t now_us = 0;
  int rc = realtime_us(&now_us);
  if (rc) return rc;
  uint64_t target = 0;
  uint32_t delay = 0;
  rc = sensor_board_host_utc_plan(now_us, u->correction_us, u->sdk->control_baud, &target, &delay);
  if (rc) return rc;
  return sensor_board_format_host_utc(buf, size, target, delay);
}

}  // namespace

void sensor_board_command_timing_set(const sensor_board_command_timing *timing) {
  std::lock_guard<std::mutex> g(g_timing_mutex);
  // Null assigns a value-initialized struct, which brings back the member defaults.
  g_timing = timing ? *timing : sensor_board_command_timing{};
}

sensor_board_command_timing sensor_board_command_timing_get() {
  std::lock_guard<std::mutex> g(g_timing_mutex);
  return g_timing;
}

// Takes no lock itself; the caller's hold of the command mutex must last for the whole call,
// including the heartbeat waits.
int sensor_board_set_acquisition_enabled_confirmed_locked(sensor_board_uart_sdk *sdk, int enable,
                                                          uint32_t timeout_ms) {
  if (!sdk || timeout_ms == 0) return -EINVAL;
  return acquisition_locked(sdk, enable != 0, timeout_ms);
}

int sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sensor_board_uart_sdk *sdk, int enable,
                                                            uint32_t timeout_ms) {
  if (!sdk || timeout_ms == 0) return -EINVAL;
  // Held until the outcome is known because the acknowledgement is a bare counter: two accepted
  // commands between heartbeats would move it by two, and neither sender would see its expected
  // step of one.
  agent_lock cmd(&sdk->command_mutex);
  return acquisition_locked(sdk, enable != 0, timeout_ms);
}

int sensor_board_uart_sdk_set_acquisition_enabled(sensor_board_uart_sdk *sdk, int enable) {
  if (!sdk) return -EINVAL;
  char line[8];
  int n = sensor_board_format_run(line, sizeof line, enable != 0);
  if (n < 0) return n;
  // A result of 0 means only that the whole line was written, not that the board accepted it.
  return sensor_board_write_result(sensor_board_uart_sdk_send(sdk, line, static_cast<size_t>(n)), static_cast<size_t>(n));
}

int sensor_board_uart_sdk_set_acquisition_rates(sensor_board_uart_sdk *sdk, uint32_t camera_fps,
                                                uint32_t imu_hz) {
  if (!sdk) return -EINVAL;
  char line[16];
  // Formatting before locking lets bad arguments fail at once, without waiting for a command in
  // progress.
  int n = sensor_board_format_rates(line, sizeof line, camera_fps, imu_hz);
  if (n < 0) return n;
  agent_lock cmd(&sdk->command_mutex);
  return send_fixed_locked(sdk, line, static_cast<size_t>(n), -1, false,
                           sensor_board_command_timing_get().command_budget_ms);
}

int sensor_board_uart_sdk_reconfigure_acquisition(sensor_board_uart_sdk *sdk, uint32_t camera_fps,
                                                  uint32_t imu_hz) {
  if (!sdk) return -EINVAL;
  char line[16];
  int n = sensor_board_format_rates(line, sizeof line, camera_fps, imu_hz);
  if (n < 0) return n;
  const uint32_t budget = sensor_board_command_timing_get().command_budget_ms;
  agent_lock cmd(&sdk->command_mutex);
  // Each of the three steps gets its own full budget, so the default 2500 ms allows about 7.5 s in
  // total. A failed step ends the sequence, so an error from the rates step leaves acquisition
  // off. Success leaves it on, even if it was off before.
  int rc = acquisition_locked(sdk, false, budget);
  if (rc) return rc;
  rc = send_fixed_locked(sdk, line, static_cast<size_t>(n), -1, false, budget);
  if (rc) return rc;
  return acquisition_locked(sdk, true, budget);
}

int sensor_board_uart_sdk_set_gnss_uart_baud(sensor_board_uart_sdk *sdk, uint32_t baud,
                                             uint32_t timeout_ms) {
  if (!sdk || timeout_ms == 0) return -EINVAL;
  char line[16];
  int n = sensor_board_format_gnss_baud(line, sizeof line, baud);
  if (n < 0) return n;
  agent_lock cmd(&sdk->command_mutex);
  return send_fixed_locked(sdk, line, static_cast<size_t>(n), -1, false, timeout_ms);
}

int sensor_board_uart_sdk_set_timesync_port_mode(sensor_board_uart_sdk *sdk, uint32_t mode,
                                                 uint32_t timeout_ms) {
  if (!sdk || timeout_ms == 0) return -EINVAL;
  char line[8];
  int n = sensor_board_format_timesync_mode(line, sizeof line, mode);
  if (n < 0) return n;
  // Starts before the mutex is taken, so waiting for another command uses up this timeout, as do
  // the retries and the final poll.
  const uint64_t start = sensor_board_monotonic_ms();
  const uint64_t deadline = start + timeout_ms;
  agent_lock cmd(&sdk->command_mutex);
  sensor_board_status st{};
  int rc = sensor_board_uart_sdk_get_status(sdk, &st);
  if (rc) return rc;
  // Tested under the command mutex, so no other command that takes it can start acquisition
  // between this check and the send.
  if (st.acquisition_running) return -EBUSY;
  {
    agent_lock g(&sdk->state_mutex);
    // Forgets any earlier mode report; otherwise the last loop could accept a value recorded
    // before this command was sent.
    sdk->status.timesync_port_mode_seen = 0;
  }
  fixed_line l{line, static_cast<size_t>(n)};
  rc = send_ascii_command_locked(sdk, copy_fixed_line, &l, -1, false, deadline);
  if (rc) return rc;
  const uint32_t poll = sensor_board_command_timing_get().status_poll_ms;
  // An acknowledgement shows only that the line was accepted, so success also waits for a reported
  // mode equal to the request. A different mode is not an error and polling goes on until the
  // deadline.
  for (;;) {
    if (sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online && st.timesync_port_mode_seen &&
        st.timesync_port_mode == mode)
      return 0;
    if (sensor_board_monotonic_ms() >= deadline) return -ETIMEDOUT;
    sensor_board_sleep_ms(poll);
  }
}

int sensor_board_uart_sdk_schedule_host_utc(sensor_board_uart_sdk *sdk, int64_t correction_us,
                                            uint32_t timeout_ms) {
  if (!sdk || timeout_ms == 0 || sdk->control_baud <= 0) return -EINVAL;
  utc_ctx u{sdk, correction_us};
  agent_lock cmd(&sdk->command_mutex);
  // Passes the builder rather than a finished line, unlike the fixed commands, because the text
  // depends on the time of sending.
  return send_ascii_command_locked(sdk, build_utc_line, &u, -1, false, sensor_board_monotonic_ms() + timeout_ms);
}

int sensor_board_uart_sdk_set_camera_exposure_config(sensor_board_uart_sdk *sdk,
                                                     const camera_exposure_config *config) {
  if (!sdk || !config) return -EINVAL;
  // Exactly the 117-byte line plus its NUL. The configuration is read only while formatting, so
  // all retries send the same text.
  char line[SENSOR_BOARD_EXPOSURE_LEN + 1];
  int n = sensor_board_format_exposure_line(line, sizeof line, config);
  if (n < 0) return n;
  agent_lock cmd(&sdk->command_mutex);
  return send_fixed_locked(sdk, line, static_cast<size_t>(n), -1, false,
                           sensor_board_command_timing_get().command_budget_ms);
}
