// A Sensor Board link connected to a simulated board over pseudo-terminals:
// the starting point of every agent test that needs the board.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sensorboard/sensor_board_link.h"
#include "sim/sensor_board.hpp"

namespace orvex::test {

class BoardLink {
 public:
  // Opens a board (fast heartbeats, no periodic IMU status unless `tweak`
  // says otherwise) and creates a link on its lines. Nothing is started.
  explicit BoardLink(orvex::sim::SensorBoardOptions options = {},
                     const std::function<void(orvex::sim::SensorBoardState &)> &tweak = {});
  ~BoardLink();  // destroys the link before the board
  BoardLink(const BoardLink &) = delete;
  BoardLink &operator=(const BoardLink &) = delete;

  // Starts the link and waits until the board is online; false on failure.
  bool start();

  orvex::sim::SimBoard &board() { return *board_; }
  sensor_board_uart_sdk *sdk() { return sdk_; }
  sensor_board_status status();
  // Polls the snapshot until `pred` holds, for at most timeout_ms of real time.
  bool wait_for(const std::function<bool(const sensor_board_status &)> &pred, int timeout_ms = 3000);
  // Waits for `n` more accepted heartbeats.
  bool heartbeats(uint64_t n);
  uint8_t profile_mask();

 private:
  std::unique_ptr<orvex::sim::SimBoard> board_;
  sensor_board_uart_sdk *sdk_ = nullptr;
};

}  // namespace orvex::test
