/*
 * Works out how a LiDAR's raw stamps relate to the Sensor Board timeline and converts stamps with
 * that relation. Observations feed a prediction that holds for 5 s; a resolve removes the clock
 * bias where it applies, compares the remainder with the prediction through choose_mode, and
 * counts agreeing results until the eighth locks the relation. The Livox and XT32 resolves share
 * one domain struct and the same reset rules, but differ in what they return before the lock.
 * lidar_time_start supplies the TAI offset, without which only the raw relation can be chosen.
 */
#include "services/lidar/lidar_time_domain.h"

#include "services/lidar/lidar_records.h"
#include "sensorboard/sensor_clock.h"

namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000ull;
constexpr uint64_t kMsNs = 1'000'000ull;

uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

void clear_candidate(lidar_time_domain *d) {
  d->candidate_mode = LIDAR_TIME_UNRESOLVED;
  d->candidate_offset_ns = 0;
  d->candidate_time_type = 0;
  d->candidate_valid = 0;
  d->evidence = 0;
}

// The choice between "raw" and "raw-minus-offset" for an unlocked packet at
// x (already on the Sensor Board timeline apart from a TAI offset). False
// when neither lies within the window of the prediction.
bool choose_mode(uint64_t x, uint64_t predicted, bool tai_allowed, uint64_t tai, uint8_t *mode,
                 uint64_t *offset) {
  const uint64_t d1 = abs_diff(x, predicted);
  // The x > tai test keeps the subtraction from wrapping. With a 37 s offset and a prediction of
  // 100 s, x = 137 s gives d1 = 37 s and d2 = 0, so the offset is removed; x = 102 s gives d1 = 2
  // s and d2 = 35 s, so raw wins. When both fit the window the nearer one is taken, and a tie goes
  // to raw.
  const bool has_d2 = tai_allowed && tai != 0 && x > tai;
  const uint64_t d2 = has_d2 ? abs_diff(x - tai, predicted) : 0;
  if (d1 <= LIDAR_TIME_WINDOW_NS) {
    if (has_d2 && d2 <= LIDAR_TIME_WINDOW_NS && d2 < d1) {
      *mode = LIDAR_TIME_RAW_MINUS_OFFSET;
      *offset = tai;
    } else {
      *mode = LIDAR_TIME_RAW;
      *offset = 0;
    }
    return true;
  }
  if (has_d2 && d2 <= LIDAR_TIME_WINDOW_NS) {
    *mode = LIDAR_TIME_RAW_MINUS_OFFSET;
    *offset = tai;
    return true;
  }
  return false;
}

}  // namespace

const char *lidar_time_mode_name(uint8_t mode) {
  switch (mode) {
    case LIDAR_TIME_RAW: return "raw";
    case LIDAR_TIME_RAW_MINUS_OFFSET: return "raw-minus-offset";
    default: return "unresolved";
  }
}

lidar_clock_mapping lidar_clock_mapping_get() {
  const orvex_sensor_clock_mapping m = orvex_sensor_clock_get();
  lidar_clock_mapping out{};
  out.bias_ns = m.transport_bias_ns;
  out.generation = m.generation;
  out.started = m.started;
  // The mapping's timeline holds while it is continuous; it is locked to the
  // reference while its edges are aligned.
  out.aligned = m.continuous;
  out.phase_locked = m.aligned;
  return out;
}

void lidar_time_start(lidar_time_domain *d, lidar_time_observation *obs, int tai_offset_seconds) {
  *d = lidar_time_domain{};
  // Zero or a negative value means the offset is unknown, which turns the raw-minus-offset
  // alternative off in choose_mode.
  d->tai_offset_ns = tai_offset_seconds > 0 ? static_cast<uint64_t>(tai_offset_seconds) * kNsPerSec : 0;
  *obs = lidar_time_observation{};
}

void lidar_time_reset(lidar_time_domain *d) {
  const uint64_t tai = d->tai_offset_ns;
  // Rounds to the nearest second, then measures the distance from it: 37.0004 s rounds to 37 and
  // is 0.4 ms off, so it is kept unchanged, while 37.3 s is 300 ms off and becomes 0.
  const uint64_t seconds = (tai + kNsPerSec / 2) / kNsPerSec;
  const bool keep = seconds >= 10 && seconds <= 127 && abs_diff(tai, seconds * kNsPerSec) <= kMsNs;
  *d = lidar_time_domain{};
  d->tai_offset_ns = keep ? tai : 0;
}

