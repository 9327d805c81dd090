/*
 * Judges each PPS pair first for continuity with the previous pair and then by its offset from
 * realtime, and keeps the verdict in one shared mapping under clock_lock. Readers work from that
 * mapping but check the age of the last pair themselves, so a stopped pulse becomes visible
 * although no writer runs. After a restart, three successive pairs within 10 ms are needed for
 * alignment; while continuity holds, one is enough. Until the mapping is started, the two
 * conversions return their input unchanged.
 */
#include "sensorboard/sensor_clock.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>

#include "sensorboard/agent_time.h"

namespace {

// Offset limits: up to and including 10 ms counts as aligned, above that and below 2 s as a phase
// being corrected, and 2 s or more as a step that ends continuity.
constexpr uint64_t kAlignedNs = 10'000'000ull;
constexpr uint64_t kStepNs = 2'000'000'000ull;
constexpr uint64_t kStaleNs = 3'000'000'000ull;
constexpr uint64_t kNsPerSec = 1'000'000'000ull;
constexpr uint64_t kDayNs = 86'400ull * kNsPerSec;
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

std::mutex clock_lock;
orvex_sensor_clock_mapping g_mapping{};
bool have_pair = false;
uint32_t aligned_pairs = 0;
// The three last_ values describe a real pair only while have_pair is true; invalidation leaves
// their old contents in place.
uint32_t last_sequence = 0;
uint64_t last_sensor_ns = 0;
uint64_t last_monotonic_ns = 0;

// Monotonic ns through the clock seam; false when unreadable.
bool read_monotonic_ns(uint64_t *out) {
  struct timespec ts {};
  if (agent_clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return false;
  *out = static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

// True when the last pair is too old (or the clock cannot tell). Caller holds clock_lock.
bool pair_stale_locked(bool have_now, uint64_t now) {
  if (!have_now) return true;
  // An age of exactly 3 s is still fresh. A reading earlier than the pair counts as stale, which
  // also keeps the unsigned subtraction from wrapping.
  return now < last_monotonic_ns || now - last_monotonic_ns > kStaleNs;
}

// Caller holds clock_lock. Offset, bias and have_pair are left alone because observe goes on to
// set them from the pair that caused the restart.
void restart_locked(uint32_t reason) {
  ++g_mapping.generation;
  g_mapping.continuous = 0;
  g_mapping.aligned = 0;
  g_mapping.reason = reason;
  aligned_pairs = 0;
}

}  // namespace

void orvex_sensor_clock_begin() {
  std::lock_guard<std::mutex> lock(clock_lock);
  ++g_mapping.generation;
  g_mapping.started = 1;
  g_mapping.continuous = 0;
  g_mapping.aligned = 0;
  g_mapping.reason = ORVEX_SENSOR_CLOCK_STARTING;
  g_mapping.offset_ns = 0;
  have_pair = false;
  aligned_pairs = 0;
}

void orvex_sensor_clock_invalidate() {
  std::lock_guard<std::mutex> lock(clock_lock);
  // The generation grows only if there was something to lose, so repeated invalidations without a
  // new pair count once. The started flag is kept, and readers then get "no mapping" instead of
  // unconverted time.
  if (have_pair || g_mapping.aligned) ++g_mapping.generation;
  g_mapping.continuous = 0;
  g_mapping.aligned = 0;
  g_mapping.reason = ORVEX_SENSOR_CLOCK_SOURCE_INVALID;
  have_pair = false;
  aligned_pairs = 0;
}

int orvex_sensor_clock_observe(uint64_t transport_bias_ns, uint64_t sensor_label_ns,
                               uint32_t pps_sequence, uint32_t /*time_source*/,
                               uint64_t edge_realtime_ns, uint64_t monotonic_ns) {
  std::lock_guard<std::mutex> lock(clock_lock);
  bool restarted = false;

  // 1. Continuity with the previous pair.
  bool monotonic_test = false;
  if (!have_pair) {
    restart_locked(ORVEX_SENSOR_CLOCK_ACQUIRING);
    restarted = true;
  } else if (pps_sequence == last_sequence && sensor_label_ns == last_sensor_ns) {
    // The same second reported again changes nothing, not even the recorded monotonic time, so
    // repeats cannot keep an old pair fresh. With a different bias it goes on to the test below,
    // which fails on the bias and restarts the mapping.
    if (transport_bias_ns == g_mapping.transport_bias_ns) return 0;  // duplicate
    monotonic_test = true;
  } else {
    // Unsigned subtraction carries the count across its wrap: from 0xFFFFFFFF to 1 is 2 steps, so
    // the label must have advanced by exactly 2 s. A count going back from 5 to 4 gives 0xFFFFFFFF
    // steps and is rejected by the half-range limit.
    const uint32_t steps = pps_sequence - last_sequence;
    const bool continues = sensor_label_ns >= last_sensor_ns && steps < 0x80000000u &&
                           sensor_label_ns - last_sensor_ns == static_cast<uint64_t>(steps) * kNsPerSec;
    if (continues) {
      monotonic_test = true;
    } else {
      restart_locked(ORVEX_SENSOR_CLOCK_EPOCH_DISCONTINUITY);
      restarted = true;
    }
  }
  if (monotonic_test) {
    // Matching labels are not enough: a gap of more than 3 s on the monotonic clock restarts the
    // mapping too. A changed bias does the same, since device time would jump by the difference.
    const bool ok = monotonic_ns >= last_monotonic_ns && monotonic_ns - last_monotonic_ns <= kStaleNs &&
                    transport_bias_ns == g_mapping.transport_bias_ns;
    if (!ok) {
      restart_locked(ORVEX_SENSOR_CLOCK_EPOCH_DISCONTINUITY);
      restarted = true;
    }
  }

  // 2.
  g_mapping.transport_bias_ns = transport_bias_ns;
  // Observing a pair starts the mapping even when begin was not called.
  g_mapping.started = 1;

  // Compares by subtraction because the sum itself could wrap. If this pair already restarted the
  // mapping, continuous is 0 by now, so the generation is not raised a second time.
  if (transport_bias_ns > kAllOnes - sensor_label_ns) {
    // 3. The device time cannot be represented.
    if (g_mapping.continuous) ++g_mapping.generation;
    g_mapping.continuous = 0;
    g_mapping.aligned = 0;
    aligned_pairs = 0;
    g_mapping.reason = ORVEX_SENSOR_CLOCK_RANGE_ERROR;
  } else {
    // 4. Offset of the edge, saturated to what an i64 can carry.
    const uint64_t device = transport_bias_ns + sensor_label_ns;
    // The difference of two unsigned 64-bit times can need 65 bits with its sign, hence the
    // 128-bit arithmetic.
    const __int128 diff = static_cast<__int128>(device) - static_cast<__int128>(edge_realtime_ns);
    const __int128 max = std::numeric_limits<int64_t>::max();
    // One above the smallest value keeps the range symmetric, so a saturated offset can still be
    // negated.
    const __int128 min = static_cast<__int128>(std::numeric_limits<int64_t>::min()) + 1;
    bool huge = false;
    if (diff > max) {
      g_mapping.offset_ns = std::numeric_limits<int64_t>::max();
      huge = true;
    } else if (diff < min) {
      g_mapping.offset_ns = std::numeric_limits<int64_t>::min() + 1;
      huge = true;
    } else {
      g_mapping.offset_ns = static_cast<int64_t>(diff);
    }
    const unsigned __int128 magnitude = diff < 0 ? static_cast<unsigned __int128>(-diff)
                                                 : static_cast<unsigned __int128>(diff);

    // 5. Classify.
    if (!huge && magnitude <= kAlignedNs) {
      if (pps_sequence != last_sequence || restarted) {
        if (aligned_pairs < 3) ++aligned_pairs;
        // After a restart the first two good pairs leave aligned at 0 and the reason as it was;
        // the third sets both flags. A mapping that is still continuous realigns on its first good
        // pair.
        if (!g_mapping.continuous && aligned_pairs < 3) {
          g_mapping.aligned = 0;
        } else {
          g_mapping.continuous = 1;
          g_mapping.aligned = 1;
          g_mapping.reason = ORVEX_SENSOR_CLOCK_ALIGNED;
        }
      }
    } else if (!huge && magnitude < kStepNs) {
      // An offset of 15 ms, for example, clears aligned but keeps continuous: device_ns goes on
      // converting, while host_correction answers -EAGAIN until a good pair arrives.
      g_mapping.aligned = 0;
      aligned_pairs = 0;
      if (g_mapping.continuous) g_mapping.reason = ORVEX_SENSOR_CLOCK_PHASE_CORRECTING;
    } else {
      g_mapping.aligned = 0;
      aligned_pairs = 0;
      if (g_mapping.continuous) {
        ++g_mapping.generation;
        g_mapping.continuous = 0;
        g_mapping.reason = ORVEX_SENSOR_CLOCK_PHASE_STEP_REQUIRED;
      }
    }
  }

  // 6. Record the pair.
  have_pair = true;
  // Recorded even after a range error or a step, so the next pair is judged against this one and
  // not against an older one.
  g_mapping.sequence = pps_sequence;
  last_sequence = pps_sequence;
  last_sensor_ns = sensor_label_ns;
  last_monotonic_ns = monotonic_ns;
  return restarted ? 1 : 0;
}

// Picks the smallest number of whole days that lifts the label to at least 60 s past boot time;
// whole days keep the time of day. With boot time 100 s and label 10 s the floor is 160 s and the
// lead 150 s, which rounds up to one day, so device time becomes 86410 s. A source that is not
// internal gets bias 0.
int orvex_sensor_clock_choose_bias(int internal_source, uint64_t sensor_label_ns,
                                   uint64_t boottime_ns, uint64_t *out_bias_ns) {
  if (!out_bias_ns) return -EINVAL;
  *out_bias_ns = 0;
  if (!internal_source) return 0;
  constexpr uint64_t kLead = 60ull * kNsPerSec;
  if (boottime_ns > kAllOnes - kLead) return -ERANGE;  // boot + 60 s must fit 64 bits
  const uint64_t floor_ns = boottime_ns + kLead;
  if (sensor_label_ns >= floor_ns) return 0;
  const uint64_t lead = floor_ns - sensor_label_ns;
  const uint64_t days = lead / kDayNs + (lead % kDayNs ? 1 : 0);
  // 213503 days in nanoseconds still fit in 64 bits and 213504 do not, so the product below cannot
  // wrap.
  if (days >= 213504) return -ERANGE;
  const uint64_t bias = days * kDayNs;
  if (bias > kAllOnes - sensor_label_ns) return -ERANGE;
  *out_bias_ns = bias;
  return 0;
}

orvex_sensor_clock_mapping orvex_sensor_clock_get() {
  uint64_t now = 0;
  const bool have_now = read_monotonic_ns(&now);
  std::lock_guard<std::mutex> lock(clock_lock);
  // Staleness is applied to this copy only. The stored mapping and its generation change only
  // through the writers.
  orvex_sensor_clock_mapping snap = g_mapping;
  snap.pps_age_ns = kAllOnes;
  if (have_pair && have_now && now >= last_monotonic_ns) snap.pps_age_ns = now - last_monotonic_ns;
  if (snap.started) {
    if (have_pair && pair_stale_locked(have_now, now)) {
      snap.reason = ORVEX_SENSOR_CLOCK_PPS_STALE;
      snap.continuous = 0;
      snap.aligned = 0;
    } else if (!have_pair) {
      snap.continuous = 0;
      snap.aligned = 0;
    }
  }
  return snap;
}

// Subtracts only the whole-day bias, not the measured offset. The result 0 means that no
// conversion is possible: no fresh continuous pair, or a time before the bias. Continuity is
// enough here; alignment is not required.
uint64_t orvex_sensor_clock_device_ns(uint64_t realtime_ns) {
  uint64_t now = 0;
  const bool have_now = read_monotonic_ns(&now);
  std::lock_guard<std::mutex> lock(clock_lock);
  if (!g_mapping.started) return realtime_ns;
  if (!have_pair || pair_stale_locked(have_now, now) || !g_mapping.continuous) return 0;
  if (realtime_ns < g_mapping.transport_bias_ns) return 0;
  return realtime_ns - g_mapping.transport_bias_ns;
}

const char *orvex_sensor_clock_reason_name(uint32_t reason) {
  switch (reason) {
    case ORVEX_SENSOR_CLOCK_STARTING: return "starting";
    case ORVEX_SENSOR_CLOCK_ACQUIRING: return "acquiring";
    case ORVEX_SENSOR_CLOCK_ALIGNED: return "aligned";
    case ORVEX_SENSOR_CLOCK_PHASE_CORRECTING: return "phase-correcting";
    case ORVEX_SENSOR_CLOCK_SOURCE_INVALID: return "source-invalid";
    case ORVEX_SENSOR_CLOCK_EPOCH_DISCONTINUITY: return "epoch-discontinuity";
    case ORVEX_SENSOR_CLOCK_PHASE_STEP_REQUIRED: return "phase-step-required";
    case ORVEX_SENSOR_CLOCK_PPS_STALE: return "pps-stale";
    case ORVEX_SENSOR_CLOCK_RANGE_ERROR: return "range-error";
    default: return "unknown";
  }
}

int orvex_sensor_clock_wait_utc_ready(uint32_t timeout_ms) {
  const agent_time_ops *ops = agent_time_get_ops();
  uint64_t start = 0;
  if (!read_monotonic_ns(&start)) return errno ? -errno : -EIO;
  const uint64_t timeout_ns = static_cast<uint64_t>(timeout_ms) * 1'000'000ull;
  for (;;) {
    const orvex_sensor_clock_mapping snap = orvex_sensor_clock_get();
    // A mapping with a day bias does not carry UTC, so it does not end the wait even when aligned.
    // The test comes before the timeout, so a timeout of 0 still makes one check.
    if (snap.started && snap.aligned && snap.transport_bias_ns == 0) return 0;
    uint64_t now = 0;
    if (!read_monotonic_ns(&now)) return errno ? -errno : -EIO;
    if (now < start) return -EIO;
    if (now - start >= timeout_ns) return -ETIMEDOUT;
    int rc;
    do {
      rc = ops->sleep_ns(10'000'000ull);
    } while (rc == -EINTR);
    if (rc < 0) return rc;
  }
}

// Stricter than device_ns: once started it needs an aligned mapping, because the host's correction
// is relative to realtime. -EAGAIN asks the caller to try again later.
int orvex_sensor_clock_host_correction(int64_t correction_us, int64_t *out_us) {
  if (!out_us) return -EINVAL;
  uint64_t now = 0;
  const bool have_now = read_monotonic_ns(&now);
  std::lock_guard<std::mutex> lock(clock_lock);
  if (!g_mapping.started) {
    *out_us = correction_us;
    return 0;
  }
  if (!have_pair || pair_stale_locked(have_now, now) || !g_mapping.aligned) return -EAGAIN;
  const uint64_t bias_us = g_mapping.transport_bias_ns / 1000u;
  const __int128 out = static_cast<__int128>(correction_us) - static_cast<__int128>(bias_us);
  // Only the lower bound can be crossed, since the bias subtracted is not negative.
  if (out < std::numeric_limits<int64_t>::min()) return -ERANGE;
  *out_us = static_cast<int64_t>(out);
  return 0;
}

void orvex_sensor_clock_reset_for_test() {
  std::lock_guard<std::mutex> lock(clock_lock);
  g_mapping = orvex_sensor_clock_mapping{};
  have_pair = false;
  aligned_pairs = 0;
  last_sequence = 0;
  last_sensor_ns = 0;
  last_monotonic_ns = 0;
}
