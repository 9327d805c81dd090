// The RTK bridge codec (COBS framing, header, CRC-32) and the
// correction-service records it carries.
//
// Input: byte 0 picks the part. Invariants: a message the decoder accepts
// encodes back to the same bytes; whatever the encoder writes decodes back to
// the same message; COBS decoding never writes past its buffer and
// re-encoding what it decoded decodes the same; a correction-service config
// that decodes encodes back to bytes that decode to the same settings.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "sensorboard/bridge_protocol.h"
#include "sensorboard/bridge_service.h"

namespace {

// The types the codec lets through, used from both sides: a decoded message must have one of them,
// and encode_message expects a refusal for the rest.
bool bridge_type(uint8_t t) {
  return t == ORVEX_BRIDGE_TYPE_HANDSHAKE || t == ORVEX_BRIDGE_TYPE_REQUEST ||
         t == ORVEX_BRIDGE_TYPE_HANDSHAKE_REPLY || t == ORVEX_BRIDGE_TYPE_REPLY ||
         t == ORVEX_BRIDGE_TYPE_GNSS_DATA;
}

// Refused input is no finding. Accepted input must be the one encoding of its message, so a second
// spelling of the same fields, or bytes left over after the frame, fails the final comparison.
void decode_message(const uint8_t *in, size_t len) {
  orvex_bridge_message m;
  std::memset(&m, 0, sizeof m);
  if (orvex_bridge_decode(in, len, &m) != 0) return;
  FUZZ_CHECK(m.length <= ORVEX_BRIDGE_MAX_PAYLOAD);
  FUZZ_CHECK(bridge_type(m.type));
  uint8_t again[ORVEX_BRIDGE_MAX_ENCODED];
  const int n = orvex_bridge_encode(m.type, m.session_id, m.sequence, m.payload, m.length, again, sizeof again);
  FUZZ_CHECK(n > 0);
  FUZZ_CHECK(static_cast<size_t>(n) == len && std::memcmp(again, in, len) == 0);
}

void encode_message(orvex_fuzz::Cursor &c) {
  const uint8_t type = c.byte();
  // Two statements fix the order of the reads: the first u32 becomes the high half, the second the
  // low half.
  uint64_t session = c.u32();
  session = session << 32 | c.u32();
  const uint32_t sequence = c.u32();
  // The length spans 0..511: a byte of 44 with an odd second byte gives 300.
  const size_t length = c.byte() + (c.byte() & 1u) * 256u;
  std::vector<uint8_t> payload(length + 1);  // never empty: data() is never null
  const uint8_t *p;
  // When fewer than length bytes are left, the rest of the payload stays zero and the full length
  // is still encoded.
  const size_t got = c.take(length, &p);
  if (got) std::memcpy(payload.data(), p, got);
  std::vector<uint8_t> out(orvex_bridge_encoded_capacity(length));
  const int n = orvex_bridge_encode(type, session, sequence, payload.data(), length, out.data(), out.size());
  // Each of these alone must give exactly ERR_ARG; with none of them the encoder has no excuse to
  // fail, as the buffer has the capacity it asked for.
  if (!bridge_type(type) || session == 0 || length > ORVEX_BRIDGE_MAX_PAYLOAD) {
    FUZZ_CHECK(n == ORVEX_BRIDGE_ERR_ARG);
    return;
  }
  FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= out.size());
  FUZZ_CHECK(out[static_cast<size_t>(n) - 1] == 0);
  // The closing zero delimits the frame, so the loop stops one byte before it and allows no other
  // zero.
  for (int i = 0; i + 1 < n; ++i) FUZZ_CHECK(out[static_cast<size_t>(i)] != 0);
  orvex_bridge_message m;
  FUZZ_CHECK(orvex_bridge_decode(out.data(), static_cast<size_t>(n), &m) == 0);
  FUZZ_CHECK(m.type == type && m.session_id == session && m.sequence == sequence && m.length == length);
  FUZZ_CHECK(std::memcmp(m.payload, payload.data(), length) == 0);
}

