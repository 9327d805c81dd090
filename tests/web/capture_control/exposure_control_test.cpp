// The exposure control of a R7I capture without a device: the request
// parsers and JSON documents, the row/gain mailbox and driver, the
// integer-row mailbox and driver with a real session audit, the idle
// row/gain connection and the idle integer-row operation, all over a
// scripted client; and the exposure command entry's routing and its refusal
// to wait for the control mutex.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "capture_control/exposure_command.hpp"
#include "capture_control/idle_row_gain.hpp"
#include "capture_control/live_rows.hpp"
#include "capture_control/native_controller.hpp"
#include "capture_control/row_gain.hpp"
#include "common/http_error.hpp"
#include "support/temp_dir.hpp"
#include "support/web_refusals.hpp"

namespace exposure_test {

using nlohmann::json;
using orvex::FrameType;
using orvex_web::web::HttpError;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The text and status of what `f` throws ("" when it returns).
std::pair<std::string, int> refusal(const std::function<void()> &f) { return orvex::test::text_and_status(f); }

// A row/gain configuration request as the browser posts it.
json rowGainBody(const std::string &epoch = "7", const std::string &revision = "3") {
  json cameras = json::array();
  // The ids run from 0 to 3 because the parser demands that order. The manual rows differ per
  // camera (100, 110, 120, 130), so mixed-up cameras compare unequal, while limits and target are
  // shared because the payload builder refuses bounds or targets that differ between cameras.
  for (int i = 0; i < 4; ++i)
    cameras.push_back({{"id", i},
                       {"min_rows", 3},
                       {"max_rows", 4096},
                       {"manual_rows", 100 + 10 * i},
                       {"min_gain_sixteenths", 16},
                       {"max_gain_sixteenths", 900},
                       {"manual_gain_sixteenths", 32},
                       {"target_raw12", 1433},
                       {"deadband_raw12", 100},
                       {"automatic_exposure", false},
                       {"automatic_gain", true}});
  // Epoch and revision are strings on purpose: a JavaScript number holds integers exactly only up
  // to 2^53, and these tokens use the full 64 bits. The defaults 7 and 3 match the liveStatus(7,
  // 3) that most sessions below start from.
  return {{"op", "row_gain"}, {"capture_epoch", epoch}, {"config_revision", revision}, {"cameras", cameras}};
}

orvex::CameraControlStatus liveStatus(uint64_t epoch, uint64_t revision) {
  orvex::CameraControlStatus s;
  s.capture_epoch = epoch;
  s.config_revision = revision;
  s.agent_snapshot_monotonic_us = 123456789012ull;
  s.running = true;
  // The configurations come from the same default body that the requests use, so a status built
  // here already agrees with an unchanged request. A test that wants a mismatch has to alter them
  // itself.
  s.configs = orvexk7m::RowGainRequest::parse(rowGainBody()).cameras;
  // Camera 2 is the one camera with an observation. The other three keep their defaults, which
  // lets the status document show how an unobserved camera is written.
  s.cameras[2].observed = true;
  s.cameras[2].source_frame_id = 41;
  s.cameras[2].rows = 120;
  s.cameras[2].gain = 32;
  s.cameras[2].config_revision = revision;
  s.cameras[2].fresh_at_agent_snapshot = true;
  return s;
}

// ---- parsers and documents ---------------------------------------------------

TEST(RowGainRequest, TokensAreDecimalStringsOfAtMost64Bits) {
  const std::string number_text = "Capture/revision must be decimal strings, not rounded JavaScript numbers";
  const std::string invalid = "Invalid capture/revision token";
  // The limits sit around 2^64-1: that value passes and the next one is refused.
  // 99999999999999999999 has the same 20 digits as the maximum, so a check of the length alone
  // would let it through and overflow. Zero, a leading zero, a sign and a space are refused too,
  // which leaves one spelling per value.
  const struct {
    json token;
    std::string error;
  } cases[] = {
      {"1", ""},
      {"18446744073709551615", ""},
      {"18446744073709551616", invalid},
      {"99999999999999999999", invalid},
      {"100000000000000000000", invalid},  // 21 digits
      {"0", invalid},
      {"07", invalid},
      {"", invalid},
      {"12a", invalid},
      {" 12", invalid},
      {"-1", invalid},
      {7, number_text},
      {7.0, number_text},
      {nullptr, number_text},
  };
  for (const auto &c : cases) {
    const auto [text, status] = refusal([&] { orvexk7m::RowGainRequest::token(c.token); });
    EXPECT_EQ(text, c.error) << c.token.dump();
    // An empty expected error marks a token that must be accepted, so the 400 is demanded of the
    // refusals alone.
    if (!c.error.empty()) {
      EXPECT_EQ(status, 400);
    }
  }
  // Compares the value and not just the acceptance: a conversion through a double or a signed type
  // would change the largest token.
  EXPECT_EQ(orvexk7m::RowGainRequest::token("18446744073709551615"), std::numeric_limits<uint64_t>::max());
}

TEST(RowGainRequest, EveryRuleWithItsText) {
  // Builds a fresh valid body per case and applies one change, so the refusal text can be traced
  // to that change and no case inherits an earlier one's damage.
  const auto with = [](const std::function<void(json &)> &change) {
    json b = rowGainBody();
    change(b);
    return b;
  };
  // The order of checks shows in the texts. Adding a field makes five and gives "Missing or
  // unknown fields", while swapping "op" for "opp" keeps the count at four and is caught by name
  // as "Missing field". The revision 2^64-1 in the last case is a valid token, yet it has no
  // successor at which a change could be accepted, since adding one wraps to 0.
  const struct {
    json body;
    std::string error;
  } cases[] = {
      {rowGainBody(), ""},
      {json::array(), "Expected row/gain control object"},
      {with([](json &b) { b["extra"] = 1; }), "Missing or unknown fields"},
      {with([](json &b) { b.erase("op"); b["opp"] = "row_gain"; }), "Missing field"},
      {with([](json &b) { b["op"] = "row_gain_idle"; }), "Expected row_gain operation"},
      {with([](json &b) { b["capture_epoch"] = 7; }),
       "Capture/revision must be decimal strings, not rounded JavaScript numbers"},
      {with([](json &b) { b["config_revision"] = "03"; }), "Invalid capture/revision token"},
      {with([](json &b) { b["cameras"].erase(3); }), "Exactly four camera configurations required"},
      {with([](json &b) { b["cameras"][1] = 5; }), "Expected camera configuration"},
      {with([](json &b) { b["cameras"][1].erase("deadband_raw12"); }), "Missing or unknown fields"},
      {with([](json &b) { std::swap(b["cameras"][0], b["cameras"][1]); }),
       "Camera configurations must be ordered unique IDs 0..3"},
      {with([](json &b) { b["cameras"][2]["id"] = 2.0; }), "Camera configurations must be ordered unique IDs 0..3"},
      {with([](json &b) { b["cameras"][0]["manual_rows"] = 100.0; }), "Expected exact integer rows/gain/target"},
      {with([](json &b) { b["cameras"][0]["manual_rows"] = "100"; }), "Expected exact integer rows/gain/target"},
      {with([](json &b) { b["cameras"][0]["manual_rows"] = true; }), "Expected exact integer rows/gain/target"},
      {with([](json &b) { b["cameras"][0]["manual_rows"] = 4097; }), "Rows/gain/target out of range"},
      {with([](json &b) { b["cameras"][0]["min_gain_sixteenths"] = -16; }), "Rows/gain/target out of range"},
      {with([](json &b) { b["cameras"][3]["automatic_gain"] = 1; }), "AE and AGC must be independent booleans"},
      // The payload builder's own rules, with its texts.
      {with([](json &b) { b["cameras"][3]["target_raw12"] = 1500; }), "camera bounds/target must be global"},
      {with([](json &b) {
         // Raising the minimum for all four cameras keeps the bounds global, so that rule is met
         // and the next one answers: the manual rows of 100 to 130 now lie below the minimum of
         // 200.
         for (auto &c : b["cameras"]) c["min_rows"] = 200;
       }),
       "invalid integer rows/gain/limits/RAW12 target"},
      {with([](json &b) { b["config_revision"] = "18446744073709551615"; }),
       "nonzero current capture epoch/revision required"},
  };
  for (const auto &c : cases) {
    const auto [text, status] = refusal([&] { orvexk7m::RowGainRequest::parse(c.body); });
    EXPECT_EQ(text, c.error) << c.body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(status, 400) << c.error;
    }
  }
}

