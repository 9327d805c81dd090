// Product confirmation against the Sensor Board: the claim check, the first
// phase of runtime_update_camera_profiles and the cached-profile gate.
#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "base/agent_log.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_updates.h"
#include "sensorboard/agent_time.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"

namespace {

// For one camera. Four are asked in turn, so one confirmation can spend about 4 x 500 = 2000 ms
// waiting.
constexpr uint32_t kProfileQueryTimeoutMs = 500;

const char *state_path(const agent_runtime *rt) {
  return rt->product_state_path_set ? rt->product_state_path : nullptr;
}

// Publishes `kind`; a failure blocks the product when `block_on_failure`.
void publish(agent_runtime *rt, int kind, bool block_on_failure) {
  // The state is written in either case; the flag decides only what a failure means. The functions
  // here set product_blocked to 1 and do not clear it, so a block outlasts the call that caused
  // it.
  if (orvex_product_publish(state_path(rt), kind) != 0 && block_on_failure) {
    rt->product_blocked.store(1);
  }
}

void normalise(const sensor_board_camera_profile in[4], product_camera_profile out[4]) {
  for (int i = 0; i < 4; i++) out[i] = product_profile_from_sensor(in[i]);
}

// Looks at absent cameras too: one record of four without the bit is enough for false.
bool all_flag_0x10(const sensor_board_camera_profile p[4]) {
  for (int i = 0; i < 4; i++) {
    if (!(p[i].flags & 0x10)) return false;
  }
  return true;
}

// A V6N2 whose absent cameras say so: every present camera a valid RAW8
// camera, every absent one without the usable bits.
bool v6n2_partial_consistent(const sensor_board_camera_profile p[4]) {
  for (int i = 0; i < 4; i++) {
    if (p[i].kind != 0) {
      if (!orvex_product_raw8_valid(product_profile_from_sensor(p[i]))) return false;
    } else if ((p[i].flags & 3) != 0) {
      // Tests the two low bits: an absent camera with flags 0x10 passes (0x10 & 3 is 0), one with
      // 0x11 fails (0x11 & 3 is 1).
      return false;
    }
  }
  return true;
}

// False without a link or after a failed read; the status is then not to be used, so callers test
// this before they look at a field.
bool read_status(agent_runtime *rt, sensor_board_status *st) {
  return rt->sensor_board && sensor_board_uart_sdk_get_status(rt->sensor_board, st) == 0;
}

// Step 6 of the confirmation: nothing is confirmed now.
int invalidate(agent_runtime *rt) {
  // Goes out before the inventory is cleared and again afterwards. A failure of either write
  // blocks the product, because the published state could otherwise still name one.
  publish(rt, ORVEX_PRODUCT_NONE, true);
  runtime_clear_inventory(rt);
  publish(rt, ORVEX_PRODUCT_NONE, true);
  return -ENODEV;
}

// Step 5: install V unless it contradicts the configured or an earlier
// confirmed product.
int confirm_value(agent_runtime *rt, int value, const sensor_board_camera_profile records[4]) {
  const int configured = rt->configured_product;
  const int confirmed = rt->confirmed_product.load();
  // A configured value of 0 or less sets no demand, and neither does a confirmed value of 0. With
  // configured 2, value 3 blocks; with configured 0 and confirmed 1, value 1 passes and value 2
  // blocks.
  if ((configured > 0 && configured != value) || (confirmed != 0 && confirmed != value)) {
    rt->product_blocked.store(1);
  }
  if (rt->product_blocked.load()) return invalidate(rt);
  int32_t expected = 0;
  // Settles a race with another confirmation. If the exchange fails, expected holds what the other
  // one stored: the same value is as good as our own, a different one is a contradiction and
  // blocks.
  if (!rt->confirmed_product.compare_exchange_strong(expected, value) && expected != value) {
    rt->product_blocked.store(1);
    return invalidate(rt);
  }
  // Publishing comes before the inventory update, so an inventory is not installed for a product
  // that could not be written out.
  if (orvex_product_publish(state_path(rt), value) != 0) {
    rt->product_blocked.store(1);
    return invalidate(rt);
  }
  runtime_update_inventory(rt, records);
  return 0;
}

// Step 4: the board's own report must agree with V.
int check_report(agent_runtime *rt, int value, const sensor_board_status &st,
                 const sensor_board_camera_profile records[4]) {
  // A stale report proves nothing either way, so it invalidates without setting the block itself.
  // The offline test below works alike. A changed or different mode is a real contradiction and
  // blocks.
  if (!st.crc_form_fresh) return invalidate(rt);
  if (st.crc_form_mode_changed || st.crc_form_mode != value) {
    rt->product_blocked.store(1);
    return invalidate(rt);
  }
  if (!st.online) return invalidate(rt);
  return confirm_value(rt, value, records);
}

// The mild form of invalidate: a failed write does not block, so a later confirmation can still
// bring the product back.
void clear_and_publish_none(agent_runtime *rt) {
  runtime_clear_inventory(rt);
  if (rt->product_tracking) publish(rt, ORVEX_PRODUCT_NONE, false);
}

}  // namespace

