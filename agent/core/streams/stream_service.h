// The stream service: one pass moves the capture owner's streams (IMU
// samples, LiDAR IMU samples and point batches) to its descriptor, runs the
// keepalive watchdog and the warm ISP path's power-down; and the one way every
// host stream ends (stop_host_streams).
//
// A pass runs on the session's writer thread (or the stdio loop). It never
// waits for the control lock: the watchdog and the power-down only try it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvex/records/imu_sample.hpp"

struct agent_runtime;
struct sensor_board_imu_sample;

inline constexpr size_t IMU_SAMPLE_PAYLOAD_SIZE = orvex::records::ImuSample::kSize;
inline constexpr int64_t HOST_KEEPALIVE_TIMEOUT_MS = 5000;

// IMU_SAMPLE (137) from one Sensor Board sample: milli-g, milli-degrees per
// second and milli-degrees Celsius, each truncated toward zero.
void imu_sample_payload_build(const sensor_board_imu_sample *sample, uint8_t out[IMU_SAMPLE_PAYLOAD_SIZE]);
// True when any accelerometer or gyroscope axis holds the board's invalid
// marker (-32768): such a sample is never sent.
bool imu_sample_invalid(const sensor_board_imu_sample *sample);
// Gap accounting of one sensor's sequence (16-bit wrap): the samples missing
// between `previous` and `current`.
uint32_t imu_sequence_gap(uint16_t previous, uint16_t current);

// Arms the keepalive: now + 5000 ms.
void refresh_host_keepalive(agent_runtime *rt);
// Stops every stream when the keepalive has lapsed while one runs.
void service_host_keepalive_watchdog(agent_runtime *rt);

// 1..4 samples in one write under the descriptor's write lock: 0, or -1 with
// the write's errno.
int send_imu_batch_fd(int fd, agent_runtime *rt, const sensor_board_imu_sample *samples, size_t count);
// 1 when the pass completed, 0 when a write failed and the streams stopped.
int service_imu_samples_fd(int fd, agent_runtime *rt);

// One pass of the stream service for `fd`.
void service_streams_fd(int fd, agent_runtime *rt);

// Ends every host stream and releases capture; `reason` null is a session's
// end ("session ended").
void stop_host_streams(agent_runtime *rt, const char *reason);
