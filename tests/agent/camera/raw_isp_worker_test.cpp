// The offline ISP worker against the simulated ISP: each submission gets its
// own camera's picture even when the ISP answers late and out of order, a
// read-back that is never confirmed fails after 1.5 s, a Y-only picture gets
// grey chroma, and set-up follows its environment (roles, entity names,
// BTNR), with the black levels and white balance of the IQ file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/raw_isp_state.h"
#include "orvex/common/le.hpp"
#include "sim/mjpeg_encoder.hpp"
#include "sim/soft_isp.hpp"
#include "sim/carrier_device.hpp"
#include "support/sim_carrier_ops.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::sim::SimMjpegEncoder;
using orvex::sim::SimSoftIsp;
using orvex::sim::SimSoftIspConfig;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;

struct StateDeleter {
  void operator()(raw_isp_mjpeg_state *s) const { raw_isp_state_destroy(s); }
};
using StatePtr = std::unique_ptr<raw_isp_mjpeg_state, StateDeleter>;

// Environment variables set for one test and restored after it.
class Env {
 public:
  ~Env() {
    for (const auto &n : names_) unsetenv(n.c_str());
  }
  void set(const char *name, const char *value) {
    setenv(name, value, 1);
    names_.emplace_back(name);
  }

 private:
  std::vector<std::string> names_;
};

// Four RAW8 images, each camera its own pattern and level.
struct Images {
  std::vector<uint8_t> camera[4];
  vyre_carrier_frame frame{};
  Images() {
    for (uint32_t c = 0; c < 4; ++c) {
      camera[c].resize(static_cast<size_t>(kWidth) * kHeight);
      for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
          camera[c][static_cast<size_t>(y) * kWidth + x] =
              static_cast<uint8_t>(30 + 40 * c + ((x / (8 + 4 * c) + y / 16) % 2) * 20 + (x & 1) * 15);
        }
      }
      frame.camera[c] = camera[c].data();
    }
    frame.width = kWidth;
    frame.height = kHeight;
    frame.stride = kWidth;
    frame.dequeue_us = 123456;
    frame.dmabuf_fd = -1;
    frame.dmabuf_index = -1;
  }
};

class RawIspWorker : public ::testing::Test {
 protected:
  // A sequential-mode state: ISP worker 0 and MPP worker 0.
  StatePtr make(SimSoftIspConfig config = {}, int *setup_rc = nullptr) {
    isp_ = std::make_unique<SimSoftIsp>(std::move(config));
    raw_isp_platform p{isp_->aiq_ops(), isp_->rawstream_ops(), enc_.ops()};
    raw_isp_platform_set(&p);
    vyre_carrier_set_ops(carrier_ops_);
    StatePtr s(raw_isp_state_create());
    vyre_carrier_set_ops(nullptr);
    raw_isp_platform_set(nullptr);
    s->tall = pending_tall_;
    s->bayer = 3;
    s->trace_color = true;
    s->serial_pipeline = pending_serial_;
    s->dual = pending_dual_;
    raw_isp_state_set_geometry(s.get(), kWidth, kHeight, 30, 4u << 20, 88);
    configure_shared_awb(s.get());
    EXPECT_EQ(raw_isp_state_init_frame_mutex(s.get()), 0);
    EXPECT_EQ(raw_isp_state_alloc_buffers(s.get(), true), 0);
    EXPECT_EQ(setup_mpp_worker(s.get(), 0), 0);
    int rc = setup_rawstream_worker(s.get(), 0, false);
    if (setup_rc != nullptr) {
      *setup_rc = rc;
    } else {
      EXPECT_EQ(rc, 0);
    }
    return s;
  }

  // The picture the simulated ISP renders of camera `c` (no gains, no black).
  std::vector<uint8_t> expected(const Images &img, uint32_t c) {
    return SimSoftIsp::render(img.camera[c].data(), kWidth, kHeight, kWidth, 3, 0, 1.0f, 1.0f);
  }

  SimMjpegEncoder enc_;
  std::unique_ptr<SimSoftIsp> isp_;
  bool pending_serial_ = false;  // build the next state for the serial pipeline
  bool pending_tall_ = false;    // ... for TALL mode
  bool pending_dual_ = false;    // ... for dual mode (worker 0 takes the first ISP)
  const vyre_carrier_ops *carrier_ops_ = nullptr;  // the states' carrier device
};

