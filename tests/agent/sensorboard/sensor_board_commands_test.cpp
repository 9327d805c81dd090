// The link's commands against the simulated Sensor Board over pseudo-terminals:
// exact command lines, refusals that write nothing, acknowledgement retries,
// camera profiles per product and the manual-rows exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sensorboard/agent_time.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/agent_exposure_config.hpp"
#include "support/board_link.hpp"

namespace {

using orvex::sim::SimBoardCommands;
using orvex::test::BoardLinkFixture;

// Adds nothing to the fixture. GoogleTest takes the suite name of TEST_F from a class, so this
// type gives the command tests a suite apart from the boot, profile and manual-rows ones.
class Commands : public BoardLinkFixture {};

TEST(CommandsAttach, DestroyedLinksLeaveNoReplySlotBehind) {
  // Every link keeps a manual-rows reply slot beside it; a process that
  // opens and closes links (restarts of the board link) must not grow.
  const size_t base = sensor_board_commands_attached_count();
  sensor_board_uart_config cfg;
  sensor_board_uart_config_default(&cfg);
  std::vector<sensor_board_uart_sdk *> links(3, nullptr);
  for (auto *&l : links) ASSERT_EQ(sensor_board_uart_sdk_create(&cfg, &l), 0);
  // No attach call has been made yet, so creating a link must already have attached its commands:
  // three links lift the count from base to base + 3. Comparing with base keeps links attached
  // earlier in the process out of the result.
  EXPECT_EQ(sensor_board_commands_attached_count(), base + links.size());
  for (auto *l : links) EXPECT_EQ(sensor_board_commands_attach(l), 0);  // idempotent
  EXPECT_EQ(sensor_board_commands_attached_count(), base + links.size());
  for (auto *l : links) sensor_board_uart_sdk_destroy(l);
  EXPECT_EQ(sensor_board_commands_attached_count(), base);
}

// Numbers travel as upper-case hex padded to a fixed width: 30 and 800 become 001E and 0320, and
// 115200 becomes 0001C200.
TEST_F(Commands, ExactCommandLines) {
  ASSERT_TRUE(wait_online());
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), 0);
  EXPECT_EQ(board->state().camera_fps, 30u);
  EXPECT_EQ(board->state().imu_rate_hz, 800u);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 1, 2500), 0);
  EXPECT_TRUE(board->state().acquisition_running);
  // Acquisition is running here, so the new rates cost three lines: RUN,0, then CFG,000A,00C8 for
  // 10 and 200, then RUN,1.
  EXPECT_EQ(sensor_board_uart_sdk_reconfigure_acquisition(sdk, 10, 200), 0);
  // Stopping has to come before the port mode change below, which is refused with -EBUSY while the
  // board acquires.
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 0, 2500), 0);
  EXPECT_EQ(sensor_board_uart_sdk_set_gnss_uart_baud(sdk, 115200, 2500), 0);
  EXPECT_EQ(sensor_board_uart_sdk_set_timesync_port_mode(sdk, 2, 2500), 0);
  EXPECT_EQ(board->state().timesync_port_mode, 2);

  // These two values close the expected EX4 line: 200 as 000000C8 four times, then 1024 as
  // 00000400 four times.
  camera_exposure_config c = orvex::test::auto_exposure_config(200, 1024);
  c.unified = 1;
  EXPECT_EQ(sensor_board_uart_sdk_set_camera_exposure_config(sdk, &c), 0);

  const std::vector<std::string> expect = {
      "CFG,001E,0320", "RUN,1",         "RUN,0", "CFG,000A,00C8", "RUN,1", "RUN,0", "GBR,0001C200", "TSM,2",
      "EX4,F,23,00000032,00006EAD,00000400,0001F000,000000C8,000000C8,000000C8,000000C8,00000400,00000400,"
      "00000400,00000400"};
  EXPECT_EQ(distinct_lines(), expect);
  EXPECT_EQ(board->state().last_exposure_line, expect.back());
}

TEST_F(Commands, UnconfirmedRunIsWrittenOnce) {
  ASSERT_TRUE(wait_online());
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_enabled(sdk, 1), 0);
  // The unconfirmed call takes no timeout, and its return does not show that the board has acted,
  // so the state is polled before the lines are read.
  ASSERT_TRUE(wait_for([&] { return board->state().acquisition_running; }));
  // The raw list is compared here rather than distinct_lines, so a second RUN,1 would fail the
  // test.
  EXPECT_EQ(board->received_lines(), std::vector<std::string>{"RUN,1"});
}

