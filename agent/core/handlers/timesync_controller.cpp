/*
 * Serves the TimeSync port direction and the settings of the RTK module, including its CORS
 * account. A port change is applied to the module first and saved second, and is rolled back to
 * the stored mode if either step fails. RTK and CORS requests are checked for shape, passed to the
 * module and answered from a snapshot taken afterwards, which the build functions lay out as fixed
 * little-endian records. Changes are refused while an agent or board update runs, whereas reads
 * are still answered.
 */
#include "core/handlers/timesync_controller.h"

#include <errno.h>

#include <cstring>

#include "base/agent_wipe.h"
#include "core/link/reply_builders.h"
#include "core/runtime/persistent_config.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "sensorboard/rtk_module.h"
#include "sensorboard/sensor_board_link.h"

namespace {

using orvex::FrameType;
using orvex::wire_type;
using orvex::le::load16;
using orvex::le::load32;
using orvex::le::store16;
using orvex::le::store32;
using orvex::le::store64;

// Codes used here: 1 unknown command, 50 configuration unreadable, 51 malformed port payload, 52
// bad direction, 53 busy, 54 hardware absent, 55 apply failed, 57 save failed, 60 no RTK module,
// 61 a refused RTK or CORS request, 145 a retired command.
int refuse(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *text) {
  return command_send_error(fd, rt, seq, code, text);
}

// Shared by the RTK and CORS records. Bit 16 means the saved settings are in effect: connected and
// saved with generations 4 saved and 3 applied gives 1 + 8 = 9, and 25 once generation 4 is
// applied.
uint32_t status_flags(const orvex_rtk_snapshot &s) {
  uint32_t f = 0;
  if (s.connected) f |= 1u;
  if (s.status_held) f |= 2u;
  if (s.positioning_valid) f |= 4u;
  if (s.config_saved) f |= 8u;
  if (s.config_saved && s.connected && s.applied_generation == s.saved_generation) f |= 16u;
  return f;
}

// Status record byte `offset` (6..91) from its decoded form.
uint8_t status_byte(const orvex_rtk_snapshot &s, size_t offset) { return orvex_cors_status_byte(&s.status, offset); }
// Reads four record bytes as a little-endian number. The record ends at byte 91, so the offset may
// be at most 88.
uint32_t status_u32(const orvex_rtk_snapshot &s, size_t offset) {
  uint8_t b[4];
  for (size_t i = 0; i < 4; i++) b[i] = status_byte(s, offset + i);
  return load32(b);
}

// Everything that can refuse the request is checked before the module is touched; from the first
// set_mode on, a failure also has to put the old mode back.
int set_port(int fd, uint32_t seq, const uint8_t *p, uint32_t length, agent_runtime *rt) {
  if (length != 20 || p == nullptr) return refuse(fd, rt, seq, 51, "invalid TimeSync payload size");
  if (load16(p) != 1 || load16(p + 2) != 20) return refuse(fd, rt, seq, 51, "unsupported TimeSync port payload version");
  // Reserved words must be zero, so that they can be given a meaning later without old requests
  // being misread.
  if (load32(p + 8) != 0 || load32(p + 12) != 0 || load32(p + 16) != 0) {
    return refuse(fd, rt, seq, 51, "TimeSync set request contains nonzero reserved fields");
  }
  const uint32_t mode = load32(p + 4);
  if (mode > 2) return refuse(fd, rt, seq, 52, "invalid TimeSync port direction");
  if (runtime_video_or_imu_streaming(rt)) {
    return refuse(fd, rt, seq, 53, "stop capture before changing TimeSync direction");
  }
  if (rt->sensor_board == nullptr || rt->sensor_board_online == 0) {
    return refuse(fd, rt, seq, 54, "Sensor Board is not available");
  }
  if (rt->agent_update_busy != 0 || rt->sensor_board_update_busy.load() != 0) {
    return refuse(fd, rt, seq, 53, "upgrade in progress");
  }
  if (rt->rtk_module == nullptr) return refuse(fd, rt, seq, 54, "Timesync controller unavailable");
  // Read before the change because it supplies the mode to return to. If it cannot be read,
  // nothing has been changed yet.
  device_config stored{};
  if (persistent_config_get(&rt->config, &stored) != 0) {
    return refuse(fd, rt, seq, 50, "TimeSync configuration read failed");
  }
  // A failed call may still have reached the module, so the stored mode is sent again. The error
  // text tells the host whether that worked or the actual mode is unknown.
  if (orvex_rtk_module_set_mode(rt->rtk_module, mode) < 0) {
    const bool restored = orvex_rtk_module_set_mode(rt->rtk_module, stored.timesync_port_mode) >= 0;
    return refuse(fd, rt, seq, 55,
                  restored ? "TimeSync apply failed; previous mode restored"
                           : "TimeSync mode change/restore not confirmed; read actual status");
  }
  // Starts from the stored settings and changes one field; the mask names that field as the one to
  // update.
  device_config values = stored;
  values.timesync_port_mode = mode;
  device_config saved{};
  if (persistent_config_update(&rt->config, PERSISTENT_CONFIG_TIMESYNC_PORT_MODE, &values, &saved) != 0) {
    // The module already runs the new mode here. With 0 stored and 2 requested, it was set to 2
    // and now goes back to 0, so that module and configuration agree again.
    const bool restored = orvex_rtk_module_set_mode(rt->rtk_module, stored.timesync_port_mode) >= 0;
    return refuse(fd, rt, seq, 57,
                  restored ? "TimeSync save failed; previous mode restored"
                           : "TimeSync save/restore not confirmed; read actual status");
  }
  return command_send_timesync_port_status(fd, rt, seq, &saved);
}

// These failures share error code 61, so the text is what tells them apart for the host. The value
// -1 is also -EPERM on Linux, so that errno gets the generation text.
const char *rtk_failure_text(int rc) {
  switch (rc) {
    case -EREMOTEIO: return "RTK module rejected command; query status";
    case -ETIMEDOUT: return "RTK timeout; operation not confirmed";
    case -ENOTCONN: return "RTK link unavailable; automatic reconnect pending in RTK mode";
    case -EOPNOTSUPP: return "RTK module firmware lacks this capability";
    case -EINVAL: return "invalid RTK/CORS payload";
    case -EBUSY: return "RTK transition pending; query status";
    case -EAGAIN: return "RTK receiver not ready; saved configuration applies automatically when idle and ready";
    case -1: return "RTK consent/config generation mismatch";
    default: return "RTK operation failed; query status/config";
  }
}

}  // namespace