product_camera_profile product_profile_from_sensor(const sensor_board_camera_profile &p) {
  product_camera_profile out{};
  out.kind = p.kind;
  out.width = p.width;
  out.height = p.height;
  out.source_bits = p.source_bits;
  out.stored_bits = p.stored_bits;
  out.bayer = p.bayer;
  out.timing = p.timing;
  out.flags = p.flags;
  out.frame_bytes = p.frame_bytes;
  return out;
}

// Returns the product number, 1 to 3, that the board's report supports, or 0 at the first doubt.
// It changes no state and sets no block, so callers decide what a 0 means. It needs product
// tracking, an online board and an unblocked product.
int runtime_product_claim(agent_runtime *rt) {
  if (!rt || !rt->sensor_board) return 0;
  sensor_board_status st{};
  if (!read_status(rt, &st) || !st.crc_form_seen) return 0;
  if (!rt->product_tracking || rt->product_blocked.load()) return 0;
  // Reads the status anew, and the tests below use this second reading. The report may have gone
  // in between, which is why crc_form_seen is tested again.
  if (!read_status(rt, &st) || !st.online) return 0;
  int candidate;
  if (st.crc_form_seen) {
    if (!st.crc_form_fresh || st.crc_form_mode_changed) return 0;
    candidate = st.crc_form_mode;
  } else {
    // Without a report the confirmed product stands in, provided that all four cameras are known:
    // 15 is 0b1111, one bit for each.
    candidate = rt->known_camera_mask.load() == 15 ? rt->confirmed_product.load() : 0;
  }
  if (candidate < 1 || candidate > 3) return 0;
  const int configured = rt->configured_product;
  // A negative configured product refuses every candidate here, while confirm_value and the cached
  // gate treat it as no demand.
  if (configured < 0 || (configured != 0 && configured != candidate)) return 0;
  if (st.crc_form_seen) {
    const int confirmed = rt->confirmed_product.load();
    if (confirmed != 0 && confirmed != candidate) return 0;
    for (unsigned cam = 0; cam < 4; cam++) {
      sensor_board_camera_profile p{};
      // A camera whose profile cannot be read, or that is absent, does not count against the
      // claim. Only a present camera that does not fit the candidate does, which lets a partly
      // fitted product still be claimed.
      if (sensor_board_uart_sdk_get_camera_profile(rt->sensor_board, cam, &p) != 0) continue;
      if (p.kind == 0) continue;
      if (!orvex_product_camera_expected(candidate, cam, product_profile_from_sensor(p))) return 0;
    }
  }
  return candidate;
}

int runtime_partial_v6n2(agent_runtime *rt) {
  return runtime_product_claim(rt) == ORVEX_PRODUCT_V6N2 ? 1 : 0;
}

// Judges four fresh records and installs or withdraws the product. The cameras' own pattern gives
// one answer and the board's report another, and both must agree when a report exists. A V6N2 with
// absent cameras takes its own path, since the report has to speak for the missing ones. Without
// product tracking the records go straight into the inventory.
int runtime_update_camera_profiles(agent_runtime *rt, const sensor_board_camera_profile records[4]) {
  if (!rt || !records) return -EINVAL;
  if (!rt->product_tracking) {
    runtime_update_inventory(rt, records);
    return 0;
  }
  product_camera_profile norm[4];
  normalise(records, norm);
  const int detected = orvex_product_detect(norm);

  sensor_board_status st{};
  if (read_status(rt, &st) && st.crc_form_seen) {
    const int candidate = runtime_product_claim(rt);
    if (candidate == ORVEX_PRODUCT_V6N2) {
      // Records without the bit are treated as not ready yet: the inventory is withdrawn and
      // -EAGAIN invites another try, without a block.
      if (!all_flag_0x10(records)) {
        runtime_clear_inventory(rt);
        publish(rt, ORVEX_PRODUCT_NONE, false);
        return -EAGAIN;
      }
      if (v6n2_partial_consistent(records)) {
        // The claim took its own readings, so the status is read again before it is compared. If
        // the report has vanished by now, the value is held only against the configured and
        // confirmed products.
        if (read_status(rt, &st) && st.crc_form_seen) return check_report(rt, 1, st, records);
        return confirm_value(rt, 1, records);
      }
      rt->product_blocked.store(1);
      // and on to the detected product, which the block now refuses
    }
  }
  // With no report to compare, the pattern of the four records decides alone; a pattern that fits
  // no product (0) invalidates.
  if (!read_status(rt, &st) || !st.crc_form_seen) {
    if (detected != 0) return confirm_value(rt, detected, records);
    return invalidate(rt);
  }
  if (detected == 0) return invalidate(rt);
  return check_report(rt, detected, st, records);
}

