// The SDK's error type: a runtime error carrying one of the client result codes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvex::roziraz {

// The result codes of the flat client; the class layer and the control-socket
// queries report the same numbers.
enum class ErrorCode : int {
  ok = 0,
  invalid_argument = -1,
  system = -2,
  bad_response = -3,
  timeout = -4,
  closed = -5,
  busy = -6,
  rejected = -7,
  incompatible = -8,
  device_info_version_unsupported = -9,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string &message) : std::runtime_error(message), code_(code) {}
  Error(int code, const std::string &message)
      : std::runtime_error(message), code_(static_cast<ErrorCode>(code)) {}
  ErrorCode code() const noexcept { return code_; }
  int value() const noexcept { return static_cast<int>(code_); }

 private:
  ErrorCode code_;
};

}  // namespace orvex::roziraz
