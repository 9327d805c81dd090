// RAW chunk decoding and frame assembly; see raw_chunk.h.
#include "camera/raw_chunk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "camera/raw12_pack.h"
#include "orvex/common/crc.hpp"
#include "orvex/records/raw_chunk_header.hpp"

namespace {

using orvex::records::RawChunkHeader;

// Samples per conversion step of the 16-bit CRC: 4 KiB of 16-bit data, a
// piece that stays in the first-level cache between the unpacking and the
// CRC (larger pieces measured slower).
constexpr size_t kU16CrcGroups = 1024;

// The buffer and its capacity stay, so the camera's next frame reuses the allocation.
void slot_reset(orvex_raw_assembler_slot *s) {
  s->received = 0;
  s->in_progress = false;
  std::memset(&s->frame, 0, sizeof s->frame);
}

// `received` doubles as the only offset accepted next, so chunks must arrive in order, without
// gaps or repeats: after 0x500000 stored bytes the next chunk must start at 0x500000. `sequence`,
// `bytes` and `chunk_crc` are not compared and may differ between chunks; `camera` has already
// picked the slot.
bool continues(const orvex_raw_chunk &f, const orvex_raw_chunk &c, uint32_t received) {
  return c.offset == received && c.source == f.source && c.total == f.total && c.width == f.width &&
         c.height == f.height && c.kind == f.kind && c.source_bits == f.source_bits &&
         c.stored_bits == f.stored_bits && c.bayer == f.bayer && c.timing == f.timing &&
         c.flags == f.flags && c.trigger_value == f.trigger_value &&
         c.exposure_us == f.exposure_us && c.analog_gain_x1024 == f.analog_gain_x1024 &&
         c.header_version == f.header_version && c.trigger_tag == f.trigger_tag;
}

}  // namespace

uint32_t orvex_raw_crc32(const void *data, size_t length) { return orvex::crc32(data, length); }

// Works through blocks of up to 3072 packed bytes, each widened to 4096 bytes on the stack and
// added to a running CRC. Empty input skips the loop and yields 0.
int orvex_raw12_u16_crc32(const void *packed, size_t length, uint32_t *out) {
  if (out == nullptr || (packed == nullptr && length != 0) || length % 3 != 0) return -EINVAL;
  const auto *p = static_cast<const uint8_t *>(packed);
  alignas(64) uint8_t wide[kU16CrcGroups * 4];
  uint32_t crc = 0;
  size_t left = length;
  while (left > 0) {
    const size_t n = left < kU16CrcGroups * 3 ? left : kU16CrcGroups * 3;
    // Cannot fail here: both `length` and the block size are multiples of 3, and `wide` holds 1024
    // groups of four bytes.
    orvex_raw12_unpack(p, n, wide, sizeof wide);
    crc = orvex::crc32_update(crc, wide, n / 3 * 4);
    p += n;
    left -= n;
  }
  *out = crc;
  return 0;
}

