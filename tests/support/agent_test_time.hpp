// Time in the tests: waiting on a condition that another thread (the
// agent's, a simulated device's) makes true, and the wall clock the agent
// stamps its records with.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace orvex::test {

// Asks `cond` every `step` until it holds or `limit` passes; its last answer
// (asked once more when the time is up).
inline bool poll_until(const std::function<bool()> &cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// CLOCK_REALTIME in nanoseconds.
inline uint64_t realtime_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace orvex::test
