// The agent's capture requests and stream service, end to end: the SDK
// against the whole agent as a process on the simulated Sensor Board (and,
// for the LiDAR, the simulated Mid-360 behind an end0 of the agent's own
// network namespace), at the board's real rates.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/events.hpp"
#include "orvex/wire.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex::test::sdk_names;

// VIDEO_START {width, height, rate, byte budget, mode}.
Bytes video_start(uint32_t rate, uint32_t mode = 0, size_t size = 20) {
  Bytes b(size, 0);
  if (size >= 20) {
    orvex::le::store32(b.data(), 1280);
    orvex::le::store32(b.data() + 4, 1024);
    orvex::le::store32(b.data() + 8, rate);
    orvex::le::store32(b.data() + 12, 4194304);
    orvex::le::store32(b.data() + 16, mode);
  }
  return b;
}

Bytes imu_start(uint32_t sensors, uint32_t rate, uint32_t options_word = 0) {
  Bytes b(12, 0);
  orvex::le::store32(b.data(), sensors);
  orvex::le::store32(b.data() + 4, rate);
  orvex::le::store32(b.data() + 8, options_word);
  return b;
}

// "code text" of an ERROR reply, or "type N".
std::string outcome(const Frame &f) { return orvex::test::frame_outcome(f); }