TEST(RowGainRequest, TheConfigurationDocumentPostsBackUnchanged) {
  // The epoch is the largest 64-bit value, so a round trip that passed through a floating-point
  // number would come back changed. An epoch may hold this value although a revision may not.
  const orvex::CameraControlStatus s = liveStatus(18446744073709551615ull, 5);
  const json configuration = orvexk7m::rowGainConfiguration(s);
  EXPECT_EQ(configuration.at("capture_epoch"), "18446744073709551615");
  EXPECT_EQ(configuration.at("config_revision"), "5");
  // Printed and parsed again, as the browser sends it.
  const orvexk7m::RowGainRequest back = orvexk7m::RowGainRequest::parse(json::parse(configuration.dump()));
  EXPECT_EQ(back.capture_epoch, s.capture_epoch);
  EXPECT_EQ(back.config_revision, s.config_revision);
  // Both payloads get the same first two arguments, so a difference between them can come only
  // from the camera configurations.
  EXPECT_EQ(orvexk7m::rowGainPayload(1, 1, back.cameras), orvexk7m::rowGainPayload(1, 1, s.configs));

  const json status = orvexk7m::rowGainStatus(s);
  EXPECT_EQ(status.dump().substr(0, 12), "{\"accepted\":");  // sorted keys
  EXPECT_EQ(status.size(), 9u);
  EXPECT_EQ(status.at("agent_snapshot_monotonic_us"), "123456789012");
  EXPECT_EQ(status.at("persistent"), false);
  EXPECT_EQ(status.at("exposure_unit"), "rows");
  EXPECT_EQ(status.at("gain_unit"), "1/16x");
  // A camera that has not been observed reports null instead of 0, so the browser cannot take a
  // default for a measured value.
  EXPECT_EQ(status.at("observed")[0].at("rows"), nullptr);
  EXPECT_EQ(status.at("observed")[0].at("config_revision"), nullptr);
  EXPECT_EQ(status.at("observed")[2],
            json({{"id", 2}, {"source_frame_id", 41}, {"known", true}, {"rows", 120}, {"gain_sixteenths", 32},
                  {"config_revision", "5"}, {"fresh_at_agent_snapshot", true}}));
}

TEST(RowsRequest, ParsingReadbackAndSettings) {
  const struct {
    json body;
    std::string error;
  } cases[] = {
      {{{"op", "rows"}, {"camera", 3}, {"rows", 4096}}, ""},
      {{{"op", "rows"}, {"camera", 0}, {"rows", 3}}, ""},
      {json("rows"), "Expected integer-row exposure request"},
      {{{"op", "rows"}, {"camera", 0}}, "Missing or unknown fields"},
      {{{"op", "exposure"}, {"camera", 0}, {"rows", 3}},
       "R7I accepts exposure rows only; no legacy exposure/AE/gain operation"},
      {{{"op", "rows"}, {"camera", 0}, {"rows", 3.0}}, "Expected integer exposure rows/camera"},
      {{{"op", "rows"}, {"camera", 4}, {"rows", 3}}, "Exposure rows must be 3..4096; camera must be 0..3"},
      {{{"op", "rows"}, {"camera", -1}, {"rows", 3}}, "Exposure rows must be 3..4096; camera must be 0..3"},
      {{{"op", "rows"}, {"camera", 0}, {"rows", 2}}, "Exposure rows must be 3..4096; camera must be 0..3"},
      {{{"op", "rows"}, {"camera", 0}, {"rows", 4097}}, "Exposure rows must be 3..4096; camera must be 0..3"},
  };
  // Just the texts are compared here. The accepted cases use both ends of the range, 3 and 4096,
  // and the refused ones the values right outside it, 2 and 4097.
  for (const auto &c : cases) EXPECT_EQ(refusal([&] { orvexk7m::RowsRequest::parse(c.body); }).first, c.error) << c.body;

  orvex::ExposureConfiguration e;
  e.automatic_camera_mask = 0;
  // One row lasts 62.5 us and the readback is in whole microseconds, rounded up at the half: 3
  // rows are 187.5 and read 188, 100 rows read 6250, 4096 read 256000 and 800 read 50000.
  e.exposure_us = {188, 6250, 256000, 50000};
  e.gain_x1024 = {1024, 1024, 1024, 1024};
  EXPECT_EQ(orvexk7m::checkedRows(e), (orvexk7m::Rows{3, 100, 4096, 800}));
  const std::string inexact = "R7I exposure readback is not an exact supported row setting";
  auto bad = e;
  // One microsecond less is no longer the rounded time of 3 rows. The readback must match a row
  // count exactly; it is not moved to the nearest one.
  bad.exposure_us[0] = 187;
  EXPECT_EQ(refusal([&] { orvexk7m::checkedRows(bad); }), std::make_pair(inexact, 503));
  bad = e;
  // In integer-row mode the gain has to read exactly 1024, the value the settings document reports
  // for each camera, so even a small step to 1056 is refused.
  bad.gain_x1024[1] = 1056;
  EXPECT_EQ(refusal([&] { orvexk7m::checkedRows(bad); }), std::make_pair(inexact, 503));
  bad = e;
  bad.exposure_us[3] = 256063;  // 4097 rows
  EXPECT_EQ(refusal([&] { orvexk7m::checkedRows(bad); }), std::make_pair(inexact, 503));
  bad = e;
  // Automatic exposure is answered with 409 and not 503: the reading itself is understood, but the
  // camera is in a mode that this operation does not work with.
  bad.automatic_camera_mask = 4;
  EXPECT_EQ(refusal([&] { orvexk7m::checkedRows(bad); }),
            std::make_pair(std::string("R7I requires manual integer-row exposure"), 409));

  const json settings = orvexk7m::rowsSettings({3, 4, 5, 6}, true, false, 9, "");
  // The whole text is compared, so an added, missing or renamed key fails as well as a wrong
  // value. The keys come out sorted because nlohmann::json stores objects that way.
  EXPECT_EQ(settings.dump(),
            R"({"applied":true,"automatic_supported":false,"cameras":[{"gain_x1024":1024,"id":0,"rows":3},)"
            R"({"gain_x1024":1024,"id":1,"rows":4},{"gain_x1024":1024,"id":2,"rows":5},)"
            R"({"gain_x1024":1024,"id":3,"rows":6}],"error":"","gain_supported":false,)"
            R"("limits":{"max_rows":4096,"min_rows":3},"pending":false,"profile":"002","request_id":9,)"
            R"("supported":true,"unit":"rows"})");
}

