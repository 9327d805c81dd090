// The LiDAR stream's frames: the LIDAR_STATUS_RESPONSE (145) reply of the
// LiDAR requests, the LIDAR_IMU_SAMPLE (148) and LIDAR_POINTS (146) events
// that the capture owner's stream service moves from the LiDAR service to the
// host, and the stream stop.
//
// The service passes run on the capture owner's stream writer; the stream
// flags are atomics shared with the LiDAR requests.
#pragma once

#include <cstddef>
#include <cstdint>

struct agent_runtime;
struct orvex_lidar_status;
struct orvex_livox_imu_sample;

inline constexpr size_t LIDAR_STATUS_RESPONSE_SIZE = 136;
inline constexpr size_t LIDAR_IMU_SAMPLE_SIZE = 56;
inline constexpr uint32_t LIDAR_IMU_SAMPLES_PER_PASS = 128;

// LIDAR_STATUS_RESPONSE from the service's status (all zero without one).
void lidar_status_payload_build(const orvex_lidar_status *status, uint8_t out[LIDAR_STATUS_RESPONSE_SIZE]);
// LIDAR_IMU_SAMPLE from one Livox IMU sample.
void lidar_imu_payload_build(const orvex_livox_imu_sample *sample, uint8_t out[LIDAR_IMU_SAMPLE_SIZE]);
int send_lidar_status_fd(int fd, agent_runtime *rt, uint32_t sequence);
// True while the service may go on; false when a write failed.
bool service_lidar_imu_samples_fd(int fd, agent_runtime *rt, uint32_t limit);
// `limit` batches (tripled for XT32); false when a write or an encoding
// failed (the caller then stops every host stream).
bool service_lidar_batches_fd(int fd, agent_runtime *rt, uint32_t limit);
// Clears the stream flags, stops the LiDAR and refreshes the power profile.
// -ENODEV without runtime or LiDAR service; else the stop's result.
int stop_lidar_stream(agent_runtime *rt, const char *reason);