// Reads a carrier frame within 10 s (poll timeouts are retried).
int read_frame(vyre_carrier *c, vyre_carrier_frame *f) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (vyre_carrier_read_frame(c, f) == 0) return 0;
  }
  return -1;
}

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST_F(RawIspWorker, EachSubmissionGetsItsOwnCamerasPicture) {
  Images img;
  StatePtr s = make();
  for (uint32_t c = 0; c < 4; ++c) {
    ASSERT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, c, 0), 0);
    EXPECT_TRUE(std::memcmp(s->mpp[0].isp_output, expected(img, c).data(), s->nv12_size) == 0)
        << c;
    ASSERT_EQ(encode_nv12(s.get(), s->mpp[0].isp_output, c, 0), 0);
    EXPECT_GT(s->jpeg_length[c], 0u);
  }
  // Parameters were generated for each image's own frame id, in order.
  EXPECT_EQ(isp_->params_frames(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(RawIspWorker, LateOutOfOrderPictureIsNeverTakenForTheNextCamera) {
  // Camera 0's picture comes 1.9 s after its submission, past its 1.5 s
  // wait, and lands while camera 2 waits for its own (due 0.3 s after it).
  SimSoftIspConfig cfg;
  cfg.delay_us = 300000;
  cfg.late_every = 1000;
  cfg.late_phase = 0;
  cfg.late_us = 1600000;
  Images img;
  StatePtr s = make(cfg);
  auto t0 = Clock::now();
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 0, 0), -1);
  EXPECT_GE(ms_since(t0), 1500);
  for (uint32_t c = 1; c < 4; ++c) {
    ASSERT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, c, 0), 0) << c;
    EXPECT_TRUE(std::memcmp(s->mpp[0].isp_output, expected(img, c).data(), s->nv12_size) == 0)
        << "camera " << c << " got another camera's picture";
  }
  EXPECT_EQ(isp_->pictures_delivered(), 4u);  // the late one came, and was dropped
}

TEST_F(RawIspWorker, ReorderedAndMislabelledPictures) {
  // Submissions while earlier pictures are still in flight come back newest
  // first; each wait still ends with its own picture.
  SimSoftIspConfig cfg;
  cfg.delay_us = 20000;
  cfg.reorder = true;
  Images img;
  StatePtr s = make(cfg);
  for (uint32_t c = 0; c < 4; ++c) {
    ASSERT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, c, 0), 0);
    EXPECT_TRUE(std::memcmp(s->mpp[0].isp_output, expected(img, c).data(), s->nv12_size) == 0);
  }
  // A picture carrying another sequence number is not this image's.
  s.reset();
  cfg = {};
  cfg.sequence_offset = 7;
  s = make(cfg);
  auto t0 = Clock::now();
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 1, 0), -1);
  EXPECT_GE(ms_since(t0), 1500);
}

TEST_F(RawIspWorker, FourQueuedAtOnceComeBackReversedIntoTheirOwnBuffers) {
  // Four images in flight at once (four raw slots); the ISP answers newest
  // first and each picture lands in its own camera's buffer.
  SimSoftIspConfig cfg;
  cfg.delay_us = 30000;
  cfg.reorder = true;
  Images img;
  pending_serial_ = true;
  StatePtr s = make(cfg);
  ASSERT_EQ(s->mpp[0].raw_slots, 4u);
  rkraw2_record rec[4];
  for (uint32_t c = 0; c < 4; ++c) ASSERT_EQ(fill_rkraw2(s.get(), &img.frame, c, 0, &rec[c]), 0);
  EXPECT_NE(rec[0].address, rec[3].address);
  raw_isp_isp_worker &w = s->isp[0];
  pthread_mutex_lock(&w.mutex);
  for (uint32_t c = 0; c < 4; ++c) {
    s->serial[c] = raw_isp_serial_slot{rec[c].frame_id, c, true};
    s->serial_ready[c] = false;
  }
  const uint32_t outputs = w.outputs_delivered + 4;
  pthread_mutex_unlock(&w.mutex);
  uint32_t readbacks = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    ASSERT_EQ(raw_isp_queue_readback(s.get(), 0, &rec[c], &readbacks), 0);
  }
  EXPECT_EQ(readbacks, 4u);
  ASSERT_EQ(wait_isp_frame(s.get(), 0, outputs, readbacks), 0);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_TRUE(s->serial_ready[c]);
    EXPECT_FALSE(s->serial[c].active);
    EXPECT_TRUE(std::memcmp(s->nv12[c], expected(img, c).data(), s->nv12_size) == 0) << c;
  }
  // A picture for no active slot is a copy error of the batch.
  pthread_mutex_lock(&w.mutex);
  s->serial[0] = raw_isp_serial_slot{999, 0, true};
  pthread_mutex_unlock(&w.mutex);
  ASSERT_EQ(fill_rkraw2(s.get(), &img.frame, 0, 0, &rec[0]), 0);
  ASSERT_EQ(raw_isp_queue_readback(s.get(), 0, &rec[0], nullptr), 0);
  EXPECT_EQ(wait_isp_frame(s.get(), 0, outputs + 1, readbacks + 1), -1);
  EXPECT_TRUE(w.copy_error);
}

