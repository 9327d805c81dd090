// The ISP path's glue around the shared white balance and the black levels:
// settings from the environment, the per-frame measurement and the hand-over
// of the gains to librkaiq; see raw_isp_state.h.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "camera/raw_isp_state.h"
#include "orvex/common/le.hpp"

namespace {

constexpr const char *kDefaultIqDir = "/userdata/orvex/iqfiles";
constexpr uint32_t kDefaultExposureUs = 15000;

// Monotonic, so the retry and rate limits below do not shift when the wall clock is set.
uint64_t now_us() { return agent_clock_system_us(CLOCK_MONOTONIC); }

// `offset` counts bytes into the metadata block. This file reads exposures in microseconds from 36
// + 4 * camera and analog gains, scaled by 1024, from 52 + 4 * camera.
uint32_t meta_u32(const vyre_carrier_frame *f, size_t offset) {
  return orvex::le::load32(f->metadata + offset);
}

}  // namespace

// Sets up the configuration, gain state and black levels that the two functions below work on, so
// it has to run before them.
void configure_shared_awb(raw_isp_mjpeg_state *s) {
  s->shared_awb = raw_isp_env_flag_default_on("ORVEX_SHARED_AWB");
  // Depends on shared AWB being on. When set, apply_shared_awb_to_aiq sends gains of 1.0 instead
  // of the measured ones.
  s->raw_preprocess = s->shared_awb && raw_isp_env_flag_default_on("ORVEX_SHARED_AWB_RAW_PREPROCESS");
  s->exposure_aware_iq = raw_isp_env_flag_default_on("ORVEX_EXPOSURE_AWARE_IQ");
  orvex_shared_awb_config &c = s->awb_config;
  c = orvex_shared_awb_default_config();
  c.step = raw_isp_env_number("ORVEX_SHARED_AWB_STEP", 2, 128, 16);
  // Rounds an odd step up to even: 5 becomes 6, 16 stays. The upper limit 128 is even, so the
  // result stays in range.
  c.step += c.step & 1u;
  c.smooth_pct = raw_isp_env_number("ORVEX_SHARED_AWB_SMOOTH_PCT", 0, 100, 25);
  c.min = raw_isp_env_number("ORVEX_SHARED_AWB_MIN", 0, 254, 8);
  c.max = raw_isp_env_number("ORVEX_SHARED_AWB_MAX", 1, 255, 245);
  // Each limit can be in range while the pair is not, as with min 200 and max 100; then both
  // return to their defaults.
  if (c.min >= c.max) {
    c.min = 8;
    c.max = 245;
  }
  // Lies outside 0..254, so an explicit black level of 0 still counts as an override. In
  // `black_override`, -1 means none.
  const uint32_t kNone = 0xFFFFFFFFu;
  uint32_t black = raw_isp_env_number("ORVEX_SHARED_AWB_BLACK_LEVEL", 0, 254, kNone);
  c.black_level = black == kNone ? ORVEX_BLACK_LEVEL_DEFAULT : black;
  s->black_override = black == kNone ? -1 : static_cast<int32_t>(black);
  c.min_signal = raw_isp_env_number("ORVEX_SHARED_AWB_MIN_SIGNAL", 1, 255, 8);
  c.min_quads = raw_isp_env_number("ORVEX_SHARED_AWB_MIN_QUADS", 1, 1000000, 64);
  orvex_shared_awb_state_init(&s->awb_state);
  std::memset(&s->awb_stats, 0, sizeof(s->awb_stats));

  char dir[1100];
  raw_isp_env_text("ORVEX_RKAIQ_IQPATH", kDefaultIqDir, dir, sizeof(dir));
  char path[1024];
  int n = std::snprintf(path, sizeof(path), "%s/FakeCamera0.json", dir);
  // `dir` can be longer than `path`. snprintf returns the full length it needed, so a result of
  // 1024 or more means the name was cut short, and null is passed rather than a wrong file name.
  bool have_path = n > 0 && static_cast<size_t>(n) < sizeof(path);
  char error[160] = "";
  s->black_table_loaded =
      orvex_black_level_load(&s->black_table, have_path ? path : nullptr, error, sizeof(error));
  if (s->black_override >= 0) {
    agent_log("raw_isp_mjpeg: RAW black level=%s%s%s\n", "fixed override",
              s->black_table_loaded ? "" : "; IQ error: ", s->black_table_loaded ? "" : error);
  } else if (s->black_table_loaded) {
    agent_log("raw_isp_mjpeg: RAW black level=%s%s%s\n",
              "per-frame analog gain, active IQ normal/day", "", "");
  } else {
    agent_log("raw_isp_mjpeg: RAW black level=%s%s%s\n", "fallback 13", "; IQ error: ", error);
  }
  // Gives every camera levels before the first frame, at a gain of 1024, which is 1.0 in the
  // metadata's units.
  for (uint32_t cam = 0; cam < RAW_ISP_CAMERAS; ++cam) {
    orvex_black_level_resolve(&s->black_table, 1024, s->black_override, s->black_levels[cam]);
  }
}

