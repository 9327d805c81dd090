/*
 * Follows each IMU's samples as a run that grows while consecutive samples fit together and starts
 * over when they don't. The sample that makes a sensor ready also sets the common start point if
 * none exists yet, but is itself not passed. Later valid samples of ready sensors pass once their
 * time lies after that point.
 */
#include "capture_control/startup_gate.hpp"

#include <stdexcept>

namespace {

constexpr uint16_t kFlagValid = 1u << 7;
constexpr uint16_t kFlagGap = 1u << 2;

// Ids count modulo 2^16 while both fit 16 bits (the Sensor Board's own
// counter), else modulo 2^32.
bool nextId(uint32_t previous, uint32_t id) {
  // 65535 may be followed by 0 here, or by 65536, which takes the wider rule below.
  if (previous <= 0xFFFF && id <= 0xFFFF) return id == ((previous + 1) & 0xFFFF);
  return id == previous + 1;
}

}  // namespace

uint32_t StartupGate::readyMask(uint64_t elapsed_us) const {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < imu_count && i < 2; ++i) {
    const Sensor &s = sensors[i];
    // At 1250 us steps, 200 samples span 199 * 1250 = 248750 us, which is too short; sample 201
    // reaches 250000 us.
    const bool long_enough = s.run_length >= kReadyRun && s.last_timestamp >= s.run_start &&
                             s.last_timestamp - s.run_start >= kReadySpanUs;
    const bool fresh = elapsed_us >= s.last_elapsed && elapsed_us - s.last_elapsed <= kMaxHostStepUs;
    if (long_enough && fresh) mask |= 1u << i;
  }
  return mask;
}

bool StartupGate::imu(uint32_t sensor, uint64_t t, uint32_t id, uint16_t flags, uint64_t elapsed) {
  if (sensor >= 2 || sensor >= imu_count) throw std::runtime_error("unexpected IMU sensor ID");
  Sensor &s = sensors[sensor];
  const bool valid = t != 0 && (flags & kFlagValid) && !(flags & kFlagGap);

  // Past this point run length and step size no longer matter, and a refused sample leaves the
  // stored values untouched.
  if (synchronized && s.ready) {
    if (!valid || t <= start_us) return false;
    s.last_timestamp = t;
    s.last_elapsed = elapsed;
    s.last_flags = flags;
    return true;
  }

  if (s.last_timestamp != 0 && s.last_timestamp >= t) ++backwards[sensor];
  const bool continues = valid && (s.last_flags & kFlagValid) && nextId(s.last_sample_id, id) &&
                         t > s.last_timestamp && t - s.last_timestamp >= kMinStepUs &&
                         t - s.last_timestamp <= kMaxStepUs && elapsed >= s.last_elapsed &&
                         elapsed - s.last_elapsed <= kMaxHostStepUs;
  if (continues) {
    ++s.run_length;
  } else {
    if (s.run_length != 0) ++resets[sensor];
    // A valid sample that breaks a run is the first of the next one; an invalid one leaves the
    // length at 0.
    s.run_length = valid ? 1 : 0;
    s.run_start = t;
  }
  s.last_timestamp = t;
  s.last_elapsed = elapsed;
  s.last_sample_id = id;
  s.last_flags = flags;

  const auto fix = [&] {
    if (synchronized) return;
    synchronized = true;
    start_us = t;
    start_host_us = elapsed;
  };
  if (readyMask(elapsed) & (1u << sensor)) {
    s.ready = true;
    fix();
  } else if (s.ready) {
    fix();
  }
  return false;
}
