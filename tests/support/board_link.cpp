#include "support/board_link.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace orvex::test {

BoardLink::BoardLink(orvex::sim::SensorBoardOptions options,
                     const std::function<void(orvex::sim::SensorBoardState &)> &tweak) {
  options.autostart = false;
  board_ = std::make_unique<orvex::sim::SimBoard>(options);
  board_->modify([&](orvex::sim::SensorBoardState &s) {
    s.heartbeat_period_ms = 20;
    s.imu_status_period_ms = 0;
    if (tweak) tweak(s);
  });
  board_->start();
  sensor_board_uart_config cfg;
  sensor_board_uart_config_default(&cfg);
  std::snprintf(cfg.control_device, sizeof cfg.control_device, "%s", board_->control_path().c_str());
  std::snprintf(cfg.data_device, sizeof cfg.data_device, "%s", board_->data_path().c_str());
  if (sensor_board_uart_sdk_create(&cfg, &sdk_) != 0) throw std::runtime_error("sensor_board_uart_sdk_create failed");
}

BoardLink::~BoardLink() {
  sensor_board_uart_sdk_destroy(sdk_);
  board_.reset();
}

bool BoardLink::start() {
  if (sensor_board_uart_sdk_start(sdk_) != 0) return false;
  return wait_for([](const sensor_board_status &s) { return s.online != 0; });
}

sensor_board_status BoardLink::status() {
  sensor_board_status st{};
  sensor_board_uart_sdk_get_status(sdk_, &st);
  return st;
}

bool BoardLink::wait_for(const std::function<bool(const sensor_board_status &)> &pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(status())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred(status());
}

bool BoardLink::heartbeats(uint64_t n) {
  const uint64_t base = status().heartbeat_count;
  return wait_for([&](const sensor_board_status &s) { return s.heartbeat_count >= base + n; });
}

uint8_t BoardLink::profile_mask() {
  pthread_mutex_lock(&sdk_->state_mutex);
  const uint8_t m = sdk_->profile_valid_mask;
  pthread_mutex_unlock(&sdk_->state_mutex);
  return m;
}

}  // namespace orvex::test
