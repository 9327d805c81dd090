// The RAW8 ISP path end to end in one process, on the simulated carrier, the
// software ISP and the libjpeg-turbo encoder: every mode turns each carrier
// frame into four decodable JPEGs, a camera whose trailer says exposure 0 is
// left out, a cancel ends a wait at once and for good, the pipelined TALL
// path reads one frame ahead, and the environment settles the mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/records/vymt_trailer.hpp"
#include "support/raw_isp_rig.hpp"

namespace {

using orvex::test::decode_jpeg;
using orvex::test::FrameSet;
using orvex::test::RawIspRig;
using orvex::test::ScopedEnv;
using Clock = std::chrono::steady_clock;

struct ModeCase {
  const char *name;
  std::vector<std::pair<const char *, const char *>> env;
  bool bypass, serial, tall, dual;
};

const std::vector<ModeCase> &mode_cases() {
  static const std::vector<ModeCase> cases = {
      {"bypass", {{"ORVEX_RKISP_BYPASS", "1"}}, true, false, false, false},
      {"serial pipeline", {}, false, true, false, false},
      {"sequential", {{"ORVEX_RKISP_READBACK_DMABUF", "1"}}, false, false, false, false},
      {"tall pipelined", {{"ORVEX_RKISP_TALL", "1"}}, false, false, true, false},
      {"tall single",
       {{"ORVEX_RKISP_TALL", "1"}, {"ORVEX_RKISP_TALL_PIPELINE", "off"}},
       false, false, true, false},
      {"dual", {{"ORVEX_RKISP_DUAL", "1"}}, false, false, false, true},
  };
  return cases;
}

uint32_t carrier_counter(const FrameSet &set) { return orvex::le::load32(set.metadata + 8); }

// Mean absolute difference of two grey pictures of 1280x1024.
double grey_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum / static_cast<double>(a.size());
}

TEST(RawIspPath, EveryModeGivesFourDecodableJpegsPerSet) {
  for (const ModeCase &mc : mode_cases()) {
    SCOPED_TRACE(mc.name);
    ScopedEnv env;
    for (const auto &[k, v] : mc.env) env.set(k, v);
    RawIspRig rig;
    ASSERT_EQ(rig.start(), 0);
    ASSERT_NE(rig.state(), nullptr);
    EXPECT_EQ(rig.state()->bypass, mc.bypass);
    EXPECT_EQ(rig.state()->serial_pipeline, mc.serial);
    EXPECT_EQ(rig.state()->tall, mc.tall);
    EXPECT_EQ(rig.state()->dual, mc.dual);
    uint32_t last_counter = 0;
    for (int n = 0; n < 3; ++n) {
      FrameSet set;
      ASSERT_EQ(rig.read(&set), 0) << "set " << n;
      ASSERT_TRUE(set.metadata_valid);
      if (n > 0) {
        EXPECT_GT(carrier_counter(set), last_counter);
      }
      last_counter = carrier_counter(set);
      for (uint32_t c = 0; c < 4; ++c) {
        ASSERT_GT(set.bytes[c], 0u) << "camera " << c;
        EXPECT_GT(set.times[c], 0u);
        auto img = decode_jpeg(set.data[c], set.bytes[c], true);
        ASSERT_EQ(img.width, 1280) << "camera " << c << " set " << n;
        ASSERT_EQ(img.height, 1024);
        if (mc.bypass) {
          // The grey picture is the RAW8 image itself.
          auto raw = rig.carrier().device.expected_raw8(c, carrier_counter(set));
          EXPECT_LT(grey_difference(img.pixels, raw), 3.0) << "camera " << c;
        }
      }
      // Each camera shows its own image: no two JPEGs of a set are the same.
      for (uint32_t a = 0; a < 4; ++a) {
        for (uint32_t b = a + 1; b < 4; ++b) {
          EXPECT_FALSE(set.bytes[a] == set.bytes[b] &&
                       std::memcmp(set.data[a], set.data[b], set.bytes[a]) == 0)
              << a << " and " << b;
        }
      }
    }
  }
}

