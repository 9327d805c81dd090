// Camera item decoders of the web programs; see camera_items.hpp.
#include "capture_control/camera_items.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "orvex/records/ovj1_header.hpp"
#include "server/http_error.hpp"

// The packer is also built for x86-64-v3, chosen at load time: its SSE2 code
// then comes out VEX-encoded, which keeps it at full speed when wider vector
// code run before it has left the registers' upper halves in use; built for
// plain SSE2 it ran several times slower in the full decode.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ORVEX_PACK12_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ORVEX_PACK12_CLONES
#endif

namespace orvex::capture {
namespace {

using records::Ovg1Header;

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

const char *faultText(rice::Fault f) {
  switch (f) {
    case rice::Fault::kTruncatedBlock: return "truncated RAW12 block";
    case rice::Fault::kBadMode: return "invalid RAW12 block mode";
    case rice::Fault::kTruncatedRiceHeader: return "truncated Rice header";
    case rice::Fault::kBadBlockSize: return "invalid RAW12 block size";
    case rice::Fault::kBadSeed: return "invalid RAW12 seed";
    case rice::Fault::kTruncatedBits: return "truncated RAW12 bits";
    case rice::Fault::kQuotientOverflow: return "Rice quotient overflow";
    case rice::Fault::kResidualOverflow: return "RAW12 residual overflow";
    case rice::Fault::kPadding: return "noncanonical RAW12 padding";
    case rice::Fault::kNone: break;
  }
  return "noncanonical RAW12 padding";
}

// Packs `n` 16-bit samples (n a multiple of 16) into the packed 12-bit
// layout, 3 bytes per pair: P0 >> 4, P1 >> 4, (P1 & 0xF) << 4 | (P0 & 0xF),
// only the low 12 bits of each sample counting.
ORVEX_PACK12_CLONES void pack12(const uint16_t *__restrict s, size_t n, uint8_t *__restrict o) {
#if defined(__SSE2__)
  // A pair read as one 32-bit lane x = P0 | P1 << 16 becomes the 24-bit
  // value (P0 >> 4 & 0xFF) | (P1 >> 4 & 0xFF) << 8 | (P0 & 0xF) << 16 |
  // (P1 & 0xF) << 20: each 16-bit half's two parts weighted by pmaddwd.
  // Two such values per 64-bit half are then joined into six bytes, stored
  // by eight-byte stores that the next store (or the next pair of samples)
  // overwrites past their six.
  const __m128i high8 = _mm_set1_epi16(0xFF), low4 = _mm_set1_epi16(0xF);
  const __m128i by_high = _mm_set1_epi32(256 << 16 | 1), by_low = _mm_set1_epi32(16 << 16 | 1);
  const __m128i lane0 = _mm_set1_epi64x(0xFFFFFFFF);
  const auto six = [&](__m128i x, uint8_t *to) {
    const __m128i hi = _mm_madd_epi16(_mm_and_si128(_mm_srli_epi16(x, 4), high8), by_high);
    const __m128i lo = _mm_madd_epi16(_mm_and_si128(x, low4), by_low);
    const __m128i v = _mm_or_si128(hi, _mm_slli_epi32(lo, 16));
    const __m128i u = _mm_or_si128(_mm_and_si128(v, lane0), _mm_srli_epi64(_mm_andnot_si128(lane0, v), 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to), u);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 6), _mm_unpackhi_epi64(u, u));
  };
  size_t i = 0;
  // The last 16 samples are packed below: their eight-byte stores would
  // pass the output's end.
  for (; i + 16 < n; i += 16, o += 24) {
    six(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)), o);
    six(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 8)), o + 12);
  }
  for (; i < n; i += 2, o += 3) {
    const uint32_t p0 = s[i], p1 = s[i + 1];
    o[0] = static_cast<uint8_t>(p0 >> 4);
    o[1] = static_cast<uint8_t>(p1 >> 4);
    o[2] = static_cast<uint8_t>((p1 & 15) << 4 | (p0 & 15));
  }
#elif defined(__ARM_NEON)
  // Even and odd samples apart, their three bytes interleaved by the store.
  const uint16x8_t low4 = vdupq_n_u16(0xF);
  for (size_t i = 0; i < n; i += 16, o += 24) {
    const uint16x8x2_t p = vld2q_u16(s + i);
    uint8x8x3_t b;
    b.val[0] = vshrn_n_u16(p.val[0], 4);
    b.val[1] = vshrn_n_u16(p.val[1], 4);
    b.val[2] = vmovn_u16(vorrq_u16(vshlq_n_u16(p.val[1], 4), vandq_u16(p.val[0], low4)));
    vst3_u8(o, b);
  }
#else
  for (size_t i = 0; i < n; i += 2, o += 3) {
    const uint32_t p0 = s[i], p1 = s[i + 1];
    o[0] = static_cast<uint8_t>(p0 >> 4);
    o[1] = static_cast<uint8_t>(p1 >> 4);
    o[2] = static_cast<uint8_t>((p1 & 15) << 4 | (p0 & 15));
  }
