// The camera stream plan: which cameras take part in a video start, their
// geometry, bit depths and source rates, and the stream's data rate, built
// from the four camera profiles the Sensor Board reported and the requested
// camera rate. It decides the product family at run time: all RAW8 (V6N2),
// all RAW12 (R7I) or a mix (T3X9). Stateless.
#pragma once

#include <cstdint>

struct sensor_board_camera_profile;

struct camera_stream_plan_camera {  // all zero for an absent camera
  uint8_t kind;                     // 1 RAW8 1280x1024, 2 RAW12 5120x3072
  uint8_t source_bits;
  uint8_t stored_bits;
  uint8_t bayer;
  uint8_t timing;
  uint16_t width;
  uint16_t height;
  uint32_t frame_bytes;  // one frame as the carrier delivers it
  uint32_t rate_mfps;    // source rate, thousandths of a frame per second
  uint32_t period_us;    // 1,000,000 / frames per second
};

struct camera_stream_plan {
  camera_stream_plan_camera camera[4];
  uint8_t camera_mask;  // bit i: camera i takes part
  uint8_t absent_mask;  // the other bits of 0..3
  uint16_t output_width;
  uint16_t carrier_lines;          // 384 with any RAW12 camera, else 1366
  uint32_t carrier_payload_bytes;  // carrier_lines * 3840 - 2816
  uint64_t bytes_per_second;
  bool has_raw12;
  // 0 or a cap on delivered frames per second: left 0 by the builder, set by
  // the caller for stream sockets that cap the camera rate.
  uint32_t rate_limit_fps;
  // All four cameras are native 2 FPS RAW12 cameras: the profile stream
  // computes exposure feedback only then.
  bool native_two_fps;
};

// `profiles` holds cameras 0..3. 0, -EINVAL (missing pointers, rate outside
// 1..30), -EPROTO (an inconsistent profile), -EOPNOTSUPP (unknown kind, or an
// unsupported 2 FPS request) or -ENODEV (no camera present). `out` is
// written only on success.
int orvex_camera_profile_plan_build(const sensor_board_camera_profile *profiles, uint32_t rate_fps,
                                    camera_stream_plan *out);
