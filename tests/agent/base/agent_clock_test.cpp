// The clock reader: the replaceable reading follows the installed function,
// the system reading never does.
#include "base/agent_clock.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

int fixed_clock(clockid_t, struct timespec *ts) {
  ts->tv_sec = 5;
  ts->tv_nsec = 123'456'789;
  return 0;
}

int broken_clock(clockid_t, struct timespec *) {
  errno = EINVAL;
  return -1;
}

TEST(AgentClock, ReplaceableAndSystemReadings) {
  agent_clock_set_gettime(fixed_clock);
  EXPECT_EQ(monotonic_ns(), 5'123'456'789u);
  EXPECT_EQ(monotonic_us(), 5'123'456u);
  EXPECT_EQ(monotonic_ms(), 5'123u);
  // The system reading keeps the kernel's clock whatever is installed.
  const uint64_t before = agent_clock_system_ns(CLOCK_MONOTONIC);
  EXPECT_GT(before, 0u);
  EXPECT_GE(agent_clock_system_ns(CLOCK_MONOTONIC), before);
  EXPECT_GT(agent_clock_system_ms(CLOCK_REALTIME), 946'684'800'000u);  // after 2000

  agent_clock_set_gettime(broken_clock);
  EXPECT_EQ(monotonic_ms(), 0u);
  EXPECT_EQ(monotonic_us(), 0u);
  EXPECT_EQ(monotonic_ns(), 0u);

  agent_clock_set_gettime(nullptr);
  const uint64_t sys = agent_clock_system_ms(CLOCK_MONOTONIC);
  const uint64_t replaceable = monotonic_ms();
  EXPECT_GE(replaceable, sys);
  EXPECT_LT(replaceable - sys, 60'000u);
  const timespec ts = agent_clock_system_monotonic_timespec();
  EXPECT_GT(ts.tv_sec + ts.tv_nsec, 0);
}

}  // namespace
