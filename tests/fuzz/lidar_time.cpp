// The LiDAR time resolvers: the Livox and XT32 resolves over one timestamp
// domain, the Sensor Board time observations they predict from, the clock
// view made of two mapping readings, and the domain's start and reset.
//
// Input: byte 0 picks the resolver (bit 0: XT32, else Livox) and the TAI
// offset of the start (its other bits, whole seconds); then operations, each
// an operation byte and its values: 0 an observation (device time, source,
// the monotonic time moved on by a step), 1 a resolve (raw time, time type;
// the clock mapping's bias, generation and flags), 2 a reset, 3 a second
// reading of the mapping for the Livox view. Times move forward by steps the
// input chooses and derive from the last observation where the input says,
// so that runs of agreeing packets, and so locks, are reached.
//
// Invariants: a resolve is a pure function of the domain, the observation
// and its readings (the same call on a copy gives the same answer and the
// same domain); flags are only the synchronised and offset-removed bits, the
// second only under a lock on raw minus the TAI offset; a resolved time never
// lies after the raw time (less bias and offset); a lock needs eight agreeing
// packets since the last start, reset or change of clock generation, and
// keeps its mode and offset until one of those; a reset keeps only a TAI
// offset of a whole 10..127 s.
#include <cstring>

#include "fuzz_check.h"
#include "services/lidar/lidar_records.h"
#include "services/lidar/lidar_time_domain.h"