TEST(RawIspPath, CameraWithExposureZeroIsAbsent) {
  for (const char *tall : {"0", "1"}) {
    SCOPED_TRACE(std::string("ORVEX_RKISP_TALL=") + tall);
    ScopedEnv env;
    env.set("ORVEX_RKISP_TALL", tall);
    orvex::sim::SimCarrierConfig cfg;
    cfg.on_frame = [](uint8_t *frame, size_t, const orvex::sim::SimCarrierFrameInfo &info) {
      if (!info.vymt) return;
      uint8_t *t = frame + VYRE_CARRIER_PAYLOAD_BYTES;
      orvex::le::store32(t + 36 + 4 * 2, 0);
      orvex::le::store32(t + 84, 0);
      orvex::le::store32(t + 84, orvex::records::vymt_trailer_crc(t));
    };
    RawIspRig rig({}, cfg);
    ASSERT_EQ(rig.start(), 0);
    for (int n = 0; n < 2; ++n) {
      FrameSet set;
      ASSERT_EQ(rig.read(&set), 0);
      ASSERT_TRUE(set.metadata_valid);
      EXPECT_EQ(set.bytes[2], 0u);
      EXPECT_EQ(set.times[2], 0u);
      for (uint32_t c : {0u, 1u, 3u}) {
        EXPECT_GT(set.bytes[c], 0u) << c;
        EXPECT_EQ(decode_jpeg(set.data[c], set.bytes[c], true).width, 1280);
      }
    }
  }
}

TEST(RawIspPath, InvalidTrailerCountsEveryCameraPresent) {
  // Exposure 0 for camera 2 but a broken CRC: the metadata is not valid, so
  // no camera is left out.
  orvex::sim::SimCarrierConfig cfg;
  cfg.on_frame = [](uint8_t *frame, size_t, const orvex::sim::SimCarrierFrameInfo &info) {
    if (!info.vymt) return;
    uint8_t *t = frame + VYRE_CARRIER_PAYLOAD_BYTES;
    orvex::le::store32(t + 36 + 4 * 2, 0);
  };
  RawIspRig rig({}, cfg);
  ASSERT_EQ(rig.start(), 0);
  FrameSet set;
  ASSERT_EQ(rig.read(&set), 0);
  EXPECT_FALSE(set.metadata_valid);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_GT(set.bytes[c], 0u) << c;
    EXPECT_GT(set.times[c], 0u) << c;
  }
}

TEST(RawIspPath, CancelEndsTheWaitAndEveryLaterRead) {
  // The ISP takes 1 s per image: the serial pipeline's read is inside its
  // wait when the cancel comes.
  orvex::sim::SimSoftIspConfig isp;
  isp.delay_us = 1000000;
  RawIspRig rig(isp);
  ASSERT_EQ(rig.start(), 0);
  ASSERT_TRUE(rig.state()->serial_pipeline);
  FrameSet set;
  int rc = 0;
  int err = 0;
  long long took_ms = 0;
  std::thread reader([&] {
    const auto t0 = Clock::now();
    rc = rig.read(&set);
    err = errno;
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  });
  // Wait until the images are queued to the ISP, then cancel.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (rig.isp().images_queued() < 1 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(rig.isp().images_queued(), 1u);
  const auto cancelled = Clock::now();
  raw_isp_mjpeg_request_cancel(&rig.handle);
  reader.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECANCELED);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count(),
            900);
  EXPECT_LT(took_ms, 1500 + 2000);
  // Later reads fail at once without touching the carrier.
  const int taken = rig.carrier().taken.load();
  errno = 0;
  EXPECT_EQ(raw_isp_mjpeg_read_frame_set(&rig.handle, set.data, set.bytes, set.times, nullptr,
                                         nullptr),
            -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(rig.carrier().taken.load(), taken);
}