// Realtime 12.400000 s on the agent's side only.
int fake_realtime(clockid_t clock, struct timespec *ts) {
  // Just the realtime clock is frozen. Other clocks still go to the system, so waits that run on
  // monotonic time keep moving.
  if (clock == CLOCK_REALTIME) {
    ts->tv_sec = 12;
    ts->tv_nsec = 400000000;
    return 0;
  }
  return clock_gettime(clock, ts);
}

TEST_F(Commands, HostUtcTargetsTheSecondAfterNext) {
  ASSERT_TRUE(wait_online());
  agent_time_ops ops = *agent_time_default_ops();
  ops.clock_gettime = fake_realtime;
  agent_time_set_ops(&ops);
  const int rc = sensor_board_uart_sdk_schedule_host_utc(sdk, 0, 2500);
  // Called right after the one call under test and ahead of the checks, since the ops table lives
  // in this test body and the frozen second is wanted for that call alone.
  agent_time_set_ops(nullptr);
  EXPECT_EQ(rc, 0);
  // From 12.4 s the second after next is 14 s, so the first field is 14,000,000 microseconds,
  // 0xD59F80. The second field, 0x1868D4, is 1,599,700: 300 microseconds short of the 1.6 s left
  // until then.
  EXPECT_EQ(distinct_lines(), std::vector<std::string>{"UTC,0000000000D59F80,001868D4"});
  EXPECT_EQ(sensor_board_uart_sdk_schedule_host_utc(sdk, 0, 0), -EINVAL);
}

TEST_F(Commands, OutOfRangeArgumentsWriteNothing) {
  ASSERT_TRUE(wait_online());
  const camera_exposure_config bad =
      orvex::test::auto_exposure_config(200, 1040);  // a gain not a multiple of 32
  sensor_board_manual_rows_result rows{};
  sensor_board_camera_profile p{};
  struct Case {
    const char *name;
    int rc;
  };
  // The calls run here, in order, while the array is being filled; the loop below just compares
  // stored results. The row cases give -EINVAL with no profile cached, where good arguments would
  // give -ENODATA, so arguments are checked before the cache.
  const Case cases[] = {
      {"rates 31/800", sensor_board_uart_sdk_set_acquisition_rates(sdk, 31, 800)},
      {"rates 30/400", sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 400)},
      {"rates 0/800", sensor_board_uart_sdk_set_acquisition_rates(sdk, 0, 800)},
      {"reconfigure 30/400", sensor_board_uart_sdk_reconfigure_acquisition(sdk, 30, 400)},
      {"gnss baud 1000000", sensor_board_uart_sdk_set_gnss_uart_baud(sdk, 1000000, 2500)},
      {"gnss baud zero timeout", sensor_board_uart_sdk_set_gnss_uart_baud(sdk, 115200, 0)},
      {"tsm 3", sensor_board_uart_sdk_set_timesync_port_mode(sdk, 3, 2500)},
      {"run zero timeout", sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 1, 0)},
      {"exposure gain 1040", sensor_board_uart_sdk_set_camera_exposure_config(sdk, &bad)},
      {"rows 2", sensor_board_uart_sdk_set_camera_exposure_rows(sdk, 0, 2, 500, &rows)},
      {"rows 4097", sensor_board_uart_sdk_set_camera_exposure_rows(sdk, 0, 4097, 500, &rows)},
      {"rows camera 4", sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 4, 500, &rows)},
      {"rows timeout 5001", sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 0, 5001, &rows)},
      {"profile camera 4", sensor_board_uart_sdk_query_camera_profile(sdk, 4, 500, &p)},
      {"profile timeout 0", sensor_board_uart_sdk_query_camera_profile(sdk, 0, 0, &p)},
  };
  for (const Case &k : cases) EXPECT_EQ(k.rc, -EINVAL) << k.name;
  // A good command afterwards is the only line the board ever saw.
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), 0);
  EXPECT_EQ(distinct_lines(), std::vector<std::string>{"CFG,001E,0320"});
}

