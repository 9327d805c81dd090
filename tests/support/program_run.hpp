// Runs a program to its end as a child process and collects both of its
// outputs: for the command-line tools, whose exact lines and exit codes are
// their interface.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex::test {

struct ProgramOutcome {
  int exit = -1;  // -1: did not exit normally within the time-out
  std::string out, err;
};

struct ProgramOptions {
  uid_t uid = 0;          // other than 0: the child runs as this user
  bool terminal = false;  // standard output a pseudo-terminal
  int timeout_ms = 60000;
  // Called with the standard output seen so far, each time more arrives.
  std::function<void(const std::string &)> on_output;
};

// `program` with `args` (argv[1..]), standard input /dev/null; a child still
// running at the time-out is killed.
ProgramOutcome run_program(const std::string &program, const std::vector<std::string> &args,
                           const ProgramOptions &options = {});

}  // namespace orvex::test
