// The shared value sets against lists written out by hand.
#include <gtest/gtest.h>

#include <cstdint>

#include "orvex/common/value_sets.hpp"

namespace {

namespace v = orvex::values;

// Each list is spelled out here rather than taken from the header, so a rate added or dropped
// there makes this test fail.
TEST(ValueSets, GnssBaudRates) {
  for (uint32_t baud : {4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 921600u})
    EXPECT_TRUE(v::gnss_uart_baud_supported(baud)) << baud;
  // 14400 and 76800 lie between accepted rates, so a plain range check from 4800 to 921600 would
  // fail here.
  for (uint32_t baud : {0u, 1200u, 2400u, 14400u, 76800u, 1000000u, 1500000u, 4294967295u})
    EXPECT_FALSE(v::gnss_uart_baud_supported(baud)) << baud;
  EXPECT_EQ(v::kGnssUartBaudDefault, 460800u);
}

TEST(ValueSets, CameraImuAndMjpegRanges) {
  EXPECT_FALSE(v::camera_fps_supported(0));
  EXPECT_TRUE(v::camera_fps_supported(1));
  EXPECT_TRUE(v::camera_fps_supported(30));
  EXPECT_FALSE(v::camera_fps_supported(31));
  // Must be refused whether the parameter is signed or turns -1 into a huge unsigned value.
  EXPECT_FALSE(v::camera_fps_supported(-1));
  EXPECT_EQ(v::kImuRateHz, 800u);
  for (uint32_t hz : {25u, 50u, 100u, 200u, 500u, 800u, 1000u, 2000u})
    EXPECT_TRUE(v::sensor_board_imu_rate_supported(hz)) << hz;
  // 400 falls between the accepted 200 and 500, and 1600 between 1000 and 2000.
  for (uint32_t hz : {0u, 1u, 400u, 1600u, 4000u}) EXPECT_FALSE(v::sensor_board_imu_rate_supported(hz)) << hz;
  EXPECT_FALSE(v::mjpeg_quality_supported(0));
  EXPECT_TRUE(v::mjpeg_quality_supported(1));
  EXPECT_TRUE(v::mjpeg_quality_supported(99));
  EXPECT_FALSE(v::mjpeg_quality_supported(100));
}

}  // namespace
