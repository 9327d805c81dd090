// The strict OVG1 block decoder; see raw12_rice.hpp. Codes are read through
// 64-bit loads that may look past the block's payload (into the next block,
// or into the zeroed tail of a local copy when the container ends within
// kSlack bytes); a code that does is refused by its bit position, never by
// what it found there.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "orvex/common/le.hpp"
#include "orvex/common/raw12_rice.hpp"

// The side-by-side decoder is also built for x86-64-v3 (BMI's count of
// trailing zeros and BMI2's shifts in each code's chain), chosen at load
// time; the board's aarch64 baseline has both.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ORVEX_RICE_DECODE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#else
#define ORVEX_RICE_DECODE_CLONES
#endif

namespace orvex::rice {
namespace {

constexpr size_t kSlack = 16;  // readable bytes past a payload for the window and the lanes' top-ups

inline uint64_t window(const uint8_t *base, uint64_t bit) {
  uint64_t w;
  std::memcpy(&w, base + (bit >> 3), sizeof w);
  static_assert(std::endian::native == std::endian::little, "the window is loaded in memory order");
  return w >> (bit & 7);
}

inline uint32_t unfold(uint32_t q) { return (q & 1) == 0 ? q >> 1 : (q ^ 8191u) >> 1; }

// The pad bits after `used` bits of a `bytes`-byte payload: the payload is
// consumed to its last byte and what is left of that byte is zero.
inline bool canonical(const uint8_t *base, size_t bytes, uint64_t used) {
  if ((used + 7) / 8 != bytes) return false;
  return (used & 7) == 0 || (base[bytes - 1] >> (used & 7)) == 0;
}

Fault fixed_body(const uint8_t *base, size_t bytes, uint32_t m, uint16_t *s) {
  const uint64_t mask = (uint64_t{1} << m) - 1;
  uint64_t pos = 0;
  uint32_t p0 = s[0], p1 = s[1];
  for (uint32_t i = 2; i < kBlockSamples; i += 2) {
    const uint32_t a = m == 0 ? 0 : static_cast<uint32_t>(window(base, pos) & mask);
    pos += m;
    const uint32_t b = m == 0 ? 0 : static_cast<uint32_t>(window(base, pos) & mask);
    pos += m;
    p0 = (p0 + unfold(a)) & 4095u;
    p1 = (p1 + unfold(b)) & 4095u;
    s[i] = static_cast<uint16_t>(p0);
    s[i + 1] = static_cast<uint16_t>(p1);
  }
  return canonical(base, bytes, pos) ? Fault::kNone : Fault::kPadding;
}

// The codes of one Rice block. `w` holds the `avail` bits from `pos` on (at
// least 57 after a load); most codes are taken from it without a load, so
// the loop's chain is a shift and a count of trailing zeros per code.
Fault rice_body(const uint8_t *base, size_t bytes, uint32_t k, uint16_t *s) {
  const uint64_t end = uint64_t{bytes} * 8;
  const uint32_t limit = 4095u >> k;
  const uint64_t mask = (uint64_t{1} << k) - 1;
  uint64_t pos = 0;
  uint64_t w = window(base, 0);
  uint32_t avail = 64;
  uint32_t pred[2] = {s[0], s[1]};
  for (uint32_t i = 2; i < kBlockSamples; ++i) {
    uint64_t one, rest;
    const uint32_t z = w != 0 ? static_cast<uint32_t>(std::countr_zero(w)) : 64;
    if (z + 1 + k <= avail) {
      one = pos + z;
      if (one >= end) return Fault::kTruncatedBits;
      if (z > limit) return Fault::kQuotientOverflow;
      if (one + 1 + k > end) return Fault::kTruncatedBits;
      rest = ((w >> z) >> 1) & mask;
      const uint32_t used = z + 1 + k;
      w = (w >> (used - 1)) >> 1;
      avail -= used;
    } else {
      // The code runs past the window: find its one bit from `pos` on.
      uint64_t at = pos;
      for (;;) {
        if (at >= end) return Fault::kTruncatedBits;
        const uint64_t v = window(base, at);
        if (v != 0) {
          one = at + static_cast<uint64_t>(std::countr_zero(v));
          break;
        }
        at += 64 - (at & 7);
      }
      if (one >= end) return Fault::kTruncatedBits;
      if (one - pos > limit) return Fault::kQuotientOverflow;
      if (one + 1 + k > end) return Fault::kTruncatedBits;
      rest = window(base, one + 1) & mask;
      const uint64_t next = one + 1 + k;
      w = window(base, next);
      avail = 64 - static_cast<uint32_t>(next & 7);
    }
    const uint64_t q = (one - pos) << k | rest;
    pos = one + 1 + k;
    if (q > 4095) return Fault::kResidualOverflow;
    uint32_t &p = pred[i & 1];
    p = (p + unfold(static_cast<uint32_t>(q))) & 4095u;
    s[i] = static_cast<uint16_t>(p);
  }
  return canonical(base, bytes, pos) ? Fault::kNone : Fault::kPadding;
}

// One Rice block of a group decoded side by side with the others: the
// blocks' codes are independent chains, so interleaving them keeps the core
// busy where one block's chain (count of zeros, shift) would leave it
// waiting.
//
// Each lane holds its next bits in a register, topped up before every run
// of three codes without a branch (the load's address is known an iteration
// ahead); after a top-up it holds at least 56 bits. The run is taken from
// the register with a count of trailing zeros and two shifts per code, and
// only its parts are stored (the count of zeros, the bits from the one bit
// on): reconstruct() forms the residuals and samples eight at a time and
// checks their bound there. A run longer than the bits held is taken again
// code by code; a lane whose code is still too long (a jump of the picture
// coded with a long run of zeros, or a fault), or whose reads would pass
// the block's reach, leaves the fast path and the caller decodes the block
// alone, which names the fault if there is one. A top-up may read up to 15
// bytes past the payload (kSlack).
//
// Two lanes: their state fits the registers (x86-64 has 16), where more
// lanes would keep theirs in memory and come out slower.
constexpr int kLanes = 2;

struct Lane {
  const uint8_t *next;   // the first byte not yet loaded into `bits`
  const uint8_t *reach;  // the last `next` whose load stays within the slack
  uint64_t bits;         // the stream from the current code on
  int32_t held;          // how many of `bits` are the stream's (56..63 after a top-up)
  uint32_t k1;           // k + 1: the one bit and the k bits after it
};

// A lane's codes, taken apart: per code (index i >= 2 for sample i), the
// bits from its one bit on (16 of them) and its count of zero bits. Kept
// local to the lanes' loop, so that they are addressed from the stack and
// need no register of their own.
struct Parts {
  uint16_t v[kBlockSamples];
  uint16_t z[kBlockSamples];
};

inline uint64_t load64(const uint8_t *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void top_up(Lane &l) {
  l.bits |= load64(l.next) << l.held;
  l.next += (63 - l.held) >> 3;
  l.held |= 56;
}

// One code from the bits held after a top-up: false where it runs past the
// bits held (a code longer than 56 bits included).
inline bool lane_code(Lane &l, Parts &p, uint32_t i) {
  const uint32_t z = static_cast<uint32_t>(std::countr_zero(l.bits));  // 64 for no one bit
  const uint64_t v = l.bits >> (z & 63);
  p.z[i] = static_cast<uint16_t>(z);
  p.v[i] = static_cast<uint16_t>(v);
  l.bits = v >> l.k1;
  l.held -= static_cast<int32_t>(z + l.k1);
  return l.held >= 0;
}

// The M codes of lane_run() that did not fit in one top-up: each code after
// its own.
template <int M>
inline bool lane_run_apart(Lane &l, Parts &p, uint32_t i) {
  for (int c = 0; c < M; ++c) {
    if (c > 0) top_up(l);
    if (!lane_code(l, p, i + c) || l.next > l.reach) return false;
  }
  return true;
}

// Tops up `l` and takes M codes (at most 56 bits together, nearly always):
// their counts of zero bits into z[i..], the bits from their one bits on
// into s[i..] (reconstruct() makes them samples); a run longer than the
// bits held is taken again code by code. False where a code runs past the
// bits held or the reads would pass the block's reach.
template <int M>
inline bool lane_run(Lane &l, Parts &p, uint32_t i) {
  top_up(l);
  uint64_t b = l.bits;
  uint32_t zs[M];
  uint64_t vs[M];
  uint32_t total = 0;
#pragma GCC unroll 4
  for (int c = 0; c < M; ++c) {
    zs[c] = static_cast<uint32_t>(std::countr_zero(b));  // 64 for no one bit
    vs[c] = b >> (zs[c] & 63);
    b = vs[c] >> l.k1;
    total += zs[c];
  }
  const int32_t held = l.held - static_cast<int32_t>(total + M * l.k1);
  if (held < 0) [[unlikely]]
    return lane_run_apart<M>(l, p, i);
#pragma GCC unroll 4
  for (int c = 0; c < M; ++c) {
    p.z[i + c] = static_cast<uint16_t>(zs[c]);
    p.v[i + c] = static_cast<uint16_t>(vs[c]);
  }
  l.bits = b;
  l.held = held;
  return l.next <= l.reach;
}

// Turns a Rice block's codes into its samples. s[0], s[1] hold its seeds;
// for i >= 2, z[i] holds code i's count of zero bits and v[i] the bits from
// its one bit on (z[0], z[1] are zero). The folded residual is z << k and the k bits after the one
// bit; each sample is the one two back plus the unfolded residual, mod 4096
// (16-bit sums mod 65536 keep that), as a running sum over each colour,
// eight samples at a time. False (the samples left half made) where a count
// of zeros is above 4095 >> k: that residual is above 4095.
bool reconstruct(uint16_t *__restrict s, const uint16_t *__restrict v, const uint16_t *__restrict z, uint32_t k) {
  // t = (z << (k + 1)) | (v & (2 << k) - 1) is 2q + 1 (v starts at the one
  // bit); below the bound it fits 16 bits. The unfolded residual mod 4096 is
  // (q >> 1) xor -(q & 1): t >> 2 and bit 1 of t.
  const uint16_t limit = static_cast<uint16_t>(4095u >> k), low = static_cast<uint16_t>((2u << k) - 1);
#if defined(__SSE2__)
  const __m128i low12 = _mm_set1_epi16(4095), lows = _mm_set1_epi16(static_cast<int16_t>(low));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k + 1));
  __m128i carry = _mm_setzero_si128(), most = _mm_setzero_si128();
  for (uint32_t i = 0; i < kBlockSamples; i += 8) {
    const __m128i zi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + i));
    const __m128i vi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
    most = _mm_max_epi16(most, zi);
    const __m128i t = _mm_or_si128(_mm_sll_epi16(zi, shift), _mm_and_si128(vi, lows));
    __m128i u = _mm_xor_si128(_mm_srli_epi16(t, 2), _mm_srai_epi16(_mm_slli_epi16(t, 14), 15));
    if (i == 0) u = _mm_insert_epi16(_mm_insert_epi16(u, s[0], 0), s[1], 1);
    u = _mm_add_epi16(u, _mm_slli_si128(u, 4));
    u = _mm_add_epi16(u, _mm_slli_si128(u, 8));
    u = _mm_add_epi16(u, carry);
    carry = _mm_shuffle_epi32(u, 0xff);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(s + i), _mm_and_si128(u, low12));
  }
  return _mm_movemask_epi8(_mm_cmpgt_epi16(most, _mm_set1_epi16(static_cast<int16_t>(limit)))) == 0;
