// OTN1 thumbnail build and validation; see profile_thumbnail.h.
#include "camera/profile_thumbnail.h"

#include <cerrno>
#include <cstring>

#include "camera/raw12_pack.h"
#include "orvex/records/otn1_header.hpp"
#include "orvex/records/ovg1_header.hpp"

namespace {

using orvex::records::Otn1Header;
using orvex::records::Ovg1Header;

// Timing 0 requires a zero trigger value and timing 4 a nonzero one; timing 3 takes either, and
// other timings are refused. Build and validate share this rule, so they cannot disagree on it.
bool association_ok(uint8_t timing, uint64_t trigger_value) {
  return (timing == 0 && trigger_value == 0) || timing == 3 || (timing == 4 && trigger_value != 0);
}

// Treats both buffers as half-open ranges, so adjacent ones pass: 10 bytes at 100 and a buffer at
// 110 do not overlap. A null or empty range never overlaps, which lets build pass an absent
// original straight in.
bool overlaps(const void *a, size_t an, const void *b, size_t bn) {
  if (a == nullptr || b == nullptr || an == 0 || bn == 0) return false;
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bn && pb < pa + an;
}

// An OVG1 item against the thumbnail header it is to travel in.
bool original_matches(const uint8_t *item, size_t length, const Otn1Header &t) {
  if (length < 65 || length > ORVEX_THUMBNAIL_MAX_ORIGINAL_BYTES) return false;
  Ovg1Header g;
  orvex::records::decode(item, length, &g);
  if (std::memcmp(g.magic.data(), "OVG1", 4) != 0) return false;
  const bool v1 = g.version == 1 && g.header_bytes == Ovg1Header::kSizeV1;
  const bool v2 =
      g.version == 2 && g.header_bytes == Ovg1Header::kSizeV2 && length > Ovg1Header::kSizeV2;
  if (!v1 && !v2) return false;
  if (g.bits != 12 || g.bayer != t.bayer || g.width != 5120 || g.height != 3072 ||
      g.raw_bytes != ORVEX_RAW12_PACKED_FRAME_BYTES)
    return false;
  // Bytes 24..38 (source, exposure, gain, kind, camera, association) as the
  // thumbnail's, and the trigger value.
  if (g.source != t.source || g.exposure_us != t.exposure_us ||
      g.analog_gain_x1024 != t.analog_gain_x1024 || g.kind != t.kind || g.camera != t.camera ||
      g.timing != t.timing || g.trigger_value != t.trigger_value)
    return false;
  if (g.reserved39 != 0 || g.block_samples != Ovg1Header::kBlockSamples || g.reserved60 != 0)
    return false;
  // The payload must fill the item exactly, with no trailing bytes. This also bounds the CRC read
  // at the end.
  if (g.payload_bytes != length - g.header_bytes) return false;
  if (v2) {
    if (g.reserved68 != 0 || g.reserved72 != 0 ||
        orvex::records::ovg1_header_crc(item) != g.header_crc)
      return false;
    // In version 2 the trigger tag is nonzero exactly when timing is 4. Timing 3, which
    // association_ok accepts, is therefore refused for a version 2 original.
    if (!((g.timing == 4 && g.trigger_tag != 0) || (g.timing == 0 && g.trigger_tag == 0)))
      return false;
  }
  return orvex_raw_crc32(item + g.header_bytes, g.payload_bytes) == g.payload_crc;
}

// Two samples share three bytes: the first two hold their high eight bits, the third the low
// nibbles, even sample in the low half. Bytes AB CD 21 (hex) give AB1 for even x and CD2 for odd
// x.
inline uint32_t sample_at(const uint8_t *row, uint32_t x) {
  const uint8_t *g = row + 3 * (x / 2);
  return (x & 1) == 0 ? static_cast<uint32_t>(g[0] << 4 | (g[2] & 0xF))
                      : static_cast<uint32_t>(g[1] << 4 | (g[2] >> 4));
}

}  // namespace

