// Layout of the OTN1 header: one walk serves both directions.
#include "orvex/records/otn1_header.hpp"

#include "orvex/common/crc.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

template <class Io, class R>
void walk(Io &io, R &r) {
  io.text(0, r.magic);
  io.u8(4, r.version);
  io.u8(5, r.header_bytes);
  io.u8(6, r.bits);
  io.u8(7, r.bayer);
  io.u32(8, r.width);
  io.u32(12, r.height);
  io.u32(16, r.thumbnail_bytes);
  io.u32(20, r.thumbnail_crc);
  io.u32(24, r.source);
  io.u32(28, r.exposure_us);
  io.u32(32, r.analog_gain_x1024);
  io.u8(36, r.kind);
  io.u8(37, r.camera);
  io.u8(38, r.timing);
  io.u8(39, r.original_present);
  io.u64(40, r.trigger_value);
  io.u32(48, r.original_bytes);
  io.u32(52, r.original_crc);
  io.u32(56, r.reserved);
  io.u32(60, r.header_crc);
}

}  // namespace

uint32_t otn1_header_crc(const uint8_t in[Otn1Header::kSize]) {
  return crc32(in, Otn1Header::kCrcOffset);
}

void encode(const Otn1Header &r, uint8_t out[Otn1Header::kSize]) {
  RecordWriter w(out, Otn1Header::kSize);
  walk(w, r);
  le::store32(out + Otn1Header::kCrcOffset, otn1_header_crc(out));
}

void decode(const uint8_t *in, size_t length, Otn1Header *out) {
  RecordReader rd(in, length);
  walk(rd, *out);
}

}  // namespace orvex::records