bool wait_for(const std::function<bool()> &done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class AgentStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    orvex::test::set_livox_configs_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  // A V6N2 board; `cameras` false: its camera slots report no camera (the
  // IMU-only acquisition).
  void start(bool cameras, bool lidar_link = false) {
    if (lidar_link) rig.with_lidar_link();
    std::vector<std::string> board_extra;
    if (!cameras) board_extra.push_back("--no-cameras");
    ASSERT_TRUE(rig.start_product(dir.path(), "1", board_extra)) << rig.error();
  }

  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    rig.expect_clean_stop();
  }

  bool logged(const std::string &line) { return rig.agent().stderr_text().find(line) != std::string::npos; }

  Frame send(Client &c, FrameType type, const Bytes &payload = {}) { return c.command(type, payload, 8000); }
  // "code text" of a refused request (the SDK raises the ERROR as
  // "... code=C TEXT"), or "type N" of its reply.
  std::string answer(Client &c, FrameType type, const Bytes &payload = {}) {
    try {
      return outcome(send(c, type, payload));
    } catch (const orvex::roziraz::Error &e) {
      const std::string what = e.what();
      const size_t at = what.find("code=");
      return at == std::string::npos ? what : what.substr(at + 5);
    }
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

// Truncation toward zero, as the IMU record's conversion wants.
int32_t milli_g(int32_t raw) { return raw * 1000 / 4096; }
int32_t milli_dps(int32_t raw) { return raw * 10000 / 328; }

TEST_F(AgentStreams, ImuOnlyAcquisitionStreamsConvertedSamplesAndDropsInvalidOnes) {
  start(false);
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
  client.hello();

  // The SDK's aggregate start wants four cameras; this board has none, so the
  // agent's IMU-only answer is refused by the SDK, which stops again.
  EXPECT_THROW(client.startCapture({}), orvex::roziraz::Error);

  // The same start, by hand: VIDEO_STATUS without video and without cameras.
  const Frame started = send(client, FrameType::VIDEO_START, video_start(10));
  ASSERT_EQ(started.type, FrameType::VIDEO_STATUS) << outcome(started);
  ASSERT_EQ(started.payload.size(), 20u);
  EXPECT_EQ(started.payload[0], 0) << "video off";
  EXPECT_EQ(started.payload[1], 0) << "no cameras";
  EXPECT_EQ(load16(started.payload.data() + 2), 10u);
  EXPECT_EQ(load32(started.payload.data() + 16), 0u);
  const Frame imu = send(client, FrameType::IMU_START, imu_start(1, 0));
  ASSERT_EQ(imu.type, FrameType::IMU_STATUS) << outcome(imu);
  EXPECT_EQ(imu.payload[0], 1);
  EXPECT_EQ(imu.payload[1], 1);
  EXPECT_TRUE(logged("orvex-agent: aggregate IMU stream already active sensors=1 rate=800 payload=44"));
  // While it runs: another rate, options or sensor count are refused.
  EXPECT_EQ(answer(client, FrameType::IMU_START, imu_start(1, 400)), "3 invalid IMU start sensors=1 rate=400");
  EXPECT_EQ(answer(client, FrameType::IMU_START, imu_start(3, 0)), "3 invalid IMU start sensors=3 rate=800");
  EXPECT_EQ(answer(client, FrameType::IMU_START, imu_start(1, 0, 1)), "13 IMU options are not supported");
  EXPECT_EQ(answer(client, FrameType::VIDEO_START, video_start(12)), "8 non-camera acquisition start unconfirmed");
  EXPECT_EQ(send(client, FrameType::VIDEO_START, video_start(10)).type, FrameType::VIDEO_STATUS) << "same start again";

  // Samples at the board's rate; every value follows the conversion of the
  // simulated board's raw counts (accel x = seq % 64 - 32, z = 1 g; gyro
  // x = seq % 33 - 16; temperature count 10).
  std::vector<orvex::roziraz::ImuSample> samples;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (samples.size() < 400 && Clock::now() < deadline) {
    if (auto s = client.readImu(500)) samples.push_back(*s);
  }
  ASSERT_GE(samples.size(), 400u);
  for (const auto &s : samples) {
    const int32_t seq = static_cast<int32_t>(s.sample_id);
    ASSERT_EQ(s.sensor_id, 0);
    ASSERT_EQ(s.format, 1);
    ASSERT_EQ(s.accel_mg[0], milli_g(seq % 64 - 32)) << seq;
    ASSERT_EQ(s.accel_mg[2], 1000);
    ASSERT_EQ(s.gyro_mdps[0], milli_dps(seq % 33 - 16)) << seq;
    ASSERT_EQ(s.gyro_mdps[2], 0);
    ASSERT_EQ(s.temperature_milli_c, 10 * 100000 / 207 + 25000);
  }
  for (size_t i = 1; i < samples.size(); i++) {
    ASSERT_EQ(samples[i].sample_id, samples[i - 1].sample_id + 1) << "no sample lost at 800 Hz";
    ASSERT_GE(samples[i].timestamp_us, samples[i - 1].timestamp_us);
  }
  // 800 Hz: 400 samples in about half a second of board time (the
  // simulated board stamps a late burst with its sending time, hence the
  // margins).
  const uint64_t span = samples.back().timestamp_us - samples.front().timestamp_us;
  EXPECT_GT(span, 300000u);
  EXPECT_LT(span, 1500000u);

  // A sample whose gyroscope z holds -32768 is never sent: the next one goes
  // out with its own sequence number.
  ASSERT_TRUE(rig.board_command("imu-invalid 1"));
  bool hole = false;
  uint32_t last = samples.back().sample_id;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!hole && Clock::now() < until) {
    auto s = client.readImu(500);
    if (!s) continue;
    EXPECT_NE(s->gyro_mdps[2], milli_dps(-32768));
    if (s->sample_id == last + 2) {
      hole = true;
    } else {
      EXPECT_EQ(s->sample_id, last + 1);
    }
    last = s->sample_id;
  }
  EXPECT_TRUE(hole);
  EXPECT_TRUE(wait_for([&] { return logged("orvex-agent: IMU0 invalid-axis sample filtered total=1 last_sequence=" +
                                           std::to_string(last - 1) + " "); },
                       3000))
      << rig.agent().stderr_text();

  // VIDEO_STOP ends the whole acquisition; the samples stop.
  const Frame stopped = send(client, FrameType::VIDEO_STOP);
  ASSERT_EQ(stopped.type, FrameType::VIDEO_STATUS) << outcome(stopped);
  EXPECT_EQ(stopped.payload[0], 0);
  EXPECT_TRUE(logged("video stop acquisition=camera+imu RUN,0-confirmed drain_rc=0 stop_rc=0 idle_recovered=0 rc=0"));
  while (client.readImu(300)) {
  }
  EXPECT_FALSE(client.readImu(500).has_value());
  // The capture claim went with it: an IMU start is refused as out of order.
  EXPECT_EQ(answer(client, FrameType::IMU_START, imu_start(1, 0)), "44 start camera before IMU in this session");
}

