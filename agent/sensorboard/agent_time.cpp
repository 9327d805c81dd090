/*
 * Reads the agent's clocks and confirms that a time set by the host has reached them. Realtime
 * readings pass through the sensor clock mapping to become device-timeline time. The confirmation
 * takes the mapping, the system clock, a PTP device and, if asked, an RTC in that order and stops
 * at the first stage that fails. Clock, PTP and RTC calls go through one replaceable table held in
 * an atomic pointer. The wait for chrony runs a child process and is not called by the
 * confirmation.
 */
#include "sensorboard/agent_time.h"

#include <fcntl.h>
#include <linux/ptp_clock.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvex/common/le.hpp"
#include "sensorboard/sensor_clock.h"

#ifndef CLOCKFD
#define CLOCKFD 3
#endif

namespace {

int real_clock_gettime(clockid_t clock, struct timespec *ts) { return ::clock_gettime(clock, ts); }
int real_adjtimex(struct timex *tx) { return ::adjtimex(tx); }
int real_sleep_ns(uint64_t ns) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
  const int rc = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
  // clock_nanosleep returns the error number itself and does not set errno, so it is negated to
  // fit the table's convention.
  return rc == 0 ? 0 : -rc;
}
int real_open(const char *path, int flags) { return ::open(path, flags); }
int real_close(int fd) { return ::close(fd); }
int real_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

const agent_time_ops kDefaultOps = {
    real_clock_gettime, real_adjtimex, real_sleep_ns, real_open, real_close, real_ioctl,
    "/usr/bin/chronyc",
};

// Helpers load this pointer for themselves, so a table is best swapped between confirmations and
// not during one.
std::atomic<const agent_time_ops *> g_ops{&kDefaultOps};

constexpr int64_t kMinUnixUs = 946'684'800ll * 1'000'000ll;               // 2000-01-01
constexpr int64_t kMaxUnixUs = 4'102'444'799ll * 1'000'000ll + 999'999ll;  // 2099-12-31 23:59:59.999999

