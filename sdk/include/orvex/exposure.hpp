// Records of the agent's exposure configuration and its limits, and the
// strict parsers of EXPOSURE_RESPONSE (179) and EXPOSURE_LIMITS_RESPONSE (180).
//
// Exposure is in microseconds (50..995000); gain in 1/1024 units
// (1024..126976, a multiple of 32).
#pragma once

#include <array>
#include <cstdint>

#include "orvex/frame.hpp"

namespace orvex {

struct ExposureConfiguration {
  uint8_t automatic_camera_mask = 15;  // bit i: camera i uses automatic exposure
  uint8_t target_brightness = 35;      // automatic-exposure target, 1..255
  bool unified_automatic = false;      // one exposure for all four (all automatic)
  std::array<uint32_t, 4> exposure_us{200, 200, 200, 200};
  std::array<uint32_t, 4> gain_x1024{1024, 1024, 1024, 1024};

  bool operator==(const ExposureConfiguration &) const = default;
};

struct ExposureLimits {
  uint32_t min_exposure_us = 0;
  uint32_t max_exposure_us = 0;            // configured maximum
  uint32_t effective_max_exposure_us = 0;  // the maximum in force (frame rate)
  uint32_t min_gain_x1024 = 0;
  uint32_t max_gain_x1024 = 0;

  bool operator==(const ExposureLimits &) const = default;
};

enum class CameraExposureMode : uint8_t { Automatic = 0, Manual = 1 };

// One camera's exposure, as setCameraExposure changes it.
struct CameraExposureConfiguration {
  CameraExposureMode mode = CameraExposureMode::Automatic;
  uint32_t exposure_us = 200;
  uint32_t gain_x1024 = 1024;
};

// Field-mask bits of setExposureConfiguration (EXPOSURE_SET version 3).
inline constexpr uint32_t kExposureTargetBrightness = 1u << 0;
inline constexpr uint32_t kExposureCamera0 = 1u << 1;  // camera i: 1u << (i + 1)
inline constexpr uint32_t kExposureUnified = 1u << 5;

// Field-mask bits of setCameraExposureLimits (EXPOSURE_LIMITS_SET version 2).
inline constexpr uint32_t kLimitsMinExposure = 1u << 0;
inline constexpr uint32_t kLimitsMaxExposure = 1u << 1;
inline constexpr uint32_t kLimitsMinGain = 1u << 2;
inline constexpr uint32_t kLimitsMaxGain = 1u << 3;

bool exposureTimeValid(uint32_t exposure_us);
bool exposureGainValid(uint32_t gain_x1024);

// Exposure of one integer sensor row count (62.5 µs per row, rounded half up).
constexpr uint32_t liveRowsExposureUs(uint32_t rows) { return (rows * 125u + 1u) / 2u; }

// Strict parsers; throw std::runtime_error and never return a partial record.
ExposureConfiguration parseExposureConfiguration(const Frame &frame);
ExposureLimits parseExposureLimits(const Frame &frame);

}  // namespace orvex
