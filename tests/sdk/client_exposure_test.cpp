// Exposure control client: the exposure configuration and limits, their
// strict reply parsers, and live integer-row exposure against the scripted
// agent peer.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/exposure.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"
#include "support/sdk_streaming_client.hpp"

namespace {

using orvex::CameraExposureConfiguration;
using orvex::CameraExposureMode;
using orvex::ExposureConfiguration;
using orvex::ExposureLimits;
using orvex::Frame;
using orvex::FrameType;
using orvex::wire_type;
using orvex::roziraz::ClientOptions;
using orvex::roziraz::ErrorCode;
using namespace orvex::test;

// Gives the wire byte of a frame type, because the scripted agent's reply, count, received, error,
// silence and send calls below are keyed by uint8_t rather than by the enum.
constexpr uint8_t T(FrameType t) { return wire_type(t); }

// The same limit texts are expected from two sides: bare in std::invalid_argument when the
// caller's argument is wrong, and behind an "agent returned invalid ..." prefix in
// std::runtime_error when the agent's reply is wrong.
const std::string kExposureText = "camera exposure time must be 50..995000 us";
// Gains travel multiplied by 1024, so 1x is 1024, one 1/32x step is 32 and 124x is 126976. Hence
// 1056 is valid, 1040 falls between two steps, and 127008 is on a step but one step too high.
const std::string kGainText = "SC130GS gain must be 1x..124x in 1/32x steps";
const std::string kTargetText = "automatic exposure target_brightness must be 1..255";
const std::string kCommandsRefused =
    "consume live exposure response with readFrame before synchronous commands";
// Expected whenever a second live request is begun while the first is unresolved, whether it is
// still waiting, got a bad reply, or timed out.
const std::string kNoRetry = "previous live exposure request is pending or unconfirmed; do not retry";
const std::string kMismatch = "live row reply does not match requested rows/gain";

// EXPOSURE_SET as the agent must receive it.
Bytes exposureSet(uint16_t version, uint32_t mask, uint8_t automatic, uint8_t target,
                  uint16_t unified, std::array<uint32_t, 4> exposure,
                  std::array<uint32_t, 4> gain) {
  // The layout is fixed at 44 bytes: version at 0, size at 2, field mask at 4, automatic camera
  // mask at 8, target at 9, unified flag at 10, then four exposures from 12 and four gains from
  // 28. Comparing the whole payload also pins the fields that the mask does not select.
  Bytes p(44, 0);
  put16(p, 0, version);
  put16(p, 2, 44);
  put32(p, 4, mask);
  put8(p, 8, automatic);
  put8(p, 9, target);
  put16(p, 10, unified);
  // Each array takes 16 bytes, so camera 3 has its exposure at 12 + 12 = 24 and its gain at 28 +
  // 12 = 40, which ends exactly at byte 44.
  for (size_t i = 0; i < 4; ++i) {
    put32(p, 12 + 4 * i, exposure[i]);
    put32(p, 28 + 4 * i, gain[i]);
  }
  return p;
}

// ---- parsers -------------------------------------------------------------------

TEST(ExposureParsers, ConfigurationReplies) {
  // The accepted reply sits on the limits: 50 and 995000 us, gains 1024 and 126976, and 1056 as
  // the smallest step above 1x. Mask 5 makes cameras 0 and 2 automatic, so a mixed setup must
  // parse while unified is off.
  ExposureResponseWire good;
  good.automatic_mask = 5;
  good.target = 90;
  good.exposure_us = {50, 1000, 995000, 188};
  good.gain_x1024 = {1024, 2048, 126976, 1056};
  const ExposureConfiguration c =
      orvex::parseExposureConfiguration(frameOf(FrameType::EXPOSURE_RESPONSE, encodeExposureResponse(good)));
  EXPECT_EQ(c.automatic_camera_mask, 5);
  EXPECT_EQ(c.target_brightness, 90);
  EXPECT_FALSE(c.unified_automatic);
  EXPECT_EQ(c.exposure_us, good.exposure_us);
  EXPECT_EQ(c.gain_x1024, good.gain_x1024);

  // Each row changes a default reply that is otherwise valid, so the expected text can be tied to
  // that one change.
  struct Row {
    std::string name;
    std::function<void(ExposureResponseWire &)> change;
    std::string text;
  };
  const std::string invalid = "agent returned invalid runtime exposure: ";
  // The unified field is two bytes wide and just 0 and 1 are accepted, which is why the value 2 is
  // reported as nonzero reserved bytes. The automatic mask has four usable bits, so 0x1F fails on
  // bit 4. Exposures and gains are checked for cameras other than the first too, as the rows for
  // cameras 3 and 1 show.
  const std::vector<Row> rows = {
      {"version 4", [](auto &w) { w.version = 4; }, "unsupported runtime exposure response"},
      {"size 40", [](auto &w) { w.size = 40; }, "unsupported runtime exposure response"},
      {"mask 31", [](auto &w) { w.mask = 31; }, "unsupported runtime exposure response"},
      {"unified 2", [](auto &w) { w.unified = 2; }, "nonzero runtime exposure reserved bytes"},
      {"unified with mask 7",
       [](auto &w) {
         w.unified = 1;
         w.automatic_mask = 7;
       },
       "unified exposure requires all cameras automatic"},
      {"mask byte 0x1F", [](auto &w) { w.automatic_mask = 0x1F; },
       "agent returned invalid automatic camera mask"},
      {"target 0", [](auto &w) { w.target = 0; }, invalid + kTargetText},
      {"camera 3 at 40 us", [](auto &w) { w.exposure_us[3] = 40; }, invalid + kExposureText},
      {"camera 1 gain 1040", [](auto &w) { w.gain_x1024[1] = 1040; }, invalid + kGainText},
      {"camera 0 gain 127008", [](auto &w) { w.gain_x1024[0] = 127008; }, invalid + kGainText},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ExposureResponseWire w;
    row.change(w);
    expectThrowText<std::runtime_error>(
        [&] {
          (void)orvex::parseExposureConfiguration(
              frameOf(FrameType::EXPOSURE_RESPONSE, encodeExposureResponse(w)));
        },
        row.text);
  }
  // A payload one byte short and a full payload under the wrong frame type give the same text, so
  // the message alone does not tell which of the two was wrong.
  Bytes short_payload = encodeExposureResponse({});
  short_payload.pop_back();
  expectThrowText<std::runtime_error>(
      [&] { (void)orvex::parseExposureConfiguration(frameOf(FrameType::EXPOSURE_RESPONSE, short_payload)); },
      "not a runtime exposure response");
  expectThrowText<std::runtime_error>(
      [&] {
        (void)orvex::parseExposureConfiguration(
            frameOf(FrameType::EXPOSURE_LIMITS_RESPONSE, encodeExposureResponse({})));
      },
      "not a runtime exposure response");
  // Setting the flag alone is enough here because the default reply has all four cameras
  // automatic; with mask 7 the same flag is refused in the table above.
  ExposureResponseWire unified;
  unified.unified = 1;
  EXPECT_TRUE(orvex::parseExposureConfiguration(
                  frameOf(FrameType::EXPOSURE_RESPONSE, encodeExposureResponse(unified)))
                  .unified_automatic);
}

TEST(ExposureParsers, LimitsReplies) {
  const ExposureLimits l = orvex::parseExposureLimits(
      frameOf(FrameType::EXPOSURE_LIMITS_RESPONSE, encodeExposureLimitsResponse({})));
  // The fields are, in order, minimum, maximum and effective maximum exposure, then minimum and
  // maximum gain. The effective maximum is a value of its own, 495000 here, below the configured
  // 995000.
  EXPECT_EQ(l, (ExposureLimits{50, 995000, 495000, 1024, 126976}));

  struct Row {
    std::string name;
    std::function<void(ExposureLimitsResponseWire &)> change;
    std::string text;
  };
  const std::string invalid = "agent returned invalid exposure limits: ";
  // Single values are checked against the absolute limits first, then the pairs against each
  // other, then the effective maximum against the configured range. In the "max below min" row the
  // effective value 500 is also below the minimum 1000, yet the minimum/maximum text is expected,
  // so that comparison must come before the effective one.
  const std::vector<Row> rows = {
      {"version 1", [](auto &w) { w.version = 1; }, "unsupported runtime exposure limits response"},
      {"mask 7", [](auto &w) { w.mask = 7; }, "unsupported runtime exposure limits response"},
      {"min 49", [](auto &w) { w.min_exposure_us = 49; }, invalid + kExposureText},
      {"max 995001", [](auto &w) { w.max_exposure_us = 995001; }, invalid + kExposureText},
      {"min gain 1000", [](auto &w) { w.min_gain_x1024 = 1000; }, invalid + kGainText},
      {"max below min",
       [](auto &w) {
         w.min_exposure_us = 1000;
         w.max_exposure_us = 500;
         w.effective_max_exposure_us = 500;
       },
       invalid + "minimum exposure must not exceed maximum exposure"},
      {"max gain below min",
       [](auto &w) {
         w.min_gain_x1024 = 2048;
         w.max_gain_x1024 = 1024;
       },
       invalid + "minimum gain must not exceed maximum gain"},
      {"effective above max", [](auto &w) { w.effective_max_exposure_us = 995001; },
       invalid + "effective maximum exposure is outside configured limits"},
      {"effective below min", [](auto &w) { w.effective_max_exposure_us = 49; },
       invalid + "effective maximum exposure is outside configured limits"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ExposureLimitsResponseWire w;
    row.change(w);
    expectThrowText<std::runtime_error>(
        [&] {
          (void)orvex::parseExposureLimits(
              frameOf(FrameType::EXPOSURE_LIMITS_RESPONSE, encodeExposureLimitsResponse(w)));
        },
        row.text);
  }
  Bytes short_payload = encodeExposureLimitsResponse({});
  short_payload.pop_back();
  expectThrowText<std::runtime_error>(
      [&] { (void)orvex::parseExposureLimits(frameOf(FrameType::EXPOSURE_LIMITS_RESPONSE, short_payload)); },
      "not a runtime exposure limits response");
}

// ---- synchronous requests ------------------------------------------------------

class ExposureTest : public ClientTest {
 protected:
  // Each test of this class starts with an open client, so a refusal seen before close() comes
  // from the argument and not from a missing connection.
  void SetUp() override { open(); }
};

TEST_F(ExposureTest, SetRefusalsSendNothing) {
  // Each configuration has one bad field and defaults elsewhere. Whether that field is checked
  // depends on the mask passed with it, so the rows below pair each with a mask that selects it.
  ExposureConfiguration bad_gain0;
  bad_gain0.gain_x1024[0] = 1040;
  ExposureConfiguration slow3;
  slow3.exposure_us[3] = 995001;
  ExposureConfiguration target0;
  target0.target_brightness = 0;
  ExposureConfiguration mask16;
  mask16.automatic_camera_mask = 16;
  struct Row {
    std::string name;
    ExposureConfiguration configuration;
    uint32_t mask;
    std::string text;
  };
  // Bit 0 of the field mask selects the shared settings (automatic mask, target, unified), and bit
  // 1 + n selects the exposure and gain of camera n. So 2 checks camera 0 and 16 checks camera 3.
  // A mask of 0 selects nothing and 64 lies above these bits; both are refused before the
  // configuration matters.
  const std::vector<Row> rows = {
      {"mask 0", {}, 0, "invalid exposure field mask"},
      {"mask 64", {}, 64, "invalid exposure field mask"},
      {"automatic mask 16", mask16, 1, "automatic_camera_mask uses only bits 0..3"},
      {"target 0", target0, 1, kTargetText},
      {"camera 0 gain 1040", bad_gain0, 2, kGainText},
      {"camera 3 exposure 995001", slow3, 16, kExposureText},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    expectThrowText<std::invalid_argument>(
        [&] { (void)client.setExposureConfiguration(row.configuration, row.mask); }, row.text);
  }
  // 0 and 256 are the nearest values outside 1..255. The target has a single byte in the request,
  // so 256 could not be sent as it is.
  expectThrowText<std::invalid_argument>([&] { (void)client.setAutoExposureTargetBrightness(0); },
                                         kTargetText);
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.setAutoExposureTargetBrightness(256); }, kTargetText);
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.setCameraExposure(4, {}); }, "camera_index must be 0..3");
  // The enum can hold a value that is neither named mode, so the mode is validated at run time;
  // exposure 1000 and gain 1024 are valid here and leave the mode as the only cause.
  expectThrowText<std::invalid_argument>(
      [&] {
        (void)client.setCameraExposure(
            0, {static_cast<CameraExposureMode>(2), 1000, 1024});
      },
      "camera exposure mode must be Automatic or Manual");
  // 49 is one microsecond under the minimum, and the next case's gain of 1000 is under 1024. Both
  // are refused for camera 1 without the preceding read of the current state, as the EXPOSURE_GET
  // count of 0 confirms.
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.setCameraExposure(1, {CameraExposureMode::Manual, 49, 1024}); },
      kExposureText);
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.setCameraExposure(1, {CameraExposureMode::Manual, 1000, 1000}); },
      kGainText);
  sync();
  EXPECT_EQ(agent.count(T(FrameType::EXPOSURE_SET)), 0u);
  EXPECT_EQ(agent.count(T(FrameType::EXPOSURE_GET)), 0u);

  // The arguments are valid after the close, so what is reported is the closed client. The two
  // setters are checked as std::runtime_error by text, the getter also by its error code.
  client.close();
  expectThrowText<std::runtime_error>([&] { (void)client.setExposureConfiguration({}, 1); },
                                      "client is not open");
  expectThrowText<std::runtime_error>([&] { (void)client.setCameraExposureLimits({}, 1); },
                                      "client is not open");
  expectError([&] { (void)client.cameraExposure(); }, ErrorCode::closed, "client is not open");
}

