// Runs a program (the agent) as a child process whose standard input and
// output are one end of a socket, with its standard error captured in a
// temporary file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvex::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();

  // Starts `program` with `args` (argv[1..]); `io_fd` becomes its standard
  // input and output (-1 keeps /dev/null). False when it cannot be started.
  bool start(const std::string &program, const std::vector<std::string> &args, int io_fd);
  pid_t pid() const { return pid_; }
  // True while the child has not exited (reaps it when it has).
  bool running();
  // Sends `signo` and waits up to `timeout_ms` for the exit; returns the exit
  // status, 128 + signal for a signal death, -1 on time-out.
  int stop(int signo, int timeout_ms);
  // Waits for the exit without signalling.
  int wait(int timeout_ms);
  // Everything written on standard error so far.
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string stderr_path_;
};

// The live (not zombie) children of `parent` whose command name is `comm`
// (as /proc shows it, cut to 15 characters), in /proc's order.
std::vector<pid_t> child_processes(pid_t parent, const std::string &comm);

}  // namespace orvex::test
