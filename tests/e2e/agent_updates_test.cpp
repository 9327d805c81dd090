// The agent as a process (in its sandbox, on the simulated Sensor Board
// program) updated the way hosts update it: an agent image through the SDK's
// uploader, handed to the updater service (the sandbox's systemctl stand-in
// records the call); a Sensor Board image flashed into the board over the
// wire; a maintenance task from the SDK's maintenance client on the control
// socket, with the board restarting on new firmware; and uploads abandoned by
// a host that went away, which end with its session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "orvex/status.hpp"
#include "orvex/upgrade.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::roziraz::Client;
using orvex::roziraz::ClientOptions;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 17 + seed + (i >> 11));
  return b;
}

Bytes read_bytes(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

class AgentUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_product_files_env(env, dir.path());
    ASSERT_TRUE(rig.start_product(dir.path())) << rig.error();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

TEST_F(AgentUpdates, AgentImageIsHandedToTheUpdaterService) {
  const Bytes image = pattern(700000, 1);
  orvex::UpgradeOptions options;
  options.version = "3.0.1";
  options.chunk_size = 262144;
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  std::vector<orvex::UpgradeStatus> steps;
  const auto status =
      client.upgradeAgentImage(image, options, [&](const orvex::UpgradeStatus &s) { steps.push_back(s); });
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.state, 3);
  EXPECT_EQ(status.message, "updater starting");
  ASSERT_EQ(steps.size(), 5u);  // begin, three chunks, commit
  EXPECT_EQ(steps[3].state, 2);
  EXPECT_EQ(steps[3].transferred, 700000u);
  EXPECT_EQ(read_bytes("/var/lib/orvex/update/orvex-agent.new"), image);
  EXPECT_NE(orvex::test::read_text_file("/var/lib/orvex/update/manifest.env").find("VERSION=3.0.1\n"),
            std::string::npos);
  EXPECT_NE(rig.time_service_calls().find("systemctl start --no-block orvex-agent-updater.service"),
            std::string::npos)
      << rig.time_service_calls();
}

TEST_F(AgentUpdates, SensorBoardImageOverTheWire) {
  ASSERT_TRUE(rig.board_command("restart-gap 1000"));
  ASSERT_TRUE(rig.board_command("next-firmware 05030000"));
  const Bytes image = pattern(300000, 2);
  orvex::UpgradeOptions options;
  options.chunk_size = 65536;
  options.version = "5.3.0";
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  std::vector<orvex::SensorBoardUpgradeStatus> frames;
  const auto final_status = client.upgradeSensorBoardImage(
      image, options, [&](const orvex::SensorBoardUpgradeStatus &s) { frames.push_back(s); });
  EXPECT_EQ(final_status.code, 0);
  EXPECT_EQ(final_status.state, 3);
  EXPECT_EQ(final_status.detail, 300000u);
  std::vector<uint32_t> progress;
  for (const auto &f : frames) {
    if (f.state == 5) progress.push_back(f.detail);
  }
  const std::vector<uint32_t> expected = {0, 65536, 131072, 196608, 262144, 300000, 300000};
  EXPECT_EQ(progress, expected);
  // The board restarted on the new firmware; HELLO reads it.
  EXPECT_EQ(client.hello().sensor_board_version.empty(), false);
  const auto info = client.deviceInfo();
  EXPECT_TRUE(info.sensor_board_online);
}

TEST_F(AgentUpdates, MaintenanceTaskFromTheSdkClient) {
  ASSERT_TRUE(rig.board_command("restart-gap 800"));
  ASSERT_TRUE(rig.board_command("next-firmware 05040000"));
  const Bytes image = pattern(120000, 3);
  const std::string image_path = (dir.path() / "BOOT.BIN").string();
  std::ofstream(image_path, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  orvex::SensorBoardUpdateOptions options;
  options.version = "5.4.0";
  const auto committed =
      orvex::roziraz::startSensorBoardUpdate(image_path, options, orvex::test::kControlSocket);
  ASSERT_EQ(committed.state, 2) << committed.message;
  auto job = committed;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (job.state == 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    job = orvex::roziraz::sensorBoardUpdateStatus(committed.task, orvex::test::kControlSocket, 3000);
  }
  EXPECT_EQ(job.state, 3) << job.message;
  EXPECT_EQ(job.device_version, 0x05040000u);
  EXPECT_EQ(job.transferred, image.size());
  // The staging file went with the task.
  EXPECT_TRUE(fs::is_empty("/var/lib/orvex/sensor-maintenance"));
}

// A host that disconnects in the middle of an upload (agent image or Sensor
// Board image) cannot abort it, and no other session may: the upload ends
// with the session that began it. Until then the device refused capture
// (ERROR 17) and every other session's abort, for as long as the agent ran.
TEST_F(AgentUpdates, AnUploadEndsWithTheSessionThatBeganIt) {
  using orvex::FrameType;
  struct Case {
    const char *name;
    FrameType begin, chunk, abort;
    const char *staging;
  };
  const Case cases[] = {
      {"agent image", FrameType::UPGRADE_BEGIN, FrameType::UPGRADE_CHUNK, FrameType::UPGRADE_ABORT,
       "/var/lib/orvex/update/orvex-agent.part"},
      {"Sensor Board image", FrameType::SENSOR_BOARD_UPGRADE_BEGIN, FrameType::SENSOR_BOARD_UPGRADE_CHUNK,
       FrameType::SENSOR_BOARD_UPGRADE_ABORT, "/var/lib/orvex/update/sensor-board-boot.part"},
  };
  const Bytes image = pattern(200000, 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client leaving = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
      leaving.hello();
      const auto begun =
          leaving.command(c.begin, orvex::detail::upgradeBeginPayload(image, 65536, "3.0.2", 15), 10000);
      ASSERT_EQ(orvex::test::frame_outcome(begun).rfind("type ", 0), 0u) << orvex::test::frame_outcome(begun);
      ASSERT_EQ(orvex::le::load16(begun.payload.data()), 0) << "begin refused";
      const auto chunk = leaving.command(c.chunk, orvex::detail::upgradeChunkPayload(image, 0, 65536), 10000);
      ASSERT_EQ(orvex::le::load16(chunk.payload.data()), 0) << "chunk refused";
      ASSERT_TRUE(fs::exists(c.staging));
      // While the upload is there, capture waits for it.
      EXPECT_EQ(orvex::test::refusal_code([&] {
                  leaving.command(FrameType::VIDEO_START, orvex::test::video_start_payload(10), 10000);
                }).substr(0, 3),
                "17 ");
    }  // the host goes away without an abort
    // The local sockets serve one host at a time: the next is served once the
    // last one's session has ended.
    Client other = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
    other.hello();
    ASSERT_FALSE(fs::exists(c.staging)) << "the abandoned upload kept its staging\n"
                                        << rig.agent().stderr_text();
    const std::string started = orvex::test::refusal_code(
        [&] { other.command(FrameType::VIDEO_START, orvex::test::video_start_payload(10), 10000); });
    EXPECT_NE(started.substr(0, 3), "17 ") << started;
    if (started == "answered") other.command(FrameType::VIDEO_STOP, {}, 10000);
    // Nothing is left for another session's abort to be refused over.
    const auto aborted = other.command(c.abort, {}, 10000);
    EXPECT_EQ(orvex::le::load16(aborted.payload.data()), 0);
    EXPECT_EQ(orvex::le::load16(aborted.payload.data() + 2), 4);
  }
  EXPECT_NE(rig.agent().stderr_text().find("upgrade abandoned by its session"), std::string::npos);
}

}  // namespace
