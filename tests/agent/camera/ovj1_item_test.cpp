// OVJ1 items: the RAW8 camera's JPEG with the APP15 header segment put in
// right after its start-of-image marker, checked byte by byte; JPEGs or
// frames the segment cannot describe are refused.
#include "camera/ovj1_item.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

namespace {

namespace le = orvex::le;

// Describes a frame that the builder accepts; the refusal cases below copy it and change one field
// each. Most numbers differ from one another, so a header field written from the wrong member
// shows up.
orvex_raw_chunk raw8_frame() {
  orvex_raw_chunk d{};
  d.kind = 1;
  d.camera = 3;
  d.width = 1280;
  d.height = 1024;
  d.source_bits = 8;
  d.stored_bits = 8;
  d.bayer = 1;
  d.timing = 1;
  d.source = 77;
  d.exposure_us = 4321;
  d.analog_gain_x1024 = 2048;
  // Wider than 32 bits, so a header that kept only the low half would fail the load64 check.
  d.trigger_value = 0x1122334455ull;
  return d;
}

// Only the two markers are real, the bytes between are filler that no decoder would take. n must
// be at least 4, or the markers overlap or the writes leave the vector.
std::vector<uint8_t> jpeg(size_t n) {
  std::vector<uint8_t> j(n);
  for (size_t i = 0; i < n; ++i) j[i] = static_cast<uint8_t>(i * 7 + 3);
  j[0] = 0xFF;
  j[1] = 0xD8;
  j[n - 2] = 0xFF;
  j[n - 1] = 0xD9;
  return j;
}

TEST(Ovj1Item, HundredThousandByteJpegGainsTheSixtyEightByteSegment) {
  const std::vector<uint8_t> j = jpeg(100000);
  // The item is built in place: the JPEG sits at the start of the buffer, with spare room for 2
  // marker bytes, 2 length bytes and the 64-byte header.
  std::vector<uint8_t> buf(j.size() + 68);
  std::copy(j.begin(), j.end(), buf.begin());
  size_t n = 0;
  const orvex_raw_chunk d = raw8_frame();
  ASSERT_EQ(orvex_ovj1_item_build(&d, buf.data(), j.size(), buf.size(), &n), 0);
  ASSERT_EQ(n, 100068u);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xD8);
  EXPECT_EQ(buf[2], 0xFF);
  EXPECT_EQ(buf[3], 0xEF);
  EXPECT_EQ(buf[4], 0x00);  // big-endian segment length 66
  EXPECT_EQ(buf[5], 0x42);
  const uint8_t *h = &buf[6];
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(h), 4), "OVJ1");
  EXPECT_EQ(h[4], 1);
  EXPECT_EQ(h[5], 64);
  EXPECT_EQ(le::load32(h + 8), 1280u);
  EXPECT_EQ(le::load32(h + 12), 1024u);
  EXPECT_EQ(le::load32(h + 16), 77u);
  EXPECT_EQ(le::load32(h + 20), 4321u);
  EXPECT_EQ(le::load32(h + 24), 2048u);
  EXPECT_EQ(h[28], 3);
  EXPECT_EQ(h[29], 1);
  EXPECT_EQ(h[30], 1);
  EXPECT_EQ(le::load64(h + 32), 0x1122334455ull);
  // Checksum and length cover the JPEG as it was before insertion, start marker included, so a
  // reader has to cut out bytes 2 to 69 before comparing.
  EXPECT_EQ(le::load32(h + 40), orvex::crc32(j.data(), j.size()));
  EXPECT_EQ(le::load32(h + 44), 100000u);
  // The header's own checksum stops just before itself, at byte 48, and so also protects the
  // JPEG's checksum and length.
  EXPECT_EQ(le::load32(h + 48), orvex::crc32(h, 48));
  for (size_t i = 52; i < 64; ++i) EXPECT_EQ(h[i], 0) << i;
  // The rest is the JPEG from its third byte on.
  EXPECT_TRUE(std::equal(j.begin() + 2, j.end(), buf.begin() + 70));
}

TEST(Ovj1Item, RefusesWhatTheSegmentCannotDescribe) {
  const orvex_raw_chunk good = raw8_frame();
  struct Case {
    const char *what;
    std::vector<uint8_t> jpeg;
    orvex_raw_chunk desc;
    // Spare bytes after the JPEG; 68 is an exact fit, so those cases cannot fail for lack of room,
    // while 67 is one short.
    size_t extra;
    int rc;
  };
  orvex_raw_chunk raw12 = good;
  raw12.kind = 2;
  orvex_raw_chunk timing3 = good;
  timing3.timing = 3;
  orvex_raw_chunk camera4 = good;
  camera4.camera = 4;
  std::vector<uint8_t> no_eoi = jpeg(1000);
  no_eoi.back() = 0xD8;
  std::vector<uint8_t> no_soi = jpeg(1000);
  no_soi[1] = 0xE0;
  const Case cases[] = {
      {"no end-of-image", no_eoi, good, 68, -EBADMSG},
      {"no start-of-image", no_soi, good, 68, -EBADMSG},
      {"three bytes", {0xFF, 0xD8, 0xD9}, good, 68, -EBADMSG},
      {"RAW12 frame", jpeg(1000), raw12, 68, -EBADMSG},
      {"association 3", jpeg(1000), timing3, 68, -EBADMSG},
      {"camera 4", jpeg(1000), camera4, 68, -EBADMSG},
      {"no room", jpeg(1000), good, 67, -EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buf = c.jpeg;
    buf.resize(c.jpeg.size() + c.extra);
    // Starts nonzero so that the check for 0 proves a refusal clears the length.
    size_t n = 99;
    EXPECT_EQ(orvex_ovj1_item_build(&c.desc, buf.data(), c.jpeg.size(), buf.size(), &n), c.rc);
    EXPECT_EQ(n, 0u);
  }
}

}  // namespace
