// The LiDAR Ethernet link (`end0`): its settings (enabled, the board's
// address and netmask, the LiDAR's address), kept in a small key=value file,
// applied to the interface with ioctls, reported with the interface's live
// state, and a ping probe of the LiDAR.
//
// Unlike the rest of the agent these functions return -1 and leave the
// reason in errno; the manager also keeps the last error and its text, which
// reach the host in LIDAR_NETWORK_STATUS. One mutex serialises every
// operation, the up to 2.5 s probe included.
#pragma once

#include <pthread.h>

#include <cstdint>

inline constexpr const char *LIDAR_NETWORK_INTERFACE = "end0";
inline constexpr const char *LIDAR_NETWORK_DEFAULT_PATH = "/userdata/orvex/livox/network.conf";

struct lidar_network_config {
  uint8_t enabled;
  char host_ip[16];
  char netmask[16];
  char lidar_ip[16];
  uint32_t generation;  // raised by every saved change
  uint32_t persisted;   // 1: loaded from or saved to the file
};

struct lidar_network_status {
  uint8_t enabled;
  char host_ip[16];
  char netmask[16];
  char lidar_ip[16];
  uint32_t generation;
  uint32_t persisted;
  uint8_t interface_present;
  uint8_t link_up;          // end0 has IFF_UP
  uint8_t address_applied;  // end0 carries host_ip with exactly netmask
  uint8_t config_valid;
  uint8_t reachable;        // the last probe succeeded
  int32_t last_error;
  char error_text[128];
};

struct lidar_network_manager {
  pthread_mutex_t mutex;
  uint8_t initialised;
  char path[4096];
  lidar_network_config config;
  uint8_t reachable;
  int32_t last_error;
  char error_text[128];
};

// `path` absolute and at most 4095 characters (else EINVAL); ENOMEM when the
// mutex cannot be made. Defaults, then the file: a missing file is no error;
// an unreadable or invalid one keeps the defaults, records "invalid LiDAR
// network configuration; using defaults" and returns -1 (still usable).
int lidar_network_manager_init(lidar_network_manager *m, const char *path);
void lidar_network_manager_deinit(lidar_network_manager *m);

int lidar_network_get_config(lidar_network_manager *m, lidar_network_config *out);
int lidar_network_get_status(lidar_network_manager *m, lidar_network_status *out);

// Applies the current settings to end0; the status (when asked) is filled
// either way.
int lidar_network_apply(lidar_network_manager *m, lidar_network_status *status);
// Validates, saves (generation + 1, persisted) and applies `config`. A failed
// save keeps the old settings.
int lidar_network_update(lidar_network_manager *m, const lidar_network_config *config,
                         lidar_network_status *status);
// Applies the settings and pings the LiDAR over end0 (about 2.5 s at most).
int lidar_network_probe(lidar_network_manager *m, lidar_network_status *status);

// 1, or 0 with errno EINVAL: three IPv4 texts; a non-zero contiguous netmask
// of at most /30; host and LiDAR distinct, in one subnet, neither its network
// nor broadcast address, neither multicast.
int lidar_network_config_valid(const lidar_network_config *config);

// The settings file text of `config` (what a save writes).
int lidar_network_format(const lidar_network_config *config, char *out, unsigned size);
// Parses a settings file; 0 and the settings (persisted 1), or -1 with errno
// (EINVAL for any rule broken).
int lidar_network_load_file(const char *path, lidar_network_config *out);
