// The worker query functions over the SDK's GNSS reception, RTK module and
// TimeSync port calls, against reply bytes written by hand and a scripted
// agent; their pure parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/link/reply_layouts.h"
#include "orvex/records/gnss_timing_status.hpp"
#include "orvex/timesync.hpp"
#include "support/client_fixture.hpp"
#include "support/sdk_gnss_replies.hpp"
#include "worker/worker_queries.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::test::Bytes;
using orvex::test::expectThrowText;

using orvex::test::put16;
using orvex::test::put32;
using orvex::test::put64;

// Wraps hand-written payload bytes in a frame of the given type, so the parse functions can be
// called directly with no connection behind them.
Frame frame(FrameType type, Bytes payload) { return orvex::test::frameOf(type, std::move(payload)); }

Bytes reception() { return orvex::test::gnssReceptionReply(); }

Bytes versions(uint32_t flags, uint32_t age) { return orvex::test::rtkVersionsReply(flags, age); }

TEST(WorkerQueries, VersionText) {
  const orvex::RtkModuleVersions v = orvex::parseTimeSyncRtkVersions(frame(FrameType::TIMESYNC_RTK_VERSIONS, versions(7, 2000)));
  Bytes diagnostic = versions(7, 10);
  // The 16-bit field at offset 18 is what turns the plain 1.2.3 into the text with the suffix.
  put16(diagnostic, 18, 1);
  EXPECT_EQ(orvex_web::versionJson(orvex::parseTimeSyncRtkVersions(frame(FrameType::TIMESYNC_RTK_VERSIONS, diagnostic)).application, true),
            "\"1.2.3 (diagnostic)\"");
  // The second argument decides, not the version: v comes from a reply with flags 7, and false
  // still gives a bare JSON null without quotes.
  EXPECT_EQ(orvex_web::versionJson(v.application, false), "null");
}

class TimeSyncClient : public orvex::test::ClientTest {};

TEST_F(TimeSyncClient, ModuleVersionsObject) {
  open();
  // A later reply() for the same request type takes the place of the earlier one, so the three
  // steps share one connection. Flags 0 still count as available, with an age but no versions.
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_VERSIONS_GET), orvex::wire_type(FrameType::TIMESYNC_RTK_VERSIONS), versions(0, 0));
  EXPECT_EQ(orvex_web::rtkModuleVersions(client),
            R"({"available":true,"linked":false,"age_ms":0,"application":null,"bootloader":null})");
  // With flags 2 the object is unavailable and has no age_ms member at all, although the reply
  // carries age 0, so a reader must not rely on the member.
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_VERSIONS_GET), orvex::wire_type(FrameType::TIMESYNC_RTK_VERSIONS), versions(2, 0));
  EXPECT_EQ(orvex_web::rtkModuleVersions(client), R"({"available":false,"linked":false,"application":null,"bootloader":null})");
  agent.reply(orvex::wire_type(FrameType::TIMESYNC_RTK_VERSIONS_GET), orvex::wire_type(FrameType::TIMESYNC_RTK_VERSIONS), versions(7, 5));
  EXPECT_EQ(orvex_web::rtkModuleVersions(client),
            R"({"available":true,"linked":true,"age_ms":5,"application":"1.2.3","bootloader":"4.0.0"})");
}

