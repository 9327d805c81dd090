// Host time synchronisation: NTP-style device time mapping from a burst of
// TIME_SYNC exchanges, making the device clock follow the host clock, and
// setting the device clock to a given UTC value. Only the device's clocks are
// ever changed (through TIME_SET); the host clock is only read.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "client_impl.hpp"
#include "orvex/detail/bytes.hpp"
#include "orvex/time_sync.hpp"

namespace orvex {

namespace detail {

// Decides whether one exchange may be used. t1 and t4 are host wall-clock times, t2 and t3 device
// times; the separately measured monotonic round trip reveals a host clock that stepped in
// between.
bool timeSyncExchangeValid(int64_t t1, int64_t t2, int64_t t3, int64_t t4,
                           int64_t monotonic_round_trip_us) {
  // Bounding t2 below and t3 above, with t2 <= t3, keeps both device times in range for the later
  // subtractions.
  if (t2 <= 0 || t3 > kLatestDeviceTimeUs || t2 > t3 || t4 < t1) return false;
  int64_t wall_round_trip = 0;
  if (__builtin_sub_overflow(t4, t1, &wall_round_trip)) return false;
  int64_t step = 0;
  if (__builtin_sub_overflow(wall_round_trip, monotonic_round_trip_us, &step)) return false;
  // Wall and monotonic round trips may differ by 10 ms at most. A wall trip of 15000 us against a
  // monotonic 4000 us gives a step of 11000 and is rejected.
  if (step > 10000 || step < -10000) return false;
  // 0 < t2 <= t3 <= kLatestDeviceTimeUs here, so the difference is safe.
  const int64_t processing = t3 - t2;
  // The device cannot spend longer on a request than the host waited; 1 ms of slack is allowed, so
  // 4000 us of processing passes for a 3000 us round trip and 4001 does not.
  return processing <= wall_round_trip + 1000;
}

TimeSyncSample makeTimeSyncSample(int64_t t1, int64_t t2, int64_t t3, int64_t t4) {
  TimeSyncSample s;
  s.host_send_us = t1;
  s.device_receive_us = t2;
  s.device_send_us = t3;
  s.host_receive_us = t4;
  // Delay is the host's wait less the device's processing time. It is clamped at zero because the
  // validity check lets processing exceed the round trip by up to 1 ms.
  s.delay_us = std::max<int64_t>(0, (t4 - t1) - (t3 - t2));
  // A positive offset means the device is ahead of the host. With t1=1000, t2=6100, t3=6300,
  // t4=1400 the offset is (5100 + 4900) / 2 = 5000 and the delay 400 - 200 = 200.
  s.offset_us = ((t2 - t1) + (t3 - t4)) / 2;
  return s;
}

// Keeps the samples with the smallest delay, takes the median of their offsets, and reports the
// median absolute deviation from it as dispersion, so a single outlier barely moves the result.
DeviceTimeMapping estimateDeviceTimeMapping(const std::vector<TimeSyncSample> &samples,
                                            uint32_t sample_count) {
  std::vector<TimeSyncSample> ordered = samples;
  // Sorting a copy leaves the caller's order intact, and the stable sort keeps arrival order among
  // equal delays.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TimeSyncSample &a, const TimeSyncSample &b) {
                     return a.delay_us < b.delay_us;
                   });
  // A third of the burst is used from 12 samples on, otherwise three: 11 gives 3, 12 gives 4, 64
  // gives 21. The next line caps this at what is available.
  size_t n = sample_count >= 12 ? sample_count / 3 : 3;
  n = std::min(n, ordered.size());
  std::vector<int64_t> offsets;
  offsets.reserve(n);
  for (size_t i = 0; i < n; ++i) offsets.push_back(ordered[i].offset_us);
  std::sort(offsets.begin(), offsets.end());
  DeviceTimeMapping m;
  m.sample_count = sample_count;
  m.used_samples = static_cast<uint32_t>(n);
  // With no samples, the mapping goes back with just its counts filled in; the indexing and
  // front() below need at least one.
  if (n == 0) return m;
  // For an even n this is the upper of the two middle values, for example index 2 of 4.
  m.offset_us = offsets[n / 2];
  std::vector<int64_t> deviations;
  deviations.reserve(n);
  for (int64_t o : offsets) deviations.push_back(o >= m.offset_us ? o - m.offset_us : m.offset_us - o);
  std::sort(deviations.begin(), deviations.end());
  // Offsets 10, 12 and 40 have median 12 and deviations 0, 2 and 28, so the dispersion is 2.
  m.dispersion_us = deviations[n / 2];
  // The first entry after sorting holds the smallest delay of the burst.
  m.delay_us = ordered.front().delay_us;
  m.samples = samples;
  return m;
}

}  // namespace detail

