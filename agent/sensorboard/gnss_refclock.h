// The GNSS reference clock: pairs each PPS edge with the Sensor Board's label
// for it, feeds the pair to the sensor clock mapping, steps the realtime clock
// coarsely when it is two seconds or more off, feeds chrony's SOCK reference
// clock, and publishes which time source the Sensor Board runs on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr const char *ORVEX_REFCLOCK_SOCKET = "/run/chrony/orvex-gnss.sock";
constexpr const char *ORVEX_REFCLOCK_PPS = "/dev/pps0";
constexpr const char *ORVEX_TIME_SOURCE_FILE = "/run/orvex-sensor-board-time-source";
constexpr const char *ORVEX_TIME_SOURCE_ENV = "ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE";
constexpr size_t ORVEX_REFCLOCK_HISTORY = 20;
constexpr uint64_t ORVEX_REFCLOCK_TARGET_NS = 10000;
constexpr size_t ORVEX_SOCK_SAMPLE_SIZE = 40;
constexpr uint32_t ORVEX_SOCK_MAGIC = 0x534F434B;

// Latest PPS edge: 0 with its sequence and realtime in ns, or -errno.
typedef int (*orvex_pps_fetcher)(void *context, uint32_t *sequence, uint64_t *edge_ns);
// Sets CLOCK_REALTIME; 0 or -errno. The default calls clock_settime.
typedef int (*orvex_realtime_setter)(void *context, uint64_t realtime_ns);
// Runs the program at `path` with `argv` (null-terminated, argv[0] its name)
// and waits for it; returns its wait status or -errno. The default forks and
// execs (exit 127 when the exec fails).
typedef int (*orvex_command_runner)(void *context, const char *path, const char *const *argv);

// What the reference clock reads from the Sensor Board status.
struct orvex_refclock_board {
  uint8_t online;
  uint8_t time_valid;
  uint32_t time_source;  // 0 internal, 1 host, 2 GNSS
  uint32_t firmware_version;
  uint64_t heartbeat_realtime_ns;
  uint64_t heartbeat_count;
  uint64_t second_label_us;
};
// Fills the board view; 0 or -errno. The default reads the link's status.
typedef int (*orvex_refclock_status_reader)(void *context, orvex_refclock_board *out);

struct orvex_gnss_refclock_quality {
  uint8_t valid;
  int64_t current_offset_ns;
  uint64_t max_abs_offset_ns;
  uint32_t sample_count;
  uint32_t out_of_target_count;
  uint32_t consecutive_out_of_target_count;
};

struct sensor_board_uart_sdk;

struct orvex_gnss_refclock {
  pthread_t thread;
  uint8_t running;
  std::atomic<uint8_t> stop;
  sensor_board_uart_sdk *link;
  int pps_fd;
  orvex_pps_fetcher fetcher;
  void *fetcher_context;
  uint8_t coarse_step;
  pthread_mutex_t quality_mutex;
  uint8_t quality_ready;
  int64_t history[ORVEX_REFCLOCK_HISTORY];
  uint32_t history_count;
  uint32_t history_next;
  char socket_path[108];
  char pps_path[108];
  // Seams; a start fills the defaults, a test may replace them before the
  // thread's first cycle through `orvex_gnss_refclock_start_with_seams`.
  orvex_refclock_status_reader status_reader;
  void *status_context;
  orvex_realtime_setter set_realtime;
  void *set_realtime_context;
  orvex_command_runner run_command;
  void *run_command_context;
  char time_source_path[256];
};

int orvex_gnss_refclock_start(orvex_gnss_refclock *refclock, sensor_board_uart_sdk *link, const char *socket_path,
                              const char *pps_path);
int orvex_gnss_refclock_start_with_fetcher(orvex_gnss_refclock *refclock, sensor_board_uart_sdk *link,
                                           const char *socket_path, orvex_pps_fetcher fetcher, void *context);

// Every seam at once (tests and simulations): a null status reader reads
// `link`; null setter or runner take the defaults; a null time-source path
// takes the environment or the default. `coarse_step` as in the normal start.
struct orvex_refclock_seams {
  orvex_refclock_status_reader status_reader;
  void *status_context;
  orvex_pps_fetcher fetcher;
  void *fetcher_context;
  orvex_realtime_setter set_realtime;
  void *set_realtime_context;
  orvex_command_runner run_command;
  void *run_command_context;
  const char *time_source_path;
  uint8_t coarse_step;
};
int orvex_gnss_refclock_start_with_seams(orvex_gnss_refclock *refclock, sensor_board_uart_sdk *link,
                                         const char *socket_path, const char *pps_path,
                                         const orvex_refclock_seams *seams);

// Replaces, process-wide, the seams that `orvex_gnss_refclock_start` uses
// (the normal start of the agent's runtime), so that a whole runtime can run
// in a test or simulation without stepping this machine's clock or restarting
// its chrony. The record is copied; a null record restores the real seams.
// Its contexts must outlive every reference clock started while it is
// installed. Meant to be set before the runtime starts and cleared after it
// stopped; a running reference clock keeps the seams it started with.
void orvex_gnss_refclock_set_default_seams(const orvex_refclock_seams *seams);

int orvex_gnss_refclock_stop(orvex_gnss_refclock *refclock);
int orvex_gnss_refclock_get_quality(orvex_gnss_refclock *refclock, orvex_gnss_refclock_quality *out);
void orvex_gnss_refclock_reset_quality(orvex_gnss_refclock *refclock);

// The coarse step rule: true when |a - b| > 1,999,999,999 ns.
bool orvex_gnss_refclock_step_required(uint64_t a_ns, uint64_t b_ns);
// out = now - edge + device; -ERANGE when now < edge or the sum overflows;
// -EINVAL for a null out.
int orvex_gnss_refclock_target_realtime_ns(uint64_t now_ns, uint64_t edge_ns, uint64_t device_ns, uint64_t *out);

// The 40-byte chrony SOCK sample for one pair.
void orvex_gnss_refclock_sock_sample(uint64_t edge_ns, uint64_t device_ns, uint8_t out[ORVEX_SOCK_SAMPLE_SIZE]);

// The Linux PPS fetcher; `context` is the refclock (its PPS path and fd).
int orvex_gnss_refclock_linux_pps_fetch(void *context, uint32_t *sequence, uint64_t *edge_ns);

// Time-source file: "gps", "host", "internal" or "unsynced" plus a newline.
// The path is the environment variable's value when set and non-empty.
const char *orvex_time_source_file_path();
int orvex_time_source_write(const char *path, const char *source);

// Default seams.
int orvex_refclock_default_set_realtime(void *context, uint64_t realtime_ns);
int orvex_refclock_default_run_command(void *context, const char *path, const char *const *argv);
