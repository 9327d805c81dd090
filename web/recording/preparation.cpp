/*
 * Stores capture images as durable files in a newly made directory and moves that work off the
 * caller's thread. Images enter through the writer's save(), which checks limits and queues a
 * shared pointer; run() takes them in order and hands them to the store, which writes and syncs
 * one file per image. The first store failure ends the thread, stays in failure_ and comes back
 * through save(), check() and close().
 */
#include "recording/preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "recording/storage_space.hpp"
#include "server/helpers.hpp"

namespace orvexk7m {

namespace {

using orvex_web::web::HttpError;

int openDirectory(int at, const char *path) {
  return orvex_web::web::checkedFd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

PreparationStore::PreparationStore(const std::filesystem::path &root, uint64_t reserve)
    : reserve_(std::max(reserve, kMinReserve)) {
  std::filesystem::create_directories(root);
  const int rootFd = openDirectory(AT_FDCWD, root.c_str());
  // Closes rootFd on every way out, including the throws below; dir_ stays open because save()
  // creates its files relative to it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeRoot{rootFd};
  uint64_t free = 0;
  // With the minimum reserve of 8 GiB and the 512 MiB margin, exactly 8.5 GiB free is still
  // refused.
  if (!storageFreeBytes(rootFd, free) || free <= reserve_ + kCreateMargin)
    throw HttpError("Insufficient space to preserve startup RAW", 507);
  const std::string name = "preparation-" + orvex_web::web::randomHex(12);
  if (::mkdirat(rootFd, name.c_str(), 0700) != 0) throw HttpError("Cannot create preparation directory", 503);
  dir_ = openDirectory(rootFd, name.c_str());
  path_ = root / name;
}

PreparationStore::~PreparationStore() {
  if (dir_ >= 0) ::close(dir_);
}

void PreparationStore::save(const orvex::capture::ProfileImage &original, bool preparation) {
  std::lock_guard lock(mutex_);
  // Tested before the limits, so repeating a saved frame id succeeds even when the store is full.
  if (saved_.count(original.frame_id)) return;
  const uint64_t size = original.bytes.size();
  if (original.camera >= 4 || original.frame_id == 0 || saved_.size() >= kMaxItems || size > kMaxItemBytes ||
      savedBytes_ + size > kMaxTotalBytes)
    throw HttpError("Bounded startup/failure evidence limit reached", 507);
  uint64_t free = 0;
  if (!storageFreeBytes(dir_, free) || free <= size + reserve_) throw HttpError("Storage reserve reached", 507);
  const std::string name = std::string(preparation ? "preparation" : "failure") + "-cam" +
                           std::to_string(original.camera) + "-transfer" + std::to_string(original.frame_id) + ".ovg";
  const int fd = orvex_web::web::checkedFd(
      ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeFile{fd};
  const uint8_t *p = original.bytes.data();
  size_t left = original.bytes.size();
  // write() may take only part of the buffer, so the loop continues from where it stopped and
  // retries when a signal interrupts it.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Recording write failed");
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The file and then its directory entry must be flushed before the id counts as saved.
  if (::fsync(fd) != 0 || ::fsync(dir_) != 0) throw HttpError("Startup RAW flush failed", 503);
  saved_.insert(original.frame_id);
  savedBytes_ += size;
}

PreparationWriter::PreparationWriter(const std::filesystem::path &root, uint64_t reserve) : store_(root, reserve) {
  // Started in the body, when all members that run() uses have been constructed.
  thread_ = std::thread([this] { run(); });
}

PreparationWriter::~PreparationWriter() { (void)close(); }

std::exception_ptr PreparationWriter::close() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wakeup_.notify_all();
  // After the first join the thread is no longer joinable, so the destructor can call close()
  // again.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

void PreparationWriter::check() {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void PreparationWriter::save(std::shared_ptr<const orvex::capture::ProfileImage> original, bool preparation) {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
  if (!original || original->frame_id == 0) throw HttpError("Missing preparation original", 503);
  // Ids are not removed after writing, so kMaxAccepted limits the writer's whole life, not just
  // the present queue.
  if (accepted_.count(original->frame_id)) return;
  const uint64_t size = original->bytes.size();
  if (stop_ || queue_.size() >= kMaxQueued || accepted_.size() >= kMaxAccepted ||
      size > PreparationStore::kMaxItemBytes || queuedBytes_ + size > kMaxQueuedBytes)
    throw HttpError("Bounded preparation writer full", 507);
  accepted_.insert(original->frame_id);
  queuedBytes_ += size;
  queue_.push_back({std::move(original), preparation});
  wakeup_.notify_one();
}

void PreparationWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // stop_ is looked at only when the queue is empty, so entries queued before close() are still
    // saved unless the store fails.
    if (queue_.empty()) {
      if (stop_) return;
      wakeup_.wait(lock);
      continue;
    }
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= entry.original->bytes.size();
    lock.unlock();
    try {
      store_.save(*entry.original, entry.preparation);
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      return;
    }
    // Drops this reference before locking, so that freeing a large image does not hold up save().
    entry.original.reset();
    lock.lock();
  }
}

}  // namespace orvexk7m
