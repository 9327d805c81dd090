// Whether the capture worker is recording: admits recordings, filters frame
// sets to the recording's start boundary, ends a recording at the disk
// reserve while the capture goes on, and turns every failure into an orderly
// end of the dataset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "async_recorder.hpp"
#include "counts.hpp"

namespace orvex::capture_worker {

class RecordingSession {
 public:
  static constexpr uint64_t kQueueLimit = 134217728;

  std::string gnss_socket;
  uint32_t imu_sensor_count = 1;
  bool lidar = false;
  bool lidar_imu = false;

  bool active = false;
  bool startup_pending = false;
  uint64_t start_elapsed_us = 0;
  uint64_t stop_elapsed_us = 0;
  uint64_t raw_drops_baseline = 0;
  uint64_t bytes = 0;
  Counts counts;
  std::string state = "idle";
  std::string error;

  void start(const std::filesystem::path &dir, uint64_t elapsed_us, const Counts &capture_counts);
  void camera(roziraz::FrameSet &&set);
  void stop(uint64_t elapsed_us);
  void fail(uint64_t elapsed_us, const std::string &text);
  void tick(uint64_t elapsed_us, uint64_t reserve_bytes, bool check_space);
  void shutdown(uint64_t elapsed_us, const std::string &text);
  std::string json(uint64_t elapsed_us) const;

  AsyncRecorder *recorder() { return recorder_.get(); }
  bool hasRecorder() const { return recorder_ != nullptr; }
  const std::filesystem::path &dataset() const { return dataset_; }

 private:
  void stopRequest();
  void collect();

  std::unique_ptr<AsyncRecorder> recorder_;
  std::filesystem::path dataset_;
};

}  // namespace orvex::capture_worker
