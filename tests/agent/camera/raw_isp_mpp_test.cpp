// The ISP path's MPP JPEG encoder against the simulated encoder
// (libjpeg-turbo): pictures decode back within their quality's error, the
// configuration reaches the encoder as set, and every packet fault ends in
// its errno with a rebuilt encoder that works again.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "camera/raw_isp_state.h"
#include "sim/mjpeg_encoder.hpp"

namespace {

using orvex::sim::SimMjpegEncoder;
using orvex::sim::SimMjpegFault;

// The tests rely on these sizes needing no padding: ConfigurationAsSet expects strides of 1280 and
// 1024, the same as the picture itself.
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;

// A failed ASSERT that leaves a test early, or a new state assigned over an old one, still
// destroys the state and gives its encoders back.
struct StateDeleter {
  void operator()(raw_isp_mjpeg_state *s) const { raw_isp_state_destroy(s); }
};
using StatePtr = std::unique_ptr<raw_isp_mjpeg_state, StateDeleter>;

// A smooth textured NV12 picture with some colour.
std::vector<uint8_t> picture(const raw_isp_mjpeg_state &s) {
  std::vector<uint8_t> nv12(s.nv12_size);
  for (uint32_t y = 0; y < s.aligned_height; ++y) {
    for (uint32_t x = 0; x < s.aligned_width; ++x) {
      // The two waves add at most 90 either way, so luma stays between 38 and 218 and the cast
      // cannot wrap.
      double v = 128 + 60 * std::sin(x / 37.0) * std::cos(y / 23.0) + 30 * std::sin((x + y) / 91.0);
      nv12[static_cast<size_t>(y) * s.aligned_width + x] = static_cast<uint8_t>(v);
    }
  }
  // Chroma has half the rows, but a row is still aligned_width bytes because its two samples are
  // interleaved. At x = 2, y = 1 the pair starts 1282 bytes after y_size.
  for (uint32_t y = 0; y < s.aligned_height / 2; ++y) {
    for (uint32_t x = 0; x < s.aligned_width; x += 2) {
      uint8_t *p = &nv12[s.y_size + static_cast<size_t>(y) * s.aligned_width + x];
      p[0] = static_cast<uint8_t>(128 + 40 * std::sin(x / 200.0));
      p[1] = static_cast<uint8_t>(128 + 40 * std::cos(y / 150.0));
    }
  }
  return nv12;
}

class RawIspMpp : public ::testing::Test {
 protected:
  // The platform is set just around raw_isp_state_create, so the state has to take the encoder ops
  // there; both workers are set up after it is cleared again. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  StatePtr make(int quality, uint32_t capacity = 4u << 20) {
    raw_isp_platform p{nullptr, nullptr, enc_.ops()};
    raw_isp_platform_set(&p);
    StatePtr s(raw_isp_state_create());
    raw_isp_platform_set(nullptr);
    s->bypass = true;
    raw_isp_state_set_geometry(s.get(), kWidth, kHeight, 30, capacity, quality);
    EXPECT_EQ(raw_isp_state_alloc_buffers(s.get(), true), 0);
    EXPECT_EQ(setup_mpp_worker(s.get(), 0), 0);
    EXPECT_EQ(setup_mpp_worker(s.get(), 1), 0);
    return s;
  }

  // Mean absolute difference of the decoded luma against the input.
  static double luma_error(const raw_isp_mjpeg_state &s, const std::vector<uint8_t> &in,
                           uint32_t camera) {
    // Grey output gives the luma without a colour conversion. The decoded rows are w bytes apart
    // and the input rows aligned_width apart, so each side keeps its own index.
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, s.jpeg[camera], s.jpeg_length[camera], &w, &h, &sub, &cs),
              0);
    EXPECT_EQ(w, static_cast<int>(kWidth));
    EXPECT_EQ(h, static_cast<int>(kHeight));
    std::vector<uint8_t> gray(static_cast<size_t>(w) * h);
    EXPECT_EQ(tjDecompress2(tj, s.jpeg[camera], s.jpeg_length[camera], gray.data(), w, 0, h,
                            TJPF_GRAY, 0),
              0);
    tjDestroy(tj);
    double sum = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        sum += std::abs(int(gray[static_cast<size_t>(y) * w + x]) -
                        int(in[static_cast<size_t>(y) * s.aligned_width + x]));
      }
    }
    return sum / (static_cast<double>(w) * h);
  }

  // Outlives the states that the tests hold as locals, so it is still there while they are
  // destroyed.
  SimMjpegEncoder enc_;
};

TEST_F(RawIspMpp, PicturesDecodeBackWithinTheirQuality) {
  struct Row {
    int quality;
    double max_error;
  } rows[] = {{99, 0.8}, {88, 1.5}, {50, 3.0}, {10, 8.0}};
  // The first row has nothing to be smaller than, so the start is the largest value. The rows must
  // stay in falling order of quality for the length check to hold.
  size_t previous = SIZE_MAX;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.quality);
    StatePtr s = make(r.quality);
    std::vector<uint8_t> in = picture(*s);
    // Steady clock in microseconds, the base that jpeg_time_us is compared in.
    const uint64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    ASSERT_EQ(encode_nv12(s.get(), in.data(), 3, 1), 0);
    EXPECT_GE(s->jpeg_time_us[3], before);
    EXPECT_EQ(enc_.last_config().at("jpeg:q_factor"), r.quality);
    double err = luma_error(*s, in, 3);
    EXPECT_LT(err, r.max_error);
    EXPECT_LT(s->jpeg_length[3], previous);  // lower quality, smaller picture
    previous = s->jpeg_length[3];
  }
}

