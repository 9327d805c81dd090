// Free space as the recording tests say, through the one seam every reserve
// check of the recorder uses (restored to the real statvfs on destruction).
#pragma once

#include <sys/statvfs.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "recording/storage_space.hpp"

namespace orvex::test::native {

// `hold` stalls every reader of the free space (the writer thread checks it
// before each item), as a stalled card would.
class Space {
 public:
  explicit Space(uint64_t bytes) : bytes_(bytes) {
    orvexk7m::setStorageStatvfs([this](int, struct statvfs *st) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return !held_; });
      *st = {};
      st->f_frsize = 1;
      st->f_bavail = bytes_;
      return 0;
    });
  }
  ~Space() { orvexk7m::setStorageStatvfs({}); }
  Space(const Space &) = delete;
  Space &operator=(const Space &) = delete;

  void set(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t bytes_;
  bool held_ = false;
};

}  // namespace orvex::test::native