// The browser's form of a row change names the fields "action" and "index"; the normalised request
// names them "op" and "camera". The test below checks that translation.
json rowsBody(const json &index, const json &rows) { return {{"action", "rows"}, {"index", index}, {"rows", rows}}; }

TEST(ProductExposureRequest, NormalisesAndRefuses) {
  // A row/gain request carries both "action" and "op". They must agree, and normalising removes
  // "action" and leaves the rest as it was posted.
  json live = rowGainBody();
  live["action"] = "row_gain";
  EXPECT_EQ(orvex_web::web::productK7ExposureRequest(live), rowGainBody());
  EXPECT_EQ(orvex_web::web::productK7ExposureRequest(rowsBody(2, 300)),
            json({{"op", "rows"}, {"camera", 2}, {"rows", 300}}));

  // The idle form replaces the capture epoch and revision with the idle epoch and staged revision,
  // and adds the identifier of the connection whose view was read. That identifier is 32
  // lower-case characters; the same length in capitals is refused further down.
  json idle = rowGainBody();
  idle.erase("capture_epoch");
  idle.erase("config_revision");
  idle["op"] = "row_gain_idle";
  idle["idle_epoch"] = "9";
  idle["staged_revision"] = "1";
  idle["connection"] = std::string(32, 'a');
  json idle_action = idle;
  idle_action["action"] = "row_gain_idle";
  EXPECT_EQ(orvex_web::web::productK7ExposureRequest(idle_action), idle);

  json mismatch = live;
  mismatch["op"] = "row_gain_idle";
  json no_op = live;
  no_op.erase("op");
  // The rows action works the other way round from row/gain: it must come without "op", so even
  // the matching value counts as an unknown field.
  json rows_with_op = rowsBody(1, 100);
  rows_with_op["op"] = "rows";
  json upper = idle_action;
  upper["connection"] = std::string(32, 'A');
  json bad_live = live;
  bad_live["cameras"][0]["manual_rows"] = 100.0;
  const struct {
    json body;
    std::string error;
  } cases[] = {
      {json::array(), "Expected camera action"},
      {{{"action", 3}}, "Expected camera action"},
      {mismatch, "Control action/operation mismatch"},
      {no_op, "Control action/operation mismatch"},
      {{{"action", "exposure"}, {"index", 0}, {"exposure_us", 100}},
       "R7I accepts integer exposure rows only; old APIs are not supported"},
      {rows_with_op, "Missing or unknown fields"},
      {rowsBody(0, 2), "Exposure rows must be 3..4096; camera must be 0..3"},
      {upper, "Invalid idle connection identifier"},
      {bad_live, "Expected exact integer rows/gain/target"},
  };
  for (const auto &c : cases) {
    const auto [text, status] = refusal([&] { orvex_web::web::productK7ExposureRequest(c.body); });
    EXPECT_EQ(text, c.error) << c.body;
    EXPECT_EQ(status, 400) << c.body;
  }
}

// ---- row/gain mailbox and driver ----------------------------------------------

// A client that records what the drivers send and answers with what the test
// puts in `reply` (a frame of type 196 is the camera-control reply).
struct ScriptedClient {
  // The counters let a test prove that something was not sent, which is how the rule against
  // resending a failed change is checked.
  int gets = 0;
  int sets = 0;
  orvex::CameraControlStatus set_snapshot{};
  orvex::CameraRowGainConfigs set_configs{};
  orvex::CameraControlStatus reply{};
  std::string finish_error;

  void beginCameraControlGet() { ++gets; }
  void beginCameraControlSet(const orvex::CameraControlStatus &s, const orvex::CameraRowGainConfigs &c) {
    ++sets;
    set_snapshot = s;
    set_configs = c;
  }
  // The type is looked at first, so a frame of another kind returns false even while finish_error
  // is set. The reply stays in place after use; a test has to replace it before the next answer if
  // that should differ.
  bool finishCameraControl(const orvex::Frame &frame, orvex::CameraControlStatus &out) {
    if (frame.type != FrameType::CAMERA_CONTROL_RESPONSE) return false;
    if (!finish_error.empty()) throw std::runtime_error(finish_error);
    out = reply;
    return true;
  }

  // Live integer rows.
  int live_sends = 0;
  uint8_t live_mask = 0;
  orvexk7m::Rows live_rows{};
  orvex::ExposureConfiguration live_reply{};
  // Sending records the request and produces no answer. The reply is a separate step through
  // finishLiveExposureRows, so a test decides when it arrives and what it says.
  void beginLiveExposureRows(uint8_t mask, const orvexk7m::Rows &rows) {
    ++live_sends;
    live_mask = mask;
    live_rows = rows;
  }
  bool finishLiveExposureRows(const orvex::Frame &frame, orvex::ExposureConfiguration &out) {
    if (frame.type != FrameType::EXPOSURE_RESPONSE) return false;
    out = live_reply;
    return true;
  }

  // Idle exposure.
  std::deque<orvex::ExposureConfiguration> exposures;
  std::vector<std::pair<uint32_t, orvex::CameraExposureConfiguration>> set_exposures;
  int identity_checks = 0;
  // Readings are used up in order until one is left, and that one then repeats. With {e, after}
  // the first read gives e and later ones give after. The deque must not be empty, because front()
  // would then be undefined.
  orvex::ExposureConfiguration cameraExposure() {
    orvex::ExposureConfiguration e = exposures.front();
    if (exposures.size() > 1) exposures.pop_front();
    return e;
  }
  // Returns an empty configuration on purpose. The idle operation still succeeds in the test
  // below, which shows that it judges the change by a new reading and not by this return value.
  orvex::ExposureConfiguration setCameraExposure(uint32_t camera, const orvex::CameraExposureConfiguration &c) {
    set_exposures.emplace_back(camera, c);
    return {};
  }

  // Idle row/gain: a read answers the front, a stage the one after it.
  std::deque<orvex::CameraControlIdleStatus> idle_replies;
  std::string idle_error;
  int idle_reads = 0;
  int stages = 0;
  bool keepalive = true;
  void setKeepaliveEnabled(bool on, uint32_t) { keepalive = on; }
  // Does not consume the reply, so repeated reads show the same revision until a stage moves on.
  // This is what allows two browsers to hold the same view.
  orvex::CameraControlIdleStatus cameraControlIdle() {
    ++idle_reads;
    if (!idle_error.empty()) throw std::runtime_error(idle_error);
    return idle_replies.front();
  }
  bool echo_stage = true;  // the reply carries the staged configurations
  // The error is thrown before the queue moves, so a failed stage leaves the replies as they were.
  // A successful one drops the front and answers with the next, which means that the queue needs
  // at least two entries before a stage.
  orvex::CameraControlIdleStatus stageCameraControlIdle(const orvex::CameraControlIdleStatus &,
                                                        const orvex::CameraRowGainConfigs &configs) {
    ++stages;
    if (!idle_error.empty()) throw std::runtime_error(idle_error);
    idle_replies.pop_front();
    orvex::CameraControlIdleStatus r = idle_replies.front();
    if (echo_stage) r.configs = configs;
    return r;
  }
};

// Stands in for the real identity check in the templates under test. They find it by
// argument-dependent lookup, so it has to stay in the namespace of ScriptedClient. It also insists
// that the idle path asks for the strict check.
orvex::DeviceInfo requireNewK7Identity(ScriptedClient &client, bool strict) {
  EXPECT_TRUE(strict);
  ++client.identity_checks;
  return {};
}

