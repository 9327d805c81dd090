// DEVICE_INFO: the request with its version fallback, the strict reply
// parser and the names of the coded fields.
#include <array>
#include <bit>
#include <string>
#include <stdexcept>

#include "client_impl.hpp"
#include "orvex/common/value_sets.hpp"
#include "orvex/detail/bytes.hpp"
#include "orvex/device_info.hpp"
#include "orvex/records/device_info.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex {

namespace {

constexpr uint32_t kDeviceInfoTimeoutMs = 3000;
constexpr uint32_t kKnownFlags = records::DeviceInfoRecord::kKnownFlags;  // bits 0..10
constexpr uint32_t kKnownErrorFlags = records::DeviceInfoRecord::kKnownErrorFlags;

// Lets each check in the parser be a single statement; every refusal there is a std::runtime_error
// that differs only in its text.
[[noreturn]] void fail(const char *text) { throw std::runtime_error(text); }

// The text of a fixed-width field up to its first zero byte.
template <size_t N>
std::string text_of(const std::array<char, N> &field) {
  return std::string(field.data(), records::text_length(field));
}

}  // namespace

// Turns the fixed-size record into a DeviceInfo in two stages: each coded field is first checked
// for its own range, then the fields are checked against one another. Nothing is returned unless
// both pass. Path, serial_number and USB ids are not in the record; Client::deviceInfo adds them.
DeviceInfo parseDeviceInfo(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::DEVICE_INFO_RESPONSE || p.size() != records::DeviceInfoRecord::kSize)
    fail("not a DeviceInfo response");
  records::DeviceInfoRecord r;
  records::decode(p.data(), p.size(), &r);
  // Versions 4 and 5 share one size, so the size cannot tell them apart; the version field must.
  const uint16_t version = r.version;
  if ((version != 4 && version != 5) || r.size != records::DeviceInfoRecord::kSize)
    fail("unsupported DeviceInfo payload");
  const uint32_t flags = r.flags;
  const uint8_t model = r.product;
  // Unknown flag bits are refused, not ignored. The product byte has a meaning only in version 5,
  // where 0 to 3 are allowed; in version 4 it must be 0.
  if ((flags & ~kKnownFlags) != 0 || (version == 4 && model != 0) || (version == 5 && model > 3))
    fail("invalid DeviceInfo flags or reserved bytes");
  if (r.time_sync_source > 2) fail("invalid sensor-board time sync source");
  if (r.board_error_code > 11) fail("invalid sensor-board error code");
  const uint32_t error_flags = r.board_error_flags;
  if ((error_flags & ~kKnownErrorFlags) != 0) fail("invalid sensor-board error flags");
  // Code and flags must agree on whether there is an error: code 3 with no flag set is refused,
  // and so is a flag with code 0.
  if ((error_flags == 0) != (r.board_error_code == 0)) fail("inconsistent sensor-board error status");
  if (r.usb_speed > 5) fail("invalid DeviceInfo USB speed");

  DeviceInfo info;
  info.version = version;
  info.device_model = version == 5 ? model : 0;
  info.usb_link_speed = static_cast<UsbLinkSpeed>(r.usb_speed);
  info.usb3 = (flags & records::DeviceInfoRecord::kFlagSuperSpeed) != 0;
  info.sensor_board_online = (flags & records::DeviceInfoRecord::kFlagBoardOnline) != 0;
  info.time_synced = (flags & records::DeviceInfoRecord::kFlagBoardTimeSynced) != 0;
  info.time_sync_source = static_cast<SensorBoardTimeSyncSource>(r.time_sync_source);
  info.imu_count = r.imu_count;
  info.camera_count = r.camera_count;
  info.imu_present_mask = r.imu_present_mask;
  info.imu_receiving_mask = r.imu_receiving_mask;
  info.imu_time_synced_mask = r.imu_time_synced_mask;
  info.imu_init_error_mask = r.imu_init_error_mask;
  info.camera_present_mask = r.camera_present_mask;
  info.camera_streaming_mask = r.camera_streaming_mask;
  info.sensor_board_error_code = static_cast<SensorBoardErrorCode>(r.board_error_code);
  info.sensor_board_error_flags = error_flags;
  // Tested before the casts below, so the enum never holds a reason above 5.
  if (r.imu_init_error_reason[0] > 5 || r.imu_init_error_reason[1] > 5)
    fail("invalid IMU initialization error reason");
  info.imu_init_error_reason[0] = static_cast<ImuInitErrorReason>(r.imu_init_error_reason[0]);
  info.imu_init_error_reason[1] = static_cast<ImuInitErrorReason>(r.imu_init_error_reason[1]);
  info.imu_rate_hz = r.imu_rate_hz;
  info.camera_fps = r.camera_fps;
  info.serial = text_of(r.serial);
  info.wifi_present = (flags & (1u << 6)) != 0;
  info.wifi_enabled = (flags & (1u << 7)) != 0;
  info.wifi_ap_running = (flags & (1u << 8)) != 0;
  info.wifi_dhcp_running = (flags & (1u << 9)) != 0;
  info.wifi_persisted = (flags & (1u << 10)) != 0;
  info.wifi_error_code = r.wifi_error_code;
  info.wifi_interface = text_of(r.wifi_interface);
  info.wifi_ssid = text_of(r.wifi_serial);
  info.wifi_address = text_of(r.wifi_address);
  info.error_text = text_of(r.error_text);
  info.wifi_error = text_of(r.wifi_error);

  // Masks below 4 mean two IMUs, below 16 four cameras, and each count must equal the bits set:
  // camera_present_mask 11 (binary 1011) needs camera_count 3. The USB 3 flag must be set for
  // speeds 4 and 5 and clear below. A time source other than 0 needs time_synced, which in turn
  // needs the board online.
  const bool consistent =
      info.imu_present_mask < 4 && info.imu_receiving_mask < 4 && info.imu_time_synced_mask < 4 &&
      info.imu_init_error_mask < 4 && info.camera_present_mask < 16 &&
      info.camera_streaming_mask < 16 &&
      info.imu_count == std::popcount(info.imu_present_mask) &&
      info.camera_count == std::popcount(info.camera_present_mask) &&
      info.usb3 == (r.usb_speed > 3) && (info.time_synced || r.time_sync_source == 0) &&
      (!info.time_synced || info.sensor_board_online) && info.imu_rate_hz == values::kImuRateHz &&
      detail::cameraFpsSupported(info.camera_fps);
  if (!consistent) fail("inconsistent DeviceInfo payload");
  // Each IMU must have a reason exactly when its error bit is set: mask 2 requires reason 0 for
  // the first and a non-zero reason for the second.
  for (int i = 0; i < 2; ++i) {
    const bool failed = (info.imu_init_error_mask & (1u << i)) != 0;
    if (failed != (r.imu_init_error_reason[i] != 0)) fail("inconsistent IMU initialization error reason");
  }
  return info;
}

