// The IMU sub-recorder of a native recording: checks the Sensor Board IMU
// stream for continuity as it arrives, queues it, writes imu0.tum and
// imu_metadata.csv on its own thread, and at the end reads both files back
// to prove every accepted sample is on disk, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "recording/recording.hpp"

namespace orvexk7m {

class ImuRecording : public AuxiliaryRecorder {
 public:
  static constexpr uint64_t kStorageMargin = 65536;

  ImuRecording(const std::filesystem::path &directory, uint64_t reserve, uint64_t queueLimit);
  ~ImuRecording() override;

  void submit(const orvex::ImuSample &sample);
  nlohmann::json status() override;
  void requestStop(const std::string &error) override;
  void join() override;
  void submitImu(const orvex::ImuSample &sample) override { submit(sample); }

  // One sample's lines, as written.
  static std::string tumLine(const orvex::ImuSample &sample);
  static std::string metadataLine(const orvex::ImuSample &sample);
  // Whether sample id `next` continues `previous` (16-bit ids wrap).
  static bool continues(uint32_t previous, uint32_t next);

 private:
  void run();
  void writeAll(int fd, const std::string &text);
  void verify();
  void recordLocked(const std::string &error);

  std::filesystem::path directory_;
  uint64_t reserve_, queueLimit_;
  int tum_ = -1, meta_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<orvex::ImuSample> queue_;
  uint64_t received_ = 0, written_ = 0, bytes_ = 0, gaps_ = 0, dropped_ = 0;
  uint64_t firstTimestamp_ = 0, lastTimestamp_ = 0;
  uint32_t firstId_ = 0, lastId_ = 0;
  bool stop_ = false, finished_ = false, synchronised_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace orvexk7m
