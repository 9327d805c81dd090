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

// The faults by key, in the order the soak runs them:
//   http-worker, http-server, http-agent  kill -9 of the server's capture
//       worker, of the web server, of the agent, while the capture that the
//       web server runs through its routes (POST /api/start,
//       /api/record/start and stop; the worker the server's child) records;
//   worker, server, agent  the same three kills with a capture worker
//       started beside the server rather than by it;
//   enospc, reserve  the recordings' file system fills while recording (a
//       size-limited tmpfs mounted on the recordings root in this process's
//       private mount namespace): no reserve, the writer meets ENOSPC; or the
//       worker's reserve is reached first and it stops the recording itself;
//   board  the simulated board falls silent (unplugged) for 5 s during a
//       recording, then answers again;
//   lidar  the LiDAR (a simulated XT32 behind end0) falls silent: end0 loses
//       its link for 12 s during a recording;
//   restart  the agent is restarted (SIGTERM, start) while the web server
//       runs and no capture is active.
std::vector<std::string> fault_keys();
// Runs the fault `key` on a fresh rig (a failed outcome for an unknown key).
FaultOutcome run_fault(const std::string &key);

}  // namespace orvex::test::system
