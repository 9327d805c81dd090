// Bytes 0..47 of the RAW12 item headers: the lossless OVG1 and the zstd OVZ1
// lay out the same fields at the same places and tell themselves apart by
// the magic's third letter and the length of their first version. Fields are
// raw values in wire order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

template <char Letter, size_t SizeV1>
struct Raw12ItemHead {
  static constexpr size_t kSizeV1 = SizeV1;

  std::array<char, 4> magic{'O', 'V', Letter, '1'};  // 0
  uint8_t version = 1;                               // 4
  uint8_t header_bytes = kSizeV1;                    // 5
  uint8_t bits = 12;                                 // 6
  uint8_t bayer = 0;                                 // 7
  uint32_t width = 5120;                             // 8: u16 and a zero u16
  uint32_t height = 3072;                            // 12
  uint32_t raw_bytes = 0x1680000;                    // 16: the packed size
  uint32_t raw_crc = 0;                              // 20: what it covers, each header says
  uint32_t source = 0;                               // 24
  uint32_t exposure_us = 0;                          // 28
  uint32_t analog_gain_x1024 = 0;                    // 32
  uint8_t kind = 2;                                  // 36
  uint8_t camera = 0;                                // 37
  uint8_t timing = 0;                                // 38
  uint8_t reserved39 = 0;                            // 39
  uint64_t trigger_value = 0;                        // 40

  friend bool operator==(const Raw12ItemHead &, const Raw12ItemHead &) = default;
};

}  // namespace orvex::records
