// Camera-control transactions with the Sensor Board on the control line:
// live rows (v3), control v4 (rows and gain: context, live set, idle query
// and idle set) and the source cadence (query, compare-and-set).
//
// Every transaction only ever tries the link's command mutex (and, for v4 and
// cadence, its state mutex), retrying every 1 ms until its deadline, so it
// never blocks behind a firmware transfer beyond its own time-out. The
// caller's guard is called before every step: 0 continues, a negative value
// aborts with that value, a positive value aborts with -ECANCELED. The board
// state seen at the start (acknowledgement counter, firmware version, the
// four descriptor receive counters) must hold until the reply is checked.
//
// A set whose line was (partly) written and whose outcome stayed unknown
// leaves the board in an unknown state: the family is then refused with -EIO
// for the rest of the link object's life (see the functions for each rule).
// A set the board answered with a non-zero status (a definite refusal, such
// as a stale generation) changed nothing and poisons nothing.
//
// All functions return 0 or a negative errno.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensorboard/sensor_board_camera_codec.h"

struct sensor_board_uart_sdk;

using sensor_board_guard = int (*)(void *user);

// The transactions' state of a link (reply slots, id counters, poisoned
// flags, confirmed cadence) is created by its first transaction, which also
// registers the reply-line routes; the link's destroy releases it.
void sensor_board_camera_control_release(sensor_board_uart_sdk *sdk);

// ---------------------------------------------------------------- live rows v3

// The link runs, the board is online with a fresh heartbeat and all four
// descriptors known (else -ENODATA), and every descriptor is a version-3
// RAW12 5120x3072 camera at 2000 mFPS (else -EOPNOTSUPP).
int sensor_board_uart_sdk_live_rows_supported(sensor_board_uart_sdk *sdk);
// Time-outs 1..2000 ms. Need acquisition running and no board error flags.
int sensor_board_uart_sdk_live_rows_context(sensor_board_uart_sdk *sdk, uint32_t timeout_ms,
                                            sensor_board_guard guard, void *user,
                                            sensor_board_live_rows_context *out);
// A failure after any byte of the set line was written poisons v3, unless
// the board answered it with a refusal (a non-zero status).
int sensor_board_uart_sdk_live_rows_set(sensor_board_uart_sdk *sdk, uint32_t generation, unsigned camera,
                                        uint32_t expected_rows, uint32_t rows, uint32_t timeout_ms,
                                        sensor_board_guard guard, void *user, sensor_board_live_rows_reply *out);

// ------------------------------------------------------------------ control v4

// -EBUSY when the state mutex is held elsewhere; else as for v3 with
// version-4 descriptors.
int sensor_board_uart_sdk_control_v4_supported(sensor_board_uart_sdk *sdk);
// Context and live set need acquisition running, idle query and set need it
// stopped (else -ECANCELED). Time-outs 1..2000 ms (live set in cadence form
// up to 2500 ms). A failure after any byte was written poisons v4 and the
// cadence, except a query whose reply had already arrived.
int sensor_board_uart_sdk_control_v4_context(sensor_board_uart_sdk *sdk, uint32_t timeout_ms,
                                             sensor_board_guard guard, void *user,
                                             sensor_board_control_v4_context *out);
int sensor_board_uart_sdk_control_v4_live_set(sensor_board_uart_sdk *sdk, uint32_t generation, unsigned camera,
                                              uint32_t expected_rows, uint32_t rows, uint32_t expected_gain,
                                              uint32_t gain, uint32_t timeout_ms, sensor_board_guard guard,
                                              void *user, sensor_board_control_v4_reply *out);
// The live set, allowed only while a confirmed cadence of 1500 or 2000 mFPS
// still holds (see sensor_board_uart_sdk_control_v4_cadence_supported).
int sensor_board_uart_sdk_control_v4_live_set_cadence(sensor_board_uart_sdk *sdk, uint32_t generation,
                                                      unsigned camera, uint32_t expected_rows, uint32_t rows,
                                                      uint32_t expected_gain, uint32_t gain,
                                                      uint32_t timeout_ms, sensor_board_guard guard, void *user,
                                                      sensor_board_control_v4_reply *out);
int sensor_board_uart_sdk_control_v4_idle_query(sensor_board_uart_sdk *sdk, unsigned camera, uint32_t timeout_ms,
                                                sensor_board_guard guard, void *user,
                                                sensor_board_control_v4_idle_reply *out);
int sensor_board_uart_sdk_control_v4_idle_set(sensor_board_uart_sdk *sdk, unsigned camera, uint32_t rows,
                                              uint32_t gain, uint32_t timeout_ms, sensor_board_guard guard,
                                              void *user, sensor_board_control_v4_idle_reply *out);

// --------------------------------------------------------------------- cadence

// Query and compare-and-set of the board's frame cadence. `expected_running`
// is the acquisition state the caller relies on. Time-outs 1..2000 ms.
// -ESTALE when the board's rate is not `from_mfps` (the set line is then not
// written), -EOVERFLOW when its epoch cannot advance. A line written without
// its matching reply decoded poisons both the cadence and v4.
int sensor_board_uart_sdk_cadence_query(sensor_board_uart_sdk *sdk, bool expected_running, uint32_t timeout_ms,
                                        sensor_board_guard guard, void *user, sensor_board_cadence_reply *out);
int sensor_board_uart_sdk_cadence_set(sensor_board_uart_sdk *sdk, bool expected_running, uint32_t from_mfps,
                                      uint32_t to_mfps, uint32_t timeout_ms, sensor_board_guard guard, void *user,
                                      sensor_board_cadence_reply *out);
// -EBUSY when the state mutex is held elsewhere; else the readiness test:
// a confirmed cadence taken while acquiring at 1500 or 2000 mFPS
// (-EOPNOTSUPP otherwise) whose snapshot of the link still holds
// (-ECANCELED otherwise; -ENODATA / -EOPNOTSUPP from the v4 support test).
int sensor_board_uart_sdk_control_v4_cadence_supported(sensor_board_uart_sdk *sdk);

// Reply-line handler of "CRF1," / "CAF1," lines (raw length, carriage return
// kept): only 62-character lines are considered.
void sensor_board_cadence_reply_line(sensor_board_uart_sdk *sdk, const char *line, size_t len);
// Caller holds the state mutex.
int sensor_board_cadence_control_ready_locked(sensor_board_uart_sdk *sdk);

// Poisoned flags, for status reports and tests.
bool sensor_board_camera_control_v3_poisoned(sensor_board_uart_sdk *sdk);
bool sensor_board_camera_control_v4_poisoned(sensor_board_uart_sdk *sdk);
bool sensor_board_camera_control_cadence_poisoned(sensor_board_uart_sdk *sdk);
