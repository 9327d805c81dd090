/*
 * Feeds hand-built event frames to the orvex payload parsers and checks both the decoded fields
 * and the exact error for each malformed variant. The tests share one pattern: encode a golden
 * frame, compare what the parser returns with the values that went in, then hand frame, table and
 * parser to runParserTable. A row holds a name, an edit and the expected message, and its edit is
 * written against the untouched golden frame. Edits patch payload bytes by offset, so the offsets
 * must follow the wire layout the encoders write. Rows with two faults at once pin down which
 * check runs first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvex/events.hpp"
#include "support/agent_payloads.hpp"
#include "support/parser_table.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using namespace orvex::test;

// Changes the type and leaves the payload alone, so a row built on it can only be refused for its
// type and not for a wrong size.
void retype(Frame &f, FrameType t) { f.type = t; }

// ---- HEARTBEAT ----------------------------------------------------------

TEST(ParseHeartbeat, Table) {
  // All eight bytes of the value differ, so a swapped or shifted byte order cannot produce the
  // same number.
  const Frame golden = frameOf(FrameType::HEARTBEAT, encodeHeartbeat(0x0102030405060708ull));
  EXPECT_EQ(orvex::parseHeartbeat(golden), 0x0102030405060708ull);
  // The payload must be exactly 8 bytes. Both neighbours, 7 and 9, are tried, because a check for
  // a minimum size alone would let the longer one through.
  runParserTable(golden,
                 {
                     {"flags and sequence are not checked", [](Frame &f) { f.flags = 9; f.sequence = 4; }, ""},
                     {"other type", [](Frame &f) { retype(f, FrameType::PONG); }, "not a heartbeat"},
                     {"9 bytes", [](Frame &f) { f.payload.push_back(0); }, "not a heartbeat"},
                     {"7 bytes", [](Frame &f) { f.payload.pop_back(); }, "not a heartbeat"},
                 },
                 orvex::parseHeartbeat);
}

// ---- VIDEO_CHUNK --------------------------------------------------------

TEST(ParseVideoChunk, Table) {
  // The empty braces take the encoder's defaults, and those defaults are what the expectations
  // below spell out. The header is 36 bytes and five data bytes follow, which makes a payload of
  // 41 bytes.
  const Frame golden = frameOf(FrameType::VIDEO_CHUNK, encodeVideoChunk({}));
  const auto v = orvex::parseVideoChunkView(golden);
  EXPECT_EQ(v.camera, 1);
  EXPECT_EQ(v.kind, 2);
  EXPECT_EQ(v.flags, 3);
  EXPECT_EQ(v.width, 1280u);
  EXPECT_EQ(v.height, 1024u);
  EXPECT_EQ(v.frame_id, 77u);
  EXPECT_EQ(v.total_size, 5u);
  EXPECT_EQ(v.offset, 0u);
  EXPECT_EQ(v.length, 5u);
  EXPECT_EQ(v.timestamp, 1'700'000'000'123'456ull);
  // The view borrows: its pointer goes straight into golden's payload, just past the header. The
  // frame must therefore outlive the view and must not have its payload resized while the view is
  // in use.
  EXPECT_EQ(v.data, golden.payload.data() + 36) << "a view copies nothing";
  EXPECT_EQ(v.data_size, 5u);

  const auto c = orvex::parseVideoChunk(golden);
  // This variant hands out the data as a container, so it is compared by content and not by
  // address.
  EXPECT_EQ(c.data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.frame_id, 77u);
  EXPECT_EQ(c.timestamp, v.timestamp);

  // Two levels of refusal are tested. A wrong type or fewer than 36 bytes is "not a video chunk";
  // a length field that disagrees with the bytes after the header is "invalid video chunk
  // payload". The wrap row matters because 36 + 0xFFFFFFFF is 35 in 32-bit arithmetic, so a sum
  // taken in that width could look smaller than the 41 bytes present.
  runParserTable(golden,
                 {
                     {"empty chunk", [](Frame &f) { f.payload = encodeVideoChunk({.data = {}}); }, ""},
                     {"fields are the assembler's business",
                      [](Frame &f) { put8(f.payload, 0, 9); put32(f.payload, 20, 99999); }, ""},
                     {"other type", [](Frame &f) { retype(f, FrameType::VIDEO_META); }, "not a video chunk"},
                     {"35 bytes", [](Frame &f) { f.payload.resize(35); }, "not a video chunk"},
                     {"one byte more than length",
                      [](Frame &f) { f.payload.push_back(0); }, "invalid video chunk payload"},
                     {"37 bytes with length 0",
                      [](Frame &f) { f.payload = encodeVideoChunk({.length = 0u, .data = {7}}); },
                      "invalid video chunk payload"},
                     {"length that would wrap",
                      [](Frame &f) { put32(f.payload, 24, 0xFFFFFFFFu); }, "invalid video chunk payload"},
                 },
                 orvex::parseVideoChunkView);
  // The copying parser must apply the length check too. Forty zero bytes form a header whose
  // length field is 0, followed by 4 data bytes that it does not account for.
  EXPECT_THROW(orvex::parseVideoChunk(frameOf(FrameType::VIDEO_CHUNK, Bytes(36 + 4))), std::runtime_error);
}

// ---- VIDEO_META ---------------------------------------------------------

TEST(ParseVideoMeta, Table) {
  // The reserved field is filled with ones on purpose: the parse below must still succeed, so
  // reserved bits are not a reason to refuse metadata.
  Frame golden = frameOf(FrameType::VIDEO_META, encodeVideoMeta({.reserved2 = 0xFFFF}));
  const auto m = orvex::parseVideoMeta(golden);
  EXPECT_TRUE(m.metadata_valid);
  EXPECT_EQ(m.camera_count, 4);
  EXPECT_EQ(m.frame_id, 77u);
  EXPECT_EQ(m.carrier_frame, 9001u);
  EXPECT_EQ(m.carrier_width, 3840u);
  EXPECT_EQ(m.carrier_height, 1024u);
  EXPECT_EQ(m.metadata_bytes, 2560u);
  EXPECT_EQ(m.trigger_time_ns, 123'456'789'012ull);
  // The twelve exposure and gain values are all different, so a swapped camera index or two arrays
  // read in the wrong order shows up as a mismatch.
  EXPECT_EQ(m.exposure_us, (std::array<uint32_t, 4>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(m.analog_gain, (std::array<uint32_t, 4>{1024, 2048, 3072, 4096}));
  EXPECT_EQ(m.digital_gain, (std::array<uint32_t, 4>{1025, 1026, 1027, 1028}));
  EXPECT_EQ(m.metadata_crc32, 0xDEADBEEFu);
  // A cleared validity byte is data and not an error: the parse returns normally and only the flag
  // in the result changes.
  EXPECT_FALSE(orvex::parseVideoMeta(frameOf(FrameType::VIDEO_META, encodeVideoMeta({.metadata_valid = 0})))
                   .metadata_valid);

  // The size must be exactly 84 bytes, hence a row on each side of it. Unlike a video chunk,
  // metadata has no variable part that could justify a longer payload.
  runParserTable(golden,
                 {
                     {"other type", [](Frame &f) { retype(f, FrameType::VIDEO_CHUNK); }, "not video meta"},
                     {"83 bytes", [](Frame &f) { f.payload.pop_back(); }, "not video meta"},
                     {"85 bytes", [](Frame &f) { f.payload.push_back(0); }, "not video meta"},
                 },
                 orvex::parseVideoMeta);
}

// ---- IMU_SAMPLE ---------------------------------------------------------

TEST(ParseImuSample, Table) {
  // The golden sample is 44 bytes long, as the 43 and 45 byte rows below imply.
  const Frame golden = frameOf(FrameType::IMU_SAMPLE, encodeImuSample({}));
  const auto s = orvex::parseImuSample(golden);
  EXPECT_EQ(s.sensor_id, 1);
  EXPECT_EQ(s.format, 1);
  // 0x87 is binary 1000 0111, so bits 0, 1, 2 and 7 are set, exactly the four that are also
  // decoded into separate booleans.
  EXPECT_EQ(s.flags, 0x87);
  EXPECT_EQ(s.sample_id, 65535u);
  EXPECT_EQ(s.timestamp_us, 42'000'001ull);
  EXPECT_TRUE(s.flag0);
  EXPECT_TRUE(s.flag1);
  EXPECT_TRUE(s.flag2);
  EXPECT_TRUE(s.flag7);
  // Negative readings check that the 32-bit words are taken as signed; read as unsigned, -1000
  // would become 4294966296.
  EXPECT_EQ(s.accel_mg, (std::array<int32_t, 3>{-1000, 0, 999}));
  EXPECT_EQ(s.gyro_mdps, (std::array<int32_t, 3>{30487, -30487, 1}));
  EXPECT_EQ(s.temperature_milli_c, 25483);
  // With every decoded bit set, the golden sample cannot reveal two flags that read the same bit.
  // 0x02 sets bit 1 alone, so the other three booleans must turn false.
  const auto s2 = orvex::parseImuSample(frameOf(FrameType::IMU_SAMPLE, encodeImuSample({.flags = 0x02})));
  EXPECT_FALSE(s2.flag0);
  EXPECT_TRUE(s2.flag1);
  EXPECT_FALSE(s2.flag2);
  EXPECT_FALSE(s2.flag7);

  runParserTable(golden,
                 {
                     {"other type", [](Frame &f) { retype(f, FrameType::LIDAR_IMU_SAMPLE); }, "not an IMU sample"},
                     {"43 bytes", [](Frame &f) { f.payload.pop_back(); }, "not an IMU sample"},
                     {"45 bytes", [](Frame &f) { f.payload.push_back(0); }, "not an IMU sample"},
                 },
                 orvex::parseImuSample);
}

// ---- LIDAR_IMU_SAMPLE ---------------------------------------------------

TEST(ParseLidarImuSample, Table) {
  // The golden sample is 56 bytes long and has only the lowest time flag set. That is why
  // time_synchronized is expected to be true and time_flag1 false.
  const Frame golden = frameOf(FrameType::LIDAR_IMU_SAMPLE, encodeLidarImuSample({}));
  const auto s = orvex::parseLidarImuSample(golden);
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.model, 2);
  EXPECT_EQ(s.sample_byte, 0x11);
  EXPECT_EQ(s.time_word, 0x0122);
  EXPECT_TRUE(s.time_synchronized);
  EXPECT_FALSE(s.time_flag1);
  EXPECT_EQ(s.value_a, 0xA0A0A0A0u);
  EXPECT_EQ(s.value_b, 0xB0B0B0B0u);
  EXPECT_EQ(s.time_a, 0x0102030405060708ull);
  EXPECT_EQ(s.time_b, 0x1112131415161718ull);
  // Each of these floats is a sum of powers of two, for example 100.125 = 100 + 1/8, so it
  // survives encoding unchanged and exact comparison is valid.
  EXPECT_EQ(s.acceleration, (std::array<float, 3>{0.5f, -0.25f, 1.0f}));
  EXPECT_EQ(s.angular_rate, (std::array<float, 3>{-3.5f, 0.0f, 100.125f}));
  // Time flags of 3 set both bits. Bit 1 is accepted only together with bit 0: the table below
  // refuses the value 2, which is bit 1 on its own.
  const auto both = orvex::parseLidarImuSample(
      frameOf(FrameType::LIDAR_IMU_SAMPLE, encodeLidarImuSample({.time_flags = 3})));
  EXPECT_TRUE(both.time_synchronized);
  EXPECT_TRUE(both.time_flag1);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The rows go into a vector because more are appended below. They fix the order of the checks:
  // first type, size, version, declared size and unknown time-flag bits, then the model, then the
  // combination of time flags, and last the floats. For example, flag 0x80 with model 3 reports an
  // unsupported sample, while flags of 2 with model 3 report the model. Accepted models are 1 and
  // 2.
  std::vector<ParserRow> rows = {
      {"model 1, no time flags", [](Frame &f) { put8(f.payload, 4, 1); put8(f.payload, 7, 0); }, ""},
      {"other type", [](Frame &f) { retype(f, FrameType::IMU_SAMPLE); }, "not a supported LiDAR IMU sample"},
      {"55 bytes", [](Frame &f) { f.payload.pop_back(); }, "not a supported LiDAR IMU sample"},
      {"57 bytes", [](Frame &f) { f.payload.push_back(0); }, "not a supported LiDAR IMU sample"},
      {"version 2", [](Frame &f) { put16(f.payload, 0, 2); }, "not a supported LiDAR IMU sample"},
      {"size 48", [](Frame &f) { put16(f.payload, 2, 48); }, "not a supported LiDAR IMU sample"},
      {"time flag bit 2", [](Frame &f) { put8(f.payload, 7, 5); }, "not a supported LiDAR IMU sample"},
      {"unknown flag beats bad model",
       [](Frame &f) { put8(f.payload, 7, 0x80); put8(f.payload, 4, 3); }, "not a supported LiDAR IMU sample"},
      {"model 0", [](Frame &f) { put8(f.payload, 4, 0); }, "invalid LiDAR model in IMU sample"},
      {"model 3", [](Frame &f) { put8(f.payload, 4, 3); }, "invalid LiDAR model in IMU sample"},
      {"bad model beats bad flags",
       [](Frame &f) { put8(f.payload, 4, 3); put8(f.payload, 7, 2); }, "invalid LiDAR model in IMU sample"},
      {"time flags 2", [](Frame &f) { put8(f.payload, 7, 2); }, "invalid LiDAR IMU timestamp flags"},
      {"bad flags beat NaN",
       [nan](Frame &f) { put8(f.payload, 7, 2); putF32(f.payload, 32, nan); }, "invalid LiDAR IMU timestamp flags"},
  };
  // Six floats start at byte 32, so the offsets run 32, 36, 40, 44, 48, 52, and the last float
  // ends at byte 56, the end of the payload. A separate row for each shows that no axis escapes
  // the finiteness check.
  for (size_t axis = 0; axis < 6; ++axis) {
    const size_t off = 32 + 4 * axis;
    // The lambda captures off by value, since it runs after this iteration's variable is gone.
    rows.push_back({"NaN at " + std::to_string(off), [off, nan](Frame &f) { putF32(f.payload, off, nan); },
                    "non-finite LiDAR IMU sample"});
  }
  // Infinity needs rows of its own, because a test that only compares a value with itself catches
  // NaN and lets infinity pass.
  rows.push_back({"+inf", [inf](Frame &f) { putF32(f.payload, 36, inf); }, "non-finite LiDAR IMU sample"});
  rows.push_back({"-inf", [inf](Frame &f) { putF32(f.payload, 52, -inf); }, "non-finite LiDAR IMU sample"});
  rows.push_back({"largest finite and denormal",
                  [](Frame &f) {
                    // Both extremes are finite. The smallest denormal is not a normal number, so a
                    // check built on std::isnormal in place of std::isfinite would wrongly refuse
                    // it.
                    putF32(f.payload, 32, std::numeric_limits<float>::max());
                    putF32(f.payload, 48, std::numeric_limits<float>::denorm_min());
                  },
                  ""});
  runParserTable(golden, rows, orvex::parseLidarImuSample);
}

// ---- LIDAR_POINTS -------------------------------------------------------

std::vector<LivoxPointWire> livoxPoints() {
  return {{.x = -1, .y = 2, .z = 3, .reflectivity = 200, .tag = 0x30, .line = 0, .flag = 0},
          {.x = 100000, .y = -200000, .z = 0, .reflectivity = 1, .tag = 2, .line = 3, .flag = 1},
          {.x = 7, .y = 8, .z = 9, .reflectivity = 0, .tag = 0, .line = 0, .flag = 1}};
}

// These 24-byte records sit on the limits of what is accepted: channels 0 and 31, and kinds 1 and
// 3. The table refuses channel 32 and kinds 0 and 4.
std::vector<Xt32PointWire> xt32Points() {
  return {{.x = 10, .y = -20, .z = 30, .reflectivity = 77, .byte13 = 0, .channel = 31, .word16 = 0xAABBCCDD,
           .kind = 3, .byte21 = 0x44},
          {.x = 0, .y = 0, .z = -1, .reflectivity = 0, .byte13 = 0, .channel = 0, .word16 = 1, .kind = 1,
           .byte21 = 0}};
}

// Covers the two Livox forms, version 2 with a 48-byte header and version 1 with a 40-byte one.
// Version and header size must match as a pair, so the table also crosses them.
TEST(ParseLidarPointBatch, LivoxTable) {
  // The payload is 48 + 3 * 16 = 96 bytes, a total that the count and size rows below depend on.
  const Frame golden = frameOf(FrameType::LIDAR_POINTS, encodeLivoxPoints({}, livoxPoints()));
  const auto b = orvex::parseLidarPointBatch(golden);
  EXPECT_EQ(b.version, 2);
  EXPECT_EQ(b.model, 1);
  EXPECT_EQ(b.header_byte5, 0x15);
  EXPECT_EQ(b.header_byte6, 0x16);
  EXPECT_EQ(b.timestamp_flags, 1);
  EXPECT_TRUE(b.time_synchronized);
  EXPECT_FALSE(b.time_flag1);
  EXPECT_EQ(b.header_word8, 0x08080808u);
  EXPECT_EQ(b.batch_sequence, 7u);
  EXPECT_EQ(b.header_time, 0x2424242424242424ull);
  EXPECT_EQ(b.timestamp, 0x4040404040404040ull);
  EXPECT_EQ(b.header_half32, 0x3232);
  ASSERT_EQ(b.points.size(), 3u);
  EXPECT_EQ(b.points[0].x, -1);
  EXPECT_EQ(b.points[0].reflectivity, 200);
  EXPECT_EQ(b.points[0].tag, 0x30);
  EXPECT_EQ(b.points[1].x, 100000);
  EXPECT_EQ(b.points[1].y, -200000);
  EXPECT_EQ(b.points[1].livox_line, 3);
  EXPECT_TRUE(b.points[1].livox_flag);
  EXPECT_EQ(b.points[1].channel, 0) << "XT32 fields stay 0 for Livox points";
  EXPECT_EQ(b.points[1].xt32_kind, 0);
  EXPECT_EQ(b.points[2].z, 9);

  // Version 1: 40-byte header; bytes 34 and 40.. belong to the points.
  LidarPointsHeaderWire v1{.version = 1, .model = 2, .timestamp_flags = 3, .timestamp = 0};
  // The header asks for timestamp flags of 3, but the version 1 result below reports 0.
  auto p1 = encodeLivoxPoints(v1, livoxPoints());
  EXPECT_EQ(p1.size(), 40u + 3 * 16);
  put8(p1, 34, 0xEE);  // ignored in version 1
  const auto b1 = orvex::parseLidarPointBatch(frameOf(FrameType::LIDAR_POINTS, p1));
  EXPECT_EQ(b1.version, 1);
  EXPECT_EQ(b1.model, 2);
  EXPECT_EQ(b1.timestamp_flags, 0);
  // A timestamp of 0 is fine here because the batch does not claim to be synchronized. In a
  // version 2 batch whose synchronized flag is set, the same value is refused.
  EXPECT_EQ(b1.timestamp, 0u);
  EXPECT_FALSE(b1.time_synchronized);
  EXPECT_EQ(b1.points.size(), 3u);
  // This confirms that the points are read from byte 40. Starting at byte 48 would land in the
  // middle of the first record and give another x.
  EXPECT_EQ(b1.points[0].x, -1);

  // Point i starts at 48 + 16 * i, with its line at +14 and its flag at +15. The flag of the last
  // point is at 48 + 32 + 15 = 95, the final byte of the payload.
  const size_t pt = 48;  // first point in the golden batch
  // The double-fault rows fix the order: form, timestamp flags, dimensions, model, points.
  // Dimensions must match exactly, so header plus count times record size has to equal the
  // payload: a count of 4 needs 112 bytes and a count of 2 needs 80, while 96 are present. The
  // last row breaks only the third point, which shows that checking does not stop after the first.
  runParserTable(
      golden,
      {
          {"no points", [](Frame &f) { f.payload = encodeLivoxPoints({}, {}); }, ""},
          {"flags 0 and timestamp 0",
           [](Frame &f) { f.payload = encodeLivoxPoints({.timestamp_flags = 0, .timestamp = 0}, livoxPoints()); }, ""},
          {"flags 3", [](Frame &f) { put8(f.payload, 34, 3); }, ""},
          {"other type", [](Frame &f) { retype(f, FrameType::LIDAR_IMU_SAMPLE); }, "not a supported LiDAR point batch"},
          {"39 bytes", [](Frame &f) { f.payload.resize(39); }, "not a supported LiDAR point batch"},
          {"version 1 with header 48", [](Frame &f) { put16(f.payload, 0, 1); }, "not a supported LiDAR point batch"},
          {"version 2 with header 40", [](Frame &f) { put16(f.payload, 2, 40); }, "not a supported LiDAR point batch"},
          {"version 4", [](Frame &f) { put16(f.payload, 0, 4); }, "not a supported LiDAR point batch"},
          {"shorter than the header", [](Frame &f) { f.payload.resize(44); }, "not a supported LiDAR point batch"},
          {"point format 2", [](Frame &f) { put8(f.payload, 7, 2); }, "not a supported LiDAR point batch"},
          {"form beats flags",
           [](Frame &f) { put8(f.payload, 7, 0); put8(f.payload, 34, 2); }, "not a supported LiDAR point batch"},
          {"timestamp flags 2", [](Frame &f) { put8(f.payload, 34, 2); }, "invalid LiDAR point timestamp flags"},
          {"timestamp flags 4", [](Frame &f) { put8(f.payload, 34, 4); }, "invalid LiDAR point timestamp flags"},
          {"synchronized with timestamp 0", [](Frame &f) { put64(f.payload, 40, 0); },
           "synchronized LiDAR point timestamp is zero"},
          {"flags beat dimensions",
           [](Frame &f) { put8(f.payload, 34, 2); put32(f.payload, 20, 24); }, "invalid LiDAR point timestamp flags"},
          {"record size 24", [](Frame &f) { put32(f.payload, 20, 24); }, "invalid LiDAR point-batch dimensions"},
          {"count one too many", [](Frame &f) { put32(f.payload, 16, 4); }, "invalid LiDAR point-batch dimensions"},
          {"count one too few", [](Frame &f) { put32(f.payload, 16, 2); }, "invalid LiDAR point-batch dimensions"},
          {"trailing byte", [](Frame &f) { f.payload.push_back(0); }, "invalid LiDAR point-batch dimensions"},
          {"count beyond 8 MiB", [](Frame &f) { put32(f.payload, 16, 0xFFFFFFFFu); },
           "invalid LiDAR point-batch dimensions"},
          {"dimensions beat model",
           [](Frame &f) { put32(f.payload, 16, 9); put8(f.payload, 4, 3); }, "invalid LiDAR point-batch dimensions"},
          {"model 3 in Livox form", [](Frame &f) { put8(f.payload, 4, 3); }, "invalid LiDAR model in point batch"},
          {"model 0", [](Frame &f) { put8(f.payload, 4, 0); }, "invalid LiDAR model in point batch"},
          {"model beats points",
           [pt](Frame &f) { put8(f.payload, 4, 0); put8(f.payload, pt + 14, 4); }, "invalid LiDAR model in point batch"},
          {"line 4", [pt](Frame &f) { put8(f.payload, pt + 14, 4); put8(f.payload, pt + 15, 1); },
           "invalid Livox line metadata"},
          {"flag byte 2", [pt](Frame &f) { put8(f.payload, pt + 15, 2); }, "invalid Livox line metadata"},
          {"line 2 without flag", [pt](Frame &f) { put8(f.payload, pt + 16 + 14, 2); put8(f.payload, pt + 16 + 15, 0); },
           "invalid Livox line metadata"},
          {"bad last point", [pt](Frame &f) { put8(f.payload, pt + 32 + 15, 7); }, "invalid Livox line metadata"},
      },
      orvex::parseLidarPointBatch);
}

// The version 3 form carries larger records with their own rules, yet goes through the same
// parser. Its checks share their messages with the Livox form up to the model, and only the point
// errors have a text of their own.
TEST(ParseLidarPointBatch, Xt32Table) {
  const Frame golden = frameOf(FrameType::LIDAR_POINTS, encodeXt32Points(xt32Header(), xt32Points()));
  // 48 + 2 * 24 is 96 bytes, the same total as the Livox batch, so payload size alone cannot tell
  // the two forms apart.
  EXPECT_EQ(golden.payload.size(), 48u + 2 * 24);
  const auto b = orvex::parseLidarPointBatch(golden);
  EXPECT_EQ(b.version, 3);
  EXPECT_EQ(b.model, 3);
  EXPECT_EQ(b.header_byte5, 0);
  EXPECT_EQ(b.header_byte6, 3);
  EXPECT_EQ(b.header_half32, 0);
  EXPECT_EQ(b.timestamp, 0x4040404040404040ull);
  ASSERT_EQ(b.points.size(), 2u);
  EXPECT_EQ(b.points[0].x, 10);
  EXPECT_EQ(b.points[0].y, -20);
  EXPECT_EQ(b.points[0].z, 30);
  EXPECT_EQ(b.points[0].reflectivity, 77);
  EXPECT_EQ(b.points[0].channel, 31);
  EXPECT_EQ(b.points[0].xt32_word, 0xAABBCCDDu);
  EXPECT_EQ(b.points[0].xt32_kind, 3);
  EXPECT_EQ(b.points[0].xt32_byte21, 0x44);
  // The reverse of the Livox case: fields that this record type does not carry must come out as 0
  // and not keep bytes taken from other fields.
  EXPECT_EQ(b.points[0].livox_line, 0);
  EXPECT_FALSE(b.points[0].livox_flag);
  EXPECT_EQ(b.points[1].z, -1);

  // Records are 24 bytes long. Channel is a 16-bit value at +14, kind a byte at +20, and the 16
  // bits at +22 must be 0. The kind of the second point is therefore at 48 + 24 + 20 = 92.
  const size_t pt = 48;
  // The two large counts reach the same message by different routes. 349523 points need 48 +
  // 8388552 = 8388600 bytes, which is within the limit, so that row fails because only 96 bytes
  // are present. One more point needs 8388624 and exceeds the limit itself.
  runParserTable(
      golden,
      {
          {"point format 1", [](Frame &f) { put8(f.payload, 7, 1); }, "not a supported LiDAR point batch"},
          {"header 40", [](Frame &f) { put16(f.payload, 2, 40); }, "not a supported LiDAR point batch"},
          {"timestamp flags 2", [](Frame &f) { put8(f.payload, 34, 2); }, "invalid LiDAR point timestamp flags"},
          {"synchronized with timestamp 0", [](Frame &f) { put64(f.payload, 40, 0); },
           "synchronized LiDAR point timestamp is zero"},
          {"record size 16", [](Frame &f) { put32(f.payload, 20, 16); }, "invalid LiDAR point-batch dimensions"},
          // (8388608 - 48) / 24 = 349523 points fit; one more is refused before
          // any allocation, whatever the payload holds.
          {"count beyond 8 MiB", [](Frame &f) { put32(f.payload, 16, 349524); }, "invalid LiDAR point-batch dimensions"},
          {"largest count, short payload", [](Frame &f) { put32(f.payload, 16, 349523); },
           "invalid LiDAR point-batch dimensions"},
          {"model 1 in XT32 form", [](Frame &f) { put8(f.payload, 4, 1); }, "invalid LiDAR model in point batch"},
          {"word at 32 non-zero", [](Frame &f) { put16(f.payload, 32, 1); }, "invalid LiDAR model in point batch"},
          {"channel 32", [pt](Frame &f) { put16(f.payload, pt + 14, 32); }, "invalid XT32 point metadata"},
          {"kind 0", [pt](Frame &f) { put8(f.payload, pt + 20, 0); }, "invalid XT32 point metadata"},
          {"kind 4", [pt](Frame &f) { put8(f.payload, pt + 24 + 20, 4); }, "invalid XT32 point metadata"},
          {"reserved 22", [pt](Frame &f) { put16(f.payload, pt + 22, 1); }, "invalid XT32 point metadata"},
      },
      orvex::parseLidarPointBatch);
}

// ---- ROVER_RTCM ---------------------------------------------------------

TEST(ParseRoverRtcmChunkView, Table) {
  // The header is 24 bytes and the default chunk carries four data bytes, so the golden payload
  // has 28 bytes.
  const Frame golden = frameOf(FrameType::ROVER_RTCM, encodeRoverRtcm({}));
  const auto v = orvex::parseRoverRtcmChunkView(golden);
  EXPECT_EQ(v.version, 1);
  EXPECT_EQ(v.chunk_sequence, 12u);
  EXPECT_EQ(v.overflow, 1u);
  EXPECT_EQ(v.overflow_count, 3u);
  EXPECT_EQ(v.size, 4u);
  // Like the video view, this one points into the frame's own payload and is valid only as long as
  // that payload is left in place.
  EXPECT_EQ(v.data, golden.payload.data() + 24);
  EXPECT_EQ(v.data[0], 0xD3);

  // Type, minimum size, version, header size and an overflow value other than 0 or 1 are refused
  // as unsupported. After that the length must be non-zero and equal to the bytes behind the
  // header, so both 5 declared with 4 present and an extra byte are size errors. The wrap row
  // guards the sum: 24 + 0xFFFFFFFF is 23 in 32 bits.
  runParserTable(golden,
                 {
                     {"4096 bytes", [](Frame &f) { f.payload = encodeRoverRtcm({.data = Bytes(4096, 0x5A)}); }, ""},
                     {"other type", [](Frame &f) { retype(f, FrameType::ROVER_RTCM_STATUS); },
                      "not a supported rover RTCM event"},
                     {"23 bytes", [](Frame &f) { f.payload.resize(23); }, "not a supported rover RTCM event"},
                     {"version 2", [](Frame &f) { put16(f.payload, 0, 2); }, "not a supported rover RTCM event"},
                     {"header 16", [](Frame &f) { put16(f.payload, 2, 16); }, "not a supported rover RTCM event"},
                     {"overflow 2", [](Frame &f) { put32(f.payload, 8, 2); }, "not a supported rover RTCM event"},
                     {"empty", [](Frame &f) { f.payload = encodeRoverRtcm({.data = {}}); },
                      "invalid rover RTCM event size"},
                     {"length beyond payload", [](Frame &f) { put32(f.payload, 12, 5); }, "invalid rover RTCM event size"},
                     {"trailing byte", [](Frame &f) { f.payload.push_back(1); }, "invalid rover RTCM event size"},
                     {"length that would wrap", [](Frame &f) { put32(f.payload, 12, 0xFFFFFFFFu); },
                      "invalid rover RTCM event size"},
                 },
                 orvex::parseRoverRtcmChunkView);
}

}  // namespace
