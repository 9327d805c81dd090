// Decoders of the agent's stream events. Each takes one frame, checks its type
// and exact layout, and returns the record or throws std::runtime_error with a
// fixed text; none keeps state and none returns a partial record.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "orvex/frame.hpp"

namespace orvex {

// One VIDEO_CHUNK as a view into the frame's payload; valid while that frame
// lives and is not modified.
struct VideoChunkView {
  uint8_t camera = 0;
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_id = 0;
  uint32_t total_size = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint64_t timestamp = 0;  // capture time in µs
  const uint8_t *data = nullptr;
  uint64_t data_size = 0;  // equal to `length`
};

// One VIDEO_CHUNK with its own copy of the image bytes.
struct VideoChunk {
  uint8_t camera = 0;
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_id = 0;
  uint32_t total_size = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint64_t timestamp = 0;
  std::vector<uint8_t> data;
};

struct VideoMeta {
  bool metadata_valid = false;
  uint8_t camera_count = 0;
  uint32_t frame_id = 0;
  uint32_t carrier_frame = 0;
  uint32_t carrier_width = 0;
  uint32_t carrier_height = 0;
  uint32_t metadata_bytes = 0;
  uint64_t trigger_time_ns = 0;
  std::array<uint32_t, 4> exposure_us{};
  std::array<uint32_t, 4> analog_gain{};
  std::array<uint32_t, 4> digital_gain{};
  uint32_t metadata_crc32 = 0;
};

struct ImuSample {
  uint8_t sensor_id = 0;
  uint8_t format = 0;
  uint16_t flags = 0;
  uint32_t sample_id = 0;
  uint64_t timestamp_us = 0;
  bool flag0 = false;
  bool flag1 = false;
  bool flag2 = false;
  bool flag7 = false;
  std::array<int32_t, 3> accel_mg{};
  std::array<int32_t, 3> gyro_mdps{};
  int32_t temperature_milli_c = 0;
};

struct LidarImuSample {
  uint16_t version = 0;
  uint8_t model = 0;  // 1 Mid-360, 2 Mid-360S
  uint8_t sample_byte = 0;
  uint16_t time_word = 0;  // payload bytes 6 and 7 as read
  bool time_synchronized = false;
  bool time_flag1 = false;
  uint32_t value_a = 0;
  uint32_t value_b = 0;
  uint64_t time_a = 0;
  uint64_t time_b = 0;
  std::array<float, 3> acceleration{};
  std::array<float, 3> angular_rate{};
};

// One LiDAR point; fields that do not apply to the point's format stay 0.
struct LidarPoint {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  uint8_t reflectivity = 0;
  uint8_t tag = 0;
  // XT32 points only.
  uint16_t channel = 0;
  uint32_t xt32_word = 0;
  uint8_t xt32_kind = 0;
  uint8_t xt32_byte21 = 0;
  // Livox points only.
  uint8_t livox_line = 0;
  bool livox_flag = false;
};

struct LidarPointBatch {
  uint16_t version = 0;  // 1 or 2 Livox, 3 XT32
  uint8_t model = 0;
  uint8_t header_byte5 = 0;
  uint8_t header_byte6 = 0;
  uint8_t timestamp_flags = 0;
  bool time_synchronized = false;
  bool time_flag1 = false;
  uint32_t header_word8 = 0;
  uint32_t batch_sequence = 0;
  uint64_t header_time = 0;
  uint64_t timestamp = 0;
  uint16_t header_half32 = 0;
  std::vector<LidarPoint> points;
};

// One ROVER_RTCM event as a view into the frame's payload.
struct RoverRtcmChunkView {
  uint16_t version = 0;
  uint32_t chunk_sequence = 0;
  uint32_t overflow = 0;
  uint64_t overflow_count = 0;
  const uint8_t *data = nullptr;
  uint32_t size = 0;
};

// HEARTBEAT: the agent's UTC time in µs.
uint64_t parseHeartbeat(const Frame &frame);
VideoChunkView parseVideoChunkView(const Frame &frame);
VideoChunk parseVideoChunk(const Frame &frame);
VideoMeta parseVideoMeta(const Frame &frame);
ImuSample parseImuSample(const Frame &frame);
LidarImuSample parseLidarImuSample(const Frame &frame);
LidarPointBatch parseLidarPointBatch(const Frame &frame);
RoverRtcmChunkView parseRoverRtcmChunkView(const Frame &frame);

}  // namespace orvex
