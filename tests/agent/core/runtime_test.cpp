// The runtime record built in-process: start-up logs and degraded mode, the
// product-state file at start-up, the MJPEG quality kept in the runtime, the
// write locks and heartbeats.
#include "core/runtime/runtime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/agent_options.h"
#include "core/runtime/product.h"
#include "orvex/common/le.hpp"
#include "sensorboard/agent_time.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"

using orvex::test::HostFrame;
using orvex::test::ScopedEnv;
using orvex::test::StderrCapture;
using orvex::test::TempDir;

namespace {

// Builds an agent_runtime inside the test process, runs the start-up steps on it and compares the
// captured stderr lines and the record's fields with exact values. A test puts its files and
// environment variables in place, turns a command line into agent_options with options(), and
// hands that to start(), which returns the log. Whatever start-up reads has to exist before
// start() is called. Later tests work on the started record itself: its quality setter, its
// product state and its frame writers. TearDown takes the record down, so a test that starts it
// repeatedly must do that itself between rounds.
const char *const kAgentEnv[] = {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG", "ORVEX_MJPEG_Q",
                                 "ORVEX_GNSS_SERVICES_ENABLE", "ORVEX_SENSOR_BOARD_GNSS_DEVICE"};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ORVEX_REQUIRE_PRIVATE_RUN(); }

  // Without a Sensor Board, the product word file saying T3X9 and the
  // product state published at `state`.
  void start_configured_t3x9(const std::string &state) {
    const std::string word = (dir.path() / "product").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before start() can read it.
    std::ofstream(word) << "T3X9\n";
    env.set("ORVEX_PRODUCT_STATE_FILE", state);
    env.set("ORVEX_PRODUCT_CONFIG", word);
    start(options({"--no-sensor-board"}));
  }

  // Runs before SetUp, with dir and env already constructed. Clearing the variables keeps the
  // settings of the calling shell out of the tests. The "lib" directory is named but not created,
  // so a test without its own configuration file gets source=defaults.
  RuntimeTest() {
    for (const char *name : kAgentEnv) env.unset(name);
    config_path = (dir.path() / "lib" / "device-config.conf").string();
  }

  // args and argv are fixture members because argv points into the strings of args, and the parsed
  // options may go on pointing there after this returns. Each call rebuilds both, so a result
  // should not be used once options() has been called again.
  agent_options options(std::vector<std::string> extra = {}) {
    args = {"orvex-agent", "--config-path", config_path};
    for (auto &e : extra) args.push_back(e);
    argv.clear();
    // Pointers are taken only after the last push_back; growing args later could move the strings
    // and leave argv dangling.
    for (auto &a : args) argv.push_back(a.data());
    agent_options o{};
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only stand in a function
    // that returns void.
    EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), &o), 0);
    return o;
  }

  // Runs the three start-up steps and returns what they logged.
  std::vector<std::string> start(const agent_options &o) {
    // The capture opens before runtime_init so that its lines are part of the result too.
    StderrCapture cap;
    runtime_init(rt.get());
    runtime_apply_options(rt.get(), &o);
    EXPECT_EQ(runtime_start_sensor_board(rt.get(), &o), 0);
    // Waiting for the sockets before cap.stop() lets the stream servers log inside the capture.
    // Their lines are then filtered out, which leaves a list that tests can compare whole.
    EXPECT_TRUE(orvex::test::wait_for_stream_sockets());
    return orvex::test::without_stream_server_lines(orvex::test::split_lines(cap.stop()));
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped or failed, so the private run is checked
    // again before the record is touched.
    if (started && orvex::test::private_run()) {
      StderrCapture cap;
      runtime_deinit(rt.get());
    }
  }

  // Members are destroyed in reverse order: the record goes first, and the temporary directory
  // with the files it was given goes last.
  TempDir dir;
  ScopedEnv env;
  std::string config_path;
  std::vector<std::string> args;
  std::vector<char *> argv;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
  bool started = true;
};

