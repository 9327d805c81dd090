// What the host link (transports, dispatcher, session controller) needs from
// the rest of the agent, as one record of operations.
//
// The agent fills it from its runtime (runtime_host_link.cpp); tests fill it
// with their own doubles. Every operation may be null, meaning that service is
// absent: gates then never report busy, handlers answer with their own ERROR,
// and nothing is ever reported as a success that did not happen. `context` is
// passed to every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/link/agent_wire.h"
#include "core/link/reply_layouts.h"

struct agent_options;

// One request as the dispatcher hands it to a handler.
struct dispatch_request {
  int fd;                  // the session: replies go here
  const uint8_t *header;   // the 18 bytes as read
  uint8_t type;
  uint32_t sequence;
  uint32_t length;
  uint8_t *payload;        // owned by the transport; null when length is 0
  uint64_t receive_us;     // TIME_SYNC only: UTC µs taken at the gates
};

// A domain handler: answers on req->fd; returns the reply's write result
// (0, or negative when writing failed).
using dispatch_handler = int (*)(void *context, const dispatch_request *req);

// The Sensor Board status fields the host link reads.
struct host_link_board_status {
  bool online;
  bool time_valid;
  uint32_t time_source;  // 0 internal, 1 host, 2 external GNSS
  uint64_t second_label_us;
  uint32_t firmware_version;
};

// The Sensor Board status fields of the GNSS replies (the Sensor Board
// service enabled, its link present and its status read).
struct host_link_board_gnss {
  bool online;
  bool external_synced, nmea_fresh, pps_detected, pps_valid;
  uint64_t nmea_age_us;
  uint64_t second_label_us;
  uint32_t pps_qualifier;
  uint64_t gnss_uart_errors;
  uint64_t gnss_fifo_overflows;
};

// The 48-byte time-set confirmation as sent in TIME_SET_RESPONSE.
struct host_link_time_confirmation {
  int64_t host_unix_us;
  uint64_t clock_us;
  int64_t correction_us;
  uint32_t confirmed;  // bit 0 system, bit 1 RTC, bit 2 PTP
  int32_t error;       // 0 or a positive errno
  char rtc_path[16];
};

struct host_link_services {
  void *context;

  // ---- Frames -------------------------------------------------------------
  // Takes / releases the write lock of frames on `fd` (none: unlocked).
  void (*write_lock)(void *context, int fd);
  void (*write_unlock)(void *context, int fd);

  // ---- Clocks -------------------------------------------------------------
  // Device-timeline UTC and monotonic time (null: the system clocks).
  uint64_t (*unix_us)(void *context);
  uint64_t (*monotonic_us)(void *context);
  // Sleeps on the monotonic clock (null: nanosleep).
  void (*sleep_ms)(void *context, uint32_t ms);

  // ---- Gates --------------------------------------------------------------
  // Control lock; control_lock null, or control_lock_ready answering false,
  // means it was never initialised.
  bool (*control_lock_ready)(void *context);
  void (*control_lock)(void *context);
  void (*control_unlock)(void *context);
  bool (*live_exposure_busy)(void *context);
  void (*live_exposure_cancel)(void *context, int fd);
  bool (*full_update_busy)(void *context);
  bool (*maintenance_busy)(void *context);
  // Video, IMU or LiDAR streaming.
  bool (*streams_active)(void *context);
  // The LiDAR streams while video does not (the writer's CPU placement).
  bool (*lidar_only_capture)(void *context);
  // An agent update transfer is open or a Sensor Board update is running.
  bool (*update_transfer_active)(void *context);

  // Domain handlers by frame type, registered by name (dispatcher_register).
  // A type without one gets the absent answer of its row in the dispatcher's
  // table.
  dispatch_handler handlers[256];

  // ---- Session controller sources ----------------------------------------
  uint64_t (*agent_start_us)(void *context);
  // Last agent self-update: status 0..4 and its version (16 bytes).
  uint16_t (*update_result)(void *context, char version[16]);
  // The Sensor Board link exists (was created and started).
  bool (*board_link_present)(void *context);
  // 0 and the status; negative when there is no link or it cannot be read.
  int (*board_status)(void *context, host_link_board_status *out);
  // DEVICE_INFO: 0 and 256 bytes; -EINVAL for an unsupported request.
  int (*device_info)(void *context, const uint8_t *request, uint32_t length, uint8_t out[256]);
  // NETWORK_INFO: 726 bytes.
  void (*network_info)(void *context, uint8_t out[726]);
  void (*refresh_keepalive)(void *context);
  // Sources of the GNSS status replies; each is queried on its own, so a
  // missing one only zeroes its own fields. 0 when the source answered.
  int (*board_gnss)(void *context, host_link_board_gnss *out);
  int (*refclock_quality)(void *context, reply_timing_refclock *out);
  int (*raw_gnss_quality)(void *context, reply_timing_reception *timing,
                          reply_gnss_raw_reception *reception);
  // Rover RTCM tap of the raw GNSS server: switch it for a session, read its
  // state, take queued bytes (-EAGAIN nothing queued, -EACCES another
  // session's tap).
  int (*rover_set_enabled)(void *context, int fd, bool enable);
  int (*rover_status)(void *context, int fd, bool *enabled, uint64_t *queued, uint64_t *dropped);
  int (*rover_read)(void *context, int fd, uint8_t *buffer, size_t capacity, size_t *length,
                    uint32_t *reads, uint64_t *dropped);

