/*
 * Turns byte streams of arbitrary item sizes into aligned asynchronous writes. Appended bytes
 * gather in a stream's chunk; a full chunk is copied into a free slot and handed to the kernel,
 * and completions are collected only when the slots run out or at the end. Space is preallocated
 * ahead of the write offset. The end of a recording pads, drains, trims and syncs, in that order.
 * A failed check marks the writer failed for good, after which it can only be aborted or
 * destroyed.
 */
#include "recording/direct_chunks.hpp"

#include "recording/storage_space.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace orvexk7m {

// Shared by all writers of the process; abort() sets it and nothing here clears it.
std::atomic<bool> DirectChunks::quarantined_{false};

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxOffset = (1ull << 63) - 1;
// 2^63 less one 64 MiB step: an end below it, rounded up to a whole step, still fits a signed file
// offset.
constexpr uint64_t kMaxExtentEnd = 0x7FFFFFFFFC000000ull;

// Records of writers whose kernel context could not be destroyed: their
// buffers may still be the kernel's, so they are kept (and stay reachable)
// for the rest of the process.
std::mutex quarantineMutex;
// Held by pointer and never deleted, so no destructor at process exit drops the list.
std::vector<void *> *quarantinedRecords = nullptr;

void keepForever(void *record) {
  std::lock_guard lock(quarantineMutex);
  if (!quarantinedRecords) quarantinedRecords = new std::vector<void *>;
  quarantinedRecords->push_back(record);
}

// O_DIRECT needs aligned memory. The result is released with std::free, and null means the
// allocation failed.
unsigned char *alignedBuffer(uint64_t size) {
  void *p = nullptr;
  if (posix_memalign(&p, DirectChunks::kAlign, size) != 0) return nullptr;
  return static_cast<unsigned char *>(p);
}

// A deadline already passed gives zero, which makes io_getevents poll instead of wait. With 2.5 s
// left, tv_sec is 2 and tv_nsec 500000000.
struct timespec remaining(Clock::time_point now, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  struct timespec ts {};
  if (left.count() > 0) {
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
  }
  return ts;
}

}  // namespace

// A writer keeps a reference to its table, so a table passed in place of this static one must
// outlive the writer.
const DirectSystemCalls &DirectSystemCalls::system() {
  static const DirectSystemCalls calls{
      [](unsigned n, aio_context_t *ctx) { return ::syscall(SYS_io_setup, n, ctx); },
      [](aio_context_t ctx) { return ::syscall(SYS_io_destroy, ctx); },
      [](aio_context_t ctx, long n, struct iocb **cbs) { return ::syscall(SYS_io_submit, ctx, n, cbs); },
      [](aio_context_t ctx, long min, long max, struct io_event *events, struct timespec *timeout) {
        return ::syscall(SYS_io_getevents, ctx, min, max, events, timeout);
      },
      [](int fd, struct statvfs *st) { return storageStatvfs(fd, st); },
      [](int fd, int mode, off_t offset, off_t length) { return ::fallocate(fd, mode, offset, length); },
      [](int fd, off_t length) { return ::ftruncate(fd, length); },
      [](int fd) { return ::fdatasync(fd); },
      [](int fd, struct stat *st) { return ::fstat(fd, st); },
      [](int fd) { return ::fcntl(fd, F_GETFL); },
      [] { return Clock::now(); },
  };
  return calls;
}