// The digest of the bytes the simulated ISP read back for each frame id.
std::map<uint32_t, uint64_t> read_back(const SimSoftIsp &isp) {
  std::map<uint32_t, uint64_t> m;
  for (const SimSoftIsp::Readback &r : isp.readbacks()) m[r.frame_id] = r.digest;
  return m;
}

uint64_t digest(const Images &img, uint32_t c) {
  return SimSoftIsp::image_digest(img.camera[c].data(), img.camera[c].size());
}

TEST_F(RawIspWorker, RawSlotIsRefilledOnlyAfterItsOwnReadBack) {
  // The ISP reads camera 0's image back 1.8 s after it was queued, past its
  // submitter's 1.5 s wait. Camera 1's image goes to the same (only) raw
  // slot: it must not be copied there before camera 0's read-back, and its
  // wait must not end on camera 0's late confirmation.
  SimSoftIspConfig cfg;
  cfg.readback_late_every = 1000;
  cfg.readback_late_phase = 0;
  cfg.readback_late_us = 1800000;
  Images img;
  StatePtr s = make(cfg);
  ASSERT_EQ(s->mpp[0].raw_slots, 1u);
  auto t0 = Clock::now();
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 0, 0), -1);
  EXPECT_GE(ms_since(t0), 1500);
  EXPECT_TRUE(s->isp[0].slot_queued[0]);
  ASSERT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 1, 0), 0);
  EXPECT_GE(ms_since(t0), 1800);
  EXPECT_TRUE(std::memcmp(s->mpp[0].isp_output, expected(img, 1).data(), s->nv12_size) == 0);
  // Each image the ISP read was its own camera's.
  const std::map<uint32_t, uint64_t> got = read_back(*isp_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(1), digest(img, 0)) << "camera 0's slot was overwritten before its read-back";
  EXPECT_EQ(got.at(2), digest(img, 1));
  EXPECT_EQ(s->isp[0].readbacks_completed, 2u);
  EXPECT_FALSE(s->isp[0].slot_queued[0]);
}

TEST_F(RawIspWorker, SlotNeverReadBackIsNotRefilled) {
  // Read-backs never confirmed: the slot stays the library's, so the next
  // image fails after 1.5 s instead of overwriting it, and a cancel ends
  // that wait too.
  SimSoftIspConfig cfg;
  cfg.confirm_readback = false;
  Images img;
  StatePtr s = make(cfg);
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 0, 0), -1);
  rkraw2_record r;
  auto t0 = Clock::now();
  EXPECT_EQ(fill_rkraw2(s.get(), &img.frame, 1, 0, &r), -1);
  EXPECT_GE(ms_since(t0), 1500);
  EXPECT_EQ(read_back(*isp_).at(1), digest(img, 0));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->cancel.store(true);
    pthread_mutex_lock(&s->isp[0].mutex);
    pthread_cond_broadcast(&s->isp[0].cond);
    pthread_mutex_unlock(&s->isp[0].mutex);
  });
  t0 = Clock::now();
  EXPECT_EQ(fill_rkraw2(s.get(), &img.frame, 1, 0, &r), -1);
  EXPECT_LT(ms_since(t0), 1400);
  canceller.join();
}

TEST_F(RawIspWorker, SerialSlotsWaitEachForItsOwnReadBack) {
  // Four images in the four slots; the second one's read-back comes 1.8 s
  // late and holds the two behind it. The batch's wait gives up; the next
  // batch's images go to slots 0..3 again: slot 0 (read back) is refilled
  // at once, slot 1 only after its late read-back, and every image the ISP
  // read is the one its own submission put there.
  SimSoftIspConfig cfg;
  cfg.readback_late_every = 1000;
  cfg.readback_late_phase = 1;
  cfg.readback_late_us = 1800000;
  Images img;
  pending_serial_ = true;
  StatePtr s = make(cfg);
  raw_isp_isp_worker &w = s->isp[0];
  rkraw2_record rec[4];
  auto t0 = Clock::now();
  for (uint32_t c = 0; c < 4; ++c) ASSERT_EQ(fill_rkraw2(s.get(), &img.frame, c, 0, &rec[c]), 0);
  pthread_mutex_lock(&w.mutex);
  for (uint32_t c = 0; c < 4; ++c) s->serial[c] = raw_isp_serial_slot{rec[c].frame_id, c, true};
  const uint32_t outputs = w.outputs_delivered + 4;
  pthread_mutex_unlock(&w.mutex);
  uint32_t readbacks = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    ASSERT_EQ(raw_isp_queue_readback(s.get(), 0, &rec[c], &readbacks), 0);
    EXPECT_EQ(rec[c].slot, c);
  }
  EXPECT_EQ(wait_isp_frame(s.get(), 0, outputs, readbacks), -1);
  pthread_mutex_lock(&w.mutex);
  EXPECT_EQ(w.readbacks_completed, 1u);
  EXPECT_FALSE(w.slot_queued[0]);
  EXPECT_TRUE(w.slot_queued[1] && w.slot_queued[2] && w.slot_queued[3]);
  pthread_mutex_unlock(&w.mutex);
  // Cameras 3, 2, 1, 0 into slots 0, 1, 2, 3: each lands on another
  // camera's image.
  rkraw2_record next[4];
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(fill_rkraw2(s.get(), &img.frame, 3 - i, 0, &next[i]), 0) << i;
    EXPECT_EQ(next[i].slot, i);
    if (i == 1) {
      EXPECT_GE(ms_since(t0), 1800);
    }
    ASSERT_EQ(raw_isp_queue_readback(s.get(), 0, &next[i], &readbacks), 0);
  }
  EXPECT_EQ(readbacks, 8u);
  // (Only the read-backs: the second batch's pictures have no serial slot.)
  const auto end = Clock::now() + std::chrono::seconds(10);
  bool all = false;
  while (!all && Clock::now() < end) {
    pthread_mutex_lock(&w.mutex);
    all = w.readbacks_completed == readbacks;
    pthread_mutex_unlock(&w.mutex);
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(all);
  const std::map<uint32_t, uint64_t> got = read_back(*isp_);
  ASSERT_EQ(got.size(), 8u);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(got.at(rec[c].frame_id), digest(img, c)) << "first batch, camera " << c;
    EXPECT_EQ(got.at(next[c].frame_id), digest(img, 3 - c)) << "second batch, slot " << c;
  }
}

