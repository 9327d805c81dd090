// Reads the reference clock's view of the Sensor Board status from the link.
#pragma once

#include "sensorboard/gnss_refclock.h"

int orvex_refclock_read_link(sensor_board_uart_sdk *link, orvex_refclock_board *out);
