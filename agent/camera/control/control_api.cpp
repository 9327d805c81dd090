/*
 * Turns one row/gain control request into one session exchange and one reply frame. Both entry
 * points run serve, which checks the sender, decodes the payload, calls the control session and
 * encodes its result through the shared record types. The checks run in a fixed order and the
 * first that fails picks the ERROR code, so moving one changes what a host sees. Nothing is kept
 * here between requests: session, clock and writer are reached through the services table.
 */
#include "camera/control/control_api.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "orvex/common/le.hpp"
#include "orvex/records/camera_control.hpp"

namespace le = orvex::le;
namespace rec = orvex::records;

// The layouts are the shared records'; these sizes are theirs.
static_assert(ORVEXK7_WIRE_ENTRY_SIZE == rec::RowGainConfigEntry::kSize);
static_assert(ORVEXK7_WIRE_GET_SIZE == rec::CameraControlGetRequest::kSize);
static_assert(ORVEXK7_WIRE_SET_SIZE == rec::CameraControlSetRequest::kSize);
// The reply buffers in serve are sized by these constants but filled by the record encoders, so a
// mismatch must stop the build.
static_assert(ORVEXK7_WIRE_STATUS_SIZE == rec::CameraControlResponse::kSize);
static_assert(ORVEXK7_WIRE_IDLE_STATUS_SIZE == rec::CameraControlIdleResponse::kSize);