TEST_F(ExposureTest, SetSendsVersion3AndReturnsTheReadBack) {
  // The reply's target, 77, differs from the 35 that goes out, so the returned value can come just
  // from the agent's reply and not from an echo of the argument.
  ExposureResponseWire reply;
  reply.target = 77;
  agent.reply(T(FrameType::EXPOSURE_SET), T(FrameType::EXPOSURE_RESPONSE),
              encodeExposureResponse(reply));
  // Camera 0's gain is not selected by mask 4, so it is not checked.
  ExposureConfiguration c;
  // Mask 9 together with unified would be refused in a reply, but field mask 4 selects camera 1
  // alone. The unselected shared settings are therefore sent as given, without being validated.
  c.automatic_camera_mask = 9;
  c.unified_automatic = true;
  c.exposure_us = {1000, 2000, 3000, 4000};
  c.gain_x1024 = {1040, 2048, 3072, 4096};
  const ExposureConfiguration back = client.setExposureConfiguration(c, 4);
  EXPECT_EQ(back.target_brightness, 77);
  EXPECT_EQ(agent.received(T(FrameType::EXPOSURE_SET)).at(0).payload,
            exposureSet(3, 4, 9, 35, 1, {1000, 2000, 3000, 4000}, {1040, 2048, 3072, 4096}));

  (void)client.setAutoExposureTargetBrightness(80);
  // This call takes no configuration and sends defaults around the new target: mask 15, unified
  // off, 200 us and gain 1024. Nothing from the previous request (mask 9, unified on) carries
  // over, and field mask 1 selects just the shared settings, so the default exposures and gains
  // are filler.
  EXPECT_EQ(agent.received(T(FrameType::EXPOSURE_SET)).at(1).payload,
            exposureSet(3, 1, 15, 80, 0, {200, 200, 200, 200}, {1024, 1024, 1024, 1024}));

  // A reply that does not parse never reaches the caller.
  reply.mask = 31;
  agent.reply(T(FrameType::EXPOSURE_SET), T(FrameType::EXPOSURE_RESPONSE),
              encodeExposureResponse(reply));
  expectThrowText<std::runtime_error>([&] { (void)client.setAutoExposureTargetBrightness(80); },
                                      "unsupported runtime exposure response");
  // A well-formed refusal is a different failure from an unreadable reply: it comes back as
  // ErrorCode::rejected with the command byte, the agent's code and its text.
  agent.error(T(FrameType::EXPOSURE_SET), 22, "exposure outside limits");
  expectError([&] { (void)client.setAutoExposureTargetBrightness(80); }, ErrorCode::rejected,
              "agent rejected command 0x35: code=22 exposure outside limits");
}

