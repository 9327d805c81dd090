/*
 * Checks the parsers that turn status frames into structs for LiDAR, LiDAR network, rover RTCM,
 * the two upgrade paths and GNSS timing. A test encodes a wire struct, wraps it with frameOf,
 * parses it and compares the fields. It then gives a golden frame, a list of small payload edits
 * and the parser to runParserTable, where each row pairs an edit with its error text. The edits
 * write at fixed byte offsets and the expected values are the encoders' defaults, so a change to a
 * layout or a default has to be followed here. Rows that break two rules at once pin which check
 * runs first.
 */
#include <gtest/gtest.h>

#include "orvex/status.hpp"
#include "support/agent_payloads.hpp"
#include "support/parser_table.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using namespace orvex::test;

// Changes the type and leaves the payload intact, so a row built on it proves that the parser
// looks at the type itself. That matters most for the two upgrade frames, whose payloads are both
// 76 bytes long.
void retype(Frame &f, FrameType t) { f.type = t; }

TEST(ParseLidarStatus, Table) {
  // Empty braces keep the encoder's default for every field, and the values expected below are
  // those defaults after decoding.
  const Frame golden = frameOf(FrameType::LIDAR_STATUS_RESPONSE, encodeLidarStatus({}), 41);
  const auto s = orvex::parseLidarStatus(golden);
  EXPECT_EQ(s.version, 1);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.receiving);
  EXPECT_EQ(s.model, 2);
  EXPECT_EQ(s.device_type, 9);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.sdk_handle, 0x0301A8C0u);
  EXPECT_EQ(s.packets, 1000u);
  EXPECT_EQ(s.points, 96000u);
  EXPECT_EQ(s.dropped_points, 5u);
  EXPECT_EQ(s.serial, "47MDL9A0010203");
  EXPECT_EQ(s.lidar_ip, "192.168.1.3");
  EXPECT_EQ(s.error, "");

  // Both texts fill their fields to the last byte, 16 for the serial and 64 for the error, which
  // leaves no room for a terminating zero. The parser has to stop at the field width instead of
  // searching for an end mark.
  const auto full = orvex::parseLidarStatus(frameOf(
      FrameType::LIDAR_STATUS_RESPONSE,
      encodeLidarStatus({.serial = std::string(16, 'S'), .error_text = std::string(64, 'e')})));
  EXPECT_EQ(full.serial, std::string(16, 'S')) << "a full-width text is taken whole";
  EXPECT_EQ(full.error, std::string(64, 'e'));
  // A non-zero byte counts as true. Comparing with 1 would read both 7 and 0x80 as false, and
  // testing the lowest bit alone would still get 0x80 wrong.
  const auto truthy = orvex::parseLidarStatus(
      frameOf(FrameType::LIDAR_STATUS_RESPONSE, encodeLidarStatus({.running = 7, .valid = 0x80})));
  EXPECT_TRUE(truthy.enabled);
  EXPECT_TRUE(truthy.available);

  // The edits reach the version at offset 0, the stated size at offset 2 and the model at offset
  // 7. The payload is exactly 136 bytes, since 135 and 137 are refused, and the stated size must
  // agree even when the real length is right. Models run from 0 to 3, so 4 is the first one
  // refused. The row with version 2 and model 4 expects the layout text, which means the form is
  // checked before the model.
  runParserTable(golden,
                 {
                     {"no LiDAR, model 0", [](Frame &f) { put8(f.payload, 7, 0); }, ""},
                     {"XT32, model 3", [](Frame &f) { put8(f.payload, 7, 3); }, ""},
                     {"other type", [](Frame &f) { retype(f, FrameType::LIDAR_NETWORK_STATUS); },
                      "not a LiDAR status response"},
                     {"135 bytes", [](Frame &f) { f.payload.pop_back(); }, "not a LiDAR status response"},
                     {"137 bytes", [](Frame &f) { f.payload.push_back(0); }, "not a LiDAR status response"},
                     {"version 2", [](Frame &f) { put16(f.payload, 0, 2); }, "not a LiDAR status response"},
                     {"size 128", [](Frame &f) { put16(f.payload, 2, 128); }, "not a LiDAR status response"},
                     {"layout beats model",
                      [](Frame &f) { put16(f.payload, 0, 2); put8(f.payload, 7, 4); }, "not a LiDAR status response"},
                     {"model 4", [](Frame &f) { put8(f.payload, 7, 4); }, "invalid LiDAR model in status response"},
                 },
                 orvex::parseLidarStatus);
}