TEST_F(RawIspWorker, AbandonedBatchsLatePictureDoesNotFailTheNextBatch) {
  // Batch of frame ids 5..8 active; a picture of id 3 (an abandoned batch's)
  // is dropped, one of id 6 lands in camera 1's buffer, one of id 20 (no
  // batch of ours) is a copy error.
  Images img;
  pending_serial_ = true;
  StatePtr s = make();
  raw_isp_isp_worker &w = s->isp[0];
  pthread_mutex_lock(&w.mutex);
  for (uint32_t c = 0; c < 4; ++c) s->serial[c] = raw_isp_serial_slot{5 + c, c, true};
  s->serial_first_sequence = 5;
  s->serial_started = true;
  pthread_mutex_unlock(&w.mutex);
  const std::vector<uint8_t> picture = expected(img, 1);
  rkrawstream_buffer buf{3, 3, static_cast<uint32_t>(picture.size()), picture.data(), &w.callback};
  ASSERT_EQ(isp_output_cb(&buf), 0);
  EXPECT_FALSE(w.copy_error);
  EXPECT_EQ(w.outputs_delivered, 0u);
  buf.sequence = 6;
  ASSERT_EQ(isp_output_cb(&buf), 0);
  EXPECT_FALSE(w.copy_error);
  EXPECT_TRUE(s->serial_ready[1]);
  EXPECT_EQ(w.outputs_delivered, 1u);
  EXPECT_TRUE(std::memcmp(s->nv12[1], picture.data(), s->nv12_size) == 0);
  buf.sequence = 20;
  ASSERT_EQ(isp_output_cb(&buf), 0);
  EXPECT_TRUE(w.copy_error);
}

TEST_F(RawIspWorker, ReadBackConfirmationWithNothingQueuedIsIgnored) {
  Images img;
  StatePtr s = make();
  readback_done_cb(&s->isp[0].callback);
  EXPECT_EQ(s->isp[0].readbacks_completed, 0u);
  // The next image's wait still needs its own read-back, and gets it.
  ASSERT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 2, 0), 0);
  EXPECT_EQ(s->isp[0].readbacks_completed, 1u);
  EXPECT_EQ(read_back(*isp_).at(1), digest(img, 2));
}

TEST_F(RawIspWorker, TallPassOverCarrierFramesSplitsIntoTheFourCameras) {
  orvex::sim::SimCarrierDevice device;
  vyre_carrier_ops ops = orvex::test::sim_carrier_ops(device);
  carrier_ops_ = &ops;
  pending_tall_ = true;
  StatePtr s = make();
  ASSERT_EQ(s->isp_height, 4096u);
  ASSERT_EQ(vyre_carrier_start(&s->carrier, "/dev/video11"), 0);
  for (int i = 0; i < 3; ++i) {
    vyre_carrier_frame f{};
    ASSERT_EQ(read_frame(&s->carrier, &f), 0);
    ASSERT_TRUE(f.metadata_valid);
    const uint32_t counter = orvex::le::load32(f.metadata + 8);
    ASSERT_EQ(process_tall_isp_once(s.get(), &f), 0);
    for (uint32_t c = 0; c < 4; ++c) {
      std::vector<uint8_t> raw = device.expected_raw8(c, counter);
      std::vector<uint8_t> want =
          SimSoftIsp::render(raw.data(), kWidth, kHeight, kWidth, 3, 0, 1.0f, 1.0f);
      EXPECT_TRUE(std::memcmp(s->nv12[c], want.data(), s->nv12_size) == 0) << i << " " << c;
    }
  }
  EXPECT_EQ(isp_->params_frames().size(), 3u);
}