TEST_F(Commands, TimesyncModeRefusedWhileAcquiring) {
  ASSERT_TRUE(wait_online());
  // The confirmed form matters: once it returns, the link knows that the board is running and can
  // refuse the mode change by itself, which is why no TSM line shows up below.
  ASSERT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 1, 2500), 0);
  EXPECT_EQ(sensor_board_uart_sdk_set_timesync_port_mode(sdk, 1, 2500), -EBUSY);
  EXPECT_EQ(distinct_lines(), std::vector<std::string>{"RUN,1"});
}

TEST_F(Commands, UnacknowledgedCommandGoesOutAgain) {
  ASSERT_TRUE(wait_online());
  SimBoardCommands::Faults f;
  // The first CFG line gets no acknowledgement, so the link has to send it again for the call to
  // return 0.
  f.skip_acks = 1;
  ext->set_faults(f);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), 0);
  const auto lines = board->received_lines();
  // A lower bound, because a slow machine may bring more than one resend. The loop then checks
  // that a resend repeats the line unchanged.
  EXPECT_GE(lines.size(), 2u);
  for (const auto &l : lines) EXPECT_EQ(l, "CFG,001E,0320");
}

TEST_F(Commands, CounterJumpingByTwoIsNotAnAcknowledgement) {
  ASSERT_TRUE(wait_online());
  // A command counts as acknowledged when the board's counter rises by exactly one, so the
  // simulator is told to step by two.
  board->modify([](orvex::sim::SensorBoardState &s) { s.ack_increment = 2; });
  // Every attempt is answered with +2: the budget runs out.
  sensor_board_command_timing t;
  // Short enough to fail quickly, yet long enough for the resend that the test counts below.
  t.command_budget_ms = 400;
  sensor_board_command_timing_set(&t);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), -ETIMEDOUT);
  const auto lines = board->received_lines();
  EXPECT_GE(lines.size(), 2u);
  for (const auto &l : lines) EXPECT_EQ(l, "CFG,001E,0320");
  board->modify([](orvex::sim::SensorBoardState &s) { s.ack_increment = 1; });
  // The short budget has not been set back. Success on the same link shows that a timed-out
  // command leaves nothing behind that blocks the next one.
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), 0);
}

TEST_F(Commands, OldFirmwareIsRefused) {
  board->change_firmware(0x00040000, false);
  // The refusal rests on the version the link has learned, so the test waits until the status
  // shows the new one before it sends a command.
  ASSERT_TRUE(wait_for([&] {
    sensor_board_status st{};
    return sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online && st.firmware_version == 0x00040000u;
  }));
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), -EPROTONOSUPPORT);
  EXPECT_TRUE(board->received_lines().empty());
}

TEST_F(Commands, SilentBoardTimesOut) {
  ASSERT_TRUE(wait_online());
  // Silenced after it came online, so the command meets a board that stops answering, not one that
  // was absent from the start.
  board->set_silent(true);
  sensor_board_command_timing t;
  t.command_budget_ms = 300;
  sensor_board_command_timing_set(&t);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 30, 800), -ETIMEDOUT);
}

// Fixture for commands given before the link has heard from the board. The delay of ten minutes is
// set in the constructor because GoogleTest runs that before SetUp.
class BootPath : public BoardLinkFixture {
 protected:
  // The board holds its first heartbeat back until the test releases it.
  BootPath() { first_heartbeat_delay_ms = 600000; }
  // A pause of 0 ms ends the hold, and heartbeats start to flow.
  void release_heartbeats() { board->pause_heartbeats_for_ms(0); }
};

TEST_F(BootPath, RunOffBeforeFirstHeartbeatIsWrittenAtOnce) {
  sensor_board_status st{};
  ASSERT_EQ(sensor_board_uart_sdk_get_status(sdk, &st), 0);
  ASSERT_EQ(st.heartbeat_count, 0u);
  // The confirmed call blocks until a heartbeat shows the board stopped, so it needs its own
  // thread while the test releases the heartbeats. The checks before join are EXPECTs: leaving
  // with the thread unjoined would end the process.
  std::thread call([&] { EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 0, 5000), 0); });
  // The line reaches the board while it still has not sent a heartbeat.
  EXPECT_TRUE(wait_for([&] { return !board->received_lines().empty(); }));
  // Must be read before the release, or a first heartbeat could already be counted.
  EXPECT_EQ(board->counters().heartbeats, 0u);
  release_heartbeats();
  call.join();
  EXPECT_EQ(distinct_lines(), std::vector<std::string>{"RUN,0"});
}

