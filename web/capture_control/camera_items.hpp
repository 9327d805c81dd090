// The host side of the agent's camera items: the CRC-32 of every integrity
// field, which cameras of a product are RAW12 cameras, the strict full
// decoder of OVG1 Rice RAW12 containers, the header-only check of an OVG1
// original and the validation of an OVJ1 profile JPEG. The layouts are the
// shared records of common/ (orvex/records/ovg1_header.hpp, ovj1_header.hpp)
// and the block format of orvex/common/raw12_rice.hpp that the agent's
// encoders write; nothing here restates them.
//
// Every function is pure and may run on any number of threads at once. Each
// checks every field it understands and throws on the first mismatch with a
// fixed text; nothing is repaired or guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::capture {

// One reassembled camera item as its chunk headers describe it; shared
// read-only (std::shared_ptr<const ProfileImage>) between the capture loop,
// the decode threads and the recorder.
struct ProfileImage {
  uint8_t camera = 0;
  uint8_t kind = 0;  // 2 profile JPEG (OVJ1), 3 zstd RAW12 (OVZ1), 4 Rice RAW12 (OVG1)
  uint32_t frame_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp_us = 0;
  std::vector<uint8_t> bytes;  // the complete item
};

// The checked metadata of an item and, after a full RAW12 decode, its pixels
// in the packed 12-bit layout: pairs (P0, P1) in three bytes, byte 0 =
// P0 >> 4, byte 1 = P1 >> 4, byte 2 = (P1 & 0xF) << 4 | (P0 & 0xF).
struct Raw12Image {
  static constexpr uint32_t kWidth = 5120;
  static constexpr uint32_t kHeight = 3072;
  static constexpr size_t kPackedBytes = size_t{kWidth} * kHeight * 3 / 2;  // 0x1680000

  uint32_t width = 0;   // 5120 x 3072 RAW12, 1280 x 1024 profile JPEG
  uint32_t height = 0;
  uint32_t frame_id = 0;  // the item header's source frame id
  uint32_t exposure_us = 0;
  uint32_t gain_x1024 = 0;
  uint8_t camera = 0;        // from the item header; callers compare it with the camera it came on
  uint8_t source_index = 0;  // OVG1 byte 7 (0..3); 0 for JPEG
  uint8_t timing_mode = 0;   // 0..4; 1 for JPEG
  uint64_t timestamp_us = 0;  // with timing_mode 4, the source trigger time
  std::vector<uint8_t> pixels;  // packed 12-bit after decodeRaw12Rice, else empty
};

// CRC-32 IEEE 802.3 (reflected 0xEDB88320, initial 0xFFFFFFFF, final
// complement); 0 for an empty range.
uint32_t rawCrc32(const uint8_t *data, size_t length);

// Largest container the full decoder accepts.
inline constexpr size_t kMaxRaw12Container = 26214400;

// Full decode and check of an OVG1 version-1 container (64-byte header);
// std::runtime_error with one of: "invalid GPU RAW12 header", "invalid RAW12
// timing association", "invalid GPU RAW12 size or encoded CRC", "truncated
// RAW12 block", "invalid RAW12 block mode", "truncated Rice header",
// "invalid RAW12 block size", "invalid RAW12 seed", "truncated RAW12 bits",
// "Rice quotient overflow", "RAW12 residual overflow", "noncanonical RAW12
// padding", "RAW12 decoded CRC or length mismatch".
Raw12Image decodeRaw12Rice(const std::vector<uint8_t> &container);
Raw12Image decodeRaw12Rice(const uint8_t *container, size_t size);
// The same into `image`, whose pixel buffer is reused when it already holds
// a frame (a reader of many frames allocates once). On failure `image` is
// left in an unspecified state.
void decodeRaw12Rice(const uint8_t *container, size_t size, Raw12Image &image);

}  // namespace orvex::capture

namespace orvexk7m {

// Whether `camera` of product kind 2 (R7I: all four) or 3 (T3X9: cameras 1
// and 2) is a RAW12 camera; any other kind or a camera above 3 throws
// HttpError 400 "Unsupported profile product".
bool rawCamera(int product_kind, unsigned camera);

// Largest OVG1 container the header-only check accepts: 64 + 0x1680000 +
// 61,440 (one spare byte per block).
inline constexpr size_t kMaxOriginalRaw = 64 + 0x1680000 + 61440;

// Header and payload-CRC check of an OVG1 container without decoding
// (timing modes 0, 3 and 4 only); metadata, no pixels. HttpError 503
// "Invalid original RAW metadata", "Original encoded CRC failed", "Invalid
// original RAW timing".
orvex::capture::Raw12Image encodedRawMetadata(const std::vector<uint8_t> &container);
orvex::capture::Raw12Image encodedRawMetadata(const uint8_t *container, size_t size);

// Validation of a 1280x1024 profile JPEG carrying its OVJ1 header in an
// APP15 segment after SOI; metadata only (the item bytes are a valid JPEG as
// they stand). HttpError 503 "Missing profile JPEG source metadata",
// "Invalid JPEG source metadata", "Unknown JPEG metadata version", "JPEG
// payload CRC mismatch", "JPEG geometry unavailable", "Invalid JPEG marker",
// "Invalid JPEG segment length", "Wrong JPEG pixel geometry".
orvex::capture::Raw12Image decodeProfileJpeg(const std::vector<uint8_t> &item);
orvex::capture::Raw12Image decodeProfileJpeg(const uint8_t *item, size_t size);

}  // namespace orvexk7m
