// Shared reply builders: the ERROR frame and the replies several handlers
// send. Each lays out its payload and writes it with send_locked_frame_fd on
// the requesting descriptor with the request's sequence number; the result is
// that write's (0, or -1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/runtime/persistent_config.h"

struct agent_runtime;

inline constexpr size_t ERROR_PAYLOAD_SIZE = 50;
inline constexpr size_t ERROR_TEXT_FIELD = 48;
inline constexpr size_t CONFIG_RESPONSE_SIZE = 60;

// ERROR (255): u16 code, then the text cut to 47 characters and
// NUL-terminated, rest zero; "request failed" for a null text.
void error_payload_build(uint16_t code, const char *text, uint8_t out[ERROR_PAYLOAD_SIZE]);
// CONFIG_RESPONSE (178), version 4, from a device configuration.
void config_response_payload_build(const device_config *config, uint8_t out[CONFIG_RESPONSE_SIZE]);

int command_send_error(int fd, agent_runtime *rt, uint32_t sequence, uint16_t code, const char *text);
// IMU_STATUS (138): `active`, the confirmed sensor count and the IMU rate.
int command_send_imu_status(int fd, agent_runtime *rt, uint32_t sequence, uint8_t active);
int command_send_device_config(int fd, agent_runtime *rt, uint32_t sequence, const device_config *config);

struct camera_exposure_config;
struct camera_exposure_limits;

// EXPOSURE_RESPONSE (179) from an exposure configuration.
int command_send_camera_exposure(int fd, agent_runtime *rt, uint32_t sequence, const camera_exposure_config *config);
// EXPOSURE_LIMITS_RESPONSE (180) from a limits record.
int command_send_camera_exposure_limits(int fd, agent_runtime *rt, uint32_t sequence,
                                        const camera_exposure_limits *limits);
// TIMESYNC_PORT_STATUS (181): the stored setting against what the Sensor
// Board reports.
int command_send_timesync_port_status(int fd, agent_runtime *rt, uint32_t sequence, const device_config *config);
