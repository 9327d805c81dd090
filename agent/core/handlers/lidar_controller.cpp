/*
 * Starts and stops the LiDAR stream and runs power and speed exchanges with the device for a host
 * session. Each request passes its shape checks first, then the checks on network and capture
 * ownership, and only then reaches the LiDAR service. Starting claims the capture for the session,
 * and the claim is given back on a failed start or on a stop unless video or IMU streaming still
 * needs it. Power and speed control run only while no sensor stream is active, and Ethernet
 * requests are passed on to their own controller.
 */
#include "core/handlers/lidar_controller.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "core/handlers/device_service_controller.h"
#include "core/link/reply_builders.h"
#include "core/link/sessions.h"
#include "core/runtime/runtime.h"
#include "core/streams/lidar_stream.h"
#include "core/streams/stream_service.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "services/lidar/lidar.h"
#include "services/lidar/lidar_control.h"
#include "services/lidar_network.h"

namespace {

using orvex::FrameType;
using orvex::wire_type;

int refuse(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *text) {
  return command_send_error(fd, rt, seq, code, text);
}

// The LiDAR Ethernet link is usable: enabled, interface present and up,
// addresses applied, configuration valid.
bool network_ready(agent_runtime *rt, lidar_network_status *s) {
  // The ready flag is tested before the manager is asked for anything. Callers take the host and
  // LiDAR addresses out of `s`, and may do so only after a true result.
  if (!rt->lidar_network_ready || lidar_network_get_status(&rt->lidar_network, s) != 0) return false;
  return s->enabled && s->interface_present && s->link_up && s->address_applied && s->config_valid;
}

// One power or speed exchange with the LiDAR.
struct lidar_control_result {
  // For power this is the reported state, for speed the reported mode.
  uint8_t state;
  // For power this is the vendor state, for speed the device type.
  uint32_t value;
};

// The state and value of the reply are the first and second fields of the
// power or speed result.
int lidar_power_call(const char *host, const char *lidar, uint8_t model, uint8_t action, uint32_t timeout_ms,
                     lidar_control_result *result, char error[64]) {
  // Zeroed first because the result is copied from it even when the call fails; lidar_control
  // drops the result in that case.
  orvex_lidar_power_status status{};
  const int rc = orvex_lidar_power(host, lidar, model, action, timeout_ms, &status, error, 64);
  *result = {status.state, status.vendor_state};
  return rc;
}
int lidar_speed_call(const char *host, const char *lidar, uint8_t model, uint8_t action, uint32_t timeout_ms,
                     lidar_control_result *result, char error[64]) {
  orvex_lidar_speed_status status{};
  const int rc = orvex_lidar_speed(host, lidar, model, action, timeout_ms, &status, error, 64);
  *result = {status.mode, status.device_type};
  return rc;
}

// Every check that can refuse without side effects comes before the capture claim, so only the
// start itself needs a path that gives the claim back.
int start_lidar(int fd, uint32_t seq, const uint8_t *p, uint32_t length, agent_runtime *rt) {
  // The length and null tests short-circuit the loads. A malformed request leaves model 0, which
  // the range test below refuses as well.
  const bool shaped = length == 12 && p != nullptr && orvex::le::load16(p) == 1 && orvex::le::load16(p + 2) == 12;
  const uint8_t model = shaped ? p[4] : 0;
  const uint32_t flags = shaped ? orvex::le::load32(p + 8) : 0;
  // Flag bit 0 asks for IMU data and bit 1 is accepted for model 3 only. Together with the next
  // check, models 1 and 2 take flags 0 or 1, and model 3 takes 2 or 3.
  if (!shaped || flags > 3 || model < 1 || model > 3 || ((flags & 2u) != 0 && model != 3)) {
    return refuse(fd, rt, seq, 51, "invalid LiDAR start request or model");
  }
  if (model == 3 && (flags & 2u) == 0) return refuse(fd, rt, seq, 51, "XT32 requires a v3 explicit-point-time client");
  if (rt->lidar == nullptr) return refuse(fd, rt, seq, 50, "LiDAR service is unavailable");
  if (!rt->lidar_network_ready) return refuse(fd, rt, seq, 54, "LiDAR network manager is unavailable");
  lidar_network_status net{};
  if (!network_ready(rt, &net)) {
    return refuse(fd, rt, seq, 57, "end0 is not enabled with a valid LiDAR subnet configuration");
  }
  // The addresses go in before the start because orvex_lidar_start receives only the model.
  if (orvex_lidar_configure_network(rt->lidar, net.host_ip, net.lidar_ip) != 0) {
    return refuse(fd, rt, seq, 58, "cannot apply LiDAR target IP");
  }
  if (orvex_session_capture_claim(fd) != 0) return refuse(fd, rt, seq, 44, "capture is owned by another session");
  const int rc = orvex_lidar_start(rt->lidar, model);
  if (rc != 0) {
    orvex_lidar_status s{};
    // The service's own error text is preferred; when it is empty, the text of the errno value in
    // `rc` is sent instead.
    orvex_lidar_get_status(rt->lidar, &s);
    char text[160];
    std::snprintf(text, sizeof text, "LiDAR start failed: %s (%d)", s.error[0] ? s.error : std::strerror(-rc), rc);
    // Video and IMU streams run under the same capture claim, so a failed LiDAR start must not
    // take it away from them.
    if (!runtime_video_or_imu_streaming(rt)) (void)orvex_session_capture_release(fd);
    return refuse(fd, rt, seq, 52, text);
  }
  // The batch counter and the IMU switch are set before lidar_streaming, so a thread that sees the
  // stream as on also sees the settings that belong to it.
  rt->lidar_batch_counter.store(0);
  rt->lidar_imu_enabled.store((flags & 1u) != 0 ? 1 : 0);
  rt->lidar_streaming.store(1);
  lidar_refresh_host_keepalive(rt);
  (void)agent_power_refresh(&rt->power);  // a failure is logged there
  return send_lidar_status_fd(fd, rt, seq);
}

int stop_lidar(int fd, uint32_t seq, agent_runtime *rt) {
  // Only tests the ownership, without taking a claim, so a session cannot stop a stream while
  // another one owns the capture.
  if (!orvex_session_capture_available_to(fd)) return refuse(fd, rt, seq, 44, "capture is owned by another session");
  const int rc = stop_lidar_stream(rt, "LIDAR_STOP request");
  // Runs whether or not the stop succeeded; the error is reported after the claim has been dealt
  // with.
  if (!runtime_video_or_imu_streaming(rt)) (void)orvex_session_capture_release(fd);
  if (rc != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "LiDAR stop failed: %d", rc);
    return refuse(fd, rt, seq, 53, text);
  }
  return send_lidar_status_fd(fd, rt, seq);
}

