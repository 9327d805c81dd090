/*
 * Checks and converts the correction-service records between wire bytes and structs. The config
 * goes both ways, and its encoder runs its own output through the decoder, so the decoder is the
 * one place that holds the config rules. Status and public records are only decoded. The decoders
 * return 0 for a record they refuse and leave the caller's struct as it was.
 */
#include "sensorboard/bridge_service.h"

#include <cstring>

#include "orvex/common/le.hpp"
#include "sensorboard/bridge_protocol.h"

namespace le = orvex::le;

// An empty string passes, as it does in the two checks below; the config decoder demands non-empty
// text separately when the service is enabled. NUL is refused, so a stored string cannot end
// earlier than its length says.
bool orvex_cors_mountpoint_valid(const char *s, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool orvex_cors_user_valid(const char *s, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII without the space. The colon is refused here but allowed in the password.
    if (c < 33 || c > 126 || c == ':') return false;
  }
  return true;
}

bool orvex_cors_password_valid(const char *s, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 33 || c > 126) return false;
  }
  return true;
}

int orvex_cors_decode_config(const uint8_t *data, size_t length, orvex_cors_config *out) {
  if (!data || !out || length < ORVEX_CORS_WIRE_MIN || length > ORVEX_CORS_WIRE_MAX) return 0;
  if (data[0] != 1 || data[1] > 1 || data[15] != 0) return 0;
  const size_t ml = data[12], ul = data[13], pl = data[14];
  // Strings of at most 63 characters leave room for the NUL in their 64-byte fields. They follow
  // the 16 fixed bytes without terminators and must fill the record exactly: lengths 4, 3 and 5
  // need a length of 28.
  if (ml >= 64 || ul >= 64 || pl >= 64 || length != 16 + ml + ul + pl) return 0;
  const uint8_t enabled = data[1];
  const uint16_t port = le::load16(data + 2);
  const uint32_t generation = le::load32(data + 4);
  const uint32_t ipv4 = le::load32(data + 8);
  const char *m = reinterpret_cast<const char *>(data + 16);
  const char *u = m + ml;
  const char *p = u + ul;
  if (generation == 0) return 0;
  if (!orvex_cors_mountpoint_valid(m, ml) || !orvex_cors_user_valid(u, ul) ||
      !orvex_cors_password_valid(p, pl))
    return 0;
  // A disabled config may lack port, address and strings, though its generation and characters are
  // still checked. The first octet range 1 to 223 leaves out 0.x.x.x and the multicast and
  // reserved addresses from 224 up.
  if (enabled) {
    const uint8_t first = data[8];
    if (port == 0 || first < 1 || first > 223 || ml == 0 || ul == 0 || pl == 0) return 0;
  }
  orvex_cors_config tmp;
  // Zeroing first is what terminates the strings, since only their characters are copied in.
  std::memset(&tmp, 0, sizeof tmp);
  tmp.generation = generation;
  tmp.port = port;
  tmp.ipv4 = ipv4;
  tmp.enabled = enabled;
  std::memcpy(tmp.mountpoint, m, ml);
  std::memcpy(tmp.user, u, ul);
  std::memcpy(tmp.password, p, pl);
  std::memcpy(out, &tmp, sizeof tmp);
  agent_wipe(&tmp, sizeof tmp);
  return 1;
}

static bool text_length(const char *s, size_t *len) {
  // The search is bounded by the field size, so a string without a NUL is reported instead of read
  // past.
  const void *nul = std::memchr(s, 0, ORVEX_CORS_TEXT);
  if (!nul) return false;
  *len = static_cast<size_t>(static_cast<const char *>(nul) - s);
  return true;
}

