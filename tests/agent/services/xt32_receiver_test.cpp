// The XT32 through the LiDAR facade against the simulated XT32 in a network
// namespace of the test's own: start (calibration download, PTP check,
// socket), the receiver's source/interface/destination filter, gap and
// repeat accounting, the batch read with its per-point offsets, the age and
// generation drop rule, and the real-rate stream with the timestamp lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/lidar/lidar.h"
#include "services/lidar/xt32_decode.h"
#include "sim/xt32_device.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/agent_test_time.hpp"
#include "support/private_net.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orvex::test::StderrCapture;
using orvex::test::TempDir;

constexpr uint32_t kLidarHandle = 0x7F000002;  // 127.0.0.2
constexpr int64_t kTai = 37;

using orvex::test::realtime_ns;

// Polls `pred` until it holds or `timeout` passes.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 15s) {
  return orvex::test::poll_until(pred, timeout, 2ms);
}

class Xt32ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = orvex::test::enter_private_network();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char *name : {"ORVEX_XT32_UDP_PORT", "ORVEX_XT32_PTC_PORT", "ORVEX_XT32_TIME_DOMAIN",
                             "ORVEX_XT32_CORRECTION_FILE"})
      unsetenv(name);
    setenv("ORVEX_XT32_CACHE_DIR", (dir.str() + "/hesai").c_str(), 1);
    ASSERT_EQ(orvex_lidar_create(dir.str().c_str(), &lidar), 0);
    ASSERT_EQ(orvex_lidar_configure_network(lidar, "127.0.0.1", "127.0.0.2"), 0);
  }
  void TearDown() override {
    orvex_lidar_destroy(lidar);
    unsetenv("ORVEX_XT32_CACHE_DIR");
  }
  orvex_lidar_status status() {
    orvex_lidar_status s{};
    orvex_lidar_get_status(lidar, &s);
    return s;
  }
  // A packet of the device's own clock (a TAI clock).
  std::vector<uint8_t> packet(uint32_t sequence, uint64_t time_ns = 0) {
    orvex::sim::Xt32PacketSpec spec;
    spec.sequence = sequence;
    spec.time_ns = time_ns ? time_ns : realtime_ns() + kTai * 1'000'000'000ull;
    return orvex::sim::xt32_packet(spec);
  }
  // Sends and waits until the receiver accepted `packets` in all.
  void send_and_wait(orvex::sim::Xt32Device &device, const std::vector<uint8_t> &p,
                     uint64_t packets) {
    ASSERT_TRUE(device.send(p));
    ASSERT_TRUE(eventually([&] { return status().packets >= packets; })) << status().packets;
    EXPECT_EQ(status().packets, packets);
  }
  void stream_at_real_rate(uint8_t return_mode, uint64_t packets_per_second);
  int start() {
    StderrCapture cap;
    const int rc = orvex_lidar_start(lidar, 3);
    log = cap.stop();
    return rc;
  }

  TempDir dir;
  orvex_lidar_device *lidar = nullptr;
  std::unique_ptr<orvex_lidar_batch> batch = std::make_unique<orvex_lidar_batch>();
  std::string log;
};

