// The GNSS reception, RTK module and TimeSync port client calls against
// reply bytes written by hand from the record tables, and against a scripted
// agent for the request bytes, the save readback and the start/stop
// sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/link/reply_layouts.h"
#include "orvex/records/gnss_timing_status.hpp"
#include "orvex/timesync.hpp"
#include "support/client_fixture.hpp"
#include "support/sdk_gnss_replies.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::test::Bytes;
using orvex::test::expectThrowText;

using orvex::test::put16;
using orvex::test::put32;
using orvex::test::put64;
void putText(Bytes &b, size_t at, const std::string &s) { std::memcpy(b.data() + at, s.data(), s.size()); }

Frame frame(FrameType type, Bytes payload) { return orvex::test::frameOf(type, std::move(payload)); }

Bytes reception() { return orvex::test::gnssReceptionReply(); }

// TIMESYNC_CORS_STATUS: saved and applied generation 4, enabled.
Bytes corsStatus() {
  Bytes b(152, 0);
  put16(b, 0, 1);
  put16(b, 2, 152);
  put32(b, 4, 0x1F);
  put32(b, 8, 4);
  put32(b, 12, 4);
  put16(b, 16, 2101);
  b[18] = 1;
  b[19] = 1;
  b[20] = 192;
  b[21] = 168;
  b[22] = 0;
  b[23] = 7;
  putText(b, 24, "MOUNT_1");
  putText(b, 88, "rover");
  return b;
}

// TIMESYNC_RTK_STATUS in `state` for control generation 9 and CORS generation 4.
Bytes rtkStatus(uint8_t state, uint32_t flags = 0x1F) {
  Bytes b(100, 0);
  put16(b, 0, 1);
  put16(b, 2, 100);
  put32(b, 4, flags);
  put32(b, 20, 4);
  put32(b, 24, 4);
  put32(b, 28, 9);
  b[32] = state;
  b[38] = 12;
  put32(b, 72, 4);
  return b;
}

Bytes versions(uint32_t flags, uint32_t age) { return orvex::test::rtkVersionsReply(flags, age); }

TEST(TimeSyncReplies, ReceptionStatusFlagsAndConsistency) {
  const orvex::GnssReceptionStatus s = orvex::parseGnssReceptionStatus(frame(FrameType::GNSS_RECEPTION_STATUS_RESPONSE, reception()));
  EXPECT_TRUE(s.sensor_board_online && s.raw_fresh && s.nmea_fresh);
  EXPECT_EQ(s.nmea_age_ms, 900u);
  EXPECT_EQ(s.extra2, 7u);

  Bytes unknown = reception();
  put32(unknown, 4, 0x7F);
  expectThrowText<std::runtime_error>([&] { orvex::parseGnssReceptionStatus(frame(FrameType::GNSS_RECEPTION_STATUS_RESPONSE, unknown)); },
                                      "unknown GNSS reception status flags");
  struct Case {
    const char *what;
    uint32_t flags;
    uint32_t raw_age, nmea_age;
    uint64_t last_raw, last_nmea;
  } cases[] = {
      {"raw fresh without seen", 0x0B, 10, 0xFFFFFFFF, 0, 0},
      {"raw fresh too old", 0x0F, 2001, 0xFFFFFFFF, 5, 0},
      {"nmea without raw", 0x13, 0xFFFFFFFF, 10, 0, 5},
      {"seen without service", 0x05, 10, 0xFFFFFFFF, 5, 0},
      {"raw seen without time", 0x07, 10, 0xFFFFFFFF, 0, 0},
      {"unseen raw with an age", 0x03, 10, 0xFFFFFFFF, 0, 0},
  };
  for (const Case &c : cases) {
    Bytes b(56, 0);
    put16(b, 0, 1);
    put16(b, 2, 56);
    put32(b, 4, c.flags);
    put32(b, 8, c.raw_age);
    put32(b, 12, c.nmea_age);
    put64(b, 16, c.last_raw);
    put64(b, 24, c.last_nmea);
    expectThrowText<std::runtime_error>([&] { orvex::parseGnssReceptionStatus(frame(FrameType::GNSS_RECEPTION_STATUS_RESPONSE, b)); },
                                        "inconsistent GNSS reception status");
  }
  expectThrowText<std::runtime_error>([&] { orvex::parseGnssReceptionStatus(frame(FrameType::GNSS_RECEPTION_STATUS_RESPONSE, Bytes(55, 0))); },
                                      "unexpected GNSS reception status response");
}

