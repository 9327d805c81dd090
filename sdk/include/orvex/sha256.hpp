// SHA-256 over byte buffers (OpenSSL); both throw "SHA256 failed" when the
// digest cannot be computed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::detail {

std::array<uint8_t, 32> sha256(const uint8_t *data, size_t size);
inline std::array<uint8_t, 32> sha256(const std::vector<uint8_t> &bytes) {
  return sha256(bytes.data(), bytes.size());
}

// 64 lower-case hexadecimal digits, high nibble first.
std::string sha256Hex(const uint8_t *data, size_t size);
inline std::string sha256Hex(const std::vector<uint8_t> &bytes) {
  return sha256Hex(bytes.data(), bytes.size());
}

}  // namespace orvex::detail
