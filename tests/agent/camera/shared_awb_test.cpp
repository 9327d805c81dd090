// Shared white balance: measurement, smoothing and limits on synthetic Bayer
// images; the calibrated RAW copy; the exposure curves; and the NV12 chroma
// feedback with its per-band offsets.
#include "camera/shared_awb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// An RGGB image whose every quad reads {r, g / g, b}.
std::vector<uint8_t> rggb(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> img(static_cast<size_t>(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      bool ey = (y & 1) == 0;
      bool ex = (x & 1) == 0;
      img[static_cast<size_t>(y) * w + x] = ey ? (ex ? r : g) : (ex ? g : b);
    }
  }
  return img;
}

orvex_shared_awb_frame frame_of(const std::vector<const uint8_t *> &images, uint32_t w,
                                uint32_t h) {
  orvex_shared_awb_frame f{};
  for (size_t i = 0; i < images.size(); ++i) f.image[i] = images[i];
  f.camera_count = static_cast<uint32_t>(images.size());
  f.width = w;
  f.height = h;
  f.stride = w;
  f.bayer = 3;
  return f;
}

TEST(SharedAwb, FirstMeasurementIsTakenThenSmoothed) {
  orvex_shared_awb_config cfg = orvex_shared_awb_default_config();
  orvex_shared_awb_state st;
  orvex_shared_awb_state_init(&st);
  // Black level 13: G 80, R 50 -> R gain 1.6; B 80 -> 1.0.
  auto a = rggb(256, 256, 63, 93, 93);
  auto f = frame_of({a.data(), a.data()}, 256, 256);
  orvex_shared_awb_stats stats;
  ASSERT_TRUE(orvex_shared_awb_update(&st, &cfg, &f, &stats));
  EXPECT_TRUE(st.valid);
  EXPECT_FLOAT_EQ(st.r_gain, 1.6f);
  EXPECT_FLOAT_EQ(st.b_gain, 1.0f);
  EXPECT_EQ(stats.cameras, 2u);
  EXPECT_EQ(stats.accepted[0], 256u);  // 16 x 16 quads
  EXPECT_FLOAT_EQ(stats.brightness[0], (2 * 80 + 50 + 80) / 4.0f);
  // R 40 -> 2.0; smoothed at 25 %: 1.6 x 0.75 + 2.0 x 0.25.
  auto b = rggb(256, 256, 53, 93, 93);
  f = frame_of({b.data()}, 256, 256);
  ASSERT_TRUE(orvex_shared_awb_update(&st, &cfg, &f, nullptr));
  EXPECT_NEAR(st.r_gain, 1.7f, 1e-5);
  EXPECT_EQ(st.updates, 2u);
  // Per-camera black levels replace the configured one.
  orvex_shared_awb_state_init(&st);
  f = frame_of({a.data()}, 256, 256);
  f.has_black_levels = true;
  const uint32_t levels[4] = {23, 13, 13, 13};  // R 40 above black
  for (int k = 0; k < 4; ++k) f.black_levels[0][k] = levels[k];
  ASSERT_TRUE(orvex_shared_awb_update(&st, &cfg, &f, nullptr));
  EXPECT_FLOAT_EQ(st.r_gain, 2.0f);
}

TEST(SharedAwb, GainsStayWithinLimits) {
  orvex_shared_awb_config cfg = orvex_shared_awb_default_config();
  orvex_shared_awb_state st;
  orvex_shared_awb_state_init(&st);
  // R and B barely above the floor: 200 / 9 is limited to 4; exposure 1000 µs
  // lowers the signal floor to 1 so the camera still counts.
  auto a = rggb(256, 256, 22, 213, 22);
  auto f = frame_of({a.data()}, 256, 256);
  f.exposure_us[0] = 1000;
  ASSERT_TRUE(orvex_shared_awb_update(&st, &cfg, &f, nullptr));
  EXPECT_FLOAT_EQ(st.r_gain, 4.0f);
  EXPECT_FLOAT_EQ(st.b_gain, 4.0f);
  // R far above G: limited to 0.25.
  orvex_shared_awb_state_init(&st);
  auto c = rggb(256, 256, 240, 30, 240);
  f = frame_of({c.data()}, 256, 256);
  ASSERT_TRUE(orvex_shared_awb_update(&st, &cfg, &f, nullptr));
  EXPECT_FLOAT_EQ(st.r_gain, 0.25f);
  // Signal below the floor (8 by default, no exposure): skipped.
  orvex_shared_awb_state_init(&st);
  f.exposure_us[0] = 0;
  auto d = rggb(256, 256, 20, 93, 93);  // R 7 above black
  f.image[0] = d.data();
  EXPECT_FALSE(orvex_shared_awb_update(&st, &cfg, &f, nullptr));
  EXPECT_FALSE(st.valid);
}

