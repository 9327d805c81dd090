// The agent's host link services over its clocks and GNSS/Sensor Board
// managers.
#include "core/link/host_link_agent.h"

#include <cstring>

#include "core/link/host_link.h"
#include "core/link/transport.h"
#include "core/link/transport_functionfs.h"
#include "core/link/transport_stdio.h"
#include "core/runtime/agent_options.h"
#include "sensorboard/agent_time.h"
#include "sensorboard/gnss_raw_server.h"
#include "sensorboard/gnss_refclock.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "sensorboard/sensor_clock.h"
#include "services/network_info.h"

namespace {

// Recovers the record behind the context pointer that host_link_agent_services installs for every
// operation here. The cast is unchecked, so these functions may only be called with a
// host_link_agent_sources as their context. Pointers are read from the record on each call and
// nothing is cached.
host_link_agent_sources *state(void *c) { return static_cast<host_link_agent_sources *>(c); }

uint64_t agent_start(void *c) { return state(c)->start_us; }
uint64_t device_unix_us(void *) { return unix_us(); }
uint64_t agent_monotonic_us(void *) { return monotonic_us(); }

bool board_present(void *c) { return state(c)->board != nullptr; }

// The link's status snapshot, or -ENODEV without a link.
int board_snapshot(void *c, sensor_board_status *st) {
  // The pointer is tested on each call, so an absent board is reported when the operation runs,
  // not when the services are filled.
  sensor_board_uart_sdk *board = state(c)->board;
  if (board == nullptr) return -ENODEV;
  return sensor_board_uart_sdk_get_status(board, st);
}

// Reads into a zeroed local snapshot first and converts afterwards, so `out` stays untouched when
// the board is absent or the read fails. Only a negative code counts as failure.
int board_status(void *c, host_link_board_status *out) {
  sensor_board_status st{};
  const int rc = board_snapshot(c, &st);
  if (rc < 0) return rc;
  out->online = st.online != 0;
  out->time_valid = st.time_valid != 0;
  out->time_source = st.time_source;
  out->second_label_us = st.second_label_us;
  out->firmware_version = st.firmware_version;
  return 0;
}

// A second view of the same snapshot that board_status reads, with the same rule that `out` is
// written only after a successful read. Each call takes its own snapshot, so values from the two
// functions may belong to different moments.
int board_gnss(void *c, host_link_board_gnss *out) {
  sensor_board_status st{};
  const int rc = board_snapshot(c, &st);
  if (rc < 0) return rc;
  out->online = st.online != 0;
  out->external_synced = st.external_synced != 0;
  out->nmea_fresh = st.nmea_fresh != 0;
  out->pps_detected = st.pps_detected != 0;
  out->pps_valid = st.pps_valid != 0;
  out->nmea_age_us = st.nmea_age_us;
  out->second_label_us = st.second_label_us;
  out->pps_qualifier = st.pps_qualifier;
  out->gnss_uart_errors = st.gnss_uart_errors;
  out->gnss_fifo_overflows = st.gnss_fifo_overflows;
  return 0;
}

int rover_set_enabled(void *c, int fd, bool enable) {
  return orvex_gnss_raw_server_usb_set_enabled(state(c)->raw, fd, enable);
}

int rover_status(void *c, int fd, bool *enabled, uint64_t *queued, uint64_t *dropped) {
  // Starts at zero so that `enabled` has a defined value, false, even if the call below fails
  // without writing its flag.
  uint8_t on = 0;
  const int rc = orvex_gnss_raw_server_usb_get_status(state(c)->raw, fd, &on, queued, dropped);
  *enabled = on != 0;
  return rc;
}

int rover_read(void *c, int fd, uint8_t *buffer, size_t capacity, size_t *length, uint32_t *reads,
               uint64_t *dropped) {
  // With the GNSS services off the server exists but never started: there is
  // nothing to forward, which is not a failure of the session.
  if (state(c)->raw == nullptr || !state(c)->raw->running) return -EAGAIN;
  return orvex_gnss_raw_server_usb_read(state(c)->raw, fd, buffer, capacity, length, reads,
                                        dropped);
}

// Answers -ENODEV without a reference clock and passes a negative code through, leaving `out`
// untouched in both cases. The reply is filled by position, so the order of the values has to
// follow the field order of reply_timing_refclock.
int refclock_quality(void *c, reply_timing_refclock *out) {
  if (state(c)->refclock == nullptr) return -ENODEV;
  orvex_gnss_refclock_quality q{};
  const int rc = orvex_gnss_refclock_get_quality(state(c)->refclock, &q);
  if (rc < 0) return rc;
  *out = {q.valid != 0,   q.current_offset_ns,   q.max_abs_offset_ns,
          q.sample_count, q.out_of_target_count, q.consecutive_out_of_target_count};
  return 0;
}

// Has no result to report through, so a missing reference clock makes the reset a silent no-op,
// unlike refclock_quality, which answers -ENODEV.
void refclock_reset(void *c) {
  if (state(c)->refclock != nullptr) orvex_gnss_refclock_reset_quality(state(c)->refclock);
}

// Splits one quality reading into two replies, so the timing and reception halves describe the
// same moment. Neither is written on failure. Both are filled by position: a field added to or
// moved in either reply type must be matched in the lists here.
int raw_quality(void *c, reply_timing_reception *timing, reply_gnss_raw_reception *reception) {
  if (state(c)->raw == nullptr) return -ENODEV;
  orvex_gnss_raw_quality q{};
  const int rc = orvex_gnss_raw_server_get_quality(state(c)->raw, &q);
  if (rc < 0) return rc;
  *timing = {q.status_parsed != 0,
             q.fix != 0,
             q.dop_valid != 0,
             q.position_valid != 0,
             q.status_age_ms,
             q.pdop,
             q.hdop,
             q.vdop,
             q.satellites,
             q.fix_quality,
             q.fix_mode,
             q.status_updates,
             q.latitude_e7,
             q.longitude_e7,
             q.altitude_mm,
             q.geoid_mm,
             q.utc_ms};
  *reception = {q.raw_seen != 0,       q.raw_fresh != 0,  q.sentence_seen != 0,
                q.sentence_fresh != 0, q.raw_age_ms,      q.sentence_age_ms,
                q.raw_bytes,           q.valid_sentences, q.rejected_sentences};
  return 0;
}

void network_info(void *, uint8_t out[726]) { fill_network_info_payload(out); }

int host_correction(void *, int64_t correction_us, int64_t *out_us) {
  return orvex_sensor_clock_host_correction(correction_us, out_us);
}

int schedule_host_utc(void *c, int64_t utc_us, uint32_t timeout_ms) {
  // Refused here because the call below is made on the board itself; the time-out is handed on
  // unchanged.
  if (state(c)->board == nullptr) return -ENODEV;
  return sensor_board_uart_sdk_schedule_host_utc(state(c)->board, utc_us, timeout_ms);
}

int wait_system_clock(void *) { return agent_wait_system_clock_from_refclock(); }

// Bridges two result types. The fields are copied whatever the return code is, so the caller gets
// the details, including `error`, along with a failing code.
int confirm_time(void *, int64_t host_unix_us, int64_t correction_us, uint64_t request_mono_us,
                 bool write_rtc, host_link_time_confirmation *out) {
  // Zeroed so that the unconditional copies below never read indeterminate values.
  agent_time_confirmation c{};
  const int rc = agent_confirm_sensor_board_time(host_unix_us, correction_us, request_mono_us,
                                                 write_rtc ? 1 : 0, &c);
  out->host_unix_us = c.host_unix_us;
  out->clock_us = c.clock_us;
  out->correction_us = c.correction_us;
  out->confirmed = c.confirmed;
  out->error = c.error;
  // The size is that of the destination, so the source array must be at least as large; the whole
  // array is copied, not just the text up to its terminator.
  std::memcpy(out->rtc_path, c.rtc_path, sizeof out->rtc_path);
  return rc;
}

}  // namespace

// Installs the full set of operations even when some sources are null; most of those operations
// then answer for the absence when called. `sources` itself must not be null, as it is
// dereferenced below.
void host_link_agent_services(host_link_services *s, host_link_agent_sources *sources) {
  // Comes before the assignments so that initialisation cannot undo them.
  host_link_services_init(s, sources);
  s->unix_us = device_unix_us;
  s->monotonic_us = agent_monotonic_us;
  s->agent_start_us = agent_start;
  s->board_link_present = board_present;
  s->board_status = board_status;
  s->board_gnss = board_gnss;
  s->rover_set_enabled = rover_set_enabled;
  s->rover_status = rover_status;
  s->rover_read = rover_read;
  s->refclock_quality = refclock_quality;
  s->refclock_reset_quality = refclock_reset;
  s->raw_gnss_quality = raw_quality;
  s->network_info = network_info;
  s->host_correction = host_correction;
  s->schedule_host_utc = schedule_host_utc;
  s->wait_system_clock = wait_system_clock;
  s->confirm_time = confirm_time;
  // Zero stands for "not recorded". The time is stored in the caller's record, where agent_start
  // reads it, so filling services again from the same record keeps the first value.
  if (sources->start_us == 0) sources->start_us = monotonic_us();
}
