/*
 * Reads a fresh status from the Sensor Board link on each call and reduces it to what the control
 * server reports, keeping nothing between calls.
 */
#include "core/local_control_sources.h"

#include <cerrno>

#include "sensorboard/sensor_board_uart.h"

int local_control_board_gnss_from_link(sensor_board_uart_sdk *link, local_control_board_gnss *out) {
  if (link == nullptr || out == nullptr) return -ENODEV;
  sensor_board_status st{};
  const int rc = sensor_board_uart_sdk_get_status(link, &st);
  // On failure the caller's record is left untouched; on success it is cleared first, so a field
  // not assigned below holds its default.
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

bool local_control_board_online(sensor_board_uart_sdk *link) {
  if (link == nullptr) return false;
  sensor_board_status st{};
  // A failed read counts as offline, the same as a missing link.
  return sensor_board_uart_sdk_get_status(link, &st) == 0 && st.online != 0;
}
