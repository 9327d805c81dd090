// The agent's clocks and the sensor clock mapping, on a scripted clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "sensorboard/agent_time.h"
#include "sensorboard/sensor_clock.h"
#include "support/fake_time.hpp"

namespace {

constexpr uint64_t kSec = 1'000'000'000ull;
constexpr uint64_t kMs = 1'000'000ull;

class SensorClock : public ::testing::Test {
 protected:
  void SetUp() override { orvex_sensor_clock_reset_for_test(); }
  void TearDown() override { orvex_sensor_clock_reset_for_test(); }

  // One PPS pair one second after the previous, whose device time is
  // `offset_ns` ahead of the board's realtime at the edge.
  int pair(int64_t offset_ns, uint64_t bias = 0) {
    ++seq_;
    label_ += kSec;
    time_.advance_ns(kSec);
    const uint64_t edge_rt = label_ + bias - static_cast<uint64_t>(offset_ns);
    return orvex_sensor_clock_observe(bias, label_, seq_, 2, edge_rt, time_.monotonic_ns());
  }

  orvex::test::FakeTime time_;
  uint32_t seq_ = 100;
  uint64_t label_ = 1'750'000'000ull * kSec;
};

TEST_F(SensorClock, ReasonSequenceFollowsScriptedPairs) {
  struct Step {
    int64_t offset_ns;
    const char *reason;
    int aligned, continuous, generation_delta, restarted;
  };
  orvex_sensor_clock_begin();
  EXPECT_STREQ("starting", orvex_sensor_clock_reason_name(orvex_sensor_clock_get().reason));
  const std::vector<Step> steps = {
      {5 * static_cast<int64_t>(kMs), "acquiring", 0, 0, 1, 1},
      {-5 * static_cast<int64_t>(kMs), "acquiring", 0, 0, 0, 0},
      {5 * static_cast<int64_t>(kMs), "aligned", 1, 1, 0, 0},
      {50 * static_cast<int64_t>(kMs), "phase-correcting", 0, 1, 0, 0},
      {10 * static_cast<int64_t>(kMs), "aligned", 1, 1, 0, 0},  // 10 ms is still aligned
      {1'999'999'999, "phase-correcting", 0, 1, 0, 0},
      {-2'000'000'000, "phase-step-required", 0, 0, 1, 0},
      {1 * static_cast<int64_t>(kMs), "phase-step-required", 0, 0, 0, 0},
      {1 * static_cast<int64_t>(kMs), "phase-step-required", 0, 0, 0, 0},
      {1 * static_cast<int64_t>(kMs), "aligned", 1, 1, 0, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint64_t gen = orvex_sensor_clock_get().generation;
    const int rc = pair(steps[i].offset_ns);
    const orvex_sensor_clock_mapping m = orvex_sensor_clock_get();
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].restarted, rc);
    EXPECT_STREQ(steps[i].reason, orvex_sensor_clock_reason_name(m.reason));
    EXPECT_EQ(steps[i].aligned, m.aligned);
    EXPECT_EQ(steps[i].continuous, m.continuous);
    EXPECT_EQ(gen + steps[i].generation_delta, m.generation);
    EXPECT_EQ(steps[i].offset_ns, m.offset_ns);
    EXPECT_EQ(seq_, m.sequence);
    EXPECT_EQ(0u, m.pps_age_ns);
  }

  // Stale: the stored mapping stays, the view and the device clock do not.
  const uint64_t rt_before = time_.realtime_ns();
  EXPECT_EQ(rt_before / 1000, unix_us());
  time_.advance_ns(3 * kSec);
  EXPECT_STREQ("aligned", orvex_sensor_clock_reason_name(orvex_sensor_clock_get().reason));
  time_.advance_ns(1);
  orvex_sensor_clock_mapping m = orvex_sensor_clock_get();
  EXPECT_STREQ("pps-stale", orvex_sensor_clock_reason_name(m.reason));
  EXPECT_EQ(0, m.aligned);
  EXPECT_EQ(0, m.continuous);
  EXPECT_EQ(3 * kSec + 1, m.pps_age_ns);
  EXPECT_EQ(0u, unix_us());
  EXPECT_EQ(0u, unix_ms());
  int64_t out = 0;
  EXPECT_EQ(-EAGAIN, orvex_sensor_clock_host_correction(100, &out));

  // The stale gap itself breaks continuity on the next pair.
  EXPECT_EQ(1, pair(0));
  EXPECT_STREQ("epoch-discontinuity", orvex_sensor_clock_reason_name(orvex_sensor_clock_get().reason));

  orvex_sensor_clock_invalidate();
  m = orvex_sensor_clock_get();
  EXPECT_STREQ("source-invalid", orvex_sensor_clock_reason_name(m.reason));
  EXPECT_EQ(1, m.started);
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), m.pps_age_ns);  // no pair any more
}

