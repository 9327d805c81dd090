// Adapters from the agent's managers to the control server's sources.
#pragma once

#include "core/link/local_control_server.h"

#include <cstddef>
#include <cstdint>

struct sensor_board_uart_sdk;
struct orvex_gnss_raw_server;
struct orvex_gnss_refclock;
struct orvex_gnss_navigation;

// The Sensor Board status fields of "GNSS STATUS": -ENODEV without a link,
// else the status read's result.
int local_control_board_gnss_from_link(sensor_board_uart_sdk *link, local_control_board_gnss *out);

// "CAMERA EXPOSURE CAPS": whether the Sensor Board link's status reads online.
bool local_control_board_online(sensor_board_uart_sdk *link);

// A GNSS window of the raw GNSS server (observation or raw), built under the
// server's mutex into `out` (GNSS_WINDOW_MAX bytes); also the body of
// GNSS_OBSERVER_DATA (187). -ENODEV when the server is not running; else 0
// and the body length (0 when the raw ring is absent).
int gnss_window_from_raw_server(orvex_gnss_raw_server *server, bool raw, uint64_t cursor,
                                uint64_t revision, uint64_t now_ms, uint8_t *out, size_t *length);

// The raw GNSS server's reception quality; its query result.
int local_control_reception_from_server(orvex_gnss_raw_server *server, local_control_reception *out);
// The reference clock's quality; its query result (-ENODEV without one).
int local_control_pps_from_refclock(orvex_gnss_refclock *refclock, local_control_pps *out);
// The navigation store's snapshot with its names; the query result.
int local_control_navigation_from_store(orvex_gnss_navigation *store, uint64_t now_ms,
                                        local_control_navigation *out);
