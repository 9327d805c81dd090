/*
 * Replaces the agent's time operations with functions that work on counters and maps in one
 * FakeTime object. The operations are plain functions without a context argument, so they find
 * that object through a static pointer, which allows one active instance at a time. Simulated time
 * moves only when a test advances or sets it or when the code under test sleeps. Opened devices
 * get made-up descriptors, which later clock reads and ioctls map back to the device path.
 */
#include "support/fake_time.hpp"

#include <linux/ptp_clock.h>
#include <linux/rtc.h>
#include <sys/timex.h>

#include <cerrno>
#include <ctime>

namespace orvex::test {

std::atomic<FakeTime *> FakeTime::current_{nullptr};

// Monotonic time starts at 1,000,000 s and realtime at 1,750,000,000 s, so a mix-up of the two
// clocks shows at once.
FakeTime::FakeTime() : mono_ns_(1'000'000ull * 1'000'000'000ull), real_ns_(1'750'000'000ull * 1'000'000'000ull) {
  ops_.clock_gettime = op_clock_gettime;
  ops_.adjtimex = op_adjtimex;
  ops_.sleep_ns = op_sleep_ns;
  ops_.open = op_open;
  ops_.close = op_close;
  ops_.ioctl = op_ioctl;
  ops_.chronyc_path = "/bin/true";
  // The pointer is set before the operations are installed, so the first call through them finds
  // the object; the destructor undoes the two in reverse order.
  current_.store(this);
  agent_time_set_ops(&ops_);
}

FakeTime::~FakeTime() {
  agent_time_set_ops(nullptr);
  current_.store(nullptr);
}

void FakeTime::advance_ns(uint64_t ns) {
  std::lock_guard<std::mutex> lock(mu_);
  mono_ns_ += ns;
  real_ns_ += ns;
}

uint64_t FakeTime::monotonic_ns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_ns_;
}

uint64_t FakeTime::realtime_ns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return real_ns_;
}

void FakeTime::set_realtime_ns(uint64_t ns) {
  std::lock_guard<std::mutex> lock(mu_);
  real_ns_ = ns;
}

// For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
static void to_timespec(uint64_t ns, struct timespec *ts) {
  ts->tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
  ts->tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
}

int FakeTime::op_clock_gettime(clockid_t clock, struct timespec *ts) {
  FakeTime *t = current_.load();
  if (!t) return ::clock_gettime(clock, ts);  // a late reader after the fake was removed
  std::lock_guard<std::mutex> lock(t->mu_);
  if (clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME) {
    to_timespec(t->mono_ns_, ts);
    return 0;
  }
  if (clock == CLOCK_REALTIME) {
    to_timespec(t->real_ns_, ts);
    return 0;
  }
  // A dynamic clock: decode the descriptor.
  const int fd = static_cast<int>(~(clock >> 3));  // arithmetic shift undoes FD_TO_CLOCKID
  // FD_TO_CLOCKID(1000) is (~1000 << 3) | 3 = -8005; shifting right by 3 gives -1001, and its
  // complement is 1000 again.
  auto it = t->open_fds_.find(fd);
  if (it == t->open_fds_.end()) {
    errno = EINVAL;
    return -1;
  }
  const int64_t off = t->ptp_offset_ns.at(it->second);
  const int64_t tai_ns = static_cast<int64_t>(t->tai) * 1'000'000'000;
  // With tai at 37 and an offset of -500 ns, the device reads realtime plus 36.9999995 s.
  to_timespec(static_cast<uint64_t>(static_cast<int64_t>(t->real_ns_) + tai_ns + off), ts);
  return 0;
}

int FakeTime::op_adjtimex(struct timex *tx) {
  FakeTime *t = current_.load();
  if (t->adjtimex_fails) {
    errno = EPERM;
    return -1;
  }
  if (tx->modes != 0) {  // the agent only ever reads
    errno = EPERM;
    return -1;
  }
  tx->tai = t->tai;
  return 0;
}

int FakeTime::op_sleep_ns(uint64_t ns) {
  FakeTime *t = current_.load();
  // advance_ns locks mu_ itself and the mutex is not recursive, so it has to run before the lock
  // below.
  t->advance_ns(ns);
  std::lock_guard<std::mutex> lock(t->mu_);
  ++t->sleeps;
  return 0;
}

int FakeTime::op_open(const char *path, int /*flags*/) {
  FakeTime *t = current_.load();
  std::lock_guard<std::mutex> lock(t->mu_);
  const std::string p = path;
  if (!t->ptp_offset_ns.count(p) && !t->rtc_readback_offset_s.count(p)) {
    errno = ENOENT;
    return -1;
  }
  // Numbers count up from 1000 and are not reused, so a closed descriptor stays invalid.
  const int fd = t->next_fd_++;
  t->open_fds_[fd] = p;
  return fd;
}

int FakeTime::op_close(int fd) {
  FakeTime *t = current_.load();
  std::lock_guard<std::mutex> lock(t->mu_);
  t->open_fds_.erase(fd);
  return 0;
}

int FakeTime::op_ioctl(int fd, unsigned long request, void *arg) {
  FakeTime *t = current_.load();
  std::lock_guard<std::mutex> lock(t->mu_);
  auto it = t->open_fds_.find(fd);
  if (it == t->open_fds_.end()) {
    errno = EBADF;
    return -1;
  }
  const std::string &p = it->second;
  if (request == PTP_CLOCK_GETCAPS && t->ptp_offset_ns.count(p)) {
    *static_cast<struct ptp_clock_caps *>(arg) = {};
    return 0;
  }
  if (request == RTC_SET_TIME && t->rtc_readback_offset_s.count(p)) {
    const auto *r = static_cast<const struct rtc_time *>(arg);
    struct tm tm {};
    tm.tm_sec = r->tm_sec;
    tm.tm_min = r->tm_min;
    tm.tm_hour = r->tm_hour;
    tm.tm_mday = r->tm_mday;
    tm.tm_mon = r->tm_mon;
    tm.tm_year = r->tm_year;
    // rtc_time counts months from 0 and years from 1900 as struct tm does, so the fields copy over
    // unchanged; timegm reads them as UTC.
    t->rtc_value_s_[p] = static_cast<int64_t>(timegm(&tm));
    return 0;
  }
  // A device that was never set has no value yet and falls through to ENOTTY. After a set to 1000
  // s, an offset of 2 reads back as 1002 s.
  if (request == RTC_RD_TIME && t->rtc_value_s_.count(p)) {
    const time_t v = static_cast<time_t>(t->rtc_value_s_[p] + t->rtc_readback_offset_s[p]);
    struct tm tm {};
    gmtime_r(&v, &tm);
    auto *r = static_cast<struct rtc_time *>(arg);
    *r = {};
    r->tm_sec = tm.tm_sec;
    r->tm_min = tm.tm_min;
    r->tm_hour = tm.tm_hour;
    r->tm_mday = tm.tm_mday;
    r->tm_mon = tm.tm_mon;
    r->tm_year = tm.tm_year;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

}  // namespace orvex::test
