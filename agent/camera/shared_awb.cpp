// Shared white balance and output colour feedback; see shared_awb.h.
#include "camera/shared_awb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Balances colour at two points: on raw Bayer frames and on finished NV12 output. The update
// samples quads from up to four cameras, averages their green/red and green/blue ratios and
// smooths them into one caller-owned state, which has to be initialised first. The raw copy
// functions then take a red and a blue gain and scale each sample above its black level. On the
// output side, near-grey pixels are measured by luma bin, and the correction pass applies the
// resulting chroma offsets in place.
enum Channel { kR = 0, kGr = 1, kGb = 2, kB = 3 };

// Quad positions {top-left, top-right, bottom-left, bottom-right} by pattern.
constexpr Channel kQuad[4][4] = {
    {kB, kGb, kGr, kR},  // BGGR
    {kGb, kB, kR, kGr},  // GBRG
    {kGr, kR, kB, kGb},  // GRBG
    {kR, kGr, kGb, kB},  // RGGB
};

constexpr uint32_t kCopyBlock = 32;

// One sample above black level b scaled by the Q6 factor 64 fh + fl (fl <
// 64): b + ((f (v - b) + 32) >> 6), split so that no term leaves 15 bits
// (signed lanes, which every vector unit compares natively).
inline uint8_t calibrate(int16_t v, int16_t b, int16_t fh, int16_t fl) {
  // With fh at most 16 and fl at most 63, the products stay within 4080 and 16065. For v = 53, b =
  // 13 and a factor of 1.5 (fh 1, fl 32), dv is 40 and t is 13 + 40 + (1312 >> 6) = 73. A sample
  // at or below black passes unchanged.
  const int16_t dv = static_cast<int16_t>(v > b ? v - b : 0);
  int16_t t = static_cast<int16_t>(b + fh * dv + ((fl * dv + 32) >> 6));
  t = t > 255 ? 255 : t;
  return static_cast<uint8_t>(v > b ? t : v);
}

// Whole blocks of one row. The restrict pointers say the byte stores never
// touch the constants, which lets the fixed inner loop become vector code.
void calibrate_blocks(uint8_t *__restrict d, const uint8_t *__restrict s, size_t blocks,
                      const int16_t *__restrict bl, const int16_t *__restrict fh,
                      const int16_t *__restrict fl) {
  for (size_t x = 0; x < blocks * kCopyBlock; x += kCopyBlock) {
    for (uint32_t i = 0; i < kCopyBlock; ++i) d[x + i] = calibrate(s[x + i], bl[i], fh[i], fl[i]);
  }
}

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// n / d rounded to the nearest integer, halves away from zero (d > 0).
int div_round(int n, int d) { return n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d)); }

int round_away(float v) { return static_cast<int>(v >= 0 ? std::floor(v + 0.5f) : -std::floor(-v + 0.5f)); }

}  // namespace

orvex_shared_awb_config orvex_shared_awb_default_config() {
  orvex_shared_awb_config c{};
  c.step = 16;
  // All four samples of a quad must lie in min..max inclusive for it to count, which keeps very
  // dark and nearly saturated quads out of the averages.
  c.min = 8;
  c.max = 245;
  c.black_level = 13;
  c.min_signal = 8;
  c.min_quads = 64;
  c.smooth_pct = 25;
  c.gain_min = 0.25f;
  c.gain_max = 4.0f;
  return c;
}

void orvex_shared_awb_state_init(orvex_shared_awb_state *state) {
  if (state == nullptr) return;
  // While this is false, the next successful update takes the measured gains outright instead of
  // blending them with the 1.0 placeholders.
  state->valid = false;
  state->r_gain = 1.0f;
  state->b_gain = 1.0f;
  state->updates = 0;
}