// The payload is empty because the scripted client looks at nothing but the type; the content of
// an answer comes from its reply field.
const orvex::Frame kControlReply{FrameType::CAMERA_CONTROL_RESPONSE, 0, 1, {}};
const orvex::Frame kOtherFrame{FrameType::HEARTBEAT, 0, 0, {}};

// One session of the row/gain mailbox with its driver, at a test clock.
struct RowGainSession {
  ScriptedClient client;
  orvexk7m::RowGainMailbox mailbox;
  // Members are initialised in the order of declaration, and that order matters here: the session
  // number comes from the mailbox, and the driver takes the client, the mailbox and that number.
  uint64_t session = mailbox.attach();
  orvexk7m::RowGainDriver<ScriptedClient> driver{client, mailbox, session};
  // Tests move this time point by hand, so limits of seconds are checked to the millisecond
  // without waiting.
  Clock::time_point now = Clock::time_point{} + 1000s;

  // The driver polls, and the agent answers with `status`.
  void snapshot(const orvex::CameraControlStatus &status) {
    // The poll has to go out first, since a reply without one outstanding fails the session as
    // unexpected. For a second snapshot the caller must therefore advance the clock by the 500 ms
    // between polls.
    driver.tick(now, true);
    client.reply = status;
    ASSERT_TRUE(driver.response(kControlReply, now));
  }
  orvexk7m::RowGainRequest request(uint64_t epoch, uint64_t revision) {
    return orvexk7m::RowGainRequest::parse(rowGainBody(std::to_string(epoch), std::to_string(revision)));
  }
};

TEST(RowGainControl, AcceptedExactlyAtTheNextRevision) {
  RowGainSession s;
  // A frame of another type gives false, which tells the caller that the driver has not consumed
  // it.
  EXPECT_FALSE(s.driver.response(kOtherFrame, s.now));
  // Before the first snapshot nothing can be posted.
  EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(7, 3), s.now); }),
            std::make_pair(std::string("Control unavailable or already pending"), 409));
  s.snapshot(liveStatus(7, 3));
  EXPECT_EQ(s.client.gets, 1);
  EXPECT_TRUE(s.mailbox.view().ready);

  // The mailbox holds one job at a time. The second post below is refused with the same text as a
  // post before the first snapshot, and the first job remains in place.
  const auto job = s.mailbox.post(s.request(7, 3), s.now);
  EXPECT_EQ(job->request_id, 1u);
  EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(7, 3), s.now); }),
            std::make_pair(std::string("Control unavailable or already pending"), 409));
  // Not allowed to send on this turn: the job waits.
  s.driver.tick(s.now, false);
  EXPECT_EQ(s.client.sets, 0);
  s.driver.tick(s.now, true);
  EXPECT_EQ(s.client.sets, 1);
  // The set goes out with the snapshot the request was checked against, at revision 3, and
  // acceptance is then expected at revision 4.
  EXPECT_EQ(s.client.set_snapshot.config_revision, 3u);
  EXPECT_EQ(s.client.set_configs, job->request.cameras);
  EXPECT_TRUE(s.driver.awaiting());
  // While awaiting, nothing else is sent.
  s.driver.tick(s.now + 2s, true);
  // One poll and one set make two. The two seconds that passed would be enough for several polls,
  // so the total shows that the outstanding set holds them back.
  EXPECT_EQ(s.client.gets + s.client.sets, 2);

  // Acceptance needs three things together: the controller still running, the revision exactly one
  // higher (3 to 4), and the configurations equal to those sent. The failure cases of a later test
  // break them one by one.
  orvex::CameraControlStatus accepted = liveStatus(7, 4);
  accepted.configs = job->request.cameras;
  s.client.reply = accepted;
  // Moving the clock between sending and reply makes the check of snapshot_time meaningful: it
  // must be the time of the reply and not of the request.
  s.now += 100ms;
  EXPECT_TRUE(s.driver.response(kControlReply, s.now));
  const auto v = s.mailbox.view();
  EXPECT_FALSE(v.pending);
  EXPECT_FALSE(v.failed);
  EXPECT_TRUE(v.ready);
  EXPECT_EQ(v.snapshot.config_revision, 4u);
  EXPECT_EQ(v.snapshot_time, s.now);
  // The next poll waits 500 ms after the reply.
  s.driver.tick(s.now + 499ms, true);
  EXPECT_EQ(s.client.gets, 1);
  s.driver.tick(s.now + 500ms, true);
  EXPECT_EQ(s.client.gets, 2);
}

TEST(RowGainControl, StaleRequestsAreRefusedWithoutReplay) {
  RowGainSession s;
  s.snapshot(liveStatus(7, 3));
  // An older revision and a different epoch get the same refusal. The browser has to read the
  // settings again, because applying its old values could undo a change it has not seen.
  EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(7, 2), s.now); }),
            std::make_pair(std::string("Stale settings; refresh without replay"), 409));
  EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(8, 3), s.now); }),
            std::make_pair(std::string("Stale settings; refresh without replay"), 409));
  // A snapshot may serve posts while it is less than 3 s old: 2999 ms passes, 3 s does not. A post
  // time before the snapshot is refused as well.
  EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(7, 3), s.now + 3s); }),
            std::make_pair(std::string("Control snapshot stale; refresh without replay"), 409));
  EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(7, 3), s.now - 1ms); }),
            std::make_pair(std::string("Control snapshot stale; refresh without replay"), 409));
  // This post succeeds and fills the one job slot, so it comes after the refusals. Placed earlier,
  // it would turn them into "already pending".
  EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(7, 3), s.now + 2999ms); }).first, "");
  EXPECT_EQ(refusal([&] { s.mailbox.current(s.session + 1); }), std::make_pair(std::string("Stale capture reader"), 409));
}

