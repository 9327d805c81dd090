/*
 * Brings up a simulated board and a link that talks to it through the board's two device paths,
 * then takes both down after the test. The board runs before the link is created, and the link is
 * destroyed before the board stops. The wait helpers poll a condition, and distinct_lines reads
 * back what the board received.
 */
#include "support/sim_link_fixture.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "sensorboard/sensor_board_commands.h"

namespace orvex::test {

void SimLinkFixture::SetUp() {
  sim::SensorBoardOptions options;
  // Held back so that the heartbeat periods, the command side and any initial delay are in place
  // before the board runs.
  options.autostart = false;
  board = std::make_unique<sim::SimBoard>(options);
  board->modify([](sim::SensorBoardState &s) {
    s.heartbeat_period_ms = 50;
    s.imu_status_period_ms = 0;
  });
  ext = std::make_unique<sim::SimBoardCommands>(*board, "R7I");
  ext->set_restart_gap(std::chrono::milliseconds(100));
  if (first_heartbeat_delay_ms) board->pause_heartbeats_for_ms(first_heartbeat_delay_ms);
  board->start();

  sensor_board_uart_config config;
  sensor_board_uart_config_default(&config);
  std::snprintf(config.control_device, sizeof config.control_device, "%s", board->control_path().c_str());
  std::snprintf(config.data_device, sizeof config.data_device, "%s", board->data_path().c_str());
  config.heartbeat_timeout_ms = 500;
  ASSERT_EQ(sensor_board_uart_sdk_create(&config, &sdk), 0);
  ASSERT_EQ(sensor_board_commands_attach(sdk), 0);
  ASSERT_EQ(sensor_board_uart_sdk_start(sdk), 0);
}

void SimLinkFixture::TearDown() {
  sensor_board_uart_sdk_destroy(sdk);
  sdk = nullptr;
  board->stop();
  ext.reset();
  board.reset();
  sensor_board_command_timing_set(nullptr);
}

bool SimLinkFixture::wait_for(const std::function<bool()> &pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so even a zero time-out gives it one try.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool SimLinkFixture::wait_online(int timeout_ms) {
  return wait_for(
      [&] {
        sensor_board_status st{};
        return sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online;
      },
      timeout_ms);
}

std::vector<std::string> SimLinkFixture::distinct_lines() const {
  std::vector<std::string> out;
  // Only neighbours are compared: A, A, B, A becomes A, B, A.
  for (auto &l : board->received_lines())
    if (out.empty() || out.back() != l) out.push_back(l);
  return out;
}

}  // namespace orvex::test
