// Layout of the OVZ1 header: one walk serves both directions.
#include "orvex/records/ovz1_header.hpp"

#include "item_header_io.hpp"

namespace orvex::records {
namespace {

// Serialises a header whose shorter layout ends with the shared frame head, while v2 appends bytes
// 48 to 63, the header CRC last.
constexpr auto walk = [](auto &io, auto &r, bool v2) {
  item_header::walk_frame_head(io, r, r.raw_bytes, r.raw_crc, r.reserved39);
  if (!v2) return;
  io.u32(48, r.trigger_tag);
  // Starts at 52, not a multiple of 8, so a plain struct overlay could misplace it.
  io.u64(52, r.reserved52);
  io.u32(60, r.header_crc);
};

}  // namespace

uint32_t ovz1_header_crc(const uint8_t in[Ovz1Header::kSizeV2]) {
  return crc32(in, Ovz1Header::kCrcOffsetV2);
}

void encode(const Ovz1Header &r, uint8_t *out) { item_header::write_versioned(r, out, walk); }

void decode(const uint8_t *in, size_t length, Ovz1Header *out) {
  item_header::read_versioned(in, length, out, walk);
}

}  // namespace orvex::records
