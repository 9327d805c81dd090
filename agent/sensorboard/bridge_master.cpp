/*
 * Runs the asking half of a one-at-a-time exchange: a request function encodes a message into the
 * master's buffer and marks it pending, and an accepted reply frees the master for the next.
 * Nothing is sent here; the caller transmits the buffer and passes decoded messages to
 * orvex_bridge_master_reply. Init must come first, and its handshake reply has to be accepted
 * before a request can be prepared, as that reply supplies the capabilities some ops depend on.
 * Details stored with a request, such as its generation or index, are what the reply is later
 * checked against.
 */
#include "sensorboard/bridge_master.h"

#include <cerrno>
#include <cstring>

#include "orvex/common/le.hpp"
#include "sensorboard/bridge_info.h"

namespace le = orvex::le;

// Null is ignored. Init runs this first so that no sequence, capability or pending flag of an
// earlier session carries over.
void orvex_bridge_master_clear(orvex_bridge_master *master) {
  if (master) agent_wipe(master, sizeof *master);
}

bool orvex_bridge_master_init(orvex_bridge_master *master, uint64_t session_id) {
  if (!master || session_id == 0) return false;
  orvex_bridge_master_clear(master);
  master->session_id = session_id;
  // The handshake uses sequence 0. Its 4-byte payload makes a plain message of 20 + 4 + 4 = 28
  // bytes, 30 once encoded.
  int n = orvex_bridge_encode(ORVEX_BRIDGE_TYPE_HANDSHAKE, session_id, 0, "BRC2", 4, master->request,
                              sizeof master->request);
  if (n < 0) return false;
  master->request_length = static_cast<size_t>(n);
  master->pending_op = ORVEX_BRIDGE_OP_HANDSHAKE;
  master->expected_sequence = 0;
  master->pending = 1;
  return true;
}

// Builds and stores one request message; `data` is wiped by the caller.
static int master_store(orvex_bridge_master *m, uint8_t op, uint16_t max_reply, const uint8_t *data,
                        size_t data_len) {
  // Callers must keep data_len to 248 or less, which is what the 256-byte payload leaves after the
  // 8-byte request header. The longest data, a 205-byte config, makes 213.
  uint8_t payload[ORVEX_BRIDGE_MAX_PAYLOAD];
  const uint32_t sequence = m->last_sequence + 1;
  payload[0] = op;
  payload[1] = 1;
  le::store16(payload + 2, max_reply);
  // Tells the other side which reply was last accepted: with last_sequence 7, the message is
  // numbered 8 and this field holds 7.
  le::store32(payload + 4, m->last_sequence);
  if (data_len) std::memcpy(payload + 8, data, data_len);
  int n = orvex_bridge_encode(ORVEX_BRIDGE_TYPE_REQUEST, m->session_id, sequence, payload, 8 + data_len,
                              m->request, sizeof m->request);
  agent_wipe(payload, sizeof payload);
  // The fields describing the pending request change only after encoding succeeds, so a failure
  // leaves the master idle. last_sequence moves on an accepted reply, so the number is not used up
  // either.
  if (n < 0) return -EINVAL;
  m->request_length = static_cast<size_t>(n);
  m->expected_sequence = sequence;
  m->max_reply = max_reply;
  m->pending_op = op;
  m->pending = 1;
  return 0;
}

// Gate run by the three request functions before they look at their own arguments. The order
// decides which error wins: while the handshake is still pending the answer is -ENOTCONN, not
// -EBUSY.
static int master_ready(const orvex_bridge_master *m) {
  if (!m) return -EINVAL;
  if (!m->connected) return -ENOTCONN;
  if (m->pending) return -EBUSY;
  if (m->last_sequence >= 0xFFFFFFFEu) return -EOVERFLOW;  // next would be all ones
  return 0;
}

int orvex_bridge_master_request(orvex_bridge_master *m, uint8_t op, uint16_t max_reply,
                                const orvex_cors_config *config) {
  int rc = master_ready(m);
  if (rc) return rc;
  // Info and positioning need extra pending state and have their own functions. The bound of 6
  // also shuts out the internal handshake value 0xFF.
  if (op > 6 || op == ORVEX_BRIDGE_OP_INFO || op == ORVEX_BRIDGE_OP_POSITIONING ||
      max_reply > ORVEX_BRIDGE_MAX_REPLY_DATA)
    return -EINVAL;
  if (op != ORVEX_BRIDGE_OP_CORS_CONFIG && config) return -EINVAL;
  switch (op) {
    case ORVEX_BRIDGE_OP_CORS_STATUS:
      // accept_reply refuses data longer than max_reply, so a limit of 95 would make the 96-byte
      // status record impossible to accept.
      if (max_reply < ORVEX_CORS_STATUS_SIZE) return -EINVAL;
      break;
    case ORVEX_BRIDGE_OP_CORS_PUBLIC:
      if (max_reply < ORVEX_CORS_PUBLIC_SIZE) return -EINVAL;
      break;
    case ORVEX_BRIDGE_OP_CORS_CONFIG:
      if (!config || max_reply < 4) return -EINVAL;
      break;
    case ORVEX_BRIDGE_OP_POLL_SECOND:
      if (!(m->capabilities & ORVEX_BRIDGE_CAP_SECOND_OUTPUT)) return -EOPNOTSUPP;
      if (max_reply < 4) return -EINVAL;
      break;
    default:
      break;
  }
  if (op != ORVEX_BRIDGE_OP_CORS_CONFIG) return master_store(m, op, max_reply, nullptr, 0);
  // Holds the password in wire form, so both ways out below wipe it.
  uint8_t wire[ORVEX_CORS_WIRE_MAX];
  size_t len = 0;
  if (!orvex_cors_encode_config(config, wire, sizeof wire, &len)) {
    agent_wipe(wire, sizeof wire);
    return -EINVAL;
  }
  rc = master_store(m, op, max_reply, wire, len);
  agent_wipe(wire, sizeof wire);
  if (rc == 0) m->config_generation = config->generation;
  return rc;
}