TEST(TimeSyncReplies, CorsStatusTextsPaddingAndConsistency) {
  const orvex::TimeSyncCorsStatus s = orvex::parseTimeSyncCorsStatus(frame(FrameType::TIMESYNC_CORS_STATUS, corsStatus()));
  EXPECT_EQ(s.ip, "192.168.0.7");
  EXPECT_EQ(s.port, 2101);
  EXPECT_EQ(s.mountpoint, "MOUNT_1");
  EXPECT_EQ(s.username, "rover");
  EXPECT_TRUE(s.enabled && s.credentials_present && s.applied);

  Bytes afterNul = corsStatus();
  afterNul[24 + 10] = 'x';
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncCorsStatus(frame(FrameType::TIMESYNC_CORS_STATUS, afterNul)); },
                                      "invalid CORS status string/padding");
  Bytes full = corsStatus();
  std::memset(full.data() + 88, 'a', 64);
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncCorsStatus(frame(FrameType::TIMESYNC_CORS_STATUS, full)); },
                                      "invalid CORS status string/padding");
  Bytes colon = corsStatus();
  putText(colon, 88, "ro:ver");
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncCorsStatus(frame(FrameType::TIMESYNC_CORS_STATUS, colon)); },
                                      "invalid CORS status text");
  Bytes unsaved = corsStatus();
  put32(unsaved, 4, 0);
  put32(unsaved, 8, 0);
  put32(unsaved, 12, 0);
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncCorsStatus(frame(FrameType::TIMESYNC_CORS_STATUS, unsaved)); },
                                      "inconsistent TimeSync CORS configuration response");
  // Disabled, empty, port 0 and 0.0.0.0: nothing saved, and valid.
  Bytes empty(152, 0);
  put16(empty, 0, 1);
  put16(empty, 2, 152);
  const orvex::TimeSyncCorsStatus e = orvex::parseTimeSyncCorsStatus(frame(FrameType::TIMESYNC_CORS_STATUS, empty));
  EXPECT_EQ(e.ip, "0.0.0.0");
  EXPECT_FALSE(e.saved);
  Bytes badFlag = corsStatus();
  badFlag[19] = 2;
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncCorsStatus(frame(FrameType::TIMESYNC_CORS_STATUS, badFlag)); },
                                      "invalid TimeSync CORS configuration response");
}

