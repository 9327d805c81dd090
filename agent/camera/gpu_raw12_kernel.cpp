// The OpenCL source of the GPU RAW12 block coder; see gpu_raw12.h. It must
// agree byte for byte with the reference encoder of common/ (raw12_rice):
// the same sums, candidate order, ties and bit order.
#include "camera/gpu_raw12.h"

// clang-format off
const char orvex_gpu_raw12_kernel_source[] = R"CL(
/* One work item codes BLOCKS_PER_ITEM consecutive blocks of BLOCK samples,
   each into its own output slot of SLOT bytes; the host compacts the slots.
   Bits go least significant first. A block's residuals are worked out once
   into private memory; the bit writer gathers them in a 64-bit word and
   stores whole 32-bit words. */
#ifndef BLOCK
#define BLOCK 256
#endif
#ifndef BLOCKS_PER_ITEM
#define BLOCKS_PER_ITEM 4
#endif
#define SLOT (BLOCK * 3 / 2 + 8)
#define PLAIN (1 + BLOCK * 3 / 2)
#define RES (BLOCK - 2)

typedef struct { ulong acc; uint held; uint pos; } bitw;

/* v of at most 32 bits, n <= 32. */
inline void put_bits(__global uchar *o, bitw *w, uint v, uint n) {
  w->acc |= (ulong)v << w->held;
  w->held += n;
  if (w->held >= 32u) {
    uint word = (uint)w->acc;
    o[w->pos] = (uchar)word;
    o[w->pos + 1] = (uchar)(word >> 8);
    o[w->pos + 2] = (uchar)(word >> 16);
    o[w->pos + 3] = (uchar)(word >> 24);
    w->pos += 4u;
    w->acc >>= 32;
    w->held -= 32u;
  }
}

inline void end_bits(__global uchar *o, bitw *w) {
  while (w->held > 0u) {
    o[w->pos++] = (uchar)w->acc;
    w->acc >>= 8;
    w->held = w->held > 8u ? w->held - 8u : 0u;
  }
}

inline uint sample(__global const ushort *w16, __global const uchar *p12, size_t i) {
  if (w16) return w16[i];
  __global const uchar *g = p12 + (i >> 1) * 3;
  return (i & 1) ? ((uint)g[1] << 4 | (uint)(g[2] >> 4)) : ((uint)g[0] << 4 | (uint)(g[2] & 15));
}

/* (cur - back) mod 4096 folded: 0, -1, 1, -2 ... become 0, 1, 2, 3 ... */
inline uint fold(uint cur, uint back) {
  uint d = (cur - back) & 4095u;
  return d < 2048u ? 2u * d : (2u * d) ^ 8191u;
}

inline uint width_of(uint v) { return v == 0u ? 0u : 32u - clz(v); }

inline void put16(__global uchar *o, uint v) {
  o[0] = (uchar)v;
  o[1] = (uchar)(v >> 8);
}

