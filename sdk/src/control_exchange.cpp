/*
 * Moves bytes over a Unix stream socket under one deadline, which the constructor sets and
 * connecting, sending and receiving all share. The socket is non-blocking, and sendAll and
 * receiveExact call waitFor before each transfer, so no single call can outlast the deadline. Once
 * the socket exists, every failure goes through fail(), which closes it and throws, so the object
 * cannot be used afterwards.
 */
#include "control_exchange.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvex::detail {

using roziraz::ErrorCode;

ControlSocketExchange::ControlSocketExchange(const std::string &socket_path, uint32_t timeout_ms,
                                             const ControlSocketTexts &texts)
    : texts_(texts) {
  sockaddr_un address{};
  // The path must leave room for the terminating zero that the cleared address supplies; an
  // embedded zero would cut it short.
  if (socket_path.empty() || socket_path.size() > sizeof(address.sun_path) - 1 ||
      socket_path.find('\0') != std::string::npos || timeout_ms < 1 || timeout_ms > 30000) {
    throw roziraz::Error(ErrorCode::invalid_argument, texts_.invalid_argument);
  }
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw roziraz::Error(ErrorCode::system, texts_.create);

  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) return;
  // An interrupted connect continues in the background like one in progress, so both wait for the
  // result instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) fail(ErrorCode::system, texts_.connect_now);
  waitFor(POLLOUT);
  // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
    fail(ErrorCode::system, texts_.connect_failed);
  }
}

ControlSocketExchange::~ControlSocketExchange() {
  if (fd_ >= 0) ::close(fd_);
}

void ControlSocketExchange::fail(ErrorCode code, const char *message) {
  ::close(fd_);
  // Closing here matters for the constructor, whose exception keeps the destructor from running;
  // -1 prevents a second close otherwise.
  fd_ = -1;
  throw roziraz::Error(code, message);
}

void ControlSocketExchange::waitFor(short events) {
  for (;;) {
    // Recomputed in each pass, so signals cannot extend the wait. Less than one whole millisecond
    // left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() < 1) fail(ErrorCode::timeout, texts_.timeout);
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (rc > 0 && (p.revents & POLLNVAL))) fail(ErrorCode::system, texts_.poll);
    if (rc == 0) fail(ErrorCode::timeout, texts_.timeout);
    // Hang-up and error conditions are left to the following call to report.
    return;
  }
}

void ControlSocketExchange::sendAll(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    waitFor(POLLOUT);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, p + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      fail(ErrorCode::closed, texts_.send);
    }
  }
}

void ControlSocketExchange::receiveExact(void *data, size_t size) {
  auto *p = static_cast<uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    waitFor(POLLIN);
    const ssize_t n = ::recv(fd_, p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      // Also reached when recv returns 0: a peer that closes before size bytes have arrived is a
      // failure.
      fail(ErrorCode::closed, texts_.receive);
    }
  }
}

}  // namespace orvex::detail
