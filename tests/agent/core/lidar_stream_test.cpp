// The LiDAR stream's frames as the capture owner's stream service writes
// them: point batches and IMU samples of the simulated Mid-360 (at its real
// rates) moved by the service passes onto a socket and read back with the
// SDK's decoders, the status reply, the stream stop, and a failed write.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/streams/lidar_stream.h"
#include "orvex/common/le.hpp"
#include "orvex/events.hpp"
#include "orvex/status.hpp"
#include "services/lidar/lidar.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::test::StderrCapture;
using orvex::test::TempDir;
using namespace std::chrono_literals;

// One whole frame from the socket, as the SDK's decoders take it.
bool read_frame(int fd, Frame *out) {
  orvex::test::HostFrame h;
  if (!orvex::test::read_host_frame(fd, &h)) return false;
  out->type = static_cast<FrameType>(h.type);
  out->flags = h.flags;
  out->sequence = h.sequence;
  out->payload = std::move(h.payload);
  return true;
}

class LidarStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    rt.reset(new agent_runtime());
    rt->power.current = 0;  // idle, and no power helper in these tests
  }
  void TearDown() override {
    orvex_lidar_destroy(rt->lidar);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void start_mid360() {
    std::ofstream(dir.path() / "mid360.json") << R"({"device_type": 9, "time_type": 1, "clock_offset_s": 37})";
    ASSERT_EQ(orvex_lidar_create(dir.path().c_str(), &rt->lidar), 0);
    ASSERT_EQ(orvex_lidar_configure_network(rt->lidar, "192.168.1.50", "192.168.1.12"), 0);
    ASSERT_EQ(orvex_lidar_start(rt->lidar, 1), 0);
    rt->lidar_batch_counter.store(0);
    rt->lidar_streaming.store(1);
  }
  // Runs service passes until `n` frames of `type` were read (15 s at most).
  std::vector<Frame> frames(FrameType type, size_t n, const std::function<bool()> &pass) {
    std::vector<Frame> got;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(pass());
      pollfd p{fds[1], POLLIN, 0};
      while (got.size() < n && ::poll(&p, 1, 0) == 1) {
        Frame f;
        if (!read_frame(fds[1], &f)) return got;
        if (f.type == type) got.push_back(std::move(f));
      }
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }

  TempDir dir;
  int fds[2] = {-1, -1};
  std::unique_ptr<agent_runtime> rt;
};

TEST_F(LidarStreamTest, PointBatchesReachTheSdkDecoderInSequence) {
  start_mid360();
  // Without LiDAR IMU delivery: version 1 headers, no timestamp flags.
  std::vector<Frame> v1 = frames(FrameType::LIDAR_POINTS, 3, [&] { return service_lidar_batches_fd(fds[0], rt.get(), 1); });
  ASSERT_EQ(v1.size(), 3u);
  for (size_t i = 0; i < v1.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v1[i].sequence, 0u) << "stream events carry sequence 0";
    const orvex::LidarPointBatch b = orvex::parseLidarPointBatch(v1[i]);
    EXPECT_EQ(b.version, 1);
    EXPECT_EQ(b.model, 1);
    EXPECT_EQ(b.batch_sequence, i + 1) << "the first batch after a start is 1";
    EXPECT_EQ(b.timestamp_flags, 0);
    EXPECT_FALSE(b.points.empty());
    EXPECT_EQ(v1[i].payload.size(), 40 + 16 * b.points.size());
  }
  // With it: version 2 with the resolved timestamp, numbering goes on.
  rt->lidar_imu_enabled.store(1);
  std::vector<Frame> v2 = frames(FrameType::LIDAR_POINTS, 2, [&] { return service_lidar_batches_fd(fds[0], rt.get(), 1); });
  ASSERT_EQ(v2.size(), 2u);
  const orvex::LidarPointBatch b = orvex::parseLidarPointBatch(v2[0]);
  EXPECT_EQ(b.version, 2);
  EXPECT_EQ(b.batch_sequence, 4u);
  EXPECT_EQ(v2[0].payload.size(), 48 + 16 * b.points.size());

  // Its IMU samples.
  std::vector<Frame> imu =
      frames(FrameType::LIDAR_IMU_SAMPLE, 2, [&] { return service_lidar_imu_samples_fd(fds[0], rt.get(), LIDAR_IMU_SAMPLES_PER_PASS); });
  ASSERT_EQ(imu.size(), 2u);
  const orvex::LidarImuSample s = orvex::parseLidarImuSample(imu[0]);
  EXPECT_EQ(s.model, 1);
  EXPECT_EQ(imu[0].payload.size(), LIDAR_IMU_SAMPLE_SIZE);

  // Stopped: flags cleared, the device stopped, the reason logged; later
  // passes do nothing.
  StderrCapture cap;
  EXPECT_EQ(stop_lidar_stream(rt.get(), "LIDAR_STOP request"), 0);
  EXPECT_NE(cap.stop().find("orvex-agent: LiDAR stream stopped reason=LIDAR_STOP request rc=0"), std::string::npos);
  EXPECT_EQ(rt->lidar_streaming.load(), 0);
  EXPECT_EQ(rt->lidar_imu_enabled.load(), 0);
  orvex_lidar_status st{};
  orvex_lidar_get_status(rt->lidar, &st);
  EXPECT_EQ(st.running, 0);
  EXPECT_TRUE(service_lidar_batches_fd(fds[0], rt.get(), 1));
}

TEST_F(LidarStreamTest, StatusReplyAndStopWithoutTheService) {
  ASSERT_EQ(send_lidar_status_fd(fds[0], rt.get(), 77), 0);
  Frame f;
  ASSERT_TRUE(read_frame(fds[1], &f));
  EXPECT_EQ(f.type, FrameType::LIDAR_STATUS_RESPONSE);
  EXPECT_EQ(f.sequence, 77u);
  ASSERT_EQ(f.payload.size(), LIDAR_STATUS_RESPONSE_SIZE);
  const orvex::LidarStatus s = orvex::parseLidarStatus(f);
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.enabled);
  for (size_t i = 4; i < f.payload.size(); i++) EXPECT_EQ(f.payload[i], 0) << "byte " << i;
  EXPECT_EQ(stop_lidar_stream(rt.get(), nullptr), -ENODEV);
  EXPECT_EQ(stop_lidar_stream(nullptr, nullptr), -ENODEV);
  // Passes without a service or stream do nothing and go on.
  rt->lidar_streaming.store(1);
  EXPECT_TRUE(service_lidar_batches_fd(fds[0], rt.get(), 1));
  EXPECT_TRUE(service_lidar_imu_samples_fd(fds[0], rt.get(), 128));
}

TEST_F(LidarStreamTest, AFailedWriteEndsThePass) {
  start_mid360();
  close(fds[1]);
  fds[1] = -1;
  StderrCapture cap;
  bool ok = true;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (ok && std::chrono::steady_clock::now() < deadline) {
    ok = service_lidar_batches_fd(fds[0], rt.get(), 1);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ok);
  EXPECT_NE(cap.stop().find("lidar-points: "), std::string::npos);
}

}  // namespace
