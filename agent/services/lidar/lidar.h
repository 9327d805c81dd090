// The agent's one LiDAR service: selects the model when a host starts the
// LiDAR stream and hides the drivers behind one flat interface. Models 1
// (Mid-360) and 2 (Mid-360S) go through the Livox wrapper; model 3 (XT32)
// through the agent's own XT32 receiver, whose state lives in this object.
//
// Lock order: the facade lock (held by every call for its whole duration)
// before the XT32 state lock and before the Livox wrapper's locks. The XT32
// receiver thread takes only the XT32 state lock, so a stop may join it while
// holding the facade lock.
#pragma once

#include <cstdint>

#include "services/lidar/lidar_records.h"

struct orvex_lidar_device;

// 0 or a negative errno throughout.
int orvex_lidar_create(const char *config_dir, orvex_lidar_device **out);
int orvex_lidar_configure_network(orvex_lidar_device *lidar, const char *host_ip, const char *lidar_ip);
int orvex_lidar_start(orvex_lidar_device *lidar, uint8_t model);
int orvex_lidar_stop(orvex_lidar_device *lidar);
void orvex_lidar_destroy(orvex_lidar_device *lidar);
// -EAGAIN when nothing is ready.
int orvex_lidar_read_batch(orvex_lidar_device *lidar, orvex_lidar_batch *batch);
int orvex_lidar_read_imu_sample(orvex_lidar_device *lidar, orvex_livox_imu_sample *sample);
// A Sensor Board time just received: source 1 a camera frame set, 2 an IMU sample.
void orvex_lidar_observe_sensor_time(orvex_lidar_device *lidar, uint64_t device_time_ns, int source);
void orvex_lidar_get_status(orvex_lidar_device *lidar, orvex_lidar_status *status);
