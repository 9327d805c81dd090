// The camera stream plan: every product's plan at its rates, the native
// 2 FPS rule, and the refusals (bad bits, bad rates, missing cameras).
#include "camera/camera_profile_plan.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "sensorboard/sensor_board_link.h"
#include "sim/sim_board_profiles.hpp"
#include "support/camera_link.hpp"

namespace {

using Profiles = std::array<sensor_board_camera_profile, 4>;

// The RAW8 camera as the board reports it (1280x1024 at 30 FPS).
sensor_board_camera_profile raw8() {
  return orvex::test::board_camera_profile(orvex::sim::sim_profile_raw8());
}

// A native 2 FPS RAW12 camera: packed, flags 0xD3, descriptor version 4.
sensor_board_camera_profile raw12(uint8_t stored_bits = 12) {
  sensor_board_camera_profile p =
      orvex::test::board_camera_profile(orvex::sim::sim_profile_raw12_fast());
  p.flags = 0xD3;
  p.stored_bits = stored_bits;
  // Packed size in bytes: 5120 * 3072 pixels at 12 bits is 23,592,960 (0x1680000), and at 16 bits
  // 31,457,280. The size has to follow stored_bits, because the plan refuses a profile whose
  // frame_bytes do not match.
  p.frame_bytes = 5120u * 3072u * stored_bits / 8;
  p.descriptor_version = 4;
  return p;
}

// A zeroed profile has kind 0, which the plan reports as a bit in absent_mask instead of an error,
// as long as another camera is present.
sensor_board_camera_profile absent() { return sensor_board_camera_profile{}; }

TEST(CameraProfilePlan, FourRaw8At25) {
  const Profiles p = {raw8(), raw8(), raw8(), raw8()};
  camera_stream_plan plan{};
  ASSERT_EQ(orvex_camera_profile_plan_build(p.data(), 25, &plan), 0);
  EXPECT_EQ(plan.camera_mask, 0xF);
  EXPECT_EQ(plan.absent_mask, 0);
  EXPECT_EQ(plan.carrier_lines, 1366);
  EXPECT_EQ(plan.carrier_payload_bytes, 5242624u);
  EXPECT_EQ(plan.output_width, 1280);
  EXPECT_FALSE(plan.has_raw12);
  EXPECT_FALSE(plan.native_two_fps);
  // Four cameras of 1,310,720 bytes at 25 FPS make 131,072,000 bytes per second.
  EXPECT_EQ(plan.bytes_per_second, 4ull * 1310720 * 25);
  EXPECT_EQ(plan.rate_limit_fps, 0u);
  for (const auto &c : plan.camera) {
    EXPECT_EQ(c.kind, 1);
    EXPECT_EQ(c.rate_mfps, 25000u);
    // The rate is in thousandths of a frame per second, so the period is 1,000,000,000 / 25,000 =
    // 40,000 µs.
    EXPECT_EQ(c.period_us, 40000u);
    EXPECT_EQ(c.width, 1280);
    EXPECT_EQ(c.frame_bytes, 1310720u);
    EXPECT_EQ(c.bayer, 1);
    EXPECT_EQ(c.timing, 1);
  }
}

TEST(CameraProfilePlan, Raw12RatesAndNativeTwoFps) {
  struct Case {
    const char *what;
    Profiles profiles;
    uint32_t rate;
    uint32_t mfps;
    uint32_t period_us;
    bool native;
  };
  // A camera limited to 1 FPS: its rate, flags and descriptor version all differ from the native
  // profile, and its samples are stored in 16 bits.
  auto slow = raw12(16);
  slow.rate_mfps = 1000;
  slow.flags = 0x13;
  slow.descriptor_version = 1;
  // This copy and the two after it change one field each, so a row that uses one of them shows
  // that a single differing camera takes the native status from the whole board.
  auto other_chip = raw12();
  other_chip.chip_id = 0x1234;
  auto address2 = raw12();
  address2.variant = '2';
  auto flags13 = raw12();
  flags13.flags = 0x13;
  // The native flag is not the same as running at 2 FPS: at a request of 5 the native cameras run
  // at 1 and the flag stays true, while the last three rows run at 2 with the flag false.
  const Case cases[] = {
      {"native at 2", {raw12(), raw12(), raw12(), raw12()}, 2, 2000, 500000, true},
      {"native 16-bit at 2", {raw12(16), raw12(16), raw12(16), raw12(16)}, 2, 2000, 500000, true},
      {"native at 5 runs at 1", {raw12(), raw12(), raw12(), raw12()}, 5, 1000, 1000000, true},
      {"1 FPS profiles at 1", {slow, slow, slow, slow}, 1, 1000, 1000000, false},
      {"another chip", {raw12(), raw12(), other_chip, raw12()}, 2, 2000, 500000, false},
      {"address '2'", {raw12(), address2, raw12(), raw12()}, 2, 2000, 500000, false},
      {"flags 0x13 only", {raw12(), raw12(), raw12(), flags13}, 2, 2000, 500000, false},
  };
  for (const auto &c : cases) {
    camera_stream_plan plan{};
    ASSERT_EQ(orvex_camera_profile_plan_build(c.profiles.data(), c.rate, &plan), 0) << c.what;
    EXPECT_EQ(plan.carrier_lines, 384) << c.what;
    EXPECT_EQ(plan.carrier_payload_bytes, 1471744u) << c.what;
    EXPECT_TRUE(plan.has_raw12) << c.what;
    EXPECT_EQ(plan.native_two_fps, c.native) << c.what;
    uint64_t bps = 0;
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(plan.camera[i].rate_mfps, c.mfps) << c.what;
      EXPECT_EQ(plan.camera[i].period_us, c.period_us) << c.what;
      EXPECT_EQ(plan.camera[i].frame_bytes, c.profiles[i].frame_bytes) << c.what;
      EXPECT_EQ(plan.camera[i].stored_bits, c.profiles[i].stored_bits) << c.what;
      // The expected total is summed from the profiles themselves. Four 16-bit cameras at 2 FPS
      // give 4 * 31,457,280 * 2 = 251,658,240.
      bps += uint64_t{c.profiles[i].frame_bytes} * (c.mfps / 1000);
    }
    EXPECT_EQ(plan.bytes_per_second, bps) << c.what;
  }
  // Three packed RAW12 cameras at 2 (2 * 0x1680000 B/s each would be asked).
  const Profiles three = {raw12(), raw12(), raw12(), absent()};
  camera_stream_plan plan{};
  // The same three cameras are refused at 2 and accepted at 1 just below, so the refusal comes
  // from the rate and not from the empty fourth place.
  EXPECT_EQ(orvex_camera_profile_plan_build(three.data(), 2, &plan), -EOPNOTSUPP);
  ASSERT_EQ(orvex_camera_profile_plan_build(three.data(), 1, &plan), 0);
  // Bit i stands for camera i: cameras 0 to 2 give 0x7 and the absent camera 3 gives 0x8.
  EXPECT_EQ(plan.camera_mask, 0x7);
  EXPECT_EQ(plan.absent_mask, 0x8);
  EXPECT_EQ(plan.camera[3].kind, 0);
  EXPECT_EQ(plan.camera[3].rate_mfps, 0u);
  EXPECT_FALSE(plan.native_two_fps);
  EXPECT_EQ(plan.bytes_per_second, 3ull * 0x1680000);
}