TEST_F(ExposureTest, CameraExposureIsReadModifyWrite) {
  // The four cameras start with distinct exposures and gains, so a value written to the wrong
  // camera, or replaced by a default, would show in the payload comparison.
  ExposureResponseWire now;
  now.automatic_mask = 15;
  now.exposure_us = {300, 400, 500, 600};
  now.gain_x1024 = {1024, 1056, 1088, 1120};
  agent.reply(T(FrameType::EXPOSURE_GET), T(FrameType::EXPOSURE_RESPONSE),
              encodeExposureResponse(now));
  ExposureResponseWire after = now;
  after.automatic_mask = 11;
  after.exposure_us[2] = 1000;
  after.gain_x1024[2] = 2048;
  agent.reply(T(FrameType::EXPOSURE_SET), T(FrameType::EXPOSURE_RESPONSE),
              encodeExposureResponse(after));

  // The call first reads the state, then changes camera 2 in it and writes it back. Manual clears
  // bit 2 of the automatic mask, 15 to 11, and the field mask is 2 << 2 = 8. The other cameras
  // keep the values that were read.
  const auto result = client.setCameraExposure(2, {CameraExposureMode::Manual, 1000, 2048});
  EXPECT_EQ(result.automatic_camera_mask, 11);
  EXPECT_TRUE(agent.received(T(FrameType::EXPOSURE_GET)).at(0).payload.empty());
  EXPECT_EQ(agent.received(T(FrameType::EXPOSURE_SET)).at(0).payload,
            exposureSet(3, 8, 11, 35, 0, {300, 400, 1000, 600}, {1024, 1056, 2048, 1120}));

  // Automatic sets the camera's bit again.
  now.automatic_mask = 0;
  agent.reply(T(FrameType::EXPOSURE_GET), T(FrameType::EXPOSURE_RESPONSE),
              encodeExposureResponse(now));
  (void)client.setCameraExposure(0, {CameraExposureMode::Automatic, 700, 1024});
  // The mask read was 0, so setting bit 0 gives 1. The exposure of 700 is still written into
  // camera 0's slot although the mode is Automatic.
  EXPECT_EQ(agent.received(T(FrameType::EXPOSURE_SET)).at(1).payload,
            exposureSet(3, 2, 1, 35, 0, {700, 400, 500, 600}, {1024, 1056, 1088, 1120}));

  // A failed read sends no change.
  agent.error(T(FrameType::EXPOSURE_GET), 5, "exposure state unavailable");
  // The write is built from the read, so without a read there is nothing to send. The count stays
  // at the 2 requests made above.
  expectError([&] { (void)client.setCameraExposure(1, {}); }, ErrorCode::rejected,
              "agent rejected command 0x34: code=5 exposure state unavailable");
  EXPECT_EQ(agent.count(T(FrameType::EXPOSURE_SET)), 2u);
}

