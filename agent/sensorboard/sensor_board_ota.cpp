/*
 * Sends a firmware image to the Sensor Board and waits until the restarted board reports in. The
 * upgrade call first reads the whole file for its size and CRC, then takes the command mutex and
 * the firmware request mutex and runs begin, data chunks, commit and restart wait as one sequence.
 * Each request's reply comes back through a single slot in sdk, guarded by firmware_reply_mutex
 * and matched by sequence number. A failure inside the locked sequence is followed by an abort
 * request.
 */
#include "sensorboard/sensor_board_ota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_command_util.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "base/agent_clock.h"

namespace {

constexpr int kAttempts = 3;

bool retryable(int rc) { return rc == -ETIMEDOUT || rc == -EINTR || rc == -EIO || rc == -EAGAIN; }

void clear_reply(sensor_board_uart_sdk *sdk) {
  agent_lock g(&sdk->firmware_reply_mutex);
  sdk->ota_reply_ready = 0;
}

// Waits up to `timeout_ms` for the reply to `sequence`. A reply to
// another (earlier) request is dropped and the wait goes on.
int wait_reply(sensor_board_uart_sdk *sdk, uint16_t sequence, uint32_t timeout_ms,
               sensor_board_ota_progress *out) {
  struct timespec until = agent_clock_system_monotonic_timespec();
  // The cast comes before the multiplication because 5000 ms is already 5,000,000,000 ns, more
  // than 32 bits hold. The deadline is absolute, so dropping stale replies does not lengthen the
  // wait.
  sensor_board_timespec_add_ns(&until, static_cast<uint64_t>(timeout_ms) * 1000000u);
  agent_lock g(&sdk->firmware_reply_mutex);
  for (;;) {
    if (!sdk->running.load()) return -ECANCELED;
    if (sdk->ota_reply_ready) {
      if (sdk->ota_reply_sequence == sequence) {
        sensor_board_ota_progress_decode(sdk->ota_reply, out);
        sdk->ota_reply_ready = 0;
        return 0;
      }
      sdk->ota_reply_ready = 0;
    }
    const int rc = pthread_cond_timedwait(&sdk->firmware_reply_cond, &sdk->firmware_reply_mutex, &until);
    if (rc == ETIMEDOUT) {
      // A reply may be stored just as the deadline passes; going round again lets the check above
      // take it instead of reporting a timeout.
      if (sdk->ota_reply_ready && sdk->ota_reply_sequence == sequence) continue;
      return -ETIMEDOUT;
    }
    if (rc != 0 && rc != EINTR) return -rc;
  }
}

// After a commit: the board is offline until its new firmware's first
// heartbeat, and its camera inventory must be read again.
void mark_restarting(sensor_board_uart_sdk *sdk) {
  agent_lock g(&sdk->state_mutex);
  sdk->status.online = 0;
  sdk->status.last_heartbeat_ms = 0;
  sdk->status.crc_form_fresh = 0;
  sdk->status.crc_form_heartbeat_ms = 0;
  sdk->profile_valid_mask = 0;
}

// One request/reply exchange; the caller holds the command mutex and the
// firmware request mutex. Every attempt resends the same frame (same
// sequence number), so a late reply to an earlier attempt still matches.
int ota_send_request(sensor_board_uart_sdk *sdk, uint8_t opcode, const void *payload, size_t n,
                     uint32_t timeout_ms, sensor_board_ota_progress *out) {
  if (n > SENSOR_BOARD_OTA_MAX_PAYLOAD || (n > 0 && !payload)) return -EINVAL;
  const uint16_t sequence = sensor_board_ota_next_sequence(&sdk->ota_sequence);
  uint8_t wire[SENSOR_BOARD_OTA_MAX_WIRE];
  const int len = sensor_board_ota_encode(opcode, sequence, payload, n, wire, sizeof wire);
  if (len < 0) return len;
  int rc = -ETIMEDOUT;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    clear_reply(sdk);
    // Cleared so that a send that fails without setting errno becomes -EIO and not some older
    // error.
    errno = 0;
    const long w = sensor_board_uart_sdk_send_control_unlocked(sdk, wire, static_cast<size_t>(len));
    if (w < 0) {
      rc = errno ? -errno : -EIO;
    } else if (w != len) {
      rc = -EIO;
    } else {
      sensor_board_ota_progress reply{};
      rc = wait_reply(sdk, sequence, timeout_ms, &reply);
      // Only the exchange is judged here: a reply whose error field is set also returns 0, so
      // callers must look at the record themselves.
      if (rc == 0) {
        if (out) *out = reply;
        return 0;
      }
    }
    if (rc == -ECANCELED || !retryable(rc)) return rc;
  }
  // Reached after three retryable failures, with the last one as the result. A timeout_ms of 500
  // can thus mean up to 1500 ms of waiting.
  return rc;
}

// The callback runs in the upgrading thread with both mutexes held, so it must not call functions
// that take them.
void report(sensor_board_ota_progress_fn progress, void *user, const sensor_board_ota_progress &p) {
  if (progress) progress(&p, user);
}

