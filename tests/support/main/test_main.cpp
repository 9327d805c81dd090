// The main of every test program: the private /run and /var/lib first (before
// any thread exists), then the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "services/host_paths.h"
#include "services/lidar/livox_sdk.h"
#include "sim/livox_device.hpp"
#include "support/private_run.hpp"

int main(int argc, char **argv) {
  orvex::test::enter_private_run();
  // The platform libraries the agent opens by name are the simulated rig's,
  // in the build: every agent a test starts finds them on its library path
  // (as scripts/run sets it); a runtime driven in-process shares the test's
  // own simulated Livox device.
  const char *path = std::getenv("LD_LIBRARY_PATH");
  const std::string dirs = ORVEX_BUILD_DIR "/sim/livox:" ORVEX_BUILD_DIR "/sim/platform";
  setenv("LD_LIBRARY_PATH", path != nullptr && *path != '\0' ? (dirs + ":" + path).c_str() : dirs.c_str(), 1);
  livox_sdk_set_ops(livox_sdk_platform());
  // A runtime started in-process runs none of this machine's programs for its
  // device services (ping, systemctl, the power helpers): they are named by
  // paths that do not exist, and tests that need them install their own.
  agent_host_paths paths = agent_host_paths_default();
  paths.ping = "/nonexistent/orvex-test/ping";
  paths.systemctl = "/nonexistent/orvex-test/systemctl";
  paths.power_helper = "/nonexistent/orvex-test/orvex-power-profile";
  paths.irq_helper = "/nonexistent/orvex-test/orvex-irq-affinity";
  agent_host_paths_set(paths);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
