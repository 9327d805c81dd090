// An agent runtime brought up in-process on a simulated Sensor Board the way
// the agent's main does it: the command line parsed and applied, the board
// side started, the stream sockets listening.
#pragma once

#include <string>
#include <vector>

#include "core/runtime/agent_options.h"
#include "core/runtime/runtime.h"
#include "sim/sensor_board.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"

namespace orvex::test {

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
