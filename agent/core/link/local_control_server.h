// The local control server: a one-line text protocol on
// /run/orvex/control.sock (camera exposure capabilities, GNSS observation and
// raw windows, GNSS and PPS status, the Sensor Board maintenance requests of
// the upgrade tool), one request per connection; and the once-a-second
// republication of the product-state file, on a thread of its own so that no
// client and no wait for the control lock can delay it.
//
// What the server reads of the rest of the agent comes through a record of
// operations that the runtime fills (tests fill it with doubles). A null
// operation means that source is absent and is answered as such, never with
// an invented success.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr const char *LOCAL_CONTROL_SOCKET = "/run/orvex/control.sock";
inline constexpr size_t LOCAL_CONTROL_LINE_MAX = 127;
inline constexpr uint32_t LOCAL_CONTROL_LINE_DEADLINE_MS = 2000;
inline constexpr uint32_t LOCAL_CONTROL_MAINTENANCE_DEADLINE_MS = 3000;
inline constexpr uint32_t LOCAL_CONTROL_WINDOW_SEND_MS = 500;
inline constexpr uint32_t LOCAL_CONTROL_POLL_MS = 200;
// A failed socket set-up is retried this often (the product state keeps
// being published meanwhile).
inline constexpr uint32_t LOCAL_CONTROL_RETRY_MS = 5000;
inline constexpr size_t MAINTENANCE_REQUEST_MIN = 24;
inline constexpr size_t MAINTENANCE_REQUEST_MAX = 65560;
inline constexpr size_t MAINTENANCE_STATUS_SIZE = 160;

struct local_control_caps {
  bool board_online;       // a Sensor Board link whose status reads online
  bool manual_rows_mode;
  uint32_t profile002_mask;
  uint32_t exposure_ready;
};

struct local_control_pps {
  bool valid;
  int64_t current_offset_ns;
  uint64_t max_abs_offset_ns;
  uint32_t sample_count;
  uint32_t out_of_target_count;
  uint32_t consecutive_out_of_target_count;
};

struct local_control_navigation {
  bool valid;
  const char *source_name;    // "none" when nothing is stored
  const char *solution_name;
  uint64_t revision, received, rejected;
};

// The Sensor Board status fields of "GNSS STATUS".
struct local_control_board_gnss {
  uint64_t frames, bytes;
  uint32_t last_sequence;
  uint64_t gaps, uart_errors, fifo_overflows, crc_errors, queue_drops;
  uint32_t time_source;  // 0 internal, 1 host via the board, 2 GPS
  uint64_t second_label_us;
  bool pps_detected, pps_valid, external_synced;
};

// The raw GNSS server's reception quality (the fields the status line prints).
struct local_control_reception {
  bool raw_seen, raw_fresh;
  uint32_t raw_age_ms;
  bool sentence_seen, sentence_fresh;
  uint32_t sentence_age_ms;
  uint64_t sentences, rejected;
};

struct local_control_services {
  void *context;
  // Null: LOCAL_CONTROL_SOCKET.
  const char *socket_path;
  // Null: CLOCK_MONOTONIC.
  uint64_t (*monotonic_ms)(void *context);

  // The runtime control lock; null when it was never initialised.
  void (*control_lock)(void *context);
  void (*control_unlock)(void *context);

  // Product state: republished while tracking is on (null: off). The publish
  // operation decides the kind, writes the file and marks the product blocked
  // when the write fails.
  bool (*product_tracking)(void *context);
  void (*publish_product_state)(void *context);

  // Maintenance engine (null: no engine). `maintenance_request` runs one
  // request (called with the control lock held) and fills the 160-byte
  // status.
  bool (*maintenance_busy)(void *context);
  void (*maintenance_request)(void *context, const uint8_t *request, size_t length,
                              uint8_t out[MAINTENANCE_STATUS_SIZE]);

  // 0 and the capabilities; negative: no Sensor Board or unreadable.
  int (*exposure_caps)(void *context, local_control_caps *out);

  // Builds a window body (called with the control lock held; takes the raw
  // GNSS server's own lock). -ENODEV when the server is not running; else 0
  // and the body length (0 when its raw ring is absent).
  int (*gnss_window)(void *context, bool raw, uint64_t cursor, uint64_t revision, uint8_t *out,
                     size_t *length);

  int (*pps_quality)(void *context, local_control_pps *out);
  int (*navigation)(void *context, uint64_t now_ms, local_control_navigation *out);
  bool (*board_link_present)(void *context);
  int (*board_gnss_status)(void *context, local_control_board_gnss *out);
  int (*reception_quality)(void *context, local_control_reception *out);
};

struct local_control_server {
  local_control_services services;
  bool started;
  std::atomic<uint8_t> stop;
  pthread_t thread;
  pthread_t publisher;
  bool publisher_started;
  int listen_fd;       // the first set-up attempt is made by start
  int setup_error;     // its errno, 0 when it succeeded
};

// Every operation absent.
void local_control_services_init(local_control_services *services, void *context);

// 0 (also when already started) or -errno when a thread cannot be created.
int local_control_server_start(local_control_server *server, const local_control_services *services);
// Sets the stop flag and joins: 0 (also when not started), or the join's
// negative errno.
int local_control_server_stop(local_control_server *server);

// The 160-byte status that a missing maintenance engine answers (code 38).
void local_control_missing_engine_status(uint8_t out[MAINTENANCE_STATUS_SIZE]);
