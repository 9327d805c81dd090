// The strict OVG1 block decoder; see raw12_rice.hpp. Codes are read through a
// 64-bit window loaded at the byte of the current bit, so a block is read
// with one unaligned load per code. The window may look past the block's
// payload (into the next block, or into the zeroed tail of a local copy when
// the container ends within eight bytes); a code that does is refused by its
// bit position, never by what it found there.
#include <bit>
#include <cstring>

#include "orvex/common/le.hpp"
#include "orvex/common/raw12_rice.hpp"

namespace orvex::rice {
namespace {

constexpr size_t kSlack = 8;  // readable bytes past a payload for the window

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