TEST(ParseLidarNetworkStatus, Table) {
  // A default-constructed status already carries addresses. They are pinned here because the
  // empty-text case further down proves something only if there was a default to overwrite.
  const orvex::LidarNetworkStatus unset;
  EXPECT_EQ(unset.host_ip, "192.168.1.5");
  EXPECT_EQ(unset.netmask, "255.255.255.0");
  EXPECT_EQ(unset.lidar_ip, "192.168.1.3");

  const Frame golden = frameOf(FrameType::LIDAR_NETWORK_STATUS, encodeLidarNetworkStatus({}));
  const auto s = orvex::parseLidarNetworkStatus(golden);
  EXPECT_EQ(s.version, 1);
  EXPECT_TRUE(s.enabled);             // bit 0
  EXPECT_TRUE(s.interface_present);   // bit 1
  EXPECT_TRUE(s.link_up);             // bit 2
  EXPECT_TRUE(s.address_applied);     // bit 3
  EXPECT_TRUE(s.same_subnet);         // bit 4
  // The one clear bit among the lowest seven, which together read 0x5F. A parser that shifted the
  // bits by one place would move this gap to a neighbouring field and fail.
  EXPECT_FALSE(s.target_reachable);   // bit 5
  EXPECT_TRUE(s.persisted);           // bit 6
  // The code is signed. Read as unsigned, -110 would come out as a huge positive number.
  EXPECT_EQ(s.error_code, -110);
  EXPECT_EQ(s.generation, 4u);
  EXPECT_EQ(s.interface_name, "end0");
  EXPECT_EQ(s.host_ip, "10.0.0.5");
  EXPECT_EQ(s.netmask, "255.255.0.0");
  EXPECT_EQ(s.lidar_ip, "10.0.0.3");
  EXPECT_EQ(s.error, "probe timed out");

  // The decoder overwrites the defaults, also with empty texts.
  const auto empty = orvex::parseLidarNetworkStatus(frameOf(
      FrameType::LIDAR_NETWORK_STATUS, encodeLidarNetworkStatus({.flags = 0x20, .host_ip = "", .netmask = "",
                                                                 .lidar_ip = ""})));
  EXPECT_EQ(empty.host_ip, "");
  EXPECT_EQ(empty.lidar_ip, "");
  // Flags 0x20 sets bit 5 alone, the exact reverse of the golden 0x5F within the seven known bits,
  // so reachable and enabled both swap their values.
  EXPECT_TRUE(empty.target_reachable);
  EXPECT_FALSE(empty.enabled);

  // The value 0xFFFFFF80 sets bits 7 to 31 and clears the seven known ones, so extra bits do not
  // make this frame invalid. The GNSS timing parser is stricter and refuses bits it does not know.
  // The payload must be exactly 208 bytes, and the size stated at offset 2 is compared as well.
  runParserTable(golden,
                 {
                     {"flag bits above 6 ignored", [](Frame &f) { put32(f.payload, 4, 0xFFFFFF80u); }, ""},
                     {"other type", [](Frame &f) { retype(f, FrameType::LIDAR_STATUS_RESPONSE); },
                      "not a LiDAR network status response"},
                     {"207 bytes", [](Frame &f) { f.payload.pop_back(); }, "not a LiDAR network status response"},
                     {"209 bytes", [](Frame &f) { f.payload.push_back(0); }, "not a LiDAR network status response"},
                     {"version 0", [](Frame &f) { put16(f.payload, 0, 0); }, "not a LiDAR network status response"},
                     {"size 207", [](Frame &f) { put16(f.payload, 2, 207); }, "not a LiDAR network status response"},
                 },
                 orvex::parseLidarNetworkStatus);
}

