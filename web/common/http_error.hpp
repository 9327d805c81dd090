// The web programs' one error type: a message for the client and the HTTP
// status to answer it with. The request handlers' error mapping turns it into
// {"error": message}; outside a request only the message is used.
#pragma once

#include <stdexcept>
#include <string>

namespace orvex_web::web {

class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string &message, int status) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace orvex_web::web
