// The GNSS line, the RTK bridge transactions, the raw GNSS server and the
// reference clock on a real link to the simulated Sensor Board, its RTK module
// and its GNSS receiver.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex/common/le.hpp"
#include "sensorboard/gnss_raw_server.h"
#include "sensorboard/gnss_refclock.h"
#include "sensorboard/rtk_bridge_internal.h"
#include "sensorboard/sensor_board_gnss.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "sensorboard/sensor_clock.h"
#include "sim/gnss_source.h"
#include "sim/rtk_board.h"
#include "sim/rtk_module.h"
#include "sim/sensor_board.hpp"
#include "support/board_link.hpp"
#include "support/temp_dir.hpp"

namespace le = orvex::le;
using orvex::sim::GnssSource;
using orvex::sim::RtkBoard;
using orvex::sim::RtkModule;
using orvex::sim::SensorBoardOptions;
using orvex::sim::SensorBoardState;
using orvex::sim::SimBoard;
using Clock = std::chrono::steady_clock;

namespace {

// Polls every 2 ms and looks once more after the deadline, so a condition that came true during
// the last sleep still counts.
bool wait_until(const std::function<bool()> &pred, int ms = 3000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The server's pipeline stores observations under its mutex on the link's
// thread; the count is read under it too.
uint64_t observation_count(orvex_gnss_raw_server *server) {
  pthread_mutex_lock(&server->mutex);
  const uint64_t n = server->obs_count;
  pthread_mutex_unlock(&server->mutex);
  return n;
}

// Fixture without a SetUp: a test calls start() itself, because the choice of line, the board
// state and the link settings differ. link_ owns the board and the link; board_ and sdk_ are
// borrowed from it and are valid until link_ is reset.
class GnssLink : public ::testing::Test {
 protected:
  void TearDown() override {
    // The board thread calls into the RTK plug: stop it first.
    if (link_) link_->stop();
    // The plug was built on a reference to the board, so it goes before link_, which owns that
    // board.
    rtk_board_.reset();
    link_.reset();
  }

  // A raw server on the link at <dir>/raw.sock, and `client` connected to it.
  void serve_raw(const orvex::test::TempDir &dir, std::unique_ptr<orvex_gnss_raw_server> &server,
                 int &client) {
    const std::string path = dir.str() + "/raw.sock";
    server = std::make_unique<orvex_gnss_raw_server>();
    // The ASSERTs here leave just this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. On success the caller has to close the client and stop the server
    // before TearDown takes the link away.
    ASSERT_EQ(orvex_gnss_raw_server_start(server.get(), sdk_, path.c_str()), 0);
    client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }

  // Brings up board, RTK plug and link, and returns once the link has seen the board's port mode.
  // tweak changes the simulated board's state, cfg_tweak the link's configuration.
  void start(bool gnss_line, const std::function<void(SensorBoardState &)> &tweak = {},
             const std::function<void(sensor_board_uart_config &)> &cfg_tweak = {}) {
    SensorBoardOptions opts;
    opts.gnss_line = gnss_line;
    orvex::test::BoardLinkSetup setup;  // 20 ms heartbeats, no IMU status
    setup.config_tweak = cfg_tweak;
    // Set in the board options and in the link setup, so that both ends agree on whether there is
    // a separate GNSS line.
    setup.gnss_line = gnss_line;
    setup.attach_gnss = true;
    // The plug has to be in place before the board thread runs, since that thread calls into it.
    setup.before_board_start = [&](SimBoard &b) { rtk_board_ = std::make_unique<RtkBoard>(b, module_); };
    link_ = std::make_unique<orvex::test::BoardLink>(setup, opts, [&](SensorBoardState &s) {
      s.timesync_port_mode = 2;  // the time-sync port talks to the RTK module
      // Runs after the default mode is set, so a test can replace it, as the one that starts in
      // mode 0 does.
      if (tweak) tweak(s);
    });
    board_ = &link_->board();
    sdk_ = link_->sdk();
    ASSERT_EQ(0, sensor_board_uart_sdk_start(sdk_));
    // Being online is not enough: bridge calls depend on the port mode, so the wait also covers
    // the first report of it. The value is not checked, which lets a test start in another mode.
    ASSERT_TRUE(wait_until([&] { return status().online && status().timesync_port_mode_seen; }));
  }

  sensor_board_status status() {
    sensor_board_status st{};
    EXPECT_EQ(0, sensor_board_uart_sdk_get_status(sdk_, &st));
    return st;
  }

  sensor_board_gnss_uart_status line_status() {
    sensor_board_gnss_uart_status st{};
    EXPECT_EQ(0, sensor_board_uart_sdk_get_gnss_uart_status(sdk_, &st));
    return st;
  }

  // Reads chunks until `n` bytes arrived (or 3 s passed).
  std::vector<sensor_board_gnss_chunk> chunks(size_t n) {
    std::vector<sensor_board_gnss_chunk> out;
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (got < n && Clock::now() < deadline) {
      sensor_board_gnss_chunk c;
      // Waits at most 50 ms at a time, and a failed read just leads back to the deadline check.
      // Whole chunks are kept, so the result can exceed n, or fall short after 3 s; callers
      // compare the content.
      if (sensor_board_uart_sdk_read_gnss(sdk_, &c, 50) == 0) {
        out.push_back(c);
        got += c.length;
      }
    }
    return out;
  }

  static std::vector<uint8_t> bytes_of(const std::vector<sensor_board_gnss_chunk> &cs) {
    std::vector<uint8_t> b;
    for (const auto &c : cs) b.insert(b.end(), c.data, c.data + c.length);
    return b;
  }

  // Declared first and so destroyed last: the RtkBoard below is built with a reference to it.
  RtkModule module_;
  std::unique_ptr<orvex::test::BoardLink> link_;
  SimBoard *board_ = nullptr;
  std::unique_ptr<RtkBoard> rtk_board_;
  sensor_board_uart_sdk *sdk_ = nullptr;
};

TEST_F(GnssLink, ReceiverBytesOnTheGnssLineReachTheRingInChunks) {
  start(true);
  GnssSource rx;
  // Eight hours in milliseconds, 28,800,000. The size of the epoch is taken from the vector, so no
  // test depends on a fixed length.
  const auto epoch = rx.epoch(8 * 3600 * 1000);
  rtk_board_->send_gnss(epoch);
  const auto cs = chunks(epoch.size());
  EXPECT_EQ(bytes_of(cs), epoch);
  for (size_t i = 0; i < cs.size(); ++i) {
    EXPECT_LE(cs[i].length, 21);
    if (i) {
      // The sequence has 16 bits. The sum is computed as int, so the cast brings 65535 + 1 back to
      // 0 and the check holds across the wrap.
      EXPECT_EQ(static_cast<uint16_t>(cs[i - 1].sequence + 1), cs[i].sequence);
    }
  }
  // A 50-byte payload (flags byte plus 49 bytes) makes chunks of 21, 21 and 7;
  // only the first carries the flags.
  std::vector<uint8_t> b49(49, 'x');
  rtk_board_->send_gnss(b49, 1);
  const auto three = chunks(49);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].length, 21);
  EXPECT_EQ(three[1].length, 21);
  EXPECT_EQ(three[2].length, 7);
  EXPECT_EQ(three[0].flags, 1);
  EXPECT_EQ(three[1].flags, 0);
  // The epoch was sent without flags, so the single frame with flag 1 accounts for the whole
  // count.
  EXPECT_EQ(status().gnss_uart_errors, 1u);
}

