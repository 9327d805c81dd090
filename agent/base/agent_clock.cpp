// The one reader of the system clocks; see agent_clock.h. Unreadable clocks
// read as 0.
#include "base/agent_clock.h"

#include <atomic>

namespace {

int system_gettime(clockid_t clock, struct timespec *ts) { return ::clock_gettime(clock, ts); }

std::atomic<agent_clock_gettime_fn> g_gettime{system_gettime};

// A failed call or a negative second count returns false and leaves out alone, so callers fall
// back to 0. For example, 2 s and 5 ns become 2,000,000,005.
bool to_ns(int rc, const struct timespec &ts, uint64_t *out) {
  if (rc != 0 || ts.tv_sec < 0) return false;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

}  // namespace

// The pointer is atomic, so a swap while other threads read is picked up at their next call.
void agent_clock_set_gettime(agent_clock_gettime_fn fn) { g_gettime.store(fn ? fn : system_gettime); }

int agent_clock_gettime(clockid_t clock, struct timespec *ts) { return g_gettime.load()(clock, ts); }

uint64_t monotonic_ns() {
  struct timespec ts {};
  uint64_t ns = 0;
  return to_ns(agent_clock_gettime(CLOCK_MONOTONIC, &ts), ts, &ns) ? ns : 0;
}

uint64_t monotonic_ms() {
  struct timespec ts {};
  if (agent_clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  // Whole units only, the rest is cut off: 1 s and 1,999,999 ns give 1001 ms.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

uint64_t monotonic_us() {
  struct timespec ts {};
  if (agent_clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t agent_clock_system_ns(clockid_t clock) {
  struct timespec ts {};
  uint64_t ns = 0;
  // Calls the kernel directly and not agent_clock_gettime, so an installed function has no effect
  // on this reading.
  return to_ns(::clock_gettime(clock, &ts), ts, &ns) ? ns : 0;
}

// A failed reading stays 0 through the division.
uint64_t agent_clock_system_us(clockid_t clock) { return agent_clock_system_ns(clock) / 1000u; }

uint64_t agent_clock_system_ms(clockid_t clock) { return agent_clock_system_ns(clock) / 1'000'000u; }

struct timespec agent_clock_system_monotonic_timespec() {
  struct timespec ts {};
  // Cleared again on failure, so that callers see zero whatever the failed call left in ts.
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) ts = {};
  return ts;
}
