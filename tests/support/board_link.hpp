// A Sensor Board link connected to a simulated board over pseudo-terminals:
// the starting point of every agent test that needs the board, as an object
// (BoardLink) or as a test fixture (BoardLinkFixture). Set-up failures throw
// (BoardLink) or fail the test (BoardLinkFixture).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sensorboard/sensor_board_link_internal.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_commands.hpp"

namespace orvex::test {

// What a test changes from the defaults before the link exists.
struct BoardLinkSetup {
  uint32_t heartbeat_period_ms = 20;
  uint32_t heartbeat_timeout_ms = 0;      // 0 keeps the link's default
  uint32_t first_heartbeat_delay_ms = 0;  // holds the board's first heartbeat back
  // Non-null: the board runs its command side (profiles, manual rows,
  // firmware transfer) for this product, with a 100 ms restart gap, and the
  // link's commands are attached.
  const char *commands_product = nullptr;
  // Attaches the link's commands without the in-process command side (a
  // board program answers them).
  bool attach_commands = false;
  // Further link settings (GPRMC sender, ...), applied last.
  std::function<void(sensor_board_uart_config &)> config_tweak;
  // The link also opens the board's GNSS line at 115200 baud (the board is
  // opened with SensorBoardOptions::gnss_line).
  bool gnss_line = false;
  // The link's GNSS side (RTK bridge, output polls) is attached.
  bool attach_gnss = false;
  // Runs once the board's state is set, before it starts: where a test plugs
  // its own peers (an RTK module) into the board. Whatever it plugs in must
  // go after stop() and before the BoardLink.
  std::function<void(orvex::sim::SimBoard &)> before_board_start;
};

class BoardLink {
 public:
  // Opens a board (fast heartbeats, no periodic IMU status unless `tweak`
  // says otherwise) and creates a link on its lines. Nothing is started.
  explicit BoardLink(orvex::sim::SensorBoardOptions options = {},
                     const std::function<void(orvex::sim::SensorBoardState &)> &tweak = {});
  explicit BoardLink(const BoardLinkSetup &setup, orvex::sim::SensorBoardOptions options = {},
                     const std::function<void(orvex::sim::SensorBoardState &)> &tweak = {});
  // A link on lines that something else serves (a board program), or on the
  // link's default lines when both paths are empty (a link that is only fed
  // by hand). There is no in-process board: board() must not be called.
  BoardLink(const std::string &control_device, const std::string &data_device,
            const BoardLinkSetup &setup = {});
  ~BoardLink();  // destroys the link before the board
  BoardLink(const BoardLink &) = delete;
  BoardLink &operator=(const BoardLink &) = delete;

  // Starts the link and waits until the board is online; false on failure.
  bool start();
  // Destroys the link and stops the board; the BoardLink then only holds the
  // stopped board.
  void stop();

  orvex::sim::SimBoard &board() { return *board_; }
  orvex::sim::SimBoardCommands *commands() { return commands_.get(); }
  sensor_board_uart_sdk *sdk() { return sdk_; }
  // The configuration the link was created with (to build another one).
  const sensor_board_uart_config &config() const { return config_; }
  sensor_board_status status();
  // Polls the snapshot until `pred` holds, for at most timeout_ms of real time.
  bool wait_for(const std::function<bool(const sensor_board_status &)> &pred,
                int timeout_ms = 3000);
  // Waits for `n` more accepted heartbeats.
  bool heartbeats(uint64_t n);
  uint8_t profile_mask();

 private:
  void create_link(const BoardLinkSetup &setup);

  std::unique_ptr<orvex::sim::SimBoard> board_;
  std::unique_ptr<orvex::sim::SimBoardCommands> commands_;
  sensor_board_uart_config config_{};
  sensor_board_uart_sdk *sdk_ = nullptr;
};

// A started link with the board's command side attached. Heartbeats come
// every 50 ms and the link gives up on the board after 500 ms without one,
// so failure paths stay quick.
class BoardLinkFixture : public ::testing::Test {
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

  std::unique_ptr<BoardLink> link;
  sim::SimBoard *board = nullptr;
  sim::SimBoardCommands *ext = nullptr;
  sensor_board_uart_sdk *sdk = nullptr;
};

}  // namespace orvex::test
