// The carrier's RAW12-mode input: the OVC3/OVC4 chunk header decoder and the
// per-camera frame assembler, fed whole carrier frames as the capture device
// hands them over.
//
// Input: up to 64 records, each one carrier frame. A record starts with a
// flags byte: bit 0 a full-size carrier frame (else the short one), bit 1 an
// OVC4 header (else OVC3), bit 2 the header CRC left as the input gives it
// (else made right), bit 3 the chunk CRC likewise, bit 4 the header's bytes
// taken whole from the input (else built from the fields that follow), bit 5
// width, height and total from the input (else the kind's geometry). Then
// the fields: camera, kind, source and stored bits, bayer, timing, flags,
// source, offset, bytes, trigger value, trigger tag, exposure, gain, header
// CRC, chunk CRC (or the 80 header bytes). A chunk's data is a pattern of its
// camera, source frame and position, so an assembled frame can be checked
// byte for byte.
//
// Invariants: the decoder accepts only headers within its rules and what it
// accepts encodes back to the same bytes; the assembler answers with its
// documented codes, counts each completed frame once, and a completed frame
// is whole: its length the announced total, its CRC that of its bytes, and
// every byte the one its chunks carried at that place.
#include <cerrno>
#include <cstring>
#include <vector>

#include "camera/raw_chunk.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "orvex/records/raw_chunk_header.hpp"

namespace {

using orvex::records::RawChunkHeader;

// A carrier frame of either size, and a ramp from which chunk data is copied:
// the byte at frame position j of (camera, source) is (j + base) & 0xFF.
std::vector<uint8_t> &carrier() {
  static std::vector<uint8_t> buffer(ORVEX_RAW_CARRIER_FULL_BYTES);
  return buffer;
}
const std::vector<uint8_t> &ramp() {
  static const std::vector<uint8_t> r = [] {
    std::vector<uint8_t> v(ORVEX_RAW_FRAME_MAX_BYTES + 256);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i);
    return v;
  }();
  return r;
}
uint8_t base_of(uint32_t camera, uint32_t source) { return static_cast<uint8_t>(camera * 31 + source * 13); }

RawChunkHeader header_of(const orvex_raw_chunk &c) {
  RawChunkHeader h;
  h.magic = {'O', 'V', 'C', static_cast<char>(c.header_version == 4 ? '4' : '3')};
  h.version = c.header_version;
  h.header_bytes = static_cast<uint16_t>(c.header_version == 4 ? 80 : 64);
  h.sequence = c.sequence;
  h.source = c.source;
  h.offset = c.offset;
  h.bytes = c.bytes;
  h.total = c.total;
  h.width = c.width;
  h.height = c.height;
  h.camera = c.camera;
  h.kind = c.kind;
  h.source_bits = c.source_bits;
  h.stored_bits = c.stored_bits;
  h.bayer = c.bayer;
  h.timing = c.timing;
  h.flags = c.flags;
  h.trigger_value = c.trigger_value;
  h.exposure_us = c.exposure_us;
  h.analog_gain_x1024 = c.analog_gain_x1024;
  h.chunk_crc = c.chunk_crc;
  h.trigger_tag = c.trigger_tag;
  return h;
}

