// The whole system on the simulated rig, for the fault cases and the soak:
// the agent in its sandbox with the simulated V6N2 camera pipeline, the web
// server on a loopback port, and the capture worker recording V6N2 datasets
// on its START/STOP lines. Also what the cases measure and check: a process's
// resident memory and descriptors, latency percentiles, and a V6N2 dataset
// read back file by file against its own dataset.info.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace orvex::test::web {
class WebServerProcess;
}

namespace orvex::test::system {

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`.
double ms_since(Clock::time_point start);

// What a process holds: resident set (kB), open descriptors, threads. All -1
// when the process is gone.
struct ProcessFigures {
  long rss_kb = -1;
  long fds = -1;
  long threads = -1;
};
ProcessFigures figures(pid_t pid);

// A set of latencies in milliseconds, filled from several threads.
class Latencies {
 public:
  void add(double ms);
  size_t count() const;
  // The q-quantile (0..1) by nearest rank; 0 when empty.
  double quantile(double q) const;
  double max() const;
  // "n=.. p50=.. p90=.. p99=.. max=.. ms".
  std::string summary() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<double> values_;
  mutable bool sorted_ = true;
};

// A V6N2 dataset (the capture worker's) read back: every camera index line
// must name a container of the dataset and a whole JPEG inside it, every
// event line bytes inside its container, and the counts must be those of
// dataset.info. `consistent` says that what the indexes name is on disk;
// `verified` that, in addition, the counts match the manifest (only asked of
// a dataset marked complete).
struct DatasetVerdict {
  bool exists = false;
  bool manifest = false;   // dataset.info present and readable
  bool complete = false;   // complete=1
  bool consistent = false;
  bool verified = false;
  std::string message;     // web.message
  std::string error;       // the first fault found
  uint64_t images = 0;     // JPEGs found whole on disk
  uint64_t imu_rows = 0;
  uint64_t bytes = 0;      // every file's size
  bool torn_tail = false;  // an index names bytes past its container's end
  double imu_max_gap_ms = 0, camera_max_gap_ms = 0;  // largest step between rows
  double lidar_max_gap_ms = 0;                        // of lidar.tum, when present
  bool lidar = false;
  // "complete, verifies (N images)" and the like, for the report.
  std::string text() const;
};
DatasetVerdict check_v6n2_dataset(const std::filesystem::path &dir);

// Every file of a dataset with its size and a cheap digest (FNV-1a of the
// whole content), to show that a later fault changed nothing already written.
std::map<std::string, std::pair<uint64_t, uint64_t>> dataset_fingerprint(const std::filesystem::path &dir);

// The capture worker as the web server runs it: standard input and output on
// one end of a socket pair, recording into `root`.
class CaptureWorker {
 public:
  CaptureWorker() = default;
  CaptureWorker(const CaptureWorker &) = delete;
  CaptureWorker &operator=(const CaptureWorker &) = delete;
  ~CaptureWorker();

  // LIDAR 0 (none) or 1/2/3 as the worker's argument; `reserve` bytes kept
  // free on the recordings' file system.
  bool start(const std::filesystem::path &root, int lidar = 0, uint64_t reserve = 0);
  // The next status line (other lines kept in `lines()`), null after the
  // time-out or at the end of the output.
  nlohmann::json next_status(int timeout_ms);
  // The first status line for which `what` holds, null after the time-out.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json &)> &what, int timeout_ms);
  // Reads status lines for `ms`; the last one (or the last before).
  nlohmann::json drain(int ms);
  // Waits until the worker captures: synchronised, frame sets and IMU flowing.
  nlohmann::json wait_capturing(int timeout_ms);
  bool send(const std::string &line);
  // START id name / STOP id, waiting for the recording to run / to end.
  nlohmann::json record(const std::string &name, int timeout_ms = 30000);
  nlohmann::json stop_recording(int timeout_ms = 30000);
  // Records `name` for `frame_sets` frame sets and stops it; the final status.
  nlohmann::json record_for(const std::string &name, int frame_sets, int timeout_ms = 60000);

  ChildProcess &process() { return process_; }
  const nlohmann::json &last() const { return last_; }
  std::string transcript() const;

 private:
  ChildProcess process_;
  int ours_ = -1;
  uint64_t next_id_ = 1;
  std::string buffer_;
  std::vector<std::string> lines_;
  nlohmann::json last_;
};

// Waits until something accepts connections on the Unix socket `path` (a
// file left by a killed agent does not count).
bool wait_for_listener(const std::string &path, int timeout_ms);

// The whole rig: the board and the sandboxed agent with the V6N2 camera
// pipeline (board at 800 Hz IMU), optionally a LiDAR peer, and the web server
// whose recordings root is `root()`; recordings go to `root()` unless a case
// mounts something else there.
class WholeSystem {
 public:
  WholeSystem();
  ~WholeSystem();
  WholeSystem(const WholeSystem &) = delete;
  WholeSystem &operator=(const WholeSystem &) = delete;

  // "xt32", "mid360" or "mid360s" before start.
  void with_lidar(const std::string &model) { lidar_ = model; }
  bool start();
  const std::string &error() const { return error_; }

  SimRig &rig() { return rig_; }
  bool board_command(const std::string &line) { return rig_.board_command(line); }
  web::WebServerProcess &server() { return *server_; }
  const std::filesystem::path &root() const;
  const std::filesystem::path &dir() const { return dir_.path(); }

  // Logs in (fresh cookie kept in `cookie()`).
  bool login();
  const std::string &cookie() const { return cookie_; }
  // GET with the session cookie: status and body; status 0 when the
  // connection closed without a reply.
  std::pair<int, std::string> get(const std::string &path);
  // POST with the session cookie and the control header.
  std::pair<int, std::string> post(const std::string &path, const std::string &body = "{}");
  // GET /api/status parsed; null unless 200.
  nlohmann::json status();
  // Polls the status until `what` holds; null after the time-out.
  nlohmann::json wait_status(const std::function<bool(const nlohmann::json &)> &what, int timeout_ms);
  // The capture worker the web server runs (0 when none).
  pid_t server_worker();
  // Through the server's routes: a capture that runs (POST /api/start, then
  // the status says capturing); a recording that holds `frame_sets` frame
  // sets (its dataset's name, empty on failure); its stop, waited for.
  bool http_capture(int timeout_ms = 90000);
  std::string http_record(int frame_sets, int timeout_ms = 30000);
  nlohmann::json http_record_stop(int timeout_ms = 30000);
  // Restarts the web server (after it died or was stopped) and logs in again.
  bool restart_server();
  // Kills the agent with `signo` when it runs, starts it again and waits for
  // its stream socket to accept connections.
  bool restart_agent(int signo);
  // Whether the web server answers /api/status with 200 within `timeout_ms`.
  bool server_serves(int timeout_ms);

 private:
  TempDir dir_;
  ScopedEnv env_;
  SimRig rig_;
  std::unique_ptr<web::WebServerProcess> server_;
  std::string lidar_;
  std::string cookie_;
  std::string error_;
};

}  // namespace orvex::test::system
