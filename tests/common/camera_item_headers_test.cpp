// The camera item and carrier headers (VYMT, OVC3, OVC4, OTN1, OVG1, OVZ1,
// OVJ1) against
// golden bytes written by hand from each record's table: offsets, widths,
// little-endian, magic and fixed values. Field values are distinct byte
// patterns so a field at the wrong offset or of the wrong width shows. The
// CRC words of a golden row are the CRC-32 of the row with the word zeroed
// (the CRC itself is checked against its reference value in crc_test).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/records/otn1_header.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "orvex/records/ovj1_header.hpp"
#include "orvex/records/ovz1_header.hpp"
#include "orvex/records/raw_chunk_header.hpp"
#include "orvex/records/vymt_trailer.hpp"
#include "common/golden_rows.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace rec = orvex::records;


// Puts the CRC-32 of `row[0..covered)` (with the word at `at` zero) at `at`.
void seal(Bytes &row, size_t at, size_t covered) {
  std::memset(&row[at], 0, 4);
  const uint32_t c = orvex::crc32(row.data(), covered);
  row[at] = static_cast<uint8_t>(c);
  row[at + 1] = static_cast<uint8_t>(c >> 8);
  row[at + 2] = static_cast<uint8_t>(c >> 16);
  row[at + 3] = static_cast<uint8_t>(c >> 24);
}

// Callers decode the row back and compare with the record and its CRC.
template <class R>
void check(const R &r, const Bytes &golden) {
  orvex::test::golden::expect_encodes_to(r, golden);
}

TEST(CameraItemHeaders, VymtTrailerGoldenRow) {
  rec::VymtTrailer r;
  r.frame_counter = 0x0B0A0908u;
  r.trigger_time_ns = 0x2322212023222120ull;
  r.exposure_us = {0x27262524u, 0x2B2A2928u, 0x2F2E2D2Cu, 0x33323130u};
  r.analog_gain_x1024 = {0x37363534u, 0x3B3A3938u, 0x3F3E3D3Cu, 0x43424140u};
  r.digital_gain_x1024 = {0x47464544u, 0x4B4A4948u, 0x4F4E4D4Cu, 0x53525150u};
  Bytes g = {'V',  'Y',  'M',  'T',  0x02, 0x00, 0x58, 0x00,  // magic, version 2, 88 bytes
             0x08, 0x09, 0x0A, 0x0B,                          // carrier frame counter
             0x00, 0x0F, 0x00, 0x00,                          // 3840 bytes wide
             0x00, 0x04, 0x00, 0x00,                          // 1024 high
             0x04, 0x00, 0x00, 0x00,                          // 4 cameras
             0x00, 0x0A, 0x00, 0x00,                          // 2560 metadata bytes
             0x20, 0x21, 0x22, 0x23, 0x20, 0x21, 0x22, 0x23,  // trigger time
             // clang-format off
             0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B,  // exposure 0..3
             0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33,
             0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B,  // analog gain 0..3
             0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43,
             0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B,  // digital gain 0..3
             0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53,
             0, 0, 0, 0};  // CRC
  // clang-format on
  ASSERT_EQ(g.size(), 88u);
  seal(g, 84, 88);
  check(r, g);
  rec::VymtTrailer back;
  rec::decode(g.data(), g.size(), &back);
  r.crc = orvex::le::load32(&g[84]);
  EXPECT_TRUE(back == r);
  EXPECT_EQ(rec::vymt_trailer_crc(g.data()), r.crc);
}

rec::RawChunkHeader chunk_fields() {
  rec::RawChunkHeader r;
  r.sequence = 0x0B0A0908u;
  r.source = 0x0F0E0D0Cu;
  r.offset = 0x13121110u;
  r.bytes = 0x17161514u;
  r.total = 0x1B1A1918u;
  r.width = 0x1D1C;
  r.height = 0x1F1E;
  r.camera = 0x20;
  r.kind = 0x21;
  r.source_bits = 0x22;
  r.stored_bits = 0x23;
  r.bayer = 0x24;
  r.timing = 0x25;
  r.flags = 0x2726;
  r.trigger_value = 0x2F2E2D2C2B2A2928ull;
  r.exposure_us = 0x33323130u;
  r.analog_gain_x1024 = 0x37363534u;
  r.chunk_crc = 0x3B3A3938u;
  return r;
}