TEST_F(ExposureTest, Limits) {
  agent.reply(T(FrameType::EXPOSURE_LIMITS_GET), T(FrameType::EXPOSURE_LIMITS_RESPONSE),
              encodeExposureLimitsResponse({}));
  EXPECT_EQ(client.cameraExposureLimits().effective_max_exposure_us, 495000u);

  // The bits select minimum exposure (1), maximum exposure (2), minimum gain (4) and maximum gain
  // (8); 16 is the first bit beyond them. A minimum is compared with its maximum when both are
  // selected, which is why those rows use 3 and 12.
  const std::vector<std::tuple<std::string, ExposureLimits, uint32_t, std::string>> refusals = {
      {"mask 0", {}, 0, "invalid exposure limits field mask"},
      {"mask 16", {}, 16, "invalid exposure limits field mask"},
      {"min exposure 49", {49, 1000, 0, 1024, 2048}, 1, kExposureText},
      {"max gain 1000", {100, 1000, 0, 1024, 1000}, 8, kGainText},
      {"min above max", {1000, 500, 0, 1024, 2048}, 3,
       "minimum exposure must not exceed maximum exposure"},
      {"min gain above max", {100, 1000, 0, 4096, 2048}, 12,
       "minimum gain must not exceed maximum gain"},
  };
  for (const auto &[name, limits, mask, text] : refusals) {
    SCOPED_TRACE(name);
    expectThrowText<std::invalid_argument>(
        [&] { (void)client.setCameraExposureLimits(limits, mask); }, text);
  }
  EXPECT_EQ(agent.count(T(FrameType::EXPOSURE_LIMITS_SET)), 0u);

  // Mask 2 alone: the minimum is not compared.
  ExposureLimitsResponseWire back;
  // The reply keeps the default minimum of 50, and the effective maximum is lowered along with the
  // maximum. Left at 495000 it would exceed 500 and the reply would not parse.
  back.max_exposure_us = 500;
  back.effective_max_exposure_us = 500;
  agent.reply(T(FrameType::EXPOSURE_LIMITS_SET), T(FrameType::EXPOSURE_LIMITS_RESPONSE),
              encodeExposureLimitsResponse(back));
  // The minimum of 1000 is above the maximum of 500, which would be refused with mask 3 but passes
  // with mask 2.
  const auto result = client.setCameraExposureLimits({1000, 500, 777, 1024, 2048}, 2);
  EXPECT_EQ(result.max_exposure_us, 500u);
  // Bytes 16 to 19 stay zero: the 777 given as effective maximum is not sent. The unselected
  // minimum and both gains are sent as given.
  Bytes expected(28, 0);
  put16(expected, 0, 2);
  put16(expected, 2, 28);
  put32(expected, 4, 2);
  put32(expected, 8, 1000);
  put32(expected, 12, 500);
  put32(expected, 20, 1024);
  put32(expected, 24, 2048);
  EXPECT_EQ(agent.received(T(FrameType::EXPOSURE_LIMITS_SET)).at(0).payload, expected);
}