TEST_F(GnssLink, DuplicatesGapsAndDamagedFrames) {
  start(true);
  std::vector<uint8_t> a(10, 'a'), b(10, 'b'), c(10, 'c'), d(10, 'd');
  // The frame with a goes out twice. The twenty bytes read next must be a and b once each, and the
  // 100 ms read after them must find nothing.
  rtk_board_->duplicate_next_frame();
  rtk_board_->send_gnss(a);
  rtk_board_->send_gnss(b);
  auto cs = chunks(20);
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(bytes_of(cs), ab);
  sensor_board_gnss_chunk extra;
  EXPECT_EQ(sensor_board_uart_sdk_read_gnss(sdk_, &extra, 100), -ETIMEDOUT) << "the duplicate was dropped";

  // Leaves one number out before c. The bytes still arrive, with bit 2 in the chunk flags, and
  // both the line status and the board status count one gap.
  rtk_board_->skip_next_sequence();
  rtk_board_->send_gnss(c);
  cs = chunks(10);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].flags & 2, 2) << "a gap marks the chunk";
  EXPECT_EQ(line_status().sequence_gaps, 1u);
  EXPECT_EQ(status().gnss_sequence_gaps, 1u);

  rtk_board_->corrupt_next_frame();
  rtk_board_->send_gnss(d);
  cs = chunks(10);
  // The ten bytes of d must still come through whole, while the damage shows up as one decode
  // error.
  EXPECT_EQ(bytes_of(cs), d);
  EXPECT_EQ(line_status().decode_errors, 1u);

  // 300 bytes without a delimiter cost one decode error; the frame after the
  // next zero decodes normally.
  std::vector<uint8_t> run(300, 0x41);
  board_->send_gnss_bytes(run.data(), run.size());
  uint8_t zero = 0;
  // The zero byte ends the run, so the decoder is in step again for a. However long the run was,
  // the total goes from 1 to 2.
  board_->send_gnss_bytes(&zero, 1);
  rtk_board_->send_gnss(a);
  cs = chunks(10);
  EXPECT_EQ(bytes_of(cs), a);
  EXPECT_EQ(line_status().decode_errors, 2u);
  // The board status counts the damaged frame and the endless run together, giving the same 2 as
  // the line status.
  EXPECT_EQ(status().gnss_crc_errors, 2u);
}

