// The header of an OVZ1 item (a packed12 RAW12 frame compressed as one zstd
// frame): 48 bytes in version 1, 64 in version 2 (trigger tag at 48,
// reserved bytes 52..59, header CRC of bytes 0..59 at 60). Written by the
// agent's lane encoders when no GPU is asked for, read by the web programs.
// Fields are raw values in wire order; each side keeps its own checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct Ovz1Header {
  static constexpr size_t kSizeV1 = 48;
  static constexpr size_t kSizeV2 = 64;
  static constexpr size_t kCrcOffsetV2 = 60;

  std::array<char, 4> magic{'O', 'V', 'Z', '1'};  // 0
  uint8_t version = 1;                            // 4
  uint8_t header_bytes = kSizeV1;                 // 5
  uint8_t bits = 12;                              // 6
  uint8_t bayer = 0;                              // 7
  uint32_t width = 5120;                          // 8: u16 and a zero u16
  uint32_t height = 3072;                         // 12
  uint32_t raw_bytes = 0x1680000;                 // 16: the packed size
  uint32_t raw_crc = 0;                           // 20: of the packed12 bytes compressed
  uint32_t source = 0;                            // 24
  uint32_t exposure_us = 0;                       // 28
  uint32_t analog_gain_x1024 = 0;                 // 32
  uint8_t kind = 2;                               // 36
  uint8_t camera = 0;                             // 37
  uint8_t timing = 0;                             // 38
  uint8_t reserved39 = 0;                         // 39
  uint64_t trigger_value = 0;                     // 40
  uint32_t trigger_tag = 0;                       // 48: version 2
  uint64_t reserved52 = 0;                        // 52: version 2
  uint32_t header_crc = 0;                        // 60: version 2

  size_t size() const { return version == 2 ? kSizeV2 : kSizeV1; }
  friend bool operator==(const Ovz1Header &, const Ovz1Header &) = default;
};
// Writes r.size() bytes; version 2 gets its header CRC computed (the field
// is ignored).
void encode(const Ovz1Header &r, uint8_t *out);
// Reads the 48-byte part and, when `version` is 2 and `length` reaches 64,
// the version-2 words.
void decode(const uint8_t *in, size_t length, Ovz1Header *out);
uint32_t ovz1_header_crc(const uint8_t in[Ovz1Header::kSizeV2]);

}  // namespace orvex::records
