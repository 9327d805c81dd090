// The LiDAR sub-recorder of a native recording: point batches and Livox IMU
// samples, checked for model and sequence as they arrive, queued (bounded),
// written byte for byte to lidar-events.bin with a JSON index line each in
// lidar-events.jsonl, and read back against their CRC-32 at the end.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "recording/recording.hpp"

namespace orvexk7m {

class LidarRecording : public AuxiliaryRecorder {
 public:
  static constexpr size_t kMaxFrames = 1024;
  static constexpr uint64_t kMaxPayload = 2097152;
  static constexpr uint64_t kMaxQueued = 16777216;
  static constexpr const char *kStorage = "sdk-payload-jsonl-crc-v1";

  LidarRecording(const std::filesystem::path &directory, uint64_t reserve, int model);
  ~LidarRecording() override;

  void submit(const orvex::Frame &frame);
  nlohmann::json status() override;
  void requestStop(const std::string &error) override;
  void join() override;
  void submitFrame(const orvex::Frame &frame) override { submit(frame); }

  // The index line of one payload at `offset` (without its line feed).
  static std::string indexLine(const orvex::Frame &frame, uint64_t offset);

 private:
  void run();
  void verify();
  void failLocked(const std::string &error);

  std::filesystem::path directory_;
  uint64_t reserve_;
  int model_;
  int bin_ = -1, index_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<orvex::Frame> queue_;
  uint64_t queuedBytes_ = 0, bytes_ = 0, enqueued_ = 0, written_ = 0, points_ = 0, batches_ = 0,
           imuSamples_ = 0, gaps_ = 0, dropped_ = 0, unsynced_ = 0;
  uint32_t lastBatch_ = 0, lastImu_ = 0;
  bool stop_ = false, done_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace orvexk7m
