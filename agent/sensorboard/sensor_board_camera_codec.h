// Text codecs of the Sensor Board's camera-control exchanges on the control
// line: live rows (v3), control v4 (rows and gain, live and idle) and the
// source cadence. Every line carries a CRC-32 suffix: the body, ",", eight
// upper-case hexadecimal digits of the CRC-32 of the body (and a line feed on
// requests). Pure functions: no link, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- live rows v3

struct sensor_board_live_rows_context {
  uint32_t id;
  uint32_t generation;
  uint16_t rows[4];
  uint8_t active_mask;  // bit n: camera n reported
};

struct sensor_board_live_rows_reply {
  uint32_t id;
  uint32_t generation;
  uint32_t mark_a;
  uint32_t mark_b;
  uint32_t mark_c;
  uint16_t rows;
  uint8_t camera;
  uint8_t status;
};

enum : size_t {
  SENSOR_BOARD_LIVE_QUERY_LEN = 23,    // "CLQ3,%08X" + suffix
  SENSOR_BOARD_LIVE_SET_LEN = 44,      // "CLE3,%08X,%08X,%X,%04X,%04X" + suffix
  SENSOR_BOARD_LIVE_CONTEXT_LEN = 53,  // "CLR3," reply without line end
  SENSOR_BOARD_LIVE_REPLY_LEN = 68,    // "CLS3," reply without line end
};

// CRC-32 (reflected 0xEDB88320, initial all ones, final inversion) of a body.
uint32_t sensor_board_live_crc32(const void *data, size_t len);

// Request lines. Return the line length (line feed included; a NUL follows),
// -EINVAL for a null buffer, a zero id or generation, a camera above 3 or rows
// outside 3..4096, -ENOSPC when the buffer cannot hold the line and its NUL.
int sensor_board_live_query_command(char *buf, size_t size, uint32_t id);
int sensor_board_live_set_command(char *buf, size_t size, uint32_t id, uint32_t generation,
                                  unsigned camera, uint32_t expected_rows, uint32_t rows);

// Reply lines without line feed or carriage return. 0, -EINVAL for a null
// line or output, -EPROTO for a wrong length, prefix, separator, field or
// range, -EBADMSG for a bad CRC digit or a CRC mismatch.
int sensor_board_live_context_parse(const char *line, size_t len, sensor_board_live_rows_context *out);
int sensor_board_live_reply_parse(const char *line, size_t len, sensor_board_live_rows_reply *out);

// Status of a camera reply (0..9) to 0 or a negative errno; -EPROTO above 9.
int sensor_board_live_status_errno(unsigned status);

// ------------------------------------------------------------------ control v4

struct sensor_board_control_v4_context {
  uint32_t id;
  uint32_t generation;
  uint16_t rows[4];
  uint16_t gain[4];
  uint8_t active_mask;
};

struct sensor_board_control_v4_reply {
  uint32_t id;
  uint32_t generation;
  uint32_t mark_a;
  uint32_t mark_b;
  uint32_t mark_c;
  uint16_t rows;
  uint16_t gain;
  uint8_t camera;
  uint8_t status;
};

struct sensor_board_control_v4_idle_reply {
  uint32_t id;
  uint16_t rows;
  uint16_t gain;
  uint16_t frame_length;
  uint16_t line_length;
  uint8_t camera;
  uint8_t status;
};

enum : size_t {
  SENSOR_BOARD_V4_QUERY_LEN = 23,    // "CLQ4,%08X" + suffix
  SENSOR_BOARD_V4_LIVE_LEN = 54,     // "CLE4,..." + suffix
  SENSOR_BOARD_V4_IDLE_LEN = 35,     // "CMQ4,..." / "CME4,..." + suffix
  SENSOR_BOARD_V4_CONTEXT_LEN = 73,  // "CLR4," reply
  SENSOR_BOARD_V4_REPLY_LEN = 73,    // "CLS4," reply
  SENSOR_BOARD_V4_IDLE_REPLY_LEN = 47,  // "CMS4," reply
};

// Rows 3..4096 and gain 16..900 in 1/16 units for every v4 value.
constexpr uint32_t SENSOR_BOARD_ROWS_MIN = 3, SENSOR_BOARD_ROWS_MAX = 4096;
constexpr uint32_t SENSOR_BOARD_GAIN_MIN = 16, SENSOR_BOARD_GAIN_MAX = 900;
// Frame and line length the board reports for an accepted idle exchange.
constexpr uint16_t SENSOR_BOARD_V4_FRAME_LENGTH = 4128, SENSOR_BOARD_V4_LINE_LENGTH = 7800;

// Request lines: length, -EINVAL for bad arguments, -ENOSPC for a buffer of
// the line's length or less. The idle query sends rows and gain 0 whatever
// is passed; the idle set needs valid rows and gain.
int sensor_board_control_query_command(char *buf, size_t size, uint32_t id);
int sensor_board_control_live_command(char *buf, size_t size, uint32_t id, uint32_t generation,
                                      unsigned camera, uint32_t expected_rows, uint32_t rows,
                                      uint32_t expected_gain, uint32_t gain);
int sensor_board_control_idle_command(char *buf, size_t size, uint32_t id, unsigned camera, bool set,
                                      uint32_t rows, uint32_t gain);

// Replies without line end: 0, -EINVAL, -EPROTO or -EBADMSG as for v3.
int sensor_board_control_context_parse(const char *line, size_t len,
                                       sensor_board_control_v4_context *out);
int sensor_board_control_live_parse(const char *line, size_t len, sensor_board_control_v4_reply *out);
int sensor_board_control_idle_parse(const char *line, size_t len,
                                    sensor_board_control_v4_idle_reply *out);

// --------------------------------------------------------------------- cadence

struct sensor_board_cadence_reply {
  uint32_t id;
  uint32_t epoch;
  uint32_t switch_mark;
  uint32_t period_cycles;
  uint16_t rate_mfps;
  uint8_t status;
  uint8_t flag;
  uint8_t state;
  uint8_t kind;  // 'R' (query reply) or 'A' (set reply)
};

enum : size_t {
  SENSOR_BOARD_CADENCE_QUERY_LEN = 23,  // "CQF1,%08X" + suffix
  SENSOR_BOARD_CADENCE_SET_LEN = 37,    // "CSF1,%08X,%08X,%04X" + suffix
  SENSOR_BOARD_CADENCE_REPLY_LEN = 62,  // "CRF1," / "CAF1," without line feed
};

bool sensor_board_cadence_rate_valid(uint32_t rate_mfps);  // 1000, 1500, 2000

uint32_t cadence_crc32(const void *data, size_t len);
// 23 or -1 (null buffer, id 0, buffer of 23 bytes or less).
int cadence_encode_query(char *buf, size_t size, uint32_t id);
// 37 or -1 (id 0, epoch 0 or 0xFFFFFFFF, bad rate, buffer of 37 bytes or less).
int cadence_encode_set(char *buf, size_t size, uint32_t id, uint32_t epoch, uint32_t rate_mfps);
// A reply line including its line feed (`len` must be 63) of the given kind
// ('R' or 'A') and transaction id: 0 and `out` filled, or -1.
int cadence_decode_reply(const char *line, size_t len, char kind, uint32_t id,
                         sensor_board_cadence_reply *out);

// First cadence id of a link: 4 bytes of the system random source (without
// blocking), (random & 0x7FFFFFFF) + 1. 0, or -EIO / the source's negative
// errno when 4 bytes cannot be had.
int sensor_board_cadence_seed_id(uint32_t *out);
