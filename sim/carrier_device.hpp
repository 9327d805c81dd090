// The simulated carrier capture device: a stand-in for the board's V4L2
// multi-planar capture driver behind the agent's carrier device table (open,
// close, ioctl, mmap, munmap, poll with libc semantics). It negotiates the
// 1280x1366 RGB24 format and memory-mapped buffers (REQBUFS, QUERYBUF,
// EXPBUF, QBUF, DQBUF, STREAMON, STREAMOFF), and a producer thread fills
// queued buffers at the trigger rate with what the carrier hardware writes:
//   - all cameras RAW8 ("V6N2"): four 1280x1024 RAW8 images and a VYMT
//     trailer per carrier frame;
//   - otherwise ("R7I", "T3X9"): each camera frame cut into chunks of at most
//     0x500000 bytes, one per carrier frame, each with an OVC3 or OVC4 header.
// Images are a precomputed textured scene seen through a window that moves
// from frame to frame, so they compress and preview like real ones and cost
// one copy to make. Descriptors are real: the device is an eventfd that is
// readable while completed buffers wait, and each buffer is a memfd, which
// is also what EXPBUF hands out.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_board_profiles.hpp"
#include "sim/sim_camera_exposure.hpp"
#include "sim/sim_trigger_schedule.hpp"

namespace orvex::sim {

struct SimCarrierFrameInfo {
  uint32_t sequence = 0;  // V4L2 buffer sequence
  bool vymt = false;      // RAW8 carrier frame with a VYMT trailer
  unsigned camera = 0;    // chunk mode: the chunk's camera
  uint32_t source = 0;    // chunk mode: source frame sequence
  uint32_t offset = 0;    // chunk mode: chunk offset in the frame
};

struct SimCarrierConfig {
  std::string path = "/dev/video11";
  // The cameras, as the simulated Sensor Board reports them.
  std::array<SimCameraProfile, 4> cameras = sim_product_profiles("V6N2");
  // Trigger rate in milli-FPS; 0 takes the slowest present camera's rate
  // (the fastest one's with camera_rates).
  uint32_t trigger_mfps = 0;
  // Chunk mode: each camera delivers at its own profile rate, as a mixed
  // board's RAW8 cameras run faster than its RAW12 ones; its source
  // sequence counts its own frames. Off: every camera delivers on every
  // trigger.
  bool camera_rates = false;
  // What the driver answers in negotiation (faults: other values).
  uint32_t planes = 1;
  uint32_t bytesperline = 3840;  // above 3840: padded lines (copy mode)
  uint32_t granted_buffers = 0;  // 0: as many as asked, at most 16
  // Chunk headers: OVC4 (timing association 4 with trigger tag) for RAW12
  // cameras instead of OVC3 with the profile's association.
  bool chunk_v4 = false;
  // Every n-th completed buffer carries V4L2_BUF_FLAG_ERROR (0: never).
  uint32_t error_every = 0;
  // A device stuck on an error (0: never): once this many buffers were
  // dequeued, every poll answers POLLERR at once.
  uint32_t pollerr_after = 0;
  // A device whose reads keep failing (0: never): once this many buffers
  // were dequeued, poll still reports input but every DQBUF fails with EIO.
  uint32_t dqbuf_fail_after = 0;
  // Chunk mode: the chunks of one trigger's camera frames interleaved
  // (camera 0's first chunk, camera 1's first, ..., camera 0's second, ...)
  // rather than one camera's frame after the other's.
  bool interleave_chunks = false;
  // Chunk mode: cameras (bit per camera) that deliver nothing, as a camera
  // that stopped sending while the others go on.
  uint8_t silent_cameras = 0;
  // The RAW12 cameras' exposure, shared with the simulated board's camera
  // control: each frame's header reports the rows and gain in effect for
  // it, and its samples are the scene scaled by them. Null: the fixed
  // exposure of each camera (5000 + 100 x camera µs, gain 1024 + 64 x camera)
  // and the scene as drawn. Every camera must run at the trigger rate.
  std::shared_ptr<SimCameraExposure> exposure;
  // The trigger shared with the simulated Sensor Board (null: none): the
  // carrier starts at the board's cadence rate and switches to a new one at
  // the trigger the board named (chunk mode), and it publishes each trigger
  // it starts.
  std::shared_ptr<SimTriggerSchedule> trigger_schedule;
  // Called on each filled carrier frame before it completes (fault
  // injection: corrupt a trailer, a chunk, ...). Runs on the producer thread.
  std::function<void(uint8_t *frame, size_t length, const SimCarrierFrameInfo &)> on_frame;
};

// The 12-bit scene the carrier's RAW12 cameras see (and, scaled down, its
// RAW8 ones), at scene position x, y: what a benchmark codes as the
// carrier's frame.
uint16_t sim_carrier_scene12(uint32_t x, uint32_t y);

class SimCarrierDevice {
 public:
  explicit SimCarrierDevice(SimCarrierConfig config = {});
  ~SimCarrierDevice();
  SimCarrierDevice(const SimCarrierDevice &) = delete;
  SimCarrierDevice &operator=(const SimCarrierDevice &) = delete;

