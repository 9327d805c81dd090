// The web server's view of the live GNSS state: one long-running GNSS
// monitor worker (orvex-web-gnss) that polls the agent's control socket and
// prints one JSON object per line. The monitor starts the worker on the
// first snapshot, keeps its latest line, restarts it at most every 2 s after
// it ended, and hides a good line once it is more than 2 s old. It never
// calls into the device facade, and the facade never holds its own lock
// while it closes the monitor.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server/process.hpp"

namespace orvex_web::web {

class GnssMonitor {
 public:
  static constexpr size_t kLineLimit = 131072;
  // Seconds between two start attempts, and the age at which a good line
  // counts as stale.
  static constexpr double kRestartSeconds = 2.0;
  static constexpr double kStaleSeconds = 2.0;
  // Exit checks, 100 ms apart, before a worker is killed.
  static constexpr int kStopChecks = 30;

  // `program` is the worker's path, `socket` the agent's control socket.
  GnssMonitor(std::string program, std::string socket);
  GnssMonitor(const GnssMonitor &) = delete;
  GnssMonitor &operator=(const GnssMonitor &) = delete;
  ~GnssMonitor();

  // The document for GET /api/gnss (a copy); starts the worker when none
  // runs and the last attempt is at least 2 s ago.
  nlohmann::json snapshot();
  // Stops the worker and joins its reader; no worker is started afterwards.
  // A second call finds nothing to do.
  void close();

 private:
  void read(std::shared_ptr<Process> process);

  std::mutex mutex_;
  bool closing_ = false;
  std::shared_ptr<Process> process_;
  std::thread reader_;
  nlohmann::json latest_;
  double lastLine_ = 0;
  double nextStart_ = 0;
  const std::string program_;
  const std::string socket_;
};

}  // namespace orvex_web::web