#elif defined(__ARM_NEON)
  const uint16x8_t zero = vdupq_n_u16(0), low12 = vdupq_n_u16(4095), lows = vdupq_n_u16(low);
  const uint16x8_t two = vdupq_n_u16(2);
  const int16x8_t shift = vdupq_n_s16(static_cast<int16_t>(k + 1));
  uint16x8_t carry = zero, most = zero;
  for (uint32_t i = 0; i < kBlockSamples; i += 8) {
    const uint16x8_t zi = vld1q_u16(z + i);
    const uint16x8_t vi = vld1q_u16(v + i);
    most = vmaxq_u16(most, zi);
    const uint16x8_t t = vorrq_u16(vshlq_u16(zi, shift), vandq_u16(vi, lows));
    uint16x8_t u = veorq_u16(vshrq_n_u16(t, 2), vtstq_u16(t, two));
    if (i == 0) u = vsetq_lane_u16(s[1], vsetq_lane_u16(s[0], u, 0), 1);
    u = vaddq_u16(u, vextq_u16(zero, u, 6));
    u = vaddq_u16(u, vextq_u16(zero, u, 4));
    u = vaddq_u16(u, carry);
    carry = vreinterpretq_u16_u32(vdupq_laneq_u32(vreinterpretq_u32_u16(u), 3));
    vst1q_u16(s + i, vandq_u16(u, low12));
  }
  return vmaxvq_u16(most) <= limit;
