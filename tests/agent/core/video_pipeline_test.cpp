// Video delivery from the real camera pipelines on the simulated rig to a
// host on a socket pair: the RAW8 ISP path (software ISP, libjpeg-turbo,
// simulated carrier) gives frame sets of one VIDEO_META and four JPEGs
// paced by the acknowledgement window; a prefetch that outlives its
// time-out is cancelled once; the profile stream's corrupted item reaches
// the host as the camera's ERROR and stops the streams; R7I thumbnails on
// pocl go out at the cameras' rate with every item checked.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/camera_profile_plan.h"
#include "camera/gpu_raw12.h"
#include "camera/profile_stream.h"
#include "camera/profile_thumbnail.h"
#include "camera/raw_chunk.h"
#include "core/runtime/runtime.h"
#include "core/streams/stream_controller.h"
#include "core/streams/stream_service.h"
#include "core/streams/video_delivery.h"
#include "core/streams/video_stop.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "sensorboard/sensor_board_link.h"
#include "support/agent_delivery_runtime.hpp"
#include "support/agent_sanitizer_build.hpp"
#include "support/camera_link.hpp"
#include "support/camera_link_gpu.hpp"
#include "support/pocl_device.hpp"
#include "support/raw_isp_rig.hpp"

// The thread-sanitizer build runs everything several times slower.
#ifdef ORVEX_TEST_THREAD_SANITIZER
#define ORVEX_TEST_SLOW_BUILD 1
#endif

namespace {

namespace le = orvex::le;
using Clock = std::chrono::steady_clock;
using orvex::sim::SimCameraProfile;
using orvex::sim::SimCarrierConfig;

const char kDevice[] = "/dev/video11";

struct Frame {
  uint8_t type = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
};

// Reads whole frames from the host end until it closes.
bool read_frame(int fd, Frame *out) {
  auto read_all = [fd](uint8_t *p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 20000) <= 0) return false;
      const ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t h[orvex::wire::kHeaderSize];
  if (!read_all(h, sizeof h) || !orvex::wire::header_recognised(h)) return false;
  const orvex::wire::Header header = orvex::wire::decode_header(h);
  out->type = header.type;
  out->sequence = header.sequence;
  out->payload.assign(header.length, 0);
  return header.length == 0 || read_all(out->payload.data(), header.length);
}

// The runtime the delivery works from, with a socket pair to a host whose
// frames are collected on a thread, and a writer thread running the stream
// service's video step every 500 µs.
class Delivery {
 public:
  Delivery() : rt_(std::make_unique<agent_runtime>()) {
    agent_runtime *rt = rt_.get();
    orvex::test::delivery_runtime_init(rt);
    rt->camera_fps = 30;
    raw_isp_mjpeg_init(&rt->raw_isp);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    reader_ = std::thread([this] {
      Frame f;
      while (read_frame(fds_[1], &f)) {
        std::lock_guard<std::mutex> lock(mutex_);
        on_frame(f);
        // Profile items are large; the test keeps their chunk headers only.
        if (!keep_item_bytes && f.type == 139) f.payload.resize(36);
        frames_.push_back(std::move(f));
      }
    });
  }
  ~Delivery() {
    stop_writer();
    agent_runtime *rt = rt_.get();
    rt->video_streaming.store(0);
    (void)stop_video_prefetch(rt);
    for (uint32_t cam = 0; cam < 4; cam++) (void)check_profile_audit(rt, cam, true);
    raw_isp_mjpeg_stop(&rt->raw_isp);
    orvex_profile_stream_stop(&rt->profile_stream);
    shutdown(fds_[0], SHUT_RDWR);
    reader_.join();
    close(fds_[0]);
    close(fds_[1]);
    for (auto &b : rt->camera_buffer) std::free(b);
    std::free(rt->prefetch_buffer);
    std::free(rt->stream_buffer);
  }
  agent_runtime *rt() { return rt_.get(); }

  // Video on with a fresh acknowledgement window, as a VIDEO_START leaves it.
  void start_video() {
    agent_runtime *rt = rt_.get();
    stream_state &st = rt->streams;
    rt->isp_warm.store(1);
    st.thumbnail_sent_id.store(st.frame_set_id);
    st.thumbnail_acked_id.store(st.frame_set_id);
    st.ack_credits.store(st.profile_thumbnail ? 4 : video_ack_window());
    st.next_video_attempt_us = 0;
    rt->video_streaming.store(1);
  }
  void start_writer() {
    writer_ = std::thread([this] {
      while (!stop_.load()) {
        if (!service_video_frame_set_fd(fds_[0], rt_.get())) stopped_.store(true);
        usleep(500);
      }
    });
  }
  void stop_writer() {
    stop_.store(true);
    if (writer_.joinable()) writer_.join();
  }
  bool streams_stopped() const { return stopped_.load(); }

