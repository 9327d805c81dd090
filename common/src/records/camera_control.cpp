// Layouts of the row/gain camera control messages: one walk per record
// serves both directions.
#include "orvex/records/camera_control.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts the camera control messages between structs and fixed byte layouts. Each encode puts a
// RecordWriter over the output and each decode a RecordReader over the input, then both hand it to
// the same walk, which pairs fields with byte offsets. Because the record type is a template
// parameter, the record is const while encoding and writable while decoding. Row/gain entries
// repeat inside larger messages, so their walks also take a base offset.
template <class Io, class E>
void walk_config(Io &io, size_t at, E &e) {
  io.u16(at + 0, e.min_rows);
  io.u16(at + 2, e.max_rows);
  io.u16(at + 4, e.rows);
  io.u16(at + 6, e.min_gain);
  io.u16(at + 8, e.max_gain);
  io.u16(at + 10, e.gain);
  io.u16(at + 12, e.target);
  io.u16(at + 14, e.tolerance);
  io.u16(at + 16, e.flags);
  io.u16(at + 18, e.reserved);
}

// The entry count comes from the container, not from a field in the message. Entries are kSize
// apart, and walk_config fills bytes 0 to 19 of each, so a smaller kSize would make neighbours
// overlap.
template <class Io, class A>
void walk_configs(Io &io, size_t at, A &configs) {
  for (size_t i = 0; i < configs.size(); ++i)
    walk_config(io, at + RowGainConfigEntry::kSize * i, configs[i]);
}

template <class Io, class E>
void walk_live(Io &io, size_t at, E &e) {
  io.u32(at + 0, e.source_frame_id);
  io.u16(at + 4, e.rows);
  io.u16(at + 6, e.gain);
  io.u64(at + 8, e.frame_monotonic_us);
  io.u64(at + 16, e.config_revision);
  io.u32(at + 24, e.flags);
  io.u32(at + 28, e.reserved);
}

// Version, size and reserved are carried as they stand: the caller sets them before encoding and
// judges them after decoding.
template <class Io, class R>
void walk_get(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.reserved);
}

template <class Io, class R>
void walk_set(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.reserved);
  io.u64(8, r.epoch);
  io.u64(16, r.revision);
  walk_configs(io, 24, r.configs);
}

template <class Io, class R>
void walk_status(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.status_flags);
  io.u64(8, r.capture_epoch);
  io.u64(16, r.config_revision);
  io.u32(24, r.control_context);
  io.i32(28, r.control_error);
  io.u64(32, r.agent_snapshot_monotonic_us);
  io.u64(40, r.reserved);
  // Bytes 48 to 127 have room for four 20-byte entries; a fifth would run into the first live
  // entry at 128.
  walk_configs(io, 48, r.configs);
  // Live entries take 32 bytes, so with that stride camera 1 starts at 128 + 32 = 160.
  for (size_t i = 0; i < r.cameras.size(); ++i)
    walk_live(io, 128 + RowGainLiveEntry::kSize * i, r.cameras[i]);
}

template <class Io, class R>
void walk_idle(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u32(4, r.marker);
  io.u64(8, r.capture_epoch);
  io.u64(16, r.staged_revision);
  io.u64(24, r.reserved);
  walk_configs(io, 32, r.configs);
}

}  // namespace

// The bound on out is not enforced, since an array parameter is a pointer in C++; the caller must
// supply kSize bytes.
void encode(const CameraControlGetRequest &r, uint8_t out[CameraControlGetRequest::kSize]) {
  RecordWriter w(out, CameraControlGetRequest::kSize);
  walk_get(w, r);
}

void decode(const uint8_t *in, size_t length, CameraControlGetRequest *out) {
  RecordReader rd(in, length);
  walk_get(rd, *out);
}

void encode(const CameraControlSetRequest &r, uint8_t out[CameraControlSetRequest::kSize]) {
  RecordWriter w(out, CameraControlSetRequest::kSize);
  walk_set(w, r);
}

void decode(const uint8_t *in, size_t length, CameraControlSetRequest *out) {
  RecordReader rd(in, length);
  walk_set(rd, *out);
}

void encode(const CameraControlResponse &r, uint8_t out[CameraControlResponse::kSize]) {
  RecordWriter w(out, CameraControlResponse::kSize);
  walk_status(w, r);
}

void decode(const uint8_t *in, size_t length, CameraControlResponse *out) {
  RecordReader rd(in, length);
  walk_status(rd, *out);
}

void encode(const CameraControlIdleResponse &r, uint8_t out[CameraControlIdleResponse::kSize]) {
  RecordWriter w(out, CameraControlIdleResponse::kSize);
  walk_idle(w, r);
}

void decode(const uint8_t *in, size_t length, CameraControlIdleResponse *out) {
  RecordReader rd(in, length);
  walk_idle(rd, *out);
}

}  // namespace orvex::records
