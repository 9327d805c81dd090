/*
 * Runs a child worker on demand and serves the last document it printed. A snapshot starts the
 * worker and a reader thread, which stores each parsed line; when the output ends or a line is
 * bad, the reader stops and reaps the worker and clears process_, and a later snapshot may start
 * another. The mutex is not held while waiting for a worker to exit.
 */
#include "server/capture/gnss_monitor.hpp"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "server/capture/lines.hpp"
#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

void sleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

nlohmann::json failure(const char *text) { return {{"ok", false}, {"error", text}}; }

}  // namespace

GnssMonitor::GnssMonitor(std::string program, std::string socket)
    : latest_(failure("Waiting for GNSS SDK monitor")),
      program_(std::move(program)),
      socket_(std::move(socket)) {}

GnssMonitor::~GnssMonitor() { close(); }

nlohmann::json GnssMonitor::snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  const double now = monotonic();
  if (!closing_ && !process_ && now >= nextStart_) {
    // The reader of a worker that has ended has only its return left.
    if (reader_.joinable()) reader_.join();
    // Set before the attempt, so a failed start is held back too: after one at 10.0 the next comes
    // at 12.0 or later.
    nextStart_ = now + kRestartSeconds;
    try {
      auto process = std::make_shared<Process>(std::vector<std::string>{program_, socket_},
                                                std::vector<std::string>{}, false);
      process_ = process;
      reader_ = std::thread(&GnssMonitor::read, this, std::move(process));
    } catch (const std::exception &) {
      process_.reset();
      latest_ = failure("GNSS SDK monitor unavailable");
    }
  }
  // A line whose "ok" is not a boolean fails here with the JSON type error.
  if (latest_.contains("ok") && latest_.at("ok").get<bool>() && now - lastLine_ > kStaleSeconds) {
    // latest_ is left as it is, so the next good line ends the stale state.
    return failure("GNSS monitor stale");
  }
  return latest_;
}

void GnssMonitor::read(std::shared_ptr<Process> process) {
  try {
    lines(*process, kLineLimit, [this](const std::string &line) {
      // Parsed before the lock is taken, so a long line does not hold up snapshots.
      nlohmann::json document = nlohmann::json::parse(line);
      require(document.is_object(), "Invalid GNSS response", 400);
      std::lock_guard<std::mutex> guard(mutex_);
      latest_ = std::move(document);
      lastLine_ = monotonic();
    });
  } catch (const std::exception &) {
    // An over-long line, malformed JSON or a non-object ends this worker.
  }
  process->signal(SIGTERM);
  // Thirty checks give the worker about 3 s before SIGKILL.
  for (int i = 0; i < kStopChecks && !process->poll(); ++i) sleepMs(100);
  if (!process->poll()) process->signal(SIGKILL);
  while (process->pid() >= 0 && !process->poll()) sleepMs(10);
  std::lock_guard<std::mutex> guard(mutex_);
  latest_ = failure("GNSS monitor disconnected");
  if (process_ == process) process_.reset();
}

void GnssMonitor::close() {
  std::shared_ptr<Process> process;
  std::thread reader;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closing_ = true;
    process = process_;
    // Moved out and joined without the lock, because the reader needs the mutex for its last
    // update.
    reader = std::move(reader_);
  }
  if (process) process->stopGracefully(kStopChecks);
  if (reader.joinable()) reader.join();
}

}  // namespace orvex_web::web
