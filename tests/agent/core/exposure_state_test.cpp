// Exposure state without a Sensor Board: row arithmetic, the inventory flags
// and the exposure model they select, frame-rate limits and refusals.
#include "core/runtime/exposure_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "core/runtime/runtime.h"
#include "sim/sim_board_profiles.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/camera_link.hpp"

using orvex::test::ScopedEnv;
using orvex::test::StderrCapture;

namespace {

// The RAW8 camera as the board reports it (1280x1024 at 30 FPS).
sensor_board_camera_profile raw8() {
  return orvex::test::board_camera_profile(orvex::sim::sim_profile_raw8());
}

// The packed 12-bit RAW12 camera at the given rate and flags.
sensor_board_camera_profile raw12(uint32_t rate_mfps, uint8_t flags) {
  sensor_board_camera_profile p =
      orvex::test::board_camera_profile(orvex::sim::sim_profile_raw12_fast());
  p.flags = flags;
  p.rate_mfps = rate_mfps;
  return p;
}

// Gives each test a newly initialised runtime with no Sensor Board attached. Camera reports are
// fed in by hand through inventory(), and the tests then read the runtime's fields directly.
class ExposureStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *n : {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG"}) env.unset(n);
    StderrCapture cap;
    runtime_init(rt.get());
  }
  void TearDown() override {
    StderrCapture cap;
    runtime_deinit(rt.get());
  }
  // Argument order is camera order: a is camera 0 and sets bit 0 in the masks, d is camera 3 and
  // sets bit 3. A failed ASSERT here leaves only this helper, so the calling test still runs on.
  void inventory(sensor_board_camera_profile a, sensor_board_camera_profile b, sensor_board_camera_profile c,
                 sensor_board_camera_profile d) {
    sensor_board_camera_profile four[4] = {a, b, c, d};
    ASSERT_EQ(runtime_update_camera_profiles(rt.get(), four), 0);
  }
  ScopedEnv env;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
};

TEST(ExposureRows, RowValues) {
  uint32_t rows = 0;
  // The values fit 62.5 us per row: 3 rows are 187.5 us, rounded up to 188, and 4 rows are exactly
  // 250. At the top, 4096 rows give 256000.
  EXPECT_TRUE(exposure_row_value(188, &rows));
  EXPECT_EQ(rows, 3u);
  EXPECT_TRUE(exposure_row_value(250, &rows));
  EXPECT_EQ(rows, 4u);
  EXPECT_TRUE(exposure_row_value(256000, &rows));
  EXPECT_EQ(rows, 4096u);
  EXPECT_TRUE(exposure_row_value(64000, &rows));
  EXPECT_EQ(rows, 1024u);
  // 187 is 3 rows rounded down, 200 falls between 3 and 4 rows, and 255999 between 4095 and 4096
  // rows. A null output pointer asks for the verdict alone.
  for (uint32_t bad : {0u, 187u, 200u, 256001u, 255999u, 4294967295u}) {
    EXPECT_FALSE(exposure_row_value(bad, nullptr)) << bad;
  }
  // Every row count 3..4096 maps to exactly one row value.
  int count = 0;
  // The sweep runs past 256000 so that a 4097th row, near 256063 us, would be counted too. The
  // expected total is 4096 - 3 + 1 = 4094.
  for (uint32_t us = 0; us <= 260000; us++) count += exposure_row_value(us, nullptr) ? 1 : 0;
  EXPECT_EQ(count, 4094);
}

// The version-4 row/gain control descriptor, as the camera stream plan
// recognises it, on all four cameras: those cameras are controlled through
// the row/gain requests. One camera with another descriptor, or version 4 on
// three cameras only, is no match.
TEST_F(ExposureStateTest, ControlV4FollowsTheCameraStreamPlan) {
  sensor_board_camera_profile v4 = raw12(2000, 0xD3);
  v4.descriptor_version = 4;
  inventory(v4, v4, v4, v4);
  EXPECT_EQ(rt->control_v4_matched.load(), 1);
  sensor_board_camera_profile v3 = v4;
  v3.descriptor_version = 3;
  inventory(v4, v4, v3, v4);
  EXPECT_EQ(rt->control_v4_matched.load(), 0);
  // Version 4 is not enough alone: dropping one camera from 2000 to 1000 mfps also breaks the
  // match.
  sensor_board_camera_profile slow = v4;
  slow.rate_mfps = 1000;
  inventory(v4, slow, v4, v4);
  EXPECT_EQ(rt->control_v4_matched.load(), 0);
  inventory(v4, v4, v4, v4);
  EXPECT_EQ(rt->control_v4_matched.load(), 1);
  runtime_clear_inventory(rt.get());
  EXPECT_EQ(rt->control_v4_matched.load(), 0);
}