// Returns a string literal, which the caller must not free. Switching on the raw number lets a
// value outside the enum end in the default branch.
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

// Covers codes 0 to 11, the same range parseDeviceInfo accepts; "unknown" is left for values built
// elsewhere.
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

// Source 0 is the board's own clock, the only source the parser allows while time_synced is false.
const char *sensorBoardTimeSyncSourceName(SensorBoardTimeSyncSource source) {
  switch (static_cast<uint8_t>(source)) {
    case 0: return "sensor-board-internal";
    case 1: return "host-via-sensor-board";
    case 2: return "external-gnss";
    default: return "unknown";
  }
}

namespace roziraz {

// Asks for version 5 first and falls back once. Only DeviceInfoVersionUnsupported leads to the
// second request; a different exception from the first passes straight to the caller. Each attempt
// is given its own 3000 ms.
DeviceInfo Client::deviceInfo() {
  Frame reply;
  try {
    reply = command(FrameType::DEVICE_INFO, {5, 0}, kDeviceInfoTimeoutMs);
  } catch (const orvex::detail::DeviceInfoVersionUnsupported &) {
    // An agent that knows only version 4 answers an empty request.
    reply = command(FrameType::DEVICE_INFO, {}, kDeviceInfoTimeoutMs);
  }
  // Both requests end in the same parser, which goes by the version in the reply, not by the one
  // asked for.
  DeviceInfo info = parseDeviceInfo(reply);
  info.path = path();
  // Comes from the client, whereas info.serial was read from the reply; the two are kept apart and
  // not compared.
  info.serial_number = serialNumber();
  // Without an impl_ the USB ids keep their default values.
  if (impl_ != nullptr) {
    info.usb_vendor_id = impl_->usb_vendor_id;
    info.usb_product_id = impl_->usb_product_id;
  }
  return info;
}

}  // namespace roziraz
}  // namespace orvex
