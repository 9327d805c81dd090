/*
 * Checks one receipt at a time against what earlier receipts left behind: identity first, then
 * timing, sequence, cadence and metadata. The new ids and times are stored once all of these have
 * passed. A failed check goes through fail(), which sets the terminal state before it throws, so
 * the next receipt is refused at once. While the state is Preparing, frames past the start-up ones
 * also feed the barrier.
 */
#include "capture_control/session_audit.hpp"

#include <limits>
#include <stdexcept>

namespace livek7m {

void SessionAudit::fail(const char *text) {
  state = Failed;
  throw std::runtime_error(text);
}

bool SessionAudit::receipt(const Receipt &r) {
  if (state == Closed || state == Failed) fail("image after terminal state");
  if (r.camera > 3 || r.source_frame_id == 0 || r.transfer_frame_id == 0) fail("bad image identity");
  const uint32_t c = r.camera;

  // Timing: no timestamp, the source trigger time, or (outside row/gain
  // sessions) the older request time.
  if (r.timing_mode == 3 && native_metadata) fail("legacy request time in matched native v4 session");
  const bool timing_ok = (r.timing_mode == 0 && r.timestamp_us == 0) ||
                         (r.timing_mode == 4 && r.timestamp_us != 0) || r.timing_mode == 3;
  if (!timing_ok) fail("invalidR7I image timing");

  // last_source starts at 0, so a camera's first frame must carry id 1; the transfer id may start
  // at any nonzero value.
  if (r.source_frame_id != last_source[c] + 1) fail("source gap/duplicate");
  if (last_transfer != 0 && r.transfer_frame_id != last_transfer + 1) fail("global transfer gap/duplicate");

  if (r.timing_mode == 0) {
    ++untimed;
  } else if (last_source[c] != 0 && r.timing_mode == last_timing_mode[c]) {
    if (r.timestamp_us <= last_timestamp[c]) fail("image timestamp not increasing");
    // The first interval judged for length is the one from frame 4 to 5; before that the timestamp
    // need only rise.
    if (r.source_frame_id >= 5) {
      const uint64_t dt = r.timestamp_us - last_timestamp[c];
      if (exact_cadence) {
        if (r.timing_mode != 4 || (dt != 666666 && dt != 666667 && dt != 500000))
          fail("source cadence is not exact 1.5/2FPS");
      } else if (dt < 450000 || dt > 550000) {
        fail("2FPS image cadence outside bound");
      }
    }
  }

  const uint32_t e = r.exposure_us;
  const uint32_t g = r.gain_x1024;
  const bool startup = r.source_frame_id <= 3;
  if (native_metadata) {
    if (e == 0) {
      if (g != 0) fail("invalid native row/gain metadata");
      if (unknown_metadata == std::numeric_limits<uint64_t>::max()) fail("unknown metadata counter exhausted");
      ++unknown_metadata;
    } else {
      // Converts to rows and back, so values between rows are refused: 188 gives 376 / 125 = 3
      // rows and 188 again, while 200 also gives 3 rows and fails.
      const bool exposure_ok = e >= 188 && e <= 256000 && e == rowsExposureUs(2 * e / 125);
      const bool gain_ok = g >= 1024 && g <= 57600 && g % 64 == 0;
      if (!exposure_ok || !gain_ok) fail("invalid native row/gain metadata");
      if (known_metadata == std::numeric_limits<uint64_t>::max()) fail("known metadata counter exhausted");
      ++known_metadata;
    }
  } else if (startup) {
    if (!((e == 0 && g == 0) || (e == rowsExposureUs(rows[c]) && g == 1024))) fail("unexpected startup metadata");
  } else {
    if (g != 1024) fail("formal gain unknown/changed");
    const uint32_t bit = 1u << c;
    if (pending_live & bit) {
      // Until it shows the target, a camera may still report its old exposure; once its applied
      // bit is set, going back fails.
      if (e == rowsExposureUs(target_rows[c])) {
        rows[c] = target_rows[c];
        applied_live |= bit;
        if (applied_live == pending_live && batch_complete) pending_live = 0;
      } else if ((applied_live & bit) || e != rowsExposureUs(rows[c])) {
        fail("unexpected/reverting live exposure");
      }
    } else if (e != rowsExposureUs(rows[c])) {
      fail("uncommanded exposure change");
    }
  }

  last_source[c] = r.source_frame_id;
  last_timestamp[c] = r.timestamp_us;
  last_timing_mode[c] = r.timing_mode;
  last_transfer = r.transfer_frame_id;

  if (state == Preparing && r.source_frame_id > 3) {
    // Ids 4 and 5 are the window for the barrier: a camera that reaches id 6 before all the others
    // have shown id 4 fails the session.
    if (r.source_frame_id > 5 || barrier_count > 7) fail("bounded four-camera preparation barrier exceeded");
    barrier_mask |= 1u << c;
    ++barrier_count;
    if (barrier_mask == 15) state = BarrierPassed;
  }
  return startup;
}

}  // namespace livek7m
