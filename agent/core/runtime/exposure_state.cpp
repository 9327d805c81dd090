/*
 * Keeps the cameras' exposure and gain settings, checks changes to them and passes them to the
 * sensor board. runtime_update_inventory classifies the four camera profiles and publishes the
 * outcome in atomics, which the setters read to choose between per-camera row counts, the shared
 * RAW12 model and the ordinary path. The stored config and its requested ceiling are guarded by
 * exposure_lock once that lock is ready. Setters store a new config only after the board calls it
 * needs have succeeded. With nothing streaming, a change may only be stored, and
 * runtime_apply_camera_exposure is what sends the stored config.
 */
#include "core/runtime/exposure_state.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "base/agent_log.h"
#include "camera/camera_profile_plan.h"
#include "core/runtime/runtime.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"

namespace {

constexpr uint32_t kManualRowsTimeoutMs = 500;

// Unlocks on every return path, which the setters rely on for their early error returns. Copying
// is disabled because a second copy would unlock the mutex twice.
struct exposure_guard {
  pthread_mutex_t *m;
  explicit exposure_guard(pthread_mutex_t *mutex) : m(mutex) { pthread_mutex_lock(m); }
  ~exposure_guard() { pthread_mutex_unlock(m); }
  exposure_guard(const exposure_guard &) = delete;
  exposure_guard &operator=(const exposure_guard &) = delete;
};

// IMU streaming alone counts too, so it also blocks manual row changes.
bool streaming(const agent_runtime *rt) { return rt->video_streaming.load() || rt->imu_streaming.load(); }

// The low five flag bits must be exactly 0x13; the higher bits are left to
// runtime_update_inventory, which uses them to tell shared from manual control.
bool full_raw12(const sensor_board_camera_profile &p) {
  return p.kind == 2 && p.source_bits == 12 && (p.stored_bits == 12 || p.stored_bits == 16) &&
         p.width == 5120 && p.height == 3072 && (p.rate_mfps == 1000 || p.rate_mfps == 2000) &&
         (p.flags & 0x1F) == 0x13;
}

// floor(2 max / 125) >= floor((2 min + 123) / 125): at least one whole row
// count lies between the bounds.
bool row_span_ok(uint32_t min_us, uint32_t max_us) {
  // One row lasts 62.5 us, rounded up to whole microseconds. Bounds 63..63 give 126/125 = 1 and
  // 249/125 = 1, so one row fits; 64..124 give 1 and 251/125 = 2, so none does. The 64-bit factor
  // keeps large inputs from wrapping.
  return (2ull * max_us) / 125 >= (2ull * min_us + 123) / 125;
}

bool raw12_gain_ok(uint32_t gain) {
  return gain >= EXPOSURE_GAIN_UNIT && gain <= EXPOSURE_RAW12_GAIN_MAX && gain % 64 == 0;
}

// Shared RAW12 exposure: the microsecond model the board applies to four
// RAW12 cameras together.
bool raw12_config_ok(const camera_exposure_config &c) {
  // The bounds are checked first, then each camera's values against them. Cameras under automatic
  // control are not exempt: auto_mask is not looked at here.
  if (c.min_exposure_us < EXPOSURE_ROW_MIN_US || c.max_exposure_us < c.min_exposure_us ||
      c.max_exposure_us > EXPOSURE_LIMIT_MAX_US || !row_span_ok(c.min_exposure_us, c.max_exposure_us) ||
      !raw12_gain_ok(c.min_gain) || !raw12_gain_ok(c.max_gain)) {
    return false;
  }
  for (int i = 0; i < 4; i++) {
    if (c.exposure_us[i] < c.min_exposure_us || c.exposure_us[i] > c.max_exposure_us) return false;
    if (c.gain[i] < c.min_gain || c.gain[i] > c.max_gain || !raw12_gain_ok(c.gain[i])) return false;
  }
  return true;
}

// Exposure changes need a complete inventory (or the partial V6N2
// acceptance) and, with product tracking, a consistent product.
int availability(agent_runtime *rt) {
  // 15 is the mask with all four cameras known. With the inventory gate off, this check is
  // skipped.
  if (rt->inventory_gate.load() && rt->known_camera_mask.load() != 15 && !runtime_partial_v6n2(rt)) {
    return -EAGAIN;
  }
  if (rt->product_tracking) {
    // Only the return code matters; the profiles copied into scratch are discarded.
    sensor_board_camera_profile scratch[4];
    if (runtime_get_cached_camera_profiles(rt, scratch) != 0) return -EAGAIN;
  }
  return 0;
}

uint32_t frame_rate_limit(const agent_runtime *rt) {
  return sensor_board_camera_max_exposure_us(runtime_exposure_limit_rate(rt, rt->camera_fps));
}

// Needs min no greater than max, which callers check for exposure beforehand; otherwise the last
// comparison of each pair would decide the result.
void clamp_cameras(camera_exposure_config *c) {
  for (int i = 0; i < 4; i++) {
    if (c->exposure_us[i] < c->min_exposure_us) c->exposure_us[i] = c->min_exposure_us;
    if (c->exposure_us[i] > c->max_exposure_us) c->exposure_us[i] = c->max_exposure_us;
    if (c->gain[i] > c->max_gain) c->gain[i] = c->max_gain;
    if (c->gain[i] < c->min_gain) c->gain[i] = c->min_gain;
  }
}

}  // namespace

