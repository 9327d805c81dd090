// One worker program run as a child of the web server: started with
// posix_spawn (no shell, no PATH search), given a standard-input pipe, a
// standard-output pipe and optionally one end of a socket pair as descriptor
// 198, and nothing else: every other descriptor of the server is
// close-on-exec and the spawn closes whatever might not be. The object
// reports the exit without blocking, signals the child, and kills and reaps
// it when it goes away, so no worker outlives its object and no zombie stays.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvex_web::web {

class Process {
 public:
  static constexpr int kPreviewFd = 198;

  // argv[0] is the program path. `environment` entries ("NAME=value")
  // replace inherited ones of the same name. Throws when the child cannot be
  // started (std::system_error "Cannot start native worker" for a spawn
  // failure, with ENOENT for a missing program).
  Process(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
          bool preview);
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  // Kills a running child with SIGKILL and returns once it is reaped.
  ~Process();

  // The exit status once the child has ended (exit code, or 128 + signal).
  std::optional<int> poll();
  // Sends `signo` while the child runs.
  void signal(int signo);
  // SIGTERM, up to `checks` polls 100 ms apart, then SIGKILL; reaping is
  // left to the destructor.
  void stopGracefully(int checks);

  pid_t pid() const { return pid_; }
  int stdinFd = -1;
  int stdoutFd = -1;
  int previewFd = -1;

  // The environment a child gets: the server's own without
  // ORVEX_WEB_PREVIEW_FD and without names in `entries`, then `entries`, then
  // ORVEX_WEB_PREVIEW_FD=198 with preview.
  static std::vector<std::string> childEnvironment(char **inherited,
                                                   const std::vector<std::string> &entries,
                                                   bool preview);

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

}  // namespace orvex_web::web
