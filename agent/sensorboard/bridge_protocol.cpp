/*
 * Turns bridge messages into delimited line bytes and back. Encoding builds the plain header,
 * payload and CRC in a local buffer, then stuffs it with COBS so that the closing zero is the only
 * one on the line. Decoding undoes the stuffing first and checks the header and CRC before the
 * caller's message is written. Neither direction keeps state between calls, so finding the
 * delimiters in a byte stream is left to the caller.
 */
#include "sensorboard/bridge_protocol.h"

#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

uint32_t orvex_bridge_crc32(const void *data, size_t len) { return orvex::crc32(data, len); }

size_t orvex_bridge_encoded_capacity(size_t length) {
  // The plain message is length + 24 bytes. COBS adds one byte plus one per full 254, and the
  // delimiter adds another. Dividing by 2 and then 127 is the division by 254: a 256-byte payload
  // gives 256 + 26 + 140 / 127 = 283.
  return length + 26 + ((length + 24) / 2) / 127;
}

int orvex_cobs_encode(const uint8_t *in, size_t len, uint8_t *out, size_t cap) {
  if (!out || (!in && len)) return ORVEX_BRIDGE_ERR_ARG;
  size_t o = 0;
  // Position of the current block's code byte, which is reserved first and filled in when the
  // block ends. For example 11 00 22 becomes 02 11 02 22, and empty input becomes the single byte
  // 01.
  size_t code_pos = 0;
  uint8_t code = 1;
  if (cap < 1) return ORVEX_BRIDGE_ERR_SPACE;
  o = 1;  // room for the first code byte
  for (size_t i = 0; i < len; ++i) {
    if (in[i] == 0) {
      out[code_pos] = code;
      if (o >= cap) return ORVEX_BRIDGE_ERR_SPACE;
      code_pos = o++;
      code = 1;
      continue;
    }
    if (o >= cap) return ORVEX_BRIDGE_ERR_SPACE;
    out[o++] = in[i];
    if (++code == 0xFF) {
      // A full block of 254 bytes carries no implied zero; a new block
      // starts, which also gives a full last block its final code byte.
      out[code_pos] = code;
      if (o >= cap) return ORVEX_BRIDGE_ERR_SPACE;
      code_pos = o++;
      code = 1;
    }
  }
  out[code_pos] = code;
  return static_cast<int>(o);
}

int orvex_cobs_decode(const uint8_t *in, size_t len, uint8_t *out, size_t cap) {
  if (!in || !out) return ORVEX_BRIDGE_ERR_ARG;
  size_t i = 0, o = 0;
  while (i < len) {
    uint8_t code = in[i++];
    if (code == 0) return ORVEX_BRIDGE_ERR_FRAMING;
    size_t n = static_cast<size_t>(code) - 1;
    // Checked before the copy loop, which reads n bytes without looking at len again.
    if (i + n > len) return ORVEX_BRIDGE_ERR_FRAMING;  // block runs past the end
    for (size_t k = 0; k < n; ++k) {
      if (in[i] == 0) return ORVEX_BRIDGE_ERR_FRAMING;  // zero inside a block
      if (o >= cap) return ORVEX_BRIDGE_ERR_FRAMING;
      out[o++] = in[i++];
    }
    // A block stands for its bytes plus a zero, except after a full 0xFF block or at the end of
    // the input. So 02 11 02 22 gives back 11 00 22 with no trailing zero.
    if (code != 0xFF && i < len) {
      if (o >= cap) return ORVEX_BRIDGE_ERR_FRAMING;
      out[o++] = 0;
    }
  }
  return static_cast<int>(o);
}

static bool bridge_type_known(uint8_t type) {
  return type == ORVEX_BRIDGE_TYPE_HANDSHAKE || type == ORVEX_BRIDGE_TYPE_REQUEST ||
         type == ORVEX_BRIDGE_TYPE_HANDSHAKE_REPLY || type == ORVEX_BRIDGE_TYPE_REPLY ||
         type == ORVEX_BRIDGE_TYPE_GNSS_DATA;
}