TEST_F(AgentStreams, KeepaliveSilenceForFiveSecondsStopsTheStreams) {
  start(false);
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
  client.setKeepaliveEnabled(false, 1000);
  client.hello();
  ASSERT_EQ(send(client, FrameType::VIDEO_START, video_start(10)).type, FrameType::VIDEO_STATUS);
  const auto armed = Clock::now();
  ASSERT_EQ(send(client, FrameType::IMU_START, imu_start(1, 0)).type, FrameType::IMU_STATUS);
  // Samples flow until the watchdog, at the real 5 s, stops everything.
  EXPECT_TRUE(client.readImu(2000).has_value());
  const std::string line = "orvex-agent: host keepalive timeout after 5000ms; stopped imu=1 video=0 lidar=0";
  ASSERT_TRUE(wait_for([&] { return logged(line); }, 9000)) << rig.agent().stderr_text();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - armed).count();
  EXPECT_GE(elapsed, 5000);
  EXPECT_TRUE(wait_for([&] { return logged("orvex-agent: host streams stopped reason=host keepalive timeout imu=1 video=0 lidar=0"); }, 3000));
  while (client.readImu(300)) {
  }
  EXPECT_FALSE(client.readImu(500).has_value());
  // Capture was released; the session stays open and may start again.
  EXPECT_EQ(answer(client, FrameType::IMU_START, imu_start(1, 0)), "44 start camera before IMU in this session");
  EXPECT_EQ(send(client, FrameType::VIDEO_START, video_start(10)).type, FrameType::VIDEO_STATUS);
  EXPECT_EQ(send(client, FrameType::IMU_STOP).type, FrameType::IMU_STATUS);
}

TEST_F(AgentStreams, StartRefusalsInCheckOrder) {
  start(true);
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
  client.hello();
  struct Case {
    const char *name;
    FrameType type;
    Bytes payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"IMU before video", FrameType::IMU_START, imu_start(1, 0), "44 start camera before IMU in this session"},
      {"short start", FrameType::VIDEO_START, video_start(10, 0, 19), "9 invalid video start payload size=19"},
      {"profile mode on a V6N2", FrameType::VIDEO_START, video_start(10, 1), "18 capture options do not match detected product"},
      {"GPU RAW12 alone", FrameType::VIDEO_START, video_start(10, 2), "18 capture options do not match detected product"},
      {"bit 6", FrameType::VIDEO_START, video_start(10, 64), "18 capture options do not match detected product"},
      {"cadence on a V6N2", FrameType::VIDEO_START, video_start(2000, 47), "10 invalid R7I milliFPS recording request"},
      {"31 FPS", FrameType::VIDEO_START, video_start(31), "10 invalid video fps=31"},
      // Every check passes and the acquisition is prepared, but this agent
      // has no ISP platform (no simulated one was asked for): the pipeline
      // start fails and the start is refused, never answered as running.
      {"RAW8 start", FrameType::VIDEO_START, video_start(10), "18 camera receive/ISP initialization failed"},
      {"IMU after the refused start", FrameType::IMU_START, imu_start(1, 0), "44 start camera before IMU in this session"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(answer(client, c.type, c.payload), c.expected) << c.name;
  }
  EXPECT_TRUE(logged("orvex-agent: carrier ISP start failed"));
  // Nobody owns capture: a stop answers VIDEO_STATUS with video off, and
  // an acknowledgement is refused.
  const Frame stopped = send(client, FrameType::VIDEO_STOP);
  ASSERT_EQ(stopped.type, FrameType::VIDEO_STATUS) << outcome(stopped);
  EXPECT_EQ(stopped.payload[0], 0);
  Bytes ack(8, 0);
  ack[0] = 1;
  EXPECT_EQ(answer(client, FrameType::VIDEO_ACK, ack), "44 stream acknowledgement from non-owner");
  // The SDK's aggregate start gets the same refusal.
  try {
    client.startCapture({});
    ADD_FAILURE() << "aggregate start answered as running";
  } catch (const orvex::roziraz::Error &e) {
    EXPECT_NE(std::string(e.what()).find("camera receive/ISP initialization failed"), std::string::npos) << e.what();
  }
}

TEST_F(AgentStreams, StreamSocketsCapTheCameraRate) {
  start(false);
  const std::vector<std::pair<const char *, uint16_t>> sockets = {
      {orvex::test::kStreamSocket, 30}, {orvex::test::kNetworkStreamSocket, 20}, {orvex::test::kWifiStreamSocket, 10}};
  for (const auto &[path, expected] : sockets) {
    Client client = Client::open(orvex::test::client_options(path, 8000));
    client.hello();
    const Frame started = send(client, FrameType::VIDEO_START, video_start(30));
    ASSERT_EQ(started.type, FrameType::VIDEO_STATUS) << path << ": " << outcome(started);
    EXPECT_EQ(load16(started.payload.data() + 2), expected) << path;
    // The capped rate is the running rate: asking for it again is the same
    // start, asking for the uncapped one too.
    EXPECT_EQ(send(client, FrameType::VIDEO_START, video_start(expected)).type, FrameType::VIDEO_STATUS) << path;
    const Frame stopped = send(client, FrameType::VIDEO_STOP);
    EXPECT_EQ(stopped.type, FrameType::VIDEO_STATUS) << path;
    // One local client at a time: the next socket is served once this one
    // has gone.
    client.close();
  }
}