#else
  uint32_t p[2] = {s[0], s[1]};
  for (uint32_t i = 2; i < kBlockSamples; ++i) {
    if (z[i] > limit) return false;
    const uint32_t q = uint32_t{z[i]} << k | ((v[i] & low) >> 1);
    p[i & 1] = (p[i & 1] + ((q >> 1) ^ ((0u - (q & 1)) & 4095u))) & 4095u;
    s[i] = static_cast<uint16_t>(p[i & 1]);
  }
  return true;
#endif
}

// Decodes N Rice lanes side by side; false where any lane left the fast path.
template <int N>
bool lanes_body(const Lane *in, const uint8_t *const *base, const size_t *bytes, const uint32_t *k,
                uint16_t *const *out) {
  Lane l[N];  // local and indexed by constants: the lanes live in registers
  Parts parts[N];
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) parts[j].v[0] = parts[j].v[1] = parts[j].z[0] = parts[j].z[1] = 0;
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) l[j] = in[j];
  constexpr uint32_t kRun = 3;  // codes per top-up: 254 = 84 runs of 3 and a pair
  for (uint32_t i = 2; i < kBlockSamples - 2; i += kRun) {
    bool ok = true;
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) ok &= lane_run<kRun>(l[j], parts[j], i);
    if (!ok) [[unlikely]]
      return false;
  }
  static_assert((kBlockSamples - 4) % kRun == 0);
  bool last = true;
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) last &= lane_run<2>(l[j], parts[j], kBlockSamples - 2);
  if (!last) return false;
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) {
    const uint64_t used = uint64_t(l[j].next - base[j]) * 8 - static_cast<uint32_t>(l[j].held);
    if (!canonical(base[j], bytes[j], used)) return false;
  }
  bool ok = true;
  for (int j = 0; j < N; ++j) ok &= reconstruct(out[j], parts[j].v, parts[j].z, k[j]);
  return ok;
}

