// VIDEO_META and the VIDEO_CHUNK header against golden bytes written from
// their tables, and the carrier metadata fields that VIDEO_META copies.
#include "orvex/records/video_frames.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "orvex/records/vymt_trailer.hpp"

namespace {

using orvex::records::VideoChunkHeader;
using orvex::records::VideoMetaRecord;

// Encoder and decoder are each held against the same hand-written bytes, not against each other,
// so a mistake they share cannot cancel out.
TEST(VideoMetaRecord, GoldenBytes) {
  VideoMetaRecord r;
  r.metadata_valid = 1;
  r.camera_count = 4;
  // Four different byte values make a wrong byte order visible: the low byte 0x04 has to come out
  // first.
  r.frame_id = 0x01020304;
  r.carrier_frame = 0x11121314;
  r.carrier_width = 3840;
  r.carrier_height = 1024;
  r.metadata_bytes = 2560;
  r.trigger_time_ns = 0x2122232425262728ull;
  // Each camera gets its own value, so swapped cameras show up. 5000 is 0x1388 and is stored as 88
  // 13 00 00.
  r.exposure_us = {5000, 5100, 5200, 5300};
  r.analog_gain = {1024, 1088, 1152, 1216};
  r.digital_gain = {1024, 1025, 1026, 1027};
  r.metadata_crc32 = 0xDEADBEEF;
  // The layout has no gaps: 24 bytes of leading fields, the 8-byte trigger time at offset 24,
  // three arrays of 16 bytes from offset 32, and the CRC at offset 80, which makes 84.
  const std::array<uint8_t, 84> golden = {
      0x01, 0x04, 0x00, 0x00,                          // valid, cameras, 0
      0x04, 0x03, 0x02, 0x01,                          // frame-set id
      0x14, 0x13, 0x12, 0x11,                          // carrier frame
      0x00, 0x0F, 0x00, 0x00,                          // 3840
      0x00, 0x04, 0x00, 0x00,                          // 1024
      0x00, 0x0A, 0x00, 0x00,                          // 2560
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // trigger ns
      0x88, 0x13, 0x00, 0x00, 0xEC, 0x13, 0x00, 0x00,  // 5000, 5100
      0x50, 0x14, 0x00, 0x00, 0xB4, 0x14, 0x00, 0x00,  // 5200, 5300
      0x00, 0x04, 0x00, 0x00, 0x40, 0x04, 0x00, 0x00,  // 1024, 1088
      0x80, 0x04, 0x00, 0x00, 0xC0, 0x04, 0x00, 0x00,  // 1152, 1216
      0x00, 0x04, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00,  // 1024, 1025
      0x02, 0x04, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00,  // 1026, 1027
      0xEF, 0xBE, 0xAD, 0xDE,                          // carrier CRC
  };
  // Left uninitialised, so the encoder itself has to write the two zero bytes after the camera
  // count. The loop below reads 84 bytes, so kSize must not be smaller.
  uint8_t out[VideoMetaRecord::kSize];
  encode(r, out);
  for (size_t i = 0; i < golden.size(); i++) EXPECT_EQ(out[i], golden[i]) << "byte " << i;
  VideoMetaRecord back;
  // Decodes the golden bytes rather than out, so an encoder mistake cannot leak into this half.
  decode(golden.data(), golden.size(), &back);
  EXPECT_EQ(back, r);
}

TEST(VideoChunkHeader, GoldenBytes) {
  VideoChunkHeader h;
  h.camera = 3;
  h.kind = 4;
  // The two flags combine to 1 | 4 = 5. kFirst stands next to a nonzero offset, so encode has to
  // write the fields as given, without checking them against one another.
  h.flags = VideoChunkHeader::kFirst | VideoChunkHeader::kProfile;
  h.width = 5120;
  h.height = 3072;
  h.frame_id = 0x0A0B0C0D;
  // 700000 is 0x000AAE60, hence 60 AE 0A 00 in the golden row.
  h.total_size = 700000;
  h.offset = 245660;
  h.length = 245660;
  h.capture_us = 0x0102030405060708ull;
  // Seven groups of four bytes put the 64-bit capture time at offset 28, and its 8 bytes end the
  // header at 36.
  const std::array<uint8_t, 36> golden = {
      0x03, 0x04, 0x05, 0x00,                          // camera, kind, flags 1|4
      0x00, 0x14, 0x00, 0x00,                          // 5120
      0x00, 0x0C, 0x00, 0x00,                          // 3072
      0x0D, 0x0C, 0x0B, 0x0A,                          // frame id
      0x60, 0xAE, 0x0A, 0x00,                          // 700000
      0x9C, 0xBF, 0x03, 0x00,                          // offset 245660
      0x9C, 0xBF, 0x03, 0x00,                          // length 245660
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // capture µs
  };
  uint8_t out[VideoChunkHeader::kSize];
  encode(h, out);
  for (size_t i = 0; i < golden.size(); i++) EXPECT_EQ(out[i], golden[i]) << "byte " << i;
  VideoChunkHeader back;
  decode(golden.data(), golden.size(), &back);
  EXPECT_EQ(back, h);
}

// The carrier bytes come from the trailer's own encoder, so this test fails if that encoder and
// the copying function disagree about where a field lies.
TEST(VideoMetaRecord, CopiesTheCarrierFieldsFromTheirHeaderOffsets) {
  orvex::records::VymtTrailer t;
  t.frame_counter = 77;
  t.trigger_time_ns = 123456789000ull;
  t.exposure_us = {1, 2, 3, 4};
  t.analog_gain_x1024 = {5, 6, 7, 8};
  t.digital_gain_x1024 = {9, 10, 11, 12};
  uint8_t carrier[88];
  encode(t, carrier);
  // The frame-set id 9 is passed in by the caller, while the carrier frame 77 is read from the
  // bytes; different numbers keep the two from being mixed up.
  const VideoMetaRecord m = orvex::records::video_meta_from_carrier(carrier, true, 4, 9);
  EXPECT_EQ(m.metadata_valid, 1);
  EXPECT_EQ(m.camera_count, 4);
  EXPECT_EQ(m.frame_id, 9u);
  EXPECT_EQ(m.carrier_frame, 77u);
  EXPECT_EQ(m.carrier_width, 3840u);
  EXPECT_EQ(m.carrier_height, 1024u);
  EXPECT_EQ(m.metadata_bytes, 2560u);
  EXPECT_EQ(m.trigger_time_ns, 123456789000ull);
  // The values 1 to 12 are used once each across the three arrays, so a swapped array or camera
  // fails.
  EXPECT_EQ(m.exposure_us, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(m.analog_gain, (std::array<uint32_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(m.digital_gain, (std::array<uint32_t, 4>{9, 10, 11, 12}));
  // Expected value computed from the same carrier bytes, so it follows the trailer's contents
  // without a literal to update.
  EXPECT_EQ(m.metadata_crc32, orvex::records::vymt_trailer_crc(carrier));
}

}  // namespace