TEST(ParseRoverRtcmStatus, Table) {
  // The enabled field is a 32-bit word at offset 4 that may hold only 0 or 1. A value of 2 is
  // refused, unlike the LiDAR status, where a non-zero byte reads as true.
  const Frame golden = frameOf(FrameType::ROVER_RTCM_STATUS, encodeRoverRtcmStatus({}));
  const auto s = orvex::parseRoverRtcmStatus(golden);
  EXPECT_EQ(s.version, 1);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.queued_bytes, 812u);
  EXPECT_EQ(s.event_capacity, 4096u);
  EXPECT_EQ(s.dropped_bytes, 17u);

  // The event capacity at offset 12 may run from 1 to 8388584, both ends included. Zero and
  // 8388585 get an error text of their own. With enabled 2 and capacity 0 together the general
  // text is expected, so the enabled word belongs to the form check that comes before the capacity
  // check.
  runParserTable(golden,
                 {
                     {"disabled", [](Frame &f) { put32(f.payload, 4, 0); }, ""},
                     {"capacity 1", [](Frame &f) { put32(f.payload, 12, 1); }, ""},
                     {"capacity 8388584", [](Frame &f) { put32(f.payload, 12, 8388584); }, ""},
                     {"other type", [](Frame &f) { retype(f, FrameType::ROVER_RTCM); },
                      "not a supported rover RTCM status"},
                     {"23 bytes", [](Frame &f) { f.payload.pop_back(); }, "not a supported rover RTCM status"},
                     {"25 bytes", [](Frame &f) { f.payload.push_back(0); }, "not a supported rover RTCM status"},
                     {"version 2", [](Frame &f) { put16(f.payload, 0, 2); }, "not a supported rover RTCM status"},
                     {"size 32", [](Frame &f) { put16(f.payload, 2, 32); }, "not a supported rover RTCM status"},
                     {"enabled 2", [](Frame &f) { put32(f.payload, 4, 2); }, "not a supported rover RTCM status"},
                     {"layout beats capacity",
                      [](Frame &f) { put32(f.payload, 4, 2); put32(f.payload, 12, 0); },
                      "not a supported rover RTCM status"},
                     {"capacity 0", [](Frame &f) { put32(f.payload, 12, 0); }, "invalid rover RTCM event capacity"},
                     {"capacity 8388585", [](Frame &f) { put32(f.payload, 12, 8388585); },
                      "invalid rover RTCM event capacity"},
                 },
                 orvex::parseRoverRtcmStatus);
}

TEST(ParseUpgradeStatus, Table) {
  const Frame golden = frameOf(FrameType::UPGRADE_STATUS, encodeUpgradeStatus({}));
  const auto s = orvex::parseUpgradeStatus(golden);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.transferred, 65536u);
  EXPECT_EQ(s.total, 1048576u);
  EXPECT_EQ(s.message, "receiving");
  EXPECT_FALSE(s.verified);
  EXPECT_FALSE(s.rolled_back);
  EXPECT_EQ(s.target_version, "");
  EXPECT_EQ(s.running_version, "");

  // A non-zero code is data to be returned, not a reason to throw. The 64-character message takes
  // 64 of the 76 payload bytes and leaves 12 for the numbers in front of it.
  const auto code7 = orvex::parseUpgradeStatus(frameOf(
      FrameType::UPGRADE_STATUS,
      encodeUpgradeStatus({.code = 7, .state = 3, .message = std::string(64, 'm')})));
  EXPECT_EQ(code7.code, 7) << "the first u16 is a code, not a version";
  EXPECT_EQ(code7.state, 3);
  EXPECT_EQ(code7.message, std::string(64, 'm'));

  // With no version or size field at the start, the rows can test only the frame type and the
  // exact length of 76 bytes.
  runParserTable(golden,
                 {
                     {"other type", [](Frame &f) { retype(f, FrameType::SENSOR_BOARD_UPGRADE_STATUS); },
                      "not upgrade status"},
                     {"75 bytes", [](Frame &f) { f.payload.pop_back(); }, "not upgrade status"},
                     {"77 bytes", [](Frame &f) { f.payload.push_back(0); }, "not upgrade status"},
                 },
                 orvex::parseUpgradeStatus);
}

