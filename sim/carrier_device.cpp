// The simulated carrier capture device; see carrier_device.hpp.
#include "sim/carrier_device.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/records/raw_chunk_header.hpp"
#include "orvex/records/vymt_trailer.hpp"

namespace orvex::sim {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1366;
constexpr uint32_t kLineBytes = 3840;
// 0x500A00 is 3840 * 1366, one compact frame. Its first 0x500000 bytes carry the payload, which is
// also four 1280 x 1024 one-byte images exactly, and the last 2560 bytes are the trailer. A change
// to one of these sizes has to keep that sum.
constexpr size_t kFrameBytes = 0x500A00;
constexpr size_t kPayloadBytes = 0x500000;
constexpr uint32_t kChunkBytes = 0x500000;
constexpr uint32_t kMaxBuffers = 16;

// The scene is larger than a frame by the window's travel.
constexpr uint32_t kTravelX = 256;
constexpr uint32_t kTravelY = 128;
constexpr uint32_t kRaw8W = 1280, kRaw8H = 1024;
constexpr uint32_t kRaw12W = 5120, kRaw12H = 3072;

// Mixes the coordinates with no stored state, so the same pixel gives the same noise on each call.
// The expected frames can therefore be computed again and compared byte for byte.
uint32_t hash2(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// A 12-bit scene: checker blocks, a ramp, rings and some noise.
uint16_t scene12(uint32_t x, uint32_t y) {
  // The terms add up to at most 400 + 1200 + 1023 + 511 + 63 = 3197, so a sample fits 12 bits
  // without clamping. The packing code relies on that.
  const uint32_t checker = (((x >> 6) ^ (y >> 6)) & 1) != 0 ? 1200 : 0;
  const uint32_t ramp = (2 * x + y) & 1023;
  const int64_t cx = static_cast<int64_t>(x) - 2600, cy = static_cast<int64_t>(y) - 1600;
  const uint32_t ring = static_cast<uint32_t>(((cx * cx + cy * cy) >> 12) & 511);
  return static_cast<uint16_t>(400 + checker + ramp + ring + (hash2(x, y) & 63));
}

uint64_t monotonic_ns_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonic_us_now() { return monotonic_ns_now() / 1000u; }

// Rounds up to whole pages, falling back to 4096 when sysconf fails. With 4096-byte pages a
// 5245440-byte buffer takes 5246976 bytes, which is then the distance between the mmap offsets of
// neighbouring buffers.
size_t page_round(size_t n) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (n + p - 1) / p * p;
}

int fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

uint16_t sim_carrier_scene12(uint32_t x, uint32_t y) { return scene12(x, y); }

SimCarrierDevice::SimCarrierDevice(SimCarrierConfig config) : config_(std::move(config)) {
  bool any = false, all_raw8 = true, need8 = false, need_packed = false, need_wide = false;
  uint32_t slowest = 0, fastest = 0;
  for (const auto &p : config_.cameras) {
    // Kind 0 marks a camera that is not configured and takes no part in the rates or the mode. A
    // rate of 0 is passed over too, so it can't become the slowest one.
    if (p.kind != 0 && p.rate_mfps > fastest) fastest = p.rate_mfps;
    if (p.kind == 0) continue;
    any = true;
    if (p.kind != 1) all_raw8 = false;
    if (p.kind == 1) need8 = true;
    if (p.kind == 2 && p.stored_bits == 12) need_packed = true;
    if (p.kind == 2 && p.stored_bits == 16) need_wide = true;
    if (p.rate_mfps != 0 && (slowest == 0 || p.rate_mfps < slowest)) slowest = p.rate_mfps;
  }
  // One configured camera of a kind other than 1 switches the whole device to chunks. With kind 1
  // alone, or no camera, it sends the four-image frames.
  chunk_mode_ = any && !all_raw8;
  // With per-camera rates the trigger has to follow the fastest camera, and slower ones skip
  // triggers. Otherwise every camera fires on each trigger, so the slowest sets the pace: 1500 and
  // 2000 give 2000 in the first case and 1500 in the second. An explicit trigger_mfps overrides
  // both, and the fallback of 1000 keeps the value, a divisor later, from being derived as zero.
  if (config_.camera_rates) slowest = fastest;
  trigger_mfps_ =
      config_.trigger_mfps != 0 ? config_.trigger_mfps : (slowest != 0 ? slowest : 1000);
  if (need8) {
    const uint32_t w = kRaw8W + kTravelX, h = kRaw8H + kTravelY;
    raw8_scene_.resize(static_cast<size_t>(w) * h);
    // The 8-bit scene samples the 12-bit one at every fourth column and third row, the ratio of
    // 5120 x 3072 to 1280 x 1024, and keeps the upper 8 of the 12 bits.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        raw8_scene_[static_cast<size_t>(y) * w + x] =
            static_cast<uint8_t>(scene12(4 * x, 3 * y) >> 4);
  }
  if (need_packed || need_wide) {
    const uint32_t w = kRaw12W + kTravelX, h = kRaw12H + kTravelY;
    if (need_packed) packed_scene_.resize(static_cast<size_t>(w) / 2 * 3 * h);
    if (need_wide) wide_scene_.resize(static_cast<size_t>(w) * 2 * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; x += 2) {
        const uint16_t p0 = scene12(x, y), p1 = scene12(x + 1, y);
        if (need_packed) {
          // Two samples share 3 bytes: the high 8 bits of each, then both low nibbles with the
          // second sample's on top. 0xABC and 0x123 become AB 12 3C. The scene width and x are
          // both even, so the division by 2 is exact and a group never spans two rows.
          uint8_t *g = &packed_scene_[(static_cast<size_t>(y) * w + x) / 2 * 3];
          g[0] = static_cast<uint8_t>(p0 >> 4);
          g[1] = static_cast<uint8_t>(p1 >> 4);
          g[2] = static_cast<uint8_t>((p1 & 0xF) << 4 | (p0 & 0xF));
        }
        if (need_wide) {
          uint8_t *s = &wide_scene_[(static_cast<size_t>(y) * w + x) * 2];
          s[0] = static_cast<uint8_t>(p0);
          s[1] = static_cast<uint8_t>(p0 >> 8);
          s[2] = static_cast<uint8_t>(p1);
          s[3] = static_cast<uint8_t>(p1 >> 8);
        }
      }
  }
}

SimCarrierDevice::~SimCarrierDevice() {
  // The name resolves to the member close(), not the system call, so this also stops the producer
  // thread and frees the buffers. Destroying a thread that is still joinable would end the
  // process.
  if (event_fd_ >= 0) close(event_fd_);
}

// The descriptor handed out is an eventfd standing for the device. It counts completed buffers, so
// it polls readable while one waits; semaphore mode makes each read take off one, and non-blocking
// mode lets the drain loops end. A second open before close() gets EBUSY.
int SimCarrierDevice::open(const char *path, int) {
  if (path == nullptr || config_.path != path) return fail(ENOENT);
  std::lock_guard<std::mutex> lock(mu_);
  if (event_fd_ >= 0) return fail(EBUSY);
  event_fd_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) return -1;
  bytesperline_ = config_.bytesperline;
  sequence_ = 0;
  open_ = true;
  return event_fd_;
}

