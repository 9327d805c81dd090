// The Sensor Board link against the simulated board over pseudo-terminals.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sensorboard/sensor_board_link_internal.h"
#include "sim/sensor_board.hpp"
#include "support/board_link.hpp"
#include "support/fake_time.hpp"

namespace {

using orvex::sim::SensorBoardOptions;
using orvex::sim::SensorBoardState;
using orvex::sim::SimBoard;
using Clock = std::chrono::steady_clock;

class Link : public ::testing::Test {
 protected:
  void TearDown() override { link_.reset(); }

  void open_board(SensorBoardOptions opts = {}, const std::function<void(SensorBoardState &)> &tweak = {}) {
    link_ = std::make_unique<orvex::test::BoardLink>(opts, tweak);
    board_ = &link_->board();
    sdk_ = link_->sdk();
  }
  void start_link(SensorBoardOptions opts = {}, const std::function<void(SensorBoardState &)> &tweak = {}) {
    open_board(opts, tweak);
    ASSERT_TRUE(link_->start());
  }
  sensor_board_status status() { return link_->status(); }
  bool wait_for(const std::function<bool(const sensor_board_status &)> &pred, int timeout_ms = 3000) {
    return link_->wait_for(pred, timeout_ms);
  }
  bool heartbeats(uint64_t n) { return link_->heartbeats(n); }
  uint8_t profile_mask() { return link_->profile_mask(); }

  std::unique_ptr<orvex::test::BoardLink> link_;
  SimBoard *board_ = nullptr;
  sensor_board_uart_sdk *sdk_ = nullptr;
};

TEST_F(Link, EveryHeartbeatFormOverTheLine) {
  start_link({}, [](SensorBoardState &s) { s.heartbeat_form = 70; });
  struct Expect {
    int form;
    uint32_t time_source;
    uint8_t nmea_fresh, pps_valid, port_mode_seen, crc_fresh;
    int boot_rc;
  };
  const Expect table[] = {
      // Heartbeats without the boot-status column report it unsupported,
      // whatever their form: "no data" would keep a caller waiting for it.
      {70, 1, 0, 0, 0, 0, -EOPNOTSUPP},  {73, 2, 0, 0, 0, 0, -EOPNOTSUPP},  {93, 2, 1, 0, 0, 0, -EOPNOTSUPP},
      {105, 2, 1, 1, 0, 0, -EOPNOTSUPP}, {108, 2, 1, 1, 1, 0, -EOPNOTSUPP}, {111, 2, 1, 1, 1, 0, 0},
      {119, 2, 1, 1, 1, 1, 0},
  };
  for (const Expect &e : table) {
    SCOPED_TRACE(e.form);
    board_->modify([&](SensorBoardState &s) {
      s.heartbeat_form = e.form;
      s.timesync_boot_status = 2;
    });
    ASSERT_TRUE(heartbeats(2));
    const sensor_board_status st = status();
    EXPECT_EQ(1, st.online);
    EXPECT_EQ(1, st.time_valid);
    EXPECT_EQ(e.time_source, st.time_source);
    EXPECT_EQ(e.time_source == 2 ? 1 : 0, st.external_synced);
    EXPECT_EQ(e.nmea_fresh, st.nmea_fresh);
    EXPECT_EQ(e.pps_valid, st.pps_valid);
    EXPECT_EQ(e.port_mode_seen, st.timesync_port_mode_seen);
    EXPECT_EQ(e.crc_fresh, st.crc_form_fresh);
    EXPECT_EQ(0x00050200u, st.firmware_version);
    EXPECT_EQ(0x0F, st.camera_present_mask);
    // The label of the board's current second, or of the one before it.
    const uint64_t board_second = board_->last_pps_edge().label_ns / 1'000'000'000ull;
    EXPECT_LE(board_second - st.second_label_us / 1'000'000, 1u);
    EXPECT_EQ(0u, st.protocol_errors);
    int32_t boot[2] = {-1, -1};
    EXPECT_EQ(e.boot_rc, sensor_board_uart_sdk_get_timesync_boot_status(sdk_, boot));
    if (e.boot_rc == 0) {
      EXPECT_EQ(2, boot[0]);
    }
  }
  EXPECT_EQ(2, status().crc_form_mode);

  // Malformed heartbeats are counted and the link stays up.
  const std::string good = board_->heartbeat_line();
  for (size_t len : {71u, 72u, 74u, 118u}) board_->send_control_line(good.substr(0, len));
  board_->corrupt_next_heartbeats(2);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.protocol_errors >= 6; }));
  board_->tear_next_heartbeat();  // half a line runs into the next heartbeat: one bad line
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.protocol_errors >= 7; }));
  ASSERT_TRUE(heartbeats(3));
  const sensor_board_status st = status();
  EXPECT_EQ(7u, st.protocol_errors);
  EXPECT_EQ(1, st.online);
  EXPECT_EQ(1, st.crc_form_fresh);  // recovered with the next good CRC-form heartbeat
}

