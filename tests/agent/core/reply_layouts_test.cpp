// Reply payload layouts, checked against the field-by-field encoders and the
// SDK's decoders.
#include "core/link/reply_layouts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/status.hpp"
#include "support/agent_payloads.hpp"

namespace {

using orvex::le::load16;
using orvex::le::load32;
using orvex::le::load64;
using Bytes = std::vector<uint8_t>;

// Taking the array by reference keeps its length, so comparisons cover the full record including
// any reserved bytes.
template <size_t N>
Bytes bytes(const uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}

// The record is a 2-byte code followed by the text. With 47 characters kept, the terminator falls
// on byte 2 + 47 = 49.
TEST(ReplyLayouts, ErrorTextIsCutAt47AndNullBecomesRequestFailed) {
  uint8_t out[REPLY_ERROR_SIZE];
  const std::string sixty(60, 'x');
  reply_layout_error(out, 44, sixty.c_str());
  EXPECT_EQ(load16(out), 44);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 2)), std::string(47, 'x'));
  EXPECT_EQ(out[49], 0);

  // Dirties the buffer first, so the zeros checked behind the text must have been written by the
  // call. "request failed" has 14 characters, so the check starts at byte 16, on the terminator.
  std::memset(out, 0xAA, sizeof out);
  reply_layout_error(out, 1, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 2)), "request failed");
  for (size_t i = 2 + 14; i < REPLY_ERROR_SIZE; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(ReplyLayouts, FixedRecords) {
  uint8_t imu[IMU_STATUS_SIZE];
  reply_layout_imu_status(imu, 1, 2, 800);
  // Multi-byte values are little-endian: 800 is 0x0320 and appears as 0x20, 0x03.
  EXPECT_EQ(bytes(imu), (Bytes{1, 2, 0x20, 0x03, 44, 0, 0, 0, 0, 0, 0, 0}));

  uint8_t config[REPLY_CONFIG_SIZE];
  // The six values land in order in 4-byte fields from offset 8 to 31. The rest of the 60-byte
  // record must be zero.
  reply_layout_device_config(config, {30, 800, 7, 1, 88, 115200});
  EXPECT_EQ(load16(config), 4);
  EXPECT_EQ(load16(config + 2), 60);
  EXPECT_EQ(load32(config + 4), 0xFu);
  EXPECT_EQ(load32(config + 8), 30u);
  EXPECT_EQ(load32(config + 12), 800u);
  EXPECT_EQ(load32(config + 16), 7u);
  EXPECT_EQ(load32(config + 20), 1u);
  EXPECT_EQ(load32(config + 24), 88u);
  EXPECT_EQ(load32(config + 28), 115200u);
  for (size_t i = 32; i < 60; ++i) EXPECT_EQ(config[i], 0);

  uint8_t exposure[EXPOSURE_RESPONSE_SIZE];
  // Two groups of four values follow the 12-byte head: the first at 12 to 27, the second at 28 to
  // 43, which fills the 44 bytes exactly.
  reply_layout_camera_exposure(exposure, {0x0F, 35, 1, {200, 300, 400, 500}, {1024, 2048, 3072, 4096}});
  EXPECT_EQ(load16(exposure), 3);
  EXPECT_EQ(load16(exposure + 2), 44);
  EXPECT_EQ(load32(exposure + 4), 0x3Fu);
  EXPECT_EQ(exposure[8], 0x0F);
  EXPECT_EQ(exposure[9], 35);
  EXPECT_EQ(load16(exposure + 10), 1);
  EXPECT_EQ(load32(exposure + 24), 500u);
  EXPECT_EQ(load32(exposure + 28), 1024u);
  EXPECT_EQ(load32(exposure + 40), 4096u);

  const uint32_t limits[5] = {50, 995000, 33000, 1024, 126976};
  uint8_t lim[EXPOSURE_LIMITS_RESPONSE_SIZE];
  reply_layout_camera_exposure_limits(lim, limits);
  EXPECT_EQ(load16(lim), 2);
  EXPECT_EQ(load16(lim + 2), 28);
  EXPECT_EQ(load32(lim + 4), 0xFu);
  // Five 4-byte values after an 8-byte head give the 28 bytes stated in the record.
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(load32(lim + 8 + 4 * i), limits[i]);
}

TEST(ReplyLayouts, TimesyncPortStatusRules) {
  // The rules the rows pin down: the reported mode is the sixth input, even when the service is
  // off. Bit 1 follows the last input, bit 4 needs the first three inputs to be true, and bit 2
  // appears just in the applied row, where the result is 0. Without bit 4 the result is -19; with
  // bit 4 but without bit 2 it is -11.
  struct Case {
    const char *name;
    reply_timesync_port_inputs in;
    uint32_t mode, flags;
    int32_t result;
  } cases[] = {
      {"service off", {false, true, true, true, 1, 2, 9, true}, 2, 1, -19},
      {"status unreadable", {true, false, false, false, 0, 1, 9, false}, 1, 0, -19},
      {"offline", {true, true, false, true, 1, 1, 9, true}, 1, 1, -19},
      {"applied", {true, true, true, true, 1, 1, 9, true}, 1, 7, 0},
      {"board differs", {true, true, true, true, 0, 2, 9, false}, 2, 4, -11},
      {"mode not seen", {true, true, true, false, 2, 2, 9, true}, 2, 5, -11},
  };
  for (const Case &c : cases) {
    uint8_t out[TIMESYNC_PORT_STATUS_SIZE];
    reply_layout_timesync_port_status(out, c.in);
    EXPECT_EQ(load16(out), 1) << c.name;
    EXPECT_EQ(load16(out + 2), 20) << c.name;
    EXPECT_EQ(load32(out + 4), c.mode) << c.name;
    EXPECT_EQ(load32(out + 8), c.flags) << c.name;
    EXPECT_EQ(load32(out + 12), 9u) << c.name;
    // The result travels as an unsigned word, so it is converted back to signed before comparing.
    EXPECT_EQ(static_cast<int32_t>(load32(out + 16)), c.result) << c.name;
  }
}

// The full record of an online, synchronised board with a fix, as the SDK's
// encoder writes it.
TEST(ReplyLayouts, GnssTimingMatchesTheWireEncoderAndDecoder) {
  // The expected values and the inputs come from the same wire object, so a difference in the
  // bytes points to the layout and not to the data.
  const orvex::test::GnssTimingStatusWire w;
  reply_timing_board board{true, true, true, true, w.nmea_age_us, w.last_pps_utc_us,
                           w.pps_qualifier};
  reply_timing_refclock ref{true,
                            w.refclock_offset_ns,
                            w.refclock_max_abs_offset_ns,
                            w.refclock_sample_count,
                            w.refclock_out_of_target,
                            w.refclock_consecutive_out_of_target};
  reply_timing_reception rec{true,         true,         true,          true,
                             w.reception_age_ms, w.pdop, w.hdop, w.vdop,
                             w.satellites, w.fix_quality, w.fix_mode, w.reception_updates,
                             w.latitude_e7, w.longitude_e7, w.altitude_mm,
                             w.geoid_separation_mm, w.utc_time_of_day_ms};
  uint8_t out[GNSS_TIMING_STATUS_SIZE];
  reply_layout_gnss_timing_status(out, &board, &ref, &rec);
  EXPECT_EQ(bytes(out), orvex::test::encodeGnssTimingStatus(w));

  // Board offline: its flags and fields are zero, the others stay.
  reply_layout_gnss_timing_status(out, nullptr, &ref, &rec);
  // The low six flag bits belong to the board, as do bytes 8 to 31. A null pointer clears just
  // these, and the reception and refclock parts must survive.
  EXPECT_EQ(load32(out + 4) & 0x3Fu, 0u);
  for (size_t i = 8; i < 32; ++i) EXPECT_EQ(out[i], 0) << i;
  const auto parsed = orvex::parseGnssTimingStatus(
      orvex::test::frameOf(orvex::FrameType::GNSS_TIMING_STATUS_RESPONSE, bytes(out), 4));
  EXPECT_FALSE(parsed.sensor_board_online);
  EXPECT_TRUE(parsed.fix);
  EXPECT_EQ(parsed.latitude_e7, w.latitude_e7);
  EXPECT_EQ(static_cast<int64_t>(load64(out + 32)), w.refclock_offset_ns);

  // Reception not parsed: its flag bits 7..10 stay clear even with a fix.
  rec.parsed = false;
  // With the other two sources absent, any bit still set would have come from the unparsed
  // reception.
  reply_layout_gnss_timing_status(out, nullptr, nullptr, &rec);
  EXPECT_EQ(load32(out + 4), 0u);
  // Not synchronised: no second label.
  board.external_synced = false;
  reply_layout_gnss_timing_status(out, &board, nullptr, nullptr);
  // 0x3B is 0x3F without bit 2: losing synchronisation drops one flag and the label at 16, while
  // the field at 28 keeps its value.
  EXPECT_EQ(load32(out + 4), 0x3Bu);
  EXPECT_EQ(load64(out + 16), 0u);
  EXPECT_EQ(load32(out + 28), 5000u);
}

TEST(ReplyLayouts, GnssReception) {
  uint8_t out[GNSS_RECEPTION_STATUS_SIZE];
  // Without reception data the two fields at 8 and 12 hold the largest 32-bit value, so they can't
  // be taken for a real zero. The last two arguments are still written.
  reply_layout_gnss_reception_status(out, false, nullptr, 3, 4);
  EXPECT_EQ(load16(out), 1);
  EXPECT_EQ(load16(out + 2), 56);
  EXPECT_EQ(load32(out + 4), 0u);
  EXPECT_EQ(load32(out + 8), 0xFFFFFFFFu);
  EXPECT_EQ(load32(out + 12), 0xFFFFFFFFu);
  EXPECT_EQ(load64(out + 40), 3u);
  EXPECT_EQ(load64(out + 48), 4u);
  reply_gnss_raw_reception q{true, false, true, true, 12, 80, 1000, 50, 2};
  reply_layout_gnss_reception_status(out, true, &q, 0, 0);
  // 0x37 has bit 3 clear among the low six, matching the one false flag in the input.
  EXPECT_EQ(load32(out + 4), 0x37u);
  EXPECT_EQ(load32(out + 8), 12u);
  EXPECT_EQ(load32(out + 12), 80u);
  EXPECT_EQ(load64(out + 16), 1000u);
  EXPECT_EQ(load64(out + 24), 50u);
  EXPECT_EQ(load64(out + 32), 2u);
}

TEST(ReplyLayouts, HelloTimeAndRover) {
  reply_hello_fields f{};
  f.pid = 4242;
  f.agent_start_us = 123456789;
  f.update_status = 2;
  // Copies no terminator; the zero-initialised structure supplies it.
  std::memcpy(f.update_version, "1.2.9", 5);
  f.firmware_known = true;
  // The version packs the first number in the top byte, the second in the next and the third in
  // the low 16 bits, so 300 fits although it exceeds one byte.
  f.firmware_version = (3u << 24) | (14u << 16) | 300u;
  uint8_t hello[HELLO_RESPONSE_SIZE];
  reply_layout_hello(hello, f);
  EXPECT_EQ(load16(hello), 1);
  EXPECT_EQ(load16(hello + 2), 18);
  EXPECT_EQ(load32(hello + 4), 0x00800000u);
  EXPECT_STREQ(reinterpret_cast<char *>(hello + 8), "orvex-agent");
  EXPECT_STREQ(reinterpret_cast<char *>(hello + 40), "1.3.0");
  EXPECT_EQ(load32(hello + 56), 4242u);
  EXPECT_EQ(load32(hello + 60), 0u);
  EXPECT_EQ(load64(hello + 64), 123456789u);
  EXPECT_EQ(load16(hello + 72), 2);
  EXPECT_STREQ(reinterpret_cast<char *>(hello + 76), "1.2.9");
  EXPECT_STREQ(reinterpret_cast<char *>(hello + 92), "3.14.300");
  f.firmware_version = 0;  // a zero version is unknown too
  reply_layout_hello(hello, f);
  EXPECT_STREQ(reinterpret_cast<char *>(hello + 92), "unknown");
  // A version shorter than "unknown" fills the rest of its field with zeros.
  f.firmware_version = (4u << 24) | (2u << 16) | 7u;
  reply_layout_hello(hello, f);
  const uint8_t field[16] = {'4', '.', '2', '.', '7'};
  // The buffer still holds "unknown" from the call before. Writing "4.2.7" and a terminator alone
  // would leave the final 'n' at index 6, which a string comparison would miss, so all 16 bytes
  // are compared.
  EXPECT_EQ(std::memcmp(hello + 92, field, sizeof field), 0)
      << std::string(reinterpret_cast<char *>(hello + 92), 16);

  uint8_t sync[TIME_SYNC_RESPONSE_SIZE];
  reply_layout_time_sync(sync, 10, 12);
  EXPECT_EQ(load64(sync), 10u);
  EXPECT_EQ(load64(sync + 8), 12u);
  reply_layout_time_sync(sync, 12, 10);  // send before receive
  EXPECT_EQ(load64(sync), 0u);
  EXPECT_EQ(load64(sync + 8), 0u);
  // A receive time of 0 also clears the send time, so a reply carries either both times or
  // neither.
  reply_layout_time_sync(sync, 0, 10);
  EXPECT_EQ(load64(sync + 8), 0u);

  uint8_t rover[ROVER_RTCM_STATUS_SIZE];
  reply_layout_rover_rtcm_status(rover, true, 812, 17);
  EXPECT_EQ(bytes(rover), orvex::test::encodeRoverRtcmStatus({}));
  // The queue size doesn't fit in 32 bits. Cutting it off would report 5 bytes, so the largest
  // value is expected instead.
  reply_layout_rover_rtcm_status(rover, false, 0x1'0000'0005ull, 1);
  const auto parsed = orvex::parseRoverRtcmStatus(
      orvex::test::frameOf(orvex::FrameType::ROVER_RTCM_STATUS, bytes(rover), 1));
  EXPECT_FALSE(parsed.enabled);
  EXPECT_EQ(parsed.queued_bytes, 0xFFFFFFFFu);
  EXPECT_EQ(parsed.event_capacity, 4096u);
}

}  // namespace