// ---- live integer rows -----------------------------------------------------------

class LiveRowsTest : public StreamingClientTest {
 protected:
  // Opens a client that queues stream frames and starts video; the live-rows
  // request is left unanswered for the test to complete.
  void openStreaming() {
    // Stream options are needed here because beginning live rows is refused on a client that does
    // not keep a receive queue, even with video running.
    open(streamOptions());
    startVideo();
  }
  void startVideo() {
    // Both status replies are scripted up front, so a test may stop the video as well; they differ
    // in the first field alone, 1 after start and 0 after stop.
    agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS),
                encodeVideoStatus({1, 4, 2, 1280, 1024, 0x400000, 0}));
    agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS),
                encodeVideoStatus({0, 4, 2, 1280, 1024, 0x400000, 0}));
    // Without this the scripted agent could answer EXPOSURE_SET itself. The tests must choose the
    // reply, its sequence, its flags and its moment.
    agent.silence(T(FrameType::EXPOSURE_SET));
    (void)client.startVideo1280x1024(2);
  }

  // An EXPOSURE_RESPONSE of manual cameras with the given exposures.
  static Bytes manualReply(std::array<uint32_t, 4> exposure) {
    // Gains keep their default of 1024, the value a live row request sends for all four cameras. A
    // reply must repeat it or it counts as a mismatch.
    ExposureResponseWire w;
    w.automatic_mask = 0;
    w.exposure_us = exposure;
    return encodeExposureResponse(w);
  }

  // Plays the agent's late answer and takes it off the client's queue. Reading does not resolve
  // the request; the caller must still hand the frame to finishLiveExposureRows.
  Frame complete(uint8_t type, uint32_t sequence, const Bytes &payload) {
    EXPECT_TRUE(agent.send(type, sequence, payload));
    return client.readFrame(3000);
  }
};

