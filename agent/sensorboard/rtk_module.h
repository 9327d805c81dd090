// The agent's side of the RTK GNSS module behind the Sensor Board. One worker
// thread keeps a bridge session to the module while the time-sync port is in
// RTK mode (2): it polls the module's GNSS output, positioning record and
// correction-service status, applies the saved correction-service settings
// whenever the module does not hold them, and confirms every positioning
// change. The host requests reach it through the snapshot and the calls
// below; the time-sync port request changes the mode through set_mode.
//
// Lock order: the module mutex before the Sensor Board link's command mutex
// (taken inside every bridge exchange) and before the raw sink's own lock.
// The correction-service password is never kept here, logged or returned:
// every buffer that held it is wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensorboard/bridge_service.h"

struct sensor_board_uart_sdk;
struct orvex_rtk_module;

inline constexpr size_t ORVEX_RTK_PATH_MAX = 4095;
inline constexpr uint32_t ORVEX_RTK_RETRY_MIN_MS = 1000;
inline constexpr uint32_t ORVEX_RTK_RETRY_MAX_MS = 30000;
inline constexpr uint32_t ORVEX_RTK_AGE_UNKNOWN = 0xFFFFFFFFu;

// What orvex_rtk_module_get copies, corrected for staleness.
struct orvex_rtk_snapshot {
  uint8_t connected;
  uint8_t status_held;
  uint8_t positioning_valid;
  uint8_t config_saved;
  int32_t last_error;
  uint32_t mode;
  uint32_t reply_age_ms;   // all ones when never or too old to count
  uint32_t status_age_ms;
  uint32_t applied_generation;
  uint64_t output_bytes;
  uint64_t second_output_bytes;
  uint64_t lost_bytes;
  uint8_t positioning[32];  // info record 5
  uint8_t version_held[2];
  uint8_t version[2][16];   // info records 1 and 2
  orvex_cors_status status;
  // The public part of the saved settings (no password).
  uint32_t saved_generation;
  uint16_t port;
  uint32_t ipv4;
  uint8_t enabled;
  uint8_t password_set;
  char mountpoint[ORVEX_CORS_TEXT];
  char user[ORVEX_CORS_TEXT];
};

// Receives the module's raw data: source 0 reset marker (flags bit 1),
// source 1 or 2 gap marker (flags bit 0, value = lost bytes), source 2 the
// second output's bytes.
using orvex_rtk_raw_sink = void (*)(void *context, uint8_t source, const void *bytes, size_t length,
                                    uint32_t flags, uint64_t value);

// -EINVAL for null arguments or a directory that is not absolute or too long;
// -ENOMEM; the thread error. Creates the directory (0700) and loads the
// saved settings; failures there become the last error.
int orvex_rtk_module_create(sensor_board_uart_sdk *link, const char *directory, orvex_rtk_module **out);
void orvex_rtk_module_destroy(orvex_rtk_module *module);
void orvex_rtk_module_set_raw_sink(orvex_rtk_module *module, orvex_rtk_raw_sink sink, void *context);
int orvex_rtk_module_get(orvex_rtk_module *module, orvex_rtk_snapshot *out);
// Time-sync port mode 0..2 (2 = RTK): moves the board and the module there.
int orvex_rtk_module_set_mode(orvex_rtk_module *module, uint32_t mode);
// The start-up choice from the saved mode and the board's boot status.
int orvex_rtk_module_startup_mode(orvex_rtk_module *module, uint32_t saved_mode, uint32_t timeout_ms,
                                  uint32_t *out_mode);
// Saves new settings; the worker applies them.
int orvex_rtk_module_configure(orvex_rtk_module *module, const orvex_cors_config *settings);
// Switches positioning; -1 for a consent or generation mismatch.
int orvex_rtk_module_positioning(orvex_rtk_module *module, uint8_t enable, uint8_t allow, uint32_t generation);
