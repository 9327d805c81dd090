// The LiDAR requests: LIDAR_START (17), LIDAR_STOP (18), LIDAR_STATUS (19),
// the LiDAR Ethernet requests (20..22, answered by the device service
// controller), LIDAR_POWER_GET/SET (73, 74) and LIDAR_SPEED_GET/SET (76, 77).
// Each checks its request in a fixed order, calls the LiDAR service or the
// LiDAR Ethernet manager, and answers with one reply or one ERROR frame. Runs
// on the dispatcher under the control lock (LIDAR_STATUS without it).
#pragma once

#include <cstddef>
#include <cstdint>

struct agent_runtime;

inline constexpr size_t LIDAR_CONTROL_STATUS_SIZE = 16;

// LIDAR_POWER_STATUS (192) / LIDAR_SPEED_STATUS (194).
void lidar_control_status_build(uint8_t model, uint8_t state, uint32_t value,
                                uint8_t out[LIDAR_CONTROL_STATUS_SIZE]);

// Refreshes the host keepalive deadline: now + 5000 ms.
void lidar_refresh_host_keepalive(agent_runtime *rt);

int lidar_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt);
