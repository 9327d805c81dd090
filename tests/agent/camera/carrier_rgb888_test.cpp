// The carrier reader against the simulated carrier device: negotiation,
// RAW8 frames with VYMT trailers at the real trigger rate, copy mode, faults
// the driver reports, gap and slow-consumer logs, flushing, and RAW12 chunk
// streams rebuilt into whole camera frames (and thumbnails) at the rates the
// simulated Sensor Board reports.
#include "camera/carrier_rgb888.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "camera/profile_thumbnail.h"
#include "camera/raw_chunk.h"
#include "orvex/common/le.hpp"
#include "sim/carrier_device.hpp"
#include "support/sim_carrier_ops.hpp"

namespace {

using orvex::sim::SimCarrierConfig;
using orvex::sim::SimCarrierDevice;
using Clock = std::chrono::steady_clock;

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches are counted as well.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One device, its table, and a carrier handle on it.
struct Rig {
  // The order of these members matters: ops is built from device and carrier works through ops.
  // Members are destroyed in reverse and only after the destructor body, so the stop there still
  // finds the table and the device alive.
  SimCarrierDevice device;
  vyre_carrier_ops ops;
  vyre_carrier carrier{};
  explicit Rig(SimCarrierConfig config = {})
      : device(std::move(config)), ops(orvex::test::sim_carrier_ops(device)) {
    // Init takes whichever table is set at that moment. Setting it back to null right after
    // restores the default, so a carrier initialised later does not talk to this rig's device.
    vyre_carrier_set_ops(&ops);
    vyre_carrier_init(&carrier);
    vyre_carrier_set_ops(nullptr);
  }
  // Runs for rigs whose start was refused too, so stop has to cope with a carrier that never
  // started.
  ~Rig() { vyre_carrier_stop(&carrier); }
  int start() { return vyre_carrier_start(&carrier, "/dev/video11"); }
  // Reads until a frame comes (a poll timeout is retried) within `limit`.
  int read(vyre_carrier_frame *f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (vyre_carrier_read_frame(&carrier, f) == 0) return 0;
      // EIO means the driver handed back a failed buffer, which is a real result and ends the
      // wait. Other errors count as poll timeouts and are tried again until the limit.
      if (errno == EIO) return -1;
    }
    return -1;
  }
};

TEST(CarrierRgb888, DefaultTableIsTheKernel) {
  // Left uninitialised, so init has to set the fields that the checks and stop read.
  vyre_carrier c;
  vyre_carrier_init(&c);
  EXPECT_EQ(c.ops, vyre_carrier_default_ops());
  EXPECT_EQ(c.fd, -1);
  vyre_carrier_stop(&c);  // safe when never started
  EXPECT_EQ(vyre_carrier_start(&c, "/nonexistent/video11"), -1);
  EXPECT_FALSE(c.started);
  EXPECT_EQ(c.fd, -1);
}

TEST(CarrierRgb888, NegotiationRefusalsCloseTheDevice) {
  struct Case {
    const char *name;
    uint32_t granted, planes, bytesperline;
    bool starts;
  };
  // Accepted are 2 to 16 buffers, a single plane and at least 1280 * 3 = 3840 bytes per line. A
  // granted value of 0 forces no buffer count, and the name of the last row gives the result as
  // 16.
  const Case cases[] = {
      {"1 buffer", 1, 1, 3840, false}, {"17 buffers", 17, 1, 3840, false},
      {"2 planes", 0, 2, 3840, false}, {"3839 bytes per line", 0, 1, 3839, false},
      {"2 buffers", 2, 1, 3840, true}, {"16 buffers, padded lines", 0, 1, 4096, true},
  };
  for (const Case &c : cases) {
    SimCarrierConfig cfg;
    cfg.granted_buffers = c.granted;
    cfg.planes = c.planes;
    cfg.bytesperline = c.bytesperline;
    Rig rig(cfg);
    testing::internal::CaptureStderr();
    const int rc = rig.start();
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.starts) {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_TRUE(rig.carrier.started) << c.name;
      EXPECT_TRUE(rig.device.streaming()) << c.name;
      EXPECT_NE(
          log.find("carrier_rgb888: started /dev/video11 as 1280x1366 RGB888 carrier (3840 carrier "
                   "bytes/line, capture stride=" +
                   std::to_string(c.bytesperline)),
          std::string::npos)
          << log;
      EXPECT_EQ(rig.start(), 0) << "a second start is a no-op";
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      // A refused start must undo everything it did: the handle is back to fd -1 without state,
      // and the device is closed again.
      EXPECT_FALSE(rig.carrier.started) << c.name;
      EXPECT_EQ(rig.carrier.fd, -1) << c.name;
      EXPECT_EQ(rig.carrier.state, nullptr) << c.name;
      EXPECT_FALSE(rig.device.is_open()) << c.name;
    }
  }
}

