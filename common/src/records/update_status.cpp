// Layouts of the update engines' status replies: one walk per record serves
// both directions.
#include "orvex/records/update_status.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Translates four independent status records to and from fixed offsets, each through its own walk
// template. The encode and decode overloads pick the walk by record type, wrapping the buffer in a
// writer of kSize bytes or a reader bounded by the given length. No checksum is involved.
template <class Io, class R>
void walk_upgrade(Io &io, R &r) {
  io.u16(0, r.code);
  io.u16(2, r.phase);
  io.u32(4, r.received);
  io.u32(8, r.total);
  io.text(12, r.message);
}

template <class Io, class R>
void walk_board(Io &io, R &r) {
  io.u16(0, r.code);
  io.u16(2, r.phase);
  io.u32(4, r.received);
  io.u32(8, r.total);
  // The first four fields sit where walk_upgrade puts them; this extra counter pushes the message
  // from 12 to 16, so the two replies are not interchangeable.
  io.u32(12, r.transferred);
  io.text(16, r.message);
}

template <class Io, class R>
void walk_full(Io &io, R &r) {
  io.u8(0, r.supported);
  // Offsets leave gaps: no field covers byte 1, nor bytes 5 to 7 after state.
  io.u16(2, r.size);
  io.u8(4, r.state);
  io.text(8, r.sha256);
}

template <class Io, class R>
void walk_maintenance(Io &io, R &r) {
  io.u16(0, r.version);
  io.u16(2, r.size);
  io.u16(4, r.code);
  io.u16(6, r.state);
  io.u64(8, r.task);
  io.u32(16, r.staged);
  io.u32(20, r.total);
  io.u32(24, r.transferred);
  io.u32(28, r.device_version);
  io.u32(32, r.target_version);
  // target_version ends at byte 36, so bytes 36 to 39 belong to no field and the message starts at
  // 40.
  io.text(40, r.message);
}

}  // namespace

// The array bound in the parameter is not enforced by the language; the caller must supply kSize
// writable bytes.
void encode(const UpgradeStatus &r, uint8_t out[UpgradeStatus::kSize]) {
  RecordWriter w(out, UpgradeStatus::kSize);
  walk_upgrade(w, r);
}
void decode(const uint8_t *in, size_t length, UpgradeStatus *out) {
  RecordReader rd(in, length);
  walk_upgrade(rd, *out);
}

void encode(const BoardUpgradeStatus &r, uint8_t out[BoardUpgradeStatus::kSize]) {
  RecordWriter w(out, BoardUpgradeStatus::kSize);
  walk_board(w, r);
}
void decode(const uint8_t *in, size_t length, BoardUpgradeStatus *out) {
  RecordReader rd(in, length);
  walk_board(rd, *out);
}

void encode(const FullUpdateStatus &r, uint8_t out[FullUpdateStatus::kSize]) {
  RecordWriter w(out, FullUpdateStatus::kSize);
  walk_full(w, r);
}
void decode(const uint8_t *in, size_t length, FullUpdateStatus *out) {
  RecordReader rd(in, length);
  walk_full(rd, *out);
}

void encode(const MaintenanceStatus &r, uint8_t out[MaintenanceStatus::kSize]) {
  RecordWriter w(out, MaintenanceStatus::kSize);
  walk_maintenance(w, r);
}
void decode(const uint8_t *in, size_t length, MaintenanceStatus *out) {
  RecordReader rd(in, length);
  walk_maintenance(rd, *out);
}

}  // namespace orvex::records
