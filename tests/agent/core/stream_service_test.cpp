// The IMU_SAMPLE record against golden bytes written from its table, the
// invalid-axis rule and the sequence-gap arithmetic of the IMU forwarding.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "core/streams/stream_service.h"
#include "sensorboard/sensor_board_link.h"

namespace {

// Checks three steps of IMU forwarding that depend only on their arguments: building the record,
// rejecting invalid samples and counting lost ones. The record is compared byte by byte with a
// little-endian layout, using inputs whose scaled values have fractions, so that rounding instead
// of truncating toward zero would show.
TEST(ImuSampleRecord, GoldenBytes) {
  sensor_board_imu_sample s{};
  s.imu = 1;
  s.flags = 0x83;
  s.sequence = 0xBEEF;
  s.timestamp_ns = 1'234'567'999;  // 1234567 µs after truncation
  s.accel[0] = 4096;               // 1000 mg
  s.accel[1] = -4095;              // -999.75 -> -999
  s.accel[2] = 1;                  // 0.24 -> 0
  s.gyro[0] = 328;                 // 10000 mdps
  s.gyro[1] = -1;                  // -30.48 -> -30
  s.gyro[2] = 32767;               // 998993.9 -> 998993
  // Truncation comes before the offset: -1449 + 25000 is 23551, while adding first would give
  // 23550.8 and truncate to 23550.
  s.temperature = -3;              // -1449.2 -> -1449, + 25000
  uint8_t out[IMU_SAMPLE_PAYLOAD_SIZE];
  imu_sample_payload_build(&s, out);
  const std::array<uint8_t, 44> golden = {
      0x01, 0x01, 0x83, 0x00,                          // sensor, version, flags
      0xEF, 0xBE, 0x00, 0x00,                          // sample id
      0x87, 0xD6, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1234567 µs
      0xE8, 0x03, 0x00, 0x00,                          // 1000
      0x19, 0xFC, 0xFF, 0xFF,                          // -999
      0x00, 0x00, 0x00, 0x00,                          // 0
      0x10, 0x27, 0x00, 0x00,                          // 10000
      0xE2, 0xFF, 0xFF, 0xFF,                          // -30
      0x51, 0x3E, 0x0F, 0x00,                          // 998993
      0xFF, 0x5B, 0x00, 0x00,                          // 23551
  };
  for (size_t i = 0; i < golden.size(); i++) EXPECT_EQ(out[i], golden[i]) << "byte " << i;
}

// Each pass starts from a zeroed sample and spoils one axis, 0 to 2 in accel and 3 to 5 in gyro,
// so a single bad axis is enough.
TEST(ImuSampleRecord, AnyAxisAtMinus32768IsInvalid) {
  for (int axis = 0; axis < 6; axis++) {
    sensor_board_imu_sample s{};
    (axis < 3 ? s.accel[axis] : s.gyro[axis - 3]) = -32768;
    EXPECT_TRUE(imu_sample_invalid(&s)) << axis;
  }
  sensor_board_imu_sample ok{};
  ok.accel[0] = -32767;
  // Temperature has no part in the rule; even -128 is accepted.
  ok.temperature = -128;
  EXPECT_FALSE(imu_sample_invalid(&ok));
}

TEST(ImuSequenceGap, CountsMissingSamplesAcrossTheWrap) {
  EXPECT_EQ(imu_sequence_gap(10, 11), 0u);
  EXPECT_EQ(imu_sequence_gap(10, 13), 2u);
  EXPECT_EQ(imu_sequence_gap(65535, 0), 0u);
  EXPECT_EQ(imu_sequence_gap(65535, 1), 1u);
  // The gap is current minus previous minus one in 16 bits, so a repeated number gives -1, which
  // wraps to 65535.
  EXPECT_EQ(imu_sequence_gap(5, 5), 65535u);
}

}  // namespace
