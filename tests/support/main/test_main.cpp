// The main of every test program: the private /run and /var/lib first (before
// any thread exists), then the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/host_paths.h"
#include "support/private_run.hpp"

int main(int argc, char **argv) {
  orvex::test::enter_private_run();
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
