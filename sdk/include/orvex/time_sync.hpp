// Host time synchronisation records, and the pure steps of an NTP-style
// measurement (sample validity, the lowest-delay selection, offset and
// dispersion) that the client calls use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// One TIME_SYNC exchange, microseconds.
struct TimeSyncSample {
  int64_t host_send_us = 0;      // T1
  int64_t device_receive_us = 0;  // T2
  int64_t device_send_us = 0;     // T3
  int64_t host_receive_us = 0;    // T4
  int64_t delay_us = 0;           // max(0, (T4 - T1) - (T3 - T2))
  int64_t offset_us = 0;          // device minus host: ((T2 - T1) + (T3 - T4)) / 2
};

struct DeviceTimeMapping {
  uint32_t sample_count = 0;
  uint32_t used_samples = 0;
  int64_t offset_us = 0;
  int64_t delay_us = 0;
  int64_t dispersion_us = 0;
  int64_t device_time_us = 0;
  std::vector<TimeSyncSample> samples;
};

struct DeviceTimeSetResult {
  DeviceTimeMapping mapping;
  DeviceTimeMapping verification;
  int64_t applied_correction_us = 0;
  uint32_t time_set_requests = 0;
  bool system_time_set = false;
  bool ptp_hardware_clock_set = false;
  bool hardware_clock_set = false;
  bool verified = false;
  std::string rtc_device;
};

namespace detail {

// The last microsecond of 2099: a later device send time is not believed.
inline constexpr int64_t kLatestDeviceTimeUs = 4102444799999999;

// Whether one exchange may enter a measurement: the device times are
// positive, ordered and plausible, the host wall clock did not step during
// the exchange (its round trip agrees with the monotonic one within 10 ms),
// and the agent's processing time fits the round trip (+1 ms).
bool timeSyncExchangeValid(int64_t t1, int64_t t2, int64_t t3, int64_t t4,
                           int64_t monotonic_round_trip_us);

// Delay and offset of a valid exchange.
TimeSyncSample makeTimeSyncSample(int64_t t1, int64_t t2, int64_t t3, int64_t t4);

// Keeps the lowest-delay third (at least three) of `samples` and reports the
// median offset and the median absolute deviation; `device_time_us` is left
// 0 for the caller. `samples` must hold at least three entries.
DeviceTimeMapping estimateDeviceTimeMapping(const std::vector<TimeSyncSample> &samples,
                                            uint32_t sample_count);

}  // namespace detail
}  // namespace orvex
