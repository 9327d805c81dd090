// Shared helpers of the fuzz targets: an invariant check that stops the run
// with a readable message (libFuzzer then saves the input as a crash) and a
// cursor over the input for targets that take structured values from it.
// The message goes to descriptor 2 itself, so that a target which sends the
// code's own log lines elsewhere still reports its failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio.h>

#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      dprintf(2, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);             \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace orvex_fuzz {

class Cursor {
 public:
  Cursor(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  size_t left() const { return size_ - pos_; }
  const uint8_t *here() const { return data_ + pos_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
  // Up to `n` bytes; fewer at the end of the input.
  size_t take(size_t n, const uint8_t **out) {
    if (n > left()) n = left();
    *out = data_ + pos_;
    pos_ += n;
    return n;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace orvex_fuzz
