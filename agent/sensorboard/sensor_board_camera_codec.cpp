/*
 * Builds the request lines for the Sensor Board's camera exchanges and turns its reply lines into
 * structs. A request has its arguments checked, then passes through one shared formatter that
 * fixes its length and appends the CRC. A reply passes one shared framing and CRC check before its
 * fixed-position fields are read into locals, range-checked and copied out, so a failed parse
 * leaves the caller's struct as it was. No state is kept between calls: the v3 and v4 parsers
 * leave matching the id to the caller, while the cadence decoder is given the expected id and
 * compares it itself.
 */
#include "sensorboard/sensor_board_camera_codec.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "orvex/common/crc.hpp"
#include "base/agent_text.h"
#include "sensorboard/sensor_board_codec.h"

namespace {

// Fixed-width upper-case hexadecimal field.
bool field(const char *p, size_t width, uint32_t *out) {
  return agent_text_hex_field32(p, width, out, agent_hex_case::upper);
}

bool rows_ok(uint32_t rows) {
  return rows >= SENSOR_BOARD_ROWS_MIN && rows <= SENSOR_BOARD_ROWS_MAX;
}
bool gain_ok(uint32_t gain) {
  return gain >= SENSOR_BOARD_GAIN_MIN && gain <= SENSOR_BOARD_GAIN_MAX;
}

// Formats `body` with its CRC suffix and line feed into buf. The buffer must
// hold the line and a NUL.
template <typename... Args>
int format_line(char *buf, size_t size, size_t expect, const char *fmt, Args... args) {
  if (!buf) return -EINVAL;
  // Equal is too small as well, because the NUL needs one more byte: a 23-character query needs a
  // buffer of at least 24.
  if (size <= expect) return -ENOSPC;
  constexpr size_t kSuffix = 10;  // ",XXXXXXXX\n"
  int n = std::snprintf(buf, size, fmt, args...);
  // Catches a format that disagrees with its length constant, or a value too wide for its field.
  // "CLQ3,%08X" gives 13 characters, and 13 + 10 matches the expected 23.
  if (n < 0 || static_cast<size_t>(n) + kSuffix != expect) return -EINVAL;
  uint32_t crc = orvex::crc32(buf, static_cast<size_t>(n));
  // At least 11 bytes remain here, since size is greater than n + 10, so the suffix and its NUL
  // are not cut short.
  std::snprintf(buf + n, size - static_cast<size_t>(n), ",%08X\n", crc);
  return static_cast<int>(expect);
}

// The checks every reply goes through: exact length, prefix, separators at
// the given positions, and the CRC suffix (',' nine characters before the end,
// then eight upper-case hex digits of the CRC of everything before that
// comma).
int check_reply(const char *line, size_t len, size_t expect, const char *prefix,
                std::initializer_list<size_t> separators) {
  // Must come first: every later access uses a fixed offset that is in range only for this exact
  // length.
  if (len != expect) return -EPROTO;
  if (std::memcmp(line, prefix, 5) != 0) return -EPROTO;
  for (size_t s : separators)
    if (line[s] != ',') return -EPROTO;
  // For the 53-character v3 context reply, body is 44: the CRC covers characters 0 to 43, the
  // comma is at 44 and the digits are at 45 to 52.
  size_t body = len - 9;
  if (line[body] != ',') return -EPROTO;
  uint32_t crc;
  // Damage to the CRC digits is reported like a mismatch (-EBADMSG), which keeps it apart from the
  // -EPROTO of a malformed line.
  if (!field(line + body + 1, 8, &crc)) return -EBADMSG;
  if (crc != orvex::crc32(line, body)) return -EBADMSG;
  return 0;
}

// One hexadecimal field of a reply: its offset from the start of the line, its digit count and
// where the value goes.
struct Field {
  size_t pos;
  size_t width;
  uint32_t *out;
};

// Stops at the first bad field, with earlier outputs already written. Callers therefore point
// `out` at locals and not at the result struct.
bool fields(const char *line, std::initializer_list<Field> list) {
  for (const Field &f : list)
    if (!field(line + f.pos, f.width, f.out)) return false;
  return true;
}

// Accepts three marks only as a, a + 2, a + 2, for example 10, 12, 12. The upper limit on a keeps
// the sum from wrapping: 0xFFFFFFFD + 2 is exactly 0xFFFFFFFF.
bool marks_ok(uint32_t a, uint32_t b, uint32_t c) {
  return a >= 1 && a <= 0xFFFFFFFDu && b == a + 2 && c == b;
}

// The fields that the context replies of both versions share (v4 adds the
// gains); `out` is cleared first.
template <class Context>
void put_context(Context *out, uint32_t id, uint32_t gen, uint32_t mask, const uint32_t (&rows)[4]) {
  *out = {};
  out->id = id;
  out->generation = gen;
  // The narrowing loses nothing, because the parsers read each value from four hexadecimal digits.
  for (unsigned c = 0; c < 4; ++c) out->rows[c] = static_cast<uint16_t>(rows[c]);
  out->active_mask = static_cast<uint8_t>(mask);
}

// The same for the live replies (v4 adds the gain).
template <class Reply>
void put_live_reply(Reply *out, uint32_t id, uint32_t gen, uint32_t cam, uint32_t status, uint32_t rows,
                    uint32_t a, uint32_t b, uint32_t c) {
  *out = {};
  out->id = id;
  out->generation = gen;
  out->mark_a = a;
  out->mark_b = b;
  out->mark_c = c;
  out->rows = static_cast<uint16_t>(rows);
  out->camera = static_cast<uint8_t>(cam);
  out->status = static_cast<uint8_t>(status);
}

}  // namespace

