// The simulated ISP's rendering by hand: one Bayer quad per pattern to its
// NV12 values (BT.601, full range), with black level and gains.
#include "sim/soft_isp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using orvex::sim::SimSoftIsp;

// A 16x16 image of one repeated quad {tl, tr / bl, br}.
std::vector<uint8_t> quads(uint8_t tl, uint8_t tr, uint8_t bl, uint8_t br) {
  std::vector<uint8_t> img(16 * 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) img[y * 16 + x] = (y & 1) ? ((x & 1) ? br : bl) : ((x & 1) ? tr : tl);
  }
  return img;
}

TEST(SimSoftIsp, QuadsRenderToTheirColour) {
  // R 200, G 100, B 50: Y = 59.8 + 58.7 + 5.7 = 124.2; U = 128 + 0.564 x
  // (50 - 124.2) = 86.15; V = 128 + 0.713 x (200 - 124.2) = 182.05.
  struct Row {
    uint32_t bayer;
    std::vector<uint8_t> img;
  } rows[] = {
      {0, quads(50, 100, 100, 200)},  // BGGR
      {1, quads(100, 50, 200, 100)},  // GBRG
      {2, quads(100, 200, 50, 100)},  // GRBG
      {3, quads(200, 100, 100, 50)},  // RGGB
  };
  for (const Row &r : rows) {
    auto nv12 = SimSoftIsp::render(r.img.data(), 16, 16, 16, r.bayer, 0, 1.0f, 1.0f);
    ASSERT_EQ(nv12.size(), 16u * 16u * 3u / 2u);
    EXPECT_EQ(nv12[0], 124) << r.bayer;
    EXPECT_EQ(nv12[17], 124);
    EXPECT_EQ(nv12[256], 86);
    EXPECT_EQ(nv12[257], 182);
  }
  // Black level 20 and gains R 0.5, B 2.0 on RGGB: R 90, G 80, B 60:
  // Y = 26.91 + 46.96 + 6.84 = 80.71; U = 128 - 11.68; V = 128 + 6.62.
  auto img = quads(200, 100, 100, 50);
  auto nv12 = SimSoftIsp::render(img.data(), 16, 16, 16, 3, 20, 0.5f, 2.0f);
  EXPECT_EQ(nv12[0], 81);
  EXPECT_EQ(nv12[256], 116);
  EXPECT_EQ(nv12[257], 135);
}

}  // namespace