TEST_F(LiveRowsTest, RefusalsComeFirstAndSendNothing) {
  // Opened without stream options on purpose, so that the queue check further down can fail once
  // video is running.
  open();
  expectThrowText<std::logic_error>([&] { (void)client.beginLiveExposureRows(1, {3, 0, 0, 0}); },
                                    "live rows require active video");
  startVideo();
  // Argument checks before the queue check.
  const std::vector<std::tuple<std::string, uint8_t, std::array<uint16_t, 4>, std::string>> args = {
      {"mask 0", 0, {0, 0, 0, 0}, "camera_mask must select bits 0..3"},
      {"mask 16", 16, {0, 0, 0, 0}, "camera_mask must select bits 0..3"},
      {"unselected rows", 1, {3, 5, 0, 0},
       "selected rows must be 3..4096; unselected rows must be zero"},
      {"2 rows", 1, {2, 0, 0, 0}, "selected rows must be 3..4096; unselected rows must be zero"},
      {"4097 rows", 8, {0, 0, 0, 4097},
       "selected rows must be 3..4096; unselected rows must be zero"},
  };
  for (const auto &[name, mask, rows, text] : args) {
    SCOPED_TRACE(name);
    expectThrowText<std::invalid_argument>(
        [&] { (void)client.beginLiveExposureRows(mask, rows); }, text);
  }
  // This client does not queue stream frames: the completion could be lost.
  expectThrowText<std::logic_error>([&] { (void)client.beginLiveExposureRows(1, {3, 0, 0, 0}); },
                                    "live rows require an intact raw camera/IMU receive queue");
  // A refused begin must not leave the client marked as pending, since that would block its
  // synchronous commands.
  EXPECT_FALSE(client.liveExposureRowsPending());
  sync();
  EXPECT_EQ(agent.count(T(FrameType::EXPOSURE_SET)), 0u);

  client.close();
  EXPECT_FALSE(client.liveExposureRowsPending());
  expectThrowText<std::runtime_error>([&] { (void)client.beginLiveExposureRows(1, {3, 0, 0, 0}); },
                                      "client is not open");
  // An empty frame matches no request and would otherwise just give false. The exception shows
  // that the open check comes before the matching.
  expectThrowText<std::runtime_error>(
      [&] {
        ExposureConfiguration c;
        (void)client.finishLiveExposureRows(Frame{}, c);
      },
      "client is not open");
}

