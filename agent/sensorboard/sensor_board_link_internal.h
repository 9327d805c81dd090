// Inside of the Sensor Board link, shared by the files of agent/sensorboard/
// that implement it (commands, camera-control transactions, firmware
// transfer, GNSS line, RTK bridge). Nothing outside the link includes this.
//
// Lock order, outermost first (never the reverse):
//   command_mutex -> firmware_request_mutex -> state_mutex ->
//   control_tx_mutex / data_tx_mutex.
// The ring mutexes, firmware_reply_mutex and bridge_mutex are leaves; the
// only nesting with them is ring mutex -> state mutex to count a drop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sensorboard/sensor_board_protocol.h"
#include "sensorboard/sensor_board_link.h"

inline constexpr size_t SENSOR_BOARD_IMU_RING = 4096;
inline constexpr size_t SENSOR_BOARD_GNSS_RING = 1024;
inline constexpr size_t SENSOR_BOARD_LINE_MAX = 600;
inline constexpr size_t SENSOR_BOARD_OTA_RX_MAX = 1042;
inline constexpr size_t SENSOR_BOARD_GNSS_FRAME_MAX = 282;

// Consumers of control-line reply lines. The control reader routes each
// complete line by its prefix; a route without a handler counts the line in
// `unhandled_lines`.
enum sensor_board_line_route {
  // "CRF1," / "CAF1,": called with the raw length (carriage return kept),
  // without any link lock held.
  SENSOR_BOARD_ROUTE_CADENCE = 0,
  // "CLR4,", "CLS4,", "CMS4,": called with state_mutex held.
  SENSOR_BOARD_ROUTE_CONTROL_V4,
  // "CLR3,", "CLS3,": called with state_mutex held.
  SENSOR_BOARD_ROUTE_LIVE_V3,
  // "CMS1,", "CMS2,": called with state_mutex held.
  SENSOR_BOARD_ROUTE_MANUAL_ROWS,
  // "BRR,..." or exactly "BRD": called without any link lock held.
  SENSOR_BOARD_ROUTE_BRIDGE,
  SENSOR_BOARD_ROUTE_COUNT
};

using sensor_board_line_handler = void (*)(sensor_board_uart_sdk *sdk, const char *line, size_t len, void *user);
// Parses one "CPS1," descriptor line: 0 and the record, or a negative errno.
using sensor_board_profile_parser = int (*)(const char *line, size_t len, sensor_board_camera_profile *out);
// Consumes bytes read from the dedicated GNSS line (the reader has already
// added them to the line's byte counter).
using sensor_board_gnss_feed = void (*)(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len);
// Body of the GPRMC sender thread.
using sensor_board_thread_main = void (*)(sensor_board_uart_sdk *sdk);

struct sensor_board_camera_control;

struct sensor_board_route_slot {
  sensor_board_line_handler handler;
  void *user;
};

struct sensor_board_uart_sdk {
  // Configuration copy.
  char control_device[128];
  char data_device[128];
  int32_t control_baud;
  int32_t data_baud;
  uint32_t heartbeat_timeout_ms;
  uint8_t gprmc_enabled;
  int32_t gprmc_offset_ms;
  char gprmc_latitude[16];
  char gprmc_latitude_hemisphere;
  char gprmc_longitude[16];
  char gprmc_longitude_hemisphere;

  // Descriptors (-1 when closed) and the dedicated GNSS line.
  int control_fd;
  int data_fd;
  char gnss_device[128];
  int gnss_fd;
  int32_t gnss_baud;
  uint8_t gnss_configured;
  uint8_t gnss_open;
  uint64_t gnss_line_bytes;
  uint64_t gnss_decode_errors;
  uint64_t gnss_reader_exits;
  uint64_t gnss_line_sequence_gaps;
  // GNSS line framer state (reset by every start).
  uint8_t gnss_frame[SENSOR_BOARD_GNSS_FRAME_MAX + 1];
  size_t gnss_frame_len;
  uint8_t gnss_frame_overflow;
  uint32_t gnss_last_bridge_sequence;
  uint8_t gnss_bridge_sequence_seen;
  uint16_t gnss_chunk_counter;

  // Threads.
  pthread_t control_thread;
  pthread_t data_thread;
  pthread_t gprmc_thread;
  pthread_t gnss_thread;
  bool control_thread_started;
  bool data_thread_started;
  bool gprmc_thread_started;
  bool gnss_thread_started;
  std::atomic<int> running;