TEST_F(Xt32ReceiverTest, StartDownloadsCalibrationChecksPtpAndDecodesBatches) {
  orvex::sim::Xt32Device device({});
  ASSERT_TRUE(device.start());
  ASSERT_EQ(start(), 0) << status().error;
  EXPECT_EQ(device.clock_source(), 1);
  EXPECT_EQ(device.ptc_requests(), 1u);
  const std::string cache = dir.str() + "/hesai/xt32-127.0.0.2.csv";
  EXPECT_NE(log.find("XT32 clock source: PTP readback verified, target=127.0.0.2\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("XT32 calibration: PTC downloaded and saved, target=127.0.0.2, file=" + cache +
                     ", channels=32\n"),
            std::string::npos)
      << log;
  orvex_lidar_status s = status();
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.connected, 0);  // nothing received yet
  EXPECT_EQ(s.model, 3);
  EXPECT_EQ(s.handle, kLidarHandle);
  EXPECT_STREQ(s.lidar_ip, "127.0.0.2");
  EXPECT_EQ(orvex_lidar_start(lidar, 3), 0);  // already running
  EXPECT_EQ(orvex_lidar_start(lidar, 1), -EBUSY);
  EXPECT_EQ(orvex_lidar_configure_network(lidar, "127.0.0.1", "127.0.0.3"), -EBUSY);
  EXPECT_EQ(orvex_lidar_read_batch(lidar, batch.get()), -EAGAIN);
  orvex_livox_imu_sample imu{};
  EXPECT_EQ(orvex_lidar_read_imu_sample(lidar, &imu), -EAGAIN);

  const std::vector<uint8_t> p = packet(10);
  send_and_wait(device, p, 1);
  s = status();
  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(s.streaming, 1);
  EXPECT_EQ(s.points, 256u);
  ASSERT_EQ(orvex_lidar_read_batch(lidar, batch.get()), 0);
  EXPECT_EQ(batch->model, 3);
  EXPECT_EQ(batch->device_type, 0);
  EXPECT_EQ(batch->time_type, 3);
  EXPECT_EQ(batch->data_type, 0);
  EXPECT_EQ(batch->handle, kLidarHandle);
  EXPECT_EQ(batch->time_interval, 0);
  ASSERT_EQ(batch->point_count, 256);
  // The same bytes through the decoder with the device's own table.
  orvex_xt32::Calibration cal{};
  std::string error;
  ASSERT_EQ(orvex_xt32::parse_calibration(orvex::sim::xt32_default_calibration(), &cal, &error), 0);
  auto decoded = std::make_unique<orvex_xt32::Packet>();
  ASSERT_EQ(orvex_xt32::decode(p.data(), p.size(), cal, decoded.get()), 0);
  EXPECT_EQ(batch->raw_timestamp_ns, decoded->time);
  for (int i = 0; i < 256; ++i) {
    const int b = i / 32;
    const int j = i % 32;
    EXPECT_EQ(batch->points[i].x, decoded->point[i].x);
    EXPECT_EQ(batch->points[i].y, decoded->point[i].y);
    EXPECT_EQ(batch->points[i].z, decoded->point[i].z);
    EXPECT_EQ(batch->points[i].reflectivity, orvex::sim::xt32_sim_reflectivity(b, j));
    EXPECT_EQ(batch->points[i].tag, 0);
    EXPECT_EQ(batch->points[i].line, 0);
    EXPECT_EQ(batch->points[i].source_flag, 0);
    EXPECT_EQ(batch->xt32[i].time_offset_ns, 6000 - (7 - b) * 50000 + 1512 * j) << i;
    EXPECT_EQ(batch->xt32[i].channel, j);
    EXPECT_EQ(batch->xt32[i].return_code, 2);  // mode 0x37
    EXPECT_EQ(batch->xt32[i].channel_byte, orvex::sim::xt32_sim_channel_byte(b, j));
  }
  // Points lie where the device's elevations put them: channel 0 at +15°.
  const double d = orvex::sim::xt32_sim_distance(0, 0) * 4.0;
  EXPECT_NEAR(batch->points[0].z, d * std::sin(15.0 * M_PI / 180.0), 1.0);
  EXPECT_EQ(orvex_lidar_read_batch(lidar, batch.get()), -EAGAIN);

  ASSERT_EQ(orvex_lidar_stop(lidar), 0);
  s = status();
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(orvex_lidar_configure_network(lidar, "127.0.0.1", "127.0.0.2"), 0);
}

