// The simulated Livox Mid-360 / Mid-360S of the simulated rig, behind the
// agent's Livox SDK table (agent/services/lidar/livox_sdk.h): the SDK of this
// build. Initialised with the per-model configuration file, it reads the
// simulated device from it (a JSON object; every key optional):
//
//   "device_type"      9 (Mid-360) or 35 (Mid-360S) announced; default 9
//   "serial"           serial number text; default "SIM36000000001"
//   "lidar_ip"         the device's IPv4 text; default "192.168.1.12"
//   "time_type"        0 device clock (monotonic), 1 absolute (PTP: real time
//                      plus "clock_offset_s"), 2 PPS; default 1
//   "clock_offset_s"   seconds added to real time for time types 1 and 2
//                      (37: a TAI clock); default 37
//   "point_data_type"  forces 1 (mm) or 2 (cm) points whatever was requested
//   "points_per_second" 200000 by default (96-point packets, exact spacing)
//   "imu_rate_hz"      IMU samples a second, 200 by default
//   "imu_samples_per_packet"  1 by default (up to 8, evenly spaced over the
//                      packet's time interval)
//   "announce_ms"      delay of the device announcement after start; 50
//   "refuse_request"   "set-point-data-type" / "enable-imu-data" /
//                      "set-work-mode": that request is refused at once
//   "fail_request"     the same names: answered with return code 1
//   "silent"           true: announced, answers requests, sends no data
//   "fail_init", "fail_start"  the SDK itself fails
//   "measuring"        true: already measuring (left so by an earlier host),
//                      sends points from its announcement on
//
// Once started the device announces itself, answers control requests
// asynchronously from its own thread a few milliseconds later, and after
// the work-mode request sends point packets (and IMU packets once IMU data
// was enabled) at the real rates.
#pragma once

#include <cstdint>

namespace orvex::sim {

struct LivoxSimStats {
  bool running = false;
  uint64_t point_packets = 0;
  uint64_t imu_packets = 0;
  uint64_t requests = 0;
  uint8_t point_data_type = 0;  // in effect
  bool imu_enabled = false;
  bool measuring = false;       // normal work mode set
};

LivoxSimStats livox_sim_stats();
// Silences (or resumes) the data of a running device at once.
void livox_sim_set_silent(bool silent);

}  // namespace orvex::sim