int orvex_raw_chunk_decode_sized(const void *header, size_t available, orvex_raw_chunk *out) {
  if (header == nullptr || out == nullptr) return -EINVAL;
  if (available < 8) return -EMSGSIZE;
  const auto *b = static_cast<const uint8_t *>(header);
  RawChunkHeader h;
  // The first 8 bytes are enough to tell magic, version and header size, which together decide how
  // much more may be read.
  orvex::records::decode(b, 8, &h);
  size_t size = 0;
  if (std::memcmp(h.magic.data(), "OVC3", 4) == 0 && h.version == 3 &&
      h.header_bytes == RawChunkHeader::kSizeV3)
    size = RawChunkHeader::kSizeV3;
  else if (std::memcmp(h.magic.data(), "OVC4", 4) == 0 && h.version == 4 &&
           h.header_bytes == RawChunkHeader::kSizeV4)
    size = RawChunkHeader::kSizeV4;
  else
    return -EBADMSG;
  if (available < size) return -EMSGSIZE;
  orvex::records::decode(b, size, &h);
  // Checked before the field rules, so a damaged header reports -EBADMSG and -EPROTO is left for
  // intact headers with bad values.
  if (orvex::records::raw_chunk_header_crc(b, size) != h.header_crc) return -EBADMSG;

  const bool v4 = h.version == 4;
  if (v4) {
    if (h.word60 != 0 || h.reserved68 != 0 || h.reserved72 != 0 || h.source == 0) return -EPROTO;
    // Kind 1 is known but not allowed in version 4, hence a different error from an unknown kind.
    if (h.kind != 2) return h.kind == 1 ? -EPROTO : -EOPNOTSUPP;
    if (h.source_bits != 12 || h.stored_bits != 12) return -EPROTO;
    // Together with the next check this leaves version 4 two forms: timing 4 with a non-zero tag,
    // or timing 0 with a zero tag.
    if (h.timing != 0 && (h.timing != 4 || h.trigger_tag == 0)) return -EPROTO;
    if (h.timing == 0 && h.trigger_tag != 0) return -EPROTO;
  }
  if (h.timing == 0 && h.trigger_value != 0) return -EPROTO;
  if (h.timing == 4 && h.trigger_value == 0) return -EPROTO;
  if (h.camera > 3) return -EPROTO;
  if (h.stored_bits != 8 && h.stored_bits != 12 && h.stored_bits != 16) return -EPROTO;
  // Widened to 64 bits because the header's width and height are still unchecked and their product
  // with the bits could wrap. For 5120x3072 at 12 bits it gives 23592960, which is 0x1680000.
  const uint64_t expect_total = static_cast<uint64_t>(h.width) * h.height * h.stored_bits / 8;
  if (h.total < 1 || h.total > ORVEX_RAW_FRAME_MAX_BYTES || h.total != expect_total) return -EPROTO;
  if (h.bytes < 1 || h.bytes > ORVEX_RAW_CHUNK_MAX_BYTES) return -EPROTO;
  // Testing the offset first keeps the subtraction from wrapping; offset + bytes could overflow 32
  // bits. The assembler's copy relies on this bound.
  if (h.offset >= h.total || h.total - h.offset < h.bytes) return -EPROTO;
  if (h.offset % 8 != 0 || h.bytes % 8 != 0) return -EPROTO;
  if (h.flags != 0 && h.flags != 4) return -EPROTO;
  if (h.kind == 1) {
    if (h.width != 1280 || h.height != 1024 || h.source_bits != 8 || h.stored_bits != 8 ||
        h.bayer != 1 || (h.timing != 1 && h.timing != 3))
      return -EPROTO;
  } else if (h.kind == 2) {
    const bool bits_ok = (h.source_bits == 8 && h.stored_bits == 8) ||
                         (h.source_bits == 12 && (h.stored_bits == 12 || h.stored_bits == 16));
    if (h.width != 5120 || h.height != 3072 || !bits_ok || h.bayer != 0 ||
        (h.timing != 0 && h.timing != 2 && h.timing != 3 && h.timing != 4))
      return -EPROTO;
  } else {
    return -EOPNOTSUPP;
  }

  // Filled in a local and copied at the end, so `*out` is untouched on every error.
  orvex_raw_chunk c{};
  c.sequence = h.sequence;
  c.source = h.source;
  c.offset = h.offset;
  c.bytes = h.bytes;
  c.total = h.total;
  c.width = h.width;
  c.height = h.height;
  c.camera = h.camera;
  c.kind = h.kind;
  c.source_bits = h.source_bits;
  c.stored_bits = h.stored_bits;
  c.bayer = h.bayer;
  c.timing = h.timing;
  c.flags = h.flags;
  c.trigger_value = h.trigger_value;
  c.exposure_us = h.exposure_us;
  c.analog_gain_x1024 = h.analog_gain_x1024;
  c.chunk_crc = h.chunk_crc;
  c.trigger_tag = v4 ? h.trigger_tag : 0;
  c.header_version = h.version;
  *out = c;
  return 0;
}

int orvex_raw_chunk_decode(const void *header, orvex_raw_chunk *out) {
  return orvex_raw_chunk_decode_sized(header, RawChunkHeader::kSizeV3, out);
}

// Must run before any other assembler call: reserve and destroy hand the slot pointers to realloc
// and free, which accept null but not garbage. On an assembler already in use it would lose the
// buffers; destroy releases them.
void orvex_raw_assembler_init(orvex_raw_assembler *a) {
  if (a != nullptr) std::memset(a, 0, sizeof *a);
}

// Clearing after the frees leaves the same state as init, so a second destroy does no harm and the
// assembler can be fed again.
void orvex_raw_assembler_destroy(orvex_raw_assembler *a) {
  if (a == nullptr) return;
  for (auto &s : a->slot) std::free(s.buffer);
  std::memset(a, 0, sizeof *a);
}

