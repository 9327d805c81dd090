#include "common/secret_input.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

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
  // A walk with its own stack: the value comes from outside and may nest as
  // deep as its bytes allow, which a recursive walk would follow to the end
  // of the thread's stack.
  std::vector<nlohmann::json *> pending{&value};
  while (!pending.empty()) {
    nlohmann::json *v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe(v->get_ref<std::string &>());
    } else if (v->is_structured()) {
      for (auto &member : *v) pending.push_back(&member);
    }
  }
}

}  // namespace orvex_web