void code_block(__global const ushort *w16, __global const uchar *p12, __global uchar *out,
                uint b) {
  size_t base = (size_t)b * BLOCK;
  __global uchar *o = out + (size_t)b * SLOT;
  ushort q[BLOCK];
  uint s0 = sample(w16, p12, base), s1 = sample(w16, p12, base + 1);
  uint sum = 0, any = 0, over = s0 | s1, a2 = s0, a1 = s1;
  q[0] = 0;
  q[1] = 0;
  for (uint i = 2; i < BLOCK; ++i) {
    uint cur = sample(w16, p12, base + i);
    uint r = fold(cur, a2);
    q[i] = (ushort)r;
    sum += r;
    any |= r;
    over |= cur;
    a2 = a1;
    a1 = cur;
  }
  uint avg = sum / RES;
  uint k = avg == 0u ? 0u : min(width_of(avg) - 1u, 11u);
  uint k0 = k == 0u ? 0u : k - 1u;
  uint k2 = min(k + 1u, 11u);
  uint c0 = RES * (1u + k0), c1 = RES * (1u + k), c2 = RES * (1u + k2);
  for (uint i = 2; i < BLOCK; ++i) {
    uint r = q[i];
    c0 += r >> k0;
    c1 += r >> k;
    c2 += r >> k2;
  }
  uint bk = k, best = c1;
  if (c0 < best) { bk = k0; best = c0; }
  if (c2 < best) { bk = k2; best = c2; }
  uint width = width_of(any);
  uint fixed = 5u + (RES * width + 7u) / 8u;
  uint rice = 7u + (best + 7u) / 8u;
  uint bad = over > 4095u;

  if ((uint)PLAIN <= min(fixed, rice)) {
    o[0] = bad ? (uchar)255 : (uchar)12;
    for (uint p = 0; p < BLOCK / 2; ++p) {
      uint x = sample(w16, p12, base + 2 * p), y = sample(w16, p12, base + 2 * p + 1);
      o[1 + 3 * p] = (uchar)x;
      o[2 + 3 * p] = (uchar)(((x >> 8) & 15u) | (y & 15u) << 4);
      o[3 + 3 * p] = (uchar)(y >> 4);
    }
    return;
  }
  bitw w = {0ul, 0u, 0u};
  if (fixed <= rice) {
    o[0] = bad ? (uchar)255 : (uchar)width;
    put16(o + 1, s0);
    put16(o + 3, s1);
    /* Two residuals of at most 11 bits at a time. */
    for (uint i = 2; i < BLOCK; i += 2) put_bits(o + 5, &w, q[i] | (uint)q[i + 1] << width, 2u * width);
    end_bits(o + 5, &w);
    return;
  }
  o[0] = bad ? (uchar)255 : (uchar)(32u + bk);
  put16(o + 1, (best + 7u) / 8u);
  put16(o + 3, s0);
  put16(o + 5, s1);
  uint mask = (1u << bk) - 1u;
  for (uint i = 2; i < BLOCK; ++i) {
    /* q >> k zero bits, a one bit, the low k bits: one put while it fits. */
    uint r = q[i];
    uint zeros = r >> bk;
    uint code = 1u | (r & mask) << 1;
    if (zeros + bk + 1u <= 32u) {
      put_bits(o + 7, &w, code << zeros, zeros + bk + 1u);
    } else {
      while (zeros > 32u) {
        put_bits(o + 7, &w, 0u, 32u);
        zeros -= 32u;
      }
      put_bits(o + 7, &w, 0u, zeros);
      put_bits(o + 7, &w, code, bk + 1u);
    }
  }
  end_bits(o + 7, &w);
}

__kernel void predict_pack(__global const ushort *in, __global uchar *out, uint blocks) {
  uint first = get_global_id(0) * BLOCKS_PER_ITEM;
  for (uint j = 0; j < BLOCKS_PER_ITEM; ++j)
    if (first + j < blocks) code_block(in, 0, out, first + j);
}

__kernel void predict_pack12(__global const uchar *in, __global uchar *out, uint blocks) {
  uint first = get_global_id(0) * BLOCKS_PER_ITEM;
  for (uint j = 0; j < BLOCKS_PER_ITEM; ++j)
    if (first + j < blocks) code_block(0, in, out, first + j);
}

/* 16-bit samples to packed12 (two samples in three bytes). */
__kernel void pack12(__global const ushort *in, __global uchar *out, uint pairs) {
  uint i = get_global_id(0);
  if (i >= pairs) return;
  uint x = in[2 * i] & 4095u, y = in[2 * i + 1] & 4095u;
  out[3 * i] = (uchar)(x >> 4);
  out[3 * i + 1] = (uchar)(y >> 4);
  out[3 * i + 2] = (uchar)((y & 15u) << 4 | (x & 15u));
}
)CL";
// clang-format on

const size_t orvex_gpu_raw12_kernel_source_bytes = sizeof orvex_gpu_raw12_kernel_source - 1;
