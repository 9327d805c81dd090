// The value sets that the agent, the Sensor Board link, the host SDK and the
// simulated rig all check: one list each, so a rate added or dropped changes
// every side at once. Each side keeps its own refusal (errno, exception text
// or a refused line).
#pragma once

#include <cstdint>

namespace orvex::values {

// GNSS serial line baud rates, and the one used when nothing is configured.
inline constexpr uint32_t kGnssUartBauds[] = {4800,   9600,   19200,  38400, 57600,
                                              115200, 230400, 460800, 921600};
inline constexpr uint32_t kGnssUartBaudDefault = 460800;

constexpr bool gnss_uart_baud_supported(uint32_t baud) {
  for (uint32_t b : kGnssUartBauds) {
    if (b == baud) return true;
  }
  return false;
}

// Camera frame rates: whole frames per second.
inline constexpr uint32_t kCameraFpsMin = 1;
inline constexpr uint32_t kCameraFpsMax = 30;

constexpr bool camera_fps_supported(int64_t fps) {
  return fps >= kCameraFpsMin && fps <= kCameraFpsMax;
}

// The one IMU rate a host configures and the agent stores.
inline constexpr uint32_t kImuRateHz = 800;

// The IMU rates the Sensor Board's configuration line accepts.
inline constexpr uint32_t kSensorBoardImuRates[] = {25, 50, 100, 200, 500, 800, 1000, 2000};

constexpr bool sensor_board_imu_rate_supported(uint32_t hz) {
  for (uint32_t r : kSensorBoardImuRates) {
    if (r == hz) return true;
  }
  return false;
}

// MJPEG quality.
inline constexpr uint32_t kMjpegQualityMin = 1;
inline constexpr uint32_t kMjpegQualityMax = 99;

constexpr bool mjpeg_quality_supported(uint32_t quality) {
  return quality >= kMjpegQualityMin && quality <= kMjpegQualityMax;
}

static_assert(sensor_board_imu_rate_supported(kImuRateHz));
static_assert(gnss_uart_baud_supported(kGnssUartBaudDefault));

}  // namespace orvex::values
