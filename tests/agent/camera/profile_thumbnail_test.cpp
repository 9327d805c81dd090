// OTN1 thumbnails: the pixels by hand, build refusals, validation of items
// with and without an original RAW, and the one-byte-short item.
#include "camera/profile_thumbnail.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "camera/raw12_pack.h"
#include "orvex/common/le.hpp"
#include "orvex/records/ovg1_header.hpp"

namespace {

namespace rec = orvex::records;

// A synthetic packed RAW12 frame with a descriptor that agrees with it. The tests take this pair
// as the valid baseline and alter a field or two to provoke a refusal.
struct Frame {
  std::vector<uint8_t> packed = std::vector<uint8_t>(ORVEX_RAW12_PACKED_FRAME_BYTES);
  orvex_raw_chunk desc{};
  Frame() {
    for (size_t i = 0; i < packed.size(); ++i)
      packed[i] = static_cast<uint8_t>((i / 3) * 7 + (i % 3) * 91);
    desc.source = 17;
    // bytes equal to total marks the descriptor as covering the whole frame and not one chunk of
    // it.
    desc.bytes = desc.total = ORVEX_RAW12_PACKED_FRAME_BYTES;
    desc.width = 5120;
    desc.height = 3072;
    desc.camera = 2;
    desc.kind = 2;
    desc.source_bits = desc.stored_bits = 12;
    desc.bayer = 0;
    desc.timing = 4;
    desc.trigger_value = 987654;
    desc.exposure_us = 5200;
    desc.analog_gain_x1024 = 1152;
    desc.trigger_tag = 17;
    desc.header_version = 4;
    // Taken after the fill above. A test that altered packed without recomputing this would get
    // -EBADMSG from the build for that reason alone.
    desc.chunk_crc = orvex_raw_crc32(packed.data(), packed.size());
  }
  // Reads one 12-bit sample straight from the packed bytes, independently of the code under test.
  // Two pixels share three bytes, so a row of 5120 takes 7680. The even pixel has its low nibble
  // in the low half of the third byte, the odd pixel in the high half. In row 0 the first group is
  // 0x00 0x5B 0xB6, which gives sample 0 = 0x006 and sample 1 = 0x5BB.
  uint32_t sample(uint32_t x, uint32_t y) const {
    const uint8_t *g = &packed[static_cast<size_t>(y) * 7680 + 3 * (x / 2)];
    return x % 2 == 0 ? (g[0] << 4 | (g[2] & 0xF)) : (g[1] << 4 | (g[2] >> 4));
  }
};

// An OVG1 item of stored (plain) blocks describing `f`.
std::vector<uint8_t> ovg1_of(const Frame &f) {
  // Only the fields that tie the item to its frame are copied from the descriptor; the rest keep
  // the header's defaults.
  rec::Ovg1Header h;
  h.bayer = f.desc.bayer;
  h.source = f.desc.source;
  h.exposure_us = f.desc.exposure_us;
  h.analog_gain_x1024 = f.desc.analog_gain_x1024;
  h.camera = f.desc.camera;
  h.timing = f.desc.timing;
  h.trigger_value = f.desc.trigger_value;
  h.payload_bytes = rec::Ovg1Header::kBlocks * rec::Ovg1Header::kPlainBlockBytes;
  std::vector<uint8_t> item(64 + h.payload_bytes);
  for (size_t b = 0; b < rec::Ovg1Header::kBlocks; ++b) {
    // Blocks are 385 bytes apart, one lead byte and 384 bytes of packed samples, so block 2 starts
    // at 64 + 770 = 834.
    uint8_t *blk = &item[64 + b * 385];
    blk[0] = 12;
    std::memcpy(blk + 1, &f.packed[b * 384], 384);  // content only matters to the CRC here
  }
  // The payload has to be complete before its CRC is taken, and the CRC has to be in h before
  // encode writes the header into the first 64 bytes.
  h.payload_crc = orvex_raw_crc32(&item[64], h.payload_bytes);
  rec::encode(h, item.data());
  return item;
}

TEST(ProfileThumbnail, BuildsAndValidates) {
  Frame f;
  std::vector<uint8_t> out(ORVEX_THUMBNAIL_ITEM_BYTES);
  // A start value that is not a valid length, so the check below proves that the build wrote it.
  size_t len = 99;
  ASSERT_EQ(orvex_profile_thumbnail_build(&f.desc, f.packed.data(), f.packed.size(), nullptr, 0,
                                          out.data(), out.size(), &len),
            0);
  ASSERT_EQ(len, ORVEX_THUMBNAIL_ITEM_BYTES);
  EXPECT_EQ(std::memcmp(out.data(), "OTN1", 4), 0);
  EXPECT_EQ(out[37], 2);  // camera
  EXPECT_EQ(out[38], 4);  // association
  EXPECT_EQ(out[39], 0);  // no original RAW
  EXPECT_EQ(orvex::le::load32(&out[24]), 17u);
  // Pixel (x, y): the quad at rows 8y, 8y+1 and columns 8x, 8x+1, summed >> 6.
  for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {639, 383}, {123, 45}, {320, 200}}) {
    // Four 12-bit samples add up to at most 4 * 4095 = 16380, and 16380 >> 6 is 255, so the result
    // fits a byte without clamping.
    const uint32_t sum = f.sample(8 * x, 8 * y) + f.sample(8 * x + 1, 8 * y) +
                         f.sample(8 * x, 8 * y + 1) + f.sample(8 * x + 1, 8 * y + 1);
    // The picture is 640 x 384 and follows the 64-byte header row by row. Pixel (639, 383) lands
    // at 64 + 245120 + 639 = 245823, the last picture byte, so that case covers the far corner.
    EXPECT_EQ(out[64 + y * 640 + x], sum >> 6) << x << "," << y;
  }
  EXPECT_EQ(orvex_profile_thumbnail_validate(out.data(), len), 0);
  // One byte short, and any flipped byte of header or picture.
  EXPECT_EQ(orvex_profile_thumbnail_validate(out.data(), len - 1), -EBADMSG);
  // Byte 61 lies inside the stored header CRC itself. Byte 1064 is a pixel, which the CRC over the
  // first 60 bytes does not cover, so its refusal needs a check on the picture as well.
  for (size_t at : {size_t{5}, size_t{20}, size_t{61}, size_t{64 + 1000}}) {
    auto bad = out;
    bad[at] ^= 0x10;
    EXPECT_EQ(orvex_profile_thumbnail_validate(bad.data(), len), -EBADMSG) << at;
  }
  // Original-RAW-present 1 on an item without one.
  auto flagged = out;
  flagged[39] = 1;
  // The header CRC is renewed over bytes 0 to 59, so the refusal comes from the contradictory flag
  // and not from a stale CRC.
  orvex::le::store32(&flagged[60], orvex_raw_crc32(flagged.data(), 60));
  EXPECT_EQ(orvex_profile_thumbnail_validate(flagged.data(), len), -EBADMSG);
}