// Expects 208 bytes: a 16-bit 1, a 16-bit 208, four zero bytes, port at 8, enabled (0 or 1) at 10,
// a zero at 11, address at 12, then mountpoint, user and password at 16, 80 and 144. On false,
// `out` is untouched.
bool timesync_cors_request_parse(const uint8_t *p, uint32_t length, orvex_cors_config *out) {
  if (length != 208 || p == nullptr || load16(p) != 1 || load16(p + 2) != 208 || load32(p + 4) != 0 || p[11] != 0 ||
      p[10] > 1) {
    return false;
  }
  // Each text needs a terminator inside its own field, so one that fills the field completely is
  // rejected rather than cut or run into the next.
  for (size_t at : {16u, 80u, 144u}) {
    if (std::memchr(p + at, 0, ORVEX_CORS_TEXT) == nullptr) return false;
  }
  // The request carries no generation number.
  out->generation = 0;
  out->port = load16(p + 8);
  out->enabled = p[10];
  out->ipv4 = load32(p + 12);
  std::memcpy(out->mountpoint, p + 16, ORVEX_CORS_TEXT);
  std::memcpy(out->user, p + 80, ORVEX_CORS_TEXT);
  std::memcpy(out->password, p + 144, ORVEX_CORS_TEXT);
  return true;
}

// Bytes 4 and 5 are switches, and the second may be on only with the first: 0/0, 1/0 and 1/1 pass,
// 0/1 does not. Bytes 8 to 11 are left unchecked, as the handler passes them to the module as a
// number.
bool timesync_rtk_request_valid(const uint8_t *p, uint32_t length) {
  return length == 16 && p != nullptr && load16(p) == 1 && load16(p + 2) == 16 && p[4] <= 1 && p[5] <= 1 &&
         !(p[5] == 1 && p[4] == 0) && load16(p + 6) == 0 && load32(p + 12) == 0;
}

namespace {

// Takes a single snapshot, so the fields of one reply belong together. Types not matched below get
// the versions record, so the caller must pass only types meant for this function.
int send_snapshot_reply(int fd, uint32_t seq, uint8_t type, agent_runtime *rt) {
  orvex_rtk_snapshot s{};
  if (orvex_rtk_module_get(rt->rtk_module, &s) != 0) return refuse(fd, rt, seq, 60, "RTK module unavailable");
  if (type == wire_type(FrameType::TIMESYNC_RTK_GET)) {
    uint8_t out[TIMESYNC_RTK_STATUS_SIZE];
    timesync_rtk_status_build(&s, out);
    return send_locked_frame_fd(rt, fd, wire_type(FrameType::TIMESYNC_RTK_STATUS), seq, out, sizeof out);
  }
  // A CORS change is answered with the same record as a CORS read.
  if (type == wire_type(FrameType::TIMESYNC_CORS_GET) || type == wire_type(FrameType::TIMESYNC_CORS_SET)) {
    uint8_t out[TIMESYNC_CORS_STATUS_SIZE];
    timesync_cors_status_build(&s, out);
    return send_locked_frame_fd(rt, fd, wire_type(FrameType::TIMESYNC_CORS_STATUS), seq, out, sizeof out);
  }
  uint8_t out[TIMESYNC_RTK_VERSIONS_SIZE];
  timesync_rtk_versions_build(&s, out);
  return send_locked_frame_fd(rt, fd, wire_type(FrameType::TIMESYNC_RTK_VERSIONS), seq, out, sizeof out);
}

}  // namespace

