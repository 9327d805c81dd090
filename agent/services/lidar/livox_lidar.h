// The Livox Mid-360 / Mid-360S driver over the Livox SDK (livox_sdk.h): starts
// the SDK with the model's configuration file, brings the device into its
// measuring mode through the asynchronous control chain (point data type,
// IMU data, work mode), converts point and IMU packets into the service's
// records with resolved timestamps, and queues them in two fixed rings.
#pragma once

#include <cstdint>

#include "services/lidar/lidar_records.h"

struct orvex_livox_lidar;

int orvex_livox_create(const char *config_dir, orvex_livox_lidar **out);
int orvex_livox_configure_network(orvex_livox_lidar *lidar, const char *host_ip, const char *lidar_ip);
int orvex_livox_start(orvex_livox_lidar *lidar, uint8_t model);
int orvex_livox_stop(orvex_livox_lidar *lidar);
void orvex_livox_destroy(orvex_livox_lidar *lidar);
// One batch of merged packets; -EAGAIN when none is ready (or the merge waits).
int orvex_livox_read_batch(orvex_livox_lidar *lidar, orvex_livox_batch *batch);
int orvex_livox_read_imu_sample(orvex_livox_lidar *lidar, orvex_livox_imu_sample *sample);
void orvex_livox_observe_sensor_time(orvex_livox_lidar *lidar, uint64_t device_time_ns, int source);
void orvex_livox_get_status(orvex_livox_lidar *lidar, orvex_lidar_status *status);