// Accepts only microsecond values that stand for a whole number of rows, and returns that number
// if the caller wants it.
bool exposure_row_value(uint32_t us, uint32_t *rows) {
  if (us < EXPOSURE_ROW_MIN_US || us > EXPOSURE_ROW_MAX_US) return false;
  // Converts to rows and back, and the value must survive the round trip. 64000 gives 128000/125 =
  // 1024 rows and returns to 64000, while 64001 also gives 1024 rows and is refused. Odd counts
  // round up: 3 rows are 187.5 us and are written as 188.
  uint32_t r = (2 * us) / 125;
  if ((r * 125 + 1) / 2 != us) return false;
  if (rows) *rows = r;
  return true;
}

// Starts all four cameras in automatic mode, with the longest exposure that 30 FPS allows as the
// upper bound.
void exposure_config_defaults(camera_exposure_config *c) {
  std::memset(c, 0, sizeof *c);
  c->auto_mask = 15;
  c->target_brightness = 35;
  c->min_exposure_us = 50;
  c->max_exposure_us = sensor_board_camera_max_exposure_us(30);
  c->min_gain = EXPOSURE_GAIN_UNIT;
  c->max_gain = EXPOSURE_GAIN_MAX;
  for (int i = 0; i < 4; i++) {
    c->exposure_us[i] = 200;
    c->gain[i] = EXPOSURE_GAIN_UNIT;
  }
  c->unified = 0;
}

// With four RAW12 cameras the requested rate hardly matters: 30 yields 1, and 2 yields 2 only if
// the inventory found rate class 2. Other camera sets use the requested rate unchanged.
uint32_t runtime_exposure_limit_rate(const agent_runtime *rt, uint32_t camera_fps) {
  if (rt->profile002_mask.load() == 15) {
    return (camera_fps == 2 && rt->k7_rate_class.load() == 2) ? 2 : 1;
  }
  return camera_fps;
}

// Leaves profile002_mask and the stored exposure alone. If the same shared RAW12 cameras come
// back, runtime_update_inventory sees no change of kind and keeps the current settings; manual
// cameras are seeded again because their mode flag was cleared.
void runtime_clear_inventory(agent_runtime *rt) {
  rt->known_camera_mask.store(0);
  rt->k7_rate_class.store(0);
  rt->exposure_ready.store(0);
  rt->manual_rows_mode.store(0);
  rt->control_v4_matched.store(0);
}

