/*
 * Byte-at-a-time CRC-24Q, most significant bit first, over a compile-time table; passing a result
 * back in as `crc` continues over the next piece.
 */
#include "orvex/common/crc24q.hpp"

#include <array>

namespace orvex {
namespace {

constexpr std::array<uint32_t, 256> make_crc24q_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 16;
    for (int k = 0; k < 8; ++k) {
      c <<= 1;
      // Bit 24 was just shifted out; the polynomial includes it, so the xor clears it.
      if (c & 0x1000000u) c ^= 0x1864CFBu;
    }
    t[i] = c & 0xFFFFFFu;
  }
  return t;
}

constexpr auto kCrc24qTable = make_crc24q_table();

}  // namespace

uint32_t crc24q_update(uint32_t crc, const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t c = crc & 0xFFFFFFu;
  for (size_t i = 0; i < len; ++i) c = ((c << 8) ^ kCrc24qTable[((c >> 16) ^ p[i]) & 0xFFu]) & 0xFFFFFFu;
  return c;
}

}  // namespace orvex
