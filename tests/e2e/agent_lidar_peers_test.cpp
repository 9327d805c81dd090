// The agent against simulated LiDARs on the far end of its end0, end to end:
// the SDK against the whole agent as a process in its sandbox on the
// simulated Sensor Board, with the simulated XT32 (PTC calibration, HTTP
// settings, the point stream at its real 2500 packets a second) or the Livox
// control peer of a Mid-360 / Mid-360S in a network namespace of their own at
// the agent's default LiDAR addresses. Nothing is shortcut: the agent sets up
// end0, downloads the calibration over TCP, switches the clock source over
// HTTP, receives the UDP stream, and drives power and speed over the Livox
// control protocol, as on the rig.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/events.hpp"
#include "sim/xt32_device.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex::test::sdk_names;

ClientOptions options() { return orvex::test::client_options(orvex::test::kStreamSocket, 8000); }

bool wait_for(const std::function<bool()> &done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// LIDAR_POWER_* / LIDAR_SPEED_*: version 1, 12 bytes, model, action, time-out.
Bytes lidar_control(uint8_t model, uint8_t action, uint32_t timeout_ms) {
  Bytes b(12, 0);
  orvex::le::store16(b.data(), 1);
  orvex::le::store16(b.data() + 2, 12);
  b[4] = model;
  b[5] = action;
  orvex::le::store32(b.data() + 8, timeout_ms);
  return b;
}

// A LIDAR_POWER_STATUS / LIDAR_SPEED_STATUS reply as "model M state S value V",
// or what came instead.
std::string control_answer(Client &c, FrameType request, FrameType reply, uint8_t model, uint8_t action) {
  Frame f;
  try {
    f = c.command(request, lidar_control(model, action, 5000), 12000);
  } catch (const orvex::roziraz::Error &e) {
    return e.what();
  }
  if (f.type != reply) return "type " + std::to_string(static_cast<unsigned>(f.type));
  if (f.payload.size() < 12) return "short reply";
  return "model " + std::to_string(f.payload[4]) + " state " + std::to_string(f.payload[5]) + " value " +
         std::to_string(load32(f.payload.data() + 8));
}

class AgentLidarPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    env.set("ORVEX_XT32_CACHE_DIR", (dir.path() / "xt32").string());
    orvex::test::set_livox_configs_env(env, dir.path(), 35);
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  void start(const std::string &lidar) {
    rig.with_lidar_peer(lidar);
    ASSERT_TRUE(rig.start_product(dir.path())) << rig.error();
    ASSERT_TRUE(logged("orvex-sim-lidar: " + lidar + " at 192.168.1.3, board 192.168.1.5"));
  }

  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    rig.expect_clean_stop();
  }

  bool logged(const std::string &line) { return rig.agent().stderr_text().find(line) != std::string::npos; }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