TEST(ProfileThumbnail, CarriesTheOriginalRaw) {
  Frame f;
  const auto ovg1 = ovg1_of(f);
  // The OVG1 item is appended behind the thumbnail, so the output needs room for both.
  std::vector<uint8_t> out(ORVEX_THUMBNAIL_ITEM_BYTES + ovg1.size());
  size_t len = 0;
  ASSERT_EQ(orvex_profile_thumbnail_build(&f.desc, f.packed.data(), f.packed.size(), ovg1.data(),
                                          ovg1.size(), out.data(), out.size(), &len),
            0);
  ASSERT_EQ(len, out.size());
  EXPECT_EQ(out[39], 1);
  EXPECT_EQ(orvex::le::load32(&out[48]), ovg1.size());
  // This CRC covers the whole OVG1 item, its own 64-byte header included.
  EXPECT_EQ(orvex::le::load32(&out[52]), orvex_raw_crc32(ovg1.data(), ovg1.size()));
  EXPECT_EQ(orvex_profile_thumbnail_validate(out.data(), len), 0);
  EXPECT_EQ(orvex_profile_thumbnail_validate(out.data(), len - 1), -EBADMSG);
  auto bad = out;
  bad[ORVEX_THUMBNAIL_ITEM_BYTES + 64 + 5] ^= 1;  // the OVG1 payload
  EXPECT_EQ(orvex_profile_thumbnail_validate(bad.data(), len), -EBADMSG);

  // An OVG1 of another frame (other source) is refused at build.
  Frame other;
  // Pixels and chunk CRC remain valid, so the differing source is the only reason left to refuse.
  other.desc.source = 18;
  std::vector<uint8_t> out2(out.size());
  EXPECT_EQ(orvex_profile_thumbnail_build(&other.desc, other.packed.data(), other.packed.size(),
                                          ovg1.data(), ovg1.size(), out2.data(), out2.size(), &len),
            -EBADMSG);
  // len still held the size of the first item, so zero here shows that a refused build resets it.
  EXPECT_EQ(len, 0u);
}

