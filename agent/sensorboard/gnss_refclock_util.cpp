/*
 * Helpers for disciplining a clock from PPS edges: they pair an edge timestamp with the device's
 * time for that edge and turn the pair into a step decision, a wall-clock target or a sample for a
 * time daemon's socket. All times are unsigned nanoseconds. The PPS fetch keeps its descriptor in
 * the context between calls, while the other functions hold no state. Functions that can fail
 * return 0 or a negative errno, except the command runner, which returns a wait status.
 */
#include "sensorboard/gnss_refclock.h"

#include <fcntl.h>
#include <linux/pps.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "orvex/common/le.hpp"

namespace le = orvex::le;

namespace {
constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint64_t kMaxSeconds = 18446744073ull;  // largest whole second in u64 ns
}  // namespace

// True from a difference of exactly 2 s upwards, in either direction; subtracting the smaller
// value keeps the unsigned result from wrapping.
bool orvex_gnss_refclock_step_required(uint64_t a_ns, uint64_t b_ns) {
  const uint64_t d = a_ns > b_ns ? a_ns - b_ns : b_ns - a_ns;
  return d > 1999999999ull;
}

int orvex_gnss_refclock_target_realtime_ns(uint64_t now_ns, uint64_t edge_ns, uint64_t device_ns,
                                           uint64_t *out) {
  if (!out) return -EINVAL;
  if (now_ns < edge_ns) return -ERANGE;
  // Carries the device time forward by the age of the edge: edge at 5.0 s, now 5.3 s and device
  // 100.0 s give 100.3 s.
  const uint64_t elapsed = now_ns - edge_ns;
  if (device_ns > ~0ull - elapsed) return -ERANGE;
  *out = device_ns + elapsed;
  return 0;
}

void orvex_gnss_refclock_sock_sample(uint64_t edge_ns, uint64_t device_ns,
                                     uint8_t out[ORVEX_SOCK_SAMPLE_SIZE]) {
  const int64_t edge_s = static_cast<int64_t>(edge_ns / kNsPerSec);
  const int64_t edge_frac = static_cast<int64_t>(edge_ns % kNsPerSec);
  const int64_t dev_s = static_cast<int64_t>(device_ns / kNsPerSec);
  const int64_t dev_frac = static_cast<int64_t>(device_ns % kNsPerSec);
  // Seconds and fractions are subtracted apart, since a double cannot hold a full epoch time to
  // the nanosecond. Edge 10.9 s and device 12.1 s give -0.8 + 2 = 1.2.
  const double offset =
      static_cast<double>(dev_frac - edge_frac) / 1e9 + static_cast<double>(dev_s - edge_s);
  std::memset(out, 0, ORVEX_SOCK_SAMPLE_SIZE);
  le::store64(out + 0, static_cast<uint64_t>(edge_s));
  le::store64(out + 8, static_cast<uint64_t>(edge_frac / 1000));
  uint64_t bits;
  std::memcpy(&bits, &offset, sizeof bits);
  le::store64(out + 16, bits);
  // pulse, leap and pad stay 0: the sample carries full time.
  le::store32(out + 36, ORVEX_SOCK_MAGIC);
}

int orvex_gnss_refclock_linux_pps_fetch(void *context, uint32_t *sequence, uint64_t *edge_ns) {
  auto *r = static_cast<orvex_gnss_refclock *>(context);
  if (!r || !sequence || !edge_ns) return -EINVAL;
  if (r->pps_fd < 0) {
    unique_fd fd(open(r->pps_path, O_RDONLY | O_NONBLOCK));
    if (!fd) return -errno;
    if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return -errno;
    r->pps_fd = fd.release();
  }
  struct pps_fdata data;
  std::memset(&data, 0, sizeof data);  // zero timeout: the latest event at once
  if (ioctl(r->pps_fd, PPS_FETCH, &data) != 0) {
    // Saved before the close, which may change errno. Dropping the descriptor makes the next call
    // open the device again.
    int e = -errno;
    agent_close_fd(r->pps_fd);
    r->pps_fd = -1;
    return e;
  }
  const pps_ktime &t = data.info.assert_tu;
  if (data.info.assert_sequence == 0 || (t.flags & PPS_TIME_INVALID) || t.sec < 0 || t.nsec < 0 ||
      t.nsec > 999999999)
    return -ENODATA;
  if (static_cast<uint64_t>(t.sec) > kMaxSeconds) return -ERANGE;
  const uint64_t ns = static_cast<uint64_t>(t.sec) * kNsPerSec + static_cast<uint64_t>(t.nsec);
  // At kMaxSeconds itself the multiplication still fits, but adding more than 709551615 ns wraps;
  // the smaller sum shows it.
  if (ns < static_cast<uint64_t>(t.sec) * kNsPerSec) return -ERANGE;
  *sequence = data.info.assert_sequence;
  *edge_ns = ns;
  return 0;
}

const char *orvex_time_source_file_path() {
  const char *env = std::getenv(ORVEX_TIME_SOURCE_ENV);
  return env && *env ? env : ORVEX_TIME_SOURCE_FILE;
}

int orvex_time_source_write(const char *path, const char *source) {
  if (!path || !source) return -EINVAL;
  // A symbolic link planted at the path is not followed: the agent runs as
  // root and must not truncate whatever it points at. Non-blocking, so that a
  // FIFO there cannot hold the clock thread (and its stop) in open or write;
  // anything but a regular file is refused.
  const unique_fd fd(
      open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return -errno;
  struct stat st {};
  const int refused = fstat(fd.get(), &st) != 0 ? -errno : S_ISREG(st.st_mode) ? 0 : -EINVAL;
  if (refused != 0) return refused;
  const size_t n = std::strlen(source);
  const ssize_t w = write(fd.get(), source, n);
  return w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? -errno : -EIO);
}

int orvex_refclock_default_set_realtime(void *, uint64_t realtime_ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(realtime_ns / kNsPerSec);
  ts.tv_nsec = static_cast<long>(realtime_ns % kNsPerSec);
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -errno;
}

int orvex_refclock_default_run_command(void *, const char *path, const char *const *argv) {
  pid_t pid = fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    // If execv fails, _exit ends the child without running the parent's exit handlers or flushing
    // its copied stdio buffers.
    execv(path, const_cast<char *const *>(argv));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  // This is the raw wait status, not the exit code: a child that exits with 127 gives 127 * 256 =
  // 32512.
  return status;
}