int orvex_bridge_encode(uint8_t type, uint64_t session_id, uint32_t sequence, const void *payload,
                        size_t length, uint8_t *out, size_t capacity) {
  if (!out || !bridge_type_known(type) || session_id == 0 || length > ORVEX_BRIDGE_MAX_PAYLOAD ||
      (!payload && length))
    return ORVEX_BRIDGE_ERR_ARG;
  if (capacity < orvex_bridge_encoded_capacity(length)) return ORVEX_BRIDGE_ERR_SPACE;
  uint8_t msg[ORVEX_BRIDGE_MAX_MESSAGE];
  // Clears the two reserved u16 fields at 2 and 18, which the decoder requires to be zero.
  std::memset(msg, 0, ORVEX_BRIDGE_HEADER_SIZE);
  msg[0] = 0;
  msg[1] = type;
  orvex::le::store64(msg + 4, session_id);
  orvex::le::store32(msg + 12, sequence);
  orvex::le::store16(msg + 16, static_cast<uint16_t>(length));
  if (length) std::memcpy(msg + ORVEX_BRIDGE_HEADER_SIZE, payload, length);
  const size_t n = ORVEX_BRIDGE_HEADER_SIZE + length;
  orvex::le::store32(msg + n, orvex_bridge_crc32(msg, n));
  // One byte of capacity is held back for the delimiter written below.
  int enc = orvex_cobs_encode(msg, n + 4, out, capacity - 1);
  agent_wipe(msg, sizeof msg);
  if (enc < 0) return ORVEX_BRIDGE_ERR_SPACE;
  out[enc] = 0;
  return enc + 1;
}

int orvex_bridge_decode(const uint8_t *in, size_t length, orvex_bridge_message *out) {
  if (!in || !out) return ORVEX_BRIDGE_ERR_ARG;
  if (length < 2 || length > ORVEX_BRIDGE_MAX_ENCODED || in[length - 1] != 0)
    return ORVEX_BRIDGE_ERR_FRAMING;
  uint8_t msg[ORVEX_BRIDGE_MAX_MESSAGE];
  int rc = orvex_cobs_decode(in, length - 1, msg, sizeof msg);
  int result = 0;
  if (rc < 0) {
    result = ORVEX_BRIDGE_ERR_FRAMING;
  } else if (rc < 24) {
    // The header and CRC alone take 24 bytes; anything shorter would leave the field reads below
    // without data.
    result = ORVEX_BRIDGE_ERR_FRAMING;
  } else if (msg[0] != 0) {
    result = ORVEX_BRIDGE_ERR_VERSION;
  } else {
    const size_t n = static_cast<size_t>(rc);
    const uint8_t type = msg[1];
    const uint16_t plen = orvex::le::load16(msg + 16);
    const uint64_t session = orvex::le::load64(msg + 4);
    // The length field must account for the exact decoded size before the CRC is located from the
    // end: a 4-byte payload needs n = 28.
    if (orvex::le::load16(msg + 2) != 0 || orvex::le::load16(msg + 18) != 0 || !bridge_type_known(type) ||
        plen > ORVEX_BRIDGE_MAX_PAYLOAD || n != ORVEX_BRIDGE_HEADER_SIZE + plen + 4 || session == 0) {
      result = ORVEX_BRIDGE_ERR_FRAMING;
    } else if (orvex::le::load32(msg + n - 4) != orvex_bridge_crc32(msg, n - 4)) {
      result = ORVEX_BRIDGE_ERR_CRC;
    } else {
      out->type = type;
      out->session_id = session;
      out->sequence = orvex::le::load32(msg + 12);
      out->length = plen;
      std::memcpy(out->payload, msg + ORVEX_BRIDGE_HEADER_SIZE, plen);
    }
  }
  agent_wipe(msg, sizeof msg);
  return result;
}