TEST_F(Xt32ReceiverTest, GapsRepeatsAndTheFilter) {
  orvex::sim::Xt32Device device({});
  ASSERT_TRUE(device.start());
  ASSERT_EQ(start(), 0) << status().error;
  send_and_wait(device, packet(10), 1);
  // 10 then 13: two packets missing.
  send_and_wait(device, packet(13), 2);
  EXPECT_EQ(status().dropped_points, 512u);
  // 13 again: counted and discarded.
  ASSERT_TRUE(device.send(packet(13)));
  ASSERT_TRUE(eventually([&] { return status().dropped_points == 768u; }));
  EXPECT_EQ(status().packets, 2u);

  // Sent to another unicast address of the host, from another source, or
  // not a packet at all: none is accepted.
  ASSERT_TRUE(device.send(packet(14), "127.0.0.3"));
  {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(2368);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::vector<uint8_t> p = packet(15);
    ASSERT_EQ(sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
    close(fd);
  }
  std::vector<uint8_t> bad = packet(16);
  bad[1062] = 0x34;
  ASSERT_TRUE(device.send(bad));
  ASSERT_TRUE(eventually(
      [&] { return std::string(status().error) == "invalid/unsupported XT32 UDP packet"; }));
  EXPECT_EQ(status().packets, 2u);
  // The subnet broadcast address is accepted; sequence 14 follows 13.
  send_and_wait(device, packet(14), 3);
  ASSERT_TRUE(device.send(packet(15), "127.255.255.255"));
  ASSERT_TRUE(eventually([&] { return status().packets == 4u; }));
  EXPECT_EQ(status().dropped_points, 768u);
  EXPECT_STREQ(status().error, "");  // a good packet clears the text
  int delivered = 0;
  while (orvex_lidar_read_batch(lidar, batch.get()) == 0) ++delivered;
  EXPECT_EQ(delivered, 4);
}

TEST_F(Xt32ReceiverTest, PacketsOlderThanTwoSecondsAreDroppedNotDelivered) {
  orvex::sim::Xt32Device device({});
  ASSERT_TRUE(device.start());
  ASSERT_EQ(start(), 0) << status().error;
  send_and_wait(device, packet(1), 1);
  send_and_wait(device, packet(2), 2);
  ASSERT_EQ(orvex_lidar_read_batch(lidar, batch.get()), 0);
  std::this_thread::sleep_for(2100ms);  // the age rule itself is what is tested
  orvex_lidar_status s = status();
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.streaming, 0);
  EXPECT_EQ(orvex_lidar_read_batch(lidar, batch.get()), -EAGAIN);
  EXPECT_EQ(status().dropped_points, 256u);
  // Sequence accounting starts over after 2 s of silence.
  send_and_wait(device, packet(50), 3);
  EXPECT_EQ(status().dropped_points, 256u);
  EXPECT_EQ(status().connected, 1);
}