// ---------------------------------------------------------------- live rows v3

uint32_t sensor_board_live_crc32(const void *data, size_t len) { return orvex::crc32(data, len); }

int sensor_board_live_query_command(char *buf, size_t size, uint32_t id) {
  if (!buf || id == 0) return -EINVAL;
  return format_line(buf, size, SENSOR_BOARD_LIVE_QUERY_LEN, "CLQ3,%08X", id);
}

int sensor_board_live_set_command(char *buf, size_t size, uint32_t id, uint32_t generation,
                                  unsigned camera, uint32_t expected_rows, uint32_t rows) {
  if (!buf || id == 0 || generation == 0 || camera > 3 || !rows_ok(expected_rows) || !rows_ok(rows))
    return -EINVAL;
  // Camera was limited to 3, so %X gives one digit and the body is 34 characters, 44 with the
  // suffix.
  return format_line(buf, size, SENSOR_BOARD_LIVE_SET_LEN, "CLE3,%08X,%08X,%X,%04X,%04X", id,
                     generation, camera, expected_rows, rows);
}

int sensor_board_live_context_parse(const char *line, size_t len, sensor_board_live_rows_context *out) {
  if (!line || !out) return -EINVAL;
  int rc = check_reply(line, len, SENSOR_BOARD_LIVE_CONTEXT_LEN, "CLR3,", {4, 13, 22, 24, 29, 34, 39});
  if (rc) return rc;
  uint32_t id, gen, mask, r[4];
  // Each field starts just after a separator checked above: the id fills 5 to 12, its comma is at
  // 13 and the generation starts at 14.
  if (!fields(line, {{5, 8, &id}, {14, 8, &gen}, {23, 1, &mask}, {25, 4, &r[0]}, {30, 4, &r[1]},
                     {35, 4, &r[2]}, {40, 4, &r[3]}}))
    return -EPROTO;
  if (id == 0 || gen == 0) return -EPROTO;
  // Only cameras in the mask must have valid rows. Mask 5 checks cameras 0 and 2; the rows of 1
  // and 3 are copied as received, whatever they hold.
  for (unsigned c = 0; c < 4; ++c)
    if ((mask & (1u << c)) && !rows_ok(r[c])) return -EPROTO;
  put_context(out, id, gen, mask, r);
  return 0;
}

