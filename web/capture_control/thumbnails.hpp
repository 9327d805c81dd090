// Thumbnail envelopes (OTN1, the shared record orvex/records/otn1_header.hpp),
// the sampled preview of an OVG1 container (one pixel in 64, one block row
// in eight decoded) and the one bitmap layout both are served in: a
// 640x384 8-bit Windows BMP, 40-byte information header, 256-entry grey
// palette, rows bottom-up, 246,838 bytes.
//
// All functions are pure; `parse` copies nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture_control/camera_items.hpp"

namespace orvex::thumbnail {

inline constexpr size_t kWidth = 640;
inline constexpr size_t kHeight = 384;
inline constexpr size_t kThumbnailBytes = kWidth * kHeight;  // 245,760
inline constexpr size_t kEnvelopeBytes = 64 + kThumbnailBytes;  // without original
inline constexpr size_t kMaxEnvelopeBytes = kEnvelopeBytes + orvexk7m::kMaxOriginalRaw;  // 23,900,288

// The CRC-32 of rawCrc32 (same value).
uint32_t crc32(const uint8_t *data, size_t length);

// Throws std::runtime_error(message) when `condition` is false.
void require(bool condition, const char *message);

enum class OriginalPermission : int { PreviewOnly = 0, OriginalsAllowed = 1 };

// A validated envelope: a view into the caller's buffer, valid while it lives.
struct Envelope {
  uint8_t camera = 0;
  uint8_t source_index = 0;
  uint8_t timing_mode = 0;  // 0, 3 or 4
  uint32_t frame_id = 0;
  uint32_t exposure_us = 0;
  uint32_t gain_x1024 = 0;
  uint64_t timestamp_us = 0;
  const uint8_t *thumbnail = nullptr;  // 640 x 384, top row first
  const uint8_t *original = nullptr;   // the OVG1 container, null when absent
  size_t original_size = 0;
  bool valid = false;  // true on every returned result
};

// Validates an envelope (and, when present and permitted, its original's
// identity and CRCs, without decoding it). std::runtime_error: "Invalid
// thumbnail envelope length", "Invalid thumbnail identity/geometry",
// "Thumbnail CRC mismatch", "Invalid thumbnail recording boundary",
// "Unexpected absent-original CRC", "Unrequested original RAW in
// preview-only delivery", "Original RAW does not match thumbnail metadata",
// "Original encoded CRC mismatch", "Invalid thumbnail trigger association".
Envelope parse(const uint8_t *envelope, size_t size, OriginalPermission permission);

}  // namespace orvex::thumbnail

namespace orvexk7m {

inline constexpr size_t kPreviewBitmapBytes = 246838;
inline constexpr size_t kPreviewPixelOffset = 1078;

struct RawPreview {
  orvex::capture::Raw12Image metadata;  // 5120 x 3072, no pixels
  std::vector<uint8_t> bitmap;          // the preview bitmap, identity palette
};

// Throws orvex_web::web::HttpError 503 with `message` when `condition` is false.
void previewRequire(bool condition, const char *message);

// The sampled preview of an OVG1 container (timing modes 0..3): pixel
// (r, c) is sample (8r, 8c) >> 4. HttpError 503: "Invalid RAW12 preview
// header", "RAW12 encoded CRC mismatch", "Truncated preview block", "Invalid
// preview block mode", "Truncated Rice header", "Invalid preview block
// length", "Invalid preview seed", "Truncated preview bits", "Preview Rice
// overflow", "Preview residual overflow", "Invalid preview padding",
// "Trailing preview bytes". The decoded-image CRC is not checked.
RawPreview decodePreview(const std::vector<uint8_t> &container);
RawPreview decodePreview(const uint8_t *container, size_t size);

// The bitmap of a validated thumbnail (640 x 384, top row first) with the
// sRGB palette (index i = sRGB encoding of linear i / 255).
std::vector<uint8_t> thumbnailBitmap(const uint8_t *thumbnail);

}  // namespace orvexk7m
