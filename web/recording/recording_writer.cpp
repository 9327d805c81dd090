// The recording's queue and writer thread: enrolment and delivery with their
// checks and drop policies, the one writer of streams and indexes, the
// finalization and the failure path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "capture_control/thumbnails.hpp"
#include "recording/auxiliary.hpp"
#include "recording/recording.hpp"
#include "recording/storage_space.hpp"
#include "recording/verify.hpp"
#include "server/helpers.hpp"

namespace orvexk7m {

namespace {

using nlohmann::json;
using orvex_web::web::HttpError;

// The count of received frames per camera stops here, so frame numbering within one recording
// passes the 32-bit wrap at most once.
constexpr uint64_t kU32Max = 4294967295ull;
constexpr uint64_t kSourcePeriodCycles = 16666667;
// The largest span that can be multiplied by 25 in 64 bits: 737869762948382064 x 25 =
// 18446744073709551600, and one microsecond more would overflow.
constexpr uint64_t kMaxSourceSpanUs = 737869762948382064ull;
// One cycle less than a microsecond, so rounding a trigger to whole microseconds passes. For n = 1
// the grid is 16666667 cycles: 666666 us gives 16666650, off by 17 and accepted, while 666665 us
// gives 16666625, off by 42 and refused.
constexpr uint64_t kCadenceToleranceCycles = 24;

// Uses the monotonic clock, which wall-clock changes do not move, so the window end stays
// comparable with other monotonic times.
uint64_t monotonicUs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The caller must have four readable bytes there.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Dropping an undelivered enrolment counts as a failed delivery, which takes it off pending_ and
// stops the recording with an error. Otherwise the writer would sit out its grace period at the
// stop. Exceptions are swallowed because a destructor must not throw.
Recording::Enrolment::~Enrolment() {
  if (!recording_) return;
  try {
    recording_->deliver(nullptr, {}, "Recording frame enrolled but never delivered", std::nullopt);
  } catch (...) {
  }
}

void Recording::Enrolment::deliver(std::shared_ptr<const orvex::capture::ProfileImage> image,
                                   const orvex::capture::Raw12Image &metadata, const std::string &error,
                                   std::optional<uint32_t> originalCrc) {
  if (!recording_) throw std::logic_error("Unenrolled recording frame");
  // The pointer is cleared before the call, so the destructor cannot deliver a second time even
  // when deliver throws.
  Recording *r = std::exchange(recording_, nullptr);
  r->deliver(std::move(image), metadata, error, originalCrc);
}

// The caller must hold mutex_. Each success raises pending_ by one and is owed exactly one deliver
// call; after a stop nothing more is enrolled here, so the writer can wait for the count to reach
// zero.
bool Recording::enrolLocked() {
  if (stop_ || finished_) return false;
  pending_ += 1;
  return true;
}

std::optional<Recording::Enrolment> Recording::enrol() {
  std::lock_guard lock(mutex_);
  if (!enrolLocked()) return std::nullopt;
  return Enrolment(this);
}

// Keeps the first error and ignores later texts. An empty text is replaced because a non-empty
// error_ is what marks the recording as failed. The caller must hold mutex_.
void Recording::errorLocked(const std::string &error) {
  if (error_.empty()) error_ = error.empty() ? "Recording failed" : error;
  stop_ = true;
  wakeup_.notify_all();
}

// Evicts the head of a non-empty queue without losing count of the gap. The evicted item's own gap
// plus one moves to the next queued item of the same camera, or to pendingDrops_ when there is
// none. Evicting an item with droppedBefore 2 adds 3 to its successor.
void Recording::dropOldestLocked() {
  Item item = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= item.image->bytes.size();
  const unsigned c = item.meta.camera;
  dropped_[c] += 1;
  const uint64_t carried = item.droppedBefore + 1;
  for (auto &later : queue_) {
    if (later.meta.camera == c) {
      later.droppedBefore += carried;
      return;
    }
  }
  pendingDrops_[c] += carried;
}

void Recording::deliver(std::shared_ptr<const orvex::capture::ProfileImage> image,
                        const orvex::capture::Raw12Image &metadata, const std::string &error,
                        std::optional<uint32_t> originalCrc) {
  std::unique_lock lock(mutex_);
  if (pending_ == 0) {
    // A frame finalization gave up on arrives late: it is dropped unseen.
    if (abandoned_ > 0) {
      abandoned_ -= 1;
      return;
    }
    throw std::logic_error("Unenrolled recording frame");
  }
  // The enrolment is settled before any check, so a refused or ignored frame cannot keep the
  // writer waiting.
  pending_ -= 1;
  wakeup_.notify_all();
  if (!error.empty()) {
    errorLocked(error);
    return;
  }
  if (finished_ || !error_.empty()) return;
  const unsigned c = metadata.camera;
  if (encodedOnly_ && !originalCrc) return errorLocked("Original CRC receipt missing");
  if (!image || c >= 4 || c != image->camera) return errorLocked("Invalid recording camera");
  if (image->kind != (rawCameraOf(c) ? 4 : 2)) return errorLocked("Image format does not match product camera layout");
  // Frame numbers must rise by one per camera, before sampling is applied. The cast lets
  // 4294967295 be followed by 0.
  if (received_[c] >= kU32Max ||
      (received_[c] > 0 && metadata.frame_id != static_cast<uint32_t>(lastReceived_[c] + 1)))
    return errorLocked("Recording source frame gap");
  const uint64_t n = received_[c];
  if (source_) {
    const uint64_t t = metadata.timestamp_us;
    if (t == 0 || metadata.timing_mode != 4) return errorLocked("Missing source trigger time");
    if (firstTrigger_ == 0) firstTrigger_ = t;
    // All cameras must start on the same trigger; whichever delivers first sets firstTrigger_ for
    // the rest.
    if (n == 0 && t != firstTrigger_) return errorLocked("Recording first trigger differs between cameras");
    if (n > 0 && (t <= lastTrigger_[c] || t < firstTrigger_ || t - firstTrigger_ > kMaxSourceSpanUs))
      return errorLocked("Recording trigger time regressed/overflowed");
    // The source triggers every 16,666,667 cycles of its 25 MHz clock; the
    // trigger time is in microseconds (25 cycles each). Whole cycles only.
    const uint64_t grid = n * kSourcePeriodCycles, cycles = (t - firstTrigger_) * 25;
    if ((grid > cycles ? grid - cycles : cycles - grid) > kCadenceToleranceCycles)
      return errorLocked("Recording source is not true 1.5FPS");
    lastTrigger_[c] = t;
  }
  if (n == 0) firstReceived_[c] = metadata.frame_id;
  lastReceived_[c] = metadata.frame_id;
  received_[c] += 1;
  // Sampling goes by the position in the recording, not by the frame number: with stride 2 the
  // positions 0, 2, 4 are kept. Skipped frames count as received but not as dropped.
  if (n % stride_ != 0) {
    wakeup_.notify_all();
    return;
  }
  // The size is taken now because image is moved into the item further down.
  const uint64_t k = image->bytes.size();
  const auto fits = [&] { return queue_.size() < kQueueItems && queuedBytes_ + k <= kQueueBytes; };
  const auto dropIncoming = [&] {
    dropped_[c] += 1;
    pendingDrops_[c] += 1;
    wakeup_.notify_all();
  };
  // A full queue has three outcomes: a strict recording fails, kind 2 evicts the oldest items to
  // admit the new one, and other kinds drop the new one.
  if (strict_) {
    if (k > kQueueBytes || !fits()) return errorLocked("Recording queue full; capture must stop, no frames evicted");
  } else if (kind_ == 2) {
    // An image larger than the whole byte budget must not evict anything, as even an empty queue
    // could not hold it.
    if (k <= kQueueBytes)
      while (!queue_.empty() && !fits()) dropOldestLocked();
    if (k > kQueueBytes || !fits()) return dropIncoming();
  } else if (k > kQueueBytes || !fits()) {
    return dropIncoming();
  }
  try {
    Item item;
    item.image = std::move(image);
    item.meta.frame_id = metadata.frame_id;
    item.meta.camera = metadata.camera;
    item.meta.timing_mode = metadata.timing_mode;
    item.meta.timestamp_us = metadata.timestamp_us;
    // The item carries the drops that came before it. pendingDrops_ is cleared only after
    // push_back has succeeded, so a failed allocation does not lose the count.
    item.droppedBefore = pendingDrops_[c];
    item.originalCrc = originalCrc;
    queue_.push_back(std::move(item));
  } catch (const std::bad_alloc &) {
    return errorLocked("Cannot allocate recording queue");
  }
  queuedBytes_ += k;
  pendingDrops_[c] = 0;
  wakeup_.notify_all();
}

// Only asks for the stop and does not wait; waitFinished does that. Frames already queued or
// enrolled are still accepted and written, and an error given here is kept only if none came
// before.
void Recording::finish(const std::string &error) {
  std::lock_guard lock(mutex_);
  stop_ = true;
  if (!error.empty() && error_.empty()) error_ = error;
  if (imu_) imu_->requestStop(error);
  if (lidar_) lidar_->requestStop("");
  if (gnss_) gnss_->stampWindowEnd(monotonicUs());
  wakeup_.notify_all();
}

// Reports one error in a fixed order: the recording's own if it is strict, then IMU, LiDAR and
// GNSS.
std::string Recording::auxiliaryError() const {
  std::lock_guard lock(mutex_);
  if (strict_ && !error_.empty()) return error_;
  if (imu_) {
    const auto e = imu_->status().value("imu_error", std::string());
    if (!e.empty()) return e;
  }
  if (lidar_) {
    const auto e = lidar_->status().value("lidar_error", std::string());
    if (!e.empty()) return e;
  }
  if (gnss_) return gnss_->error();
  return {};
}

// An empty queue does not mean that all frames are on disk: the writer takes an item out before it
// writes it. Returns false on timeout.
bool Recording::waitQueueEmpty(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return wakeup_.wait_for(lock, timeout, [this] { return queue_.empty(); });
}

bool Recording::waitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return wakeup_.wait_for(lock, timeout, [this] { return finished_; });
}

// Runs on the writer thread with an item already off the queue. It checks space, size and
// sequence, then writes the stream bytes, then the index line, and raises the counters last, so
// they count only records whose writes both succeeded. Any throw ends in failurePath.
void Recording::writeItem(Item &item) {
  const auto &bytes = item.image->bytes;
  const uint64_t size = bytes.size();
  const unsigned c = item.meta.camera;
  uint64_t free = 0;
  if (!storageFreeBytes(dir_.fd, free)) throw HttpError("Cannot read available storage", 503);
  if (!(free > size + kWriteMargin + reserve_)) throw HttpError("Storage reserve reached", 507);
  uint64_t offset;
  {
    std::lock_guard lock(mutex_);
    // Compared by subtraction, so that adding the size to bytes_ cannot overflow.
    if (!(bytes_ <= sizeLimit_ && sizeLimit_ - bytes_ >= size)) throw HttpError("Recording size limit reached", 507);
    // Each dropped frame accounts for one stride of frame numbers. With stride 2, last written
    // frame 100 and 3 drops, the next must be 100 + 6 + 2 = 108. The first item counts from the
    // first received frame and has no extra stride.
    const uint64_t gap = stride_ * item.droppedBefore;
    const uint32_t expected = frames_[c] == 0 ? static_cast<uint32_t>(firstReceived_[c] + gap)
                                              : static_cast<uint32_t>(lastWritten_[c] + gap + stride_);
    if (item.meta.frame_id != expected) throw HttpError("Recording source frame gap", 503);
    offset = offsets_[c];
  }
  // The checksum is taken again just before the write and compared with the one from delivery,
  // which reveals bytes changed while queued.
  if (encodedOnly_ &&
      (!item.originalCrc || *item.originalCrc != orvex::thumbnail::crc32(bytes.data(), bytes.size())))
    throw HttpError("Original RAW changed before persistence", 503);
  if (direct_) {
    direct_->append(c, bytes.data(), size);
  } else {
    const uint8_t *p = bytes.data();
    size_t left = bytes.size();
    // write may take only part of the buffer, so the loop goes on from where it stopped and
    // retries after a signal.
    while (left > 0) {
      const ssize_t n = ::write(streams_[c].fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("Recording write failed");
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  const bool raw = rawCameraOf(c);
  // Raw items carry both checksums in their own bytes, at offsets 48 and 20. For the others the
  // encoded checksum is computed over the whole item and the raw one read at offset 46.
  // verifyFiles repeats the same choice.
  json line = {{"bytes", size},
               {"dropped_before", item.droppedBefore},
               {"encoded_crc32", raw ? le32(bytes.data() + 48) : orvex::thumbnail::crc32(bytes.data(), bytes.size())},
               {"frame_id", item.meta.frame_id},
               {"offset", offset},
               {"raw_crc32", raw ? le32(bytes.data() + 20) : le32(bytes.data() + 46)},
               {"timestamp_us", item.meta.timestamp_us},
               {"timing_mode", item.meta.timing_mode}};
  if (encodedOnly_) line["original_crc32"] = *item.originalCrc;
  // verifyFiles refuses a gap without exactly this reason.
  if (item.droppedBefore) line["drop_reason"] = "disk_queue_full";
  orvex_web::web::writeAll(indexes_[c].fd, line.dump() + "\n");
  // The lock is taken again only for the counters; holding it during disk writes would block the
  // threads that deliver frames.
  std::lock_guard lock(mutex_);
  lastWritten_[c] = item.meta.frame_id;
  frames_[c] += 1;
  offsets_[c] += size;
  bytes_ += size;
  if (direct_) directCounters_ = direct_->counters();
}

void Recording::run() {
  try {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return !queue_.empty() || (stop_ && pending_ == 0); };
        // Wakes on a stop even while frames are pending, so that the grace period below can start.
        wakeup_.wait(lock, [&] { return ready() || stop_; });
        if (queue_.empty() && stop_ && pending_ != 0) {
          // A stop waits for the frames still being produced, but a frame
          // whose producer never delivers it must not hold the dataset open.
          if (!wakeup_.wait_for(lock, grace_, ready)) {
            // The missing frames move to abandoned_, which lets a late deliver return quietly
            // instead of throwing.
            abandoned_ += pending_;
            pending_ = 0;
            errorLocked("Recording frame enrolled but never delivered");
          }
          continue;
        }
        // Empty here means stopped with nothing pending. After a delivery error the items still
        // queued are written first, and only then does finalize run.
        if (queue_.empty()) break;
        item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.image->bytes.size();
        wakeup_.notify_all();
      }
      writeItem(item);
    }
    finalize();
  } catch (const std::exception &e) {
    failurePath(e.what());
  } catch (...) {
    failurePath("Recording writer failed");
  }
}

// The order matters: data is flushed before it is verified, the sub-recorders are joined before
// their status is read, and the manifest is published before finished_ is set, so a waiter that
// sees the end finds it in place. Any throw goes to failurePath.
void Recording::finalize() {
  if (direct_) {
    direct_->finish();
    std::lock_guard lock(mutex_);
    directCounters_ = direct_->counters();
  }
  for (unsigned c = 0; c < 4; ++c) {
    if (::fsync(streams_[c].fd) != 0 || ::fsync(indexes_[c].fd) != 0) throw HttpError("Recording flush failed", 503);
  }
  json status;
  {
    std::lock_guard lock(mutex_);
    for (unsigned c = 0; c < 4; ++c)
      if (received_[c] == 0) errorLocked("A camera supplied no recording frame");
    status = snapshotLocked();
  }
  // Files are checked only when no error is known. Encoded-only recordings are checked without a
  // full decode.
  if (status.value("error", std::string()).empty()) (void)verifyFiles(path_, status, !encodedOnly_);
  for (auto *sub : {imu_.get(), lidar_.get()}) {
    if (!sub) continue;
    sub->requestStop("");
    sub->join();
    const json s = sub->status();
    const bool isImu = sub == imu_.get();
    if (!s.value(isImu ? "imu_complete" : "lidar_complete", false)) {
      const auto e = s.value(isImu ? "imu_error" : "lidar_error", std::string());
      std::lock_guard lock(mutex_);
      if (!e.empty() && error_.empty()) errorLocked(e);
    }
  }
  if (gnss_) {
    gnss_->finish();
    const auto g = gnss_->counters();
    // A single gap or query error makes the GNSS part incomplete and fails the recording.
    if (g.observationGaps || g.rawGaps || g.observationQueryErrors || g.rawQueryErrors) {
      std::lock_guard lock(mutex_);
      errorLocked("GNSS recording incomplete; see GNSS status logs");
    }
  }
  {
    std::unique_lock lock(mutex_);
    // A new snapshot is needed because the sub-recorders may have set an error since the first.
    // The lock is released while the digest is computed.
    status = snapshotLocked();
    if (recordImu_ && error_.empty()) {
      lock.unlock();
      const std::string digest = auxiliaryIntegrity(path_, status).dump();
      lock.lock();
      auxiliaryDigest_ = digest;
    }
  }
  publishInfo(true);
  std::lock_guard lock(mutex_);
  finished_ = true;
  wakeup_.notify_all();
}

void Recording::failurePath(const std::string &what) {
  // Nothing may leave this thread: every step is guarded and the recording
  // always ends finished, with its first error.
  bool released = true;
  if (direct_) {
    try {
      released = direct_->abort();
    } catch (...) {
      released = false;
    }
  }
  {
    std::lock_guard lock(mutex_);
    errorLocked(what);
    // Frames not yet written are discarded. Later deliveries only settle their enrolment, because
    // error_ is now set.
    queue_.clear();
    queuedBytes_ = 0;
    if (!released) error_ += "; direct context ownership unresolved, process quarantined";
  }
  try {
    if (imu_) {
      imu_->requestStop(what);
      imu_->join();
    }
    if (lidar_) {
      lidar_->requestStop("");
      lidar_->join();
    }
  } catch (...) {
  }
  // Guarded on its own, so that a throw from the IMU or LiDAR recorder does not keep GNSS from
  // being finished.
  try {
    if (gnss_) gnss_->finish();
  } catch (...) {
  }
  publishFinalSafely();
  std::lock_guard lock(mutex_);
  finished_ = true;
  wakeup_.notify_all();
}

void Recording::publishFinalSafely() {
  try {
    publishInfo(true);
    return;
  } catch (const std::exception &e) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) errorLocked(e.what());
  } catch (...) {
  }
  // The published manifest still says "recording". Try once more under a
  // name of its own (an interrupted attempt may hold dataset.info.final);
  // failing that, take the stale manifest away rather than leave a dataset
  // that claims to be still recording.
  try {
    json status;
    {
      // The snapshot is taken again to include the publishing error recorded above.
      std::lock_guard lock(mutex_);
      status = snapshotLocked();
    }
    const std::string text = infoText(status, true);
    const std::string temp = "dataset.info.final-" + orvex_web::web::randomHex(6);
    Fd file(orvex_web::web::checkedFd(
        ::openat(dir_.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
    orvex_web::web::writeAll(file.fd, text);
    // The contents reach the disk before the rename, and the directory after it, so a crash cannot
    // leave dataset.info pointing at a half-written file.
    if (::fsync(file.fd) == 0 && ::renameat(dir_.fd, temp.c_str(), dir_.fd, "dataset.info") == 0 &&
        ::fsync(dir_.fd) == 0)
      return;
    ::unlinkat(dir_.fd, temp.c_str(), 0);
  } catch (...) {
  }
  ::unlinkat(dir_.fd, "dataset.info", 0);
  ::fsync(dir_.fd);
  std::fprintf(stderr, "orvex-web-server: %s: final dataset.info could not be published; manifest removed\n",
               id_.c_str());
}

// The writer is joined first because it uses the sub-recorders. They are then stopped again, which
// covers a recording whose writer never started.
Recording::~Recording() {
  finish("");
  if (writer_.joinable()) writer_.join();
  if (gnss_) {
    try {
      gnss_->finish();
    } catch (...) {
    }
  }
  gnss_.reset();
  for (auto *sub : {lidar_.get(), imu_.get()}) {
    if (!sub) continue;
    try {
      sub->requestStop("");
      sub->join();
    } catch (...) {
    }
  }
  lidar_.reset();
  imu_.reset();
  if (direct_) direct_->abort();
}

}  // namespace orvexk7m

namespace orvexk7m {

// Takes no lock itself, so the caller must hold mutex_. Samples after the stop are silently
// ignored.
void Recording::submitImuLocked(const orvex::ImuSample &sample) {
  if (!stop_ && imu_) imu_->submitImu(sample);
}

void Recording::submitLidarLocked(const orvex::Frame &frame) {
  if (!stop_ && lidar_) lidar_->submitFrame(frame);
}

}  // namespace orvexk7m
