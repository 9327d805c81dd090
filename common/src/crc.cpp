// CRC-32 through ISA-L's folding code (reflected IEEE, the same values as
// zlib's crc32), and the table-driven CRC-16 of the Sensor Board lines, whose
// frames are a few dozen bytes.
#include "orvex/common/crc.hpp"

#include <isa-l/crc.h>

#include <array>

namespace orvex {
namespace {

constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k)
      c = (c & 0x8000u) ? static_cast<uint16_t>((c << 1) ^ 0x1021u) : static_cast<uint16_t>(c << 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc16Table = make_crc16_table();

}  // namespace

// crc32_gzip_refl complements its seed on entry and its result on exit, as
// the running value of crc32_update expects.
uint32_t crc32_update(uint32_t crc, const void *data, size_t len) {
  if (len == 0) return crc;
  return crc32_gzip_refl(crc, static_cast<const unsigned char *>(data), len);
}

uint16_t crc16_ccitt_false(const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < len; ++i)
    c = static_cast<uint16_t>((c << 8) ^ kCrc16Table[((c >> 8) ^ p[i]) & 0xFFu]);
  return c;
}

}  // namespace orvex
