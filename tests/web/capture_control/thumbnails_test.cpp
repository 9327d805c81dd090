// Thumbnail envelopes, the sampled RAW12 preview and the preview bitmaps,
// against items of the test's own writer of the format tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capture_control/camera_items.hpp"
#include "capture_control/thumbnails.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "server/http_error.hpp"
#include "support/camera_item_fixtures.hpp"
#include "support/web_refusals.hpp"

namespace {

namespace items = orvex::test::items;
using items::Bytes;
using orvex::thumbnail::OriginalPermission;

using orvex::test::thrown;

// Shared fixture. Members initialise in declaration order: container and thumb are built from
// samples, and timed3 copies container, so reordering them would read a member not yet set.
struct Frame {
  std::vector<uint16_t> samples = items::scene(5);
  // The coding of a block follows from its index in a cycle of 34, -1, 12. Later tests count on it
  // to find Rice blocks: an index divisible by three, such as 21, 60 or 162, starts with mode byte
  // 34.
  Bytes container = items::container(samples, items::payload(samples, [](size_t b, const uint16_t *) {
                                       return b % 3 == 0 ? 34 : b % 3 == 1 ? -1 : 12;
                                     }));
  Bytes thumb = items::thumbnail(samples);
  // The same frame with timing mode 3, as the sampled preview takes it.
  Bytes timed3 = [this] {
    Bytes c = container;
    // No reseal follows, yet decodePreview takes the result, so the CRC it checks does not cover
    // header byte 38.
    c[38] = 3;
    return c;
  }();
};

const Frame &frame() {
  static const Frame f;
  return f;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at) { return items::get32(b, at); }

TEST(ThumbnailEnvelope, ValidEnvelopesPointIntoTheirBuffer) {
  const Frame &f = frame();
  // With no original the size is 64 header bytes plus 640 * 384 = 245760 pixels, 245824 in total,
  // which is also the offset where an original starts.
  const Bytes plain = items::envelope(f.thumb, {});
  ASSERT_EQ(plain.size(), 245824u);
  const auto a = orvex::thumbnail::parse(plain.data(), plain.size(), OriginalPermission::PreviewOnly);
  EXPECT_TRUE(a.valid);
  // The result points into the caller's buffer instead of copying it, so the buffer must outlive
  // the result.
  EXPECT_EQ(a.thumbnail, plain.data() + 64);
  EXPECT_EQ(a.original, nullptr);
  EXPECT_EQ(a.camera, 1);
  EXPECT_EQ(a.source_index, 1);
  EXPECT_EQ(a.timing_mode, 4);
  EXPECT_EQ(a.frame_id, 77u);
  EXPECT_EQ(a.exposure_us, 5100u);
  EXPECT_EQ(a.gain_x1024, 1088u);
  EXPECT_EQ(a.timestamp_us, 1234567u);

  const Bytes full = items::envelope(f.thumb, f.container);
  const auto b = orvex::thumbnail::parse(full.data(), full.size(), OriginalPermission::OriginalsAllowed);
  EXPECT_EQ(b.original, full.data() + 245824);
  EXPECT_EQ(b.original_size, f.container.size());
}

// Each case changes a copy of a valid envelope and compares the text of the refusal. Resealing
// recomputes the checksum, so that a CRC mismatch cannot answer in place of the check meant.
TEST(ThumbnailEnvelope, EachFaultHasItsText) {
  const Frame &f = frame();
  const Bytes plain = items::envelope(f.thumb, {});
  const Bytes full = items::envelope(f.thumb, f.container);
  struct Case {
    const char *name;
    const Bytes *base;
    std::function<void(Bytes &)> change;
    OriginalPermission permission;
    const char *text;
  };
  const auto allowed = OriginalPermission::OriginalsAllowed;
  const auto previewOnly = OriginalPermission::PreviewOnly;
  auto reseal = items::resealEnvelope;
  // The presence flag at 39 and the size at 48 must agree with the bytes after the thumbnail.
  // Timing mode at 38 and trigger time at 40 must agree too: mode 4 with time zero is refused, and
  // so is mode 0 with a time.
  const Case cases[] = {
      {"short", &plain, [](Bytes &e) { e.pop_back(); }, allowed, "Invalid thumbnail envelope length"},
      {"magic", &plain, [&](Bytes &e) { e[0] = 'X', reseal(e); }, allowed, "Invalid thumbnail identity/geometry"},
      {"bits 12", &plain, [&](Bytes &e) { e[6] = 12, reseal(e); }, allowed, "Invalid thumbnail identity/geometry"},
      {"timing 2", &plain, [&](Bytes &e) { e[38] = 2, reseal(e); }, allowed, "Invalid thumbnail identity/geometry"},
      {"reserved", &plain, [&](Bytes &e) { e[57] = 1, reseal(e); }, allowed, "Invalid thumbnail identity/geometry"},
      {"header CRC", &plain, [](Bytes &e) { e[61] ^= 1; }, allowed, "Thumbnail CRC mismatch"},
      {"thumbnail flip", &plain, [](Bytes &e) { e[1000] ^= 1; }, allowed, "Thumbnail CRC mismatch"},
      {"present without original", &plain, [&](Bytes &e) { e[39] = 1, reseal(e); }, allowed,
       "Invalid thumbnail recording boundary"},
      {"original not announced", &full, [&](Bytes &e) { e[39] = 0, reseal(e); }, allowed,
       "Invalid thumbnail recording boundary"},
      {"original size", &full, [&](Bytes &e) { items::put32(e, 48, le32(e, 48) - 1), reseal(e); }, allowed,
       "Invalid thumbnail recording boundary"},
      // Before the timing check.
      {"absent original with a CRC", &plain, [&](Bytes &e) { e[52] = 1, items::put64(e, 40, 0), reseal(e); },
       allowed, "Unexpected absent-original CRC"},
      {"original in preview-only delivery", &full, [](Bytes &) {}, previewOnly,
       "Unrequested original RAW in preview-only delivery"},
      {"original of the next frame", &full,
       [](Bytes &e) {
         // The original now says frame 78 while the default metadata keeps 77 for the thumbnail.
         // Writing a fresh envelope makes sizes and checksums agree, so the frame mismatch is the
         // fault that remains.
         Bytes o(e.begin() + 245824, e.end());
         items::put32(o, 24, 78);
         items::Ovg1Meta m;
         Bytes again = items::envelope(Bytes(e.begin() + 64, e.begin() + 245824), o, m);
         e = again;
       },
       allowed, "Original RAW does not match thumbnail metadata"},
      {"original of another camera", &full, [](Bytes &e) { e[245824 + 37] = 2; }, allowed,
       "Original RAW does not match thumbnail metadata"},
      {"original CRC", &full, [&](Bytes &e) { e[52] ^= 1, reseal(e); }, allowed, "Original encoded CRC mismatch"},
      {"original payload", &full,
       [&](Bytes &e) {
         // The byte lies past the container's 64-byte header. The envelope's CRC of the original
         // is then recomputed over the damaged bytes, so the refusal has to come from the
         // container's own contents.
         e[245824 + 100] ^= 1;
         items::put32(e, 52, items::crc(e.data() + 245824, e.size() - 245824)), reseal(e);
       },
       allowed, "Original encoded CRC mismatch"},
      {"trigger time zero", &plain, [&](Bytes &e) { items::put64(e, 40, 0), reseal(e); }, allowed,
       "Invalid thumbnail trigger association"},
      {"untimed with a time", &plain, [&](Bytes &e) { e[38] = 0, reseal(e); }, allowed,
       "Invalid thumbnail trigger association"},
  };
  for (const Case &k : cases) {
    Bytes e = *k.base;
    k.change(e);
    EXPECT_EQ(thrown([&] { orvex::thumbnail::parse(e.data(), e.size(), k.permission); }), k.text) << k.name;
  }
  EXPECT_EQ(thrown([] { orvex::thumbnail::parse(nullptr, 245824, OriginalPermission::OriginalsAllowed); }),
            "Invalid thumbnail envelope length");
}

// The pixels start at 14 + 40 + 256 * 4 = 1078, and 245760 of them end the file at 246838. A
// failed ASSERT leaves this helper but not the calling test, which goes on.
void expectBitmapHeader(const Bytes &b) {
  ASSERT_EQ(b.size(), 246838u);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(le32(b, 2), 246838u);
  EXPECT_EQ(le32(b, 6), 0u);
  EXPECT_EQ(le32(b, 10), 1078u);
  EXPECT_EQ(le32(b, 14), 40u);
  EXPECT_EQ(le32(b, 18), 640u);
  // A positive height means bottom-up rows, which the (383 - r) index in both bitmap tests depends
  // on.
  EXPECT_EQ(le32(b, 22), 384u);
  EXPECT_EQ(b[26] | b[27] << 8, 1);
  EXPECT_EQ(b[28] | b[29] << 8, 8);
  EXPECT_EQ(le32(b, 30), 0u);
  EXPECT_EQ(le32(b, 34), 245760u);
  EXPECT_EQ(le32(b, 38), 0u);
  EXPECT_EQ(le32(b, 42), 0u);
  EXPECT_EQ(le32(b, 46), 256u);
  EXPECT_EQ(le32(b, 50), 0u);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(b[54 + 4 * i], b[55 + 4 * i]);
    EXPECT_EQ(b[54 + 4 * i], b[56 + 4 * i]);
    EXPECT_EQ(b[57 + 4 * i], 0);
  }
}

