/*
 * Builds error and configuration replies in stack buffers and sends them through the runtime's
 * locked frame sender, whose result is returned as is. The byte offsets are left to the layout
 * functions, so these builders only choose and convert values.
 */
#include "core/reply_builders.h"

#include "core/reply_layouts.h"
#include "core/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"

// The layouts themselves are defined once, with the other reply layouts.
static_assert(ERROR_PAYLOAD_SIZE == REPLY_ERROR_SIZE);
// Array parameters decay to pointers, so the compiler would not notice a size mismatch in the
// calls below; these assertions do.
static_assert(CONFIG_RESPONSE_SIZE == REPLY_CONFIG_SIZE);

void error_payload_build(uint16_t code, const char *text, uint8_t out[ERROR_PAYLOAD_SIZE]) {
  reply_layout_error(out, code, text);
}

void config_response_payload_build(const device_config *c, uint8_t out[CONFIG_RESPONSE_SIZE]) {
  // Values are matched by position, so their order must follow reply_config_fields. `loaded`
  // becomes exactly 0 or 1 and ends up as `persisted`.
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

int command_send_device_config(int fd, agent_runtime *rt, uint32_t sequence, const device_config *config) {
  uint8_t payload[CONFIG_RESPONSE_SIZE];
  config_response_payload_build(config, payload);
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::CONFIG_RESPONSE), sequence, payload,
                              sizeof payload);
}
