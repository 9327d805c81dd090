// Thumbnail envelopes, sampled RAW12 previews and preview bitmaps; see
// thumbnails.hpp.
#include "capture_control/thumbnails.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "orvex/common/le.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/otn1_header.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "server/http_error.hpp"

namespace orvex::thumbnail {

using records::Otn1Header;
using records::Ovg1Header;

uint32_t crc32(const uint8_t *data, size_t length) { return capture::rawCrc32(data, length); }

void require(bool condition, const char *message) {
  if (!condition) throw std::runtime_error(message);
}

// Checks run from the outside in: length, header fields, the header and thumbnail CRCs, then the
// optional original and last the trigger rule. A failing step throws, so an Envelope is returned
// only when all of them have passed.
Envelope parse(const uint8_t *e, size_t size, OriginalPermission permission) {
  static_assert(kEnvelopeBytes == Otn1Header::kItemBytes && kThumbnailBytes == Otn1Header::kThumbnailBytes);
  // This has to come before the decode: it guarantees a whole header and thumbnail to read, and
  // keeps the later subtraction of kEnvelopeBytes from wrapping.
  require(e != nullptr && size >= kEnvelopeBytes && size <= kMaxEnvelopeBytes,
          "Invalid thumbnail envelope length");
  Otn1Header h;
  records::decode(e, Otn1Header::kSize, &h);
  // A default-constructed header serves as the source of the expected magic, dimensions and
  // thumbnail length, so those values are not repeated here.
  const Otn1Header ref;
  require(h.magic == ref.magic && h.version == 1 && h.header_bytes == Otn1Header::kSize && h.bits == 8 &&
              h.bayer <= 3 && h.width == ref.width && h.height == ref.height &&
              h.thumbnail_bytes == ref.thumbnail_bytes && h.kind == 2 && h.camera <= 3 &&
              (h.timing == 0 || h.timing == 3 || h.timing == 4) && h.original_present <= 1 &&
              h.reserved == 0,
          "Invalid thumbnail identity/geometry");
  const uint8_t *thumb = e + Otn1Header::kSize;
  require(h.header_crc == records::otn1_header_crc(e) && h.thumbnail_crc == crc32(thumb, kThumbnailBytes),
          "Thumbnail CRC mismatch");
  const size_t originalSize = size - kEnvelopeBytes;
  // Three statements about the original must agree: its declared length, the presence flag and the
  // bytes actually left over. An envelope of exactly 245,824 bytes leaves 0, so both the flag and
  // original_bytes must be 0; with one byte more, the flag must be 1 and original_bytes 1.
  require(h.original_bytes == originalSize && (h.original_present == 1) == (originalSize != 0),
          "Invalid thumbnail recording boundary");
  const uint8_t *original = nullptr;
  if (originalSize == 0) {
    require(h.original_crc == 0, "Unexpected absent-original CRC");
  } else {
    // A caller that asked for previews only treats an attached original as an error; it is not
    // silently skipped.
    require(permission == OriginalPermission::OriginalsAllowed,
            "Unrequested original RAW in preview-only delivery");
    original = e + kEnvelopeBytes;
    Ovg1Header o;
    records::decode(original, Ovg1Header::kSizeV1, &o);
    const Ovg1Header oref;
    require(originalSize >= Ovg1Header::kSizeV1 + 1 && originalSize <= orvexk7m::kMaxOriginalRaw &&
                o.magic == oref.magic && o.version == 1 && o.header_bytes == Ovg1Header::kSizeV1 &&
                o.bits == 12 && o.bayer == h.bayer && o.width == oref.width && o.height == oref.height &&
                o.raw_bytes == oref.raw_bytes && o.source == h.source && o.exposure_us == h.exposure_us &&
                o.analog_gain_x1024 == h.analog_gain_x1024 && o.kind == h.kind && o.camera == h.camera &&
                o.timing == h.timing && o.reserved39 == 0 && o.trigger_value == h.trigger_value &&
                o.block_samples == Ovg1Header::kBlockSamples &&
                o.payload_bytes == originalSize - Ovg1Header::kSizeV1 && o.reserved60 == 0,
            "Original RAW does not match thumbnail metadata");
    // Two checksums cover the original: the envelope's spans the whole container including its
    // header, while the container's own spans just the payload behind that header.
    require(h.original_crc == crc32(original, originalSize) &&
                o.payload_crc == crc32(original + Ovg1Header::kSizeV1, originalSize - Ovg1Header::kSizeV1),
            "Original encoded CRC mismatch");
  }
  // Timing 0 must carry a zero trigger value and timing 4 a nonzero one. Timing 3 is accepted with
  // either.
  require(!((h.timing == 0 && h.trigger_value != 0) || (h.timing == 4 && h.trigger_value == 0)),
          "Invalid thumbnail trigger association");
  Envelope out;
  out.camera = h.camera;
  out.source_index = h.bayer;
  out.timing_mode = h.timing;
  out.frame_id = h.source;
  out.exposure_us = h.exposure_us;
  out.gain_x1024 = h.analog_gain_x1024;
  out.timestamp_us = h.trigger_value;
  // Both pointers refer into the caller's buffer, so that buffer must outlive the returned
  // Envelope.
  out.thumbnail = thumb;
  out.original = original;
  out.original_size = originalSize;
  out.valid = true;
  return out;
}

}  // namespace orvex::thumbnail

