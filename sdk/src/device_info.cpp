// DEVICE_INFO: the request with its version fallback, the strict reply
// parser and the names of the coded fields.
#include <bit>
#include <stdexcept>

#include "client_impl.hpp"
#include "orvex/common/value_sets.hpp"
#include "orvex/detail/bytes.hpp"
#include "orvex/device_info.hpp"

namespace orvex {

namespace {

constexpr size_t kDeviceInfoSize = 256;
constexpr uint32_t kDeviceInfoTimeoutMs = 3000;
constexpr uint32_t kKnownFlags = 0x7FF;  // bits 0..10
constexpr uint32_t kKnownErrorFlags = 0x0700FF1F;

[[noreturn]] void fail(const char *text) { throw std::runtime_error(text); }

}  // namespace

DeviceInfo parseDeviceInfo(const Frame &frame) {
  using detail::fixedString;
  using detail::readLe16;
  using detail::readLe32;
  const auto &p = frame.payload;
  if (frame.type != FrameType::DEVICE_INFO_RESPONSE || p.size() != kDeviceInfoSize)
    fail("not a DeviceInfo response");
  const uint16_t version = readLe16(p, 0);
  if ((version != 4 && version != 5) || readLe16(p, 2) != kDeviceInfoSize)
    fail("unsupported DeviceInfo payload");
  const uint32_t flags = readLe32(p, 4);
  const uint8_t model = p[255];
  if ((flags & ~kKnownFlags) != 0 || (version == 4 && model != 0) || (version == 5 && model > 3))
    fail("invalid DeviceInfo flags or reserved bytes");
  if (p[254] > 2) fail("invalid sensor-board time sync source");
  if (p[19] > 11) fail("invalid sensor-board error code");
  const uint32_t error_flags = readLe32(p, 28);
  if ((error_flags & ~kKnownErrorFlags) != 0) fail("invalid sensor-board error flags");
  if ((error_flags == 0) != (p[19] == 0)) fail("inconsistent sensor-board error status");
  if (p[8] > 5) fail("invalid DeviceInfo USB speed");

  DeviceInfo info;
  info.version = version;
  info.device_model = version == 5 ? model : 0;
  info.usb_link_speed = static_cast<UsbLinkSpeed>(p[8]);
  info.usb3 = (flags & (1u << 0)) != 0;
  info.sensor_board_online = (flags & (1u << 1)) != 0;
  info.time_synced = (flags & (1u << 2)) != 0;
  info.time_sync_source = static_cast<SensorBoardTimeSyncSource>(p[254]);
  info.imu_count = p[9];
  info.camera_count = p[10];
  info.imu_present_mask = p[11];
  info.imu_receiving_mask = p[12];
  info.imu_time_synced_mask = p[13];
  info.imu_init_error_mask = p[14];
  info.camera_present_mask = p[15];
  info.camera_streaming_mask = p[16];
  info.sensor_board_error_code = static_cast<SensorBoardErrorCode>(p[19]);
  info.sensor_board_error_flags = error_flags;
  if (p[17] > 5 || p[18] > 5) fail("invalid IMU initialization error reason");
  info.imu_init_error_reason[0] = static_cast<ImuInitErrorReason>(p[17]);
  info.imu_init_error_reason[1] = static_cast<ImuInitErrorReason>(p[18]);
  info.imu_rate_hz = readLe16(p, 20);
  info.camera_fps = readLe16(p, 22);
  info.serial = fixedString(p, 32, 33);
  info.wifi_present = (flags & (1u << 6)) != 0;
  info.wifi_enabled = (flags & (1u << 7)) != 0;
  info.wifi_ap_running = (flags & (1u << 8)) != 0;
  info.wifi_dhcp_running = (flags & (1u << 9)) != 0;
  info.wifi_persisted = (flags & (1u << 10)) != 0;
  info.wifi_error_code = static_cast<int32_t>(readLe32(p, 24));
  info.wifi_interface = fixedString(p, 65, 16);
  info.wifi_ssid = fixedString(p, 81, 33);
  info.wifi_address = fixedString(p, 114, 16);
  info.error_text = fixedString(p, 130, 64);
  info.wifi_error = fixedString(p, 194, 60);

  const bool consistent =
      info.imu_present_mask < 4 && info.imu_receiving_mask < 4 && info.imu_time_synced_mask < 4 &&
      info.imu_init_error_mask < 4 && info.camera_present_mask < 16 &&
      info.camera_streaming_mask < 16 &&
      info.imu_count == std::popcount(info.imu_present_mask) &&
      info.camera_count == std::popcount(info.camera_present_mask) &&
      info.usb3 == (p[8] > 3) && (info.time_synced || p[254] == 0) &&
      (!info.time_synced || info.sensor_board_online) && info.imu_rate_hz == values::kImuRateHz &&
      detail::cameraFpsSupported(info.camera_fps);
  if (!consistent) fail("inconsistent DeviceInfo payload");
  for (int i = 0; i < 2; ++i) {
    const bool failed = (info.imu_init_error_mask & (1u << i)) != 0;
    if (failed != (p[17 + i] != 0)) fail("inconsistent IMU initialization error reason");
  }
  return info;
}

const char *usbLinkSpeedName(UsbLinkSpeed speed) {
  switch (static_cast<uint8_t>(speed)) {
    case 0: return "unknown";
    case 1: return "low-speed";
    case 2: return "full-speed";
    case 3: return "high-speed";
    case 4: return "super-speed";
    case 5: return "super-speed-plus";
    default: return "unknown";
  }
}

const char *imuInitErrorReasonName(ImuInitErrorReason reason) {
  switch (static_cast<uint8_t>(reason)) {
    case 0: return "none";
    case 1: return "WHO_AM_I mismatch";
    case 2: return "configuration readback mismatch";
    case 3: return "FIFO SPI bus invalid";
    case 4: return "sample timeout";
    default: return "unknown";
  }
}

const char *sensorBoardErrorCodeName(SensorBoardErrorCode code) {
  switch (static_cast<uint8_t>(code)) {
    case 0: return "none";
    case 1: return "camera initialization";
    case 2: return "TC initialization";
    case 3: return "camera runtime";
    case 4: return "DDR FIFO overflow";
    case 5: return "DDR AXI error";
    case 6: return "TC underflow";
    case 7: return "TC clock lost";
    case 8: return "four-camera stream stalled";
    case 9: return "camera not ready";
    case 10: return "control link offline";
    case 11: return "multiple failures";
    default: return "unknown";
  }
}

const char *sensorBoardTimeSyncSourceName(SensorBoardTimeSyncSource source) {
  switch (static_cast<uint8_t>(source)) {
    case 0: return "sensor-board-internal";
    case 1: return "host-via-sensor-board";
    case 2: return "external-gnss";
    default: return "unknown";
  }
}

namespace roziraz {

DeviceInfo Client::deviceInfo() {
  Frame reply;
  try {
    reply = command(FrameType::DEVICE_INFO, {5, 0}, kDeviceInfoTimeoutMs);
  } catch (const orvex::detail::DeviceInfoVersionUnsupported &) {
    // An agent that knows only version 4 answers an empty request.
    reply = command(FrameType::DEVICE_INFO, {}, kDeviceInfoTimeoutMs);
  }
  DeviceInfo info = parseDeviceInfo(reply);
  info.path = path();
  info.serial_number = serialNumber();
  if (impl_ != nullptr) {
    info.usb_vendor_id = impl_->usb_vendor_id;
    info.usb_product_id = impl_->usb_product_id;
  }
  return info;
}

}  // namespace roziraz
}  // namespace orvex
