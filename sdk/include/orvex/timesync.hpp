// GNSS reception, RTK module and TimeSync port: the records of the client
// calls (orvex::roziraz::Client members declared in orvex/client.hpp), their
// strict reply parsers and the LiDAR power and motor-speed exchanges. Every
// parser checks type, size, version and the consistency of the fields and throws
// std::runtime_error with a fixed text; argument errors are
// std::invalid_argument before anything is sent. Nothing is retried: after a
// failed write the texts tell the caller to read the state first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/control_socket.hpp"
#include "orvex/frame.hpp"

namespace orvex {

struct GnssReceptionStatus {
  bool sensor_board_online = false;
  bool raw_service_available = false;
  bool raw_seen = false;
  bool raw_fresh = false;
  bool nmea_seen = false;
  bool nmea_fresh = false;
  uint32_t raw_age_ms = 0xFFFFFFFFu;
  uint32_t nmea_age_ms = 0xFFFFFFFFu;
  uint64_t last_raw_ms = 0;
  uint64_t last_nmea_ms = 0;
  uint64_t extra0 = 0;
  uint64_t extra1 = 0;
  uint64_t extra2 = 0;
};

struct TimeSyncRtkStatus {
  bool linked = false;
  bool device_status_fresh = false;
  bool control_status_fresh = false;
  bool saved = false;
  bool applied = false;
  int32_t error = 0;
  uint32_t link_age_ms = 0;
  uint32_t device_status_age_ms = 0;
  uint32_t saved_generation = 0;
  uint32_t applied_generation = 0;
  uint32_t control_generation = 0;
  uint8_t control_state = 0;  // 0 unknown, 1 starting, 2 running, 3 stopping, 4 stopped, 5 error
  uint8_t control_error = 0;
  uint8_t device_flags = 0;
  uint8_t sim = 0;
  uint8_t registration = 0;
  uint8_t fix = 0;
  uint8_t satellites = 0;
  uint8_t device_extra = 0;
  uint32_t uptime_ms = 0;
  uint32_t gnss_age_ms = 0;
  uint32_t rtcm_age_ms = 0;
  uint32_t network_bytes = 0;
  uint32_t transmitted_bytes = 0;
  uint32_t rtcm_frames = 0;
  uint32_t rtcm_errors = 0;
  uint32_t upstream_drops = 0;
  uint32_t control_config_generation = 0;
  uint64_t extra0 = 0;
  uint64_t extra1 = 0;
  uint64_t extra2 = 0;
};

// The public view of the saved correction-service settings: never the
// password, only whether one is stored.
struct TimeSyncCorsStatus {
  bool linked = false;
  bool device_status_fresh = false;
  bool control_status_fresh = false;
  bool saved = false;
  bool applied = false;
  uint32_t saved_generation = 0;
  uint32_t applied_generation = 0;
  bool enabled = false;
  bool credentials_present = false;
  std::string ip;
  uint16_t port = 0;
  std::string mountpoint;
  std::string username;
};

struct TimeSyncCorsConfiguration {
  bool enabled = false;
  std::string ip;
  uint16_t port = 0;
  std::string mountpoint;
  std::string username;
  std::string password;
};

struct RtkStartOptions {
  uint32_t expected_cors_generation = 0;
  bool allow_gga = false;  // permission to send the rig's live GGA position to the caster
  uint32_t timeout_ms = 20000;  // 1..60000
};

struct RtkModuleVersion {
  bool present = false;
  bool diagnostic = false;
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t patch = 0;
};

struct RtkModuleVersions {
  bool linked = false;
  uint32_t age_ms = 0;
  RtkModuleVersion application;
  RtkModuleVersion bootloader;
};

// Mode 2 connects the port to the RTK module; 0 and 1 are the two other
// directions.
enum class TimeSyncPortMode : uint32_t { Mode0 = 0, Mode1 = 1, Rtk = 2 };

struct TimeSyncPortStatus {
  TimeSyncPortMode mode = TimeSyncPortMode::Mode0;
  bool persisted = false;
  bool applied = false;
  bool sensor_board_online = false;
  uint32_t generation = 0;
  int32_t error = 0;
};

struct LidarPowerStatus {
  LidarModel model = LidarModel::Mid360;
  uint8_t state = 0;
  uint32_t vendor_state = 0;
};

struct LidarSpeedStatus {
  LidarModel model = LidarModel::Mid360S;
  uint8_t mode = 0;  // 1 Normal, 2 Low
  uint32_t device_type = 0;
};

GnssReceptionStatus parseGnssReceptionStatus(const Frame &frame);
TimeSyncRtkStatus parseTimeSyncRtkStatus(const Frame &frame);
TimeSyncCorsStatus parseTimeSyncCorsStatus(const Frame &frame);
RtkModuleVersions parseTimeSyncRtkVersions(const Frame &frame);
TimeSyncPortStatus parseTimeSyncPortStatus(const Frame &frame);

// One 64-byte text field of a CORS status at `offset`: a NUL inside, only
// NULs after it, and the allowed characters before it (throws otherwise).
enum class CorsTextKind { mountpoint, username };
std::string corsText(const std::vector<uint8_t> &payload, size_t offset, CorsTextKind kind);

// The 208-byte TIMESYNC_CORS_SET payload (checked first; see
// saveTimeSyncCorsConfiguration). The caller wipes it.
std::vector<uint8_t> makeTimeSyncCorsSetPayload(const TimeSyncCorsConfiguration &configuration);

namespace detail {

// LIDAR_POWER_GET/SET (action 0 query, 1 wake, 2 standby) and
// LIDAR_SPEED_GET/SET (action 0 query, 1 Normal, 2 Low; Mid-360S only).
LidarPowerStatus lidarPowerCommand(roziraz::Client &client, LidarModel model, uint8_t action,
                                   uint32_t timeout_ms);
LidarSpeedStatus lidarSpeedCommand(roziraz::Client &client, LidarModel model, uint8_t action,
                                   uint32_t timeout_ms);

}  // namespace detail

}  // namespace orvex