TEST(CameraProfilePlan, MixedBoardRunsRaw8At20) {
  const Profiles p = {raw8(), raw12(), raw12(), raw8()};
  camera_stream_plan plan{};
  ASSERT_EQ(orvex_camera_profile_plan_build(p.data(), 10, &plan), 0);
  // A request of 10 is not applied as such on a mixed board: the RAW8 cameras run at 20 and the
  // RAW12 cameras at 1.
  EXPECT_EQ(plan.camera[0].rate_mfps, 20000u);
  EXPECT_EQ(plan.camera[0].period_us, 50000u);
  EXPECT_EQ(plan.camera[3].rate_mfps, 20000u);
  EXPECT_EQ(plan.camera[1].rate_mfps, 1000u);
  EXPECT_EQ(plan.camera[2].period_us, 1000000u);
  EXPECT_EQ(plan.carrier_lines, 384);
  EXPECT_TRUE(plan.has_raw12);
  EXPECT_FALSE(plan.native_two_fps);
  // 2 * 1,310,720 * 20 = 52,428,800 for RAW8 plus 2 * 23,592,960 = 47,185,920 for RAW12, together
  // 99,614,720.
  EXPECT_EQ(plan.bytes_per_second, 2ull * 1310720 * 20 + 2ull * 0x1680000);
  // Rate 2 on a mixed board is no native request: RAW12 at 1.
  ASSERT_EQ(orvex_camera_profile_plan_build(p.data(), 2, &plan), 0);
  EXPECT_EQ(plan.camera[1].rate_mfps, 1000u);
}

