// The payloads a host sends to upload an update image: the begin (image
// size, chunk size, the image's SHA-256 and a version text) and each chunk
// (offset, length, the bytes).
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvex/common/le.hpp"

namespace orvex::test {

// `good_digest` false: the digest's first byte is wrong.
inline std::vector<uint8_t> begin_payload(const std::vector<uint8_t> &image, uint32_t chunk,
                                          const char *version, bool good_digest = true) {
  std::vector<uint8_t> p(72, 0);
  orvex::le::store32(p.data(), static_cast<uint32_t>(image.size()));
  orvex::le::store32(p.data() + 4, chunk);
  SHA256(image.data(), image.size(), p.data() + 8);
  if (!good_digest) p[8] ^= 0xFF;
  std::memcpy(p.data() + 40, version, std::strlen(version));
  return p;
}

inline std::vector<uint8_t> chunk_payload(const std::vector<uint8_t> &image, uint32_t offset,
                                          uint32_t n) {
  std::vector<uint8_t> p(8 + n);
  orvex::le::store32(p.data(), offset);
  orvex::le::store32(p.data() + 4, n);
  std::memcpy(p.data() + 8, image.data() + offset, n);
  return p;
}

}  // namespace orvex::test
