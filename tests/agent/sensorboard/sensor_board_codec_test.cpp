// Command lines, exposure line, camera profile descriptors and manual-rows
// codecs. Descriptors are built by the simulated board's own encoder, so the
// agent's parser is checked against an independent writer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sensorboard/sensor_board_codec.h"
#include "sim/sim_board_profiles.hpp"
#include "support/agent_exposure_config.hpp"

namespace {

using orvex::sim::SimCameraProfile;

// A negative errno or a zero count becomes an empty string, so a formatter that fails shows up as
// a text mismatch instead of a huge size_t length. Because n sets the length, each comparison
// checks the returned count as well as the bytes.
std::string str(const char *buf, int n) { return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(); }

TEST(CommandLines, ExactBytesAndRanges) {
  char b[64];
  // Numbers travel as zero-padded upper-case hex: 30 is 001E and 800 is 0320.
  EXPECT_EQ(str(b, sensor_board_format_rates(b, sizeof b, 30, 800)), "CFG,001E,0320\n");
  EXPECT_EQ(str(b, sensor_board_format_rates(b, sizeof b, 1, 2000)), "CFG,0001,07D0\n");
  EXPECT_EQ(sensor_board_format_rates(b, sizeof b, 31, 800), -EINVAL);
  // 400 lies between the accepted rates 200 and 500, so the IMU rate is looked up in a list and
  // not checked against a range.
  EXPECT_EQ(sensor_board_format_rates(b, sizeof b, 30, 400), -EINVAL);
  EXPECT_EQ(sensor_board_format_rates(b, sizeof b, 0, 800), -EINVAL);
  // The line has 14 characters with its newline, so the smallest buffer that works is 15.
  EXPECT_EQ(sensor_board_format_rates(b, 14, 30, 800), -EINVAL);  // no room for the NUL
  EXPECT_EQ(str(b, sensor_board_format_run(b, sizeof b, true)), "RUN,1\n");
  EXPECT_EQ(str(b, sensor_board_format_run(b, sizeof b, false)), "RUN,0\n");
  EXPECT_EQ(str(b, sensor_board_format_gnss_baud(b, sizeof b, 115200)), "GBR,0001C200\n");
  EXPECT_EQ(sensor_board_format_gnss_baud(b, sizeof b, 1000000), -EINVAL);
  EXPECT_EQ(str(b, sensor_board_format_timesync_mode(b, sizeof b, 2)), "TSM,2\n");
  EXPECT_EQ(sensor_board_format_timesync_mode(b, sizeof b, 3), -EINVAL);
  EXPECT_EQ(str(b, sensor_board_format_profile_query(b, sizeof b, 3)), "CPQ1,3\n");
  EXPECT_EQ(sensor_board_format_profile_query(b, sizeof b, 4), -EINVAL);
  // Same target and delay as the first plan in the HostUtc test below: 14000000 is 0xD59F80 in a
  // 16-digit field, 1599700 is 0x1868D4 in an 8-digit one.
  EXPECT_EQ(str(b, sensor_board_format_host_utc(b, sizeof b, 14000000, 1599700)),
            "UTC,0000000000D59F80,001868D4\n");

  for (uint32_t hz : {25u, 50u, 100u, 200u, 500u, 800u, 1000u, 2000u}) EXPECT_TRUE(sensor_board_imu_rate_supported(hz));
  for (uint32_t hz : {0u, 24u, 400u, 1600u, 4000u}) EXPECT_FALSE(sensor_board_imu_rate_supported(hz));
  for (uint32_t baud : {4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u})
    EXPECT_TRUE(sensor_board_gnss_uart_baud_supported(baud));
  EXPECT_FALSE(sensor_board_gnss_uart_baud_supported(2400));
  // The expected limits are the frame period less 5000 us: 500000 - 5000 = 495000 at 2 frames per
  // second, 33333 - 5000 = 28333 at 30. A rate outside 1 to 30 gives 0, which callers have to tell
  // apart from a real limit.
  EXPECT_EQ(sensor_board_camera_max_exposure_us(2), 495000u);
  EXPECT_EQ(sensor_board_camera_max_exposure_us(30), 28333u);
  EXPECT_EQ(sensor_board_camera_max_exposure_us(0), 0u);
  EXPECT_EQ(sensor_board_camera_max_exposure_us(31), 0u);
}

TEST(HostUtc, PlanTargetsTwoSecondsAfterCorrectedSecond) {
  uint64_t target = 0;
  uint32_t delay = 0;
  // 12.4 s falls in second 12, so the target is second 14. The delay is what remains, less the
  // time the line spends on the wire: 14000000 - 12400000 - 300 = 1599700. The 300 us are the
  // 30-character UTC line at 10 bits a character and 1000000 baud.
  ASSERT_EQ(sensor_board_host_utc_plan(12400000, 0, 1000000, &target, &delay), 0);
  EXPECT_EQ(target, 14000000u);
  EXPECT_EQ(delay, 1599700u);
  // Correction moves the target onto the host's second; the delay stays on
  // the board's clock.
  ASSERT_EQ(sensor_board_host_utc_plan(12400000, 250000, 1000000, &target, &delay), 0);
  EXPECT_EQ(target, 14000000u);
  // The corrected time is 12650000, still in second 12, so the target stays the same while the
  // wait shrinks by the correction to 1349700.
  EXPECT_EQ(delay, 14000000u - 250000u - 12400000u - 300u);
  // 115200 baud: ceil(300000000 / 115200) = 2605.
  ASSERT_EQ(sensor_board_host_utc_plan(10000000, 0, 115200, &target, &delay), 0);
  EXPECT_EQ(delay, 2000000u - 2605u);
  // The correction would take the time to -1000, before zero; that is a range error, whereas the
  // zero baud below is a bad argument.
  EXPECT_EQ(sensor_board_host_utc_plan(1000, -2000, 1000000, &target, &delay), -ERANGE);
  EXPECT_EQ(sensor_board_host_utc_plan(1000, 0, 0, &target, &delay), -EINVAL);
  // A line slower than the wait it has to fit in.
  EXPECT_EQ(sensor_board_host_utc_plan(12999999, 0, 1, &target, &delay), -ERANGE);
}

// Valid starting point that the tests below edit. Exposures (200 to 203) and gains (1024 to 1120)
// differ per camera, so swapped fields would show in the formatted line; the gains go up by 32
// because other steps are refused.
camera_exposure_config good_exposure() {
  camera_exposure_config c = orvex::test::auto_exposure_config(200, 1024);
  for (int i = 0; i < 4; ++i) {
    c.exposure_us[i] = 200 + static_cast<uint32_t>(i);
    c.gain[i] = 1024 + 32 * static_cast<uint32_t>(i);
  }
  return c;
}

TEST(ExposureLine, FormatsBothLetters) {
  char b[160];
  camera_exposure_config c = good_exposure();
  int n = sensor_board_format_exposure_line(b, sizeof b, &c);
  // 9 characters of header, eight 8-digit fields with commas (72), then four more fields with
  // three commas and the newline (36) make 117. With the NUL the buffer needs 118, hence the
  // refusal at 117 further down.
  ASSERT_EQ(n, 117);
  EXPECT_EQ(str(b, n),
            "EX3,F,23,00000032,00006EAD,00000400,0001F000,000000C8,000000C9,000000CA,000000CB,"
            "00000400,00000420,00000440,00000460\n");
  // Unified mode changes the third character from 3 to 4 and keeps the length. It is accepted here
  // because the base configuration has all four cameras on auto; a mask of 7 is refused in the
  // next test.
  c.unified = 1;
  n = sensor_board_format_exposure_line(b, sizeof b, &c);
  ASSERT_EQ(n, 117);
  EXPECT_EQ(b[2], '4');
  EXPECT_EQ(sensor_board_format_exposure_line(b, 117, &c), -EINVAL);
}

TEST(ExposureLine, RejectsEachBrokenRule) {
  struct Case {
    const char *name;
    void (*edit)(camera_exposure_config &);
  };
  // Gains are picked to separate the bounds from the step: 992, 127008 and 2080 are multiples of
  // 32 and fail on a bound, while 126975 and 1040 are within the bounds and fail on the step.
  // Exposure 28334 is one above the base maximum of 28333.
  const Case cases[] = {
      {"auto mask 16", [](camera_exposure_config &c) { c.auto_mask = 16; }},
      {"unified without all auto", [](camera_exposure_config &c) { c.unified = 1; c.auto_mask = 7; }},
      {"zero target", [](camera_exposure_config &c) { c.target_brightness = 0; }},
      {"min exposure 49", [](camera_exposure_config &c) { c.min_exposure_us = 49; }},
      {"max exposure 995001", [](camera_exposure_config &c) { c.max_exposure_us = 995001; }},
      {"max below min", [](camera_exposure_config &c) { c.min_exposure_us = 300; c.max_exposure_us = 299; }},
      {"min gain 992", [](camera_exposure_config &c) { c.min_gain = 992; }},
      {"max gain 126977+", [](camera_exposure_config &c) { c.max_gain = 127008; }},
      {"max gain below min", [](camera_exposure_config &c) { c.min_gain = 2048; c.max_gain = 1024; }},
      {"gain limit not multiple of 32", [](camera_exposure_config &c) { c.max_gain = 126975; }},
      {"camera exposure above max", [](camera_exposure_config &c) { c.exposure_us[3] = 28334; }},
      {"camera exposure below min", [](camera_exposure_config &c) { c.exposure_us[0] = 49; }},
      {"camera gain 1040", [](camera_exposure_config &c) { c.gain[2] = 1040; }},
      {"camera gain above max", [](camera_exposure_config &c) { c.max_gain = 2048; c.gain[1] = 2080; }},
  };
  for (const Case &k : cases) {
    // A fresh copy for each case, so that one edit cannot cause the refusal expected from the
    // next.
    camera_exposure_config c = good_exposure();
    k.edit(c);
    char b[160];
    EXPECT_EQ(sensor_board_exposure_config_check(&c), -EINVAL) << k.name;
    // The formatter has to refuse by itself too, so a broken configuration does not become a line
    // even if the caller skipped the check.
    EXPECT_EQ(sensor_board_format_exposure_line(b, sizeof b, &c), -EINVAL) << k.name;
  }
  // Both upper limits are inclusive: one more microsecond, or one more gain step of 32, is refused
  // in the table above.
  camera_exposure_config edge = good_exposure();
  edge.max_exposure_us = 995000;
  edge.max_gain = 126976;
  EXPECT_EQ(sensor_board_exposure_config_check(&edge), 0);
}

// Passes the length explicitly, which lets the tests hand over shortened and extended lines.
int parse(const std::string &line, sensor_board_camera_profile *out) {
  return sensor_board_camera_profile_parse(line.data(), line.size(), out);
}

TEST(CameraProfile, ParsesEveryProductsDescriptors) {
  for (const char *product : {"V6N2", "R7I", "T3X9"}) {
    auto profiles = orvex::sim::sim_product_profiles(product);
    for (unsigned cam = 0; cam < 4; ++cam) {
      sensor_board_camera_profile p{};
      ASSERT_EQ(parse(orvex::sim::sim_profile_descriptor_line(cam, profiles[cam]), &p), 0) << product << cam;
      EXPECT_EQ(p.kind, profiles[cam].kind);
      EXPECT_EQ(p.width, profiles[cam].width);
      EXPECT_EQ(p.frame_bytes, profiles[cam].frame_bytes);
      EXPECT_EQ(p.rate_mfps, profiles[cam].rate_mfps);
      EXPECT_EQ(p.chip_id, profiles[cam].chip_id);
    }
  }
  sensor_board_camera_profile p{};
  // An absent camera is a valid descriptor, not a parse error: the result is 0 with kind 0, so
  // callers must look at the kind before using the other fields.
  EXPECT_EQ(parse(orvex::sim::sim_profile_descriptor_line(2, orvex::sim::sim_profile_absent()), &p), 0);
  EXPECT_EQ(p.kind, 0);
  EXPECT_EQ(parse(orvex::sim::sim_profile_descriptor_line(1, orvex::sim::sim_profile_raw12_fast('1', true)), &p), 0);
  EXPECT_EQ(p.descriptor_version, 2);
  EXPECT_EQ(p.flags, 0xD3);
}

TEST(CameraProfile, LineShapeAndCrc) {
  const std::string good = orvex::sim::sim_profile_descriptor_line(0, orvex::sim::sim_profile_raw8());
  sensor_board_camera_profile p{};
  EXPECT_EQ(parse(good, &p), 0);
  EXPECT_EQ(parse(orvex::sim::sim_profile_descriptor_line(0, orvex::sim::sim_profile_raw8(), true), &p), 0);
  EXPECT_NE(parse(good.substr(0, 62), &p), 0);
  EXPECT_NE(parse(good + "0", &p), 0);
  std::string bad_crc = good;
  // Swaps one hex digit for another, so the line keeps its shape and the CRC check is what fails.
  // That has its own code, -EBADMSG; the malformed or inconsistent lines below give -EPROTO.
  bad_crc[62] = bad_crc[62] == '0' ? '1' : '0';
  EXPECT_EQ(parse(bad_crc, &p), -EBADMSG);
  std::string wrong_camera = good;
  wrong_camera[5] = '1';  // d[16] still says camera 0
  EXPECT_EQ(parse(wrong_camera, &p), -EPROTO);
  std::string not_hex = good;
  not_hex[20] = 'G';
  EXPECT_EQ(parse(not_hex, &p), -EPROTO);
}

TEST(CameraProfile, AcceptanceRules) {
  using orvex::sim::sim_profile_raw12_fast;
  using orvex::sim::sim_profile_raw12_slow;
  using orvex::sim::sim_profile_raw8;
  struct Case {
    const char *name;
    SimCameraProfile p;
    bool ok;
  };
  // Takes the profile by value and returns the edited copy, so each table row starts from an
  // unmodified factory profile.
  auto with = [](SimCameraProfile p, auto edit) { edit(p); return p; };
  // Several rows work in pairs. The first two differ in the rate: the 8-bit source is refused at
  // 2000 and accepted at the slow profile's own rate. Flags 0xD3 (bits 7, 6, 4, 1, 0) pass with
  // version 4 but not 1 or 5. Flags 0x10, with bit 0 clear, are refused for raw8 and accepted for
  // an absent camera.
  const Case cases[] = {
      {"raw12 2000 8-bit source", with(sim_profile_raw12_slow(), [](auto &p) {
         p.flags = 0x11; p.source_bits = 8; p.stored_bits = 8; p.frame_bytes = 5120u * 3072u; p.rate_mfps = 2000; }), false},
      {"raw12 1000 8-bit source", with(sim_profile_raw12_slow(), [](auto &p) {
         p.flags = 0x11; p.source_bits = 8; p.stored_bits = 8; p.frame_bytes = 5120u * 3072u; }), true},
      {"raw12 1000 12/16", sim_profile_raw12_slow(), true},
      {"bit 7 without bit 6", with(sim_profile_raw12_slow(), [](auto &p) { p.flags = 0x91; p.version = 2; }), false},
      {"bit 7 version 1", with(sim_profile_raw12_fast(), [](auto &p) { p.flags = 0xD3; }), false},
      {"bit 7 version 4", with(sim_profile_raw12_fast(), [](auto &p) { p.flags = 0xD3; p.version = 4; }), true},
      {"bit 7 version 5", with(sim_profile_raw12_fast(), [](auto &p) { p.flags = 0xD3; p.version = 5; }), false},
      {"version 2 without bit 7", with(sim_profile_raw8(), [](auto &p) { p.version = 2; }), false},
      {"bits 1 and 2", with(sim_profile_raw8(), [](auto &p) { p.flags |= 0x06; }), false},
      {"bit 6 with bit 5", with(sim_profile_raw12_fast(), [](auto &p) { p.flags |= 0x20; }), false},
      {"bit 6 raw8", with(sim_profile_raw8(), [](auto &p) { p.flags |= 0x40; }), false},
      {"bit 3", with(sim_profile_raw8(), [](auto &p) { p.flags |= 0x08; }), false},
      {"not usable", with(sim_profile_raw8(), [](auto &p) { p.flags = 0x10; }), false},
      {"raw8 variant 1", with(sim_profile_raw8(), [](auto &p) { p.variant = '1'; }), false},
      {"raw12 variant 2", with(sim_profile_raw12_fast(), [](auto &p) { p.variant = '2'; }), false},
      {"variant 3", with(sim_profile_raw8(), [](auto &p) { p.variant = '3'; }), false},
      {"raw8 wrong chip", with(sim_profile_raw8(), [](auto &p) { p.chip_id = 305; }), false},
      {"raw8 wrong rate", with(sim_profile_raw8(), [](auto &p) { p.rate_mfps = 15000; }), false},
      {"frame bytes mismatch", with(sim_profile_raw8(), [](auto &p) { p.frame_bytes += 1; }), false},
      {"byte 15 not 2", with(sim_profile_raw8(), [](auto &p) { p.byte15 = 1; }), false},
      {"kind 3", with(sim_profile_raw8(), [](auto &p) { p.kind = 3; }), false},
      {"absent with data", with(orvex::sim::sim_profile_absent(), [](auto &p) { p.width = 1; }), false},
      {"absent usable", with(orvex::sim::sim_profile_absent(), [](auto &p) { p.flags = 0x01; }), false},
      {"absent current-board bit", with(orvex::sim::sim_profile_absent(), [](auto &p) { p.flags = 0x10; }), true},
  };
  for (const Case &k : cases) {
    sensor_board_camera_profile p{};
    // The line is encoded after the edit, so the refusal comes from the acceptance rules and not
    // from a damaged line. The table fixes just success or failure; the code is printed to help
    // when a row breaks.
    const int rc = parse(orvex::sim::sim_profile_descriptor_line(1, k.p), &p);
    EXPECT_EQ(rc == 0, k.ok) << k.name << " rc=" << rc;
  }
}

TEST(ManualRows, CommandsAndReplies) {
  char b[32];
  EXPECT_EQ(str(b, sensor_board_manual_rows_command(b, sizeof b, 1, 2, false, 0)), "CMQ1,0001,2,0000\n");
  EXPECT_EQ(str(b, sensor_board_manual_policy_command(2, b, sizeof b, 0xABCD, 3, true, 4096)), "CME2,ABCD,3,1000\n");
  // The command is 17 characters long, so 17 bytes leave no room for the NUL.
  EXPECT_EQ(sensor_board_manual_rows_command(b, 17, 1, 0, false, 0), -EINVAL);
  EXPECT_EQ(sensor_board_manual_rows_command(b, sizeof b, 0, 0, false, 0), -EINVAL);
  EXPECT_EQ(sensor_board_manual_rows_command(b, sizeof b, 1, 4, false, 0), -EINVAL);
  // A query has to carry rows 0. In a set, 2 and 4097 are out of range, while 4096 is accepted
  // above.
  EXPECT_EQ(sensor_board_manual_rows_command(b, sizeof b, 1, 0, false, 5), -EINVAL);
  EXPECT_EQ(sensor_board_manual_rows_command(b, sizeof b, 1, 0, true, 2), -EINVAL);
  EXPECT_EQ(sensor_board_manual_rows_command(b, sizeof b, 1, 0, true, 4097), -EINVAL);
  EXPECT_EQ(sensor_board_manual_policy_command(3, b, sizeof b, 1, 0, false, 0), -EINVAL);

  struct Case {
    unsigned policy;
    const char *line;
    int parse_rc;
  };
  // With status 00 the frame length must fit the policy. Policy 1 wants rows + 0x20, so 0x100
  // gives 0x120; policy 2 wants 0x1020 for the same rows. The rows 2 line has a fitting 0x22, so
  // it fails on the rows range alone. Error replies carry zeros in the last three fields, and hex
  // digits may be lower case.
  const Case cases[] = {
      {1, "CMS1,0007,1,00,0100,0120,1E78", 0},
      {2, "CMS2,0007,1,00,0100,1020,1e78", 0},
      {1, "CMS1,0007,1,00,0100,1020,1E78", -EPROTO},  // policy-2 frame length
      {2, "CMS2,0007,1,00,0100,0120,1E78", -EPROTO},
      {1, "CMS1,0000,1,00,0100,0120,1E78", -EPROTO},  // sequence 0
      {1, "CMS1,0007,4,00,0100,0120,1E78", -EPROTO},  // camera 4
      {1, "CMS1,0007,1,09,0000,0000,0000", -EPROTO},  // status 9
      {1, "CMS1,0007,1,01,0000,0000,0000", 0},
      {1, "CMS1,0007,1,01,0100,0000,0000", -EPROTO},  // rows with an error status
      {1, "CMS1,0007,1,00,0002,0022,1E78", -EPROTO},  // rows 2
      {1, "CMS1,0007,1,00,0100,0120,1E79", -EPROTO},  // line length
      {1, "CMS1,0007,1,00,0100,0120,1E7", -EPROTO},   // 28 characters
      {1, "CMS2,0007,1,00,0100,0120,1E78", -EPROTO},  // other policy's prefix
      {1, "CMS1;0007,1,00,0100,0120,1E78", -EPROTO},
  };
  for (const Case &k : cases) {
    sensor_board_manual_rows_reply r{};
    EXPECT_EQ(sensor_board_manual_policy_parse(k.policy, k.line, std::strlen(k.line), &r), k.parse_rc) << k.line;
  }

  sensor_board_manual_rows_reply r{};
  const char *ok = "CMS1,0007,1,00,0100,0120,1E78";
  ASSERT_EQ(sensor_board_manual_rows_parse(ok, std::strlen(ok), &r), 0);
  EXPECT_EQ(r.r.sequence, 7);
  EXPECT_EQ(r.r.camera, 1);
  EXPECT_EQ(r.r.rows, 0x100);
  EXPECT_EQ(r.r.frame_length, 0x120);
  EXPECT_EQ(r.r.line_length, 7800);
  EXPECT_EQ(sensor_board_manual_rows_match(&r, 7, 1, true, 0x100), 0);
  // For a query the rows argument is not compared with the reply, since the caller does not know
  // the value yet; sequence and camera still have to match.
  EXPECT_EQ(sensor_board_manual_rows_match(&r, 7, 1, false, 0), 0);
  EXPECT_EQ(sensor_board_manual_rows_match(&r, 7, 1, true, 0x101), -EPROTO);
  EXPECT_EQ(sensor_board_manual_rows_match(&r, 8, 1, true, 0x100), -EPROTO);
  EXPECT_EQ(sensor_board_manual_rows_match(&r, 7, 2, true, 0x100), -EPROTO);
  EXPECT_EQ(sensor_board_manual_policy_match(2, &r, 7, 1, true, 0x100), -EPROTO);
  // Expected rows of 2 could not have been sent, so this is the caller's error, -EINVAL, and not a
  // mismatch in the reply.
  EXPECT_EQ(sensor_board_manual_rows_match(&r, 7, 1, true, 2), -EINVAL);

  // Indexed by reply status. The mapping is not one to one: 4 and 8 both give -EIO, and 7 gives
  // the same -EPROTO as a reply that does not match, so the errno alone does not identify the
  // status.
  const int expect[] = {0, -EBUSY, -ENODEV, -ERANGE, -EIO, -ETIMEDOUT, -ECANCELED, -EPROTO, -EIO};
  for (unsigned s = 0; s <= 8; ++s) {
    EXPECT_EQ(sensor_board_camera_reply_status_errno(s), expect[s]);
    // The zero-filled line below is the form of an error reply; status 0 has to come with real
    // rows and lengths.
    if (s == 0) continue;
    char line[40];
    std::snprintf(line, sizeof line, "CMS1,0007,1,%02X,0000,0000,0000", s);
    // Error replies parse successfully; the board's refusal comes out of the match step. A caller
    // that stops after parsing would take a refusal for success.
    ASSERT_EQ(sensor_board_manual_rows_parse(line, 29, &r), 0);
    EXPECT_EQ(sensor_board_manual_rows_match(&r, 7, 1, false, 0), expect[s]);
  }
}

}  // namespace
