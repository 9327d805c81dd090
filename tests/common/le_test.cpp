/*
 * Stores 16-, 32- and 64-bit values at odd offsets, checks single bytes for low-byte-first order,
 * then loads each value back.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "orvex/common/le.hpp"

namespace {

TEST(LittleEndian, OddAddressesRoundTrip) {
  uint8_t buf[17] = {};
  // The values fill bytes 1..2, 3..6 and 7..14 without overlap, so no store disturbs another.
  orvex::le::store16(buf + 1, 0xA1B2);
  orvex::le::store32(buf + 3, 0xC1D2E3F4u);
  orvex::le::store64(buf + 7, 0x0102030405060708ull);
  EXPECT_EQ(buf[1], 0xB2);
  EXPECT_EQ(buf[2], 0xA1);
  EXPECT_EQ(buf[3], 0xF4);
  EXPECT_EQ(buf[7], 0x08);
  EXPECT_EQ(buf[14], 0x01);
  EXPECT_EQ(orvex::le::load16(buf + 1), 0xA1B2);
  EXPECT_EQ(orvex::le::load32(buf + 3), 0xC1D2E3F4u);
  EXPECT_EQ(orvex::le::load64(buf + 7), 0x0102030405060708ull);
}

}  // namespace