// Only ever grows. Growing may move the buffer, which invalidates a frame pointer handed out
// earlier for this camera; if realloc fails, the old buffer and capacity remain in use.
int orvex_raw_assembler_reserve(orvex_raw_assembler *a, unsigned camera, size_t bytes) {
  if (a == nullptr || camera > 3) return -EINVAL;
  orvex_raw_assembler_slot &s = a->slot[camera];
  if (s.capacity >= bytes) return 0;
  void *grown = std::realloc(s.buffer, bytes);
  if (grown == nullptr) return -ENOMEM;
  s.buffer = static_cast<uint8_t *>(grown);
  s.capacity = bytes;
  return 0;
}

int orvex_raw_assembler_feed(orvex_raw_assembler *a, const void *carrier_frame, size_t length,
                             orvex_raw_chunk *out, const uint8_t **frame) {
  if (a == nullptr || carrier_frame == nullptr || out == nullptr || frame == nullptr)
    return -EINVAL;
  if (length != ORVEX_RAW_CARRIER_SHORT_BYTES && length != ORVEX_RAW_CARRIER_FULL_BYTES) {
    ++a->decode_failures;
    return -EMSGSIZE;
  }
  const auto *data = static_cast<const uint8_t *>(carrier_frame);
  // The header sits at the start of the last 2560 bytes. A full carrier frame leaves 0x500A00 -
  // 0xA00 = 0x500000 bytes, exactly the largest chunk; a short one leaves 0x167600.
  const size_t room = length - ORVEX_RAW_TRAILER_BYTES;
  orvex_raw_chunk c;
  const int rc = orvex_raw_chunk_decode_sized(data + room, ORVEX_RAW_TRAILER_BYTES, &c);
  // Without a valid header the camera is unknown, so no slot is touched. If the lost chunk
  // belonged to a frame in progress, that camera's next chunk exposes the gap.
  if (rc != 0) {
    ++a->decode_failures;
    return rc;
  }
  if (c.bytes > room) {
    ++a->decode_failures;
    return -EMSGSIZE;
  }
  orvex_raw_assembler_slot &s = a->slot[c.camera];
  // The header passed its own CRC, so the camera is known and only its frame is given up. Its
  // remaining chunks then return -EILSEQ until one with offset 0 arrives.
  if (orvex_raw_crc32(data, c.bytes) != c.chunk_crc) {
    ++a->chunk_crc_failures;
    if (s.in_progress) ++a->dropped[c.camera];
    slot_reset(&s);
    return -EBADMSG;
  }
  // Offset 0 starts a new frame even when the previous one is unfinished. The reset comes before
  // the allocation, so -ENOMEM leaves no half-started frame behind.
  if (c.offset == 0) {
    if (s.in_progress) ++a->dropped[c.camera];
    slot_reset(&s);
    if (s.capacity < c.total) {
      const int grown = orvex_raw_assembler_reserve(a, c.camera, c.total);
      if (grown != 0) return grown;
    }
    s.frame = c;
    s.in_progress = true;
  } else if (!s.in_progress) {
    // `dropped` is not raised, as no frame was in progress to lose.
    slot_reset(&s);
    return -EILSEQ;
  }
  if (!continues(s.frame, c, s.received)) {
    ++a->dropped[c.camera];
    slot_reset(&s);
    return -EILSEQ;
  }
  // Stays inside the buffer: the decoder bounds offset + bytes by `total`, continues() ties
  // `total` to the first chunk's, and the capacity was grown to at least that.
  std::memcpy(s.buffer + c.offset, data, c.bytes);
  s.received += c.bytes;
  // A packed 0x1680000-byte frame cut at the maximum size takes five chunks: four of 0x500000 and
  // one of 0x280000.
  if (s.received < s.frame.total) return 0;

  // The description comes from the first chunk, so `sequence` is that chunk's; only the length and
  // CRC are replaced by those of the whole frame.
  orvex_raw_chunk done = s.frame;
  done.bytes = s.received;
  done.chunk_crc = orvex_raw_crc32(s.buffer, s.received);
  *out = done;
  *frame = s.buffer;
  // The buffer is left as it is, since the caller now reads the frame from it.
  s.in_progress = false;
  s.received = 0;
  ++a->completed[c.camera];
  return 1;
}