// The device's stream at its real rate for about a second: every packet is
// delivered or counted, and the timestamp relation locks on the eighth.
void Xt32ReceiverTest::stream_at_real_rate(uint8_t return_mode, uint64_t packets_per_second) {
  orvex::sim::Xt32Config c;
  c.clock_offset_s = kTai;
  c.return_mode = return_mode;
  orvex::sim::Xt32Device device(c);
  ASSERT_TRUE(device.start());
  ASSERT_EQ(start(), 0) << status().error;
  orvex_lidar_observe_sensor_time(lidar, realtime_ns(), 2);
  device.start_stream();
  uint64_t delivered = 0;
  uint64_t unlocked = 0;
  uint64_t locked = 0;
  uint64_t last_raw = 0;
  const auto drain = [&] {
    orvex_lidar_observe_sensor_time(lidar, realtime_ns(), 2);
    while (orvex_lidar_read_batch(lidar, batch.get()) == 0) {
      ++delivered;
      EXPECT_EQ(batch->point_count, 256);
      EXPECT_EQ(batch->xt32[0].return_code, return_mode == 0x37 ? 2 : 1);
      EXPECT_EQ(batch->xt32[32].return_code, return_mode == 0x37 ? 2 : 3);
      EXPECT_GT(batch->raw_timestamp_ns, last_raw);
      last_raw = batch->raw_timestamp_ns;
      if (batch->timestamp_flags == 0) {
        EXPECT_EQ(locked, 0u) << "a packet lost its lock";
        EXPECT_EQ(batch->resolved_timestamp_us, 0u);
        ++unlocked;
      } else {
        EXPECT_EQ(batch->timestamp_flags, 3);  // synchronised, TAI offset removed
        EXPECT_EQ(batch->resolved_timestamp_us,
                  (batch->raw_timestamp_ns - kTai * 1'000'000'000ull) / 1000);
        ++locked;
      }
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    drain();
    return delivered >= packets_per_second;
  }));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  device.stop_stream();
  EXPECT_EQ(unlocked, 7u);  // the eighth agreeing packet locks
  EXPECT_GT(locked, 0u);
  // A marker packet after the stream: every packet the receiver took is then
  // either delivered or counted as dropped. On a loaded machine the kernel may
  // drop datagrams before the receiver sees them, as a busy board's would: the
  // receiver counts those as sequence gaps, and the marker itself may be lost,
  // so it goes again (with the next sequence) until the receiver has taken it.
  std::this_thread::sleep_for(20ms);
  drain();
  const uint64_t received_before = status().packets;
  uint32_t marker_sequence = static_cast<uint32_t>(device.packets_sent());
  auto next_marker = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    drain();
    if (status().packets > received_before) return true;
    if (std::chrono::steady_clock::now() >= next_marker) {
      orvex::sim::Xt32PacketSpec spec;
      spec.time_ns = realtime_ns() + kTai * 1'000'000'000ull;
      spec.sequence = ++marker_sequence;
      spec.return_mode = return_mode;
      EXPECT_TRUE(device.send(orvex::sim::xt32_packet(spec)));
      next_marker = std::chrono::steady_clock::now() + 200ms;
    }
    return false;
  })) << "marker never received";
  ASSERT_TRUE(eventually([&] {
    drain();
    return delivered + status().dropped_points / 256 >= status().packets;
  })) << delivered
      << " + " << status().dropped_points / 256 << " of " << status().packets;
  // Each sequence up to the marker is counted once at most: delivered, or
  // dropped (late, overflowed, stale, or a gap the kernel left).
  EXPECT_LE(delivered + status().dropped_points / 256, marker_sequence);
  if (status().packets == device.packets_sent()) {
    EXPECT_EQ(delivered + status().dropped_points / 256, status().packets) << "nothing was lost on the way";
  }
  EXPECT_GT(status().packets, device.packets_sent() / 2) << "datagrams the receiver saw";
  const double rate = static_cast<double>(delivered) / seconds;
  EXPECT_GT(rate, packets_per_second * 0.4) << "packets a second";
}

TEST_F(Xt32ReceiverTest, StatusReadAsAPacketLandsStillSaysStreaming) {
  // Readers race the device's packets: one stored while a reader waits for
  // the receiver's lock is fresh, not from the future.
  orvex::sim::Xt32Config c;
  c.clock_offset_s = kTai;
  orvex::sim::Xt32Device device(c);
  ASSERT_TRUE(device.start());
  ASSERT_EQ(start(), 0) << status().error;
  device.start_stream();
  ASSERT_TRUE(eventually([&] {
    while (orvex_lidar_read_batch(lidar, batch.get()) == 0) {
    }
    return status().streaming == 1;
  }));
  std::atomic<int> not_streaming{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      const auto end = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < end) {
        const orvex_lidar_status s = status();
        not_streaming += s.streaming == 1 && s.connected == 1 ? 0 : 1;
        ++reads;
      }
    });
  }
  for (std::thread &t : readers) t.join();
  device.stop_stream();
  EXPECT_EQ(not_streaming.load(), 0) << "of " << reads.load() << " reads";
}

// 600 rpm: 2500 packets a second in a single-return mode, 5000 in a dual one.
TEST_F(Xt32ReceiverTest, RealRateSingleReturnStream) { stream_at_real_rate(0x37, 2500); }
TEST_F(Xt32ReceiverTest, RealRateDualReturnStream) { stream_at_real_rate(0x3B, 5000); }

