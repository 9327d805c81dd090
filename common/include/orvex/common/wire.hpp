// The frame header (its one encoder and decoder) and the frame-type numbers,
// shared by host and agent. Decoding cannot fail; callers judge the magic,
// version and length with their own failure rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvex/common/le.hpp"

namespace orvex {

namespace wire {
inline constexpr char kMagic[6] = {'Z', 'E', 'L', 'T', 'A', 'N'};
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 18;
inline constexpr uint32_t kMaxPayload = 8388608;  // 8 MiB

// Byte offsets inside the header.
inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 6;
inline constexpr size_t kOffType = 7;
inline constexpr size_t kOffFlags = 8;
inline constexpr size_t kOffSequence = 10;
inline constexpr size_t kOffLength = 14;

// The header's fields after the magic and the version.
struct Header {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t sequence = 0;
  uint32_t length = 0;
};

// Writes the 18 header bytes: magic, version, then the fields little-endian.
inline void encode_header(uint8_t out[kHeaderSize], const Header &h) {
  std::memcpy(out + kOffMagic, kMagic, sizeof kMagic);
  out[kOffVersion] = kVersion;
  out[kOffType] = h.type;
  le::store16(out + kOffFlags, h.flags);
  le::store32(out + kOffSequence, h.sequence);
  le::store32(out + kOffLength, h.length);
}

// True when the bytes start with the magic and this version. Only the caller
// knows which payload length it accepts, so the length is not judged here.
inline bool header_recognised(const uint8_t in[kHeaderSize]) {
  return std::memcmp(in + kOffMagic, kMagic, sizeof kMagic) == 0 && in[kOffVersion] == kVersion;
}

// Reads the fields of 18 header bytes, whether or not they are recognised.
inline Header decode_header(const uint8_t in[kHeaderSize]) {
  Header h;
  h.type = in[kOffType];
  h.flags = le::load16(in + kOffFlags);
  h.sequence = le::load32(in + kOffSequence);
  h.length = le::load32(in + kOffLength);
  return h;
}
}  // namespace wire

// One numbering for every frame type; the agent uses the same values.
enum class FrameType : uint8_t {
  // Requests, host to agent.
  HELLO = 1,
  TIME = 2,
  PING = 3,
  DEVICE_INFO = 4,
  VIDEO_START = 6,
  VIDEO_STOP = 7,
  IMU_START = 8,
  IMU_STOP = 9,
  VIDEO_ACK = 10,
  NETWORK_INFO = 11,
  KEEPALIVE = 12,
  TIME_SYNC = 13,
  TIME_SET = 14,
  WIFI_HOTSPOT_GET = 15,
  WIFI_HOTSPOT_SET = 16,
  LIDAR_START = 17,
  LIDAR_STOP = 18,
  LIDAR_STATUS = 19,
  LIDAR_NETWORK_GET = 20,
  LIDAR_NETWORK_SET = 21,
  LIDAR_NETWORK_PROBE = 22,
  RTK_CORRECTION_BEGIN = 23,
  RTK_CORRECTION_DATA = 24,
  RTK_CORRECTION_END = 25,
  RTK_CORRECTION_STATUS = 26,
  RTK_CORRECTION_RESERVED = 27,
  UPGRADE_BEGIN = 32,
  UPGRADE_CHUNK = 33,
  UPGRADE_COMMIT = 34,
  UPGRADE_ABORT = 35,
  SENSOR_BOARD_UPGRADE_BEGIN = 36,
  SENSOR_BOARD_UPGRADE_CHUNK = 37,
  SENSOR_BOARD_UPGRADE_COMMIT = 38,
  SENSOR_BOARD_UPGRADE_ABORT = 39,
  CONFIG_GET = 50,
  CONFIG_SET = 51,
  EXPOSURE_GET = 52,
  EXPOSURE_SET = 53,
  EXPOSURE_LIMITS_GET = 54,
  EXPOSURE_LIMITS_SET = 55,
  TIMESYNC_PORT_GET = 56,
  TIMESYNC_PORT_SET = 57,
  GNSS_TIMING_STATUS = 58,
  ROVER_RTCM_START = 59,
  ROVER_RTCM_STOP = 60,
  GNSS_RECEPTION_STATUS = 61,
  TIMESYNC_RTK_GET = 64,
  TIMESYNC_CORS_GET = 65,
  TIMESYNC_CORS_SET = 66,
  TIMESYNC_RTK_SET = 67,
  GNSS_OBSERVER_GET = 68,
  TIMESYNC_RTK_VERSIONS_GET = 69,
  DATASET_LIST = 70,
  DATASET_FILES = 71,
  DATASET_READ = 72,
  LIDAR_POWER_GET = 73,
  LIDAR_POWER_SET = 74,
  SENSOR_BOARD_MAINTENANCE = 75,
  LIDAR_SPEED_GET = 76,
  LIDAR_SPEED_SET = 77,
  FULL_UPDATE_STATUS_GET = 78,
  CAMERA_CONTROL_GET = 79,
  CAMERA_CONTROL_SET = 80,
  CAMERA_CONTROL_IDLE_GET = 81,
  CAMERA_CONTROL_IDLE_STAGE = 82,

  // Replies and events, agent to host.
  HELLO_RESPONSE = 129,
  TIME_RESPONSE = 130,
  PONG = 131,
  HEARTBEAT = 132,
  DEVICE_INFO_RESPONSE = 133,
  VIDEO_STATUS = 136,
  IMU_SAMPLE = 137,
  IMU_STATUS = 138,
  VIDEO_CHUNK = 139,
  VIDEO_META = 140,
  NETWORK_INFO_RESPONSE = 141,
  TIME_SYNC_RESPONSE = 142,
  TIME_SET_RESPONSE = 143,
  WIFI_HOTSPOT_STATUS = 144,
  LIDAR_STATUS_RESPONSE = 145,
  LIDAR_POINTS = 146,
  LIDAR_NETWORK_STATUS = 147,
  LIDAR_IMU_SAMPLE = 148,
  RTK_CORRECTION_STATUS_RESPONSE = 149,
  ROVER_RTCM = 152,
  UPGRADE_STATUS = 160,
  SENSOR_BOARD_UPGRADE_STATUS = 161,
  CONFIG_RESPONSE = 178,
  EXPOSURE_RESPONSE = 179,
  EXPOSURE_LIMITS_RESPONSE = 180,
  TIMESYNC_PORT_STATUS = 181,
  GNSS_TIMING_STATUS_RESPONSE = 182,
  ROVER_RTCM_STATUS = 183,
  GNSS_RECEPTION_STATUS_RESPONSE = 184,
  TIMESYNC_RTK_STATUS = 185,
  TIMESYNC_CORS_STATUS = 186,
  GNSS_OBSERVER_DATA = 187,
  TIMESYNC_RTK_VERSIONS = 188,
  DATASET_LIST_RESPONSE = 189,
  DATASET_FILES_RESPONSE = 190,
  DATASET_READ_RESPONSE = 191,
  LIDAR_POWER_STATUS = 192,
  SENSOR_BOARD_MAINTENANCE_STATUS = 193,
  LIDAR_SPEED_STATUS = 194,
  FULL_UPDATE_STATUS = 195,
  CAMERA_CONTROL_RESPONSE = 196,
  CAMERA_CONTROL_IDLE_RESPONSE = 197,
  ERROR = 255,
};

// The type byte of a frame type, for code that works on raw headers.
constexpr uint8_t wire_type(FrameType t) { return static_cast<uint8_t>(t); }

}  // namespace orvex
