// Layout of the OVZ1 header: one walk serves both directions.
#include "orvex/records/ovz1_header.hpp"

#include "orvex/common/crc.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

template <class Io, class R>
void walk(Io &io, R &r, bool v2) {
  io.text(0, r.magic);
  io.u8(4, r.version);
  io.u8(5, r.header_bytes);
  io.u8(6, r.bits);
  io.u8(7, r.bayer);
  io.u32(8, r.width);
  io.u32(12, r.height);
  io.u32(16, r.raw_bytes);
  io.u32(20, r.raw_crc);
  io.u32(24, r.source);
  io.u32(28, r.exposure_us);
  io.u32(32, r.analog_gain_x1024);
  io.u8(36, r.kind);
  io.u8(37, r.camera);
  io.u8(38, r.timing);
  io.u8(39, r.reserved39);
  io.u64(40, r.trigger_value);
  if (!v2) return;
  io.u32(48, r.trigger_tag);
  io.u64(52, r.reserved52);
  io.u32(60, r.header_crc);
}

}  // namespace

uint32_t ovz1_header_crc(const uint8_t in[Ovz1Header::kSizeV2]) {
  return crc32(in, Ovz1Header::kCrcOffsetV2);
}

void encode(const Ovz1Header &r, uint8_t *out) {
  const bool v2 = r.version == 2;
  RecordWriter w(out, r.size());
  walk(w, r, v2);
  if (v2) le::store32(out + Ovz1Header::kCrcOffsetV2, ovz1_header_crc(out));
}

void decode(const uint8_t *in, size_t length, Ovz1Header *out) {
  RecordReader rd(in, length);
  rd.u8(4, out->version);
  walk(rd, *out, out->version == 2 && length >= Ovz1Header::kSizeV2);
}

}  // namespace orvex::records
