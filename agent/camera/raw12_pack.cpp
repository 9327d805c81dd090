// packed12 conversions; see raw12_pack.h.
#include "camera/raw12_pack.h"

#include <cerrno>

#include "orvex/common/le.hpp"

namespace {

inline void unpack_group(const uint8_t *in, uint8_t *out) {
  const uint8_t b0 = in[0], b1 = in[1], b2 = in[2];
  const uint16_t p0 = static_cast<uint16_t>(b0 << 4 | (b2 & 0xF));
  const uint16_t p1 = static_cast<uint16_t>(b1 << 4 | (b2 >> 4));
  out[0] = static_cast<uint8_t>(p0);
  out[1] = static_cast<uint8_t>(p0 >> 8);
  out[2] = static_cast<uint8_t>(p1);
  out[3] = static_cast<uint8_t>(p1 >> 8);
}

bool unpack_args_ok(const void *packed, size_t packed_bytes, const void *output, size_t capacity) {
  return packed != nullptr && output != nullptr && packed_bytes % 3 == 0 && capacity / 4 >= packed_bytes / 3;
}

}  // namespace

int orvex_raw12_pack(const void *samples, size_t input_bytes, void *output, size_t capacity) {
  if (samples == nullptr || output == nullptr || input_bytes % 4 != 0 || capacity < input_bytes / 4 * 3)
    return -EINVAL;
  const auto *in = static_cast<const uint8_t *>(samples);
  // Checked whole first so that a refused frame leaves the output untouched.
  uint16_t high = 0;
  for (size_t i = 0; i < input_bytes; i += 2) high |= orvex::le::load16(in + i);
  if (high > 4095) return -ERANGE;
  auto *out = static_cast<uint8_t *>(output);
  const size_t groups = input_bytes / 4;
  for (size_t g = 0; g < groups; ++g) {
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
  auto *out = static_cast<uint8_t *>(output);
  const size_t groups = packed_bytes / 3;
  for (size_t g = 0; g < groups; ++g) unpack_group(in + 3 * g, out + 4 * g);
  return 0;
}

int orvex_raw12_unpack_inplace(void *buffer, size_t packed_bytes, size_t capacity) {
  if (!unpack_args_ok(buffer, packed_bytes, buffer, capacity)) return -EINVAL;
  auto *b = static_cast<uint8_t *>(buffer);
  // Group g reads bytes 3g..3g+2 and writes 4g..4g+3; every byte it writes
  // belongs to a group at or after g, which has been read already (its own
  // three bytes are read before the write).
  for (size_t g = packed_bytes / 3; g-- > 0;) unpack_group(b + 3 * g, b + 4 * g);
  return 0;
}