// LIDAR_POWER_GET/SET and LIDAR_SPEED_GET/SET.
int lidar_control(int fd, uint32_t seq, uint8_t type, const uint8_t *p, uint32_t length, agent_runtime *rt) {
  const bool speed = type == wire_type(FrameType::LIDAR_SPEED_GET) || type == wire_type(FrameType::LIDAR_SPEED_SET);
  // GET must carry action 0 and SET action 1 or 2. The 0xFF given to a malformed request matches
  // neither.
  const bool set = type == wire_type(FrameType::LIDAR_POWER_SET) || type == wire_type(FrameType::LIDAR_SPEED_SET);
  const bool shaped = length == 12 && p != nullptr && orvex::le::load16(p) == 1 && orvex::le::load16(p + 2) == 12 &&
                      p[6] == 0 && p[7] == 0;
  const uint8_t model = shaped ? p[4] : 0;
  const uint8_t action = shaped ? p[5] : 0xFF;
  const uint32_t timeout = shaped ? orvex::le::load32(p + 8) : 0;
  // Speed control exists for model 2 only, while power control takes models 1 to 3.
  const bool model_ok = speed ? model == 2 : model >= 1 && model <= 3;
  const bool action_ok = set ? action == 1 || action == 2 : action == 0;
  // The timeout is in milliseconds: 1 to 10000 for speed and 1 to 30000 for power, so zero is
  // refused.
  const bool timeout_ok = timeout >= 1 && timeout <= (speed ? 10000u : 30000u);
  if (!shaped || !model_ok || !action_ok || !timeout_ok) {
    return refuse(fd, rt, seq, 51, speed ? "invalid MID-360S speed request" : "invalid LiDAR power request");
  }
  // Three separate obstacles share code 55: another session's capture, a running LiDAR stream, and
  // running video or IMU streams.
  if (!orvex_session_capture_available_to(fd) || rt->lidar_streaming.load() != 0 || runtime_video_or_imu_streaming(rt)) {
    return refuse(fd, rt, seq, 55,
                  speed ? "stop sensor streams before LiDAR speed control" : "stop sensor streams before LiDAR power control");
  }
  lidar_network_status net{};
  if (!network_ready(rt, &net)) return refuse(fd, rt, seq, 57, "LiDAR network is not ready");
  lidar_refresh_host_keepalive(rt);
  lidar_control_result result{};
  char error[64] = {};
  const int rc = speed ? lidar_speed_call(net.host_ip, net.lidar_ip, model, action, timeout, &result, error)
                       : lidar_power_call(net.host_ip, net.lidar_ip, model, action, timeout, &result, error);
  // The exchange may last longer than the 5000 ms a refresh grants, so the deadline is renewed
  // once it returns, on failure too, before any reply is written.
  lidar_refresh_host_keepalive(rt);
  if (rc != 0) {
    if (speed) {
      // The detailed error text and number go to the log only; the host gets a fixed text with
      // code 59. For speed, -EOPNOTSUPP is told apart because a retry would not help on such a
      // device.
      agent_log("orvex-agent: LiDAR speed action=%u failed: %s (%d)\n", action, error, rc);
      return refuse(fd, rt, seq, 59,
                    rc == -EOPNOTSUPP ? "speed control requires a confirmed MID-360S"
                                      : "speed not confirmed; check firmware/network and read before retry");
    }
    agent_log("orvex-agent: LiDAR power model=%u action=%u failed: %s (%d)\n", model, action, error, rc);
    return refuse(fd, rt, seq, 59, "LiDAR power not confirmed; query state before retry");
  }
  uint8_t out[LIDAR_CONTROL_STATUS_SIZE];
  // Speed requests got past the checks with model 2 only, so the constant equals the requested
  // model.
  lidar_control_status_build(speed ? 2 : model, result.state, result.value, out);
  return send_locked_frame_fd(rt, fd, speed ? 194 : 192, seq, out, sizeof out);
}

}  // namespace

