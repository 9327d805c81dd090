// A dataset's GNSS recording: one thread that reads the agent's GNSS
// observation and raw rings over its control socket (read-only queries; it
// never asks the agent to start or change anything), keeps what falls inside
// the recording's window on the agent's monotonic clock, and hands it to the
// GNSS dataset writer. Shared by the native recording and the V6N2 capture
// worker, so it depends on nothing of the web server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "recording/gnss_dataset.hpp"

namespace orvex_web {

struct GnssRecordingWindow {
  explicit GnssRecordingWindow(uint64_t start) : start_us(start) {}
  const uint64_t start_us;          // monotonic µs when the recording started
  std::atomic<uint64_t> end_us{0};  // monotonic µs when it ended; 0 while it runs
  // Only the first stamp counts.
  void stampEnd(uint64_t us) {
    uint64_t expected = 0;
    end_us.compare_exchange_strong(expected, us);
  }
};

uint64_t monotonicMicroseconds();

class GnssRecording {
 public:
  using Counters = orvex_gnss_dataset::Counters;
  static constexpr uint32_t kQueryTimeoutMs = 400;

  // Creates the eleven GNSS files (failures propagate) and, with a control
  // socket path, starts the polling thread.
  GnssRecording(const std::filesystem::path &directory, const std::string &controlSocketPath,
                std::shared_ptr<GnssRecordingWindow> window, mode_t mode = 0600);
  ~GnssRecording();
  GnssRecording(const GnssRecording &) = delete;
  GnssRecording &operator=(const GnssRecording &) = delete;

  // Stamps the window's end unless stamped, lets the thread drain what the
  // agent holds for the window (at most 3 s past its end), closes the files,
  // throws the thread's error, else syncs the eleven files.
  void finish();

  Counters counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  const std::shared_ptr<GnssRecordingWindow> &window() const { return window_; }

 private:
  void run(const std::string &path);

  std::filesystem::path directory_;
  std::shared_ptr<GnssRecordingWindow> window_;
  orvex_gnss_dataset::Writer writer_;
  mutable std::mutex mutex_;
  std::string error_;
  Counters counters_;
  std::thread thread_;
};

}  // namespace orvex_web
