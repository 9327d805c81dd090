#include "camera/control/control_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvex/common/le.hpp"

namespace le = orvex::le;

namespace {

constexpr uint8_t kGet = 79, kSet = 80, kIdleGet = 81, kIdleStage = 82;

void put_entry(uint8_t *p, const orvexk7_camera_control_config &c) {
  le::store16(p + 0, c.min_rows);
  le::store16(p + 2, c.max_rows);
  le::store16(p + 4, c.rows);
  le::store16(p + 6, c.min_gain);
  le::store16(p + 8, c.max_gain);
  le::store16(p + 10, c.gain);
  le::store16(p + 12, c.target);
  le::store16(p + 14, c.tolerance);
  le::store16(p + 16, static_cast<uint16_t>((c.auto_rows ? 1u : 0u) | (c.auto_gain ? 2u : 0u)));
  le::store16(p + 18, 0);
}

void put_set(uint8_t *p, const orvexk7_control_config_set &set) {
  for (unsigned c = 0; c < 4; ++c) put_entry(p + c * ORVEXK7_WIRE_ENTRY_SIZE, set.camera[c]);
}

// Observation state of a live entry: 0 none, 1 valid, 3 valid and fresh.
uint8_t observation_state(const orvexk7_camera_live_status &live, uint64_t now_us) {
  if (!live.valid) return 0;
  const bool fresh = live.frame_time_us != 0 && live.frame_time_us <= now_us &&
                     now_us - live.frame_time_us <= ORVEXK7_SAMPLE_MAX_AGE_US;
  return fresh ? 3 : 1;
}

int send_error(const orvexk7_control_api_services *s, int fd, uint32_t sequence, uint16_t code,
               const char *text) {
  return s->send_error(s->context, fd, sequence, code, text);
}

int refuse_errno(const orvexk7_control_api_services *s, int fd, uint32_t sequence, const char *format,
                 int rc) {
  char text[48];
  std::snprintf(text, sizeof text, format, rc);
  return send_error(s, fd, sequence, ORVEXK7_ERR_CONTROL, text);
}

int serve(int fd, const uint8_t *header, const uint8_t *payload, const orvexk7_control_api_services *s,
          bool gated) {
  const uint8_t type = header[7];
  const uint32_t sequence = le::load32(header + 10);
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
    rc = orvexk7_control_session_idle_exchange(session, fd, with_set ? request.epoch : 0,
                                               with_set ? request.revision : 0,
                                               with_set ? &request.config : nullptr, &idle);
    if (rc != 0) return refuse_errno(s, fd, sequence, "idle row/gain staging unavailable (%d)", rc);
    uint8_t reply[ORVEXK7_WIRE_IDLE_STATUS_SIZE];
    orvexk7_control_wire_idle_status(reply, &idle);
    return s->send(s->context, fd, ORVEXK7_CAMERA_CONTROL_IDLE_RESPONSE, sequence, reply, sizeof reply);
  }

  uint64_t now_us = 0;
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
  if (payload == nullptr || length != ORVEXK7_WIRE_GET_SIZE || le::load16(payload) != 1 ||
      le::load16(payload + 2) != ORVEXK7_WIRE_GET_SIZE || le::load32(payload + 4) != 0) {
    return -EINVAL;
  }
  return 0;
}

int orvexk7_control_wire_set(const uint8_t *payload, size_t length, orvexk7_control_request *request_out) {
  if (request_out == nullptr) return -EINVAL;
  *request_out = {};
  if (payload == nullptr || length != ORVEXK7_WIRE_SET_SIZE || le::load16(payload) != 1 ||
      le::load16(payload + 2) != ORVEXK7_WIRE_SET_SIZE || le::load32(payload + 4) != 0) {
    return -EINVAL;
  }
  orvexk7_control_request r{};
  r.epoch = le::load64(payload + 8);
  r.revision = le::load64(payload + 16);
  if (r.epoch == 0 || r.revision == 0) return -EINVAL;
  for (unsigned c = 0; c < 4; ++c) {
    const uint8_t *p = payload + 24 + c * ORVEXK7_WIRE_ENTRY_SIZE;
    const uint16_t flags = le::load16(p + 16);
    if (flags > 3 || le::load16(p + 18) != 0) return -EINVAL;
    orvexk7_camera_control_config &e = r.config.camera[c];
    e.min_rows = le::load16(p + 0);
    e.max_rows = le::load16(p + 2);
    e.rows = le::load16(p + 4);
    e.min_gain = le::load16(p + 6);
    e.max_gain = le::load16(p + 8);
    e.gain = le::load16(p + 10);
    e.target = le::load16(p + 12);
    e.tolerance = le::load16(p + 14);
    e.auto_rows = (flags & 1u) != 0 ? 1 : 0;
    e.auto_gain = (flags & 2u) != 0 ? 1 : 0;
    if (orvexk7_control_config_valid(&e) != 0) return -ERANGE;
  }
  if (orvexk7_control_config_set_valid(&r.config) != 0) return -ERANGE;
  *request_out = r;
  return 0;
}

void orvexk7_control_wire_status(uint8_t buffer[ORVEXK7_WIRE_STATUS_SIZE], uint64_t epoch, uint64_t now_us,
                                 const orvexk7_control_status *status) {
  std::memset(buffer, 0, ORVEXK7_WIRE_STATUS_SIZE);
  le::store16(buffer, 1);
  le::store16(buffer + 2, ORVEXK7_WIRE_STATUS_SIZE);
  buffer[4] = static_cast<uint8_t>((status->running ? 1u : 0u) | (status->applying ? 2u : 0u));
  le::store64(buffer + 8, epoch);
  le::store64(buffer + 16, status->revision);
  le::store32(buffer + 24, status->context_id);
  le::store32(buffer + 28, static_cast<uint32_t>(status->result));
  le::store64(buffer + 32, now_us);
  put_set(buffer + 48, status->config);
  for (unsigned c = 0; c < 4; ++c) {
    const orvexk7_camera_live_status &live = status->camera[c];
    uint8_t *p = buffer + 128 + c * 32;
    const bool valid = live.valid != 0;
    le::store32(p, live.frame_counter);
    le::store16(p + 4, valid ? live.rows : 0);
    le::store16(p + 6, valid ? live.gain : 0);
    le::store64(p + 8, live.frame_time_us);
    le::store64(p + 16, valid ? live.revision : 0);
    p[24] = observation_state(live, now_us);
  }
}

void orvexk7_control_wire_idle_status(uint8_t buffer[ORVEXK7_WIRE_IDLE_STATUS_SIZE],
                                      const orvexk7_control_idle_result *idle_result) {
  std::memset(buffer, 0, ORVEXK7_WIRE_IDLE_STATUS_SIZE);
  le::store16(buffer, 1);
  le::store16(buffer + 2, ORVEXK7_WIRE_IDLE_STATUS_SIZE);
  le::store32(buffer + 4, 1);
  le::store64(buffer + 8, idle_result->epoch);
  le::store64(buffer + 16, idle_result->revision);
  put_set(buffer + 32, idle_result->config);
}

int orvexk7_control_api(int fd, const uint8_t *header, const uint8_t *payload,
                        const orvexk7_control_api_services *services) {
  return serve(fd, header, payload, services, false);
}

int orvexk7_control_api_queued(int fd, const uint8_t *header, const uint8_t *payload,
                               const orvexk7_control_api_services *services) {
  return serve(fd, header, payload, services, true);
}
