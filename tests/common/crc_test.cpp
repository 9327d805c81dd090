#include <gtest/gtest.h>

#include <string>

#include "orvex/common/crc.hpp"

namespace {

TEST(Crc, KnownCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(orvex::crc32(check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(orvex::crc16_ccitt_false(check.data(), check.size()), 0x29B1u);
  EXPECT_EQ(orvex::crc32(nullptr, 0), 0u);
  EXPECT_EQ(orvex::crc16_ccitt_false(nullptr, 0), 0xFFFFu);
}

TEST(Crc, RunningValueEqualsOneShot) {
  const std::string check = "123456789";
  uint32_t c = orvex::crc32_update(0, check.data(), 4);
  c = orvex::crc32_update(c, check.data() + 4, check.size() - 4);
  EXPECT_EQ(c, 0xCBF43926u);
}

}  // namespace
