// Camera items written for the tests straight from the item format tables,
// with nothing of common/ (its records, its block codec, its CRC): an
// independent writer of OVG1 containers, OTN1 envelopes and OVJ1 profile
// JPEGs, so a decoder that shares a fault with the agent's encoders still
// disagrees with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvex::test::items {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kW = 5120, kH = 3072;
inline constexpr size_t kSamples = size_t{kW} * kH;

// Bitwise CRC-32 (reflected 0xEDB88320).
uint32_t crc(const uint8_t *p, size_t n);
inline uint32_t crc(const Bytes &b) { return crc(b.data(), b.size()); }

inline void put16(Bytes &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(Bytes &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const Bytes &b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A block's coding: mode 12 plain, 0..11 fixed width, 32..43 Rice k.
// `choose` gets the block index and its 256 samples; -1 picks the smallest
// valid fixed width (plain when none fits); a Rice choice longer than a
// block may be becomes that too.
using ModeChoice = std::function<int(size_t block, const uint16_t *samples)>;

// One block in the table's layout.
Bytes block(const uint16_t *s, int mode);

struct Ovg1Meta {
  uint8_t source_index = 1;
  uint32_t frame_id = 77;
  uint32_t exposure_us = 5100;
  uint32_t gain_x1024 = 1088;
  uint8_t camera = 1;
  uint8_t timing = 4;
  uint64_t timestamp_us = 1234567;
};

// The payload of all 61,440 blocks.
Bytes payload(const std::vector<uint16_t> &samples, const ModeChoice &choose);
// A 64-byte OVG1 header and `payload`, both CRCs computed.
Bytes container(const std::vector<uint16_t> &samples, const Bytes &payload, const Ovg1Meta &m = {});
// Recomputes the payload CRC (offset 48) after a change to the payload.
void reseal(Bytes &container);

// A scene frame: smooth gradients with a few counts of noise, clipped and
// dark patches.
std::vector<uint16_t> scene(uint32_t seed);
// Packed 12-bit layout of samples.
Bytes pack(const std::vector<uint16_t> &samples);

// The 640x384 thumbnail the agent makes of a frame (mean of the 2x2 quad at
// 8y, 8x, in 8 bits).
Bytes thumbnail(const std::vector<uint16_t> &samples);
// An OTN1 envelope of `thumb`, with `original` (an OVG1 container) or none.
Bytes envelope(const Bytes &thumb, const Bytes &original, const Ovg1Meta &m = {});
// Recomputes the header CRC (offset 60) after a header change.
void resealEnvelope(Bytes &env);

// An OVJ1 item around a plain JPEG (`jpeg` starts FF D8).
Bytes ovj1(const Bytes &jpeg, uint32_t frame_id, uint8_t camera, uint64_t timestamp_us);
// A 1280x1024 greyscale baseline JPEG (libjpeg-turbo).
Bytes jpeg1280(uint8_t seed);

}  // namespace orvex::test::items