// Black levels are resolved first because the white balance measurement takes them as input. They
// are refreshed even with shared AWB off.
void update_shared_awb_from_frame(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame) {
  if (s == nullptr || frame == nullptr) return;
  const bool meta = frame->metadata_valid;
  for (uint32_t cam = 0; cam < RAW_ISP_CAMERAS; ++cam) {
    uint32_t gain = meta ? meta_u32(frame, 52 + 4 * cam) : 0;
    orvex_black_level_resolve(&s->black_table, gain, s->black_override, s->black_levels[cam]);
    if (s->trace_timing) {
      const uint32_t *b = s->black_levels[cam];
      agent_log(
          "raw_isp_mjpeg: black frame=%u camera=%u analog_x1024=%u R=%u Gr=%u Gb=%u B=%u "
          "metadata=%d\n",
          meta_u32(frame, 8), cam, gain, b[0], b[1], b[2], b[3], meta ? 1 : 0);
    }
  }
  // Neutral gains marked valid, so readers of the state need no separate case for shared AWB being
  // off.
  if (!s->shared_awb) {
    s->awb_state.valid = true;
    s->awb_state.r_gain = 1.0f;
    s->awb_state.b_gain = 1.0f;
    return;
  }
  orvex_shared_awb_frame in{};
  in.camera_count = RAW_ISP_CAMERAS;
  in.width = frame->width;
  in.height = frame->height;
  in.stride = frame->stride;
  in.bayer = s->bayer;
  in.has_black_levels = true;
  for (uint32_t cam = 0; cam < RAW_ISP_CAMERAS; ++cam) {
    std::memcpy(in.black_levels[cam], s->black_levels[cam], sizeof(in.black_levels[cam]));
    // Without metadata every camera takes part with the default exposure of 15000 us. With
    // metadata, an exposure of 0 leaves the camera's image null from the zeroed `in`.
    uint32_t exposure = meta ? meta_u32(frame, 36 + 4 * cam) : kDefaultExposureUs;
    if (meta && exposure == 0) {
      in.exposure_us[cam] = kDefaultExposureUs;
      continue;  // a camera that did not expose is left out
    }
    in.image[cam] = frame->camera[cam];
    in.exposure_us[cam] = exposure;
  }
  // The update must stay the left operand: it has to run on every frame, while tracing only
  // decides whether the result is logged.
  if (orvex_shared_awb_update(&s->awb_state, &s->awb_config, &in, &s->awb_stats) &&
      s->trace_timing) {
    const orvex_shared_awb_stats &st = s->awb_stats;
    agent_log(
        "raw_isp_mjpeg: automatic shared AWB update=%llu R=%.3f B=%.3f measured_r=%.3f "
        "measured_b=%.3f cameras=%u quads=%llu/%llu/%llu/%llu\n",
        static_cast<unsigned long long>(s->awb_state.updates), s->awb_state.r_gain,
        s->awb_state.b_gain, st.measured_r, st.measured_b, st.cameras,
        static_cast<unsigned long long>(st.accepted[0]),
        static_cast<unsigned long long>(st.accepted[1]),
        static_cast<unsigned long long>(st.accepted[2]),
        static_cast<unsigned long long>(st.accepted[3]));
  }
}

