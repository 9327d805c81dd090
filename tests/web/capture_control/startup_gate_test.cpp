#include "capture_control/startup_gate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

constexpr uint16_t kValid = 0x80;
constexpr uint16_t kGap = 0x04;

// Feeds `n` samples of sensor 0 at `step` us (sensor and host clock alike),
// ids from `first_id`; returns the 1-based index of the first trusted sample
// (0 when none).
int firstTrusted(StartupGate &g, int n, uint64_t step, uint32_t first_id, uint64_t t0 = 1'000'000) {
  for (int i = 0; i < n; ++i) {
    const uint64_t t = t0 + uint64_t(i) * step;
    if (g.imu(0, t, first_id + uint32_t(i), kValid, uint64_t(i) * step)) return i + 1;
  }
  return 0;
}

TEST(StartupGate, ReadinessAtTheRealRate) {
  // 800 Hz: 1250 us apart. The run length reaches 200 at sample 200, but
  // its span (248,750 us) is short of 250,000 us; sample 201 opens the gate
  // and fixes the start point, sample 202 is the first trusted one.
  StartupGate g;
  g.imu_count = 1;
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(g.imu(0, 1'000'000 + i * 1250u, i, kValid, i * 1250u));
  EXPECT_EQ(g.sensors[0].run_length, 200u);
  EXPECT_FALSE(g.synchronized);
  EXPECT_FALSE(g.imu(0, 1'000'000 + 200 * 1250u, 200, kValid, 200 * 1250u));
  EXPECT_TRUE(g.synchronized);
  EXPECT_TRUE(g.sensors[0].ready);
  EXPECT_EQ(g.start_us, 1'250'000u);
  EXPECT_EQ(g.start_host_us, 250'000u);
  EXPECT_TRUE(g.imu(0, 1'000'000 + 201 * 1250u, 201, kValid, 201 * 1250u));
  // After that: not later than the start point, or invalid, is refused.
  EXPECT_FALSE(g.imu(0, 1'250'000, 202, kValid, 202 * 1250u));
  EXPECT_FALSE(g.imu(0, 1'300'000, 203, kValid | kGap, 203 * 1250u));
  EXPECT_TRUE(g.imu(0, 1'300'000, 204, kValid, 203 * 1250u));
}

TEST(StartupGate, ReadinessTable) {
  struct Case {
    const char *name;
    uint64_t step;
    uint32_t first_id;
    int trusted_at;
  } cases[] = {
      {"800 Hz", 1250, 0, 202},
      {"1600 Hz (shortest step)", 625, 0, 402},
      {"533 Hz (longest step): 200 samples span enough", 1875, 0, 201},
      {"step below 625 never runs", 624, 0, 0},
      {"step above 1875 never runs", 1876, 0, 0},
      {"16-bit id wrap inside the run", 1250, 65436, 202},
      {"32-bit id wrap inside the run", 1250, 0xFFFFFF9Cu, 202},
      {"ids across 65,535 above 16 bits", 1250, 0x1FFC0u, 202},
  };
  for (const auto &c : cases) {
    StartupGate g;
    g.imu_count = 1;
    EXPECT_EQ(firstTrusted(g, 500, c.step, c.first_id), c.trusted_at) << c.name;
  }
}

TEST(StartupGate, BrokenRunsTable) {
  struct Case {
    const char *name;
    int at;  // sample index (0-based) that is altered
    uint64_t dt_extra;
    uint32_t id_skip;
    uint16_t flags;
    uint64_t host_extra;
    int trusted_at;  // the first trusted sample, 1-based
    uint64_t resets, backwards;
  } cases[] = {
      // A gap flag restarts the run at its own timestamp: that sample is not
      // valid, so the next one starts the new run.
      {"gap flag", 100, 0, 0, kValid | kGap, 0, 100 + 202, 1, 0},
      {"no valid flag", 100, 0, 0, 0, 0, 100 + 1 + 202, 1, 0},
      // An id skip ends the run and starts a new one with this sample.
      {"id skip", 100, 0, 1, kValid, 0, 100 + 202, 1, 0},
      // The host saw more than 0.5 s between two samples.
      {"host stall", 100, 0, 0, kValid, 500001 - 1250, 100 + 202, 1, 0},
      {"host 0.5 s exactly", 100, 0, 0, kValid, 500000 - 1250, 202, 0, 0},
  };
  for (const auto &c : cases) {
    StartupGate g;
    g.imu_count = 1;
    int trusted = 0;
    uint32_t id = 0;
    uint64_t host = 0;
    for (int i = 0; i < 800 && trusted == 0; ++i) {
      const uint64_t t = 1'000'000 + uint64_t(i) * 1250;
      if (i == c.at) {
        id += c.id_skip;
        host += c.host_extra;
      }
      const uint16_t flags = i == c.at ? c.flags : kValid;
      if (g.imu(0, t, id, flags, host + uint64_t(i) * 1250)) trusted = i + 1;
      ++id;
    }
    EXPECT_EQ(trusted, c.trusted_at) << c.name;
    EXPECT_EQ(g.resets[0], c.resets) << c.name;
    EXPECT_EQ(g.backwards[0], c.backwards) << c.name;
  }
}

TEST(StartupGate, BackwardsSamplesAreCountedAndRestartTheRun) {
  StartupGate g;
  g.imu_count = 1;
  EXPECT_FALSE(g.imu(0, 10'000, 0, kValid, 0));
  EXPECT_FALSE(g.imu(0, 11'250, 1, kValid, 1250));
  EXPECT_FALSE(g.imu(0, 11'250, 2, kValid, 2500));  // not later
  EXPECT_FALSE(g.imu(0, 9'000, 3, kValid, 3750));   // earlier
  EXPECT_EQ(g.backwards[0], 2u);
  EXPECT_EQ(g.resets[0], 2u);
  EXPECT_EQ(g.sensors[0].run_length, 1u);
  EXPECT_EQ(g.sensors[0].run_start, 9'000u);
}

TEST(StartupGate, SecondSensorSynchronizedByTheFirst) {
  StartupGate g;
  g.imu_count = 2;
  // Sensor 1 runs alone first and fixes the start point; sensor 0 becomes
  // ready later and is trusted from then on.
  for (int i = 0; i < 201; ++i) EXPECT_FALSE(g.imu(1, 2'000'000 + i * 1250u, i, kValid, i * 1250u));
  EXPECT_TRUE(g.synchronized);
  EXPECT_EQ(g.start_us, 2'250'000u);
  EXPECT_TRUE(g.imu(1, 2'251'250, 201, kValid, 201 * 1250u));
  int trusted = 0;
  for (int i = 0; i < 300 && !trusted; ++i)
    if (g.imu(0, 3'000'000 + i * 1250u, i, kValid, 260'000 + i * 1250u)) trusted = i + 1;
  EXPECT_EQ(trusted, 202);
  EXPECT_EQ(g.start_us, 2'250'000u);
}

TEST(StartupGate, SensorOutsideItsCountThrows) {
  StartupGate g;
  g.imu_count = 1;
  EXPECT_THROW(g.imu(1, 1, 1, kValid, 0), std::runtime_error);
  g.imu_count = 2;
  EXPECT_NO_THROW(g.imu(1, 1, 1, kValid, 0));
  EXPECT_THROW(g.imu(2, 1, 1, kValid, 0), std::runtime_error);
  EXPECT_FALSE(g.camera_started);
}

}  // namespace
