// The camera stream plan; see camera_profile_plan.h.
#include "camera/camera_profile_plan.h"

#include <cerrno>

#include "sensorboard/sensor_board_link.h"

namespace {

constexpr uint32_t kCarrierBytesPerLine = 3840;
constexpr uint32_t kCarrierTrailerBytes = 2816;
constexpr uint32_t kMixedRaw8Fps = 20;

// Flag bits 0, 1 and 4 set, 2 and 3 clear.
bool present(const sensor_board_camera_profile &p) { return (p.flags & 0x1F) == 0x13; }

// Each known kind has one fixed geometry; 12-bit samples may be stored packed in 12 bits or
// widened to 16.
int consistent(const sensor_board_camera_profile &p) {
  if (p.kind == 1) {
    if (p.width != 1280 || p.height != 1024 || p.source_bits != 8 || p.stored_bits != 8)
      return -EPROTO;
  } else if (p.kind == 2) {
    const bool bits = (p.source_bits == 8 && p.stored_bits == 8) ||
                      (p.source_bits == 12 && (p.stored_bits == 12 || p.stored_bits == 16));
    if (p.width != 5120 || p.height != 3072 || !bits) return -EPROTO;
  } else {
    return -EOPNOTSUPP;
  }
  const uint64_t bits = uint64_t{p.stored_bits} * p.width * p.height;
  // Compares bits, not bytes, so that no rounding can hide a mismatch. Packed RAW12 at 5120x3072
  // has 188,743,680 bits and needs a frame_bytes of 23,592,960.
  return bits == uint64_t{p.frame_bytes} * 8 ? 0 : -EPROTO;
}

// Decides only the plan's native_two_fps flag; a camera that does not match is still planned.
bool native_two_fps_camera(const sensor_board_camera_profile &p) {
  return p.descriptor_version == 4 && p.kind == 2 && p.flags == 0xD3 && p.source_bits == 12 &&
         (p.stored_bits == 12 || p.stored_bits == 16) && p.chip_id == 0xB99A &&
         (p.variant == '0' || p.variant == '1') && p.bayer == 0 && p.timing == 2 &&
         p.descriptor_byte15 == 2 && p.rate_mfps == 2000;
}

}  // namespace

int orvex_camera_profile_plan_build(const sensor_board_camera_profile *profiles, uint32_t rate_fps,
                                    camera_stream_plan *out) {
  if (profiles == nullptr || out == nullptr || rate_fps < 1 || rate_fps > 30) return -EINVAL;
  uint8_t mask = 0;
  bool any_raw8 = false, any_raw12 = false;
  for (unsigned c = 0; c < 4; ++c) {
    const sensor_board_camera_profile &p = profiles[c];
    // An absent camera is skipped before the consistency check, so its other fields cannot fail
    // the plan.
    if (!present(p)) continue;
    // One inconsistent camera that is present refuses the whole plan.
    if (const int rc = consistent(p); rc != 0) return rc;
    mask |= static_cast<uint8_t>(1u << c);
    any_raw8 = any_raw8 || p.kind == 1;
    any_raw12 = any_raw12 || p.kind == 2;
  }
  if (mask == 0) return -ENODEV;

  // The RAW12 source rate: 2 only for four native 2 FPS cameras asked for 2.
  uint32_t raw12_fps = 1;
  // With a RAW8 camera present, a request for 2 is not refused here: RAW12 cameras then stay at 1
  // FPS.
  if (!any_raw8 && rate_fps == 2) {
    for (unsigned c = 0; c < 4; ++c)
      if ((mask & (1u << c)) == 0 || profiles[c].rate_mfps != 2000 || profiles[c].source_bits != 12)
        return -EOPNOTSUPP;
    raw12_fps = 2;
  }

  // Filled in a local plan and copied out at the end, after the last possible refusal.
  camera_stream_plan plan{};
  bool native = mask == 0xF;
  for (unsigned c = 0; c < 4; ++c) {
    if ((mask & (1u << c)) == 0) continue;
    const sensor_board_camera_profile &p = profiles[c];
    camera_stream_plan_camera &e = plan.camera[c];
    e.kind = p.kind;
    e.source_bits = p.source_bits;
    e.stored_bits = p.stored_bits;
    e.bayer = p.bayer;
    e.timing = p.timing;
    e.width = p.width;
    e.height = p.height;
    e.frame_bytes = p.frame_bytes;
    // The requested rate reaches RAW8 cameras only when no RAW12 camera takes part. A request for
    // 30 on a mix gives RAW8 20 FPS and RAW12 1 FPS.
    const uint32_t fps = p.kind == 2 ? raw12_fps : any_raw12 ? kMixedRaw8Fps : rate_fps;
    e.rate_mfps = fps * 1000;
    // Whole microseconds: 30 FPS gives 33,333.
    e.period_us = 1000000 / fps;
    // One RAW8 camera at 20 FPS beside one packed RAW12 camera at 1 FPS adds up to 26,214,400 +
    // 23,592,960 = 49,807,360.
    plan.bytes_per_second += uint64_t{p.frame_bytes} * fps;
    native = native && native_two_fps_camera(p);
  }
  plan.camera_mask = mask;
  // Cameras 0 and 2 give mask 0x5 and absent mask 0xA.
  plan.absent_mask = static_cast<uint8_t>(~mask & 0xF);
  plan.output_width = 1280;
  plan.has_raw12 = any_raw12;
  plan.carrier_lines = any_raw12 ? 384 : 1366;
  plan.carrier_payload_bytes = plan.carrier_lines * kCarrierBytesPerLine - kCarrierTrailerBytes;
  plan.rate_limit_fps = 0;
  plan.native_two_fps = native;
  *out = plan;
  return 0;
}
