// The OVJ1 item: the JPEG of a RAW8 camera with one APP15 segment right
// after its start-of-image marker (FF D8, FF EF, big-endian length 66, the
// 64-byte header below, then the JPEG from its third byte on), so the item
// is 68 bytes longer than the JPEG and still a JPEG. Written by the agent's
// lane encoders for the RAW8 cameras of a mixed board, read by the web
// programs. Fields are raw values in wire order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct Ovj1Header {
  static constexpr size_t kSize = 64;
  static constexpr size_t kCrcOffset = 48;
  static constexpr size_t kSegmentBytes = 4 + kSize;  // marker, length, header
  static constexpr uint16_t kSegmentLength = 2 + kSize;

  std::array<char, 4> magic{'O', 'V', 'J', '1'};  // 0
  uint8_t version = 1;                            // 4
  uint8_t header_bytes = kSize;                   // 5
  uint16_t reserved6 = 0;                         // 6
  uint32_t width = 1280;                          // 8: u16 and a zero u16
  uint32_t height = 1024;                         // 12
  uint32_t source = 0;                            // 16
  uint32_t exposure_us = 0;                       // 20
  uint32_t analog_gain_x1024 = 0;                 // 24
  uint8_t camera = 0;                             // 28
  uint8_t kind = 1;                               // 29
  uint8_t timing = 1;                             // 30
  uint8_t reserved31 = 0;                         // 31
  uint64_t trigger_value = 0;                     // 32
  uint32_t jpeg_crc = 0;                          // 40: of the JPEG before insertion
  uint32_t jpeg_bytes = 0;                        // 44: its length
  uint32_t header_crc = 0;                        // 48: of bytes 0..47
  // 52..63 reserved

  friend bool operator==(const Ovj1Header &, const Ovj1Header &) = default;
};
// Writes the 64 bytes with the header CRC computed (the field is ignored).
void encode(const Ovj1Header &r, uint8_t out[Ovj1Header::kSize]);
void decode(const uint8_t *in, size_t length, Ovj1Header *out);
uint32_t ovj1_header_crc(const uint8_t in[Ovj1Header::kSize]);

}  // namespace orvex::records