int orvex_cors_encode_config(const orvex_cors_config *config, uint8_t *out, size_t capacity,
                             size_t *out_length) {
  if (!config || !out || !out_length) return 0;
  size_t ml = 0, ul = 0, pl = 0;
  if (!text_length(config->mountpoint, &ml) || !text_length(config->user, &ul) ||
      !text_length(config->password, &pl))
    return 0;
  const size_t total = 16 + ml + ul + pl;
  if (total > capacity || total > ORVEX_CORS_WIRE_MAX) return 0;
  uint8_t wire[ORVEX_CORS_WIRE_MAX];
  wire[0] = 1;
  wire[1] = config->enabled;
  le::store16(wire + 2, config->port);
  le::store32(wire + 4, config->generation);
  le::store32(wire + 8, config->ipv4);
  wire[12] = static_cast<uint8_t>(ml);
  wire[13] = static_cast<uint8_t>(ul);
  wire[14] = static_cast<uint8_t>(pl);
  wire[15] = 0;
  std::memcpy(wire + 16, config->mountpoint, ml);
  std::memcpy(wire + 16 + ml, config->user, ul);
  std::memcpy(wire + 16 + ml + ul, config->password, pl);
  orvex_cors_config check;
  // Decoding the result applies the remaining rules, such as a non-zero generation or an enabled
  // value of 0 or 1. The output is written only if this passes. The check copy holds the password
  // too and is wiped at once.
  const int ok = orvex_cors_decode_config(wire, total, &check);
  agent_wipe(&check, sizeof check);
  if (ok) {
    std::memcpy(out, wire, total);
    *out_length = total;
  }
  agent_wipe(wire, sizeof wire);
  return ok;
}

int orvex_cors_decode_status(const uint8_t *data, size_t length, orvex_cors_status *out) {
  if (!data || !out || length != ORVEX_CORS_STATUS_SIZE) return 0;
  if (std::memcmp(data, "OBQ1", 4) != 0 || data[4] != 1 || data[5] != 96 || data[95] != 0) return 0;
  // Range limits for single bytes of the record; one value out of range rejects the whole status.
  if (data[7] > 2 || data[8] > 2 || data[9] > 10 || data[10] > 8 || data[11] >= 100 ||
      data[12] > 17 || (data[13] != 0 && data[13] != 3) || data[14] > 12 || data[15] > 11 ||
      data[94] > 6)
    return 0;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->head, data + 6, 10);
  // Record bytes 16 to 91, 76 in all. Bytes 94 and 95 are checked above but not kept.
  std::memcpy(out->body, data + 16, 76);
  out->tail = le::load16(data + 92);
  return 1;
}

uint8_t orvex_cors_status_byte(const orvex_cors_status *status, size_t offset) {
  // Maps a record offset to its decoded place: offset 20 is body[4], and 93 is the high byte of
  // tail. Null and offsets outside 6 to 93 give 0, which a caller cannot tell from a stored zero.
  if (!status) return 0;
  if (offset >= 6 && offset < 16) return status->head[offset - 6];
  if (offset >= 16 && offset < 92) return status->body[offset - 16];
  if (offset == 92) return static_cast<uint8_t>(status->tail);
  if (offset == 93) return static_cast<uint8_t>(status->tail >> 8);
  return 0;
}

// A zero-padded 64-byte text field of `len` characters.
static bool padded_text(const uint8_t *field, size_t len, bool mountpoint) {
  if (len > 63) return false;
  const char *s = reinterpret_cast<const char *>(field);
  if (mountpoint ? !orvex_cors_mountpoint_valid(s, len) : !orvex_cors_user_valid(s, len)) return false;
  // Bytes after the text must be zero, so leftover data behind a short string rejects the record.
  for (size_t i = len; i < 64; ++i)
    if (field[i] != 0) return false;
  return true;
}

int orvex_cors_decode_public(const uint8_t *data, size_t length, orvex_cors_public *out) {
  if (!data || !out || length != ORVEX_CORS_PUBLIC_SIZE) return 0;
  if (std::memcmp(data, "OCF1", 4) != 0 || data[4] != 1 || data[5] != 152 || data[6] > 1 ||
      data[7] > 1 || le::load32(data + 20) != 0)
    return 0;
  const size_t ml = data[18], ul = data[19];
  // The two 64-byte text fields start at 24 and 88 and end at 152, the record size. Each length is
  // limited to 63, so the copies below keep a terminating NUL.
  if (!padded_text(data + 24, ml, true) || !padded_text(data + 88, ul, false)) return 0;
  std::memset(out, 0, sizeof *out);
  out->enabled = data[6];
  out->password_set = data[7];
  out->generation = le::load32(data + 8);
  out->ipv4 = le::load32(data + 12);
  out->port = le::load16(data + 16);
  std::memcpy(out->mountpoint, data + 24, ml);
  std::memcpy(out->user, data + 88, ul);
  return 1;
}