TEST_F(RawIspWorker, TallPictureWithoutChromaIsACopyError) {
  orvex::sim::SimCarrierDevice device;
  vyre_carrier_ops ops = orvex::test::sim_carrier_ops(device);
  carrier_ops_ = &ops;
  pending_tall_ = true;
  SimSoftIspConfig cfg;
  cfg.y_only = true;
  StatePtr s = make(cfg);
  ASSERT_EQ(vyre_carrier_start(&s->carrier, "/dev/video11"), 0);
  vyre_carrier_frame f{};
  ASSERT_EQ(read_frame(&s->carrier, &f), 0);
  EXPECT_EQ(process_tall_isp_once(s.get(), &f), -1);
  EXPECT_TRUE(s->isp[0].copy_error);
  EXPECT_EQ(s->isp[0].outputs_delivered, 0u);
}

TEST_F(RawIspWorker, PrimingBuildsOnlyTheStreams) {
  isp_ = std::make_unique<SimSoftIsp>();
  raw_isp_platform p{isp_->aiq_ops(), isp_->rawstream_ops(), enc_.ops()};
  raw_isp_platform_set(&p);
  StatePtr s(raw_isp_state_create());
  raw_isp_platform_set(nullptr);
  s->tall = true;
  raw_isp_state_set_geometry(s.get(), kWidth, kHeight, 30, 4u << 20, 88);
  configure_shared_awb(s.get());
  ASSERT_EQ(setup_rawstream_worker(s.get(), 0, true), 0);
  EXPECT_EQ(s->isp[0].aiq, nullptr);
  EXPECT_TRUE(s->isp[0].readback_started);
  EXPECT_EQ(isp_->contexts_alive(), 0u);
  EXPECT_EQ(isp_->streams_alive(), 1u);
  s.reset();
  EXPECT_EQ(isp_->streams_alive(), 0u);
  EXPECT_EQ(enc_.encoders_alive(), 0u);
}

TEST_F(RawIspWorker, CarrierFramesAtTheTriggerRateThroughIspAndEncoder) {
  // The board's V6N2 rig: four cameras at their trigger rate, each frame
  // measured for white balance, every camera rendered and encoded in turn.
  orvex::sim::SimCarrierDevice device;
  vyre_carrier_ops ops = orvex::test::sim_carrier_ops(device);
  carrier_ops_ = &ops;
  StatePtr s = make();
  ASSERT_EQ(vyre_carrier_start(&s->carrier, "/dev/video11"), 0);
  const int frames = 6;
  for (int i = 0; i < frames; ++i) {
    vyre_carrier_frame f{};
    ASSERT_EQ(read_frame(&s->carrier, &f), 0);
    update_shared_awb_from_frame(s.get(), &f);
    for (uint32_t c = 0; c < 4; ++c) {
      ASSERT_EQ(raw_isp_submit_and_wait(s.get(), &f, c, 0), 0);
      // The RAW copy was balanced with this frame's gains and black levels.
      std::vector<uint8_t> copy(static_cast<size_t>(kWidth) * kHeight);
      orvex_shared_awb_copy_raw8_calibrated(copy.data(), kWidth, f.camera[c], f.stride, kWidth,
                                            kHeight, 3, s->black_levels[c], s->awb_state.r_gain,
                                            s->awb_state.b_gain);
      std::vector<uint8_t> want =
          SimSoftIsp::render(copy.data(), kWidth, kHeight, kWidth, 3, 0, 1.0f, 1.0f);
      EXPECT_TRUE(std::memcmp(s->mpp[0].isp_output, want.data(), s->nv12_size) == 0);
      ASSERT_EQ(encode_nv12(s.get(), s->mpp[0].isp_output, c, 0), 0);
    }
    EXPECT_EQ(apply_shared_awb_to_aiq(s.get(), 0, false), 0);
  }
  EXPECT_TRUE(s->awb_state.valid);
  EXPECT_EQ(s->awb_state.updates, static_cast<uint64_t>(frames));
}

TEST_F(RawIspWorker, DroppedPictureFailsOnlyItsOwnWait) {
  SimSoftIspConfig cfg;
  cfg.drop_every = 2;
  Images img;
  StatePtr s = make(cfg);
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 0, 0), 0);
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 1, 0), -1);
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 2, 0), 0);
  EXPECT_TRUE(std::memcmp(s->mpp[0].isp_output, expected(img, 2).data(), s->nv12_size) == 0);
}