DirectChunks::DirectChunks(const std::vector<int> &fds, uint64_t reserve, uint64_t chunkSize, uint64_t depth,
                           const DirectSystemCalls &sys)
    : sys_(sys), chunkSize_(chunkSize), depth_(depth), reserve_(reserve) {
  check(!quarantined_.load() && chunkSize >= kAlign && chunkSize <= (4ull << 20) && chunkSize % kAlign == 0 &&
            depth >= 1 && depth <= kMaxDepth && !fds.empty() && fds.size() <= 4 && reserve < (1ull << 63),
        "Invalid/quarantined direct writer");
  context_ = std::make_unique<Context>();
  // Sized once and never grown: the kernel and reap() identify a write by the address of its
  // slot's cb, which a reallocation would move.
  context_->slots.resize(depth);
  try {
    aio_context_t aio = 0;
    check(sys_.io_setup(static_cast<unsigned>(depth), &aio) == 0, "Direct AIO setup failed");
    context_->aio = aio;
    for (auto &slot : context_->slots) {
      slot.buffer = alignedBuffer(chunkSize);
      check(slot.buffer != nullptr, "Direct writer allocation failed");
    }
    for (const int fd : fds) {
      const int flags = sys_.getfl(fd);
      struct stat st {};
      // O_APPEND is refused because Linux would then ignore the explicit write offsets, and the
      // size must be 0 because every stream starts writing at offset 0.
      const bool owned = flags >= 0 && (flags & O_DIRECT) && (flags & O_ACCMODE) != O_RDONLY &&
                         !(flags & O_APPEND) && sys_.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         st.st_size == 0 && st.st_nlink == 1 && st.st_uid == ::geteuid();
      check(owned, "Direct target is not a new owned regular file");
      // Two descriptors of one inode would both write from offset 0 and overwrite each other.
      for (const auto &earlier : context_->streams) {
        struct stat other {};
        const bool distinct =
            sys_.fstat(earlier.fd, &other) == 0 && (other.st_dev != st.st_dev || other.st_ino != st.st_ino);
        check(distinct, "Duplicate direct output inode");
      }
      Stream stream;
      stream.fd = fd;
      stream.chunk = alignedBuffer(chunkSize);
      check(stream.chunk != nullptr, "Direct writer allocation failed");
      context_->streams.push_back(stream);
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the context and buffers made
    // so far are released here.
    abort();
    throw;
  }
}

DirectChunks::~DirectChunks() { abort(); }

void DirectChunks::check(bool ok, const char *message) {
  if (!ok) fail(message);
}

void DirectChunks::fail(const char *message) {
  failed_ = true;
  throw std::runtime_error(message);
}

bool DirectChunks::abort() {
  // With nothing left to release, the answer is the process-wide flag, which another writer may
  // have set.
  if (!context_) return !quarantined_.load();
  // The context goes before any buffer is freed: destroying it waits for writes still in flight,
  // whose memory the kernel is reading.
  if (context_->aio != 0) {
    const auto deadline = sys_.now() + std::chrono::seconds(kDeadlineSeconds);
    long rc;
    for (;;) {
      rc = sys_.io_destroy(context_->aio);
      if (rc == -1 && errno == EINTR && sys_.now() < deadline) continue;
      break;
    }
    if (rc != 0) {
      failed_ = true;
      quarantined_.store(true);
      // release() leaves context_ null, so neither a later abort() nor the destructor frees this
      // memory.
      keepForever(context_.release());
      return false;
    }
    context_->aio = 0;
  }
  for (auto &slot : context_->slots) std::free(slot.buffer);
  for (auto &stream : context_->streams) std::free(stream.chunk);
  context_.reset();
  counters_.inflight = 0;
  return true;
}

// Waits for at least one completion and frees the slots of all it receives. The deadline is fixed
// once, so repeated signals cannot extend the wait.
void DirectChunks::reap() {
  const auto deadline = sys_.now() + std::chrono::seconds(kDeadlineSeconds);
  struct io_event events[kMaxDepth];
  long got;
  for (;;) {
    if (sys_.now() >= deadline) fail("Direct completion deadline expired");
    struct timespec timeout = remaining(sys_.now(), deadline);
    got = sys_.io_getevents(context_->aio, 1, static_cast<long>(depth_), events, &timeout);
    if (got == -1 && errno == EINTR) continue;
    if (got == 0 && sys_.now() >= deadline) fail("Direct completion deadline expired");
    break;
  }
  check(got > 0 && static_cast<uint64_t>(got) <= depth_, "Direct completion timeout/failure");
  for (long i = 0; i < got; ++i) {
    const struct io_event &event = events[i];
    check(event.data < context_->slots.size(), "Invalid direct completion slot");
    Slot &slot = context_->slots[event.data];
    // The event must belong to the write this slot submitted and cover its full length. A negative
    // res is the kernel's error code; a short count is not resumed but fails the writer.
    check(slot.inUse && event.obj == reinterpret_cast<uint64_t>(&slot.cb) && event.res2 == 0 &&
              event.res >= 0 && static_cast<uint64_t>(event.res) == slot.cb.aio_nbytes,
          "Short/failed direct write");
    counters_.completedBytes += static_cast<uint64_t>(event.res);
    slot.inUse = false;
    counters_.inflight -= 1;
  }
}

void DirectChunks::preallocate(Stream &stream, uint64_t end) {
  check(end < kMaxExtentEnd, "Direct extent exhausted");
  struct statvfs st {};
  // The division guards the multiplication below against wrapping.
  const bool read = sys_.fstatvfs(stream.fd, &st) == 0 && st.f_frsize != 0 &&
                    st.f_bavail <= std::numeric_limits<uint64_t>::max() / st.f_frsize;
  check(read, "Cannot read direct storage reserve");
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  // Rounds up to a whole step: with 64 MiB preallocated, an end of 67112960 (64 MiB + 4096) gives
  // next 134217728 and growth 67108864.
  const uint64_t next = (end + kExtentStep - 1) / kExtentStep * kExtentStep;
  const uint64_t growth = next - stream.extent;
  // reserve < 2^63 and growth < 2^63, so the sum cannot wrap.
  check(reserve_ + growth + kReserveMargin < free, "Direct preallocation reached storage reserve");
  check(sys_.fallocate(stream.fd, 0, static_cast<off_t>(stream.extent), static_cast<off_t>(growth)) == 0,
        "Direct preallocation failed");
  stream.extent = next;
}

void DirectChunks::submit(Stream &stream, const void *data, uint64_t length) {
  check(length != 0 && length % kAlign == 0 && length <= chunkSize_, "Unaligned direct chunk");
  if (counters_.inflight == depth_) {
    while (counters_.inflight == depth_) reap();
  }
  Slot *slot = nullptr;
  size_t index = 0;
  for (; index < context_->slots.size(); ++index) {
    if (!context_->slots[index].inUse) {
      slot = &context_->slots[index];
      break;
    }
  }
  check(slot != nullptr, "No bounded direct slot");
  // The copy lets the caller refill its chunk at once while the kernel still reads the slot.
  std::memcpy(slot->buffer, data, length);
  const uint64_t offset = stream.submitted;
  check(offset <= kMaxOffset - length, "Direct offset exhausted");
  if (offset + length > stream.extent) preallocate(stream, offset + length);
  slot->cb = {};
  slot->cb.aio_data = index;
  slot->cb.aio_lio_opcode = IOCB_CMD_PWRITE;
  slot->cb.aio_fildes = static_cast<uint32_t>(stream.fd);
  slot->cb.aio_buf = reinterpret_cast<uint64_t>(slot->buffer);
  slot->cb.aio_nbytes = length;
  slot->cb.aio_offset = static_cast<int64_t>(offset);
  struct iocb *list[1] = {&slot->cb};
  const auto deadline = sys_.now() + std::chrono::seconds(kDeadlineSeconds);
  long rc;
  for (;;) {
    rc = sys_.io_submit(context_->aio, 1, list);
    if (rc == -1 && errno == EINTR) {
      if (sys_.now() >= deadline) fail("Direct submission deadline expired");
      continue;
    }
    break;
  }
  check(rc == 1, "Direct submission failed");
  // Slot, offset and counters change only once the kernel has accepted the write, so a refused
  // submission is not waited for later.
  slot->inUse = true;
  stream.submitted = offset + length;
  counters_.inflight += 1;
  counters_.submittedBytes += length;
  if (counters_.inflight > counters_.highWatermark) counters_.highWatermark = counters_.inflight;
}

void DirectChunks::append(size_t index, const void *data, uint64_t length) {
  if (!context_ || failed_ || released_ || index >= context_->streams.size() || length < 1 || length > kMaxAppend)
    fail("Invalid direct append or prior failure");
  Stream &stream = context_->streams[index];
  check(stream.logical <= kMaxOffset - length, "Direct stream exhausted");
  const auto *bytes = static_cast<const unsigned char *>(data);
  // With 8192-byte chunks and fill 6000, an item of 10000 bytes first adds 2192 and submits the
  // chunk, then leaves the other 7808 in it.
  while (length > 0) {
    const uint64_t piece = std::min(length, chunkSize_ - stream.fill);
    std::memcpy(stream.chunk + stream.fill, bytes, piece);
    stream.fill += piece;
    stream.logical += piece;
    bytes += piece;
    length -= piece;
    if (stream.fill == chunkSize_) {
      submit(stream, stream.chunk, chunkSize_);
      stream.fill = 0;
    }
  }
}

void DirectChunks::finish() {
  check(context_ && !failed_ && !released_, "Failed/repeated direct completion");
  for (auto &stream : context_->streams) {
    if (stream.fill == 0) continue;
    // A fill of 5000 is padded to 8192 with 3192 zeros. Chunks are multiples of 4096, so the
    // padding stays inside the buffer; `logical` does not count it.
    const uint64_t padded = (stream.fill + kAlign - 1) / kAlign * kAlign;
    std::memset(stream.chunk + stream.fill, 0, padded - stream.fill);
    submit(stream, stream.chunk, padded);
    stream.fill = 0;
  }
  while (counters_.inflight != 0) reap();
  check(counters_.submittedBytes == counters_.completedBytes, "Incomplete direct writes");
  // Trimming waits until all writes are done, since a late one could lengthen the file again. It
  // removes the padding and the unused preallocation, which had extended the file size, and the
  // sync then covers the final length.
  for (auto &stream : context_->streams) {
    check(sys_.ftruncate(stream.fd, static_cast<off_t>(stream.logical)) == 0, "Direct trim failed");
    check(sys_.fdatasync(stream.fd) == 0, "Direct data sync failed");
  }
  check(abort(), "Direct context relinquishment failed");
  released_ = true;
}

}  // namespace orvexk7m