void orvex_exposure_iq_profile_for_us(uint32_t e, float out[2]) {
  if (out == nullptr) return;
  float floor_v;
  float gain;
  // An unknown exposure (0) is treated like a long one. The segments below meet at their ends, so
  // the results do not jump: 2000 gives 1 and 6, 5000 gives 2 and 3, 10000 gives 4 and 1.5, and
  // 15000 gives 8 and 1.
  if (e == 0 || e > 15000) {
    floor_v = 8.0f;
    gain = 1.0f;
  } else if (e <= 2000) {
    floor_v = 1.0f;
    gain = 6.0f;
  } else if (e <= 5000) {
    float t = static_cast<float>(e - 2000) / 3000.0f;
    floor_v = 1.0f + t;
    gain = 6.0f - 3.0f * t;
  } else if (e <= 10000) {
    float t = static_cast<float>(e - 5000) / 5000.0f;
    floor_v = 2.0f + 2.0f * t;
    gain = 3.0f - 1.5f * t;
  } else {
    float t = static_cast<float>(e - 10000) / 5000.0f;
    floor_v = 4.0f + 4.0f * t;
    gain = 1.5f - 0.5f * t;
  }
  out[0] = floor_v;
  out[1] = gain;
}

float orvex_scene_noise_gain(uint32_t exposure_us, float brightness) {
  float profile[2];
  orvex_exposure_iq_profile_for_us(exposure_us, profile);
  // Only brightness below 6 raises the gain, and the exposure profile caps it: brightness 2 asks
  // for 3.0, but at 10000 µs the result is 1.5. Zero or negative brightness gives 1.0, which also
  // avoids the division.
  if (brightness <= 0.0f || 6.0f / brightness < 1.0f) return 1.0f;
  return std::min(profile[1], 6.0f / brightness);
}

