// A Sensor Board link connected to the simulated board over pseudo-terminals,
// with the board's command side (profiles, manual rows, firmware transfer)
// attached. Heartbeats come every 50 ms and the link gives up on the board
// after 500 ms without one, so failure paths stay quick.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sensorboard/sensor_board_uart.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_commands.hpp"

namespace orvex::test {

class SimLinkFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Set in a derived constructor to hold the board's first heartbeat back.
  uint32_t first_heartbeat_delay_ms = 0;

  bool wait_for(const std::function<bool()> &pred, int timeout_ms = 2000);
  bool wait_online(int timeout_ms = 2000);
  // Lines the board received, runs of one line (a resend after a heartbeat
  // that crossed the command on the line) collapsed to one.
  std::vector<std::string> distinct_lines() const;

  std::unique_ptr<sim::SimBoard> board;
  std::unique_ptr<sim::SimBoardCommands> ext;
  sensor_board_uart_sdk *sdk = nullptr;
};

}  // namespace orvex::test
