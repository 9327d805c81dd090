// The set-up shared by the web server's cases that run the whole agent on the
// simulated rig with RAW12 cameras, whose GPU lanes run on pocl.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/agent_runtime_fixture.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"

namespace orvex::test {

// Points the agent's product files into `dir` (product "auto") and gives its
// video prefetch the time pocl needs. Skips the test where it cannot run the
// agent (no private /run, pocl unusable) and fails it without the OpenCL
// loader: a caller in SetUp returns when the test is then skipped or failed.
inline void prepare_gpu_lane_agent(ScopedEnv &env, const std::filesystem::path &dir) {
  ORVEX_REQUIRE_PRIVATE_RUN();
  ORVEX_REQUIRE_POCL("the RAW12 cameras' GPU lanes cannot run");
  set_agent_files_env(env, dir);
  std::ofstream(dir / "product") << "auto\n";
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
}

}  // namespace orvex::test
