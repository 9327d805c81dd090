// A LiDAR's power state and (Mid-360S) motor speed, read or changed on the
// host's request while no sensor stream runs. Livox models are driven over the
// Livox control protocol on UDP (command port 56100, discovery port 56000),
// the XT32 over its HTTP interface; every change is confirmed by reading the
// state back.
#pragma once

#include <cstddef>
#include <cstdint>

struct orvex_lidar_power_status {
  uint8_t state;          // 1, 2 requestable; 3 transitional; 4 a fault state; 0 other
  uint32_t vendor_state;  // the raw value read from the device
};

struct orvex_lidar_speed_status {
  uint8_t mode;          // 1 normal, 2 low
  uint32_t device_type;  // 35
};

inline constexpr uint16_t ORVEX_LIVOX_COMMAND_PORT = 56100;
inline constexpr uint16_t ORVEX_LIVOX_DISCOVERY_PORT = 56000;

// Action 0 reads, 1 and 2 request that state; model 1..3; timeout 1..30000
// ms. 0 or a negative errno, with the reason in `error`.
int orvex_lidar_power(const char *host_ip, const char *lidar_ip, uint8_t model, uint8_t action,
                      uint32_t timeout_ms, orvex_lidar_power_status *status, char *error,
                      size_t error_size);
// Mid-360S only (model 2; others -EOPNOTSUPP); action 0 reads, 1 normal, 2
// low; timeout 1..10000 ms.
int orvex_lidar_speed(const char *host_ip, const char *lidar_ip, uint8_t model, uint8_t action,
                      uint32_t timeout_ms, orvex_lidar_speed_status *status, char *error,
                      size_t error_size);

int orvex_mid360_power(const char *host_ip, const char *lidar_ip, uint16_t port, uint8_t model,
                       uint8_t action, uint32_t timeout_ms, orvex_lidar_power_status *status);
int orvex_mid360s_speed(const char *host_ip, const char *lidar_ip, uint16_t discovery_port,
                        uint16_t command_port, uint8_t action, uint32_t timeout_ms,
                        orvex_lidar_speed_status *status);

// True when the device's model text names a Mid-360 or Mid-360S as a token
// of its own.
bool orvex_livox_model_text_matches(const char *text, size_t length);
