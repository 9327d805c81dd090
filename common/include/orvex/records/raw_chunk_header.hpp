// The RAW chunk header the carrier hardware writes in the last 2560 bytes of
// a carrier frame in RAW12 mode: "OVC3" (64 bytes, header CRC at 60) or
// "OVC4" (80 bytes, trigger tag at 64, header CRC at 76, word 60 zero).
// Decoded by the agent's frame assembler, encoded by the simulated carrier.
// Fields are raw values in wire order; the reader keeps its own checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct RawChunkHeader {
  static constexpr size_t kSizeV3 = 64;
  static constexpr size_t kSizeV4 = 80;
  static constexpr size_t kCrcOffsetV3 = 60;
  static constexpr size_t kCrcOffsetV4 = 76;
  // Where the header starts, counted back from the end of the carrier frame.
  static constexpr size_t kTrailerBytes = 2560;

  std::array<char, 4> magic{'O', 'V', 'C', '3'};  // 0
  uint16_t version = 3;                           // 4: 3 or 4
  uint16_t header_bytes = 64;                     // 6: 64 or 80
  uint32_t sequence = 0;                          // 8: the carrier's chunk sequence
  uint32_t source = 0;                            // 12: source frame sequence
  uint32_t offset = 0;                            // 16: of this chunk in the frame
  uint32_t bytes = 0;                             // 20: chunk length
  uint32_t total = 0;                             // 24: frame length
  uint16_t width = 0;                             // 28
  uint16_t height = 0;                            // 30
  uint8_t camera = 0;                             // 32
  uint8_t kind = 0;                               // 33: 1 RAW8 1280x1024, 2 RAW12 5120x3072
  uint8_t source_bits = 0;                        // 34
  uint8_t stored_bits = 0;                        // 35
  uint8_t bayer = 0;                              // 36
  uint8_t timing = 0;                             // 37: timing association
  uint16_t flags = 0;                             // 38
  uint64_t trigger_value = 0;                     // 40
  uint32_t exposure_us = 0;                       // 48
  uint32_t analog_gain_x1024 = 0;                 // 52
  uint32_t chunk_crc = 0;                         // 56: of the chunk's bytes
  uint32_t word60 = 0;       // 60: version 4 only (zero); version 3 has its CRC here
  uint32_t trigger_tag = 0;  // 64: version 4
  uint32_t reserved68 = 0;   // 68: version 4
  uint32_t reserved72 = 0;   // 72: version 4
  uint32_t header_crc = 0;   // 60 (version 3) or 76 (version 4)

  size_t size() const { return version == 4 ? kSizeV4 : kSizeV3; }
  friend bool operator==(const RawChunkHeader &, const RawChunkHeader &) = default;
};
// Writes r.size() bytes (64 for any version but 4) with the header CRC
// computed over them (the record's `header_crc` is ignored).
void encode(const RawChunkHeader &r, uint8_t *out);
// Reads the common 64-byte part and, when `version` is 4 and `length`
// reaches 80, the version-4 words; the stored CRC as it is.
void decode(const uint8_t *in, size_t length, RawChunkHeader *out);
// The CRC a header of `size` bytes (64 or 80) at `in` should carry.
uint32_t raw_chunk_header_crc(const uint8_t *in, size_t size);

}  // namespace orvex::records
