// The OVG1 block codec; see raw12_rice.hpp. The encoder follows the GPU
// kernel step by step (same sums, same candidate order, same ties) so that
// the two agree byte for byte.
#include "orvex/common/raw12_rice.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

// The encoder's frame loops are also built for x86-64-v3 (AVX2's per-lane
// shifts and wider lanes for the block statistics, BMI2's shifts for the bit
// writer), chosen at load time; the board's aarch64 baseline has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ORVEX_RICE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#else
#define ORVEX_RICE_CLONES
#endif

namespace orvex::rice {
namespace {

inline uint32_t residual(uint32_t cur, uint32_t back2) {
  const uint32_t d = (cur - back2) & 4095u;
  return d < 2048 ? 2 * d : (2 * d) ^ 8191u;
}

// Least significant bit first, gathered in a 64-bit word; values of at most
// 56 bits at a time. Each put stores the whole word at the current byte
// (little-endian) and moves on by the bytes it completed, without a branch:
// it may write up to 8 bytes past the last whole byte (bits not yet put are
// zero there), so the output needs that slack.
class BitWriter {
 public:
  explicit BitWriter(uint8_t *out) : out_(out) {}
  void put(uint64_t value, uint32_t bits) {
    acc_ |= value << held_;
    held_ += bits;
    store64(out_ + pos_, acc_);
    pos_ += held_ >> 3;
    acc_ >>= held_ & ~7u;
    held_ &= 7;
  }
  void zeros(uint32_t bits) {
    while (bits > 56) {
      put(0, 56);
      bits -= 56;
    }
    put(0, bits);
  }
  size_t finish() {
    if (held_ > 0) pos_++;  // that byte is already stored
    acc_ = 0;
    held_ = 0;
    return pos_;
  }