// Every check, including the frame CRC and the match of the original, comes before the first
// write, so a refused call leaves the output buffer untouched and a non-null `*out_length` at 0.
// Bad arguments give -EINVAL, contents that fail their checks -EBADMSG.
int orvex_profile_thumbnail_build(const orvex_raw_chunk *desc, const void *packed_frame,
                                  size_t frame_bytes, const void *original, size_t original_bytes,
                                  void *output, size_t capacity, size_t *out_length) {
  if (out_length == nullptr) return -EINVAL;
  *out_length = 0;
  if (desc == nullptr || packed_frame == nullptr || output == nullptr) return -EINVAL;
  const orvex_raw_chunk &d = *desc;
  if (d.kind != 2 || d.source_bits != 12 || d.stored_bits != 12 || d.width != 5120 ||
      d.height != 3072 || d.camera > 3 || d.bayer > 3 ||
      d.total != ORVEX_RAW12_PACKED_FRAME_BYTES || !association_ok(d.timing, d.trigger_value))
    return -EINVAL;
  if (frame_bytes != ORVEX_RAW12_PACKED_FRAME_BYTES) return -EINVAL;
  const bool with_original = original != nullptr;
  // A null original must have length 0. A non-null one of length 0 passes here but is refused
  // later by original_matches as too short.
  if ((!with_original && original_bytes != 0) ||
      (with_original && original_bytes > ORVEX_THUMBNAIL_MAX_ORIGINAL_BYTES))
    return -EINVAL;
  // The original's length is already bounded here, so a huge value cannot wrap the sum.
  if (capacity < ORVEX_THUMBNAIL_ITEM_BYTES + original_bytes) return -EINVAL;
  const size_t item_bytes = ORVEX_THUMBNAIL_ITEM_BYTES + original_bytes;
  // The thumbnail is written while the frame is still being read, and memcpy needs separate
  // ranges.
  if (overlaps(output, item_bytes, packed_frame, frame_bytes) ||
      overlaps(output, item_bytes, original, original_bytes))
    return -EINVAL;
  if (orvex_raw_crc32(packed_frame, frame_bytes) != d.chunk_crc) return -EBADMSG;

  Otn1Header h;
  h.bayer = d.bayer;
  h.source = d.source;
  h.exposure_us = d.exposure_us;
  h.analog_gain_x1024 = d.analog_gain_x1024;
  h.kind = d.kind;
  h.camera = d.camera;
  h.timing = d.timing;
  h.trigger_value = d.trigger_value;
  h.original_present = with_original ? 1 : 0;
  h.original_bytes = static_cast<uint32_t>(original_bytes);
  if (with_original && !original_matches(static_cast<const uint8_t *>(original), original_bytes, h))
    return -EBADMSG;

  auto *out = static_cast<uint8_t *>(output);
  uint8_t *thumb = out + Otn1Header::kSize;
  const auto *frame = static_cast<const uint8_t *>(packed_frame);
  for (uint32_t y = 0; y < Otn1Header::kHeight; ++y) {
    // One thumbnail row comes from the first two rows of each group of eight: y = 1 reads frame
    // rows 8 and 9.
    const uint8_t *r0 = frame + static_cast<size_t>(8 * y) * ORVEX_RAW12_PACKED_ROW_BYTES;
    const uint8_t *r1 = r0 + ORVEX_RAW12_PACKED_ROW_BYTES;
    uint8_t *t = thumb + static_cast<size_t>(y) * Otn1Header::kWidth;
    for (uint32_t x = 0; x < Otn1Header::kWidth; ++x) {
      // The 2x2 block at the corner of each 8x8 area covers one whole Bayer cell, whatever the
      // pattern's phase.
      const uint32_t sum = sample_at(r0, 8 * x) + sample_at(r0, 8 * x + 1) + sample_at(r1, 8 * x) +
                           sample_at(r1, 8 * x + 1);
      // Dividing by 64 averages four samples and drops 12 bits to 8. Four full samples sum to
      // 16380, which gives 255, so the cast loses nothing.
      t[x] = static_cast<uint8_t>(sum >> 6);
    }
  }
  h.thumbnail_crc = orvex_raw_crc32(thumb, Otn1Header::kThumbnailBytes);
  if (with_original) {
    std::memcpy(out + ORVEX_THUMBNAIL_ITEM_BYTES, original, original_bytes);
    h.original_crc = orvex_raw_crc32(original, original_bytes);
  }
  // The header is encoded last because it carries the CRCs computed above.
  orvex::records::encode(h, out);
  *out_length = item_bytes;
  return 0;
}

// Any failure, a null item included, returns -EBADMSG.
int orvex_profile_thumbnail_validate(const void *item, size_t item_bytes) {
  // The minimum length is tested first, since the subtraction would wrap on a shorter item.
  if (item == nullptr || item_bytes < ORVEX_THUMBNAIL_ITEM_BYTES ||
      item_bytes - ORVEX_THUMBNAIL_ITEM_BYTES > ORVEX_THUMBNAIL_MAX_ORIGINAL_BYTES)
    return -EBADMSG;
  const auto *b = static_cast<const uint8_t *>(item);
  Otn1Header h;
  orvex::records::decode(b, Otn1Header::kSize, &h);
  if (std::memcmp(h.magic.data(), "OTN1", 4) != 0 || h.version != 1 ||
      h.header_bytes != Otn1Header::kSize || h.bits != 8 || h.bayer > 3 ||
      h.width != Otn1Header::kWidth || h.height != Otn1Header::kHeight ||
      h.thumbnail_bytes != Otn1Header::kThumbnailBytes || h.kind != 2 || h.camera > 3 ||
      !association_ok(h.timing, h.trigger_value) || h.original_present > 1 || h.reserved != 0)
    return -EBADMSG;
  if (orvex::records::otn1_header_crc(b) != h.header_crc) return -EBADMSG;
  if (orvex_raw_crc32(b + Otn1Header::kSize, Otn1Header::kThumbnailBytes) != h.thumbnail_crc)
    return -EBADMSG;
  const size_t original_bytes = item_bytes - ORVEX_THUMBNAIL_ITEM_BYTES;
  // The header's length and presence flag must both agree with the bytes that actually follow the
  // thumbnail.
  if (h.original_bytes != original_bytes || (h.original_present == 1) != (original_bytes > 0))
    return -EBADMSG;
  if (original_bytes == 0) return h.original_crc == 0 ? 0 : -EBADMSG;
  const uint8_t *original = b + ORVEX_THUMBNAIL_ITEM_BYTES;
  if (!original_matches(original, original_bytes, h)) return -EBADMSG;
  // Unlike the payload CRC checked in original_matches, this one also covers the original's own
  // header, which for version 1 has no CRC check there.
  return orvex_raw_crc32(original, original_bytes) == h.original_crc ? 0 : -EBADMSG;
}