TEST(RowGainControl, FailuresAreFinalForTheSessionAndEndWithANewOne) {
  // Each fault starts from a snapshot at revision 3 with one set sent and unanswered. The loop
  // then checks the common outcome: the session is failed, the error text is kept, and neither a
  // poll nor a set follows.
  const struct {
    const char *name;
    std::function<void(RowGainSession &, const orvexk7m::RowGainRequest &)> fault;
    std::string error;
  } cases[] = {
      {"revision + 2",
       [](RowGainSession &s, const orvexk7m::RowGainRequest &r) {
         orvex::CameraControlStatus a = liveStatus(7, 5);
         a.configs = r.cameras;
         s.client.reply = a;
         EXPECT_TRUE(s.driver.response(kControlReply, s.now));
       },
       "Acceptance mismatch"},
      {"other configuration",
       [](RowGainSession &s, const orvexk7m::RowGainRequest &r) {
         orvex::CameraControlStatus a = liveStatus(7, 4);
         a.configs = r.cameras;
         // A single row of difference in one camera is enough. The revision here is the expected
         // 4, so the refusal comes from comparing the configurations.
         a.configs[1].rows += 1;
         s.client.reply = a;
         EXPECT_TRUE(s.driver.response(kControlReply, s.now));
       },
       "Acceptance mismatch"},
      {"agent refusal",
       [](RowGainSession &s, const orvexk7m::RowGainRequest &) {
         // An agent's refusal surfaces as an exception from the client. The driver catches it,
         // keeps its text and still returns true because the frame was its own. The text is
         // cleared afterwards since the same client also serves the new session at the end of the
         // loop.
         s.client.finish_error = "camera control rejected: 65 row/gain control unavailable (-116)";
         EXPECT_TRUE(s.driver.response(kControlReply, s.now));
         s.client.finish_error.clear();
       },
       "camera control rejected: 65 row/gain control unavailable (-116)"},
      {"no reply within 3 s",
       [](RowGainSession &s, const orvexk7m::RowGainRequest &r) {
         // The limit is exact: at 2999 ms the session is still waiting, at 3 s it has failed. The
         // change may still have reached the agent, so the driver does not send it again.
         s.driver.tick(s.now + 2999ms, true);
         EXPECT_FALSE(s.mailbox.view().failed);
         s.driver.tick(s.now + 3s, true);
         EXPECT_TRUE(s.mailbox.view().failed);
         // The late reply is consumed and dropped.
         orvex::CameraControlStatus a = liveStatus(7, 4);
         a.configs = r.cameras;
         s.client.reply = a;
         EXPECT_TRUE(s.driver.response(kControlReply, s.now + 4s));
         EXPECT_EQ(s.mailbox.view().snapshot.config_revision, 3u);
       },
       "Row/gain control reply timed out; no automatic retry"},
      {"agent controller stopped",
       [](RowGainSession &s, const orvexk7m::RowGainRequest &r) {
         orvex::CameraControlStatus a = liveStatus(7, 4);
         a.configs = r.cameras;
         // Revision and configurations are those of a proper acceptance, so the stopped controller
         // has to be noticed on its own account.
         a.running = false;
         a.control_error = -5;
         s.client.reply = a;
         EXPECT_TRUE(s.driver.response(kControlReply, s.now));
       },
       "Agent row/gain controller stopped; frame stream remains unchanged"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RowGainSession s;
    s.snapshot(liveStatus(7, 3));
    const auto job = s.mailbox.post(s.request(7, 3), s.now);
    s.driver.tick(s.now, true);
    ASSERT_EQ(s.client.sets, 1);
    c.fault(s, job->request);
    const auto v = s.mailbox.view();
    EXPECT_TRUE(v.failed);
    EXPECT_FALSE(v.ready);
    EXPECT_EQ(v.error, c.error);
    EXPECT_TRUE(s.driver.failed());
    // Nothing is resent, nothing more is polled.
    s.driver.tick(s.now + 10s, true);
    // Ten seconds are past both the poll interval and the reply limit. The counts still show the
    // one set and the one poll made before the fault.
    EXPECT_EQ(s.client.sets, 1);
    EXPECT_EQ(s.client.gets, 1);
    EXPECT_EQ(refusal([&] { s.mailbox.post(s.request(7, 3), s.now); }).second, 409);

    // The capture ends, a new one starts with failed cleared.
    s.mailbox.close(s.session);
    // Closing alone does not clear a failure; attaching does. The new session has the next number,
    // so calls that carry the old one are recognised as stale.
    const uint64_t next = s.mailbox.attach();
    EXPECT_EQ(next, s.session + 1);
    EXPECT_FALSE(s.mailbox.view().failed);
    EXPECT_EQ(s.mailbox.view().error, "");
    // A new driver is needed because the old one belongs to the finished session and stays failed.
    // The new session takes its first snapshot as it comes, here epoch 8 at revision 1, without
    // comparing it with the earlier capture.
    orvexk7m::RowGainDriver<ScriptedClient> again(s.client, s.mailbox, next);
    again.tick(s.now, true);
    s.client.reply = liveStatus(8, 1);
    EXPECT_TRUE(again.response(kControlReply, s.now));
    EXPECT_TRUE(s.mailbox.view().ready);
  }
}

TEST(RowGainControl, PollsThatContradictTheSnapshotOrQueuedJobFail) {
  {
    RowGainSession s;
    s.snapshot(liveStatus(7, 3));
    // Without this step the next poll would not be due, and the reply would fail as unexpected
    // instead of for its revision. With no set outstanding, a revision that moves from 3 to 2
    // contradicts the snapshot.
    s.now += 500ms;
    s.snapshot(liveStatus(7, 2));
    EXPECT_EQ(s.mailbox.view().error, "Capture epoch/revision changed unexpectedly");
  }
  {
    // A job queued, but not yet sent, when a poll reply shows another revision.
    RowGainSession s;
    s.snapshot(liveStatus(7, 3));
    s.now += 500ms;
    // The order is the point: the poll is already on its way when the job is posted, so the job
    // waits behind it. The reply then shows revision 4 while the job was built on 3, and the job
    // must not be sent.
    s.driver.tick(s.now, true);  // poll sent
    s.mailbox.post(s.request(7, 3), s.now);
    s.client.reply = liveStatus(7, 4);
    EXPECT_TRUE(s.driver.response(kControlReply, s.now));
    EXPECT_EQ(s.mailbox.view().error, "Queued request snapshot changed; refresh without replay");
  }
  {
    // A reply nobody asked for.
    RowGainSession s;
    // No tick came before, so neither a poll nor a set is outstanding.
    s.client.reply = liveStatus(7, 3);
    EXPECT_TRUE(s.driver.response(kControlReply, s.now));
    EXPECT_EQ(s.mailbox.view().error, "Unexpected row/gain reply");
  }
  {
    // A capture closed with a job held fails that job.
    RowGainSession s;
    s.snapshot(liveStatus(7, 3));
    s.mailbox.post(s.request(7, 3), s.now);
    s.mailbox.close(s.session);
    EXPECT_EQ(s.mailbox.view().error, "Capture closed before acceptance");
    // After the close the session number is no longer valid, so a late failure report is refused
    // and cannot replace the recorded error.
    EXPECT_EQ(refusal([&] { s.mailbox.fail(s.session, ""); }).first, "Stale capture reader");
  }
}

// ---- integer rows ----------------------------------------------------------------

// A capture in integer-row mode: a real session audit fed with frames.
struct LiveRowsSession {
  ScriptedClient client;
  livek7m::SessionAudit audit;
  orvexk7m::LiveRowsMailbox mailbox;
  orvexk7m::LiveRowsDriver<ScriptedClient> driver{client, audit, mailbox};
  Clock::time_point now = Clock::time_point{} + 1000s;
  // Source ids count per camera while the transfer id counts over the four cameras together.
  // frame() advances both by one, which keeps the sequence that the audit receives free of gaps.
  std::array<uint32_t, 4> source{};
  uint32_t transfer = 0;

  LiveRowsSession() {
    // The audit and the mailbox start from the same rows. The audit measures frames against its
    // copy, and the mailbox reports its own to readers.
    audit.rows = {100, 100, 100, 100};
    mailbox.attach(audit.rows);
  }
  // One frame of `camera` reporting `rows`.
  void frame(unsigned camera, uint16_t rows) {
    livek7m::Receipt r;
    r.camera = camera;
    r.source_frame_id = ++source[camera];
    r.transfer_frame_id = ++transfer;
    r.exposure_us = livek7m::rowsExposureUs(rows);
    r.gain_x1024 = 1024;
    r.timing_mode = 4;
    // Timestamps follow from the camera's source id, half a second apart: the first frame is at
    // 1.5 s and the second at 2 s, so id and time advance together.
    r.timestamp_us = 1'000'000 + uint64_t{source[camera]} * 500'000;
    audit.receipt(r);
  }
  void barrier() {
    // Sends four rounds with one frame per camera, 16 in total, at the rows the audit was started
    // with. That completes its preparation, before which the mailbox takes no requests.
    for (int n = 0; n < 4; ++n)
      for (unsigned c = 0; c < 4; ++c) frame(c, 100);
    ASSERT_EQ(audit.state, livek7m::SessionAudit::BarrierPassed);
  }
  void reply(const orvexk7m::Rows &rows) {
    // Fills in a plausible readback, manual exposure at a gain of 1024, so that the rows given by
    // the test are what decides the outcome. The call throws when the driver rejects the reply.
    client.live_reply.automatic_camera_mask = 0;
    for (unsigned c = 0; c < 4; ++c) {
      client.live_reply.exposure_us[c] = livek7m::rowsExposureUs(rows[c]);
      client.live_reply.gain_x1024[c] = 1024;
    }
    driver.response({FrameType::EXPOSURE_RESPONSE, 0, 1, {}});
  }
};

TEST(LiveRows, CompleteOnlyOnceTheFramesAdoptTheRows) {
  LiveRowsSession s;
  const std::string not_ready = "wait for four-camera preparation or resolve failed request";
  EXPECT_EQ(refusal([&] { s.mailbox.post({2, 300}); }).first, not_ready);
  // Readiness reaches the mailbox through the driver's tick, which looks at the state of the
  // audit. A tick alone is not enough while the four cameras are still being prepared.
  s.driver.tick(s.now, true);  // audit still preparing: not ready
  EXPECT_EQ(refusal([&] { s.mailbox.post({2, 300}); }).first, not_ready);
  s.barrier();
  s.driver.tick(s.now, true);
  EXPECT_TRUE(s.mailbox.snapshot().ready);

  const auto job = s.mailbox.post({2, 300});
  EXPECT_EQ(refusal([&] { s.mailbox.post({1, 300}); }).first,
            "one exposure request is already pending; do not retry");
  EXPECT_EQ(s.mailbox.snapshot().request_id, job->request_id);
  EXPECT_TRUE(s.mailbox.snapshot().pending);
  s.driver.tick(s.now, true);
  EXPECT_EQ(s.client.live_sends, 1);
  // The mask has one bit per camera, so camera 2 gives 1 << 2 = 4. The rows of unselected cameras
  // are sent as 0, and the reply must still show them at their former 100.
  EXPECT_EQ(s.client.live_mask, 4);
  EXPECT_EQ(s.client.live_rows, (orvexk7m::Rows{0, 0, 300, 0}));

  // The reply confirms what the agent has set, not what the frames show. The job therefore stays
  // open here although the readback is exactly right.
  s.reply({100, 100, 300, 100});
  s.driver.tick(s.now + 1s, true);
  EXPECT_FALSE(s.mailbox.jobState(job).done) << "the frames still show the old rows";
  s.frame(2, 100);  // a frame exposed before the change took effect
  s.frame(3, 100);
  s.driver.tick(s.now + 2s, true);
  EXPECT_FALSE(s.mailbox.jobState(job).done);
  s.frame(0, 100);
  s.frame(1, 100);
  // The first frame of camera 2 at 300 rows. By now the four cameras have each delivered a frame
  // since the reply, and the following tick can complete the job.
  s.frame(2, 300);
  s.driver.tick(s.now + 3s, true);
  const orvexk7m::LiveRowsJob done = s.mailbox.jobState(job);
  EXPECT_TRUE(done.done);
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.final_rows, (orvexk7m::Rows{100, 100, 300, 100}));
  const auto snap = s.mailbox.snapshot();
  EXPECT_FALSE(snap.pending);
  // The request id stays in the snapshot after completion, so a reader can tell which request the
  // reported rows belong to.
  EXPECT_EQ(snap.request_id, job->request_id);
  EXPECT_EQ(snap.rows, (orvexk7m::Rows{100, 100, 300, 100}));
  // Completion also moves the audit's expectation from 100 to 300. During the change a frame with
  // 100 rows was tolerated; from here on it is an error.
  EXPECT_EQ(s.audit.rows[2], 300);
  // A frame reverting to the old rows now breaks the audit.
  EXPECT_THROW(s.frame(2, 100), std::runtime_error);
}

