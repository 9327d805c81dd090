// Layout of the VYMT trailer: one walk serves both directions.
#include "orvex/records/vymt_trailer.hpp"

#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Writes and reads the trailer and seals it with a CRC over all its bytes, the CRC field counted
// as zero. Encode works on a copy, so the caller's record keeps its crc value. Decode returns the
// stored crc without comparing it.
template <class Io, class R>
void walk(Io &io, R &r) {
  io.text(0, r.magic);
  io.u16(4, r.version);
  io.u16(6, r.header_bytes);
  io.u32(8, r.frame_counter);
  io.u32(12, r.carrier_width_bytes);
  io.u32(16, r.image_height);
  io.u32(20, r.camera_count);
  io.u32(24, r.metadata_bytes);
  io.u64(28, r.trigger_time_ns);
  for (size_t i = 0; i < 4; ++i) io.u32(36 + 4 * i, r.exposure_us[i]);
  for (size_t i = 0; i < 4; ++i) io.u32(52 + 4 * i, r.analog_gain_x1024[i]);
  for (size_t i = 0; i < 4; ++i) io.u32(68 + 4 * i, r.digital_gain_x1024[i]);
  io.u32(84, r.crc);
}

}  // namespace

uint32_t vymt_trailer_crc(const uint8_t in[VymtTrailer::kSize]) {
  uint8_t copy[VymtTrailer::kSize];
  std::memcpy(copy, in, sizeof copy);
  // Zeroing a copy leaves the input intact and gives the same result before and after sealing, so
  // a receiver can compare it with the stored crc.
  std::memset(copy + VymtTrailer::kCrcOffset, 0, 4);
  return crc32(copy, sizeof copy);
}

void encode(const VymtTrailer &r, uint8_t out[VymtTrailer::kSize]) {
  VymtTrailer sealed = r;
  sealed.crc = 0;
  RecordWriter w(out, VymtTrailer::kSize);
  walk(w, sealed);
  le::store32(out + VymtTrailer::kCrcOffset, vymt_trailer_crc(out));
}

void decode(const uint8_t *in, size_t length, VymtTrailer *out) {
  RecordReader rd(in, length);
  walk(rd, *out);
}

}  // namespace orvex::records