TEST_F(ExposureStateTest, ManualRowsInventory) {
  inventory(raw12(2000, 0x53), raw12(2000, 0x53), raw12(2000, 0x53), raw12(2000, 0x53));
  EXPECT_EQ(rt->profile002_mask.load(), 15);
  EXPECT_EQ(rt->k7_rate_class.load(), 2);
  EXPECT_EQ(rt->known_camera_mask.load(), 15);
  EXPECT_EQ(rt->manual_rows_mode.load(), 1);
  EXPECT_EQ(rt->exposure_ready.load(), 0);
  EXPECT_EQ(rt->control_v4_matched.load(), 0);
  const camera_exposure_config &c = rt->exposure;
  // The exposure range is 3 to 4096 rows, and the start value of 64000 us is 1024 rows. Equal
  // minimum and maximum gain leave 1024 as the sole gain value.
  EXPECT_EQ(c.min_exposure_us, 188u);
  EXPECT_EQ(c.max_exposure_us, 256000u);
  EXPECT_EQ(rt->exposure_limit_us, 256000u);
  EXPECT_EQ(c.min_gain, 1024u);
  EXPECT_EQ(c.max_gain, 1024u);
  EXPECT_EQ(c.auto_mask, 0);
  EXPECT_EQ(c.unified, 0);
  EXPECT_EQ(c.target_brightness, 35) << "never reset";
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(c.exposure_us[i], 64000u);
    EXPECT_EQ(c.gain[i], 1024u);
  }
  // Four RAW12 cameras: the limit uses rate 1, or 2 when 2 fps is chosen.
  EXPECT_EQ(runtime_exposure_limit_rate(rt.get(), 30), 1u);
  EXPECT_EQ(runtime_exposure_limit_rate(rt.get(), 2), 2u);
}

TEST_F(ExposureStateTest, SharedRaw12InventoryWithOneSlowCamera) {
  // One camera at 1000 mfps pulls the rate class of the whole set down to 1.
  inventory(raw12(2000, 0x33), raw12(1000, 0x33), raw12(2000, 0x33), raw12(2000, 0x33));
  EXPECT_EQ(rt->manual_rows_mode.load(), 0);
  EXPECT_EQ(rt->k7_rate_class.load(), 1);
  EXPECT_EQ(rt->exposure_ready.load(), 1);
  const camera_exposure_config &c = rt->exposure;
  EXPECT_EQ(c.min_exposure_us, 188u);
  // The cap is the frame time less 5000 us: at rate 1 that is 1000000 - 5000 = 995000.
  EXPECT_EQ(c.max_exposure_us, 995000u);
  EXPECT_EQ(c.min_gain, 1024u);
  EXPECT_EQ(c.max_gain, 57600u);
  EXPECT_EQ(c.auto_mask, 15) << "automatic mask unchanged";
  EXPECT_EQ(runtime_exposure_limit_rate(rt.get(), 2), 1u) << "rate class 1 stays at rate 1";
  // A requested 30 FPS would give 28333 us, but four RAW12 cameras in rate class 1 are limited at
  // rate 1, so the cap must stay at 995000.
  rt->camera_fps = 30;
  ASSERT_EQ(runtime_update_camera_exposure_limit(rt.get(), 30), 0);
  EXPECT_EQ(rt->exposure.max_exposure_us, 995000u);
}

TEST_F(ExposureStateTest, InventoryOfEachProduct) {
  inventory(raw8(), raw8(), raw8(), raw8());
  EXPECT_EQ(rt->known_camera_mask.load(), 15);
  EXPECT_EQ(rt->profile002_mask.load(), 0);
  EXPECT_EQ(rt->k7_rate_class.load(), 0);
  EXPECT_EQ(rt->exposure.max_exposure_us, 28333u) << "RAW8 keeps the start-up exposure";

  // Cameras 1 and 2 are RAW12, so the mask is 2 + 4 = 6. With RAW8 cameras in the set the rate
  // class stays 0 and the limit follows the requested 30 FPS.
  inventory(raw8(), raw12(1000, 0x13), raw12(1000, 0x13), raw8());
  EXPECT_EQ(rt->known_camera_mask.load(), 15);
  EXPECT_EQ(rt->profile002_mask.load(), 6);
  EXPECT_EQ(rt->k7_rate_class.load(), 0);
  EXPECT_EQ(runtime_exposure_limit_rate(rt.get(), 30), 30u);

  // 0x12 lacks bit 0, which the accepted 0x13 above has. Neither this camera nor the zeroed
  // profile counts as known, which leaves cameras 0 and 3: 1 + 8 = 9.
  sensor_board_camera_profile unusable = raw8();
  unusable.flags = 0x12;
  inventory(raw8(), unusable, sensor_board_camera_profile{}, raw8());
  EXPECT_EQ(rt->known_camera_mask.load(), 0x9);

  runtime_clear_inventory(rt.get());
  EXPECT_EQ(rt->known_camera_mask.load(), 0);
  EXPECT_EQ(rt->profile002_mask.load(), 0) << "kept from the last inventory";
}