  // The device entry points, libc semantics (-1 with errno).
  int open(const char *path, int flags);
  int close(int fd);
  int ioctl(int fd, unsigned long request, void *arg);
  void *mmap(size_t length, int prot, int flags, int fd, off_t offset);
  int munmap(void *addr, size_t length);
  int poll(struct pollfd *fds, nfds_t count, int timeout_ms);

  // The camera frame `camera` delivers for `source` (packed12 or 16-bit
  // little-endian RAW12, or RAW8), as its chunks carry it.
  std::vector<uint8_t> expected_frame(unsigned camera, uint32_t source) const;
  // The RAW8 image camera `camera` shows in carrier frame `frame_counter`.
  std::vector<uint8_t> expected_raw8(unsigned camera, uint32_t frame_counter) const;

  bool is_open() const { return open_.load(); }
  bool streaming() const { return streaming_.load(); }
  uint64_t frames_completed() const { return completed_.load(); }
  // Carrier frames lost because no buffer was queued.
  uint64_t frames_dropped() const { return dropped_.load(); }
  uint32_t trigger_mfps() const { return trigger_mfps_; }
  // Polls and DQBUF calls made so far (how hard a reader retries).
  uint64_t polls() const { return polls_.load(); }
  uint64_t dequeue_calls() const { return dequeue_calls_.load(); }
  bool chunk_mode() const { return chunk_mode_; }

 private:
  struct Buffer {
    int memfd = -1;
    size_t length = 0;
    uint8_t *map = nullptr;  // the producer's own mapping
    enum { kUser, kQueued, kDone } where = kUser;
    uint32_t sequence = 0;
    uint32_t flags = 0;
    uint32_t bytesused = 0;
    struct timeval timestamp {};
  };
  struct Piece {  // one carrier frame to produce
    bool vymt = false;
    unsigned camera = 0;
    uint32_t source = 0;
    uint32_t offset = 0;
    uint32_t bytes = 0;
    uint64_t trigger_us = 0;  // the trigger's time in µs (chunk headers)
    uint64_t trigger_ns = 0;  // and in ns (VYMT trailer)
    uint32_t trigger_tag = 0;
  };

  int release_buffers_locked();
  void stop_producer();
  void producer_main();
  bool take_queued_locked(size_t *index);
  void fill(Buffer &b, const Piece &p);
  void fill_vymt(uint8_t *frame, const Piece &p);
  void fill_chunk(uint8_t *frame, const Piece &p);
  void frame_bytes(unsigned camera, uint32_t source, uint32_t offset, uint32_t bytes,
                   uint8_t *out) const;
  // frame_bytes with the exposure model's brightness applied.
  void exposed_bytes(unsigned camera, uint32_t source, uint32_t offset, uint32_t bytes,
                     uint8_t *out) const;
  uint32_t frame_total(unsigned camera) const;
  void window(unsigned camera, uint32_t source, uint32_t *dx, uint32_t *dy) const;
  void put_lines(uint8_t *frame, size_t at, const uint8_t *src, size_t n) const;

  SimCarrierConfig config_;
  uint32_t trigger_mfps_ = 0;
  bool chunk_mode_ = false;
  // Scenes: RAW8 (8-bit), packed12 and 16-bit RAW12 textures, larger than a
  // frame by the window's travel.
  std::vector<uint8_t> raw8_scene_;
  std::vector<uint8_t> packed_scene_;
  std::vector<uint8_t> wide_scene_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> open_{false};
  std::atomic<bool> streaming_{false};
  int event_fd_ = -1;
  uint32_t bytesperline_ = 0;
  std::vector<Buffer> buffers_;
  std::deque<size_t> queued_;
  std::deque<size_t> done_;
  uint32_t sequence_ = 0;
  uint32_t chunk_sequence_ = 0;
  uint32_t carrier_counter_ = 0;
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dropped_logged_{0};  // dropped_ when last logged
  std::atomic<uint64_t> dequeued_{0};        // buffers handed out by DQBUF
  std::atomic<uint64_t> polls_{0};
  std::atomic<uint64_t> dequeue_calls_{0};
  bool stop_ = false;
  std::thread producer_;
};

}  // namespace orvex::sim
