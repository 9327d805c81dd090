/*
 * Turns runtime and configuration records into reply frames. The send functions gather the values,
 * let a function of reply_layouts.cpp fill a fixed-size stack buffer and pass that whole buffer to
 * send_locked_frame_fd, so no byte offset is known here and no state is kept between calls. The
 * two payload builders stop before the send and leave the buffer to their caller. Configuration,
 * exposure and limits records are dereferenced unchecked and must not be null.
 */
#include "core/link/reply_builders.h"

#include "core/link/reply_layouts.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "sensorboard/sensor_board_link.h"

// The layouts themselves are defined once, with the other reply layouts.
static_assert(ERROR_PAYLOAD_SIZE == REPLY_ERROR_SIZE);
static_assert(CONFIG_RESPONSE_SIZE == REPLY_CONFIG_SIZE);

void error_payload_build(uint16_t code, const char *text, uint8_t out[ERROR_PAYLOAD_SIZE]) {
  reply_layout_error(out, code, text);
}

void config_response_payload_build(const device_config *c, uint8_t out[CONFIG_RESPONSE_SIZE]) {
  // The values are matched by position, so their order must follow reply_config_fields. `loaded`
  // becomes 0 or 1 and goes out as the persisted flag.
  const reply_config_fields f{c->camera_fps, c->imu_rate_hz, c->generation, c->loaded ? 1u : 0u,
                              c->mjpeg_quality, c->gnss_uart_baud};
  reply_layout_device_config(out, f);
}

int command_send_error(int fd, agent_runtime *rt, uint32_t sequence, uint16_t code, const char *text) {
  uint8_t payload[ERROR_PAYLOAD_SIZE];
  error_payload_build(code, text, payload);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::ERROR), sequence, payload,
                              sizeof payload);
}

int command_send_imu_status(int fd, agent_runtime *rt, uint32_t sequence, uint8_t active) {
  uint8_t payload[IMU_STATUS_SIZE];
  // A runtime rate of 0 goes out as 800; a rate of 200 goes out as it is.
  reply_layout_imu_status(payload, active, rt->imu_sensor_count, rt->imu_rate_hz != 0 ? rt->imu_rate_hz : 800);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::IMU_STATUS), sequence, payload,
                              sizeof payload);
}

int command_send_device_config(int fd, agent_runtime *rt, uint32_t sequence, const device_config *config) {
  uint8_t payload[CONFIG_RESPONSE_SIZE];
  config_response_payload_build(config, payload);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::CONFIG_RESPONSE), sequence, payload,
                              sizeof payload);
}

int command_send_camera_exposure(int fd, agent_runtime *rt, uint32_t sequence, const camera_exposure_config *c) {
  reply_exposure_fields f{};
  // Keeps the low four bits, as many as there are exposure and gain entries: 0x1F goes out as
  // 0x0F.
  f.auto_mask = static_cast<uint8_t>(c->auto_mask & 15u);
  f.target_brightness = c->target_brightness;
  f.unified_auto = c->unified ? 1 : 0;
  for (unsigned i = 0; i < 4; i++) {
    f.exposure_us[i] = c->exposure_us[i];
    f.gain[i] = c->gain[i];
  }
  uint8_t payload[EXPOSURE_RESPONSE_SIZE];
  reply_layout_camera_exposure(payload, f);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::EXPOSURE_RESPONSE), sequence, payload,
                              sizeof payload);
}

int command_send_camera_exposure_limits(int fd, agent_runtime *rt, uint32_t sequence,
                                        const camera_exposure_limits *l) {
  // The layout reads these by position: exposure_limit_us in slot 1 becomes the record's
  // max_exposure_us, and max_exposure_us in slot 2 its effective_max_exposure_us. Swapping two
  // entries still compiles but changes what the reply says.
  const uint32_t limits[5] = {l->min_exposure_us, l->exposure_limit_us, l->max_exposure_us, l->min_gain,
                              l->max_gain};
  uint8_t payload[EXPOSURE_LIMITS_RESPONSE_SIZE];
  reply_layout_camera_exposure_limits(payload, limits);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::EXPOSURE_LIMITS_RESPONSE), sequence,
                              payload, sizeof payload);
}

int command_send_timesync_port_status(int fd, agent_runtime *rt, uint32_t sequence, const device_config *config) {
  reply_timesync_port_inputs in{};
  // An online flag without a board handle still counts as enabled, but no status can be read then,
  // so the reply gives the configured mode and result -19.
  in.service_enabled = rt->sensor_board != nullptr || rt->sensor_board_online != 0;
  in.configured_mode = config->timesync_port_mode;
  in.generation = config->generation;
  in.persisted = config->loaded != 0;
  sensor_board_status status{};
  // A failed read does not stop the reply: status_read stays false and the layout answers as it
  // does without a board.
  if (rt->sensor_board != nullptr && sensor_board_uart_sdk_get_status(rt->sensor_board, &status) == 0) {
    in.status_read = true;
    in.online = status.online != 0;
    in.mode_seen = status.timesync_port_mode_seen != 0;
    in.board_mode = status.timesync_port_mode;
  }
  uint8_t payload[TIMESYNC_PORT_STATUS_SIZE];
  reply_layout_timesync_port_status(payload, in);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::TIMESYNC_PORT_STATUS), sequence, payload,
                              sizeof payload);
}
