// packed12, the carrier's RAW12 layout: two 12-bit samples P0, P1 in three
// bytes (P0 bits 11..4; P1 bits 11..4; P1 bits 3..0 << 4 | P0 bits 3..0),
// rows without padding, and its conversions to and from 16-bit little-endian
// samples. Stateless; 0 or a negative errno.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ORVEX_RAW12_PACKED_FRAME_BYTES = 0x1680000;  // 5120x3072 packed
constexpr size_t ORVEX_RAW12_U16_FRAME_BYTES = 0x1E00000;     // 5120x3072 16-bit
constexpr size_t ORVEX_RAW12_PACKED_ROW_BYTES = 7680;

// -EINVAL (missing buffers, input bytes not a multiple of 4, capacity below
// input / 4 * 3) or -ERANGE (a sample above 4095, found before anything is
// written). `output` may be `samples` itself: packing walks forward and never
// writes ahead of what it reads.
int orvex_raw12_pack(const void *samples, size_t input_bytes, void *output, size_t capacity);
// -EINVAL when packed bytes are not a multiple of 3 or capacity / 4 is below
// packed bytes / 3. Buffers must not overlap (see the in-place form).
int orvex_raw12_unpack(const void *packed, size_t packed_bytes, void *output, size_t capacity);
// Expands packed12 at the start of `buffer` to 16-bit samples in the same
// buffer, back to front so that no packed byte is overwritten before it is
// read. Same rules as orvex_raw12_unpack.
int orvex_raw12_unpack_inplace(void *buffer, size_t packed_bytes, size_t capacity);
