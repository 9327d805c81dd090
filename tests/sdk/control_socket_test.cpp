// Control-socket queries against a scripted control socket, and the GNSS
// window parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/control_socket.hpp"
#include "support/client_fixture.hpp"
#include "support/fake_control_socket.hpp"
#include "support/sdk_errors.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::Error;
using orvex::roziraz::ErrorCode;
using orvex::test::FakeControlSocket;
using Bytes = std::vector<uint8_t>;

// Grows the buffer first and takes the element address afterwards, since resize may move the
// storage. The value lands in the two new bytes at the tail, so a chain of put calls lays fields
// out back to back with no padding. put32 and put64 work the same way.
void put16(Bytes &b, uint16_t v) { b.resize(b.size() + 2); orvex::le::store16(&b[b.size() - 2], v); }
void put32(Bytes &b, uint32_t v) { b.resize(b.size() + 4); orvex::le::store32(&b[b.size() - 4], v); }
void put64(Bytes &b, uint64_t v) { b.resize(b.size() + 8); orvex::le::store64(&b[b.size() - 8], v); }

// One observation as laid out by observationBody: a 24-byte record head followed by the text.
// Tests fill it by position, as in {5, 1, "a", 1}, so field order matters, and reserved stays last
// so that most lists can leave it out.
struct ObsRecord {
  uint64_t sequence;
  uint64_t time_ms;
  std::string text;
  uint8_t reserved = 0;
};

// Builds an observation window: a 32-byte header (2+2+4+8+8+8) and then the records. It checks
// nothing, so tests can build invalid windows on purpose. The second field holds the header size
// and must agree with the bytes put before the first record.
Bytes observationBody(uint64_t end_seq, uint64_t end_ms, uint64_t revision,
                      const std::vector<ObsRecord> &records, uint32_t flags = 0) {
  Bytes b;
  put16(b, 1);
  put16(b, 32);
  put32(b, flags);
  put64(b, end_seq);
  put64(b, end_ms);
  put64(b, revision);
  for (const auto &r : records) {
    put64(b, r.sequence);
    put64(b, r.time_ms);
    // The length is taken from the text itself, so a record is consistent unless a test trims the
    // finished buffer afterwards.
    put16(b, static_cast<uint16_t>(r.text.size()));
    // Six filler bytes complete the 24-byte record head. The reserved value goes into the third,
    // at record offset 20, so a test can make one filler byte nonzero and leave the others zero.
    for (int i = 0; i < 6; ++i) b.push_back(i == 2 ? r.reserved : 0);
    b.insert(b.end(), r.text.begin(), r.text.end());
  }
  return b;
}

// One raw record, whose encoded head is 32 bytes before the data. The defaults pass the parser
// when paired with a default RawHead and a fitting sequence, so a refusal test changes one field
// at a time. Positional lists such as {7, 20, 0, 1, 0, {}} depend on this field order.
struct RawRecord {
  uint64_t sequence;
  uint64_t monotonic_ms = 10;
  uint64_t context = 0;
  uint32_t flags = 0;
  uint8_t source = 1;
  Bytes data = {0xB5, 0x62};
  uint8_t reserved = 0;
};

// Header values for a raw window that agree with each other: last equals end, so no more flag is
// needed. With these defaults the final record must have sequence 7 and no record may be later
// than time 100.
struct RawHead {
  uint64_t last = 7, end_time = 100, revision = 0x1234, first = 1, end = 7;
  uint32_t flags = 0;
};