bool orvex_shared_awb_update(orvex_shared_awb_state *state, const orvex_shared_awb_config *config,
                             const orvex_shared_awb_frame *frame, orvex_shared_awb_stats *stats) {
  if (state == nullptr || config == nullptr || frame == nullptr) return false;
  // These early returns leave both state and stats untouched, unlike the later failure where no
  // camera qualifies, which still fills in stats.
  if (frame->width <= 1 || frame->height <= 1 || frame->width > frame->stride) return false;
  if (config->min >= config->max || config->min_quads == 0) return false;
  if (!(config->gain_min > 0.0f && config->gain_min <= config->gain_max)) return false;

  uint32_t s = std::max<uint32_t>(config->step, 2);
  // An odd step is rounded up to even (5 becomes 6), so each sampled quad starts on the same Bayer
  // phase and the channel lookup stays right.
  s += s & 1u;
  const Channel *quad = kQuad[frame->bayer <= 3 ? frame->bayer : 0];
  orvex_shared_awb_stats st{};
  double sum_r_gain = 0.0;
  double sum_b_gain = 0.0;
  uint32_t cameras = std::min<uint32_t>(frame->camera_count, 4);
  for (uint32_t i = 0; i < cameras; ++i) {
    const uint8_t *img = frame->image[i];
    if (img == nullptr) continue;
    uint64_t sum[4] = {0, 0, 0, 0};
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    for (uint32_t r = 0; r + 1 < frame->height; r += s) {
      const uint8_t *row0 = img + static_cast<size_t>(r) * frame->stride;
      const uint8_t *row1 = row0 + frame->stride;
      for (uint32_t c = 0; c + 1 < frame->width; c += s) {
        uint32_t v[4] = {row0[c], row0[c + 1], row1[c], row1[c + 1]};
        bool ok = true;
        // One sample out of range rejects the whole quad, so all four channel sums cover the same
        // quads and can share one count.
        for (uint32_t x : v) ok = ok && x >= config->min && x <= config->max;
        if (!ok) {
          ++rejected;
          continue;
        }
        ++accepted;
        for (int k = 0; k < 4; ++k) sum[quad[k]] += v[k];
      }
    }
    st.accepted[i] = accepted;
    st.rejected[i] = rejected;
    // A camera needs min_quads accepted quads and at least 10% of those sampled: 64 out of 700
    // fails, since 6400 < 7000. As min_quads is not zero, the division by n below is also
    // protected.
    if (accepted + rejected == 0 || accepted < config->min_quads ||
        accepted * 100 < (accepted + rejected) * 10) {
      continue;
    }
    float black_r, black_g, black_b;
    if (frame->has_black_levels) {
      black_r = static_cast<float>(frame->black_levels[i][kR]);
      black_b = static_cast<float>(frame->black_levels[i][kB]);
      // Both greens are pooled into one mean, so their black levels are averaged to match.
      black_g = (static_cast<float>(frame->black_levels[i][kGr]) +
                 static_cast<float>(frame->black_levels[i][kGb])) /
                2.0f;
    } else {
      black_r = black_g = black_b = static_cast<float>(config->black_level);
    }
    float n = static_cast<float>(accepted);
    float mr = static_cast<float>(sum[kR]) / n - black_r;
    float mb = static_cast<float>(sum[kB]) / n - black_b;
    float mg = static_cast<float>(sum[kGr] + sum[kGb]) / (2.0f * n) - black_g;
    // Mean level of a quad above black, with green counted twice. It is recorded before the signal
    // test, so a camera too dark to contribute still reports it.
    st.brightness[i] = (2.0f * mg + mr + mb) / 4.0f;
    float signal_floor = static_cast<float>(config->min_signal);
    if (frame->exposure_us[i] != 0) {
      float profile[2];
      orvex_exposure_iq_profile_for_us(frame->exposure_us[i], profile);
      // A known exposure can only lower the floor: with min_signal 8, 1000 µs brings it to 1,
      // while 20000 µs leaves it at 8.
      signal_floor = std::min(signal_floor, profile[0]);
    }
    if (mr < signal_floor || mg < signal_floor || mb < signal_floor) continue;
    // Clamped per camera before averaging, so one camera with a strong cast cannot pull the shared
    // gain by more than the configured range.
    sum_r_gain += clampf(mg / mr, config->gain_min, config->gain_max);
    sum_b_gain += clampf(mg / mb, config->gain_min, config->gain_max);
    ++st.cameras;
  }
  // With no usable camera the previous gains stay in force and updates does not advance.
  if (st.cameras == 0) {
    if (stats != nullptr) *stats = st;
    return false;
  }
  st.measured_r = clampf(static_cast<float>(sum_r_gain / st.cameras), config->gain_min,
                         config->gain_max);
  st.measured_b = clampf(static_cast<float>(sum_b_gain / st.cameras), config->gain_min,
                         config->gain_max);
  if (!state->valid) {
    state->r_gain = st.measured_r;
    state->b_gain = st.measured_b;
    state->valid = true;
  } else {
    float w = static_cast<float>(std::min<uint32_t>(config->smooth_pct, 100)) / 100.0f;
    // With smooth_pct 25, a stored gain of 1.0 and a measurement of 2.0 give 1.25. A value of 100
    // or more follows the measurement at once.
    state->r_gain = state->r_gain * (1.0f - w) + st.measured_r * w;
    state->b_gain = state->b_gain * (1.0f - w) + st.measured_b * w;
  }
  state->updates += 1;
  if (stats != nullptr) *stats = st;
  return true;
}