TEST_F(BootPath, RunOnWaitsForTheFirstHeartbeat) {
  std::thread call([&] { EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 1, 5000), 0); });
  // Gives a wrongly early RUN,1 time to reach the board. Unlike RUN,0, switching on must not be
  // written before the board has been heard.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(board->received_lines().empty());
  release_heartbeats();
  call.join();
  EXPECT_GE(board->counters().heartbeats, 1u);
  EXPECT_EQ(distinct_lines(), std::vector<std::string>{"RUN,1"});
}

class Profiles : public BoardLinkFixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(Profiles, ReadBackPerProduct) {
  // Chosen before the descriptors are read, so the queries below see the product under test.
  ext->set_product(GetParam(), false);
  ASSERT_TRUE(wait_online());
  for (unsigned cam = 0; cam < 4; ++cam) {
    sensor_board_camera_profile p{};
    ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, cam, 1000, &p), 0) << cam;
    // The expected values come from the simulator's own descriptor, so a product added to the list
    // below needs no new numbers here.
    const auto want = ext->profile(cam);
    EXPECT_EQ(p.kind, want.kind);
    EXPECT_EQ(p.variant, want.variant);
    EXPECT_EQ(p.flags, want.flags);
    EXPECT_EQ(p.width, want.width);
    EXPECT_EQ(p.height, want.height);
    EXPECT_EQ(p.stored_bits, want.stored_bits);
    EXPECT_EQ(p.rate_mfps, want.rate_mfps);
    EXPECT_EQ(p.descriptor_version, want.version);
    EXPECT_NE(p.receive_ms, 0u);
  }
  sensor_board_camera_profile all[4];
  // Reads the cache that the four queries filled; with a descriptor missing it would return
  // -ENODATA.
  ASSERT_EQ(sensor_board_uart_sdk_get_camera_profiles(sdk, all), 0);
  for (unsigned cam = 0; cam < 4; ++cam) EXPECT_EQ(all[cam].kind, ext->profile(cam).kind);
  // The heartbeat names the product too.
  EXPECT_TRUE(wait_for([&] {
    sensor_board_status st{};
    // The product code arrives in the status field crc_form_mode, which follows the heartbeats and
    // may lag behind the queries.
    return sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.crc_form_mode == orvex::sim::sim_product_code(GetParam());
  }));
}

INSTANTIATE_TEST_SUITE_P(Products, Profiles, ::testing::Values("V6N2", "R7I", "T3X9"));

TEST_F(Commands, ProfileCacheEmptyWhenBoardGoesAway) {
  ASSERT_TRUE(wait_online());
  sensor_board_camera_profile p{};
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 1, 1000, &p), 0);
  // The query went to the board and filled the cache; the get calls read the cache and have no
  // timeout.
  EXPECT_EQ(sensor_board_uart_sdk_get_camera_profile(sdk, 1, &p), 0);
  // Camera 2 was not queried, so it has no entry, and the read of the whole set below fails for
  // the same reason.
  EXPECT_EQ(sensor_board_uart_sdk_get_camera_profile(sdk, 2, &p), -ENODATA);
  EXPECT_EQ(sensor_board_uart_sdk_get_camera_profiles(sdk, &p), -ENODATA);
  board->set_silent(true);
  // Going offline drops the descriptor that was readable a moment ago, so old camera data cannot
  // outlive the connection.
  ASSERT_TRUE(wait_for([&] { return sensor_board_uart_sdk_get_camera_profile(sdk, 1, &p) == -ENODATA; }));
  EXPECT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 1, 100, &p), -ETIMEDOUT);
}

class ManualRows : public BoardLinkFixture {
 protected:
  // Fills the profile cache with all four descriptors.
  void load_profiles() {
    sensor_board_camera_profile p{};
    // Rows commands need the full set of four. This also puts four CPQ1 lines on the wire, which
    // tests that count or index received lines must allow for.
    for (unsigned cam = 0; cam < 4; ++cam) ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, cam, 1000, &p), 0);
  }
};

