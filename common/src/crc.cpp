#include "orvex/common/crc.hpp"

#include <array>

namespace orvex {
namespace {

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    t[i] = c;
  }
  return t;
}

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

constexpr auto kCrc32Table = make_crc32_table();
constexpr auto kCrc16Table = make_crc16_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) c = kCrc32Table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint16_t crc16_ccitt_false(const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < len; ++i)
    c = static_cast<uint16_t>((c << 8) ^ kCrc16Table[((c >> 8) ^ p[i]) & 0xFFu]);
  return c;
}

}  // namespace orvex