TEST(RawIspPath, SerialSlotsAreRefilledOnlyAfterTheirOwnReadBack) {
  // The second image of the first set is read back 1.8 s late, past the
  // set's 1.5 s wait, and holds the two behind it. The next set's images go
  // to the same four raw slots: every image the ISP read must be its own
  // carrier frame's camera image, and a later set comes through whole.
  // (A slow build may fail a set or two on the 1.5 s picture wait.)
  orvex::sim::SimSoftIspConfig isp;
  isp.readback_late_every = 1000;
  isp.readback_late_phase = 1;
  isp.readback_late_us = 1800000;
  RawIspRig rig(isp);
  ASSERT_EQ(rig.start(), 0);
  ASSERT_TRUE(rig.state()->serial_pipeline);
  std::vector<uint32_t> counters;  // carrier frame of each set, in order
  FrameSet set;
  EXPECT_EQ(rig.read(&set), -1);
  counters.push_back(carrier_counter(set));
  bool whole = false;
  for (int i = 0; i < 4 && !whole; ++i) {
    const int rc = rig.read(&set);
    counters.push_back(carrier_counter(set));
    if (rc != 0) continue;
    whole = true;
    for (uint32_t c = 0; c < 4; ++c) {
      EXPECT_EQ(decode_jpeg(set.data[c], set.bytes[c], true).width, 1280) << c;
    }
  }
  EXPECT_TRUE(whole);
  // Each set filled four slots with frame ids 4k+1..4k+4 (cameras 0..3),
  // all read back by the time the last set's wait ended.
  const std::vector<orvex::sim::SimSoftIsp::Readback> got = rig.isp().readbacks();
  ASSERT_EQ(got.size(), 4 * counters.size());
  for (const orvex::sim::SimSoftIsp::Readback &r : got) {
    const uint32_t k = (r.frame_id - 1) / 4;
    const uint32_t camera = (r.frame_id - 1) % 4;
    ASSERT_LT(k, counters.size());
    EXPECT_EQ(r.slot, camera);
    const std::vector<uint8_t> image = rig.carrier().device.expected_raw8(camera, counters[k]);
    EXPECT_EQ(r.digest, orvex::sim::SimSoftIsp::image_digest(image.data(), image.size()))
        << "frame " << r.frame_id << " (set " << k << ", camera " << camera << ")";
  }
}

TEST(RawIspPath, PipelinedTallReadsOneFrameAhead) {
  ScopedEnv env;
  env.set("ORVEX_RKISP_TALL", "yes");
  RawIspRig rig;
  ASSERT_EQ(rig.start(), 0);
  ASSERT_TRUE(raw_isp_mjpeg_is_tall(&rig.handle));
  FrameSet set;
  ASSERT_EQ(rig.read(&set), 0);
  EXPECT_EQ(rig.carrier().taken.load(), 2);  // the priming prefetch and the next one
  const uint32_t first = carrier_counter(set);
  for (int n = 0; n < 3; ++n) {
    const int before = rig.carrier().taken.load();
    ASSERT_EQ(rig.read(&set), 0);
    EXPECT_EQ(rig.carrier().taken.load(), before + 1);
    EXPECT_GT(carrier_counter(set), first);
  }
  // A flush drops the prefetched set: the next read primes again.
  uint32_t flushed = 0;
  ASSERT_EQ(raw_isp_mjpeg_flush_completed_carrier_frames(&rig.handle, &flushed), 0);
  EXPECT_FALSE(rig.state()->tall_prefetch_ready);
  const int before = rig.carrier().taken.load();
  ASSERT_EQ(rig.read(&set), 0);
  EXPECT_EQ(rig.carrier().taken.load(), before + 2);
}