TEST_F(ManualRows, QueryAndSet) {
  ASSERT_TRUE(wait_online());
  load_profiles();
  sensor_board_manual_rows_result r{};
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 2, 500, &r), 0);
  EXPECT_EQ(r.camera, 2);
  EXPECT_EQ(r.rows, 256);
  EXPECT_EQ(r.frame_length, 288);
  EXPECT_EQ(r.line_length, 7800);
  ASSERT_EQ(sensor_board_uart_sdk_set_camera_exposure_rows(sdk, 2, 0x300, 500, &r), 0);
  EXPECT_EQ(r.rows, 0x300);
  EXPECT_EQ(ext->manual_rows(2), 0x300);
  const auto lines = board->received_lines();
  ASSERT_GE(lines.size(), 2u);
  // The second field numbers the exchanges on this link, the third is the camera and the last the
  // rows in hex. A query carries 0000 there; the set that follows is number 0002 with 0300.
  EXPECT_EQ(lines[lines.size() - 2], "CMQ1,0001,2,0000");
  EXPECT_EQ(lines.back(), "CME1,0002,2,0300");
}

TEST_F(ManualRows, ExtendedDescriptorsUsePolicyTwo) {
  // The descriptors are replaced before load_profiles, because the cached ones decide between CME1
  // and CME2. The 100 rows below go out as 0064.
  for (unsigned cam = 0; cam < 4; ++cam) ext->set_profile(cam, orvex::sim::sim_profile_raw12_fast('1', true));
  ASSERT_TRUE(wait_online());
  load_profiles();
  sensor_board_manual_rows_result r{};
  ASSERT_EQ(sensor_board_uart_sdk_set_camera_exposure_rows(sdk, 0, 100, 500, &r), 0);
  EXPECT_EQ(r.frame_length, 4128);
  EXPECT_EQ(board->received_lines().back(), "CME2,0001,0,0064");
}

TEST_F(ManualRows, Refusals) {
  ASSERT_TRUE(wait_online());
  sensor_board_manual_rows_result r{};
  // No profiles cached yet.
  EXPECT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 0, 500, &r), -ENODATA);
  load_profiles();
  ASSERT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 1, 2500), 0);
  EXPECT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 0, 500, &r), -EBUSY);
  // Without this stop the next query would give -EBUSY and not reach the board's status 3.
  ASSERT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sdk, 0, 2500), 0);

  SimBoardCommands::Faults f;
  f.manual_rows_status = 3;
  ext->set_faults(f);
  EXPECT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 0, 500, &r), -ERANGE);

  auto v4 = orvex::sim::sim_profile_raw12_fast('1', true);
  v4.version = 4;
  ext->set_profile(3, v4);
  sensor_board_camera_profile p{};
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 3, 1000, &p), 0);
  // Camera 3's descriptor is enough to refuse a query for camera 0. The status fault is still set,
  // so -EOPNOTSUPP in place of -ERANGE shows that the refusal comes before the exchange.
  EXPECT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 0, 500, &r), -EOPNOTSUPP);
}

TEST_F(ManualRows, UnansweredOrOvertakenExchange) {
  ASSERT_TRUE(wait_online());
  load_profiles();
  SimBoardCommands::Faults f;
  f.ignore_manual_rows = true;
  ext->set_faults(f);
  sensor_board_manual_rows_result r{};
  EXPECT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 1, 150, &r), -ETIMEDOUT);
  // Fresh descriptors while the exchange waits: the cameras may have
  // changed under it.
  std::thread call([&] { EXPECT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 1, 3000, &r), -ECANCELED); });
  // The sixth line proves that the second query is on the wire and waiting. Announcing earlier
  // would merely refresh the cache before the exchange began.
  ASSERT_TRUE(wait_for([&] { return board->received_lines().size() >= 6; }));  // 4 CPQ1 + 2 CMQ1
  ext->announce_profiles();
  call.join();
}

TEST_F(ManualRows, OtherProductsAreNotSupported) {
  ext->set_product("V6N2", false);
  ASSERT_TRUE(wait_online());
  load_profiles();
  sensor_board_manual_rows_result r{};
  EXPECT_EQ(sensor_board_uart_sdk_query_camera_exposure_rows(sdk, 0, 500, &r), -EOPNOTSUPP);
  const auto lines = board->received_lines();
  // The prefix CM covers CMQ1, CME1 and CME2, while the CPQ1 lines from load_profiles are allowed.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("CM", 0) == 0; }));
}

}  // namespace
