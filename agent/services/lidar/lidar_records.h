// The records the LiDAR service hands to the agent core: status, point
// batches and Livox IMU samples.
#pragma once

#include <cstdint>

inline constexpr uint32_t ORVEX_LIDAR_MAX_POINTS = 1280;
inline constexpr uint32_t ORVEX_LIDAR_XT32_MAX_POINTS = 256;

// Timestamp flags of batches and samples.
inline constexpr uint8_t ORVEX_LIDAR_TIME_SYNCHRONIZED = 0x01;
inline constexpr uint8_t ORVEX_LIDAR_TIME_OFFSET_REMOVED = 0x02;

struct orvex_lidar_status {
  uint8_t valid;      // the LiDAR service exists
  uint8_t running;    // a driver is started
  uint8_t connected;  // the device has been seen
  uint8_t streaming;  // data within the last 2 s (computed on read)
  uint8_t model;      // 1 Mid-360, 2 Mid-360S, 3 XT32
  uint8_t device_type;  // 9 Mid-360, 35 Mid-360S, 0 XT32
  uint32_t handle;    // SDK handle, or the XT32's IPv4 (first octet high)
  uint64_t packets;
  uint64_t points;
  uint64_t dropped_points;
  uint64_t imu_packets;
  uint64_t imu_samples;
  uint64_t imu_dropped;
  char serial[16];
  char lidar_ip[16];
  char error[64];
};

// One point: millimetres; line = index within its packet modulo 4 and source
// flag 1 for Livox, both 0 for XT32.
struct orvex_lidar_point {
  int32_t x;
  int32_t y;
  int32_t z;
  uint8_t reflectivity;
  uint8_t tag;
  uint8_t line;
  uint8_t source_flag;
};
static_assert(sizeof(orvex_lidar_point) == 16);

// The Livox wrapper's batch record: the first part of orvex_lidar_batch.
struct orvex_livox_batch {
  uint8_t model;
  uint8_t device_type;
  uint8_t time_type;
  uint8_t data_type;
  uint8_t timestamp_flags;
  uint32_t handle;
  uint64_t raw_timestamp_ns;       // device clock, first packet
  uint64_t resolved_timestamp_us;  // Sensor Board time domain
  uint16_t time_interval;          // 0.1 µs
  uint16_t point_count;
  orvex_lidar_point points[ORVEX_LIDAR_MAX_POINTS];
};

struct orvex_lidar_xt32_extra {
  int32_t time_offset_ns;  // relative to the raw timestamp
  uint8_t channel;         // 0..31
  uint8_t return_code;     // 1..3
  uint8_t channel_byte;    // the channel record's fourth byte
  uint8_t reserved;
};

struct orvex_lidar_batch : orvex_livox_batch {
  orvex_lidar_xt32_extra xt32[ORVEX_LIDAR_XT32_MAX_POINTS];  // parallel to points[0..255]
};

struct orvex_livox_imu_sample {
  uint8_t model;
  uint8_t device_type;
  uint8_t time_type;
  uint8_t timestamp_flags;
  uint32_t handle;
  uint32_t sample_id;
  uint64_t raw_timestamp_ns;
  uint64_t resolved_timestamp_us;
  float gyro[3];          // as delivered
  float acceleration[3];  // m/s²
};