TEST_F(Link, RingsKeepTheNewestEntriesAndCountExactDrops) {
  start_link();
  board_->send_imu_burst(5000);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.imu_frames == 5000; }, 10000));
  sensor_board_status st = status();
  EXPECT_EQ(904u, st.imu_queue_drops);
  EXPECT_EQ(0u, st.imu_crc_errors);
  EXPECT_EQ(5000 % 65536, st.imu_last_sequence);
  EXPECT_EQ(1, st.imu_slot[0].seen);
  EXPECT_EQ(1, st.imu_slot[0].fresh);
  EXPECT_EQ(5000u, st.imu_slot[0].samples);
  EXPECT_EQ(1u, st.imu_present_mask);
  sensor_board_imu_sample s{};
  for (uint32_t want = 905; want <= 5000; ++want) {
    ASSERT_EQ(0, sensor_board_uart_sdk_read_imu(sdk_, &s, 0));
    ASSERT_EQ(want, s.sequence);
    ASSERT_EQ(4096, s.accel[2]);
  }
  EXPECT_EQ(-EAGAIN, sensor_board_uart_sdk_read_imu(sdk_, &s, 0));
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_read_imu(sdk_, &s, 20));

  board_->send_gnss_burst(1100);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.gnss_frames == 1100; }, 10000));
  st = status();
  EXPECT_EQ(76u, st.gnss_queue_drops);
  EXPECT_EQ(0u, st.gnss_sequence_gaps);
  EXPECT_EQ(1100u * 21u, st.gnss_bytes);
  EXPECT_EQ(1100, st.gnss_last_sequence);
  sensor_board_gnss_chunk c{};
  std::string text;
  for (uint32_t want = 77; want <= 1100; ++want) {
    ASSERT_EQ(0, sensor_board_uart_sdk_read_gnss(sdk_, &c, 0));
    ASSERT_EQ(want, c.sequence);
    ASSERT_EQ(21, c.length);
    text.append(reinterpret_cast<const char *>(c.data), c.length);
  }
  EXPECT_NE(std::string::npos, text.find("$GPGGA,120000.00"));
  EXPECT_EQ(-EAGAIN, sensor_board_uart_sdk_read_gnss(sdk_, &c, 0));

  // Bad CRCs and a torn frame cost only those frames.
  board_->corrupt_next_data_frames(3);
  board_->send_imu_burst(10);
  const auto half = SimBoard::data_frame(1, std::vector<uint8_t>(25, 0).data());
  board_->send_data_bytes(half.data(), 16);
  board_->send_imu_burst(3);  // the first of these completes the torn one and is lost with it
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.imu_frames >= 5009; }));
  st = status();
  EXPECT_EQ(4u, st.imu_crc_errors);
  EXPECT_EQ(5009u, st.imu_frames);
  EXPECT_EQ(9u, sensor_board_uart_sdk_flush_imu(sdk_));
  EXPECT_EQ(0u, sensor_board_uart_sdk_flush_gnss(sdk_));
}