int orvex_bridge_master_request_info(orvex_bridge_master *m, uint8_t index) {
  int rc = master_ready(m);
  if (rc) return rc;
  if (!(m->capabilities & ORVEX_BRIDGE_CAP_INFO)) return -EOPNOTSUPP;
  // The record's size doubles as the reply limit; a size of 0 marks an index that cannot be
  // requested.
  const size_t size = orvex_bridge_info_size(index);
  if (size == 0) return -EINVAL;
  uint8_t data[4];
  le::store32(data, index);
  rc = master_store(m, ORVEX_BRIDGE_OP_INFO, static_cast<uint16_t>(size), data, 4);
  if (rc == 0) m->pending_index = index;
  return rc;
}

int orvex_bridge_master_request_positioning(orvex_bridge_master *m, const orvex_bridge_positioning *p) {
  int rc = master_ready(m);
  if (rc) return rc;
  if (!p || p->sequence == 0 || p->enable > 1 || p->allow_position > 1) return -EINVAL;
  if (!(m->capabilities & ORVEX_BRIDGE_CAP_POSITIONING)) return -EOPNOTSUPP;
  uint8_t data[12];
  data[0] = 1;
  data[1] = p->enable;
  data[2] = p->allow_position;
  data[3] = 0;
  le::store32(data + 4, p->sequence);
  le::store32(data + 8, p->generation);
  rc = master_store(m, ORVEX_BRIDGE_OP_POSITIONING, 32, data, sizeof data);
  if (rc == 0) {
    // Kept to judge the reply: an acceptance must repeat this sequence and report a state that
    // fits the requested enable.
    m->positioning_sequence = p->sequence;
    m->pending_enable = p->enable;
  }
  return rc;
}

static bool accept_handshake(orvex_bridge_master *m, const orvex_bridge_message *r,
                             orvex_bridge_result *res) {
  if (r->type != ORVEX_BRIDGE_TYPE_HANDSHAKE_REPLY || r->sequence != 0 || r->length != 8) return false;
  const uint8_t *p = r->payload;
  const uint8_t caps = p[6];
  // Both low capability bits are required and bits 5 to 7 must be clear: 0x07 passes and offers
  // info, 0x05 fails for lack of bit 1, and 0x23 fails because 35 is not below 32.
  if (std::memcmp(p, "BRC2", 4) != 0 || p[4] != 1 || p[5] != 96 || p[7] != 0 || (caps & 3u) != 3u ||
      caps >= 32)
    return false;
  m->capabilities = caps;
  std::memset(res, 0, sizeof *res);
  res->code = ORVEX_BRIDGE_RESULT_HANDSHAKE;
  res->value = caps;
  return true;
}

