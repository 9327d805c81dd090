// The VYMT metadata trailer: the first 88 bytes of the trailer that the
// carrier hardware writes after the four RAW8 images of a carrier frame.
// Decoded by the agent's carrier reader, encoded by the simulated carrier and
// read again by the ISP worker (per-camera exposure and gains). Fields are raw
// values in wire order; the reader keeps its own checks of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct VymtTrailer {
  static constexpr size_t kSize = 88;
  static constexpr uint16_t kVersion = 2;
  static constexpr size_t kCrcOffset = 84;
  static constexpr uint32_t kCarrierWidthBytes = 3840;
  static constexpr uint32_t kImageHeight = 1024;
  static constexpr uint32_t kCameraCount = 4;
  static constexpr uint32_t kMetadataBytes = 2560;

  std::array<char, 4> magic{'V', 'Y', 'M', 'T'};      // 0
  uint16_t version = kVersion;                        // 4
  uint16_t header_bytes = kSize;                      // 6
  uint32_t frame_counter = 0;                         // 8: one more per carrier frame
  uint32_t carrier_width_bytes = kCarrierWidthBytes;  // 12
  uint32_t image_height = kImageHeight;               // 16
  uint32_t camera_count = kCameraCount;               // 20
  uint32_t metadata_bytes = kMetadataBytes;           // 24: the whole trailer
  uint64_t trigger_time_ns = 0;                       // 28: Sensor Board time of the trigger
  std::array<uint32_t, 4> exposure_us{};              // 36
  std::array<uint32_t, 4> analog_gain_x1024{};        // 52
  std::array<uint32_t, 4> digital_gain_x1024{};       // 68
  uint32_t crc = 0;                                   // 84: of the 88 bytes, this field as zero

  friend bool operator==(const VymtTrailer &, const VymtTrailer &) = default;
};
// Writes the 88 bytes with `crc` computed over them (the record's field is
// ignored), as the hardware does.
void encode(const VymtTrailer &r, uint8_t out[VymtTrailer::kSize]);
// Reads what lies inside `length` bytes, the stored CRC as it is.
void decode(const uint8_t *in, size_t length, VymtTrailer *out);
// The CRC the 88 bytes at `in` should carry.
uint32_t vymt_trailer_crc(const uint8_t in[VymtTrailer::kSize]);

}  // namespace orvex::records