TEST_F(LiveRowsTest, ExactExposureForThreeRowsIsAccepted) {
  openStreaming();
  // One row takes 62.5 us, so 3 rows need 187.5 us, rounded up to 188. That is the exposure the
  // reply must report for camera 0.
  const uint32_t seq = client.beginLiveExposureRows(1, {3, 0, 0, 0});
  // The begin call returns without waiting for an answer, so the request may not have arrived yet;
  // reading received(...).at(0) straight away could find an empty list.
  ASSERT_TRUE(agent.waitForCount(T(FrameType::EXPOSURE_SET), 1, 3000));
  const auto sent = agent.received(T(FrameType::EXPOSURE_SET)).at(0);
  EXPECT_EQ(sent.sequence, seq);
  // A live request is version 4 and puts rows, not microseconds, into the exposure slots. The
  // camera mask is shifted past the shared bit, so camera mask 1 becomes field mask 2.
  EXPECT_EQ(sent.payload, exposureSet(4, 2, 0, 0, 0, {3, 0, 0, 0}, {1024, 1024, 1024, 1024}));
  EXPECT_TRUE(client.liveExposureRowsPending());
  expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                    kCommandsRefused);
  expectThrowText<std::logic_error>([&] { (void)client.beginLiveExposureRows(1, {4, 0, 0, 0}); },
                                    kNoRetry);
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlGet(); },
                                    "previous camera control pending or unconfirmed");

  ExposureConfiguration c;
  // A frame with another sequence or another type is not this request's answer. It gives false
  // rather than an exception and leaves the request pending, so a caller can offer each frame it
  // reads from the stream.
  EXPECT_FALSE(client.finishLiveExposureRows(
      frameOf(FrameType::EXPOSURE_RESPONSE, manualReply({188, 200, 200, 200}), seq + 1), c))
      << "another sequence";
  EXPECT_FALSE(client.finishLiveExposureRows(
      frameOf(FrameType::CAMERA_CONTROL_RESPONSE, encodeCameraControlResponse({}), seq), c))
      << "another type";
  EXPECT_TRUE(client.liveExposureRowsPending());

  const Frame done = complete(T(FrameType::EXPOSURE_RESPONSE), seq, manualReply({188, 200, 200, 200}));
  EXPECT_TRUE(client.finishLiveExposureRows(done, c));
  EXPECT_EQ(c.exposure_us[0], 188u);
  EXPECT_EQ(c.automatic_camera_mask, 0);
  EXPECT_FALSE(client.liveExposureRowsPending());
  // Completion is consumed once: the very frame that succeeded before is now ignored instead of
  // being applied again.
  EXPECT_FALSE(client.finishLiveExposureRows(done, c)) << "no longer pending";
  sync();

  // 4096 rows on camera 3 need 256000 us.
  const uint32_t seq2 = client.beginLiveExposureRows(8, {0, 0, 0, 4096});
  // At 62.5 us a row, 4096 rows give exactly 256000 us. The other three cameras report 50, 60 and
  // 70 us without harm, as the exposure is compared for the selected camera.
  EXPECT_TRUE(client.finishLiveExposureRows(
      complete(T(FrameType::EXPOSURE_RESPONSE), seq2, manualReply({50, 60, 70, 256000})), c));
}

TEST_F(LiveRowsTest, OneMicrosecondLessIsRefusedAndLocks) {
  openStreaming();
  const uint32_t seq = client.beginLiveExposureRows(1, {3, 0, 0, 0});
  // 187 us is 187.5 rounded down; the client demands the rounded-up 188 with no tolerance.
  const Frame short_by_one =
      complete(T(FrameType::EXPOSURE_RESPONSE), seq, manualReply({187, 200, 200, 200}));
  ExposureConfiguration c;
  c.target_brightness = 99;
  expectThrowText<std::runtime_error>([&] { (void)client.finishLiveExposureRows(short_by_one, c); },
                                      kMismatch);
  // The output is written after all checks have passed, so a caller's configuration survives a bad
  // reply unchanged.
  EXPECT_EQ(c.target_brightness, 99) << "nothing copied out";
  EXPECT_TRUE(client.liveExposureRowsPending());
  // The first bad reply settles the matter: a later finish reports the invalidated state instead
  // of judging the frame again.
  expectThrowText<std::runtime_error>([&] { (void)client.finishLiveExposureRows(short_by_one, c); },
                                      "live exposure reply already invalidated");
  expectThrowText<std::logic_error>([&] { (void)client.beginLiveExposureRows(1, {3, 0, 0, 0}); },
                                    kNoRetry);
  expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                    kCommandsRefused);
  // Stopping video is the exception to the lock on synchronous commands, so a stream can still be
  // shut down. It does not clear the pending state.
  EXPECT_NO_THROW(client.stopVideo());
  EXPECT_TRUE(client.liveExposureRowsPending()) << "until the client reopens";
}

