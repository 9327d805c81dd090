// Firmware-transfer frames: layout, escaping, reply check, sequence wrap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_ota_codec.h"

namespace {

// Checks the firmware-transfer frame codec without a link or a board: frames are built into local
// buffers and compared with fixed offsets, a CRC computed separately and expected error codes.
// Escaped output goes back through a small decoder kept here, which also asserts that no
// delimiter, line feed or carriage return stands bare where a byte is read between the two tildes.
// Reply parsing gets frames from the same builder, which are then damaged, cut short or given
// another opcode.
std::vector<uint8_t> unescape(const uint8_t *wire, size_t len) {
  std::vector<uint8_t> out;
  EXPECT_GE(len, 2u);
  EXPECT_EQ(wire[0], 0x7E);
  EXPECT_EQ(wire[len - 1], 0x7E);
  for (size_t i = 1; i + 1 < len; ++i) {
    EXPECT_NE(wire[i], 0x7E);
    EXPECT_NE(wire[i], 0x0A);
    EXPECT_NE(wire[i], 0x0D);
    if (wire[i] == 0x7D) {
      // The pre-increment takes the marker and its byte together: 0x7D 0x5E gives back 0x7E, and
      // the loop goes on after the pair.
      out.push_back(static_cast<uint8_t>(wire[++i] ^ 0x20));
    } else {
      out.push_back(wire[i]);
    }
  }
  return out;
}

TEST(OtaFrame, LayoutAndCrc) {
  uint8_t payload[8];
  sensor_board_ota_size_payload(payload, 2500, 0x11223344);
  uint8_t f[SENSOR_BOARD_OTA_MAX_FRAME];
  int n = sensor_board_ota_build_frame(SENSOR_BOARD_OTA_BEGIN, 0x0102, payload, 8, f, sizeof f);
  // Ten header bytes, eight of payload and a four-byte CRC make 22.
  ASSERT_EQ(n, 22);
  // Sequence and length are little-endian, so 0x0102 shows as 02 01 and 8 as 08 00. The count of
  // 10 is explicit because the literal contains a zero byte.
  EXPECT_EQ(std::memcmp(f, "ZOTA\x01\x01\x02\x01\x08\x00", 10), 0);
  EXPECT_EQ(orvex::le::load32(f + 10), 2500u);
  EXPECT_EQ(orvex::le::load32(f + 14), 0x11223344u);
  EXPECT_EQ(orvex::le::load32(f + 18), orvex::crc32(f, 18));

  n = sensor_board_ota_build_frame(SENSOR_BOARD_OTA_ABORT, 9, nullptr, 0, f, sizeof f);
  EXPECT_EQ(n, 14);
  // One byte over the largest payload, 1028. The buffer holds only eight bytes, so the length has
  // to be refused before the payload is read.
  EXPECT_EQ(sensor_board_ota_build_frame(SENSOR_BOARD_OTA_DATA, 1, payload, 1029, f, sizeof f), -EINVAL);
  EXPECT_EQ(sensor_board_ota_build_frame(SENSOR_BOARD_OTA_DATA, 1, nullptr, 4, f, sizeof f), -EINVAL);
  // One byte short of the 22 this frame needs.
  EXPECT_EQ(sensor_board_ota_build_frame(SENSOR_BOARD_OTA_DATA, 1, payload, 8, f, 21), -EINVAL);
}

TEST(OtaFrame, EscapingRoundTripsEveryByteValue) {
  std::vector<uint8_t> payload(1028);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  uint8_t wire[SENSOR_BOARD_OTA_MAX_WIRE];
  int n = sensor_board_ota_encode(SENSOR_BOARD_OTA_DATA, 0x7E0A, payload.data(), payload.size(), wire, sizeof wire);
  ASSERT_GT(n, 0);
  std::vector<uint8_t> frame = unescape(wire, static_cast<size_t>(n));
  // 10 + 1028 + 4: the escapes have gone and nothing else was added or lost.
  ASSERT_EQ(frame.size(), 1042u);
  EXPECT_EQ(orvex::le::load16(frame.data() + 6), 0x7E0A);
  EXPECT_EQ(std::memcmp(frame.data() + 10, payload.data(), payload.size()), 0);
  // Worst case: every byte needs escaping and still fits the wire bound.
  std::vector<uint8_t> all_tilde(1028, 0x7E);
  // The 1028 escaped payload bytes alone take 2056 bytes on the wire.
  EXPECT_GT(sensor_board_ota_encode(SENSOR_BOARD_OTA_DATA, 0x7E7E, all_tilde.data(), all_tilde.size(), wire, sizeof wire), 2000);
}

TEST(OtaFrame, EscapesSpecialBytesInTheCrc) {
  // Search sequence numbers until the CRC carries 0x7E or 0x0A, so the
  // escape is exercised in the trailer as well as the header.
  uint8_t f[64];
  bool found = false;
  for (uint32_t seq = 1; seq < 65536 && !found; ++seq) {
    int n = sensor_board_ota_build_frame(SENSOR_BOARD_OTA_ABORT, static_cast<uint16_t>(seq), nullptr, 0, f, sizeof f);
    ASSERT_EQ(n, 14);
    bool special = false;
    // With an empty payload the CRC starts right after the header, at offsets 10 to 13.
    for (int i = 10; i < 14; ++i) special |= f[i] == 0x7E || f[i] == 0x0A;
    if (!special) continue;
    found = true;
    uint8_t wire[64];
    int w = sensor_board_ota_escape(f, 14, wire, sizeof wire);
    // Fourteen bytes plus two delimiters make 16 when nothing is escaped, so a larger result
    // proves that an escape went in.
    ASSERT_GT(w, 16);
    std::vector<uint8_t> back = unescape(wire, static_cast<size_t>(w));
    EXPECT_EQ(back, std::vector<uint8_t>(f, f + 14));
  }
  EXPECT_TRUE(found);
}

TEST(OtaFrame, ReplyCheck) {
  sensor_board_ota_progress p{3, 4, 100, 200, 0xDEADBEEF};
  uint8_t rec[16];
  sensor_board_ota_progress_encode(&p, rec);
  uint8_t f[64];
  int n = sensor_board_ota_build_frame(SENSOR_BOARD_OTA_REPLY, 77, rec, 16, f, sizeof f);
  ASSERT_EQ(n, 30);
  uint16_t seq = 0;
  sensor_board_ota_progress got{};
  ASSERT_EQ(sensor_board_ota_parse_reply(f, 30, &seq, &got), 0);
  EXPECT_EQ(seq, 77);
  EXPECT_EQ(got.error, 3);
  EXPECT_EQ(got.stage, 4);
  EXPECT_EQ(got.done, 100u);
  EXPECT_EQ(got.total, 200u);
  EXPECT_EQ(got.detail, 0xDEADBEEFu);
  // Offset 12 lies in the progress record. The same flip is undone below, so the next case starts
  // from an intact frame.
  f[12] ^= 1;
  EXPECT_EQ(sensor_board_ota_parse_reply(f, 30, &seq, &got), -EBADMSG);
  f[12] ^= 1;
  EXPECT_EQ(sensor_board_ota_parse_reply(f, 29, &seq, &got), -EPROTO);
  n = sensor_board_ota_build_frame(SENSOR_BOARD_OTA_BEGIN, 77, rec, 16, f, sizeof f);
  EXPECT_EQ(sensor_board_ota_parse_reply(f, 30, &seq, &got), -EPROTO);  // not a reply opcode
  n = sensor_board_ota_build_frame(SENSOR_BOARD_OTA_REPLY, 77, rec, 8, f, sizeof f);
  // The CRC is valid here; the record is refused because it has 8 bytes and not 16.
  EXPECT_EQ(sensor_board_ota_parse_reply(f, static_cast<size_t>(n), &seq, &got), -EPROTO);
}

TEST(OtaFrame, SequenceWrapsToOne) {
  uint16_t c = 0xFFFE;
  EXPECT_EQ(sensor_board_ota_next_sequence(&c), 0xFFFE);
  EXPECT_EQ(sensor_board_ota_next_sequence(&c), 0xFFFF);
  // Zero is skipped on wrap, and a counter that starts at zero also yields 1.
  EXPECT_EQ(sensor_board_ota_next_sequence(&c), 1);
  EXPECT_EQ(sensor_board_ota_next_sequence(&c), 2);
  c = 0;
  EXPECT_EQ(sensor_board_ota_next_sequence(&c), 1);
}

}  // namespace