TEST_F(RawIspWorker, ReadbackNeverConfirmedFailsAfterOneAndAHalfSeconds) {
  SimSoftIspConfig cfg;
  cfg.confirm_readback = false;
  Images img;
  StatePtr s = make(cfg);
  auto t0 = Clock::now();
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 2, 0), -1);
  long long ms = ms_since(t0);
  EXPECT_GE(ms, 1500);
  EXPECT_LT(ms, 4000);
  EXPECT_EQ(s->isp[0].outputs_delivered, 1u);  // the picture itself came
  EXPECT_EQ(s->isp[0].readbacks_completed, 0u);
}

TEST_F(RawIspWorker, CancelEndsTheWaitPromptly) {
  SimSoftIspConfig cfg;
  cfg.confirm_readback = false;
  Images img;
  StatePtr s = make(cfg);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->cancel.store(true);
    pthread_mutex_lock(&s->isp[0].mutex);
    pthread_cond_broadcast(&s->isp[0].cond);
    pthread_mutex_unlock(&s->isp[0].mutex);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 0, 0), -1);
  EXPECT_LT(ms_since(t0), 1400);
  canceller.join();
}

TEST_F(RawIspWorker, YOnlyPictureGetsGreyChroma) {
  SimSoftIspConfig cfg;
  cfg.y_only = true;
  Images img;
  StatePtr s = make(cfg);
  ASSERT_EQ(raw_isp_submit_and_wait(s.get(), &img.frame, 1, 0), 0);
  std::vector<uint8_t> want = expected(img, 1);
  EXPECT_TRUE(std::memcmp(s->mpp[0].isp_output, want.data(), s->y_size) == 0);
  for (size_t i = s->y_size; i < s->nv12_size; i += 997) {
    ASSERT_EQ(s->mpp[0].isp_output[i], 128) << i;
  }
}

TEST_F(RawIspWorker, RawImageAndRecordAsQueued) {
  // Metadata: camera 1 exposed 5000 µs at analog gain 2.0 and digital 1.5.
  Images img;
  orvex::le::store32(img.frame.metadata + 36 + 4, 5000);
  orvex::le::store32(img.frame.metadata + 52 + 4, 2048);
  orvex::le::store32(img.frame.metadata + 68 + 4, 1536);
  img.frame.metadata_valid = true;
  Env env;
  env.set("ORVEX_EXPOSURE_AWARE_IQ", "0");
  env.set("ORVEX_SHARED_AWB_RAW_PREPROCESS", "no");
  StatePtr s = make();
  s->awb_state.valid = true;
  s->awb_state.r_gain = 1.5f;
  s->awb_state.b_gain = 0.75f;
  rkraw2_record r;
  ASSERT_EQ(fill_rkraw2(s.get(), &img.frame, 1, 0, &r), 0);
  EXPECT_EQ(r.header, RKRAW2_BLOCK_HEADER);
  EXPECT_STREQ(r.sensor, "imx415");
  EXPECT_STREQ(r.mode, "normal");
  EXPECT_EQ(r.frame_id, 1u);
  EXPECT_EQ(r.width, kWidth);
  EXPECT_EQ(r.height, kHeight);
  EXPECT_EQ(r.bits, 8);
  EXPECT_EQ(r.bayer, 3);
  EXPECT_EQ(r.memory, RKRAW2_MEMORY_ADDRESS);
  EXPECT_EQ(r.fd, 0);
  EXPECT_EQ(r.length, kWidth * kHeight);
  EXPECT_EQ(r.address, s->mpp[0].raw[0].address);
  EXPECT_EQ(r.timestamp_us, 123456u);
  EXPECT_EQ(r.info.header, RKRAW2_INFO_HEADER);
  EXPECT_EQ(r.info.frame_id, 1u);
  EXPECT_FLOAT_EQ(r.info.exposure_s, 0.005f);
  EXPECT_FLOAT_EQ(r.info.isp_gain, 3.0f);  // no exposure-aware base: 2.0 x 1.5
  EXPECT_FLOAT_EQ(r.info.wb_r_gain, 1.5f);  // the ISP balances, not the copy
  EXPECT_FLOAT_EQ(r.info.wb_b_gain, 0.75f);
  // Plain copy, guard zero.
  EXPECT_EQ(std::memcmp(r.address, img.camera[1].data(), img.camera[1].size()), 0);
  for (size_t i = 0; i < RAW_ISP_DMA_GUARD; i += 4093) {
    ASSERT_EQ(r.address[img.camera[1].size() + i], 0);
  }
  // A camera without exposure: 15 ms. A missing image is refused.
  ASSERT_EQ(fill_rkraw2(s.get(), &img.frame, 0, 0, &r), 0);
  EXPECT_FLOAT_EQ(r.info.exposure_s, 0.015f);
  img.frame.camera[3] = nullptr;
  EXPECT_EQ(fill_rkraw2(s.get(), &img.frame, 3, 0, &r), -1);
  EXPECT_EQ(fill_rkraw2(s.get(), &img.frame, 4, 0, &r), -1);
}

