// An exposure configuration the Sensor Board accepts, for the tests of what
// the agent sends it.
#pragma once

#include <cstdint>

#include "sensorboard/sensor_board_codec.h"

namespace orvex::test {

// Automatic exposure on all four cameras (target 35, 50 to 28333 µs, gain 1
// to 124 in 1/1024), every camera at `exposure_us` and `gain`.
inline camera_exposure_config auto_exposure_config(uint32_t exposure_us, uint32_t gain) {
  camera_exposure_config c{};
  c.auto_mask = 15;
  c.target_brightness = 35;
  c.min_exposure_us = 50;
  c.max_exposure_us = 28333;
  c.min_gain = 1024;
  c.max_gain = 126976;
  for (int i = 0; i < 4; ++i) {
    c.exposure_us[i] = exposure_us;
    c.gain[i] = gain;
  }
  return c;
}

}  // namespace orvex::test
