// The record boundary; see record_boundary.h.
#include "camera/record_boundary.h"

#include <cerrno>
#include <cstring>

#include "camera/raw12_pack.h"

namespace {

// Decides which frames from four cameras belong to a recording, so that all of them start and stop
// on the same trigger tag. Frames seen while idle or closed build a per-camera history, which
// begin checks for lockstep; arm then names the first tag, and close picks the end tag. The frame
// call drives the remaining phase changes as cameras reach those tags. Each call after init passes
// the shared guard except the explicit fail, and a failure sticks until init runs again. All state
// sits in the caller's struct and no lock is taken here, so calls on one boundary must not
// overlap.
constexpr uint64_t kStaleUs = 1999999;  // a camera 2 s or more behind is stale
constexpr uint64_t kPhaseDeadlineUs = 5000000;
// Times at or above this are refused, so adding the phase deadline to an accepted time cannot
// wrap.
constexpr uint64_t kClockLimit = UINT64_MAX - 5000000;
constexpr uint32_t kTimerHz = 25;  // cycles per µs of the 25 MHz trigger timer
constexpr uint8_t kAllCameras = 0xF;
constexpr uint32_t kTriggerSlots = 8;

bool same_token(const capture_token &a, const capture_token &b) {
  return a.fd == b.fd && a.session_generation == b.session_generation &&
         a.capture_generation == b.capture_generation;
}

int fail_with(orvex_record_boundary *b, int error) {
  b->phase = ORVEX_RECORD_FAILED;
  b->error = error;
  return error;
}

// The test for a clock behind the last frame comes first because the unsigned subtraction would
// otherwise wrap to a huge age.
bool stale(const orvex_record_boundary_camera &c, uint64_t now) {
  return !c.have_last || now < c.last_time_us || now - c.last_time_us > kStaleUs;
}

bool any_stale(const orvex_record_boundary *b, uint64_t now) {
  for (const auto &c : b->camera)
    if (stale(c, now)) return true;
  return false;
}

// The guard; `busy_when_clean` maps a failed boundary without an error to
// -EBUSY (begin and close).
int guard(orvex_record_boundary *b, const capture_token *token, uint64_t now,
          bool busy_when_clean) {
  // The first error wins: a failed boundary reports it before looking at the token or clock, so
  // later calls cannot replace it.
  if (b->phase == ORVEX_RECORD_FAILED) return b->error == 0 && busy_when_clean ? -EBUSY : b->error;
  if (token == nullptr || !same_token(*token, b->token)) return fail_with(b, -ESTALE);
  // Equal times are accepted, backward ones are fatal. The stored time is shared by all guarded
  // calls, so they must use one clock.
  if (now == 0 || now < b->last_time_us || now >= kClockLimit) return fail_with(b, -ERANGE);
  b->last_time_us = now;
  if ((b->phase == ORVEX_RECORD_BEGUN || b->phase == ORVEX_RECORD_ARMED ||
       b->phase == ORVEX_RECORD_CLOSING) &&
      now >= b->deadline_us)
    return fail_with(b, -ETIMEDOUT);
  // Silence from a single camera ends a running recording. The other active phases rely on their
  // deadline instead.
  if (b->phase == ORVEX_RECORD_RECORDING && any_stale(b, now)) return fail_with(b, -ETIMEDOUT);
  return 0;
}

// Nonzero tags matter beyond validity: the trigger slots use tag 0 to mean empty.
bool timed(const orvex_raw_chunk &f) {
  return f.kind == 2 && f.header_version == 4 && f.source_bits == 12 && f.stored_bits == 12 &&
         f.width == 5120 && f.height == 3072 && f.bytes == ORVEX_RAW12_PACKED_FRAME_BYTES &&
         f.timing == 4 && f.trigger_value != 0 && f.trigger_tag != 0 && f.source != 0 &&
         f.flags == 0;
}

void clear_last(orvex_record_boundary_camera *c) {
  c->last_source = -1;
  c->last_tag = -1;
  c->last_trigger = 0;
  c->last_time_us = 0;
  c->last_interval = 0;
  c->have_last = false;
  c->continuous = false;
}

void store_last(orvex_record_boundary_camera *c, const orvex_raw_chunk &f, bool continuous,
                uint64_t interval, uint64_t now) {
  c->last_source = f.source;
  c->last_tag = f.trigger_tag;
  c->last_trigger = f.trigger_value;
  c->last_time_us = now;
  c->last_interval = continuous ? interval : 0;
  c->have_last = true;
  c->continuous = continuous;
}

// Trigger values count whole microseconds while periods are in timer cycles, so a period that does
// not divide evenly may round either way. For 16666667 cycles, both 666666 and 666667 match; for
// 12500000, just 500000 does.
bool interval_matches(uint64_t interval, uint32_t period_cycles) {
  const uint64_t low = period_cycles / kTimerHz;
  const uint64_t high = (period_cycles + kTimerHz - 1) / kTimerHz;
  return period_cycles != 0 && (interval == low || interval == high);
}

}  // namespace