void runtime_update_inventory(agent_runtime *rt, const sensor_board_camera_profile p[4]) {
  const bool partial = runtime_partial_v6n2(rt) != 0;
  uint8_t known = 0, raw12 = 0;
  bool all_full = true, any_1000 = false, all_shared = true, manual = true;
  for (unsigned i = 0; i < 4; i++) {
    // Bits 0x11 are required in any case; under partial acceptance bits 0x0E must also read 2.
    // Flags 0x13 pass both ways, 0x17 only without partial acceptance.
    if ((p[i].kind == 1 || p[i].kind == 2) && (p[i].flags & 0x11) == 0x11 &&
        (!partial || (p[i].flags & 0x0E) == 2)) {
      known |= static_cast<uint8_t>(1u << i);
    }
    if (p[i].kind == 2) raw12 |= static_cast<uint8_t>(1u << i);
    const bool full = full_raw12(p[i]);
    all_full = all_full && full;
    any_1000 = any_1000 || (full && p[i].rate_mfps == 1000);
    all_shared = all_shared && full && (p[i].flags & 0x20);
    // Manual needs 0x40 set and 0x20 clear, while shared needs 0x20 set, so the two modes exclude
    // each other. Bit 0x80 may have either value but must match camera 0 on all four.
    manual = manual && full && p[i].rate_mfps == 2000 && (p[i].flags & 0x60) == 0x40 &&
             (p[i].flags & 0x80) == (p[0].flags & 0x80);
  }
  // The slowest camera decides: one at 1000 among four full RAW12 cameras makes class 1, four at
  // 2000 make class 2, and any camera that is not full RAW12 makes class 0.
  uint8_t rate_class = all_full ? (any_1000 ? 1 : 2) : 0;
  // The version-4 row/gain control descriptor on all four cameras, as the
  // camera stream plan of a 2 FPS start sees it: such cameras are controlled
  // through the row/gain requests, not through this exposure state.
  camera_stream_plan plan{};
  const uint8_t v4_matched = orvex_camera_profile_plan_build(p, 2, &plan) == 0 && plan.native_two_fps ? 1 : 0;

  // Without a ready lock the update still runs, just unlocked.
  pthread_mutex_t *lock = rt->exposure_lock_ready ? &rt->exposure_lock : nullptr;
  if (lock) pthread_mutex_lock(lock);
  // Seeds exposure values only when the set becomes all RAW12 or switches between manual and
  // shared control, so a repeated identical inventory does not overwrite settings made since. The
  // test needs the old atomics, which is why they are stored after this block.
  if (raw12 == 15 &&
      (rt->profile002_mask.load() != 15 || (rt->manual_rows_mode.load() != 0) != manual)) {
    camera_exposure_config &c = rt->exposure;
    c.min_exposure_us = EXPOSURE_ROW_MIN_US;
    if (manual) {
      rt->exposure_limit_us = EXPOSURE_ROW_MAX_US;
      c.max_exposure_us = EXPOSURE_ROW_MAX_US;
      // Manual rows work at unit gain without automatic or unified control;
      // runtime_apply_manual_rows_locked refuses anything else, so the seeded config has to match.
      c.min_gain = c.max_gain = EXPOSURE_GAIN_UNIT;
      c.auto_mask = 0;
      c.unified = 0;
    } else {
      // auto_mask and unified keep their previous values in this branch.
      rt->exposure_limit_us = EXPOSURE_LIMIT_MAX_US;
      c.max_exposure_us = EXPOSURE_LIMIT_MAX_US;
      c.min_gain = EXPOSURE_GAIN_UNIT;
      c.max_gain = EXPOSURE_RAW12_GAIN_MAX;
    }
    for (int i = 0; i < 4; i++) {
      c.exposure_us[i] = 64000;
      c.gain[i] = EXPOSURE_GAIN_UNIT;
    }
  }
  rt->profile002_mask.store(raw12);
  rt->k7_rate_class.store(rate_class);
  rt->known_camera_mask.store(known);
  rt->exposure_ready.store(all_shared ? 1 : 0);
  rt->manual_rows_mode.store(manual ? 1 : 0);
  rt->control_v4_matched.store(v4_matched);
  if (lock) pthread_mutex_unlock(lock);
}