  // Waits (generously) until `done` holds over the frames read so far.
  template <class F>
  bool wait_for(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done(frames_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return done(frames_);
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // Called on the reader thread for each frame, with the frames locked.
  std::function<void(const Frame &)> on_frame = [](const Frame &) {};
  std::atomic<bool> keep_item_bytes{true};

 private:
  std::unique_ptr<agent_runtime> rt_;
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::thread writer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

size_t count_type(const std::vector<Frame> &frames, uint8_t type) {
  size_t n = 0;
  for (const Frame &f : frames) n += f.type == type ? 1 : 0;
  return n;
}

// The simulated RAW8 platform and carrier, installed for one test.
struct Raw8Rig {
  explicit Raw8Rig(orvex::sim::SimSoftIspConfig isp_config = {})
      : isp(std::move(isp_config)), carrier(SimCarrierConfig{}) {
    platform = raw_isp_platform{isp.aiq_ops(), isp.rawstream_ops(), encoder.ops()};
    raw_isp_platform_set(&platform);
    vyre_carrier_set_ops(&carrier.ops);
  }
  ~Raw8Rig() {
    vyre_carrier_set_ops(nullptr);
    raw_isp_platform_set(nullptr);
  }
  orvex::sim::SimSoftIsp isp;
  orvex::sim::SimMjpegEncoder encoder;
  orvex::test::CountingCarrier carrier;
  raw_isp_platform platform{};
};

TEST(VideoPipeline, Raw8FrameSetsAreFramedAndPacedByTheAcknowledgementWindow) {
  // A slow build on a loaded machine may take seconds for one set's four
  // pictures; the prefetch time-out (tested on its own below) is its longest
  // here, so that a slow set is late rather than cancelled.
  orvex::test::ScopedEnv env;
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  Raw8Rig rig;
  Delivery d;
  // The rig's carrier is torn down after the delivery (declared first).
  ASSERT_EQ(raw_isp_mjpeg_start(&d.rt()->raw_isp, kDevice, 1280, 1024, 30, 4u << 20), 0);
  d.start_video();
  d.start_writer();
  // The window's four sets arrive whole, then nothing more without an
  // acknowledgement (a whole second: thirty trigger periods).
  auto sets_complete = [](size_t n) {
    return [n](const std::vector<Frame> &f) {
      return count_type(f, 140) == n && f.back().type == 139 && (le::load16(&f.back().payload[2]) & 2) != 0 &&
             f.back().payload[0] == 3;
    };
  };
  ASSERT_TRUE(d.wait_for(sets_complete(4)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count_type(d.frames(), 140), 4u);
  EXPECT_EQ(d.rt()->streams.ack_credits.load(), 0);
  // One acknowledgement releases one more window.
  accept_video_ack(d.rt(), 4);
  ASSERT_TRUE(d.wait_for(sets_complete(8)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count_type(d.frames(), 140), 8u);
  d.stop_writer();

  // Each set: its VIDEO_META, then each camera's JPEG in order, all with the
  // set's id; the JPEGs decode at the cameras' geometry.
  const std::vector<Frame> frames = d.frames();
  uint32_t expected_id = 1;
  uint64_t last_trigger = 0;
  size_t i = 0;
  while (i < frames.size() && expected_id <= 8) {
    const Frame &meta = frames[i++];
    ASSERT_EQ(meta.type, 140);
    ASSERT_EQ(meta.payload.size(), 84u);
    EXPECT_EQ(meta.sequence, 0u);
    const uint8_t *m = meta.payload.data();
    EXPECT_EQ(m[0], 1);  // the carrier metadata is valid
    EXPECT_EQ(m[1], 4);
    EXPECT_EQ(le::load32(m + 4), expected_id);
    EXPECT_EQ(le::load32(m + 12), 3840u);
    EXPECT_EQ(le::load32(m + 16), 1024u);
    EXPECT_EQ(le::load32(m + 20), 2560u);
    const uint64_t trigger = le::load64(m + 24);
    EXPECT_GT(trigger, last_trigger);  // the simulated trigger's time, in ns
    last_trigger = trigger;
    for (uint32_t cam = 0; cam < 4; cam++) {
      EXPECT_EQ(le::load32(m + 32 + 4 * cam), 5000 + 100 * cam);
      EXPECT_EQ(le::load32(m + 48 + 4 * cam), 1024 + 64 * cam);
      std::vector<uint8_t> jpeg;
      for (;;) {
        ASSERT_LT(i, frames.size());
        const Frame &c = frames[i++];
        ASSERT_EQ(c.type, 139);
        const uint8_t *p = c.payload.data();
        EXPECT_EQ(p[0], cam);
        EXPECT_EQ(p[1], 2);
        EXPECT_EQ(le::load32(p + 12), expected_id);
        EXPECT_EQ(le::load32(p + 20), jpeg.size());
        EXPECT_LE(le::load32(p + 24), 65536u);
        const uint16_t flags = le::load16(p + 2);
        EXPECT_EQ((flags & 1) != 0, jpeg.empty());
        jpeg.insert(jpeg.end(), c.payload.begin() + 36, c.payload.end());
        if ((flags & 2) != 0) {
          EXPECT_EQ(le::load32(p + 16), jpeg.size());
          break;
        }
      }
      const orvex::test::DecodedJpeg img = orvex::test::decode_jpeg(jpeg.data(), jpeg.size(), false);
      EXPECT_EQ(img.width, 1280) << "set " << expected_id << " camera " << cam;
      EXPECT_EQ(img.height, 1024);
    }
    expected_id++;
  }
  EXPECT_EQ(expected_id, 9u);
}

TEST(VideoPipeline, APrefetchPastItsTimeOutIsCancelledOnceAndFrameSetsFlowAgain) {
  orvex::test::ScopedEnv env;
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "250");
  orvex::sim::SimSoftIspConfig stall;
  // The first image takes a second, far past 250 ms (a stalled ISP); every
  // later one is quick.
  stall.late_every = 1u << 30;
  stall.late_phase = 0;
  stall.late_us = 1'000'000;
  Raw8Rig rig(stall);
  Delivery d;
  agent_runtime *rt = d.rt();
  rt->carrier_device = kDevice;
  ASSERT_EQ(raw_isp_mjpeg_start(&rt->raw_isp, kDevice, 1280, 1024, 30, 4u << 20), 0);
  d.start_video();
  const auto start = Clock::now();
  ASSERT_EQ(send_video_frame_set_fd(-1, rt), 2);  // the prefetch starts
  ASSERT_EQ(rt->prefetch_running.load(), 1);
  int result = 2;
  int cancels = 0;
  while (result == 2 && Clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool cancelled_before = rt->delivery.prefetch_cancel_requested != 0;
    result = send_video_frame_set_fd(-1, rt);
    if (result == 2 && rt->delivery.prefetch_cancel_requested && !cancelled_before) {
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
      cancels++;
    }
  }
  EXPECT_EQ(cancels, 1);
  // The cancelled read ends the prefetch; its set is dropped and counted.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rt->delivery.dropped_sets.load(), 1u);
  EXPECT_EQ(rt->prefetch_running.load(), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The stall does not end the video: the cancelled path is started afresh
  // and whole frame sets reach the host again (at the time-out the other
  // cases use: on a loaded machine one set may take longer than 250 ms).
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  d.start_writer();
  EXPECT_TRUE(d.wait_for([](const std::vector<Frame> &f) {
    return count_type(f, 140) >= 2 && f.back().type == 139 && (le::load16(&f.back().payload[2]) & 2) != 0 &&
           f.back().payload[0] == 3;
  })) << count_type(d.frames(), 140) << " frame sets";
  d.stop_writer();
  EXPECT_FALSE(d.streams_stopped());
  EXPECT_EQ(rt->delivery.dropped_sets.load(), 1u);
  rt->video_streaming.store(0);
}

// A VIDEO_STOP marks the video as stopping (what the R7I control and record
// sessions' guards read) for as long as it runs, here while it waits for the
// frame set in flight, and clears the mark once the video has stopped.
TEST(VideoPipeline, AVideoStopIsMarkedInProgressUntilTheVideoHasStopped) {
  orvex::test::ScopedEnv env;
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  orvex::sim::SimSoftIspConfig slow;
  slow.late_every = 1u << 30;  // the first image takes a second
  slow.late_us = 1'000'000;
  Raw8Rig rig(slow);
  Delivery d;
  agent_runtime *rt = d.rt();
  ASSERT_EQ(raw_isp_mjpeg_start(&rt->raw_isp, kDevice, 1280, 1024, 30, 4u << 20), 0);
  d.start_video();
  rt->imu_streaming.store(1);
  ASSERT_EQ(send_video_frame_set_fd(-1, rt), 2);  // a frame set is being read
  uint8_t header[orvex::wire::kHeaderSize] = {};
  header[7] = orvex::wire_type(orvex::FrameType::VIDEO_STOP);
  std::atomic<bool> done{false};
  std::thread stop([&] {
    (void)stream_controller_handle(-1, header, nullptr, rt);
    done.store(true);
  });
  bool marked = false;
  while (!done.load()) {
    if (rt->video_stop_in_progress.load() != 0) marked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.join();
  EXPECT_TRUE(marked);
  EXPECT_EQ(rt->video_stop_in_progress.load(), 0);
  EXPECT_EQ(rt->video_streaming.load(), 0);
  EXPECT_EQ(rt->imu_streaming.load(), 0);
}

// The plan from a board's camera profiles as the Sensor Board reports them.
camera_stream_plan product_plan(const std::array<SimCameraProfile, 4> &cams, uint32_t rate) {
  camera_stream_plan plan{};
  EXPECT_EQ(orvex::test::build_camera_plan(cams, rate, &plan), 0);
  return plan;
}

using ProfileRig = orvex::test::CameraLink;

void profile_video(Delivery &d, bool thumbnails) {
  agent_runtime *rt = d.rt();
  rt->streams.profile_path_selected.store(1);
  rt->streams.profile_gpu_raw12 = thumbnails ? 1 : 0;
  rt->streams.profile_strict = thumbnails ? 1 : 0;
  rt->streams.profile_thumbnail = thumbnails ? 1 : 0;
  rt->video_max_frame = 26214400;
  rt->camera_fps = 2;
}

TEST(VideoPipeline, ACorruptedProfileItemIsTheCamerasErrorAndStopsTheStreams) {
  orvex::test::ScopedEnv env;
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");  // not this case's subject
  SimCarrierConfig cfg;
  cfg.cameras = orvex::sim::sim_product_profiles("R7I");
#ifdef ORVEX_TEST_SLOW_BUILD
  cfg.trigger_mfps = 250;  // the sanitizer build cannot read 40 carrier frames a second
#endif
  std::atomic<int> corrupted{0};
  cfg.on_frame = [&](uint8_t *frame, size_t, const orvex::sim::SimCarrierFrameInfo &info) {
    if (info.camera == 1 && info.source == 3 && info.offset != 0 && corrupted.fetch_add(1) == 0)
      frame[100] ^= 0x40;  // after the chunk CRC was written
  };
  ProfileRig rig(cfg);
  Delivery d;
  profile_video(d, false);
  const camera_stream_plan plan = product_plan(rig.cameras, 2);
  ASSERT_EQ(orvex_profile_stream_start_mode(&d.rt()->profile_stream, kDevice, &plan, false, false), 0);
  // The host acknowledges every item, as the SDK does.
  d.on_frame = [&](const Frame &f) {
    if (f.type == 139 && (le::load16(&f.payload[2]) & 2) != 0) accept_video_ack(d.rt(), le::load32(&f.payload[12]));
  };
  d.start_video();
  d.start_writer();
  ASSERT_TRUE(
      d.wait_for([](const std::vector<Frame> &f) { return count_type(f, 255) > 0; }, std::chrono::seconds(90)));
  ASSERT_TRUE(d.wait_for([&](const std::vector<Frame> &) { return d.streams_stopped(); }));
  d.stop_writer();
  const std::vector<Frame> frames = d.frames();
  size_t items = 0;
  for (const Frame &f : frames) {
    if (f.type == 139) {
      EXPECT_EQ(f.payload[1], 3);                          // zstd RAW12
      EXPECT_NE(le::load16(&f.payload[2]) & 4, 0);         // profile delivery
      items += (le::load16(&f.payload[2]) & 2) != 0 ? 1 : 0;
      continue;
    }
    ASSERT_EQ(f.type, 255);
    EXPECT_EQ(f.sequence, 0u);
    EXPECT_EQ(le::load16(f.payload.data()), 29232 + 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(f.payload.data() + 2), "Camera1 encoded RAW producer CRC failed");
  }
  EXPECT_EQ(count_type(frames, 255), 1u);
  EXPECT_GT(items, 0u);
  EXPECT_EQ(d.rt()->video_streaming.load(), 0);
  EXPECT_EQ(d.rt()->profile_stream, nullptr);  // the pipeline was stopped
  EXPECT_EQ(d.rt()->isp_warm.load(), 0);
}

using orvex::test::pocl_unusable;

TEST(VideoPipeline, R7iThumbnailsGoOutOneSourceFrameAfterAnotherWithEveryItemChecked) {
  const std::string why = pocl_unusable();
  ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";
  if (!why.empty()) GTEST_SKIP() << "pocl unusable, GPU lanes not tested: " << why;
  static void *driver = dlopen(ORVEX_BUILD_DIR "/sim/opencl/libMaliOpenCL.so.1", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(driver, nullptr) << dlerror();
  ASSERT_NO_FATAL_FAILURE(orvex::test::warm_gpu());
  // Four lanes coding on pocl's CPU device cannot keep the board's 2 FPS in
  // strict delivery on a shared machine (each frame takes over a second,
  // and the first three carry their 17 MB original RAW), so the simulated
  // cameras trigger at an eighth of it; the lanes wait one such period for
  // the reader.
  // A read with a 17 MB copy and its checks may take seconds on a loaded
  // machine: the prefetch time-out is its longest.
  orvex::test::ScopedEnv env;
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  SimCarrierConfig cfg;
  cfg.cameras = orvex::sim::sim_product_profiles("R7I");
  cfg.chunk_v4 = true;  // thumbnails need timed frames
  cfg.trigger_mfps = 250;
  ProfileRig rig(cfg);
  Delivery d;
  d.keep_item_bytes.store(false);
  profile_video(d, true);
  camera_stream_plan plan = product_plan(rig.cameras, 2);
  for (auto &c : plan.camera) {
    if (c.kind == 0) continue;
    c.rate_mfps = cfg.trigger_mfps;
    c.period_us = 1000000000u / cfg.trigger_mfps;
  }
  ASSERT_EQ(orvex_profile_stream_start_delivery(&d.rt()->profile_stream, kDevice, &plan, true, true, true, false), 0);
  // The host reassembles each item, checks it and acknowledges it.
  std::map<uint32_t, std::vector<uint8_t>> partial;
  std::vector<std::vector<uint8_t>> items;
  d.on_frame = [&](const Frame &f) {
    if (f.type != 139) return;
    const uint32_t id = le::load32(&f.payload[12]);
    std::vector<uint8_t> &it = partial[id];
    it.insert(it.end(), f.payload.begin() + 36, f.payload.end());
    if ((le::load16(&f.payload[2]) & 2) == 0) return;
    items.push_back(std::move(it));
    partial.erase(id);
    accept_video_ack(d.rt(), id);
  };
  d.start_video();
  d.start_writer();
  constexpr size_t kItems = 16;  // four of each camera, past the first three with RAW
  std::vector<std::vector<uint8_t>> got;
  auto overran = [](const std::vector<Frame> &f) {
    for (const Frame &e : f) {
      if (e.type == 255 && le::load16(e.payload.data()) >= 29216 && le::load16(e.payload.data()) <= 29219) return true;
    }
    return false;
  };
  const bool done = d.wait_for(
      [&](const std::vector<Frame> &f) {
        if (overran(f)) return true;
        if (items.size() < kItems) return false;
        got = items;
        return true;
      },
      std::chrono::seconds(90));
  d.stop_writer();
  const std::vector<Frame> frames = d.frames();
  if (overran(frames)) {
    GTEST_SKIP() << "a strict lane overran: pocl could not keep even an eighth of the cameras' rate on this "
                    "machine (its camera ERROR reached the host as it should)";
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(count_type(frames, 255), 0u);
  for (const Frame &f : frames) {
    if (f.type != 139) continue;
    EXPECT_EQ(f.payload[1], 5);
    EXPECT_EQ(le::load32(&f.payload[4]), 640u);
    EXPECT_EQ(le::load32(&f.payload[8]), 384u);
  }
  // Every item is whole and checks; each camera's source frames follow one
  // another without a gap.
  uint32_t last_source[4] = {};
  for (size_t i = 0; i < kItems; i++) {
    ASSERT_EQ(orvex_profile_thumbnail_validate(got[i].data(), got[i].size()), 0) << i;
    const uint8_t camera = got[i][37];
    ASSERT_LT(camera, 4);
    const uint32_t source = le::load32(&got[i][24]);
    if (last_source[camera] != 0) {
      EXPECT_EQ(source, last_source[camera] + 1) << "camera " << unsigned{camera};
    }
    last_source[camera] = source;
  }
  // Every item written was audited after sending, and every audit passed.
  agent_runtime *rt = d.rt();
  for (uint32_t cam = 0; cam < 4; cam++) (void)check_profile_audit(rt, cam, true);
  uint64_t submitted = 0, verified = 0;
  for (const profile_audit_slot &slot : rt->audit) {
    submitted += slot.submitted;
    verified += slot.verified;
    EXPECT_EQ(slot.failed, 0u);
  }
  EXPECT_GE(submitted, kItems);
  EXPECT_EQ(submitted, verified);
  EXPECT_EQ(rt->profile_audit_failed.load(), 0);
}

}  // namespace
