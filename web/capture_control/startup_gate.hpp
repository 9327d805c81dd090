// The IMU start-up gate of a capture: says when an IMU's stream has been
// continuous long enough to be trusted, and fixes the capture's common start
// point on the sensor clock. Used by the R7I capture loop and by the capture
// worker, so it needs nothing of the web server or the SDK.
#pragma once

#include <array>
#include <cstdint>

struct StartupGate {
  struct Sensor {
    uint64_t last_timestamp = 0;  // us, sensor clock
    uint64_t run_start = 0;       // us, sensor clock
    uint64_t last_elapsed = 0;    // us since the capture loop began
    uint32_t last_sample_id = 0;
    uint32_t run_length = 0;
    uint16_t last_flags = 0;
    bool ready = false;  // passed the readiness rule
  };

  // A run is continuous when consecutive valid samples are 625..1875 us apart
  // on the sensor clock (800 Hz +-50 %), no more than 0.5 s apart on the
  // host, with consecutive ids; a sensor is ready after 200 of them spanning
  // at least 250 ms, while its last sample is no older than 0.5 s.
  static constexpr uint64_t kMinStepUs = 625;
  static constexpr uint64_t kMaxStepUs = 1875;
  static constexpr uint64_t kMaxHostStepUs = 500000;
  static constexpr uint32_t kReadyRun = 200;
  static constexpr uint64_t kReadySpanUs = 250000;

  std::array<Sensor, 2> sensors{};
  uint32_t imu_count = 0;        // 1 or 2
  bool camera_started = false;   // the capture worker's; `imu` leaves it alone
  bool synchronized = false;     // the common start point is fixed
  uint64_t start_us = 0;         // the start point on the sensor clock
  uint64_t start_host_us = 0;    // the elapsed time at which it was fixed
  std::array<uint64_t, 2> backwards{};  // samples not later than the sensor's previous one
  std::array<uint64_t, 2> resets{};     // broken runs

  // True when the sample is trusted. Throws std::runtime_error "unexpected
  // IMU sensor ID" for a sensor outside the gate's count.
  bool imu(uint32_t sensor, uint64_t timestamp_us, uint32_t sample_id, uint16_t flags, uint64_t elapsed_us);

 private:
  uint32_t readyMask(uint64_t elapsed_us) const;
};