TEST_F(SensorClock, ContinuityDuplicatesAndDiscontinuities) {
  orvex_sensor_clock_begin();
  for (int i = 0; i < 3; ++i) pair(0);
  const orvex_sensor_clock_mapping aligned = orvex_sensor_clock_get();
  ASSERT_EQ(1, aligned.aligned);

  // The same pair again with the same bias changes nothing.
  EXPECT_EQ(0, orvex_sensor_clock_observe(0, label_, seq_, 2, label_, time_.monotonic_ns() + kSec));
  EXPECT_EQ(aligned.generation, orvex_sensor_clock_get().generation);

  // Several PPS steps at once keep continuity when the label moves along.
  seq_ += 2;
  label_ += 2 * kSec;
  time_.advance_ns(2 * kSec);
  EXPECT_EQ(0, orvex_sensor_clock_observe(0, label_, seq_, 2, label_, time_.monotonic_ns()));
  EXPECT_EQ(aligned.generation, orvex_sensor_clock_get().generation);

  // A label that skips a second restarts the mapping.
  ++seq_;
  label_ += 2 * kSec;
  time_.advance_ns(kSec);
  EXPECT_EQ(1, orvex_sensor_clock_observe(0, label_, seq_, 2, label_, time_.monotonic_ns()));
  orvex_sensor_clock_mapping m = orvex_sensor_clock_get();
  EXPECT_STREQ("epoch-discontinuity", orvex_sensor_clock_reason_name(m.reason));
  EXPECT_EQ(aligned.generation + 1, m.generation);
  EXPECT_EQ(0, m.aligned);
  EXPECT_EQ(0u, unix_us());  // started but not continuous

  // A repeated label with a new sequence restarts it too.
  ++seq_;
  time_.advance_ns(kSec);
  EXPECT_EQ(1, orvex_sensor_clock_observe(0, label_, seq_, 2, label_, time_.monotonic_ns()));

  // A bias change on an otherwise continuous pair restarts it.
  pair(0);
  pair(0);
  EXPECT_EQ(1, pair(0, 86'400ull * kSec));

  // Label plus bias beyond 64 bits.
  orvex_sensor_clock_begin();
  EXPECT_EQ(1, orvex_sensor_clock_observe(std::numeric_limits<uint64_t>::max(), kSec, 1, 0, 0,
                                          time_.monotonic_ns()));
  EXPECT_STREQ("range-error", orvex_sensor_clock_reason_name(orvex_sensor_clock_get().reason));
}

TEST_F(SensorClock, DeviceTimeAndHostCorrectionFollowTheBias) {
  // Not started: plain realtime and the correction unchanged.
  EXPECT_EQ(12345u, orvex_sensor_clock_device_ns(12345));
  EXPECT_EQ(time_.realtime_ns() / 1000, unix_us());
  int64_t out = 0;
  EXPECT_EQ(0, orvex_sensor_clock_host_correction(-7, &out));
  EXPECT_EQ(-7, out);
  EXPECT_EQ(-EINVAL, orvex_sensor_clock_host_correction(0, nullptr));

  orvex_sensor_clock_begin();
  EXPECT_EQ(0u, orvex_sensor_clock_device_ns(12345));  // no pair yet
  const uint64_t bias = 86'400ull * kSec;
  for (int i = 0; i < 3; ++i) pair(0, bias);
  ASSERT_EQ(1, orvex_sensor_clock_get().aligned);
  EXPECT_EQ(5 * kSec, orvex_sensor_clock_device_ns(bias + 5 * kSec));
  EXPECT_EQ(0u, orvex_sensor_clock_device_ns(bias - 1));
  EXPECT_EQ(0, orvex_sensor_clock_host_correction(1'000'000, &out));
  EXPECT_EQ(1'000'000 - static_cast<int64_t>(bias / 1000), out);
  EXPECT_EQ(-ERANGE, orvex_sensor_clock_host_correction(std::numeric_limits<int64_t>::min() + 5, &out));

  // Biased timelines are never "UTC ready".
  EXPECT_EQ(-ETIMEDOUT, orvex_sensor_clock_wait_utc_ready(50));
}

TEST(SensorClockBias, ChoosesTheSmallestWholeDayLead) {
  struct Case {
    int internal;
    uint64_t label, boot;
    int rc;
    uint64_t bias;
  };
  const uint64_t day = 86'400ull * kSec;
  const Case cases[] = {
      {1, 100 * kSec, 1000 * kSec, 0, day},
      {1, 1060 * kSec, 1000 * kSec, 0, 0},             // already 60 s ahead
      {1, 1059 * kSec, 1000 * kSec, 0, day},
      {1, 0, day + 1000 * kSec, 0, 2 * day},
      {0, 100 * kSec, 1000 * kSec, 0, 0},              // GNSS or host time: no bias
      {1, 0, std::numeric_limits<uint64_t>::max() - 60 * kSec, -ERANGE, 0},
      // The latest boot time whose 60 s lead still fits: a label at the top needs no bias.
      {1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 60 * kSec, 0, 0},
      {1, 0, std::numeric_limits<uint64_t>::max() - 60 * kSec + 1, -ERANGE, 0},
      {1, 0, 213'503ull * day, -ERANGE, 0},  // would need 213504 days
  };
  for (const Case &c : cases) {
    uint64_t bias = 77;
    EXPECT_EQ(c.rc, orvex_sensor_clock_choose_bias(c.internal, c.label, c.boot, &bias)) << c.label << " " << c.boot;
    EXPECT_EQ(c.bias, bias);
  }
  EXPECT_EQ(-EINVAL, orvex_sensor_clock_choose_bias(1, 0, 0, nullptr));
}

TEST(AgentTime, TaiOffsetFallsBackTo37) {
  orvex::test::FakeTime time;
  const struct {
    int tai;
    bool fails;
    int want;
  } cases[] = {{0, false, 37}, {128, false, 37}, {9, false, 37}, {10, false, 10}, {127, false, 127}, {37, true, 37}};
  for (const auto &c : cases) {
    time.tai = c.tai;
    time.adjtimex_fails = c.fails;
    EXPECT_EQ(c.want, agent_current_tai_offset_seconds()) << c.tai;
  }
}

TEST(AgentTime, MonotonicReadingsUseTheSeam) {
  orvex::test::FakeTime time;
  time.advance_ns(1'234'567);
  const uint64_t ns = time.monotonic_ns();
  EXPECT_EQ(ns / kMs, monotonic_ms());
  EXPECT_EQ(ns / 1000, monotonic_us());
}

TEST(AgentTime, ChronycWaitMapsTheChildResult) {
  agent_time_ops ops = *agent_time_default_ops();
  ops.chronyc_path = "/bin/true";
  agent_time_set_ops(&ops);
  EXPECT_EQ(0, agent_wait_system_clock_from_refclock());
  ops.chronyc_path = "/bin/false";
  EXPECT_EQ(5, agent_wait_system_clock_from_refclock());
  ops.chronyc_path = "/nonexistent/chronyc";
  EXPECT_EQ(5, agent_wait_system_clock_from_refclock());
  agent_time_set_ops(nullptr);
}

class Confirm : public SensorClock {
 protected:
  void align() {
    orvex_sensor_clock_begin();
    label_ = time_.realtime_ns() / kSec * kSec;
    for (int i = 0; i < 3; ++i) {
      ++seq_;
      label_ += kSec;
      time_.set_realtime_ns(label_ - kSec);  // keep the fake realtime on the label grid
      time_.advance_ns(kSec);
      orvex_sensor_clock_observe(0, label_, seq_, 2, label_, time_.monotonic_ns());
    }
    ASSERT_EQ(1, orvex_sensor_clock_get().aligned);
  }
};

TEST_F(Confirm, WithoutPtpDevicesEndsWithEnodevAfterThreeSeconds) {
  align();
  const uint64_t start = time_.monotonic_ns();
  const int64_t host = static_cast<int64_t>(time_.realtime_ns() / 1000);
  agent_time_confirmation r{};
  EXPECT_EQ(ENODEV, agent_confirm_sensor_board_time(host, 0, time_.monotonic_ns() / 1000, 1, &r));
  EXPECT_EQ(ENODEV, r.error);
  EXPECT_EQ(AGENT_TIME_CONFIRMED_SYSTEM, r.confirmed);
  const uint64_t took = time_.monotonic_ns() - start;
  EXPECT_GE(took, 3 * kSec);
  EXPECT_LE(took, 3 * kSec + 200 * kMs);
  EXPECT_EQ(EINVAL, agent_confirm_sensor_board_time(0, 0, 0, 0, nullptr));
}

TEST_F(Confirm, ConfirmsSystemPtpAndRtc) {
  align();
  time_.ptp_offset_ns["/dev/ptp1"] = 20 * static_cast<int64_t>(kMs);
  time_.rtc_readback_offset_s["/dev/rtc0"] = 0;
  time_.rtc_readback_offset_s["/dev/rtc"] = 120;  // does not hold the time: skipped
  const int64_t host = static_cast<int64_t>(time_.realtime_ns() / 1000) - 1000;
  agent_time_confirmation r{};
  ASSERT_EQ(0, agent_confirm_sensor_board_time(host, 1000, time_.monotonic_ns() / 1000, 1, &r));
  EXPECT_EQ(AGENT_TIME_CONFIRMED_SYSTEM | AGENT_TIME_CONFIRMED_PTP | AGENT_TIME_CONFIRMED_RTC, r.confirmed);
  EXPECT_STREQ("/dev/rtc0", r.rtc_path);

  uint8_t wire[48];
  agent_time_confirmation_encode(&r, wire);
  EXPECT_EQ(AGENT_TIME_CONFIRMED_SYSTEM | AGENT_TIME_CONFIRMED_PTP | AGENT_TIME_CONFIRMED_RTC, wire[24]);
  EXPECT_EQ('/', wire[32]);

  // A system clock 6 ms away from what the host asked for is not confirmed.
  r = {};
  EXPECT_EQ(EAGAIN, agent_confirm_sensor_board_time(host + 6000, 1000, time_.monotonic_ns() / 1000, 0, &r));
  EXPECT_EQ(0u, r.confirmed);

  // A PTP clock 60 ms off is reported as EIO once the 3 s are up.
  time_.ptp_offset_ns["/dev/ptp1"] = 60 * static_cast<int64_t>(kMs);
  align();
  r = {};
  EXPECT_EQ(EIO, agent_confirm_sensor_board_time(static_cast<int64_t>(time_.realtime_ns() / 1000), 0,
                                                 time_.monotonic_ns() / 1000, 0, &r));
  EXPECT_EQ(AGENT_TIME_CONFIRMED_SYSTEM, r.confirmed);
}

}  // namespace