TEST_F(GnssLink, BridgeOverTheControlLine) {
  start(false);
  // Before a connect there is no session to send under, so the exchange is refused with -ENOTCONN.
  ASSERT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, 1, 0, nullptr, nullptr, 150), -ENOTCONN);
  ASSERT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 500), 0);
  EXPECT_TRUE(sensor_board_bridge_connected(sdk_));
  orvex_bridge_result r{};
  ASSERT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_CORS_STATUS, 0, nullptr, &r, 500), 0);
  EXPECT_EQ(r.code, ORVEX_BRIDGE_RESULT_CORS_STATUS);

  orvex_cors_config c{};
  c.enabled = 1;
  c.port = 2101;
  // The first octet sits in the lowest byte: 10 there and 1 in the highest give 0x0100000A.
  c.ipv4 = 10 | (1u << 24);
  c.generation = 3;
  std::strcpy(c.mountpoint, "MP");
  std::strcpy(c.user, "u");
  std::strcpy(c.password, "secret");
  // A configuration goes with the CORS_CONFIG operation alone, and the argument 5 is refused for
  // CORS_STATUS though INFO takes it further down. Both calls fail on their arguments with
  // -EINVAL.
  EXPECT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_INFO, 0, &c, &r, 500), -EINVAL);
  EXPECT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_CORS_STATUS, 5, nullptr, &r, 500), -EINVAL);
  ASSERT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_CORS_CONFIG, 0, &c, &r, 500), 0);
  EXPECT_EQ(r.code, ORVEX_BRIDGE_RESULT_CONFIG_ACCEPTED);
  EXPECT_EQ(module_.settings().password, "secret");
  // The password travelled hex-encoded on the control line; nothing of it is
  // kept in the link's bridge state afterwards.
  {
    // The state is copied under its mutex, because the link's own thread works on it too.
    pthread_mutex_lock(&sdk_->bridge_mutex);
    const auto *bytes = static_cast<const uint8_t *>(sdk_->bridge_state);
    // Built with an explicit length, so zero bytes in the structure do not end the copy and the
    // search covers the whole of it.
    const std::string state(reinterpret_cast<const char *>(bytes), sizeof(rtk_bridge_state));
    pthread_mutex_unlock(&sdk_->bridge_mutex);
    EXPECT_EQ(state.find("secret"), std::string::npos);
  }
  ASSERT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_INFO, 5, nullptr, &r, 500), 0);
  EXPECT_EQ(r.code, ORVEX_BRIDGE_RESULT_INFO);
  orvex_bridge_positioning on{1, 1, 1, 3};
  ASSERT_EQ(sensor_board_uart_sdk_bridge_set_positioning(sdk_, &on, &r, 500), 0);
  EXPECT_EQ(r.code, ORVEX_BRIDGE_RESULT_POSITIONING_ACCEPTED);

  // Without the GNSS line an output poll travels on the control line too.
  GnssSource rx;
  module_.queue_output(std::vector<uint8_t>(30, 'q'));
  ASSERT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_POLL_OUTPUT, 0, nullptr, &r, 500), 0);
  EXPECT_EQ(r.code, ORVEX_BRIDGE_RESULT_OUTPUT);
  // The reply reports the 30 queued bytes, but the read below finds no chunk: on this path the
  // output does not enter the GNSS ring.
  EXPECT_EQ(r.data_length, 30);
  sensor_board_gnss_chunk chunk;
  EXPECT_EQ(sensor_board_uart_sdk_read_gnss(sdk_, &chunk, 50), -ETIMEDOUT) << "control-line output is only counted";

  ASSERT_EQ(sensor_board_uart_sdk_bridge_disconnect(sdk_, 500), 0);
  EXPECT_FALSE(sensor_board_bridge_connected(sdk_));
}