int runtime_get_camera_exposure(agent_runtime *rt, camera_exposure_config *out) {
  if (!rt || !out || !rt->exposure_lock_ready) return -EINVAL;
  // While the rows are unconfirmed, the stored values are withheld instead of being reported as
  // current. A successful manual set clears the flag.
  if (rt->rows_unconfirmed.load()) return -EIO;
  exposure_guard g(&rt->exposure_lock);
  *out = rt->exposure;
  return 0;
}

// The caller holds exposure_lock. The whole config is checked before the first request, so a
// refused one sends nothing to the board. Unsupported modes and gains give -EOPNOTSUPP, bad times
// -ERANGE. Storing the config is left to the caller.
int runtime_apply_manual_rows_locked(agent_runtime *rt, const camera_exposure_config *c) {
  if (!rt || !c) return -EINVAL;
  if (streaming(rt)) return -EBUSY;
  if (c->auto_mask != 0 || c->unified != 0 || c->min_gain != EXPOSURE_GAIN_UNIT ||
      c->max_gain != EXPOSURE_GAIN_UNIT) {
    return -EOPNOTSUPP;
  }
  if (!exposure_row_value(c->min_exposure_us, nullptr) ||
      !exposure_row_value(c->max_exposure_us, nullptr) || c->max_exposure_us < c->min_exposure_us) {
    return -ERANGE;
  }
  uint32_t rows[4];
  for (int i = 0; i < 4; i++) {
    if (!exposure_row_value(c->exposure_us[i], &rows[i]) || c->exposure_us[i] < c->min_exposure_us ||
        c->exposure_us[i] > c->max_exposure_us) {
      return -ERANGE;
    }
    if (c->gain[i] != EXPOSURE_GAIN_UNIT) return -EOPNOTSUPP;
  }
  if (!rt->sensor_board) return -ENODEV;
  for (unsigned i = 0; i < 4; i++) {
    sensor_board_manual_rows_result result{};
    int rc = sensor_board_uart_sdk_set_camera_exposure_rows(rt->sensor_board, i, rows[i],
                                                           kManualRowsTimeoutMs, &result);
    // Stops at the first failure. If camera 2 fails, cameras 0 and 1 have already accepted their
    // new rows and camera 3 has not been asked.
    if (rc != 0) {
      agent_log("orvex-agent: manual exposure cam%u rows=%u unconfirmed rc=%d; no retry\n",
                   i, rows[i], rc);
      return rc;
    }
  }
  return 0;
}

// Takes a whole config and replaces the stored one only on success. Manual, RAW12 and other
// cameras are told apart in that order, because manual cameras also have profile002_mask set.
int runtime_set_camera_exposure(agent_runtime *rt, const camera_exposure_config *config) {
  if (!rt || !config || !rt->exposure_lock_ready) return -EINVAL;
  if (!rt->sensor_board) return -ENODEV;
  if (availability(rt) != 0) return -EAGAIN;
  if (rt->manual_rows_mode.load()) {
    exposure_guard g(&rt->exposure_lock);
    int rc = runtime_apply_manual_rows_locked(rt, config);
    if (rc == 0) {
      rt->exposure = *config;
      rt->rows_unconfirmed.store(0);
    }
    return rc;
  }
  // A single RAW12 camera is enough to require shared control, and exposure_ready is set only when
  // all four support it.
  if (rt->profile002_mask.load() != 0) {
    if (!rt->exposure_ready.load()) return -EOPNOTSUPP;
    if (!raw12_config_ok(*config)) return -ERANGE;
  }
  exposure_guard g(&rt->exposure_lock);
  if (streaming(rt)) {
    int rc = sensor_board_uart_sdk_set_camera_exposure_config(rt->sensor_board, config);
    if (rc != 0) return rc;
  } else if (config->unified != rt->exposure.unified) {
    // With nothing streaming, the board is contacted only if unified changes: the acquisition
    // rates go first, then the config. Any other change is just stored. An error from either call
    // leaves the stored config as it was.
    uint32_t rate = runtime_exposure_limit_rate(rt, rt->camera_fps);
    int rc = sensor_board_uart_sdk_set_acquisition_rates(rt->sensor_board, rate, rt->imu_rate_hz);
    if (rc != 0) return rc;
    rc = sensor_board_uart_sdk_set_camera_exposure_config(rt->sensor_board, config);
    if (rc != 0) return rc;
  }
  rt->exposure = *config;
  return 0;
}