// Returns 0 for a well-formed refusal too, so callers must still look at out->status.
int sensor_board_live_reply_parse(const char *line, size_t len, sensor_board_live_rows_reply *out) {
  if (!line || !out) return -EINVAL;
  int rc = check_reply(line, len, SENSOR_BOARD_LIVE_REPLY_LEN, "CLS3,", {4, 13, 22, 24, 27, 32, 41, 50});
  if (rc) return rc;
  uint32_t id, gen, cam, status, rows, a, b, c;
  if (!fields(line, {{5, 8, &id}, {14, 8, &gen}, {23, 1, &cam}, {25, 2, &status}, {28, 4, &rows},
                     {33, 8, &a}, {42, 8, &b}, {51, 8, &c}}))
    return -EPROTO;
  if (id == 0 || gen == 0 || cam > 3 || status > 9) return -EPROTO;
  // With a non-zero status the rows and marks are passed on unchecked, unlike v4, which insists
  // that they are zero.
  if (status == 0 && (!rows_ok(rows) || !marks_ok(a, b, c))) return -EPROTO;
  put_live_reply(out, id, gen, cam, status, rows, a, b, c);
  return 0;
}

int sensor_board_live_status_errno(unsigned status) {
  // The camera replies' table, with status 9 (also an I/O failure) added.
  return status == 9 ? -EIO : sensor_board_camera_reply_status_errno(status);
}

// ------------------------------------------------------------------ control v4

int sensor_board_control_query_command(char *buf, size_t size, uint32_t id) {
  if (!buf || id == 0) return -EINVAL;
  return format_line(buf, size, SENSOR_BOARD_V4_QUERY_LEN, "CLQ4,%08X", id);
}

int sensor_board_control_live_command(char *buf, size_t size, uint32_t id, uint32_t generation,
                                      unsigned camera, uint32_t expected_rows, uint32_t rows,
                                      uint32_t expected_gain, uint32_t gain) {
  if (!buf || id == 0 || generation == 0 || camera > 3 || !rows_ok(expected_rows) || !rows_ok(rows) ||
      !gain_ok(expected_gain) || !gain_ok(gain))
    return -EINVAL;
  return format_line(buf, size, SENSOR_BOARD_V4_LIVE_LEN, "CLE4,%08X,%08X,%X,%04X,%04X,%04X,%04X", id,
                     generation, camera, expected_rows, rows, expected_gain, gain);
}

int sensor_board_control_idle_command(char *buf, size_t size, uint32_t id, unsigned camera, bool set,
                                      uint32_t rows, uint32_t gain) {
  if (!buf || id == 0 || camera > 3) return -EINVAL;
  // The query carries zeros in the same fields, so both forms have a 25-character body and share
  // one length constant.
  if (!set) {
    rows = 0;
    gain = 0;
  } else if (!rows_ok(rows) || !gain_ok(gain)) {
    return -EINVAL;
  }
  return format_line(buf, size, SENSOR_BOARD_V4_IDLE_LEN, "CM%c4,%08X,%X,%04X,%04X", set ? 'E' : 'Q', id,
                     camera, rows, gain);
}

int sensor_board_control_context_parse(const char *line, size_t len,
                                       sensor_board_control_v4_context *out) {
  if (!line || !out) return -EINVAL;
  int rc = check_reply(line, len, SENSOR_BOARD_V4_CONTEXT_LEN, "CLR4,",
                       {4, 13, 22, 24, 29, 34, 39, 44, 49, 54, 59});
  if (rc) return rc;
  uint32_t id, gen, mask, r[4], g[4];
  if (!fields(line, {{5, 8, &id}, {14, 8, &gen}, {23, 1, &mask}, {25, 4, &r[0]}, {30, 4, &r[1]},
                     {35, 4, &r[2]}, {40, 4, &r[3]}, {45, 4, &g[0]}, {50, 4, &g[1]}, {55, 4, &g[2]},
                     {60, 4, &g[3]}}))
    return -EPROTO;
  // Generation 0 is accepted only when no camera is active; the v3 parser refuses it in every
  // case.
  if (id == 0 || (mask != 0 && gen == 0)) return -EPROTO;
  for (unsigned c = 0; c < 4; ++c)
    if ((mask & (1u << c)) && (!rows_ok(r[c]) || !gain_ok(g[c]))) return -EPROTO;
  put_context(out, id, gen, mask, r);
  // Must follow put_context, which clears the whole struct and would wipe the gains.
  for (unsigned c = 0; c < 4; ++c) out->gain[c] = static_cast<uint16_t>(g[c]);
  return 0;
}

