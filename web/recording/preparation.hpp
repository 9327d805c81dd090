// Start-up and failure evidence of a R7I capture: the RAW12 originals seen
// while a session starts, or held back when the thumbnail pump fails, kept
// durably in a preparation directory beside the datasets under hard limits.
// The writer puts a bounded queue and one thread in front of the store, so
// the capture loop never waits for storage.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "capture_control/camera_items.hpp"

namespace orvexk7m {

class PreparationStore {
 public:
  static constexpr uint64_t kMinReserve = 8ull << 30;
  static constexpr uint64_t kCreateMargin = 512ull << 20;
  static constexpr size_t kMaxItems = 24;
  static constexpr uint64_t kMaxItemBytes = 26214400;
  static constexpr uint64_t kMaxTotalBytes = 2ull << 30;

  // Makes "preparation-<24 hex>" (mode 0700) under `root`, which is created
  // when missing. HttpError 507 "Insufficient space to preserve startup RAW",
  // 503 "Cannot create preparation directory", or std::system_error.
  PreparationStore(const std::filesystem::path &root, uint64_t reserve);
  ~PreparationStore();
  PreparationStore(const PreparationStore &) = delete;
  PreparationStore &operator=(const PreparationStore &) = delete;

  // Writes one original as "<preparation|failure>-cam<c>-transfer<id>.ovg",
  // created exclusively (0600, no link followed), then fsyncs it and the
  // directory. A transfer number already saved is ignored.
  void save(const orvex::capture::ProfileImage &original, bool preparation);

  const std::filesystem::path &directory() const { return path_; }

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  int dir_ = -1;
  std::set<uint32_t> saved_;
  uint64_t savedBytes_ = 0;
  uint64_t reserve_;
};

class PreparationWriter {
 public:
  static constexpr size_t kMaxQueued = 16;
  static constexpr size_t kMaxAccepted = 24;
  static constexpr uint64_t kMaxQueuedBytes = 384ull << 20;

  PreparationWriter(const std::filesystem::path &root, uint64_t reserve);
  // Saves what is queued, then stops.
  ~PreparationWriter();
  PreparationWriter(const PreparationWriter &) = delete;
  PreparationWriter &operator=(const PreparationWriter &) = delete;

  // Queues one original (no copy, no storage touched). Rethrows the saver's
  // first failure; 503 "Missing preparation original"; 507 "Bounded
  // preparation writer full". A transfer number accepted before is ignored.
  void save(std::shared_ptr<const orvex::capture::ProfileImage> original, bool preparation);
  // Rethrows the saver's first failure, if any.
  void check();
  // Saves what is queued, stops the thread and returns its stored failure
  // (empty when none). The destructor then has nothing left to do.
  std::exception_ptr close();

  const std::filesystem::path &directory() const { return store_.directory(); }

 private:
  struct Entry {
    std::shared_ptr<const orvex::capture::ProfileImage> original;
    bool preparation;
  };
  void run();

  PreparationStore store_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Entry> queue_;
  std::set<uint32_t> accepted_;
  uint64_t queuedBytes_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace orvexk7m
