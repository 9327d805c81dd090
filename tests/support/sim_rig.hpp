// The whole agent against the simulated Sensor Board, as two real processes:
// orvex-sim-board on pseudo-terminals and orvex-agent --stdio given those
// devices, with its local sockets under this test process's private /run.
// The agent runs inside orvex-sim-sandbox: it cannot set this machine's
// clocks, its chronyc and systemctl are stand-ins that record their calls, and
// /dev/pps0 pulses at each whole second of the board's clock (the PPS line
// the board drives; `board_command("pps off")` stops it), so its GNSS
// services may run. Board, carrier and LiDARs share the board's clock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_process.hpp"

namespace orvex::test {

inline constexpr const char *kStreamSocket = "/run/orvex/stream.sock";
inline constexpr const char *kNetworkStreamSocket = "/run/orvex/network-stream.sock";
inline constexpr const char *kWifiStreamSocket = "/run/orvex/wifi-stream.sock";
inline constexpr const char *kControlSocket = "/run/orvex/control.sock";

// True once `path` exists, polling until `timeout_ms` passes.
bool wait_for_path(const std::string &path, int timeout_ms);

// One line request on a control socket and everything it answers before it
// closes (each wait at most 5 s); "connect failed" when nobody listens.
std::string control_request(const std::string &line, const std::string &path = kControlSocket);

// orvex-sim-board as a process: its device lines read, its standard input
// kept for steering lines.
class SimBoardProcess {
 public:
  SimBoardProcess() = default;
  SimBoardProcess(const SimBoardProcess &) = delete;
  SimBoardProcess &operator=(const SimBoardProcess &) = delete;
  // Asks a running board to quit, then kills what is left.
  ~SimBoardProcess();

  // Starts the board with `args` and reads its control and data devices.
  // False (with the reason in `error()`) on failure.
  bool start(const std::vector<std::string> &args);
  // One steering line ("silence on", "product R7I", ...).
  bool command(const std::string &line);
  // Sends `signo`; the exit status (-1 on time-out).
  int stop(int signo, int timeout_ms);

  ChildProcess &process() { return process_; }
  const std::string &control_device() const { return control_; }
  const std::string &data_device() const { return data_; }
  const std::string &error() const { return error_; }

 private:
  ChildProcess process_;
  int io_ = -1;
  std::string control_, data_, error_;
};

class SimRig {
 public:
  SimRig() = default;
  SimRig(const SimRig &) = delete;
  SimRig &operator=(const SimRig &) = delete;
  ~SimRig();

  // Starts the board with `board_args`, then the agent (in the sandbox) on its
  // control and data lines (no GNSS line) with `agent_args` added, and waits
  // for the stream and control sockets. The agent inherits this process's
  // environment. False (with the reason in `error()`) on failure.
  bool start(const std::vector<std::string> &board_args, const std::vector<std::string> &agent_args);
  // start() as most cases want it: the board reports product `code` ("1" the
  // V6N2) with a heartbeat every 100 ms and `board_extra` added, the agent
  // beats every 200 ms and keeps its device configuration in `dir`.
  bool start_product(const std::filesystem::path &dir, const std::string &code = "1",
                     const std::vector<std::string> &board_extra = {});
  // Gives the agent's network namespace a LiDAR Ethernet link (end0); call
  // before start.
  void with_lidar_link() { lidar_link_ = true; }
  // The link and, at its far end, the simulated LiDAR `model` ("xt32",
  // "mid360" or "mid360s"; see sim/lidar_peer.hpp) at the agent's default
  // LiDAR addresses; its state changes appear in the agent's standard error
  // as "orvex-sim-lidar: ..." lines. Call before start.
  void with_lidar_peer(const std::string &model) {
    lidar_link_ = true;
    lidar_peer_ = model;
  }
  // Runs the agent's camera pipeline on the simulated platform: the software
  // ISP and libjpeg-turbo encoder, the simulated carrier carrying the cameras
  // of `product` ("V6N2", "R7I", "T3X9"; the board should report the same),
  // and the simulated libMaliOpenCL.so.1 on pocl for the GPU RAW12 lanes.
  // `carrier_planes` other than 1 makes the carrier's negotiation fail, so
  // every pipeline start fails; `trigger_mfps` other than 0 sets the
  // carrier's trigger instead of the cameras' own rates. Call before start.
  void with_camera_pipeline(const std::string &product, unsigned carrier_planes = 1, unsigned trigger_mfps = 0) {
    camera_product_ = product;
    carrier_planes_ = carrier_planes;
    carrier_trigger_mfps_ = trigger_mfps;
  }
  // SIGTERM to the agent; its exit status (-1 on time-out).
  int stop_agent(int timeout_ms = 5000);
  // The end of a case: SIGTERM to the agent, which must exit with status 0
  // within `timeout_ms` and leave no sanitizer report (race, leak, bad
  // access) in its log; a failure shows the log.
  void expect_clean_stop(int timeout_ms = 5000);
  // Stops the agent and starts it again with the same arguments on the same
  // board (a new process: new GNSS rings, new revisions), and waits for its
  // sockets. False (with the reason in `error()`) on failure.
  bool restart_agent(int timeout_ms = 5000);
  // One steering line to the board ("silence on", "product R7I", ...).
  bool board_command(const std::string &line) { return board_.command(line); }

  ChildProcess &agent() { return agent_; }
  // The file in which the simulated board publishes its clock and trigger
  // schedule (sim/sim_trigger_schedule.hpp); empty before start.
  const std::string &schedule_path() const { return schedule_path_; }
  const std::string &control_device() const { return board_.control_device(); }
  const std::string &data_device() const { return board_.data_device(); }
  const std::string &error() const { return error_; }
  // The chronyc and systemctl calls the agent made, one line each
  // ("chronyc -a waitsync 100 0.005 0 0.05").
  std::string time_service_calls() const;

 private:
  bool launch_agent();

  SimBoardProcess board_;
  ChildProcess agent_;
  std::vector<std::string> agent_args_;
  std::string error_;
  std::string calls_path_;
  std::string schedule_path_;
  bool lidar_link_ = false;
  std::string lidar_peer_;
  std::string camera_product_;
  unsigned carrier_planes_ = 1;
  unsigned carrier_trigger_mfps_ = 0;
};

}  // namespace orvex::test