TEST(TimeSyncReplies, VersionsPortAndRtkStatus) {
  const orvex::RtkModuleVersions v = orvex::parseTimeSyncRtkVersions(frame(FrameType::TIMESYNC_RTK_VERSIONS, versions(7, 2000)));
  EXPECT_EQ(v.application.major, 1);
  EXPECT_EQ(v.bootloader.major, 4);
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncRtkVersions(frame(FrameType::TIMESYNC_RTK_VERSIONS, versions(2, 0))); },
                                      "invalid RTK-module versions flags/freshness");
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncRtkVersions(frame(FrameType::TIMESYNC_RTK_VERSIONS, versions(7, 2001))); },
                                      "invalid RTK-module versions flags/freshness");
  Bytes word = versions(7, 10);
  put16(word, 26, 1);
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncRtkVersions(frame(FrameType::TIMESYNC_RTK_VERSIONS, word)); },
                                      "invalid RTK-module version record");

  Bytes port(20, 0);
  put16(port, 0, 1);
  put16(port, 2, 20);
  put32(port, 4, 2);
  put32(port, 8, 7);
  put32(port, 12, 3);
  put32(port, 16, static_cast<uint32_t>(-11));
  const orvex::TimeSyncPortStatus p = orvex::parseTimeSyncPortStatus(frame(FrameType::TIMESYNC_PORT_STATUS, port));
  EXPECT_EQ(p.mode, orvex::TimeSyncPortMode::Rtk);
  EXPECT_EQ(p.error, -11);
  put32(port, 8, 2);
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncPortStatus(frame(FrameType::TIMESYNC_PORT_STATUS, port)); },
                                      "invalid TimeSync port status");

  EXPECT_EQ(orvex::parseTimeSyncRtkStatus(frame(FrameType::TIMESYNC_RTK_STATUS, rtkStatus(2))).satellites, 12);
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncRtkStatus(frame(FrameType::TIMESYNC_RTK_STATUS, rtkStatus(6))); },
                                      "invalid TimeSync RTK module status");
  expectThrowText<std::runtime_error>([&] { orvex::parseTimeSyncRtkStatus(frame(FrameType::TIMESYNC_RTK_STATUS, rtkStatus(2, 0x3F))); },
                                      "invalid TimeSync RTK module status");
}

TEST(TimeSyncRequests, CorsSetPayloadAndItsChecks) {
  orvex::TimeSyncCorsConfiguration c{true, "192.168.0.7", 2101, "MOUNT_1", "rover", "s3cret!"};
  const Bytes p = orvex::makeTimeSyncCorsSetPayload(c);
  Bytes expected(208, 0);
  expected[0] = 1;
  expected[2] = 208;
  expected[8] = 0x35;  // 2101
  expected[9] = 0x08;
  expected[10] = 1;
  expected[12] = 192;
  expected[13] = 168;
  expected[15] = 7;
  putText(expected, 16, "MOUNT_1");
  putText(expected, 80, "rover");
  putText(expected, 144, "s3cret!");
  EXPECT_EQ(p, expected);

  for (const char *ip : {"10.0.0.01", "1.2.3", "1.2.3.4.", "256.1.1.1", " 1.2.3.4", "1..2.3"}) {
    orvex::TimeSyncCorsConfiguration bad = c;
    bad.ip = ip;
    expectThrowText<std::invalid_argument>([&] { orvex::makeTimeSyncCorsSetPayload(bad); }, "invalid CORS IPv4 address");
  }
  orvex::TimeSyncCorsConfiguration zero{false, "0.0.0.0", 0, "", "", ""};
  EXPECT_NO_THROW(orvex::makeTimeSyncCorsSetPayload(zero));
  zero.enabled = true;
  expectThrowText<std::invalid_argument>([&] { orvex::makeTimeSyncCorsSetPayload(zero); }, "invalid CORS configuration fields");
  for (const std::string &password : {std::string(64, 'p'), std::string("with space")}) {
    orvex::TimeSyncCorsConfiguration bad = c;
    bad.password = password;
    expectThrowText<std::invalid_argument>([&] { orvex::makeTimeSyncCorsSetPayload(bad); }, "invalid CORS configuration fields");
  }
}

class TimeSyncClient : public orvex::test::ClientTest {};

TEST_F(TimeSyncClient, SaveSendsTheRecordAndChecksTheReadback) {
  open();
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_CORS_SET), orvex::wire_type(FrameType::TIMESYNC_CORS_STATUS), corsStatus());
  orvex::TimeSyncCorsConfiguration c{true, "192.168.0.7", 2101, "MOUNT_1", "rover", "s3cret!"};
  EXPECT_EQ(client.saveTimeSyncCorsConfiguration(c).saved_generation, 4u);
  const auto sent = agent.received(orvex::wire_type(FrameType::TIMESYNC_CORS_SET));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, orvex::makeTimeSyncCorsSetPayload(c));

  Bytes noCredentials = corsStatus();
  noCredentials[19] = 0;
  noCredentials[18] = 0;  // an enabled record without credentials would not parse
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_CORS_SET), orvex::wire_type(FrameType::TIMESYNC_CORS_STATUS), noCredentials);
  c.enabled = false;
  expectThrowText<std::runtime_error>([&] { client.saveTimeSyncCorsConfiguration(c); },
                                      "CORS save readback mismatch; query configuration before retrying");
}

