// Layout of the OVJ1 header: one walk serves both directions.
#include "orvex/records/ovj1_header.hpp"

#include "orvex/common/crc.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts the fixed-offset header between record and bytes, with encode sealing the result and
// decode handing header_crc back uncompared. A caller that wants the check runs ovj1_header_crc
// over the same input bytes.
constexpr auto walk = [](auto &io, auto &r) {
  io.text(0, r.magic);
  io.u8(4, r.version);
  io.u8(5, r.header_bytes);
  io.u16(6, r.reserved6);
  io.u32(8, r.width);
  io.u32(12, r.height);
  io.u32(16, r.source);
  io.u32(20, r.exposure_us);
  io.u32(24, r.analog_gain_x1024);
  io.u8(28, r.camera);
  io.u8(29, r.kind);
  io.u8(30, r.timing);
  io.u8(31, r.reserved31);
  io.u64(32, r.trigger_value);
  io.u32(40, r.jpeg_crc);
  io.u32(44, r.jpeg_bytes);
  io.u32(48, r.header_crc);
};

}  // namespace

uint32_t ovj1_header_crc(const uint8_t in[Ovj1Header::kSize]) {
  return crc32(in, Ovj1Header::kCrcOffset);
}

void encode(const Ovj1Header &r, uint8_t out[Ovj1Header::kSize]) {
  write_record(r, out, walk);
  // The walk has already put r.header_crc here; the computed value overwrites it, so callers need
  // not fill that field before encoding.
  le::store32(out + Ovj1Header::kCrcOffset, ovj1_header_crc(out));
}

void decode(const uint8_t *in, size_t length, Ovj1Header *out) {
  read_record(in, length, out, walk);
}

}  // namespace orvex::records