TEST(LiveRows, NoAdoptionWithin10SecondsFailsTheSession) {
  LiveRowsSession s;
  s.barrier();
  s.driver.tick(s.now, true);
  const auto job = s.mailbox.post({0, 200});
  s.driver.tick(s.now, true);
  s.reply({200, 100, 100, 100});
  // The reply has arrived and is right, but no frame follows. The limit covers readback and
  // adoption together and counts from the send: open at 9999 ms, failed at 10 s.
  s.driver.tick(s.now + 9999ms, true);
  EXPECT_FALSE(s.mailbox.jobState(job).done);
  // The inner try checks the text and rethrows, so the outer macro can check the type. Here tick
  // itself throws and so ends the capture session, whereas the row/gain driver only records a
  // timeout in its mailbox.
  EXPECT_THROW(
      try { s.driver.tick(s.now + 10s, true); } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "live exposure readback/frame adoption timed out; no retry");
        throw;
      },
      std::runtime_error);
  const orvexk7m::LiveRowsJob state = s.mailbox.jobState(job);
  EXPECT_TRUE(state.done);
  EXPECT_EQ(state.error, "live exposure readback/frame adoption timed out; no retry");
  EXPECT_TRUE(s.mailbox.snapshot().failed);
  EXPECT_EQ(refusal([&] { s.mailbox.post({0, 300}); }).first,
            "wait for four-camera preparation or resolve failed request");
  EXPECT_EQ(s.client.live_sends, 1);
  // The capture's cleanup drops the job; the next capture starts clean.
  s.mailbox.close();
  // The new capture starts from the rows now in force, with camera 0 at 200, and attaching clears
  // the failure.
  s.mailbox.attach({200, 100, 100, 100});
  EXPECT_FALSE(s.mailbox.snapshot().failed);
}

TEST(LiveRows, AReplyThatDiffersFailsTheSession) {
  LiveRowsSession s;
  s.barrier();
  s.driver.tick(s.now, true);
  const auto job = s.mailbox.post({2, 300});
  s.driver.tick(s.now, true);
  // Camera 2 was asked for and reads the right 300, but camera 1 was not selected and reads 120
  // instead of 100. The driver checks the unselected cameras too and fails at the reply, without
  // waiting for frames.
  EXPECT_THROW(s.reply({100, 120, 300, 100}), std::runtime_error);
  EXPECT_EQ(s.mailbox.jobState(job).error, "selected/unselected exposure readback differs");
  // A capture closed with a job in progress leaves it unconfirmed.
  LiveRowsSession t;
  t.barrier();
  t.driver.tick(t.now, true);
  const auto open = t.mailbox.post({1, 50});
  t.mailbox.close();
  EXPECT_EQ(t.mailbox.jobState(open).error, "capture closed before request completion; application unconfirmed");
  // The deadline has already passed when the wait begins, so true means that the close had
  // finished the job, and a thread waiting on it would be woken.
  EXPECT_TRUE(t.mailbox.waitDone(open, Clock::now()));
}