const Bytes kChunkCommon = {0x08, 0x09, 0x0A, 0x0B,  // sequence
                            0x0C, 0x0D, 0x0E, 0x0F,  // source
                            0x10, 0x11, 0x12, 0x13,  // offset
                            0x14, 0x15, 0x16, 0x17,  // bytes
                            0x18, 0x19, 0x1A, 0x1B,  // total
                            0x1C, 0x1D, 0x1E, 0x1F,  // width, height
                            0x20, 0x21, 0x22, 0x23,  // camera, kind, source bits, stored bits
                            0x24, 0x25, 0x26, 0x27,  // bayer, timing, flags
                            0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // trigger value
                            0x30, 0x31, 0x32, 0x33,                          // exposure
                            0x34, 0x35, 0x36, 0x37,                          // gain
                            0x38, 0x39, 0x3A, 0x3B};                         // chunk CRC

TEST(CameraItemHeaders, Ovc3GoldenRow) {
  rec::RawChunkHeader r = chunk_fields();
  Bytes g = {'O', 'V', 'C', '3', 0x03, 0x00, 0x40, 0x00};
  g.insert(g.end(), kChunkCommon.begin(), kChunkCommon.end());
  g.insert(g.end(), {0, 0, 0, 0});  // header CRC
  ASSERT_EQ(g.size(), 64u);
  seal(g, 60, 64);
  check(r, g);
  rec::RawChunkHeader back;
  rec::decode(g.data(), g.size(), &back);
  r.header_crc = orvex::le::load32(&g[60]);
  EXPECT_TRUE(back == r);
}

TEST(CameraItemHeaders, Ovc4GoldenRow) {
  rec::RawChunkHeader r = chunk_fields();
  r.magic = {'O', 'V', 'C', '4'};
  r.version = 4;
  r.header_bytes = 80;
  r.trigger_tag = 0x43424140u;
  Bytes g = {'O', 'V', 'C', '4', 0x04, 0x00, 0x50, 0x00};
  g.insert(g.end(), kChunkCommon.begin(), kChunkCommon.end());
  g.insert(g.end(), {0,    0,    0,    0,                 // word 60 zero
                     0x40, 0x41, 0x42, 0x43,              // trigger tag
                     0,    0,    0,    0,    0, 0, 0, 0,  // reserved
                     0,    0,    0,    0});               // header CRC
  ASSERT_EQ(g.size(), 80u);
  seal(g, 76, 80);
  check(r, g);
  rec::RawChunkHeader back;
  rec::decode(g.data(), g.size(), &back);
  r.header_crc = orvex::le::load32(&g[76]);
  EXPECT_TRUE(back == r);
  EXPECT_EQ(rec::raw_chunk_header_crc(g.data(), 80), r.header_crc);
}