void check_decoded(const uint8_t *trailer, const orvex_raw_chunk &c) {
  FUZZ_CHECK(c.header_version == 3 || c.header_version == 4);
  FUZZ_CHECK(c.camera <= 3 && (c.kind == 1 || c.kind == 2));
  FUZZ_CHECK(c.total >= 1 && c.total <= ORVEX_RAW_FRAME_MAX_BYTES &&
             c.total == static_cast<uint64_t>(c.width) * c.height * c.stored_bits / 8);
  FUZZ_CHECK(c.bytes >= 1 && c.bytes <= ORVEX_RAW_CHUNK_MAX_BYTES && c.offset < c.total &&
             c.total - c.offset >= c.bytes && c.offset % 8 == 0 && c.bytes % 8 == 0);
  FUZZ_CHECK(c.header_version == 4 || c.trigger_tag == 0);
  uint8_t again[RawChunkHeader::kSizeV4] = {};
  const RawChunkHeader h = header_of(c);
  orvex::records::encode(h, again);
  FUZZ_CHECK(std::memcmp(again, trailer, h.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  orvex_fuzz::Cursor in(data, size);
  std::vector<uint8_t> &frame = carrier();
  orvex_raw_assembler a;
  orvex_raw_assembler_init(&a);
  uint64_t completed = 0;
  for (int record = 0; record < 64 && in.left() > 0; ++record) {
    const uint8_t flags = in.byte();
    const size_t length = (flags & 1u) != 0 ? ORVEX_RAW_CARRIER_FULL_BYTES : ORVEX_RAW_CARRIER_SHORT_BYTES;
    const size_t room = length - ORVEX_RAW_TRAILER_BYTES;
    uint8_t *trailer = frame.data() + room;
    std::memset(trailer, 0, ORVEX_RAW_TRAILER_BYTES);
    RawChunkHeader h;
    if ((flags & 16u) != 0) {
      const uint8_t *raw = nullptr;
      const size_t n = in.take(RawChunkHeader::kSizeV4, &raw);
      std::memcpy(trailer, raw, n);
      orvex::records::decode(trailer, RawChunkHeader::kSizeV4, &h);
    } else {
      const bool v4 = (flags & 2u) != 0;
      h.magic = {'O', 'V', 'C', v4 ? '4' : '3'};
      h.version = v4 ? 4 : 3;
      h.header_bytes = v4 ? 80 : 64;
      h.camera = in.byte();
      h.kind = in.byte();
      h.source_bits = in.byte();
      h.stored_bits = in.byte();
      h.bayer = in.byte();
      h.timing = in.byte();
      h.flags = static_cast<uint16_t>(in.byte() | in.byte() << 8);
      h.sequence = static_cast<uint32_t>(record);
      h.source = in.u32();
      h.offset = in.u32();
      h.bytes = in.u32();
      h.trigger_value = in.u32() | static_cast<uint64_t>(in.u32()) << 32;
      h.trigger_tag = in.u32();
      h.exposure_us = in.u32();
      h.analog_gain_x1024 = in.u32();
      if ((flags & 32u) != 0) {
        h.width = static_cast<uint16_t>(in.byte() | in.byte() << 8);
        h.height = static_cast<uint16_t>(in.byte() | in.byte() << 8);
        h.total = in.u32();
      } else {
        h.width = h.kind == 1 ? 1280 : 5120;
        h.height = h.kind == 1 ? 1024 : 3072;
        h.total = static_cast<uint32_t>(static_cast<uint64_t>(h.width) * h.height * h.stored_bits / 8);
      }
      h.header_crc = in.u32();
      h.chunk_crc = in.u32();
    }
    // The chunk's data, as far as the frame has room for it.
    const uint32_t camera = h.camera;
    const size_t fill = h.bytes < room ? h.bytes : room;
    if (h.offset <= ORVEX_RAW_FRAME_MAX_BYTES) {
      std::memcpy(frame.data(), ramp().data() + ((h.offset + base_of(camera, h.source)) & 0xFFu), fill);
    } else {
      std::memset(frame.data(), 0, fill);
    }
    if ((flags & 8u) == 0 && (flags & 16u) == 0) h.chunk_crc = orvex_raw_crc32(frame.data(), fill);
    if ((flags & 16u) == 0) orvex::records::encode(h, trailer);
    if ((flags & 4u) == 0) {
      const size_t hs = h.version == 4 ? RawChunkHeader::kSizeV4 : RawChunkHeader::kSizeV3;
      const size_t at = h.version == 4 ? RawChunkHeader::kCrcOffsetV4 : RawChunkHeader::kCrcOffsetV3;
      orvex::le::store32(trailer + at, orvex::records::raw_chunk_header_crc(trailer, hs));
    }

    // The decoder alone, with every amount of the trailer.
    orvex_raw_chunk decoded{};
    const int d = orvex_raw_chunk_decode_sized(trailer, ORVEX_RAW_TRAILER_BYTES, &decoded);
    FUZZ_CHECK(d == 0 || d == -EBADMSG || d == -EPROTO || d == -EOPNOTSUPP);
    if (d == 0) {
      check_decoded(trailer, decoded);
      orvex_raw_chunk shorter{};
      const size_t hs = decoded.header_version == 4 ? RawChunkHeader::kSizeV4 : RawChunkHeader::kSizeV3;
      FUZZ_CHECK(orvex_raw_chunk_decode_sized(trailer, hs - 1, &shorter) == -EMSGSIZE);
      FUZZ_CHECK(orvex_raw_chunk_decode_sized(trailer, hs, &shorter) == 0 &&
                 std::memcmp(&shorter, &decoded, sizeof shorter) == 0);
    }

    // The assembler.
    orvex_raw_chunk out{};
    const uint8_t *assembled = nullptr;
    const int rc = orvex_raw_assembler_feed(&a, frame.data(), length, &out, &assembled);
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == -EMSGSIZE || rc == -EBADMSG || rc == -EPROTO ||
               rc == -EOPNOTSUPP || rc == -EILSEQ || rc == -ENOMEM);
    if (rc >= 0) FUZZ_CHECK(d == 0);
    if (rc == 1) {
      ++completed;
      FUZZ_CHECK(assembled != nullptr && out.bytes == out.total && out.offset == 0);
      FUZZ_CHECK(out.camera == decoded.camera && out.source == decoded.source);
      FUZZ_CHECK(out.chunk_crc == orvex_raw_crc32(assembled, out.total));
      FUZZ_CHECK(std::memcmp(assembled, ramp().data() + base_of(out.camera, out.source), out.total) == 0);
    }
    uint64_t sum = 0;
    for (uint64_t n : a.completed) sum += n;
    FUZZ_CHECK(sum == completed);
  }
  orvex_raw_assembler_destroy(&a);
  return 0;
}