namespace orvexk7m {
namespace {

using orvex::capture::Raw12Image;
using orvex::records::Ovg1Header;
namespace rice = orvex::rice;
using orvex::thumbnail::kHeight;
using orvex::thumbnail::kWidth;

// The BMP's file and information headers and a grey palette.
std::vector<uint8_t> bitmap(const std::array<uint8_t, 256> &palette) {
  // Starting from zeros matters: fields not stored below, such as the compression type and the
  // fourth byte of each palette entry, must be 0. The size adds up as 54 header bytes + 256 * 4
  // palette bytes = 1078, plus 640 * 384 pixels = 246,838. Rows of 640 bytes are already a
  // multiple of four, so BMP row padding is not needed.
  std::vector<uint8_t> b(kPreviewBitmapBytes, 0);
  namespace le = orvex::le;
  b[0] = 'B';
  b[1] = 'M';
  le::store32(&b[2], static_cast<uint32_t>(kPreviewBitmapBytes));
  le::store32(&b[10], static_cast<uint32_t>(kPreviewPixelOffset));
  le::store32(&b[14], 40);
  le::store32(&b[18], static_cast<uint32_t>(kWidth));
  le::store32(&b[22], static_cast<uint32_t>(kHeight));  // positive: bottom-up rows
  le::store16(&b[26], 1);
  le::store16(&b[28], 8);
  le::store32(&b[34], static_cast<uint32_t>(kWidth * kHeight));
  le::store32(&b[46], 256);
  for (size_t i = 0; i < 256; ++i) {
    uint8_t *entry = &b[54 + 4 * i];
    entry[0] = entry[1] = entry[2] = palette[i];
  }
  return b;
}

std::array<uint8_t, 256> identityPalette() {
  std::array<uint8_t, 256> p{};
  for (size_t i = 0; i < 256; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// IEC 61966-2-1 encoding of the linear value i / 255.
std::array<uint8_t, 256> srgbPalette() {
  // The linear branch applies to i = 0 alone, since 1 / 255 is about 0.0039 and already above the
  // threshold. For example, i = 1 becomes 13 and i = 128 becomes 188.
  std::array<uint8_t, 256> p{};
  for (size_t i = 0; i < 256; ++i) {
    const double x = static_cast<double>(i) / 255.0;
    const double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    p[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
  }
  return p;
}

// kNone shares the fallback text after the switch, but decodePreview asks for a message only after
// a real fault.
const char *previewFault(rice::Fault f) {
  switch (f) {
    case rice::Fault::kTruncatedBlock: return "Truncated preview block";
    case rice::Fault::kBadMode: return "Invalid preview block mode";
    case rice::Fault::kTruncatedRiceHeader: return "Truncated Rice header";
    case rice::Fault::kBadBlockSize: return "Invalid preview block length";
    case rice::Fault::kBadSeed: return "Invalid preview seed";
    case rice::Fault::kTruncatedBits: return "Truncated preview bits";
    case rice::Fault::kQuotientOverflow: return "Preview Rice overflow";
    case rice::Fault::kResidualOverflow: return "Preview residual overflow";
    case rice::Fault::kPadding: return "Invalid preview padding";
    case rice::Fault::kNone: break;
  }
  return "Invalid preview padding";
}

}  // namespace

void previewRequire(bool condition, const char *message) {
  if (!condition) throw orvex_web::web::HttpError(message, 503);
}

RawPreview decodePreview(const std::vector<uint8_t> &container) {
  return decodePreview(container.data(), container.size());
}

// Blocks have variable length, so the start of each is known only once the one before it has been
// measured. The loop therefore visits every block of the frame, but decodes samples only in the
// rows the preview keeps.
RawPreview decodePreview(const uint8_t *c, size_t size) {
  previewRequire(c != nullptr && size >= Ovg1Header::kSizeV1 + 1 && size <= orvex::capture::kMaxRaw12Container,
                 "Invalid RAW12 preview header");
  Ovg1Header h;
  orvex::records::decode(c, Ovg1Header::kSizeV1, &h);
  const Ovg1Header ref;
  previewRequire(h.magic == ref.magic && h.version == 1 && h.header_bytes == Ovg1Header::kSizeV1 &&
                     h.bits == 12 && h.bayer <= 3 && h.kind == 2 && h.camera <= 3 && h.timing <= 3 &&
                     h.reserved39 == 0 && h.reserved60 == 0,
                 "Invalid RAW12 preview header");
  const uint8_t *payload = c + Ovg1Header::kSizeV1;
  const size_t bytes = size - Ovg1Header::kSizeV1;
  // The payload must fill the container exactly and match its CRC before any block is parsed. A
  // wrong geometry or block size is reported with this same CRC message.
  previewRequire(h.width == ref.width && h.height == ref.height && h.raw_bytes == ref.raw_bytes &&
                     h.block_samples == rice::kBlockSamples && h.payload_bytes == bytes &&
                     orvex::capture::rawCrc32(payload, bytes) == h.payload_crc,
                 "RAW12 encoded CRC mismatch");

  // Built once, on the first call, and reused by later ones.
  static const std::array<uint8_t, 256> kIdentity = identityPalette();
  RawPreview out;
  out.bitmap = bitmap(kIdentity);
  uint8_t *pixels = out.bitmap.data() + kPreviewPixelOffset;
  constexpr size_t kStep = Raw12Image::kWidth / kWidth;  // 8
  uint16_t samples[rice::kBlockSamples];
  size_t pos = 0;
  for (size_t b = 0; b < rice::kFrameBlocks; ++b) {
    const size_t first = b * rice::kBlockSamples;
    const size_t row = first / Raw12Image::kWidth, column = first % Raw12Image::kWidth;
    size_t used = 0;
    // Rows that are not a multiple of 8 go through the header check, which yields the block's
    // length in `used` without producing samples. Rows 0, 8, 16 and so on are decoded in full.
    const rice::Fault f = row % kStep != 0
                              ? rice::check_block_header(payload + pos, bytes - pos, &used)
                              : rice::decode_block_strict(payload + pos, bytes - pos, samples, &used);
    if (f != rice::Fault::kNone) previewRequire(false, previewFault(f));
    pos += used;
    if (row % kStep != 0) continue;
    // The bitmap is stored bottom-up, so sample row 16 becomes preview row 2 and lands in stored
    // row 384 - 1 - 2 = 381. Dividing the column by 8 gives the block's first pixel in that row.
    uint8_t *line = pixels + (kHeight - 1 - row / kStep) * kWidth + column / kStep;
    // Takes every eighth sample and drops its low four bits, so 4095 becomes 255 and 15 becomes 0.
    for (size_t j = 0; j < rice::kBlockSamples; j += kStep) line[j / kStep] = static_cast<uint8_t>(samples[j] >> 4);
  }
  // After the last block the position must be exactly at the end; leftover bytes mean the block
  // lengths and the declared payload disagree.
  previewRequire(pos == bytes, "Trailing preview bytes");

  Raw12Image &m = out.metadata;
  m.width = h.width;
  m.height = h.height;
  m.frame_id = h.source;
  m.exposure_us = h.exposure_us;
  m.gain_x1024 = h.analog_gain_x1024;
  m.camera = h.camera;
  m.source_index = h.bayer;
  m.timing_mode = h.timing;
  m.timestamp_us = h.trigger_value;
  return out;
}

// Pixel bytes are copied unchanged; the sRGB curve lives in the palette alone. The function gets
// no length, so the pointer must lead to a full 245,760 bytes, as Envelope::thumbnail from `parse`
// does.
std::vector<uint8_t> thumbnailBitmap(const uint8_t *thumbnail) {
  static const std::array<uint8_t, 256> kSrgb = srgbPalette();
  std::vector<uint8_t> out = bitmap(kSrgb);
  // Flips the rows: row 0 goes to stored row 383, and row 383 goes directly behind the palette.
  for (size_t r = 0; r < kHeight; ++r)
    std::copy(thumbnail + r * kWidth, thumbnail + (r + 1) * kWidth,
              out.begin() + static_cast<ptrdiff_t>(kPreviewPixelOffset + (kHeight - 1 - r) * kWidth));
  return out;
}

}  // namespace orvexk7m