TEST_F(GnssLink, ReplyUnderAnotherSessionTimesOutAndRetrySucceeds) {
  start(false);
  ASSERT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 500), 0);
  // Replies now carry a session other than the one just opened. The link counts them as rejected
  // and goes on waiting, so the caller sees a timeout.
  module_.set_reply_session(0x12345);
  orvex_bridge_result r{};
  EXPECT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_CORS_STATUS, 0, nullptr, &r, 150),
            -ETIMEDOUT);
  sensor_board_bridge_counters k{};
  ASSERT_EQ(sensor_board_bridge_get_counters(sdk_, &k), 0);
  EXPECT_GE(k.rejected, 1u);
  EXPECT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_CORS_STATUS, 0, nullptr, &r, 150), -EBUSY)
      << "the request stays pending";
  module_.set_reply_session(0);
  // Takes no operation, because it finishes the request that is still pending. A fresh exchange
  // could not do this: it gets -EBUSY until the pending one is settled.
  ASSERT_EQ(sensor_board_uart_sdk_bridge_retry(sdk_, &r, 500), 0);
  EXPECT_EQ(r.code, ORVEX_BRIDGE_RESULT_CORS_STATUS);
}

TEST_F(GnssLink, FailureLogCountsOnlyTheDecodeErrorsOfThatExchange) {
  start(true);
  rtk_board_->corrupt_next_frame();
  std::vector<uint8_t> d(10, 'd');
  rtk_board_->send_gnss(d);
  // The error must be counted before the exchange starts. Were it to arrive during the exchange,
  // it would rightly belong to the delta.
  ASSERT_TRUE(wait_until([&] { return line_status().decode_errors == 1; }));
  ASSERT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 500), 0);
  module_.set_answering(false);
  orvex_bridge_result r{};
  // Capture covers the exchange alone, so messages from start and connect stay out of the text
  // being searched.
  testing::internal::CaptureStderr();
  const int rc = sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_CORS_STATUS, 0, nullptr, &r, 100);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -ETIMEDOUT);
  // The path is control although the GNSS line is open: a status request does not use that line,
  // in contrast to output polls.
  EXPECT_NE(log.find("sensor-board-sdk: RTK transaction failed path=control op=1 info=0 "), std::string::npos) << log;
  // The counter stands at 1 before and after the exchange, so the logged difference is 0.
  EXPECT_NE(log.find(" crc_delta=0 "), std::string::npos) << "the earlier decode error is not this exchange's: " << log;
}