// Bottom-up rows: byte 1,078 is the image's bottom-left pixel, the last
// byte its top-right one.
TEST(PreviewBitmap, RawPreviewIsEverySixtyFourthSampleBottomUpWithGreyI) {
  const Frame &f = frame();
  const orvexk7m::RawPreview p = orvexk7m::decodePreview(f.timed3);
  expectBitmapHeader(p.bitmap);
  EXPECT_EQ(p.bitmap[54 + 4], 1);
  EXPECT_EQ(p.bitmap[54 + 4 * 200], 200);
  // One sample in eight is taken on each axis: 5120 / 8 = 640 and 3072 / 8 = 384. Row 1, column 2
  // comes from sample 8 * 5120 + 16 = 40976 and lands at byte 1078 + 382 * 640 + 2 = 245560; the
  // shift brings 12 bits down to 8.
  for (size_t r = 0; r < 384; ++r)
    for (size_t c = 0; c < 640; ++c)
      ASSERT_EQ(p.bitmap[1078 + (383 - r) * 640 + c], f.samples[8 * r * 5120 + 8 * c] >> 4) << r << "," << c;
  EXPECT_EQ(p.bitmap[1078], f.samples[383 * 8 * 5120] >> 4);
  EXPECT_EQ(p.bitmap[246837], f.samples[639 * 8] >> 4);
  EXPECT_EQ(p.metadata.width, 5120u);
  EXPECT_EQ(p.metadata.height, 3072u);
  EXPECT_EQ(p.metadata.frame_id, 77u);
  EXPECT_EQ(p.metadata.camera, 1);
  EXPECT_TRUE(p.metadata.pixels.empty());
}

