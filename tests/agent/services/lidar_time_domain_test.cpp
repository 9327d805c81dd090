// The timestamp domain lock on fixed clock readings.
#include <gtest/gtest.h>

#include <cstdint>

#include "services/lidar/lidar_records.h"
#include "services/lidar/lidar_time_domain.h"

namespace {

constexpr uint64_t kSec = 1'000'000'000ull;
constexpr uint64_t kMs = 1'000'000ull;
constexpr uint64_t kDevice = 1'700'000'000ull * kSec;  // Sensor Board time at the observation
constexpr uint64_t kMono = 500 * kSec;                 // monotonic time of the observation
constexpr uint64_t kHost = 1'700'000'123ull * kSec;    // host time on the Sensor Board timeline

struct Domain {
  lidar_time_domain d{};
  lidar_time_observation obs{};
  livox_clock_view view{1, 1, 0, 3, kHost};

  explicit Domain(int tai_seconds) {
    lidar_time_start(&d, &obs, tai_seconds);
    lidar_time_observe(&obs, kDevice, 2, kMono, 3);
  }
  lidar_time_result resolve(uint64_t raw, uint64_t mono, uint8_t time_type = 1, bool *locked = nullptr) {
    return livox_time_resolve(&d, &obs, view, mono, raw, time_type, locked);
  }
};

TEST(LidarTimeDomain, LivoxLocksTaiOffsetAfterEightPackets) {
  Domain t(37);
  for (uint64_t k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    const uint64_t mono = kMono + k * kMs;
    bool locked = false;
    const lidar_time_result r = t.resolve(kDevice + k * kMs + 37 * kSec, mono, 1, &locked);
    // Until the lock the time is already moved, but carries no flags.
    EXPECT_EQ(r.resolved_us, (kDevice + k * kMs) / 1000);
    EXPECT_EQ(r.flags, k < 8 ? 0 : 3);
    EXPECT_EQ(locked, k == 8);
  }
  EXPECT_EQ(t.d.locked_mode, LIDAR_TIME_RAW_MINUS_OFFSET);
  EXPECT_EQ(t.d.locked_offset_ns, 37 * kSec);
  // A packet 6 s away from the prediction loses its flags: host time.
  const lidar_time_result far = t.resolve(kDevice + 6 * kSec + 37 * kSec, kMono + 10 * kMs);
  EXPECT_EQ(far.resolved_us, kHost / 1000);
  EXPECT_EQ(far.flags, 0);
  // Another time type than the locked one: host time.
  EXPECT_EQ(t.resolve(kDevice + 37 * kSec, kMono, 2).flags, 0);
}

TEST(LidarTimeDomain, TieBetweenRawAndOffsetLocksRaw) {
  Domain t(4);
  lidar_time_result r{};
  for (uint64_t k = 1; k <= 8; ++k) r = t.resolve(kDevice + 2 * kSec + k, kMono);
  EXPECT_EQ(r.flags, 1);
  EXPECT_EQ(r.resolved_us, (kDevice + 2 * kSec + 8) / 1000);
  EXPECT_EQ(t.d.locked_mode, LIDAR_TIME_RAW);
}

TEST(LidarTimeDomain, StaleObservationGivesHostTimeAndClearsCandidate) {
  Domain t(37);
  for (uint64_t k = 1; k <= 3; ++k) t.resolve(kDevice + 37 * kSec, kMono);
  EXPECT_EQ(t.d.evidence, 3);
  const lidar_time_result r = t.resolve(kDevice + 37 * kSec + 5 * kSec, kMono + 5 * kSec + 1);
  EXPECT_EQ(r.resolved_us, kHost / 1000);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(t.d.evidence, 0);
  EXPECT_EQ(t.d.candidate_mode, LIDAR_TIME_UNRESOLVED);
  // Exactly 5 s old still predicts.
  EXPECT_EQ(lidar_time_predicted(&t.obs, 3, kMono + 5 * kSec), kDevice + 5 * kSec);
}

TEST(LidarTimeDomain, GenerationChangeBetweenMappingReadsGivesZero) {
  const lidar_clock_mapping first{0, 4, 1, 1, 1};
  const lidar_clock_mapping second{0, 5, 1, 1, 1};
  const livox_clock_view view = livox_clock_view_from(first, true, static_cast<int64_t>(kHost), second);
  EXPECT_EQ(view.aligned, 0);
  EXPECT_EQ(view.host_ns, 0u);
  Domain t(37);
  t.view = view;
  const lidar_time_result r = t.resolve(kDevice + 37 * kSec, kMono);
  EXPECT_EQ(r.resolved_us, 0u);
  EXPECT_EQ(r.flags, 0);

  // A steady mapping with a bias moves real time onto the Sensor Board timeline.
  const lidar_clock_mapping biased{86400 * kSec, 4, 1, 1, 1};
  const livox_clock_view moved = livox_clock_view_from(biased, true, static_cast<int64_t>(kHost), biased);
  EXPECT_EQ(moved.host_ns, kHost - 86400 * kSec);
  EXPECT_EQ(moved.phase_locked, 1);
}

TEST(LidarTimeDomain, ObservationRules) {
  lidar_time_observation obs{};
  lidar_time_observe(&obs, kDevice, 2, kMono, 3);
  // A camera time within 1 s of an IMU time is ignored; later it counts.
  lidar_time_observe(&obs, kDevice + 1, 1, kMono + kSec, 3);
  EXPECT_EQ(obs.device_ns, kDevice);
  lidar_time_observe(&obs, kDevice + 2, 1, kMono + kSec + 1, 3);
  EXPECT_EQ(obs.device_ns, kDevice + 2);
  lidar_time_observe(&obs, 0, 2, kMono, 3);
  lidar_time_observe(&obs, kDevice + 3, 3, kMono, 3);
  EXPECT_EQ(obs.device_ns, kDevice + 2);
  // Another generation predicts nothing.
  EXPECT_EQ(lidar_time_predicted(&obs, 4, kMono + kSec + 1), 0u);
}

TEST(LidarTimeDomain, Xt32ResolvesOnlyAfterTheLock) {
  lidar_time_domain d{};
  lidar_time_observation obs{};
  lidar_time_start(&d, &obs, 37);
  lidar_time_observe(&obs, kDevice, 2, kMono, 3);
  const lidar_clock_mapping mapping{0, 3, 0, 0, 0};  // not started: aligned, phase-locked
  for (uint64_t k = 1; k <= 7; ++k) {
    const lidar_time_result r = xt32_time_resolve(&d, &obs, mapping, kMono, kDevice + 37 * kSec + k);
    EXPECT_EQ(r.resolved_us, 0u);
    EXPECT_EQ(r.flags, 0);
  }
  lidar_time_result r = xt32_time_resolve(&d, &obs, mapping, kMono, kDevice + 37 * kSec + 8000);
  EXPECT_EQ(r.resolved_us, (kDevice + 8000) / 1000);
  EXPECT_EQ(r.flags, 3);
  r = xt32_time_resolve(&d, &obs, mapping, kMono, kDevice + 37 * kSec + 6 * kSec);
  EXPECT_EQ(r.resolved_us, 0u);
  EXPECT_EQ(r.flags, 0);
  // Lost alignment forgets the lock.
  const lidar_clock_mapping lost{0, 3, 1, 0, 0};
  xt32_time_resolve(&d, &obs, lost, kMono, kDevice + 37 * kSec);
  EXPECT_EQ(d.locked, 0);
  EXPECT_EQ(d.tai_offset_ns, 37 * kSec);
}

}  // namespace