int SimCarrierDevice::close(int fd) {
  if (fd < 0) return fail(EBADF);
  bool device;
  {
    // The lock covers just the comparison. stop_producer() takes mu_ itself and joins a thread
    // that needs it, so holding it further would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    device = fd == event_fd_;
  }
  // Descriptors other than the device's, such as those from VIDIOC_EXPBUF, go to the system's
  // close.
  if (!device) return ::close(fd);
  // The producer writes into the mappings without holding mu_, so it must have ended before the
  // buffers are unmapped.
  stop_producer();
  std::lock_guard<std::mutex> lock(mu_);
  release_buffers_locked();
  ::close(event_fd_);
  event_fd_ = -1;
  open_ = false;
  return 0;
}

// The caller holds mu_ and has made sure no producer is filling a buffer. Mappings and exported
// descriptors the application still has keep the memory itself alive, since they refer to the same
// memfd.
int SimCarrierDevice::release_buffers_locked() {
  for (Buffer &b : buffers_) {
    if (b.map != nullptr) ::munmap(b.map, b.length);
    if (b.memfd >= 0) ::close(b.memfd);
  }
  buffers_.clear();
  queued_.clear();
  done_.clear();
  if (event_fd_ >= 0) {
    uint64_t v;
    // Each read takes one count, and the loop ends when the empty eventfd answers EAGAIN. Without
    // it poll would go on reporting frames that are no longer in done_.
    while (::read(event_fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {}
  }
  return 0;
}

void *SimCarrierDevice::mmap(size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd != event_fd_ || fd < 0 || buffers_.empty()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The offset is a handle, not a position in a file: it is the buffer index times the
  // page-rounded length, as VIDIOC_QUERYBUF reports it. It must be an exact multiple, and the
  // buffer's memfd is then mapped from its own start.
  const size_t slot = page_round(buffers_[0].length);
  const size_t index = static_cast<size_t>(offset) / slot;
  if (static_cast<size_t>(offset) % slot != 0 || index >= buffers_.size() ||
      length > buffers_[index].length) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return ::mmap(nullptr, length, prot, flags, buffers_[index].memfd, 0);
}

int SimCarrierDevice::munmap(void *addr, size_t length) { return ::munmap(addr, length); }

int SimCarrierDevice::poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  polls_.fetch_add(1);
  // Simulates a device error once pollerr_after buffers have been dequeued: each entry gets
  // POLLERR at once, without waiting. Zero turns this off. Otherwise the system's poll works on
  // the eventfd as on any descriptor.
  if (config_.pollerr_after != 0 && dequeued_.load() >= config_.pollerr_after && count >= 1 &&
      fds != nullptr) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = POLLERR;
    return static_cast<int>(count);
  }
  return ::poll(fds, count, timeout_ms);
}

