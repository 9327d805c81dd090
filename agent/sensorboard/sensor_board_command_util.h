// Small helpers shared by the command, camera and firmware-transfer files of
// the link.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/mutex_lock.h"

struct sensor_board_uart_sdk;
struct sensor_board_manual_rows_slot;

// Sleeps on the monotonic clock, resuming after signals.
void sensor_board_sleep_ms(uint32_t ms);

// Outcome of a control-line write of `len` bytes that returned `rc` (errno
// set for -1): 0 when whole, -EIO when short, else the negative errno.
int sensor_board_write_result(long rc, size_t len);

// The link's manual-rows reply slot, created and attached to the control
// parser's "CMS1,"/"CMS2," route by `sensor_board_commands_attach`; null
// before that. With the state mutex held.
sensor_board_manual_rows_slot *sensor_board_manual_rows_slot_locked(sensor_board_uart_sdk *sdk);
