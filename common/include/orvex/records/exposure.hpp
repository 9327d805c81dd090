// EXPOSURE_RESPONSE (179, version 3) and EXPOSURE_LIMITS_RESPONSE (180,
// version 2): written by the agent's reply builders, read by the SDK's
// exposure parsers. Fields are raw wire values in wire order; each side keeps
// its own checks of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct ExposureResponse {
  static constexpr size_t kSize = 44;
  static constexpr uint16_t kVersion = 3;
  static constexpr uint32_t kFieldMask = 0x3F;

  uint16_t version = kVersion;          // 0
  uint16_t size = kSize;                // 2
  uint32_t field_mask = kFieldMask;     // 4
  uint8_t automatic_mask = 0;           // 8: cameras 0..3 in bits 0..3
  uint8_t target_brightness = 0;        // 9
  uint16_t unified_automatic = 0;       // 10: 0 or 1
  std::array<uint32_t, 4> exposure_us{};  // 12
  std::array<uint32_t, 4> gain_x1024{};   // 28: 1024 = 1x

  friend bool operator==(const ExposureResponse &, const ExposureResponse &) = default;
};
void encode(const ExposureResponse &r, uint8_t out[ExposureResponse::kSize]);
// Reads what lies inside `length` bytes; the caller judges the length.
void decode(const uint8_t *in, size_t length, ExposureResponse *out);

struct ExposureLimitsResponse {
  static constexpr size_t kSize = 28;
  static constexpr uint16_t kVersion = 2;
  static constexpr uint32_t kFieldMask = 0x0F;

  uint16_t version = kVersion;              // 0
  uint16_t size = kSize;                    // 2
  uint32_t field_mask = kFieldMask;         // 4
  uint32_t min_exposure_us = 0;             // 8
  uint32_t max_exposure_us = 0;             // 12: the configured maximum
  uint32_t effective_max_exposure_us = 0;   // 16: capped by the frame rate
  uint32_t min_gain_x1024 = 0;              // 20
  uint32_t max_gain_x1024 = 0;              // 24

  friend bool operator==(const ExposureLimitsResponse &, const ExposureLimitsResponse &) = default;
};
void encode(const ExposureLimitsResponse &r, uint8_t out[ExposureLimitsResponse::kSize]);
void decode(const uint8_t *in, size_t length, ExposureLimitsResponse *out);

}  // namespace orvex::records
