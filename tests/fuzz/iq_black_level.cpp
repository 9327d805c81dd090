// The IQ file's black-level table reader.
//
// Invariants: a refused document leaves the defaults (ISO 50..204800, level
// 13) and names one of the reader's fifteen reasons; an accepted one has a
// positive, strictly increasing ISO axis and levels within 0..254 on the
// 8-bit scale; every resolved level lies within 0..254.
#include <cmath>
#include <cstring>

#include "camera/iq_black_level.h"
#include "fuzz_check.h"

namespace {

const char *const kReasons[] = {
    "missing IQ data", "invalid IQ JSON", "missing 13-point sensor ISO axis", "invalid ISO value",
    "ISO axis is not positive/increasing", "missing normal/day ISP39 BLC",
    "invalid BLC enable/bypass", "invalid BLC mode", "invalid BLC table",
    "missing pre-TNR black level", "invalid pre-TNR black level"};

bool known_reason(const char *text) {
  for (const char *r : kReasons) {
    if (std::strcmp(r, text) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  orvex_black_level_table t;
  std::memset(&t, 0x5A, sizeof t);
  char error[160] = "";
  const bool ok =
      orvex_black_level_parse(&t, reinterpret_cast<const char *>(data), size, error, sizeof error);
  if (!ok) {
    FUZZ_CHECK(known_reason(error));
    FUZZ_CHECK(t.iso[0] == 50.0 && t.iso[12] == 204800.0);
    for (const auto &row : t.level) {
      for (double l : row) FUZZ_CHECK(l == 13.0);
    }
  } else {
    for (size_t i = 0; i < ORVEX_BLACK_LEVEL_POINTS; ++i) {
      FUZZ_CHECK(std::isfinite(t.iso[i]) && t.iso[i] > 0.0);
      if (i > 0) FUZZ_CHECK(t.iso[i] > t.iso[i - 1]);
      for (double l : t.level[i]) FUZZ_CHECK(l >= 0.0 && l <= 254.0);
    }
  }
  const uint32_t gains[] = {0, 1, 1024, 3000, 65536, 0xFFFFFFFFu};
  for (uint32_t g : gains) {
    uint32_t q[4];
    orvex_black_level_resolve(&t, g, -1, q);
    for (uint32_t l : q) FUZZ_CHECK(l <= 254);
  }
  return 0;
}