TEST_F(GnssLink, ConnectNeedsRtkModeAndNoAcquisition) {
  start(false, [](SensorBoardState &s) { s.timesync_port_mode = 0; });
  EXPECT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 200), -1);
  // The board is still in mode 0 here, so -EINVAL in place of -1 shows that the timeout is checked
  // first. 0 and 5001 lie outside the accepted range.
  EXPECT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 0), -EINVAL);
  EXPECT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 5001), -EINVAL);
  // With the mode now right, the running acquisition is the one obstacle left, and the -EBUSY
  // below can be put down to it.
  board_->modify([](SensorBoardState &s) {
    s.timesync_port_mode = 2;
    s.acquisition_running = true;
  });
  // The link judges by the status it last received, so both changes must have arrived before the
  // connect is tried.
  ASSERT_TRUE(wait_until([&] { return status().timesync_port_mode == 2 && status().acquisition_running; }));
  EXPECT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 200), -EBUSY);
}

TEST_F(GnssLink, DisconnectIgnoresReplyLinesUntilBRD) {
  start(false);
  ASSERT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 500), 0);
  // Keeps the module from answering, so the lines the waiting disconnect sees are those the helper
  // thread sends.
  module_.set_answering(false);
  // The connect began with a disconnect line of its own: wait for one more.
  auto disconnect_lines = [&] {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of BRC,0 lines.
    for (const auto &l : board_->received_lines()) n += l == "BRC,0";
    return n;
  };
  const size_t before = disconnect_lines();
  // The disconnect below blocks until BRD arrives, so the board's side is played from a second
  // thread. It uses locals by reference and is joined before they go.
  std::thread t([&] {
    // Wait for the disconnect line, then send a stray reply and the BRD.
    wait_until([&] { return disconnect_lines() > before; });
    auto stray = orvex::sim::bridge::encode(130, 77, 1, std::vector<uint8_t>(12, 0));
    board_->send_control_line("BRR," + orvex::sim::bridge::to_hex(stray));
    // The slot holds one candidate at a time: wait until the stray one was
    // looked at and dropped.
    wait_until([&] {
      sensor_board_bridge_counters k{};
      return sensor_board_bridge_get_counters(sdk_, &k) == 0 && k.rejected == 1;
    });
    board_->send_control_line("BRD");
  });
  EXPECT_EQ(sensor_board_uart_sdk_bridge_disconnect(sdk_, 2000), 0);
  t.join();
  sensor_board_bridge_counters k{};
  ASSERT_EQ(sensor_board_bridge_get_counters(sdk_, &k), 0);
  // Still 1: the stray reply was counted as rejected, and BRD ended the wait without being
  // counted.
  EXPECT_EQ(k.rejected, 1u);
}

