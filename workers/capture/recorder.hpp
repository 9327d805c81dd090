// The V6N2 dataset writer of the capture worker: one directory of chunk
// containers, text indexes and the dataset.info manifest, written by one
// thread. Every file is created exclusively and never through a symbolic
// link, so a dataset never reuses or replaces a file it did not make.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "counts.hpp"
#include "orvex/client.hpp"
#include "orvex/frame.hpp"

namespace orvex_web {
class GnssRecording;
struct GnssRecordingWindow;
namespace web {
// Writes `prefix.key=value` lines of a JSON object, keys in byte order, an
// object member's members as `prefix.key.member`.
void appendWebManifest(std::ostream &out, const nlohmann::json &object, const std::string &prefix);
}  // namespace web
}  // namespace orvex_web

namespace orvex::capture_worker {

class File {
 public:
  // Creates `name` inside the open directory `directory` (the path is for
  // messages only).
  File(int directory, const std::string &name, const std::filesystem::path &path, size_t buffer_bytes);
  ~File();
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  void write(const void *data, size_t length);
  void write(const std::string &text) { write(text.data(), text.size()); }
  // Hands what the stream buffers to the file (no fsync); throws
  // "recording write failed: <system error text>".
  void flush();
  // Runs before this file's buffer goes out because it is full: an index
  // first pushes out the containers whose bytes its rows name.
  void beforeFlush(std::function<void()> hook) { before_flush_ = std::move(hook); }
  // Drops what the stream still buffers, unwritten (after a failed write,
  // whose bytes would otherwise land at other offsets than counted).
  void discardBuffered() noexcept;
  // Flushes and fsyncs; throws "recording flush/fsync failed".
  void sync();
  // Sync, then close; throws as sync or "recording close failed".
  void syncAndClose();
  // Closes without syncing (the failure path); never throws.
  void abandon() noexcept;
  bool open() const { return stream_ != nullptr; }
  // A write or flush of this stream failed.
  bool failed() const { return stream_ != nullptr && std::ferror(stream_) != 0; }
  uint64_t bytes() const { return bytes_; }
  const std::string &name() const { return name_; }

 private:
  FILE *stream_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::string name_;
  size_t capacity_ = 0;
  // Bytes in the stream's buffer since it last went out. Rows are written
  // whole and the buffer is pushed out before a row that does not fit, so
  // what reaches the file always ends at a row's end.
  size_t pending_ = 0;
  std::function<void()> before_flush_;
  uint64_t bytes_ = 0;
};

class Recorder {
 public:
  static constexpr size_t kIndexBuffer = 65536;
  static constexpr size_t kContainerBuffer = 4194304;
  // Room freed for a failure manifest on a full file system.
  static constexpr uint64_t kFreeRoom = 65536;

  Recorder(const std::filesystem::path &dir, uint64_t chunk_bytes, uint32_t imu_sensor_count, bool lidar,
           bool lidar_imu, const std::string &gnss_socket,
           std::shared_ptr<orvex_web::GnssRecordingWindow> window);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  void camera(const roziraz::FrameSet &set);
  void imu(const roziraz::ImuSample &sample, uint64_t recording_elapsed_us, const std::string &phase);
  void event(const Frame &frame, uint64_t recording_elapsed_us, uint64_t recording_start_us);
  void checkEpoch(uint64_t timestamp_us);
  void chunk();
  void eventChunk();

  void manifest(const Counts &counts, bool complete, const std::string &message);
  void finish(const Counts &counts, bool ok, const std::string &message, bool lidar_required);
  File &file(const std::string &name, size_t buffer_bytes);

