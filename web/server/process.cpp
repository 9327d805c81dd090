/*
 * Spawns a worker with its pipes in place and keeps the parent's ends in public members for the
 * creator to read, write or close. The exit is collected by non-blocking waitpid calls in poll()
 * and the destructor, both under one mutex, and kept in exitStatus_; from then on no signal goes
 * to a process id that the system may have reused. stopGracefully asks and then forces the end,
 * while the destructor does any reaping still due and closes the descriptors that are left.
 */
#include "server/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace orvex_web::web {

namespace {

// Decodes the raw wait status: the low seven bits hold the signal that ended the child, the next
// byte the exit code. A status of 9 gives 137, and 0x0300 gives 3.
int exitCode(int status) {
  const int signo = status & 0x7f;
  return signo != 0 ? 128 + signo : (status >> 8) & 0xff;
}

void sleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time still to go back into left, so a signal splits the pause but does
  // not shorten it.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void closeIf(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string entryName(const std::string &entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> Process::childEnvironment(char **inherited,
                                                   const std::vector<std::string> &entries,
                                                   bool preview) {
  std::vector<std::string> out;
  for (char **e = inherited; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("ORVEX_WEB_PREVIEW_FD=", 0) == 0) continue;
    bool replaced = false;
    // Names are compared whole, up to the equals sign, so an entry for PATH does not displace an
    // inherited PATH_X.
    for (const std::string &own : entries) replaced = replaced || entryName(own) == entryName(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), entries.begin(), entries.end());
  if (preview) out.push_back("ORVEX_WEB_PREVIEW_FD=198");
  return out;
}

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                 bool preview) {
  if (argv.empty()) throw std::invalid_argument("empty worker argument vector");
  int in[2] = {-1, -1}, out[2] = {-1, -1}, pair[2] = {-1, -1};
  auto closeAll = [&] {
    for (int *fd : {&in[0], &in[1], &out[0], &out[1], &pair[0], &pair[1]}) closeIf(*fd);
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    closeAll();
    throw std::runtime_error("Cannot open process pipe");
  }
  if (preview && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    closeAll();
    throw std::runtime_error("Cannot open preview socket");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 198 survive the exec while the
  // originals go.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (preview) posix_spawn_file_actions_adddup2(&actions, pair[1], kPreviewFd);
  // Every descriptor the server opens is close-on-exec already; closing the
  // rest here as well keeps a descriptor that some library opened without
  // the flag from reaching a worker. The child keeps 0, 1, 2 and 198.
  for (int fd = 3; fd < kPreviewFd; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kPreviewFd + 1);
  if (!preview) posix_spawn_file_actions_addclose(&actions, kPreviewFd);

  const std::vector<std::string> env = childEnvironment(environ, environment, preview);
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  pid_t child = -1;
  const int rc = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    closeAll();
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "Cannot start native worker");
  }
  pid_ = child;
  stdinFd = in[1];
  // An end handed to the object is set to -1, so closeAll below closes only the child's ends. With
  // out[1] still open here, a read of stdoutFd would never reach end of file.
  in[1] = -1;
  stdoutFd = out[0];
  out[0] = -1;
  previewFd = pair[0];
  pair[0] = -1;
  closeAll();
}

Process::~Process() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pid_ > 0 && !exitStatus_) kill(pid_, SIGKILL);
  }
  for (;;) {
    bool done = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!exitStatus_ && pid_ >= 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = exitCode(status);
      }
      done = exitStatus_.has_value() || pid_ < 0;
    }
    if (done) break;
    sleepMs(10);
  }
  closeIf(previewFd);
  closeIf(stdoutFd);
  closeIf(stdinFd);
}

std::optional<int> Process::poll() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!exitStatus_ && pid_ >= 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = exitCode(status);
  }
  return exitStatus_;
}

void Process::signal(int signo) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (pid_ > 0 && !exitStatus_) kill(pid_, signo);
}

void Process::stopGracefully(int checks) {
  signal(SIGTERM);
  for (int i = 0; i < checks; ++i) {
    if (poll()) return;
    sleepMs(100);
  }
  // Has no effect once the exit has been recorded. With checks at 20 the child gets about two
  // seconds before this.
  signal(SIGKILL);
}

}  // namespace orvex_web::web
