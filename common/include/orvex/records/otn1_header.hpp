// The 64-byte header of an OTN1 thumbnail item: a 640x384 8-bit preview of
// one RAW12 frame, optionally followed by the frame's lossless OVG1 item.
// Written by the agent's profile stream, read by the agent's stream writers
// and by the web programs. Fields are raw values in wire order; each side
// keeps its own checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct Otn1Header {
  static constexpr size_t kSize = 64;
  static constexpr size_t kCrcOffset = 60;
  static constexpr uint32_t kWidth = 640;
  static constexpr uint32_t kHeight = 384;
  static constexpr uint32_t kThumbnailBytes = kWidth * kHeight;  // 0x3C000
  static constexpr size_t kItemBytes = kSize + kThumbnailBytes;  // without original RAW

  std::array<char, 4> magic{'O', 'T', 'N', '1'};  // 0
  uint8_t version = 1;                            // 4
  uint8_t header_bytes = kSize;                   // 5
  uint8_t bits = 8;                               // 6
  uint8_t bayer = 0;                              // 7
  uint32_t width = kWidth;                        // 8
  uint32_t height = kHeight;                      // 12
  uint32_t thumbnail_bytes = kThumbnailBytes;     // 16
  uint32_t thumbnail_crc = 0;                     // 20
  uint32_t source = 0;                            // 24
  uint32_t exposure_us = 0;                       // 28
  uint32_t analog_gain_x1024 = 0;                 // 32
  uint8_t kind = 2;                               // 36
  uint8_t camera = 0;                             // 37
  uint8_t timing = 0;                             // 38
  uint8_t original_present = 0;                   // 39
  uint64_t trigger_value = 0;                     // 40
  uint32_t original_bytes = 0;                    // 48
  uint32_t original_crc = 0;                      // 52
  uint32_t reserved = 0;                          // 56
  uint32_t header_crc = 0;                        // 60: of bytes 0..59

  friend bool operator==(const Otn1Header &, const Otn1Header &) = default;
};
static_assert(Otn1Header::kItemBytes == 245824);
// Writes the 64 bytes with the header CRC computed (the field is ignored).
void encode(const Otn1Header &r, uint8_t out[Otn1Header::kSize]);
void decode(const uint8_t *in, size_t length, Otn1Header *out);
uint32_t otn1_header_crc(const uint8_t in[Otn1Header::kSize]);

}  // namespace orvex::records