// Returns 0 both when gains were set and when nothing was due, -1 on failure. `force` skips the
// retry wait, the change threshold and the rate limit.
int apply_shared_awb_to_aiq(raw_isp_mjpeg_state *s, uint32_t worker, bool force) {
  if (s == nullptr || worker >= RAW_ISP_WORKERS) return -1;
  const raw_isp_rkaiq_ops *aiq_ops = s->platform.aiq;
  // A worker without its own context uses worker 0's. The cache belongs to the context's owner, so
  // workers sharing a context also share its last gains and time limits.
  uint32_t owner = s->isp[worker].aiq != nullptr ? worker : 0;
  void *aiq = s->isp[owner].aiq;
  if (aiq == nullptr || aiq_ops == nullptr) return -1;
  raw_isp_awb_cache &cache = s->isp[owner].awb;
  uint64_t now = now_us();
  if (!force && cache.retry_not_before_us != 0 && cache.retry_not_before_us > now) return 0;
  // The attributes are fetched once per context and kept, so fields not assigned below go back to
  // librkaiq as they were read.
  if (!cache.read) {
    std::memset(&cache.attrib, 0, sizeof(cache.attrib));
    int rc = aiq_ops->awb_get_gain_ctrl(aiq_ops->context, aiq, &cache.attrib);
    if (rc != 0) {
      // Unforced calls return 0 for the next second instead of repeating the failing read.
      cache.retry_not_before_us = now + 1000000;
      agent_log(
          "raw_isp_mjpeg: get RKAIQ AWB gain control failed worker=%u context=%u rc=%d; video "
          "remains available and AWB will retry\n",
          worker, owner, rc);
      return -1;
    }
    cache.read = true;
    // 1.0 is taken as the starting point, so an unforced first call with gains within 0.005 of it
    // sets nothing.
    cache.last_r = cache.last_b = 1.0f;
    cache.applies = 0;
    cache.last_apply_us = 0;
    cache.retry_not_before_us = 0;
  }
  float r = 1.0f;
  float b = 1.0f;
  if (!s->raw_preprocess && s->shared_awb && s->awb_state.valid) {
    r = s->awb_state.r_gain;
    b = s->awb_state.b_gain;
  }
  if (!force) {
    float dr = r - cache.last_r;
    float db = b - cache.last_b;
    // Compared with the gains last applied, not last measured, so a slow drift adds up until it is
    // sent. After 1.500, a gain of 1.504 is skipped and 1.506 goes through.
    bool same = (dr < 0.005f && dr > -0.005f) && (db < 0.005f && db > -0.005f);
    // Allows the next unforced set after 100000 us, at most ten a second. A `last_apply_us` of 0
    // means nothing has been applied yet.
    bool recent = cache.last_apply_us != 0 && now - cache.last_apply_us <= 99999;
    if (same || recent) return 0;
  }
  cache.attrib.mode = 0;
  cache.attrib.field1 = 2;
  cache.attrib.field2 = 2;
  // The order is R, Gr, Gb, B; both greens stay at 1.0 and red and blue are relative to them.
  cache.attrib.gain[0] = r;
  cache.attrib.gain[1] = 1.0f;
  cache.attrib.gain[2] = 1.0f;
  cache.attrib.gain[3] = b;
  uint64_t start = now_us();
  int rc = aiq_ops->awb_set_gain_ctrl(aiq_ops->context, aiq, &cache.attrib);
  uint64_t elapsed = now_us() - start;
  // The last gains and apply time are left alone, so the retry a second later still sees the
  // difference and sends it.
  if (rc != 0) {
    cache.retry_not_before_us = start + 1000000;
    agent_log("raw_isp_mjpeg: apply RKISP shared AWB failed worker=%u context=%u R=%.3f B=%.3f rc=%d\n",
              worker, owner, r, b, rc);
    return -1;
  }
  cache.last_r = r;
  cache.last_b = b;
  cache.applies += 1;
  // The interval counts from before the call, so a slow set does not push the next one back.
  cache.last_apply_us = start;
  cache.retry_not_before_us = 0;
  if (elapsed > 2000) {
    agent_log("raw_isp_mjpeg: slow RKISP shared AWB apply context=%u elapsed_us=%lld\n", owner,
              static_cast<long long>(elapsed));
  }
  // The first four sets on each context are logged even without tracing.
  if (s->trace_timing || cache.applies <= 4) {
    agent_log(
        "raw_isp_mjpeg: applied automatic shared AWB in RKISP context=%u set=%llu R=%.3f "
        "Gr=1.000 Gb=1.000 B=%.3f\n",
        owner, static_cast<unsigned long long>(cache.applies), r, b);
  }
  return 0;
}