// The gate in front of the cached profiles: 0 means that out may be used. On other results out may
// already hold records, which the caller must ignore. Apart from the first three refusals, a
// failure also clears the inventory, so a later call meets an empty one.
int runtime_get_cached_camera_profiles(agent_runtime *rt, sensor_board_camera_profile out[4]) {
  if (!rt || !out || !rt->sensor_board) return -ENODEV;
  if (rt->product_blocked.load()) return -EAGAIN;
  // A mask of 7 (0b0111) lacks the fourth camera and passes only if the board claims a V6N2. The
  // claim needs tracking, so without tracking all four cameras are required.
  if (rt->known_camera_mask.load() != 15 && !runtime_partial_v6n2(rt)) return -EAGAIN;
  if (sensor_board_uart_sdk_get_camera_profiles(rt->sensor_board, out) != 0) {
    clear_and_publish_none(rt);
    return -EAGAIN;
  }
  if (!rt->product_tracking) return 0;
  sensor_board_status st{};
  if (!read_status(rt, &st) || !st.online) {
    clear_and_publish_none(rt);
    return -ENODEV;
  }
  int claim = 0;
  if (st.crc_form_seen) {
    claim = runtime_product_claim(rt);
    // A report exists but supports no product, so the cached records cannot be relied on even if
    // they look complete.
    if (claim == 0) {
      clear_and_publish_none(rt);
      return -ENODEV;
    }
  }
  product_camera_profile norm[4];
  normalise(out, norm);
  int value = orvex_product_detect(norm);
  if (st.crc_form_seen && claim == ORVEX_PRODUCT_V6N2) {
    if (!all_flag_0x10(out)) {
      clear_and_publish_none(rt);
      return -EAGAIN;
    }
    // Replaces the detected value, because the pattern of a V6N2 with absent cameras need not
    // match a complete product.
    if (v6n2_partial_consistent(out)) value = ORVEX_PRODUCT_V6N2;
  }
  const int configured = rt->configured_product;
  // Comparing with confirmed_product keeps the cache from introducing a product. With confirmed 2,
  // value 2 passes if configured is 0 or 2, and fails if it is 3.
  if (value != 0 && value == rt->confirmed_product.load() && (configured < 1 || configured == value)) {
    return 0;
  }
  // Complete records that name another product are a contradiction, not a passing fault, so this
  // exit blocks where the earlier ones leave room for a retry.
  rt->product_blocked.store(1);
  clear_and_publish_none(rt);
  return -ENODEV;
}

// Asks each camera over the link instead of trusting the cache, then hands the set to
// runtime_update_camera_profiles. Without tracking it returns 0 and asks nothing.
int runtime_confirm_product(agent_runtime *rt) {
  if (!rt) return -EINVAL;
  if (!rt->product_tracking) return 0;
  if (!rt->sensor_board || rt->product_blocked.load()) return -ENODEV;
  sensor_board_camera_profile records[4];
  std::memset(records, 0, sizeof records);
  for (unsigned cam = 0; cam < 4; cam++) {
    int rc = sensor_board_uart_sdk_query_camera_profile(rt->sensor_board, cam, kProfileQueryTimeoutMs,
                                                        &records[cam]);
    // One missing answer ends the round: a partial set is not judged, since the empty record would
    // look like an absent camera. It does not block, so the caller may try again.
    if (rc != 0) {
      agent_log(
                   "orvex-agent: product confirmation camera=%u query_rc=%d; invalidating profiles\n",
                   cam, rc);
      runtime_clear_inventory(rt);
      publish(rt, ORVEX_PRODUCT_NONE, false);
      return -EAGAIN;
    }
  }
  // The return value is not used; the outcome is read below from the block and the inventory that
  // the call left behind.
  runtime_update_camera_profiles(rt, records);
  sensor_board_status st{};
  // A V6N2 with absent cameras may not reach mask 15, so its outcome comes from the cached gate
  // instead of the mask test below.
  if (read_status(rt, &st) && st.crc_form_seen && runtime_product_claim(rt) == ORVEX_PRODUCT_V6N2) {
    sensor_board_camera_profile scratch[4];
    return runtime_get_cached_camera_profiles(rt, scratch);
  }
  return (!rt->product_blocked.load() && rt->known_camera_mask.load() == 15) ? 0 : -ENODEV;
}

// Applies the cached gate for callers that need the verdict and not the records.
int runtime_require_cached_product(agent_runtime *rt) {
  if (!rt) return -EINVAL;
  if (!rt->product_tracking) return 0;
  sensor_board_camera_profile scratch[4];
  return runtime_get_cached_camera_profiles(rt, scratch);
}