namespace roziraz {

namespace {

using orvex::detail::appendLe32;
using orvex::detail::appendLe64;
using orvex::detail::fixedString;
using orvex::detail::readLe32;
using orvex::detail::readLe64;

// This value has no positive counterpart in 64 bits, so offsets are compared with it before they
// are negated or passed to absOf.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
// A floor, not a default: a shorter caller timeout is raised to this for TIME_SET.
constexpr uint32_t kTimeSetMinTimeoutMs = 35000;
constexpr uint32_t kClockMask = 5;  // system clock and PTP hardware clock, never the RTC
constexpr int64_t kBurstLimitNs = 6'000'000'000;
constexpr int64_t kVerifyLimitNs = 5'000'000'000;
constexpr uint32_t kSetDeviceTimeSyncTimeoutMs = 1000;

// Used for deadlines and elapsed times, because steps of the host's wall clock do not affect it.
int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t hostUtcUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// Sleeps the whole interval, resuming after signals.
void sleepMs(int64_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

int64_t absOf(int64_t v) { return v < 0 ? -v : v; }  // callers exclude INT64_MIN

// Within this much of the measured offset the device clock counts as aligned.
int64_t verificationThreshold(const DeviceTimeMapping &m) {
  // At least 2 ms, more when the measurement itself was poor: delay 600 and dispersion 500 give
  // 600 + 4 * 500 = 2600 us.
  return std::max<int64_t>(2000,
                           std::max<int64_t>(0, m.delay_us) + 4 * std::max<int64_t>(0, m.dispersion_us));
}

// The exact size also guards the two 8-byte timestamp reads made after this test.
bool isTimeSyncReply(const Frame &f) {
  return f.type == FrameType::TIME_SYNC_RESPONSE && f.payload.size() == 16;
}
bool isTimeSetReply(const Frame &f) {
  return f.type == FrameType::TIME_SET_RESPONSE && f.payload.size() == 48;
}

// Builds the 16-byte request: the signed correction as its 64-bit pattern, the clock mask, and a
// zero word.
std::vector<uint8_t> timeSetPayload(int64_t correction_us) {
  std::vector<uint8_t> p;
  appendLe64(&p, static_cast<uint64_t>(correction_us));
  appendLe32(&p, kClockMask);
  appendLe32(&p, 0);
  return p;
}

struct TimeSetReply {
  int64_t applied_us = 0;
  uint32_t flags = 0;
  int32_t error_number = 0;
  std::string rtc_device;
};

// Call this only after isTimeSetReply has accepted the frame, since the offsets reach up to byte
// 48.
TimeSetReply decodeTimeSet(const Frame &f) {
  TimeSetReply r;
  r.applied_us = static_cast<int64_t>(readLe64(f.payload, 16));
  r.flags = readLe32(f.payload, 24);
  r.error_number = static_cast<int32_t>(readLe32(f.payload, 28));
  r.rtc_device = fixedString(f.payload, 32, 16);
  return r;
}

// Bits 0 and 2 together make 5, the value of kClockMask; kRtcSet is reported in results but is
// never required.
constexpr uint32_t kSystemClockSet = 1u << 0;
constexpr uint32_t kRtcSet = 1u << 1;
constexpr uint32_t kPtpClockSet = 1u << 2;

}  // namespace

// Collects sample_count valid exchanges in a row and condenses them into one mapping. It only
// measures; no clock is changed here.
DeviceTimeMapping Client::synchronizeTimeNtpLike(uint32_t sample_count, uint32_t timeout_ms) {
  if (!isOpen()) throw std::runtime_error("client is not open");
  if (streamTransferActive())
    throw std::logic_error(
        "time synchronization is only available while video, IMU, and LiDAR streams are stopped");
  if (sample_count < 3 || sample_count > 64)
    throw std::invalid_argument("time sync sample_count must be 3..64");
  if (timeout_ms < 100 || timeout_ms > 10000)
    throw std::invalid_argument("time sync timeout_ms must be 100..10000");

  // The deadline is looked at only after a bad exchange, so a burst of good samples is never cut
  // off by it.
  const int64_t deadline = monotonicNs() + kBurstLimitNs;
  std::vector<TimeSyncSample> samples;
  samples.reserve(sample_count);
  while (samples.size() < sample_count) {
    // The monotonic readings enclose the wall-clock ones: m1 is taken before t1 and m2 after t4.
    // The small excess this adds falls under the 10 ms step tolerance.
    const int64_t m1 = monotonicNs();
    const int64_t t1 = hostUtcUs();
    const Frame reply = command(FrameType::TIME_SYNC, {}, timeout_ms);
    const int64_t t4 = hostUtcUs();
    if (!isTimeSyncReply(reply)) throw std::runtime_error("unexpected TIME_SYNC response");
    const auto t2 = static_cast<int64_t>(readLe64(reply.payload, 0));
    const auto t3 = static_cast<int64_t>(readLe64(reply.payload, 8));
    const int64_t m2 = monotonicNs();
    if (!orvex::detail::timeSyncExchangeValid(t1, t2, t3, t4, (m2 - m1) / 1000)) {
      // One bad exchange restarts the burst, so that the kept samples are
      // consecutive and free of stalls and host clock steps.
      samples.clear();
      if (m2 >= deadline)
        throw std::runtime_error(
            "device time mapping did not provide valid TIME_SYNC samples within 6 seconds; no "
            "additional time correction was sent");
      sleepMs(50);
      continue;
    }
    samples.push_back(orvex::detail::makeTimeSyncSample(t1, t2, t3, t4));
  }
  DeviceTimeMapping mapping = orvex::detail::estimateDeviceTimeMapping(samples, sample_count);
  // The host clock is read again, so this is the device time now, not during the burst.
  mapping.device_time_us = mapping.offset_us + hostUtcUs();
  return mapping;
}

// Measures the offset, sends its negation, and measures again. A remaining error above the
// threshold gets one more correction and another measurement; after that the call either returns a
// verified result or throws.
DeviceTimeSetResult Client::synchronizeSystemTime(uint32_t sample_count,
                                                  uint32_t verification_sample_count,
                                                  uint32_t timeout_ms) {
  if (!isOpen()) throw std::runtime_error("client is not open");
  if (streamTransferActive())
    throw std::logic_error(
        "system time synchronization is only available while video, IMU, and LiDAR streams are "
        "stopped");
  // sample_count and timeout_ms are checked inside synchronizeTimeNtpLike, which runs before any
  // TIME_SET, so a bad argument cannot leave the clock half adjusted.
  if (verification_sample_count < 3 || verification_sample_count > 64)
    throw std::invalid_argument("time sync verification_sample_count must be 3..64");
  if (gnssTimingStatus().external_synced)
    throw std::logic_error("external GNSS is synchronized; time-setting is forbidden");

  const uint32_t set_timeout = std::max(kTimeSetMinTimeoutMs, timeout_ms);
  // One TIME_SET {c, 5, 0}; throws unless the agent confirms exactly c on the
  // system and PTP hardware clocks.
  auto timeSet = [&](int64_t correction) {
    const Frame reply = command(FrameType::TIME_SET, timeSetPayload(correction), set_timeout);
    if (!isTimeSetReply(reply)) throw std::runtime_error("unexpected TIME_SET response");
    const TimeSetReply r = decodeTimeSet(reply);
    if (r.applied_us != correction)
      throw std::runtime_error("agent reported a different time correction");
    if ((r.flags & kSystemClockSet) == 0 || (r.flags & kPtpClockSet) == 0 ||
        r.error_number != 0) {
      std::string message;
      if ((r.flags & kSystemClockSet) == 0)
        message = "RK did not synchronize from Sensor Board PPS/UTC";
      else if ((r.flags & kPtpClockSet) != 0)
        message = "agent reported time synchronization failure";
      else
        message = "RK synchronized but phc2sys did not align Ethernet PHC";
      // The system's text for the error number is added to whichever message was chosen.
      if (r.error_number != 0)
        message += " (errno=" + std::to_string(r.error_number) + ": " +
                   std::generic_category().message(r.error_number) + ")";
      throw std::runtime_error(message);
    }
    return r;
  };

  DeviceTimeSetResult result;
  result.mapping = synchronizeTimeNtpLike(sample_count, timeout_ms);
  if (result.mapping.offset_us == kMin64)
    throw std::runtime_error("time offset is outside the correction range");
  // A device 5000 us ahead gets a correction of -5000.
  TimeSetReply applied = timeSet(-result.mapping.offset_us);
  result.applied_correction_us = -result.mapping.offset_us;
  result.time_set_requests = 1;
  // Called after each TIME_SET, so the result reflects the latest reply.
  auto takeFlags = [&](const TimeSetReply &r) {
    result.system_time_set = (r.flags & kSystemClockSet) != 0;
    result.ptp_hardware_clock_set = (r.flags & kPtpClockSet) != 0;
    result.hardware_clock_set = (r.flags & kRtcSet) != 0;
    result.rtc_device = r.rtc_device;
  };
  takeFlags(applied);

  result.verification = synchronizeTimeNtpLike(verification_sample_count, timeout_ms);
  int64_t offset = result.verification.offset_us;
  // The kMin64 test must come first, because absOf cannot negate that value.
  if (offset == kMin64 || absOf(offset) > verificationThreshold(result.verification)) {
    // A remaining error beyond one second is taken as a changed clock, not as something to correct
    // again.
    if (offset == kMin64 || absOf(offset) > 1'000'000)
      throw std::runtime_error(
          "device clock changed epoch after TIME_SET; no second correction was sent");
    int64_t accumulated = 0;
    // Sums both corrections: -5000 followed by a residual of 3000 gives -8000. It is computed
    // before the second request, so an overflow stops that request from going out.
    if (__builtin_sub_overflow(result.applied_correction_us, offset, &accumulated))
      throw std::runtime_error("accumulated time correction overflow");
    applied = timeSet(-offset);
    result.applied_correction_us = accumulated;
    result.time_set_requests = 2;
    takeFlags(applied);
    result.verification = synchronizeTimeNtpLike(verification_sample_count, timeout_ms);
    offset = result.verification.offset_us;
  }
  result.verified = result.system_time_set && result.ptp_hardware_clock_set && offset != kMin64 &&
                    absOf(offset) <= verificationThreshold(result.verification);
  if (!result.verified)
    throw std::runtime_error(
        "RK time synchronized from Sensor Board but verification offset remains " +
        std::to_string(offset) + " us");
  return result;
}

// Treats utc_us as the time at the moment of entry and adds whatever time passes afterwards, so
// slow checks or exchanges do not make the device late.
DeviceTimeSetResult Client::setDeviceTime(uint64_t utc_us, uint32_t timeout_ms) {
  const int64_t start = monotonicNs();
  // Values of 2^63 and above turn negative here and are refused by the next line.
  const auto utc = static_cast<int64_t>(utc_us);
  if (utc < 1) throw std::invalid_argument("UTC must be positive signed-64-bit microseconds");
  if (!isOpen()) throw Error(ErrorCode::closed, "client is not open");
  if (streamTransferActive()) throw std::logic_error("stop all streams before setting UTC");
  if (gnssTimingStatus().external_synced)
    throw std::logic_error("external GNSS is synchronized; time-setting is forbidden");

  // One exchange maps the device clock: its send time T3 plus half the round
  // trip is the device time when the reply arrived.
  int64_t m1 = monotonicNs();
  Frame reply = command(FrameType::TIME_SYNC, {}, kSetDeviceTimeSyncTimeoutMs);
  int64_t m2 = monotonicNs();
  if (!isTimeSyncReply(reply)) throw Error(ErrorCode::bad_response, "invalid TIME_SYNC response");
  // Counted from entry, not from m1: 30 ms after entry, a requested 1,000,000 us becomes a target
  // of 1,030,000.
  int64_t elapsed_us = (m2 - start) / 1000;
  int64_t wanted_now = 0;
  // -999 ns still divides to 0 us, while anything lower would make the elapsed time negative.
  if (m2 - start < -999 || __builtin_add_overflow(utc, elapsed_us, &wanted_now))
    throw std::invalid_argument("UTC overflow");
  int64_t t2 = static_cast<int64_t>(readLe64(reply.payload, 0));
  int64_t t3 = static_cast<int64_t>(readLe64(reply.payload, 8));
  if (t2 == 0 || t3 == 0)
    throw Error(ErrorCode::rejected, "Device time mapping is not ready; no UTC update was sent");
  const int64_t half = (m2 - m1) / 2 / 1000;
  int64_t processing = 0;
  // Processing may exceed the round trip by about 1 ms: a 3 ms trip gives half = 1500 and a limit
  // of 4000 us.
  if (t3 < t2 || __builtin_sub_overflow(t3, t2, &processing) || processing > 2 * (half + 500))
    throw Error(ErrorCode::rejected,
                "Device clock changed during measurement; no UTC update was sent");
  int64_t device_now = 0;
  if (__builtin_add_overflow(t3, half, &device_now))
    throw Error(ErrorCode::bad_response, "device UTC overflow");
  int64_t correction = 0;
  // The difference between target and device time is sent; every step up to here is
  // overflow-checked before the device is changed.
  if (__builtin_sub_overflow(wanted_now, device_now, &correction))
    throw std::invalid_argument("UTC overflow");

  reply = command(FrameType::TIME_SET, timeSetPayload(correction),
                  std::max(kTimeSetMinTimeoutMs, timeout_ms));
  if (!isTimeSetReply(reply)) throw Error(ErrorCode::bad_response, "invalid TIME_SET response");
  const TimeSetReply applied = decodeTimeSet(reply);
  if (applied.error_number != 0 || (applied.flags & kSystemClockSet) == 0 ||
      (applied.flags & kPtpClockSet) == 0 || applied.applied_us != correction)
    throw Error(ErrorCode::rejected, "Agent did not confirm Sensor Board/RK/PHC time alignment");

  DeviceTimeSetResult result;
  result.applied_correction_us = correction;
  result.time_set_requests = 1;
  result.system_time_set = true;
  result.ptp_hardware_clock_set = true;
  result.hardware_clock_set = (applied.flags & kRtcSet) != 0;
  result.rtc_device = applied.rtc_device;

  // The window starts after the TIME_SET reply, so a slow TIME_SET does not use it up.
  const int64_t verify_start = monotonicNs();
  for (;;) {
    m1 = monotonicNs();
    reply = command(FrameType::TIME_SYNC, {}, kSetDeviceTimeSyncTimeoutMs);
    m2 = monotonicNs();
    if (!isTimeSyncReply(reply))
      throw Error(ErrorCode::bad_response, "invalid verification TIME_SYNC response");
    t2 = static_cast<int64_t>(readLe64(reply.payload, 0));
    t3 = static_cast<int64_t>(readLe64(reply.payload, 8));
    const int64_t round_trip = (m2 - m1) / 1000;
    int64_t spent = 0;
    // An unusable reply leads to another try, not an error, until the window ends. The order
    // matters: t3 >= t2 is tested before the subtraction fills spent.
    const bool usable = t2 != 0 && t3 != 0 && t3 >= t2 &&
                        !__builtin_sub_overflow(t3, t2, &spent) && spent <= round_trip + 1000;
    if (usable) {
      const int64_t since_start = (m2 - start) / 1000;
      int64_t wanted = 0;
      int64_t device = 0;
      int64_t offset = 0;
      if (__builtin_add_overflow(since_start, utc, &wanted) ||
          __builtin_add_overflow(t3, (m2 - m1) / 2 / 1000, &device) ||
          __builtin_sub_overflow(device, wanted, &offset) || offset == kMin64)
        throw Error(ErrorCode::bad_response, "verification time overflow");
      // The values are positional and depend on the member order of DeviceTimeMapping. One
      // exchange gives one sample, no dispersion and an empty sample list.
      result.verification = DeviceTimeMapping{1, 1, offset, round_trip, 0, t3, {}};
      // The tolerance grows with the round trip: 800 us keeps the 2000 minimum, 1500 us allows
      // 3000.
      const int64_t limit = std::max<int64_t>(2000, 2 * round_trip);
      if (absOf(offset) > limit) {
        result.verified = false;
        throw Error(ErrorCode::rejected,
                    "UTC update acknowledged but verification failed: offset_us=" +
                        std::to_string(offset) + ", limit_us=" + std::to_string(limit) +
                        ", round_trip_us=" + std::to_string(round_trip) +
                        ", applied_correction_us=" + std::to_string(correction));
      }
      result.verified = true;
      return result;
    }
    if (m2 >= verify_start + kVerifyLimitNs)
      throw Error(ErrorCode::rejected,
                  "UTC update acknowledged but device time mapping did not become ready within 5 "
                  "seconds");
    sleepMs(100);
  }
}

}  // namespace roziraz
}  // namespace orvex
