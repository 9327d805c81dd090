/*
 * Forks a child with its outputs redirected, then polls both until they end or the deadline
 * passes, and finally reaps it. An exit code is reported only if both outputs ended in time and
 * the child exited normally.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace orvex::test {

ProgramOutcome run_program(const std::string &program, const std::vector<std::string> &args,
                           const ProgramOptions &options) {
  ProgramOutcome r;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(err, O_CLOEXEC) != 0) return r;
  // openpty puts the master in out[0] and the slave in out[1], matching a pipe's read and write
  // ends, so the code below serves both.
  if (options.terminal ? openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0 : pipe2(out, O_CLOEXEC) != 0) {
    close(err[0]);
    close(err[1]);
    return r;
  }
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose close-on-exec, so only descriptors 0 to 2 of these survive
    // execv.
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.uid != 0 && setresuid(options.uid, options.uid, options.uid) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(null);
  // The parent must drop its writing ends, or the pipes would never report end of output.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  int open_fds = pid > 0 ? 2 : 0;
  while (open_fds > 0 && std::chrono::steady_clock::now() < end) {
    // Waits at most 200 ms at a time so that the deadline is checked even when the child is
    // silent.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {  // a pseudo-terminal ends with EIO once the child has gone
        // poll skips negative descriptors, so the finished output stays out of later rounds.
        fds[i].fd = -1;
        --open_fds;
      } else if (i == 0) {
        r.out.append(buffer, static_cast<size_t>(n));
        if (options.on_output) options.on_output(r.out);
      } else {
        r.err.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (pid > 0) {
    // An output still open here means the deadline passed; killing the child keeps waitpid from
    // blocking on it.
    if (open_fds > 0) kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && open_fds == 0) r.exit = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace orvex::test
