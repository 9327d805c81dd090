// Layout of the OTN1 header: one walk serves both directions.
#include "orvex/records/otn1_header.hpp"

#include "item_header_io.hpp"

namespace orvex::records {
namespace {

// Encoding runs the walk with a writer and then seals the bytes with a CRC; decoding fills the
// record, header_crc included, and leaves any comparison with otn1_header_crc to the caller.
constexpr auto walk = [](auto &io, auto &r) {
  item_header::walk_frame_head(io, r, r.thumbnail_bytes, r.thumbnail_crc, r.original_present);
  io.u32(48, r.original_bytes);
  io.u32(52, r.original_crc);
  io.u32(56, r.reserved);
  io.u32(60, r.header_crc);
};

}  // namespace

uint32_t otn1_header_crc(const uint8_t in[Otn1Header::kSize]) {
  return crc32(in, Otn1Header::kCrcOffset);
}

void encode(const Otn1Header &r, uint8_t out[Otn1Header::kSize]) {
  write_record(r, out, walk);
  // Must follow write_record: the CRC covers bytes just written and replaces the caller's
  // header_crc.
  le::store32(out + Otn1Header::kCrcOffset, otn1_header_crc(out));
}

void decode(const uint8_t *in, size_t length, Otn1Header *out) {
  read_record(in, length, out, walk);
}

}  // namespace orvex::records