TEST_F(Link, BlockedReadersWakeForDataAndForStop) {
  start_link();
  sensor_board_imu_sample s{};
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    board_->send_imu_burst(1);
  });
  EXPECT_EQ(0, sensor_board_uart_sdk_read_imu(sdk_, &s, 3000));
  sender.join();

  int rc = 0;
  std::thread reader([&] {
    sensor_board_gnss_chunk c{};
    rc = sensor_board_uart_sdk_read_gnss(sdk_, &c, 10000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto t0 = Clock::now();
  ASSERT_EQ(0, sensor_board_uart_sdk_stop(sdk_));
  reader.join();
  EXPECT_EQ(-ESHUTDOWN, rc);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(-ESHUTDOWN, sensor_board_uart_sdk_read_imu(sdk_, &s, 0));
}

TEST_F(Link, HeartbeatGapTakesTheLinkOfflineAndClearsTheProfileCache) {
  orvex::test::FakeTime time;  // the link's clock: the gap is skipped, not waited for
  start_link();
  sensor_board_set_profile_parser(sdk_, [](const char *, size_t, sensor_board_camera_profile *out) {
    out->kind = 2;
    return 0;
  });
  board_->send_control_line("CPS1,0,test");
  board_->send_control_line("CPS1,3,test");
  ASSERT_TRUE(wait_for([&](const sensor_board_status &) { return profile_mask() == 0x09; }));
  ASSERT_TRUE(heartbeats(2));
  EXPECT_EQ(0x09, profile_mask());
  EXPECT_EQ(1, status().crc_form_fresh);

  // The board goes quiet; nothing is in flight once the count stops moving.
  board_->pause_heartbeats_for_ms(60'000);
  uint64_t count = status().heartbeat_count;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t now = status().heartbeat_count;
    if (now == count) break;
    count = now;
  }
  time.advance_ms(2999);
  EXPECT_EQ(1, status().online);
  EXPECT_EQ(0x09, profile_mask());
  time.advance_ms(2);
  // The control reader notices on its own, without anyone asking for status.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (profile_mask() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(0, profile_mask());
  sensor_board_status st = status();
  EXPECT_EQ(0, st.online);
  EXPECT_EQ(0, st.crc_form_fresh);
  EXPECT_EQ(1, st.link_started);
  int32_t boot[2];
  EXPECT_EQ(-ENODATA, sensor_board_uart_sdk_get_timesync_boot_status(sdk_, boot));

  // Heartbeats return: online again, the cache stays empty until refilled.
  board_->pause_heartbeats_for_ms(0);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.online != 0; }));
  EXPECT_EQ(0, profile_mask());
  board_->send_control_line("CPS1,1,test");
  ASSERT_TRUE(wait_for([&](const sensor_board_status &) { return profile_mask() == 0x02; }));

  // A firmware change is a discontinuity: the cache goes, the link stays up.
  testing::internal::CaptureStderr();
  board_->change_firmware(0x00050300);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.firmware_version == 0x00050300; }));
  // The reader logs after it publishes the status: one more heartbeat from
  // the same reader means that log line has been written.
  const uint64_t seen = status().heartbeat_count;
  ASSERT_TRUE(wait_for([&](const sensor_board_status &s) { return s.heartbeat_count > seen; }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, profile_mask());
  EXPECT_EQ(1, status().online);
  EXPECT_NE(std::string::npos, log.find("sensor-board-sdk: camera profile cache invalidated by heartbeat discontinuity"));
  sensor_board_uart_sdk_stop(sdk_);  // the readers stop before the fake clock goes
}

TEST_F(Link, AStrayTildeAtTheRealHeartbeatRateCostsNoHeartbeat) {
  // The board's real spacing: one heartbeat a second, so a '~' that opened
  // a frame would swallow the next eight of them and outlast the time-out.
  start_link({}, [](SensorBoardState &s) { s.heartbeat_period_ms = 1000; });
  sensor_board_set_profile_parser(sdk_, [](const char *, size_t, sensor_board_camera_profile *out) {
    out->kind = 2;
    return 0;
  });
  board_->send_control_line("CPS1,2,test");
  ASSERT_TRUE(wait_for([&](const sensor_board_status &) { return profile_mask() == 0x04; }));

  const sensor_board_status before = status();
  board_->noise_before_next_control_write(0x7E, "HB,");
  // Two more heartbeats in at most about two seconds, and never offline.
  const auto deadline = Clock::now() + std::chrono::seconds(6);
  sensor_board_status st = status();
  while (st.heartbeat_count < before.heartbeat_count + 2 && Clock::now() < deadline) {
    ASSERT_EQ(1, st.online);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st = status();
  }
  ASSERT_GE(st.heartbeat_count, before.heartbeat_count + 2);
  EXPECT_EQ(1, st.online);
  EXPECT_EQ(before.protocol_errors + 1, st.protocol_errors);
  EXPECT_EQ(1, st.crc_form_fresh);
  EXPECT_EQ(0x04, profile_mask());  // the heartbeats stayed continuous
  EXPECT_EQ(0u, board_->counters().tx_dropped_bytes);
}

