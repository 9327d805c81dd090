// The host requests of the Wi-Fi hotspot and the LiDAR Ethernet link:
// WIFI_HOTSPOT_GET/SET (15, 16) answered with WIFI_HOTSPOT_STATUS (144), and
// LIDAR_NETWORK_GET/SET/PROBE (20..22) answered with LIDAR_NETWORK_STATUS
// (147). Each checks its request, calls the manager, and answers with one
// reply or one ERROR frame; the result is that write's (0 or -1).
#pragma once

#include <cstddef>
#include <cstdint>

struct agent_runtime;
struct wifi_ap_status;
struct lidar_network_status;

inline constexpr size_t WIFI_HOTSPOT_STATUS_SIZE = 208;

// WIFI_HOTSPOT_STATUS (144): the manager's status laid out for the wire.
void wifi_hotspot_status_build(const wifi_ap_status *status, uint8_t out[WIFI_HOTSPOT_STATUS_SIZE]);
// LIDAR_NETWORK_STATUS (147) from the link's status.
void lidar_network_status_build(const lidar_network_status *status, uint8_t out[208]);

int wifi_controller_handle(int fd, uint8_t type, uint32_t sequence, const uint8_t *payload, uint32_t length,
                           agent_runtime *rt);
int lidar_network_controller_handle(int fd, uint8_t type, uint32_t sequence, const uint8_t *payload,
                                    uint32_t length, agent_runtime *rt);