TEST(CarrierRgb888, Raw8FramesWithTrailersAtTheRealRate) {
  Rig rig;  // V6N2: four RAW8 cameras, triggered at the profile's 30 FPS
  ASSERT_EQ(rig.device.trigger_mfps(), 30000u);
  struct timespec ts {};
  // Taken before the start, on the clock that dequeue_us is compared with, so the rate check below
  // has a lower bound that includes the first trigger.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t start_us =
      static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  ASSERT_EQ(rig.start(), 0);
  testing::internal::CaptureStderr();
  constexpr int kFrames = 45;
  uint64_t first_us = 0, last_us = 0;
  uint32_t previous_counter = 0, first_counter = 0;
  std::vector<uint8_t> previous_image;
  bool moved = false;
  for (int i = 0; i < kFrames; ++i) {
    vyre_carrier_frame f;
    ASSERT_EQ(rig.read(&f), 0) << i;
    ASSERT_TRUE(f.metadata_valid) << i;
    EXPECT_EQ(std::memcmp(f.metadata, "VYMT", 4), 0);
    const uint32_t counter = orvex::le::load32(f.metadata + 8);
    if (i > 0) {
      // Greater, not one more: frames the driver lost leave holes in the counter.
      EXPECT_GT(counter, previous_counter);
    }
    if (i == 0) first_counter = counter;
    previous_counter = counter;
    EXPECT_EQ(orvex::le::load32(f.metadata + 36 + 4), 5100u);  // camera 1 exposure
    EXPECT_GE(f.dmabuf_fd, 0);
    EXPECT_EQ(f.dmabuf_index, static_cast<int>(f.buffer_index));
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.stride, 1280u);
    // The four images lie back to back, each 1280 * 1024 = 0x140000 bytes, so camera 3 starts at
    // byte 3,932,160.
    EXPECT_EQ(f.camera[3], f.data + 3 * 0x140000);
    // The full image comparison runs for frames 0, 15 and 30 only. It uses the counter from the
    // trailer, not i, so lost frames do not shift the expected picture.
    if (i % 15 == 0) {
      for (unsigned cam = 0; cam < 4; ++cam)
        EXPECT_EQ(
            std::memcmp(f.camera[cam], rig.device.expected_raw8(cam, counter).data(), 1280 * 1024),
            0);
      // A copy is needed because the frame's buffer goes back to the driver: 45 frames are read
      // here without a release, far more than the 16 buffers.
      std::vector<uint8_t> image(f.camera[0], f.camera[0] + 1280 * 1024);
      if (!previous_image.empty() && image != previous_image) moved = true;
      previous_image = std::move(image);
    }
    if (i == 0) first_us = f.dequeue_us;
    last_us = f.dequeue_us;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(moved) << "the scene moves between frames";
  // The device cannot run ahead of its trigger: carrier frame n is made n
  // intervals of 33.3 ms after the start.
  EXPECT_GE(last_us - start_us, uint64_t{previous_counter} * 33333u * 9 / 10);
  EXPECT_GT(last_us, first_us);
  EXPECT_EQ(count_of(log, "metadata invalid"), 0u) << log;
  // The carrier frame counter skips exactly the frames the driver lost (a
  // loaded machine may be too slow to keep 16 buffers queued).
  EXPECT_LE(previous_counter - first_counter - (kFrames - 1), rig.device.frames_dropped());
  if (rig.device.frames_dropped() == 0) {
    EXPECT_EQ(count_of(log, "frame gap"), 0u) << log;
  }
  EXPECT_EQ(vyre_carrier_release_frame(&rig.carrier), 0);
  EXPECT_EQ(vyre_carrier_release_frame(&rig.carrier), 0);  // nothing held
}

