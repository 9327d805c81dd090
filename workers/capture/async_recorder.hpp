// A bounded queue and one writer thread between the capture loop and the
// dataset writer: the loop never waits for the disk. Full queues discard the
// oldest queued camera frame sets (counted per camera); IMU samples and event
// frames are never discarded.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "counts.hpp"
#include "orvex/client.hpp"
#include "orvex/frame.hpp"

namespace orvex_web {
struct GnssRecordingWindow;
}

namespace orvex::capture_worker {

// Incomplete here, so the constructor and destructor, which need the full type for the unique_ptr,
// are defined in the source file.
class Recorder;

// One object serves one recording: its thread starts in the constructor and is not restarted after
// a stop or a failure.
class AsyncRecorder {
 public:
  // Charged for every job so that IMU samples, which add no payload, also fill the queue: a limit
  // of 1000000 holds 1168 of them.
  static constexpr uint64_t kJobOverhead = 856;
  static constexpr uint64_t kChunkBytes = 1073741824;
  static constexpr std::chrono::milliseconds kFlushInterval{250};

  // The kind tells which of the three payload members is filled; the others stay at their
  // defaults.
  struct Job {
    enum class Kind { camera, imu, event };
    Kind kind = Kind::camera;
    roziraz::FrameSet frame_set;
    roziraz::ImuSample imu_sample;
    Frame frame;
    // A copy made when the job is queued, so the writer never reads the caller's live counters.
    Counts counts;
    std::string phase = "recording";
    uint64_t recording_elapsed_us = 0;
    // Added to queued_bytes_ on entry and subtracted on removal, so it must not change while
    // queued.
    uint64_t cost = kJobOverhead;
  };

  AsyncRecorder(std::filesystem::path dir, uint32_t imu_sensor_count, bool lidar, bool lidar_imu,
                std::string gnss_socket, uint64_t queue_limit, std::function<void()> hook = {});
  ~AsyncRecorder();
  AsyncRecorder(const AsyncRecorder &) = delete;
  AsyncRecorder &operator=(const AsyncRecorder &) = delete;

  void camera(roziraz::FrameSet &&set, const Counts &counts);
  void imu(const roziraz::ImuSample &sample, const Counts &counts, uint64_t recording_elapsed_us,
           const std::string &phase);
  void event(Frame &&frame, uint64_t recording_elapsed_us, const Counts &counts);
  // Throws the writer's error, or an error of its own after a stop or when non-camera data does
  // not fit.
  void enqueue(Job &&job);
  void requestStop(bool ok, const std::string &message, const Counts &counts, bool lidar_required);
  // Waits for the writer thread to end.
  void join();

  std::string error() const;
  bool started() const { return started_.load(); }
  // True after success and failure alike; error() tells them apart.
  bool done() const { return done_.load(); }
  uint64_t bytesWritten() const { return bytes_written_.load(std::memory_order_relaxed); }
  Counts merged(const Counts &counts) const;
  std::array<uint64_t, 4> dropped() const;
  uint64_t droppedFrameSets() const;

 private:
  void run();
  Counts mergedLocked(Counts counts) const;
  void dropLocked(const Job &job);

  std::string gnss_socket_;
  std::filesystem::path dir_;
  uint32_t imu_sensor_count_;
  bool lidar_;
  bool lidar_imu_;
  std::shared_ptr<orvex_web::GnssRecordingWindow> window_;
  std::unique_ptr<Recorder> recorder_;
  // Guards the queue, its byte count, the drop and received counts, the stop request with its
  // final values, and error_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  // Sum of the costs in queue_, at most queue_limit_; the job being written is no longer included.
  uint64_t queued_bytes_ = 0;
  uint64_t queue_limit_;
  std::array<uint64_t, 4> dropped_{};
  uint64_t dropped_frame_sets_ = 0;
  std::array<uint64_t, 4> latest_received_{};
  std::atomic<uint64_t> bytes_written_{0};
  bool stop_requested_ = false;
  bool ok_ = false;
  std::string final_message_;
  Counts final_counts_;
  bool lidar_required_ = false;
  std::string error_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::function<void()> hook_;
  std::thread thread_;
};

}  // namespace orvex::capture_worker
