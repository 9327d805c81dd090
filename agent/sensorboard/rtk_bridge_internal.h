// The RTK bridge's state inside the Sensor Board link (sdk->bridge_state):
// the master and the reply slot shared by the transaction, the control-line
// reader and the GNSS-line reader. Guarded by the link's bridge_mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "sensorboard/bridge_master.h"
#include "sensorboard/sensor_board_link_internal.h"

struct rtk_bridge_state {
  orvex_bridge_master master;
  // Reply slot.
  uint8_t waiting;
  uint8_t waiting_raw;
  uint8_t waiting_disconnect;
  uint64_t waiting_session;
  uint32_t waiting_sequence;
  uint8_t waiting_op;
  uint8_t reply_ready;
  uint8_t reply_is_brd;
  orvex_bridge_message reply;
  uint32_t candidates;
  uint32_t mismatched;
  uint32_t invalid;
  // Raw exchanges on the GNSS line.
  pthread_mutex_t gnss_tx_mutex;
  uint64_t last_raw_ms;
  // Failure log rate limit.
  uint64_t last_failure_log_ms;
  uint32_t suppressed;
  // Totals.
  uint64_t transactions;
  uint64_t failures;
  uint64_t total_candidates;
  uint64_t total_rejected;
  uint64_t raw_exchanges;
};

// A decoded type-130 message read on the GNSS line, offered to a waiting raw
// exchange (session, sequence and op must match what it sent).
void sensor_board_bridge_raw_reply(sensor_board_uart_sdk *sdk, const orvex_bridge_message *msg);