TEST(CarrierRgb888, BadTrailersGiveZeroedMetadataAndThreeLogLines) {
  SimCarrierConfig cfg;
  cfg.on_frame = [](uint8_t *frame, size_t, const orvex::sim::SimCarrierFrameInfo &info) {
    // Alternately a wrong CRC and a wrong camera count (CRC kept right).
    if (info.sequence % 2 == 0) {
      // The trailer begins at 0x500000, right after the four images of 0x140000 bytes. The
      // exclusive or changes the byte whatever it held, where a fixed value might happen to be the
      // right one.
      frame[0x500000 + 84] ^= 0xFF;
    } else {
      frame[0x500000 + 20] = 5;
    }
  };
  Rig rig(cfg);
  ASSERT_EQ(rig.start(), 0);
  // The count is kept outside the carrier handle and may already have grown in earlier tests, so
  // only the difference is checked.
  const uint64_t before = vyre_carrier_invalid_metadata_count();
  testing::internal::CaptureStderr();
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    vyre_carrier_frame f;
    ASSERT_EQ(rig.read(&f), 0);
    EXPECT_FALSE(f.metadata_valid);
    const std::array<uint8_t, 88> zero{};
    EXPECT_EQ(std::memcmp(f.metadata, zero.data(), 88), 0);
    EXPECT_NE(f.camera[0], nullptr);  // the frame itself is still handed out
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vyre_carrier_invalid_metadata_count(), before + kFrames);
  // Only the first three invalid trailers are logged. With before = 0 this gives 3 lines, with 2
  // it gives min(3, 8) - 2 = 1. From 3 on the first branch returns 0, because the unsigned
  // subtraction would wrap.
  const uint64_t logged = before >= 3 ? 0 : std::min<uint64_t>(3, before + kFrames) - before;
  EXPECT_EQ(count_of(log, "carrier_rgb888: metadata invalid count="), logged) << log;
  // The exact texts carry the counts 1 and 2, which this test sees only if no invalid trailer was
  // counted before it.
  if (before == 0) {
    EXPECT_NE(log.find("metadata invalid count=1 reason=bad-meta-crc"), std::string::npos) << log;
    EXPECT_NE(log.find("metadata invalid count=2 reason=bad-camera-count"), std::string::npos)
        << log;
    EXPECT_NE(log.find("head=56 59 4d 54 02 00 58 00"), std::string::npos) << log;
    EXPECT_EQ(log.find("count=4 reason"), std::string::npos) << log;
  }
}

TEST(CarrierRgb888, CopyModeForPaddedLines) {
  SimCarrierConfig cfg;
  // Each line holds 3840 bytes of carrier data and 256 bytes of padding, so the images are not
  // contiguous in the capture buffer. The reader then copies the payload and has no dmabuf to
  // offer.
  cfg.bytesperline = 4096;
  Rig rig(cfg);
  ASSERT_EQ(rig.start(), 0);
  for (int i = 0; i < 3; ++i) {
    vyre_carrier_frame f;
    ASSERT_EQ(rig.read(&f), 0);
    EXPECT_TRUE(f.metadata_valid);
    EXPECT_EQ(f.dmabuf_fd, -1);
    EXPECT_EQ(f.dmabuf_index, -1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.camera[0]) % 4096, 0u) << "page-aligned payload copy";
    const uint32_t counter = orvex::le::load32(f.metadata + 8);
    for (unsigned cam = 0; cam < 4; ++cam)
      EXPECT_EQ(
          std::memcmp(f.camera[cam], rig.device.expected_raw8(cam, counter).data(), 1280 * 1024),
          0);
  }
}

