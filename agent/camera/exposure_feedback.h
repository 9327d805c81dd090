// Exposure feedback from verified RAW: a small statistics sample of one
// complete RAW12 frame that passed its CRC checks, for the R7I row/gain
// control loop. The profile stream computes one per frame (native 2 FPS
// plans only) and keeps the newest per camera. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/raw_chunk.h"

struct orvexk7_feedback_sample {
  uint64_t sum;            // of all sampled 12-bit values
  uint64_t frame_time_us;  // monotonic time the sample was computed
  uint32_t count;          // sampled values: always 49152
  uint32_t clipped;        // sampled values equal to 4095
  uint32_t frame_counter;  // the frame's source sequence (never 0)
  uint32_t frame_crc;      // CRC-32 of the assembled frame
  uint16_t minimum;
  uint16_t maximum;
  uint16_t rows;  // exposure in 62.5 µs sensor rows, 0 when not valid
  uint16_t gain;  // analog gain in sixteenths (x1024 / 64), 0 when not valid
  uint8_t camera;
  uint8_t valid;  // exposure a whole row count and gain a supported step
};
static_assert(sizeof(orvexk7_feedback_sample) == 48);

constexpr uint32_t ORVEXK7_FEEDBACK_SAMPLES = 49152;  // 96 x 128 quads of 2 x 2

// `frame` is the assembled frame (packed12 or 16-bit little-endian samples as
// the description's stored bits say), `now_us` the time to stamp. 0 with
// `*out` filled, -EINVAL (a missing argument or a zero time), -EPROTO (a
// frame that does not qualify) or -ERANGE (a 16-bit sample above 4095 at a
// sampled place). `*out` is written only on success.
int orvexk7_feedback_from_verified_raw(const orvex_raw_chunk *desc, const void *frame,
                                       size_t frame_bytes, uint64_t now_us,
                                       orvexk7_feedback_sample *out);