TEST_F(Link, CommandsAreAcknowledgedThroughTheHeartbeat) {
  start_link({}, [](SensorBoardState &s) { s.imu_rate_hz = 500; });
  const uint32_t ack = status().command_ack_counter;
  EXPECT_EQ(6, sensor_board_uart_sdk_send(sdk_, "RUN,1\n", 6));
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.acquisition_running == 1; }));
  EXPECT_EQ(ack + 1, status().command_ack_counter);
  // Acquisition on: IMU samples flow at the configured rate.
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.imu_frames >= 20; }));
  EXPECT_EQ(1u, board_->counters().commands_acked);

  // A refused command leaves the counter alone.
  EXPECT_EQ(14, sensor_board_uart_sdk_send_control_unlocked(sdk_, "CFG,001F,0320\n", 14));
  EXPECT_EQ(6, sensor_board_uart_sdk_send(sdk_, "RUN,0\n", 6));
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.acquisition_running == 0; }));
  EXPECT_EQ(ack + 2, status().command_ack_counter);
  EXPECT_EQ(1u, board_->counters().commands_rejected);
  const auto lines = board_->received_lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("CFG,001F,0320", lines[1]);

  // Data-line sends reach the board.
  std::string got;
  std::mutex mu;
  board_->set_data_input_handler([&](SimBoard &, const uint8_t *d, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    got.append(reinterpret_cast<const char *>(d), n);
  });
  EXPECT_EQ(7, sensor_board_uart_sdk_send_data(sdk_, "$GPRMC\n", 7));
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (got == "$GPRMC\n" || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ("$GPRMC\n", got);
  errno = 0;
  EXPECT_EQ(-1, sensor_board_uart_sdk_send(nullptr, "x", 1));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(Link, PortModeOneCutsTheBoardOffGnssTimeAndItStaysOnline) {
  start_link();  // GNSS time, NMEA fresh, PPS valid
  ASSERT_EQ(2u, status().time_source);
  EXPECT_EQ(6, sensor_board_uart_sdk_send(sdk_, "TSM,1\n", 6));
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.timesync_port_mode == 1; }));
  sensor_board_status st = status();
  EXPECT_EQ(0u, st.protocol_errors);
  EXPECT_EQ(1, st.online);
  EXPECT_EQ(0u, st.time_source);
  EXPECT_EQ(0, st.pps_valid);
  EXPECT_EQ(0, st.nmea_fresh);
  EXPECT_EQ(6, sensor_board_uart_sdk_send(sdk_, "TSM,0\n", 6));
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.timesync_port_mode == 0 && s.time_source == 2; }));
  EXPECT_EQ(1, status().pps_valid);
  EXPECT_EQ(0u, status().protocol_errors);
}

