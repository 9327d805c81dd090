/*
 * Answers how much space a file system has left through one replaceable function, falling back to
 * fstatvfs when none is set.
 */
#include "recording/storage_space.hpp"

#include <limits>
#include <mutex>

namespace orvexk7m {

namespace {
std::mutex sourceMutex;
std::function<int(int, struct statvfs *)> &source() {
  static std::function<int(int, struct statvfs *)> fn;
  return fn;
}
}  // namespace

int storageStatvfs(int fd, struct statvfs *out) {
  std::function<int(int, struct statvfs *)> fn;
  {
    // Copied under the lock but called outside it, so a replacement during the call cannot destroy
    // the running function.
    std::lock_guard lock(sourceMutex);
    fn = source();
  }
  return fn ? fn(fd, out) : ::fstatvfs(fd, out);
}

bool storageFreeBytes(int fd, uint64_t &out) {
  struct statvfs st {};
  if (storageStatvfs(fd, &st) != 0 || st.f_frsize == 0 ||
      st.f_bavail > std::numeric_limits<uint64_t>::max() / st.f_frsize)
    return false;
  out = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

void setStorageStatvfs(std::function<int(int, struct statvfs *)> fn) {
  std::lock_guard lock(sourceMutex);
  source() = std::move(fn);
}

}  // namespace orvexk7m
