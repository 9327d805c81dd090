/*
 * Tests how the client measures and sets the device's clock, first through the pure arithmetic and
 * then against a scripted agent with a simulated clock. A fixture test describes the clock with
 * simulateDeviceClock or a canned reply, makes one or more client calls, and then checks the
 * result and the frames the agent recorded. Offsets are device minus host, so a correction carries
 * the opposite sign. The fixture first reports that no external time source is present, because
 * both calls that set the time refuse to run otherwise. Time is real here: tolerances and retries
 * allow for a busy host, and two tests wait for five or six seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/time_sync.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"

namespace {

using orvex::FrameType;
using orvex::TimeSyncSample;
using orvex::wire_type;
using orvex::roziraz::ErrorCode;
using namespace orvex::test;

// The scripted agent is addressed by raw wire byte, so each enumerator passes through here first.
constexpr uint8_t T(FrameType t) { return wire_type(t); }

// Uses the wall clock because the result is compared with UTC on the device. Elapsed time is
// measured with steady_clock elsewhere, so a clock step cannot distort it.
int64_t hostUtcUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the measurement's pure steps -------------------------------------------

TimeSyncSample sample(int64_t delay, int64_t offset) {
  TimeSyncSample s;
  s.delay_us = delay;
  s.offset_us = offset;
  return s;
}

// Samples with a low delay are preferred because an uneven path can shift the offset by at most
// half of the round-trip delay.
TEST(TimeSyncMath, LowestDelayThirdAndMedian) {
  // Twelve samples: the four lowest delays carry offsets 40, 10, 30, 20; the
  // rest are far off and must not count.
  std::vector<TimeSyncSample> twelve = {sample(100, 40), sample(900, 5000), sample(101, 10),
                                        sample(901, -5000), sample(102, 30), sample(902, 7000),
                                        sample(103, 20), sample(903, 7000), sample(904, 7000),
                                        sample(905, 7000), sample(906, 7000), sample(907, 7000)};
  auto m = orvex::detail::estimateDeviceTimeMapping(twelve, 12);
  // A third of twelve is four. Their offsets sort to 10, 20, 30, 40, and index 4 / 2 = 2 picks 30.
  EXPECT_EQ(m.used_samples, 4u);
  EXPECT_EQ(m.sample_count, 12u);
  EXPECT_EQ(m.offset_us, 30) << "the upper middle value of four";
  // The dispersion is the median distance from the chosen offset, picked at the same index 2.
  EXPECT_EQ(m.dispersion_us, 10);  // deviations 0, 10, 10, 20
  EXPECT_EQ(m.delay_us, 100);
  EXPECT_EQ(m.samples.size(), 12u);
  // Sorting the returned list by delay would put the 101 us sample here, with offset 10.
  EXPECT_EQ(m.samples[1].offset_us, 5000) << "samples stay in arrival order";

  std::vector<TimeSyncSample> eleven(twelve.begin(), twelve.begin() + 11);
  // Eleven divided by three rounds down to three. The offsets sort to 10, 30, 40 and the middle
  // one is 30. If a fourth sample were taken, this one would join with 7000 and the pick would
  // move to 40.
  eleven[6] = sample(500, 7000);  // offsets of the three lowest delays: 40, 10, 30
  m = orvex::detail::estimateDeviceTimeMapping(eleven, 11);
  EXPECT_EQ(m.used_samples, 3u);
  EXPECT_EQ(m.offset_us, 30) << "the second smallest of three";

  // At least three samples are used, although a third of three is one. With the fastest sample
  // alone the offset would be 10 and the dispersion 0. With all three, the sorted offsets 10, 20,
  // 30 give 20, and the deviations 0, 10, 10 give 10.
  m = orvex::detail::estimateDeviceTimeMapping({sample(5, 10), sample(6, 30), sample(7, 20)}, 3);
  EXPECT_EQ(m.offset_us, 20);
  EXPECT_EQ(m.dispersion_us, 10);
  EXPECT_EQ(m.delay_us, 5);
}

// T1 and T4 are the host's send and receive times, T2 and T3 the device's receive and send times.
// The difference between the two clocks is not limited: a device in 2099 is accepted while T1 lies
// in 2023.
TEST(TimeSyncMath, ExchangeValidity) {
  const int64_t t1 = 1'700'000'000'000'000;
  struct Row {
    std::string name;
    // The last value is the round trip measured on the monotonic clock. Comparing it with T4 - T1
    // reveals a host wall clock that was stepped during the exchange.
    int64_t t2, t3, t4, mono;
    bool valid;
  };
  // Rows come in pairs around a limit. The wall clock may differ from the monotonic one by 10000
  // us: 10101 - 100 is 10001 and fails. Device processing may exceed the round trip by 1000 us:
  // 1101 - 100 is 1001 and fails. The row with T4 before T1 uses a monotonic time of 0, so the
  // clocks differ by just 1 us and only the order is wrong.
  const std::vector<Row> rows = {
      {"ordinary", t1 + 500, t1 + 520, t1 + 100, 100, true},
      {"T2 zero", 0, t1, t1 + 100, 100, false},
      {"T2 negative", -5, t1, t1 + 100, 100, false},
      {"T3 after 2099", 4102444799999999, 4102444800000000, t1 + 100, 100, false},
      {"T3 last microsecond of 2099", 4102444799999999, 4102444799999999, t1 + 100, 100, true},
      {"T2 after T3", t1 + 600, t1 + 500, t1 + 100, 100, false},
      {"T4 before T1", t1 + 500, t1 + 500, t1 - 1, 0, false},
      {"wall and monotonic differ by 10001", t1 + 5, t1 + 6, t1 + 10101, 100, false},
      {"wall and monotonic differ by 10000", t1 + 5, t1 + 6, t1 + 10100, 100, true},
      {"processing exceeds round trip by 1001", t1, t1 + 1101, t1 + 100, 100, false},
      {"processing exceeds round trip by 1000", t1, t1 + 1100, t1 + 100, 100, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(orvex::detail::timeSyncExchangeValid(t1, r.t2, r.t3, r.t4, r.mono), r.valid);
  }
  // The round trip is 100 us and the device claims 300 us of processing, so the raw delay is -200.
  // The offset is the mean of T2 - T1 = 1000 and T3 - T4 = 1200.
  const auto s = orvex::detail::makeTimeSyncSample(t1, t1 + 1000, t1 + 1300, t1 + 100);
  EXPECT_EQ(s.delay_us, 0) << "a negative delay is stored as 0";
  EXPECT_EQ(s.offset_us, (1000 + 1200) / 2);
  // The two differences are -3 and -2, and -5 / 2 is -2 in C++. An arithmetic right shift would
  // give -3.
  const auto odd = orvex::detail::makeTimeSyncSample(t1, t1 - 3, t1 - 2, t1);
  EXPECT_EQ(odd.offset_us, -2) << "the division truncates toward zero";
}

// ---- against the scripted peer's device clock ---------------------------------

class TimeSyncTest : public ClientTest {
 protected:
  // The GNSS reply has to be in place before a test asks for a time change, since the client reads
  // that status first.
  void SetUp() override {
    open();
    gnss(false);
  }
  // The GNSS timing status the agent reports: external time source or not.
  void gnss(bool external) {
    // The defaults describe a board with external sync. Without it, a PPS time or out-of-target
    // counts would make the status inconsistent, and the client would fail on parsing before
    // reaching the rule under test. The PPS threshold keeps its default because an online board
    // must report a non-zero one.
    GnssTimingStatusWire w;
    if (!external) {
      w.flags = 0x3;  // online, board time valid
      w.nmea_age_us = 0;
      w.last_pps_utc_us = 0;
      w.refclock_sample_count = 0;
      w.refclock_out_of_target = 0;
      w.refclock_consecutive_out_of_target = 0;
    }
    // A later call replaces the scripted answer, which lets a test switch the external source on
    // and off midway.
    agent.reply(T(FrameType::GNSS_TIMING_STATUS), T(FrameType::GNSS_TIMING_STATUS_RESPONSE),
                encodeGnssTimingStatus(w));
  }
  // Returns the signed corrections in the order the agent received them and checks the rest of
  // each TIME_SET payload on the way, so a test that reads corrections also verifies the request
  // format.
  std::vector<int64_t> corrections() const {
    std::vector<int64_t> out;
    for (const auto &f : agent.received(T(FrameType::TIME_SET))) {
      EXPECT_EQ(f.payload.size(), 16u);
      // The value 5 is bits 0 and 2. Bit 1, which stands for the hardware clock in the reply, is
      // not requested.
      EXPECT_EQ(orvex::le::load32(f.payload.data() + 8), 5u) << "system and PTP clocks only";
      EXPECT_EQ(orvex::le::load32(f.payload.data() + 12), 0u);
      out.push_back(static_cast<int64_t>(orvex::le::load64(f.payload.data())));
    }
    return out;
  }
};

TEST_F(TimeSyncTest, MeasuresTheDeviceOffset) {
  agent.simulateDeviceClock({.offset_us = -3'000'000});
  const auto m = client.synchronizeTimeNtpLike(12, 1000);
  EXPECT_EQ(m.sample_count, 12u);
  EXPECT_EQ(m.used_samples, 4u);
  EXPECT_EQ(m.samples.size(), 12u);
  EXPECT_NEAR(static_cast<double>(m.offset_us), -3'000'000.0, 20000.0);
  EXPECT_GE(m.delay_us, 0);
  EXPECT_GE(m.dispersion_us, 0);
  // The host time is read after the call has returned, so the tolerance of one second also has to
  // cover the time since the mapping was made.
  EXPECT_NEAR(static_cast<double>(m.device_time_us), static_cast<double>(hostUtcUs() - 3'000'000),
              1'000'000.0);
  EXPECT_EQ(agent.count(T(FrameType::TIME_SYNC)), 12u);
  // Measuring alone must not change the device's clock.
  EXPECT_EQ(agent.count(T(FrameType::TIME_SET)), 0u);
}

// The calls are ordered to show which check comes first. The verification count is refused before
// anything is sent, while the mapping sample count is refused only after the GNSS status was read,
// so the number of status requests goes from 0 to 1. No TIME_SYNC or TIME_SET may leave the client
// in any of these cases.
TEST_F(TimeSyncTest, RefusalsSendNothing) {
  agent.simulateDeviceClock({});
  expectThrowText<std::invalid_argument>([&] { (void)client.synchronizeTimeNtpLike(2, 1000); },
                                         "time sync sample_count must be 3..64");
  expectThrowText<std::invalid_argument>([&] { (void)client.synchronizeTimeNtpLike(65, 1000); },
                                         "time sync sample_count must be 3..64");
  expectThrowText<std::invalid_argument>([&] { (void)client.synchronizeTimeNtpLike(3, 99); },
                                         "time sync timeout_ms must be 100..10000");
  expectThrowText<std::invalid_argument>([&] { (void)client.synchronizeTimeNtpLike(3, 10001); },
                                         "time sync timeout_ms must be 100..10000");
  expectThrowText<std::invalid_argument>([&] { (void)client.synchronizeSystemTime(3, 2, 1000); },
                                         "time sync verification_sample_count must be 3..64");
  expectThrowText<std::invalid_argument>([&] { (void)client.setDeviceTime(0, 1000); },
                                         "UTC must be positive signed-64-bit microseconds");
  // This is 2^63, one more than a signed 64-bit value can hold.
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.setDeviceTime(0x8000000000000000ull, 1000); },
      "UTC must be positive signed-64-bit microseconds");
  EXPECT_EQ(agent.count(T(FrameType::GNSS_TIMING_STATUS)), 0u);

  // The GNSS status is read before the sample count is checked.
  expectThrowText<std::invalid_argument>([&] { (void)client.synchronizeSystemTime(2, 3, 1000); },
                                         "time sync sample_count must be 3..64");
  EXPECT_EQ(agent.count(T(FrameType::GNSS_TIMING_STATUS)), 1u);

  gnss(true);
  expectThrowText<std::logic_error>([&] { (void)client.synchronizeSystemTime(3, 3, 1000); },
                                    "external GNSS is synchronized; time-setting is forbidden");
  expectThrowText<std::logic_error>(
      [&] { (void)client.setDeviceTime(static_cast<uint64_t>(hostUtcUs()), 1000); },
      "external GNSS is synchronized; time-setting is forbidden");
  // Back to no external source, so that the running stream is the only reason for the refusals
  // that follow.
  gnss(false);

  Bytes video(20, 0);
  video[0] = 1;
  video[1] = 4;
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), video);
  (void)client.startVideo1280x1024(10);
  expectThrowText<std::logic_error>(
      [&] { (void)client.synchronizeTimeNtpLike(3, 1000); },
      "time synchronization is only available while video, IMU, and LiDAR streams are stopped");
  expectThrowText<std::logic_error>(
      [&] { (void)client.synchronizeSystemTime(3, 3, 1000); },
      "system time synchronization is only available while video, IMU, and LiDAR streams are "
      "stopped");
  expectThrowText<std::logic_error>(
      [&] { (void)client.setDeviceTime(static_cast<uint64_t>(hostUtcUs()), 1000); },
      "stop all streams before setting UTC");
  EXPECT_EQ(agent.count(T(FrameType::TIME_SYNC)), 0u);
  EXPECT_EQ(agent.count(T(FrameType::TIME_SET)), 0u);

  client.close();
  expectThrowText<std::runtime_error>([&] { (void)client.synchronizeTimeNtpLike(3, 1000); },
                                      "client is not open");
  expectThrowText<std::runtime_error>([&] { (void)client.synchronizeSystemTime(3, 3, 1000); },
                                      "client is not open");
  // A UTC value of 1 is itself valid, so the closed client is the only thing to refuse. This call
  // is checked for an error code as well as its text.
  expectError([&] { (void)client.setDeviceTime(1, 1000); }, ErrorCode::closed,
              "client is not open");
}

TEST_F(TimeSyncTest, DeviceClock250msAheadIsCorrectedOnce) {
  // A scheduling stall on a loaded host can leave a residual that takes a
  // second correction; the single-correction path is asked for up to three
  // times.
  orvex::DeviceTimeSetResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt needs the clock set up again because the previous one moved it. Clearing the
    // recorded frames keeps corrections() limited to the last attempt.
    agent.simulateDeviceClock({.offset_us = 250'000, .rtc_device = "/dev/rtc0"});
    agent.clearReceived();
    r = client.synchronizeSystemTime(8, 8, 1000);
    if (r.time_set_requests == 1) break;
  }
  EXPECT_EQ(r.time_set_requests, 1u);
  EXPECT_TRUE(r.verified);
  EXPECT_TRUE(r.system_time_set);
  EXPECT_TRUE(r.ptp_hardware_clock_set);
  EXPECT_FALSE(r.hardware_clock_set);
  EXPECT_EQ(r.rtc_device, "/dev/rtc0");
  EXPECT_NEAR(static_cast<double>(r.mapping.offset_us), 250'000.0, 20000.0);
  // A device about 250000 us ahead gets a correction of about -250000.
  EXPECT_EQ(r.applied_correction_us, -r.mapping.offset_us);
  EXPECT_EQ(corrections(), std::vector<int64_t>{-r.mapping.offset_us});
  // The accepted residual is delay plus four times dispersion, but never less than 2000 us. A
  // delay of 300 and a dispersion of 100 give 700, so 2000 applies; 3000 and 500 give 5000.
  const int64_t threshold = std::max<int64_t>(
      2000, r.verification.delay_us + 4 * r.verification.dispersion_us);
  EXPECT_LE(std::llabs(r.verification.offset_us), threshold);
  EXPECT_LE(std::llabs(agent.deviceClockOffsetUs()), 20000) << "the device now follows the host";
}

TEST_F(TimeSyncTest, ResidualAfterTheFirstCorrectionGetsASecondOne) {
  // The list holds one error for each TIME_SET. The first correction leaves the clock 100 ms
  // ahead, and the second finds no further entry and lands on target.
  agent.simulateDeviceClock({.offset_us = 250'000, .set_residual_us = {100'000}});
  const auto r = client.synchronizeSystemTime(6, 6, 1000);
  EXPECT_EQ(r.time_set_requests, 2u);
  EXPECT_TRUE(r.verified);
  const auto sent = corrections();
  // Stops the test if a correction is missing, because the next line reads the second element.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NEAR(static_cast<double>(sent[1]), -100000.0, 20000.0);
  // The result sums what was sent, about -250000 - 100000 = -350000, even though the device was
  // only 250000 us off at the start.
  EXPECT_EQ(r.applied_correction_us, sent[0] + sent[1]);
  EXPECT_LE(std::llabs(agent.deviceClockOffsetUs()), 20000);
}

TEST_F(TimeSyncTest, EpochChangeAfterTimeSetIsNotCorrectedAgain) {
  // A residual of 1.2 s counts as a jump of the device clock, not as an error left to correct. The
  // residuals of 100 ms and 200 ms in the neighbouring tests do get a second correction.
  agent.simulateDeviceClock({.offset_us = 250'000, .set_residual_us = {1'200'000}});
  expectThrowText<std::runtime_error>(
      [&] { (void)client.synchronizeSystemTime(3, 3, 1000); },
      "device clock changed epoch after TIME_SET; no second correction was sent");
  EXPECT_EQ(corrections().size(), 1u);
}

TEST_F(TimeSyncTest, PersistentResidualFailsVerification) {
  // The device misapplies both corrections by 200 ms.
  agent.simulateDeviceClock({.offset_us = 100'000, .set_residual_us = {200'000, 200'000}});
  // Caught by hand because the text contains a measured number that varies from run to run. Only
  // the fixed beginning and the unit at the end can be compared.
  try {
    (void)client.synchronizeSystemTime(3, 3, 1000);
    ADD_FAILURE() << "verification passed";
  } catch (const std::runtime_error &e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "RK time synchronized from Sensor Board but verification offset remains ", 0),
              0u)
        << e.what();
    EXPECT_EQ(std::string(e.what()).substr(std::string(e.what()).size() - 3), " us");
  }
  EXPECT_EQ(corrections().size(), 2u) << "never more than two corrections";
}

// In the reply flags, bit 0 confirms the system clock and bit 2 the PTP hardware clock, and both
// are required. A non-zero errno fails the call even when both bits are set. The errno text is
// taken from generic_category because its wording depends on the platform.
TEST_F(TimeSyncTest, TimeSetReplyFailures) {
  struct Row {
    std::string name;
    ScriptedAgent::DeviceClock clock;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"PHC not aligned", {.set_flags = 0x1}, "RK synchronized but phc2sys did not align Ethernet PHC"},
      {"system clock not set", {.set_flags = 0x4}, "RK did not synchronize from Sensor Board PPS/UTC"},
      {"errno with both clocks", {.set_flags = 0x5, .set_errno = 5},
       "agent reported time synchronization failure (errno=5: " +
           std::generic_category().message(5) + ")"},
      {"errno without PHC", {.set_flags = 0x1, .set_errno = 110},
       "RK synchronized but phc2sys did not align Ethernet PHC (errno=110: " +
           std::generic_category().message(110) + ")"},
      {"other correction", {.reported_correction = 123456789}, "agent reported a different time correction"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    agent.simulateDeviceClock(row.clock);
    expectThrowText<std::runtime_error>([&] { (void)client.synchronizeSystemTime(3, 3, 1000); },
                                        row.text);
  }
  // Replaces only the TIME_SET answer. The clock from the last row still answers TIME_SYNC, so the
  // call gets through its measurement and fails at the set step.
  agent.reply(T(FrameType::TIME_SET), T(FrameType::TIME_SET_RESPONSE), Bytes(47, 0));
  expectThrowText<std::runtime_error>([&] { (void)client.synchronizeSystemTime(3, 3, 1000); },
                                      "unexpected TIME_SET response");
  agent.reply(T(FrameType::TIME_SYNC), T(FrameType::TIME_SYNC_RESPONSE), Bytes(15, 0));
  expectThrowText<std::runtime_error>([&] { (void)client.synchronizeTimeNtpLike(3, 1000); },
                                      "unexpected TIME_SYNC response");
}

TEST_F(TimeSyncTest, SilentDeviceTimesOutWithoutTimeSet) {
  agent.silence(T(FrameType::TIME_SYNC));
  expectError([&] { (void)client.synchronizeSystemTime(3, 3, 100); }, ErrorCode::timeout,
              "agent command 0x0d timed out");
  // A timeout ends the call at the first unanswered request. Only answers that come back unusable
  // lead to another try, as in the next test.
  EXPECT_EQ(agent.count(T(FrameType::TIME_SYNC)), 1u);
  EXPECT_EQ(agent.count(T(FrameType::TIME_SET)), 0u);
}

TEST_F(TimeSyncTest, ClockThatNeverBecomesReadyGivesUpAfterSixSeconds) {
  agent.simulateDeviceClock({.sync_ready = false});
  const auto start = std::chrono::steady_clock::now();
  expectThrowText<std::runtime_error>(
      [&] { (void)client.synchronizeSystemTime(3, 3, 1000); },
      "device time mapping did not provide valid TIME_SYNC samples within 6 seconds; no "
      "additional time correction was sent");
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::seconds(6));
  EXPECT_LT(spent, std::chrono::seconds(10));
  // Six seconds at 50 ms a round allow about 120 rounds, so 50 leaves room for a slow host and
  // still proves that the client kept trying.
  EXPECT_GT(agent.count(T(FrameType::TIME_SYNC)), 50u) << "restarted every 50 ms";
  EXPECT_EQ(agent.count(T(FrameType::TIME_SET)), 0u);
}

// ---- setDeviceTime -------------------------------------------------------------

TEST_F(TimeSyncTest, SetDeviceTimeMovesTheClockAndVerifies) {
  // One exchange maps the device clock, so a stall on a loaded host can make
  // the set miss; it is asked for up to three times.
  orvex::DeviceTimeSetResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    agent.simulateDeviceClock({.offset_us = 40'000, .set_flags = 0x7, .rtc_device = "/dev/rtc1"});
    agent.clearReceived();
    // Taken anew in each attempt, since a target from an earlier one would no longer lie ten
    // seconds ahead.
    const int64_t target = hostUtcUs() + 10'000'000;  // ten seconds ahead of the host
    try {
      r = client.setDeviceTime(static_cast<uint64_t>(target), 1000);
      break;
    } catch (const orvex::roziraz::Error &e) {
      // The last attempt passes its error on. Earlier attempts may fail only in the verification
      // step; another text is reported as a test failure even if a later attempt succeeds.
      if (attempt == 2) throw;
      EXPECT_EQ(std::string(e.what()).rfind("UTC update acknowledged but verification failed", 0),
                0u)
          << e.what();
    }
  }
  EXPECT_TRUE(r.verified);
  EXPECT_EQ(r.time_set_requests, 1u);
  EXPECT_TRUE(r.system_time_set);
  EXPECT_TRUE(r.ptp_hardware_clock_set);
  EXPECT_TRUE(r.hardware_clock_set);
  EXPECT_EQ(r.rtc_device, "/dev/rtc1");
  EXPECT_EQ(r.mapping.sample_count, 0u) << "no mapping before a direct set";
  EXPECT_EQ(r.verification.sample_count, 1u);
  EXPECT_EQ(r.verification.used_samples, 1u);
  // This offset is measured against the requested time, not the host clock, which is why it stays
  // small although the device now runs ten seconds ahead. The limit is twice the delay but at
  // least 2000 us, so a delay of 1500 allows 3000.
  EXPECT_LE(std::llabs(r.verification.offset_us), std::max<int64_t>(2000, 2 * r.verification.delay_us));
  // The device was already 40 ms ahead, so reaching ten seconds takes 10000000 - 40000 = 9960000
  // us.
  EXPECT_NEAR(static_cast<double>(r.applied_correction_us), 10'000'000.0 - 40'000.0, 50000.0);
  EXPECT_EQ(corrections(), std::vector<int64_t>{r.applied_correction_us});
  EXPECT_NEAR(static_cast<double>(agent.deviceClockOffsetUs()), 10'000'000.0, 50000.0);
}

TEST_F(TimeSyncTest, SetDeviceTimeFailures) {
  // Reads the clock at each call, so the requested time is current however long the earlier cases
  // took.
  const auto now = [] { return static_cast<uint64_t>(hostUtcUs()); };
  agent.simulateDeviceClock({.sync_ready = false});
  expectError([&] { (void)client.setDeviceTime(now(), 1000); }, ErrorCode::rejected,
              "Device time mapping is not ready; no UTC update was sent");

  // A missing PTP clock bit and a different reported correction share one text here, while
  // synchronizeSystemTime gives each its own.
  agent.simulateDeviceClock({.set_flags = 0x1});
  expectError([&] { (void)client.setDeviceTime(now(), 1000); }, ErrorCode::rejected,
              "Agent did not confirm Sensor Board/RK/PHC time alignment");
  agent.simulateDeviceClock({.reported_correction = 123456789});
  expectError([&] { (void)client.setDeviceTime(now(), 1000); }, ErrorCode::rejected,
              "Agent did not confirm Sensor Board/RK/PHC time alignment");

  agent.simulateDeviceClock({.set_residual_us = {500'000}});
  try {
    (void)client.setDeviceTime(now(), 1000);
    ADD_FAILURE() << "verification passed";
  } catch (const orvex::roziraz::Error &e) {
    EXPECT_EQ(e.code(), ErrorCode::rejected);
    EXPECT_EQ(std::string(e.what()).rfind(
                  "UTC update acknowledged but verification failed: offset_us=", 0),
              0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(", limit_us="), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(", applied_correction_us="), std::string::npos);
  }

  agent.reply(T(FrameType::TIME_SET), T(FrameType::TIME_SET_RESPONSE), Bytes(16, 0));
  expectError([&] { (void)client.setDeviceTime(now(), 1000); }, ErrorCode::bad_response,
              "invalid TIME_SET response");
  // The answer comes back with another frame type, so the call fails before it can send a
  // TIME_SET.
  agent.reply(T(FrameType::TIME_SYNC), T(FrameType::PONG), Bytes(16, 0));
  expectError([&] { (void)client.setDeviceTime(now(), 1000); }, ErrorCode::bad_response,
              "invalid TIME_SYNC response");
  // Four of the six cases get as far as TIME_SET: the missing flag, the different correction, the
  // 500 ms residual and the short reply. The unready clock and the wrong TIME_SYNC reply stop
  // earlier.
  EXPECT_EQ(agent.count(T(FrameType::TIME_SET)), 4u);
}

TEST_F(TimeSyncTest, SetDeviceTimeGivesUpWhenTheMappingStaysUnready) {
  // The clock answers normally until the TIME_SET and is unready afterwards, so the update goes
  // out but can never be verified.
  agent.simulateDeviceClock({.sync_ready_after_set = false});
  const auto start = std::chrono::steady_clock::now();
  expectError([&] { (void)client.setDeviceTime(static_cast<uint64_t>(hostUtcUs()), 1000); },
              ErrorCode::rejected,
              "UTC update acknowledged but device time mapping did not become ready within 5 "
              "seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // While waiting, the client must not send the update again, as a repeated correction would move
  // the clock a second time.
  EXPECT_EQ(agent.count(T(FrameType::TIME_SET)), 1u);
}

}  // namespace