// Sends the stored config without changing it. Manual cameras get it as row requests, which fail
// with -EBUSY during streaming.
int runtime_apply_camera_exposure(agent_runtime *rt) {
  if (!rt || !rt->exposure_lock_ready) return -EINVAL;
  if (!rt->sensor_board) return -ENODEV;
  if (availability(rt) != 0) return -EAGAIN;
  exposure_guard g(&rt->exposure_lock);
  if (rt->manual_rows_mode.load()) return runtime_apply_manual_rows_locked(rt, &rt->exposure);
  if (rt->profile002_mask.load() != 0 && !rt->exposure_ready.load()) return -EOPNOTSUPP;
  return sensor_board_uart_sdk_set_camera_exposure_config(rt->sensor_board, &rt->exposure);
}

// Adapts the stored bounds to a new frame rate and sends nothing to the board. The requested
// ceiling stays in exposure_limit_us, so a slower rate can raise the maximum again; camera values
// clamped earlier do not rise with it.
int runtime_update_camera_exposure_limit(agent_runtime *rt, uint32_t camera_fps) {
  if (!rt) return -EINVAL;
  uint32_t limit = sensor_board_camera_max_exposure_us(runtime_exposure_limit_rate(rt, camera_fps));
  if (limit == 0 || !rt->exposure_lock_ready) return -EINVAL;
  exposure_guard g(&rt->exposure_lock);
  if (limit > rt->exposure_limit_us) limit = rt->exposure_limit_us;
  // Returns before anything is written, so a rate too fast for the current minimum leaves the
  // config intact.
  if (limit < rt->exposure.min_exposure_us) return -ERANGE;
  rt->exposure.max_exposure_us = limit;
  clamp_cameras(&rt->exposure);
  return 0;
}

// Reports two ceilings: exposure_limit_us is the requested one, max_exposure_us the one in force
// after the frame-rate limit.
int runtime_get_camera_exposure_limits(agent_runtime *rt, camera_exposure_limits *out) {
  if (!rt || !out || !rt->exposure_lock_ready) return -EINVAL;
  exposure_guard g(&rt->exposure_lock);
  out->min_exposure_us = rt->exposure.min_exposure_us;
  out->exposure_limit_us = rt->exposure_limit_us;
  out->max_exposure_us = rt->exposure.max_exposure_us;
  out->min_gain = rt->exposure.min_gain;
  out->max_gain = rt->exposure.max_gain;
  return 0;
}

