// Sensor Board firmware transfer over the control line: begin, data chunks,
// commit, then the wait for the restarted board; abort on every failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensorboard/sensor_board_ota_codec.h"

struct sensor_board_uart_sdk;

using sensor_board_ota_progress_fn = void (*)(const sensor_board_ota_progress *progress, void *user);

// Installs the image at `path` (chunk_size 0 means 1024, above 1024 -EINVAL).
// 0 once the restarted board is online again.
int sensor_board_uart_sdk_upgrade_firmware(sensor_board_uart_sdk *sdk, const char *path,
                                           size_t chunk_size, sensor_board_ota_progress_fn progress,
                                           void *user);
// One abort exchange (2000 ms); runs after any upgrade in progress returned.
int sensor_board_uart_sdk_abort_firmware_upgrade(sensor_board_uart_sdk *sdk);
