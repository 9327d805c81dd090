// What the browser's live view shows during a capture run: the newest JPEG
// preview with its metadata per camera, a window of recent IMU samples and
// the newest LiDAR cloud. Fed by the capture worker's preview channel (one
// reader thread per run) or in-process by the native capture's preview
// producer; read by the HTTP handlers. Each run has an identifier, and data
// or disconnects of any other run are ignored. Invalid payloads throw
// (HttpError 400 for content, runtime errors for the framing) and store
// nothing; the queries never fail.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvex_web::web {

class PreviewStore {
 public:
  static constexpr size_t kImuWindow = 512;
  static constexpr size_t kImuQuery = 200;

  struct Camera {
    nlohmann::json metadata;  // null when empty
    std::string jpeg;
    double received = 0;
  };

  PreviewStore();
  PreviewStore(const PreviewStore &) = delete;
  PreviewStore &operator=(const PreviewStore &) = delete;

  // Starts a new run and returns its identifier.
  std::string reset();
  // Ends reading of `run`; with `clear` also hides and empties its data.
  void disconnect(const std::string &run, bool clear);
  // Reads preview packets from a connected stream socket (the capture
  // worker's preview channel) until the channel ends or fails, then
  // disconnects the run without clearing.
  void readFd(int fd, const std::string &run);
  // Validates one payload of `slot` (0..3 camera, 4 IMU, 5 LiDAR) and stores
  // it when `run` is current and active.
  void ingest(const std::string &run, unsigned slot, std::string_view payload);

  nlohmann::json summary();
  nlohmann::json imu(uint64_t after, const std::string &run);
  nlohmann::json lidar();
  // The camera's JPEG bytes and metadata (empty when none).
  Camera camera(unsigned index);
  // The camera's JPEG while the run is active and the image is at most
  // `maxAge` seconds old; empty otherwise.
  std::string freshJpeg(unsigned index, double maxAge);

 private:
  double age(double received, double now) const;

  std::mutex mutex_;
  std::string run_;
  bool active_ = false;
  bool connected_ = false;
  std::array<Camera, 4> cameras_;
  std::deque<nlohmann::json> imuSamples_;
  uint64_t imuSequence_ = 0;
  uint64_t lidarSequence_ = 0;
  double imuReceived_ = 0;
  double lidarReceived_ = 0;
  nlohmann::json cloud_;
};

}  // namespace orvex_web::web