TEST(ParseSensorBoardUpgradeStatus, Table) {
  const Frame golden = frameOf(FrameType::SENSOR_BOARD_UPGRADE_STATUS, encodeSensorBoardUpgradeStatus({}), 9);
  const auto s = orvex::parseSensorBoardUpgradeStatus(golden);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.state, 5);
  EXPECT_EQ(s.transferred, 300000u);
  EXPECT_EQ(s.total, 300000u);
  EXPECT_EQ(s.detail, 131072u);
  EXPECT_EQ(s.message, "QSPI programming");
  // The text is full at 60 characters here, four fewer than in the upgrade status, although both
  // payloads are 76 bytes long. Reading one frame with the other's layout would therefore shift
  // the text.
  const auto full = orvex::parseSensorBoardUpgradeStatus(frameOf(
      FrameType::SENSOR_BOARD_UPGRADE_STATUS, encodeSensorBoardUpgradeStatus({.message = std::string(60, 'q')})));
  EXPECT_EQ(full.message, std::string(60, 'q'));

  // The type row matters because an upgrade status has the same length; without a type check it
  // would be decoded with the wrong layout and no error.
  runParserTable(golden,
                 {
                     {"other type", [](Frame &f) { retype(f, FrameType::UPGRADE_STATUS); },
                      "not sensor-board upgrade status"},
                     {"75 bytes", [](Frame &f) { f.payload.pop_back(); }, "not sensor-board upgrade status"},
                     {"77 bytes", [](Frame &f) { f.payload.push_back(0); }, "not sensor-board upgrade status"},
                 },
                 orvex::parseSensorBoardUpgradeStatus);
}

// ---- GNSS_TIMING_STATUS_RESPONSE ----------------------------------------

Frame gnss(const GnssTimingStatusWire &w) {
  // Fields not named by the caller keep the defaults of a consistent version 5 status. The version
  // also decides the length of the encoded payload, so the older forms are made by encoding again,
  // not by patching the version number.
  return frameOf(FrameType::GNSS_TIMING_STATUS_RESPONSE, encodeGnssTimingStatus(w));
}