// The mask picks the request fields to apply: 1 minimum exposure, 2 exposure ceiling, 4 minimum
// gain, 8 maximum gain. A mask of 9 changes the minimum exposure and the maximum gain. On error
// *out is not written.
int runtime_set_camera_exposure_limits(agent_runtime *rt, const camera_exposure_limits *request,
                                       uint32_t mask, camera_exposure_limits *out) {
  if (!rt) return -EINVAL;
  const uint32_t limit = frame_rate_limit(rt);
  if (!request || !out || !rt->exposure_lock_ready || !rt->sensor_board || limit == 0 || mask == 0 ||
      mask > 15) {
    return -EINVAL;
  }
  if (availability(rt) != 0) return -EAGAIN;
  const bool manual = rt->manual_rows_mode.load() != 0;
  const bool raw12 = rt->profile002_mask.load() != 0;
  if (raw12 && !manual && !rt->exposure_ready.load()) return -EOPNOTSUPP;

  exposure_guard g(&rt->exposure_lock);
  // Works on a copy, so a failed check or board call leaves the stored state unchanged.
  camera_exposure_config c = rt->exposure;
  uint32_t exposure_limit = rt->exposure_limit_us;
  if (mask & 1) c.min_exposure_us = request->min_exposure_us;
  if (mask & 2) exposure_limit = request->exposure_limit_us;
  if (mask & 4) c.min_gain = request->min_gain;
  if (mask & 8) c.max_gain = request->max_gain;
  // The maximum is derived, not taken from the request: with a frame-rate limit of 33000, a
  // ceiling of 20000 gives 20000 and one of 40000 gives 33000. It is recomputed even if the mask
  // leaves the ceiling alone.
  c.max_exposure_us = limit < exposure_limit ? limit : exposure_limit;

  bool ok;
  if (manual) {
    // Only the requested ceiling is tested for whole rows here; the derived maximum gets the same
    // test in runtime_apply_manual_rows_locked.
    ok = exposure_row_value(c.min_exposure_us, nullptr) && exposure_row_value(exposure_limit, nullptr) &&
         c.min_gain == EXPOSURE_GAIN_UNIT && c.max_gain == EXPOSURE_GAIN_UNIT;
  } else if (raw12) {
    ok = c.min_exposure_us >= EXPOSURE_ROW_MIN_US && c.max_exposure_us >= c.min_exposure_us &&
         c.max_exposure_us <= EXPOSURE_LIMIT_MAX_US && row_span_ok(c.min_exposure_us, c.max_exposure_us) &&
         raw12_gain_ok(c.min_gain) && raw12_gain_ok(c.max_gain) && exposure_limit >= 50 &&
         exposure_limit <= EXPOSURE_LIMIT_MAX_US;
  } else {
    ok = c.min_exposure_us >= 50 && exposure_limit >= 50 && exposure_limit <= EXPOSURE_LIMIT_MAX_US &&
         c.max_exposure_us >= c.min_exposure_us;
  }
  // Applies to all camera kinds. Steps of 32 are enough here, since the RAW12 branch has already
  // required steps of 64.
  ok = ok && c.min_gain >= EXPOSURE_GAIN_UNIT && c.max_gain <= EXPOSURE_GAIN_MAX &&
       c.max_gain >= c.min_gain && c.min_gain % 32 == 0 && c.max_gain % 32 == 0;
  if (!ok) return -ERANGE;

  // Narrower bounds pull the cameras' own values inside them, so these must be clamped before the
  // config is sent.
  clamp_cameras(&c);
  if (manual) {
    int rc = runtime_apply_manual_rows_locked(rt, &c);
    if (rc != 0) return rc;
  } else if (streaming(rt)) {
    int rc = sensor_board_uart_sdk_set_camera_exposure_config(rt->sensor_board, &c);
    if (rc != 0) return rc;
  }
  rt->exposure = c;
  rt->exposure_limit_us = exposure_limit;
  out->min_exposure_us = c.min_exposure_us;
  out->exposure_limit_us = exposure_limit;
  out->max_exposure_us = c.max_exposure_us;
  out->min_gain = c.min_gain;
  out->max_gain = c.max_gain;
  return 0;
}

// Refuses 0 and 100 as well as anything beyond. The value is a lone atomic, so exposure_lock is
// not needed.
int runtime_set_mjpeg_quality(agent_runtime *rt, uint32_t quality) {
  if (!rt || quality < 1 || quality > 99) return -EINVAL;
  rt->mjpeg_quality.store(quality);
  return 0;
}
