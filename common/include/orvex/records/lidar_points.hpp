// LIDAR_POINTS (146): the payload of one LiDAR point batch as the agent's
// LiDAR stream writer writes it and the SDK reads it. A header (40 bytes for
// version 1, 48 for versions 2 and 3) followed by `point_count` records of
// `record_size` bytes: 16-byte Livox points (point format 1) or 24-byte XT32
// points (point format 2). Little-endian throughout. Fields are raw wire
// values; each side keeps its own checks of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct LidarPointsHeader {
  static constexpr uint16_t kLivoxVersion = 1;          // no resolved timestamp
  static constexpr uint16_t kLivoxResolvedVersion = 2;  // with resolved timestamp
  static constexpr uint16_t kXt32Version = 3;
  static constexpr size_t kSizeV1 = 40;
  static constexpr size_t kSize = 48;  // versions 2 and 3
  static constexpr uint8_t kLivoxPointFormat = 1;
  static constexpr uint8_t kXt32PointFormat = 2;
  static constexpr size_t kLivoxRecordSize = 16;
  static constexpr size_t kXt32RecordSize = 24;
  static constexpr uint32_t kLivoxMaxPoints = 1280;
  static constexpr uint32_t kXt32MaxPoints = 256;

  uint16_t version = 0;           // 0
  uint16_t header_size = 0;       // 2
  uint8_t model = 0;              // 4: 1 Mid-360, 2 Mid-360S, 3 XT32
  uint8_t device_type = 0;        // 5: 9 or 35 (Livox), 0 (XT32)
  uint8_t time_type = 0;          // 6: the packet's (Livox), 3 (XT32)
  uint8_t point_format = 0;       // 7
  uint32_t handle = 0;            // 8: SDK handle, or the XT32's IPv4 (first octet high)
  uint32_t batch_sequence = 0;    // 12: 1 for the first batch after LIDAR_START
  uint32_t point_count = 0;       // 16
  uint32_t record_size = 0;       // 20
  uint64_t raw_timestamp_ns = 0;  // 24: the device's own clock
  uint16_t time_interval = 0;     // 32: 0.1 µs units (0 for XT32)
  uint8_t timestamp_flags = 0;    // 34: bit 0 synchronized, bit 1 offset removed
  uint64_t resolved_timestamp_us = 0;  // 40: versions 2 and 3 only

  friend bool operator==(const LidarPointsHeader &, const LidarPointsHeader &) = default;
};

// Header bytes of a version: 40 for version 1, else 48.
constexpr size_t lidar_points_header_size(uint16_t version) {
  return version == LidarPointsHeader::kLivoxVersion ? LidarPointsHeader::kSizeV1
                                                      : LidarPointsHeader::kSize;
}

// Writes lidar_points_header_size(h.version) bytes (reserved bytes zero; the
// resolved timestamp only for versions other than 1).
void encode(const LidarPointsHeader &h, uint8_t *out);
// Reads what lies inside `length` bytes (the resolved timestamp only when the
// version read is not 1); the caller judges the length.
void decode(const uint8_t *in, size_t length, LidarPointsHeader *out);

struct LivoxPointRecord {
  static constexpr size_t kSize = 16;
  int32_t x_mm = 0;          // 0
  int32_t y_mm = 0;          // 4
  int32_t z_mm = 0;          // 8
  uint8_t reflectivity = 0;  // 12
  uint8_t tag = 0;           // 13
  uint8_t line = 0;          // 14: 0..3
  uint8_t source_flag = 0;   // 15: 1

  friend bool operator==(const LivoxPointRecord &, const LivoxPointRecord &) = default;
};
void encode(const LivoxPointRecord &p, uint8_t out[LivoxPointRecord::kSize]);
void decode(const uint8_t *in, size_t length, LivoxPointRecord *out);

struct Xt32PointRecord {
  static constexpr size_t kSize = 24;
  int32_t x_mm = 0;            // 0
  int32_t y_mm = 0;            // 4
  int32_t z_mm = 0;            // 8
  uint8_t reflectivity = 0;    // 12
  uint8_t tag = 0;             // 13: 0
  uint16_t channel = 0;        // 14: 0..31 (u8 channel and a zero byte)
  int32_t time_offset_ns = 0;  // 16: relative to the raw timestamp
  uint8_t return_code = 0;     // 20: 1..3
  uint8_t channel_byte = 0;    // 21: the channel record's fourth byte
  uint16_t reserved = 0;       // 22: 0

  friend bool operator==(const Xt32PointRecord &, const Xt32PointRecord &) = default;
};
void encode(const Xt32PointRecord &p, uint8_t out[Xt32PointRecord::kSize]);
void decode(const uint8_t *in, size_t length, Xt32PointRecord *out);

}  // namespace orvex::records
