/*
 * Turns firmware-transfer requests into line bytes and reply frames back into progress records. A
 * request is first built as a plain frame with its CRC-32 and then escaped, so the CRC covers the
 * unescaped bytes and a receiver must unescape before checking it. The functions keep no state of
 * their own; the sequence counter belongs to the caller.
 */
#include "sensorboard/sensor_board_ota_codec.h"

#include <cerrno>
#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

// The counter is read and written without a lock, so calls on one counter must be serialised; the
// transfer does this with the firmware request mutex.
uint16_t sensor_board_ota_next_sequence(uint16_t *counter) {
  if (*counter == 0) *counter = 1;
  const uint16_t seq = *counter;
  *counter = seq == 0xFFFF ? 1 : static_cast<uint16_t>(seq + 1);
  return seq;
}

int sensor_board_ota_build_frame(uint8_t opcode, uint16_t sequence, const void *payload, size_t n,
                                 uint8_t *out, size_t cap) {
  if (!out || n > SENSOR_BOARD_OTA_MAX_PAYLOAD || (n > 0 && !payload)) return -EINVAL;
  const size_t len = SENSOR_BOARD_OTA_HEADER + n + 4;
  if (cap < len) return -EINVAL;
  std::memcpy(out, "ZOTA", 4);
  out[4] = 1;
  out[5] = opcode;
  orvex::le::store16(out + 6, sequence);
  orvex::le::store16(out + 8, static_cast<uint16_t>(n));
  if (n) std::memcpy(out + SENSOR_BOARD_OTA_HEADER, payload, n);
  // Computed last because it covers header and payload, including the length field. An 8-byte
  // begin payload gives 10 + 8 + 4 = 22 bytes.
  orvex::le::store32(out + SENSOR_BOARD_OTA_HEADER + n, orvex::crc32(out, SENSOR_BOARD_OTA_HEADER + n));
  return static_cast<int>(len);
}

// Escaping turns 0x7E into 7D 5E and 0x0A into 7D 2A, so between the delimiters neither a
// delimiter nor a line break can appear. If the buffer runs out, the part already written stays in
// it.
int sensor_board_ota_escape(const uint8_t *frame, size_t len, uint8_t *out, size_t cap) {
  if (!frame || !out) return -EINVAL;
  size_t o = 0;
  auto put = [&](uint8_t b) {
    if (o >= cap) return false;
    out[o++] = b;
    return true;
  };
  if (!put(0x7E)) return -EINVAL;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = frame[i];
    if (b == 0x0A || b == 0x0D || b == 0x7D || b == 0x7E) {
      if (!put(0x7D) || !put(static_cast<uint8_t>(b ^ 0x20))) return -EINVAL;
    } else if (!put(b)) {
      return -EINVAL;
    }
  }
  if (!put(0x7E)) return -EINVAL;
  return static_cast<int>(o);
}

int sensor_board_ota_encode(uint8_t opcode, uint16_t sequence, const void *payload, size_t n,
                            uint8_t *out, size_t cap) {
  uint8_t frame[SENSOR_BOARD_OTA_MAX_FRAME];
  int len = sensor_board_ota_build_frame(opcode, sequence, payload, n, frame, sizeof frame);
  if (len < 0) return len;
  return sensor_board_ota_escape(frame, static_cast<size_t>(len), out, cap);
}

void sensor_board_ota_size_payload(uint8_t out[8], uint32_t size, uint32_t image_crc) {
  orvex::le::store32(out, size);
  orvex::le::store32(out + 4, image_crc);
}

void sensor_board_ota_progress_decode(const uint8_t in[16], sensor_board_ota_progress *out) {
  out->error = orvex::le::load16(in);
  out->stage = orvex::le::load16(in + 2);
  out->done = orvex::le::load32(in + 4);
  out->total = orvex::le::load32(in + 8);
  out->detail = orvex::le::load32(in + 12);
}

void sensor_board_ota_progress_encode(const sensor_board_ota_progress *in, uint8_t out[16]) {
  orvex::le::store16(out, in->error);
  orvex::le::store16(out + 2, in->stage);
  orvex::le::store32(out + 4, in->done);
  orvex::le::store32(out + 8, in->total);
  orvex::le::store32(out + 12, in->detail);
}

int sensor_board_ota_parse_reply(const uint8_t *frame, size_t len, uint16_t *sequence,
                                 sensor_board_ota_progress *out) {
  if (!frame || len <= 13 || std::memcmp(frame, "ZOTA", 4) != 0) return -EPROTO;
  if (frame[4] != 1 || frame[5] != SENSOR_BOARD_OTA_REPLY) return -EPROTO;
  // The exact length must be settled before the CRC step, which reads up to byte 29.
  if (len != SENSOR_BOARD_OTA_REPLY_LEN || orvex::le::load16(frame + 8) != 16) return -EPROTO;
  // The CRC covers the 10 header and 16 payload bytes and sits right behind them. The outputs are
  // written only after it matches, and either may be null.
  if (orvex::crc32(frame, 26) != orvex::le::load32(frame + 26)) return -EBADMSG;
  if (sequence) *sequence = orvex::le::load16(frame + 6);
  if (out) sensor_board_ota_progress_decode(frame + 10, out);
  return 0;
}
