// Faults of the whole system on the simulated V6N2 rig (agent in its
// sandbox, web server, capture worker): after each, no dataset is marked
// complete that fails its read-back, the recording made before is unchanged,
// the survivors serve, and the next capture records a complete dataset
// without restarting anything that did not die. scripts/soak runs the same
// scenarios and prints their outcomes as a table, and also the three kills
// with a capture worker started beside the server rather than by it.
#include <gtest/gtest.h>

#include <iostream>

#include "support/system_faults.hpp"

namespace {

using orvex::test::system::FaultOutcome;

// Runs the fault `key` (the soak's name for it) and checks it recovered.
void expect_recovered(const std::string &key) {
  const FaultOutcome out = orvex::test::system::run_fault(key);
  if (out.skipped) GTEST_SKIP() << out.skip_reason;
  std::cout << out.fault << " | " << out.happened << " | " << out.verdict << " | recovery " << out.recovery_ms
            << " ms (" << out.recovery_note << ")\n";
  EXPECT_TRUE(out.ok()) << out.failure_text();
}

TEST(SystemFaults, ServersCaptureWorkerKilledWhileRecording) {
  expect_recovered("http-worker");
}

TEST(SystemFaults, WebServerKilledWhileItsWorkerRecords) {
  expect_recovered("http-server");
}

TEST(SystemFaults, AgentKilledWhileTheServersWorkerRecords) {
  expect_recovered("http-agent");
}

TEST(SystemFaults, RecordingsFileSystemFills) { expect_recovered("enospc"); }

TEST(SystemFaults, RecordingsFileSystemReachesTheReserve) {
  expect_recovered("reserve");
}

// A board silent for 5 s pauses its IMU without advancing the sample ids:
// the dataset that spans the silence holds a hole of seconds in imu0.tum and
// must not be marked complete.
TEST(SystemFaults, BoardUnpluggedDuringARecording) {
  expect_recovered("board");
}

TEST(SystemFaults, AgentRestartedWhileTheWebServerRuns) {
  expect_recovered("restart");
}

}  // namespace