TEST_F(RawIspWorker, SetUpFollowsItsEnvironment) {
  struct Row {
    std::vector<std::pair<const char *, const char *>> env;
    std::string entity;
    bool ok;
    std::string driver;
    int isp_index;
    bool dual = false;
  } rows[] = {
      {{{"ORVEX_RKISP_DRIVER", "rkisp7"}, {"ORVEX_RKISP1_DRIVER", ""}}, "m00_b_imx415", true,
       "rkisp0", 0, true},
      {{{"ORVEX_RKISP0_DRIVER", "rkisp5"}, {"ORVEX_RKISP0_INDEX", "010"}}, "m00_b_imx415", true,
       "rkisp5", 8, true},
      {{}, "m00_b_imx415 1-001a", true, "rkisp1", 1},
      {{{"ORVEX_RKISP_DRIVER", "rkisp7"}, {"ORVEX_RKISP1_DRIVER", ""}}, "m01_f_imx415", true,
       "rkisp7", 1},
      {{{"ORVEX_RKISP_INDEX", "9"}}, "m99_s_x", true, "rkisp1", 1},
      {{{"ORVEX_RKISP_INDEX", "9"}, {"ORVEX_RKISP1_INDEX", "0x3"}}, "m00_b_imx415", true,
       "rkisp1", 3},
      {{}, "m0a_b_imx415", false, "", 0},
      {{}, "m00_c_imx415", false, "", 0},
      {{}, "m00_b_", false, "", 0},
      {{}, "", false, "", 0},  // pre-initialisation fails
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.entity);
    Env env;
    for (const auto &[k, v] : r.env) env.set(k, v);
    SimSoftIspConfig cfg;
    cfg.entity = r.entity;
    pending_dual_ = r.dual;
    int rc = 0;
    StatePtr s = make(cfg, &rc);
    EXPECT_EQ(rc == 0, r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(isp_->last_driver(), r.driver);
    EXPECT_EQ(isp_->last_sensor(), "imx415");
    EXPECT_EQ(isp_->lens_by_isp().at("default"), r.isp_index);
    s.reset();
    EXPECT_EQ(isp_->streams_alive(), 0u);
    EXPECT_EQ(isp_->contexts_alive(), 0u);
  }
}

TEST_F(RawIspWorker, WhiteBalanceSettingsFallBackToTheirDefaults) {
  struct Row {
    std::vector<std::pair<const char *, const char *>> env;
    uint32_t step, min, max, black;
    int32_t override_level;
    bool shared, preprocess;
  } rows[] = {
      {{}, 16, 8, 245, 13, -1, true, true},
      {{{"ORVEX_SHARED_AWB_STEP", "1"}}, 16, 8, 245, 13, -1, true, true},
      {{{"ORVEX_SHARED_AWB_STEP", "129"}}, 16, 8, 245, 13, -1, true, true},
      {{{"ORVEX_SHARED_AWB_STEP", "0x7"}}, 8, 8, 245, 13, -1, true, true},
      {{{"ORVEX_SHARED_AWB_MIN", "250"}}, 16, 8, 245, 13, -1, true, true},
      {{{"ORVEX_SHARED_AWB_MIN", "20"}, {"ORVEX_SHARED_AWB_MAX", "200"}}, 16, 20, 200, 13, -1,
       true, true},
      {{{"ORVEX_SHARED_AWB_BLACK_LEVEL", "255"}}, 16, 8, 245, 13, -1, true, true},
      {{{"ORVEX_SHARED_AWB_BLACK_LEVEL", "0"}}, 16, 8, 245, 0, 0, true, true},
      {{{"ORVEX_SHARED_AWB", "OFF"}}, 16, 8, 245, 13, -1, false, false},
      {{{"ORVEX_SHARED_AWB", ""}}, 16, 8, 245, 13, -1, true, true},
      {{{"ORVEX_SHARED_AWB_RAW_PREPROCESS", "False"}}, 16, 8, 245, 13, -1, true, false},
  };
  for (const Row &r : rows) {
    Env env;
    for (const auto &[k, v] : r.env) env.set(k, v);
    StatePtr s(raw_isp_state_create());
    configure_shared_awb(s.get());
    SCOPED_TRACE(r.env.empty() ? "defaults" : r.env[0].second);
    EXPECT_EQ(s->awb_config.step, r.step);
    EXPECT_EQ(s->awb_config.min, r.min);
    EXPECT_EQ(s->awb_config.max, r.max);
    EXPECT_EQ(s->awb_config.black_level, r.black);
    EXPECT_EQ(s->black_override, r.override_level);
    EXPECT_EQ(s->shared_awb, r.shared);
    EXPECT_EQ(s->raw_preprocess, r.preprocess);
    EXPECT_FALSE(s->awb_state.valid);
  }
}

