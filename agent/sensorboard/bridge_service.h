// Correction-service (CORS) records carried by the RTK bridge: the settings
// the agent sends (with the password), the status the module reports and the
// public view of its settings (without the password).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ORVEX_CORS_TEXT = 64;            // each string field, NUL included
constexpr size_t ORVEX_CORS_WIRE_MIN = 16;
constexpr size_t ORVEX_CORS_WIRE_MAX = 16 + 3 * 63;  // 205
constexpr size_t ORVEX_CORS_STATUS_SIZE = 96;
constexpr size_t ORVEX_CORS_PUBLIC_SIZE = 152;

// The settings in memory. `ipv4` holds the address so that its first octet is
// the lowest byte (little-endian on the wire puts it first). The password is
// user data: wipe every copy with `agent_wipe` after use.
struct orvex_cors_config {
  uint32_t generation;
  uint16_t port;
  uint32_t ipv4;
  uint8_t enabled;
  char mountpoint[ORVEX_CORS_TEXT];
  char user[ORVEX_CORS_TEXT];
  char password[ORVEX_CORS_TEXT];
};

// Decoded status record: bytes 6..15 of the record, two zero bytes, bytes
// 16..91, and the u16 at 92. `byte(n)` style access by record offset is
// provided by `orvex_cors_status_byte`.
struct orvex_cors_status {
  uint8_t head[10];   // record bytes 6..15
  uint8_t zero[2];
  uint8_t body[76];   // record bytes 16..91
  uint16_t tail;      // record u16 at 92
};

struct orvex_cors_public {
  uint32_t generation;
  uint16_t port;
  uint32_t ipv4;
  uint8_t enabled;
  uint8_t password_set;
  char mountpoint[ORVEX_CORS_TEXT];
  char user[ORVEX_CORS_TEXT];
};

// Wire form -> settings; 1 on success, 0 when the bytes are not a valid
// config. Temporaries are wiped.
int orvex_cors_decode_config(const uint8_t *data, size_t length, orvex_cors_config *out);
// Settings -> wire form into `out` (at least 205 bytes); 1 and the length in
// `*out_length` on success, 0 when the settings are invalid (a string that
// fills 64 bytes without a NUL, bad characters, a zero generation, enabled
// without port, address or strings). The result is checked by decoding it.
int orvex_cors_encode_config(const orvex_cors_config *config, uint8_t *out, size_t capacity,
                             size_t *out_length);
int orvex_cors_decode_status(const uint8_t *data, size_t length, orvex_cors_status *out);
int orvex_cors_decode_public(const uint8_t *data, size_t length, orvex_cors_public *out);

// Byte `offset` (6..93) of the original status record, from its decoded form.
uint8_t orvex_cors_status_byte(const orvex_cors_status *status, size_t offset);

// Character rules shared with the settings store and the wire handler.
bool orvex_cors_mountpoint_valid(const char *s, size_t len);
bool orvex_cors_user_valid(const char *s, size_t len);
bool orvex_cors_password_valid(const char *s, size_t len);