TEST_F(RuntimeTest, NoSensorBoardRunsDegradedWithOneLinePerAbsentService) {
  agent_options o = options({"--no-sensor-board"});
  std::vector<std::string> log = start(o);
  const std::vector<std::string> expected = {
      // This machine has no end0: the settings stay, unapplied.
      "orvex-agent: LiDAR network startup apply failed: No such device",
      "orvex-agent: device config camera_fps=30 imu_rate_hz=800 mjpeg_quality=88 gnss_uart_baud=460800 "
      "generation=0 source=defaults path=" + config_path,
      // No power helper here: a missing helper counts as switched.
      "orvex-agent: power profile unknown -> idle",
      "orvex-agent: sensor-board UART integration disabled",
      "orvex-agent: native RTK-module control requires Timesync RTK mode; software RTK solver disabled",
  };
  // The whole list is compared, so an extra, missing or reordered line fails the test, not just a
  // changed text.
  EXPECT_EQ(log, expected);

  EXPECT_EQ(rt->sensor_board, nullptr);
  EXPECT_EQ(rt->sensor_board_online, 0);
  EXPECT_EQ(rt->rtk_module, nullptr);
  EXPECT_NE(rt->lidar, nullptr);  // the LiDAR service exists, idle
  // The hotspot manager runs (no Wi-Fi interface here, nothing to start);
  // the LiDAR Ethernet manager holds the defaults; the power monitor runs.
  EXPECT_EQ(rt->wifi_ready, 1);
  EXPECT_EQ(rt->lidar_network_ready, 1);
  EXPECT_EQ(rt->power.monitor_running.load(), 1);
  EXPECT_EQ(rt->power.current, 0);
  EXPECT_EQ(rt->gnss_navigation_ready, 1);
  EXPECT_EQ(rt->product_tracking, 0);
  // -1 means that no product word was configured. It differs from 0, which the word "auto" gives,
  // and from 3, which T3X9 gives.
  EXPECT_EQ(rt->configured_product, -1);
  EXPECT_EQ(rt->product_blocked.load(), 0);
  EXPECT_EQ(rt->control_lock_ready, 1);
  EXPECT_EQ(rt->write_locks_ready, 1);
  EXPECT_EQ(rt->exposure_lock_ready, 1);
  EXPECT_EQ(rt->primary_write_fd.load(), -1);
  EXPECT_EQ(rt->camera_fps, 30u);
  EXPECT_EQ(rt->imu_rate_hz, 800);
  EXPECT_EQ(rt->imu_sensor_count, 2);
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 88u);
  EXPECT_EQ(rt->inventory_gate.load(), 1);
  EXPECT_EQ(rt->known_camera_mask.load(), 0);
  EXPECT_EQ(rt->exposure_limit_us, 995000u);
  // Exposure defaults, the maximum capped by the 30 fps frame-rate limit.
  EXPECT_EQ(rt->exposure.auto_mask, 15);
  EXPECT_EQ(rt->exposure.target_brightness, 35);
  EXPECT_EQ(rt->exposure.min_exposure_us, 50u);
  // The cap is the frame period less 5000 us: 1000000 / 30 = 33333, and 33333 - 5000 = 28333.
  EXPECT_EQ(rt->exposure.max_exposure_us, 28333u);
  EXPECT_EQ(rt->exposure.max_gain, 126976u);
  EXPECT_EQ(rt->exposure.exposure_us[3], 200u);
  uint64_t now = monotonic_us();
  EXPECT_LE(rt->agent_start_us, now);
  // The start time must lie within the last 60 seconds. Adding to it, instead of subtracting from
  // now, avoids an unsigned wrap-around on a machine that has just booted.
  EXPECT_GT(rt->agent_start_us + 60'000'000ull, now);
}

