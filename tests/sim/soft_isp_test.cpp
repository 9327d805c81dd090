// The simulated ISP's rendering by hand: one Bayer quad per pattern to its
// NV12 values (BT.601, full range), with black level and gains.
#include "sim/soft_isp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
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

// Every pixel of a noisy image (odd quad count, row stride past the width,
// each pattern, black level, gains) within one level of the formula in
// exact arithmetic: the integer rendering rounds, it does not drift.
TEST(SimSoftIsp, EveryPixelFollowsTheFormula) {
  constexpr uint32_t kWidth = 38, kHeight = 10, kStride = 41;
  std::mt19937 rng(46);
  std::vector<uint8_t> img(kStride * kHeight);
  for (auto &b : img) b = static_cast<uint8_t>(rng());
  constexpr int kQuad[4][4] = {{2, 1, 1, 0}, {1, 2, 0, 1}, {1, 0, 2, 1}, {0, 1, 1, 2}};
  auto clip = [](double v) { return v < 0 ? 0.0 : (v > 255 ? 255.0 : std::floor(v + 0.5)); };
  const float gains[][2] = {{1.0f, 1.0f}, {1.73f, 2.41f}, {0.37f, 3.9f}};
  for (uint32_t bayer = 0; bayer < 4; ++bayer) {
    for (const auto &g : gains) {
      for (uint32_t black : {0u, 17u}) {
        const auto nv12 =
            SimSoftIsp::render(img.data(), kWidth, kHeight, kStride, bayer, black, g[0], g[1]);
        const uint32_t pitch = 48, rows = 16;
        ASSERT_EQ(nv12.size(), pitch * rows * 3 / 2);
        for (uint32_t y = 0; y < kHeight; y += 2) {
          for (uint32_t x = 0; x < kWidth; x += 2) {
            const uint8_t v[4] = {img[y * kStride + x], img[y * kStride + x + 1],
                                  img[(y + 1) * kStride + x], img[(y + 1) * kStride + x + 1]};
            double c[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k) {
              const double s = v[k] > black ? v[k] - black : 0;
              c[kQuad[bayer][k]] += kQuad[bayer][k] == 1 ? s / 2 : s;
            }
            c[0] *= g[0];
            c[2] *= g[1];
            const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
            const double want[3] = {clip(luma), clip(128 + 0.564 * (c[2] - luma)),
                                    clip(128 + 0.713 * (c[0] - luma))};
            const uint8_t got[6] = {nv12[y * pitch + x],           nv12[y * pitch + x + 1],
                                    nv12[(y + 1) * pitch + x],     nv12[(y + 1) * pitch + x + 1],
                                    nv12[pitch * rows + y / 2 * pitch + x],
                                    nv12[pitch * rows + y / 2 * pitch + x + 1]};
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[0], 1.0) << bayer << " " << x << "," << y;
            EXPECT_NEAR(got[4], want[1], 1.0) << bayer << " " << x << "," << y;
            EXPECT_NEAR(got[5], want[2], 1.0) << bayer << " " << x << "," << y;
          }
        }
      }
    }
  }
}

}  // namespace