  // Locks and condition variables (all conditions on the monotonic clock).
  pthread_mutex_t command_mutex;
  pthread_mutex_t firmware_request_mutex;
  pthread_mutex_t state_mutex;
  pthread_mutex_t control_tx_mutex;
  pthread_mutex_t data_tx_mutex;
  pthread_mutex_t imu_mutex;
  pthread_cond_t imu_cond;
  pthread_mutex_t gnss_mutex;
  pthread_cond_t gnss_cond;
  pthread_mutex_t firmware_reply_mutex;
  pthread_cond_t firmware_reply_cond;
  pthread_mutex_t bridge_mutex;
  pthread_cond_t bridge_cond;
  bool locks_ready;

  // Status snapshot (state_mutex).
  sensor_board_status status;

  // Camera profile cache (state_mutex).
  sensor_board_camera_profile profiles[4];
  uint64_t profile_receive_counters[4];
  uint8_t profile_valid_mask;
  sensor_board_profile_parser profile_parser;

  // Reply routing (state_mutex).
  sensor_board_route_slot routes[SENSOR_BOARD_ROUTE_COUNT];

  // Time-sync port boot status from the heartbeat (state_mutex).
  uint32_t timesync_boot_status;
  uint64_t timesync_boot_seen_ms;
  uint8_t timesync_boot_present;

  uint64_t link_generation;

  // Control-line assembler (control reader only).
  char line[SENSOR_BOARD_LINE_MAX];
  size_t line_len;
  uint8_t line_overflow;
  // Data frame assembler (data reader only).
  uint8_t frame[SENSOR_BOARD_DATA_FRAME_SIZE];
  size_t frame_pos;

  // IMU ring (imu_mutex).
  sensor_board_imu_sample imu_ring[SENSOR_BOARD_IMU_RING];
  size_t imu_head;
  size_t imu_count;
  // GNSS ring (gnss_mutex); the chunk sequence memory is under state_mutex.
  sensor_board_gnss_chunk gnss_ring[SENSOR_BOARD_GNSS_RING];
  size_t gnss_head;
  size_t gnss_count;
  uint16_t gnss_last_chunk_sequence;
  uint8_t gnss_chunk_seen;

  // Firmware transfer: receive side of the control parser (control reader
  // only) and the reply slot (firmware_reply_mutex).
  uint8_t ota_rx[SENSOR_BOARD_OTA_RX_MAX];
  size_t ota_rx_len;
  uint8_t ota_in_frame;
  uint8_t ota_escape;
  uint16_t ota_reply_sequence;
  uint8_t ota_reply[16];
  uint8_t ota_reply_ready;
  uint16_t ota_sequence;  // next request sequence, starts at 1, never 0

  // RTK bridge master state (bridge_mutex); released by destroy.
  void *bridge_state;
  void (*bridge_state_release)(sensor_board_uart_sdk *sdk);

  // Camera-control transactions (live rows, control v4, cadence): reply
  // slots, id counters, poisoned flags and the confirmed cadence. Created by
  // the first transaction (under state_mutex), released by destroy.
  std::atomic<sensor_board_camera_control *> camera_control;

  // Optional pieces of the link plugged in by their own files.
  sensor_board_gnss_feed gnss_feed;
  sensor_board_thread_main gprmc_main;
};

// Routing and plug-ins (safe while running; taken under state_mutex).
int sensor_board_set_line_handler(sensor_board_uart_sdk *sdk, sensor_board_line_route route,
                                  sensor_board_line_handler handler, void *user);
int sensor_board_set_profile_parser(sensor_board_uart_sdk *sdk, sensor_board_profile_parser parser);

// Control-line parser (control reader only).
void sensor_board_feed_control_bytes(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len);
// Data frame assembler (data reader only).
void sensor_board_feed_data_bytes(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len);

// Recomputes `online` from the last heartbeat; offline also drops the CRC
// form freshness and the profile cache. Caller holds state_mutex.
void sensor_board_refresh_online_locked(sensor_board_uart_sdk *sdk, uint64_t now_ms);

// Pushes one chunk into the GNSS ring, dropping (and counting) the oldest
// entry when full; with `mark_drop` a drop also sets bit 1 in the queued
// chunk's flags. Returns 1 when an entry was dropped. Does not signal.
int sensor_board_gnss_ring_push_locked(sensor_board_uart_sdk *sdk, sensor_board_gnss_chunk chunk, bool mark_drop);

// Serial transport.
uint32_t baud_to_speed(int baud);
int open_configured_uart(const char *path, int baud);
int configure_uart(int fd, int baud);
int apply_uart_config(int fd, int baud, bool flush);
int ensure_uart_configured(int fd, int baud);
// Byte count (short with errno on a timed-out or failed wait), or -1 with errno.
long write_serial(int fd, pthread_mutex_t *tx_mutex, const void *data, size_t len);
// `len` when the bytes are on the wire, else -1 with errno (ETIMEDOUT for an
// unfinished drain) or a short count.
long write_control_serial(int fd, pthread_mutex_t *tx_mutex, int baud, const void *data, size_t len);
