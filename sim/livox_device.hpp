// The simulated Livox Mid-360 / Mid-360S of the simulated rig, behind the
// agent's Livox SDK table (agent/services/lidar/livox_sdk.h): the SDK of this
// build. Initialised with the per-model configuration file, it reads the
// simulated device from it (a JSON object; every key optional):
//
//   "device_type"      9 (Mid-360) or 35 (Mid-360S) announced; default 9
//   "serial"           serial number text; default "SIM36000000001"
//   "lidar_ip"         the device's IPv4 text; default "192.168.1.12"
//   "time_type"        0 device clock (monotonic), 1 absolute (PTP: the
//                      board's PTP master, real time on TAI), 2 GNSS PPS (real
//                      time, UTC); default 1
//   "clock_offset_s"   seconds added to real time for time types 1 and 2;
//                      default the TAI-UTC offset (the kernel's, else 37) for
//                      type 1 and 0 for type 2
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
//
// The same device also answers the Livox control protocol on UDP
// (`LivoxControlPeer`): discovery on its discovery port, parameter queries and
// sets on its command port, from its own address (a loopback address such as
// 127.0.0.2, or one in a network namespace a test creates). It keeps the
// model text (key 0x8001), the work state (0x8006, moved by a work-mode set
// 0x001A through configurable intermediate states) and the motor speed
// (0x0021).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

struct LivoxControlConfig {
  std::string lidar_ip = "127.0.0.2";
  uint16_t command_port = 56100;
  uint16_t discovery_port = 56000;
  uint8_t device_type = 35;              // announced in the discovery answer
  std::string model_text = "Livox Mid-360S";
  uint8_t work_state = 1;                // 0x8006
  std::vector<uint8_t> transition;       // states read back after a work-mode set, before the requested one
  uint8_t speed = 0;                     // 0x0021: 0 normal, 1 low
  std::string announced_ip;              // discovery answer's address; empty: lidar_ip
  uint16_t announced_port = 0;           // discovery answer's command port; 0: command_port
  uint32_t silent_queries = 0;           // the next queries go unanswered
  bool bad_data_check = false;           // answers carry a wrong data check
  bool stale_sequence_first = false;     // each answer is preceded by one for another sequence
};

struct LivoxControlStats {
  uint32_t discoveries = 0;
  uint32_t queries = 0;
  uint32_t sets = 0;
  uint32_t frames = 0;  // every frame received
};

class LivoxControlPeer {
 public:
  explicit LivoxControlPeer(LivoxControlConfig config);
  ~LivoxControlPeer();
  LivoxControlPeer(const LivoxControlPeer &) = delete;
  LivoxControlPeer &operator=(const LivoxControlPeer &) = delete;
  // Binds both ports on the device address; false (errno set) on failure.
  bool start();
  void stop();
  LivoxControlStats stats() const;
  uint8_t work_state() const;
  uint8_t speed() const;

 private:
  void run();
  void answer(int fd, const uint8_t *data, size_t size, const void *from, unsigned from_len);

  LivoxControlConfig config_;
  mutable std::mutex m_;
  int command_fd_ = -1;
  int discovery_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  LivoxControlStats stats_;
  size_t transition_at_ = 0;
  uint8_t target_state_ = 0;
  bool transitioning_ = false;
};

}  // namespace orvex::sim

// The SDK library's entry (liblivox_lidar_sdk_shared.so of this machine): a
// test that drives the agent's Livox driver in its own process installs this
// table (livox_sdk_set_ops) so that it and the test share one device.
struct livox_sdk_ops;
extern "C" const livox_sdk_ops *livox_sdk_platform();
