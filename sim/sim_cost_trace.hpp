// ORVEX_SIM_TRACE_COST=1: the CPU time a simulated device of this process
// spent on its work so far, on standard error every 32 items, so that a
// measurement can take the stand-in's share of its process apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orvex::sim {

// CPU time of the calling thread.
inline uint64_t thread_cpu_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

class SimCostTrace {
 public:
  // The line reads "orvex-sim: cost <what> <items>=<n> cpu_us=<t>".
  SimCostTrace(const char *what, const char *items) : what_(what), items_(items) {}

  // Adds `ns` of CPU time; `item` when it finishes one item (a frame, a
  // picture), which counts towards the next line.
  void add(uint64_t ns, bool item = true) {
    if (!on_) return;
    const uint64_t total = cpu_ns_.fetch_add(ns) + ns;
    if (!item) return;
    const uint64_t n = done_.fetch_add(1) + 1;
    if (n % 32 == 0) {
      std::fprintf(stderr, "orvex-sim: cost %s %s=%llu cpu_us=%llu\n", what_, items_,
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(total / 1000));
    }
  }

 private:
  bool on_ = [] {
    const char *v = std::getenv("ORVEX_SIM_TRACE_COST");
    return v != nullptr && *v != 0 && *v != '0';
  }();
  const char *what_;
  const char *items_;
  std::atomic<uint64_t> cpu_ns_{0};
  std::atomic<uint64_t> done_{0};
};

}  // namespace orvex::sim