// Encodes the 48-byte raw header (2+2+4 and five 8-byte fields) and the records. The header's wire
// order, last before first and end, differs from the order in RawHead, so the puts must not be
// rearranged to match the struct.
Bytes rawBody(const RawHead &h, const std::vector<RawRecord> &records) {
  Bytes b;
  put16(b, 2);
  put16(b, 48);
  put32(b, h.flags);
  put64(b, h.last);
  put64(b, h.end_time);
  put64(b, h.revision);
  put64(b, h.first);
  put64(b, h.end);
  for (const auto &r : records) {
    put64(b, r.sequence);
    put64(b, r.monotonic_ms);
    put64(b, r.context);
    put32(b, r.flags);
    b.push_back(r.source);
    // Written between source and the data length, although the struct declares it last. Moving it
    // would shift the length field and break every record.
    b.push_back(r.reserved);
    put16(b, static_cast<uint16_t>(r.data.size()));
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

// Wraps a body in the frame type the parsers accept. The payload is taken by value and moved, so
// callers keep their own copy when they pass an lvalue.
Frame frame187(Bytes payload) {
  Frame f;
  f.type = FrameType::GNSS_OBSERVER_DATA;
  f.payload = std::move(payload);
  return f;
}

// Fixes the expected exception type for the parser tests. They compare the entire returned
// message, so rewording a parser error breaks them; the socket tests use expectError, which also
// checks an error code.
template <typename Fn>
std::string runtimeFailure(Fn fn) {
  return orvex::test::failureText<std::runtime_error>(fn);
}

using orvex::test::expectError;

// Puts the 12-byte socket head before a body: eight magic characters, then a 32-bit length. The
// magic must have at least eight characters, because exactly eight are copied without looking for
// a terminator. The length counts the body only.
Bytes withHead(const char *magic, const Bytes &body) {
  Bytes b(magic, magic + 8);
  put32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// ------------------------------------------------------------ observations

TEST(GnssObservationParserTest, AcceptsWindows) {
  // Flag value 1 comes back as restarted. A window without records is valid even though its end
  // sequence is 42.
  auto w = orvex::parseGnssObservations(frame187(observationBody(42, 900, 77, {}, 1)));
  EXPECT_EQ(w.end_sequence, 42u);
  EXPECT_EQ(w.end_time_ms, 900u);
  EXPECT_EQ(w.revision, 77u);
  EXPECT_TRUE(w.restarted);
  EXPECT_TRUE(w.observations.empty());

  // Sequences jump from 5 to 9 and the window is still accepted: observations must increase but
  // need not be consecutive, unlike raw records.
  w = orvex::parseGnssObservations(
      frame187(observationBody(9, 900, 77, {{5, 100, "$GPRMC,1"}, {9, 900, "$GPGGA,2"}})));
  ASSERT_EQ(w.observations.size(), 2u);
  EXPECT_FALSE(w.restarted);
  EXPECT_EQ(w.observations[0].sequence, 5u);
  EXPECT_EQ(w.observations[1].time_ms, 900u);
  EXPECT_EQ(w.observations[1].data, "$GPGGA,2");

  // A window of exactly 32768 bytes: 32 records of 1000 bytes, then one to fill up.
  std::vector<ObsRecord> records;
  for (uint64_t i = 1; i <= 31; ++i) records.push_back({i, i, std::string(1000, 'a')});
  // Header plus 31 records of 24 + 1000 bytes gives 32 + 31744 = 31776. The last record then needs
  // 32768 - 31776 - 24 = 968 bytes of text to land exactly on the limit.
  const size_t used = 32 + 31 * 1024;
  records.push_back({40, 40, std::string(32768 - used - 24, 'b')});
  const Bytes full = observationBody(40, 40, 1, records);
  // Confirms the arithmetic before the limit is tested; a body of another size would make the next
  // two checks meaningless.
  ASSERT_EQ(full.size(), 32768u);
  EXPECT_EQ(orvex::parseGnssObservations(frame187(full)).observations.size(), 32u);
  Bytes over = full;
  // One stray byte would also be an incomplete record. Getting the response message instead of the
  // truncated one shows that total size is checked before records are walked.
  over.push_back(0);
  EXPECT_EQ(runtimeFailure([&] { orvex::parseGnssObservations(frame187(over)); }),
            "invalid GNSS observation response");
}

TEST(GnssObservationParserTest, RefusesBadWindowsAndRecords) {
  const std::string head = "invalid GNSS observation response";
  const std::string record = "invalid GNSS observation record";
  Frame wrong_type = frame187(observationBody(1, 1, 1, {}));
  wrong_type.type = FrameType::GNSS_OBSERVER_GET;
  Bytes bad_version = observationBody(1, 1, 1, {});
  // Changes only the low byte of the version, turning 1 into 2, the version that raw windows
  // carry.
  bad_version[0] = 2;
  Bytes bad_header = observationBody(1, 1, 1, {});
  bad_header[2] = 48;
  Bytes truncated = observationBody(9, 9, 1, {});
  // Appends 17 zero bytes, too few for a 24-byte record head, so the parser has to stop before
  // reading the fields.
  truncated.resize(truncated.size() + 17);
  Bytes overrun = observationBody(9, 9, 1, {{5, 1, "abcdef"}});
  // The record still announces six bytes of text but only five remain, so its head is complete and
  // the length check must catch it.
  overrun.pop_back();
  // Each row breaks one rule and names the message for the stage that catches it: header,
  // incomplete record head, or record contents. With end sequence 9 and end time 9, for example,
  // sequence 10 and time 10 are each one step too far.
  const struct {
    const char *what;
    Frame frame;
    std::string message;
  } cases[] = {
      {"wrong type", wrong_type, head},
      {"short", frame187(Bytes(31, 0)), head},
      {"version", frame187(bad_version), head},
      {"header size", frame187(bad_header), head},
      {"flags 2", frame187(observationBody(1, 1, 1, {}, 2)), head},
      {"17 bytes of a record", frame187(truncated), "truncated GNSS observations"},
      {"record past the end", frame187(overrun), record},
      {"same sequence twice", frame187(observationBody(9, 9, 1, {{5, 1, "a"}, {5, 1, "b"}})), record},
      {"sequence 0", frame187(observationBody(9, 9, 1, {{0, 1, "a"}})), record},
      {"beyond end sequence", frame187(observationBody(9, 9, 1, {{10, 1, "a"}})), record},
      {"after end time", frame187(observationBody(9, 9, 1, {{5, 10, "a"}})), record},
      {"empty text", frame187(observationBody(9, 9, 1, {{5, 1, ""}})), record},
      {"1024 bytes", frame187(observationBody(9, 9, 1, {{5, 1, std::string(1024, 'x')}})), record},
      {"reserved byte", frame187(observationBody(9, 9, 1, {{5, 1, "a", 1}})), record},
  };
  for (const auto &c : cases) {
    // Adds the row's label to a failure, since all rows share the same expectation line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runtimeFailure([&] { orvex::parseGnssObservations(c.frame); }), c.message);
  }
}

// --------------------------------------------------------------------- raw

TEST(GnssRawParserTest, AcceptsConsecutiveRecordsAndMarkers) {
  // The window's first is 1 but its records start at 5, which is accepted; they only have to run
  // without gaps up to last, 7. The third record is a marker: source 0, no data and a nonzero
  // flag.
  auto b = orvex::parseGnssRaw(frame187(rawBody({}, {{5}, {6}, {7, 20, 0, 1, 0, {}}})));
  ASSERT_EQ(b.records.size(), 3u);
  EXPECT_EQ(b.last_sequence, 7u);
  EXPECT_EQ(b.revision, 0x1234u);
  EXPECT_EQ(b.records[0].data, (Bytes{0xB5, 0x62}));
  EXPECT_EQ(b.records[2].source, 0);
  EXPECT_EQ(b.records[2].flags, 1u);
  EXPECT_TRUE(b.records[2].data.empty());
  EXPECT_FALSE(b.more);

  // A window that stops before the end: last is 10, end is 12, and flag value 2 reports that more
  // follows. Its single record matches last, not end.
  RawHead cut;
  cut.last = 10;
  cut.end = 12;
  cut.flags = 2;
  b = orvex::parseGnssRaw(frame187(rawBody(cut, {{10}})));
  EXPECT_TRUE(b.more);
  EXPECT_FALSE(b.restarted);

  // The empty case: first is 11 and last is 10, so last equals first - 1, the lowest value the
  // cursor check allows. Flag value 1 reports a restart independently of the more flag.
  RawHead nothing_new;
  nothing_new.first = 11;
  nothing_new.last = 10;
  nothing_new.end = 10;
  nothing_new.flags = 1;
  b = orvex::parseGnssRaw(frame187(rawBody(nothing_new, {})));
  EXPECT_TRUE(b.records.empty());
  EXPECT_TRUE(b.restarted);
  EXPECT_EQ(b.first_sequence, 11u);
}

TEST(GnssRawParserTest, RefusesBadHeadsAndRecords) {
  const std::string head = "invalid raw GNSS response (matching Agent required)";
  const std::string cursor = "invalid raw GNSS cursor";
  const std::string record = "invalid raw GNSS record";
  // Same cursors as the accepted cut window but with flags left at 0. Stopping at 10 while the end
  // is 12 without the more flag is a contradiction.
  RawHead no_more;
  no_more.last = 10;
  no_more.end = 12;
  RawHead first0;
  first0.first = 0;
  RawHead revision0;
  revision0.revision = 0;
  // With first 9, last stays at its default 7, below the permitted minimum of 8.
  RawHead behind;
  behind.first = 9;
  RawHead flags4;
  flags4.flags = 4;
  Bytes version = rawBody({}, {});
  version[0] = 1;
  Bytes truncated = rawBody({}, {{7}});
  // Cuts the 34-byte record (32 head, 2 data) to 31 bytes, one short of a full record head.
  truncated.resize(48 + 31);
  Bytes overrun = rawBody({}, {{7}});
  overrun.pop_back();
  // Differs from the accepted marker in having flags 0: a record without data needs a flag to
  // justify it. The next record is the opposite mistake, a data byte with source 0.
  RawRecord marker{7, 10, 0, 0, 0, {}};
  RawRecord data_source0{7, 10, 0, 0, 0, {1}};
  RawRecord long_data{7};
  long_data.data.assign(257, 1);
  RawRecord source3{7};
  source3.source = 3;
  RawRecord flags8{7};
  flags8.flags = 8;
  RawRecord reserved{7};
  reserved.reserved = 1;
  // Time 101 is one past the default end time of 100.
  RawRecord late{7, 101};
  // Three distinct cursor failures are kept apart by message: inconsistent header cursors, a bad
  // step between records (5 then 7, or 8 beyond last 7), and a valid run that ends at 6 when last
  // says 7.
  const struct {
    const char *what;
    Bytes body;
    std::string message;
  } cases[] = {
      {"short", Bytes(47, 0), head},
      {"version", version, head},
      {"flags 4", rawBody(flags4, {}), head},
      {"more bit clear", rawBody(no_more, {{10}}), cursor},
      {"first 0", rawBody(first0, {}), cursor},
      {"revision 0", rawBody(revision0, {}), cursor},
      {"last below first - 1", rawBody(behind, {}), cursor},
      {"31 bytes of a record", truncated, "truncated raw GNSS record"},
      {"data past the end", overrun, record},
      {"gap", rawBody({}, {{5}, {7}}), record},
      {"ends early", rawBody({}, {{5}, {6}}), "invalid raw GNSS end cursor"},
      {"beyond last", rawBody({}, {{8}}), record},
      {"empty marker", rawBody({}, {marker}), record},
      {"data with source 0", rawBody({}, {data_source0}), record},
      {"257 bytes", rawBody({}, {long_data}), record},
      {"source 3", rawBody({}, {source3}), record},
      {"flags 8", rawBody({}, {flags8}), record},
      {"reserved byte", rawBody({}, {reserved}), record},
      {"after end time", rawBody({}, {late}), record},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runtimeFailure([&] { orvex::parseGnssRaw(frame187(c.body)); }), c.message);
  }
}

// ------------------------------------------------------------ GNSS queries

TEST(GnssQueryTest, SendsTheRequestLineAndReadsTheWindow) {
  // Declared before the fake socket because the handler captures it by reference and must be able
  // to read it for both queries.
  const Bytes body = observationBody(6, 50, 99, {{6, 50, "$GNRMC"}});
  FakeControlSocket peer([&](orvex::test::FakeControlPeer &p) {
    // Takes the request line before answering, so the line is complete when requestTexts later
    // returns it.
    p.readLine();
    Bytes reply = withHead("GNSSOBS1", body);
    reply.insert(reply.end(), {'x', 'y'});  // bytes after the body are not read
    p.write(reply);
  });
  const auto w = orvex::roziraz::gnssObservations(0, 0, peer.path(), 1000);
  ASSERT_EQ(w.observations.size(), 1u);
  EXPECT_EQ(w.observations[0].data, "$GNRMC");
  // The largest 64-bit cursor must appear as unsigned decimal; signed formatting would send -1.
  // The reply to this call is not examined, only its request line.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  (void)orvex::roziraz::gnssObservations(max, 12, peer.path(), 1000);
  const auto lines = peer.requestTexts(2);
  EXPECT_EQ(lines[0], "GNSS OBSERVATIONS 0 0\n");
  EXPECT_EQ(lines[1], "GNSS OBSERVATIONS 18446744073709551615 12\n");
}

TEST(GnssQueryTest, RawWindowOverTheSocket) {
  FakeControlSocket peer(FakeControlSocket::reply(withHead("GNSSRAW1", rawBody({}, {{7}}))));
  // Asks for what follows sequence 6, and the reply holds record 7. The revision goes out in
  // decimal, so 0x1234 becomes 4660 on the request line.
  const auto b = orvex::roziraz::gnssRaw(6, 0x1234, peer.path(), 1000);
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(peer.requestTexts(1)[0], "GNSS RAW 6 4660\n");
  // A raw query answered with an observation head is refused.
  FakeControlSocket obs(FakeControlSocket::reply(withHead("GNSSOBS1", observationBody(1, 1, 1, {}))));
  expectError([&] { orvex::roziraz::gnssRaw(0, 0, obs.path(), 1000); }, ErrorCode::bad_response,
              "Agent does not support the read-only GNSS observer");
}

TEST(GnssQueryTest, FailuresCarryTheirCodes) {
  // A Unix socket address on Linux has 108 bytes for the path, so 108 characters leave no room for
  // the terminating zero.
  const std::string path108(108, 'p');
  // Timeouts of 0 and 30001, an overlong path and an empty path are all reported as invalid
  // arguments, not as connection failures.
  expectError([&] { orvex::roziraz::queryGnss(0, 0, "/tmp/x", 0, false); },
              ErrorCode::invalid_argument, "Invalid GNSS observer socket or timeout");
  expectError([&] { orvex::roziraz::queryGnss(0, 0, "/tmp/x", 30001, false); },
              ErrorCode::invalid_argument, "Invalid GNSS observer socket or timeout");
  expectError([&] { orvex::roziraz::queryGnss(0, 0, path108, 100, false); },
              ErrorCode::invalid_argument, "Invalid GNSS observer socket or timeout");
  expectError([&] { orvex::roziraz::queryGnss(0, 0, "", 100, false); },
              ErrorCode::invalid_argument, "Invalid GNSS observer socket or timeout");
  // The path and timeout are well formed here, so the failure comes from connecting and carries
  // the system code.
  expectError([&] { orvex::roziraz::queryGnss(0, 0, "/nonexistent/orvex/control.sock", 100, false); },
              ErrorCode::system, "Cannot connect GNSS observer");

  // A text error reply has no recognised magic, so it yields the same message as a reply with the
  // wrong magic.
  FakeControlSocket err(FakeControlSocket::reply(std::string("ERR invalid-command\n")));
  expectError([&] { orvex::roziraz::queryGnss(0, 0, err.path(), 1000, false); },
              ErrorCode::bad_response, "Agent does not support the read-only GNSS observer");

  // A length above 32768 is refused before any body byte is read; so is 0.
  for (uint32_t length : {32769u, 0u, 31u}) {
    Bytes head = {'G', 'N', 'S', 'S', 'O', 'B', 'S', '1'};
    put32(head, length);
    FakeControlSocket big([&](orvex::test::FakeControlPeer &p) {
      p.readLine();
      p.write(head);
      // The peer sends no body and waits for the client to leave. A client that tried to read the
      // body would end with a timeout instead of bad_response.
      p.waitForClose();
    });
    expectError([&] { orvex::roziraz::queryGnss(0, 0, big.path(), 1000, false); },
                ErrorCode::bad_response, "GNSS observer response unavailable or invalid");
  }

  FakeControlSocket silent(FakeControlSocket::closeWithoutReply());
  expectError([&] { orvex::roziraz::queryGnss(0, 0, silent.path(), 1000, false); },
              ErrorCode::closed, "GNSS observer disconnected while reading");

  // A complete reply of 12 + 32 + 24 + 3 = 71 bytes. Dropping two leaves a valid head whose
  // announced 59-byte body stops at 57, which must count as a disconnect rather than a parse
  // error.
  const Bytes whole = withHead("GNSSOBS1", observationBody(1, 1, 1, {{1, 1, "abc"}}));
  FakeControlSocket short_reply(FakeControlSocket::reply(Bytes(whole.begin(), whole.end() - 2)));
  expectError([&] { orvex::roziraz::queryGnss(0, 0, short_reply.path(), 1000, false); },
              ErrorCode::closed, "GNSS observer disconnected while reading");

  FakeControlSocket stalled(FakeControlSocket::stall());
  expectError([&] { orvex::roziraz::queryGnss(0, 0, stalled.path(), 50, false); },
              ErrorCode::timeout, "GNSS observer timed out");

  // One deadline covers the whole exchange: a reply that keeps trickling in
  // still runs out of time.
  FakeControlSocket trickle([&](orvex::test::FakeControlPeer &p) {
    p.readLine();
    for (uint8_t b : whole) {
      // Stops once a write fails, so the handler does not sleep through the remaining bytes after
      // the client has given up.
      if (!p.write(&b, 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Sending 71 bytes with 10 ms pauses takes at least 710 ms, well over the 150 ms allowed. A
  // timeout restarted on every read would not fire, as each pause is far shorter than 150 ms.
  expectError([&] { orvex::roziraz::queryGnss(0, 0, trickle.path(), 150, false); },
              ErrorCode::timeout, "GNSS observer timed out");
}

// -------------------------------------------------- exposure capabilities

TEST(ExposureCapabilitiesTest, LineTable) {
  using orvex::roziraz::detail::parseExposureCapabilities;
  const std::string invalid = "Native exposure capability unavailable or invalid";
  const std::string rows = "Native manual-row capability invalid";
  // The fields after failure are compared only for accepted lines, so refused rows leave them at
  // their defaults.
  struct Row {
    const char *line;
    std::string failure;  // empty: accepted
    uint8_t mask = 0;
    bool ready = false, shared = false, manual = false;
  };
  // Ready and shared depend on other fields: mask 7 is refused with ready=1, and shared=1 is
  // refused with ready=0. Version 2 must add manual_rows=1 and refuses shared=1. The mask
  // 4294967311 is 2^32 + 15, which would pass as 15 if it were cut to 32 bits before the range
  // check.
  const Row table[] = {
      {"OK version=1 profile002_mask=15 ready=1 shared=1\n", "", 15, true, true, false},
      {"OK version=1 profile002_mask=7 ready=1 shared=1\n", invalid},
      {"OK version=1 profile002_mask=3 ready=0 shared=0\n", "", 3, false, false, false},
      {"OK version=1 profile002_mask=15 ready=0 shared=1\n", invalid},
      {"OK version=1 profile002_mask=16 ready=0 shared=0\n", invalid},
      {"OK version=1 profile002_mask=15 ready=2 shared=0\n", invalid},
      {"OK version=2 profile002_mask=15 ready=1 shared=0 manual_rows=1\n", "", 15, true, false, true},
      {"OK version=2 profile002_mask=15 ready=1 shared=1 manual_rows=1\n", invalid},
      {"OK version=2 profile002_mask=7 ready=1 shared=0 manual_rows=1\n", invalid},
      {"OK version=2 profile002_mask=15 ready=1 shared=0 manual_rows=0\n", rows},
      {"OK version=2 profile002_mask=15 ready=1 shared=0\n", rows},
      {"OK version=0 profile002_mask=15 ready=1 shared=0\n", invalid},
      {"OK version=3 profile002_mask=15 ready=1 shared=0\n", invalid},
      {"OK version=1 profile002_mask=15 ready=1 shared=0 extra\n", invalid},
      {"OK version=1 profile002_mask=15 ready=1 shared=0", invalid},
      {"OK version=1 profile002_mask=15 ready=1 shared=0\nX", invalid},
      {"OK version=1 profile002_mask=15 ready=1\n", invalid},
      {"OK version=1 profile002_mask=4294967311 ready=1 shared=0\n", invalid},
      {"ERR sensor-board-offline\n", invalid},
  };
  for (const Row &r : table) {
    SCOPED_TRACE(r.line);
    // An empty failure text selects the accepting branch, so a refused row must always carry its
    // message.
    if (r.failure.empty()) {
      const auto caps = parseExposureCapabilities(r.line);
      EXPECT_EQ(caps.profile002_mask, r.mask);
      EXPECT_EQ(caps.ready, r.ready);
      EXPECT_EQ(caps.shared, r.shared);
      EXPECT_EQ(caps.manual_rows, r.manual);
    } else {
      expectError([&] { parseExposureCapabilities(r.line); }, ErrorCode::bad_response, r.failure);
    }
  }
}

TEST(ExposureCapabilitiesTest, QueryOverTheSocket) {
  FakeControlSocket good(
      FakeControlSocket::reply(std::string("OK version=2 profile002_mask=15 ready=1 shared=0 manual_rows=1\n")));
  const auto caps = orvex::roziraz::cameraExposureCapabilities(good.path(), 1000);
  EXPECT_TRUE(caps.manual_rows);
  EXPECT_EQ(good.requestTexts(1)[0], "CAMERA EXPOSURE CAPS\n");

  // The reply is read up to its newline only; what follows is left unread.
  FakeControlSocket trailing(
      FakeControlSocket::reply(std::string("OK version=1 profile002_mask=0 ready=0 shared=0\nmore")));
  // The parser itself refuses text after the newline, as the table shows. This succeeds because
  // the query hands over only the line up to the newline.
  EXPECT_FALSE(orvex::roziraz::cameraExposureCapabilities(trailing.path(), 1000).ready);

  FakeControlSocket err(FakeControlSocket::reply(std::string("ERR invalid-command\n")));
  expectError([&] { orvex::roziraz::cameraExposureCapabilities(err.path(), 1000); },
              ErrorCode::bad_response, "Native exposure capability unavailable or invalid");
  // 200 characters without a newline give bad_response rather than closed, so the client gives up
  // on length before it sees the end of the stream.
  FakeControlSocket endless(FakeControlSocket::reply(std::string(200, 'O')));
  expectError([&] { orvex::roziraz::cameraExposureCapabilities(endless.path(), 1000); },
              ErrorCode::bad_response, "Native exposure capability unavailable or invalid");
  // A short line cut off before its newline is a disconnect, and its partial text is not judged as
  // a bad capability line.
  FakeControlSocket half(FakeControlSocket::reply(std::string("OK version=1 profile")));
  expectError([&] { orvex::roziraz::cameraExposureCapabilities(half.path(), 1000); },
              ErrorCode::closed, "Exposure observer reply incomplete");
  FakeControlSocket silent(FakeControlSocket::closeWithoutReply());
  expectError([&] { orvex::roziraz::cameraExposureCapabilities(silent.path(), 1000); },
              ErrorCode::closed, "Exposure observer reply incomplete");
  FakeControlSocket stalled(FakeControlSocket::stall());
  expectError([&] { orvex::roziraz::cameraExposureCapabilities(stalled.path(), 50); },
              ErrorCode::timeout, "Exposure observer timed out");
  // A missing socket gives the system code, while the 108-character path below is refused as an
  // argument, matching the split in the GNSS queries.
  expectError([&] { orvex::roziraz::cameraExposureCapabilities("/nonexistent/x.sock", 100); },
              ErrorCode::system, "Exposure observer unavailable");
  expectError([&] { orvex::roziraz::cameraExposureCapabilities(std::string(108, 'a'), 100); },
              ErrorCode::invalid_argument, "Invalid exposure observer socket or timeout");
}

}  // namespace
