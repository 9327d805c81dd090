/*
 * Computes a SHA-256 digest with OpenSSL's one-shot EVP call and renders it as 64 lowercase hex
 * characters; a failed digest throws.
 */
#include "orvex/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvex::detail {

std::array<uint8_t, 32> sha256(const uint8_t *data, size_t size) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  // Empty input is hashed from the static byte's address, so data may be null when size is 0.
  if (EVP_Digest(size ? data : &kEmpty, size, out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error("SHA256 failed");
  }
  return out;
}

std::string sha256Hex(const uint8_t *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto digest = sha256(data, size);
  std::string text;
  text.reserve(64);
  for (uint8_t b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

}  // namespace orvex::detail
