// A worker program as a child process whose standard output the test reads
// line by line (its standard input is the same socket, never written), with
// the time each line arrived.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_process.hpp"

namespace orvex::test {

class LineChild {
 public:
  using Clock = std::chrono::steady_clock;

  LineChild() = default;
  LineChild(const LineChild &) = delete;
  LineChild &operator=(const LineChild &) = delete;
  ~LineChild() {
    if (fd_ >= 0) close(fd_);
  }

  bool start(const std::string &program, const std::vector<std::string> &args) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const bool ok = process_.start(program, args, pair[1]);
    close(pair[1]);
    fd_ = pair[0];
    return ok;
  }

  // The next complete line (without its newline), or nothing when none
  // arrives within `timeout_ms` or the output ends.
  std::optional<std::string> line(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string out = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Everything the child wrote, up to its end of output (at most `timeout_ms`).
  std::string rest(int timeout_ms) {
    std::string out;
    while (auto l = line(timeout_ms)) out += *l + "\n";
    return out + buffer_;
  }

  ChildProcess &process() { return process_; }

 private:
  ChildProcess process_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace orvex::test