// Starts from zeros and fills only what the snapshot holds. A zero in the positioning or status
// part is therefore a real value only if flag 4 or flag 2 is set.
void timesync_rtk_status_build(const orvex_rtk_snapshot *s, uint8_t out[TIMESYNC_RTK_STATUS_SIZE]) {
  std::memset(out, 0, TIMESYNC_RTK_STATUS_SIZE);
  store16(out, 1);
  store16(out + 2, TIMESYNC_RTK_STATUS_SIZE);
  store32(out + 4, status_flags(*s));
  store32(out + 8, static_cast<uint32_t>(s->last_error));
  store32(out + 12, s->reply_age_ms);
  store32(out + 16, s->status_age_ms);
  store32(out + 20, s->saved_generation);
  store32(out + 24, s->applied_generation);
  // The four-byte groups are copied as they stand, keeping the byte order of the module's record.
  // The second one lands at 72, behind the status fields.
  if (s->positioning_valid) {
    std::memcpy(out + 28, s->positioning + 12, 4);
    out[32] = s->positioning[6];
    out[33] = s->positioning[7];
    std::memcpy(out + 72, s->positioning + 16, 4);
  }
  if (s->status_held) {
    out[34] = status_byte(*s, 6);
    out[35] = status_byte(*s, 7);
    out[36] = status_byte(*s, 9);
    out[37] = status_byte(*s, 10);
    out[38] = status_byte(*s, 11);
    out[39] = status_byte(*s, 13);
    store32(out + 40, status_u32(*s, 16));
    store32(out + 44, status_u32(*s, 24));
    store32(out + 48, status_u32(*s, 32));
    store32(out + 52, status_u32(*s, 48));
    store32(out + 56, status_u32(*s, 84));
    // Joins two 32-bit words, the one at 52 being the low half: low 1 and high 1 give 4294967297.
    // The cast before the shift is needed, as shifting a 32-bit value by 32 is undefined.
    store64(out + 60, static_cast<uint64_t>(status_u32(*s, 52)) | static_cast<uint64_t>(status_u32(*s, 56)) << 32);
    store32(out + 68, status_u32(*s, 68));
  }
  // Byte counters are sent whether or not a status or position is held.
  store64(out + 76, s->output_bytes);
  store64(out + 84, s->second_output_bytes);
  store64(out + 92, s->lost_bytes);
}

// The password itself is never put in the record; the host only learns from byte 19 whether one is
// set.
void timesync_cors_status_build(const orvex_rtk_snapshot *s, uint8_t out[TIMESYNC_CORS_STATUS_SIZE]) {
  std::memset(out, 0, TIMESYNC_CORS_STATUS_SIZE);
  store16(out, 1);
  store16(out + 2, TIMESYNC_CORS_STATUS_SIZE);
  store32(out + 4, status_flags(*s));
  store32(out + 8, s->saved_generation);
  store32(out + 12, s->applied_generation);
  store16(out + 16, s->port);
  out[18] = s->enabled;
  out[19] = s->password_set;
  store32(out + 20, s->ipv4);
  // Copies at most one byte less than the field, so a zero always remains behind the text, and
  // bytes after the terminator in the snapshot are not sent.
  std::memcpy(out + 24, s->mountpoint, strnlen(s->mountpoint, ORVEX_CORS_TEXT - 1));
  std::memcpy(out + 88, s->user, strnlen(s->user, ORVEX_CORS_TEXT - 1));
}

// Flags 2 and 4 say which of the two versions is held; the fields of one that is not stay zero.
void timesync_rtk_versions_build(const orvex_rtk_snapshot *s, uint8_t out[TIMESYNC_RTK_VERSIONS_SIZE]) {
  std::memset(out, 0, TIMESYNC_RTK_VERSIONS_SIZE);
  store16(out, 1);
  store16(out + 2, TIMESYNC_RTK_VERSIONS_SIZE);
  uint32_t flags = s->connected ? 1u : 0u;
  if (s->version_held[0]) flags |= 2u;
  if (s->version_held[1]) flags |= 4u;
  store32(out + 4, flags);
  store32(out + 8, s->reply_age_ms);
  if (s->version_held[0]) {
    std::memcpy(out + 12, s->version[0] + 8, 6);
    // A single byte of the version record, widened to 16 bits.
    store16(out + 18, s->version[0][6]);
  }
  if (s->version_held[1]) std::memcpy(out + 20, s->version[1] + 8, 6);
}

