// The direct-I/O writer of the 1.5 FPS camera streams: O_DIRECT files written
// through the kernel's native AIO in fixed aligned chunks, with a bounded
// number of writes in flight, preallocation in 64 MiB steps checked against
// the storage reserve, and deadlines on every wait. One thread uses a writer.
//
// The kernel owns a slot's buffer while its write is in flight. A writer whose
// AIO context cannot be destroyed may still have writes the kernel is filling
// from its buffers, so it keeps them forever and quarantines the process: no
// further direct writer can be made until the process restarts.
#pragma once

#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvexk7m {

// The system calls of the writer, one table so that tests can make each of
// them fail, fall short or run out of space. Each returns as the system call
// does: -1 with errno on failure.
struct DirectSystemCalls {
  std::function<long(unsigned, aio_context_t *)> io_setup;
  std::function<long(aio_context_t)> io_destroy;
  std::function<long(aio_context_t, long, struct iocb **)> io_submit;
  std::function<long(aio_context_t, long, long, struct io_event *, struct timespec *)> io_getevents;
  std::function<int(int, struct statvfs *)> fstatvfs;
  std::function<int(int, int, off_t, off_t)> fallocate;
  std::function<int(int, off_t)> ftruncate;
  std::function<int(int)> fdatasync;
  std::function<int(int, struct stat *)> fstat;
  std::function<int(int)> getfl;  // fcntl(F_GETFL)
  // The steady clock of the deadlines.
  std::function<std::chrono::steady_clock::time_point()> now;

  // The kernel's own calls; fstatvfs goes through the storage seam.
  static const DirectSystemCalls &system();
};

class DirectChunks {
 public:
  static constexpr uint64_t kAlign = 4096;
  static constexpr uint64_t kExtentStep = 64ull << 20;
  static constexpr uint64_t kReserveMargin = 65536;
  static constexpr uint64_t kMaxAppend = 32ull << 20;
  static constexpr long kDeadlineSeconds = 10;
  static constexpr unsigned kMaxDepth = 32;

  struct Slot {
    unsigned char *buffer = nullptr;
    struct iocb cb {};
    bool inUse = false;
  };

  struct Stream {
    int fd = -1;
    unsigned char *chunk = nullptr;
    uint64_t fill = 0;
    uint64_t logical = 0;
    uint64_t submitted = 0;  // file offset of the next write
    uint64_t extent = 0;     // bytes preallocated
  };

  struct Counters {
    uint64_t inflight = 0;
    uint64_t highWatermark = 0;
    uint64_t submittedBytes = 0;
    uint64_t completedBytes = 0;
  };

  // Over 1 to 4 new, empty, owned O_DIRECT files (distinct inodes). Throws
  // std::runtime_error; the process's quarantine refuses every construction.
  DirectChunks(const std::vector<int> &fds, uint64_t reserve, uint64_t chunkSize, uint64_t depth,
               const DirectSystemCalls &sys = DirectSystemCalls::system());
  ~DirectChunks();
  DirectChunks(const DirectChunks &) = delete;
  DirectChunks &operator=(const DirectChunks &) = delete;

  // Adds one item's bytes (1 byte to 32 MiB) to stream `index`.
  void append(size_t index, const void *data, uint64_t length);
  // Pads and submits each stream's last chunk, drains every write, trims each
  // file to its logical length, syncs it and releases the writer. Once only.
  void finish();
  // Releases the kernel context and the buffers; false when the context could
  // not be released (the buffers are then kept and the process quarantined).
  // Safe to call more than once.
  bool abort();

  // One chunk of `length` bytes (a non-zero multiple of 4096, at most the
  // chunk size) submitted as one write at the stream's next offset.
  void submit(Stream &stream, const void *data, uint64_t length);
  // Sets failed and throws `message` when `ok` is false.
  void check(bool ok, const char *message);

  Counters counters() const { return counters_; }
  bool failed() const { return failed_; }
  bool released() const { return released_; }
  size_t streams() const { return context_ ? context_->streams.size() : 0; }
  const Stream &stream(size_t index) const { return context_->streams.at(index); }

  static bool quarantined() { return quarantined_.load(); }

 private:
  struct Context {
    aio_context_t aio = 0;
    std::vector<Slot> slots;
    std::vector<Stream> streams;
  };

  [[noreturn]] void fail(const char *message);
  void reap();
  void preallocate(Stream &stream, uint64_t end);

  const DirectSystemCalls &sys_;
  Counters counters_;
  bool failed_ = false;
  bool released_ = false;
  std::unique_ptr<Context> context_;
  uint64_t chunkSize_;
  uint64_t depth_;
  uint64_t reserve_;

  static std::atomic<bool> quarantined_;
};

}  // namespace orvexk7m