void orvex_shared_awb_copy_raw8_calibrated(uint8_t *dst, size_t dst_stride, const uint8_t *src,
                                           size_t src_stride, uint32_t width, uint32_t height,
                                           uint32_t bayer, const uint32_t black_levels[4],
                                           float r_gain, float b_gain) {
  if (black_levels == nullptr || dst == nullptr || src == nullptr || width == 0 || height == 0 ||
      dst_stride < width || src_stride < width) {
    return;
  }
  float r = r_gain > 0.0f ? clampf(r_gain, 0.25f, 4.0f) : 1.0f;
  float b = b_gain > 0.0f ? clampf(b_gain, 0.25f, 4.0f) : 1.0f;
  // Dividing by the smallest gain keeps every factor at 1 or above, so a sample at 255 stays at
  // 255 in all channels. Gains of 0.5 and 2.0 give R 1, greens 2 and B 4; the widest case is 4 /
  // 0.25 = 16, the 1024 limit below.
  float m = std::min({r, b, 1.0f});
  float factor[4] = {r / m, 1.0f / m, 1.0f / m, b / m};  // R, Gr, Gb, B
  uint32_t q6[4];
  for (int k = 0; k < 4; ++k) {
    if (factor[k] < 1.0f) {
      q6[k] = 64;
    } else if (factor[k] > 16.0f) {
      q6[k] = 1024;
    } else {
      q6[k] = std::min<uint32_t>(static_cast<uint32_t>(factor[k] * 64.0f + 0.5f), 1024);
    }
  }
  uint32_t black[4];
  for (int k = 0; k < 4; ++k) black[k] = std::min<uint32_t>(black_levels[k], 255);
  // Channels of the even and odd columns, even rows then odd rows.
  static constexpr Channel kRows[4][2][2] = {
      {{kB, kGb}, {kGr, kR}},  // BGGR
      {{kGb, kB}, {kR, kGr}},  // GBRG
      {{kGr, kR}, {kB, kGb}},  // GRBG
      {{kR, kGr}, {kGb, kB}},  // RGGB
  };
  const auto &rows = kRows[bayer <= 3 ? bayer : 0];
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t *s = src + static_cast<size_t>(y) * src_stride;
    uint8_t *d = dst + static_cast<size_t>(y) * dst_stride;
    const Channel even = rows[y & 1u][0];
    const Channel odd = rows[y & 1u][1];
    // At factor 64 the arithmetic returns each sample unchanged, so the row can be copied
    // directly. A row with just one neutral channel still takes the path below.
    if (q6[even] == 64 && q6[odd] == 64) {
      std::memcpy(d, s, width);
      continue;
    }
    // Blocks of 32 samples with the even and odd columns' constants side by
    // side: a fixed-length loop of 16-bit arithmetic that the compiler turns
    // into 16-byte vector steps (SSE2 here, NEON on the board).
    int16_t bl[kCopyBlock];
    int16_t fh[kCopyBlock];
    int16_t fl[kCopyBlock];
    // The block length is even, so each block starts on an even column and the same constants fit
    // all blocks of the row.
    for (uint32_t i = 0; i < kCopyBlock; ++i) {
      const Channel k = (i & 1u) ? odd : even;
      bl[i] = static_cast<int16_t>(black[k]);
      fh[i] = static_cast<int16_t>(q6[k] >> 6);
      fl[i] = static_cast<int16_t>(q6[k] & 63u);
    }
    const uint32_t blocks = width / kCopyBlock;
    // The destination must not overlap the source: the restrict pointers here and memcpy above
    // both rely on that, so frames cannot be calibrated in place.
    calibrate_blocks(d, s, blocks, bl, fh, fl);
    uint32_t x = blocks * kCopyBlock;
    // Handles the last width % 32 samples. The first two table entries hold the even and odd
    // columns' constants, so the parity of x is enough to choose one.
    for (; x < width; ++x) {
      const uint32_t i = x & 1u;
      d[x] = calibrate(s[x], bl[i], fh[i], fl[i]);
    }
  }
}

void orvex_shared_awb_copy_raw8(uint8_t *dst, size_t dst_stride, const uint8_t *src,
                                size_t src_stride, uint32_t width, uint32_t height, uint32_t bayer,
                                uint32_t black_level, float r_gain, float b_gain) {
  const uint32_t levels[4] = {black_level, black_level, black_level, black_level};
  orvex_shared_awb_copy_raw8_calibrated(dst, dst_stride, src, src_stride, width, height, bayer,
                                        levels, r_gain, b_gain);
}

void orvex_shared_awb_copy_bggr8(uint8_t *dst, size_t dst_stride, const uint8_t *src,
                                 size_t src_stride, uint32_t width, uint32_t height,
                                 uint32_t black_level, float r_gain, float b_gain) {
  orvex_shared_awb_copy_raw8(dst, dst_stride, src, src_stride, width, height, 0, black_level,
                             r_gain, b_gain);
}