bool lanes_body(const Lane *l, const uint8_t *const *base, const size_t *bytes, const uint32_t *k,
                uint16_t *const *out, int n) {
  if (n == kLanes) return lanes_body<kLanes>(l, base, bytes, k, out);
  bool ok = true;
  for (int j = 0; j < n && ok; ++j) ok = lanes_body<1>(l + j, base + j, bytes + j, k + j, out + j);
  return ok;
}

}  // namespace

Fault check_block_header(const uint8_t *in, size_t available, size_t *length) {
  if (available == 0) return Fault::kTruncatedBlock;
  const uint8_t mode = in[0];
  size_t n;
  if (mode == kModePlain) {
    n = kPlainBytes;
  } else if (mode < kModePlain) {
    n = 5 + (size_t{mode} * kResiduals + 7) / 8;
  } else if (mode >= kModeRice && mode <= kModeRice + 11) {
    if (available < 7) return Fault::kTruncatedRiceHeader;
    n = 7 + size_t{le::load16(in + 1)};
  } else {
    return Fault::kBadMode;
  }
  if (n > kPlainBytes || n > available) return Fault::kBadBlockSize;
  if (mode != kModePlain) {
    const size_t seeds = mode < kModePlain ? 1 : 3;
    if (le::load16(in + seeds) > 4095 || le::load16(in + seeds + 2) > 4095) return Fault::kBadSeed;
  }
  *length = n;
  return Fault::kNone;
}

