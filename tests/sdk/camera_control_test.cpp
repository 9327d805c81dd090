/*
 * Checks both directions of the camera row/gain control messages: the request payloads the SDK
 * builds and the two responses it parses. Builder tests compare bytes at fixed offsets, then run a
 * table of configurations that must be built or refused with an exact text. Parser tests decode a
 * valid frame field by field, and hand a base frame with a table of edits to runParserTable. Rows
 * named "beats" or "before" break two rules at once to pin which one is reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "orvex/camera_control.hpp"
#include "orvex/common/le.hpp"
#include "support/agent_payloads.hpp"
#include "support/parser_table.hpp"

namespace {

using orvex::CameraRowGainConfig;
using orvex::CameraRowGainConfigs;
using orvex::Frame;
using orvex::FrameType;
using namespace orvex::test;

// Tests start from these values because they pass the rules of the set payload, as the "defaults"
// row shows; a test then changes only what it is about.
CameraRowGainConfigs defaults() { return {}; }

TEST(CameraControlPayloads, GetPayload) {
  EXPECT_EQ(orvex::makeCameraControlGetPayload(), (Bytes{1, 0, 8, 0, 0, 0, 0, 0}));
}

// The payload is a 24-byte head and four 20-byte camera records: 24 + 4 * 20 = 104. The head holds
// the version, the size, a zero word, the epoch at 8 and the revision at 16.
TEST(CameraControlPayloads, SetPayloadLayout) {
  CameraRowGainConfigs c = defaults();
  for (auto &cfg : c) {
    cfg.min_rows = 10;
    cfg.max_rows = 2000;
    cfg.min_gain = 32;
    cfg.gain = 32;
    cfg.max_gain = 512;
    cfg.target = 2000;
    cfg.tolerance = 50;
    cfg.auto_rows = true;
    cfg.auto_gain = true;
  }
  c[2].rows = 1234;
  c[2].gain = 300;
  const Bytes b = orvex::makeCameraControlSetPayload(0x1122334455667788ull, 0xFFFFFFFFFFFFFFFEull, c);
  ASSERT_EQ(b.size(), 104u);
  EXPECT_EQ(orvex::le::load16(&b[0]), 1);
  EXPECT_EQ(orvex::le::load16(&b[2]), 104);
  EXPECT_EQ(orvex::le::load32(&b[4]), 0u);
  EXPECT_EQ(orvex::le::load64(&b[8]), 0x1122334455667788ull);
  EXPECT_EQ(orvex::le::load64(&b[16]), 0xFFFFFFFFFFFFFFFEull);
  // Camera 2's record, field by field.
  const uint8_t *r = &b[24 + 2 * 20];
  // Each current value follows its limits: min_rows, max_rows, rows, then min_gain, max_gain,
  // gain, then target and tolerance. Rows and gain were changed for camera 2 alone, so they also
  // prove that its record was read and not a neighbour's.
  const uint16_t want[8] = {10, 2000, 1234, 32, 512, 300, 2000, 50};
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(orvex::le::load16(r + 2 * k), want[k]) << "u16 " << k;
  EXPECT_EQ(r[16], 3) << "auto_rows and auto_gain encode as 3";
  EXPECT_EQ(r[17], 0);
  EXPECT_EQ(orvex::le::load16(r + 18), 0);

  // The same bytes as the agent's configuration encoder writes them.
  Bytes expect(20);
  putRowGainConfig(expect, 0, {.min_rows = 10, .max_rows = 2000, .rows = 1234, .min_gain = 32, .max_gain = 512,
                               .gain = 300, .target = 2000, .tolerance = 50, .flags = 3});
  EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 84), expect);

  // With auto_rows left off, the flags byte shows the other bit alone: auto_gain is 2, auto_rows
  // 1. All four cameras are set because the flags must agree.
  CameraRowGainConfigs one = defaults();
  one[0].auto_gain = true;
  one[1].auto_gain = true;
  one[2].auto_gain = true;
  one[3].auto_gain = true;
  EXPECT_EQ(orvex::makeCameraControlSetPayload(1, 1, one)[24 + 16], 2);

  // The idle status supplies only the epoch and the staged revision. Its own configs are left at
  // their defaults, unlike c, so equal payloads prove that the configurations come from the second
  // argument.
  const orvex::CameraControlIdleStatus idle{.capture_epoch = 9, .staged_revision = 4, .configs = {}};
  EXPECT_EQ(orvex::makeCameraControlIdleStagePayload(idle, c), orvex::makeCameraControlSetPayload(9, 4, c));
}

// The builder applies three groups of rules in order: epoch and revision, then settings that must
// agree between cameras, then the ranges of each value. Rows that break two groups expect the text
// of the earlier one.
TEST(CameraControlPayloads, SetPayloadRules) {
  struct Row {
    std::string name;
    uint64_t epoch = 1;
    uint64_t revision = 1;
    std::function<void(CameraRowGainConfigs &)> change;
    std::string error;  // empty: builds
  };
  constexpr const char *kEpoch = "nonzero current capture epoch/revision required";
  constexpr const char *kGlobal = "camera bounds/target must be global";
  constexpr const char *kInvalid = "invalid integer rows/gain/limits/RAW12 target";
  // Makes the same change on every camera, so the agreement rule holds and the range rules decide.
  // The returned function keeps its own copy of f, as it is called after this one has returned.
  auto all = [](std::function<void(CameraRowGainConfig &)> f) {
    return [f](CameraRowGainConfigs &c) {
      for (auto &x : c) f(x);
    };
  };
  // Many rows sit on a limit or just outside it: rows 3 to 4096, gain 16 to 900. Rows and gain
  // must also lie within the configured limits, so max_rows 200 refuses rows 201. The tolerance
  // must be below the target, and their sum may not pass 4095: 4000 + 95 builds, 4000 + 96 is
  // refused. Rows and gain may differ between cameras; the other settings may not.
  const std::vector<Row> rows = {
      {"defaults", 1, 1, [](CameraRowGainConfigs &) {}, ""},
      {"revision max - 1", 1, 0xFFFFFFFFFFFFFFFEull, [](CameraRowGainConfigs &) {}, ""},
      {"per-camera rows and gain differ", 1, 1, [](CameraRowGainConfigs &c) { c[2].rows = 4096; c[2].gain = 900; }, ""},
      {"target 4000 tolerance 95", 1, 1, all([](auto &x) { x.target = 4000; x.tolerance = 95; }), ""},
      {"widest limits", 1, 1, all([](auto &x) { x.min_rows = 3; x.rows = 3; x.max_rows = 4096;
                                                x.min_gain = 16; x.max_gain = 900; x.gain = 900; }), ""},
      {"epoch 0", 0, 1, [](CameraRowGainConfigs &) {}, kEpoch},
      {"revision 0", 1, 0, [](CameraRowGainConfigs &) {}, kEpoch},
      {"revision max", 1, std::numeric_limits<uint64_t>::max(), [](CameraRowGainConfigs &) {}, kEpoch},
      {"epoch beats globals", 0, 1, [](CameraRowGainConfigs &c) { c[1].target = 1; }, kEpoch},
      {"camera 2 target", 1, 1, [](CameraRowGainConfigs &c) { c[2].target = 1500; }, kGlobal},
      {"camera 1 min_rows", 1, 1, [](CameraRowGainConfigs &c) { c[1].min_rows = 4; }, kGlobal},
      {"camera 3 max_rows", 1, 1, [](CameraRowGainConfigs &c) { c[3].max_rows = 4000; }, kGlobal},
      {"camera 3 min_gain", 1, 1, [](CameraRowGainConfigs &c) { c[3].min_gain = 17; }, kGlobal},
      {"camera 3 max_gain", 1, 1, [](CameraRowGainConfigs &c) { c[3].max_gain = 899; }, kGlobal},
      {"camera 1 tolerance", 1, 1, [](CameraRowGainConfigs &c) { c[1].tolerance = 99; }, kGlobal},
      {"camera 1 auto_rows", 1, 1, [](CameraRowGainConfigs &c) { c[1].auto_rows = true; }, kGlobal},
      {"camera 2 auto_gain", 1, 1, [](CameraRowGainConfigs &c) { c[2].auto_gain = true; }, kGlobal},
      {"globals beat validity", 1, 1, [](CameraRowGainConfigs &c) { c[0].rows = 0; c[3].target = 7; }, kGlobal},
      {"min_rows 2", 1, 1, all([](auto &x) { x.min_rows = 2; }), kInvalid},
      {"max_rows 4097", 1, 1, all([](auto &x) { x.max_rows = 4097; }), kInvalid},
      {"rows below min_rows", 1, 1, [](CameraRowGainConfigs &c) { c[3].rows = 2; }, kInvalid},
      {"rows above max_rows", 1, 1, all([](auto &x) { x.max_rows = 200; x.rows = 201; }), kInvalid},
      {"min_gain 15", 1, 1, all([](auto &x) { x.min_gain = 15; }), kInvalid},
      {"max_gain 901", 1, 1, all([](auto &x) { x.max_gain = 901; }), kInvalid},
      {"gain below min_gain", 1, 1, [](CameraRowGainConfigs &c) { c[1].gain = 15; }, kInvalid},
      {"gain above max_gain", 1, 1, [](CameraRowGainConfigs &c) { c[1].gain = 901; }, kInvalid},
      {"target 0", 1, 1, all([](auto &x) { x.target = 0; x.tolerance = 0; }), kInvalid},
      {"target 4096", 1, 1, all([](auto &x) { x.target = 4096; x.tolerance = 0; }), kInvalid},
      {"tolerance equal to target", 1, 1, all([](auto &x) { x.target = 100; x.tolerance = 100; }), kInvalid},
      {"target 4000 tolerance 96", 1, 1, all([](auto &x) { x.target = 4000; x.tolerance = 96; }), kInvalid},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    CameraRowGainConfigs c = defaults();
    row.change(c);
    if (row.error.empty()) {
      EXPECT_EQ(orvex::makeCameraControlSetPayload(row.epoch, row.revision, c).size(), 104u);
      continue;
    }
    try {
      (void)orvex::makeCameraControlSetPayload(row.epoch, row.revision, c);
      ADD_FAILURE() << "built, expected \"" << row.error << "\"";
    } catch (const std::invalid_argument &e) {
      // The refusals share one exception type, so the text is what tells which rule fired.
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
}

// ---- CAMERA_CONTROL_RESPONSE --------------------------------------------

Frame status(const CameraControlResponseWire &w = {}) {
  return frameOf(FrameType::CAMERA_CONTROL_RESPONSE, encodeCameraControlResponse(w), 5);
}

TEST(ParseCameraControlStatus, Golden) {
  CameraControlResponseWire w;
  w.status_flags = 3;
  w.control_context = 0xABCD;
  for (auto &c : w.configs) c.flags = 1;
  w.configs[1].rows = 2000;
  w.configs[1].gain = 64;
  // A camera without a frame: the observed bit is clear and everything else is zero, so it parses
  // to a default observation.
  w.cameras[2] = {.source_frame_id = 0, .rows = 0, .gain = 0, .frame_monotonic_us = 0, .config_revision = 0,
                  .flags = 0};
  // The frame is 10,000,000 - 8,000,000 = 2,000,000 us old at the snapshot, more than the 1.5 s a
  // fresh one may be, so the flags say observed (1) but not fresh (2). Rows and gain are at their
  // upper limits, and the revision equals the status's, the highest allowed.
  w.cameras[3] = {.source_frame_id = 800, .rows = 4096, .gain = 900, .frame_monotonic_us = 8'000'000,
                  .config_revision = 7, .flags = 1};
  const auto s = orvex::parseCameraControlStatus(status(w));
  EXPECT_EQ(s.capture_epoch, 3u);
  EXPECT_EQ(s.config_revision, 7u);
  EXPECT_EQ(s.agent_snapshot_monotonic_us, 10'000'000u);
  EXPECT_EQ(s.control_context, 0xABCDu);
  EXPECT_EQ(s.control_error, 0);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.command_in_flight);
  CameraRowGainConfig want;
  want.auto_rows = true;
  EXPECT_EQ(s.configs[0], want);
  want.rows = 2000;
  want.gain = 64;
  EXPECT_EQ(s.configs[1], want);
  // Camera 0 keeps the default wire values: 1 s old, so both observed and fresh, with a revision
  // one below the status's.
  EXPECT_EQ(s.cameras[0], (orvex::CameraRowGainObservation{500, 100, 16, 9'000'000, 6, true, true}));
  EXPECT_EQ(s.cameras[2], orvex::CameraRowGainObservation{});
  EXPECT_EQ(s.cameras[3], (orvex::CameraRowGainObservation{800, 4096, 900, 8'000'000, 7, true, false}));
}

// An empty text marks a frame that must parse. The parser checks the header, then the consistency
// of the head, then each camera's configuration followed by its observation, and compares the
// cameras with each other last; so a fault in camera 0's observation is reported before one in
// camera 1's configuration.
TEST(ParseCameraControlStatus, Table) {
  constexpr const char *kV1 = "invalid row/gain control status v1";
  // The epoch, revision and snapshot time must be nonzero, and a command can be in flight only
  // while running. The loop result may not be positive; a negative one is accepted only when both
  // status bits are clear, so -5 parses with flags 0 but not with flags 2.
  constexpr const char *kInc = "inconsistent row/gain control status";
  constexpr const char *kCfg = "invalid row/gain configuration";
  // Covers unknown flag bits, a nonzero reserved word, a revision above the status's, values out
  // of range in an observed frame, and leftovers in a camera without one. An observed frame needs
  // a nonzero id and time.
  constexpr const char *kObs = "invalid observed frame row/gain metadata";
  // The fresh bit must agree with the age at the snapshot, both ways. With the snapshot at
  // 10,000,000 us, a frame at 8,500,000 is exactly 1.5 s old and still fresh; at 8,499,999 it must
  // be marked stale. A frame later than the snapshot must be marked stale too.
  constexpr const char *kAge = "inconsistent observed frame age";
  constexpr const char *kGlobal = "non-global camera bounds/target in status";
  // Configurations follow a 48-byte head: camera 1's flags are at 48 + 20 + 16 = 84, and the
  // fourth record ends at 128.
  auto cfg = [](size_t cam, size_t field) { return 48 + 20 * cam + field; };
  // Observations fill the rest of the 256 bytes: 128 + 4 * 32. Within a record, the id is at 0,
  // rows at 4, gain at 6, time at 8, revision at 16, flags at 24 and a reserved word at 28.
  auto obs = [](size_t cam, size_t field) { return 128 + 32 * cam + field; };
  // Edits the wire struct and encodes the whole payload again, for a change that spans several
  // records; other rows patch bytes in place.
  auto with = [](std::function<void(CameraControlResponseWire &)> f) {
    return [f](Frame &fr) {
      CameraControlResponseWire w;
      f(w);
      fr.payload = encodeCameraControlResponse(w);
    };
  };
  runParserTable(
      status(),
      {
          // 1. Frame and header.
          {"other type", [](Frame &f) { f.type = FrameType::CAMERA_CONTROL_IDLE_RESPONSE; }, kV1},
          {"frame flags", [](Frame &f) { f.flags = 1; }, kV1},
          {"255 bytes", [](Frame &f) { f.payload.pop_back(); }, kV1},
          {"257 bytes", [](Frame &f) { f.payload.push_back(0); }, kV1},
          {"version 2", [](Frame &f) { put16(f.payload, 0, 2); }, kV1},
          {"size 112", [](Frame &f) { put16(f.payload, 2, 112); }, kV1},
          {"status flags 4", [](Frame &f) { put32(f.payload, 4, 4); }, kV1},
          {"reserved at 40", [](Frame &f) { put64(f.payload, 40, 1); }, kV1},
          {"header beats consistency", [](Frame &f) { put64(f.payload, 40, 1); put64(f.payload, 8, 0); }, kV1},
          // 2. Consistency.
          {"epoch 0", [](Frame &f) { put64(f.payload, 8, 0); }, kInc},
          {"revision 0", with([](auto &w) {
             w.config_revision = 0;
             // An observed revision above the status's is a fault of its own, so these are cleared
             // with it.
             for (auto &o : w.cameras) o.config_revision = 0;
           }), kInc},
          {"positive loop result", [](Frame &f) { put32(f.payload, 28, 5); put32(f.payload, 4, 0); }, kInc},
          {"snapshot 0", [](Frame &f) { put64(f.payload, 32, 0); }, kInc},
          {"loop error while running", [](Frame &f) { put32(f.payload, 28, static_cast<uint32_t>(-5)); }, kInc},
          {"loop error while in flight",
           [](Frame &f) { put32(f.payload, 28, static_cast<uint32_t>(-5)); put32(f.payload, 4, 2); }, kInc},
          {"loop error, stopped",
           [](Frame &f) { put32(f.payload, 28, static_cast<uint32_t>(-5)); put32(f.payload, 4, 0); }, ""},
          {"in flight without running", [](Frame &f) { put32(f.payload, 4, 2); }, kInc},
          {"consistency beats configs", [cfg](Frame &f) { put64(f.payload, 8, 0); put16(f.payload, cfg(0, 0), 2); }, kInc},
          // 3.1 Configurations.
          {"config flags 3", [cfg](Frame &f) { for (size_t i = 0; i < 4; ++i) put8(f.payload, cfg(i, 16), 3); }, ""},
          {"config flags 4", [cfg](Frame &f) { put8(f.payload, cfg(1, 16), 4); }, kCfg},
          {"config byte 17", [cfg](Frame &f) { put8(f.payload, cfg(1, 17), 1); }, kCfg},
          {"config reserved 18", [cfg](Frame &f) { put16(f.payload, cfg(3, 18), 1); }, kCfg},
          {"config min_rows 2", [cfg](Frame &f) { put16(f.payload, cfg(0, 0), 2); }, kCfg},
          {"config tolerance = target", [cfg](Frame &f) { put16(f.payload, cfg(2, 14), 1433); }, kCfg},
          {"config gain 901", [cfg](Frame &f) { put16(f.payload, cfg(2, 10), 901); }, kCfg},
          {"camera 0 config before camera 0 observation",
           [cfg, obs](Frame &f) { put16(f.payload, cfg(0, 0), 2); put32(f.payload, obs(0, 24), 9); }, kCfg},
          {"camera 0 observation before camera 1 config",
           [cfg, obs](Frame &f) { put16(f.payload, cfg(1, 0), 2); put32(f.payload, obs(0, 24), 9); }, kObs},
          // 3.2 Observation words.
          {"observation flags 4", [obs](Frame &f) { put32(f.payload, obs(2, 24), 4); }, kObs},
          {"observation reserved", [obs](Frame &f) { put32(f.payload, obs(2, 28), 1); }, kObs},
          {"observed revision above status", [obs](Frame &f) { put64(f.payload, obs(1, 16), 8); }, kObs},
          {"observed revision equal to status", [obs](Frame &f) { put64(f.payload, obs(1, 16), 7); }, ""},
          // 3.3 Observed frames.
          {"observed rows 2", [obs](Frame &f) { put16(f.payload, obs(0, 4), 2); }, kObs},
          {"observed rows 4097", [obs](Frame &f) { put16(f.payload, obs(0, 4), 4097); }, kObs},
          {"observed gain 15", [obs](Frame &f) { put16(f.payload, obs(0, 6), 15); }, kObs},
          {"observed gain 901", [obs](Frame &f) { put16(f.payload, obs(0, 6), 901); }, kObs},
          {"observed frame id 0", [obs](Frame &f) { put32(f.payload, obs(3, 0), 0); }, kObs},
          {"observed frame time 0", [obs](Frame &f) { put64(f.payload, obs(3, 8), 0); }, kObs},
          {"metadata beats age", [obs](Frame &f) { put16(f.payload, obs(0, 4), 2); put32(f.payload, obs(0, 24), 1); }, kObs},
          {"1.6 s old marked fresh", [obs](Frame &f) { put64(f.payload, obs(1, 8), 10'000'000 - 1'600'000); }, kAge},
          {"1.6 s old marked stale",
           [obs](Frame &f) { put64(f.payload, obs(1, 8), 10'000'000 - 1'600'000); put32(f.payload, obs(1, 24), 1); }, ""},
          {"exactly 1.5 s old is fresh", [obs](Frame &f) { put64(f.payload, obs(1, 8), 8'500'000); }, ""},
          {"1.5 s + 1 us old marked fresh", [obs](Frame &f) { put64(f.payload, obs(1, 8), 8'499'999); }, kAge},
          {"recent frame marked stale", [obs](Frame &f) { put32(f.payload, obs(1, 24), 1); }, kAge},
          {"frame after the snapshot marked fresh", [obs](Frame &f) { put64(f.payload, obs(2, 8), 10'000'001); }, kAge},
          {"frame after the snapshot marked stale",
           [obs](Frame &f) { put64(f.payload, obs(2, 8), 10'000'001); put32(f.payload, obs(2, 24), 1); }, ""},
          // 3.4 Cameras without a frame.
          {"not observed, ids kept",
           [obs](Frame &f) {
             // Without a frame, rows, gain, revision and flags must all be zero. The frame id and
             // time are left as they were and are still accepted.
             put16(f.payload, obs(2, 4), 0); put16(f.payload, obs(2, 6), 0);
             put64(f.payload, obs(2, 16), 0); put32(f.payload, obs(2, 24), 0);
           }, ""},
          {"not observed with rows", [obs](Frame &f) {
             put16(f.payload, obs(2, 6), 0); put64(f.payload, obs(2, 16), 0); put32(f.payload, obs(2, 24), 0);
           }, kObs},
          {"not observed with gain", [obs](Frame &f) {
             put16(f.payload, obs(2, 4), 0); put64(f.payload, obs(2, 16), 0); put32(f.payload, obs(2, 24), 0);
           }, kObs},
          {"not observed with revision", [obs](Frame &f) {
             put16(f.payload, obs(2, 4), 0); put16(f.payload, obs(2, 6), 0); put32(f.payload, obs(2, 24), 0);
           }, kObs},
          {"not observed but fresh", [obs](Frame &f) {
             put16(f.payload, obs(2, 4), 0); put16(f.payload, obs(2, 6), 0);
             put64(f.payload, obs(2, 16), 0); put32(f.payload, obs(2, 24), 2);
           }, kObs},
          // 4. Globals.
          {"camera 2 target", [cfg](Frame &f) { put16(f.payload, cfg(2, 12), 1500); }, kGlobal},
          {"camera 3 auto flag", [cfg](Frame &f) { put8(f.payload, cfg(3, 16), 1); }, kGlobal},
          {"per-camera rows and gain", [cfg](Frame &f) { put16(f.payload, cfg(3, 4), 4000); put16(f.payload, cfg(3, 10), 800); }, ""},
          {"observations beat globals",
           [cfg, obs](Frame &f) { put16(f.payload, cfg(2, 12), 1500); put32(f.payload, obs(3, 28), 1); }, kObs},
      },
      orvex::parseCameraControlStatus);
}

// ---- CAMERA_CONTROL_IDLE_RESPONSE ---------------------------------------

TEST(ParseCameraControlIdleStatus, Table) {
  CameraControlIdleResponseWire w;
  for (auto &c : w.configs) {
    c.flags = 2;
    c.target = 2000;
  }
  w.configs[3].rows = 4096;
  const Frame golden = frameOf(FrameType::CAMERA_CONTROL_IDLE_RESPONSE, encodeCameraControlIdleResponse(w), 11);
  const auto s = orvex::parseCameraControlIdleStatus(golden);
  EXPECT_EQ(s.capture_epoch, 3u);
  EXPECT_EQ(s.staged_revision, 2u);
  CameraRowGainConfig want;
  want.target = 2000;
  want.auto_gain = true;
  EXPECT_EQ(s.configs[0], want);
  want.rows = 4096;
  EXPECT_EQ(s.configs[3], want);

  // Unlike the running status, a zero epoch or revision is reported here with the header's text;
  // there is no separate consistency error.
  constexpr const char *kV1 = "invalid idle staged row/gain status v1";
  // All four configurations are checked before they are compared, so camera 3's min_rows of 2 wins
  // over camera 1's differing target.
  constexpr const char *kCfg = "invalid idle row/gain configuration";
  constexpr const char *kGlobal = "non-global camera bounds/target in idle status";
  // A 32-byte head and four 20-byte records make 112 bytes; camera 2's reserved field is at 32 +
  // 40 + 18 = 90.
  auto cfg = [](size_t cam, size_t field) { return 32 + 20 * cam + field; };
  runParserTable(
      golden,
      {
          {"other type", [](Frame &f) { f.type = FrameType::CAMERA_CONTROL_RESPONSE; }, kV1},
          {"frame flags", [](Frame &f) { f.flags = 0x8000; }, kV1},
          {"111 bytes", [](Frame &f) { f.payload.pop_back(); }, kV1},
          {"113 bytes", [](Frame &f) { f.payload.push_back(0); }, kV1},
          {"version 0", [](Frame &f) { put16(f.payload, 0, 0); }, kV1},
          {"size 104", [](Frame &f) { put16(f.payload, 2, 104); }, kV1},
          {"word at 4 is 0", [](Frame &f) { put32(f.payload, 4, 0); }, kV1},
          {"word at 4 is 3", [](Frame &f) { put32(f.payload, 4, 3); }, kV1},
          {"epoch 0", [](Frame &f) { put64(f.payload, 8, 0); }, kV1},
          {"revision 0", [](Frame &f) { put64(f.payload, 16, 0); }, kV1},
          {"reserved at 24", [](Frame &f) { put64(f.payload, 24, 1); }, kV1},
          {"header beats configs", [cfg](Frame &f) { put64(f.payload, 24, 1); put16(f.payload, cfg(0, 0), 2); }, kV1},
          {"config flags 4", [cfg](Frame &f) { put8(f.payload, cfg(0, 16), 4); }, kCfg},
          {"config byte 17", [cfg](Frame &f) { put8(f.payload, cfg(1, 17), 1); }, kCfg},
          {"config reserved 18", [cfg](Frame &f) { put16(f.payload, cfg(2, 18), 0x100); }, kCfg},
          {"config max_gain 901", [cfg](Frame &f) { put16(f.payload, cfg(3, 8), 901); }, kCfg},
          {"config target 2000 tolerance 2096", [cfg](Frame &f) { put16(f.payload, cfg(1, 14), 2096); }, kCfg},
          {"target 4000 tolerance 95",
           [cfg](Frame &f) {
             // Set on every camera to keep the globals equal; 4000 + 95 = 4095 is the highest sum
             // allowed.
             for (size_t i = 0; i < 4; ++i) { put16(f.payload, cfg(i, 12), 4000); put16(f.payload, cfg(i, 14), 95); }
           }, ""},
          {"target 4000 tolerance 96",
           [cfg](Frame &f) {
             for (size_t i = 0; i < 4; ++i) { put16(f.payload, cfg(i, 12), 4000); put16(f.payload, cfg(i, 14), 96); }
           }, kCfg},
          {"config bad beats globals",
           [cfg](Frame &f) { put16(f.payload, cfg(1, 12), 1000); put16(f.payload, cfg(3, 0), 2); }, kCfg},
          {"camera 1 target", [cfg](Frame &f) { put16(f.payload, cfg(1, 12), 1000); }, kGlobal},
          {"camera 2 max_rows", [cfg](Frame &f) { put16(f.payload, cfg(2, 2), 4095); }, kGlobal},
          {"camera 0 auto flags", [cfg](Frame &f) { put8(f.payload, cfg(0, 16), 3); }, kGlobal},
      },
      orvex::parseCameraControlIdleStatus);
}

}  // namespace
