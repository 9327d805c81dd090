// A scripted clock for the agent's time seam: monotonic and realtime move
// together, sleeping advances them instantly, and PTP clocks and RTCs are
// in-memory devices. Installing it never touches the machine's clocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sensorboard/agent_time.h"

namespace orvex::test {

class FakeTime {
 public:
  FakeTime();
  ~FakeTime();  // restores the real clocks
  FakeTime(const FakeTime &) = delete;
  FakeTime &operator=(const FakeTime &) = delete;

  void advance_ns(uint64_t ns);
  void advance_ms(uint64_t ms) { advance_ns(ms * 1'000'000ull); }
  uint64_t monotonic_ns() const;
  uint64_t realtime_ns() const;
  void set_realtime_ns(uint64_t ns);  // moves realtime only (a clock step)

  // adjtimex: the TAI field it reports, or a failing call.
  int tai = 37;
  bool adjtimex_fails = false;
  // PTP devices by path ("/dev/ptp0"): offset of the device from
  // realtime + TAI, in ns. Missing paths fail with ENOENT.
  std::map<std::string, int64_t> ptp_offset_ns;
  // RTC devices by path: offset of what the device reads back, in seconds.
  std::map<std::string, int64_t> rtc_readback_offset_s;
  int sleeps = 0;

 private:
  static std::atomic<FakeTime *> current_;
  static int op_clock_gettime(clockid_t clock, struct timespec *ts);
  static int op_adjtimex(struct timex *tx);
  static int op_sleep_ns(uint64_t ns);
  static int op_open(const char *path, int flags);
  static int op_close(int fd);
  static int op_ioctl(int fd, unsigned long request, void *arg);

  mutable std::mutex mu_;
  uint64_t mono_ns_;
  uint64_t real_ns_;
  std::map<int, std::string> open_fds_;
  std::map<std::string, int64_t> rtc_value_s_;  // last time set, as unix seconds
  int next_fd_ = 1000;
  agent_time_ops ops_{};
};

}  // namespace orvex::test