  // Flushes and fsyncs every open file ("recording flush/fsync failed").
  void syncAll();
  // Hands every open file's buffered bytes to the file system, containers
  // before the indexes that name their bytes (no fsync): a process killed
  // afterwards leaves what was written so far readable.
  void flushAll();
  // After a failure, before the failure manifest: pushes out what can be
  // written in order; if a write failed, drops what is still buffered and
  // cuts every index back to its last whole row whose bytes are on disk,
  // then counts what the dataset holds from its files.
  void salvage() noexcept;
  // Frees room for the failure manifest on a full file system: cuts the
  // current containers back to the bytes their indexes still name and, when
  // that frees less than kFreeRoom, the camera container's newest kFreeRoom
  // bytes (its newest images and their rows). False when nothing was freed.
  bool freeRoom() noexcept;
  // Bytes handed to the dataset's files so far, GNSS files included.
  uint64_t bytesWritten() const;
  std::string gnssError() const;
  const std::array<uint64_t, 4> &imagesWritten() const { return images_written_; }
  uint64_t writtenFrameSets() const { return written_frame_sets_; }

 private:
  void epochOf(bool unix_time, bool zero);
  void rollIfNeeded(File *&current, uint32_t &counter, std::string &name, const char *prefix, uint64_t incoming);
  void openContainer(File *&current, uint32_t &counter, std::string &name, const char *prefix);
  void flushContainers();
  // flushAll for a checkpoint or the finish: "recording flush/fsync failed".
  void flushInOrder();
  // Cuts the index files back to rows whose bytes are on disk; true when
  // any file was shortened.
  bool trimIndexes();
  void recount();
  uint64_t diskSize(const std::string &name) const;

  std::unique_ptr<orvex_web::GnssRecording> gnss_;
  std::filesystem::path dir_;
  // The dataset directory, opened without following links; closed last.
  struct DirectoryFd {
    int fd = -1;
    ~DirectoryFd();
  } dir_fd_;
  std::vector<std::unique_ptr<File>> files_;
  std::array<File *, 4> cam_{};
  std::array<File *, 2> imu_tum_{};
  File *imu_meta_ = nullptr;
  File *events_ = nullptr;
  File *events_csv_ = nullptr;
  File *camera_ = nullptr;
  File *camera_meta_ = nullptr;
  File *lidar_tum_ = nullptr;
  File *lidar_imu_tum_ = nullptr;
  bool lidar_ = false;
  bool lidar_imu_ = false;
  bool epoch_known_ = false;
  bool unix_epoch_ = false;
  uint64_t lidar_batches_ = 0;
  uint64_t lidar_points_ = 0;
  uint64_t lidar_imu_samples_ = 0;
  uint64_t unsynced_lidar_batches_skipped_ = 0;
  uint64_t unsynced_lidar_imu_samples_skipped_ = 0;
  uint64_t prestart_lidar_batches_skipped_ = 0;
  uint64_t prestart_lidar_imu_samples_skipped_ = 0;
  uint64_t last_lidar_us_ = 0;
  uint64_t last_lidar_imu_us_ = 0;
  // Steps of more than kTimeHoleUs between consecutive recorded IMU samples
  // or LiDAR batches or samples: the sensor's ids can stay consecutive while
  // it paused (a board that stalled and resumed), so ids alone do not show
  // such a hole, and a dataset holding one is not complete.
  static constexpr uint64_t kTimeHoleUs = 1000000;
  uint64_t time_holes_ = 0;
  std::array<uint64_t, 2> last_imu_row_us_{};
  uint32_t camera_counter_ = 0;
  uint32_t events_counter_ = 0;
  std::string camera_name_;
  std::string events_name_;
  uint64_t chunk_bytes_ = 0;
  uint32_t imu_sensor_count_ = 1;
  std::array<uint64_t, 4> images_written_{};
  uint64_t written_frame_sets_ = 0;
  // Per container, the end of the newest bytes an index row still names
  // (found by the last trimIndexes).
  std::map<std::string, uint64_t> named_end_;
};

// Real numbers of the TUM rows: %.12g.
std::string real12(double value);

}  // namespace orvex::capture_worker