Fault decode_block_strict(const uint8_t *in, size_t available, uint16_t *s, size_t *consumed) {
  size_t n = 0;
  const Fault header = check_block_header(in, available, &n);
  if (header != Fault::kNone) return header;
  const uint8_t mode = in[0];
  *consumed = n;
  if (mode == kModePlain) {
    for (uint32_t p = 0; p < kBlockSamples / 2; ++p) {
      const uint8_t *g = in + 1 + 3 * p;
      s[2 * p] = static_cast<uint16_t>(g[0] | (g[1] & 15) << 8);
      s[2 * p + 1] = static_cast<uint16_t>(g[1] >> 4 | g[2] << 4);
    }
    return Fault::kNone;
  }
  const size_t head = mode < kModePlain ? 5 : 7;
  s[0] = le::load16(in + head - 4);
  s[1] = le::load16(in + head - 2);
  const size_t bytes = n - head;
  const uint8_t *base = in + head;
  alignas(8) uint8_t copy[kPlainBytes + kSlack];
  if (available - n < kSlack) {  // the container ends within the window's reach
    std::memcpy(copy, base, bytes);
    std::memset(copy + bytes, 0, sizeof copy - bytes);
    base = copy;
  }
  return mode < kModePlain ? fixed_body(base, bytes, mode, s)
                           : rice_body(base, bytes, mode - kModeRice, s);
}

}  // namespace orvex::rice

namespace orvex::rice {

ORVEX_RICE_DECODE_CLONES Fault decode_blocks_strict(const uint8_t *in, size_t available, uint32_t count,
                                                    uint16_t *samples, size_t *consumed, uint32_t *decoded) {
  size_t pos = 0;
  uint32_t done = 0;
  Fault fault = Fault::kNone;
  while (done < count && fault == Fault::kNone) {
    // The headers of the next few blocks: where each starts needs only the
    // lengths before it. The first bad header ends the group.
    struct Block {
      const uint8_t *in;
      size_t length;
    } group[kLanes];
    int blocks = 0;
    size_t at = pos;
    while (blocks < kLanes && done + static_cast<uint32_t>(blocks) < count) {
      size_t n = 0;
      const Fault header = check_block_header(in + at, available - at, &n);
      if (header != Fault::kNone) {
        fault = header;
        break;
      }
      group[blocks++] = {in + at, n};
      at += n;
    }
    // Rice blocks side by side (copies of those whose window would pass the
    // container's end); the plain and fixed-width ones alone.
    Lane lanes[kLanes];
    const uint8_t *bases[kLanes];
    size_t lengths[kLanes];
    uint32_t ks[kLanes];
    uint16_t *outs[kLanes];
    alignas(8) uint8_t copies[kLanes][kPlainBytes + kSlack];
    int rice = 0;
    size_t end_of = pos;
    for (int b = 0; b < blocks; ++b) {
      const uint8_t *blk = group[b].in;
      end_of += group[b].length;
      uint16_t *s = samples + size_t{done + static_cast<uint32_t>(b)} * kBlockSamples;
      if (blk[0] < kModeRice) continue;
      const uint32_t k = blk[0] - kModeRice;
      const size_t bytes = group[b].length - 7;
      const uint8_t *base = blk + 7;
      if (available - end_of < kSlack) {
        std::memcpy(copies[rice], base, bytes);
        std::memset(copies[rice] + bytes, 0, sizeof copies[rice] - bytes);
        base = copies[rice];
      }
      s[0] = le::load16(blk + 3);
      s[1] = le::load16(blk + 5);
      // The top-ups load from `next` while it is within the payload's whole
      // bytes plus 8, which a valid block never passes.
      bases[rice] = base;
      lengths[rice] = bytes;
      ks[rice] = k;
      outs[rice] = s;
      lanes[rice] = Lane{base, base + bytes + 8, 0, 0, k + 1};
      ++rice;
    }
    const bool fast = rice == 0 || lanes_body(lanes, bases, lengths, ks, outs, rice);
    // In block order: a block's own fault comes before any later block's.
    for (int b = 0; b < blocks; ++b) {
      const uint8_t *blk = group[b].in;
      uint16_t *s = samples + size_t{done} * kBlockSamples;
      if (!fast || blk[0] < kModeRice) {
        size_t used = 0;
        const Fault f = decode_block_strict(blk, available - pos, s, &used);
        if (f != Fault::kNone) {
          fault = f;
          break;
        }
      }
      pos += group[b].length;
      ++done;
    }
  }
  *consumed = pos;
  *decoded = done;
  return fault;
}

}  // namespace orvex::rice
