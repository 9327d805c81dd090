// Faults of the whole system on the simulated rig, each from a fresh rig:
// a recording is made and kept, a second one runs, the fault strikes, and
// then the checks every fault shares: no dataset marked complete fails its
// read-back, the recording made before is unchanged and still verifies, the
// processes that survived keep serving (the web server's status and dataset
// list), and the next capture records a complete dataset without restarting
// anything that did not die. The fault cases (tests/e2e) and scripts/soak
// run the same scenarios; the soak prints their outcomes as a table.
#pragma once

#include <string>
#include <vector>

namespace orvex::test::system {

struct FaultOutcome {
  std::string fault;
  std::string happened;   // what the system did
  std::string verdict;    // the interrupted dataset's read-back
  double recovery_ms = -1;  // from the fault's end to the next capture running
  std::string recovery_note;
  std::vector<std::string> failures;  // checks that did not hold
  bool skipped = false;
  std::string skip_reason;
  bool ok() const { return failures.empty(); }
  std::string failure_text() const;
};

// kill -9 of the capture worker while it records.
FaultOutcome fault_kill_capture_worker();
// kill -9 of the web server while the capture worker records.
FaultOutcome fault_kill_web_server();
// kill -9 of the agent while the capture worker records.
FaultOutcome fault_kill_agent();
// The recordings' file system fills while recording: a size-limited tmpfs
// mounted on the recordings root in this process's private mount namespace;
// `reserve` false: no reserve, the writer meets ENOSPC; true: the worker's
// reserve is reached first and it stops the recording itself.
FaultOutcome fault_disk_full(bool reserve);
// The simulated board falls silent (unplugged) for `seconds` during a
// recording, then answers again.
FaultOutcome fault_board_unplugged(int seconds);
// The LiDAR (a simulated XT32 behind end0) falls silent: end0 loses its link
// for `seconds` during a recording.
FaultOutcome fault_lidar_silent(int seconds);
// The agent is restarted (SIGTERM, start) while the web server runs and no
// capture is active.
FaultOutcome fault_agent_restart();

// The same three kills with the capture run by the web server through its
// routes (POST /api/start, /api/record/start and stop), the worker being the
// server's child.
FaultOutcome fault_http_kill_worker();
FaultOutcome fault_http_kill_server();
FaultOutcome fault_http_kill_agent();

}  // namespace orvex::test::system
