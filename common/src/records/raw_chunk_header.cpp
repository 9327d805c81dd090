// Layout of the OVC3/OVC4 chunk header: one walk serves both directions.
#include "orvex/records/raw_chunk_header.hpp"

#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::records {
namespace {

// Converts chunk headers whose version decides both the length and the place of the header CRC.
// Encode writes the fields with a zero CRC, then computes the checksum and stores it; decode reads
// the version first to pick the layout. The checksum spans the whole header with its own field
// taken as zero.
template <class Io, class R>
void walk(Io &io, R &r, bool v4) {
  io.text(0, r.magic);
  io.u16(4, r.version);
  io.u16(6, r.header_bytes);
  io.u32(8, r.sequence);
  io.u32(12, r.source);
  io.u32(16, r.offset);
  io.u32(20, r.bytes);
  io.u32(24, r.total);
  io.u16(28, r.width);
  io.u16(30, r.height);
  io.u8(32, r.camera);
  io.u8(33, r.kind);
  io.u8(34, r.source_bits);
  io.u8(35, r.stored_bits);
  io.u8(36, r.bayer);
  io.u8(37, r.timing);
  io.u16(38, r.flags);
  io.u64(40, r.trigger_value);
  io.u32(48, r.exposure_us);
  io.u32(52, r.analog_gain_x1024);
  io.u32(56, r.chunk_crc);
  if (!v4) {
    io.u32(60, r.header_crc);
    return;
  }
  // In v4 offset 60 holds word60 and the CRC moves to 76, so the two layouts must not be mixed.
  io.u32(60, r.word60);
  io.u32(64, r.trigger_tag);
  io.u32(68, r.reserved68);
  io.u32(72, r.reserved72);
  io.u32(76, r.header_crc);
}

}  // namespace

uint32_t raw_chunk_header_crc(const uint8_t *in, size_t size) {
  uint8_t copy[RawChunkHeader::kSizeV4];
  // Any size other than kSizeV4 counts as V3, which keeps n within copy; the caller must still
  // provide n readable bytes.
  const size_t n =
      size == RawChunkHeader::kSizeV4 ? RawChunkHeader::kSizeV4 : RawChunkHeader::kSizeV3;
  std::memcpy(copy, in, n);
  std::memset(copy + (n == RawChunkHeader::kSizeV4 ? RawChunkHeader::kCrcOffsetV4
                                                   : RawChunkHeader::kCrcOffsetV3),
              0, 4);
  return crc32(copy, n);
}

void encode(const RawChunkHeader &r, uint8_t *out) {
  const bool v4 = r.version == 4;
  const size_t n = r.size();
  RawChunkHeader sealed = r;
  sealed.header_crc = 0;
  RecordWriter w(out, n);
  walk(w, sealed, v4);
  le::store32(out + (v4 ? RawChunkHeader::kCrcOffsetV4 : RawChunkHeader::kCrcOffsetV3),
              raw_chunk_header_crc(out, n));
}

void decode(const uint8_t *in, size_t length, RawChunkHeader *out) {
  RecordReader rd(in, length);
  rd.u16(4, out->version);
  // A version 4 header shorter than kSizeV4 takes the V3 walk, so header_crc then comes from
  // offset 60.
  const bool v4 = out->version == 4 && length >= RawChunkHeader::kSizeV4;
  walk(rd, *out, v4);
}

}  // namespace orvex::records