TEST_F(GnssLink, OutputPollsUseTheGnssLineAndFeedTheRawServer) {
  start(true);
  const orvex::test::TempDir tmp_dir("orvex-gnsslink");
  std::unique_ptr<orvex_gnss_raw_server> server;
  int client = -1;
  ASSERT_NO_FATAL_FAILURE(serve_raw(tmp_dir, server, client));
  // Let the server accept the client before any bytes flow.
  rtk_board_->send_gnss({'\n'});
  // Shows that bytes now pass from the link into the server. This single newline is also why the
  // client's total below is the epoch plus one.
  ASSERT_TRUE(wait_until([&] { return server->reception.raw_bytes.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ASSERT_EQ(sensor_board_uart_sdk_bridge_connect(sdk_, 500), 0);
  GnssSource rx;
  const auto epoch = rx.epoch(1000);
  module_.queue_output(epoch);
  orvex_bridge_result r{};
  size_t polled = 0;
  // One poll may return a part of the epoch, so polling goes on until the lengths add up. A reply
  // other than output stops the test, so the loop cannot spin on an empty module.
  while (polled < epoch.size()) {
    ASSERT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_POLL_OUTPUT, 0, nullptr, &r, 500), 0);
    ASSERT_EQ(r.code, ORVEX_BRIDGE_RESULT_OUTPUT);
    polled += r.data_length;
  }
  EXPECT_GT(rtk_board_->raw_requests(), 0u) << "the polls went over the GNSS line";
  // A socket client gets exactly the receiver's bytes.
  std::vector<uint8_t> got;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (got.size() < epoch.size() + 1 && Clock::now() < deadline) {
    pollfd p{client, POLLIN, 0};
    // A quiet 100 ms leads back to the deadline check and is not taken as the end of the stream; a
    // read of 0 or less is.
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[512];
    const ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ASSERT_EQ(got.size(), epoch.size() + 1);
  // The leading newline from the start of the test is skipped; the rest must equal the epoch byte
  // for byte.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), epoch);
  ASSERT_TRUE(wait_until([&] { return observation_count(server.get()) >= 3; }));
  orvex_gnss_raw_quality q{};
  ASSERT_EQ(orvex_gnss_raw_server_get_quality(server.get(), &q), 0);
  EXPECT_TRUE(q.position_valid);

  // A lost-bytes report becomes a marked empty chunk in the raw ring.
  module_.lose_output(64);
  ASSERT_EQ(sensor_board_uart_sdk_bridge_exchange(sdk_, ORVEX_BRIDGE_OP_POLL_OUTPUT, 0, nullptr, &r, 500), 0);
  EXPECT_EQ(r.code, ORVEX_BRIDGE_RESULT_OUTPUT_GAP);
  ASSERT_TRUE(wait_until([&] {
    pthread_mutex_lock(&server->mutex);
    bool found = false;
    for (uint64_t s = 1; s <= server->raw->count; ++s) {
      // Entries are numbered from 1 and kept in a ring, so number s sits at (s - 1) modulo the
      // ring size: the first at index 0, and the one after a full ring at index 0 again.
      const auto &e = server->raw->entries[(s - 1) % ORVEX_GNSS_RAW_ENTRIES];
      if (e.length == 0 && (e.flags & ORVEX_GNSS_RAW_FLAG_LOSS)) found = true;
    }
    pthread_mutex_unlock(&server->mutex);
    return found;
  }));
  close(client);
  EXPECT_EQ(orvex_gnss_raw_server_stop(server.get()), 0);
}

TEST_F(GnssLink, RunningReceiverOnTheSharedDataLineReachesRawClients) {
  start(false);
  const orvex::test::TempDir tmp_dir("orvex-gnssdl");
  std::unique_ptr<orvex_gnss_raw_server> server;
  int client = -1;
  ASSERT_NO_FATAL_FAILURE(serve_raw(tmp_dir, server, client));
  GnssSource rx;
  // The receiver is handed over by pointer to a local, so it is taken off again below before the
  // test ends.
  rtk_board_->run_receiver(&rx, 50);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  // Reading goes on until the first ADRNAVA record, so the amount received depends on the timing;
  // the checks look for content and not for a length.
  while (got.find("#ADRNAVA") == std::string::npos && Clock::now() < deadline) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  rtk_board_->run_receiver(nullptr, 0);
  EXPECT_NE(got.find("$GPGGA,"), std::string::npos);
  EXPECT_NE(got.find("#ADRNAVA,"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return observation_count(server.get()) >= 5; }));
  orvex_gnss_raw_quality q{};
  ASSERT_EQ(orvex_gnss_raw_server_get_quality(server.get(), &q), 0);
  EXPECT_TRUE(q.raw_fresh);
  EXPECT_TRUE(q.sentence_fresh);
  // A rejected sentence would mean that receiver text was damaged on the line it shares with the
  // board's own data.
  EXPECT_EQ(q.rejected_sentences, 0u);
  EXPECT_EQ(q.fix_mode, 3);
  close(client);
  EXPECT_EQ(orvex_gnss_raw_server_stop(server.get()), 0);
}

TEST_F(GnssLink, GprmcSenderWritesOneSentencePerSecondOnTheDataLine) {
  // Guards rx, which the data handler fills on the board's side while the test searches it.
  std::mutex m;
  std::string rx;
  start(false, {}, [](sensor_board_uart_config &cfg) { cfg.gprmc_enabled = 1; });
  board_->set_data_input_handler([&](SimBoard &, const uint8_t *d, size_t n) {
    std::lock_guard<std::mutex> g(m);
    rx.append(reinterpret_cast<const char *>(d), n);
  });
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(m);
        size_t count = 0;
        // Moves on one character after a hit, so the same sentence is not counted twice. Two of
        // them, one second apart, fit within the 3.5 s allowed.
        for (size_t p = rx.find("$GPRMC"); p != std::string::npos; p = rx.find("$GPRMC", p + 1)) ++count;
        return count >= 2;
      },
      3500));
  // The sender counts a sentence after writing it: the count may trail what
  // the board has already received.
  EXPECT_TRUE(wait_until([&] { return status().gprmc_sent >= 2u; }, 2000));
  std::lock_guard<std::mutex> g(m);
  const size_t first = rx.find("$GPRMC");
  // The sentence is cut out without its line end, so it finishes with the star and two checksum
  // digits.
  const size_t end = rx.find("\r\n", first);
  ASSERT_NE(end, std::string::npos);
  const std::string s = rx.substr(first, end - first);
  uint8_t x = 0;
  // The checksum is the XOR of the characters between the dollar sign and the star. Starting at 1
  // skips the first, and stopping three short skips the star and its digits.
  for (size_t i = 1; i < s.size() - 3; ++i) x ^= static_cast<uint8_t>(s[i]);
  char ck[3];
  std::snprintf(ck, sizeof ck, "%02X", x);
  EXPECT_EQ(s.substr(s.size() - 2), ck);
  EXPECT_NE(s.find(",A,0000.0000,N,00000.0000,E,0.0,0.0,"), std::string::npos) << s;
}

