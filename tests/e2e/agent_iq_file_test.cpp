// The RAW8 cameras' IQ file as the agent meets it at VIDEO_START: the whole
// agent in its sandbox on the simulated rig (V6N2 camera pipeline on the
// simulated platform) with an IQ file that is nothing but brackets. The
// black-level table falls back to its defaults and video runs; the file never
// takes the agent down.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "camera/iq_black_level.h"
#include "orvex/client.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::FrameType;
using orvex::roziraz::Client;

TEST(AgentIqFile, ADeeplyNestedIqFileFallsBackAndVideoRuns) {
  ORVEX_REQUIRE_PRIVATE_RUN();
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex::test::set_agent_files_env(env, dir.path());
  std::ofstream(dir.path() / "product") << "auto\n";
  // A few hundred kilobytes of '[' took the recursive parser past the end of
  // the stack; the file is the largest the reader takes.
  std::ofstream(dir.path() / "FakeCamera0.json", std::ios::binary)
      << std::string(ORVEX_BLACK_LEVEL_MAX_FILE, '[');
  env.set("ORVEX_RKAIQ_IQPATH", dir.path().string());
  // A frame set may take seconds beside the rest of the suite or under a
  // sanitizer; this case is not about the prefetch time-out.
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  rig.with_camera_pipeline("V6N2");
  ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "1"},
                        {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
      << rig.error();
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 15000));
  client.hello();
  const orvex::Frame f = client.command(FrameType::VIDEO_START, orvex::test::video_start_payload(10), 15000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << orvex::test::frame_outcome(f) << "\n" << rig.agent().stderr_text();
  const auto set = client.readFrameSet(20000);
  ASSERT_TRUE(set.has_value()) << rig.agent().stderr_text();
  EXPECT_EQ(set->camera_count, 4);
  EXPECT_EQ(client.command(FrameType::VIDEO_STOP, {}, 15000).type, FrameType::VIDEO_STATUS);
  EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
  const std::string log = rig.agent().stderr_text();
  EXPECT_NE(log.find("RAW black level=fallback 13; IQ error: invalid IQ JSON"), std::string::npos) << log;
}

}  // namespace