#endif
}

// The picture's description that a RAW12 container's header carries.
void copyRawMetadata(const Ovg1Header &h, Raw12Image &out) {
  out.width = h.width;
  out.height = h.height;
  out.frame_id = h.source;
  out.exposure_us = h.exposure_us;
  out.gain_x1024 = h.analog_gain_x1024;
  out.camera = h.camera;
  out.source_index = h.bayer;
  out.timing_mode = h.timing;
  out.timestamp_us = h.trigger_value;
}

}  // namespace

uint32_t rawCrc32(const uint8_t *data, size_t length) {
  return length == 0 ? 0 : orvex::crc32(data, length);
}

Raw12Image decodeRaw12Rice(const std::vector<uint8_t> &container) {
  return decodeRaw12Rice(container.data(), container.size());
}

Raw12Image decodeRaw12Rice(const uint8_t *c, size_t size) {
  Raw12Image out;
  decodeRaw12Rice(c, size, out);
  return out;
}

void decodeRaw12Rice(const uint8_t *c, size_t size, Raw12Image &out) {
  if (c == nullptr || size < Ovg1Header::kSizeV1 + 1 || size > kMaxRaw12Container)
    fail("invalid GPU RAW12 header");
  Ovg1Header h;
  records::decode(c, Ovg1Header::kSizeV1, &h);
  const Ovg1Header ref;
  if (h.magic != ref.magic || h.version != 1 || h.header_bytes != Ovg1Header::kSizeV1 ||
      h.bits != 12 || h.bayer > 3 || h.kind != 2 || h.camera > 3 || h.timing > 4 ||
      h.reserved39 != 0 || h.reserved60 != 0)
    fail("invalid GPU RAW12 header");
  if ((h.timing == 0 && h.trigger_value != 0) || (h.timing == 4 && h.trigger_value == 0))
    fail("invalid RAW12 timing association");
  const uint8_t *payload = c + Ovg1Header::kSizeV1;
  const size_t bytes = size - Ovg1Header::kSizeV1;
  if (h.width != ref.width || h.height != ref.height || h.raw_bytes != ref.raw_bytes ||
      h.block_samples != rice::kBlockSamples || h.payload_bytes != bytes ||
      rawCrc32(payload, bytes) != h.payload_crc)
    fail("invalid GPU RAW12 size or encoded CRC");

  // The blocks are decoded into samples, hashed as little-endian 16-bit
  // samples and packed straight into the result: no frame-sized work buffer.
  static_assert(std::endian::native == std::endian::little, "16-bit samples are hashed in memory order");
  out.pixels.resize(Raw12Image::kPackedBytes);
  uint8_t *o = out.pixels.data();
  // A few blocks at a time: the decoder works on several side by side.
  constexpr uint32_t kGroup = 32;
  static_assert(rice::kFrameBlocks % kGroup == 0, "whole groups");
  uint16_t s[kGroup * rice::kBlockSamples];
  uint32_t crc = 0;
  size_t pos = 0;
  for (uint32_t b = 0; b < rice::kFrameBlocks; b += kGroup) {
    size_t used = 0;
    uint32_t decoded = 0;
    const rice::Fault f = rice::decode_blocks_strict(payload + pos, bytes - pos, kGroup, s, &used, &decoded);
    if (f != rice::Fault::kNone) fail(faultText(f));
    pos += used;
    crc = orvex::crc32_update(crc, s, sizeof s);
    pack12(s, kGroup * rice::kBlockSamples, o);
    o += kGroup * rice::kBlockSamples / 2 * 3;
  }
  if (pos != bytes || crc != h.raw_crc) fail("RAW12 decoded CRC or length mismatch");

  copyRawMetadata(h, out);
}

}  // namespace orvex::capture

