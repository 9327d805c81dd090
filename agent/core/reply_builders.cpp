#include "core/reply_builders.h"

#include <cstdio>
#include <cstring>

#include "core/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"

void error_payload_build(uint16_t code, const char *text, uint8_t out[ERROR_PAYLOAD_SIZE]) {
  std::memset(out, 0, ERROR_PAYLOAD_SIZE);
  orvex::le::store16(out, code);
  std::snprintf(reinterpret_cast<char *>(out + 2), ERROR_TEXT_FIELD, "%.47s",
                text ? text : "request failed");
}

void config_response_payload_build(const device_config *c, uint8_t out[CONFIG_RESPONSE_SIZE]) {
  std::memset(out, 0, CONFIG_RESPONSE_SIZE);
  orvex::le::store16(out + 0, 4);
  orvex::le::store16(out + 2, CONFIG_RESPONSE_SIZE);
  orvex::le::store32(out + 4, 0x0000000F);
  orvex::le::store32(out + 8, c->camera_fps);
  orvex::le::store32(out + 12, c->imu_rate_hz);
  orvex::le::store32(out + 16, c->generation);
  orvex::le::store32(out + 20, c->loaded ? 1 : 0);
  orvex::le::store32(out + 24, c->mjpeg_quality);
  orvex::le::store32(out + 28, c->gnss_uart_baud);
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
