/*
 * Gives a test files, host paths and a network of its own, and puts things back afterwards.
 * Scratch files live under a fresh temporary directory, and the saved path table returns when its
 * guard is destroyed. Network work runs in a forked child, which sends its result text back to the
 * parent through a pipe.
 */
#include "support/host_fixture.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvex::test {

ScratchDir::ScratchDir() {
  char templ[] = "/tmp/orvex-services-XXXXXX";
  const char *made = mkdtemp(templ);
  path_ = made != nullptr ? made : "/tmp";
}

ScratchDir::~ScratchDir() {
  // The constructor falls back to the shared /tmp when mkdtemp fails, and that must not be
  // deleted.
  if (path_ == "/tmp") return;
  const std::string cmd = "rm -rf '" + path_ + "'";
  (void)std::system(cmd.c_str());
}

void ScratchDir::mkdirs(const std::string &relative) const {
  std::string current = path_;
  std::stringstream parts(relative);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    current += "/" + part;
    // The result is ignored because a parent may exist already: "a/b" makes a, then a/b.
    mkdir(current.c_str(), 0755);
  }
}

std::string ScratchDir::write(const std::string &relative, const std::string &text, int mode) const {
  const size_t slash = relative.rfind('/');
  if (slash != std::string::npos) mkdirs(relative.substr(0, slash));
  const std::string full = at(relative);
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    // The inner block closes the stream before the return; a script still open for writing could
    // not be executed.
    out << text;
  }
  // Set explicitly, so neither the umask nor an older file's mode matters.
  chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

std::string ScratchDir::script(const std::string &relative, const std::string &body) const {
  return write(relative, "#!/bin/sh\n" + body, 0755);
}

std::string ScratchDir::read(const std::string &relative) const {
  std::ifstream in(at(relative), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ScratchDir::exists(const std::string &relative) const {
  struct stat st;
  return stat(at(relative).c_str(), &st) == 0;
}

ScopedHostPaths::ScopedHostPaths(const agent_host_paths &paths) : saved_(agent_host_paths_get()) {
  agent_host_paths_set(paths);
}

ScopedHostPaths::~ScopedHostPaths() { agent_host_paths_set(saved_); }

std::string in_net_namespace(const std::function<std::string()> &body) {
  if (geteuid() != 0) return "skip: network namespaces need root";
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    if (unshare(CLONE_NEWNET) != 0) {
      result = "skip: unshare(CLONE_NEWNET) failed";
    } else {
      result = body();
    }
    (void)!write(fds[1], result.data(), result.size());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or flush twice.
    _exit(0);
  }
  // While the parent kept its write end open, the read loop below would never see the end of the
  // data.
  close(fds[1]);
  std::string result;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading, so a text larger than the pipe's buffer cannot leave the child
  // blocked in write while the parent waits.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + result;
  return result;
}

int run_ip(std::initializer_list<const char *> arguments) {
  std::vector<const char *> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // 127 stands for a failed start or wait, and 128 for a child that did not exit normally, such as
  // one killed by a signal.
  if (agent_spawn(argv[0], argv.data(), false, &pid) != 0) return 127;
  int status = 0;
  if (agent_wait_child(pid, &status, false) < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace orvex::test