TEST(CarrierRgb888, FailedBuffersAndPollTimeouts) {
  SimCarrierConfig cfg;
  cfg.error_every = 2;
  cfg.trigger_mfps = 4000;  // 250 ms apart: reads in between time out
  Rig rig(cfg);
  ASSERT_EQ(rig.start(), 0);
  testing::internal::CaptureStderr();
  int ok = 0, failed = 0, timeouts = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  // Calls the reader directly, since Rig::read retries timeouts and would hide them. The loop ends
  // once two frames, two failures and one timeout were seen, or after 20 seconds.
  while ((ok < 2 || failed < 2 || timeouts < 1) && Clock::now() < end) {
    vyre_carrier_frame f;
    // Cleared so that an EIO left by the previous read is not counted as another failed buffer.
    errno = 0;
    if (vyre_carrier_read_frame(&rig.carrier, &f) == 0) {
      ++ok;
    } else if (errno == EIO) {
      ++failed;
    } else {
      ++timeouts;
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(ok, 2);
  EXPECT_GE(failed, 2);
  EXPECT_GE(timeouts, 1);
  EXPECT_NE(log.find("carrier_rgb888: poll timeout count=1\n"), std::string::npos) << log;
  // The second timeout gets no line of its own. The newline in the pattern keeps a count such as
  // 20 from matching.
  EXPECT_EQ(log.find("poll timeout count=2\n"), std::string::npos) << log;
}

TEST(CarrierRgb888, GapsAndSlowConsumerAreLogged) {
  SimCarrierConfig cfg;
  // With two buffers, one held by the reader and one filled, the device has nowhere to put the
  // next frame. Losses therefore come quickly and without a long stall.
  cfg.granted_buffers = 2;
  Rig rig(cfg);
  ASSERT_EQ(rig.start(), 0);
  vyre_carrier_frame f;
  ASSERT_EQ(rig.read(&f), 0);  // holds one buffer; the other fills, then frames are lost
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (rig.device.frames_dropped() < 3 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(rig.device.frames_dropped(), 3u);
  testing::internal::CaptureStderr();
  // The first of these reads can return the frame that was waiting since before the loss. A later
  // one was captured after it, so its sequence number jumps and the gap is logged.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.read(&f), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("carrier_rgb888: slow consumer interval="), std::string::npos) << log;
  EXPECT_NE(log.find("carrier_rgb888: frame gap sequence="), std::string::npos) << log;
  EXPECT_NE(log.find("meta_valid=1/1"), std::string::npos) << log;
}

TEST(CarrierRgb888, FlushReturnsCompletedBuffers) {
  SimCarrierConfig cfg;
  // At one frame per second the next buffer is far off once the first has completed, so the flush
  // finds exactly one and the second flush finds none.
  cfg.trigger_mfps = 1000;
  Rig rig(cfg);
  uint32_t flushed = 99;
  // Flushing before the start is refused with EINVAL.
  EXPECT_EQ(vyre_carrier_flush_completed_frames(&rig.carrier, &flushed), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(rig.start(), 0);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (rig.device.frames_completed() < 1 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(vyre_carrier_flush_completed_frames(&rig.carrier, &flushed), 0);
  EXPECT_EQ(flushed, 1u);
  ASSERT_EQ(vyre_carrier_flush_completed_frames(&rig.carrier, &flushed), 0);
  EXPECT_EQ(flushed, 0u);
}

// Reads whole carrier frames into an assembler until every present camera
// completed `frames` frames; checks each against what the device sent.
void rebuild(Rig &rig, const std::array<orvex::sim::SimCameraProfile, 4> &cameras, unsigned frames,
             bool thumbnails) {
  // Hands out the carrier frame as it is, without looking for a trailer. The chunk streams carry
  // none, and checking for one would raise the invalid count that is compared at the end.
  rig.carrier.whole_frame = true;
  orvex_raw_assembler a;
  orvex_raw_assembler_init(&a);
  std::map<unsigned, unsigned> done;
  unsigned present = 0;
  const uint64_t invalid_before = vyre_carrier_invalid_metadata_count();
  const auto end = Clock::now() + std::chrono::seconds(60);
  std::vector<uint8_t> thumb(ORVEX_THUMBNAIL_ITEM_BYTES);
  while (Clock::now() < end) {
    present = 0;
    bool all = true;
    for (unsigned cam = 0; cam < 4; ++cam) {
      if (cameras[cam].kind == 0) continue;
      ++present;
      // The map creates a missing entry as 0, so a camera that has not delivered anything yet
      // keeps the loop going.
      if (done[cam] < frames) all = false;
    }
    if (all) break;
    vyre_carrier_frame f;
    ASSERT_EQ(rig.read(&f), 0);
    orvex_raw_chunk out{};
    const uint8_t *frame = nullptr;
    // The result is 1 when this chunk completed a camera frame, 0 when more chunks are needed and
    // negative on an error. The length 0x500A00 is the whole carrier frame, 1366 lines of 3840
    // bytes.
    const int rc = orvex_raw_assembler_feed(&a, f.data, 0x500A00, &out, &frame);
    // A chunk lost by the driver (a consumer too slow on a loaded machine)
    // costs its frame; nothing else may fail.
    if (rc == -EILSEQ && rig.device.frames_dropped() > 0) continue;
    ASSERT_GE(rc, 0);
    if (rc == 1) {
      // The expected frame is looked up by the camera and source number of the finished one, so a
      // frame lost earlier does not spoil the comparison.
      const auto expected = rig.device.expected_frame(out.camera, out.source);
      ASSERT_EQ(out.bytes, expected.size());
      // Once a frame is complete, chunk_crc covers the entire rebuilt frame and not its last
      // chunk.
      EXPECT_EQ(out.chunk_crc, orvex_raw_crc32(expected.data(), expected.size()));
      EXPECT_EQ(std::memcmp(frame, expected.data(), expected.size()), 0);
      if (thumbnails) {
        size_t len = 0;
        ASSERT_EQ(orvex_profile_thumbnail_build(&out, frame, out.bytes, nullptr, 0, thumb.data(),
                                                thumb.size(), &len),
                  0);
        EXPECT_EQ(orvex_profile_thumbnail_validate(thumb.data(), len), 0);
        EXPECT_EQ(orvex_profile_thumbnail_validate(thumb.data(), len - 1), -EBADMSG);
      }
      ++done[out.camera];
    }
    EXPECT_EQ(f.metadata_valid, false);  // whole frames: the trailer is not looked at
  }
  for (unsigned cam = 0; cam < 4; ++cam)
    if (cameras[cam].kind != 0) {
      // At least, not exactly: a camera can finish further frames while the loop still waits for
      // another one.
      EXPECT_GE(done[cam], frames) << cam;
    }
  EXPECT_EQ(a.decode_failures + a.chunk_crc_failures, 0u);
  EXPECT_EQ(vyre_carrier_invalid_metadata_count(), invalid_before);
  orvex_raw_assembler_destroy(&a);
}

TEST(CarrierRgb888, R7iFramesRebuiltFromOvc4ChunksAtTheRealRate) {
  SimCarrierConfig cfg;
  cfg.cameras = orvex::sim::sim_product_profiles("R7I");
  cfg.chunk_v4 = true;
  Rig rig(cfg);
  ASSERT_TRUE(rig.device.chunk_mode());
  ASSERT_EQ(rig.device.trigger_mfps(), 2000u);
  ASSERT_EQ(rig.start(), 0);
  // Taken after the start returned, so a little of the first interval may already be over. The
  // bound below is 900 ms and not a full second for that reason.
  const auto t0 = Clock::now();
  rebuild(rig, cfg.cameras, 2, true);
  // Two triggers at 2 FPS: the second frame's last chunk comes at 1 s at best.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));
}

TEST(CarrierRgb888, T3x9MixedFramesRebuiltFromOvc3Chunks) {
  SimCarrierConfig cfg;
  cfg.cameras = orvex::sim::sim_product_profiles("T3X9");
  Rig rig(cfg);
  ASSERT_EQ(rig.device.trigger_mfps(), 1000u);
  ASSERT_EQ(rig.start(), 0);
  rebuild(rig, cfg.cameras, 1, false);
}

}  // namespace
