// Layouts of the small device replies: one walk per record serves both
// directions.
#include "orvex/records/device_replies.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Lays out four small replies, each with its own walk that its encode runs with a RecordWriter and
// its decode with a RecordReader. Offsets are absolute within the record, so the order of the
// calls does not define the layout; the numbers do. Moving a field therefore means changing its
// offset, and that changes both directions together.
template <class Io, class R>
void walk_imu(Io &io, R &r) {
  io.u8(0, r.active);
  io.u8(1, r.sensor_count);
  io.u16(2, r.rate_hz);
  io.u32(4, r.sample_size);
  io.u32(8, r.options);
}

template <class Io, class R>
void walk_config(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.field_mask);
  io.u32(8, r.camera_fps);
  io.u32(12, r.imu_rate_hz);
  io.u32(16, r.generation);
  io.u32(20, r.persisted);
  io.u32(24, r.mjpeg_quality);
  io.u32(28, r.gnss_uart_baud);
}

// The three 32-bit words end at byte 16, which puts the 64-bit dropped_bytes on a multiple of
// eight without a gap.
template <class Io, class R>
void walk_rover(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.enabled);
  io.u32(8, r.queued_bytes);
  io.u32(12, r.event_capacity);
  io.u64(16, r.dropped_bytes);
}

template <class Io, class R>
void walk_hello(Io &io, R &r) {
  io.u16(0, r.protocol_version);
  io.u16(2, r.header_size);
  io.u32(4, r.max_payload);
  io.text(8, r.agent_name);
  io.text(40, r.agent_version);
  io.u32(56, r.pid);
  // pid ends at byte 60, and bytes 60 to 63 are skipped so that this 64-bit value starts on a
  // multiple of eight. The walk names no field for them.
  io.u64(64, r.agent_start_us);
  io.u16(72, r.update_status);
  // Bytes 74 and 75 are likewise left out after the 16-bit update_status. The text here has 92 -
  // 76 = 16 bytes before the next one begins.
  io.text(76, r.update_version);
  io.text(92, r.sensor_board_version);
}

}  // namespace

void encode(const ImuStatus &r, uint8_t out[ImuStatus::kSize]) {
  RecordWriter w(out, ImuStatus::kSize);
  walk_imu(w, r);
}
void decode(const uint8_t *in, size_t length, ImuStatus *out) {
  RecordReader rd(in, length);
  walk_imu(rd, *out);
}

void encode(const DeviceConfig &r, uint8_t out[DeviceConfig::kSize]) {
  RecordWriter w(out, DeviceConfig::kSize);
  walk_config(w, r);
}
void decode(const uint8_t *in, size_t length, DeviceConfig *out) {
  RecordReader rd(in, length);
  walk_config(rd, *out);
}

void encode(const RoverRtcmStatus &r, uint8_t out[RoverRtcmStatus::kSize]) {
  RecordWriter w(out, RoverRtcmStatus::kSize);
  walk_rover(w, r);
}
void decode(const uint8_t *in, size_t length, RoverRtcmStatus *out) {
  RecordReader rd(in, length);
  walk_rover(rd, *out);
}

void encode(const HelloResponse &r, uint8_t out[HelloResponse::kSize]) {
  RecordWriter w(out, HelloResponse::kSize);
  walk_hello(w, r);
}
void decode(const uint8_t *in, size_t length, HelloResponse *out) {
  RecordReader rd(in, length);
  walk_hello(rd, *out);
}

}  // namespace orvex::records
