// The block codec of OVG1 items: a RAW12 frame cut into blocks of 256
// samples (raster order), each coded on its own. The agent's GPU kernel
// writes this format; this is its reference encoder, byte for byte the same,
// and the decoder the web programs and the dataset verifier use.
//
// Block layouts (little-endian; bits least significant first):
//   mode 12 (plain): the 256 samples as 128 pairs x, y in three bytes
//     (x bits 7..0; x bits 11..8 | y bits 3..0 << 4; y bits 11..4); 385 bytes.
//   mode b = 0..11 (fixed width): mode, u16 sample 0, u16 sample 1, the 254
//     residuals of samples 2..255 in b bits each; 5 + ceil(254 b / 8) bytes.
//   mode 32 + k, k = 0..11 (Rice): mode, u16 payload bytes P, u16 sample 0,
//     u16 sample 1, the 254 residuals Rice-coded (q >> k zero bits, a one bit,
//     the low k bits of q); 7 + P bytes.
//   mode 255: the block's input had a sample above 4095; never valid.
// Residual of sample i >= 2: d = (s[i] - s[i - 2]) mod 4096 folded to
// q = 2d (d < 2048) or (2d) xor 8191: the same Bayer colour two back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::rice {

inline constexpr uint32_t kBlockSamples = 256;
inline constexpr uint32_t kResiduals = kBlockSamples - 2;
inline constexpr uint32_t kFrameBlocks = 61440;  // 5120 x 3072 / 256
inline constexpr size_t kFrameSamples = size_t{kFrameBlocks} * kBlockSamples;
// The fixed per-block slot of the GPU's output buffer.
inline constexpr size_t kSlotBytes = kBlockSamples * 3 / 2 + 8;   // 392
inline constexpr size_t kPlainBytes = 1 + kBlockSamples * 3 / 2;  // 385
inline constexpr size_t kMaxFramePayloadBytes = size_t{kFrameBlocks} * kPlainBytes;
inline constexpr uint8_t kModePlain = 12;
inline constexpr uint8_t kModeRice = 32;  // + k
inline constexpr uint8_t kModeBadSample = 255;

// Codes one block of 256 samples into `out` (at least kSlotBytes) exactly as
// the GPU kernel does and returns the block's length. A sample above 4095
// gives mode byte 255 with the rest as for the mode it would have had.
size_t encode_block(const uint16_t *samples, uint8_t *out);

// The length of the coded block whose first three bytes are at `block`, read
// from its mode byte (and, for Rice, its byte count); -1 for a mode that is
// not one of the three codings (255 included). A Rice block may claim more
// than kPlainBytes: callers bound it.
long block_length(const uint8_t *block);

// Whole frames (any whole number of blocks; the OVG1 frame is kFrameBlocks).
// 0, -EINVAL (missing buffers, input not whole blocks), -ERANGE (a 16-bit
// sample above 4095) or -ENOSPC (capacity too small). `*out_length` is the
// payload length on success, 0 otherwise.
int encode_u16(const uint16_t *samples, size_t sample_count, uint8_t *out, size_t capacity,
               size_t *out_length);
int encode_packed12(const uint8_t *packed, size_t packed_bytes, uint8_t *out, size_t capacity,
                    size_t *out_length);

// Decodes one block from at most `available` bytes into 256 samples; stores
// the bytes it used. 0 or -EBADMSG (unknown mode, short block, a sample or
// residual out of range, a Rice byte count that does not match its codes,
// non-zero padding bits).
int decode_block(const uint8_t *in, size_t available, uint16_t *samples, size_t *consumed);

// Decodes a payload of exactly sample_count / 256 blocks that fill all of its
// `bytes`. 0, -EINVAL (missing buffers, sample count not whole blocks) or
// -EBADMSG.
int decode(const uint8_t *payload, size_t bytes, uint16_t *samples, size_t sample_count);

// The strict decoder of the web programs and the dataset verifier: every
// block is read exactly as the table above says and refused, with the first
// fault found, when it is not what the encoder writes.
enum class Fault : uint8_t {
  kNone = 0,
  kTruncatedBlock,        // no byte left where a block starts
  kBadMode,               // mode byte not 0..12 or 32..43
  kTruncatedRiceHeader,   // fewer than 7 bytes left for a Rice block
  kBadBlockSize,          // a plain block short of 385 bytes, a block above 385
                          // bytes or beyond the bytes left
  kBadSeed,               // a seed above 4095
  kTruncatedBits,         // the codes run past the block's payload
  kQuotientOverflow,      // a Rice quotient above 4095 >> k
  kResidualOverflow,      // a residual above 4095
  kPadding,               // payload bytes left unread, or a non-zero pad bit
};

// Checks one block's header (mode, length, seeds) in at most `available`
// bytes without reading its codes; `*length` is the block's length.
Fault check_block_header(const uint8_t *in, size_t available, size_t *length);

// Decodes one block into 256 samples after the header checks: the codes
// read least significant bit first, each sample the one two back plus the
// unfolded residual (mod 4096), and the block's payload consumed to its last
// byte with zero pad bits. `*consumed` is the block's length.
Fault decode_block_strict(const uint8_t *in, size_t available, uint16_t *samples, size_t *consumed);

// decode_block_strict over `count` consecutive blocks into count * 256
// samples, several blocks side by side. `*decoded` is the number of blocks
// decoded whole and `*consumed` their bytes; the result is the first fault
// found in the block after them (decode_block_strict's fault there), kNone
// when all `count` decoded.
Fault decode_blocks_strict(const uint8_t *in, size_t available, uint32_t count, uint16_t *samples,
                           size_t *consumed, uint32_t *decoded);

}  // namespace orvex::rice
