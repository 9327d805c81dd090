// packed12 conversions: the layout by hand, refusals, and the in-place round
// trip over a whole frame.
#include "camera/raw12_pack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "orvex/common/le.hpp"

namespace {

TEST(Raw12Pack, LayoutByHand) {
  // Samples 0xABC, 0xDEF, 0x001, 0xFFF.
  const uint8_t wide[8] = {0xBC, 0x0A, 0xEF, 0x0D, 0x01, 0x00, 0xFF, 0x0F};
  // Each group holds the high eight bits of both samples, then a byte with the first sample's low
  // nibble in its low half. 0x001 and 0xFFF therefore give 00 FF F1.
  const uint8_t packed[6] = {0xAB, 0xDE, 0xFC, 0x00, 0xFF, 0xF1};
  uint8_t out[6] = {};
  ASSERT_EQ(orvex_raw12_pack(wide, 8, out, 6), 0);
  EXPECT_EQ(std::memcmp(out, packed, 6), 0);
  uint8_t back[8] = {};
  ASSERT_EQ(orvex_raw12_unpack(packed, 6, back, 8), 0);
  EXPECT_EQ(std::memcmp(back, wide, 8), 0);
}

TEST(Raw12Pack, Refusals) {
  uint8_t wide[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};  // first sample 4096
  // A recognisable fill, so that any write before the range check would show.
  uint8_t out[6] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(orvex_raw12_pack(wide, 8, out, 6), -ERANGE);
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);  // untouched
  // Six bytes are three samples, and packing works on pairs.
  EXPECT_EQ(orvex_raw12_pack(wide, 6, out, 6), -EINVAL);
  EXPECT_EQ(orvex_raw12_pack(wide, 8, out, 5), -EINVAL);
  EXPECT_EQ(orvex_raw12_pack(nullptr, 8, out, 6), -EINVAL);
  // Five bytes are not a whole number of three-byte groups.
  EXPECT_EQ(orvex_raw12_unpack(out, 5, wide, 8), -EINVAL);
  EXPECT_EQ(orvex_raw12_unpack(out, 6, wide, 7), -EINVAL);
  std::vector<uint8_t> buf(6 + 2);
  // In place with capacity one sample short of the 16-bit size.
  EXPECT_EQ(orvex_raw12_unpack_inplace(buf.data(), 6, 6), -EINVAL);
  EXPECT_EQ(orvex_raw12_unpack_inplace(buf.data(), 6, 7), -EINVAL);
  EXPECT_EQ(orvex_raw12_unpack_inplace(buf.data(), 6, 8), 0);
}

TEST(Raw12Pack, InPlaceRoundTripOfAFrame) {
  std::vector<uint8_t> packed(ORVEX_RAW12_PACKED_FRAME_BYTES);
  for (size_t i = 0; i < packed.size(); ++i)
    packed[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  std::vector<uint8_t> buf(ORVEX_RAW12_U16_FRAME_BYTES);
  // The packed bytes sit at the front of a buffer already sized for the 16-bit form.
  std::memcpy(buf.data(), packed.data(), packed.size());
  ASSERT_EQ(orvex_raw12_unpack_inplace(buf.data(), packed.size(), buf.size()), 0);
  std::vector<uint8_t> separate(ORVEX_RAW12_U16_FRAME_BYTES);
  ASSERT_EQ(orvex_raw12_unpack(packed.data(), packed.size(), separate.data(), separate.size()), 0);
  // Unpacking grows each group from 3 to 4 bytes, so writing group 0 would overwrite byte 3, where
  // group 1 starts, if that were still unread. Comparing with the separate-buffer result exposes
  // such an overlap.
  EXPECT_EQ(std::memcmp(buf.data(), separate.data(), buf.size()), 0);
  // Spot checks against the layout: last group and a middle one.
  for (size_t g : {size_t{0}, size_t{12345}, packed.size() / 3 - 1}) {
    const uint8_t *p = &packed[3 * g];
    EXPECT_EQ(orvex::le::load16(&buf[4 * g]), p[0] << 4 | (p[2] & 0xF)) << g;
    EXPECT_EQ(orvex::le::load16(&buf[4 * g + 2]), p[1] << 4 | (p[2] >> 4)) << g;
  }
  // Source and destination are the same buffer again, this time shrinking.
  ASSERT_EQ(orvex_raw12_pack(buf.data(), buf.size(), buf.data(), buf.size()), 0);
  // Only the packed length is compared; the bytes behind it are left over from the 16-bit form.
  EXPECT_EQ(std::memcmp(buf.data(), packed.data(), packed.size()), 0);
}

}  // namespace
