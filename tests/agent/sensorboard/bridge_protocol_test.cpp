// The RTK bridge codec, the correction-service records, the info records and
// the one-request-at-a-time master.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/bridge_info.h"
#include "sensorboard/bridge_master.h"
#include "sensorboard/bridge_protocol.h"
#include "sensorboard/bridge_service.h"

namespace le = orvex::le;

namespace {

// The buffer starts at the largest encoded size and is cut to what was written. If the encoder
// fails, the test is marked failed and an empty vector comes back, so a negative result never
// becomes a huge size.
std::vector<uint8_t> encode(uint8_t type, uint64_t session, uint32_t seq, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out(ORVEX_BRIDGE_MAX_ENCODED);
  int n = orvex_bridge_encode(type, session, seq, payload.data(), payload.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A plain message with free header fields, then COBS and the delimiter; lets
// a test build messages the encoder would refuse.
std::vector<uint8_t> raw_frame(std::vector<uint8_t> msg, bool fix_crc = true) {
  if (fix_crc) {
    // The four CRC bytes are added first, then filled from everything before them: a 20-byte
    // header grows to 24, with the CRC of bytes 0 to 19 stored at 20.
    msg.resize(msg.size() + 4);
    le::store32(msg.data() + msg.size() - 4, orvex::crc32(msg.data(), msg.size() - 4));
  }
  std::vector<uint8_t> out(400);
  // The COBS encoder does not write the delimiter, so the zero is appended below.
  int n = orvex_cobs_encode(msg.data(), msg.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  out.push_back(0);
  return out;
}

// The header is 20 bytes, little-endian: version, type, two reserved bytes, session at 4, sequence
// at 12, payload length at 16 and two more reserved bytes at 18. The length is taken as given, so
// a test can announce one that does not match the payload.
std::vector<uint8_t> header(uint8_t version, uint8_t type, uint64_t session, uint32_t seq, uint16_t len) {
  std::vector<uint8_t> h(20, 0);
  h[0] = version;
  h[1] = type;
  le::store64(h.data() + 4, session);
  le::store32(h.data() + 12, seq);
  le::store16(h.data() + 16, len);
  return h;
}

TEST(BridgeCodec, FullPayloadRoundTripsAndABitFlipIsACrcError) {
  std::vector<uint8_t> payload(256);
  // Multiplying by 7 and keeping the low byte gives each value from 0 to 255 once, with the zero
  // at index 73 (73 * 7 + 1 = 512). The two zeros set below make three that the framing has to
  // hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  payload[10] = 0;
  payload[200] = 0;
  auto enc = encode(ORVEX_BRIDGE_TYPE_REPLY, 0x1122334455667788ull, 77, payload);
  ASSERT_LE(enc.size(), orvex_bridge_encoded_capacity(256));
  EXPECT_EQ(enc.back(), 0);
  // Only the final byte may be zero, otherwise a receiver looking for the delimiter would cut the
  // message short.
  for (size_t i = 0; i + 1 < enc.size(); ++i) ASSERT_NE(enc[i], 0) << i;
  orvex_bridge_message m{};
  ASSERT_EQ(orvex_bridge_decode(enc.data(), enc.size(), &m), 0);
  EXPECT_EQ(m.type, ORVEX_BRIDGE_TYPE_REPLY);
  EXPECT_EQ(m.session_id, 0x1122334455667788ull);
  EXPECT_EQ(m.sequence, 77u);
  ASSERT_EQ(m.length, 256);
  EXPECT_EQ(0, std::memcmp(m.payload, payload.data(), 256));

  // One flipped payload bit: framing still holds, the CRC does not.
  std::vector<uint8_t> msg = header(0, ORVEX_BRIDGE_TYPE_REPLY, 9, 1, 4);
  msg.insert(msg.end(), {1, 2, 3, 4});
  auto good = raw_frame(msg);
  ASSERT_EQ(orvex_bridge_decode(good.data(), good.size(), &m), 0);
  // Index 21 is the second payload byte, so 0x02 becomes 0x12. The CRC is then computed over an
  // unflipped copy and raw_frame is told to leave it alone; recomputing it would make the changed
  // message valid.
  msg[21] ^= 0x10;
  msg.resize(24);
  std::vector<uint8_t> crc_src = header(0, ORVEX_BRIDGE_TYPE_REPLY, 9, 1, 4);
  crc_src.insert(crc_src.end(), {1, 2, 3, 4});
  msg.resize(msg.size() + 4);
  le::store32(msg.data() + 24, orvex::crc32(crc_src.data(), 24));
  auto bad = raw_frame(msg, false);
  EXPECT_EQ(orvex_bridge_decode(bad.data(), bad.size(), &m), ORVEX_BRIDGE_ERR_CRC);
}

TEST(BridgeCodec, FullCobsBlockEndingTheMessageGetsAFinalCodeByte) {
  // 254 nonzero bytes fill the longest COBS block. Its code 0xFF implies no zero after it, so a
  // last code byte 0x01 closes the message: 1 + 254 + 1 = 256 bytes. Decoding must give 254 again,
  // without an extra zero at the end.
  std::vector<uint8_t> in(254, 0x55);
  uint8_t out[300];
  int n = orvex_cobs_encode(in.data(), in.size(), out, sizeof out);
  ASSERT_EQ(n, 256);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[255], 0x01);
  uint8_t back[300];
  ASSERT_EQ(orvex_cobs_decode(out, static_cast<size_t>(n), back, sizeof back), 254);
  EXPECT_EQ(0, std::memcmp(back, in.data(), 254));
}

TEST(BridgeCodec, EncoderRefusals) {
  uint8_t out[ORVEX_BRIDGE_MAX_ENCODED];
  uint8_t p[257] = {};
  // Each call breaks one rule: no output buffer, an unknown type, session 0, then a payload one
  // byte over 256.
  EXPECT_EQ(orvex_bridge_encode(2, 1, 0, p, 4, nullptr, 100), ORVEX_BRIDGE_ERR_ARG);
  EXPECT_EQ(orvex_bridge_encode(3, 1, 0, p, 4, out, sizeof out), ORVEX_BRIDGE_ERR_ARG);
  EXPECT_EQ(orvex_bridge_encode(2, 0, 0, p, 4, out, sizeof out), ORVEX_BRIDGE_ERR_ARG);
  EXPECT_EQ(orvex_bridge_encode(2, 1, 0, p, 257, out, sizeof out), ORVEX_BRIDGE_ERR_ARG);
  // The limit is exact: one byte below the stated capacity is a space error, while the capacity
  // itself is enough.
  EXPECT_EQ(orvex_bridge_encode(2, 1, 0, p, 4, out, orvex_bridge_encoded_capacity(4) - 1), ORVEX_BRIDGE_ERR_SPACE);
  EXPECT_GT(orvex_bridge_encode(2, 1, 0, p, 4, out, orvex_bridge_encoded_capacity(4)), 0);
}

TEST(BridgeCodec, EachDecodeError) {
  orvex_bridge_message m{};
  // A valid message with no payload is checked first. The broken ones below are copies of it or of
  // its header with one thing changed, so a refusal can be tied to that change.
  auto ok = raw_frame(header(0, 2, 5, 1, 0));
  ASSERT_EQ(orvex_bridge_decode(ok.data(), ok.size(), &m), 0);

  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    int expect;
  };
  std::vector<uint8_t> no_delim = ok;
  no_delim.back() = 1;
  std::vector<uint8_t> zero_inside = ok;
  // The message starts 00 02 00, which COBS writes as 01 02 02. Index 2 is therefore a data byte
  // inside the second block, where a zero is not allowed.
  zero_inside[2] = 0;
  std::vector<uint8_t> past_end = ok;
  // Code 0xFE announces 253 data bytes, but the whole frame has only 26.
  past_end[0] = 0xFE;
  auto reserved = header(0, 2, 5, 1, 0);
  reserved[2] = 1;
  auto reserved2 = header(0, 2, 5, 1, 0);
  reserved2[18] = 1;
  auto length_mismatch = header(0, 2, 5, 1, 3);
  std::vector<uint8_t> bad_crc = ok;
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  // If the flip produced a zero, the decoder would report framing before it reached the CRC, so
  // another nonzero value is used.
  if (bad_crc[bad_crc.size() - 2] == 0) bad_crc[bad_crc.size() - 2] = 0x80;
  // The 19-byte entry becomes 23 bytes once raw_frame adds the CRC, one short of the minimum. Most
  // entries carry a correct CRC, so the header check is what refuses them.
  std::vector<Case> cases = {
      {"too short", {0}, ORVEX_BRIDGE_ERR_FRAMING},
      {"no delimiter", no_delim, ORVEX_BRIDGE_ERR_FRAMING},
      {"zero inside a block", zero_inside, ORVEX_BRIDGE_ERR_FRAMING},
      {"block past the end", past_end, ORVEX_BRIDGE_ERR_FRAMING},
      {"under 24 bytes", raw_frame(std::vector<uint8_t>(19, 1)), ORVEX_BRIDGE_ERR_FRAMING},
      {"version 1", raw_frame(header(1, 2, 5, 1, 0)), ORVEX_BRIDGE_ERR_VERSION},
      {"reserved at 2", raw_frame(reserved), ORVEX_BRIDGE_ERR_FRAMING},
      {"reserved at 18", raw_frame(reserved2), ORVEX_BRIDGE_ERR_FRAMING},
      {"unknown type", raw_frame(header(0, 3, 5, 1, 0)), ORVEX_BRIDGE_ERR_FRAMING},
      {"length mismatch", raw_frame(length_mismatch), ORVEX_BRIDGE_ERR_FRAMING},
      {"zero session", raw_frame(header(0, 2, 0, 1, 0)), ORVEX_BRIDGE_ERR_FRAMING},
      {"crc", bad_crc, ORVEX_BRIDGE_ERR_CRC},
      {"over 283 bytes", std::vector<uint8_t>(284, 1), ORVEX_BRIDGE_ERR_FRAMING},
  };
  // Index 12 is the oversized entry. It gets a proper delimiter so that its length is what is
  // tested; a new case placed before it would shift this index.
  cases[12].bytes.back() = 0;
  for (const auto &c : cases)
    EXPECT_EQ(orvex_bridge_decode(c.bytes.data(), c.bytes.size(), &m), c.expect) << c.what;
  EXPECT_EQ(orvex_bridge_decode(nullptr, 3, &m), ORVEX_BRIDGE_ERR_ARG);
}

TEST(BridgeCodec, EraseZeroesEveryByte) {
  char secret[] = "hunter2-password";
  // sizeof counts the closing NUL too, so the wipe covers the whole array.
  agent_wipe(secret, sizeof secret);
  for (char c : secret) EXPECT_EQ(c, 0);
}

orvex_cors_config config(uint8_t enabled, uint16_t port, uint32_t ipv4, const char *mount, const char *user,
                         const char *password, uint32_t generation = 1) {
  // Starting from all zeros leaves the string tails zero, which the whole-struct comparison in the
  // round-trip test relies on. snprintf cuts a string that is too long and still ends it with a
  // NUL.
  orvex_cors_config c{};
  c.enabled = enabled;
  c.port = port;
  c.ipv4 = ipv4;
  c.generation = generation;
  std::snprintf(c.mountpoint, sizeof c.mountpoint, "%s", mount);
  std::snprintf(c.user, sizeof c.user, "%s", user);
  std::snprintf(c.password, sizeof c.password, "%s", password);
  return c;
}

// The first octet is the lowest byte. The last one is widened before the shift because 128 or more
// shifted by 24 does not fit a signed int.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return a | (b << 8) | (c << 16) | (static_cast<uint32_t>(d) << 24);
}

TEST(CorsConfig, ValidityRules) {
  struct Case {
    const char *what;
    orvex_cors_config c;
    bool valid;
  };
  // Port 0 and an empty password are accepted when the service is disabled and refused when it is
  // enabled. Forbidden characters and generation 0 are refused even when it is disabled.
  std::vector<Case> cases = {
      {"enabled full", config(1, 2101, ip(192, 168, 1, 10), "RTCM3_EPH-1.0", "user@x", "p4ss!"), true},
      {"disabled empty port 0", config(0, 0, 0, "", "", ""), true},
      {"enabled port 0", config(1, 0, ip(10, 0, 0, 1), "M", "u", "p"), false},
      {"enabled multicast", config(1, 2101, ip(224, 0, 0, 1), "M", "u", "p"), false},
      {"enabled first octet 0", config(1, 2101, ip(0, 1, 1, 1), "M", "u", "p"), false},
      {"enabled empty password", config(1, 2101, ip(10, 0, 0, 1), "M", "u", ""), false},
      {"user with colon", config(0, 0, 0, "M", "us:er", "p"), false},
      {"password with space", config(0, 0, 0, "M", "u", "p w"), false},
      {"mountpoint with slash", config(0, 0, 0, "M/x", "u", "p"), false},
      {"generation 0", config(0, 0, 0, "", "", "", 0), false},
  };
  for (auto &c : cases) {
    uint8_t wire[ORVEX_CORS_WIRE_MAX];
    size_t len = 0;
    EXPECT_EQ(orvex_cors_encode_config(&c.c, wire, sizeof wire, &len), c.valid ? 1 : 0) << c.what;
    if (!c.valid) continue;
    orvex_cors_config back{};
    ASSERT_EQ(orvex_cors_decode_config(wire, len, &back), 1) << c.what;
    // Comparing the raw structs also covers the bytes after each NUL, so the decoder may leave
    // nothing there.
    EXPECT_EQ(0, std::memcmp(&back, &c.c, sizeof back)) << c.what;
    EXPECT_EQ(wire[8], c.c.ipv4 & 0xFF) << "first octet first";
  }
  // A 64-character string has no NUL inside its field.
  auto c = config(0, 0, 0, "", "", "");
  // Filling the whole field removes the terminator. The encoder has to refuse it, since there is
  // no end of string to find.
  std::memset(c.password, 'x', sizeof c.password);
  uint8_t wire[ORVEX_CORS_WIRE_MAX];
  size_t len = 0;
  EXPECT_EQ(orvex_cors_encode_config(&c, wire, sizeof wire, &len), 0);
  // A wire length that disagrees with the string lengths is not a config.
  auto ok = config(0, 0, 0, "MP", "u", "p");
  ASSERT_EQ(orvex_cors_encode_config(&ok, wire, sizeof wire, &len), 1);
  orvex_cors_config back{};
  EXPECT_EQ(orvex_cors_decode_config(wire, len - 1, &back), 0);
  // The full length is passed again, so this byte alone causes the refusal.
  wire[15] = 1;
  EXPECT_EQ(orvex_cors_decode_config(wire, len, &back), 0);
}

std::vector<uint8_t> status_record() {
  std::vector<uint8_t> s(96, 0);
  std::memcpy(s.data(), "OBQ1", 4);
  s[4] = 1;
  s[5] = 96;
  s[7] = 2;
  s[13] = 3;
  // Each body byte holds its own record offset, so a read from the wrong place shows up: byte 50
  // must read as 50.
  for (size_t i = 16; i < 92; ++i) s[i] = static_cast<uint8_t>(i);
  le::store16(s.data() + 92, 0xBEEF);
  return s;
}

std::vector<uint8_t> public_record(const char *mount, const char *user) {
  // The 152 bytes are a 24-byte head and two 64-byte text fields, the mountpoint at 24 and the
  // user at 88. Their lengths are announced in bytes 18 and 19.
  std::vector<uint8_t> s(152, 0);
  std::memcpy(s.data(), "OCF1", 4);
  s[4] = 1;
  s[5] = 152;
  s[6] = 1;
  s[7] = 1;
  le::store32(s.data() + 8, 42);
  le::store32(s.data() + 12, ip(10, 1, 2, 3));
  le::store16(s.data() + 16, 2101);
  s[18] = static_cast<uint8_t>(std::strlen(mount));
  s[19] = static_cast<uint8_t>(std::strlen(user));
  std::memcpy(s.data() + 24, mount, std::strlen(mount));
  std::memcpy(s.data() + 88, user, std::strlen(user));
  return s;
}

TEST(CorsRecords, StatusAndPublicViewChecks) {
  orvex_cors_status st{};
  auto s = status_record();
  ASSERT_EQ(orvex_cors_decode_status(s.data(), s.size(), &st), 1);
  EXPECT_EQ(orvex_cors_status_byte(&st, 7), 2);
  EXPECT_EQ(orvex_cors_status_byte(&st, 50), 50);
  EXPECT_EQ(st.tail, 0xBEEF);
  // Each pair changes one byte of a fresh valid record. Offset 5 holds the record's own size, and
  // 94 and 95 follow the two-byte tail.
  for (auto [off, val] : std::vector<std::pair<size_t, uint8_t>>{{13, 1}, {11, 100}, {94, 7}, {95, 1}, {5, 95}}) {
    auto b = status_record();
    b[off] = val;
    EXPECT_EQ(orvex_cors_decode_status(b.data(), b.size(), &st), 0) << off;
  }
  orvex_cors_public pub{};
  auto p = public_record("MOUNT", "user");
  ASSERT_EQ(orvex_cors_decode_public(p.data(), p.size(), &pub), 1);
  EXPECT_EQ(pub.generation, 42u);
  EXPECT_EQ(pub.port, 2101);
  EXPECT_STREQ(pub.mountpoint, "MOUNT");
  EXPECT_STREQ(pub.user, "user");
  auto trailing = public_record("MOUNT", "user");
  // "MOUNT" fills 24 to 28 and its NUL stays at 29, so the text would still read correctly. The
  // record is refused for the stray byte at 30.
  trailing[24 + 6] = 'x';  // byte after the announced length must be zero
  EXPECT_EQ(orvex_cors_decode_public(trailing.data(), trailing.size(), &pub), 0);
  auto colon = public_record("MOUNT", "us:r");
  EXPECT_EQ(orvex_cors_decode_public(colon.data(), colon.size(), &pub), 0);
}

// State, flags, sequence and generation are free, so a test can combine them in ways that break
// the record's rules. The tag, the version byte and the size of 32 stay valid.
std::vector<uint8_t> positioning(uint8_t state, uint8_t flags, uint32_t seq, uint32_t gen) {
  std::vector<uint8_t> r(32, 0);
  std::memcpy(r.data(), "OVK1", 4);
  r[4] = 1;
  r[5] = 32;
  r[6] = state;
  r[8] = flags;
  le::store32(r.data() + 12, seq);
  le::store32(r.data() + 16, gen);
  return r;
}

TEST(BridgeInfo, RecordShapes) {
  EXPECT_EQ(orvex_bridge_info_size(3), 80u);
  // Size 0 marks an index that has no record.
  EXPECT_EQ(orvex_bridge_info_size(9), 0u);
  std::vector<uint8_t> v(16, 0);
  std::memcpy(v.data(), "OSV1", 4);
  v[4] = 1;
  v[5] = 2;
  v[6] = 1;
  v[14] = 16;
  EXPECT_TRUE(orvex_bridge_info_valid(1, v.data(), v.size()));
  // The same bytes fail under another index: a record is checked against the index that was asked
  // for.
  EXPECT_FALSE(orvex_bridge_info_valid(2, v.data(), v.size()));
  struct Case {
    std::vector<uint8_t> r;
    bool valid;
  };
  // Flags are written as separate bits: 8 goes with a nonzero sequence and 4 with the running
  // state 2. Each refused row breaks such a rule or, in the last one, uses a state out of range.
  std::vector<Case> cases = {
      {positioning(0, 0, 0, 0), true},
      {positioning(2, 4 | 8, 5, 1), true},
      {positioning(4, 8 | 2, 5, 1), true},
      {positioning(1, 0, 0, 0), false},      // a state needs a sequence
      {positioning(0, 8, 0, 0), false},      // bit 3 exactly when sequence != 0
      {positioning(4, 8 | 1, 5, 1), false},  // stopped with bit 0
      {positioning(2, 8, 5, 1), false},      // running without bit 2
      {positioning(6, 8, 5, 1), false},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(orvex_bridge_info_valid(5, cases[i].r.data(), 32), cases[i].valid) << i;
  std::vector<uint8_t> g(80, 0);
  std::memcpy(g.data(), "OGV1", 4);
  g[4] = 1;
  g[5] = 80;
  le::store32(g.data() + 12, 0xFFFFFFFFu);
  EXPECT_TRUE(orvex_bridge_info_valid(3, g.data(), 80));  // absent
  // From here the record describes a present station, so the number at 12 has to be in range: 1500
  // passes and 3001 does not, with all else unchanged.
  g[6] = 3;
  le::store32(g.data() + 12, 1500);
  std::memcpy(g.data() + 16, "base", 4);
  std::memcpy(g.data() + 32, "station text", 12);
  EXPECT_TRUE(orvex_bridge_info_valid(3, g.data(), 80));
  le::store32(g.data() + 12, 3001);
  EXPECT_FALSE(orvex_bridge_info_valid(3, g.data(), 80));
}

// Builds a module reply to the master's pending request.
orvex_bridge_message reply(const orvex_bridge_master &m, uint8_t op, uint8_t status, uint8_t kind,
                           const std::vector<uint8_t> &data, uint64_t session = 0) {
  orvex_bridge_message r{};
  r.type = ORVEX_BRIDGE_TYPE_REPLY;
  // Zero can stand for "use the master's session" because the codec refuses session 0 anyway.
  r.session_id = session ? session : m.session_id;
  r.sequence = m.expected_sequence;
  // The data follows 12 bytes of reply head: op, status, kind, one unused byte, the echoed
  // sequence at 4 and a count at 8 that the master hands on as copied.
  r.length = static_cast<uint16_t>(12 + data.size());
  r.payload[0] = op;
  r.payload[1] = status;
  r.payload[2] = kind;
  le::store32(r.payload + 4, m.expected_sequence);
  le::store32(r.payload + 8, 0xC0FFEE);
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(r.payload + 12, data.data(), data.size());
  return r;
}

// Brings a master to the connected state and checks its handshake request on the way. The caps
// byte decides which requests it will agree to build afterwards.
void handshake(orvex_bridge_master &m, uint8_t caps) {
  ASSERT_TRUE(orvex_bridge_master_init(&m, 0xABCDEF));
  orvex_bridge_message enc_check{};
  ASSERT_EQ(orvex_bridge_decode(m.request, m.request_length, &enc_check), 0);
  EXPECT_EQ(enc_check.type, ORVEX_BRIDGE_TYPE_HANDSHAKE);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(enc_check.payload), 4), "BRC2");
  orvex_bridge_message r{};
  r.type = ORVEX_BRIDGE_TYPE_HANDSHAKE_REPLY;
  r.session_id = 0xABCDEF;
  r.length = 8;
  std::memcpy(r.payload, "BRC2", 4);
  r.payload[4] = 1;
  r.payload[5] = 96;
  r.payload[6] = caps;
  orvex_bridge_result res{};
  ASSERT_TRUE(orvex_bridge_master_reply(&m, &r, &res));
  EXPECT_TRUE(m.connected);
}