TEST(LiveRows, TheIdleOperationReadsChangesAndChecksTheReadback) {
  orvex::roziraz::CameraExposureCapabilities caps{15, true, false, true};
  orvex::ExposureConfiguration e;
  e.automatic_camera_mask = 0;
  e.exposure_us = {6250, 6250, 6250, 6250};
  e.gain_x1024 = {1024, 1024, 1024, 1024};

  ScriptedClient read;
  // A single reading answers as often as it is asked for. Without a request the operation just
  // reads and reports.
  read.exposures = {e};
  EXPECT_EQ(orvexk7m::idleRowsOperation(read, caps, std::nullopt),
            orvexk7m::rowsSettings({100, 100, 100, 100}, true, false, 0, ""));
  EXPECT_EQ(read.identity_checks, 1);

  ScriptedClient change;
  auto after = e;
  // 300 rows of 62.5 us are 18750 us. The scripted client thus shows 100 rows on the first reading
  // and 300 after the change.
  after.exposure_us[2] = 18750;
  change.exposures = {e, after};
  EXPECT_EQ(orvexk7m::idleRowsOperation(change, caps, orvexk7m::RowsRequest{2, 300}),
            orvexk7m::rowsSettings({100, 100, 300, 100}, true, false, 0, ""));
  ASSERT_EQ(change.set_exposures.size(), 1u);
  EXPECT_EQ(change.set_exposures[0].first, 2u);
  EXPECT_EQ(change.set_exposures[0].second.exposure_us, 18750u);
  EXPECT_EQ(change.set_exposures[0].second.gain_x1024, 1024u);
  EXPECT_EQ(change.set_exposures[0].second.mode, orvex::CameraExposureMode::Manual);

  ScriptedClient both;
  // The requested camera is right, but camera 1 has moved as well. The check after the change
  // covers the four cameras, and the text warns against repeating a write whose effect is
  // uncertain.
  auto wrong = after;
  wrong.exposure_us[1] = 18750;
  both.exposures = {e, wrong};
  EXPECT_EQ(refusal([&] { orvexk7m::idleRowsOperation(both, caps, orvexk7m::RowsRequest{2, 300}); }),
            std::make_pair(std::string("R7I exposure readback mismatch; do not retry"), 503));

  ScriptedClient none;
  none.exposures = {e};
  // The capability is checked before the client is used, which the count of zero identity checks
  // shows.
  caps.manual_rows = false;
  EXPECT_EQ(refusal([&] { orvexk7m::idleRowsOperation(none, caps, std::nullopt); }),
            std::make_pair(std::string("R7I requires explicit manual-row capability; no legacy fallback"), 409));
  EXPECT_EQ(none.identity_checks, 0);
}

// ---- idle row/gain connection ------------------------------------------------------

orvex::CameraControlIdleStatus idleStatus(uint64_t revision) {
  orvex::CameraControlIdleStatus s;
  s.capture_epoch = 9;
  s.staged_revision = revision;
  s.configs = orvexk7m::RowGainRequest::parse(rowGainBody()).cameras;
  return s;
}

// The browser's change of a view it read.
json stageBody(const json &view, int rows) {
  // The "staged" part of a view has the form of a stage request, including the connection and
  // revision it was read at. Changing one value and sending it back is thus tied to that view, and
  // it is refused once either of the two has moved on.
  json body = view.at("staged");
  body["cameras"][1]["manual_rows"] = rows;
  return body;
}

struct IdleFixture {
  // The connection owns the clients; these are plain pointers for looking inside. One may dangle
  // after the connection has dropped its client, so from then on the tests use just the number of
  // entries.
  std::vector<ScriptedClient *> clients;  // every client the factory made
  // Copied into each new client, so a reopened connection begins again at the first reply,
  // whatever the earlier client had used up.
  std::deque<orvex::CameraControlIdleStatus> replies;
  orvexk7m::IdleRowGainConnection<ScriptedClient> connection{[this] {
    auto c = std::make_unique<ScriptedClient>();
    c->idle_replies = replies;
    clients.push_back(c.get());
    return c;
  }};
};

TEST(IdleRowGain, ConnectionIdAndRevisionRules) {
  IdleFixture f;
  // Reading shows revision 1 and does not use it up; the one stage that succeeds moves on to
  // revision 2.
  f.replies = {idleStatus(1), idleStatus(2)};
  const json first = f.connection.refresh();
  ASSERT_EQ(f.clients.size(), 1u);
  EXPECT_FALSE(f.clients[0]->keepalive);
  const std::string id = first.at("staged").at("connection");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(first.at("staged").at("staged_revision"), "1");
  EXPECT_EQ(first.at("storage"), "agent_ram");
  EXPECT_EQ(first.at("staged").dump().substr(0, 11), "{\"cameras\":");

  // A second browser read the same view; the first one stages.
  const json second_view = f.connection.refresh();
  EXPECT_EQ(second_view.at("staged").at("connection"), id);
  const json staged = f.connection.stage(stageBody(first, 321));
  EXPECT_EQ(staged.at("staged").at("staged_revision"), "2");
  EXPECT_EQ(f.clients[0]->stages, 1);
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(second_view, 400)); }),
            std::make_pair(std::string("Stale idle configuration; query again without replay"), 409));

  // Refusals before the exchange keep the connection and its id.
  json other = stageBody(staged, 5);
  // A well-formed identifier that belongs to no current connection is a conflict, 409. The one in
  // capitals below is malformed and gives 400 before it is compared.
  other["connection"] = std::string(32, '0');
  EXPECT_EQ(refusal([&] { f.connection.stage(other); }),
            std::make_pair(std::string("Idle connection changed; query again without replay"), 409));
  json upper = stageBody(staged, 5);
  upper["connection"] = std::string(32, 'A');
  EXPECT_EQ(refusal([&] { f.connection.stage(upper); }),
            std::make_pair(std::string("Invalid idle connection identifier"), 400));
  {
    // The lock is held by this same thread, so the calls have to give up at once; if they waited,
    // the test would not end.
    auto held = f.connection.lock();
    EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(staged, 5)); }),
              std::make_pair(std::string("Idle operation or capture transition is in progress"), 409));
    EXPECT_EQ(refusal([&] { f.connection.refresh(); }).first, "Idle operation or capture transition is in progress");
  }
  EXPECT_EQ(f.connection.view().at("staged").at("connection"), id);

  // A failed exchange drops the connection: the old id no longer works.
  f.clients[0]->idle_error = "agent command 0x52 timed out";
  // A timeout does not tell whether the agent took the change. Dropping the connection makes the
  // old revision unusable and forces a new query, so the second attempt is refused before it
  // reaches a client.
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(staged, 6)); }).first, "agent command 0x52 timed out");
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(staged, 6)); }),
            std::make_pair(std::string("Idle connection changed; query again without replay"), 409));
  const json reopened = f.connection.refresh();
  EXPECT_EQ(f.clients.size(), 2u);
  EXPECT_NE(reopened.at("staged").at("connection"), id);
}

TEST(IdleRowGain, AnAcceptanceThatDiffersDropsTheConnection) {
  IdleFixture f;
  // The revision is the expected 2, so the comparison of the configurations has to find the
  // difference: a gain of 48 where 32 was asked for.
  auto wrong = idleStatus(2);
  wrong.configs[0].gain = 48;
  wrong.configs[1].gain = 48;
  f.replies = {idleStatus(1), wrong};
  const json view = f.connection.refresh();
  // With the echo on, the client would overwrite the wrong configurations with the requested ones
  // and the stage would succeed.
  f.clients[0]->echo_stage = false;
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(view, 200)); }),
            std::make_pair(std::string("Idle acceptance mismatch"), 503));
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(view, 200)); }).first,
            "Idle connection changed; query again without replay");
}

