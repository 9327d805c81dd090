// The XT32 correction CSV (from a file or the LiDAR's PTC answer).
//
// Invariants: a refused text leaves an all-zero table, -EINVAL and a text; an
// accepted one is complete (valid = 1) with every value finite and in range.
#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "services/lidar/xt32_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  orvex_xt32::Calibration cal{};
  cal.valid = 9;
  std::string error = "stale";
  const int rc = orvex_xt32::parse_calibration(
      std::string_view(reinterpret_cast<const char *>(data), size), &cal, &error);
  if (rc != 0) {
    FUZZ_CHECK(rc == -EINVAL);
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(cal.valid == 0);
    for (int i = 0; i < 32; ++i) FUZZ_CHECK(cal.elevation[i] == 0.0 && cal.azimuth[i] == 0.0);
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(cal.valid == 1);
  FUZZ_CHECK(size <= orvex_xt32::kCalibrationMaxBytes);
  for (int i = 0; i < 32; ++i) {
    FUZZ_CHECK(std::isfinite(cal.elevation[i]) && std::fabs(cal.elevation[i]) <= 90.0);
    FUZZ_CHECK(std::isfinite(cal.azimuth[i]) && std::fabs(cal.azimuth[i]) <= 180.0);
  }
  return 0;
}
