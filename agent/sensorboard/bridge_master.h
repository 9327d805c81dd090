// The agent's side of the RTK bridge: one request at a time, each numbered
// one above the last acknowledged reply, matched on session, sequence and op.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensorboard/bridge_protocol.h"
#include "sensorboard/bridge_service.h"

enum : uint8_t {
  ORVEX_BRIDGE_OP_POLL_OUTPUT = 0,
  ORVEX_BRIDGE_OP_CORS_STATUS = 1,
  ORVEX_BRIDGE_OP_CORS_CONFIG = 2,
  ORVEX_BRIDGE_OP_CORS_PUBLIC = 3,
  ORVEX_BRIDGE_OP_INFO = 4,
  ORVEX_BRIDGE_OP_POLL_SECOND = 5,
  ORVEX_BRIDGE_OP_POSITIONING = 6,
  // Not an op on the wire: the handshake is pending.
  ORVEX_BRIDGE_OP_HANDSHAKE = 0xFF,
};

// Result codes of an accepted reply.
enum : uint32_t {
  ORVEX_BRIDGE_RESULT_HANDSHAKE = 0,
  ORVEX_BRIDGE_RESULT_NO_OUTPUT = 1,
  ORVEX_BRIDGE_RESULT_OUTPUT = 2,
  ORVEX_BRIDGE_RESULT_CORS_STATUS = 3,
  ORVEX_BRIDGE_RESULT_OUTPUT_GAP = 4,
  ORVEX_BRIDGE_RESULT_CONFIG_ACCEPTED = 5,
  ORVEX_BRIDGE_RESULT_CONFIG_REFUSED = 6,
  ORVEX_BRIDGE_RESULT_CORS_PUBLIC = 7,
  ORVEX_BRIDGE_RESULT_INFO = 8,
  ORVEX_BRIDGE_RESULT_SECOND_OUTPUT = 9,
  ORVEX_BRIDGE_RESULT_INFO_ABSENT = 10,
  ORVEX_BRIDGE_RESULT_SECOND_GAP = 11,
  ORVEX_BRIDGE_RESULT_POSITIONING_ACCEPTED = 12,
  ORVEX_BRIDGE_RESULT_POSITIONING_REFUSED = 13,
};

enum : uint8_t {
  ORVEX_BRIDGE_CAP_INFO = 1u << 2,
  ORVEX_BRIDGE_CAP_SECOND_OUTPUT = 1u << 3,
  ORVEX_BRIDGE_CAP_POSITIONING = 1u << 4,
};

constexpr size_t ORVEX_BRIDGE_MAX_REPLY_DATA = 244;

struct orvex_bridge_positioning {
  uint8_t enable;
  uint8_t allow_position;
  uint32_t sequence;    // the new positioning sequence, non-zero
  uint32_t generation;  // the correction-service generation the host expects
};

struct orvex_bridge_result {
  uint32_t code;
  uint32_t reply_sequence;
  uint32_t value;     // generation (5, 6) or positioning sequence (12, 13)
  uint32_t lost;      // lost-byte count (4, 11)
  uint32_t copied;    // the reply's own u32 at payload offset 8
  uint16_t data_length;
  uint8_t info_index;
  uint8_t data[ORVEX_BRIDGE_MAX_REPLY_DATA];
  orvex_cors_status status;
  orvex_cors_public public_view;
};

struct orvex_bridge_master {
  uint64_t session_id;
  uint32_t last_sequence;      // last acknowledged
  uint32_t expected_sequence;  // of the pending request
  uint32_t config_generation;  // of the config being sent (op 2)
  uint32_t positioning_sequence;
  uint16_t max_reply;
  uint8_t pending_op;
  uint8_t pending_index;
  uint8_t capabilities;
  uint8_t connected;
  uint8_t pending;
  uint8_t pending_enable;
  uint8_t request[ORVEX_BRIDGE_MAX_ENCODED];
  size_t request_length;
};

// Clears the master, encodes the handshake and marks it pending. False for a
// null master or a zero session id.
bool orvex_bridge_master_init(orvex_bridge_master *master, uint64_t session_id);
// Wipes the whole master (the encoded request may hold a password).
void orvex_bridge_master_clear(orvex_bridge_master *master);

// Prepares a request (ops other than 4 and 6). 0 or: -EINVAL bad arguments,
// -ENOTCONN before the handshake, -EBUSY while a request is pending,
// -EOPNOTSUPP missing capability, -EOVERFLOW when the sequence space is used up.
int orvex_bridge_master_request(orvex_bridge_master *master, uint8_t op, uint16_t max_reply,
                                const orvex_cors_config *config);
int orvex_bridge_master_request_info(orvex_bridge_master *master, uint8_t index);
int orvex_bridge_master_request_positioning(orvex_bridge_master *master,
                                            const orvex_bridge_positioning *positioning);

// Offers one decoded message as the reply to the pending request. True when
// accepted: the result is filled, the master is connected and idle again.
bool orvex_bridge_master_reply(orvex_bridge_master *master, const orvex_bridge_message *reply,
                               orvex_bridge_result *result);