namespace {

constexpr uint8_t kGet = 79, kSet = 80, kIdleGet = 81, kIdleStage = 82;
constexpr uint16_t kEntryFlags =
    rec::RowGainConfigEntry::kAutoRows | rec::RowGainConfigEntry::kAutoGain;

// The reverse of the field copy in orvexk7_control_wire_set; a field added to one belongs in the
// other too. Any non-zero auto_rows or auto_gain becomes its flag bit.
rec::RowGainConfigEntry entry_of(const orvexk7_camera_control_config &c) {
  rec::RowGainConfigEntry e;
  e.min_rows = c.min_rows;
  e.max_rows = c.max_rows;
  e.rows = c.rows;
  e.min_gain = c.min_gain;
  e.max_gain = c.max_gain;
  e.gain = c.gain;
  e.target = c.target;
  e.tolerance = c.tolerance;
  e.flags = static_cast<uint16_t>((c.auto_rows ? rec::RowGainConfigEntry::kAutoRows : 0u) |
                                  (c.auto_gain ? rec::RowGainConfigEntry::kAutoGain : 0u));
  return e;
}

void put_set(std::array<rec::RowGainConfigEntry, 4> &out, const orvexk7_control_config_set &set) {
  for (unsigned c = 0; c < 4; ++c) out[c] = entry_of(set.camera[c]);
}

// Observation flags of a live entry: none, observed, or observed and fresh.
uint32_t observation_flags(const orvexk7_camera_live_status &live, uint64_t now_us) {
  if (!live.valid) return 0;
  // The order of the tests matters: the subtraction is unsigned and would wrap to a huge age for a
  // frame later than now_us. An age of exactly ORVEXK7_SAMPLE_MAX_AGE_US is still fresh; one
  // microsecond more leaves only kObserved.
  const bool fresh = live.frame_time_us != 0 && live.frame_time_us <= now_us &&
                     now_us - live.frame_time_us <= ORVEXK7_SAMPLE_MAX_AGE_US;
  return rec::RowGainLiveEntry::kObserved |
         (fresh ? rec::RowGainLiveEntry::kFreshAtAgentSnapshot : 0u);
}

int send_error(const orvexk7_control_api_services *s, int fd, uint32_t sequence, uint16_t code,
               const char *text) {
  return s->send_error(s->context, fd, sequence, code, text);
}

// `format` must hold exactly one %d.
int refuse_errno(const orvexk7_control_api_services *s, int fd, uint32_t sequence, const char *format,
                 int rc) {
  // The longer of the two formats used, the idle one, has 36 characters besides the number; an int
  // takes at most 11, so with the terminator it fills exactly 48. A longer text would be cut.
  char text[48];
  std::snprintf(text, sizeof text, format, rc);
  return send_error(s, fd, sequence, ORVEXK7_ERR_CONTROL, text);
}

int serve(int fd, const uint8_t *header, const uint8_t *payload, const orvexk7_control_api_services *s,
          bool gated) {
  const uint8_t type = header[7];
  const uint32_t sequence = le::load32(header + 10);
  // Bytes 14 to 17 end the 18-byte header. The decoders compare this length with the record size
  // before they read the payload.
  const uint32_t length = le::load32(header + 14);

  if (!s->authenticated(s->context, fd)) {
    return send_error(s, fd, sequence, ORVEXK7_ERR_HELLO, "HELLO authentication required");
  }
  // A queued request never met the dispatcher's busy gates; it meets them
  // here, when it is served.
  if (gated && s->full_update_busy(s->context)) {
    return send_error(s, fd, sequence, ORVEXK7_ERR_FULL_UPDATE, "Full application update in progress");
  }
  if (gated && s->maintenance_busy(s->context)) {
    return send_error(s, fd, sequence, ORVEXK7_ERR_MAINTENANCE,
                      "Sensor Board firmware maintenance in progress");
  }

  orvexk7_control_request request{};
  // A type outside the four keeps this value and is refused as an invalid request. The decoders'
  // -EINVAL and -ERANGE also end in the same ERROR 43, so the host can't tell them apart.
  int rc = -EINVAL;
  if (type == kSet || type == kIdleStage) {
    rc = orvexk7_control_wire_set(payload, length, &request);
  } else if (type == kGet || type == kIdleGet) {
    rc = orvexk7_control_wire_get(payload, length);
  }
  if (rc != 0) {
    return send_error(s, fd, sequence, ORVEXK7_ERR_REQUEST, "invalid row/gain control v1 request");
  }
  if (!s->descriptor_matched(s->context)) {
    return send_error(s, fd, sequence, ORVEXK7_ERR_DESCRIPTOR, "matched R7I control descriptor v4 required");
  }
  orvexk7_control_session *session = s->session(s->context);
  const bool with_set = type == kSet || type == kIdleStage;

  if (type == kIdleGet || type == kIdleStage) {
    orvexk7_control_idle_result idle{};
    // A null configuration with zero epoch and revision makes this a read. A set can't look like
    // one, since the decoder refuses a zero epoch or revision.
    rc = orvexk7_control_session_idle_exchange(session, fd, with_set ? request.epoch : 0,
                                               with_set ? request.revision : 0,
                                               with_set ? &request.config : nullptr, &idle);
    if (rc != 0) return refuse_errno(s, fd, sequence, "idle row/gain staging unavailable (%d)", rc);
    uint8_t reply[ORVEXK7_WIRE_IDLE_STATUS_SIZE];
    orvexk7_control_wire_idle_status(reply, &idle);
    return s->send(s->context, fd, ORVEXK7_CAMERA_CONTROL_IDLE_RESPONSE, sequence, reply, sizeof reply);
  }

  uint64_t now_us = 0;
  // Read before the exchange, so a clock failure refuses a set before the session sees it. A frame
  // stamped after this reading but present in the snapshot is reported as observed, not fresh.
  if (s->monotonic_us(s->context, &now_us) != 0 || now_us == 0) {
    return send_error(s, fd, sequence, ORVEXK7_ERR_CLOCK, "monotonic clock unavailable");
  }
  uint64_t epoch = 0;
  orvexk7_control_status status{};
  rc = orvexk7_control_session_exchange(session, fd, with_set ? request.epoch : 0,
                                        with_set ? request.revision : 0, with_set ? &request.config : nullptr,
                                        &epoch, &status);
  if (rc != 0) return refuse_errno(s, fd, sequence, "row/gain control unavailable (%d)", rc);
  uint8_t reply[ORVEXK7_WIRE_STATUS_SIZE];
  orvexk7_control_wire_status(reply, epoch, now_us, &status);
  return s->send(s->context, fd, ORVEXK7_CAMERA_CONTROL_RESPONSE, sequence, reply, sizeof reply);
}

}  // namespace

int orvexk7_control_wire_get(const uint8_t *payload, size_t length) {
  if (payload == nullptr || length != ORVEXK7_WIRE_GET_SIZE) return -EINVAL;
  rec::CameraControlGetRequest w;
  rec::decode(payload, length, &w);
  // The size is checked twice: the frame's length above, and here the size the record states about
  // itself.
  if (w.version != rec::CameraControlGetRequest::kVersion || w.size != ORVEXK7_WIRE_GET_SIZE ||
      w.reserved != 0)
    return -EINVAL;
  return 0;
}