// The XT32 started through the agent: calibration downloaded, clock source
// switched to PTP, the point stream at the device's real rate decoded by the
// SDK with unbroken batch sequences, stopped with the session; then standby
// and back through its HTTP endpoint.
TEST_F(AgentLidarPeers, Xt32StartedThroughTheAgentStreamsAtTheRealRate) {
  start("xt32");
  {
    Client client = Client::open(options());
    client.hello();
    ASSERT_TRUE(client.lidarNetworkStatus().address_applied);
    const orvex::LidarStatus started = client.startLidar(orvex::LidarModel::Xt32);
    ASSERT_TRUE(started.enabled) << started.error;
    EXPECT_EQ(started.model, 3);
    EXPECT_EQ(started.lidar_ip, "192.168.1.3");
    // The device's side of the start-up, and the agent's.
    EXPECT_TRUE(wait_for([&] { return logged("orvex-sim-lidar: XT32 calibration requests 1"); }, 3000));
    EXPECT_TRUE(wait_for([&] { return logged("orvex-sim-lidar: XT32 clock source 1"); }, 3000));
    EXPECT_TRUE(logged("XT32 calibration: PTC downloaded and saved, target=192.168.1.3"));
    EXPECT_TRUE(logged("XT32 clock source: PTP readback verified, target=192.168.1.3"));
    bool cached = false;
    for (const auto &e : fs::recursive_directory_iterator(dir.path() / "xt32")) cached |= e.is_regular_file();
    EXPECT_TRUE(cached) << "the downloaded calibration is kept";

    // Two seconds of points after the first: 2500 packets a second leave the
    // device, one batch each; the agent numbers its batches on from 1. The
    // frames are decoded afterwards, so that the reading keeps up.
    std::vector<Frame> frames;
    Clock::time_point first{};
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up && (frames.empty() || Clock::now() - first < std::chrono::seconds(2))) {
      Frame f;
      try {
        f = client.readFrame(500);
      } catch (const orvex::roziraz::Error &) {
        continue;
      }
      if (f.type != FrameType::LIDAR_POINTS) continue;
      if (frames.empty()) first = Clock::now();
      frames.push_back(std::move(f));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    ASSERT_FALSE(frames.empty()) << client.lidarStatus().error;
    std::vector<orvex::LidarPointBatch> batches;
    for (const Frame &f : frames) batches.push_back(orvex::parseLidarPointBatch(f));
    EXPECT_EQ(batches.front().batch_sequence, 1u) << "the first batch after LIDAR_START";
    // Every batch the agent numbered reached the SDK, unless the SDK's own
    // queue overflowed on a loaded machine (it then counts what it dropped).
    uint64_t missing = 0;
    for (size_t i = 0; i < batches.size(); i++) {
      const orvex::LidarPointBatch &b = batches[i];
      ASSERT_EQ(b.version, 3);
      ASSERT_EQ(b.model, 3);
      ASSERT_EQ(b.points.size(), 256u) << "single return: 8 blocks of 32 channels";
      if (i > 0) {
        ASSERT_GT(b.batch_sequence, batches[i - 1].batch_sequence) << i;
        missing += b.batch_sequence - batches[i - 1].batch_sequence - 1;
      }
    }
    EXPECT_LE(missing, client.droppedRawFrames());
    // Each point at the distance and elevation the device measured (4 mm
    // units, its calibration), block by block.
    const orvex::LidarPointBatch &b = batches.front();
    for (size_t i = 0; i < b.points.size(); i++) {
      const orvex::LidarPoint &p = b.points[i];
      const unsigned block = static_cast<unsigned>(i / 32), channel = static_cast<unsigned>(i % 32);
      ASSERT_EQ(p.channel, channel) << i;
      const double d = 4.0 * orvex::sim::xt32_sim_distance(block, channel);
      EXPECT_NEAR(std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z), d, 2.0) << i;
      EXPECT_NEAR(p.z, d * std::sin(orvex::sim::xt32_sim_elevation(channel) * M_PI / 180.0), 1.0) << i;
      EXPECT_EQ(p.reflectivity, orvex::sim::xt32_sim_reflectivity(block, channel)) << i;
    }
    // The sanitizer builds (unoptimised, or checking every access) cannot
    // move 2500 packets a second through the agent and the SDK; they check
    // the stream's content and numbering, the optimised build its rate too.
#ifndef ORVEX_TEST_SANITIZED
    // The agent kept up with the device (a loaded machine may lose a few
    // datagrams on the way; most arrive).
    const double rate = (batches.back().batch_sequence - batches.front().batch_sequence + 1) / seconds;
    EXPECT_GT(rate, 2500 * 0.6) << batches.size() << " batches received in " << seconds << " s";
#else
    (void)seconds;
#endif
    const orvex::LidarStatus running = client.lidarStatus();
    EXPECT_TRUE(running.connected && running.receiving) << running.error;
    EXPECT_GT(running.packets, batches.size() / 2);
    // The SDK stops what it started when it closes.
  }
  ASSERT_TRUE(wait_for([&] { return logged("orvex-agent: LiDAR stream stopped reason=LIDAR_STOP request rc=0"); }, 5000));

  // Standby through the XT32's HTTP endpoint, confirmed by reading it back;
  // the device stops its stream, and resumes it when woken.
  Client client = Client::open(options());
  client.hello();
  EXPECT_FALSE(client.lidarStatus().enabled);
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_GET, FrameType::LIDAR_POWER_STATUS, 3, 0),
            "model 3 state 1 value 0");
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_SET, FrameType::LIDAR_POWER_STATUS, 3, 2),
            "model 3 state 2 value 1");
  EXPECT_TRUE(wait_for([&] { return logged("orvex-sim-lidar: XT32 standby 1, point stream stopped"); }, 3000));
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_GET, FrameType::LIDAR_POWER_STATUS, 3, 0),
            "model 3 state 2 value 1");
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_SET, FrameType::LIDAR_POWER_STATUS, 3, 1),
            "model 3 state 1 value 0");
  EXPECT_TRUE(wait_for([&] { return logged("orvex-sim-lidar: XT32 standby 0, point stream running"); }, 3000));
  // Started again: the device's calibration is asked for again and points flow.
  ASSERT_TRUE(client.startLidar(orvex::LidarModel::Xt32).enabled);
  EXPECT_TRUE(wait_for([&] { return client.lidarStatus().packets > 100; }, 5000));
  EXPECT_FALSE(client.stopLidar().enabled);
}