TEST(ProfileThumbnail, BuildRefusals) {
  Frame f;
  std::vector<uint8_t> out(ORVEX_THUMBNAIL_ITEM_BYTES);
  size_t len = 0;
  // Varies only the descriptor and the stated capacity; the pixels are always those of f and no
  // OVG1 is passed.
  auto build = [&](const orvex_raw_chunk &d, size_t capacity = ORVEX_THUMBNAIL_ITEM_BYTES) {
    return orvex_profile_thumbnail_build(&d, f.packed.data(), f.packed.size(), nullptr, 0,
                                         out.data(), capacity, &len);
  };
  orvex_raw_chunk d = f.desc;
  d.chunk_crc ^= 1;
  EXPECT_EQ(build(d), -EBADMSG);
  // Starting again from f.desc keeps each case down to a single fault.
  d = f.desc;
  d.timing = 2;
  EXPECT_EQ(build(d), -EINVAL);
  d = f.desc;
  d.trigger_value = 0;
  EXPECT_EQ(build(d), -EINVAL);
  d = f.desc;
  d.stored_bits = 16;
  EXPECT_EQ(build(d), -EINVAL);
  EXPECT_EQ(build(f.desc, ORVEX_THUMBNAIL_ITEM_BYTES - 1), -EINVAL);
  EXPECT_EQ(orvex_profile_thumbnail_build(&f.desc, f.packed.data(), f.packed.size(), nullptr, 0,
                                          f.packed.data() + 100, ORVEX_THUMBNAIL_ITEM_BYTES, &len),
            -EINVAL);  // output inside the frame
  EXPECT_EQ(orvex_profile_thumbnail_build(&f.desc, f.packed.data(), f.packed.size(), nullptr, 0,
                                          out.data(), out.size(), nullptr),
            -EINVAL);

  // A valid item re-labelled with association 2 fails validation too.
  ASSERT_EQ(build(f.desc), 0);
  out[38] = 2;
  orvex::le::store32(&out[60], orvex_raw_crc32(out.data(), 60));
  EXPECT_EQ(orvex_profile_thumbnail_validate(out.data(), len), -EBADMSG);
  // Association 4 is restored so that the zero trigger value in bytes 40 to 47 is the only fault
  // left once the CRC is renewed.
  out[38] = 4;
  orvex::le::store64(&out[40], 0);
  orvex::le::store32(&out[60], orvex_raw_crc32(out.data(), 60));
  EXPECT_EQ(orvex_profile_thumbnail_validate(out.data(), len), -EBADMSG);
}

}  // namespace
