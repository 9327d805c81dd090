// The native T3X9 capture at the cameras' real rates on the simulated rig
// (RAW8 cameras 0 and 3 at 20 FPS, RAW12 cameras 1 and 2 at 1 FPS, their GPU
// lanes on pocl): the host's loop and decode threads keep up with every
// camera, losing no item to a full decode queue, and no camera goes stale.
// Where the agent's own pipeline cannot keep the real rate on this machine
// (its ISP path or pocl lanes drop source frames, which the decode threads
// report as gaps), the case skips and names the gaps.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "capture_control/native_controller.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(T3x9RealRate, EveryCameraIsDecodedAtItsRate) {
  ORVEX_REQUIRE_PRIVATE_RUN();
  const std::string why = orvex::test::pocl_unusable();
  ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";
  if (!why.empty()) GTEST_SKIP() << "pocl unusable, the RAW12 cameras' GPU lanes cannot run: " << why;
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex::test::set_agent_files_env(env, dir.path());
  std::ofstream(dir.path() / "product") << "auto\n";
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  rig.with_camera_pipeline("T3X9");
  ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "3"},
                        {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
      << rig.error();
  {
    orvexk7m::Controller controller(orvex::test::kStreamSocket, dir.path() / "recordings", 64ull << 20, UINT64_MAX,
                                    3, nullptr, false);
    controller.start(1000, 0);
    const auto capturing_by = Clock::now() + 90s;
    while (controller.status()["capture"] != "capturing" && Clock::now() < capturing_by)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(controller.status()["capture"], "capturing") << controller.status().dump();

    // Ten seconds of capture, past the 6 s silence rule.
    std::this_thread::sleep_for(10s);
    const nlohmann::json s = controller.status();
    controller.stop();
    EXPECT_EQ(controller.status()["capture"], "idle") << controller.status().dump();
    // Source frames the agent's own pipeline dropped (its ISP path or pocl
    // lanes starved on this machine) show as gaps; the host's part is then
    // not measurable here.
    std::string lost;
    for (unsigned i = 0; i < 4; ++i)
      if (s["cameras"][i]["gaps"] != 0) lost += " camera " + std::to_string(i) + ": " + s["cameras"][i]["gaps"].dump();
    if (!lost.empty()) GTEST_SKIP() << "the agent dropped source frames at the real rate on this machine (gaps" << lost << ")";

    EXPECT_EQ(s["capture"], "capturing");
    EXPECT_EQ(s["error"], "");
    for (unsigned i = 0; i < 4; ++i) {
      const auto &c = s["cameras"][i];
      EXPECT_EQ(c["error"], "") << i << " " << s.dump();
      EXPECT_EQ(c["preview_skipped"], 0) << i << ": items lost to a full decode queue";
    }
    // 20 FPS and 1 FPS cameras, measured between their first and last items.
    for (unsigned i : {0u, 3u}) EXPECT_GT(s["cameras"][i]["source_fps"].get<double>(), 17.0) << i;
    for (unsigned i : {1u, 2u}) {
      EXPECT_GE(s["cameras"][i]["source_frames"].get<uint64_t>(), 7u) << i;
      EXPECT_NEAR(s["cameras"][i]["source_fps"].get<double>(), 1.0, 0.2) << i;
    }
  }
  EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
}

}  // namespace
