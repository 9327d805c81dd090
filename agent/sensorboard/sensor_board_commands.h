// Commands of the Sensor Board link: the acknowledged ASCII commands (the
// board counts every command it accepts in its heartbeat), camera profile
// queries and the cache getters, and the manual exposure-rows exchange.
// Every function returns 0 or a negative errno value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensorboard/sensor_board_codec.h"

struct sensor_board_uart_sdk;

// Protocol deadlines. The defaults are the board's real timings; tests
// shorten them so that failure paths run quickly.
struct sensor_board_command_timing {
  uint32_t command_budget_ms = 2500;  // acknowledged command incl. retries
  uint32_t retry_delay_ms = 100;      // between unacknowledged attempts
  uint32_t status_poll_ms = 5;        // heartbeat polls while waiting
  uint32_t ota_request_ms = 5000;     // firmware begin and data, per attempt
  uint32_t ota_commit_ms = 180000;    // firmware commit, per attempt
  uint32_t ota_abort_ms = 2000;       // firmware abort, per attempt
  uint32_t ota_restart_ms = 15000;    // restarted board back online
  uint32_t ota_restart_poll_ms = 20;
};
// Replaces the process-wide timing (null restores the defaults).
void sensor_board_command_timing_set(const sensor_board_command_timing *timing);
sensor_board_command_timing sensor_board_command_timing_get();

// Attaches the command side to the link's control-line parser: the CPS1
// descriptor parser (camera profile cache) and the manual-rows reply route.
// Called once after create; idempotent. The profile and manual-rows
// functions below also attach on their own.
int sensor_board_commands_attach(sensor_board_uart_sdk *sdk);
// Drops what attach keeps beside the link; called by the link's destroy once
// its readers have stopped.
void sensor_board_commands_release(sensor_board_uart_sdk *sdk);
// Links with a manual-rows reply slot kept beside them.
size_t sensor_board_commands_attached_count();

// Acquisition on/off, confirmed through the heartbeat's acquisition flag.
int sensor_board_uart_sdk_set_acquisition_enabled_confirmed(sensor_board_uart_sdk *sdk, int enable,
                                                            uint32_t timeout_ms);
// The same for callers that already hold the command mutex.
int sensor_board_set_acquisition_enabled_confirmed_locked(sensor_board_uart_sdk *sdk, int enable,
                                                          uint32_t timeout_ms);
// One unconfirmed write of "RUN,0" / "RUN,1".
int sensor_board_uart_sdk_set_acquisition_enabled(sensor_board_uart_sdk *sdk, int enable);
int sensor_board_uart_sdk_set_acquisition_rates(sensor_board_uart_sdk *sdk, uint32_t camera_fps,
                                                uint32_t imu_hz);
// Acquisition off, rates, acquisition on, under one hold of the command mutex.
int sensor_board_uart_sdk_reconfigure_acquisition(sensor_board_uart_sdk *sdk, uint32_t camera_fps,
                                                  uint32_t imu_hz);
int sensor_board_uart_sdk_set_gnss_uart_baud(sensor_board_uart_sdk *sdk, uint32_t baud,
                                             uint32_t timeout_ms);
int sensor_board_uart_sdk_set_timesync_port_mode(sensor_board_uart_sdk *sdk, uint32_t mode,
                                                 uint32_t timeout_ms);
int sensor_board_uart_sdk_schedule_host_utc(sensor_board_uart_sdk *sdk, int64_t correction_us,
                                            uint32_t timeout_ms);
int sensor_board_uart_sdk_set_camera_exposure_config(sensor_board_uart_sdk *sdk,
                                                     const camera_exposure_config *config);

// Camera profile cache and queries.
int sensor_board_uart_sdk_get_camera_profile(sensor_board_uart_sdk *sdk, unsigned camera,
                                             sensor_board_camera_profile *out);
int sensor_board_uart_sdk_get_camera_profiles(sensor_board_uart_sdk *sdk,
                                              sensor_board_camera_profile out[4]);
int sensor_board_uart_sdk_query_camera_profile(sensor_board_uart_sdk *sdk, unsigned camera,
                                               uint32_t timeout_ms, sensor_board_camera_profile *out);

// Manual exposure rows (four RAW12 cameras in the 2000 mFPS profile).
int sensor_board_uart_sdk_set_camera_exposure_rows(sensor_board_uart_sdk *sdk, unsigned camera,
                                                   uint32_t rows, uint32_t timeout_ms,
                                                   sensor_board_manual_rows_result *out);
int sensor_board_uart_sdk_query_camera_exposure_rows(sensor_board_uart_sdk *sdk, unsigned camera,
                                                     uint32_t timeout_ms,
                                                     sensor_board_manual_rows_result *out);
