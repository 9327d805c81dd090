/*
 * Checks which device states acceptableK7Identity lets through. Each case changes at most one
 * field of a passing DeviceInfo and asks for the lenient and the strict verdict, so a wrong answer
 * points at that field. Camera streaming or IMU reception is refused only in strict mode; the
 * other faults are refused in both.
 */
#include "capture_control/device_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

orvex::DeviceInfo healthy() {
  orvex::DeviceInfo d;
  d.version = 5;
  d.device_model = 2;
  d.sensor_board_online = true;
  // Four low bits, one per camera: the three-camera case clears bit 3, which turns 0x0F into 0x07.
  d.camera_present_mask = 0x0F;
  return d;
}

TEST(DeviceIdentity, OnlyCurrentHealthyR7IPasses) {
  struct Case {
    const char *name;
    std::function<void(orvex::DeviceInfo &)> change;
    bool lenient, strict;
  } cases[] = {
      {"healthy idle", [](orvex::DeviceInfo &) {}, true, true},
      {"version 4", [](orvex::DeviceInfo &d) { d.version = 4; }, false, false},
      {"T3X9", [](orvex::DeviceInfo &d) { d.device_model = 3; }, false, false},
      {"model unknown", [](orvex::DeviceInfo &d) { d.device_model = 0; }, false, false},
      {"board offline", [](orvex::DeviceInfo &d) { d.sensor_board_online = false; }, false, false},
      {"three cameras", [](orvex::DeviceInfo &d) { d.camera_present_mask = 0x07; }, false, false},
      {"board error", [](orvex::DeviceInfo &d) { d.sensor_board_error_flags = 0x100; }, false, false},
      {"camera streaming", [](orvex::DeviceInfo &d) { d.camera_streaming_mask = 0x01; }, true, false},
      {"IMU receiving", [](orvex::DeviceInfo &d) { d.imu_receiving_mask = 0x01; }, true, false},
  };
  for (const auto &c : cases) {
    orvex::DeviceInfo d = healthy();
    c.change(d);
    EXPECT_EQ(orvexk7m::acceptableK7Identity(d, false), c.lenient) << c.name;
    EXPECT_EQ(orvexk7m::acceptableK7Identity(d, true), c.strict) << c.name;
  }
}

}  // namespace
