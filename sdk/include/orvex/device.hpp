// Records of the device and capture commands: HELLO, versions, network
// information, persistent configuration, video and IMU status, LiDAR model
// and network settings.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

struct HelloInfo {
  uint16_t protocol_version = 0;
  uint16_t header_size = 0;
  uint32_t max_payload = 0;
  std::string agent_name;
  std::string agent_version;
  uint32_t agent_pid = 0;
  uint64_t agent_start_us = 0;
  uint16_t last_update_result = 0;
  std::string last_update_version;
  std::string sensor_board_version;
};

struct DeviceVersions {
  std::string agent;
  std::string sensor_board;
  std::string summary;
};

struct NetworkInfo {
  uint16_t flags = 0;  // bit 0 up, 1 IPv4 found, 2 default route, 3 DNS known
  uint16_t interface_count = 0;
  std::string hostname;
  std::string interface;
  std::string ipv4;
  std::string netmask;
  std::string gateway;
  std::string mac;
  std::string dns;
  std::string interfaces;  // one line per interface
};

struct DeviceConfiguration {
  uint32_t camera_fps = 30;
  uint32_t imu_rate_hz = 800;
  uint32_t mjpeg_quality = 88;
  uint32_t gnss_uart_baud = 460800;
  uint32_t generation = 0;
  bool persisted = false;
};

// Field-mask bits of saveDeviceConfiguration.
inline constexpr uint32_t kConfigCameraFps = 1u << 0;
inline constexpr uint32_t kConfigImuRate = 1u << 1;
inline constexpr uint32_t kConfigMjpegQuality = 1u << 2;
inline constexpr uint32_t kConfigGnssUartBaud = 1u << 3;

struct VideoStatus {
  bool active = false;
  uint8_t camera_count = 0;
  uint16_t rate = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t byte_budget = 0;
};

struct ImuStatus {
  bool active = false;
  uint8_t sensor_count = 0;
  uint16_t rate_hz = 0;
  uint32_t sample_size = 0;
};

enum class LidarModel : uint8_t {
  Mid360 = 1,
  Mid360S = 2,
  Xt32 = 3,
};

struct LidarNetworkConfiguration {
  bool enabled = false;
  std::string host_ip;
  std::string netmask;
  std::string lidar_ip;
};

}  // namespace orvex
