// The reply layouts the handlers write themselves, against bytes written by
// hand from their tables: TIMESYNC_RTK_STATUS, TIMESYNC_CORS_STATUS,
// TIMESYNC_RTK_VERSIONS, LIDAR_POWER/SPEED_STATUS, LIDAR_STATUS_RESPONSE and
// LIDAR_IMU_SAMPLE.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/handlers/lidar_controller.h"
#include "core/handlers/timesync_controller.h"
#include "core/streams/lidar_stream.h"
#include "sensorboard/rtk_module.h"
#include "services/lidar/lidar_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian writers for the expected bytes.
void u16(Bytes &b, size_t at, uint16_t v) {
  // Low byte first whatever the host's byte order: 2101 is 0x0835 and becomes 35 08. There is no
  // bounds check, so the vector must already have its full size.
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void u32(Bytes &b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void u64(Bytes &b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A snapshot whose status record byte n (6..91) is n + 100 (mod 256).
orvex_rtk_snapshot snapshot() {
  orvex_rtk_snapshot s{};
  s.connected = 1;
  s.status_held = 1;
  s.positioning_valid = 1;
  s.config_saved = 1;
  s.last_error = -11;
  s.reply_age_ms = 12;
  s.status_age_ms = 345;
  // Equal applied and saved generations set bit 4 of the reply flags; RtkStatus lowers the applied
  // one to 6 to clear it.
  s.applied_generation = 7;
  s.saved_generation = 7;
  // Wider than 32 bits, so a counter cut to a u32 would show.
  s.output_bytes = 0x0102030405ull;
  s.second_output_bytes = 66;
  s.lost_bytes = 77;
  s.positioning[6] = 2;
  s.positioning[7] = 3;
  s.positioning[8] = 0x0E;
  for (size_t i = 0; i < 4; i++) s.positioning[12 + i] = static_cast<uint8_t>(0x11 + i);  // sequence
  for (size_t i = 0; i < 4; i++) s.positioning[16 + i] = static_cast<uint8_t>(0x21 + i);  // generation
  // The record is stored in two pieces, head for bytes 6..15 and body for 16..91, so 6 and 16 are
  // taken off to keep n a record offset.
  for (size_t n = 6; n < 16; n++) s.status.head[n - 6] = static_cast<uint8_t>(n + 100);
  for (size_t n = 16; n < 92; n++) s.status.body[n - 16] = static_cast<uint8_t>(n + 100);
  s.port = 2101;
  s.ipv4 = 0x0302010A;
  s.enabled = 1;
  s.password_set = 1;
  std::strcpy(s.mountpoint, "MOUNT_1");
  std::strcpy(s.user, "rover");
  s.version_held[0] = 1;
  s.version_held[1] = 1;
  // The versions reply takes the little-endian pairs at 8, 10 and 12, here 2, 7 and 3, and then
  // byte 6, here 1.
  const uint8_t v1[16] = {'O', 'S', 'V', '1', 1, 2, 1, 0, 2, 0, 7, 0, 3, 0, 16, 0};
  const uint8_t v2[16] = {'O', 'S', 'V', '1', 1, 1, 0, 0, 1, 0, 7, 0, 11, 0, 16, 0};
  std::memcpy(s.version[0], v1, 16);
  std::memcpy(s.version[1], v2, 16);
  return s;
}

// Repeats the fill rule of snapshot(), so expected values can be named by record offset; rec32(16)
// joins bytes 116 to 119 into 0x77767574.
uint8_t rec(size_t n) { return static_cast<uint8_t>(n + 100); }
uint32_t rec32(size_t n) {
  return rec(n) | static_cast<uint32_t>(rec(n + 1)) << 8 | static_cast<uint32_t>(rec(n + 2)) << 16 |
         static_cast<uint32_t>(rec(n + 3)) << 24;
}

TEST(HandlerReplies, RtkStatus) {
  const orvex_rtk_snapshot s = snapshot();
  Bytes want(100, 0);
  u16(want, 0, 1);
  u16(want, 2, 100);
  u32(want, 4, 31);  // connected, status, positioning, saved, applied
  u32(want, 8, static_cast<uint32_t>(-11));
  u32(want, 12, 12);
  u32(want, 16, 345);
  u32(want, 20, 7);
  u32(want, 24, 7);
  u32(want, 28, 0x14131211);
  want[32] = 2;
  want[33] = 3;
  // From here the order follows the reply, not the record: bytes 8 and 12 are skipped, and the
  // word at record offset 84 goes out before the one at 52.
  want[34] = rec(6);
  want[35] = rec(7);
  want[36] = rec(9);
  want[37] = rec(10);
  want[38] = rec(11);
  want[39] = rec(13);
  u32(want, 40, rec32(16));
  u32(want, 44, rec32(24));
  u32(want, 48, rec32(32));
  u32(want, 52, rec32(48));
  u32(want, 56, rec32(84));
  u32(want, 60, rec32(52));
  u32(want, 64, rec32(56));
  u32(want, 68, rec32(68));
  u32(want, 72, 0x24232221);
  u64(want, 76, 0x0102030405ull);
  u64(want, 84, 66);
  u64(want, 92, 77);
  // The 0xEE fill makes any byte the builder leaves unwritten differ from the expected zeros.
  Bytes got(100, 0xEE);
  timesync_rtk_status_build(&s, got.data());
  EXPECT_EQ(got, want);

  // Not held: those fields are zero; not applied: bit 4 clear.
  orvex_rtk_snapshot bare = s;
  bare.status_held = 0;
  bare.positioning_valid = 0;
  bare.applied_generation = 6;
  // got still holds the first reply, so the zeros checked below must be written, not just left
  // out. The flags drop from 31 to 9, connected and saved.
  timesync_rtk_status_build(&bare, got.data());
  EXPECT_EQ(got[4], 1 | 8);
  for (size_t at = 28; at < 76; at++) EXPECT_EQ(got[at], 0) << at;
}

TEST(HandlerReplies, CorsStatusCarriesNoPassword) {
  const orvex_rtk_snapshot s = snapshot();
  Bytes want(152, 0);
  u16(want, 0, 1);
  u16(want, 2, 152);
  u32(want, 4, 31);
  u32(want, 8, 7);
  u32(want, 12, 7);
  u16(want, 16, 2101);
  want[18] = 1;
  want[19] = 1;
  u32(want, 20, 0x0302010A);
  // Both names sit in 64-byte zero-padded areas, at 24 and 88. The password is represented only by
  // password_set, one of the flag bytes at 18 and 19.
  std::memcpy(want.data() + 24, "MOUNT_1", 7);
  std::memcpy(want.data() + 88, "rover", 5);
  Bytes got(152, 0xEE);
  timesync_cors_status_build(&s, got.data());
  EXPECT_EQ(got, want);
}

TEST(HandlerReplies, RtkVersions) {
  orvex_rtk_snapshot s = snapshot();
  Bytes want(28, 0);
  u16(want, 0, 1);
  u16(want, 2, 28);
  // Bit 0 is connected, and bits 1 and 2 mark the two held version records: 1 + 2 + 4 = 7.
  // Dropping the second record below leaves 3.
  u32(want, 4, 7);
  u32(want, 8, 12);
  u16(want, 12, 2);
  u16(want, 14, 7);
  u16(want, 16, 3);
  u16(want, 18, 1);  // record 1's flag byte
  u16(want, 20, 1);
  u16(want, 22, 7);
  u16(want, 24, 11);
  Bytes got(28, 0xEE);
  timesync_rtk_versions_build(&s, got.data());
  EXPECT_EQ(got, want);
  s.version_held[1] = 0;
  timesync_rtk_versions_build(&s, got.data());
  EXPECT_EQ(got[4], 3);
  for (size_t at = 20; at < 28; at++) EXPECT_EQ(got[at], 0) << at;
}

TEST(HandlerReplies, LidarControlStatus) {
  Bytes want(16, 0);
  u16(want, 0, 1);
  u16(want, 2, 16);
  want[4] = 3;
  want[5] = 2;
  u32(want, 8, 0xA1B2C3D4);
  Bytes got(16, 0xEE);
  lidar_control_status_build(3, 2, 0xA1B2C3D4, got.data());
  EXPECT_EQ(got, want);
}

TEST(HandlerReplies, LidarStatusAndImuSample) {
  orvex_lidar_status st{};
  st.valid = 1;
  st.running = 1;
  st.connected = 1;
  // The one zero among the state flags, so a swap with running or connected would show.
  st.streaming = 0;
  st.model = 2;
  st.device_type = 35;
  st.handle = 0x0C01A8C0;
  st.packets = 10;
  st.points = 960;
  st.dropped_points = 3;
  st.imu_packets = 99;  // not sent
  std::strcpy(st.serial, "SIM36000000001");
  std::strcpy(st.lidar_ip, "192.168.1.12");
  std::strcpy(st.error, "last error");
  Bytes want(136, 0);
  u16(want, 0, 1);
  u16(want, 2, 136);
  want[4] = 1;   // running
  want[5] = 1;   // connected
  want[6] = 0;   // receiving
  want[7] = 2;   // model
  want[8] = 35;  // device type
  want[9] = 1;   // valid
  u32(want, 12, 0x0C01A8C0);
  u64(want, 16, 10);
  u64(want, 24, 960);
  u64(want, 32, 3);
  // The text areas are 16, 16 and 64 bytes, zero-padded: the 14-character serial leaves two zeros
  // before offset 56.
  std::memcpy(want.data() + 40, "SIM36000000001", 14);
  std::memcpy(want.data() + 56, "192.168.1.12", 12);
  std::memcpy(want.data() + 72, "last error", 10);
  Bytes got(136, 0xEE);
  lidar_status_payload_build(&st, got.data());
  EXPECT_EQ(got, want);

  orvex_livox_imu_sample s{};
  s.model = 1;
  s.device_type = 9;
  s.time_type = 1;
  s.timestamp_flags = 0xF3;  // only the two time bits travel
  s.handle = 0x11223344;
  s.sample_id = 5;
  s.raw_timestamp_ns = 0x0102030405060708ull;
  s.resolved_timestamp_us = 0x1112131415161718ull;
  // Six floats fill bytes 32..55, acceleration then gyro. Setting just the first and the last pins
  // both ends, 32 and 32 + 5 * 4 = 52.
  s.acceleration[0] = 1.0f;  // 0x3F800000
  s.gyro[2] = -2.0f;         // 0xC0000000
  Bytes iw(56, 0);
  u16(iw, 0, 1);
  u16(iw, 2, 56);
  iw[4] = 1;
  iw[5] = 9;
  iw[6] = 1;
  iw[7] = 3;
  u32(iw, 8, 0x11223344);
  u32(iw, 12, 5);
  u64(iw, 16, 0x0102030405060708ull);
  u64(iw, 24, 0x1112131415161718ull);
  u32(iw, 32, 0x3F800000);
  u32(iw, 52, 0xC0000000);
  Bytes ig(56, 0xEE);
  lidar_imu_payload_build(&s, ig.data());
  EXPECT_EQ(ig, iw);
}

}  // namespace