TEST(SharedAwb, TooFewQuadsLeaveTheStateAlone) {
  orvex_shared_awb_config cfg = orvex_shared_awb_default_config();
  orvex_shared_awb_state st;
  orvex_shared_awb_state_init(&st);
  // 9 x 7 = 63 quads with step 16.
  auto a = rggb(144, 112, 63, 93, 93);
  auto f = frame_of({a.data(), a.data(), a.data(), a.data()}, 144, 112);
  orvex_shared_awb_stats stats;
  EXPECT_FALSE(orvex_shared_awb_update(&st, &cfg, &f, &stats));
  EXPECT_EQ(stats.accepted[3], 63u);
  EXPECT_EQ(stats.cameras, 0u);
  EXPECT_FALSE(st.valid);
  EXPECT_EQ(st.r_gain, 1.0f);
  cfg.min_quads = 63;
  EXPECT_TRUE(orvex_shared_awb_update(&st, &cfg, &f, &stats));
  // Under 10 % of quads accepted: a clipped picture does not count.
  auto clipped = rggb(256, 256, 255, 255, 255);
  for (size_t i = 0; i < 25; ++i) {  // 25 of 256 quads in range: 9.8 %
    size_t at = (i / 16) * 16 * 256 + (i % 16) * 16;
    clipped[at] = clipped[at + 1] = clipped[at + 256] = clipped[at + 257] = 93;
  }
  cfg.min_quads = 1;
  f = frame_of({clipped.data()}, 256, 256);
  EXPECT_FALSE(orvex_shared_awb_update(&st, &cfg, &f, &stats));
  EXPECT_EQ(stats.accepted[0], 25u);
  clipped[16 * 256 * 2] = clipped[16 * 256 * 2 + 1] = 93;  // the 26th: 10.2 %
  clipped[16 * 256 * 2 + 256] = clipped[16 * 256 * 2 + 257] = 93;
  EXPECT_TRUE(orvex_shared_awb_update(&st, &cfg, &f, &stats));
  // Refused arguments touch nothing.
  cfg.min = 200;
  cfg.max = 100;
  EXPECT_FALSE(orvex_shared_awb_update(&st, &cfg, &f, &stats));
}

TEST(SharedAwb, CalibratedCopy) {
  // RGGB rows: R Gr / Gb B. Gains R 0.5, B 2.0: factors R 1, G 2, B 4.
  const uint8_t src[2][4] = {{20, 20, 10, 255}, {20, 20, 9, 30}};
  uint8_t dst[2][4] = {};
  const uint32_t black[4] = {10, 10, 10, 10};
  orvex_shared_awb_copy_raw8_calibrated(&dst[0][0], 4, &src[0][0], 4, 4, 2, 3, black, 0.5f,
                                        2.0f);
  // R 20 stays; Gr 20 -> 10 + 20; R 10 (at black) stays; Gr 255 stays 255.
  EXPECT_EQ(dst[0][0], 20);
  EXPECT_EQ(dst[0][1], 30);
  EXPECT_EQ(dst[0][2], 10);
  EXPECT_EQ(dst[0][3], 255);
  // Gb 20 -> 30; B 20 -> 10 + 40; Gb 9 below black stays; B 30 -> 90.
  EXPECT_EQ(dst[1][0], 30);
  EXPECT_EQ(dst[1][1], 50);
  EXPECT_EQ(dst[1][2], 9);
  EXPECT_EQ(dst[1][3], 90);
  // Gains 1.0: a plain copy, whatever the black levels.
  uint8_t plain[2][4] = {};
  orvex_shared_awb_copy_raw8(&plain[0][0], 4, &src[0][0], 4, 4, 2, 0, 200, 1.0f, -3.0f);
  EXPECT_EQ(std::vector<uint8_t>(&plain[0][0], &plain[0][0] + 8),
            std::vector<uint8_t>(&src[0][0], &src[0][0] + 8));
  // Unusable arguments copy nothing.
  uint8_t untouched[4] = {7, 7, 7, 7};
  orvex_shared_awb_copy_bggr8(untouched, 2, &src[0][0], 4, 4, 1, 10, 2.0f, 2.0f);
  EXPECT_EQ(untouched[0], 7);
}