int SimCarrierDevice::ioctl(int fd, unsigned long request, void *arg) {
  if (arg == nullptr) return fail(EFAULT);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock is dropped again before the switch because the cases take mu_ themselves and the
    // mutex is not recursive.
    if (fd < 0 || fd != event_fd_) return fail(ENOTTY);
  }
  switch (request) {
    case VIDIOC_S_FMT:
    case VIDIOC_G_FMT: {
      auto *f = static_cast<v4l2_format *>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return fail(EINVAL);
      if (streaming_ && request == VIDIOC_S_FMT) return fail(EBUSY);
      // Nothing the caller asked for is kept: setting and getting both answer with the one format
      // the device has, so the caller must read back what it got.
      std::memset(&f->fmt, 0, sizeof f->fmt);
      v4l2_pix_format_mplane &mp = f->fmt.pix_mp;
      mp.width = kWidth;
      mp.height = kHeight;
      mp.pixelformat = V4L2_PIX_FMT_RGB24;
      mp.field = V4L2_FIELD_NONE;
      mp.num_planes = static_cast<uint8_t>(config_.planes);
      for (uint32_t p = 0; p < config_.planes && p < VIDEO_MAX_PLANES; ++p) {
        mp.plane_fmt[p].bytesperline = config_.bytesperline;
        mp.plane_fmt[p].sizeimage = config_.bytesperline * kHeight;
      }
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto *r = static_cast<v4l2_requestbuffers *>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || r->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
      std::lock_guard<std::mutex> lock(mu_);
      if (streaming_) return fail(EBUSY);
      // A new request replaces the old set, and a count of 0 just frees it. Streaming was refused
      // above, so no frame is being written into these buffers.
      release_buffers_locked();
      if (r->count == 0) return 0;
      // A configured grant takes the place of the requested count, larger or smaller, and is not
      // held to kMaxBuffers. The application has to use the count written back.
      const uint32_t grant =
          config_.granted_buffers != 0 ? config_.granted_buffers : std::min(r->count, kMaxBuffers);
      const size_t length = static_cast<size_t>(bytesperline_) * kHeight;
      for (uint32_t i = 0; i < grant; ++i) {
        Buffer b;
        b.length = length;
        b.memfd = memfd_create("sim-carrier-buffer", MFD_CLOEXEC);
        if (b.memfd < 0 || ftruncate(b.memfd, static_cast<off_t>(page_round(length))) != 0) {
          // errno is saved first because the cleanup calls may overwrite it. A failure at any
          // buffer gives back those already made, so the application ends up with the full grant
          // or none.
          const int e = errno;
          if (b.memfd >= 0) ::close(b.memfd);
          release_buffers_locked();
          return fail(e);
        }
        // A driver's buffers exist once they are granted: the pages are
        // allocated here, not by the first frames written into them.
        void *m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                         b.memfd, 0);
        if (m == MAP_FAILED) {
          const int e = errno;
          ::close(b.memfd);
          release_buffers_locked();
          return fail(e);
        }
        b.map = static_cast<uint8_t *>(m);
        buffers_.push_back(b);
      }
      r->count = grant;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto *b = static_cast<v4l2_buffer *>(arg);
      std::lock_guard<std::mutex> lock(mu_);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || b->index >= buffers_.size() ||
          b->m.planes == nullptr || b->length < 1)
        return fail(EINVAL);
      const Buffer &buf = buffers_[b->index];
      b->length = 1;
      b->m.planes[0].length = static_cast<uint32_t>(buf.length);
      // Must stay the same product that mmap() divides again to find the buffer.
      b->m.planes[0].m.mem_offset = static_cast<uint32_t>(b->index * page_round(buf.length));
      b->flags = buf.where == Buffer::kQueued ? V4L2_BUF_FLAG_QUEUED
                 : buf.where == Buffer::kDone ? V4L2_BUF_FLAG_DONE
                                              : 0;
      return 0;
    }
    case VIDIOC_EXPBUF: {
      auto *e = static_cast<v4l2_exportbuffer *>(arg);
      std::lock_guard<std::mutex> lock(mu_);
      if (e->index >= buffers_.size() || e->plane != 0) return fail(EINVAL);
      // The application gets a duplicate that it closes itself. It shares the buffer's memory, so
      // it sees later frames without another export.
      e->fd = fcntl(buffers_[e->index].memfd,
                    (e->flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
      return e->fd < 0 ? -1 : 0;
    }
    case VIDIOC_QBUF: {
      auto *b = static_cast<v4l2_buffer *>(arg);
      std::lock_guard<std::mutex> lock(mu_);
      // Only a buffer the application holds can be queued. One being filled has left queued_ but
      // still counts as kQueued, so queueing it a second time is refused as well.
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || b->memory != V4L2_MEMORY_MMAP ||
          b->index >= buffers_.size() || buffers_[b->index].where != Buffer::kUser)
        return fail(EINVAL);
      buffers_[b->index].where = Buffer::kQueued;
      queued_.push_back(b->index);
      cv_.notify_all();
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto *b = static_cast<v4l2_buffer *>(arg);
      std::lock_guard<std::mutex> lock(mu_);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || b->m.planes == nullptr || b->length < 1)
        return fail(EINVAL);
      if (!streaming_) return fail(EINVAL);
      dequeue_calls_.fetch_add(1);
      // Tested before the counter moves: with dqbuf_fail_after at 5, five buffers are delivered
      // and later calls fail with EIO, even if completed ones are waiting. The count is not
      // restarted by a new stream.
      if (config_.dqbuf_fail_after != 0 && dequeued_.load() >= config_.dqbuf_fail_after) return fail(EIO);
      if (done_.empty()) return fail(EAGAIN);
      dequeued_.fetch_add(1);
      const size_t index = done_.front();
      done_.pop_front();
      uint64_t v;
      // Takes one count for the one buffer removed, so the eventfd stays readable exactly as long
      // as done_ holds something. Both change under mu_ here and in the producer.
      if (::read(event_fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {}
      Buffer &buf = buffers_[index];
      buf.where = Buffer::kUser;
      b->index = static_cast<uint32_t>(index);
      b->sequence = buf.sequence;
      b->flags = buf.flags;
      b->field = V4L2_FIELD_NONE;
      b->timestamp = buf.timestamp;
      b->length = 1;
      b->m.planes[0].bytesused = buf.bytesused;
      b->m.planes[0].length = static_cast<uint32_t>(buf.length);
      b->m.planes[0].m.mem_offset = static_cast<uint32_t>(index * page_round(buf.length));
      return 0;
    }
    case VIDIOC_STREAMON: {
      std::lock_guard<std::mutex> lock(mu_);
      if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || buffers_.empty())
        return fail(EINVAL);
      if (streaming_) return 0;
      streaming_ = true;
      // Cleared before the thread starts, since a flag left from the last stop would end the new
      // producer at its first wait. Triggers count from 0 again in each stream, while sequence_
      // goes on until the next open().
      stop_ = false;
      producer_ = std::thread([this] { producer_main(); });
      return 0;
    }
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return fail(EINVAL);
      // Called without mu_, and before the queues are emptied, so that no frame can complete after
      // the drain below.
      stop_producer();
      // A reader that fell behind the trigger shows in the process's log.
      const uint64_t dropped = dropped_.load();
      // dropped_ keeps growing across streams, and the exchange remembers what has been reported.
      // After 5 losses in one stream and 8 in total by the end of the next, the second message
      // says 3.
      if (const uint64_t lost = dropped - dropped_logged_.exchange(dropped); lost != 0) {
        std::fprintf(stderr, "orvex-sim-carrier: %llu carrier frames lost: no buffer was queued\n",
                     static_cast<unsigned long long>(lost));
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Every buffer returns to the application, queued or completed.
      for (Buffer &b : buffers_) b.where = Buffer::kUser;
      queued_.clear();
      done_.clear();
      uint64_t v;
      while (::read(event_fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {}
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

// Must be called without mu_: the producer needs the lock to finish the frame at hand before it
// sees stop_. Calling it when no thread runs does no harm, as joinable() is then false.
void SimCarrierDevice::stop_producer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    streaming_ = false;
    cv_.notify_all();
  }
  if (producer_.joinable()) producer_.join();
}

bool SimCarrierDevice::take_queued_locked(size_t *index) {
  if (queued_.empty()) return false;
  *index = queued_.front();
  queued_.pop_front();
  return true;
}

// Gives 1310720 bytes for kind 1, 23592960 for 12 stored bits and 31457280 for 16. Callers rule
// out kind 0 first.
uint32_t SimCarrierDevice::frame_total(unsigned camera) const {
  const SimCameraProfile &p = config_.cameras[camera];
  if (p.kind == 1) return kRaw8W * kRaw8H;
  return kRaw12W * kRaw12H * p.stored_bits / 8;
}

void SimCarrierDevice::window(unsigned camera, uint32_t n, uint32_t *dx, uint32_t *dy) const {
  // Each camera looks at its own part of the scene, drifting right and down.
  *dx = 2 * ((n * 3 + camera * 37) % (kTravelX / 2));
  *dy = (n * 2 + camera * 29) % kTravelY;
}

void SimCarrierDevice::frame_bytes(unsigned camera, uint32_t source, uint32_t offset,
                                   uint32_t bytes, uint8_t *out) const {
  const SimCameraProfile &p = config_.cameras[camera];
  uint32_t dx, dy;
  window(camera, source, &dx, &dy);
  const uint8_t *scene;
  size_t row_bytes, scene_row_bytes, shift;
  if (p.kind == 1) {
    scene = raw8_scene_.data();
    row_bytes = kRaw8W;
    scene_row_bytes = kRaw8W + kTravelX;
    shift = dx;
  } else if (p.stored_bits == 12) {
    scene = packed_scene_.data();
    row_bytes = kRaw12W / 2 * 3;
    scene_row_bytes = (kRaw12W + kTravelX) / 2 * 3;
    // Two samples take 3 bytes, so a dx of 80 moves the window 120 bytes.
    shift = dx / 2 * 3;
  } else {
    scene = wide_scene_.data();
    row_bytes = kRaw12W * 2;
    scene_row_bytes = (kRaw12W + kTravelX) * 2;
    shift = dx * 2;
  }
  size_t at = offset;
  size_t left = bytes;
  // Copies row by row because the scene's rows are longer than the frame's. For kind 1, 1280 bytes
  // from offset 1290 start at row 1, column 10: 1270 bytes finish that row and 10 come from row 2.
  while (left > 0) {
    const size_t row = at / row_bytes, col = at % row_bytes;
    const size_t n = std::min(left, row_bytes - col);
    std::memcpy(out, scene + (row + dy) * scene_row_bytes + shift + col, n);
    out += n;
    at += n;
    left -= n;
  }
}

void SimCarrierDevice::exposed_bytes(unsigned camera, uint32_t source, uint32_t offset,
                                     uint32_t bytes, uint8_t *out) const {
  const SimCameraProfile &p = config_.cameras[camera];
  // The frame's setting: the shared model's, else (the board in another
  // process) the one the board published for this frame, which the header
  // reports too.
  std::vector<uint16_t> t;
  SimExposureSetting published{};
  if (p.kind == 2 && config_.exposure) {
    t = config_.exposure->table(config_.exposure->at(camera, source));
  } else if (p.kind == 2 && config_.trigger_schedule && config_.trigger_schedule->exposure(camera, source, &published)) {
    t = SimCameraExposure::table(published, SimExposureSetting{});
  }
  // No table means no exposure applies, as for kind 1, and the scene bytes go out as they are.
  if (t.empty()) {
    frame_bytes(camera, source, offset, bytes, out);
    return;
  }
  // Whole sample groups (two samples in 3 bytes packed, one in 2 bytes
  // wide) around the range, scaled, then the range cut out of them.
  const uint32_t unit = p.stored_bits == 12 ? 3 : 2;
  const uint32_t total = frame_total(camera);
  // A chunk may cut through a group. The second packed chunk starts at 5242880, which is 2 past a
  // multiple of 3, so begin is 5242878 and the copy at the end skips 2 bytes. The end is rounded
  // up likewise, but not past the frame.
  const uint32_t begin = offset / unit * unit;
  const uint32_t end = std::min(total, (offset + bytes + unit - 1) / unit * unit);
  std::vector<uint8_t> g(end - begin);
  frame_bytes(camera, source, begin, end - begin, g.data());
  if (unit == 3) {
    for (size_t i = 0; i + 3 <= g.size(); i += 3) {
      // Unpacks both samples of the group, replaces each by its table entry and packs them again.
      // The index is a 12-bit value, so the table needs 4096 entries.
      const uint16_t p0 = t[static_cast<uint16_t>(g[i] << 4 | (g[i + 2] & 0xF))];
      const uint16_t p1 = t[static_cast<uint16_t>(g[i + 1] << 4 | g[i + 2] >> 4)];
      g[i] = static_cast<uint8_t>(p0 >> 4);
      g[i + 1] = static_cast<uint8_t>(p1 >> 4);
      g[i + 2] = static_cast<uint8_t>((p1 & 0xF) << 4 | (p0 & 0xF));
    }
  } else {
    for (size_t i = 0; i + 2 <= g.size(); i += 2) {
      const uint16_t v = t[(g[i] | g[i + 1] << 8) & 0xFFF];
      g[i] = static_cast<uint8_t>(v);
      g[i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  std::memcpy(out, g.data() + (offset - begin), bytes);
}

// Runs the same path as the producer, so the result equals the chunks of that frame joined by
// offset, before on_frame has touched them. An unknown or unconfigured camera gives an empty
// vector.
std::vector<uint8_t> SimCarrierDevice::expected_frame(unsigned camera, uint32_t source) const {
  if (camera > 3 || config_.cameras[camera].kind == 0) return {};
  std::vector<uint8_t> f(frame_total(camera));
  exposed_bytes(camera, source, 0, static_cast<uint32_t>(f.size()), f.data());
  return f;
}

std::vector<uint8_t> SimCarrierDevice::expected_raw8(unsigned camera,
                                                     uint32_t frame_counter) const {
  if (camera > 3 || config_.cameras[camera].kind != 1) return {};
  std::vector<uint8_t> f(kRaw8W * kRaw8H);
  frame_bytes(camera, frame_counter, 0, static_cast<uint32_t>(f.size()), f.data());
  return f;
}

// Writes `n` bytes at byte `at` of the compact carrier frame into a buffer
// whose lines are bytesperline apart.
void SimCarrierDevice::put_lines(uint8_t *frame, size_t at, const uint8_t *src, size_t n) const {
  while (n > 0) {
    const size_t line = at / kLineBytes, col = at % kLineBytes;
    const size_t k = std::min(n, kLineBytes - col);
    std::memcpy(frame + line * bytesperline_ + col, src, k);
    src += k;
    at += k;
    n -= k;
  }
}

void SimCarrierDevice::fill_vymt(uint8_t *frame, const Piece &p) {
  std::vector<uint8_t> image(kRaw8W * kRaw8H);
  for (unsigned cam = 0; cam < 4; ++cam) {
    if (config_.cameras[cam].kind != 1) {
      // The image is reused for the four cameras, so it has to be cleared or an absent camera
      // would show the one before it.
      std::fill(image.begin(), image.end(), 0);
    } else {
      frame_bytes(cam, p.source, 0, static_cast<uint32_t>(image.size()), image.data());
    }
    put_lines(frame, cam * image.size(), image.data(), image.size());
  }
  records::VymtTrailer t;
  t.frame_counter = p.source;
  t.trigger_time_ns = p.trigger_ns;
  for (unsigned cam = 0; cam < 4; ++cam) {
    t.exposure_us[cam] = 5000 + 100 * cam;
    t.analog_gain_x1024[cam] = 1024 + 64 * cam;
    t.digital_gain_x1024[cam] = 1024;
  }
  uint8_t trailer[2560] = {};
  records::encode(t, trailer);
  put_lines(frame, kPayloadBytes, trailer, sizeof trailer);
}

void SimCarrierDevice::fill_chunk(uint8_t *frame, const Piece &p) {
  const SimCameraProfile &prof = config_.cameras[p.camera];
  std::vector<uint8_t> scratch;
  uint8_t *chunk = frame;
  // With compact lines the chunk is built right in the buffer. With padded ones it is built aside
  // first, because the CRC runs over the chunk's bytes in one piece.
  if (bytesperline_ != kLineBytes) {
    scratch.resize(p.bytes);
    chunk = scratch.data();
  }
  exposed_bytes(p.camera, p.source, p.offset, p.bytes, chunk);
  records::RawChunkHeader h;
  const bool v4 = config_.chunk_v4 && prof.kind == 2 && prof.stored_bits == 12;
  if (v4) {
    h.magic = {'O', 'V', 'C', '4'};
    h.version = 4;
    h.header_bytes = 80;
    h.timing = 4;
    h.trigger_tag = p.trigger_tag;
  } else {
    h.timing = prof.timing;
  }
  // Counts the chunks that were written, so a carrier frame lost for want of a buffer leaves no
  // gap here. Such a gap shows in the buffer's sequence instead.
  h.sequence = chunk_sequence_++;
  h.source = p.source;
  h.offset = p.offset;
  h.bytes = p.bytes;
  h.total = frame_total(p.camera);
  h.width = prof.kind == 1 ? kRaw8W : kRaw12W;
  h.height = prof.kind == 1 ? kRaw8H : kRaw12H;
  h.camera = static_cast<uint8_t>(p.camera);
  h.kind = prof.kind;
  h.source_bits = prof.source_bits;
  h.stored_bits = prof.stored_bits;
  h.bayer = prof.bayer;
  // A timing of 0 carries no trigger time, so the value is zeroed rather than reported.
  h.trigger_value = h.timing == 0 ? 0 : p.trigger_us;
  SimExposureSetting shared{};
  if (config_.exposure && prof.kind == 2) {
    const SimCameraExposure::Setting e = config_.exposure->at(p.camera, p.source);
    h.exposure_us = SimCameraExposure::exposure_us(e.rows);
    // The setting's gain counts in sixteenths: 16 * 64 = 1024, which is a gain of one in this
    // field.
    h.analog_gain_x1024 = uint32_t{e.gain} * 64;
  } else if (config_.trigger_schedule && prof.kind == 2 &&
             config_.trigger_schedule->exposure(p.camera, p.source, &shared)) {
    // The board's exposure, as it published it for this frame.
    h.exposure_us = SimCameraExposure::exposure_us(shared.rows);
    h.analog_gain_x1024 = uint32_t{shared.gain} * 64;
  } else {
    h.exposure_us = 5000 + 100 * p.camera;
    h.analog_gain_x1024 = 1024 + 64 * p.camera;
  }
  // Covers the p.bytes of the chunk after exposure, not the whole payload area. A short last chunk
  // leaves the bytes between its end and the trailer as the buffer had them.
  h.chunk_crc = crc32(chunk, p.bytes);
  uint8_t trailer[2560] = {};
  records::encode(h, trailer);
  if (chunk != frame) put_lines(frame, 0, chunk, p.bytes);
  put_lines(frame, kFrameBytes - sizeof trailer, trailer, sizeof trailer);
}

void SimCarrierDevice::fill(Buffer &b, const Piece &p) {
  if (p.vymt)
    fill_vymt(b.map, p);
  else
    fill_chunk(b.map, p);
}

namespace {

// The trigger timer's period in 25 MHz cycles; the board's cadence rates
// have the periods its cadence replies name.
uint64_t trigger_period_cycles(uint32_t mfps) {
  switch (mfps) {
    case 1000: return 25000000u;
    case 1500: return 16666667u;
    case 2000: return 12500000u;
    // Rounds to the nearest cycle: 3000 gives 8333333. The 64-bit constant is needed because
    // 25000000000 does not fit 32 bits.
    default: return mfps != 0 ? (25000000000ull + mfps / 2) / mfps : 0;
  }
}

bool cadence_rate(uint32_t mfps) { return mfps == 1000 || mfps == 1500 || mfps == 2000; }

}  // namespace

void SimCarrierDevice::producer_main() {
  using clock = std::chrono::steady_clock;
  // Trigger times are whole timer cycles from the start (a trigger's value
  // is its time in µs, cycles / 25 rounded down), so consecutive values
  // differ by exactly the period, as on the board. They are the board's time
  // of the trigger: with the board's schedule its clock (the offset it
  // publishes from this machine's monotonic clock) stamps them, as the
  // Sensor Board stamps the triggers it fires; without one, the monotonic
  // clock.
  SimTriggerSchedule *schedule = config_.trigger_schedule.get();
  if (schedule != nullptr) schedule->started(0);
  // With the board's schedule the timer starts when acquisition runs.
  auto wait_running = [&]() -> bool {
    std::unique_lock<std::mutex> lock(mu_);
    // running() is polled every 2 ms, while a stop wakes the wait at once. False means the stream
    // is ending and the producer must return.
    while (!schedule->running()) {
      if (cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; })) return false;
    }
    return true;
  };
  if (schedule != nullptr && chunk_mode_ && !wait_running()) return;
  // The same instant on two clocks: start paces the waits and start_ns is the base of the stamps.
  // They have to be moved together.
  auto start = clock::now();
  uint64_t start_ns = monotonic_ns_now();
  uint32_t rate = trigger_mfps_;
  SimTriggerSchedule::Switch applied;
  if (schedule != nullptr) {
    applied = schedule->current_switch();
    if (chunk_mode_ && cadence_rate(applied.rate_mfps)) rate = applied.rate_mfps;
  }
  uint64_t segment_cycles = 0;  // cycles of trigger `segment_trigger`
  uint32_t segment_trigger = 0;
  std::vector<Piece> pieces;
  uint32_t error_count = 0;
  uint32_t frames[4] = {};  // camera_rates: frames each camera delivered
  for (uint32_t trigger = 0;; ++trigger) {
    if (schedule != nullptr && chunk_mode_) {
      // A switch the board announced takes effect at its first trigger,
      // whose interval from the one before is already the new period.
      const SimTriggerSchedule::Switch next = schedule->current_switch();
      // Tags are trigger + 1. For a switch from 1000 to 2000 with first_tag 11, trigger 10 closes
      // the old segment at trigger 9 with 9 * 25000000 cycles, then adds one new period of
      // 12500000, which puts it at 9.5 s. Trigger 0 is left out because trigger - 1 would wrap,
      // and rates outside the cadence are ignored.
      if (!(next == applied) && next.first_tag != 0 && trigger + 1 >= next.first_tag &&
          cadence_rate(next.rate_mfps) && trigger > 0) {
        segment_cycles += uint64_t{trigger - 1 - segment_trigger} * trigger_period_cycles(rate);
        segment_trigger = trigger - 1;
        rate = next.rate_mfps;
        applied = next;
      }
    }
    if (schedule != nullptr && chunk_mode_ && !schedule->running()) {
      // Acquisition off: no trigger until it runs again, then the timer
      // goes on from there.
      const auto paused = clock::now();
      if (!wait_running()) return;
      const auto gap = clock::now() - paused;
      // Moving both bases by the pause leaves the cycle count untouched, so the stamps skip the
      // pause and the missed triggers are not made up in a burst.
      start += gap;
      start_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count());
    }
    const uint64_t cycles =
        segment_cycles + uint64_t{trigger - segment_trigger} * trigger_period_cycles(rate);
    const auto period = std::chrono::microseconds(trigger_period_cycles(rate) / 25);
    const auto trigger_at = start + std::chrono::microseconds(cycles / 25);
    uint64_t base_ns = start_ns;  // the start on the clock that stamps the triggers
    if (schedule != nullptr) schedule->board_time(start_ns, &base_ns);
    const uint64_t trigger_ns = base_ns + cycles * 40;  // 25 MHz: 40 ns a cycle
    // The two parts are rounded down separately so that the base's fraction can't carry into the
    // trigger's time. A base of 1500 ns and 16666667 cycles give 1 + 666666 = 666667, where
    // dividing trigger_ns would give 666668.
    const uint64_t trigger_us = base_ns / 1000 + cycles / 25;
    if (schedule != nullptr) schedule->started(trigger + 1);
    pieces.clear();
    if (chunk_mode_ && config_.exposure) config_.exposure->frame_started(trigger + 1);
    if (!chunk_mode_) {
      Piece p;
      p.vymt = true;
      p.trigger_us = trigger_us;
      p.trigger_ns = trigger_ns;
      pieces.push_back(p);
    } else {
      for (unsigned cam = 0; cam < 4; ++cam) {
        if (config_.cameras[cam].kind == 0) continue;
        if ((config_.silent_cameras >> cam) & 1u) continue;
        if (config_.camera_rates) {
          // Frame k is due at the first trigger at or after k / rate.
          const uint64_t elapsed =
              uint64_t{trigger} * config_.cameras[cam].rate_mfps / trigger_mfps_;
          // At a trigger rate of 2000 a camera of 1500 delivers at triggers 0, 2, 3 and 4 and
          // skips 1 and 5, three frames in four triggers.
          if (elapsed < frames[cam]) continue;
          ++frames[cam];
        }
        const uint32_t source = config_.camera_rates ? frames[cam] : trigger + 1;
        const uint32_t total = frame_total(cam);
        // A packed frame makes five chunks, the last of 2621440 bytes, a wide one makes six full
        // ones, and kind 1 fits in one.
        for (uint32_t off = 0; off < total; off += kChunkBytes) {
          Piece p;
          p.camera = cam;
          p.source = source;
          p.offset = off;
          p.bytes = std::min(kChunkBytes, total - off);
          p.trigger_us = trigger_us;
          p.trigger_tag = trigger + 1;
          pieces.push_back(p);
        }
      }
    }
    if (chunk_mode_ && config_.interleave_chunks) {
      // Each camera's chunks stay in order; the cameras take turns.
      std::stable_sort(pieces.begin(), pieces.end(),
                       [](const Piece &a, const Piece &b) { return a.offset < b.offset; });
    }
    // The carrier frames of one trigger are spread over its period.
    for (size_t k = 0; k < pieces.size(); ++k) {
      // Five pieces in a 1 s period are due 200 ms apart. The times are absolute, so a slow fill
      // delays the next pieces but does not shift later triggers.
      const auto due = trigger_at + period * k / pieces.size();
      size_t index = 0;
      bool have = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The condition looks at stop_ alone, so a newly queued buffer does not bring a frame
        // forward; it ends at the due time or on a stop.
        if (cv_.wait_until(lock, due, [this] { return stop_; })) return;
        have = take_queued_locked(&index);
        if (!have) {
          ++sequence_;  // the driver counts the frame it could not store
          ++carrier_counter_;
          dropped_.fetch_add(1);
          continue;
        }
      }
      Piece &p = pieces[k];
      // The number is taken from the running carrier count just before filling. That count
      // includes dropped frames, so a loss shows as a gap in the trailer's frame counter.
      if (p.vymt) p.source = carrier_counter_;
      Buffer &b = buffers_[index];
      // Filled without mu_ so that ioctl calls aren't held up meanwhile. The index has left
      // queued_ and is not yet in done_, so the application can't get the buffer back in between.
      fill(b, p);
      SimCarrierFrameInfo info;
      info.vymt = p.vymt;
      info.camera = p.camera;
      info.source = p.source;
      info.offset = p.offset;
      {
        std::lock_guard<std::mutex> lock(mu_);
        info.sequence = sequence_;
      }
      // The hook runs without the lock, after the CRC is set and before the buffer is handed over,
      // so what it changes in the map reaches the reader with the old CRC.
      if (config_.on_frame) config_.on_frame(b.map, b.length, info);
      const uint64_t now = monotonic_us_now();
      std::lock_guard<std::mutex> lock(mu_);
      b.sequence = sequence_++;
      ++carrier_counter_;
      b.flags =
          V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF | V4L2_BUF_FLAG_DONE;
      // With error_every at 3, the third, sixth and ninth completed buffers carry the flag.
      // Dropped frames don't count, and a flagged buffer is still delivered with its data.
      if (config_.error_every != 0 && ++error_count % config_.error_every == 0)
        b.flags |= V4L2_BUF_FLAG_ERROR;
      b.bytesused = static_cast<uint32_t>(b.length);
      b.timestamp.tv_sec = static_cast<time_t>(now / 1000000u);
      b.timestamp.tv_usec = static_cast<suseconds_t>(now % 1000000u);
      // State, queue entry and eventfd count change under one lock, after the contents are
      // complete, so a reader woken by poll finds the buffer in done_ ready to read.
      b.where = Buffer::kDone;
      done_.push_back(index);
      completed_.fetch_add(1);
      const uint64_t one = 1;
      if (::write(event_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {}
    }
  }
}

}  // namespace orvex::sim
