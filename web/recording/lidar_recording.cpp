/*
 * Checks each incoming frame in submit() and passes it through a bounded queue to a worker thread,
 * which appends the payload to one file and a JSON line locating it to another. Once stopped and
 * drained, the worker reads both files back and parses the payloads again. mutex_ guards the
 * queue, the counters and the first error; the file offset belongs to the worker alone.
 * requestStop() has to precede join(), or the join waits on a worker that is still waiting for
 * frames.
 */
#include "recording/lidar_recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "recording/storage_space.hpp"
#include "server/http_error.hpp"

namespace orvexk7m {

namespace {

using orvex_web::web::HttpError;
using json = nlohmann::json;

constexpr uint16_t kPoints = 146, kImu = 148;

int createFile(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "file operation failed");
  return fd;
}

void writeAll(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Write failed");
    done += static_cast<size_t>(n);
  }
}

uint16_t typeOf(const orvex::Frame &f) { return static_cast<uint16_t>(f.type); }

}  // namespace

// Parses the payload again for its times and sequence number. A frame that is not a point batch is
// parsed as an IMU sample, which holds because submit() lets only those two types into the queue.
std::string LidarRecording::indexLine(const orvex::Frame &frame, uint64_t offset) {
  // nlohmann's object keeps its members sorted by name, as the format asks.
  json j;
  j["offset"] = offset;
  j["bytes"] = frame.payload.size();
  j["type"] = typeOf(frame);
  j["payload_crc32"] = orvex::capture::rawCrc32(frame.payload.data(), frame.payload.size());
  if (typeOf(frame) == kPoints) {
    const orvex::LidarPointBatch b = orvex::parseLidarPointBatch(frame);
    j["timestamp_us"] = b.timestamp;
    j["timestamp_raw"] = b.header_time;
    j["timestamp_synced"] = b.time_synchronized;
    j["batch_id"] = b.batch_sequence;
    j["points"] = b.points.size();
  } else {
    const orvex::LidarImuSample s = orvex::parseLidarImuSample(frame);
    j["timestamp_us"] = s.time_b;
    j["timestamp_raw"] = s.time_a;
    j["timestamp_synced"] = s.time_synchronized;
    j["sample_id"] = s.value_b;
  }
  return j.dump();
}

// The model is checked before a file is created, so a refused model leaves nothing on disk. The
// thread starts last, when both descriptors are open.
LidarRecording::LidarRecording(const std::filesystem::path &directory, uint64_t reserve, int model)
    : directory_(directory), reserve_(reserve), model_(model) {
  if (model < 1 || model > 3) throw HttpError("Invalid LiDAR recording model", 400);
  bin_ = createFile(directory / "lidar-events.bin");
  try {
    index_ = createFile(directory / "lidar-events.jsonl");
  } catch (...) {
    ::close(bin_);
    throw;
  }
  thread_ = std::thread([this] { run(); });
}

LidarRecording::~LidarRecording() {
  requestStop("");
  join();
  ::close(bin_);
  ::close(index_);
}

// The caller must hold mutex_. The first error stays and later ones are dropped, while intake ends
// for good, as stop_ is never reset.
void LidarRecording::failLocked(const std::string &error) {
  if (error_.empty()) error_ = error;
  stop_ = true;
  wakeup_.notify_all();
}

void LidarRecording::requestStop(const std::string &error) {
  std::lock_guard lock(mutex_);
  if (!error.empty() && error_.empty()) error_ = error;
  stop_ = true;
  wakeup_.notify_all();
}

void LidarRecording::join() {
  if (thread_.joinable()) thread_.join();
}

void LidarRecording::submit(const orvex::Frame &frame) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  try {
    if (typeOf(frame) == kPoints) {
      const orvex::LidarPointBatch b = orvex::parseLidarPointBatch(frame);
      if (b.model != model_) return failLocked("LiDAR model changed");
      // The first batch may carry any number. After that the sum is 32-bit, so 0 is what follows
      // 4294967295.
      if (batches_ > 0 && b.batch_sequence != lastBatch_ + 1) {
        ++gaps_;
        return failLocked("LiDAR batch sequence gap");
      }
      lastBatch_ = b.batch_sequence;
      points_ += b.points.size();
      ++batches_;
      if (!b.time_synchronized) ++unsynced_;
    } else if (typeOf(frame) == kImu) {
      const orvex::LidarImuSample s = orvex::parseLidarImuSample(frame);
      if (s.model != model_) return failLocked("LiDAR IMU model changed");
      if (imuSamples_ > 0 && s.value_b != lastImu_ + 1) {
        ++gaps_;
        return failLocked("LiDAR IMU sequence gap");
      }
      lastImu_ = s.value_b;
      ++imuSamples_;
      if (!s.time_synchronized) ++unsynced_;
    } else {
      return failLocked("Invalid LiDAR event");
    }
    // A total of exactly 16777216 bytes still fits: eight payloads of 2097152 fill the queue and a
    // ninth is refused. Batches, points and samples were counted above, so a frame dropped here is
    // in those figures but not in enqueued_.
    if (queue_.size() >= kMaxFrames || frame.payload.size() > kMaxPayload ||
        queuedBytes_ + frame.payload.size() > kMaxQueued) {
      ++dropped_;
      return failLocked("LiDAR recording queue overflow; segment incomplete");
    }
    queue_.push_back(frame);
    queuedBytes_ += frame.payload.size();
    ++enqueued_;
    wakeup_.notify_all();
  } catch (const std::exception &e) {
    failLocked(e.what());
  }
}

