// The OVG1 block codec; see raw12_rice.hpp. The encoder follows the GPU
// kernel step by step (same sums, same candidate order, same ties) so that
// the two agree byte for byte.
#include "orvex/common/raw12_rice.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace orvex::rice {
namespace {

inline uint32_t residual(uint32_t cur, uint32_t back2) {
  const uint32_t d = (cur - back2) & 4095u;
  return d < 2048 ? 2 * d : (2 * d) ^ 8191u;
}

// Least significant bit first; values of at most 24 bits at a time.
class BitWriter {
 public:
  explicit BitWriter(uint8_t *out) : out_(out) {}
  void put(uint32_t value, uint32_t bits) {
    acc_ |= value << held_;
    held_ += bits;
    while (held_ >= 8) {
      out_[pos_++] = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      held_ -= 8;
    }
  }
  void zeros(uint32_t bits) {
    while (bits > 24) {
      put(0, 24);
      bits -= 24;
    }
    put(0, bits);
  }
  size_t finish() {
    if (held_ > 0) out_[pos_++] = static_cast<uint8_t>(acc_);
    acc_ = 0;
    held_ = 0;
    return pos_;
  }

 private:
  uint8_t *out_;
  size_t pos_ = 0;
  uint32_t acc_ = 0;
  uint32_t held_ = 0;
};

inline void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline uint32_t get16(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

}  // namespace

size_t encode_block(const uint16_t *s, uint8_t *out) {
  uint32_t sum = 0, any = 0, over = s[0] | s[1];
  for (uint32_t i = 2; i < kBlockSamples; ++i) {
    const uint32_t q = residual(s[i], s[i - 2]);
    sum += q;
    any |= q;
    over |= s[i];
  }
  const uint32_t avg = sum / kResiduals;
  const uint32_t k = avg == 0 ? 0 : std::min(static_cast<uint32_t>(std::bit_width(avg)) - 1, 11u);
  const uint32_t k0 = k == 0 ? 0 : k - 1;
  const uint32_t k2 = std::min(k + 1, 11u);
  uint32_t c0 = kResiduals * (1 + k0), c1 = kResiduals * (1 + k), c2 = kResiduals * (1 + k2);
  for (uint32_t i = 2; i < kBlockSamples; ++i) {
    const uint32_t q = residual(s[i], s[i - 2]);
    c0 += q >> k0;
    c1 += q >> k;
    c2 += q >> k2;
  }
  uint32_t best_k = k, best = c1;
  if (c0 < best) best_k = k0, best = c0;
  if (c2 < best) best_k = k2, best = c2;

  const uint32_t width = static_cast<uint32_t>(std::bit_width(any));
  const uint32_t fixed = 5 + (kResiduals * width + 7) / 8;
  const uint32_t rice = 7 + (best + 7) / 8;
  const uint8_t bad = over > 4095 ? kModeBadSample : 0;

  if (kPlainBytes <= std::min(fixed, rice)) {
    out[0] = bad ? bad : kModePlain;
    for (uint32_t p = 0; p < kBlockSamples / 2; ++p) {
      const uint32_t x = s[2 * p], y = s[2 * p + 1];
      uint8_t *g = out + 1 + 3 * p;
      g[0] = static_cast<uint8_t>(x);
      g[1] = static_cast<uint8_t>(((x >> 8) & 15) | (y & 15) << 4);
      g[2] = static_cast<uint8_t>(y >> 4);
    }
    return kPlainBytes;
  }
  if (fixed <= rice) {
    out[0] = bad ? bad : static_cast<uint8_t>(width);
    put16(out + 1, s[0]);
    put16(out + 3, s[1]);
    BitWriter w(out + 5);
    for (uint32_t i = 2; i < kBlockSamples; ++i) w.put(residual(s[i], s[i - 2]), width);
    w.finish();
    return fixed;
  }
  out[0] = bad ? bad : static_cast<uint8_t>(kModeRice + best_k);
  put16(out + 1, (best + 7) / 8);
  put16(out + 3, s[0]);
  put16(out + 5, s[1]);
  BitWriter w(out + 7);
  const uint32_t mask = (1u << best_k) - 1;
  for (uint32_t i = 2; i < kBlockSamples; ++i) {
    const uint32_t q = residual(s[i], s[i - 2]);
    w.zeros(q >> best_k);
    w.put(1u | (q & mask) << 1, best_k + 1);
  }
  w.finish();
  return rice;
}

long block_length(const uint8_t *block) {
  const uint8_t mode = block[0];
  if (mode == kModePlain) return static_cast<long>(kPlainBytes);
  if (mode < kModePlain) return 5 + ((long{mode} * kResiduals + 7) >> 3);
  if (mode >= kModeRice && mode <= kModeRice + 11) return 7 + static_cast<long>(get16(block + 1));
  return -1;
}

int encode_u16(const uint16_t *samples, size_t sample_count, uint8_t *out, size_t capacity,
               size_t *out_length) {
  if (out_length != nullptr) *out_length = 0;
  if (samples == nullptr || out == nullptr || out_length == nullptr ||
      sample_count % kBlockSamples != 0)
    return -EINVAL;
  uint8_t slot[kSlotBytes];
  size_t used = 0;
  for (size_t b = 0; b < sample_count / kBlockSamples; ++b) {
    const size_t n = encode_block(samples + b * kBlockSamples, slot);
    if (slot[0] == kModeBadSample) return -ERANGE;
    if (capacity - used < n) return -ENOSPC;
    std::memcpy(out + used, slot, n);
    used += n;
  }
  *out_length = used;
  return 0;
}

int encode_packed12(const uint8_t *packed, size_t packed_bytes, uint8_t *out, size_t capacity,
                    size_t *out_length) {
  constexpr size_t kPackedBlock = kBlockSamples * 3 / 2;
  if (out_length != nullptr) *out_length = 0;
  if (packed == nullptr || out == nullptr || out_length == nullptr ||
      packed_bytes % kPackedBlock != 0)
    return -EINVAL;
  uint16_t s[kBlockSamples];
  uint8_t slot[kSlotBytes];
  size_t used = 0;
  for (size_t b = 0; b < packed_bytes / kPackedBlock; ++b) {
    const uint8_t *g = packed + b * kPackedBlock;
    for (uint32_t p = 0; p < kBlockSamples / 2; ++p, g += 3) {
      s[2 * p] = static_cast<uint16_t>(g[0] << 4 | (g[2] & 15));
      s[2 * p + 1] = static_cast<uint16_t>(g[1] << 4 | (g[2] >> 4));
    }
    const size_t n = encode_block(s, slot);
    if (capacity - used < n) return -ENOSPC;
    std::memcpy(out + used, slot, n);
    used += n;
  }
  *out_length = used;
  return 0;
}

int decode_block(const uint8_t *in, size_t available, uint16_t *s, size_t *consumed) {
  if (in == nullptr || s == nullptr || consumed == nullptr) return -EBADMSG;
  return decode_block_strict(in, available, s, consumed) == Fault::kNone ? 0 : -EBADMSG;
}

int decode(const uint8_t *payload, size_t bytes, uint16_t *samples, size_t sample_count) {
  if ((payload == nullptr && bytes != 0) || samples == nullptr || sample_count % kBlockSamples != 0)
    return -EINVAL;
  size_t pos = 0;
  for (size_t b = 0; b < sample_count / kBlockSamples; ++b) {
    size_t used = 0;
    if (decode_block(payload + pos, bytes - pos, samples + b * kBlockSamples, &used) != 0)
      return -EBADMSG;
    pos += used;
  }
  return pos == bytes ? 0 : -EBADMSG;
}

}  // namespace orvex::rice