// A missing or refused serial line leaves the agent up without a link; the
// local servers are still attempted and the last line says "unconfirmed".
TEST_F(RuntimeTest, MissingSensorBoardDevicesRunDegraded) {
  // The arguments follow --config-path on the command line; failure is matched against a complete
  // log line, not a part of one.
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  // Both paths lie in the fresh temporary directory and are not created, so opening them fails the
  // same way on every machine.
  const std::string missing = (dir.path() / "no-such-tty").string();
  const std::string data = (dir.path() / "no-such-data").string();
  // The texts tell two stages apart. One path used for both lines, or a path of 201 characters, is
  // refused when the SDK is created; a missing device or a relative GNSS path is refused when the
  // UARTs are started.
  const Case cases[] = {
      {{"--sensor-board-control", missing, "--sensor-board-data", data, "--sensor-board-gnss", "none"},
       "orvex-agent: start sensor-board UARTs failed: No such file or directory; continuing with USB online in "
       "degraded mode"},
      {{"--sensor-board-control", missing, "--sensor-board-data", missing},
       "orvex-agent: create sensor-board SDK failed: Invalid argument; continuing with USB online in degraded "
       "mode"},
      {{"--sensor-board-control", missing, "--sensor-board-data", data, "--sensor-board-gnss", "relative"},
       "orvex-agent: start sensor-board UARTs failed: Invalid argument; continuing with USB online in degraded "
       "mode"},
      {{"--sensor-board-control", "/" + std::string(200, 'c'), "--sensor-board-data", data},
       "orvex-agent: create sensor-board SDK failed: File name too long; continuing with USB online in degraded "
       "mode"},
  };
  for (const Case &c : cases) {
    agent_options o = options(c.args);
    std::vector<std::string> log = start(o);
    auto at = std::find(log.begin(), log.end(), c.failure);
    // Has to be fatal: with no match, at + 1 below would step past the end of the log.
    ASSERT_NE(at, log.end()) << c.failure;
    const std::vector<std::string> tail(at + 1, log.end());
    std::vector<std::string> expected_tail;
    // The size is tested first because the second and fourth cases have four arguments and no
    // element 5. The search stops at the failure line, so a notice logged after it counts as
    // absent.
    if (c.args.size() == 6 && c.args[5] == "none") {
      // The shared-line notice comes before the start attempt.
      EXPECT_NE(std::find(log.begin(), at, "orvex-agent: GNSS explicitly uses legacy shared data UART " + data),
                at);
    }
    expected_tail = {
        "orvex-agent: native RTK-module control requires Timesync RTK mode; software RTK solver disabled",
        "orvex-agent: sensor-board startup link control=" + std::string(o.control_device) + "@1000000 data=" +
            std::string(o.data_device) + "@1000000 clock=SensorBoard-GNSS acquisition=unconfirmed",
    };
    // What follows the failure line must match exactly, while the lines before it are left open.
    EXPECT_EQ(tail, expected_tail);
    EXPECT_EQ(rt->sensor_board, nullptr);
    EXPECT_EQ(rt->sensor_board_online, 0);
    // All cases share one record, so it is taken down here before the next start(). The capture
    // keeps the shutdown lines out of the test output.
    StderrCapture cap;
    runtime_deinit(rt.get());
  }
}