// Reads exactly up to `len` bytes (fewer only at end of file); -EIO on error.
ssize_t read_some(int fd, uint8_t *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::read(fd, buf + got, len - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -EIO;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The transfer proper, with both mutexes held; returns the failure that must
// be followed by an abort, or 0 once the restarted board is online.
int upgrade_locked(sensor_board_uart_sdk *sdk, int fd, uint32_t size, uint32_t image_crc, size_t chunk_size,
                   sensor_board_ota_progress_fn progress, void *user) {
  const sensor_board_command_timing t = sensor_board_command_timing_get();
  int rc = sensor_board_set_acquisition_enabled_confirmed_locked(sdk, 0, t.command_budget_ms);
  if (rc) return rc;

  uint8_t sizes[8];
  sensor_board_ota_size_payload(sizes, size, image_crc);
  sensor_board_ota_progress last{};
  rc = ota_send_request(sdk, SENSOR_BOARD_OTA_BEGIN, sizes, sizeof sizes, t.ota_request_ms, &last);
  if (rc) return rc;
  report(progress, user, last);

  uint8_t payload[4 + SENSOR_BOARD_OTA_MAX_CHUNK];
  // With size 2500 and chunk_size 1024 the requests carry offsets 0, 1024 and 2048 with 1024, 1024
  // and 452 bytes. The announced size is the limit, so bytes appended to the file since the first
  // read are not sent.
  for (uint32_t offset = 0; offset < size;) {
    // Judges the reply to begin on the first pass and the previous chunk's reply later; the
    // callback has already seen that record.
    if (last.error) return -EREMOTEIO;
    const size_t want = std::min<size_t>(chunk_size, size - offset);
    const ssize_t got = read_some(fd, payload + 4, want);
    if (got < 0) return static_cast<int>(got);
    if (got == 0) return -EIO;  // the file shrank under us
    orvex::le::store32(payload, offset);
    rc = ota_send_request(sdk, SENSOR_BOARD_OTA_DATA, payload, 4 + static_cast<size_t>(got), t.ota_request_ms, &last);
    if (rc) return rc;
    report(progress, user, last);
    offset += static_cast<uint32_t>(got);
  }
  if (last.error) return -EREMOTEIO;

  sensor_board_status st{};
  rc = sensor_board_uart_sdk_get_status(sdk, &st);
  if (rc) return rc;
  // Taken before the commit, so that the first heartbeat of a quickly restarted board is not lost
  // in the baseline.
  const uint64_t heartbeats_before = st.heartbeat_count;

  rc = ota_send_request(sdk, SENSOR_BOARD_OTA_COMMIT, sizes, sizeof sizes, t.ota_commit_ms, &last);
  if (rc) return rc;
  report(progress, user, last);
  if (last.error) return -EREMOTEIO;

  // Must precede the polling: an online flag left from the old firmware, together with one late
  // heartbeat of it, would otherwise end the wait too early.
  mark_restarting(sdk);
  const uint64_t deadline = sensor_board_monotonic_ms() + t.ota_restart_ms;
  for (;;) {
    if (!(sdk->running.load() != 0)) return -ECANCELED;
    if (sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online && st.heartbeat_count > heartbeats_before)
      return 0;
    // Tested after the status, so a board that came up during the last sleep still counts as
    // success.
    if (sensor_board_monotonic_ms() >= deadline) return -ETIMEDOUT;
    sensor_board_sleep_ms(t.ota_restart_poll_ms);
  }
}

}  // namespace

int sensor_board_uart_sdk_upgrade_firmware(sensor_board_uart_sdk *sdk, const char *path, size_t chunk_size,
                                           sensor_board_ota_progress_fn progress, void *user) {
  if (!sdk || !path || !(sdk->running.load() != 0)) return -EINVAL;
  if (chunk_size == 0) chunk_size = SENSOR_BOARD_OTA_MAX_CHUNK;
  if (chunk_size > SENSOR_BOARD_OTA_MAX_CHUNK) return -EINVAL;

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint8_t block[4096];
  // First pass over the file, since begin must announce size and CRC before a chunk goes out. It
  // runs before the mutexes are taken, so it does not hold up other commands.
  for (;;) {
    const ssize_t r = ::read(fd, block, sizeof block);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return -EIO;
    }
    if (r == 0) break;
    size += static_cast<uint64_t>(r);
    // Also keeps size within 32 bits for the cast below.
    if (size > SENSOR_BOARD_OTA_MAX_IMAGE) {
      ::close(fd);
      return -EFBIG;
    }
    crc = orvex::crc32_update(crc, block, static_cast<size_t>(r));
  }
  if (size == 0) {
    ::close(fd);
    return -EINVAL;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -EIO;
  }

  int rc;
  {
    // The abort function takes these two mutexes in the same order; reversing it in one place
    // could deadlock.
    agent_lock cmd(&sdk->command_mutex);
    agent_lock req(&sdk->firmware_request_mutex);
    rc = upgrade_locked(sdk, fd, static_cast<uint32_t>(size), crc, chunk_size, progress, user);
    if (rc) {
      // Leave the board idle whatever state the transfer reached.
      const uint32_t abort_ms = sensor_board_command_timing_get().ota_abort_ms;
      (void)ota_send_request(sdk, SENSOR_BOARD_OTA_ABORT, nullptr, 0, abort_ms, nullptr);
    }
  }
  ::close(fd);
  return rc;
}

int sensor_board_uart_sdk_abort_firmware_upgrade(sensor_board_uart_sdk *sdk) {
  if (!sdk || !(sdk->running.load() != 0)) return -EINVAL;
  agent_lock cmd(&sdk->command_mutex);
  agent_lock req(&sdk->firmware_request_mutex);
  // With no out record the reply's error field is not seen: 0 means that the board answered, not
  // that it accepted the abort.
  return ota_send_request(sdk, SENSOR_BOARD_OTA_ABORT, nullptr, 0,
                          sensor_board_command_timing_get().ota_abort_ms, nullptr);
}