TEST(PreviewBitmap, ThumbnailBitmapHasTheSrgbPaletteBottomUp) {
  const Frame &f = frame();
  const Bytes b = orvexk7m::thumbnailBitmap(f.thumb.data());
  expectBitmapHeader(b);
  // The curve sits in the palette, while the pixels are copied unchanged. Entry 128 is 1.055 *
  // (128 / 255)^(1 / 2.4) - 0.055 = 0.737, which times 255 is 187.8 and rounds to 188.
  const int expected[] = {0, 13, 22, 28, 34};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b[54 + 4 * i], expected[i]) << i;
  EXPECT_EQ(b[54 + 4 * 128], 188);
  EXPECT_EQ(b[54 + 4 * 253], 254);
  EXPECT_EQ(b[54 + 4 * 254], 255);
  EXPECT_EQ(b[54 + 4 * 255], 255);
  for (size_t r = 0; r < 384; ++r)
    ASSERT_TRUE(std::equal(f.thumb.begin() + static_cast<long>(r * 640), f.thumb.begin() + static_cast<long>(r * 640 + 640),
                           b.begin() + static_cast<long>(1078 + (383 - r) * 640)))
        << r;
}

// Corruption in rows the preview skips (with the block headers intact) still
// previews; the full decode of the same container fails.
TEST(RawPreview, CorruptionOnlyInSkippedRowsStillPreviews) {
  const Frame &f = frame();
  Bytes c = f.timed3;
  // Block 20 * 3 is the first of row 3; every code of a block is decoded,
  // so a flipped code bit after its header is found by the full decode.
  size_t pos = 64;
  // Blocks differ in size, so row 3 is found by stepping over the 3 * 20 = 60 blocks before it.
  for (size_t b = 0; b < 60; ++b) {
    size_t n = 0;
    ASSERT_EQ(orvex::rice::check_block_header(c.data() + pos, c.size() - pos, &n), orvex::rice::Fault::kNone);
    pos += n;
  }
  ASSERT_EQ(c[pos], 34);  // a Rice block
  // Seven header bytes precede the codes, so this flips a bit in the fourth code byte and leaves
  // mode, length and seed alone.
  c[pos + 7 + 3] ^= 0x10;
  // Without this decodePreview would stop at the encoded CRC before it reached the blocks.
  items::reseal(c);
  const orvexk7m::RawPreview p = orvexk7m::decodePreview(c);
  EXPECT_EQ(p.bitmap, orvexk7m::decodePreview(f.timed3).bitmap);
  EXPECT_NE(thrown([&] { orvex::capture::decodeRaw12Rice(c); }), "");
}