void orvex_record_boundary_init(orvex_record_boundary *b, const capture_token *token) {
  if (b == nullptr) return;
  std::memset(b, 0, sizeof *b);
  // Zeroed memory is not an empty history, since -1 marks a missing source and tag.
  for (auto &c : b->camera) clear_last(&c);
  if (token != nullptr) b->token = *token;
  if (token == nullptr || token->fd < 0 || token->session_generation == 0 ||
      token->capture_generation == 0)
    fail_with(b, -EINVAL);
}

int orvex_record_boundary_fail(orvex_record_boundary *b, int error) {
  if (b == nullptr) return -EINVAL;
  if (b->phase == ORVEX_RECORD_FAILED) return b->error;
  return fail_with(b, error < 0 ? error : -EIO);
}

// Lets a caller apply deadlines and staleness when no frame arrives; it can itself move the
// boundary to failed.
int orvex_record_boundary_check(orvex_record_boundary *b, const capture_token *token,
                                uint64_t now_us) {
  if (b == nullptr) return -EINVAL;
  return guard(b, token, now_us, false);
}

// Refusals after the guard (-EBUSY, -EINVAL, -EAGAIN) leave the boundary unchanged, so the caller
// can retry once the cameras line up.
int orvex_record_boundary_begin(orvex_record_boundary *b, const capture_token *token,
                                uint32_t current_mfps, uint64_t now_us) {
  if (b == nullptr) return -EINVAL;
  if (const int rc = guard(b, token, now_us, true); rc != 0) return rc;
  if (b->phase != ORVEX_RECORD_IDLE && b->phase != ORVEX_RECORD_CLOSED) return -EBUSY;
  uint32_t cycles = 0;
  switch (current_mfps) {
    case 1000: cycles = 25000000; break;
    case 1500: cycles = 16666667; break;
    case 2000: cycles = 12500000; break;
    default: return -EINVAL;
  }
  const orvex_record_boundary_camera &first = b->camera[0];
  for (const auto &c : b->camera) {
    // Needs two consecutive frames per camera at the current rate, with all cameras on the same
    // tag and trigger value. This common starting point lets the slots expect a full set for each
    // later tag.
    if (!c.have_last || !c.continuous || c.last_source <= 3 || stale(c, now_us) ||
        !interval_matches(c.last_interval, cycles) || c.last_tag != first.last_tag ||
        c.last_trigger != first.last_trigger)
      return -EAGAIN;
  }
  for (auto &s : b->slot) s = orvex_record_trigger_slot{};
  for (auto &c : b->camera) {
    c.admitted = 0;
    c.first_source = 0;
    c.last_admitted_source = 0;
    c.last_admitted_trigger = 0;
  }
  b->begun_mask = 0;
  b->ended_mask = 0;
  b->first_tag = 0;
  b->end_tag = 0;
  b->arm_tag = 0;
  b->arm_generation = 0;
  b->target_period_cycles = 0;
  b->first_time_us = 0;
  b->phase = ORVEX_RECORD_BEGUN;
  b->source_period_cycles = cycles;
  // This deadline covers both begun and armed, because arm does not extend it: all cameras must
  // deliver the first tag within 5 s of begin.
  b->deadline_us = now_us + kPhaseDeadlineUs;
  return 0;
}

int orvex_record_boundary_arm(orvex_record_boundary *b, const capture_token *token,
                              uint32_t arm_tag, uint32_t arm_generation, uint32_t first_tag,
                              uint32_t target_mfps, uint32_t target_period_cycles,
                              uint64_t now_us) {
  if (b == nullptr) return -EINVAL;
  if (const int rc = guard(b, token, now_us, false); rc != 0) return rc;
  if (b->phase != ORVEX_RECORD_BEGUN) return fail_with(b, -EPROTO);
  // A recording can start from 2000 mfps, but its target must be 1000 or 1500.
  const bool target_ok = (target_mfps == 1000 && target_period_cycles == 25000000) ||
                         (target_mfps == 1500 && target_period_cycles == 16666667);
  if (arm_generation == 0 || first_tag < 2 || arm_tag == 0 || !target_ok)
    return fail_with(b, -EPROTO);
  for (const auto &c : b->camera) {
    // The first tag must still lie ahead of each camera, by at most eight. With a last tag of 100,
    // 101 to 108 pass; 100 has already gone by and 109 is too far.
    const int64_t behind = int64_t{first_tag} - c.last_tag;
    if (behind < 1 || behind > 8) return fail_with(b, -ESTALE);
  }
  b->phase = ORVEX_RECORD_ARMED;
  b->target_period_cycles = target_period_cycles;
  b->first_tag = first_tag;
  b->arm_tag = arm_tag;
  b->arm_generation = arm_generation;
  return 0;
}