TEST_F(RuntimeTest, OptionsAndPersistedSettingsFeedTheVideoSettings) {
  // The fixture only names this directory; without creating it the stream below could not open the
  // file and start-up would fall back to defaults.
  std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
  std::ofstream(config_path) << "# x\nversion=8\ngeneration=7\ncamera_fps=10\nimu_rate_hz=1000\n"
                                "mjpeg_quality=61\ntimesync_port_mode=0\ntimesync_port_mode_manual=0\n"
                                "gnss_uart_baud=115200\n";
  // The command line asks for 20 fps and the file says 10. The persisted value wins, as the log
  // line and camera_fps show. The file's imu_rate_hz=1000 does not survive: the log reports 800.
  agent_options o = options({"--no-sensor-board", "--video-fps", "20", "--video-cameras", "2",
                             "--carrier-device", "/dev/video3"});
  std::vector<std::string> log = start(o);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "orvex-agent: device config camera_fps=10 imu_rate_hz=800 mjpeg_quality=61 "
                      "gnss_uart_baud=115200 generation=7 source=persistent path=" + config_path),
            log.end());
  EXPECT_EQ(rt->camera_fps, 10u);
  EXPECT_EQ(rt->video_cameras, 2u);
  EXPECT_STREQ(rt->carrier_device, "/dev/video3");
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 61u);
  // The frame period at 10 fps is 100000 us, and 100000 - 5000 = 95000.
  EXPECT_EQ(rt->exposure.max_exposure_us, 95000u) << "the 10 fps frame-rate limit";
}

TEST_F(RuntimeTest, InvalidConfigurationLogsAndUsesDefaults) {
  std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
  // The preceding test loads a file with version=8; this one is refused for its 9. With no usable
  // file, the 15 fps of the command line takes effect, unlike the 20 fps there.
  std::ofstream(config_path) << "version=9\n";
  agent_options o = options({"--no-sensor-board", "--video-fps", "15"});
  std::vector<std::string> log = start(o);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "orvex-agent: device config camera_fps=15 imu_rate_hz=800 mjpeg_quality=88 "
                      "gnss_uart_baud=460800 generation=0 source=defaults path=" + config_path),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "orvex-agent: persistent config load failed (Invalid argument); using defaults"),
            log.end());
  EXPECT_EQ(rt->camera_fps, 15u);
}

// The quality lives in an atomic runtime field; the environment is read once
// and never written, so threads reading it cannot race a setenv.
TEST_F(RuntimeTest, MjpegQualityIsReadOnceAndNeverWrittenBack) {
  // 100 is the first value above the accepted range of 1 to 99, so it is logged and replaced by
  // the default 88.
  env.set("ORVEX_MJPEG_Q", "100");
  agent_options o = options({"--no-sensor-board"});
  std::vector<std::string> log = start(o);
  EXPECT_NE(std::find(log.begin(), log.end(), "orvex-agent: ignoring invalid ORVEX_MJPEG_Q=100; using 88"),
            log.end());
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 88u);
  EXPECT_STREQ(getenv("ORVEX_MJPEG_Q"), "100");

  EXPECT_EQ(runtime_set_mjpeg_quality(rt.get(), 55), 0);
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 55u);
  EXPECT_STREQ(getenv("ORVEX_MJPEG_Q"), "100") << "the environment is not rewritten";
  // Both neighbours of the range are refused, and the quality stored before, 55, must still be
  // there afterwards.
  EXPECT_EQ(runtime_set_mjpeg_quality(rt.get(), 0), -EINVAL);
  EXPECT_EQ(runtime_set_mjpeg_quality(rt.get(), 100), -EINVAL);
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 55u);

  // Readers on other threads while a handler changes it.
  std::atomic<bool> stop{false};
  // The reader thread counts bad values, and the main thread judges the count once the reader has
  // been joined.
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      uint32_t q = runtime_mjpeg_quality(rt.get());
      if (q < 1 || q > 99) bad++;
    }
  });
  // 1 + i % 99 stays in range: i = 0 gives 1, i = 98 gives 99, i = 99 gives 1 again. Any other
  // number the reader sees was not stored by this loop.
  for (uint32_t i = 0; i < 20000; i++) runtime_set_mjpeg_quality(rt.get(), 1 + i % 99);
  // Must come before join(), since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RuntimeRules, MjpegQualityAndGnssSwitchTexts) {
  EXPECT_EQ(runtime_parse_mjpeg_quality("70"), 70u);
  EXPECT_EQ(runtime_parse_mjpeg_quality("1"), 1u);
  EXPECT_EQ(runtime_parse_mjpeg_quality("99"), 99u);
  // 0 can stand for "invalid" because it is not a legal quality. Signs, blanks, hexadecimal and
  // trailing letters are refused, and so is a number too large for 32 bits.
  for (const char *bad : {"", "0", "100", "7a", " 7", "+7", "-7", "0x10", "999999999999"}) {
    EXPECT_EQ(runtime_parse_mjpeg_quality(bad), 0u) << bad;
  }
  EXPECT_EQ(runtime_parse_mjpeg_quality("08"), 8u) << "decimal, leading zero allowed";
  // Unset and empty both leave the services on. The match is on exact lower-case text: "FALSE" and
  // "no" do not switch them off.
  EXPECT_TRUE(runtime_gnss_services_enabled(nullptr));
  EXPECT_TRUE(runtime_gnss_services_enabled(""));
  EXPECT_TRUE(runtime_gnss_services_enabled("FALSE"));
  EXPECT_TRUE(runtime_gnss_services_enabled("no"));
  EXPECT_FALSE(runtime_gnss_services_enabled("false"));
  EXPECT_FALSE(runtime_gnss_services_enabled("0"));
  EXPECT_FALSE(runtime_gnss_services_enabled("off"));
}

