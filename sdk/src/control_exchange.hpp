// One request/reply exchange on the agent's control socket: a non-blocking
// unix stream connection under a single deadline for the whole exchange.
// Each query family reports failures with texts of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvex/error.hpp"

namespace orvex::detail {

struct ControlSocketTexts {
  const char *invalid_argument;  // -1: bad socket path or time-out
  const char *create;            // -2: socket() failed
  const char *connect_now;       // -2: connect failed at once
  const char *connect_failed;    // -2: connect completed with an error
  const char *timeout;           // -4
  const char *poll;              // -2: poll failed or reported an invalid descriptor
  const char *send;              // -5
  const char *receive;           // -5: peer closed or receive failed
};

class ControlSocketExchange {
 public:
  // Checks the arguments (path 1..107 bytes without a zero byte, time-out
  // 1..30000 ms), starts the deadline and connects.
  ControlSocketExchange(const std::string &socket_path, uint32_t timeout_ms,
                        const ControlSocketTexts &texts);
  ~ControlSocketExchange();
  ControlSocketExchange(const ControlSocketExchange &) = delete;
  ControlSocketExchange &operator=(const ControlSocketExchange &) = delete;

  void sendAll(const void *data, size_t size);
  void receiveExact(void *data, size_t size);

 private:
  void waitFor(short events);
  [[noreturn]] void fail(roziraz::ErrorCode code, const char *message);

  const ControlSocketTexts &texts_;
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
};

}  // namespace orvex::detail