// Classifies a type-130 reply to the pending request; false when not accepted.
static bool accept_reply(orvex_bridge_master *m, const orvex_bridge_message *r, orvex_bridge_result *res) {
  // The payload opens with a 12-byte header: op, status, kind, a zero byte, the sequence again and
  // the u32 kept as copied. The sequence must match here and in the payload, so a late reply to an
  // earlier request is not taken for this one.
  if (r->type != ORVEX_BRIDGE_TYPE_REPLY || r->length < 12 || r->sequence != m->expected_sequence) return false;
  const uint8_t *p = r->payload;
  const uint8_t op = p[0], status = p[1], kind = p[2];
  if (op != m->pending_op || p[3] != 0 || le::load32(p + 4) != m->expected_sequence) return false;
  const uint8_t *data = p + 12;
  const size_t len = r->length - 12u;
  // At most 256 - 12 = 244 bytes can remain, exactly the size of out.data, so the copy at the end
  // fits.
  if (len > m->max_reply) return false;
  // Built locally so that the caller's result stays untouched unless the reply is accepted.
  orvex_bridge_result out;
  std::memset(&out, 0, sizeof out);
  out.copied = le::load32(p + 8);
  bool ok = false;
  switch (op) {
    case ORVEX_BRIDGE_OP_POLL_OUTPUT:
    case ORVEX_BRIDGE_OP_POLL_SECOND: {
      const bool second = op == ORVEX_BRIDGE_OP_POLL_SECOND;
      if (status != 0) break;
      // Kind tells the poll outcomes apart: 0 without data is no output, 1 is output bytes, and 3
      // is a gap whose four data bytes give the loss. A gap of zero bytes is refused.
      if (kind == 0 && len == 0) {
        out.code = ORVEX_BRIDGE_RESULT_NO_OUTPUT;
        ok = true;
      } else if (kind == 1 && len > 0) {
        out.code = second ? ORVEX_BRIDGE_RESULT_SECOND_OUTPUT : ORVEX_BRIDGE_RESULT_OUTPUT;
        ok = true;
      } else if (kind == 3 && len == 4 && le::load32(data) != 0) {
        out.code = second ? ORVEX_BRIDGE_RESULT_SECOND_GAP : ORVEX_BRIDGE_RESULT_OUTPUT_GAP;
        out.lost = le::load32(data);
        ok = true;
      }
      break;
    }
    case ORVEX_BRIDGE_OP_CORS_STATUS:
      if (status == 0 && kind == 2 && orvex_cors_decode_status(data, len, &out.status)) {
        out.code = ORVEX_BRIDGE_RESULT_CORS_STATUS;
        ok = true;
      }
      break;
    case ORVEX_BRIDGE_OP_CORS_CONFIG:
      if (kind == 4 && len == 4) {
        const uint32_t gen = le::load32(data);
        // An acceptance must name the generation sent, while a refusal may name another, which is
        // passed on in value. If 7 was sent, status 0 with 6 is not accepted as a reply, but
        // status 1 with 6 is a refusal.
        if (status == 0 && gen == m->config_generation) {
          out.code = ORVEX_BRIDGE_RESULT_CONFIG_ACCEPTED;
          out.value = gen;
          ok = true;
        } else if (status == 1) {
          out.code = ORVEX_BRIDGE_RESULT_CONFIG_REFUSED;
          out.value = gen;
          ok = true;
        }
      }
      break;
    case ORVEX_BRIDGE_OP_CORS_PUBLIC:
      if (status == 0 && kind == 5 && orvex_cors_decode_public(data, len, &out.public_view)) {
        out.code = ORVEX_BRIDGE_RESULT_CORS_PUBLIC;
        ok = true;
      }
      break;
    case ORVEX_BRIDGE_OP_INFO:
      if (kind == 6 && status == 0 && orvex_bridge_info_valid(m->pending_index, data, len)) {
        out.code = ORVEX_BRIDGE_RESULT_INFO;
        ok = true;
      } else if (kind == 6 && status == 2 && len == 0) {
        out.code = ORVEX_BRIDGE_RESULT_INFO_ABSENT;
        ok = true;
      }
      out.info_index = m->pending_index;
      break;
    case ORVEX_BRIDGE_OP_POSITIONING:
      if (kind == 7 && status <= 1 && orvex_bridge_info_valid(5, data, len)) {
        if (status == 1) {
          out.code = ORVEX_BRIDGE_RESULT_POSITIONING_REFUSED;
          ok = true;
        } else {
          const uint8_t state = data[ORVEX_POSITIONING_STATE];
          const bool flag_enable = (data[ORVEX_POSITIONING_FLAGS] & 4u) != 0;
          // The record has to show the requested outcome: the same sequence, and either state 1
          // with flag 4 set after an enable or state 3 with it clear after a disable.
          if (le::load32(data + ORVEX_POSITIONING_SEQUENCE) == m->positioning_sequence &&
              data[ORVEX_POSITIONING_BYTE7] == 0 && state == (m->pending_enable ? 1 : 3) &&
              flag_enable == (m->pending_enable != 0)) {
            out.code = ORVEX_BRIDGE_RESULT_POSITIONING_ACCEPTED;
            ok = true;
          }
        }
        out.value = m->positioning_sequence;
        out.info_index = 5;
      }
      break;
    default:
      break;
  }
  if (ok) {
    out.reply_sequence = r->sequence;
    out.data_length = static_cast<uint16_t>(len);
    std::memcpy(out.data, data, len);
    std::memcpy(res, &out, sizeof out);
  }
  agent_wipe(&out, sizeof out);
  return ok;
}

bool orvex_bridge_master_reply(orvex_bridge_master *m, const orvex_bridge_message *reply,
                               orvex_bridge_result *result) {
  // A false return leaves the request pending and its bytes in place, so the caller can go on to
  // offer the next message.
  if (!m || !reply || !result || !m->pending || reply->session_id != m->session_id) return false;
  const bool ok = m->pending_op == ORVEX_BRIDGE_OP_HANDSHAKE ? accept_handshake(m, reply, result)
                                                             : accept_reply(m, reply, result);
  if (!ok) return false;
  // The handshake reply has sequence 0, so the first request after it is numbered 1.
  m->last_sequence = reply->sequence;
  m->connected = 1;
  m->pending = 0;
  agent_wipe(m->request, sizeof m->request);
  m->request_length = 0;
  return true;
}