int sensor_board_control_live_parse(const char *line, size_t len, sensor_board_control_v4_reply *out) {
  if (!line || !out) return -EINVAL;
  int rc = check_reply(line, len, SENSOR_BOARD_V4_REPLY_LEN, "CLS4,", {4, 13, 22, 24, 27, 32, 37, 46, 55});
  if (rc) return rc;
  uint32_t id, gen, cam, status, rows, gain, a, b, c;
  if (!fields(line, {{5, 8, &id}, {14, 8, &gen}, {23, 1, &cam}, {25, 2, &status}, {28, 4, &rows},
                     {33, 4, &gain}, {38, 8, &a}, {47, 8, &b}, {56, 8, &c}}))
    return -EPROTO;
  if (id == 0 || cam > 3 || status > 9) return -EPROTO;
  // Success needs a generation and valid values throughout. A refusal must have zero rows, gain
  // and marks, but may carry any generation, 0 included.
  if (status == 0) {
    if (gen == 0 || !rows_ok(rows) || !gain_ok(gain) || !marks_ok(a, b, c)) return -EPROTO;
  } else if (rows != 0 || gain != 0 || a != 0 || b != 0 || c != 0) {
    return -EPROTO;
  }
  put_live_reply(out, id, gen, cam, status, rows, a, b, c);
  out->gain = static_cast<uint16_t>(gain);
  return 0;
}

int sensor_board_control_idle_parse(const char *line, size_t len,
                                    sensor_board_control_v4_idle_reply *out) {
  if (!line || !out) return -EINVAL;
  int rc = check_reply(line, len, SENSOR_BOARD_V4_IDLE_REPLY_LEN, "CMS4,", {4, 13, 15, 18, 23, 28, 33});
  if (rc) return rc;
  uint32_t id, cam, status, rows, gain, fl, ll;
  if (!fields(line, {{5, 8, &id}, {14, 1, &cam}, {16, 2, &status}, {19, 4, &rows}, {24, 4, &gain},
                     {29, 4, &fl}, {34, 4, &ll}}))
    return -EPROTO;
  // Status stops at 8 here, while the live replies allow 9.
  if (id == 0 || cam > 3 || status > 8) return -EPROTO;
  if (status == 0) {
    // Success also requires the two fixed lengths, 4128 and 7800, which appear in the line as 1020
    // and 1E78.
    if (!rows_ok(rows) || !gain_ok(gain) || fl != SENSOR_BOARD_V4_FRAME_LENGTH ||
        ll != SENSOR_BOARD_V4_LINE_LENGTH)
      return -EPROTO;
  } else if (rows != 0 || gain != 0 || fl != 0 || ll != 0) {
    return -EPROTO;
  }
  *out = {};
  out->id = id;
  out->rows = static_cast<uint16_t>(rows);
  out->gain = static_cast<uint16_t>(gain);
  out->frame_length = static_cast<uint16_t>(fl);
  out->line_length = static_cast<uint16_t>(ll);
  out->camera = static_cast<uint8_t>(cam);
  out->status = static_cast<uint8_t>(status);
  return 0;
}

// --------------------------------------------------------------------- cadence

bool sensor_board_cadence_rate_valid(uint32_t rate_mfps) {
  return rate_mfps == 1000 || rate_mfps == 1500 || rate_mfps == 2000;
}

uint32_t cadence_crc32(const void *data, size_t len) { return orvex::crc32(data, len); }

