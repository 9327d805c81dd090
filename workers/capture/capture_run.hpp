// One capture run of orvex-web-capture: the polling loop over the host SDK,
// the command channel on standard input and the status lines on standard
// output.
#pragma once

#include <string>
#include <vector>

namespace orvex::capture_worker {

// Runs the capture described by the five or six command-line arguments;
// returns the exit status (0 idle, 1 error).
int captureRun(const std::vector<std::string> &arguments);

// The self-check and fixture modes.
int selfTest(const std::string &dir);
int recordingSelfTest(const std::string &dir);
int viewerFixture(const std::string &dir, const std::string &jpeg, bool utc, bool xt32);

}  // namespace orvex::capture_worker