  // TIME_SET chain (clock seam): host correction onto the board's timeline,
  // hand the time to the board, chrony settling, confirmation, quality reset.
  int (*host_correction)(void *context, int64_t correction_us, int64_t *out_us);
  int (*schedule_host_utc)(void *context, int64_t utc_us, uint32_t timeout_ms);
  int (*wait_system_clock)(void *context);
  int (*confirm_time)(void *context, int64_t host_unix_us, int64_t correction_us,
                      uint64_t request_monotonic_us, bool write_rtc,
                      host_link_time_confirmation *out);
  void (*refclock_reset_quality)(void *context);

  // ---- Transports ---------------------------------------------------------
  // Runtime life: start (init, options, Sensor Board) → 0 or non-zero; stop.
  int (*runtime_start)(void *context, const agent_options *options);
  void (*runtime_stop)(void *context);
  // Sends a finished live exposure job's reply; negative when the write failed.
  int (*live_exposure_poll)(void *context, int fd);
  // Sends a finished source-recording request's late reply: 0 (also when
  // there was none), or negative when the write failed.
  int (*record_session_poll)(void *context, int fd);
  void (*live_exposure_disconnect)(void *context, int fd);
  // The session on `fd` is ending (still registered): uploads it began and
  // did not commit end with it.
  void (*updates_session_ended)(void *context, int fd);
  // One pass of the stream service for `fd`.
  void (*service_streams)(void *context, int fd);
  // HEARTBEAT on `fd`: 0 or -1.
  int (*send_heartbeat)(void *context, int fd);
  void (*stop_host_streams)(void *context, const char *reason);
  // While video streams: ms until its next send is due (0 when due now);
  // negative when video is not streaming.
  int64_t (*video_due_ms)(void *context);
  // Confirmed product (0 none, 2 R7I ...).
  int (*confirmed_product)(void *context);
  // Native camera-control queue of a USB session (all null: no queue).
  void *(*usb_control_create)(void *context);
  int (*usb_control_enqueue)(void *context, void *queue, int fd, const uint8_t *header,
                             const uint8_t *payload);
  bool (*usb_control_pending)(void *context, void *queue);
  int (*usb_control_poll)(void *context, void *queue, int fd);
  void (*usb_control_close)(void *context, void *queue);
  void (*usb_control_destroy)(void *context, void *queue);
};

// Every operation absent; clocks are the system clocks.
void host_link_services_init(host_link_services *services, void *context);

// The start of a transport loop: starts the runtime (when the record has
// one) and allocates the frame payload buffer (WIRE_MAX_PAYLOAD bytes). On
// failure the runtime is stopped again and the result is null.
std::unique_ptr<uint8_t[]> host_link_start_runtime(const host_link_services *s,
                                                   const agent_options *options);

// Clock and lock helpers over the record (null operations fall back).
uint64_t host_link_unix_us(const host_link_services *s);
uint64_t host_link_unix_ms(const host_link_services *s);
uint64_t host_link_monotonic_us(const host_link_services *s);
uint64_t host_link_monotonic_ms(const host_link_services *s);
void host_link_sleep_ms(const host_link_services *s, uint32_t ms);

// One whole frame on `fd` under its write lock: 0 or -1 with errno.
int host_link_send(const host_link_services *s, int fd, uint8_t type, uint32_t sequence,
                   const void *payload, uint32_t length);
// Forwards what the rover RTCM tap holds for `fd` as one ROVER_RTCM (152)
// event; a failure other than the peer going away disables the tap.
void host_link_forward_rover(const host_link_services *s, int fd);

// ERROR frame: code and "%.47s" text ("request failed" for null).
int host_link_send_error(const host_link_services *s, int fd, uint32_t sequence, uint16_t code,
                         const char *text);
