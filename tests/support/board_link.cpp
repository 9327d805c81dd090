/*
 * Connects the agent's board link to a simulated board, or to device paths served elsewhere, and
 * lets a test wait on what the link reports. The board is opened idle, given its state, command
 * side and hook, and only then started; its line paths go into the configuration from which
 * create_link() builds the link. start() runs the link, and the waits poll status in real time.
 * Teardown takes the link down before the board. BoardLinkFixture wraps the same object with a
 * command side and short timeouts.
 */
#include "support/board_link.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_gnss.h"

namespace orvex::test {

BoardLink::BoardLink(orvex::sim::SensorBoardOptions options,
                     const std::function<void(orvex::sim::SensorBoardState &)> &tweak)
    : BoardLink(BoardLinkSetup{}, std::move(options), tweak) {}

BoardLink::BoardLink(const BoardLinkSetup &setup, orvex::sim::SensorBoardOptions options,
                     const std::function<void(orvex::sim::SensorBoardState &)> &tweak) {
  // A board that started by itself could send its first heartbeat before the state, command side
  // and delay below are in place.
  options.autostart = false;
  board_ = std::make_unique<orvex::sim::SimBoard>(options);
  board_->modify([&](orvex::sim::SensorBoardState &s) {
    s.heartbeat_period_ms = setup.heartbeat_period_ms;
    s.imu_status_period_ms = 0;
    // Runs last so that a test can override both periods above.
    if (tweak) tweak(s);
  });
  if (setup.commands_product) {
    commands_ = std::make_unique<orvex::sim::SimBoardCommands>(*board_, setup.commands_product);
    commands_->set_restart_gap(std::chrono::milliseconds(100));
  }
  if (setup.first_heartbeat_delay_ms)
    board_->pause_heartbeats_for_ms(setup.first_heartbeat_delay_ms);
  if (setup.before_board_start) setup.before_board_start(*board_);
  board_->start();
  sensor_board_uart_config_default(&config_);
  std::snprintf(config_.control_device, sizeof config_.control_device, "%s",
                board_->control_path().c_str());
  std::snprintf(config_.data_device, sizeof config_.data_device, "%s", board_->data_path().c_str());
  create_link(setup);
}

BoardLink::BoardLink(const std::string &control_device, const std::string &data_device,
                     const BoardLinkSetup &setup) {
  sensor_board_uart_config_default(&config_);
  if (!control_device.empty())
    std::snprintf(config_.control_device, sizeof config_.control_device, "%s",
                  control_device.c_str());
  if (!data_device.empty())
    std::snprintf(config_.data_device, sizeof config_.data_device, "%s", data_device.c_str());
  create_link(setup);
}

void BoardLink::create_link(const BoardLinkSetup &setup) {
  if (setup.heartbeat_timeout_ms) config_.heartbeat_timeout_ms = setup.heartbeat_timeout_ms;
  // Comes after the timeout, so a tweak can override that too, and before the link is created from
  // the configuration.
  if (setup.config_tweak) setup.config_tweak(config_);
  if (sensor_board_uart_sdk_create(&config_, &sdk_) != 0)
    throw std::runtime_error("sensor_board_uart_sdk_create failed");
  const char *failed = nullptr;
  // A step that succeeds returns 0 and falls through to the next condition, so the steps run in
  // this order and stop at the first failure. gnss_line has no effect without an in-process board.
  if (setup.gnss_line && board_ &&
      sensor_board_uart_sdk_set_gnss_device(sdk_, board_->gnss_path().c_str(), 115200) != 0)
    failed = "sensor_board_uart_sdk_set_gnss_device failed";
  else if (setup.attach_gnss && sensor_board_gnss_attach(sdk_) != 0)
    failed = "sensor_board_gnss_attach failed";
  else if ((commands_ || setup.attach_commands) && sensor_board_commands_attach(sdk_) != 0)
    failed = "sensor_board_commands_attach failed";
  // The destructor does not run for a constructor that throws, so the link has to be destroyed
  // here.
  if (failed) {
    sensor_board_uart_sdk_destroy(sdk_);
    sdk_ = nullptr;
    throw std::runtime_error(failed);
  }
}

BoardLink::~BoardLink() {
  sensor_board_uart_sdk_destroy(sdk_);
  sdk_ = nullptr;
  if (commands_) {
    // The command side watches the board's lines: stop the board first.
    board_->stop();
    commands_.reset();
  }
  board_.reset();
}

void BoardLink::stop() {
  sensor_board_uart_sdk_destroy(sdk_);
  sdk_ = nullptr;
  if (board_) board_->stop();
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

bool BoardLink::wait_for(const std::function<bool(const sensor_board_status &)> &pred,
                         int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(status())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline catches a change made during the final sleep; it also means a
  // zero timeout still asks once.
  return pred(status());
}

bool BoardLink::heartbeats(uint64_t n) {
  // Counts from the moment of the call: with 12 already accepted and n = 3, it waits for 15. All n
  // must arrive within wait_for()'s default 3000 ms.
  const uint64_t base = status().heartbeat_count;
  return wait_for([&](const sensor_board_status &s) { return s.heartbeat_count >= base + n; });
}

uint8_t BoardLink::profile_mask() {
  pthread_mutex_lock(&sdk_->state_mutex);
  const uint8_t m = sdk_->profile_valid_mask;
  pthread_mutex_unlock(&sdk_->state_mutex);
  return m;
}

void BoardLinkFixture::SetUp() {
  BoardLinkSetup setup;
  setup.heartbeat_period_ms = 50;
  setup.heartbeat_timeout_ms = 500;
  setup.first_heartbeat_delay_ms = first_heartbeat_delay_ms;
  setup.commands_product = "R7I";
  link = std::make_unique<BoardLink>(setup);
  board = &link->board();
  ext = link->commands();
  sdk = link->sdk();
  // The board need not be online yet when this returns; cases that depend on it call
  // wait_online().
  ASSERT_EQ(sensor_board_uart_sdk_start(sdk), 0);
}

void BoardLinkFixture::TearDown() {
  // These point into objects that link owns, so they are cleared before it frees them.
  sdk = nullptr;
  ext = nullptr;
  board = nullptr;
  link.reset();
  sensor_board_command_timing_set(nullptr);
}

bool BoardLinkFixture::wait_for(const std::function<bool()> &pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool BoardLinkFixture::wait_online(int timeout_ms) {
  return wait_for(
      [&] {
        sensor_board_status st{};
        return sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online;
      },
      timeout_ms);
}

std::vector<std::string> BoardLinkFixture::distinct_lines() const {
  std::vector<std::string> out;
  // Only neighbours are compared: A, A, B, A becomes A, B, A, so a command sent again later still
  // shows.
  for (auto &l : board->received_lines())
    if (out.empty() || out.back() != l) out.push_back(l);
  return out;
}

}  // namespace orvex::test