TEST_F(RuntimeTest, ProductTrackingAtStartUp) {
  std::string state = (dir.path() / "product-state").string();
  env.set("ORVEX_PRODUCT_STATE_FILE", state);
  start(options({"--no-sensor-board"}));
  EXPECT_EQ(rt->product_tracking, 1);
  EXPECT_EQ(rt->configured_product, -1);
  EXPECT_EQ(rt->product_blocked.load(), 1) << "no product word: capture stays blocked";
  std::string line = orvex::test::read_text_file(state);
  // rfind with position 0 can match only at the start, so this is a prefix test; a mismatch gives
  // npos. The process id ties the line to this agent.
  EXPECT_EQ(line.rfind("ORVEX_PRODUCT_V2 " + std::to_string(getpid()) + " ", 0), 0u) << line;
  EXPECT_NE(line.find(" 0 "), std::string::npos) << line;
}

TEST_F(RuntimeTest, ConfiguredProductWordUnblocks) {
  std::string state = (dir.path() / "product-state").string();
  start_configured_t3x9(state);
  EXPECT_EQ(rt->product_tracking, 1);
  EXPECT_EQ(rt->configured_product, 3);
  EXPECT_EQ(rt->product_blocked.load(), 0);
  // The configured word alone lifts the block; nothing has confirmed the product, as no board is
  // attached.
  EXPECT_EQ(rt->confirmed_product.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(state));
}

TEST_F(RuntimeTest, StateFileDirectoryMissingAtStartUpIsCreatedBeforeTheFirstPublication) {
  // The local servers create /run/orvex only later in start-up.
  std::filesystem::remove_all("/run/orvex");
  // The path lies outside the temporary directory, in a system directory this test deletes, so it
  // depends on the private run that SetUp demands.
  const std::string state = "/run/orvex/product-state";
  start_configured_t3x9(state);
  EXPECT_EQ(rt->product_tracking, 1);
  EXPECT_EQ(rt->product_blocked.load(), 0) << "the first publication failed";
  const std::string line = orvex::test::read_text_file(state);
  EXPECT_EQ(line.rfind("ORVEX_PRODUCT_V2 " + std::to_string(getpid()) + " ", 0), 0u) << line;
}

TEST_F(RuntimeTest, ProductWordWithoutStateFileStillTracksAndBlocksOnPublish) {
  std::string word = (dir.path() / "product").string();
  // Written without a line end, unlike "T3X9\n" in the fixture: both forms are accepted. "auto"
  // counts as configured product 0.
  std::ofstream(word) << "auto";
  env.set("ORVEX_PRODUCT_CONFIG", word);
  start(options({"--no-sensor-board"}));
  EXPECT_EQ(rt->product_tracking, 1);
  EXPECT_EQ(rt->configured_product, 0);
  EXPECT_EQ(rt->product_blocked.load(), 1) << "nowhere to publish";
}

