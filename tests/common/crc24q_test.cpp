#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/common/crc24q.hpp"

namespace {

TEST(Crc24q, KnownCheckValueAndRunningValue) {
  const std::string check = "123456789";
  EXPECT_EQ(orvex::crc24q(check.data(), check.size()), 0xCDE703u);
  uint32_t c = orvex::crc24q_update(0, check.data(), 5);
  EXPECT_EQ(orvex::crc24q_update(c, check.data() + 5, 4), 0xCDE703u);
  EXPECT_EQ(orvex::crc24q(nullptr, 0), 0u);
}

TEST(Crc24q, WholeFrameIncludingItsCrcLeavesZero) {
  // An RTCM3 frame checked over header, body and its own three CRC bytes
  // gives zero; this is the property receivers rely on.
  std::vector<uint8_t> f = {0xD3, 0x00, 0x04, 0x3E, 0xD0, 0x00, 0x03};
  uint32_t c = orvex::crc24q(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(c >> 16));
  f.push_back(static_cast<uint8_t>(c >> 8));
  f.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(orvex::crc24q(f.data(), f.size()), 0u);
}

}  // namespace