// Clearing the buffer first leaves bytes 6, 7 and 12 to 15 at zero, so no stack content reaches
// the wire.
void lidar_control_status_build(uint8_t model, uint8_t state, uint32_t value, uint8_t out[LIDAR_CONTROL_STATUS_SIZE]) {
  std::memset(out, 0, LIDAR_CONTROL_STATUS_SIZE);
  orvex::le::store16(out, 1);
  orvex::le::store16(out + 2, LIDAR_CONTROL_STATUS_SIZE);
  out[4] = model;
  out[5] = state;
  orvex::le::store32(out + 8, value);
}

// Makes the runtime's keepalive refresh available under this controller's header.
void lidar_refresh_host_keepalive(agent_runtime *rt) { refresh_host_keepalive(rt); }

// Reads the type from byte 7, the sequence from 10 and the length from 14, little-endian, so
// `header` must hold at least 18 bytes. The type is handed on where one helper serves several
// requests.
int lidar_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt) {
  const uint8_t type = header[7];
  const uint32_t seq = orvex::le::load32(header + 10);
  const uint32_t length = orvex::le::load32(header + 14);
  switch (static_cast<FrameType>(type)) {
    case FrameType::LIDAR_START:
      return start_lidar(fd, seq, payload, length, rt);
    case FrameType::LIDAR_STOP:
      return stop_lidar(fd, seq, rt);
    case FrameType::LIDAR_STATUS:
      return send_lidar_status_fd(fd, rt, seq);
    case FrameType::LIDAR_NETWORK_GET:
    case FrameType::LIDAR_NETWORK_SET:
    case FrameType::LIDAR_NETWORK_PROBE:
      return lidar_network_controller_handle(fd, type, seq, payload, length, rt);
    case FrameType::LIDAR_POWER_GET:
    case FrameType::LIDAR_POWER_SET:
    case FrameType::LIDAR_SPEED_GET:
    case FrameType::LIDAR_SPEED_SET:
      return lidar_control(fd, seq, type, payload, length, rt);
    default:
      return refuse(fd, rt, seq, 1, "invalid LiDAR command");
  }
}