TEST_F(TimeSyncClient, WorkerQueriesAnswerTheirErrorsAsObjects) {
  open();
  // The Sensor Board offline: the time query's error object.
  Bytes offline(GNSS_TIMING_STATUS_SIZE);
  // The board pointer is null here and filled in the second call, while the other two are null
  // both times: the board alone separates the two timing replies.
  reply_layout_gnss_timing_status(offline.data(), nullptr, nullptr, nullptr);
  agent.reply(orvex::wire_type(FrameType::GNSS_TIMING_STATUS), orvex::wire_type(FrameType::GNSS_TIMING_STATUS_RESPONSE), offline);
  agent.reply(orvex::wire_type(FrameType::GNSS_RECEPTION_STATUS), orvex::wire_type(FrameType::GNSS_RECEPTION_STATUS_RESPONSE), reception());
  EXPECT_EQ(orvex_web::web::workerQuery(client, {"time-get"}),
            R"({"error":"Sensor Board time status unavailable","write_attempted":false})");
  // Online, with a known PPS second and no NMEA seen.
  const reply_timing_board board{true, false, true, true, 0, 1700000000000000ull + 250000,
                                 orvex::records::GnssTimingStatus::kPpsQualifierThreshold};
  Bytes online(GNSS_TIMING_STATUS_SIZE);
  reply_layout_gnss_timing_status(online.data(), &board, nullptr, nullptr);
  Bytes quiet(56, 0);
  put16(quiet, 0, 1);
  put16(quiet, 2, 56);
  put32(quiet, 4, 0x03);
  // With the words at 8 and 12 all ones, the answer must give nmea_age_ms as null and not as the
  // number 4294967295.
  put32(quiet, 8, 0xFFFFFFFF);
  put32(quiet, 12, 0xFFFFFFFF);
  agent.reply(orvex::wire_type(FrameType::GNSS_TIMING_STATUS), orvex::wire_type(FrameType::GNSS_TIMING_STATUS_RESPONSE), online);
  agent.reply(orvex::wire_type(FrameType::GNSS_RECEPTION_STATUS), orvex::wire_type(FrameType::GNSS_RECEPTION_STATUS_RESPONSE), quiet);
  const std::string text = orvex_web::web::workerQuery(client, {"time-get"});
  // Checked ahead of the parse because an error object has no "settings" member; at() would throw
  // and hide the text.
  ASSERT_EQ(text.find("error"), std::string::npos) << text;
  const nlohmann::json reply = nlohmann::json::parse(text);
  EXPECT_EQ(reply.at("applied"), true);
  const nlohmann::json &t = reply.at("settings");
  EXPECT_EQ(t.at("source"), "gps");
  EXPECT_EQ(t.at("external_synced"), true);
  // The board's time is 1700000000.25 s, and the text names the whole second: the quarter is
  // dropped, not rounded.
  EXPECT_EQ(t.at("last_pps_utc"), "2023-11-14 22:13:20 UTC");
  EXPECT_TRUE(t.at("nmea_age_ms").is_null());
  EXPECT_EQ(t.at("pps_valid"), true);
  // Anything but the three one-word queries is a camera command.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"cors-get", "x"}, {"camera-get", "x"}, {"reboot"}}) {
    EXPECT_EQ(orvex_web::web::workerQuery(client, args),
              R"({"error":"unsupported live camera operation or argument count","write_attempted":false})");
  }
  EXPECT_EQ(orvex_web::web::workerQuery(client, {"target", "0"}),
            R"({"error":"value out of range or step","write_attempted":false})");
  // The agent's own count backs the "write_attempted":false above: target 0 was refused before any
  // exposure frame went out.
  EXPECT_EQ(agent.count(orvex::wire_type(FrameType::EXPOSURE_SET)), 0u);
}

TEST(WorkerQueries, CameraCommandsAreCheckedBeforeAnythingIsSent) {
  // The word after the camera index selects the mode: 0 is Manual and 1 is Automatic, with the
  // remaining words the same in both calls.
  const orvex_web::CameraRequest manual = orvex_web::CameraRequest::parse({"camera", "2", "0", "5000", "2048"});
  EXPECT_EQ(manual.camera, 2u);
  EXPECT_EQ(manual.exposure.mode, orvex::CameraExposureMode::Manual);
  EXPECT_EQ(manual.exposure.exposure_us, 5000u);
  EXPECT_EQ(orvex_web::CameraRequest::parse({"camera", "2", "1", "5000", "2048"}).exposure.mode,
            orvex::CameraExposureMode::Automatic);
  struct Case {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{"limits", "500", "400", "1024", "2048"}, "minimum exceeds maximum"},
      {{"target", "0"}, "value out of range or step"},
      {{"camera", "1", "1", "60", "1030"}, "value out of range or step"},
      {{"target", "+5"}, "expected unsigned integer"},
      {{"camera-get", "x"}, "unsupported live camera operation or argument count"},
      {{"reboot"}, "unsupported live camera operation or argument count"},
  };
  for (const Case &c : cases) {
    expectThrowText<std::invalid_argument>([&] { orvex_web::CameraRequest::parse(c.args); }, c.error);
  }
  // All digits, but beyond 64 bits, so it fails with another exception type than the rows above
  // and cannot join their table. Code that catches only invalid_argument would miss it.
  EXPECT_THROW(orvex_web::CameraRequest::parse({"target", "99999999999999999999999"}), std::out_of_range);
  EXPECT_EQ(orvex_web::jsonQuote(std::string("a\"\\\t\xc3", 5)), "\"a\\\"\\\\\\u0009\xc3\"");
}

}  // namespace