TEST(BridgeMaster, HandshakeSequencesAndMatching) {
  orvex_bridge_master m{};
  orvex_bridge_result res{};
  EXPECT_FALSE(orvex_bridge_master_init(&m, 0));
  ASSERT_TRUE(orvex_bridge_master_init(&m, 7));
  EXPECT_EQ(orvex_bridge_master_request(&m, 0, 244, nullptr), -ENOTCONN);
  // Capabilities without bits 0 and 1 are refused.
  orvex_bridge_message hs{};
  hs.type = ORVEX_BRIDGE_TYPE_HANDSHAKE_REPLY;
  hs.session_id = 7;
  hs.length = 8;
  // The length is given explicitly because the text ends in a zero byte that belongs to the
  // message. The seventh byte, 0x01, sets bit 0 but not bit 1.
  std::memcpy(hs.payload, "BRC2\x01\x60\x01\x00", 8);
  EXPECT_FALSE(orvex_bridge_master_reply(&m, &hs, &res));

  // Starting again with a new session replaces the attempt that was just refused.
  handshake(m, 0x1F);
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 244, nullptr), 0);
  EXPECT_EQ(m.expected_sequence, 1u);
  // A second request would overwrite the one still waiting for its reply, so it is turned away
  // with -EBUSY.
  EXPECT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 244, nullptr), -EBUSY);
  orvex_bridge_message req{};
  ASSERT_EQ(orvex_bridge_decode(m.request, m.request_length, &req), 0);
  EXPECT_EQ(req.type, ORVEX_BRIDGE_TYPE_REQUEST);
  EXPECT_EQ(req.sequence, 1u);
  EXPECT_EQ(req.payload[1], 1);
  EXPECT_EQ(le::load16(req.payload + 2), 244);

  // Another session, another op, another sequence: all ignored.
  auto other_session = reply(m, 0, 0, 0, {}, 99);
  EXPECT_FALSE(orvex_bridge_master_reply(&m, &other_session, &res));
  auto wrong_op = reply(m, 1, 0, 0, {});
  EXPECT_FALSE(orvex_bridge_master_reply(&m, &wrong_op, &res));
  auto wrong_seq = reply(m, 0, 0, 0, {});
  // Only the header sequence changes; the copy inside the payload still says 1. Agreement of that
  // copy alone is not enough.
  wrong_seq.sequence = 2;
  EXPECT_FALSE(orvex_bridge_master_reply(&m, &wrong_seq, &res));
  auto data = reply(m, 0, 0, 1, {'$', 'G', 'P'});
  ASSERT_TRUE(orvex_bridge_master_reply(&m, &data, &res));
  EXPECT_EQ(res.code, ORVEX_BRIDGE_RESULT_OUTPUT);
  EXPECT_EQ(res.data_length, 3);
  EXPECT_EQ(res.copied, 0xC0FFEEu);
  EXPECT_FALSE(m.pending);

  // The accepted reply freed the master for a new request, and the sequence moves from 1 to 2.
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 244, nullptr), 0);
  EXPECT_EQ(m.expected_sequence, 2u);
  std::vector<uint8_t> lost(4);
  le::store32(lost.data(), 500);
  auto gap = reply(m, 0, 0, 3, lost);
  ASSERT_TRUE(orvex_bridge_master_reply(&m, &gap, &res));
  EXPECT_EQ(res.code, ORVEX_BRIDGE_RESULT_OUTPUT_GAP);
  EXPECT_EQ(res.lost, 500u);
}

