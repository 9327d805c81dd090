// Persistent device configuration: a small key=value file holding the camera
// frame rate, IMU rate, MJPEG quality, time-sync port direction and GNSS line
// baud across restarts. Loaded once at start-up, rewritten atomically (temporary
// file, fdatasync, rename, directory fsync) with a new generation on every
// change.
//
// Unlike most agent functions these return 0 or -1 with errno set.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t PERSISTENT_CONFIG_PATH_MAX = 4095;
inline constexpr uint32_t PERSISTENT_CONFIG_VERSION = 8;

// Field mask bits of persistent_config_update.
inline constexpr uint32_t PERSISTENT_CONFIG_CAMERA_FPS = 1u << 0;
inline constexpr uint32_t PERSISTENT_CONFIG_IMU_RATE = 1u << 1;
inline constexpr uint32_t PERSISTENT_CONFIG_MJPEG_QUALITY = 1u << 2;
inline constexpr uint32_t PERSISTENT_CONFIG_TIMESYNC_PORT_MODE = 1u << 3;
inline constexpr uint32_t PERSISTENT_CONFIG_GNSS_UART_BAUD = 1u << 4;

struct device_config {
  uint32_t camera_fps;
  uint32_t imu_rate_hz;
  uint32_t mjpeg_quality;
  uint32_t timesync_port_mode;
  uint8_t timesync_port_mode_manual;
  uint8_t reserved0[3];
  uint32_t gnss_uart_baud;
  uint32_t generation;
  uint8_t loaded;  // 1 when the values came from the file or a save
  uint8_t reserved1[3];
};

struct persistent_config {
  pthread_mutex_t mutex;
  uint8_t initialized;
  char path[PERSISTENT_CONFIG_PATH_MAX + 1];
  device_config config;
};

bool persistent_config_camera_fps_supported(uint32_t fps);
bool persistent_config_imu_rate_supported(uint32_t hz);
bool persistent_config_mjpeg_quality_supported(uint32_t quality);
bool persistent_config_timesync_port_mode_supported(uint32_t mode);
bool persistent_config_gnss_uart_baud_supported(uint32_t baud);

// Fills `out` with the defaults a store starts from.
void persistent_config_defaults(device_config *out, uint32_t camera_fps, uint32_t imu_rate_hz,
                                uint32_t mjpeg_quality);

// Parses a whole configuration file's text into `cfg`, which holds the
// defaults on entry. Returns 0 (values merged, `loaded` set) or -1 with errno
// EINVAL (cfg unchanged). Exposed for tests; the store calls it on load.
int persistent_config_parse(const char *text, size_t length, device_config *cfg);

// Formats the version-8 file for `cfg` into `buf`; returns the length, or -1
// when it does not fit.
int persistent_config_format(const device_config *cfg, char *buf, size_t size);

int persistent_config_init(persistent_config *store, const char *path, uint32_t camera_fps,
                           uint32_t imu_rate_hz, uint32_t mjpeg_quality);
int persistent_config_get(persistent_config *store, device_config *out);
// mask: 1..31 (bits above). `values` carries the new values of the masked
// fields; `out` (may be null) receives the saved copy.
int persistent_config_update(persistent_config *store, uint32_t mask, const device_config *values,
                             device_config *out);
void persistent_config_deinit(persistent_config *store);
