/*
 * Runs a unix socket server on its own thread, which accepts a connection, hands it to the handler
 * as a peer and records the bytes the peer read once the handler returns. A stop pipe is polled
 * beside the listening socket and beside each peer's reads, so destruction can end an idle server
 * as well as a handler waiting for input. The record of requests is shared with the test's thread
 * under a mutex, and a condition variable announces each new entry.
 */
#include "support/fake_control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace orvex::test {

// False means stop or a failed poll. A closed client also makes fd_ ready, so that case returns
// true and the recv that follows reports the end.
bool FakeControlPeer::waitReadable() {
  pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    // Checked before the socket, so a stop wins even when client data is pending.
    if (p[1].revents) return false;
    return true;
  }
}

std::string FakeControlPeer::readLine() {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    if (!waitReadable()) break;
    char c = 0;
    // Taking one byte at a time leaves whatever follows the newline in the socket for a later
    // readBytes.
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    received_.push_back(static_cast<uint8_t>(c));
  }
  return line;
}

std::vector<uint8_t> FakeControlPeer::readBytes(size_t n) {
  std::vector<uint8_t> out(n);
  size_t done = 0;
  while (done < n) {
    if (!waitReadable()) break;
    const ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  // Cuts off the part that never arrived, so the result and the record hold only received bytes.
  out.resize(done);
  received_.insert(received_.end(), out.begin(), out.end());
  return out;
}

bool FakeControlPeer::write(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE could end the
    // test process.
    const ssize_t n = ::send(fd_, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client went away; nothing more to say
    done += static_cast<size_t>(n);
  }
  return true;
}

// Input that arrives meanwhile is dropped and does not appear in received().
void FakeControlPeer::waitForClose() {
  char buf[256];
  while (waitReadable()) {
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

uid_t FakeControlPeer::peerUid() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

FakeControlSocket::FakeControlSocket(Handler handler) : handler_(std::move(handler)) {
  path_ = dir_.str() + "/control.sock";
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
  // Started last, because serve() uses the pipe, the listening socket and the handler from its
  // first moment.
  thread_ = std::thread([this] { serve(); });
}

FakeControlSocket::~FakeControlSocket() {
  // The byte is never read, so the pipe stays readable and wakes both a handler in waitReadable
  // and then the loop in serve(). The descriptors are closed only after the join, when the thread
  // no longer uses them.
  const char x = 1;
  (void)!::write(stop_pipe_[1], &x, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeControlSocket::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    FakeControlPeer peer(fd, stop_pipe_[0]);
    handler_(peer);
    {
      // Recorded only after the handler is done, so a client may see its reply before its request
      // is listed here. Tests that look right after a reply should use waitRequests.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(peer.received());
    }
    served_.notify_all();
    ::close(fd);
  }
}

std::vector<std::vector<uint8_t>> FakeControlSocket::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::vector<uint8_t>> FakeControlSocket::waitRequests(size_t n) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // A timeout is not reported: the caller then gets fewer than n entries.
  served_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  return requests_;
}

std::vector<std::string> FakeControlSocket::requestTexts(size_t n) const {
  std::vector<std::string> out;
  for (const auto &r : waitRequests(n)) out.emplace_back(r.begin(), r.end());
  return out;
}

size_t FakeControlSocket::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

FakeControlSocket::Handler FakeControlSocket::reply(std::string bytes) {
  // The handler owns the bytes and does not use them up, so each connection gets the same reply.
  return [bytes = std::move(bytes)](FakeControlPeer &peer) {
    peer.readLine();
    peer.write(bytes);
  };
}

FakeControlSocket::Handler FakeControlSocket::reply(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](FakeControlPeer &peer) {
    peer.readLine();
    peer.write(bytes);
  };
}

FakeControlSocket::Handler FakeControlSocket::closeWithoutReply() {
  return [](FakeControlPeer &peer) { peer.readLine(); };
}

FakeControlSocket::Handler FakeControlSocket::stall() {
  return [](FakeControlPeer &peer) {
    peer.readLine();
    peer.waitForClose();
  };
}

}  // namespace orvex::test
