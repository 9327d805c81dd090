// The agent's command line: the options record, its parser and the stop
// signals.
#pragma once

#include <cstdint>
#include <cstdio>

// Text fields point into the process arguments, the environment or constant
// strings; nothing is copied or freed. The record lives in main's frame.
struct agent_options {
  const char *mount;
  uint32_t heartbeat_ms;
  uint8_t stdio;
  uint8_t adb_compatible;
  uint32_t video_cameras;
  uint32_t video_width;
  uint32_t video_height;
  uint32_t video_fps;
  uint32_t video_max_frame;
  const char *carrier_device;
  uint8_t sensor_board_enabled;
  const char *control_device;
  uint32_t control_baud;
  const char *data_device;
  uint32_t data_baud;
  const char *gnss_device;
  uint32_t gnss_baud;
  const char *config_path;
};

inline constexpr const char *AGENT_VERSION = "1.3.0";

// Fills the defaults, then applies the arguments left to right. 0, or -1 after
// the error has been written to standard error. -h / --help print the usage on
// standard output and exit 0.
int parse_options(int argc, char **argv, agent_options *options);

// 1 and the value in *out when `text` is a whole unsigned number (0x hex,
// leading-0 octal, else decimal) within min..max; else 0, *out untouched.
int parse_u32_arg(const char *text, uint32_t min, uint32_t max, uint32_t *out);

void usage(FILE *out);

// SIGINT and SIGTERM set g_stop and wake the stop pipe (empty mask, no restart
// of interrupted calls);
// SIGPIPE is ignored so that a vanished peer is an EPIPE result.
void install_signal_handlers();
void on_signal(int signo);