void lidar_time_observe(lidar_time_observation *obs, uint64_t device_ns, int source, uint64_t now_ns,
                        uint64_t generation) {
  if (device_ns == 0 || now_ns == 0 || (source != 1 && source != 2)) return;
  // An IMU observation (source 2) outranks camera frame sets for one second, so the two sources do
  // not alternate as the base of the prediction while IMU samples arrive.
  if (source == 1 && obs->last_source2_ns != 0 && now_ns >= obs->last_source2_ns &&
      now_ns - obs->last_source2_ns <= kNsPerSec)
    return;
  obs->device_ns = device_ns;
  obs->arrival_ns = now_ns;
  obs->generation = generation;
  if (source == 2) obs->last_source2_ns = now_ns;
}

// Adds the monotonic time since the observation to its device time: observed 50 s at monotonic 10
// s gives 52 s at monotonic 12 s. An observation from another generation, from the future or older
// than 5 s yields 0, which callers treat as no prediction.
uint64_t lidar_time_predicted(const lidar_time_observation *obs, uint64_t generation, uint64_t now_ns) {
  if (obs->generation != generation || obs->device_ns == 0 || obs->arrival_ns == 0) return 0;
  if (now_ns < obs->arrival_ns) return 0;
  const uint64_t elapsed = now_ns - obs->arrival_ns;
  if (elapsed > LIDAR_TIME_WINDOW_NS) return 0;
  uint64_t predicted = 0;
  if (__builtin_add_overflow(obs->device_ns, elapsed, &predicted)) return 0;
  return predicted;
}

livox_clock_view livox_clock_view_from(const lidar_clock_mapping &first, bool realtime_ok,
                                       int64_t realtime_ns, const lidar_clock_mapping &second) {
  livox_clock_view v{};
  // A sensor clock that has not started counts as aligned and locked with a bias of 0, so real
  // time itself serves as the timeline.
  if (first.started) {
    v.aligned = first.aligned;
    v.phase_locked = first.phase_locked;
    v.bias_ns = first.bias_ns;
  } else {
    v.aligned = 1;
    v.phase_locked = 1;
  }
  v.generation = first.generation;
  if (!realtime_ok) return v;
  const uint64_t real = realtime_ns > 0 ? static_cast<uint64_t>(realtime_ns) : 0;
  // A generation change or lost continuity between the two reads means the real-time reading
  // cannot be tied to one mapping. Clearing aligned makes livox_time_resolve reset the domain and
  // return 0 as the time.
  if (second.generation != first.generation || (second.started && !second.aligned)) {
    v.aligned = 0;
    v.host_ns = 0;
    if (second.started && !second.phase_locked) v.phase_locked = 0;
    return v;
  }
  if (second.started) v.phase_locked = v.phase_locked && second.phase_locked;
  v.host_ns = v.aligned && real >= v.bias_ns ? real - v.bias_ns : 0;
  return v;
}

// Returns host time with no flags when the packet cannot be placed. While evidence builds it
// returns the converted packet time, still without flags, and from the eighth agreeing call on it
// adds the flags.
lidar_time_result livox_time_resolve(lidar_time_domain *d, const lidar_time_observation *obs,
                                     const livox_clock_view &view, uint64_t mono_now_ns, uint64_t raw,
                                     uint8_t time_type, bool *locked_now) {
  if (locked_now) *locked_now = false;
  const uint64_t predicted = lidar_time_predicted(obs, view.generation, mono_now_ns);
  const lidar_time_result unresolved{view.host_ns / 1000, 0};
  // A missing stamp leaves before the generation check, so it neither resets the relation nor
  // interrupts the evidence count.
  if (raw == 0) return unresolved;
  if (view.generation != d->generation_seen) {
    lidar_time_reset(d);
    d->generation_seen = view.generation;
  }
  if (!view.aligned) {
    lidar_time_reset(d);
    d->generation_seen = view.generation;
    return unresolved;
  }
  uint64_t x = raw;
  if (time_type == 1 && view.bias_ns != 0) {
    // An absolute device time, moved onto the Sensor Board timeline.
    if (x < view.bias_ns) return unresolved;
    x -= view.bias_ns;
  }
  const uint8_t phase = view.phase_locked ? ORVEX_LIDAR_TIME_SYNCHRONIZED : 0;
  if (d->locked_mode != LIDAR_TIME_UNRESOLVED) {
    // A packet of another time type is refused but the lock stays, since the relation was only
    // proven for the type it was locked with.
    if (time_type != d->locked_time_type) return unresolved;
    uint8_t flags = phase;
    if (d->locked_mode == LIDAR_TIME_RAW_MINUS_OFFSET) {
      if (d->locked_offset_ns == 0 || d->locked_offset_ns > x) return unresolved;
      x -= d->locked_offset_ns;
      flags = phase | ORVEX_LIDAR_TIME_OFFSET_REMOVED;
    }
    // An outlier is rejected without giving up the lock. With no prediction the check is skipped,
    // so a locked relation keeps working after observations stop.
    if (predicted != 0 && abs_diff(x, predicted) > LIDAR_TIME_WINDOW_NS) return unresolved;
    return {x / 1000, flags};
  }
  // A new relation may only be learned while the clock is locked to its reference; an existing
  // lock, handled above, merely loses the synchronized flag.
  if (!view.phase_locked) {
    d->candidate_mode = LIDAR_TIME_UNRESOLVED;
    d->evidence = 0;
    return unresolved;
  }
  uint8_t mode = 0;
  uint64_t offset = 0;
  if (x == 0 || predicted == 0 || !choose_mode(x, predicted, time_type == 1, d->tai_offset_ns, &mode, &offset)) {
    clear_candidate(d);
    return unresolved;
  }
  x -= offset;
  // Mode, offset and time type must all repeat. Any difference starts a new candidate at evidence
  // 1, so seven further matches are needed to lock.
  if (d->candidate_mode == mode && d->candidate_offset_ns == offset && d->candidate_time_type == time_type) {
    if (d->evidence < 255) ++d->evidence;
    if (d->evidence >= LIDAR_TIME_EVIDENCE) {
      d->locked_mode = mode;
      d->locked_offset_ns = offset;
      d->locked_time_type = time_type;
      if (locked_now) *locked_now = true;
      return {x / 1000, static_cast<uint8_t>(mode == LIDAR_TIME_RAW_MINUS_OFFSET ? 3 : 1)};
    }
  } else {
    d->candidate_mode = mode;
    d->candidate_offset_ns = offset;
    d->candidate_time_type = time_type;
    d->evidence = 1;
  }
  return {x / 1000, 0};
}

