// GNSS_TIMING_STATUS_RESPONSE (182): written by the agent in its version-5
// form (104 bytes); read by the SDK in versions 2..5 (32, 76, 96, 104
// bytes), whose fields are prefixes of the one layout below. Fields are raw
// wire values in wire order; each side keeps its own checks of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct GnssTimingStatus {
  static constexpr size_t kSize = 104;
  static constexpr uint16_t kVersion = 5;
  // The lowest pps_qualifier of a valid PPS, as the agent reports it.
  static constexpr uint32_t kPpsQualifierThreshold = 5000;

  uint16_t version = kVersion;                  // 0
  uint16_t size = kSize;                        // 2
  uint32_t flags = 0;                           // 4
  uint64_t nmea_age_us = 0;                     // 8
  uint64_t last_pps_utc_us = 0;                 // 16
  uint32_t pps_qualifier = 0;                   // 24
  uint32_t pps_qualifier_threshold = 0;         // 28   (end of version 2)
  int64_t refclock_offset_ns = 0;               // 32
  uint64_t refclock_max_abs_offset_ns = 0;      // 40
  uint32_t refclock_sample_count = 0;           // 48
  uint32_t reception_age_ms = 0;                // 52
  uint32_t pdop = 0;                            // 56: thousandths
  uint32_t hdop = 0;                            // 60
  uint32_t vdop = 0;                            // 64
  uint16_t satellites = 0;                      // 68
  uint8_t fix_quality = 0;                      // 70
  uint8_t fix_mode = 0;                         // 71
  uint32_t reception_updates = 0;               // 72   (end of version 3)
  int32_t latitude_e7 = 0;                      // 76
  int32_t longitude_e7 = 0;                     // 80
  int32_t altitude_mm = 0;                      // 84
  int32_t geoid_separation_mm = 0;              // 88
  uint32_t utc_time_of_day_ms = 0;              // 92   (end of version 4)
  uint32_t refclock_out_of_target = 0;          // 96
  uint32_t refclock_consecutive_out_of_target = 0;  // 100

  friend bool operator==(const GnssTimingStatus &, const GnssTimingStatus &) = default;
};

// Flag bits of the `flags` word.
inline constexpr uint32_t kTimingBoardOnline = 1u << 0;
inline constexpr uint32_t kTimingBoardTimeValid = 1u << 1;
inline constexpr uint32_t kTimingExternalSynced = 1u << 2;
inline constexpr uint32_t kTimingNmeaFresh = 1u << 3;
inline constexpr uint32_t kTimingPpsDetected = 1u << 4;
inline constexpr uint32_t kTimingPpsValid = 1u << 5;
inline constexpr uint32_t kTimingRefclockValid = 1u << 6;
inline constexpr uint32_t kTimingReceptionParsed = 1u << 7;
inline constexpr uint32_t kTimingFix = 1u << 8;
inline constexpr uint32_t kTimingDopValid = 1u << 9;
inline constexpr uint32_t kTimingPositionValid = 1u << 10;

// Writes all 104 bytes of the version-5 form (whatever `version` and `size`
// hold).
void encode(const GnssTimingStatus &r, uint8_t out[GnssTimingStatus::kSize]);
// Reads the fields that lie whole inside `length` bytes; later ones keep
// their values. The caller judges version, size and length.
void decode(const uint8_t *in, size_t length, GnssTimingStatus *out);

}  // namespace orvex::records
