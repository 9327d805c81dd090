// The preview producer of the capture paths: a camera record with a JPEG per
// camera, a JSON window of recent IMU samples and a JSON sampled LiDAR cloud.
//
// Callback mode (the web server's native capture): each finished payload is
// handed to the callback at once, on the caller's thread.
// Socket mode (the capture worker): payloads go to six newest-only slots (0..3
// cameras, 4 IMU, 5 LiDAR) that a sender thread writes, round robin, as
// "OVP1" packets on the preview stream socket: a 12-byte little-endian header
// {magic "OVP1", u32 slot, u32 payload length} and the payload. Sends never
// block the capture: non-blocking, no SIGPIPE, 500 ms per packet; the first
// failed or late packet ends the channel for good (the capture goes on).
//
// Every method does nothing when the object has no sink or has stopped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/events.hpp"

class Preview {
 public:
  using Callback = std::function<void(unsigned slot, const std::string &payload)>;

  static constexpr size_t kSlots = 6;
  static constexpr unsigned kImuSlot = 4;
  static constexpr unsigned kLidarSlot = 5;
  static constexpr size_t kMaxCloudPoints = 4096;
  static constexpr size_t kMaxImageBytes = 4194304;
  static constexpr uint32_t kLcgSeed = 0x91f33a27u;

  // Callback mode.
  explicit Preview(Callback callback);
  // Socket mode: `fd` (taken over and closed by the destructor), or with
  // fd < 0 the descriptor named by ORVEX_WEB_PREVIEW_FD (a complete decimal
  // number in 3..1048576). A descriptor that is not a SOCK_STREAM socket
  // leaves the object without a sink.
  explicit Preview(int fd);
  ~Preview();
  Preview(const Preview &) = delete;
  Preview &operator=(const Preview &) = delete;

  // True while a sink (callback or socket) is set and the channel is up.
  bool active() const;

  // Offers the set's four images as camera previews, at most one round every
  // 200 ms; an image outside 4..4,194,304 bytes is skipped.
  void camera(const orvex::roziraz::FrameSet &set);
  // Adds a point batch to the LiDAR cloud (reservoir of 4,096 points).
  // std::overflow_error "LiDAR preview time overflow", "LiDAR point time
  // underflow", "LiDAR point time overflow"; std::invalid_argument "XT32
  // requires explicit point times".
  void lidar(const orvex::LidarPointBatch &batch);
  // Turns the IMU list (after > 100 ms) and the LiDAR cloud (after > 200 ms)
  // into payloads when due.
  void flush();
  // The sender thread's body (socket mode).
  void run();

  // Appended to by the capture loop (which keeps it at 32 samples at most);
  // emptied by each IMU payload.
  std::vector<orvex::ImuSample> imu;

 private:
  using Clock = std::chrono::steady_clock;
  void handOver(unsigned slot, std::string payload);
  bool sendPacket(const std::string &header, const std::string &payload);
  std::string imuJson() const;
  std::string lidarJson() const;
  void shutdownChannel();

  int fd_ = -1;
  Callback callback_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::array<std::string, kSlots> slots_{};
  std::array<bool, kSlots> pending_{};
  unsigned next_ = 0;
  std::thread sender_;
  Clock::time_point nextCamera_{};
  Clock::time_point lastImu_{};
  Clock::time_point lastLidar_{};
  // The LiDAR cloud since the last LiDAR payload.
  std::vector<orvex::LidarPoint> points_;
  uint64_t sourcePoints_ = 0;
  uint64_t firstUs_ = 0;
  uint64_t lastUs_ = 0;
  bool cloudTimed_ = false;  // first and last time set
  bool synced_ = true;
  uint32_t lcg_ = kLcgSeed;
};
