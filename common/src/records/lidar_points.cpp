// Layouts of the LIDAR_POINTS payload: one walk per record serves both directions.
#include "orvex/records/lidar_points.hpp"

#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts the point payload's header and its two kinds of point record, each by a walk shared
// between encode and decode. The header comes in two lengths, so its walk is told whether the
// resolved timestamp is present. Points are handled one at a time, and stepping through a batch is
// left to the caller.
template <class Io, class H>
void walk_header(Io &io, H &h, bool resolved) {
  io.u16(0, h.version);
  io.u16(2, h.header_size);
  io.u8(4, h.model);
  io.u8(5, h.device_type);
  io.u8(6, h.time_type);
  io.u8(7, h.point_format);
  io.u32(8, h.handle);
  io.u32(12, h.batch_sequence);
  io.u32(16, h.point_count);
  io.u32(20, h.record_size);
  io.u64(24, h.raw_timestamp_ns);
  io.u16(32, h.time_interval);
  io.u8(34, h.timestamp_flags);
  // Bytes 35 to 39 are skipped, which starts this word at 40. When it is absent, decoding leaves
  // the field as it was.
  if (resolved) io.u64(40, h.resolved_timestamp_us);
}

template <class Io, class P>
void walk_livox(Io &io, P &p) {
  io.i32(0, p.x_mm);
  io.i32(4, p.y_mm);
  io.i32(8, p.z_mm);
  io.u8(12, p.reflectivity);
  io.u8(13, p.tag);
  io.u8(14, p.line);
  io.u8(15, p.source_flag);
}

// Bytes 0 to 13 match walk_livox; from 14 on the layouts part, with a 16-bit channel here in place
// of two single bytes.
template <class Io, class P>
void walk_xt32(Io &io, P &p) {
  io.i32(0, p.x_mm);
  io.i32(4, p.y_mm);
  io.i32(8, p.z_mm);
  io.u8(12, p.reflectivity);
  io.u8(13, p.tag);
  io.u16(14, p.channel);
  io.i32(16, p.time_offset_ns);
  io.u8(20, p.return_code);
  io.u8(21, p.channel_byte);
  io.u16(22, p.reserved);
}

}  // namespace

// The version picks the header length, so out must hold that many bytes.
void encode(const LidarPointsHeader &h, uint8_t *out) {
  const size_t size = lidar_points_header_size(h.version);
  RecordWriter w(out, size);
  walk_header(w, h, size == LidarPointsHeader::kSize);
}

void decode(const uint8_t *in, size_t length, LidarPointsHeader *out) {
  RecordReader rd(in, length);
  // The version has to be known before the walk, as it decides whether the word at 40 is read.
  // Starting from the value in out gives a fallback should the read leave the variable unchanged.
  uint16_t version = out->version;
  rd.u16(0, version);
  walk_header(rd, *out, version != LidarPointsHeader::kLivoxVersion);
}

void encode(const LivoxPointRecord &p, uint8_t out[LivoxPointRecord::kSize]) {
  RecordWriter w(out, LivoxPointRecord::kSize);
  walk_livox(w, p);
}

void decode(const uint8_t *in, size_t length, LivoxPointRecord *out) {
  RecordReader rd(in, length);
  walk_livox(rd, *out);
}

void encode(const Xt32PointRecord &p, uint8_t out[Xt32PointRecord::kSize]) {
  RecordWriter w(out, Xt32PointRecord::kSize);
  walk_xt32(w, p);
}

void decode(const uint8_t *in, size_t length, Xt32PointRecord *out) {
  RecordReader rd(in, length);
  walk_xt32(rd, *out);
}

}  // namespace orvex::records
