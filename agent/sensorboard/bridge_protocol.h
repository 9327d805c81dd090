// RTK bridge message codec. A message is a 20-byte little-endian header, up
// to 256 payload bytes and a CRC-32; on the line it is COBS-encoded and ended
// by one 0x00 byte, so a receiver can resynchronise on any zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/agent_wipe.h"

enum : uint8_t {
  ORVEX_BRIDGE_TYPE_HANDSHAKE = 1,
  ORVEX_BRIDGE_TYPE_REQUEST = 2,
  ORVEX_BRIDGE_TYPE_HANDSHAKE_REPLY = 129,
  ORVEX_BRIDGE_TYPE_REPLY = 130,
  ORVEX_BRIDGE_TYPE_GNSS_DATA = 131,
};

constexpr size_t ORVEX_BRIDGE_HEADER_SIZE = 20;
constexpr size_t ORVEX_BRIDGE_MAX_PAYLOAD = 256;
constexpr size_t ORVEX_BRIDGE_MAX_MESSAGE = ORVEX_BRIDGE_HEADER_SIZE + ORVEX_BRIDGE_MAX_PAYLOAD + 4;  // 280
// Largest encoded message: COBS codes plus the final 0x00.
constexpr size_t ORVEX_BRIDGE_MAX_ENCODED = 283;

// Codec results besides success.
enum : int {
  ORVEX_BRIDGE_ERR_ARG = -1,
  ORVEX_BRIDGE_ERR_SPACE = -2,
  ORVEX_BRIDGE_ERR_FRAMING = -3,
  ORVEX_BRIDGE_ERR_CRC = -4,
  ORVEX_BRIDGE_ERR_VERSION = -5,
};

// The header of a message before encoding (little-endian on the line):
// u8 version 0, u8 type, u16 0, u64 session id, u32 sequence, u16 payload
// length, u16 0; then the payload and a CRC-32 of everything before it.
struct orvex_bridge_frame {
  uint8_t version;
  uint8_t type;
  uint64_t session_id;
  uint32_t sequence;
  uint16_t length;
};

// A decoded message.
struct orvex_bridge_message {
  uint8_t type;
  uint64_t session_id;
  uint32_t sequence;
  uint16_t length;
  uint8_t payload[ORVEX_BRIDGE_MAX_PAYLOAD];
};

// CRC-32 IEEE (reflected 0xEDB88320, initial all ones, final complement).
uint32_t orvex_bridge_crc32(const void *data, size_t len);

// Bytes an encoder needs for a payload of `length` bytes (delimiter included).
size_t orvex_bridge_encoded_capacity(size_t length);

// Encodes one message followed by its 0x00 delimiter into `out`. Returns the
// number of bytes written, -1 for a null argument, a type that is not a
// bridge type, a zero session id or a payload above 256 bytes, -2 when
// `capacity` is below `orvex_bridge_encoded_capacity(length)`. The plain
// message is built in a local buffer that is wiped before returning.
int orvex_bridge_encode(uint8_t type, uint64_t session_id, uint32_t sequence, const void *payload,
                        size_t length, uint8_t *out, size_t capacity);

// Decodes 2..283 bytes ending with the 0x00 delimiter. 0 on success; -1 null
// argument; -3 bad framing or header; -5 version other than 0; -4 CRC
// mismatch. The decoded plain bytes are wiped before returning.
int orvex_bridge_decode(const uint8_t *in, size_t length, orvex_bridge_message *out);

// Plain COBS (no delimiter). Encode returns the encoded length or -2 when
// `cap` is too small; decode returns the decoded length or -3.
int orvex_cobs_encode(const uint8_t *in, size_t len, uint8_t *out, size_t cap);
int orvex_cobs_decode(const uint8_t *in, size_t len, uint8_t *out, size_t cap);