TEST(SharedAwb, CalibratedCopyOfWholeRowsMatchesTheRule) {
  // Random samples over rows of 1283 (whole blocks and a tail), every
  // pattern, against the rule written out per sample.
  const uint32_t w = 1283;
  const uint32_t h = 6;
  std::vector<uint8_t> src(static_cast<size_t>(w + 5) * h);
  uint32_t r = 12345;
  for (auto &v : src) {
    r = r * 1103515245u + 12345u;
    v = static_cast<uint8_t>(r >> 16);
  }
  struct Gains {
    float r, b;
  } gains[] = {{1.6f, 1.3f}, {0.5f, 2.0f}, {4.0f, 4.0f}, {0.25f, 0.3f}, {1.0f, 1.01f}, {20.f, 0.01f}};
  const uint32_t levels[][4] = {{13, 12, 14, 11}, {0, 0, 0, 0}, {255, 254, 1, 300}};
  // Channel of (row parity, column parity) by pattern, as {R, Gr, Gb, B} = 0..3.
  const int channel[4][2][2] = {{{3, 2}, {1, 0}}, {{2, 3}, {0, 1}}, {{1, 0}, {3, 2}}, {{0, 1}, {2, 3}}};
  for (const Gains &g : gains) {
    float rg = std::min(std::max(g.r, 0.25f), 4.0f);
    float bg = std::min(std::max(g.b, 0.25f), 4.0f);
    float m = std::min({rg, bg, 1.0f});
    float factor[4] = {rg / m, 1 / m, 1 / m, bg / m};
    uint32_t q6[4];
    for (int k = 0; k < 4; ++k) {
      q6[k] = factor[k] < 1 ? 64 : (factor[k] > 16 ? 1024 : std::min(1024u, uint32_t(factor[k] * 64 + 0.5f)));
    }
    for (const auto &bl : levels) {
      for (uint32_t bayer = 0; bayer < 4; ++bayer) {
        std::vector<uint8_t> dst(static_cast<size_t>(w + 3) * h, 0xEE);
        orvex_shared_awb_copy_raw8_calibrated(dst.data(), w + 3, src.data(), w + 5, w, h, bayer,
                                              bl, g.r, g.b);
        for (uint32_t y = 0; y < h; ++y) {
          for (uint32_t x = 0; x < w; ++x) {
            int k = channel[bayer][y & 1][x & 1];
            uint32_t b = std::min(bl[k], 255u);
            uint32_t v = src[static_cast<size_t>(y) * (w + 5) + x];
            uint32_t want = v <= b ? v : std::min(255u, b + ((q6[k] * (v - b) + 32) >> 6));
            ASSERT_EQ(dst[static_cast<size_t>(y) * (w + 3) + x], want)
                << "gains " << g.r << "/" << g.b << " bayer " << bayer << " at " << x << "," << y;
          }
          EXPECT_EQ(dst[static_cast<size_t>(y) * (w + 3) + w], 0xEE);  // beyond the row
        }
      }
    }
  }
}

TEST(SharedAwb, ExposureCurves) {
  float p[2];
  struct Row {
    uint32_t e;
    float floor_v;
    float gain;
  } rows[] = {{0, 8, 1},     {1, 1, 6},      {2000, 1, 6},     {3500, 1.5f, 4.5f},
              {5000, 2, 3},  {7500, 3, 2.25f}, {10000, 4, 1.5f}, {12500, 6, 1.25f},
              {15000, 8, 1}, {15001, 8, 1}};
  for (const Row &r : rows) {
    orvex_exposure_iq_profile_for_us(r.e, p);
    EXPECT_FLOAT_EQ(p[0], r.floor_v) << r.e;
    EXPECT_FLOAT_EQ(p[1], r.gain) << r.e;
  }
  EXPECT_FLOAT_EQ(orvex_scene_noise_gain(1000, 2.0f), 3.0f);  // capped by 6 / 2
  EXPECT_FLOAT_EQ(orvex_scene_noise_gain(1000, 0.5f), 6.0f);
  EXPECT_FLOAT_EQ(orvex_scene_noise_gain(1000, 7.0f), 1.0f);  // 6 / 7 < 1
  EXPECT_FLOAT_EQ(orvex_scene_noise_gain(1000, 0.0f), 1.0f);
  EXPECT_FLOAT_EQ(orvex_scene_noise_gain(20000, 1.0f), 1.0f);
}