int runtime_reconfirm_product_after_restart(agent_runtime *rt) {
  if (!rt || !rt->sensor_board) return -ENODEV;
  const uint64_t deadline = monotonic_ms() + 12000;
  // Whichever limit comes first ends the loop. Leaving query time aside, twelve quick failures
  // take 12 x 500 = 6000 ms. Confirmations that do not hold take 2250 ms each, so the sixth starts
  // at 11250 ms and its wait is cut at 12000.
  for (unsigned attempt = 1; attempt <= 12 && monotonic_ms() < deadline; attempt++) {
    int rc = runtime_confirm_product(rt);
    agent_log("orvex-agent: post-OTA inventory attempt=%u rc=%d known_mask=0x%x\n", attempt,
                 rc, static_cast<unsigned>(rt->known_camera_mask.load()));
    const uint64_t wait_until = monotonic_ms() + (rc == 0 ? 2250 : 500);
    // Sleeps in 50 ms slices so that the overall deadline can cut the wait short.
    while (monotonic_ms() < wait_until && monotonic_ms() < deadline) {
      struct timespec ts{0, 50 * 1000000L};
      nanosleep(&ts, nullptr);
    }
    if (rc == 0) {
      sensor_board_camera_profile scratch[4];
      // A confirmation counts only if the gate still passes after the wait; a board that answers
      // once and drops out again is tried anew.
      if (runtime_get_cached_camera_profiles(rt, scratch) == 0) {
        std::fputs("orvex-agent: post-OTA camera inventory stable across heartbeats\n", stderr);
        return 0;
      }
    }
  }
  runtime_clear_inventory(rt);
  if (rt->product_tracking) publish(rt, ORVEX_PRODUCT_NONE, false);
  std::fputs("orvex-agent: post-OTA camera inventory unavailable; capture remains disabled\n", stderr);
  return -EAGAIN;
}

namespace {

// Between two re-confirmation attempts, as between the post-update ones.
constexpr uint64_t kRecoveryIntervalMs = 2250;

// A Sensor Board that stops answering for longer than the heartbeat time-out
// loses its camera profile cache, and the cached-profile gate then clears the
// inventory. Nothing else queries the profiles again, so without this a board
// that answers again would stay unusable until the agent restarts. Once the
// board is back online (with a fresh product report when it sends one), the
// product it had is confirmed again by the ordinary confirmation: a different
// product still blocks. Only a product that was confirmed before is recovered
// here, never while a Sensor Board update owns the board, and at most once
// every kRecoveryIntervalMs.
bool recover_product(agent_runtime *rt) {
  if (!rt->sensor_board || rt->product_blocked.load() || rt->confirmed_product.load() == 0) return false;
  if (rt->sensor_board_update_busy.load() != 0 || runtime_maintenance_busy(rt)) return false;
  sensor_board_status st{};
  if (!read_status(rt, &st) || !st.online || (st.crc_form_seen && !st.crc_form_fresh)) return false;
  const uint64_t now = monotonic_ms();
  // A stored 0 means that no attempt was made yet. The test now >= last keeps the unsigned
  // subtraction from wrapping. With a last attempt at 10000, a call at 11000 is refused and one at
  // 12250 goes ahead.
  if (rt->product_recovery_ms != 0 && now >= rt->product_recovery_ms &&
      now - rt->product_recovery_ms < kRecoveryIntervalMs) {
    return false;
  }
  // Stored before the attempt, so failed attempts are spaced out as well.
  rt->product_recovery_ms = now;
  const int rc = runtime_confirm_product(rt);
  // Logs a success or a new error code; a board that keeps failing with the same code is logged
  // once and not at each interval.
  if (rc == 0 || rc != rt->product_recovery_rc) {
    agent_log("orvex-agent: Sensor Board answering again; product re-confirmation rc=%d known_mask=0x%x\n",
              rc, static_cast<unsigned>(rt->known_camera_mask.load()));
  }
  rt->product_recovery_rc = rc;
  return rc == 0;
}

}  // namespace

// Writes the product state afresh: the confirmed product if the cached gate passes, otherwise 0.
// When the gate fails, one recovery is tried and the gate is asked again, so a recovered board is
// published in the same call. A failed write blocks the product and gives -EIO.
int runtime_product_republish(agent_runtime *rt) {
  if (!rt || !rt->product_tracking) return 0;
  sensor_board_camera_profile scratch[4];
  int cached = runtime_get_cached_camera_profiles(rt, scratch);
  if (cached != 0 && recover_product(rt)) cached = runtime_get_cached_camera_profiles(rt, scratch);
  const int kind = cached == 0 ? rt->confirmed_product.load() : 0;
  if (orvex_product_publish(state_path(rt), kind) != 0) {
    rt->product_blocked.store(1);
    return -EIO;
  }
  return 0;
}