TEST_F(RuntimeTest, WriteLockChoiceAndHeartbeat) {
  start(options({"--no-sensor-board"}));
  EXPECT_EQ(runtime_write_lock_for_fd(nullptr, 3), nullptr);
  // primary_write_fd is also -1 at this point, yet the two equal values must not count as a match:
  // an invalid descriptor gets the shared lock.
  EXPECT_EQ(runtime_write_lock_for_fd(rt.get(), -1), &rt->write_lock_shared);
  // 7 and 8 are bare numbers for the comparison; nothing is written to them.
  rt->primary_write_fd.store(7);
  EXPECT_EQ(runtime_write_lock_for_fd(rt.get(), 7), &rt->write_lock_primary);
  EXPECT_EQ(runtime_write_lock_for_fd(rt.get(), 8), &rt->write_lock_shared);
  // The made-up number is withdrawn before socketpair(), which could hand out a real descriptor 7,
  // and before the record is taken down.
  rt->primary_write_fd.store(-1);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Reading the clock on both sides of the call brackets the time stamp, so no tolerance is
  // needed.
  uint64_t before = unix_us();
  ASSERT_EQ(send_heartbeat_fd(sv[0], rt.get()), 0);
  uint64_t after = unix_us();
  HostFrame f;
  ASSERT_TRUE(orvex::test::read_host_frame(sv[1], &f));
  EXPECT_EQ(f.type, 132);
  EXPECT_EQ(f.flags, 0);
  EXPECT_EQ(f.sequence, 0u);
  ASSERT_EQ(f.payload.size(), 8u);
  uint64_t stamp = orvex::le::load64(f.payload.data());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  close(sv[1]);
  // Writing to a socket whose peer has closed raises SIGPIPE by default, so this also requires
  // that the sender turns it into an error return.
  EXPECT_EQ(send_heartbeat_fd(sv[0], rt.get()), -1) << "peer gone";
  close(sv[0]);
  EXPECT_EQ(send_locked_frame_fd(rt.get(), -1, 132, 0, nullptr, 0), -1);
}

// Frames written from several threads on one descriptor arrive whole.
TEST_F(RuntimeTest, ConcurrentWritersNeverInterleave) {
  start(options({"--no-sensor-board"}));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  constexpr int kThreads = 4, kFrames = 40;
  // 4 x 40 frames of 70000 bytes make 11200000 bytes, so the writers depend on the loop below
  // draining the socket while they run.
  constexpr uint32_t kSize = 70000;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it; everything else is shared by reference
    // and outlives the threads, which are joined below.
    writers.emplace_back([&, t] {
      std::vector<uint8_t> payload(kSize, static_cast<uint8_t>(t + 1));
      for (int i = 0; i < kFrames; i++) {
        // The sequence field carries the thread number and the payload bytes that number plus one:
        // thread 2 sends sequence 2 and bytes of 3. Since sv[0] is not the primary descriptor, all
        // the writers compete for the shared lock.
        if (send_locked_frame_fd(rt.get(), sv[0], 178, static_cast<uint32_t>(t), payload.data(), kSize) != 0) {
          failures++;
        }
      }
    });
  }
  int frames = 0;
  bool intact = true;
  for (; frames < kThreads * kFrames; frames++) {
    HostFrame f;
    if (!orvex::test::read_host_frame(sv[1], &f)) break;
    if (f.payload.size() != kSize) intact = false;
    for (uint8_t b : f.payload) {
      // A byte from another thread's frame breaks this relation, and bytes mixed into a header
      // would upset the size or the read itself.
      if (b != f.sequence + 1) {
        intact = false;
        break;
      }
    }
  }
  // Joining comes after the reading; before it, writers blocked on a full socket would not finish.
  for (auto &w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(frames, kThreads * kFrames);
  EXPECT_TRUE(intact);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