// Follows the same steps as the Livox resolve, with no time type to match and with (0, 0) returned
// for the first seven agreeing packets; the eighth is the first to carry a time.
lidar_time_result xt32_time_resolve(lidar_time_domain *d, const lidar_time_observation *obs,
                                    const lidar_clock_mapping &mapping, uint64_t mono_now_ns,
                                    uint64_t raw) {
  const bool started = mapping.started != 0;
  const bool aligned = started ? mapping.aligned != 0 : true;
  const bool phase_locked = started ? mapping.phase_locked != 0 : true;
  const uint64_t bias = started ? mapping.bias_ns : 0;
  const lidar_time_result unresolved{0, 0};
  if (mapping.generation != d->generation_seen) {
    lidar_time_reset(d);
    d->generation_seen = mapping.generation;
  }
  if (!aligned) {
    lidar_time_reset(d);
    d->generation_seen = mapping.generation;
    return unresolved;
  }
  if (raw == 0) return unresolved;
  const uint64_t predicted = lidar_time_predicted(obs, mapping.generation, mono_now_ns);
  uint64_t x = raw;
  if (bias != 0) {
    if (x < bias) return unresolved;
    x -= bias;
  }
  const uint8_t phase = phase_locked ? ORVEX_LIDAR_TIME_SYNCHRONIZED : 0;
  if (d->locked) {
    uint8_t flags = phase;
    if (d->locked_mode == LIDAR_TIME_RAW_MINUS_OFFSET) {
      if (d->locked_offset_ns == 0 || d->locked_offset_ns > x) return unresolved;
      x -= d->locked_offset_ns;
      flags = phase | ORVEX_LIDAR_TIME_OFFSET_REMOVED;
    }
    if (predicted != 0 && abs_diff(x, predicted) > LIDAR_TIME_WINDOW_NS) return unresolved;
    return {x / 1000, flags};
  }
  if (!phase_locked) {
    clear_candidate(d);
    return unresolved;
  }
  uint8_t mode = 0;
  uint64_t offset = 0;
  if (x == 0 || predicted == 0 || !choose_mode(x, predicted, true, d->tai_offset_ns, &mode, &offset)) {
    clear_candidate(d);
    return unresolved;
  }
  x -= offset;
  if (d->candidate_valid && d->candidate_mode == mode && d->candidate_offset_ns == offset) {
    if (d->evidence < 255) ++d->evidence;
    if (d->evidence >= LIDAR_TIME_EVIDENCE) {
      d->locked = 1;
      d->locked_mode = mode;
      d->locked_offset_ns = offset;
      return {x / 1000, static_cast<uint8_t>(mode == LIDAR_TIME_RAW_MINUS_OFFSET ? 3 : 1)};
    }
  } else {
    d->candidate_valid = 1;
    d->candidate_mode = mode;
    d->candidate_offset_ns = offset;
    d->evidence = 1;
  }
  return unresolved;
}
