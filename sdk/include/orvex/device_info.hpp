// Device information: the DEVICE_INFO_RESPONSE record, its strict parser and
// the names of its coded fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvex/frame.hpp"

namespace orvex {

// Negotiated speed of the USB device port.
enum class UsbLinkSpeed : uint8_t {
  Unknown = 0,
  Low = 1,
  Full = 2,
  High = 3,
  Super = 4,
  SuperPlus = 5,
};

enum class ImuInitErrorReason : uint8_t {
  None = 0,
  WhoAmIMismatch = 1,
  ConfigurationReadbackMismatch = 2,
  FifoSpiBusInvalid = 3,
  SampleTimeout = 4,
  Unknown = 5,
};

enum class SensorBoardErrorCode : uint8_t {
  None = 0,
  CameraInitialization = 1,
  TcInitialization = 2,
  CameraRuntime = 3,
  DdrFifoOverflow = 4,
  DdrAxiError = 5,
  TcUnderflow = 6,
  TcClockLost = 7,
  FourCameraStreamStalled = 8,
  CameraNotReady = 9,
  ControlLinkOffline = 10,
  MultipleFailures = 11,
};

enum class SensorBoardTimeSyncSource : uint8_t {
  SensorBoardInternal = 0,
  HostViaSensorBoard = 1,
  ExternalGnss = 2,
};

struct DeviceInfo {
  std::wstring path;           // the socket path of the client that asked
  std::wstring serial_number;  // the client's serial-number text
  uint16_t usb_vendor_id = 0x2207;
  uint16_t usb_product_id = 0x1201;
  uint16_t version = 0;  // 4 or 5
  UsbLinkSpeed usb_link_speed = UsbLinkSpeed::Unknown;
  bool usb3 = false;
  bool sensor_board_online = false;
  bool time_synced = false;
  SensorBoardTimeSyncSource time_sync_source = SensorBoardTimeSyncSource::SensorBoardInternal;
  uint8_t imu_count = 0;
  uint8_t camera_count = 0;
  uint8_t imu_present_mask = 0;
  uint8_t imu_receiving_mask = 0;
  uint8_t imu_time_synced_mask = 0;
  uint8_t imu_init_error_mask = 0;
  std::array<ImuInitErrorReason, 2> imu_init_error_reason{};
  uint8_t camera_present_mask = 0;
  uint8_t camera_streaming_mask = 0;
  SensorBoardErrorCode sensor_board_error_code = SensorBoardErrorCode::None;
  uint32_t sensor_board_error_flags = 0;
  std::string error_text;
  uint16_t imu_rate_hz = 0;
  uint16_t camera_fps = 0;
  std::string serial;
  bool wifi_present = false;
  bool wifi_enabled = false;
  bool wifi_ap_running = false;
  bool wifi_dhcp_running = false;
  bool wifi_persisted = false;
  int32_t wifi_error_code = 0;
  std::string wifi_interface;
  std::string wifi_ssid;
  std::string wifi_address;
  std::string wifi_error;
  uint8_t device_model = 0;  // 0 unknown, 1 V6N2, 2 R7I, 3 T3X9; 0 in version 4
};

// Parses a 256-byte DEVICE_INFO_RESPONSE of version 4 or 5; throws
// std::runtime_error naming the first rule broken. `path` and
// `serial_number` stay empty.
DeviceInfo parseDeviceInfo(const Frame &frame);

// Constant texts; "unknown" for values outside the tables.
const char *usbLinkSpeedName(UsbLinkSpeed speed);
const char *imuInitErrorReasonName(ImuInitErrorReason reason);
const char *sensorBoardErrorCodeName(SensorBoardErrorCode code);
const char *sensorBoardTimeSyncSourceName(SensorBoardTimeSyncSource source);

}  // namespace orvex
