// The shared frame header against bytes written by hand from its table, so a
// mistake in the one encoder and decoder cannot pass on both ends at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "orvex/common/wire.hpp"

namespace {

// "ZELTAN", version 1, type 0xBF, flags 0x0102, sequence 0x11223344,
// length 0x00800000 (8 MiB), every field little-endian.
constexpr uint8_t kGolden[18] = {'Z', 'E', 'L', 'T', 'A', 'N', 0x01, 0xBF, 0x02,
                                 0x01, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x80, 0x00};

TEST(WireHeader, EncodesAndDecodesTheGoldenRow) {
  uint8_t out[orvex::wire::kHeaderSize];
  std::memset(out, 0xEE, sizeof out);
  orvex::wire::encode_header(out, orvex::wire::Header{0xBF, 0x0102, 0x11223344u, 0x00800000u});
  EXPECT_EQ(std::memcmp(out, kGolden, sizeof kGolden), 0);

  EXPECT_TRUE(orvex::wire::header_recognised(kGolden));
  const orvex::wire::Header h = orvex::wire::decode_header(kGolden);
  EXPECT_EQ(h.type, 0xBF);
  EXPECT_EQ(h.flags, 0x0102);
  EXPECT_EQ(h.sequence, 0x11223344u);
  EXPECT_EQ(h.length, 0x00800000u);
  EXPECT_EQ(orvex::wire::kHeaderSize, 18u);
  EXPECT_EQ(orvex::wire::kMaxPayload, 8388608u);
}

TEST(WireHeader, OnlyMagicAndVersionAreRecognised) {
  for (size_t i = 0; i < 7; ++i) {
    uint8_t bad[18];
    std::memcpy(bad, kGolden, sizeof bad);
    bad[i] ^= 0x20;
    EXPECT_FALSE(orvex::wire::header_recognised(bad)) << i;
  }
  // Type, flags, sequence and length are never judged here.
  uint8_t other[18];
  std::memcpy(other, kGolden, sizeof other);
  std::memset(other + 7, 0xFF, 11);
  EXPECT_TRUE(orvex::wire::header_recognised(other));
}

}  // namespace
