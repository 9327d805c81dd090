/*
 * Answers the camera exposure and gain requests: it decodes a request, merges the named fields
 * into a copy of the runtime's configuration, and commits the whole copy only after the last check
 * has passed. The dispatcher function at the end picks one of four helpers by frame type. A normal
 * change is set in the runtime and answered at once, while a change during four-camera streaming
 * with manual rows goes to the live job, which sends the answer itself. In every helper a refusal
 * is the last thing done, so the return value is the result of that one write.
 */
#include "core/handlers/exposure_controller.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "camera/control/live_exposure_job.h"
#include "core/link/reply_builders.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"

namespace {

using orvex::FrameType;
using orvex::wire_type;

// Codes 60 to 66 answer the exposure requests and 67 to 70 the limits requests. kErrPayload also
// answers any of the four types while control v4 is matched, and kErrGain doubles as the refusal
// of manual mode under unified exposure.
constexpr uint16_t kErrInvalid = 1, kErrUnavailable = 60, kErrPayload = 61, kErrMask = 62, kErrTarget = 63,
                   kErrRange = 64, kErrApply = 65, kErrGain = 66, kErrLimitsUnavailable = 67,
                   kErrLimitsPayload = 68, kErrLimitsMask = 69, kErrLimitsApply = 70;

constexpr const char *kLivePayloadText = "R7I live exposure requires integer-row payload v4 and asynchronous host API";
constexpr const char *kUnsupportedText = "unsupported camera exposure payload";
constexpr const char *kRowsText = "live exposure rows must be 3..4096 at 1x gain";
constexpr const char *kFpsLimitText = "manual exposure exceeds the current FPS limit";

int refuse(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *text) {
  return command_send_error(fd, rt, seq, code, text);
}

// `negative` is a negative errno value, as the runtime setters and the live job return it, so it
// is negated again for strerror. Text beyond 127 characters is cut.
int refuse_errno(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *prefix, int negative) {
  char text[128];
  std::snprintf(text, sizeof text, "%s: %s", prefix, std::strerror(-negative));
  return command_send_error(fd, rt, seq, code, text);
}

// Gain counts in steps of 32 and must satisfy both the fixed bounds and the configured ones; the
// narrower pair decides.
bool gain_valid(uint32_t gain, uint32_t gmin, uint32_t gmax) {
  return gain >= EXPOSURE_GAIN_UNIT && gain <= EXPOSURE_GAIN_MAX && gain % 32 == 0 && gain >= gmin && gain <= gmax;
}

// Submits a merged live-row configuration to the camera pipeline's live
// exposure job, which answers later on the session's writer loop.
int submit_live_rows(agent_runtime *rt, int fd, uint32_t seq, const camera_exposure_config *c) {
  return live_exposure_job_submit(rt->live_exposure, fd, seq, c);
}

int get_exposure(int fd, uint32_t seq, agent_runtime *rt) {
  camera_exposure_config c{};
  if (runtime_get_camera_exposure(rt, &c) != 0) {
    return refuse(fd, rt, seq, kErrUnavailable, "camera exposure state unavailable");
  }
  return command_send_camera_exposure(fd, rt, seq, &c);
}

// Checks run in a fixed order: shape and version, field mask, stored state, then each field. All
// edits go to the local copy `c`, so a refusal halfway through the cameras leaves no partial
// change behind.
int set_exposure(int fd, uint32_t seq, const uint8_t *p, uint32_t length, agent_runtime *rt) {
  const bool live_raw12 = rt->video_streaming.load() != 0 && rt->profile002_mask.load() == 15;
  // The length test comes before any load: bytes 0 to 11 are read for every version, and the gains
  // from byte 28 on exist only in the 44-byte form.
  if (p == nullptr || (length != 28 && length != 44)) return refuse(fd, rt, seq, kErrPayload, kUnsupportedText);
  const uint16_t version = orvex::le::load16(p);
  const uint16_t size = orvex::le::load16(p + 2);
  const uint16_t unified_field = orvex::le::load16(p + 10);
  bool live_rows = false;
  if (length == 28) {
    if (live_raw12) return refuse(fd, rt, seq, kErrPayload, kLivePayloadText);
    if (version != 1 || size != 28 || unified_field != 0) return refuse(fd, rt, seq, kErrPayload, kUnsupportedText);
  } else {
    if (live_raw12 && version != 4) return refuse(fd, rt, seq, kErrPayload, kLivePayloadText);
    // Bytes 10 and 11 carry the unified switch in version 3 only; versions 2 and 4 must send zero
    // there.
    const bool unified_ok = version == 3 ? unified_field <= 1 : unified_field == 0;
    if (version < 2 || version > 4 || size != 44 || !unified_ok) {
      return refuse(fd, rt, seq, kErrPayload, kUnsupportedText);
    }
    if (version == 4) {
      // A live request may name only the four camera bits, 1 to 4 (0x1E). Target brightness and
      // unified mode are excluded, and bytes 8 and 9 must be zero, so each camera it names becomes
      // manual.
      const uint32_t m = orvex::le::load32(p + 4);
      if (rt->video_streaming.load() == 0 || rt->known_camera_mask.load() != 15 || rt->profile002_mask.load() != 15 ||
          rt->manual_rows_mode.load() == 0 || p[8] != 0 || p[9] != 0 || (m & ~0x1Eu) != 0) {
        return refuse(fd, rt, seq, kErrPayload, "live rows require active four-camera R7I manual mode");
      }
      live_rows = true;
    }
  }

  const uint32_t mask = orvex::le::load32(p + 4);
  const uint8_t auto_mask = p[8];
  // Field mask bits: 0 target brightness, 1 to 4 the cameras, 5 unified mode. The automatic mask
  // has one bit per camera, hence the limit of 15.
  if (mask == 0 || mask > 63 || auto_mask >= 16) {
    return refuse(fd, rt, seq, kErrMask, "invalid camera exposure field mask");
  }
  camera_exposure_config c{};
  if (runtime_get_camera_exposure(rt, &c) != 0) {
    return refuse(fd, rt, seq, kErrUnavailable, "camera exposure state unavailable");
  }
  if (mask & 32u) {
    if (version != 3) return refuse(fd, rt, seq, kErrMask, "unified exposure requires payload v3");
    c.unified = static_cast<uint8_t>(unified_field);
    // Unified mode implies automatic exposure on all four cameras. A camera bit in the same
    // request can still clear one of these bits below, and the check after the loop then refuses
    // the request.
    if (c.unified == 1) c.auto_mask = 15;
  }
  if (mask & 1u) {
    if (p[9] == 0) return refuse(fd, rt, seq, kErrTarget, "target brightness must be 1..255");
    c.target_brightness = p[9];
  }
  const uint32_t min = c.min_exposure_us, max = c.max_exposure_us;
  const uint32_t gmin = c.min_gain, gmax = c.max_gain;
  auto rows_of = [&](unsigned i) { return orvex::le::load32(p + 12 + 4 * i); };
  // Version 1 has no gain words, so 0 stands in and the lambda never reads past its 28 bytes.
  auto gain_of = [&](unsigned i) { return version >= 2 ? orvex::le::load32(p + 28 + 4 * i) : 0u; };
  auto rows_ok = [&](unsigned i) {
    const uint32_t rows = rows_of(i);
    return rows >= 3 && rows <= 4096 && gain_of(i) == EXPOSURE_GAIN_UNIT;
  };
  // Moves the camera bits down to bit 0. Mask 0x0A, for instance, gives 5, which names cameras 0
  // and 2.
  const uint32_t cameras = (mask >> 1) & 15u;
  // With a stored range that is empty or starts below 50 us no exposure can be accepted. The
  // lowest named camera only decides which text is sent: a bad live row count is reported ahead of
  // the FPS limit.
  if (cameras != 0 && (min < 50 || max < min)) {
    unsigned first = 0;
    while ((cameras & (1u << first)) == 0) first++;
    return refuse(fd, rt, seq, kErrRange, live_rows && !rows_ok(first) ? kRowsText : kFpsLimitText);
  }
  for (unsigned i = 0; i < 4 && cameras != 0; i++) {
    if ((cameras & (1u << i)) == 0) continue;
    uint32_t exposure = rows_of(i);
    if (live_rows) {
      if (!rows_ok(i)) return refuse(fd, rt, seq, kErrRange, kRowsText);
      // One row counts as 62.5 us, rounded half up: 3 rows give 376 / 2 = 188 us and 4096 rows
      // give 256000 us. The row check just before keeps the product far from overflow, and from
      // here on the value is compared in microseconds like any other.
      exposure = (exposure * 125 + 1) / 2;
    }
    if (exposure < min || exposure > max || max > EXPOSURE_LIMIT_MAX_US) {
      return refuse(fd, rt, seq, kErrRange, kFpsLimitText);
    }
    c.exposure_us[i] = exposure;
    // Replaces this camera's bit and keeps the others. With a stored mask of 15, cameras 0 and 2
    // named and a requested mask of 4, bit 0 is cleared and bit 2 stays set, which leaves 14.
    c.auto_mask = static_cast<uint8_t>((c.auto_mask & ~(1u << i)) | (auto_mask & (1u << i)));
    if (version >= 2) {
      // The gain is checked for cameras set to automatic as well. A version 1 request skips this
      // and keeps the stored gain.
      if (!gain_valid(gain_of(i), gmin, gmax)) {
        return refuse(fd, rt, seq, kErrGain, "gain is outside the configured range or supported step");
      }
      c.gain[i] = gain_of(i);
    }
  }
  // Tested after the merge, so it also catches a request that leaves unified mode alone while the
  // stored state has it on.
  if (c.unified != 0 && c.auto_mask != 15) {
    return refuse(fd, rt, seq, kErrGain, "disable unified automatic exposure before selecting manual mode");
  }
  if (rt->video_streaming.load() != 0 && rt->manual_rows_mode.load() != 0 && rt->profile002_mask.load() == 15) {
    const int rc = submit_live_rows(rt, fd, seq, &c);
    // Once the job has accepted the request it owns the reply, and a second frame with this
    // sequence must not be written here. If it did not accept, the ERROR has to come from here.
    if (rc == 0) return 0;  // the job answers
    return refuse_errno(fd, rt, seq, kErrApply, "exposure apply failed", rc);
  }
  const int rc = runtime_set_camera_exposure(rt, &c);
  if (rc != 0) return refuse_errno(fd, rt, seq, kErrApply, "exposure apply failed", rc);
  return command_send_camera_exposure(fd, rt, seq, &c);
}

int get_limits(int fd, uint32_t seq, agent_runtime *rt) {
  camera_exposure_limits l{};
  if (runtime_get_camera_exposure_limits(rt, &l) != 0) {
    return refuse(fd, rt, seq, kErrLimitsUnavailable, "camera exposure limits unavailable");
  }
  return command_send_camera_exposure_limits(fd, rt, seq, &l);
}

int set_limits(int fd, uint32_t seq, const uint8_t *p, uint32_t length, agent_runtime *rt) {
  // Bytes 16 to 19 lie between the exposure and the gain fields, belong to neither and must be
  // zero.
  if (length != 28 || p == nullptr || orvex::le::load16(p) != 2 || orvex::le::load16(p + 2) != 28 ||
      orvex::le::load32(p + 16) != 0) {
    return refuse(fd, rt, seq, kErrLimitsPayload, "unsupported camera exposure limits payload");
  }
  const uint32_t mask = orvex::le::load32(p + 4);
  if (mask == 0 || mask > 15) return refuse(fd, rt, seq, kErrLimitsMask, "invalid camera exposure limits field mask");
  camera_exposure_limits l{};
  if (runtime_get_camera_exposure_limits(rt, &l) != 0) {
    return refuse(fd, rt, seq, kErrLimitsUnavailable, "camera exposure limits unavailable");
  }
  // Fields not named in the mask keep the value just read from the runtime, so the setter receives
  // a complete set along with the mask of what was asked for.
  if (mask & 1u) l.min_exposure_us = orvex::le::load32(p + 8);
  if (mask & 2u) l.exposure_limit_us = orvex::le::load32(p + 12);
  if (mask & 4u) l.min_gain = orvex::le::load32(p + 20);
  if (mask & 8u) l.max_gain = orvex::le::load32(p + 24);
  camera_exposure_limits out{};
  const int rc = runtime_set_camera_exposure_limits(rt, &l, mask, &out);
  if (rc != 0) return refuse_errno(fd, rt, seq, kErrLimitsApply, "exposure limits apply failed", rc);
  // Answers with the limits the setter handed back in `out`, not with the requested ones.
  return command_send_camera_exposure_limits(fd, rt, seq, &out);
}

}  // namespace

int exposure_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt) {
  const uint8_t type = header[7];
  const uint32_t seq = orvex::le::load32(header + 10);
  const uint32_t length = orvex::le::load32(header + 14);
  // This refusal stands ahead of the type switch, so while control v4 is matched even the two GET
  // requests are turned down.
  if (rt->control_v4_matched.load() != 0) {
    return refuse(fd, rt, seq, kErrPayload,
                  "matched control v4 requires row/gain API; legacy cache is not actual exposure");
  }
  if (type == wire_type(FrameType::EXPOSURE_GET)) return get_exposure(fd, seq, rt);
  if (type == wire_type(FrameType::EXPOSURE_SET)) return set_exposure(fd, seq, payload, length, rt);
  if (type == wire_type(FrameType::EXPOSURE_LIMITS_GET)) return get_limits(fd, seq, rt);
  if (type == wire_type(FrameType::EXPOSURE_LIMITS_SET)) return set_limits(fd, seq, payload, length, rt);
  return refuse(fd, rt, seq, kErrInvalid, "invalid camera exposure command");
}
