// A stand-in for the agent's control socket: a unix stream server in a
// private directory that serves one connection at a time with a scripted
// handler (reply, close without reply, stall, short reply ...).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvex::test {

// One accepted connection as the handler sees it. Everything it reads is
// recorded for the test.
class FakeControlPeer {
 public:
  FakeControlPeer(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  // Reads up to and including a newline (or until the client closes).
  std::string readLine();
  // Reads exactly n bytes, fewer when the client closes first.
  std::vector<uint8_t> readBytes(size_t n);
  // False once the client has gone away.
  bool write(const void *data, size_t size);
  bool write(const std::string &text) { return write(text.data(), text.size()); }
  bool write(const std::vector<uint8_t> &bytes) { return write(bytes.data(), bytes.size()); }
  // Returns once the client has closed its end (or the server stops).
  void waitForClose();
  uid_t peerUid() const;
  const std::vector<uint8_t> &received() const { return received_; }

 private:
  bool waitReadable();
  int fd_;
  int stop_fd_;
  std::vector<uint8_t> received_;
};

class FakeControlSocket {
 public:
  using Handler = std::function<void(FakeControlPeer &)>;

  explicit FakeControlSocket(Handler handler);
  ~FakeControlSocket();
  FakeControlSocket(const FakeControlSocket &) = delete;
  FakeControlSocket &operator=(const FakeControlSocket &) = delete;

  const std::string &path() const { return path_; }
  // The bytes each served connection sent, in order of the connections.
  std::vector<std::vector<uint8_t>> requests() const;
  // Waits (up to 10 s) until n connections were served, then returns them all.
  std::vector<std::vector<uint8_t>> waitRequests(size_t n) const;
  std::vector<std::string> requestTexts(size_t n) const;
  size_t connections() const;

  // Handlers for the usual cases; each first reads the request line.
  static Handler reply(std::string bytes);
  static Handler reply(std::vector<uint8_t> bytes);
  static Handler closeWithoutReply();
  static Handler stall();

 private:
  void serve();

  Handler handler_;
  TempDir dir_{"orvex-ctl"};
  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable served_;
  std::vector<std::vector<uint8_t>> requests_;
  std::thread thread_;
};

}  // namespace orvex::test
