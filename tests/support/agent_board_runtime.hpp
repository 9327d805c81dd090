// An agent runtime brought up in-process on a simulated Sensor Board the way
// the agent's main does it: the command line parsed and applied, the board
// side started, the stream sockets listening.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/agent_options.h"
#include "core/runtime/runtime.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"

namespace orvex::test {

// A simulated board for an in-process runtime, for the caller to start once
// its commands are set up: a heartbeat every `heartbeat_ms`, no IMU status.
inline std::unique_ptr<orvex::sim::SimBoard> unstarted_board(uint32_t heartbeat_ms) {
  orvex::sim::SensorBoardOptions o;
  o.autostart = false;
  auto board = std::make_unique<orvex::sim::SimBoard>(o);
  board->modify([heartbeat_ms](orvex::sim::SensorBoardState &s) {
    s.heartbeat_period_ms = heartbeat_ms;
    s.imu_status_period_ms = 0;
  });
  return board;
}

// Stops the board and drops it with its commands (those first).
inline void drop_board(std::unique_ptr<orvex::sim::SimBoard> &board,
                       std::unique_ptr<orvex::sim::SimBoardCommands> &ext) {
  if (board) board->stop();
  ext.reset();
  board.reset();
}

struct BoardRuntimeStart {
  std::string failed;            // the first step that failed; empty when none did
  std::vector<std::string> log;  // what start-up logged (not the stream server's socket lines)
};

// The agent's command line on `board` (no GNSS, its configuration at
// `config_path`, then `extra`) goes into `args` and `argv`, which the caller
// keeps for as long as the runtime reads its options. `started` is set once
// the runtime needs runtime_deinit.
inline BoardRuntimeStart start_board_runtime(agent_runtime *rt, const orvex::sim::SimBoard &board,
                                             const std::string &config_path,
                                             const std::vector<std::string> &extra,
                                             std::vector<std::string> &args,
                                             std::vector<char *> &argv, bool &started) {
  args = {"orvex-agent",
          "--sensor-board-control",
          board.control_path(),
          "--sensor-board-data",
          board.data_path(),
          "--sensor-board-gnss",
          "none",
          "--config-path",
          config_path};
  for (const auto &e : extra) args.push_back(e);
  argv.clear();
  for (auto &a : args) argv.push_back(a.data());
  BoardRuntimeStart out;
  agent_options o{};
  if (parse_options(static_cast<int>(argv.size()), argv.data(), &o) != 0) {
    out.failed = "parse_options";
    return out;
  }
  StderrCapture cap;
  runtime_init(rt);
  started = true;
  runtime_apply_options(rt, &o);
  if (runtime_start_sensor_board(rt, &o) != 0)
    out.failed = "runtime_start_sensor_board";
  else if (!wait_for_stream_sockets())
    out.failed = "wait_for_stream_sockets";
  out.log = without_stream_server_lines(split_lines(cap.stop()));
  return out;
}

}  // namespace orvex::test