TEST(Gprmc, SentenceForAFixedSecond) {
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and the date field reads
  // 050324. timegm takes the fields as UTC, which keeps the result free of the machine's time
  // zone.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  const int64_t t = timegm(&tm);
  char out[200];
  const int n = sensor_board_gprmc_format(t, "0000.0000", 'N', "00000.0000", 'E', out, sizeof out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
            "$" + std::string("GPRMC,070809.00,A,0000.0000,N,00000.0000,E,0.0,0.0,050324,,,A") + "*" +
                [] {
                  // The test works out the checksum from the expected body itself, so the
                  // formatter is not checked against its own result.
                  const std::string b = "GPRMC,070809.00,A,0000.0000,N,00000.0000,E,0.0,0.0,050324,,,A";
                  uint8_t x = 0;
                  for (char c : b) x ^= static_cast<uint8_t>(c);
                  char h[3];
                  std::snprintf(h, sizeof h, "%02X", x);
                  return std::string(h);
                }() + "\r\n");
  const std::string long_lat(150, '1');
  // A latitude of 150 characters must give an error, not a shortened sentence.
  EXPECT_EQ(sensor_board_gprmc_format(t, long_lat.c_str(), 'N', "0", 'E', out, sizeof out), -EOVERFLOW);
  // Next instant 20 ms after a second boundary, and the clock-step test.
  EXPECT_EQ(sensor_board_gprmc_aligned_monotonic_target(5000000ull, 100, 20), 100 + 15000000ull);
  // At exactly 20 ms past the second the instant counts as gone, so the target lies a full second
  // ahead. At 5 ms past, as above, 15 ms remain.
  EXPECT_EQ(sensor_board_gprmc_aligned_monotonic_target(20000000ull, 100, 20), 100 + 1000000000ull);
  // The two clocks move by 1,999,000 and 1,998,000 ns, which is 1,000 apart and well inside the
  // 5,000,000 limit. In the next case one moves an hour while the other moves one second, and that
  // is a step.
  EXPECT_FALSE(sensor_board_gprmc_clock_step_detected(1000, 1000, 2000000, 1999000, 5000000));
  EXPECT_TRUE(sensor_board_gprmc_clock_step_detected(0, 0, 3600000000000ull, 1000000000ull, 5000000));
}