TEST(ParseGnssTimingStatus, Version5Golden) {
  // The golden status has all its flags set, so its values must satisfy every consistency rule at
  // once. Changing one default in the encoder can make this frame, and the many rows built on it,
  // inconsistent.
  const auto s = orvex::parseGnssTimingStatus(gnss({}));
  EXPECT_EQ(s.version, 5);
  EXPECT_TRUE(s.sensor_board_online);
  EXPECT_TRUE(s.board_time_valid);
  EXPECT_TRUE(s.external_synced);
  EXPECT_TRUE(s.nmea_fresh);
  // Fresh NMEA may be at most 800000 us old, so this age lies well inside the limit.
  EXPECT_EQ(s.nmea_age_us, 250000u);
  EXPECT_EQ(s.last_pps_utc_us, 1'700'000'000'000'000ull);
  EXPECT_TRUE(s.pps_detected);
  EXPECT_TRUE(s.pps_valid);
  // Valid PPS needs a qualifier at or above the threshold, here 9000 against 5000.
  EXPECT_EQ(s.pps_qualifier, 9000u);
  EXPECT_EQ(s.pps_qualifier_threshold, 5000u);
  EXPECT_TRUE(s.nmea_status_parsed);
  EXPECT_TRUE(s.fix);
  EXPECT_TRUE(s.dop_valid);
  EXPECT_EQ(s.fix_quality, 4);
  EXPECT_EQ(s.fix_mode, 3);
  EXPECT_EQ(s.satellites, 14);
  EXPECT_EQ(s.pdop, 1500u);
  EXPECT_EQ(s.hdop, 900u);
  EXPECT_EQ(s.vdop, 1200u);
  EXPECT_EQ(s.nmea_status_age_ms, 120u);
  EXPECT_EQ(s.nmea_status_updates, 3210u);
  EXPECT_TRUE(s.position_valid);
  EXPECT_EQ(s.latitude_e7, 481234567);
  // Degrees times ten million, so this is -116.3456789 degrees. The sign has to survive the step
  // from the raw 32-bit word.
  EXPECT_EQ(s.longitude_e7, -1163456789);
  EXPECT_EQ(s.altitude_mm, 523400);
  EXPECT_EQ(s.geoid_separation_mm, 47100);
  // Milliseconds since midnight: 12 h 34 min 56.789 s is 45296 s and 789 ms.
  EXPECT_EQ(s.utc_time_of_day_ms, 45296789u);
}

TEST(ParseGnssTimingStatus, OlderVersionsLeaveMissingFieldsZero) {
  // Version 2 knows flag bits 0 to 5, which is 0x3F. The default flags would also set later bits,
  // and the parser would refuse the frame before any field could be compared.
  const auto v2 = orvex::parseGnssTimingStatus(gnss({.version = 2, .flags = 0x3F}));
  EXPECT_EQ(v2.version, 2);
  EXPECT_TRUE(v2.pps_valid);
  EXPECT_EQ(v2.pps_qualifier, 9000u);
  EXPECT_FALSE(v2.nmea_status_parsed);
  // The wire struct still holds 14 satellites, but the version 2 form has no place for them, so
  // the parsed field has to stay at zero.
  EXPECT_EQ(v2.satellites, 0);
  EXPECT_EQ(v2.latitude_e7, 0);

  // Version 3: the reference clock has a sample count but no out-of-target
  // counts; bit 10 is not known yet.
  const auto v3 = orvex::parseGnssTimingStatus(gnss({.version = 3, .flags = 0x3FF}));
  EXPECT_EQ(v3.version, 3);
  EXPECT_TRUE(v3.fix);
  EXPECT_EQ(v3.satellites, 14);
  EXPECT_EQ(v3.nmea_status_updates, 3210u);
  EXPECT_FALSE(v3.position_valid);
  EXPECT_EQ(v3.latitude_e7, 0);
  EXPECT_EQ(v3.utc_time_of_day_ms, 0u);

  // Version 4 knows the same flag bits as version 5, so the default flags can stay. The forms
  // differ by the two out-of-target counts at offsets 96 and 100, which take the payload from 96
  // to 104 bytes.
  const auto v4 = orvex::parseGnssTimingStatus(gnss({.version = 4}));
  EXPECT_TRUE(v4.position_valid);
  EXPECT_EQ(v4.longitude_e7, -1163456789);
  EXPECT_EQ(v4.utc_time_of_day_ms, 45296789u);

  // An offline board with nothing else known.
  const auto off = orvex::parseGnssTimingStatus(
      gnss({.flags = 0, .nmea_age_us = 0, .last_pps_utc_us = 0, .pps_qualifier = 0, .pps_qualifier_threshold = 0,
            .refclock_sample_count = 0, .refclock_out_of_target = 0, .refclock_consecutive_out_of_target = 0}));
  // Clearing the flags alone would not be enough. An NMEA age, a PPS time or out-of-target counts
  // left at their defaults would contradict the cleared flags, and the frame would be refused as
  // inconsistent.
  EXPECT_FALSE(off.sensor_board_online);
}

TEST(ParseGnssTimingStatus, FormAndFlagRules) {
  // Checks run in three stages: form, then unknown flags, then consistency. Version, stated size
  // and real length must agree, and a 3-byte payload cannot even hold the two 16-bit header words,
  // so length is tested before they are read. In the last row the flags 0x1000 also drop the
  // online bit while an NMEA age remains, which is inconsistent, yet the unknown-flags text must
  // win.
  runParserTable(
      gnss({}),
      {
          {"version 2 form", [](Frame &f) { f.payload = encodeGnssTimingStatus({.version = 2, .flags = 0x3F}); }, ""},
          {"version 3 form", [](Frame &f) { f.payload = encodeGnssTimingStatus({.version = 3, .flags = 0x3FF}); }, ""},
          {"version 4 form", [](Frame &f) { f.payload = encodeGnssTimingStatus({.version = 4}); }, ""},
          {"other type", [](Frame &f) { retype(f, FrameType::GNSS_RECEPTION_STATUS_RESPONSE); },
           "unexpected GNSS timing status response"},
          {"3 bytes", [](Frame &f) { f.payload.resize(3); }, "unexpected GNSS timing status response"},
          {"version 1", [](Frame &f) { put16(f.payload, 0, 1); }, "unexpected GNSS timing status response"},
          {"version 6", [](Frame &f) { put16(f.payload, 0, 6); }, "unexpected GNSS timing status response"},
          {"version 5 with size 96", [](Frame &f) { put16(f.payload, 2, 96); }, "unexpected GNSS timing status response"},
          {"version 5 payload 96", [](Frame &f) { f.payload.resize(96); }, "unexpected GNSS timing status response"},
          {"version 4 with 104 bytes",
           [](Frame &f) { put16(f.payload, 0, 4); put16(f.payload, 2, 96); }, "unexpected GNSS timing status response"},
          {"version 2 padded to 76",
           [](Frame &f) {
             f.payload = encodeGnssTimingStatus({.version = 2, .flags = 0x3F});
             // The header still describes the version 2 form, so the added bytes have to be
             // refused, not ignored as padding.
             f.payload.resize(76);
           },
           "unexpected GNSS timing status response"},
          {"form beats flags", [](Frame &f) { put16(f.payload, 2, 96); put32(f.payload, 4, 0x800); },
           "unexpected GNSS timing status response"},
          {"version 5 bit 11", [](Frame &f) { put32(f.payload, 4, 0xFFF); }, "unknown GNSS timing status flags"},
          {"version 2 bit 6",
           [](Frame &f) { f.payload = encodeGnssTimingStatus({.version = 2, .flags = 0x7F}); },
           "unknown GNSS timing status flags"},
          {"version 3 bit 10",
           [](Frame &f) { f.payload = encodeGnssTimingStatus({.version = 3, .flags = 0x7FF}); },
           "unknown GNSS timing status flags"},
          {"flags beat consistency",
           [](Frame &f) { put32(f.payload, 4, 0x1000); put32(f.payload, 28, 0); }, "unknown GNSS timing status flags"},
      },
      orvex::parseGnssTimingStatus);
}

// Offsets used by the edits: flags 4, NMEA age 8, PPS time 16, PPS qualifier 24 and threshold 28,
// reference clock samples 48, fix quality 70, fix mode 71, latitude 76, longitude 80, time of day
// 92, out-of-target count 96 and its consecutive count 100. The age and the PPS time are 64 bits
// wide.
TEST(ParseGnssTimingStatus, ConsistencyRules) {
  // One text serves all the rules, so a row cannot show which rule refused it. A new row must
  // therefore break a single rule and keep the others satisfied. That is why the row for DOP
  // without parsed status clears the fix and position bits too: each of them would need another
  // flag that is now missing.
  constexpr const char *kBad = "inconsistent GNSS timing status";
  // Flag bits of the v5 form, for readability.
  constexpr uint32_t ONLINE = 1, TIME = 2, EXT = 4, FRESH = 8, PPS_DET = 16, PPS_OK = 32, REF = 64, PARSED = 128,
                     FIX = 256, DOP = 512, POS = 1024;
  auto clear = [](uint32_t bits) {
    // Writes the whole flags word from the defaults, not from the frame, so it would undo an
    // earlier flag edit. For example, clear(ONLINE) turns 0x7FF into 0x7FE. The bits are captured
    // by value because the returned edit runs after this call has ended.
    return [bits](Frame &f) { put32(f.payload, 4, orvex::test::GnssTimingStatusWire{}.flags & ~bits); };
  };
  // Latitude may reach 900000000 and longitude 1800000000 on either side of zero, limits included.
  // Time of day must stay below 86400000 ms, the length of a day. These limits hold only while the
  // position flag is set: without it a latitude of 0x7FFFFFFF, about 214.7 degrees, is not looked
  // at.
  runParserTable(
      gnss({}),
      {
          // 1. Board state.
          {"offline with time valid", clear(ONLINE), kBad},
          {"offline, nothing else",
           [](Frame &f) {
             // Going offline rules out valid time, external sync, fresh NMEA and valid PPS, but
             // the other flags may stay set. A threshold of 0 is also fine here, though an online
             // board must report a non-zero one.
             f.payload = encodeGnssTimingStatus({.flags = PPS_DET | REF | PARSED | FIX | DOP | POS, .nmea_age_us = 0,
                                                 .last_pps_utc_us = 0, .pps_qualifier_threshold = 0});
           },
           ""},
          {"offline with nmea age",
           [](Frame &f) {
             // Everything else is cleared, so a single microsecond of NMEA age is the only thing
             // left to refuse.
             f.payload = encodeGnssTimingStatus({.flags = 0, .nmea_age_us = 1, .last_pps_utc_us = 0,
                                                 .pps_qualifier_threshold = 0, .refclock_out_of_target = 0,
                                                 .refclock_consecutive_out_of_target = 0});
           },
           kBad},
          {"online without time, fresh", clear(TIME), kBad},
          {"online without time, age only",
           [](Frame &f) { put32(f.payload, 4, 0x7FF & ~(TIME | FRESH)); }, kBad},
          {"online without time, no nmea",
           [](Frame &f) { put32(f.payload, 4, 0x7FF & ~(TIME | FRESH)); put64(f.payload, 8, 0); }, ""},
          // 2. PPS.
          {"pps valid without detected", clear(PPS_DET), kBad},
          {"pps qualifier below threshold", [](Frame &f) { put32(f.payload, 24, 4999); }, kBad},
          {"pps qualifier at threshold", [](Frame &f) { put32(f.payload, 24, 5000); }, ""},
          {"low qualifier without pps valid",
           [](Frame &f) { put32(f.payload, 24, 10); put32(f.payload, 4, 0x7FF & ~PPS_OK); }, ""},
          // 3. Threshold.
          {"online with threshold 0",
           [](Frame &f) { put32(f.payload, 28, 0); put32(f.payload, 4, 0x7FF & ~PPS_OK); }, kBad},
          // 4. GNSS time.
          {"fresh nmea 800001 us old", [](Frame &f) { put64(f.payload, 8, 800001); }, kBad},
          {"fresh nmea 800000 us old", [](Frame &f) { put64(f.payload, 8, 800000); }, ""},
          {"stale nmea may be old",
           [](Frame &f) { put64(f.payload, 8, 5'000'000); put32(f.payload, 4, 0x7FF & ~FRESH); }, ""},
          {"fresh without external sync", clear(EXT), kBad},
          {"pps time without external sync",
           [](Frame &f) { put32(f.payload, 4, 0x7FF & ~(EXT | FRESH)); }, kBad},
          {"no external sync, no pps time",
           [](Frame &f) { put32(f.payload, 4, 0x7FF & ~(EXT | FRESH)); put64(f.payload, 16, 0); }, ""},
          // 5. Reference clock.
          {"refclock valid without samples", [](Frame &f) { put32(f.payload, 48, 0); put32(f.payload, 96, 0);
                                                             // Both counts are cleared along with the samples;
                                                             // otherwise they would exceed the sample count and
                                                             // hide the rule under test. The order to keep is
                                                             // consecutive <= out of target <= samples. The
                                                             // default out-of-target count is 3, so 4 consecutive
                                                             // is too many, while 3 samples with 3 consecutive
                                                             // just fits.
                                                             put32(f.payload, 100, 0); }, kBad},
          {"4 out of target out of 3 samples", [](Frame &f) { put32(f.payload, 48, 3); put32(f.payload, 96, 4); }, kBad},
          {"consecutive above out of target", [](Frame &f) { put32(f.payload, 100, 4); }, kBad},
          {"counts equal", [](Frame &f) { put32(f.payload, 48, 3); put32(f.payload, 100, 3); }, ""},
          {"counts without refclock", clear(REF), kBad},
          {"samples without refclock",
           [](Frame &f) { put32(f.payload, 4, 0x7FF & ~REF); put32(f.payload, 96, 0); put32(f.payload, 100, 0); }, ""},
          {"v3 refclock without samples",
           [](Frame &f) { f.payload = encodeGnssTimingStatus({.version = 3, .flags = 0x3FF, .refclock_sample_count = 0}); },
           kBad},
          // 6. Fix, DOP, position.
          {"fix with quality 0", [](Frame &f) { put8(f.payload, 70, 0); }, kBad},
          {"v3 fix with quality 0",
           [](Frame &f) { f.payload = encodeGnssTimingStatus({.version = 3, .flags = 0x3FF, .fix_quality = 0}); }, kBad},
          {"fix without parsed status", clear(PARSED), kBad},
          {"dop with 2D fix", [](Frame &f) { put8(f.payload, 71, 2); }, ""},
          {"dop with fix mode 1", [](Frame &f) { put8(f.payload, 71, 1); }, kBad},
          {"dop without parsed status", [](Frame &f) { put32(f.payload, 4, 0x7FF & ~(PARSED | FIX | POS)); }, kBad},
          {"position without fix", clear(FIX), kBad},
          {"latitude +90 deg", [](Frame &f) { put32(f.payload, 76, 900000000); }, ""},
          {"latitude beyond +90 deg", [](Frame &f) { put32(f.payload, 76, 900000001); }, kBad},
          {"latitude beyond -90 deg", [](Frame &f) { put32(f.payload, 76, static_cast<uint32_t>(-900000001)); }, kBad},
          {"longitude -180 deg", [](Frame &f) { put32(f.payload, 80, static_cast<uint32_t>(-1800000000)); }, ""},
          {"longitude beyond -180 deg",
           [](Frame &f) { put32(f.payload, 80, static_cast<uint32_t>(-1800000001)); }, kBad},
          {"longitude beyond +180 deg", [](Frame &f) { put32(f.payload, 80, 1800000001); }, kBad},
          {"time of day 86399999", [](Frame &f) { put32(f.payload, 92, 86399999); }, ""},
          {"time of day 86400000", [](Frame &f) { put32(f.payload, 92, 86400000); }, kBad},
          {"bad position ignored without the flag",
           [](Frame &f) { put32(f.payload, 76, 0x7FFFFFFF); put32(f.payload, 4, 0x7FF & ~POS); }, ""},
      },
      orvex::parseGnssTimingStatus);
  (void)ONLINE;
  (void)DOP;
}

}  // namespace
