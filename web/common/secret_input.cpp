#include "common/secret_input.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/http_error.hpp"

namespace orvex_web {

std::string readSecretFd(int fd, size_t limit) {
  std::string out(limit + 1, '\0');
  size_t length = 0;
  while (length <= limit) {
    const ssize_t n = read(fd, out.data() + length, std::min<size_t>(8192, limit + 1 - length));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      wipe(out);
      throw std::system_error(error, std::generic_category(), "file operation failed");
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > limit) {
    wipe(out);
    throw web::HttpError("Response/file too large", 400);
  }
  // Shrinking keeps the buffer; the bytes past the end are zero already.
  out.resize(length);
  return out;
}

void wipe(std::string &text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void wipeStrings(nlohmann::json &value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string &>());
  } else if (value.is_structured()) {
    for (auto &member : value) wipeStrings(member);
  }
}

}  // namespace orvex_web