// Power and motor speed of a Mid-360S, answered and confirmed by its Livox
// control peer (work state and speed read back after each change).
TEST_F(AgentLidarPeers, Mid360sPowerAndSpeedConfirmedByTheControlPeer) {
  start("mid360s");
  Client client = Client::open(options());
  client.hello();
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_GET, FrameType::LIDAR_POWER_STATUS, 2, 0),
            "model 2 state 1 value 1");
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_SET, FrameType::LIDAR_POWER_STATUS, 2, 2),
            "model 2 state 2 value 2");
  EXPECT_TRUE(wait_for([&] { return logged("orvex-sim-lidar: Livox work state 2"); }, 3000));
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_SET, FrameType::LIDAR_POWER_STATUS, 2, 1),
            "model 2 state 1 value 1");

  EXPECT_EQ(control_answer(client, FrameType::LIDAR_SPEED_GET, FrameType::LIDAR_SPEED_STATUS, 2, 0),
            "model 2 state 1 value 35");
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_SPEED_SET, FrameType::LIDAR_SPEED_STATUS, 2, 2),
            "model 2 state 2 value 35");
  EXPECT_TRUE(wait_for([&] { return logged("orvex-sim-lidar: Livox motor speed 1"); }, 3000));
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_SPEED_GET, FrameType::LIDAR_SPEED_STATUS, 2, 0),
            "model 2 state 2 value 35");
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_SPEED_SET, FrameType::LIDAR_SPEED_STATUS, 2, 1),
            "model 2 state 1 value 35");
  EXPECT_EQ(rig.agent().stderr_text().find("orvex-agent: LiDAR power model="), std::string::npos);
  EXPECT_EQ(rig.agent().stderr_text().find("orvex-agent: LiDAR speed action="), std::string::npos);
}

// A Mid-360 answers power requests; speed control, which only a Mid-360S has,
// is refused once its discovery answer shows another device type.
TEST_F(AgentLidarPeers, Mid360PowerConfirmedAndSpeedRefused) {
  start("mid360");
  Client client = Client::open(options());
  client.hello();
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_SET, FrameType::LIDAR_POWER_STATUS, 1, 2),
            "model 1 state 2 value 2");
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_GET, FrameType::LIDAR_POWER_STATUS, 1, 0),
            "model 1 state 2 value 2");
  const std::string refused = control_answer(client, FrameType::LIDAR_SPEED_GET, FrameType::LIDAR_SPEED_STATUS, 2, 0);
  EXPECT_NE(refused.find("code=59 speed control requires a confirmed MID-360S"), std::string::npos) << refused;
  EXPECT_EQ(control_answer(client, FrameType::LIDAR_POWER_SET, FrameType::LIDAR_POWER_STATUS, 1, 1),
            "model 1 state 1 value 1");
}

}  // namespace