TEST_F(Xt32ReceiverTest, StartRefusals) {
  struct Case {
    const char *name;
    const char *variable;
    const char *value;
    int rc;
    const char *error;
  };
  const Case cases[] = {
      {"bad UDP port", "ORVEX_XT32_UDP_PORT", "70000", -EINVAL, "invalid ORVEX_XT32_UDP_PORT"},
      {"UDP port text", "ORVEX_XT32_UDP_PORT", "23x", -EINVAL, "invalid ORVEX_XT32_UDP_PORT"},
      {"non-PTP domain", "ORVEX_XT32_TIME_DOMAIN", "utc", -EINVAL,
       "XT32 requires PTP; remove legacy non-PTP time domain override"},
      {"bad PTC port", "ORVEX_XT32_PTC_PORT", "0", -EINVAL, "invalid ORVEX_XT32_PTC_PORT"},
      {"no LiDAR", "ORVEX_XT32_PTC_PORT", "9348", -ECONNREFUSED,
       "XT32 PTC connect: Connection refused"},
  };
  for (const Case &c : cases) {
    setenv(c.variable, c.value, 1);
    EXPECT_EQ(start(), c.rc) << c.name;
    const orvex_lidar_status s = status();
    EXPECT_STREQ(s.error, c.error) << c.name;
    EXPECT_EQ(s.running, 0) << c.name;
    EXPECT_EQ(s.model, 3) << c.name;
    unsetenv(c.variable);
  }
  setenv("ORVEX_XT32_TIME_DOMAIN", "ptp", 1);
  // Not an XT32 at the address.
  {
    orvex::sim::Xt32Config c;
    c.prod_name = "PandarQT";
    orvex::sim::Xt32Device device(c);
    ASSERT_TRUE(device.start());
    EXPECT_EQ(start(), -EPROTO);
    EXPECT_STREQ(status().error, "XT32 control device is not PandarXT-32: Protocol error");
  }
  // With a correction file the PTC port is not read, even when invalid, and
  // nothing is downloaded.
  const std::string file = dir.str() + "/xt32.csv";
  std::ofstream(file) << orvex::sim::xt32_default_calibration();
  setenv("ORVEX_XT32_CORRECTION_FILE", file.c_str(), 1);
  setenv("ORVEX_XT32_PTC_PORT", "not a port", 1);
  setenv("ORVEX_XT32_UDP_PORT", "2400", 1);
  orvex::sim::Xt32Config c;
  c.udp_port = 2400;
  orvex::sim::Xt32Device device(c);
  ASSERT_TRUE(device.start());
  ASSERT_EQ(start(), 0) << status().error;
  EXPECT_NE(
      log.find("XT32 calibration: manual file, target=127.0.0.2, file=" + file + ", channels=32\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(device.ptc_requests(), 0u);
  send_and_wait(device, packet(1), 1);
  for (const char *name : {"ORVEX_XT32_CORRECTION_FILE", "ORVEX_XT32_PTC_PORT",
                           "ORVEX_XT32_UDP_PORT", "ORVEX_XT32_TIME_DOMAIN"})
    unsetenv(name);
}

TEST(Xt32ReceiverAddress, HostAddressMustBeOnAnInterfaceThatIsUp) {
  const std::string why = orvex::test::enter_private_network();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  orvex_lidar_device *lidar = nullptr;
  ASSERT_EQ(orvex_lidar_create(dir.str().c_str(), &lidar), 0);
  ASSERT_EQ(orvex_lidar_configure_network(lidar, "192.0.2.10", "192.0.2.11"), 0);
  EXPECT_EQ(orvex_lidar_start(lidar, 3), -EADDRNOTAVAIL);
  orvex_lidar_status s{};
  orvex_lidar_get_status(lidar, &s);
  EXPECT_STREQ(s.error, "XT32 host IP is not on an active local interface");
  orvex_lidar_destroy(lidar);
}

}  // namespace
