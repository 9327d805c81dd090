// Splits a worker's standard output into lines for a reader thread: each
// complete line (without its newline) goes to the handler; a line longer
// than the limit ends the reading with HttpError 503 "Worker line too long";
// a last line without a newline is dropped at end of file. A read error
// other than an interrupted call ends the output like end of file.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

#include "server/http_error.hpp"
#include "server/process.hpp"

namespace orvex_web::web {

template <class Handler>
void lines(Process &process, size_t limit, Handler &&handler) {
  std::string buffer;
  size_t scanned = 0;  // bytes of `buffer` known to hold no newline
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(process.stdoutFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t newline; (newline = buffer.find('\n', std::max(start, scanned))) != std::string::npos;) {
      if (newline - start > limit) throw HttpError("Worker line too long", 503);
      handler(buffer.substr(start, newline - start));
      start = newline + 1;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > limit) throw HttpError("Worker line too long", 503);
  }
}

}  // namespace orvex_web::web
