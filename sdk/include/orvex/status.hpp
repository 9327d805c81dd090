// Decoders of the agent's status replies: LiDAR, LiDAR network, rover RTCM,
// agent and Sensor Board upgrade, and GNSS timing. Each checks type and layout
// and returns the record or throws std::runtime_error with a fixed text.
#pragma once

#include <cstdint>
#include <string>

#include "orvex/frame.hpp"

namespace orvex {

struct LidarStatus {
  uint16_t version = 0;
  bool available = false;
  bool enabled = false;
  bool connected = false;
  bool receiving = false;
  uint8_t model = 0;  // 0 none, 1 Mid-360, 2 Mid-360S, 3 XT32
  uint8_t device_type = 0;
  uint32_t sdk_handle = 0;
  uint64_t packets = 0;
  uint64_t points = 0;
  uint64_t dropped_points = 0;
  std::string serial;
  std::string lidar_ip;
  std::string error;
};

struct LidarNetworkStatus {
  uint16_t version = 0;
  bool enabled = false;
  bool interface_present = false;
  bool link_up = false;
  bool address_applied = false;
  bool same_subnet = false;
  bool target_reachable = false;
  bool persisted = false;
  int32_t error_code = 0;
  uint32_t generation = 0;
  std::string interface_name;
  std::string host_ip = "192.168.1.5";
  std::string netmask = "255.255.255.0";
  std::string lidar_ip = "192.168.1.3";
  std::string error;
};

struct RoverRtcmStatus {
  uint16_t version = 0;
  bool enabled = false;
  uint32_t queued_bytes = 0;
  uint32_t event_capacity = 0;  // the most RTCM bytes one ROVER_RTCM event carries
  uint64_t dropped_bytes = 0;
};

struct UpgradeStatus {
  uint16_t code = 0;  // 0 no error
  uint16_t state = 0;
  uint32_t transferred = 0;
  uint32_t total = 0;
  std::string message;
  // Filled by the update client, never by the decoder.
  bool verified = false;
  bool rolled_back = false;
  std::string target_version;
  std::string running_version;
};

struct SensorBoardUpgradeStatus {
  uint16_t code = 0;  // 0 no error
  uint16_t state = 0;  // 3 programmed and verified, 4 failed
  uint32_t transferred = 0;
  uint32_t total = 0;
  uint32_t detail = 0;
  std::string message;
};

// Fields that a reply version does not carry stay 0 or false.
struct GnssTimingStatus {
  uint16_t version = 0;
  bool sensor_board_online = false;
  bool board_time_valid = false;
  bool external_synced = false;
  bool nmea_fresh = false;
  uint64_t nmea_age_us = 0;
  uint64_t last_pps_utc_us = 0;
  bool pps_detected = false;
  bool pps_valid = false;
  uint32_t pps_qualifier = 0;
  uint32_t pps_qualifier_threshold = 0;
  // Version 3 and later.
  bool nmea_status_parsed = false;
  bool fix = false;
  bool dop_valid = false;
  uint8_t fix_quality = 0;
  uint8_t fix_mode = 0;
  uint16_t satellites = 0;
  uint32_t pdop = 0;  // thousandths
  uint32_t hdop = 0;
  uint32_t vdop = 0;
  uint32_t nmea_status_age_ms = 0;
  uint32_t nmea_status_updates = 0;
  // Version 4 and later.
  bool position_valid = false;
  int32_t latitude_e7 = 0;
  int32_t longitude_e7 = 0;
  int32_t altitude_mm = 0;
  int32_t geoid_separation_mm = 0;
  uint32_t utc_time_of_day_ms = 0;
};

LidarStatus parseLidarStatus(const Frame &frame);
LidarNetworkStatus parseLidarNetworkStatus(const Frame &frame);
RoverRtcmStatus parseRoverRtcmStatus(const Frame &frame);
UpgradeStatus parseUpgradeStatus(const Frame &frame);
SensorBoardUpgradeStatus parseSensorBoardUpgradeStatus(const Frame &frame);
GnssTimingStatus parseGnssTimingStatus(const Frame &frame);

}  // namespace orvex