 private:
  static void store64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &v, 8);
    } else {
      for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  uint8_t *out_;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  uint32_t held_ = 0;
};

inline void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline uint32_t get16(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

}  // namespace

namespace {

// What a block's coding is chosen from: its 254 residuals (index i for
// sample i), their sum and OR, the OR of all samples.
struct BlockStats {
  uint16_t q[kBlockSamples];
  uint32_t sum;
  uint32_t any;
  uint32_t over;
};

// Loops over whole arrays without dependencies between iterations, so that
// they become vector code.
inline void block_stats(const uint16_t *__restrict s, BlockStats *__restrict st) {
  uint32_t sum = 0, any = 0, over = s[0] | s[1];
  for (uint32_t i = 2; i < kBlockSamples; ++i) {
    const uint32_t q = residual(s[i], s[i - 2]);
    st->q[i] = static_cast<uint16_t>(q);
    sum += q;
    any |= q;
    over |= s[i];
  }
  st->q[0] = st->q[1] = 0;
  st->sum = sum;
  st->any = any;
  st->over = over;
}

// The Rice lengths in bits of the residuals with k0, k and k2, in one pass
// over all 256 places (q[0] and q[1] are zero and add nothing).
inline void rice_costs(const uint16_t *__restrict q, uint32_t k0, uint32_t k, uint32_t k2,
                       uint32_t *c0, uint32_t *c1, uint32_t *c2) {
  uint32_t a = 0, b = 0, c = 0;
  for (uint32_t i = 0; i < kBlockSamples; ++i) {
    a += q[i] >> k0;
    b += q[i] >> k;
    c += q[i] >> k2;
  }
  *c0 = a + kResiduals * (1 + k0);
  *c1 = b + kResiduals * (1 + k);
  *c2 = c + kResiduals * (1 + k2);
}

// Codes a block whose output has at least kSlotBytes (the bit writer's
// slack included: a coded stream is chosen only while it is shorter than
// the plain block).
size_t encode_block_into(const uint16_t *s, uint8_t *out) {
  BlockStats st;
  block_stats(s, &st);
  const uint32_t avg = st.sum / kResiduals;
  const uint32_t k = avg == 0 ? 0 : std::min(static_cast<uint32_t>(std::bit_width(avg)) - 1, 11u);
  const uint32_t k0 = k == 0 ? 0 : k - 1;
  const uint32_t k2 = std::min(k + 1, 11u);
  uint32_t c0 = 0, c1 = 0, c2 = 0;
  rice_costs(st.q, k0, k, k2, &c0, &c1, &c2);
  uint32_t best_k = k, best = c1;
  if (c0 < best) best_k = k0, best = c0;
  if (c2 < best) best_k = k2, best = c2;

  const uint32_t width = static_cast<uint32_t>(std::bit_width(st.any));
  const uint32_t fixed = 5 + (kResiduals * width + 7) / 8;
  const uint32_t rice = 7 + (best + 7) / 8;
  const uint8_t bad = st.over > 4095 ? kModeBadSample : 0;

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
    // Four residuals of at most 11 bits at a time.
    for (uint32_t i = 2; i < kBlockSamples - 2; i += 4) {
      w.put(uint64_t{st.q[i]} | uint64_t{st.q[i + 1]} << width |
                uint64_t{st.q[i + 2]} << (2 * width) | uint64_t{st.q[i + 3]} << (3 * width),
            4 * width);
    }
    w.put(uint64_t{st.q[kBlockSamples - 2]} | uint64_t{st.q[kBlockSamples - 1]} << width,
          2 * width);
    w.finish();
    return fixed;
  }
  out[0] = bad ? bad : static_cast<uint8_t>(kModeRice + best_k);
  put16(out + 1, (best + 7) / 8);
  put16(out + 3, s[0]);
  put16(out + 5, s[1]);
  BitWriter w(out + 7);
  const uint32_t mask = (1u << best_k) - 1;
  // Each residual's code: q >> k zero bits, a one bit, the low k bits. Two
  // codes go in one put while they fit in 56 bits (nearly always).
  auto code_of = [&](uint32_t q) { return uint64_t{1} | uint64_t{q & mask} << 1; };
  auto put_one = [&](uint32_t q) {
    const uint32_t zeros = q >> best_k;
    if (zeros + best_k + 1 <= 56) {
      w.put(code_of(q) << zeros, zeros + best_k + 1);
    } else {
      w.zeros(zeros);
      w.put(code_of(q), best_k + 1);
    }
  };
  auto put_two = [&](uint32_t qa, uint32_t qb) {
    const uint32_t la = (qa >> best_k) + best_k + 1, lb = (qb >> best_k) + best_k + 1;
    if (la + lb <= 56) {
      w.put(code_of(qa) << (qa >> best_k) | (code_of(qb) << (qb >> best_k)) << la, la + lb);
    } else {
      put_one(qa);
      put_one(qb);
    }
  };
  // Four codes in one put where they fit: the writer's steps are one chain,
  // the codes' computation is not.
  for (uint32_t i = 2; i < kBlockSamples - 2; i += 4) {
    const uint32_t q0 = st.q[i], q1 = st.q[i + 1], q2 = st.q[i + 2], q3 = st.q[i + 3];
    const uint32_t z0 = q0 >> best_k, z1 = q1 >> best_k, z2 = q2 >> best_k, z3 = q3 >> best_k;
    const uint32_t l0 = z0 + best_k + 1, l1 = z1 + best_k + 1, l2 = z2 + best_k + 1,
                   l3 = z3 + best_k + 1;
    if (l0 + l1 + l2 + l3 <= 56) {
      w.put(code_of(q0) << z0 | code_of(q1) << (z1 + l0) | code_of(q2) << (z2 + l0 + l1) |
                code_of(q3) << (z3 + l0 + l1 + l2),
            l0 + l1 + l2 + l3);
    } else {
      put_two(q0, q1);
      put_two(q2, q3);
    }
  }
  put_two(st.q[kBlockSamples - 2], st.q[kBlockSamples - 1]);
  w.finish();
  return rice;
}

// Two samples from three packed bytes (g0 = x >> 4, g1 = y >> 4, g2 = y low
// nibble << 4 | x low nibble).
inline void unpack_block(const uint8_t *__restrict g, uint16_t *__restrict s) {
  for (uint32_t p = 0; p < kBlockSamples / 2; ++p) {
    s[2 * p] = static_cast<uint16_t>(g[3 * p] << 4 | (g[3 * p + 2] & 15));
    s[2 * p + 1] = static_cast<uint16_t>(g[3 * p + 1] << 4 | (g[3 * p + 2] >> 4));
  }
}

// Appends one coded block at out + *used: straight into the output while it
// has a slot's room left (the bit writer's slack), else through a slot.
inline int append_block(const uint16_t *s, uint8_t *out, size_t capacity, size_t *used,
                        uint8_t *mode) {
  if (capacity - *used >= kSlotBytes) {
    const size_t n = encode_block_into(s, out + *used);
    *mode = out[*used];
    *used += n;
    return 0;
  }
  uint8_t slot[kSlotBytes];
  const size_t n = encode_block_into(s, slot);
  *mode = slot[0];
  if (capacity - *used < n) return -ENOSPC;
  std::memcpy(out + *used, slot, n);
  *used += n;
  return 0;
}

}  // namespace