TEST(CameraProfilePlan, Refusals) {
  auto eight_stored = raw12();
  // The frame size is adjusted to 8 stored bits as well, so the only thing wrong is storing fewer
  // bits than the source delivers.
  eight_stored.stored_bits = 8;
  eight_stored.frame_bytes = 5120 * 3072;
  auto eight_source = raw12();
  // Source, storage and size agree at 8 bits here. The profile is therefore refused only at rate
  // 2, with -EOPNOTSUPP, and accepted at rate 1 at the end of this test.
  eight_source.source_bits = 8;
  eight_source.stored_bits = 8;
  eight_source.frame_bytes = 5120 * 3072;
  auto wrong_bytes = raw12();
  wrong_bytes.frame_bytes += 8;
  auto wrong_size = raw8();
  wrong_size.width = 1920;
  auto kind3 = raw8();
  kind3.kind = 3;
  auto slow_at_two = raw12();
  slow_at_two.rate_mfps = 1000;
  auto not_present = raw12();
  // 0x17 is the 0x13 accepted in the earlier test plus bit 2, so this one bit turns a usable
  // profile into an absent camera.
  not_present.flags = 0x17;  // bit 2 set: not a present camera
  struct Case {
    const char *what;
    Profiles profiles;
    uint32_t rate;
    int rc;
  };
  const Case cases[] = {
      {"12 source, 8 stored bits", {raw12(), eight_stored, raw12(), raw12()}, 1, -EPROTO},
      {"frame bytes off", {raw12(), raw12(), wrong_bytes, raw12()}, 1, -EPROTO},
      {"RAW8 of another size", {wrong_size, raw8(), raw8(), raw8()}, 10, -EPROTO},
      {"kind 3", {raw8(), raw8(), kind3, raw8()}, 10, -EOPNOTSUPP},
      {"8-bit RAW12 at 2", {raw12(), raw12(), raw12(), eight_source}, 2, -EOPNOTSUPP},
      {"1 FPS profile at 2", {raw12(), raw12(), raw12(), slow_at_two}, 2, -EOPNOTSUPP},
      {"none present", {absent(), not_present, absent(), absent()}, 1, -ENODEV},
      {"rate 0", {raw8(), raw8(), raw8(), raw8()}, 0, -EINVAL},
      {"rate 31", {raw8(), raw8(), raw8(), raw8()}, 31, -EINVAL},
  };
  for (const auto &c : cases) {
    camera_stream_plan plan{};
    // A mask of four cameras stays within 0x0F, so 0xAA can survive only if a failed build leaves
    // the plan unwritten.
    plan.camera_mask = 0xAA;
    EXPECT_EQ(orvex_camera_profile_plan_build(c.profiles.data(), c.rate, &plan), c.rc) << c.what;
    EXPECT_EQ(plan.camera_mask, 0xAA) << c.what << ": written on failure";
  }
  const Profiles p = {raw8(), raw8(), raw8(), raw8()};
  camera_stream_plan plan{};
  EXPECT_EQ(orvex_camera_profile_plan_build(nullptr, 10, &plan), -EINVAL);
  EXPECT_EQ(orvex_camera_profile_plan_build(p.data(), 10, nullptr), -EINVAL);
  // An 8-bit kind-2 camera is consistent at rate 1.
  const Profiles eight = {eight_source, eight_source, eight_source, eight_source};
  ASSERT_EQ(orvex_camera_profile_plan_build(eight.data(), 1, &plan), 0);
  EXPECT_EQ(plan.camera[0].frame_bytes, 5120u * 3072u);
}

}  // namespace
