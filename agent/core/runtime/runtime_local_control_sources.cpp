/*
 * Translates the state of the Sensor Board link and the GNSS components into the plain structures
 * and byte windows that their consumers read. The functions keep no state; each works on the
 * object it is given and copies out what it finds. Those returning int give 0 or a negative code
 * for a missing object, and pass on the error of a failed getter. The window builder is the one
 * that takes a lock itself, because it reads the server's arrays directly instead of through a
 * getter.
 */
#include "core/runtime/runtime_local_control_sources.h"

#include <cerrno>

#include <pthread.h>

#include "core/handlers/gnss_windows.h"
#include "sensorboard/gnss_navigation.h"
#include "sensorboard/gnss_raw_server.h"
#include "sensorboard/gnss_refclock.h"
#include "sensorboard/sensor_board_link.h"

int local_control_board_gnss_from_link(sensor_board_uart_sdk *link, local_control_board_gnss *out) {
  if (link == nullptr || out == nullptr) return -ENODEV;
  sensor_board_status st{};
  const int rc = sensor_board_uart_sdk_get_status(link, &st);
  // The output is written only after the status has been read, so on an error the caller's
  // structure keeps its old contents.
  if (rc != 0) return rc;
  *out = local_control_board_gnss{};
  out->frames = st.gnss_frames;
  out->bytes = st.gnss_bytes;
  out->last_sequence = st.gnss_last_sequence;
  out->gaps = st.gnss_sequence_gaps;
  out->uart_errors = st.gnss_uart_errors;
  out->fifo_overflows = st.gnss_fifo_overflows;
  out->crc_errors = st.gnss_crc_errors;
  out->queue_drops = st.gnss_queue_drops;
  out->time_source = st.time_source;
  out->second_label_us = st.second_label_us;
  out->pps_detected = st.pps_detected != 0;
  out->pps_valid = st.pps_valid != 0;
  out->external_synced = st.external_synced != 0;
  return 0;
}

// A missing link, a failed status read and an offline board all give false; a caller that needs
// the reason has to read the status itself.
bool local_control_board_online(sensor_board_uart_sdk *link) {
  if (link == nullptr) return false;
  sensor_board_status st{};
  return sensor_board_uart_sdk_get_status(link, &st) == 0 && st.online != 0;
}

int gnss_window_from_raw_server(orvex_gnss_raw_server *server, bool raw, uint64_t cursor,
                                uint64_t revision, uint64_t now_ms, uint8_t *out, size_t *length) {
  // The mutex may be locked only once mutex_ready is set, so these tests come before the lock. The
  // running flag is therefore read outside it.
  if (server == nullptr || out == nullptr || length == nullptr || !server->running ||
      !server->mutex_ready) {
    return -ENODEV;
  }
  // The builders get only a pointer and a count, not the array size. If the server's capacities
  // and the builders' ever differed, the build stops here instead of the window going wrong at run
  // time.
  static_assert(ORVEX_GNSS_OBS_ENTRIES == GNSS_OBS_CAPACITY);
  static_assert(ORVEX_GNSS_RAW_ENTRIES == GNSS_RAW_CAPACITY);
  // Held for the whole build, so entries, count and identity belong to the same moment and a new
  // entry can't shift them halfway through.
  pthread_mutex_lock(&server->mutex);
  if (raw) {
    // The raw ring is a separate pointer that may be null. That counts as success with length 0
    // and nothing written to out, not as an error, so callers must go by the length.
    const orvex_gnss_raw_ring *ring = server->raw;
    *length = ring == nullptr
                  ? 0
                  : gnss_build_raw_window(ring->entries, ring->count, ring->identity, cursor,
                                          revision, now_ms, out);
  } else {
    *length = gnss_build_observation_window(server->obs, server->obs_count, server->identity,
                                            cursor, revision, now_ms, out);
  }
  pthread_mutex_unlock(&server->mutex);
  return 0;
}

// The getter fills a local copy first, and the flags become bool by comparison with zero. The
// initialiser is positional: three raw-data values, the same three for sentences, then the two
// counters, in the order of the target's fields.
int local_control_reception_from_server(orvex_gnss_raw_server *server, local_control_reception *out) {
  if (server == nullptr || out == nullptr) return -ENODEV;
  orvex_gnss_raw_quality q{};
  const int rc = orvex_gnss_raw_server_get_quality(server, &q);
  if (rc != 0) return rc;
  *out = local_control_reception{q.raw_seen != 0,      q.raw_fresh != 0,      q.raw_age_ms,
                                 q.sentence_seen != 0, q.sentence_fresh != 0, q.sentence_age_ms,
                                 q.valid_sentences,    q.rejected_sentences};
  return 0;
}

// The current and largest offsets stay in nanoseconds, without scaling or rounding.
int local_control_pps_from_refclock(orvex_gnss_refclock *refclock, local_control_pps *out) {
  if (refclock == nullptr || out == nullptr) return -ENODEV;
  orvex_gnss_refclock_quality q{};
  const int rc = orvex_gnss_refclock_get_quality(refclock, &q);
  if (rc != 0) return rc;
  *out = local_control_pps{q.valid != 0,      q.current_offset_ns,   q.max_abs_offset_ns,
                           q.sample_count,    q.out_of_target_count, q.consecutive_out_of_target_count};
  return 0;
}

// The caller supplies the time, and the getter receives it together with the store. The source and
// solution codes are turned into names here, so readers of the result don't need the enumerations.
int local_control_navigation_from_store(orvex_gnss_navigation *store, uint64_t now_ms,
                                        local_control_navigation *out) {
  if (store == nullptr || out == nullptr) return -ENODEV;
  orvex_gnss_navigation_snapshot snap{};
  const int rc = orvex_gnss_navigation_get(store, now_ms, &snap);
  if (rc != 0) return rc;
  *out = local_control_navigation{snap.valid != 0,
                                  orvex_gnss_result_source_name(snap.solution.source),
                                  orvex_gnss_solution_name(snap.solution.solution),
                                  snap.revision,
                                  snap.received,
                                  snap.rejected};
  return 0;
}
