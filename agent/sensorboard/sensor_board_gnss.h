// The dedicated GNSS line, the GPRMC sender and the RTK bridge transactions
// of the Sensor Board link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensorboard/bridge_master.h"
#include "sensorboard/sensor_board_link.h"

// Plugs the GNSS line framer, the GPRMC sender and the RTK bridge (its
// control-line route and its state) into a link. Called once after create.
int sensor_board_gnss_attach(sensor_board_uart_sdk *sdk);

// GNSS line framer (the GNSS reader thread only).
void sensor_board_feed_gnss_uart(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len);
// Cuts GNSS bytes into chunks of at most 21 bytes and queues them.
void sensor_board_queue_gnss_bytes(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len, uint8_t flags);

// GPRMC sender.
int sensor_board_uart_sdk_send_gprmc_now(sensor_board_uart_sdk *sdk);
int send_gprmc_at_utc_second(sensor_board_uart_sdk *sdk, int64_t utc_second);
void sensor_board_gprmc_thread_main(sensor_board_uart_sdk *sdk);
// The sentence for one UTC second (with "$", checksum and CRLF) into `out`;
// its length, or -EOVERFLOW when the body would be 160 characters or more.
int sensor_board_gprmc_format(int64_t utc_second, const char *latitude, char lat_hemisphere, const char *longitude,
                              char lon_hemisphere, char *out, size_t capacity);
uint64_t sensor_board_gprmc_aligned_monotonic_target(uint64_t realtime_ns_in_second, uint64_t monotonic_ns,
                                                     int32_t offset_ms);
bool sensor_board_gprmc_clock_step_detected(uint64_t realtime0, uint64_t monotonic0, uint64_t realtime1,
                                            uint64_t monotonic1, uint64_t tolerance_ns);

// RTK bridge transactions (each holds the link's command mutex throughout).
int sensor_board_uart_sdk_bridge_connect(sensor_board_uart_sdk *sdk, uint32_t timeout_ms);
int sensor_board_uart_sdk_bridge_disconnect(sensor_board_uart_sdk *sdk, uint32_t timeout_ms);
int sensor_board_uart_sdk_bridge_exchange(sensor_board_uart_sdk *sdk, uint8_t op, uint8_t index,
                                          const orvex_cors_config *config, orvex_bridge_result *result,
                                          uint32_t timeout_ms);
int sensor_board_uart_sdk_bridge_set_positioning(sensor_board_uart_sdk *sdk, const orvex_bridge_positioning *positioning,
                                                 orvex_bridge_result *result, uint32_t timeout_ms);
int sensor_board_uart_sdk_bridge_retry(sensor_board_uart_sdk *sdk, orvex_bridge_result *result, uint32_t timeout_ms);
// Control-line delivery of "BRR,..." and "BRD" lines.
void sensor_board_bridge_line(sensor_board_uart_sdk *sdk, const char *line, size_t len);

// Diagnostics of the bridge's reply slot.
struct sensor_board_bridge_counters {
  uint64_t transactions;
  uint64_t failures;
  uint64_t candidates;  // replies offered to waiting transactions
  uint64_t rejected;    // offered but not accepted
  uint64_t raw_exchanges;
};
int sensor_board_bridge_get_counters(sensor_board_uart_sdk *sdk, sensor_board_bridge_counters *out);
// True while the bridge session is up (handshake done).
bool sensor_board_bridge_connected(sensor_board_uart_sdk *sdk);