TEST(SharedAwb, ChromaFeedbackScalesOneBandToTheEnds) {
  const uint32_t w = 256;
  const uint32_t h = 256;
  std::vector<uint8_t> y(w * h, 136);  // bin 8
  std::vector<uint8_t> uv(w * h / 2);
  for (size_t i = 0; i < uv.size(); i += 2) {
    uv[i] = 120;      // U: offset +8
    uv[i + 1] = 134;  // V: offset -6
  }
  orvex_color_feedback fb;
  ASSERT_TRUE(orvex_output_color_feedback_nv12(y.data(), uv.data(), w, w, h, &fb));
  EXPECT_EQ(fb.samples, 16u * 16u);
  EXPECT_EQ(fb.neutral, fb.samples);
  EXPECT_EQ(fb.usable_bins, 1);
  EXPECT_EQ(fb.bin_u_offset[8], 8);
  EXPECT_EQ(fb.bin_v_offset[8], -6);
  EXPECT_EQ(fb.bin_u_offset[0], 0);
  EXPECT_EQ(fb.bin_u_offset[4], 4);
  EXPECT_EQ(fb.bin_v_offset[3], -2);   // -6 x 3 / 8 = -2.25
  EXPECT_EQ(fb.bin_u_offset[12], 3);   // 8 x 3 / 7 = 3.43
  EXPECT_EQ(fb.bin_v_offset[14], -1);  // -6 / 7 = -0.86
  EXPECT_EQ(fb.bin_u_offset[15], 0);
  EXPECT_FLOAT_EQ(fb.u_gain, 1.03f);
  EXPECT_FLOAT_EQ(fb.v_gain, 1.0f - 6.0f / 256.0f);
  ASSERT_TRUE(orvex_output_color_correct_nv12(y.data(), uv.data(), w, w, h, nullptr));
  EXPECT_EQ(uv[0], 128);
  EXPECT_EQ(uv[1], 128);
  // Strong colour everywhere: no neutral samples, no correction, all zero.
  std::fill(uv.begin(), uv.end(), 40);
  EXPECT_FALSE(orvex_output_color_feedback_nv12(y.data(), uv.data(), w, w, h, &fb));
  EXPECT_EQ(fb.samples, 0u);
  EXPECT_FALSE(orvex_output_color_feedback_nv12(y.data(), uv.data(), w - 1, w, h, &fb));
}

TEST(SharedAwb, ChromaOffsetsBetweenTwoBands) {
  const uint32_t w = 256;
  const uint32_t h = 256;
  std::vector<uint8_t> y(w * h);
  std::vector<uint8_t> uv(w * h / 2);
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t x = 0; x < w; ++x) y[r * w + x] = r < h / 2 ? 40 : 200;  // bins 2 and 12
  }
  for (uint32_t r = 0; r < h / 2; ++r) {
    for (uint32_t x = 0; x < w; x += 2) {
      uv[r * w + x] = r < h / 4 ? 138 : 118;  // U offsets -10 and +10
      uv[r * w + x + 1] = 128;
    }
  }
  orvex_color_feedback fb;
  ASSERT_TRUE(orvex_output_color_feedback_nv12(y.data(), uv.data(), w, w, h, &fb));
  EXPECT_EQ(fb.usable_bins, 2);
  EXPECT_EQ(fb.bin_u_offset[2], -10);
  EXPECT_EQ(fb.bin_u_offset[12], 10);
  // -10 + (5 + 20 x (i - 2)) / 10: bin 7 is 0, bin 3 is -8.
  EXPECT_EQ(fb.bin_u_offset[7], 0);
  EXPECT_EQ(fb.bin_u_offset[3], -8);
  EXPECT_EQ(fb.bin_u_offset[1], -5);
  EXPECT_EQ(fb.bin_u_offset[0], 0);
  EXPECT_EQ(fb.bin_v_offset[7], 0);
}

}  // namespace