namespace orvexk7m {
namespace {

using orvex::capture::Raw12Image;
using orvex::capture::rawCrc32;
using orvex::records::Ovg1Header;
using orvex::records::Ovj1Header;
using orvex_web::web::HttpError;

[[noreturn]] void unavailable(const char *message) { throw HttpError(message, 503); }

}  // namespace

bool rawCamera(int product_kind, unsigned camera) {
  if (camera > 3 || (product_kind != 2 && product_kind != 3))
    throw HttpError("Unsupported profile product", 400);
  return product_kind == 2 || camera == 1 || camera == 2;
}

Raw12Image encodedRawMetadata(const std::vector<uint8_t> &container) {
  return encodedRawMetadata(container.data(), container.size());
}

Raw12Image encodedRawMetadata(const uint8_t *c, size_t size) {
  constexpr const char *kInvalid = "Invalid original RAW metadata";
  if (c == nullptr || size < Ovg1Header::kSizeV1 + 1 || size > kMaxOriginalRaw) unavailable(kInvalid);
  Ovg1Header h;
  orvex::records::decode(c, Ovg1Header::kSizeV1, &h);
  const Ovg1Header ref;
  if (h.magic != ref.magic || h.version != 1 || h.header_bytes != Ovg1Header::kSizeV1 ||
      h.bits != 12 || h.bayer > 3 || h.kind != 2 || h.camera > 3 ||
      (h.timing != 0 && h.timing != 3 && h.timing != 4) || h.reserved39 != 0 || h.reserved60 != 0 ||
      h.width != ref.width || h.height != ref.height || h.raw_bytes != ref.raw_bytes ||
      h.block_samples != Ovg1Header::kBlockSamples || h.payload_bytes != size - Ovg1Header::kSizeV1)
    unavailable(kInvalid);
  if (rawCrc32(c + Ovg1Header::kSizeV1, size - Ovg1Header::kSizeV1) != h.payload_crc)
    unavailable("Original encoded CRC failed");
  if ((h.timing == 0 && h.trigger_value != 0) || (h.timing == 4 && h.trigger_value == 0))
    unavailable("Invalid original RAW timing");
  Raw12Image out;
  orvex::capture::copyRawMetadata(h, out);
  return out;
}

Raw12Image decodeProfileJpeg(const std::vector<uint8_t> &item) {
  return decodeProfileJpeg(item.data(), item.size());
}

Raw12Image decodeProfileJpeg(const uint8_t *item, size_t size) {
  constexpr size_t kHeaderAt = 6;  // after SOI, the APP15 marker and its length
  static_assert(kHeaderAt == 2 + 2 + 2 && Ovj1Header::kSegmentBytes == 4 + Ovj1Header::kSize);
  constexpr size_t kRestAt = 2 + Ovj1Header::kSegmentBytes;  // 70
  if (item == nullptr || size < 72 || size > 0x1900000 || item[0] != 0xFF || item[1] != 0xD8 ||
      item[2] != 0xFF || item[3] != 0xEF || item[4] != (Ovj1Header::kSegmentLength >> 8) ||
      item[5] != (Ovj1Header::kSegmentLength & 0xFF))
    unavailable("Missing profile JPEG source metadata");
  const uint8_t *hp = item + kHeaderAt;
  Ovj1Header h;
  orvex::records::decode(hp, Ovj1Header::kSize, &h);
  const Ovj1Header ref;
  const size_t plainSize = size - Ovj1Header::kSegmentBytes;
  if (h.magic != ref.magic || h.version != 1 || h.header_bytes != Ovj1Header::kSize || h.reserved6 != 0 ||
      h.width != ref.width || h.height != ref.height || h.camera > 3 || h.kind != 1 || h.timing != 1 ||
      h.reserved31 != 0 || h.jpeg_bytes != plainSize || h.header_crc != orvex::records::ovj1_header_crc(hp))
    unavailable("Invalid JPEG source metadata");
  for (size_t i = Ovj1Header::kCrcOffset + 4; i < Ovj1Header::kSize; ++i)
    if (hp[i] != 0) unavailable("Unknown JPEG metadata version");

  // The plain JPEG: SOI, then the item from byte 70 on.
  std::vector<uint8_t> plain(plainSize);
  plain[0] = 0xFF;
  plain[1] = 0xD8;
  std::copy(item + kRestAt, item + size, plain.begin() + 2);
  if (plain[plainSize - 2] != 0xFF || plain[plainSize - 1] != 0xD9 ||
      rawCrc32(plain.data(), plain.size()) != h.jpeg_crc)
    unavailable("JPEG payload CRC mismatch");

  if (plainSize < 6) unavailable("JPEG geometry unavailable");
  bool geometry = false;
  size_t pos = 2;
  while (pos + 4 <= plainSize) {
    if (plain[pos] != 0xFF) unavailable("Invalid JPEG marker");
    const uint8_t marker = plain[pos + 1];
    if (marker == 0xDA || marker == 0xD9) break;
    const size_t length = size_t{plain[pos + 2]} << 8 | plain[pos + 3];
    if (length <= 1 || pos + 2 + length > plainSize) unavailable("Invalid JPEG segment length");
    if (marker >= 0xC0 && marker <= 0xC2) {
      const uint8_t *f = plain.data() + pos + 4;
      if (length <= 7 || f[0] != 8 || (size_t{f[1]} << 8 | f[2]) != 1024 || (size_t{f[3]} << 8 | f[4]) != 1280)
        unavailable("Wrong JPEG pixel geometry");
      geometry = true;
    }
    pos += length + 2;
  }
  if (!geometry) unavailable("JPEG geometry unavailable");
  Raw12Image out;
  out.width = 1280;
  out.height = 1024;
  out.frame_id = h.source;
  out.exposure_us = h.exposure_us;
  out.gain_x1024 = h.analog_gain_x1024;
  out.camera = h.camera;
  out.source_index = 0;
  out.timing_mode = h.timing;
  out.timestamp_us = h.trigger_value;
  return out;
}

}  // namespace orvexk7m