TEST_F(TimeSyncClient, StartAndStopSequence) {
  open();
  expectThrowText<std::invalid_argument>([&] { client.stopRtk(0); }, "RTK timeout_ms must be 1..60000");
  expectThrowText<std::invalid_argument>([&] { client.stopRtk(60001); }, "RTK timeout_ms must be 1..60000");
  expectThrowText<std::invalid_argument>([&] { client.setTimeSyncPortMode(static_cast<orvex::TimeSyncPortMode>(3)); },
                                         "invalid TimeSync port direction");
  EXPECT_EQ(agent.count(orvex::wire_type(FrameType::TIMESYNC_RTK_SET)), 0u);
  EXPECT_EQ(agent.count(orvex::wire_type(FrameType::TIMESYNC_PORT_SET)), 0u);

  agent.reply(orvex::wire_type(FrameType::TIMESYNC_CORS_GET), orvex::wire_type(FrameType::TIMESYNC_CORS_STATUS), corsStatus());
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_SET), orvex::wire_type(FrameType::TIMESYNC_RTK_STATUS), rtkStatus(2));
  EXPECT_EQ(client.startRtk({4, true, 5000}).control_state, 2);
  const auto set = agent.received(orvex::wire_type(FrameType::TIMESYNC_RTK_SET));
  ASSERT_EQ(set.size(), 1u);
  const Bytes expected = {1, 0, 16, 0, 1, 1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(set[0].payload, expected);
  EXPECT_EQ(agent.count(orvex::wire_type(FrameType::TIMESYNC_RTK_GET)), 0u);

  expectThrowText<std::logic_error>([&] { client.startRtk({5, true, 5000}); },
                                    "CORS configuration changed; review the current configuration before starting RTK");
  expectThrowText<std::logic_error>([&] { client.startRtk({4, false, 5000}); },
                                    "starting CORS requires explicit permission to send live GGA position");

  // A start that stays in "starting": polled about every 100 ms until the deadline.
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_SET), orvex::wire_type(FrameType::TIMESYNC_RTK_STATUS), rtkStatus(1));
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_GET), orvex::wire_type(FrameType::TIMESYNC_RTK_STATUS), rtkStatus(1));
  const auto begin = std::chrono::steady_clock::now();
  // The last poll may be sent with under 2 ms left and a 1 ms time-out; when
  // its reply is later than that, the command's own time-out is the failure.
  try {
    client.startRtk({4, true, 1000});
    ADD_FAILURE() << "a start that stays in state 1 succeeded";
  } catch (const std::runtime_error &e) {
    const std::string text = e.what();
    EXPECT_TRUE(text == "RTK control deadline exceeded; query status before retrying" ||
                text == "agent command 0x40 timed out")
        << text;
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  const size_t polls = agent.count(orvex::wire_type(FrameType::TIMESYNC_RTK_GET));
  EXPECT_GE(polls, 5u);
  EXPECT_LE(polls, 11u);

  // A stop whose readback carries another request's generation.
  Bytes superseded = rtkStatus(3);
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_SET), orvex::wire_type(FrameType::TIMESYNC_RTK_STATUS), rtkStatus(3));
  put32(superseded, 28, 10);
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_GET), orvex::wire_type(FrameType::TIMESYNC_RTK_STATUS), superseded);
  expectThrowText<std::runtime_error>([&] { client.stopRtk(5000); },
                                      "RTK control readback lost or superseded; query status before retrying");
}

}  // namespace
