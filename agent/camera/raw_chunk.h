// RAW12-mode carrier frames: the agent's CRC-32, the OVC3/OVC4 chunk header
// decoder and the per-camera frame assembler.
//
// Every function returns 0 (or 1 where stated) or a negative errno value and
// keeps no hidden state; an assembler is fed by one thread. The carrier
// hardware cuts each camera frame into chunks of at most 0x500000 bytes and
// puts a header behind each; a bad chunk costs at most the frame in progress.
#pragma once

#include <cstddef>
#include <cstdint>

// The decoded chunk header, also the description of an assembled frame (then
// `bytes` is the assembled length and `chunk_crc` the CRC-32 of the frame).
struct orvex_raw_chunk {
  uint32_t sequence;
  uint32_t source;
  uint32_t offset;
  uint32_t bytes;
  uint32_t total;
  uint16_t width;
  uint16_t height;
  uint8_t camera;
  uint8_t kind;  // 1 RAW8 1280x1024, 2 RAW12 5120x3072
  uint8_t source_bits;
  uint8_t stored_bits;
  uint8_t bayer;
  uint8_t timing;  // timing association
  uint16_t flags;
  uint64_t trigger_value;
  uint32_t exposure_us;
  uint32_t analog_gain_x1024;
  uint32_t chunk_crc;
  uint32_t trigger_tag;     // 0 for version 3
  uint16_t header_version;  // 3 or 4
};
static_assert(sizeof(orvex_raw_chunk) == 64);

constexpr uint32_t ORVEX_RAW_CHUNK_MAX_BYTES = 0x500000;
constexpr uint32_t ORVEX_RAW_FRAME_MAX_BYTES = 0x1E00000;
constexpr size_t ORVEX_RAW_CARRIER_SHORT_BYTES = 0x168000;  // 384 carrier lines
constexpr size_t ORVEX_RAW_CARRIER_FULL_BYTES = 0x500A00;   // 1366 carrier lines
constexpr size_t ORVEX_RAW_TRAILER_BYTES = 2560;

// CRC-32 IEEE 802.3 (reflected, polynomial 0xEDB88320, initial value and
// final xor 0xFFFFFFFF; never CRC-32C): the one CRC of common/.
uint32_t orvex_raw_crc32(const void *data, size_t length);
// The CRC-32 the packed12 data would have as little-endian 16-bit samples,
// computed without unpacking the frame. -EINVAL when `out` is missing, data
// is missing with a non-zero length, or the length is not a multiple of 3.
int orvex_raw12_u16_crc32(const void *packed, size_t length, uint32_t *out);

// 0, -EINVAL, -EMSGSIZE (fewer bytes than the header), -EBADMSG (magic,
// version, size or header CRC), -EPROTO (a field outside its rules) or
// -EOPNOTSUPP (unknown kind).
int orvex_raw_chunk_decode_sized(const void *header, size_t available, orvex_raw_chunk *out);
// The sized form with 64 bytes available: OVC3 only.
int orvex_raw_chunk_decode(const void *header, orvex_raw_chunk *out);

struct orvex_raw_assembler_slot {
  uint8_t *buffer;  // owned; grown with realloc
  size_t capacity;
  orvex_raw_chunk frame;
  uint32_t received;
  bool in_progress;
};

struct orvex_raw_assembler {
  orvex_raw_assembler_slot slot[4];
  uint64_t completed[4];
  uint64_t dropped[4];
  uint64_t decode_failures;
  uint64_t chunk_crc_failures;
};

void orvex_raw_assembler_init(orvex_raw_assembler *a);
void orvex_raw_assembler_destroy(orvex_raw_assembler *a);
// Grows camera's slot buffer to `bytes` ahead of time so that feeding never
// allocates. 0, -EINVAL or -ENOMEM.
int orvex_raw_assembler_reserve(orvex_raw_assembler *a, unsigned camera, size_t bytes);
// 1 when a frame completed (`out` describes it, `*frame` points at the slot's
// buffer until the next chunk for that camera), 0 when the chunk was stored,
// or a negative errno: -EINVAL, -EMSGSIZE, a decoder error, -EBADMSG (chunk
// CRC), -ENOMEM, -EILSEQ (a chunk that does not continue its frame).
int orvex_raw_assembler_feed(orvex_raw_assembler *a, const void *carrier_frame, size_t length,
                             orvex_raw_chunk *out, const uint8_t **frame);