// Negative seconds are refused because they would wrap to a huge unsigned value; `out` is left
// untouched on failure.
bool read_clock_ns(clockid_t clock, uint64_t *out) {
  struct timespec ts {};
  if (agent_clock_gettime(clock, &ts) != 0 || ts.tv_sec < 0) return false;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

bool in_confirm_range(int64_t us) { return us >= kMinUnixUs && us <= kMaxUnixUs; }

// Each retry sleeps the full interval again: 100 ms interrupted after 60 ms takes 160 ms in total.
int sleep_retrying(uint64_t ns) {
  int rc;
  do {
    rc = g_ops.load()->sleep_ns(ns);
  } while (rc == -EINTR);
  return rc;
}

bool device_absent(int err) { return err == ENOENT || err == ENODEV || err == ENXIO; }

// One PTP device: 0 when it agrees with realtime + TAI within 50 ms, EIO when
// it disagrees, or the errno of the failed step.
int check_ptp_device(int fd) {
  const agent_time_ops *ops = g_ops.load();
  struct ptp_clock_caps caps {};
  // The EIO fallback keeps a failure that left errno at 0 from being returned as 0, which would
  // mean agreement.
  if (ops->ioctl(fd, PTP_CLOCK_GETCAPS, &caps) != 0) return errno ? errno : EIO;
  struct timespec rt {}, phc {};
  if (ops->clock_gettime(CLOCK_REALTIME, &rt) != 0) return errno ? errno : EIO;
  // Builds the kernel's dynamic clock id from the descriptor: the inverted number shifted left by
  // three, with CLOCKFD in the low bits. Descriptor 5 gives -6 * 8 + 3 = -45. The id works only
  // while the descriptor is open.
  const clockid_t dyn = static_cast<clockid_t>((~static_cast<unsigned>(fd) << 3) | CLOCKFD);
  if (ops->clock_gettime(dyn, &phc) != 0) return errno ? errno : EIO;
  if (rt.tv_sec < 0 || phc.tv_sec < 0) return EIO;
  // 128-bit arithmetic, since seconds times 10^9 can overflow 64 bits when a clock holds a wild
  // value.
  const __int128 rt_ns = static_cast<__int128>(rt.tv_sec) * 1'000'000'000 + rt.tv_nsec;
  const __int128 phc_ns = static_cast<__int128>(phc.tv_sec) * 1'000'000'000 + phc.tv_nsec;
  const __int128 tai_ns = static_cast<__int128>(agent_current_tai_offset_seconds()) * 1'000'000'000;
  // The device is expected to run on TAI. With an offset of 37 s, a device 37.02 s ahead of
  // realtime differs by 20 ms and passes, while one equal to realtime differs by 37 s and gives
  // EIO.
  __int128 diff = phc_ns - (rt_ns + tai_ns);
  if (diff < 0) diff = -diff;
  return diff <= 50'000'000 ? 0 : EIO;
}

// Tries /dev/ptp0..3 every 100 ms for at most 3000 ms. 0 on the first
// agreeing device, else the error kept for the deadline.
int confirm_ptp_clock() {
  const agent_time_ops *ops = g_ops.load();
  uint64_t start = 0;
  if (!read_clock_ns(CLOCK_MONOTONIC, &start)) return errno ? errno : EIO;
  // ENODEV stands only if no device gives a better reason. The first error other than an absent
  // device replaces it and is then kept, so later rounds cannot hide it.
  int kept = ENODEV;
  bool specific = false;
  for (;;) {
    for (int i = 0; i < 4; ++i) {
      char path[16];
      std::snprintf(path, sizeof path, "/dev/ptp%d", i);
      const int fd = ops->open(path, O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno ? errno : EIO;
        if (!device_absent(err) && !specific) {
          kept = err;
          specific = true;
        }
        continue;
      }
      const int rc = check_ptp_device(fd);
      ops->close(fd);
      if (rc == 0) return 0;
      if (!specific) {
        kept = rc;
        specific = true;
      }
    }
    uint64_t now = 0;
    if (!read_clock_ns(CLOCK_MONOTONIC, &now) || now < start) return kept;
    // Tested after a full round over the four paths, so each path is tried at least once.
    if (now - start >= 3'000'000'000ull) return kept;
    const int rc = sleep_retrying(100'000'000ull);
    if (rc < 0) return kept;
  }
}

int finish(agent_time_confirmation *result, int err) {
  result->error = err;
  return err;
}

}  // namespace

const agent_time_ops *agent_time_default_ops() { return &kDefaultOps; }
void agent_time_set_ops(const agent_time_ops *ops) {
  const agent_time_ops *table = ops ? ops : &kDefaultOps;
  g_ops.store(table);
  // Switches the shared clock reading too, so that unix_us and the direct table calls read the
  // same clock.
  agent_clock_set_gettime(table->clock_gettime);
}
const agent_time_ops *agent_time_get_ops() { return g_ops.load(); }

// 0 means that there is no valid time, so callers must not take it for a timestamp.
uint64_t unix_ms() {
  struct timespec ts {};
  if (agent_clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  const uint64_t rt = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  return orvex_sensor_clock_device_ns(rt) / 1'000'000u;
}

uint64_t unix_us() {
  struct timespec ts {};
  if (agent_clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  const uint64_t rt = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  return orvex_sensor_clock_device_ns(rt) / 1000u;
}

int agent_current_tai_offset_seconds() {
  struct timex tx {};
  tx.modes = 0;  // read only
  if (g_ops.load()->adjtimex(&tx) < 0) return 37;
  // The kernel reports 0 until something sets the offset, so 0 gives 37, while a plausible 36 is
  // returned as it is.
  if (tx.tai < 10 || tx.tai > 127) return 37;
  return tx.tai;
}

int agent_wait_system_clock_from_refclock() {
  const char *path = g_ops.load()->chronyc_path;
  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls run between fork and exec.
  char arg0[] = "chronyc", arg1[] = "-a", arg2[] = "waitsync", arg3[] = "100", arg4[] = "0.005",
       arg5[] = "0", arg6[] = "0.05";
  char *const argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, arg6, nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return errno ? errno : EAGAIN;
  if (pid == 0) {
    // The copy made by dup2 does not inherit close-on-exec, so it survives the exec while the
    // first descriptor closes. If the open fails, the program runs with its output unchanged.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    ::execv(path, argv);
    ::_exit(127);
  }
  int status = 0;
  for (;;) {
    const pid_t rc = ::waitpid(pid, &status, 0);
    if (rc == pid) break;
    // A signal must not end the wait, or the child would stay unreaped and its result be lost.
    if (rc < 0 && errno == EINTR) continue;
    return errno ? errno : ECHILD;
  }
  // A failed exec ends the child with 127 and therefore also gives EIO.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return EIO;
}

void agent_time_confirmation_encode(const agent_time_confirmation *c, uint8_t out[48]) {
  using namespace orvex::le;
  std::memset(out, 0, 48);
  store64(out + 0, static_cast<uint64_t>(c->host_unix_us));
  store64(out + 8, c->clock_us);
  // The cast keeps the two's complement bits, so a correction of -1 is stored as eight 0xFF bytes.
  store64(out + 16, static_cast<uint64_t>(c->correction_us));
  store32(out + 24, c->confirmed);
  store32(out + 28, static_cast<uint32_t>(c->error));
  std::memcpy(out + 32, c->rtc_path, sizeof c->rtc_path);
  // Byte 47 is the last of the 16 path bytes at offset 32, so the encoded path is terminated
  // whatever the record holds.
  out[47] = 0;
}

int agent_confirm_sensor_board_time(int64_t host_unix_us, int64_t correction_us,
                                    uint64_t request_monotonic_us, int write_rtc,
                                    agent_time_confirmation *result) {
  // The one error that is not stored in a record. Later failures go through finish, and the bits
  // already set in `confirmed` stay to show which stages passed.
  if (!result) return EINVAL;
  const agent_time_ops *ops = g_ops.load();

  // 1.
  std::memset(result, 0, sizeof *result);
  result->host_unix_us = host_unix_us;
  result->correction_us = correction_us;

  // 2. The mapping must be aligned on an unbiased timeline.
  int rc = orvex_sensor_clock_wait_utc_ready(6000);
  if (rc < 0) return finish(result, -rc);

  // 3. The system clock must be in a sane range.
  struct timespec rt {};
  if (ops->clock_gettime(CLOCK_REALTIME, &rt) != 0) return finish(result, errno ? errno : EIO);
  const int64_t rt_us = static_cast<int64_t>(rt.tv_sec) * 1'000'000 + rt.tv_nsec / 1000;
  // Stored before the range test, so an ERANGE result still shows the reading.
  result->clock_us = static_cast<uint64_t>(rt_us);
  if (!in_confirm_range(rt_us)) return finish(result, ERANGE);

  // 4. The system clock must carry what the host asked for, 5 ms at most.
  const int64_t elapsed = static_cast<int64_t>(monotonic_us()) - static_cast<int64_t>(request_monotonic_us);
  // The request stamp must come from the same clock as monotonic_us; a stamp later than now cannot
  // be compared.
  if (elapsed < 0) return finish(result, EAGAIN);
  // Expected time is host time plus correction plus the time since the request. With a correction
  // of -2000 and 300 us elapsed, that is host - 1700: a reading of host + 2000 is off by 3700 and
  // passes, host + 4000 is off by 5700 and gives EAGAIN.
  __int128 diff = static_cast<__int128>(rt_us) -
                  (static_cast<__int128>(host_unix_us) + correction_us + elapsed);
  if (diff < 0) diff = -diff;
  if (diff > 5000) return finish(result, EAGAIN);
  result->confirmed |= AGENT_TIME_CONFIRMED_SYSTEM;

  // 5. A PTP hardware clock must follow it.
  rc = confirm_ptp_clock();
  if (rc != 0) return finish(result, rc);
  result->confirmed |= AGENT_TIME_CONFIRMED_PTP;

  // 6. The device timeline itself.
  const uint64_t device_us = unix_us();
  result->clock_us = device_us;
  const orvex_sensor_clock_mapping snap = orvex_sensor_clock_get();
  // The PTP search can take seconds, so the mapping is tested again here. A failed unix_us returns
  // 0, which falls outside the range and also ends in EAGAIN.
  if (!snap.started || !snap.aligned || snap.transport_bias_ns != 0 ||
      !in_confirm_range(static_cast<int64_t>(device_us)))
    return finish(result, EAGAIN);

  // 7.
  if (!write_rtc) return finish(result, 0);

  // 8. Write the first RTC that takes the time and reads it back.
  if (ops->clock_gettime(CLOCK_REALTIME, &rt) != 0) return finish(result, errno ? errno : EIO);
  // From here clock_us holds plain realtime, the value written to the RTC, and no longer the
  // device timeline.
  result->clock_us = static_cast<uint64_t>(rt.tv_sec) * 1'000'000u + static_cast<uint64_t>(rt.tv_nsec) / 1000u;
  struct tm utc {};
  if (!gmtime_r(&rt.tv_sec, &utc)) return finish(result, EOVERFLOW);
  static const char *const kRtcPaths[] = {"/dev/rtc", "/dev/rtc0", "/dev/rtc1", "/dev/rtc2", "/dev/rtc3"};
  // Holds the error of the most recent path, so the caller gets the failure of the last one tried.
  int last = ENODEV;
  for (const char *path : kRtcPaths) {
    const int fd = ops->open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      last = errno ? errno : ENODEV;
      continue;
    }
    // Both structures count months from 0 and years from 1900, so the fields are copied without
    // conversion.
    struct rtc_time set {};
    set.tm_sec = utc.tm_sec;
    set.tm_min = utc.tm_min;
    set.tm_hour = utc.tm_hour;
    set.tm_mday = utc.tm_mday;
    set.tm_mon = utc.tm_mon;
    set.tm_year = utc.tm_year;
    set.tm_wday = utc.tm_wday;
    set.tm_yday = utc.tm_yday;
    if (ops->ioctl(fd, RTC_SET_TIME, &set) != 0) {
      last = errno ? errno : EIO;
      ops->close(fd);
      continue;
    }
    struct rtc_time back {};
    if (ops->ioctl(fd, RTC_RD_TIME, &back) != 0) {
      last = errno ? errno : EIO;
      ops->close(fd);
      continue;
    }
    ops->close(fd);
    struct timespec now {};
    struct tm now_utc {};
    // Realtime is read again because it moved on during the write and the read-back.
    if (ops->clock_gettime(CLOCK_REALTIME, &now) != 0 || !gmtime_r(&now.tv_sec, &now_utc)) {
      last = EOVERFLOW;
      continue;
    }
    // Allows for a second that ticks over between the two readings: 30 against 31 gives -1 and
    // passes, 30 against 33 gives -3 and leaves EIO.
    const int dsec = back.tm_sec - now_utc.tm_sec;
    if (back.tm_year == now_utc.tm_year && back.tm_mon == now_utc.tm_mon && back.tm_mday == now_utc.tm_mday &&
        back.tm_hour == now_utc.tm_hour && back.tm_min == now_utc.tm_min && dsec >= -1 && dsec <= 1) {
      std::snprintf(result->rtc_path, sizeof result->rtc_path, "%.15s", path);
      result->confirmed |= AGENT_TIME_CONFIRMED_RTC;
      return finish(result, 0);
    }
    last = EIO;
  }
  return finish(result, last);
}