TEST(CameraItemHeaders, Otn1GoldenRow) {
  rec::Otn1Header r;
  r.bayer = 0x03;
  r.thumbnail_crc = 0x17161514u;
  r.source = 0x1B1A1918u;
  r.exposure_us = 0x1F1E1D1Cu;
  r.analog_gain_x1024 = 0x23222120u;
  r.camera = 0x01;
  r.timing = 0x04;
  r.original_present = 1;
  r.trigger_value = 0x2F2E2D2C2B2A2928ull;
  r.original_bytes = 0x33323130u;
  r.original_crc = 0x37363534u;
  Bytes g = {
      'O',  'T',  'N',  '1',  0x01, 0x40, 0x08, 0x03,  // magic, version 1, 64 bytes, 8 bits, bayer
      0x80, 0x02, 0x00, 0x00,                          // width 640
      0x80, 0x01, 0x00, 0x00,                          // height 384
      0x00, 0xC0, 0x03, 0x00,                          // 0x3C000 thumbnail bytes
      0x14, 0x15, 0x16, 0x17,                          // thumbnail CRC
      0x18, 0x19, 0x1A, 0x1B,                          // source
      0x1C, 0x1D, 0x1E, 0x1F,                          // exposure
      0x20, 0x21, 0x22, 0x23,                          // gain
      0x02, 0x01, 0x04, 0x01,  // kind 2, camera, association, original present
      0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // trigger value
      0x30, 0x31, 0x32, 0x33,                          // original RAW bytes
      0x34, 0x35, 0x36, 0x37,                          // original RAW CRC
      0,    0,    0,    0,                             // reserved
      0,    0,    0,    0};                            // header CRC
  ASSERT_EQ(g.size(), 64u);
  seal(g, 60, 60);
  check(r, g);
  rec::Otn1Header back;
  rec::decode(g.data(), g.size(), &back);
  r.header_crc = orvex::le::load32(&g[60]);
  EXPECT_TRUE(back == r);
}

rec::Ovg1Header ovg1_fields() {
  rec::Ovg1Header r;
  r.bayer = 0x02;
  r.raw_crc = 0x17161514u;
  r.source = 0x1B1A1918u;
  r.exposure_us = 0x1F1E1D1Cu;
  r.analog_gain_x1024 = 0x23222120u;
  r.camera = 0x03;
  r.timing = 0x04;
  r.trigger_value = 0x2F2E2D2C2B2A2928ull;
  r.payload_crc = 0x33323130u;
  r.payload_bytes = 0x3B3A3938u;
  return r;
}

const Bytes kOvg1Common = {0x0C, 0x02,              // 12 bits, bayer
                           0x00, 0x14, 0x00, 0x00,  // width 5120
                           0x00, 0x0C, 0x00, 0x00,  // height 3072
                           0x00, 0x00, 0x68, 0x01,  // 0x1680000 raw bytes
                           0x14, 0x15, 0x16, 0x17,  // raw CRC
                           0x18, 0x19, 0x1A, 0x1B,  // source
                           0x1C, 0x1D, 0x1E, 0x1F,  // exposure
                           0x20, 0x21, 0x22, 0x23,  // gain
                           0x02, 0x03, 0x04, 0x00,  // kind 2, camera, association, reserved
                           0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // trigger value
                           0x30, 0x31, 0x32, 0x33,                          // payload CRC
                           0x00, 0x01, 0x00, 0x00,                          // 256 block samples
                           0x38, 0x39, 0x3A, 0x3B,                          // payload bytes
                           0x00, 0x00, 0x00, 0x00};                         // reserved