TEST_F(RawIspMpp, ConfigurationAsSet) {
  StatePtr s = make(1);
  auto cfg = enc_.last_config();
  EXPECT_EQ(cfg.at("jpeg:q_factor"), 1);
  EXPECT_EQ(cfg.at("prep:width"), 1280);
  EXPECT_EQ(cfg.at("prep:hor_stride"), 1280);
  EXPECT_EQ(cfg.at("prep:ver_stride"), 1024);
  EXPECT_EQ(cfg.at("rc:fps_in_num"), 30);
  EXPECT_EQ(cfg.at("rc:gop"), 1);
  EXPECT_EQ(cfg.at("rc:bps_target"), 1280 * 1024 * 8);
  EXPECT_EQ(cfg.at("codec:type"), 8);
  // Eight keys are looked up above; the count also catches a key added or dropped among the
  // others.
  EXPECT_EQ(cfg.size(), 18u);
  s = make(99);
  EXPECT_EQ(enc_.last_config().at("jpeg:q_factor"), 99);
}

TEST_F(RawIspMpp, PacketFaultsRebuildTheEncoder) {
  StatePtr probe = make(88);
  std::vector<uint8_t> in = picture(*probe);
  ASSERT_EQ(encode_nv12(probe.get(), in.data(), 0, 0), 0);
  // The rows' limits come from this length, so the edge holds whatever size the encoder gives: at
  // 200000 bytes the capacity would be 201000, and 201001 overflows.
  const uint32_t natural = probe->jpeg_length[0];
  // Its encoders would otherwise still count as alive in the checks at the end.
  probe.reset();

  struct Row {
    SimMjpegFault fault;
    size_t oversize_to;
    int result;  // 0 or the errno
  } rows[] = {
      {SimMjpegFault::oversized, natural + 1000, 0},            // exactly the capacity
      {SimMjpegFault::oversized, natural + 1001, EOVERFLOW},    // one byte more
      {SimMjpegFault::empty, 0, EOVERFLOW},
      {SimMjpegFault::stale_identity, 0, EPROTO},
      {SimMjpegFault::submit_fails, 0, EIO},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.fault));
    StatePtr s = make(88, natural + 1000);
    ASSERT_EQ(encode_nv12(s.get(), in.data(), 1, 0), 0);  // a first frame for stale identity
    // Read after make, which creates encoders of its own.
    const uint64_t created = enc_.encoders_created();
    // One encode uses the fault up: the last encode of the row works with nothing to clear it.
    enc_.inject(r.fault, r.oversize_to);
    errno = 0;
    int rc = encode_nv12(s.get(), in.data(), 1, 0);
    if (r.result == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(s->jpeg_length[1], natural + 1000);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, r.result);
    // The first frame left a length here. It must drop to 0, or the old JPEG would pass for this
    // frame's.
    EXPECT_EQ(s->jpeg_length[1], 0u);
    EXPECT_EQ(enc_.encoders_created(), created + 1);  // rebuilt
    // A raised cancel would refuse the next encode with ECANCELED, so a rebuild must leave it
    // down.
    EXPECT_FALSE(s->cancel.load());
    ASSERT_EQ(encode_nv12(s.get(), in.data(), 1, 0), 0);  // and working
    // The same length as the probe's shows that the rebuilt encoder was configured alike.
    EXPECT_EQ(s->jpeg_length[1], natural);
  }
  // Four encoders made per state; every one of them is gone again.
  EXPECT_EQ(enc_.encoders_alive(), 0u);
  EXPECT_EQ(enc_.buffers_alive(), 0u);
}

TEST_F(RawIspMpp, MissingPacketTimesOutAfterOneAndAHalfSeconds) {
  StatePtr s = make(88);
  std::vector<uint8_t> in = picture(*s);
  enc_.inject(SimMjpegFault::missing);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(encode_nv12(s.get(), in.data(), 2, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  // The lower bound is the packet wait itself; the upper one leaves room for the rebuild on a slow
  // machine.
  EXPECT_GE(ms, 1500);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(encode_nv12(s.get(), in.data(), 2, 1), 0);
}

TEST_F(RawIspMpp, CancelRefusesAndRebuildsNothing) {
  StatePtr s = make(88);
  std::vector<uint8_t> in = picture(*s);
  const uint64_t created = enc_.encoders_created();
  // Raised before the call, so the refusal must come without the rebuild that a packet fault
  // brings.
  s->cancel.store(true);
  EXPECT_EQ(encode_nv12(s.get(), in.data(), 0, 0), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(enc_.encoders_created(), created);
}

TEST_F(RawIspMpp, NoEncoderLibraryFailsTheSetUp) {
  // With no platform set while the state is created there are no encoder ops to take, and the
  // worker's set-up has to report that.
  raw_isp_platform_set(nullptr);
  StatePtr s(raw_isp_state_create());
  s->bypass = true;
  raw_isp_state_set_geometry(s.get(), kWidth, kHeight, 30, 1 << 20, 88);
  EXPECT_EQ(setup_mpp_worker(s.get(), 0), -1);
}

}  // namespace
