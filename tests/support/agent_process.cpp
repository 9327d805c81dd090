/*
 * Runs a child process through fork and exec, follows it to its exit, and lists a parent's live
 * children from /proc. start sets the pid and resets the status; from then on running() polls
 * without blocking and stores the exit status when it reaps, and wait, stop and the destructor
 * build on it. The standard error file stays until destruction, so its text can be read after the
 * exit.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvex::test {

ChildProcess::~ChildProcess() {
  // running() reaps a child that has already exited, so the signal can't hit an unrelated process
  // that was given the same pid.
  if (pid_ > 0 && running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

bool ChildProcess::start(const std::string &program, const std::vector<std::string> &args,
                         int io_fd) {
  char path[] = "/tmp/orvex-child-stderr-XXXXXX";
  const int err_fd = mkstemp(path);
  if (err_fd < 0) return false;
  stderr_path_ = path;
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(err_fd);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int in = io_fd;
    if (in < 0) in = open("/dev/null", O_RDWR);
    dup2(in, 0);
    dup2(in, 1);
    dup2(err_fd, 2);
    // An inherited copy of the socket's other end would keep the child from ever seeing end of
    // file.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails: start has returned true, and the failure shows up as exit
    // status 127.
    _exit(127);
  }
  close(err_fd);
  pid_ = pid;
  status_ = -1;  // a started again process runs until it is reaped anew
  return true;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

int ChildProcess::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int ChildProcess::stop(int signo, int timeout_ms) {
  if (running()) kill(pid_, signo);
  return wait(timeout_ms);
}

std::string ChildProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<pid_t> child_processes(pid_t parent, const std::string &comm) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // The name may itself contain spaces or parentheses, hence the last ')'. Two characters on
    // comes the state letter, then the parent's pid.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == comm) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

}  // namespace orvex::test
