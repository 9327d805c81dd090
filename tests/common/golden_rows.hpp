// Golden byte rows of the shared records, written by hand from each record's
// table, and how the record tests compare what the one layout encodes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::test::golden {

using Bytes = std::vector<uint8_t>;

// Hex in groups of four bytes, so that a mismatch shows its field.
inline std::string hex(const Bytes &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && i % 4 == 0) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Encodes `r` over a buffer of 0xEE bytes as long as the row (so a skipped
// reserved byte shows) and compares it with the golden row. The record's
// encode is found beside its type.
template <class R>
void expect_encodes_to(const R &r, const Bytes &golden) {
  Bytes out(golden.size(), 0xEE);
  encode(r, out.data());
  EXPECT_EQ(hex(out), hex(golden));
}

}  // namespace orvex::test::golden