// The reference clock on the link: the Sensor Board's PPS labels and its
// PPS edges (the simulated PPS device) give samples whose offset is the
// board's time offset.
int sim_pps_fetch(void *ctx, uint32_t *seq, uint64_t *edge) {
  // The context is the simulated board, passed in as fetcher_context by the test below. Sequence 0
  // means that there has been no edge yet and becomes -ENODATA.
  const auto e = static_cast<SimBoard *>(ctx)->last_pps_edge();
  if (e.sequence == 0) return -ENODATA;
  *seq = e.sequence;
  *edge = e.host_realtime_ns;
  return 0;
}

TEST_F(GnssLink, ReferenceClockPairsTheBoardsPpsWithItsLabels) {
  // The sensor clock is not tied to a link, so it is reset here and again at the end to keep this
  // test and others apart.
  orvex_sensor_clock_reset_for_test();
  start(false, [](SensorBoardState &s) {
    s.time_source = 2;
    s.time_offset_ns = 4000;  // the Sensor Board's GNSS time runs 4 us ahead
  });
  const orvex::test::TempDir tmp_dir("orvex-gnssrc");
  const char *tmpl = tmp_dir.str().c_str();
  const std::string dir = tmpl;
  const std::string sock = dir + "/chrony.sock";
  int chrony = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  // The test plays chrony's side of the socket. It is bound before the reference clock starts, so
  // there is a receiver for the first sample.
  ASSERT_EQ(bind(chrony, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  orvex_gnss_refclock rc{};
  orvex_refclock_seams seams{};
  seams.fetcher = sim_pps_fetch;
  seams.fetcher_context = board_;
  const std::string ts = dir + "/time-source";
  seams.time_source_path = ts.c_str();
  ASSERT_EQ(orvex_gnss_refclock_start_with_seams(&rc, sdk_, sock.c_str(), nullptr, &seams), 0);
  // Without this limit a missing sample would block recv for good; now it returns an error after 3
  // s and the size check fails.
  timeval tv{3, 0};
  setsockopt(chrony, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The simulated board sends a heartbeat every 20 ms; under heavy load one
  // sent just before a second boundary can be received after it and pair with
  // the new edge (one second off). The real board sends its heartbeat right
  // after the pulse, so only the correctly paired samples matter here.
  bool paired = false;
  double offset = 0;
  for (int i = 0; i < 8 && !paired; ++i) {
    uint8_t s[64];
    // A sample is 40 bytes. The larger buffer lets a datagram that is too long show up as a wrong
    // size.
    ASSERT_EQ(recv(chrony, s, sizeof s, 0), 40);
    // The offset is a double at byte 16, behind the timestamp. It is loaded as 64 bits and copied
    // over, which avoids reading the byte buffer through a double pointer.
    uint64_t bits = le::load64(s + 16);
    std::memcpy(&offset, &bits, sizeof offset);
    // Accepts offsets between 2 and 6 microseconds around the 4 set above. A sample paired with
    // the wrong edge is a whole second out and cannot pass.
    paired = std::fabs(offset - 4e-6) < 2e-6;
  }
  EXPECT_TRUE(paired) << "last offset " << offset;
  // Stopped while the link, the board behind the fetcher and the path strings still exist, since
  // the reference clock was given pointers to them.
  EXPECT_EQ(orvex_gnss_refclock_stop(&rc), 0);
  close(chrony);
  orvex_sensor_clock_reset_for_test();
}

}  // namespace