// Takes the same bytes twice, first as COBS text that may be refused, then as plain data that must
// always encode.
void cobs(const uint8_t *in, size_t len) {
  // Decoding into a buffer of the input's length.
  std::vector<uint8_t> plain(len);
  const int n = orvex_cobs_decode(in, len, plain.data(), plain.size());
  if (n >= 0) {
    FUZZ_CHECK(static_cast<size_t>(n) <= len);
    // Room for one code byte per 254 data bytes and two spare: 508 bytes get 508 + 2 + 2 = 512.
    std::vector<uint8_t> enc(len + len / 254 + 2);
    const int m = orvex_cobs_encode(plain.data(), static_cast<size_t>(n), enc.data(), enc.size());
    FUZZ_CHECK(m > 0);
    std::vector<uint8_t> back(static_cast<size_t>(m));
    const int k = orvex_cobs_decode(enc.data(), static_cast<size_t>(m), back.data(), back.size());
    // Only the plain bytes must survive; enc is not required to equal the input it came from.
    FUZZ_CHECK(k == n && std::memcmp(back.data(), plain.data(), static_cast<size_t>(n)) == 0);
  }
  // Encoding the input as plain bytes and back.
  std::vector<uint8_t> enc(len + len / 254 + 2);
  const int m = orvex_cobs_encode(in, len, enc.data(), enc.size());
  // Holds for empty input too, which still encodes to at least one byte.
  FUZZ_CHECK(m > 0);
  // Unlike a whole bridge frame, the bare COBS output carries no closing zero, so the check covers
  // every byte.
  for (int i = 0; i < m; ++i) FUZZ_CHECK(enc[static_cast<size_t>(i)] != 0);
  std::vector<uint8_t> back(len + 1);
  const int k = orvex_cobs_decode(enc.data(), static_cast<size_t>(m), back.data(), back.size());
  FUZZ_CHECK(k >= 0 && static_cast<size_t>(k) == len && std::memcmp(back.data(), in, len) == 0);
}

// Compares field by field, since bytes after a text's terminator or in padding may differ between
// equal settings.
bool same_config(const orvex_cors_config &a, const orvex_cors_config &b) {
  return a.generation == b.generation && a.port == b.port && a.ipv4 == b.ipv4 && a.enabled == b.enabled &&
         std::strcmp(a.mountpoint, b.mountpoint) == 0 && std::strcmp(a.user, b.user) == 0 &&
         std::strcmp(a.password, b.password) == 0;
}

// Offers the same bytes to three independent decoders, which report success as 1, where the bridge
// decoder returns 0.
void cors(const uint8_t *in, size_t len) {
  orvex_cors_config cfg;
  std::memset(&cfg, 0, sizeof cfg);
  if (orvex_cors_decode_config(in, len, &cfg) == 1) {
    // The terminators are checked first because same_config runs strcmp on these texts.
    FUZZ_CHECK(std::memchr(cfg.mountpoint, 0, ORVEX_CORS_TEXT) != nullptr);
    FUZZ_CHECK(std::memchr(cfg.user, 0, ORVEX_CORS_TEXT) != nullptr);
    FUZZ_CHECK(std::memchr(cfg.password, 0, ORVEX_CORS_TEXT) != nullptr);
    uint8_t wire[ORVEX_CORS_WIRE_MAX];
    size_t n = 0;
    FUZZ_CHECK(orvex_cors_encode_config(&cfg, wire, sizeof wire, &n) == 1);
    FUZZ_CHECK(n >= ORVEX_CORS_WIRE_MIN && n <= ORVEX_CORS_WIRE_MAX);
    orvex_cors_config back;
    std::memset(&back, 0, sizeof back);
    FUZZ_CHECK(orvex_cors_decode_config(wire, n, &back) == 1);
    FUZZ_CHECK(same_config(cfg, back));
  }
  orvex_cors_status st;
  if (orvex_cors_decode_status(in, len, &st) == 1) {
    FUZZ_CHECK(len >= ORVEX_CORS_STATUS_SIZE);
    // The values are dropped; the calls only exercise each kept offset of an accepted status.
    for (size_t off = 6; off <= 93; ++off) {
      if (off == 16 || off == 17) continue;  // not kept by the decoded form
      (void)orvex_cors_status_byte(&st, off);
    }
  }
  orvex_cors_public pub;
  std::memset(&pub, 0, sizeof pub);
  if (orvex_cors_decode_public(in, len, &pub) == 1) {
    FUZZ_CHECK(std::memchr(pub.mountpoint, 0, ORVEX_CORS_TEXT) != nullptr);
    FUZZ_CHECK(std::memchr(pub.user, 0, ORVEX_CORS_TEXT) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The selector needs one byte; a lone selector passes an empty but non-null input to its part.
  if (size == 0 || size > 4096) return 0;
  const uint8_t *in = data + 1;
  const size_t len = size - 1;
  // The remainder makes every first byte valid: 6 picks COBS, 7 the correction-service records.
  switch (data[0] % 4) {
    case 0: decode_message(in, len); break;
    case 1: {
      orvex_fuzz::Cursor c(in, len);
      encode_message(c);
      break;
    }
    case 2: cobs(in, len); break;
    default: cors(in, len); break;
  }
  return 0;
}