json LidarRecording::status() {
  std::lock_guard lock(mutex_);
  json j;
  j["lidar_recorded"] = true;
  j["lidar_model"] = model_;
  j["lidar_storage"] = kStorage;
  j["lidar_batches"] = batches_;
  j["lidar_points"] = points_;
  j["lidar_imu_samples"] = imuSamples_;
  j["lidar_bytes"] = bytes_;
  j["lidar_events"] = written_;
  j["lidar_unsynced_events"] = unsynced_;
  j["lidar_gap_events"] = gaps_;
  j["lidar_dropped_events"] = dropped_;
  j["lidar_error"] = error_;
  // done_ only says that the worker has ended, with or without an error, so the other conditions
  // carry the verdict.
  j["lidar_complete"] = done_ && error_.empty() && batches_ > 0 && written_ == enqueued_;
  return j;
}

void LidarRecording::run() {
  uint64_t offset = 0;
  try {
    for (;;) {
      orvex::Frame frame;
      {
        std::unique_lock lock(mutex_);
        wakeup_.wait(lock, [this] { return !queue_.empty() || stop_; });
        if (queue_.empty()) break;
        frame = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= frame.payload.size();
      }
      uint64_t free = 0;
      // The 128-bit sum cannot wrap however large reserve_ is. A 1000 byte payload with a reserve
      // of 1000000 needs more than 1066536 bytes free.
      if (!storageFreeBytes(bin_, free) ||
          !(static_cast<unsigned __int128>(frame.payload.size()) + reserve_ + 65536 < free))
        throw HttpError("LiDAR recording storage reserve reached", 507);
      // Built before the writes, so a frame that fails to parse leaves both files untouched. The
      // payload goes out before its index line, so the index never names bytes that were not
      // written.
      const std::string line = indexLine(frame, offset) + "\n";
      writeAll(bin_, frame.payload.data(), frame.payload.size());
      writeAll(index_, line.data(), line.size());
      std::lock_guard lock(mutex_);
      bytes_ += frame.payload.size() + line.size();
      ++written_;
      // Payloads of 100 and 250 bytes get the offsets 0 and 100, and the next one 350; verify()
      // adds up the same sums.
      offset += frame.payload.size();
    }
    verify();
  } catch (const std::exception &e) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = e.what();
    stop_ = true;
    done_ = true;
    wakeup_.notify_all();
  }
}

void LidarRecording::verify() {
  if (::fsync(bin_) != 0 || ::fsync(index_) != 0) throw HttpError("LiDAR flush failed", 503);
  const auto readWhole = [](const std::filesystem::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw HttpError("LiDAR disk verification failed", 503);
    std::string out;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        throw HttpError("LiDAR disk verification failed", 503);
      }
      if (n == 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  };
  // The index is small; the payloads are read one record at a time.
  const std::string index = readWhole(directory_ / "lidar-events.jsonl");
  const int bin = ::open((directory_ / "lidar-events.bin").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (bin < 0) throw HttpError("LiDAR disk verification failed", 503);
  // Closes the descriptor on each way out, including the throws in the loop below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{bin};
  uint64_t verified = 0, expectedOffset = 0;
  size_t pos = 0;
  while (pos < index.size()) {
    const size_t nl = index.find('\n', pos);
    // Index lines end in a line feed, so a last line without one was cut short.
    if (nl == std::string::npos) throw HttpError("LiDAR disk verification failed", 503);
    const json j = json::parse(index.substr(pos, nl - pos));
    pos = nl + 1;
    const uint64_t bytes = j.at("bytes").get<uint64_t>();
    const uint64_t offset = j.at("offset").get<uint64_t>();
    const uint64_t type = j.at("type").get<uint64_t>();
    // The length is bounded before the buffer is sized from it, and the records must join without
    // a hole or overlap.
    if (offset != expectedOffset || bytes < 1 || bytes > kMaxPayload) throw HttpError("Invalid LiDAR index", 503);
    orvex::Frame frame;
    frame.payload.resize(bytes);
    size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(bin, frame.payload.data() + got, bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // The default for a missing checksum is one above the largest 32-bit value, so it can never
    // match.
    if (got != bytes || orvex::capture::rawCrc32(frame.payload.data(), bytes) !=
                            j.value("payload_crc32", uint64_t{0x100000000ull}))
      throw std::runtime_error("LiDAR disk CRC mismatch");
    if (type == kPoints) {
      frame.type = orvex::FrameType::LIDAR_POINTS;
      (void)orvex::parseLidarPointBatch(frame);
    } else if (type == kImu) {
      frame.type = orvex::FrameType::LIDAR_IMU_SAMPLE;
      (void)orvex::parseLidarImuSample(frame);
    } else {
      throw HttpError("Invalid LiDAR event", 503);
    }
    expectedOffset += bytes;
    ++verified;
  }
  // One more byte after the last indexed record means that the two files disagree.
  char extra = 0;
  ssize_t n;
  do n = ::read(bin, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n != 0) throw HttpError("LiDAR disk verification failed", 503);
  std::lock_guard lock(mutex_);
  // The counters are final here, since the worker gets this far only with stop_ set and the queue
  // empty. Model 3 is the one that may finish without IMU samples.
  if (batches_ == 0 || verified != enqueued_ || verified != written_) failLocked("LiDAR recording missing selected data");
  if (model_ != 3 && imuSamples_ == 0) failLocked("Selected LiDAR IMU supplied no samples");
  done_ = true;
}

}  // namespace orvexk7m
