// Exposure feedback samples; see exposure_feedback.h.
#include "camera/exposure_feedback.h"

#include <cerrno>

#include "camera/raw12_pack.h"

namespace {

constexpr uint32_t kWidth = 5120, kHeight = 3072;
constexpr uint32_t kGridRows = 96, kGridCols = 128;
// The quad of grid cell (j, i) starts at sensor row 14 + 32 j, column 18 + 40 i.
constexpr uint32_t kRow0 = 14, kRowStep = 32, kCol0 = 18, kColStep = 40;

// Accepts only a description that covers the whole frame: offset 0, with the buffer size, total
// and chunk bytes all equal to the computed size. That is 23592960 bytes at 12 stored bits and
// 31457280 at 16, so the fixed grid offsets below stay inside the buffer.
bool qualifies(const orvex_raw_chunk &d, size_t bytes) {
  if (d.kind != 2 || d.source_bits != 12 || d.width != kWidth || d.height != kHeight ||
      d.camera > 3 || d.bayer != 0 || d.flags != 0 || d.source == 0 || d.offset != 0 ||
      (d.stored_bits != 12 && d.stored_bits != 16))
    return false;
  const uint64_t expect = uint64_t{d.stored_bits} * kWidth * kHeight / 8;
  return bytes == expect && d.total == expect && d.bytes == expect;
}

}  // namespace

int orvexk7_feedback_from_verified_raw(const orvex_raw_chunk *desc, const void *frame,
                                       size_t frame_bytes, uint64_t now_us,
                                       orvexk7_feedback_sample *out) {
  if (desc == nullptr || frame == nullptr || out == nullptr || now_us == 0) return -EINVAL;
  if (!qualifies(*desc, frame_bytes)) return -EPROTO;
  const auto *f = static_cast<const uint8_t *>(frame);
  const bool packed = desc->stored_bits == 12;
  uint64_t sum = 0;
  // The extremes start reversed so that the first sample replaces both.
  uint32_t clipped = 0, lo = 4095, hi = 0;
  for (uint32_t j = 0; j < kGridRows; ++j) {
    for (uint32_t r = 0; r < 2; ++r) {
      // The last quad ends at row 14 + 32 * 95 + 1 = 3055 and column 18 + 40 * 127 + 1 = 5099,
      // inside 5120 x 3072.
      const size_t row = kRow0 + kRowStep * j + r;
      for (uint32_t i = 0; i < kGridCols; ++i) {
        const size_t col = kCol0 + kColStep * i;  // even: both samples in one group
        uint32_t v[2];
        if (packed) {
          // Three bytes hold two samples: the high eight bits of each, then a byte with both low
          // nibbles, the first sample's in its lower half. Column 18 starts at byte 27 of its row,
          // and bytes AB CD 21 give AB1 and CD2.
          const uint8_t *g = f + row * ORVEX_RAW12_PACKED_ROW_BYTES + col / 2 * 3;
          v[0] = uint32_t{g[0]} << 4 | (g[2] & 0xF);
          v[1] = uint32_t{g[1]} << 4 | (g[2] >> 4);
        } else {
          const uint8_t *p = f + (row * kWidth + col) * 2;
          v[0] = uint32_t{p[0]} | uint32_t{p[1]} << 8;
          v[1] = uint32_t{p[2]} | uint32_t{p[3]} << 8;
          // Only 16-bit storage can exceed 12 bits. The result is still in locals here, so the
          // caller's sample stays untouched.
          if (v[0] > 4095 || v[1] > 4095) return -ERANGE;
        }
        for (uint32_t s : v) {
          sum += s;
          clipped += s == 4095;
          lo = s < lo ? s : lo;
          hi = s > hi ? s : hi;
        }
      }
    }
  }
  orvexk7_feedback_sample sample{};
  sample.sum = sum;
  sample.frame_time_us = now_us;
  sample.count = ORVEXK7_FEEDBACK_SAMPLES;
  sample.clipped = clipped;
  sample.frame_counter = desc->source;
  sample.frame_crc = desc->chunk_crc;
  sample.minimum = static_cast<uint16_t>(lo);
  sample.maximum = static_cast<uint16_t>(hi);
  sample.camera = desc->camera;
  // A whole number of 62.5 µs rows (r rows last (r * 125 + 1) / 2 µs) and a
  // gain in steps of 1/16 within the sensor's range.
  const uint32_t e = desc->exposure_us, g = desc->analog_gain_x1024;
  if (e >= 188 && e <= 256000 && g >= 1024 && g <= 57600 && g % 64 == 0) {
    // The division recovers the row count and the next line checks it by converting back: 188
    // gives 3 rows and 188 again, while 200 also gives 3 rows and is rejected. A rejected exposure
    // or gain leaves rows, gain and valid at 0, but the statistics are still returned.
    const uint32_t rows = e * 2 / 125;
    if (e == (rows * 125 + 1) / 2) {
      sample.rows = static_cast<uint16_t>(rows);
      sample.gain = static_cast<uint16_t>(g / 64);
      sample.valid = 1;
    }
  }
  *out = sample;
  return 0;
}
