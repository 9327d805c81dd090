// Adapters from the agent's managers to the control server's sources.
#pragma once

#include "core/local_control_server.h"

struct sensor_board_uart_sdk;

// The Sensor Board status fields of "GNSS STATUS": -ENODEV without a link,
// else the status read's result.
int local_control_board_gnss_from_link(sensor_board_uart_sdk *link, local_control_board_gnss *out);

// "CAMERA EXPOSURE CAPS": whether the Sensor Board link's status reads online.
bool local_control_board_online(sensor_board_uart_sdk *link);