TEST(RawIspPath, EnvironmentSettlesQualityAndMode) {
  struct QualityCase {
    const char *value;
    int32_t quality;
  };
  for (const QualityCase &q : {QualityCase{"0x50", 80}, QualityCase{"100", 88},
                               QualityCase{"0", 88}, QualityCase{"88abc", 88},
                               QualityCase{"", 88}, QualityCase{"017", 15}}) {
    ScopedEnv env;
    env.set("ORVEX_MJPEG_Q", q.value);
    env.set("ORVEX_RKISP_BYPASS", "1");
    RawIspRig rig;
    ASSERT_EQ(rig.start(), 0) << q.value;
    EXPECT_EQ(rig.state()->jpeg_quality, q.quality) << q.value;
  }
  {
    ScopedEnv env;
    env.set("ORVEX_RKISP_BYPASS", "1");
    env.set("ORVEX_RKISP_TALL", "1");
    env.set("ORVEX_RKISP_DUAL", "1");
    RawIspRig rig;
    ASSERT_EQ(rig.start(), 0);
    EXPECT_TRUE(raw_isp_mjpeg_is_bypass(&rig.handle));
    EXPECT_FALSE(raw_isp_mjpeg_is_tall(&rig.handle));
    EXPECT_FALSE(rig.state()->dual);
    // A second start changes nothing.
    raw_isp_mjpeg_state *s = rig.state();
    EXPECT_EQ(rig.start(), 0);
    EXPECT_EQ(rig.state(), s);
  }
  {
    ScopedEnv env;
    env.set("ORVEX_RKISP_TALL", "1");
    env.set("ORVEX_RKISP_PROC", "yes");
    RawIspRig rig;
    errno = 0;
    EXPECT_EQ(rig.start(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rig.handle.state, nullptr);
    EXPECT_FALSE(rig.handle.started);
  }
  for (const auto &[value, on] : std::vector<std::pair<const char *, bool>>{
           {"0", false}, {"00", true}, {"FALSE", false}, {"On", true}}) {
    ScopedEnv env;
    env.set("ORVEX_RKISP_TALL", value);
    env.set("ORVEX_RKISP_BAYER", "GbRg");
    RawIspRig rig;
    ASSERT_EQ(rig.start(), 0) << value;
    EXPECT_EQ(raw_isp_mjpeg_is_tall(&rig.handle), on) << value;
    EXPECT_EQ(rig.state()->bayer, 1u);
  }
  {
    ScopedEnv env;
    env.set("ORVEX_RKISP_BAYER", "xyzw");
    env.set("ORVEX_RKISP_BYPASS", "1");
    RawIspRig rig;
    ASSERT_EQ(rig.start(), 0);
    EXPECT_EQ(rig.state()->bayer, 3u);
  }
  // Stop on a handle that never started only clears it; flush needs a start.
  raw_isp_mjpeg_handle h;
  raw_isp_mjpeg_init(&h);
  raw_isp_mjpeg_stop(&h);
  EXPECT_FALSE(h.started);
  EXPECT_EQ(h.state, nullptr);
  uint32_t flushed = 0;
  errno = 0;
  EXPECT_EQ(raw_isp_mjpeg_flush_completed_carrier_frames(&h, &flushed), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(raw_isp_mjpeg_available(), 1);
}

TEST(RawIspPath, ExternalStartTakesOneCameraAtATimeAndNoModes) {
  ScopedEnv env;
  env.set("ORVEX_RKISP_PROC", "1");
  env.set("ORVEX_RKISP_TALL", "1");
  RawIspRig rig;
  ASSERT_EQ(raw_isp_mjpeg_start_external(&rig.handle, 10), 0);
  raw_isp_mjpeg_state *s = rig.state();
  EXPECT_FALSE(s->proc || s->tall || s->dual || s->bypass || s->serial_pipeline);
  EXPECT_EQ(s->child_pid[0], 0);
  EXPECT_EQ(s->child_pid[1], 0);
  EXPECT_EQ(s->jpeg_capacity, 4194304u);
  std::vector<uint8_t> image(1280u * 1024u);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 7) ^ (i >> 10));
  vyre_carrier_frame frame{};
  frame.camera[1] = image.data();
  frame.width = 1280;
  frame.height = 1024;
  frame.stride = 1280;
  frame.dmabuf_fd = frame.dmabuf_index = -1;
  const uint8_t *jpeg = nullptr;
  uint32_t bytes = 0;
  ASSERT_EQ(raw_isp_mjpeg_process_external(&rig.handle, &frame, 1, &jpeg, &bytes), 0);
  EXPECT_EQ(jpeg, s->jpeg[1]);
  EXPECT_EQ(decode_jpeg(jpeg, bytes, false).width, 1280);
  // Absent camera, other sizes: refused.
  EXPECT_EQ(raw_isp_mjpeg_process_external(&rig.handle, &frame, 0, &jpeg, &bytes), -1);
  frame.height = 1023;
  EXPECT_EQ(raw_isp_mjpeg_process_external(&rig.handle, &frame, 1, &jpeg, &bytes), -1);
}

TEST(RawIspPath, ColdTallPrimingLeavesNothingAliveThenStarts) {
  ScopedEnv env;
  env.set("ORVEX_RKISP_TALL", "1");
  RawIspRig rig;
  ASSERT_EQ(raw_isp_mjpeg_start_cold_tall(&rig.handle, "/dev/video11", 1280, 1024, 30, 4u << 20),
            0);
  EXPECT_TRUE(raw_isp_mjpeg_is_tall(&rig.handle));
  FrameSet set;
  ASSERT_EQ(rig.read(&set), 0);
  raw_isp_mjpeg_stop(&rig.handle);
  EXPECT_EQ(rig.isp().streams_alive(), 0u);
  EXPECT_EQ(rig.isp().contexts_alive(), 0u);
  EXPECT_EQ(rig.encoder().encoders_alive(), 0u);
}

}  // namespace
