// Fixtures of the device-service tests: a scratch directory with files and
// stand-in programs (shell scripts that record their arguments), the
// services' host path table pointed at them for one test, and a network
// namespace of the test's own in a forked child, so that no test touches this
// machine's interfaces, services or system files.
#pragma once

#include <functional>
#include <string>

#include "services/host_paths.h"

namespace orvex::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string at(const std::string &relative) const { return path_ + "/" + relative; }
  // Writes `text` to `relative`, creating its directories.
  std::string write(const std::string &relative, const std::string &text, int mode = 0644) const;
  // An executable /bin/sh script whose body follows "#!/bin/sh\n".
  std::string script(const std::string &relative, const std::string &body) const;
  void mkdirs(const std::string &relative) const;
  std::string read(const std::string &relative) const;  // "" when missing
  bool exists(const std::string &relative) const;

 private:
  std::string path_;
};

// Sets the host path table for the fixture's lifetime, then restores it.
class ScopedHostPaths {
 public:
  explicit ScopedHostPaths(const agent_host_paths &paths);
  ~ScopedHostPaths();

 private:
  agent_host_paths saved_;
};

// Runs `body` in a forked child inside a new network namespace. The body
// returns "" on success or a failure text. Returns "skip: ..." when network
// namespaces are not available (not root), else the body's text or the
// child's abnormal end.
std::string in_net_namespace(const std::function<std::string()> &body);

// Runs /usr/sbin/ip with the arguments in the current namespace: 0 or the
// exit status.
int run_ip(std::initializer_list<const char *> arguments);

}  // namespace orvex::test
