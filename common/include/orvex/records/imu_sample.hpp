// IMU_SAMPLE (137), record version 1, 44 bytes: written by the agent's stream
// service from one Sensor Board sample (already converted to milli-units),
// read by the SDK's event decoder and frame assembler. Fields are raw wire
// values in wire order; each side keeps its own checks of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::records {

struct ImuSample {
  static constexpr size_t kSize = 44;
  static constexpr uint8_t kVersion = 1;

  uint8_t sensor_id = 0;                 // 0: 0 or 1
  uint8_t version = kVersion;            // 1
  uint16_t flags = 0;                    // 2: the board's flag byte, zero-extended
  uint32_t sample_id = 0;                // 4: the board's 16-bit sequence, zero-extended
  uint64_t timestamp_us = 0;             // 8: sensor time
  std::array<int32_t, 3> accel_mg{};     // 16: milli-g, x y z
  std::array<int32_t, 3> gyro_mdps{};    // 28: milli-degrees per second
  int32_t temperature_milli_c = 0;       // 40: milli-degrees Celsius

  friend bool operator==(const ImuSample &, const ImuSample &) = default;
};
void encode(const ImuSample &r, uint8_t out[ImuSample::kSize]);
// Reads what lies inside `length` bytes; the caller judges the length.
void decode(const uint8_t *in, size_t length, ImuSample *out);

}  // namespace orvex::records