int cadence_encode_query(char *buf, size_t size, uint32_t id) {
  if (!buf || id == 0) return -1;
  int n = format_line(buf, size, SENSOR_BOARD_CADENCE_QUERY_LEN, "CQF1,%08X", id);
  // Folds every formatter error into -1, so callers cannot tell a short buffer from a bad
  // argument.
  return n < 0 ? -1 : n;
}

int cadence_encode_set(char *buf, size_t size, uint32_t id, uint32_t epoch, uint32_t rate_mfps) {
  // cadence_transaction tests for epoch 0xFFFFFFFF before calling, and reports it as -EOVERFLOW.
  if (!buf || id == 0 || epoch == 0 || epoch == 0xFFFFFFFFu || !sensor_board_cadence_rate_valid(rate_mfps))
    return -1;
  int n = format_line(buf, size, SENSOR_BOARD_CADENCE_SET_LEN, "CSF1,%08X,%08X,%04X", id, epoch, rate_mfps);
  return n < 0 ? -1 : n;
}

int cadence_decode_reply(const char *line, size_t len, char kind, uint32_t id,
                         sensor_board_cadence_reply *out) {
  if (!line || !out || (kind != 'R' && kind != 'A')) return -1;
  // Exactly 62 characters and a bare line feed: a carriage return before it
  // makes the line one character too long.
  if (len != SENSOR_BOARD_CADENCE_REPLY_LEN + 1 || line[SENSOR_BOARD_CADENCE_REPLY_LEN] != '\n') return -1;
  // The line feed is left out of the length passed on, so the CRC digits are found at 54 to 61 and
  // the CRC covers characters 0 to 52.
  if (check_reply(line, SENSOR_BOARD_CADENCE_REPLY_LEN, SENSOR_BOARD_CADENCE_REPLY_LEN,
                  kind == 'R' ? "CRF1," : "CAF1,", {4, 13, 22, 25, 27, 32, 41, 50}) != 0)
    return -1;
  uint32_t rid, epoch, status, flag, rate, mark, period, state;
  if (!fields(line, {{5, 8, &rid}, {14, 8, &epoch}, {23, 2, &status}, {26, 1, &flag}, {28, 4, &rate},
                     {33, 8, &mark}, {42, 8, &period}, {51, 2, &state}}))
    return -1;
  // A reply to another transaction fails here on its id, even when the line itself is intact.
  if (rid != id || id == 0 || epoch == 0 || status > 4 || flag > 1 || !sensor_board_cadence_rate_valid(rate) ||
      period == 0)
    return -1;
  // State, status and mark must agree. In state 7 a query reply has status 0 or 4 and no mark; a
  // set reply has a mark exactly when its status is 0. Outside state 7, only state 0 with status 4
  // and no mark is accepted, for both kinds.
  if (state == 7) {
    if (kind == 'R') {
      if ((status != 0 && status != 4) || mark != 0) return -1;
    } else if (status == 0 ? mark == 0 : mark != 0) {
      return -1;
    }
  } else if (!(state == 0 && status == 4 && mark == 0)) {
    return -1;
  }
  *out = {};
  out->id = rid;
  out->epoch = epoch;
  out->switch_mark = mark;
  out->period_cycles = period;
  out->rate_mfps = static_cast<uint16_t>(rate);
  out->status = static_cast<uint8_t>(status);
  out->flag = static_cast<uint8_t>(flag);
  out->state = static_cast<uint8_t>(state);
  out->kind = static_cast<uint8_t>(kind);
  return 0;
}

// The result lies in 1 to 0x80000000. It is never the id 0 that the encoders refuse, and it leaves
// at least 0x7FFFFFFF increments before the caller's counter reaches its limit.
int sensor_board_cadence_seed_id(uint32_t *out) {
  if (!out) return -EINVAL;
  uint32_t r = 0;
  ssize_t n;
  do {
    // With GRND_NONBLOCK a random source that is not ready yet fails with EAGAIN, which is
    // returned; only an interrupted call is repeated.
    n = getrandom(&r, sizeof r, GRND_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  if (n != static_cast<ssize_t>(sizeof r)) return -EIO;
  *out = (r & 0x7FFFFFFFu) + 1u;
  return 0;
}