TEST_F(LiveRowsTest, CompletionOutcomes) {
  struct Row {
    std::string name;
    uint8_t type;
    Bytes payload;
    uint16_t flags;
    std::string text;
    bool pending_after;
  };
  // Camera 0 reports the right 188 us but is automatic, so the reply is refused for its mode
  // alone.
  ExposureResponseWire automatic;
  automatic.automatic_mask = 1;
  automatic.exposure_us = {188, 200, 200, 200};
  // The changed gain is on camera 2, which the request does not select. All four gains must still
  // be the 1024 that was sent.
  ExposureResponseWire gain2x;
  gain2x.automatic_mask = 0;
  gain2x.exposure_us = {188, 200, 200, 200};
  gain2x.gain_x1024[2] = 2048;
  Bytes short_error = errorPayload(65, "x");
  short_error.resize(10);
  // Just a well-formed ERROR without flags ends the request. In the other rows the answer cannot
  // be relied on, so the client stays locked. The refusal text appears twice because the client's
  // prefix is put before an agent message that begins with the same words.
  const std::vector<Row> rows = {
      {"agent refusal", T(FrameType::ERROR),
       errorPayload(65, "live exposure unconfirmed: Timer expired"), 0,
       "live exposure unconfirmed: live exposure unconfirmed: Timer expired", false},
      {"short ERROR", T(FrameType::ERROR), short_error, 0, "invalid live exposure error", true},
      {"ERROR with flags", T(FrameType::ERROR), errorPayload(65, "x"), 1,
       "invalid live exposure error", true},
      {"reply with flags", T(FrameType::EXPOSURE_RESPONSE), manualReply({188, 200, 200, 200}), 2,
       "unexpected live exposure response flags", true},
      {"automatic camera", T(FrameType::EXPOSURE_RESPONSE), encodeExposureResponse(automatic), 0,
       "live row reply is not manual", true},
      {"gain changed", T(FrameType::EXPOSURE_RESPONSE), encodeExposureResponse(gain2x), 0,
       kMismatch, true},
      {"malformed reply", T(FrameType::EXPOSURE_RESPONSE), Bytes(12, 0), 0,
       "not a runtime exposure response", true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // A pending request outlives everything except a reopen, so each row needs a fresh connection;
    // otherwise the begin call would fail with the no-retry text.
    client.close();
    openStreaming();
    const uint32_t seq = client.beginLiveExposureRows(1, {3, 0, 0, 0});
    ASSERT_TRUE(agent.send(row.type, seq, row.payload, row.flags));
    const Frame f = client.readFrame(3000);
    ExposureConfiguration c;
    expectThrowText<std::runtime_error>([&] { (void)client.finishLiveExposureRows(f, c); },
                                        row.text);
    EXPECT_EQ(client.liveExposureRowsPending(), row.pending_after);
    if (!row.pending_after) {
      // A refusal leaves the agent's state known: another request may go.
      const uint32_t next = client.beginLiveExposureRows(1, {3, 0, 0, 0});
      // The new request gets its own sequence, so a late frame for the refused one cannot be taken
      // for its answer.
      EXPECT_NE(next, seq);
      EXPECT_TRUE(client.liveExposureRowsPending());
    }
  }
}

TEST_F(LiveRowsTest, TimeOutLeavesTheRequestPending) {
  openStreaming();
  (void)client.beginLiveExposureRows(3, {3, 4, 0, 0});
  // A time-out says nothing about whether the agent applied the rows, and the answer may still
  // arrive. The request therefore stays pending and a second one is refused.
  expectError([&] { (void)client.readFrame(50); }, ErrorCode::timeout, "raw frame read timed out");
  EXPECT_TRUE(client.liveExposureRowsPending());
  expectThrowText<std::logic_error>([&] { (void)client.beginLiveExposureRows(1, {3, 0, 0, 0}); },
                                    kNoRetry);
  // The link's end does not resolve it either.
  agent.disconnect();
  // The closed link is reported by the read, while the pending flag stays set: losing the
  // connection does not prove what the agent did with the request.
  expectError([&] { (void)client.readFrame(3000); }, ErrorCode::closed, "agent connection closed");
  EXPECT_TRUE(client.liveExposureRowsPending());
}

}  // namespace
