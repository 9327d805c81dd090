// Firmware-transfer frames of the Sensor Board's control line ("ZOTA"): the
// request encoder with its line escaping, the reply decoder and the sequence
// counter. Pure functions shared by the transfer and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Progress record carried by every reply (16 bytes, little-endian).
struct sensor_board_ota_progress {
  uint16_t error;   // 0 none, 1 protocol, 2 state, 3 CRC, 4 invalid image, 5 flash, 6 boot mode
  uint16_t stage;   // 2 or lower: serial transfer; above 2: flash programming
  uint32_t done;    // bytes done in the current stage
  uint32_t total;   // bytes of the current stage
  uint32_t detail;  // error detail
};

enum : uint8_t {
  SENSOR_BOARD_OTA_BEGIN = 1,
  SENSOR_BOARD_OTA_DATA = 2,
  SENSOR_BOARD_OTA_COMMIT = 3,
  SENSOR_BOARD_OTA_ABORT = 4,
  SENSOR_BOARD_OTA_REPLY = 0x81,
};

enum : size_t {
  SENSOR_BOARD_OTA_HEADER = 10,
  SENSOR_BOARD_OTA_MAX_PAYLOAD = 1028,
  SENSOR_BOARD_OTA_MAX_CHUNK = 1024,
  SENSOR_BOARD_OTA_MAX_FRAME = SENSOR_BOARD_OTA_HEADER + SENSOR_BOARD_OTA_MAX_PAYLOAD + 4,  // 1042
  // Two delimiters and every byte escaped at worst.
  SENSOR_BOARD_OTA_MAX_WIRE = 2 + 2 * SENSOR_BOARD_OTA_MAX_FRAME,
  SENSOR_BOARD_OTA_REPLY_LEN = 30,
};

constexpr uint32_t SENSOR_BOARD_OTA_MAX_IMAGE = 0x7F0000u;

// Takes the counter's current value and advances it; after 0xFFFF comes 1,
// never 0. A zero counter is treated as 1.
uint16_t sensor_board_ota_next_sequence(uint16_t *counter);

// Builds the unescaped frame: header, payload, CRC-32. Returns its length,
// -EINVAL for a payload above 1028 bytes, a missing payload or a short buffer.
int sensor_board_ota_build_frame(uint8_t opcode, uint16_t sequence, const void *payload, size_t n,
                                 uint8_t *out, size_t cap);

// Wraps a frame for the line: '~', the bytes with 0x0A, 0x0D, 0x7D and 0x7E
// escaped as 0x7D, byte ^ 0x20, then '~'. Returns the wire length or -EINVAL.
int sensor_board_ota_escape(const uint8_t *frame, size_t len, uint8_t *out, size_t cap);

// Build and escape in one step (cap >= SENSOR_BOARD_OTA_MAX_WIRE always fits).
int sensor_board_ota_encode(uint8_t opcode, uint16_t sequence, const void *payload, size_t n,
                            uint8_t *out, size_t cap);

// Payload builders: begin/commit {u32 size, u32 image CRC}; data {u32 offset, chunk}.
void sensor_board_ota_size_payload(uint8_t out[8], uint32_t size, uint32_t image_crc);

void sensor_board_ota_progress_decode(const uint8_t in[16], sensor_board_ota_progress *out);
void sensor_board_ota_progress_encode(const sensor_board_ota_progress *in, uint8_t out[16]);

// Checks an unescaped reply frame exactly as the line parser must: more than
// 13 bytes, "ZOTA", version 1, opcode 0x81, 30 bytes with payload length 16 and
// a matching CRC-32. 0 with the sequence and record, else -EPROTO / -EBADMSG.
int sensor_board_ota_parse_reply(const uint8_t *frame, size_t len, uint16_t *sequence,
                                 sensor_board_ota_progress *out);