namespace {

uint64_t u64(orvex_fuzz::Cursor &in) { return in.u32() | static_cast<uint64_t>(in.u32()) << 32; }

bool same_domain(const lidar_time_domain &a, const lidar_time_domain &b) {
  return a.locked_mode == b.locked_mode && a.locked_offset_ns == b.locked_offset_ns &&
         a.locked_time_type == b.locked_time_type && a.locked == b.locked &&
         a.candidate_mode == b.candidate_mode && a.candidate_offset_ns == b.candidate_offset_ns &&
         a.candidate_time_type == b.candidate_time_type && a.candidate_valid == b.candidate_valid &&
         a.evidence == b.evidence && a.tai_offset_ns == b.tai_offset_ns && a.generation_seen == b.generation_seen;
}

bool is_locked(const lidar_time_domain &d, bool xt32) {
  return xt32 ? d.locked != 0 : d.locked_mode != LIDAR_TIME_UNRESOLVED;
}

void check_tai_kept(uint64_t tai) {
  if (tai == 0) return;
  const uint64_t seconds = (tai + 500'000'000ull) / 1'000'000'000ull;
  FUZZ_CHECK(seconds >= 10 && seconds <= 127);
  const uint64_t whole = seconds * 1'000'000'000ull;
  FUZZ_CHECK((tai > whole ? tai - whole : whole - tai) <= 1'000'000ull);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  orvex_fuzz::Cursor in(data, size);
  const uint8_t first = in.byte();
  const bool xt32 = (first & 1u) != 0;
  lidar_time_domain d;
  lidar_time_observation obs;
  lidar_time_start(&d, &obs, first >> 1);
  FUZZ_CHECK(d.tai_offset_ns == static_cast<uint64_t>(first >> 1) * 1'000'000'000ull);

  uint64_t mono = 1'000'000'000ull;
  uint64_t generation = 1;
  int since_forget = 0;  // resolves since the last start, reset or generation change
  lidar_clock_mapping second{};
  bool have_second = false;
  uint8_t locked_mode = 0;
  uint64_t locked_offset = 0;

  while (in.left() > 0) {
    const uint8_t op = in.byte() % 4;
    mono += in.u32();
    if (op == 0) {
      const uint8_t how = in.byte();
      uint64_t device = u64(in);
      // Relative to the prediction when asked: agreeing observations.
      const uint64_t predicted = lidar_time_predicted(&obs, generation, mono);
      if ((how & 1u) != 0 && predicted != 0) device = predicted + (device % 2'000'000ull);
      const int source = 1 + ((how >> 1) & 1);
      lidar_time_observe(&obs, device, source, mono, generation);
      continue;
    }
    if (op == 2) {
      lidar_time_reset(&d);
      check_tai_kept(d.tai_offset_ns);
      FUZZ_CHECK(!is_locked(d, xt32) && d.evidence == 0);
      since_forget = 0;
      locked_mode = 0;
      locked_offset = 0;
      continue;
    }
    if (op == 3) {
      second.bias_ns = u64(in);
      second.generation = generation + (in.byte() & 1u);
      const uint8_t f = in.byte();
      second.started = f & 1u;
      second.aligned = (f >> 1) & 1u;
      second.phase_locked = (f >> 2) & 1u;
      have_second = true;
      continue;
    }
    // A resolve.
    const uint8_t how = in.byte();
    if ((how & 0x80u) != 0) ++generation;
    lidar_clock_mapping mapping{};
    mapping.generation = generation;
    mapping.started = how & 1u;
    mapping.aligned = (how >> 1) & 1u;
    mapping.phase_locked = (how >> 2) & 1u;
    mapping.bias_ns = (how & 8u) != 0 ? u64(in) : 0;
    const uint8_t time_type = (how >> 4) & 3u;
    uint64_t raw = u64(in);
    // Relative to the prediction when asked: runs of agreeing packets.
    const uint64_t predicted = lidar_time_predicted(&obs, generation, mono);
    if ((how & 0x40u) != 0 && predicted != 0) {
      uint64_t near = predicted + (raw % 3'000'000'000ull);
      if ((raw & 1u) != 0) near += d.tai_offset_ns;
      if (mapping.started && mapping.bias_ns != 0 && (xt32 || time_type == 1)) near += mapping.bias_ns;
      raw = near;
    }
    const uint64_t seen_before = d.generation_seen;
    lidar_time_domain copy = d;
    lidar_time_result r, again;
    bool locked_now = false, locked_again = false;
    uint64_t bias = 0;
    if (xt32) {
      r = xt32_time_resolve(&d, &obs, mapping, mono, raw);
      again = xt32_time_resolve(&copy, &obs, mapping, mono, raw);
      bias = mapping.started ? mapping.bias_ns : 0;
    } else {
      const bool realtime_ok = (in.byte() & 1u) == 0;
      const int64_t real = static_cast<int64_t>(u64(in) >> 1);
      const livox_clock_view view =
          livox_clock_view_from(mapping, realtime_ok, real, have_second ? second : mapping);
      FUZZ_CHECK(view.host_ns == 0 || (realtime_ok && view.aligned));
      r = livox_time_resolve(&d, &obs, view, mono, raw, time_type, &locked_now);
      again = livox_time_resolve(&copy, &obs, view, mono, raw, time_type, &locked_again);
      FUZZ_CHECK(locked_now == locked_again);
      bias = time_type == 1 ? view.bias_ns : 0;
    }
    FUZZ_CHECK(r.resolved_us == again.resolved_us && r.flags == again.flags);
    FUZZ_CHECK(same_domain(d, copy));
    FUZZ_CHECK((r.flags & ~(ORVEX_LIDAR_TIME_SYNCHRONIZED | ORVEX_LIDAR_TIME_OFFSET_REMOVED)) == 0);
    if (d.generation_seen != seen_before) since_forget = 0;
    ++since_forget;
    if (r.flags != 0) {
      // Resolved: raw less bias and any offset, in microseconds.
      FUZZ_CHECK(raw >= bias);
      FUZZ_CHECK(r.resolved_us <= (raw - bias) / 1000);
      FUZZ_CHECK(is_locked(d, xt32) || locked_now);
    }
    if ((r.flags & ORVEX_LIDAR_TIME_OFFSET_REMOVED) != 0) {
      FUZZ_CHECK(d.locked_mode == LIDAR_TIME_RAW_MINUS_OFFSET && d.locked_offset_ns != 0);
    }
    if (is_locked(d, xt32)) {
      FUZZ_CHECK(d.locked_mode == LIDAR_TIME_RAW || d.locked_mode == LIDAR_TIME_RAW_MINUS_OFFSET);
      FUZZ_CHECK((d.locked_mode == LIDAR_TIME_RAW) == (d.locked_offset_ns == 0));
      if (locked_mode == 0) {
        // Newly locked: eight agreeing packets since the domain last forgot.
        FUZZ_CHECK(since_forget >= LIDAR_TIME_EVIDENCE);
        locked_mode = d.locked_mode;
        locked_offset = d.locked_offset_ns;
      }
      FUZZ_CHECK(d.locked_mode == locked_mode && d.locked_offset_ns == locked_offset);
    } else {
      if (locked_mode != 0) since_forget = 0;  // the lock was forgotten
      locked_mode = 0;
      locked_offset = 0;
    }
  }
  return 0;
}
