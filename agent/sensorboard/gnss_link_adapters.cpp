// The raw GNSS server and the reference clock read the Sensor Board link
// through these adapters.
#include <cerrno>
#include <cstring>

#include "sensorboard/gnss_raw_server.h"
#include "sensorboard/gnss_refclock.h"
#include "sensorboard/gnss_refclock_link.h"
#include "sensorboard/sensor_board_link.h"

namespace {

// Adapts the link's GNSS read to the reader signature the raw server expects; `context` must be
// the link pointer given at start. Nonzero results pass through unchanged, because the server loop
// tells a timeout from a shutdown by their value.
int read_link_chunk(void *context, orvex_gnss_chunk *out, int timeout_ms) {
  sensor_board_gnss_chunk c;
  const int rc = sensor_board_uart_sdk_read_gnss(static_cast<sensor_board_uart_sdk *>(context), &c,
                                                 static_cast<uint32_t>(timeout_ms));
  if (rc) return rc;
  out->sequence = c.sequence;
  out->flags = c.flags;
  // A chunk holds at most 21 data bytes, so a larger reported length is cut to that.
  out->length = c.length > 21 ? 21 : c.length;
  std::memcpy(out->data, c.data, sizeof out->data);
  return 0;
}

}  // namespace

int orvex_gnss_raw_server_start(orvex_gnss_raw_server *server, sensor_board_uart_sdk *link, const char *path) {
  if (!server || !link) return -EINVAL;
  if (server->running) return 0;
  const int rc = orvex_gnss_raw_server_start_with_reader(server, read_link_chunk, link, path);
  // Set after a successful start, because starting clears `link`. A call while running returns
  // earlier and keeps the first link.
  if (rc == 0) server->link = link;
  return rc;
}

// Copies one status reading field by field; on any error `out` is left untouched.
int orvex_refclock_read_link(sensor_board_uart_sdk *link, orvex_refclock_board *out) {
  if (!link || !out) return -EINVAL;
  sensor_board_status s;
  const int rc = sensor_board_uart_sdk_get_status(link, &s);
  if (rc) return rc;
  out->online = s.online;
  out->time_valid = s.time_valid;
  out->time_source = s.time_source;
  out->firmware_version = s.firmware_version;
  out->heartbeat_realtime_ns = s.heartbeat_realtime_ns;
  out->heartbeat_count = s.heartbeat_count;
  out->second_label_us = s.second_label_us;
  return 0;
}