TEST(IdleRowGain, ACaptureOwnsTheConnectionForItsLifetime) {
  IdleFixture f;
  f.replies = {idleStatus(1)};
  const json view = f.connection.refresh();
  // Reserving closes the idle client and hands out a token that the capture must give back. Until
  // then, reading, staging and a second reservation are refused.
  const uint64_t token = f.connection.reserve();
  EXPECT_EQ(token, 1u);
  EXPECT_EQ(refusal([&] { f.connection.reserve(); }),
            std::make_pair(std::string("Capture lifetime already reserved/exhausted"), 409));
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(view, 200)); }),
            std::make_pair(std::string("Capture/cleanup owns the connection lifetime"), 409));
  EXPECT_EQ(refusal([&] { f.connection.refresh(); }).first, "Capture/cleanup owns the connection lifetime");
  // A wrong token changes nothing: the reservation still stands, and the right token releases it
  // on the next line.
  EXPECT_EQ(refusal([&] { f.connection.release(token + 1); }), std::make_pair(std::string("Stale capture cleanup"), 409));
  f.connection.release(token);
  // The reservation closed the client: the old id is gone.
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(view, 200)); }).first,
            "Idle connection changed; query again without replay");
  EXPECT_EQ(f.connection.refresh().at("staged").at("staged_revision"), "1");
  EXPECT_EQ(f.clients.size(), 2u);

  IdleFixture unavailable;
  // A factory may return null when no client can be made. That becomes a 503 and not a crash.
  orvexk7m::IdleRowGainConnection<ScriptedClient> none{[] { return std::unique_ptr<ScriptedClient>(); }};
  EXPECT_EQ(refusal([&] { none.refresh(); }), std::make_pair(std::string("Idle client unavailable"), 503));
}

// The agent a reservation and an idle client belonged to is gone: both are
// given up, and a later capture's reservation is a new lifetime.
TEST(IdleRowGain, AGoneAgentsReservationAndClientAreAbandoned) {
  IdleFixture f;
  f.replies = {idleStatus(1)};
  const json view = f.connection.refresh();
  // False says that there was no reservation to give up. The idle client is dropped all the same,
  // as the refused stage after it shows.
  EXPECT_FALSE(f.connection.abandon()) << "nothing was reserved";
  EXPECT_EQ(refusal([&] { f.connection.stage(stageBody(view, 200)); }).first,
            "Idle connection changed; query again without replay");
  const uint64_t token = f.connection.reserve();
  EXPECT_TRUE(f.connection.abandon());
  EXPECT_FALSE(f.connection.owned());
  // The gone capture's cleanup, should it ever come, no longer matches.
  EXPECT_EQ(refusal([&] { f.connection.release(token); }), std::make_pair(std::string("Stale capture cleanup"), 409));
  EXPECT_EQ(f.connection.refresh().at("staged").at("staged_revision"), "1");
  // Tokens are not reused: the abandoned lifetime had number 1 and this one gets 2. A late cleanup
  // with the old token therefore cannot end a newer capture.
  EXPECT_EQ(f.connection.reserve(), token + 1);
}

// ---- the command entry --------------------------------------------------------------

TEST(ExposureCommand, T3X9ReadsUnsupportedAndRefusesWrites) {
  orvex::test::TempDir dir;
  // The socket does not exist, so the answers below come from the controller alone. A null request
  // means a read, which is answered, while a write is refused with 409.
  orvexk7m::Controller controller(dir.path() / "no.sock", dir.path(), 0, UINT64_MAX, 3, nullptr, false);
  EXPECT_EQ(controller.exposureCommand(nullptr), json({{"supported", false}, {"product", "T3X9"}}));
  const json rows = {{"op", "rows"}, {"camera", 0}, {"rows", 100}};
  EXPECT_EQ(refusal([&] { controller.exposureCommand(&rows); }),
            std::make_pair(std::string("Mixed-profile exposure writes are not supported by this firmware capability"), 409));
}

// A bring-up holds the control mutex for up to about a minute: an exposure
// command then answers 409 at once, and the status stays answered.
TEST(ExposureCommand, NeverWaitsForTheControlMutex) {
  orvex::test::TempDir dir;
  for (bool strict : {true, false}) {
    orvexk7m::Controller controller(dir.path() / "no.sock", dir.path(), 0, UINT64_MAX, 2, nullptr, strict);
    // One promise reports that the other thread really holds the mutex, the second keeps it there.
    // Without the first, the commands could run before the lock was taken and the test would
    // depend on timing.
    std::promise<void> held, release;
    std::thread bringup([&] {
      std::lock_guard lock(controller.controlMutex());
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    // The 100 ms cover two exposure commands and a status query together, far below the time for
    // which the mutex would be held.
    const auto t0 = Clock::now();
    const json rows = {{"op", "rows"}, {"camera", 0}, {"rows", 100}};
    EXPECT_EQ(refusal([&] { controller.exposureCommand(nullptr); }),
              std::make_pair(std::string("Exposure control is busy; query again without replay"), 409));
    EXPECT_EQ(refusal([&] { controller.exposureCommand(&rows); }).second, 409);
    EXPECT_NO_THROW(controller.status());
    EXPECT_LT(Clock::now() - t0, 100ms);
    // Has to come before the join, since the thread waits for it. The checks above are EXPECT and
    // not ASSERT so that this point is reached even when one fails; leaving early would destroy a
    // joinable thread and end the program.
    release.set_value();
    bringup.join();
    // Free again: the idle path is reached (no agent here, so it fails on
    // its own terms, not as busy).
    const auto [text, status] = refusal([&] { controller.exposureCommand(nullptr); });
    EXPECT_NE(text, "Exposure control is busy; query again without replay");
    EXPECT_NE(text, "");
  }
}

// The routing by state: a capture starting, or capturing without its
// client, has no configuration to offer.
TEST(ExposureCommand, TransitioningStatesAreRefused) {
  orvex::test::TempDir dir;
  const json rows = {{"op", "rows"}, {"camera", 0}, {"rows", 100}};
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "row/gain" : "integer rows");
    orvexk7m::Controller controller(dir.path() / "no.sock", dir.path(), 0, UINT64_MAX, 2, nullptr, strict);
    std::promise<void> started, capturing, marked, finish;
    // The futures are taken before the capture starts, so the loop on its own thread only waits on
    // them. The four promises alternate between test and loop and hold each state still while it
    // is checked.
    auto capturing_future = capturing.get_future();
    auto finish_future = finish.get_future();
    controller.setCaptureLoop([&](orvexk7m::Controller &c) {
      started.set_value();
      capturing_future.wait();
      c.markCapturing();
      marked.set_value();
      finish_future.wait();
    });
    auto started_future = started.get_future();
    auto marked_future = marked.get_future();
    controller.start(500, 0);
    started_future.wait();
    // The two modes take different paths and have their own texts, but both refuse with 409 while
    // the capture is starting.
    const std::string starting = strict ? "Capture/cleanup is transitioning; configuration unavailable"
                                        : "Capture is transitioning; retry exposure query";
    EXPECT_EQ(refusal([&] { controller.exposureCommand(nullptr); }), std::make_pair(starting, 409));
    EXPECT_EQ(refusal([&] { controller.exposureCommand(&rows); }).second, 409);
    capturing.set_value();
    marked_future.wait();
    // After markCapturing there is still no client. The row/gain path keeps its refusal as a
    // transition, and the integer-row path now reports the missing connection with 503.
    if (strict) {
      EXPECT_EQ(refusal([&] { controller.exposureCommand(nullptr); }), std::make_pair(starting, 409));
    } else {
      EXPECT_EQ(refusal([&] { controller.exposureCommand(nullptr); }),
                std::make_pair(std::string("Capture connection unavailable"), 503));
    }
    // The loop waits for this promise and does not look for a stop request, so it has to be set
    // before stop().
    finish.set_value();
    controller.stop();
  }
}

}  // namespace exposure_test