TEST_F(RawIspWorker, BtnrRequestIsVerified) {
  {
    Env env;
    env.set("ORVEX_RKISP_BTNR", "9");  // out of range: BTNR bypassed
    SimSoftIspConfig cfg;
    cfg.btnr_ignores_bypass = true;  // the library keeps bypass 0
    int rc = 0;
    StatePtr s = make(cfg, &rc);
    EXPECT_EQ(rc, -1);
  }
  Env env;
  env.set("ORVEX_RKISP_BTNR", "2");  // on: bypass 0, which the library keeps
  SimSoftIspConfig cfg;
  cfg.btnr_ignores_bypass = true;
  int rc = 0;
  StatePtr s = make(cfg, &rc);
  EXPECT_EQ(rc, 0);
}

TEST_F(RawIspWorker, BlackLevelsAndWhiteBalanceFromTheIqFile) {
  orvex::test::TempDir dir("orvex-iq");
  std::string iso = "[50,100,200,400,800,1600,3200,6400,12800,25600,51200,102400,204800]";
  std::string dyn = "[";
  for (int i = 0; i < 13; ++i) {
    dyn += std::string(i ? "," : "") + "{\"obcPreTnr\":{\"hw_blcC_obR_val\":" +
           std::to_string(16 * (10 + i)) + ",\"hw_blcC_obGr_val\":160,\"hw_blcC_obGb_val\":160," +
           "\"hw_blcC_obB_val\":160}}";
  }
  dyn += "]";
  std::ofstream(dir.str() + "/FakeCamera0.json")
      << "{\"sensor_calib\":{\"iso_list\":" << iso
      << "},\"main_scene\":[{\"name\":\"normal\",\"sub_scene\":[{\"name\":\"day\","
         "\"scene_isp39\":{\"blc\":{\"en\":1,\"bypass\":0,\"opMode\":\"RK_AIQ_OP_MODE_AUTO\","
         "\"stAuto\":{\"dyn\":"
      << dyn << "}}}}]}]}";
  Env env;
  env.set("ORVEX_RKAIQ_IQPATH", dir.str().c_str());
  env.set("ORVEX_SHARED_AWB_RAW_PREPROCESS", "0");
  env.set("ORVEX_SHARED_AWB_STEP", "7");
  StatePtr s = make();
  EXPECT_TRUE(s->black_table_loaded);
  EXPECT_EQ(s->awb_config.step, 8u);
  EXPECT_EQ(s->black_levels[0][0], 10u);
  EXPECT_FALSE(s->raw_preprocess);
  // Camera 2 at analog gain 4.0 (ISO 200): R 12; camera 3 did not expose.
  Images img;
  for (uint32_t c = 0; c < 4; ++c) orvex::le::store32(img.frame.metadata + 36 + 4 * c, 8000);
  orvex::le::store32(img.frame.metadata + 36 + 12, 0);
  orvex::le::store32(img.frame.metadata + 52 + 8, 4096);
  img.frame.metadata_valid = true;
  update_shared_awb_from_frame(s.get(), &img.frame);
  EXPECT_EQ(s->black_levels[2][0], 12u);
  EXPECT_EQ(s->black_levels[2][3], 10u);
  EXPECT_EQ(s->black_levels[1][0], 10u);
  EXPECT_TRUE(s->awb_state.valid);
  EXPECT_EQ(s->awb_stats.accepted[3], 0u);  // left out
  EXPECT_GT(s->awb_stats.accepted[0], 0u);
  // The gains go to the ISP (no RAW pre-processing), once within 100 ms.
  const uint64_t sets = isp_->wb_sets();
  ASSERT_EQ(apply_shared_awb_to_aiq(s.get(), 0, true), 0);
  EXPECT_EQ(isp_->wb_sets(), sets + 1);
  EXPECT_FLOAT_EQ(isp_->wb_gains()[0], s->awb_state.r_gain);
  EXPECT_FLOAT_EQ(isp_->wb_gains()[3], s->awb_state.b_gain);
  s->awb_state.r_gain += 0.5f;
  ASSERT_EQ(apply_shared_awb_to_aiq(s.get(), 0, false), 0);  // too soon
  EXPECT_EQ(isp_->wb_sets(), sets + 1);
  // An override replaces the table.
  s.reset();
  env.set("ORVEX_SHARED_AWB_BLACK_LEVEL", "254");
  s = make();
  for (uint32_t l : s->black_levels[1]) EXPECT_EQ(l, 254u);
}

}  // namespace
