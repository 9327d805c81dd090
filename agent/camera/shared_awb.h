// One white balance for the four RAW8 cameras, and the per-picture chroma
// feedback that follows it.
//
// The measurement finds the red and blue gains that make grey Bayer quads
// grey on all cameras together and smooths them over frames; the gains are
// then either applied to the RAW8 samples before the ISP (with each camera's
// black level) or handed to the ISP's own white-balance control. After the
// ISP, each NV12 picture's chroma can be nudged per brightness band from its
// own neutral areas. Two exposure-dependent curves say how dark a quad may be
// to count and how much noise gain the ISP is told.
//
// Plain functions over caller-owned records: no locks, no logging, nothing
// fails except by returning false.
#pragma once

#include <cstddef>
#include <cstdint>

struct orvex_shared_awb_config {
  uint32_t step;         // sampling step in pixels (even, 2..128)
  uint32_t min;          // accepted raw sample range, inclusive
  uint32_t max;
  uint32_t black_level;  // used when a frame carries no per-camera levels
  uint32_t min_signal;   // least black-corrected mean per channel
  uint32_t min_quads;    // least accepted quads per camera
  uint32_t smooth_pct;   // weight in percent of a new measurement
  float gain_min;
  float gain_max;
};

// The defaults: step 16, range 8..245, black level 13, signal 8, 64 quads,
// smoothing 25 %, gains 0.25..4.
orvex_shared_awb_config orvex_shared_awb_default_config();

struct orvex_shared_awb_state {
  bool valid;
  float r_gain;  // relative to green
  float b_gain;
  uint64_t updates;
};

struct orvex_shared_awb_stats {
  uint32_t cameras;  // cameras that contributed
  uint64_t accepted[4];
  uint64_t rejected[4];
  float brightness[4];  // (2G + R + B) / 4 of the black-corrected means
  float measured_r;
  float measured_b;
};

struct orvex_shared_awb_frame {
  const uint8_t *image[4];  // null: camera left out
  uint32_t camera_count;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint32_t bayer;  // 0 BGGR, 1 GBRG, 2 GRBG, 3 RGGB
  uint32_t exposure_us[4];
  bool has_black_levels;
  uint32_t black_levels[4][4];  // per camera {R, Gr, Gb, B}
};

constexpr int ORVEX_COLOR_BINS = 16;

struct orvex_color_feedback {
  uint64_t samples;
  uint64_t neutral;
  float mean_u;
  float mean_v;
  float v_gain;  // 0.97..1.03
  float u_gain;
  int32_t usable_bins;
  uint64_t bin_neutral[ORVEX_COLOR_BINS];
  float bin_mean_u[ORVEX_COLOR_BINS];
  float bin_mean_v[ORVEX_COLOR_BINS];
  int8_t bin_u_offset[ORVEX_COLOR_BINS];  // -16..16
  int8_t bin_v_offset[ORVEX_COLOR_BINS];
};

// Not valid, gains 1.0, no updates.
void orvex_shared_awb_state_init(orvex_shared_awb_state *state);
// Measures `frame` and smooths the result into `state`. True when the state
// was updated; the statistics (when asked) are filled either way once the
// arguments are usable.
bool orvex_shared_awb_update(orvex_shared_awb_state *state, const orvex_shared_awb_config *config,
                             const orvex_shared_awb_frame *frame, orvex_shared_awb_stats *stats);

// {signal floor, noise gain} for an exposure in µs (0: unknown).
void orvex_exposure_iq_profile_for_us(uint32_t exposure_us, float out[2]);
// The noise gain told to the ISP: the profile's, capped by 6 / brightness.
float orvex_scene_noise_gain(uint32_t exposure_us, float brightness);

// Copies a RAW8 Bayer image, scaling each channel above its black level so
// that green, R × `r_gain` and B × `b_gain` keep their ratio with the
// smallest factor 1. Nothing is copied for unusable arguments.
void orvex_shared_awb_copy_raw8_calibrated(uint8_t *dst, size_t dst_stride, const uint8_t *src,
                                           size_t src_stride, uint32_t width, uint32_t height,
                                           uint32_t bayer, const uint32_t black_levels[4],
                                           float r_gain, float b_gain);
void orvex_shared_awb_copy_raw8(uint8_t *dst, size_t dst_stride, const uint8_t *src,
                                size_t src_stride, uint32_t width, uint32_t height, uint32_t bayer,
                                uint32_t black_level, float r_gain, float b_gain);
void orvex_shared_awb_copy_bggr8(uint8_t *dst, size_t dst_stride, const uint8_t *src,
                                 size_t src_stride, uint32_t width, uint32_t height,
                                 uint32_t black_level, float r_gain, float b_gain);

// Analyses an NV12 picture (Y and interleaved UV planes of one stride).
// True when a correction is available; `out` (optional) holds the analysis,
// all zero when there is none.
bool orvex_output_color_feedback_nv12(const uint8_t *y, const uint8_t *uv, size_t stride,
                                      uint32_t width, uint32_t height, orvex_color_feedback *out);
// The same analysis, then the picture's chroma corrected in place per band.
bool orvex_output_color_correct_nv12(const uint8_t *y, uint8_t *uv, size_t stride, uint32_t width,
                                     uint32_t height, orvex_color_feedback *out);