bool orvex_output_color_feedback_nv12(const uint8_t *yp, const uint8_t *uv, size_t stride,
                                      uint32_t width, uint32_t height, orvex_color_feedback *out) {
  orvex_color_feedback fb{};
  // Cleared up front, so a failed measurement leaves zeros in out rather than partial counts.
  if (out != nullptr) *out = fb;
  if (yp == nullptr || uv == nullptr || width < 2 || height < 2 || stride < width) return false;
  uint64_t bin_samples[ORVEX_COLOR_BINS] = {};
  uint64_t bin_sum_u[ORVEX_COLOR_BINS] = {};
  uint64_t bin_sum_v[ORVEX_COLOR_BINS] = {};
  uint64_t sum_u = 0;
  uint64_t sum_v = 0;
  for (uint32_t y = 0; y + 2 <= height; y += 16) {
    const uint8_t *yr = yp + static_cast<size_t>(y) * stride;
    const uint8_t *uvr = uv + static_cast<size_t>(y / 2) * stride;
    // Starting at 1 and stepping by 16 keeps x odd, so x - 1 is the U byte and x the V byte of one
    // interleaved pair, and x stays inside the row.
    for (uint32_t x = 1; x < width; x += 16) {
      int luma = yr[x - 1];
      int u = uvr[x - 1];
      int v = uvr[x];
      int bin = luma >> 4;
      ++fb.samples;
      ++bin_samples[bin];
      if (luma < 24 || luma > 235) continue;
      int du = std::abs(u - 128);
      int dv = std::abs(v - 128);
      // Dark pixels get a wider neutral zone. The limit on the sum cuts off its corners: at luma
      // 100, offsets of 20 and 8 pass, but 20 and 9 do not.
      bool neutral = luma < 64 ? (du <= 28 && dv <= 28 && du + dv <= 40)
                               : (du <= 20 && dv <= 20 && du + dv <= 28);
      if (!neutral) continue;
      ++fb.neutral;
      ++fb.bin_neutral[bin];
      bin_sum_u[bin] += static_cast<uint64_t>(u);
      bin_sum_v[bin] += static_cast<uint64_t>(v);
      sum_u += static_cast<uint64_t>(u);
      sum_v += static_cast<uint64_t>(v);
    }
  }
  // Needs 64 neutral samples and 1% of all samples. A 1280x720 frame yields 45 x 80 = 3600
  // samples, so there the 64 is the stricter limit.
  if (fb.neutral == 0 || fb.neutral < 64 || fb.neutral * 100 < fb.samples) return false;
  fb.mean_u = static_cast<float>(sum_u) / static_cast<float>(fb.neutral);
  fb.mean_v = static_cast<float>(sum_v) / static_cast<float>(fb.neutral);
  bool usable[ORVEX_COLOR_BINS] = {};
  int off_u[ORVEX_COLOR_BINS] = {};
  int off_v[ORVEX_COLOR_BINS] = {};
  int first = -1;
  int last = -1;
  for (int b = 0; b < ORVEX_COLOR_BINS; ++b) {
    // A bin needs 8 neutral samples that make up at least 5% of the bin: 8 out of 160 is enough, 8
    // out of 161 is not.
    if (fb.bin_neutral[b] < 8 || bin_samples[b] > 20 * fb.bin_neutral[b]) continue;
    usable[b] = true;
    ++fb.usable_bins;
    fb.bin_mean_u[b] = static_cast<float>(bin_sum_u[b]) / static_cast<float>(fb.bin_neutral[b]);
    fb.bin_mean_v[b] = static_cast<float>(bin_sum_v[b]) / static_cast<float>(fb.bin_neutral[b]);
    // The offset moves the bin's mean back to 128, so a mean of 131.4 gives -3. The limit of 16
    // also bounds the filled-in bins, which keeps the later int8_t casts exact.
    off_u[b] = std::clamp(round_away(128.0f - fb.bin_mean_u[b]), -16, 16);
    off_v[b] = std::clamp(round_away(128.0f - fb.bin_mean_v[b]), -16, 16);
    if (first < 0) first = b;
    last = b;
  }
  if (fb.usable_bins == 0) return false;
  for (int *off : {off_u, off_v}) {
    int a = first;
    for (int c = first + 1; c <= last; ++c) {
      if (!usable[c]) continue;
      for (int i = a + 1; i < c; ++i) {
        // Interpolates across unusable bins between two usable ones. With 2 at bin 4 and 8 at bin
        // 7, bins 5 and 6 become 4 and 6.
        off[i] = off[a] + ((c - a) / 2 + (off[c] - off[a]) * (i - a)) / (c - a);
      }
      a = c;
    }
    // Outside the usable range the offset fades to 0 at the first and last bin: 8 at bin 4 gives
    // 0, 2, 4 and 6 below it. If the end bin itself is usable the loop does not run, so there is
    // no division by zero.
    for (int i = 0; i < first; ++i) off[i] = div_round(off[first] * i, first);
    for (int i = last + 1; i < ORVEX_COLOR_BINS; ++i) {
      off[i] = div_round(off[last] * (ORVEX_COLOR_BINS - 1 - i), ORVEX_COLOR_BINS - 1 - last);
    }
  }
  for (int b = 0; b < ORVEX_COLOR_BINS; ++b) {
    fb.bin_u_offset[b] = static_cast<int8_t>(off_u[b]);
    fb.bin_v_offset[b] = static_cast<int8_t>(off_v[b]);
  }
  float dv = 128.0f - fb.mean_v;
  float du = 128.0f - fb.mean_u;
  // A mean within 1 of 128 leaves the gain at 1.0. Otherwise a mean of 124 gives 1 + 4 / 256 =
  // 1.015625, and the result is held to 3% either way.
  fb.v_gain = std::fabs(dv) >= 1.0f ? clampf(1.0f + dv / 256.0f, 0.97f, 1.03f) : 1.0f;
  fb.u_gain = std::fabs(du) >= 1.0f ? clampf(1.0f + du / 256.0f, 0.97f, 1.03f) : 1.0f;
  if (out != nullptr) *out = fb;
  return true;
}