int orvexk7_control_wire_set(const uint8_t *payload, size_t length, orvexk7_control_request *request_out) {
  if (request_out == nullptr) return -EINVAL;
  *request_out = {};
  if (payload == nullptr || length != ORVEXK7_WIRE_SET_SIZE) return -EINVAL;
  rec::CameraControlSetRequest w;
  rec::decode(payload, length, &w);
  if (w.version != rec::CameraControlSetRequest::kVersion || w.size != ORVEXK7_WIRE_SET_SIZE ||
      w.reserved != 0)
    return -EINVAL;
  // Built in a local and copied out only at the end, so a refused request leaves the caller's
  // output zeroed, never half filled.
  orvexk7_control_request r{};
  r.epoch = w.epoch;
  r.revision = w.revision;
  if (r.epoch == 0 || r.revision == 0) return -EINVAL;
  for (unsigned c = 0; c < 4; ++c) {
    const rec::RowGainConfigEntry &in = w.configs[c];
    // Flags 5, for example, leave bit 4 outside the mask of 3 and are refused.
    if ((in.flags & ~kEntryFlags) != 0 || in.reserved != 0) return -EINVAL;
    orvexk7_camera_control_config &e = r.config.camera[c];
    e.min_rows = in.min_rows;
    e.max_rows = in.max_rows;
    e.rows = in.rows;
    e.min_gain = in.min_gain;
    e.max_gain = in.max_gain;
    e.gain = in.gain;
    e.target = in.target;
    e.tolerance = in.tolerance;
    e.auto_rows = (in.flags & rec::RowGainConfigEntry::kAutoRows) != 0 ? 1 : 0;
    e.auto_gain = (in.flags & rec::RowGainConfigEntry::kAutoGain) != 0 ? 1 : 0;
    // Entries are checked in camera order, so an out-of-range camera 0 gives -ERANGE even if
    // camera 1 has bad flags. The set as a whole is checked only once its four entries have
    // passed.
    if (orvexk7_control_config_valid(&e) != 0) return -ERANGE;
  }
  if (orvexk7_control_config_set_valid(&r.config) != 0) return -ERANGE;
  *request_out = r;
  return 0;
}

void orvexk7_control_wire_status(uint8_t buffer[ORVEXK7_WIRE_STATUS_SIZE], uint64_t epoch, uint64_t now_us,
                                 const orvexk7_control_status *status) {
  rec::CameraControlResponse w;
  w.status_flags = (status->running ? rec::CameraControlResponse::kRunning : 0u) |
                   (status->applying ? rec::CameraControlResponse::kCommandInFlight : 0u);
  w.capture_epoch = epoch;
  w.config_revision = status->revision;
  w.control_context = status->context_id;
  // The loop's result travels as data inside a normal response; it does not turn the reply into an
  // ERROR frame.
  w.control_error = status->result;
  // The same reading decides the fresh flags below, so a host can work out a frame's age from the
  // two times in the reply.
  w.agent_snapshot_monotonic_us = now_us;
  put_set(w.configs, status->config);
  for (unsigned c = 0; c < 4; ++c) {
    const orvexk7_camera_live_status &live = status->camera[c];
    rec::RowGainLiveEntry &e = w.cameras[c];
    const bool valid = live.valid != 0;
    e.source_frame_id = live.frame_counter;
    // A camera whose observation is invalid but still holds 600 rows is sent with rows 0 and flags
    // 0, so old values don't pass for current ones.
    e.rows = valid ? live.rows : 0;
    e.gain = valid ? live.gain : 0;
    e.frame_monotonic_us = live.frame_time_us;
    e.config_revision = valid ? live.revision : 0;
    e.flags = observation_flags(live, now_us);
  }
  rec::encode(w, buffer);
}

void orvexk7_control_wire_idle_status(uint8_t buffer[ORVEXK7_WIRE_IDLE_STATUS_SIZE],
                                      const orvexk7_control_idle_result *idle_result) {
  rec::CameraControlIdleResponse w;
  w.capture_epoch = idle_result->epoch;
  w.staged_revision = idle_result->revision;
  put_set(w.configs, idle_result->config);
  rec::encode(w, buffer);
}

int orvexk7_control_api(int fd, const uint8_t *header, const uint8_t *payload,
                        const orvexk7_control_api_services *services) {
  // False because the caller has already applied the busy gates; the two busy callbacks are not
  // called on this path.
  return serve(fd, header, payload, services, false);
}

int orvexk7_control_api_queued(int fd, const uint8_t *header, const uint8_t *payload,
                               const orvexk7_control_api_services *services) {
  return serve(fd, header, payload, services, true);
}
