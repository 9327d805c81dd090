// DEVICE_INFO_RESPONSE: one walk serves both directions.
#include "orvex/records/device_info.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Maps the device information record to and from its byte layout, with encode and decode passing
// the same walk to write_record and read_record. The walk is a generic lambda because a function
// template could not be passed as an argument without first fixing its types. A field added here
// is carried in both directions at once.
constexpr auto walk = [](auto &io, auto &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.flags);
  io.u8(8, r.usb_speed);
  io.u8(9, r.imu_count);
  io.u8(10, r.camera_count);
  io.u8(11, r.imu_present_mask);
  io.u8(12, r.imu_receiving_mask);
  io.u8(13, r.imu_time_synced_mask);
  io.u8(14, r.imu_init_error_mask);
  io.u8(15, r.camera_present_mask);
  io.u8(16, r.camera_streaming_mask);
  io.u8(17, r.imu_init_error_reason[0]);
  io.u8(18, r.imu_init_error_reason[1]);
  io.u8(19, r.board_error_code);
  io.u16(20, r.imu_rate_hz);
  io.u16(22, r.camera_fps);
  io.i32(24, r.wifi_error_code);
  io.u32(28, r.board_error_flags);
  // The text calls give no width, so each field must fit the gap to the next offset: serial has 65
  // - 32 = 33 bytes, wifi_error 254 - 194 = 60.
  io.text(32, r.serial);
  io.text(65, r.wifi_interface);
  io.text(81, r.wifi_serial);
  io.text(114, r.wifi_address);
  io.text(130, r.error_text);
  io.text(194, r.wifi_error);
  io.u8(254, r.time_sync_source);
  io.u8(255, r.product);
};

}  // namespace

void encode(const DeviceInfoRecord &r, uint8_t out[DeviceInfoRecord::kSize]) {
  write_record(r, out, walk);
}

void decode(const uint8_t *in, size_t length, DeviceInfoRecord *out) {
  read_record(in, length, out, walk);
}

}  // namespace orvex::records