bool orvex_output_color_correct_nv12(const uint8_t *yp, uint8_t *uv, size_t stride, uint32_t width,
                                     uint32_t height, orvex_color_feedback *out) {
  // Needs no initialiser, because the measurement writes its output before its first return. It
  // also finishes reading the chroma before the loop below changes any, so the offsets come from
  // unmodified pixels.
  orvex_color_feedback fb;
  if (!orvex_output_color_feedback_nv12(yp, uv, stride, width, height, &fb)) {
    if (out != nullptr) *out = fb;
    return false;
  }
  for (uint32_t j = 0; j < height / 2; ++j) {
    const uint8_t *y0 = yp + static_cast<size_t>(2 * j) * stride;
    const uint8_t *y1 = y0 + stride;
    uint8_t *row = uv + static_cast<size_t>(j) * stride;
    for (uint32_t x = 1; x < width; x += 2) {
      // Rounded mean of the 2x2 luma block and bin index in one shift: four samples of 100 give
      // 402 >> 6 = 6, the same as 100 >> 4. The largest sum, 1022, gives 15.
      int bin = (y0[x - 1] + y0[x] + y1[x - 1] + y1[x] + 2) >> 6;
      // The offsets apply to all chroma in the bin, not just to near-grey pixels; u_gain and
      // v_gain are only reported to the caller.
      row[x - 1] = static_cast<uint8_t>(std::clamp(row[x - 1] + fb.bin_u_offset[bin], 0, 255));
      row[x] = static_cast<uint8_t>(std::clamp(row[x] + fb.bin_v_offset[bin], 0, 255));
    }
  }
  if (out != nullptr) *out = fb;
  return true;
}
