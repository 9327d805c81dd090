// The Wi-Fi hotspot manager. The access point and its DHCP server are run by
// the system unit "orvex-wifi-hotspot.service"; the agent only decides whether
// it should run, keeps that decision in a small settings file, restarts or
// stops the unit through systemctl (in its own process group, at most 30 s),
// watches it every 5 s while it should run, and reports a status read from
// sysfs, the unit's run-time files, /proc and systemd-networkd's link state.
//
// Lock order: the reconcile mutex, then the state mutex. Status reads take
// only the state mutex and may run while a reconcile waits for systemctl.
// Results are 0 or a negative errno.
#pragma once

#include <pthread.h>

#include <cstdint>

inline constexpr const char *WIFI_AP_SETTINGS_PATH = "/var/lib/orvex/wifi-hotspot.conf";
inline constexpr const char *WIFI_AP_UNIT = "orvex-wifi-hotspot.service";
inline constexpr const char *WIFI_AP_ADDRESS = "10.42.200.1";
inline constexpr uint32_t WIFI_AP_COMMAND_TIMEOUT_MS = 30000;
inline constexpr uint32_t WIFI_AP_MONITOR_PERIOD_MS = 5000;

enum wifi_ap_flag : uint32_t {
  WIFI_AP_INTERFACE = 1u << 0,  // a Wi-Fi interface exists
  WIFI_AP_ENABLED = 1u << 1,
  WIFI_AP_RUNNING = 1u << 2,    // the managed access point process runs
  WIFI_AP_DHCP = 1u << 3,       // the DHCP server serves on the hotspot link
  WIFI_AP_PERSISTED = 1u << 4,
};

struct wifi_ap_status {
  uint32_t flags;
  int32_t error_code;  // result of the last unit action (0 none)
  char interface[16];
  char serial[33];     // the board's CPU serial number
  char address[16];    // always "10.42.200.1"
  char error_text[128];
};

struct wifi_ap_manager {
  pthread_mutex_t state;
  pthread_mutex_t reconcile;
  pthread_cond_t wake;  // monotonic clock
  pthread_t monitor;
  uint8_t initialised;
  uint8_t started;  // the monitor runs
  uint8_t stop;
  uint8_t enabled;
  uint8_t persisted;
  int32_t last_error;
  char error_text[128];
  char path[4096];
  uint32_t command_timeout_ms;
  uint32_t settings_applied;  // counts changes of the flag, each reconciled by its setter
};

// Reads the setting (a missing or invalid file is rewritten with enabled 1),
// reconciles once and starts the monitor. -EINVAL for a missing, relative or
// too long path; the negated error of a lock, the condition, the settings
// write or the thread (nothing is left initialised then).
int wifi_ap_manager_init(wifi_ap_manager *m, const char *path,
                         uint32_t command_timeout_ms = WIFI_AP_COMMAND_TIMEOUT_MS);
// Stops and joins the monitor, destroys the locks.
void wifi_ap_manager_deinit(wifi_ap_manager *m);
// Persists the flag first; only then stores it, reconciles and wakes the
// monitor. -EINVAL when not initialised or not 0/1; the negated errno of the
// write (nothing changes).
int wifi_ap_manager_set_enabled(wifi_ap_manager *m, int enabled);
int wifi_ap_manager_get_status(wifi_ap_manager *m, wifi_ap_status *out);
