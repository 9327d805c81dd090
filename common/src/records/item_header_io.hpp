// What the camera item headers share. The first 48 bytes of the RAW12 item
// headers (OVG1, OVZ1) and of the thumbnail's (OTN1) are laid out alike; the
// RAW12 headers also grow alike, a second version adding words behind the
// first and ending with a CRC of the bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::records::item_header {

// Bytes 0..47. The headers name three fields apart: the byte count at 16,
// the CRC at 20 and the byte at 39.
template <class Io, class R, class U32, class U8>
void walk_frame_head(Io &io, R &r, U32 &bytes16, U32 &crc20, U8 &byte39) {
  io.text(0, r.magic);
  io.u8(4, r.version);
  io.u8(5, r.header_bytes);
  io.u8(6, r.bits);
  io.u8(7, r.bayer);
  io.u32(8, r.width);
  io.u32(12, r.height);
  io.u32(16, bytes16);
  io.u32(20, crc20);
  io.u32(24, r.source);
  io.u32(28, r.exposure_us);
  io.u32(32, r.analog_gain_x1024);
  io.u8(36, r.kind);
  io.u8(37, r.camera);
  io.u8(38, r.timing);
  io.u8(39, byte39);
  io.u64(40, r.trigger_value);
}

// A header H of two versions, H::kSizeV1 and H::kSizeV2 bytes, the second
// with its CRC at H::kCrcOffsetV2. The walk takes the cursor, the header and
// whether the version-2 words are there.
template <class H, class Walk>
void write_versioned(const H &r, uint8_t *out, Walk walk) {
  const bool v2 = r.version == 2;
  RecordWriter w(out, r.size());
  walk(w, r, v2);
  if (v2) le::store32(out + H::kCrcOffsetV2, crc32(out, H::kCrcOffsetV2));
}

// Reads the version first: the version-2 words only when it is 2 and the
// input reaches them.
template <class H, class Walk>
void read_versioned(const uint8_t *in, size_t length, H *out, Walk walk) {
  RecordReader rd(in, length);
  rd.u8(4, out->version);
  walk(rd, *out, out->version == 2 && length >= H::kSizeV2);
}

}  // namespace orvex::records::item_header