TEST_F(AgentStreams, LidarPointsReachTheSdkAndStopWithTheSession) {
  start(true, true);
  {
    Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
    client.hello();
    ASSERT_TRUE(client.startLidar(orvex::LidarModel::Mid360).enabled);
    std::vector<orvex::LidarPointBatch> batches;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (batches.size() < 20 && Clock::now() < deadline) {
      Frame f;
      try {
        f = client.readFrame(500);
      } catch (const orvex::roziraz::Error &) {
        continue;  // nothing within the wait
      }
      if (f.type == FrameType::LIDAR_POINTS) batches.push_back(orvex::parseLidarPointBatch(f));
    }
    ASSERT_GE(batches.size(), 20u);
    // The writer of a LiDAR-only capture moved to CPU 1 (or kept its set
    // when CPU 1 is not in it).
    EXPECT_TRUE(logged("orvex-agent: stream writer applied LiDAR-only CPU1 affinity") ||
                logged("orvex-agent: stream writer LiDAR-only CPU1 target is outside the default CPU mask"));
    EXPECT_EQ(batches.front().batch_sequence, 1u) << "the first batch after LIDAR_START";
    for (size_t i = 0; i < batches.size(); i++) {
      EXPECT_EQ(batches[i].version, 2) << "the SDK asks for LiDAR IMU samples: the version-2 header";
      EXPECT_EQ(batches[i].model, 1);
      EXPECT_GE(batches[i].points.size(), 1u);
      EXPECT_LE(batches[i].points.size(), 1280u);
      if (i > 0) {
        EXPECT_EQ(batches[i].batch_sequence, batches[i - 1].batch_sequence + 1);
      }
    }
    // The SDK stops what it started when it closes.
  }
  ASSERT_TRUE(wait_for([&] { return logged("orvex-agent: LiDAR stream stopped reason=LIDAR_STOP request rc=0"); }, 5000));
  EXPECT_TRUE(wait_for([&] { return logged("orvex-agent: stream writer applied default affinity"); }, 5000));

  // A host that goes away without LIDAR_STOP: its session's end stops the
  // LiDAR and releases capture.
  int fd = -1;
  ASSERT_TRUE(wait_for([&] { return (fd = orvex::test::connect_unix(orvex::test::kStreamSocket, SOCK_STREAM)) >= 0; },
                       5000));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const Bytes hello = orvex::test::hello_request_payload("1.3.0");
  Bytes lidar(12, 0);
  orvex::le::store16(lidar.data(), 1);
  orvex::le::store16(lidar.data() + 2, 12);
  lidar[4] = 1;
  ASSERT_EQ(orvex_wire_send_frame(fd, 1, 1, hello.data(), 20), 0);
  ASSERT_EQ(orvex_wire_send_frame(fd, orvex::wire_type(FrameType::LIDAR_START), 2, lidar.data(), 12), 0);
  std::map<uint8_t, int> seen;
  const std::atomic<int> never{0};
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (seen[146] == 0 && Clock::now() < until) {
    orvex_wire_frame f{};
    if (orvex_wire_read_frame(fd, &never, &f) != 0) break;
    if (f.type == 146 && f.length >= 40) {
      EXPECT_EQ(load16(f.payload), 1) << "version 1 without LiDAR IMU samples";
    }
    seen[f.type]++;
    orvex_wire_frame_release(&f);
  }
  EXPECT_EQ(seen[129], 1) << "HELLO answered";
  EXPECT_EQ(seen[145], 1) << "LIDAR_START answered";
  EXPECT_GE(seen[146], 1) << "points";
  close(fd);
  // Whichever notices first ends the streams: the session's end, or the
  // writer's next write to the closed socket.
  auto stopped_by_end = [&](const std::string &prefix, const std::string &suffix) {
    for (const char *reason : {"RK-local session disconnected", "LiDAR IMU USB write failed", "LiDAR USB write failed"}) {
      if (logged(prefix + reason + suffix)) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return stopped_by_end("orvex-agent: LiDAR stream stopped reason=", " rc=0"); }, 5000))
      << rig.agent().stderr_text();
  EXPECT_TRUE(wait_for(
      [&] { return stopped_by_end("orvex-agent: host streams stopped reason=", " imu=0 video=0 lidar=1"); }, 5000));
  Client next = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
  next.hello();
  EXPECT_FALSE(next.lidarStatus().enabled);
}

}  // namespace
