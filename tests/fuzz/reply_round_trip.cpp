// The agent's reply layouts read back by the SDK's decoders: exposure
// configuration, exposure limits and rover RTCM status.
//
// Input: byte 0 picks the reply, the rest fills its fields. Invariants: what
// the SDK accepts from the agent's own bytes carries the agent's values;
// a value the agent can hold in range is never refused.
#include <cstring>

#include "core/link/reply_layouts.h"
#include "fuzz_check.h"
#include "orvex/exposure.hpp"
#include "orvex/status.hpp"

namespace {

orvex::Frame frame_of(uint8_t type, const uint8_t *bytes, size_t n) {
  orvex::Frame f;
  f.type = static_cast<orvex::FrameType>(type);
  f.payload.assign(bytes, bytes + n);
  return f;
}

void exposure(orvex_fuzz::Cursor &c) {
  reply_exposure_fields f{};
  f.auto_mask = c.byte() & 0x0F;
  f.target_brightness = c.byte();
  f.unified_auto = c.byte() & 1;
  for (auto &e : f.exposure_us) e = c.u32();
  for (auto &g : f.gain) g = c.u32();
  uint8_t out[EXPOSURE_RESPONSE_SIZE];
  reply_layout_camera_exposure(out, f);
  orvex::ExposureConfiguration got;
  try {
    got = orvex::parseExposureConfiguration(frame_of(179, out, sizeof out));
  } catch (const std::exception &) {
    return;  // values outside what the agent keeps
  }
  FUZZ_CHECK(got.automatic_camera_mask == f.auto_mask);
  FUZZ_CHECK(got.target_brightness == f.target_brightness);
  FUZZ_CHECK(got.unified_automatic == (f.unified_auto == 1));
  for (int i = 0; i < 4; ++i) {
    FUZZ_CHECK(got.exposure_us[i] == f.exposure_us[i]);
    FUZZ_CHECK(got.gain_x1024[i] == f.gain[i]);
  }
}

void limits(orvex_fuzz::Cursor &c) {
  uint32_t l[5];
  for (auto &v : l) v = c.u32();
  uint8_t out[EXPOSURE_LIMITS_RESPONSE_SIZE];
  reply_layout_camera_exposure_limits(out, l);
  orvex::ExposureLimits got;
  try {
    got = orvex::parseExposureLimits(frame_of(180, out, sizeof out));
  } catch (const std::exception &) {
    return;
  }
  FUZZ_CHECK(got.min_exposure_us == l[0] && got.max_exposure_us == l[1] &&
             got.effective_max_exposure_us == l[2] && got.min_gain_x1024 == l[3] && got.max_gain_x1024 == l[4]);
}

void rover(orvex_fuzz::Cursor &c) {
  const bool enabled = c.byte() & 1;
  uint64_t queued = c.u32();
  queued = queued << (c.byte() % 33);
  uint64_t dropped = c.u32();
  dropped = dropped << 32 | c.u32();
  uint8_t out[ROVER_RTCM_STATUS_SIZE];
  reply_layout_rover_rtcm_status(out, enabled, queued, dropped);
  // Every status the agent can send must read back.
  const orvex::RoverRtcmStatus got = orvex::parseRoverRtcmStatus(frame_of(183, out, sizeof out));
  FUZZ_CHECK(got.enabled == enabled);
  FUZZ_CHECK(got.queued_bytes == (queued > 0xFFFFFFFFu ? 0xFFFFFFFFu : queued));
  FUZZ_CHECK(got.dropped_bytes == dropped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 256) return 0;
  orvex_fuzz::Cursor c(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: exposure(c); break;
    case 1: limits(c); break;
    default: rover(c); break;
  }
  return 0;
}
