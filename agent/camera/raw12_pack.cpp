// packed12 conversions; see raw12_pack.h.
#include "camera/raw12_pack.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "orvex/common/le.hpp"

namespace {

// The board and every host are little-endian: eight bytes load and store as
// one word.
static_assert(std::endian::native == std::endian::little);

inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void store64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// Two packed groups in the low six bytes of `w` as four 16-bit samples.
inline uint64_t unpack_pair(uint64_t w) {
  const uint64_t b0 = w & 0xFF, b1 = (w >> 8) & 0xFF, b2 = (w >> 16) & 0xFF;
  const uint64_t b3 = (w >> 24) & 0xFF, b4 = (w >> 32) & 0xFF, b5 = (w >> 40) & 0xFF;
  return (b0 << 4 | (b2 & 0xF)) | (b1 << 4 | (b2 >> 4)) << 16 | (b3 << 4 | (b5 & 0xF)) << 32 |
         (b4 << 4 | (b5 >> 4)) << 48;
}

inline void unpack_group(const uint8_t *in, uint8_t *out) {
  const uint8_t b0 = in[0], b1 = in[1], b2 = in[2];
  const uint16_t p0 = static_cast<uint16_t>(b0 << 4 | (b2 & 0xF));
  const uint16_t p1 = static_cast<uint16_t>(b1 << 4 | (b2 >> 4));
  out[0] = static_cast<uint8_t>(p0);
  out[1] = static_cast<uint8_t>(p0 >> 8);
  out[2] = static_cast<uint8_t>(p1);
  out[3] = static_cast<uint8_t>(p1 >> 8);
}

// Packed groups to 16-bit samples, one group an iteration with no
// dependency between them, so that the vectoriser turns the three-byte
// stride into byte shuffles. On x86-64 it is also built for x86-64-v3
// (AVX2's shuffles), chosen at load time. Not under ThreadSanitizer: the loader runs
// the choice before the sanitizer's runtime is up, and its instrumented
// resolver crashes the program at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void unpack_groups(const uint8_t *__restrict in, uint16_t *__restrict out, size_t groups) {
  for (size_t g = 0; g < groups; ++g) {
    const uint16_t b0 = in[3 * g], b1 = in[3 * g + 1], b2 = in[3 * g + 2];
    out[2 * g] = static_cast<uint16_t>(b0 << 4 | (b2 & 0xF));
    out[2 * g + 1] = static_cast<uint16_t>(b1 << 4 | (b2 >> 4));
  }
}

bool unpack_args_ok(const void *packed, size_t packed_bytes, const void *output, size_t capacity) {
  return packed != nullptr && output != nullptr && packed_bytes % 3 == 0 &&
         capacity / 4 >= packed_bytes / 3;
}

}  // namespace

int orvex_raw12_pack(const void *samples, size_t input_bytes, void *output, size_t capacity) {
  if (samples == nullptr || output == nullptr || input_bytes % 4 != 0 ||
      capacity < input_bytes / 4 * 3)
    return -EINVAL;
  const auto *in = static_cast<const uint8_t *>(samples);
  // Checked whole first so that a refused frame leaves the output untouched:
  // the high nibble of every little-endian 16-bit sample, eight bytes a step.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= input_bytes; i += 8) high |= load64(in + i);
  for (; i < input_bytes; i += 2) high |= orvex::le::load16(in + i);
  if ((high & 0xF000F000F000F000ull) != 0) return -ERANGE;
  auto *out = static_cast<uint8_t *>(output);
  // Four samples (8 bytes) become six bytes. Writing eight bytes at 6q never
  // reaches the input of the next step (8q + 8), so packing in place works;
  // the last step writes only its six bytes.
  const size_t quads = input_bytes / 8;
  for (size_t q = 0; q < quads; ++q) {
    const uint64_t w = load64(in + 8 * q);
    const uint64_t s0 = w & 0xFFF, s1 = (w >> 16) & 0xFFF, s2 = (w >> 32) & 0xFFF,
                   s3 = (w >> 48) & 0xFFF;
    const uint64_t packed = (s0 >> 4) | (s1 >> 4) << 8 | ((s1 & 0xF) << 4 | (s0 & 0xF)) << 16 |
                            (s2 >> 4) << 24 | (s3 >> 4) << 32 |
                            ((s3 & 0xF) << 4 | (s2 & 0xF)) << 40;
    if (q + 1 < quads)
      store64(out + 6 * q, packed);
    else
      std::memcpy(out + 6 * q, &packed, 6);
  }
  if (input_bytes % 8 != 0) {
    const size_t g = input_bytes / 4 - 1;
    const uint16_t p0 = orvex::le::load16(in + 4 * g);
    const uint16_t p1 = orvex::le::load16(in + 4 * g + 2);
    out[3 * g] = static_cast<uint8_t>(p0 >> 4);
    out[3 * g + 1] = static_cast<uint8_t>(p1 >> 4);
    out[3 * g + 2] = static_cast<uint8_t>((p1 & 0xF) << 4 | (p0 & 0xF));
  }
  return 0;
}

int orvex_raw12_unpack(const void *packed, size_t packed_bytes, void *output, size_t capacity) {
  if (!unpack_args_ok(packed, packed_bytes, output, capacity)) return -EINVAL;
  const auto *in = static_cast<const uint8_t *>(packed);
  const size_t groups = packed_bytes / 3;
  if (reinterpret_cast<uintptr_t>(output) % alignof(uint16_t) == 0) {
    // Little-endian 16-bit samples are the output's bytes.
    unpack_groups(in, static_cast<uint16_t *>(output), groups);
    return 0;
  }
  auto *out = static_cast<uint8_t *>(output);
  size_t g = 0;
  // Two groups (six bytes, read as eight while two more follow) a step.
  for (; g + 3 < groups; g += 2) store64(out + 4 * g, unpack_pair(load64(in + 3 * g)));
  for (; g < groups; ++g) unpack_group(in + 3 * g, out + 4 * g);
  return 0;
}

int orvex_raw12_unpack_inplace(void *buffer, size_t packed_bytes, size_t capacity) {
  if (!unpack_args_ok(buffer, packed_bytes, buffer, capacity)) return -EINVAL;
  auto *b = static_cast<uint8_t *>(buffer);
  // Group g reads bytes 3g..3g+2 and writes 4g..4g+3; every byte it writes
  // belongs to a group at or after g, which has been read already (its own
  // bytes are read before the write). Pairs of groups go as one eight-byte
  // read and write while the read stays below the previous pair's output.
  size_t g = packed_bytes / 3;
  if (g % 2 != 0) {
    --g;
    unpack_group(b + 3 * g, b + 4 * g);
  }
  while (g >= 2) {
    g -= 2;
    store64(b + 4 * g, unpack_pair(load64(b + 3 * g)));
  }
  while (g-- > 0) unpack_group(b + 3 * g, b + 4 * g);
  return 0;
}
