/*
 * Checks the shape of fixed-size records by index without interpreting them for the caller. The
 * size table is consulted first, then the bytes shared by the records, then the tag and field
 * rules of the one index. Nothing is stored or changed, so the checks can be made in any order and
 * from any thread.
 */
#include "sensorboard/bridge_info.h"

#include <cstring>

#include "orvex/common/le.hpp"

namespace le = orvex::le;

size_t orvex_bridge_info_size(unsigned index) {
  static const size_t sizes[9] = {0, 16, 16, 80, 40, 32, 32, 32, 64};
  return index >= 1 && index <= 8 ? sizes[index] : 0;
}

static bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// A printable text of min..max characters, zero-padded to the field width.
static bool padded_printable(const uint8_t *p, size_t width, size_t min, size_t max) {
  size_t n = 0;
  while (n < width && p[n] != 0) {
    if (p[n] < 0x20 || p[n] > 0x7E) return false;
    ++n;
  }
  if (n < min || n > max) return false;
  // Bytes after the first zero must all be zero, so a 4-byte field holding A, 0, B, 0 is refused.
  return all_zero(p + n, width - n);
}

bool orvex_bridge_info_valid(unsigned index, const uint8_t *d, size_t length) {
  const size_t size = orvex_bridge_info_size(index);
  // Must come before any field is read: the exact length keeps every fixed offset below inside the
  // record.
  if (!d || size == 0 || length != size) return false;
  if (d[4] != 1) return false;
  // Indexes 1 and 2 are left out because their byte 5 holds 2 or 1 and not the size.
  if (index >= 3 && d[5] != size) return false;
  switch (index) {
    case 1:
    case 2:
      if (std::memcmp(d, "OSV1", 4) != 0 || d[7] != 0 || d[14] != 16 || d[15] != 0) return false;
      if (index == 1) return d[5] == 2 && d[6] <= 1;
      return d[5] == 1 && d[6] == 0;
    case 3: {
      if (std::memcmp(d, "OGV1", 4) != 0 || d[6] > 3 || d[7] != 0) return false;
      const uint8_t flags = d[6];
      const uint32_t v12 = le::load32(d + 12);
      // With bit 0 clear the record must be blank: no other flag, zero fields and all ones at
      // offset 12.
      if (!(flags & 1u))
        return flags == 0 && le::load32(d + 8) == 0 && v12 == 0xFFFFFFFFu && all_zero(d + 16, 64);
      if (!padded_printable(d + 16, 16, 1, 15) || !padded_printable(d + 32, 48, 1, 47)) return false;
      // Bit 1 must be set exactly when the value is at most 3000: flags 3 with 3000 passes, flags
      // 1 with 3000 or flags 3 with 3001 fails.
      return ((flags & 2u) != 0) == (v12 <= 3000);
    }
    case 4:
      return std::memcmp(d, "OGI1", 4) == 0 && d[6] <= 7 && d[7] <= 4;
    case 5: {
      if (std::memcmp(d, "OVK1", 4) != 0) return false;
      const uint8_t state = d[6], flags = d[8];
      const uint32_t seq = le::load32(d + 12);
      if (state > 5 || d[7] > 4 || flags >= 32 || !all_zero(d + 9, 3) || le::load32(d + 24) != 0 ||
          le::load32(d + 28) != 0)
        return false;
      // Bit 3 and a non-zero sequence must occur together, and without that bit the state must be
      // 0.
      if (((flags & 8u) != 0) != (seq != 0)) return false;
      if (!(flags & 8u) && state != 0) return false;
      if (state == 4 && (flags & 5u)) return false;
      // State 2 needs bit 2: with sequence 7, flags 12 passes and flags 8 fails.
      if (state == 2 && !(flags & 4u)) return false;
      return true;
    }
    case 6:
      return std::memcmp(d, "OCM1", 4) == 0 && d[6] <= 1 && d[7] <= 1 && le::load32(d + 8) == 1000000u &&
             le::load32(d + 12) == 10u;
    case 7:
      return std::memcmp(d, "OSQ1", 4) == 0 && d[6] == 0 && d[7] == 0;
    case 8:
      return std::memcmp(d, "OLS1", 4) == 0 && d[6] <= 1 && d[7] == 0 && le::load32(d + 12) == 1000000u &&
             le::load32(d + 16) <= 4096 && le::load32(d + 24) <= 2048 && le::load32(d + 56) == 0 &&
             le::load32(d + 60) == 0;
    default:
      return false;
  }
}