TEST_F(Link, SerialSettingsAreRawAndRepairedBeforeAControlWrite) {
  start_link();
  // Another program opening the line: refused while the link holds it, unless
  // privileged (exclusive use does not bind root).
  const int other = ::open(board_->control_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (other < 0) {
    EXPECT_EQ(EBUSY, errno);
    GTEST_SKIP() << "line held exclusively; cannot change its settings from outside";
  }
  struct termios tio {};
  ASSERT_EQ(0, tcgetattr(other, &tio));
  EXPECT_EQ(0u, tio.c_lflag);
  EXPECT_EQ(static_cast<tcflag_t>(CS8), tio.c_cflag & CSIZE);
  EXPECT_EQ(static_cast<speed_t>(B1000000), cfgetospeed(&tio));
  // A pseudo-terminal keeps no parity setting; echo and CR translation are
  // what another program leaves behind there.
  tio.c_lflag |= ECHO | ICANON;
  tio.c_iflag |= ICRNL;
  ASSERT_EQ(0, tcsetattr(other, TCSANOW, &tio));

  testing::internal::CaptureStderr();
  EXPECT_EQ(6, sensor_board_uart_sdk_send(sdk_, "RUN,0\n", 6));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("sensor-board-sdk: repairing UART raw 8N1 at 1000000 baud"));
  ASSERT_EQ(0, tcgetattr(other, &tio));
  EXPECT_EQ(0u, tio.c_lflag);
  EXPECT_EQ(0u, tio.c_iflag);
  ::close(other);

  // Nothing to repair: no log line.
  testing::internal::CaptureStderr();
  EXPECT_EQ(6, sensor_board_uart_sdk_send(sdk_, "RUN,0\n", 6));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(Link, WritesGiveUpAfterASecondWithoutProgress) {
  start_link();
  board_->stop();  // nobody reads the board's side any more
  std::vector<uint8_t> big(1 << 20, 'x');
  // A signal without restart (as the agent's stop signals are installed)
  // lands in the middle of the wait: the write waits on regardless.
  struct sigaction sa {}, old_sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old_sa));
  const pthread_t writer = pthread_self();
  std::thread interrupter([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(writer, SIGUSR1);
  });
  errno = 0;
  const auto t0 = Clock::now();
  const long n = sensor_board_uart_sdk_send_data(sdk_, big.data(), big.size());
  const auto took = Clock::now() - t0;
  interrupter.join();
  sigaction(SIGUSR1, &old_sa, nullptr);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<long>(big.size()));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(Link, StartStopAndRestart) {
  open_board();
  // A line that does not exist: the open's error, nothing left open.
  sensor_board_uart_config cfg = link_->config();
  std::snprintf(cfg.data_device, sizeof cfg.data_device, "%s", "/nonexistent/tty");
  sensor_board_uart_sdk *broken = nullptr;
  ASSERT_EQ(0, sensor_board_uart_sdk_create(&cfg, &broken));
  EXPECT_EQ(-ENOENT, sensor_board_uart_sdk_start(broken));
  EXPECT_EQ(-1, broken->control_fd);
  sensor_board_uart_sdk_destroy(broken);
  // Both board lines open but the GNSS line does not: everything is let go.
  std::snprintf(cfg.data_device, sizeof cfg.data_device, "%s", board_->data_path().c_str());
  ASSERT_EQ(0, sensor_board_uart_sdk_create(&cfg, &broken));
  ASSERT_EQ(0, sensor_board_uart_sdk_set_gnss_device(broken, "/nonexistent/gnss", 115200));
  EXPECT_EQ(-ENOENT, sensor_board_uart_sdk_start(broken));
  EXPECT_EQ(-1, broken->control_fd);
  EXPECT_EQ(-1, broken->data_fd);
  EXPECT_EQ(0, broken->running.load());
  sensor_board_status bst{};
  sensor_board_uart_sdk_get_status(broken, &bst);
  EXPECT_EQ(0, bst.link_started);
  sensor_board_uart_sdk_destroy(broken);

  ASSERT_EQ(0, sensor_board_uart_sdk_start(sdk_));
  EXPECT_EQ(0, sensor_board_uart_sdk_start(sdk_));  // already running: nothing changes
  EXPECT_EQ(1u, sdk_->link_generation);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.online != 0; }));
  EXPECT_EQ(-EBUSY, sensor_board_uart_sdk_set_gnss_device(sdk_, "/dev/ttyS9", 115200));

  ASSERT_EQ(0, sensor_board_uart_sdk_stop(sdk_));
  ASSERT_EQ(0, sensor_board_uart_sdk_stop(sdk_));
  sensor_board_status st = status();
  EXPECT_EQ(0, st.online);
  EXPECT_EQ(0, st.link_started);
  EXPECT_EQ(0u, st.last_heartbeat_ms);
  int32_t boot[2];
  EXPECT_EQ(-ENODATA, sensor_board_uart_sdk_get_timesync_boot_status(sdk_, boot));

  ASSERT_EQ(0, sensor_board_uart_sdk_start(sdk_));
  EXPECT_EQ(2u, sdk_->link_generation);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.online != 0 && s.link_started != 0; }));
}

TEST_F(Link, GnssLineReaderEndsAloneAtEndOfFile) {
  SensorBoardOptions opts;
  opts.gnss_line = true;
  open_board(opts);
  ASSERT_EQ(0, sensor_board_uart_sdk_set_gnss_device(sdk_, board_->gnss_path().c_str(), 115200));
  ASSERT_EQ(0, sensor_board_uart_sdk_start(sdk_));
  sensor_board_gnss_uart_status g{};
  ASSERT_EQ(0, sensor_board_uart_sdk_get_gnss_uart_status(sdk_, &g));
  EXPECT_EQ(1, g.open);

  board_->send_gnss_bytes("abc", 3);
  // With a dedicated GNSS line, GNSS frames on the data line are not used.
  std::vector<uint8_t> p(25, 'x');
  p[3] = 5;
  const auto f = SimBoard::data_frame(3, p.data());
  board_->send_data_bytes(f.data(), f.size());
  board_->send_imu_burst(1);
  ASSERT_TRUE(wait_for([&](const sensor_board_status &s) {
    sensor_board_gnss_uart_status gs{};
    sensor_board_uart_sdk_get_gnss_uart_status(sdk_, &gs);
    return gs.bytes == 3 && s.imu_frames == 1;
  }));
  EXPECT_EQ(0u, status().gnss_frames);

  board_->hang_up_gnss_line();
  ASSERT_TRUE(wait_for([&](const sensor_board_status &) {
    sensor_board_gnss_uart_status gs{};
    sensor_board_uart_sdk_get_gnss_uart_status(sdk_, &gs);
    return gs.reader_exits == 1 && gs.open == 0;
  }));
  // The control and data readers carry on.
  ASSERT_TRUE(heartbeats(3));
  board_->send_imu_burst(2);
  ASSERT_TRUE(wait_for([](const sensor_board_status &s) { return s.imu_frames == 3; }));
}

}  // namespace