ORVEX_RICE_CLONES size_t encode_block(const uint16_t *s, uint8_t *out) {
  return encode_block_into(s, out);
}

long block_length(const uint8_t *block) {
  const uint8_t mode = block[0];
  if (mode == kModePlain) return static_cast<long>(kPlainBytes);
  if (mode < kModePlain) return 5 + ((long{mode} * kResiduals + 7) >> 3);
  if (mode >= kModeRice && mode <= kModeRice + 11) return 7 + static_cast<long>(get16(block + 1));
  return -1;
}

ORVEX_RICE_CLONES int encode_u16(const uint16_t *samples, size_t sample_count, uint8_t *out,
                                 size_t capacity, size_t *out_length) {
  if (out_length != nullptr) *out_length = 0;
  if (samples == nullptr || out == nullptr || out_length == nullptr ||
      sample_count % kBlockSamples != 0)
    return -EINVAL;
  size_t used = 0;
  for (size_t b = 0; b < sample_count / kBlockSamples; ++b) {
    uint8_t mode = 0;
    const int rc = append_block(samples + b * kBlockSamples, out, capacity, &used, &mode);
    if (mode == kModeBadSample) return -ERANGE;
    if (rc != 0) return rc;
  }
  *out_length = used;
  return 0;
}

ORVEX_RICE_CLONES int encode_packed12(const uint8_t *packed, size_t packed_bytes, uint8_t *out,
                                      size_t capacity, size_t *out_length) {
  constexpr size_t kPackedBlock = kBlockSamples * 3 / 2;
  if (out_length != nullptr) *out_length = 0;
  if (packed == nullptr || out == nullptr || out_length == nullptr ||
      packed_bytes % kPackedBlock != 0)
    return -EINVAL;
  uint16_t s[kBlockSamples];
  size_t used = 0;
  for (size_t b = 0; b < packed_bytes / kPackedBlock; ++b) {
    unpack_block(packed + b * kPackedBlock, s);
    uint8_t mode = 0;
    const int rc = append_block(s, out, capacity, &used, &mode);
    if (rc != 0) return rc;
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
  const size_t blocks = sample_count / kBlockSamples;
  size_t pos = 0;
  for (size_t b = 0; b < blocks;) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks - b, 1024));
    size_t used = 0;
    uint32_t decoded = 0;
    if (decode_blocks_strict(payload + pos, bytes - pos, n, samples + b * kBlockSamples, &used, &decoded) !=
        Fault::kNone)
      return -EBADMSG;
    pos += used;
    b += n;
  }
  return pos == bytes ? 0 : -EBADMSG;
}

}  // namespace orvex::rice