// The header must be present and hold at least 18 bytes: type at 7, sequence at 10 and payload
// length at 14.
int timesync_port_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt) {
  const uint8_t type = header[7];
  const uint32_t seq = load32(header + 10);
  const uint32_t length = load32(header + 14);
  if (type == wire_type(FrameType::TIMESYNC_PORT_GET)) {
    device_config stored{};
    if (persistent_config_get(&rt->config, &stored) != 0) {
      return refuse(fd, rt, seq, 50, "TimeSync configuration read failed");
    }
    return command_send_timesync_port_status(fd, rt, seq, &stored);
  }
  if (type == wire_type(FrameType::TIMESYNC_PORT_SET)) return set_port(fd, seq, payload, length, rt);
  return refuse(fd, rt, seq, 1, "invalid TimeSync port command");
}

// Reads are handled before the update check, so status stays available during an update. Without a
// module every request gets code 60, even one of an unknown type.
int rtk_module_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt) {
  const uint8_t type = header[7];
  const uint32_t seq = load32(header + 10);
  const uint32_t length = load32(header + 14);
  if (rt->rtk_module == nullptr) return refuse(fd, rt, seq, 60, "RTK module unavailable");
  if (type == wire_type(FrameType::TIMESYNC_RTK_VERSIONS_GET) || type == wire_type(FrameType::TIMESYNC_RTK_GET) ||
      type == wire_type(FrameType::TIMESYNC_CORS_GET)) {
    if (length != 0) return refuse(fd, rt, seq, 61, "invalid RTK/CORS payload");
    return send_snapshot_reply(fd, seq, type, rt);
  }
  const bool cors_set = type == wire_type(FrameType::TIMESYNC_CORS_SET);
  if (!cors_set && type != wire_type(FrameType::TIMESYNC_RTK_SET)) return refuse(fd, rt, seq, 1, "invalid RTK command");
  if (rt->agent_update_busy != 0 || rt->sensor_board_update_busy.load() != 0) {
    return refuse(fd, rt, seq, 61, "RTK transition pending; query status");
  }
  int rc;
  if (cors_set) {
    // The request's copy and the settings hold the password: both are wiped
    // on every path (the dispatcher wipes the received payload).
    uint8_t copy[208];
    orvex_cors_config settings{};
    // Wrong length or no payload stops here, so the parser never sees a copy that was not filled.
    const bool shaped = length == sizeof copy && payload != nullptr;
    if (shaped) std::memcpy(copy, payload, sizeof copy);
    const bool valid = shaped && timesync_cors_request_parse(copy, length, &settings);
    agent_wipe(copy, sizeof copy);
    if (!valid) {
      agent_wipe(&settings, sizeof settings);
      return refuse(fd, rt, seq, 61, "invalid RTK/CORS payload");
    }
    // The settings are wiped as soon as this returns, so the module must not keep a pointer to
    // them.
    rc = orvex_rtk_module_configure(rt->rtk_module, &settings);
    agent_wipe(&settings, sizeof settings);
  } else {
    if (!timesync_rtk_request_valid(payload, length)) return refuse(fd, rt, seq, 61, "invalid RTK/CORS payload");
    // The payload was checked just above, so its 16 bytes can be read directly.
    rc = orvex_rtk_module_positioning(rt->rtk_module, payload[4], payload[5], load32(payload + 8));
  }
  if (rc < 0) return refuse(fd, rt, seq, 61, rtk_failure_text(rc));
  // An RTK change is passed on as an RTK read; with its own type it would match no branch and be
  // answered with versions. The reply shows the state after the command, which may still be in
  // transition.
  return send_snapshot_reply(fd, seq, cors_set ? type : wire_type(FrameType::TIMESYNC_RTK_GET), rt);
}

// Kept so that hosts using the old command get a clear answer: the payload is ignored and the
// request refused. A null header or runtime returns -EINVAL with no frame sent.
int rtk_correction_controller_handle(int fd, const uint8_t *header, const uint8_t *, agent_runtime *rt) {
  if (header == nullptr || rt == nullptr) return -EINVAL;
  return refuse(fd, rt, load32(header + 10), 145, "Agent RTK solver removed; use Timesync RTK API");
}
