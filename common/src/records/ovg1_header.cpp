// Layout of the OVG1 header: one walk serves both directions.
#include "orvex/records/ovg1_header.hpp"

#include "item_header_io.hpp"

namespace orvex::records {
namespace {

// Describes two nested layouts, with v2 choosing whether the walk goes on past the shared 64 bytes
// into the 16-byte extension that holds the header CRC.
constexpr auto walk = [](auto &io, auto &r, bool v2) {
  item_header::walk_frame_head(io, r, r.raw_bytes, r.raw_crc, r.reserved39);
  io.u32(48, r.payload_crc);
  io.u32(52, r.block_samples);
  io.u32(56, r.payload_bytes);
  io.u32(60, r.reserved60);
  if (!v2) return;
  io.u32(64, r.trigger_tag);
  io.u32(68, r.reserved68);
  io.u32(72, r.reserved72);
  io.u32(76, r.header_crc);
};

}  // namespace

uint32_t ovg1_header_crc(const uint8_t in[Ovg1Header::kSizeV2]) {
  // Stops before the CRC field, so the stored value cannot influence the result; the input must be
  // in the longer layout.
  return crc32(in, Ovg1Header::kCrcOffsetV2);
}

void encode(const Ovg1Header &r, uint8_t *out) { item_header::write_versioned(r, out, walk); }

void decode(const uint8_t *in, size_t length, Ovg1Header *out) {
  item_header::read_versioned(in, length, out, walk);
}

}  // namespace orvex::records