TEST(BridgeMaster, ConfigInfoAndPositioningReplies) {
  orvex_bridge_master m{};
  orvex_bridge_result res{};
  // 0x03 sets just the two required bits, so info, second output and positioning are unsupported.
  // These refusals leave nothing pending, or the config request below would get -EBUSY.
  handshake(m, 0x03);
  EXPECT_EQ(orvex_bridge_master_request_info(&m, 5), -EOPNOTSUPP);
  EXPECT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_SECOND, 244, nullptr), -EOPNOTSUPP);
  orvex_bridge_positioning pos{1, 1, 1, 3};
  EXPECT_EQ(orvex_bridge_master_request_positioning(&m, &pos), -EOPNOTSUPP);
  // A status record has 96 bytes, so a limit of 95 could not hold it.
  EXPECT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_CORS_STATUS, 95, nullptr), -EINVAL);
  auto cfg = config(1, 2101, ip(10, 0, 0, 1), "MP", "u", "pw", 9);
  EXPECT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_POLL_OUTPUT, 244, &cfg), -EINVAL);
  ASSERT_EQ(orvex_bridge_master_request(&m, ORVEX_BRIDGE_OP_CORS_CONFIG, 244, &cfg), 0);
  std::vector<uint8_t> gen(4);
  le::store32(gen.data(), 8);
  auto stale = reply(m, 2, 0, 4, gen);
  EXPECT_FALSE(orvex_bridge_master_reply(&m, &stale, &res)) << "status 0 must echo the generation sent";
  le::store32(gen.data(), 9);
  auto good = reply(m, 2, 0, 4, gen);
  ASSERT_TRUE(orvex_bridge_master_reply(&m, &good, &res));
  EXPECT_EQ(res.code, ORVEX_BRIDGE_RESULT_CONFIG_ACCEPTED);
  EXPECT_EQ(res.value, 9u);

  orvex_bridge_master p{};
  // 0x17 sets bits 0, 1, 2 and 4, enough for the info and positioning requests made here.
  handshake(p, 0x17);
  ASSERT_EQ(orvex_bridge_master_request_info(&p, 5), 0);
  auto absent = reply(p, 4, 2, 6, {});
  ASSERT_TRUE(orvex_bridge_master_reply(&p, &absent, &res));
  EXPECT_EQ(res.code, ORVEX_BRIDGE_RESULT_INFO_ABSENT);
  // The third field is the sequence and the fourth the generation. An accepting reply has to carry
  // a record with the same pair, 4 and 2.
  orvex_bridge_positioning on{1, 0, 4, 2};
  ASSERT_EQ(orvex_bridge_master_request_positioning(&p, &on), 0);
  // This record differs from the accepted one below only in its state, 3 instead of 1.
  auto wrong_state = reply(p, 6, 0, 7, positioning(3, 4 | 8, 4, 2));
  EXPECT_FALSE(orvex_bridge_master_reply(&p, &wrong_state, &res));
  auto ok = reply(p, 6, 0, 7, positioning(1, 4 | 8, 4, 2));
  ASSERT_TRUE(orvex_bridge_master_reply(&p, &ok, &res));
  EXPECT_EQ(res.code, ORVEX_BRIDGE_RESULT_POSITIONING_ACCEPTED);
  EXPECT_EQ(res.value, 4u);
  orvex_bridge_positioning off{0, 0, 5, 2};
  ASSERT_EQ(orvex_bridge_master_request_positioning(&p, &off), 0);
  // A refusal may carry the module's current record, here still sequence 4, although the request
  // was sent with 5.
  auto refused = reply(p, 6, 1, 7, positioning(2, 4 | 8, 4, 2));
  ASSERT_TRUE(orvex_bridge_master_reply(&p, &refused, &res));
  EXPECT_EQ(res.code, ORVEX_BRIDGE_RESULT_POSITIONING_REFUSED);
  orvex_bridge_master_clear(&p);
  // Looking at raw bytes covers the session and the stored request as well, which can contain an
  // encoded password.
  for (size_t i = 0; i < sizeof p; ++i) ASSERT_EQ(reinterpret_cast<uint8_t *>(&p)[i], 0);
}

}  // namespace