TEST_F(ExposureStateTest, SwitchingModelsResetsExposure) {
  inventory(raw12(2000, 0x33), raw12(2000, 0x33), raw12(2000, 0x33), raw12(2000, 0x33));
  EXPECT_EQ(rt->manual_rows_mode.load(), 0);
  // A marker that differs from the reset value of 64000, so its survival or loss tells whether the
  // inventory reset the exposure.
  rt->exposure.exposure_us[0] = 1000;
  inventory(raw12(2000, 0x33), raw12(2000, 0x33), raw12(2000, 0x33), raw12(2000, 0x33));
  EXPECT_EQ(rt->exposure.exposure_us[0], 1000u) << "same model: no reset";
  inventory(raw12(2000, 0x53), raw12(2000, 0x53), raw12(2000, 0x53), raw12(2000, 0x53));
  EXPECT_EQ(rt->exposure.exposure_us[0], 64000u);
  EXPECT_EQ(rt->exposure.max_exposure_us, 256000u);
  // Mixed flag bit 7 is not the manual-rows profile.
  inventory(raw12(2000, 0xD3), raw12(2000, 0x53), raw12(2000, 0x53), raw12(2000, 0x53));
  EXPECT_EQ(rt->manual_rows_mode.load(), 0);
}

TEST_F(ExposureStateTest, RefusalsWithoutSensorBoard) {
  camera_exposure_config c{};
  ASSERT_EQ(runtime_get_camera_exposure(rt.get(), &c), 0);
  EXPECT_EQ(c.auto_mask, 15);
  // While rows are unconfirmed, a read gives -EIO instead of values. The flag goes back to 0 so
  // that it cannot affect the later calls.
  rt->rows_unconfirmed.store(1);
  EXPECT_EQ(runtime_get_camera_exposure(rt.get(), &c), -EIO);
  rt->rows_unconfirmed.store(0);
  EXPECT_EQ(runtime_get_camera_exposure(nullptr, &c), -EINVAL);
  EXPECT_EQ(runtime_set_camera_exposure(rt.get(), &c), -ENODEV);
  EXPECT_EQ(runtime_apply_camera_exposure(rt.get()), -ENODEV);
  camera_exposure_limits req{}, out{};
  EXPECT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 1, &out), -EINVAL);
  ASSERT_EQ(runtime_get_camera_exposure_limits(rt.get(), &out), 0);
  EXPECT_EQ(out.min_exposure_us, 50u);
  EXPECT_EQ(out.exposure_limit_us, 995000u);
  EXPECT_EQ(out.max_exposure_us, 28333u);
  EXPECT_EQ(out.min_gain, 1024u);
  EXPECT_EQ(out.max_gain, 126976u);
  // A rate whose frame time is below the minimum exposure changes nothing.
  rt->exposure.min_exposure_us = 40000;
  EXPECT_EQ(runtime_update_camera_exposure_limit(rt.get(), 30), -ERANGE);
  EXPECT_EQ(rt->exposure.max_exposure_us, 28333u);
  // 31 FPS would fail the same range test, so -EINVAL shows that the rate itself is checked first.
  EXPECT_EQ(runtime_update_camera_exposure_limit(rt.get(), 31), -EINVAL);
  // A lower rate raises the cap and clamps nothing; a higher one clamps.
  rt->exposure.min_exposure_us = 50;
  rt->exposure.exposure_us[1] = 90000;
  // At 10 FPS the cap is 100000 - 5000 = 95000, and 90000 still fits. At 20 FPS it is 50000 - 5000
  // = 45000, so the stored exposure is cut to that.
  ASSERT_EQ(runtime_update_camera_exposure_limit(rt.get(), 10), 0);
  EXPECT_EQ(rt->exposure.max_exposure_us, 95000u);
  EXPECT_EQ(rt->exposure.exposure_us[1], 90000u);
  ASSERT_EQ(runtime_update_camera_exposure_limit(rt.get(), 20), 0);
  EXPECT_EQ(rt->exposure.exposure_us[1], 45000u);
}

}  // namespace