TEST(CameraItemHeaders, Ovg1GoldenRows) {
  rec::Ovg1Header r = ovg1_fields();
  Bytes g1 = {'O', 'V', 'G', '1', 0x01, 0x40};
  g1.insert(g1.end(), kOvg1Common.begin(), kOvg1Common.end());
  ASSERT_EQ(g1.size(), 64u);
  check(r, g1);
  rec::Ovg1Header back;
  rec::decode(g1.data(), g1.size(), &back);
  EXPECT_TRUE(back == r);

  r.version = 2;
  r.header_bytes = 80;
  r.trigger_tag = 0x43424140u;
  Bytes g2 = {'O', 'V', 'G', '1', 0x02, 0x50};
  g2.insert(g2.end(), kOvg1Common.begin(), kOvg1Common.end());
  g2.insert(g2.end(), {0x40, 0x41, 0x42, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(g2.size(), 80u);
  seal(g2, 76, 76);
  check(r, g2);
  rec::Ovg1Header back2;
  rec::decode(g2.data(), g2.size(), &back2);
  r.header_crc = orvex::le::load32(&g2[76]);
  EXPECT_TRUE(back2 == r);
}

TEST(CameraItemHeaders, Ovz1GoldenRows) {
  rec::Ovz1Header r;
  r.bayer = 0x01;
  r.raw_crc = 0x17161514u;
  r.source = 0x1B1A1918u;
  r.exposure_us = 0x1F1E1D1Cu;
  r.analog_gain_x1024 = 0x23222120u;
  r.camera = 0x02;
  r.timing = 0x04;
  r.trigger_value = 0x2F2E2D2C2B2A2928ull;
  const Bytes common = {0x0C, 0x01,              // 12 bits, bayer
                        0x00, 0x14, 0x00, 0x00,  // width 5120
                        0x00, 0x0C, 0x00, 0x00,  // height 3072
                        0x00, 0x00, 0x68, 0x01,  // 0x1680000 raw bytes
                        0x14, 0x15, 0x16, 0x17,  // raw CRC (of the packed bytes)
                        0x18, 0x19, 0x1A, 0x1B,  // source
                        0x1C, 0x1D, 0x1E, 0x1F,  // exposure
                        0x20, 0x21, 0x22, 0x23,  // gain
                        0x02, 0x02, 0x04, 0x00,  // kind 2, camera, association, reserved
                        0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};  // trigger value
  Bytes g1 = {'O', 'V', 'Z', '1', 0x01, 0x30};
  g1.insert(g1.end(), common.begin(), common.end());
  ASSERT_EQ(g1.size(), 48u);
  check(r, g1);
  rec::Ovz1Header back;
  rec::decode(g1.data(), g1.size(), &back);
  EXPECT_TRUE(back == r);

  r.version = 2;
  r.header_bytes = 64;
  r.trigger_tag = 0x33323130u;
  Bytes g2 = {'O', 'V', 'Z', '1', 0x02, 0x40};
  g2.insert(g2.end(), common.begin(), common.end());
  g2.insert(g2.end(), {0x30, 0x31, 0x32, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(g2.size(), 64u);
  seal(g2, 60, 60);
  check(r, g2);
  rec::Ovz1Header back2;
  rec::decode(g2.data(), g2.size(), &back2);
  r.header_crc = orvex::le::load32(&g2[60]);
  EXPECT_TRUE(back2 == r);
}

TEST(CameraItemHeaders, Ovj1GoldenRow) {
  rec::Ovj1Header r;
  r.source = 0x13121110u;
  r.exposure_us = 0x17161514u;
  r.analog_gain_x1024 = 0x1B1A1918u;
  r.camera = 0x03;
  r.trigger_value = 0x2726252423222120ull;
  r.jpeg_crc = 0x2B2A2928u;
  r.jpeg_bytes = 0x2F2E2D2Cu;
  Bytes g = {'O',  'V',  'J',  '1',  0x01, 0x40, 0x00, 0x00,  // magic, version 1, 64, reserved
             0x00, 0x05, 0x00, 0x00,                          // width 1280
             0x00, 0x04, 0x00, 0x00,                          // height 1024
             0x10, 0x11, 0x12, 0x13,                          // source
             0x14, 0x15, 0x16, 0x17,                          // exposure
             0x18, 0x19, 0x1A, 0x1B,                          // gain
             0x03, 0x01, 0x01, 0x00,  // camera, kind 1, association 1, reserved
             0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,  // trigger value
             0x28, 0x29, 0x2A, 0x2B,                          // JPEG CRC
             0x2C, 0x2D, 0x2E, 0x2F,                          // JPEG bytes
             0,    0,    0,    0};                            // header CRC of 0..47
  g.resize(64, 0);                                            // reserved
  seal(g, 48, 48);
  check(r, g);
  rec::Ovj1Header back;
  rec::decode(g.data(), g.size(), &back);
  r.header_crc = orvex::le::load32(&g[48]);
  EXPECT_TRUE(back == r);
}

}  // namespace
