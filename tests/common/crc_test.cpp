#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"

namespace {

// The reference: the plain byte-at-a-time CRC-32 (reflected 0xEDB88320,
// initial and final complement), which the shared code must match exactly.
uint32_t reference_crc32(uint32_t crc, const uint8_t *p, size_t len) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = ~crc;
  for (size_t i = 0; i < len; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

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

// Lengths around the folding block sizes, at every start alignment, and
// chained in uneven pieces as the dataset and firmware readers feed it.
TEST(Crc, MatchesTheTableReferenceAtEveryLengthAlignmentAndSplit) {
  std::vector<uint8_t> data(70000);
  uint32_t x = 0x12345678u;
  for (auto &b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  for (size_t align = 0; align < 16; ++align) {
    for (size_t len : {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{31}, size_t{63},
                       size_t{64}, size_t{65}, size_t{127}, size_t{128}, size_t{255}, size_t{256},
                       size_t{1000}, size_t{4096}, size_t{65537}}) {
      const uint8_t *p = data.data() + align;
      ASSERT_EQ(orvex::crc32(p, len), reference_crc32(0, p, len)) << align << " " << len;
    }
  }
  const uint32_t whole = reference_crc32(0, data.data(), data.size());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{65536}}) {
    uint32_t c = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = data.size() - at < piece ? data.size() - at : piece;
      c = orvex::crc32_update(c, data.data() + at, n);
    }
    EXPECT_EQ(c, whole) << piece;
  }
  // A non-zero running value continued over nothing stays as it is.
  EXPECT_EQ(orvex::crc32_update(0xCBF43926u, data.data(), 0), 0xCBF43926u);
  // The variant with initial 0 and no final complement, which callers build
  // from the running value, agrees too.
  EXPECT_EQ(orvex::crc32_update(0xFFFFFFFFu, data.data(), 999) ^ 0xFFFFFFFFu,
            ~reference_crc32(0xFFFFFFFFu, data.data(), 999));
}

}  // namespace