// Returns 1 when the frame belongs to the recording, 0 when it is accepted but not recorded, and a
// negative error otherwise.
int orvex_record_boundary_frame(orvex_record_boundary *b, const capture_token *token,
                                const orvex_raw_chunk *frame, uint64_t now_us) {
  if (b == nullptr) return -EINVAL;
  if (const int rc = guard(b, token, now_us, false); rc != 0) return rc;
  if (frame == nullptr || frame->camera > 3) return fail_with(b, -EPROTO);
  const orvex_raw_chunk &f = *frame;
  const unsigned cam = f.camera;
  const uint8_t bit = static_cast<uint8_t>(1u << cam);
  orvex_record_boundary_camera &c = b->camera[cam];
  const bool outside = b->phase == ORVEX_RECORD_IDLE || b->phase == ORVEX_RECORD_CLOSED;
  if (!timed(f)) {
    if (!outside) return fail_with(b, -EBADMSG);
    // Outside a recording a malformed frame just erases this camera's history, so begin has to
    // wait for two fresh consecutive frames.
    clear_last(&c);
    return 0;
  }
  const bool continuous = c.have_last && c.last_source != -1 && c.last_tag != -1 &&
                          int64_t{f.source} == c.last_source + 1 &&
                          int64_t{f.trigger_tag} == c.last_tag + 1 &&
                          f.trigger_value > c.last_trigger;
  const uint64_t interval = continuous ? f.trigger_value - c.last_trigger : 0;
  if (outside) {
    store_last(&c, f, continuous, interval, now_us);
    return 0;
  }

  // The interval leading up to the first tag is already expected at the target period; earlier
  // tags keep the source period.
  const uint32_t period = b->first_tag != 0 && f.trigger_tag >= b->first_tag
                              ? b->target_period_cycles
                              : b->source_period_cycles;
  if (!continuous || !interval_matches(interval, period)) return fail_with(b, -EILSEQ);

  orvex_record_trigger_slot &s = b->slot[f.trigger_tag % kTriggerSlots];
  // Tags eight apart share a slot, and the older one must be complete before it is replaced. Tag
  // 17 takes over from tag 9 only if all four cameras delivered 9, which bounds how far one camera
  // may run ahead.
  if (s.tag != 0 && s.tag != f.trigger_tag) {
    if (s.mask != kAllCameras) return fail_with(b, -EOVERFLOW);
  }
  if (s.tag == 0 || s.tag != f.trigger_tag) {
    s.tag = f.trigger_tag;
    s.value = f.trigger_value;
    s.mask = 0;
  } else if (s.value != f.trigger_value) {
    return fail_with(b, -EILSEQ);
  }
  if ((s.mask & bit) != 0) return fail_with(b, -EILSEQ);  // a repeated frame
  s.mask |= bit;
  store_last(&c, f, continuous, interval, now_us);

  if (b->phase == ORVEX_RECORD_BEGUN || f.trigger_tag < b->first_tag) return 0;
  // While closing, tags below the end tag fall through and are still admitted, so slower cameras
  // catch up to the same last frame.
  if (b->phase == ORVEX_RECORD_CLOSING && f.trigger_tag >= b->end_tag) {
    b->ended_mask |= bit;
    if (b->ended_mask == kAllCameras) b->phase = ORVEX_RECORD_CLOSED;
    return 0;
  }
  // Cameras may cross the first tag at different moments. Their frames are admitted while still
  // armed, and recording starts when the fourth one arrives.
  if ((b->begun_mask & bit) == 0) {
    if (f.trigger_tag != b->first_tag) return fail_with(b, -EILSEQ);
    if (b->begun_mask == 0)
      b->first_time_us = f.trigger_value;
    else if (b->first_time_us != f.trigger_value)
      return fail_with(b, -EILSEQ);
    b->begun_mask |= bit;
    if (b->begun_mask == kAllCameras) b->phase = ORVEX_RECORD_RECORDING;
  }
  if (c.admitted == UINT64_MAX) return fail_with(b, -EOVERFLOW);
  if (c.admitted++ == 0) c.first_source = f.source;
  c.last_admitted_source = f.source;
  c.last_admitted_trigger = f.trigger_value;
  return 1;
}

int orvex_record_boundary_close(orvex_record_boundary *b, const capture_token *token,
                                uint64_t now_us) {
  if (b == nullptr) return -EINVAL;
  if (const int rc = guard(b, token, now_us, true); rc != 0) return rc;
  if (b->phase != ORVEX_RECORD_RECORDING) return -EBUSY;
  int64_t newest = -1;
  for (const auto &c : b->camera)
    if (c.last_tag > newest) newest = c.last_tag;
  if (newest >= int64_t{UINT32_MAX}) return fail_with(b, -EOVERFLOW);
  // The end lies one past the newest tag seen, so no camera has passed it yet. With last tags 40,
  // 41, 40 and 40 it becomes 42, and the three slower cameras still get 41 admitted.
  b->end_tag = static_cast<uint32_t>(newest + 1);
  b->phase = ORVEX_RECORD_CLOSING;
  b->deadline_us = now_us + kPhaseDeadlineUs;
  return 0;
}
