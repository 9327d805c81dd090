// The web server's native T3X9 capture against the whole agent on the
// simulated rig (the camera pipeline on the simulated platform, the RAW12
// cameras' GPU lanes on pocl): bring-up, capture with previews, a recording
// started and stopped that passes its own post-write verification and the
// offline verifier, a clean STOP that leaves the device idle; and the camera
// faults the rig makes (a GPU lane that fails, a camera that falls silent),
// each marking only its camera while the capture goes on.
//
// The simulated trigger runs at half a frame per second for every camera:
// pocl cannot hold two RAW12 lanes at their real 1 FPS beside the rest of the
// suite (a lane that falls behind drops source frames, which the decode
// threads rightly report as gaps). The 6 s silence rule runs on the real
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "capture_control/native_controller.hpp"
#include "capture_control/preview_store.hpp"
#include "orvex/client.hpp"
#include "recording/verify.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/web_gpu_lane_agent.hpp"
#include "support/private_run.hpp"
#include "support/program_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvexk7m::Controller;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class T3x9OnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex::test::prepare_gpu_lane_agent(env, dir.path());
    if (IsSkipped() || HasFatalFailure()) return;
  }

  void start() {
    rig.with_camera_pipeline("T3X9", 1, 500);
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "3"},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
    controller = std::make_unique<Controller>(orvex::test::kStreamSocket, dir.path() / "recordings", 64ull << 20,
                                              UINT64_MAX, 3, &store, false);
  }

  nlohmann::json status() { return controller->status(); }
  nlohmann::json camera(unsigned i) { return status()["cameras"][i]; }
  std::string diagnose() { return status().dump() + "\n" + rig.agent().stderr_text(); }

  void TearDown() override {
    controller.reset();
    if (orvex::test::private_run() && rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  // The agent's own word that no camera streams any more.
  void expectDeviceIdle() {
    auto client = orvex::roziraz::Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 15000));
    EXPECT_EQ(client.deviceInfo().camera_streaming_mask, 0);
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex_web::web::PreviewStore store;
  std::unique_ptr<Controller> controller;
};

TEST_F(T3x9OnRig, CapturesRecordsAVerifiedDatasetAndStopsCleanly) {
  start();
  controller->start(1000, 0);
  ASSERT_TRUE(eventually([&] { return status()["capture"] == "capturing"; }, 90s)) << diagnose();
  ASSERT_TRUE(eventually([&] {
    for (unsigned i = 0; i < 4; ++i)
      if (camera(i)["source_frames"] < 2) return false;
    return true;
  }, 60s)) << diagnose();
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(camera(i)["error"], "") << i;
    EXPECT_EQ(camera(i)["gaps"], 0) << i;
    // RAW12 cameras preview as the 8-bit bitmap, profile-JPEG cameras as
    // their own JPEG.
    const std::vector<uint8_t> p = controller->preview(i, "");
    ASSERT_GE(p.size(), 2u) << i;
    if (i == 1 || i == 2) {
      EXPECT_EQ(p[0], 'B') << i;
      EXPECT_EQ(p[1], 'M') << i;
    } else {
      EXPECT_EQ(p[0], 0xFF) << i;
      EXPECT_EQ(p[1], 0xD8) << i;
    }
  }

  controller->record(true, false);
  ASSERT_TRUE(eventually([&] {
    const auto r = status()["recording"];
    for (unsigned i = 0; i < 4; ++i)
      if (r["frames"][i] < 2) return false;
    return true;
  }, 60s)) << diagnose();
  controller->record(false, false);
  ASSERT_TRUE(eventually([&] { return status()["recording"]["state"] != "recording" &&
                                      status()["recording"]["state"] != "finalizing"; }, 120s))
      << diagnose();
  const nlohmann::json recording = status()["recording"];
  EXPECT_EQ(recording["state"], "completed") << recording.dump();
  EXPECT_EQ(status()["capture"], "capturing");

  controller->stop();
  const auto s = status();
  EXPECT_EQ(s["capture"], "idle") << diagnose();
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["diagnostics"], nlohmann::json::array());
  EXPECT_FALSE(controller->busy());
  expectDeviceIdle();

  // The dataset, read back from disk by the recorder's verification and by
  // the offline verifier.
  const auto dataset = dir.path() / "recordings" / recording["id"].get<std::string>();
  ASSERT_TRUE(std::filesystem::is_directory(dataset)) << dataset;
  EXPECT_NO_THROW(orvexk7m::verifyFiles(dataset, recording, true));
  const auto r = orvex::test::run_program(ORVEX_BUILD_DIR "/tools/verify/orvex-web-verify-raw12", {dataset.string()});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"PASS\""), std::string::npos) << r.out;
}

// Camera 0 falls silent from the start and one GPU lane fails at its second
// frame (the agent's ERROR 0x7211 or 0x7212): each marks its own camera, the
// others keep decoding and the capture goes on until a clean stop.
TEST_F(T3x9OnRig, CameraFaultsMarkOnlyTheirCamera) {
  env.set("ORVEX_SIM_CARRIER_SILENT", "0");
  env.set("ORVEX_SIM_OPENCL_FAIL", "clEnqueueNDRangeKernel:2:1");
  start();
  controller->start(1000, 0);
  ASSERT_TRUE(eventually([&] { return status()["capture"] == "capturing"; }, 90s)) << diagnose();
  const auto capturing = Clock::now();

  ASSERT_TRUE(eventually([&] { return camera(1)["error"] != "" || camera(2)["error"] != ""; }, 60s))
      << diagnose();
  const unsigned failed = camera(1)["error"] != "" ? 1 : 2, healthy = 3 - failed;
  EXPECT_EQ(camera(failed)["error"], "Camera compression or queue failure") << diagnose();

  ASSERT_TRUE(eventually([&] { return camera(0)["error"] != ""; }, 30s)) << diagnose();
  EXPECT_GE(Clock::now() - capturing, 5500ms) << "marked stale before its 6 s";
  EXPECT_EQ(camera(0)["error"], "Camera data is stale or missing");
  EXPECT_EQ(camera(0)["source_frames"], 0);

  // The healthy cameras go on decoding, unmarked.
  const auto before3 = camera(3)["source_frames"].get<uint64_t>();
  const auto beforeHealthy = camera(healthy)["source_frames"].get<uint64_t>();
  ASSERT_TRUE(eventually([&] {
    return camera(3)["source_frames"] > before3 && camera(healthy)["source_frames"] > beforeHealthy;
  }, 30s)) << diagnose();
  EXPECT_EQ(camera(3)["error"], "");
  EXPECT_EQ(camera(healthy)["error"], "") << diagnose();
  EXPECT_EQ(status()["capture"], "capturing");
  EXPECT_EQ(status()["error"], "");

  // No recording while a camera is marked.
  try {
    controller->record(true, false);
    ADD_FAILURE() << "recording admitted with a failed camera";
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "All four cameras must be healthy before recording");
  }

  controller->stop();
  EXPECT_EQ(status()["capture"], "idle") << diagnose();
  EXPECT_EQ(status()["error"], "");
  expectDeviceIdle();
}

}  // namespace