TEST(RawPreview, EachFaultHasItsText) {
  const Frame &f = frame();
  // Block 21 lies in row 1 (skipped), block 162 in row 8 (decoded); both Rice.
  size_t b20 = 0, row8 = 0;
  {
    size_t pos = 64;
    for (size_t b = 0; b <= 162; ++b) {
      // b20 takes the offset of block 21, because 21 % 3 = 0 makes it a Rice block and 20 % 3 = 2
      // would not.
      if (b == 21) b20 = pos;
      if (b == 162) row8 = pos;
      size_t n = 0;
      orvex::rice::check_block_header(f.container.data() + pos, f.container.size() - pos, &n);
      pos += n;
    }
  }
  ASSERT_EQ(f.container[b20], 34);
  ASSERT_EQ(f.container[row8], 34);
  struct Case {
    const char *name;
    std::function<void(Bytes &)> change;
    bool reseal;
    const char *text;
  };
  // The container already has timing mode 4; cases aimed at later checks set mode 3 first. Skipped
  // rows still have mode, seed and length checked: seed 5000 exceeds 4095, the largest 12-bit
  // value. The last block has index 61439, coded as 12, and takes 1 + 256 * 12 / 8 = 385 bytes,
  // the amount erased.
  const Case cases[] = {
      {"timing 4", [](Bytes &c) { (void)c; }, false, "Invalid RAW12 preview header [503]"},
      {"timing 5", [](Bytes &c) { c[38] = 5; }, false, "Invalid RAW12 preview header [503]"},
      {"version", [](Bytes &c) { c[4] = 2; }, false, "Invalid RAW12 preview header [503]"},
      {"payload flip", [](Bytes &c) { c[38] = 3, c[300] ^= 1; }, false, "RAW12 encoded CRC mismatch [503]"},
      {"skipped row, bad mode", [b20](Bytes &c) { c[38] = 3, c[b20] = 20; }, true, "Invalid preview block mode [503]"},
      {"skipped row, bad seed", [b20](Bytes &c) { c[38] = 3, items::put16(c, b20 + 3, 5000); }, true,
       "Invalid preview seed [503]"},
      {"skipped row, Rice length 379", [b20](Bytes &c) { c[38] = 3, items::put16(c, b20 + 1, 379); }, true,
       "Invalid preview block length [503]"},
      {"decoded row, codes cut", [row8](Bytes &c) {
         c[38] = 3;
         // The stated length drops by one while the bytes stay, so the codes run out before the
         // block's last sample.
         items::put16(c, row8 + 1, static_cast<uint16_t>(c[row8 + 1] | c[row8 + 2] << 8) - 1);
       }, true, "Truncated preview bits [503]"},
      {"decoded row, unread byte", [row8](Bytes &c) {
         c[38] = 3;
         const uint16_t l = static_cast<uint16_t>(c[row8 + 1] | c[row8 + 2] << 8);
         // Length and data both grow by one byte, which keeps the following blocks aligned. The
         // inserted zero sits behind the last code byte and is left over once the samples are
         // decoded.
         items::put16(c, row8 + 1, l + 1);
         c.insert(c.begin() + static_cast<long>(row8 + 7 + l), 0);
       }, true, "Invalid preview padding [503]"},
      {"trailing byte", [](Bytes &c) { c[38] = 3, c.push_back(0); }, true, "Trailing preview bytes [503]"},
      {"last block missing", [](Bytes &c) { c[38] = 3, c.erase(c.end() - 385, c.end()); }, true,
       "Truncated preview block [503]"},
  };
  for (const Case &k : cases) {
    Bytes c = f.container;
    k.change(c);
    if (k.reseal) items::reseal(c);
    EXPECT_EQ(thrown([&] { orvexk7m::decodePreview(c); }), k.text) << k.name;
  }
  // A timing-mode-4 container decodes in full.
  EXPECT_EQ(thrown([&] { orvex::capture::decodeRaw12Rice(f.container); }), "");
}

}  // namespace
