// The preview producer: its payloads (camera records, IMU and LiDAR JSON with
// their number formats, the LiDAR reservoir) and its OVP1 sender against the
// web server's preview store over a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "capture_control/preview.hpp"
#include "server/previews/preview_store.hpp"
#include "support/camera_item_fixtures.hpp"

namespace {

namespace items = orvex::test::items;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Payload {
  unsigned slot;
  std::string bytes;
};

orvex::roziraz::FrameSet frameSet(uint32_t id, size_t imageBytes, uint8_t fill) {
  orvex::roziraz::FrameSet set;
  set.frame_id = id;
  set.trigger_time_ns = 1700000000123456789ull;
  for (unsigned c = 0; c < 4; ++c) {
    set.exposure_us[c] = 1000 + c;
    set.analog_gain[c] = 2048 + c;
    set.digital_gain[c] = 1024;
    auto &img = set.images[c];
    img.camera = static_cast<uint8_t>(c);
    img.width = 1280;
    img.height = 1024;
    if (imageBytes == 0) continue;
    img.data.reset(static_cast<uint8_t *>(std::malloc(imageBytes)));
    std::memset(img.data.get(), fill + c, imageBytes);
    img.data[0] = 0xFF, img.data[1] = 0xD8, img.data[imageBytes - 2] = 0xFF, img.data[imageBytes - 1] = 0xD9;
    img.size = static_cast<uint32_t>(imageBytes);
  }
  return set;
}

orvex::ImuSample imuSample(uint8_t sensor, uint32_t id, bool synced) {
  orvex::ImuSample s;
  s.sensor_id = sensor;
  s.sample_id = id;
  s.timestamp_us = 18446744073709551000ull;
  s.flags = synced ? 0x80 : 0x01;
  s.accel_mg = {1000, -2500, 0};
  s.gyro_mdps = {1000, -123456789, 7};
  s.temperature_milli_c = 36512;
  return s;
}

orvex::LidarPointBatch batch(size_t n, bool synced, uint64_t t, int salt = 0) {
  orvex::LidarPointBatch b;
  b.version = 2;
  b.model = 1;
  b.time_synchronized = synced;
  b.timestamp = t;
  for (size_t i = 0; i < n; ++i) {
    orvex::LidarPoint p;
    p.x = static_cast<int32_t>(i) + salt;
    p.y = -static_cast<int32_t>(i);
    p.z = 1;
    p.reflectivity = static_cast<uint8_t>(i);
    b.points.push_back(p);
  }
  return b;
}

TEST(Preview, ImuAndLidarJsonAreCompactWithNineSignificantDigits) {
  std::vector<Payload> got;
  const auto made = Clock::now();
  Preview p([&](unsigned slot, const std::string &bytes) { got.push_back({slot, bytes}); });
  ASSERT_TRUE(p.active());
  p.imu.push_back(imuSample(0, 5, true));
  p.imu.push_back(imuSample(1, 6, false));
  auto lidar = batch(2, true, 99);
  lidar.points.push_back({});  // (0, 0, 0): counted nowhere
  p.lidar(lidar);
  p.flush();  // neither is due yet
  EXPECT_TRUE(got.empty());
  std::this_thread::sleep_until(made + 201ms);
  p.flush();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].slot, 4u);
  EXPECT_EQ(got[0].bytes,
            "{\"samples\":[{\"sensor\":0,\"timestamp_us\":18446744073709551000,\"sample_id\":5,"
            "\"accel\":[9.80665,-24.516625,0],\"gyro\":[0.0174532925,-2154.72745,0.000122173048],"
            "\"temperature_c\":36.512,\"synced\":true},"
            "{\"sensor\":1,\"timestamp_us\":18446744073709551000,\"sample_id\":6,"
            "\"accel\":[9.80665,-24.516625,0],\"gyro\":[0.0174532925,-2154.72745,0.000122173048],"
            "\"temperature_c\":36.512,\"synced\":false}]}");
  EXPECT_TRUE(p.imu.empty());
  EXPECT_EQ(got[1].slot, 5u);
  EXPECT_EQ(got[1].bytes,
            "{\"timestamp_us\":99,\"end_timestamp_us\":99,\"synced\":true,\"source_points\":2,"
            "\"points\":[[0,0,1,0],[1,-1,1,1]]}");
  p.flush();  // nothing new
  EXPECT_EQ(got.size(), 2u);
}

// A payload the preview channel's reader would refuse (and end the channel
// on) is never offered: an IMU list its caller let grow past 65,536 bytes of
// JSON is dropped with the flush.
TEST(Preview, AnOversizedPayloadIsNotOffered) {
  std::vector<Payload> got;
  const auto made = Clock::now();
  Preview p([&](unsigned slot, const std::string &bytes) { got.push_back({slot, bytes}); });
  for (uint32_t i = 0; i < 400; ++i) p.imu.push_back(imuSample(0, i, true));
  std::this_thread::sleep_until(made + 101ms);
  p.flush();
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(p.imu.empty());
  p.imu.push_back(imuSample(0, 1, true));
  std::this_thread::sleep_for(101ms);
  p.flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].slot, 4u);
}

// 10,000 non-zero points keep 4,096 by reservoir sampling with the fixed
// generator (LCG 1664525, 1013904223, seed 0x91f33a27); one unsynchronised
// batch makes its cloud unsynchronised, the next cloud starts synchronised.
TEST(Preview, LidarCloudIsAReservoirOfFourThousandNinetySixPoints) {
  std::vector<Payload> got;
  const auto made = Clock::now();
  Preview p([&](unsigned slot, const std::string &bytes) { got.push_back({slot, bytes}); });
  p.lidar(batch(6000, true, 1000));
  p.lidar(batch(4000, false, 2000, 6000));
  std::vector<std::array<int32_t, 2>> expect;
  uint32_t state = 0x91f33a27u;
  for (uint64_t seen = 1; seen <= 10000; ++seen) {
    const int32_t i = static_cast<int32_t>(seen <= 6000 ? seen - 1 : seen - 6001);
    const std::array<int32_t, 2> pt = {i + (seen <= 6000 ? 0 : 6000), -i};
    if (expect.size() < 4096) {
      expect.push_back(pt);
      continue;
    }
    state = state * 1664525u + 1013904223u;
    if (state % seen < 4096) expect[state % seen] = pt;
  }
  std::this_thread::sleep_until(made + 201ms);
  p.flush();
  ASSERT_EQ(got.size(), 1u);
  const nlohmann::json cloud = nlohmann::json::parse(got[0].bytes);
  EXPECT_EQ(cloud["source_points"], 10000);
  EXPECT_EQ(cloud["synced"], false);
  EXPECT_EQ(cloud["timestamp_us"], 1000);
  EXPECT_EQ(cloud["end_timestamp_us"], 2000);
  ASSERT_EQ(cloud["points"].size(), 4096u);
  for (size_t k = 0; k < 4096; ++k) {
    ASSERT_EQ(cloud["points"][k][0], expect[k][0]) << k;
    ASSERT_EQ(cloud["points"][k][1], expect[k][1]) << k;
  }
  p.lidar(batch(1, true, 3000));
  std::this_thread::sleep_for(201ms);
  p.flush();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(got[1].bytes)["synced"], true);
  EXPECT_EQ(nlohmann::json::parse(got[1].bytes)["timestamp_us"], 3000);
}

TEST(Preview, Xt32PointTimesBoundTheCloud) {
  Preview p([](unsigned, const std::string &) {});
  orvex::LidarPointBatch b = batch(3, true, 5000);
  b.model = 3;
  b.version = 3;
  b.points[0].xt32_word = static_cast<uint32_t>(-2000000);  // -2 ms
  b.points[2].xt32_word = 3000000;
  auto err = [&](const orvex::LidarPointBatch &x) -> std::string {
    try {
      p.lidar(x);
    } catch (const std::exception &e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(err(b), "");
  auto late = b;
  late.timestamp = 18446744073709552ull;
  EXPECT_EQ(err(late), "LiDAR preview time overflow");
  auto interval = b;
  interval.header_half32 = 10;
  EXPECT_EQ(err(interval), "XT32 requires explicit point times");
  auto early = b;
  early.timestamp = 1;
  EXPECT_EQ(err(early), "LiDAR point time underflow");
  auto edge = b;
  edge.timestamp = 18446744073709551ull;
  edge.points[2].xt32_word = 0x7FFFFFFF;
  EXPECT_EQ(err(edge), "LiDAR point time overflow");
}

// What a bad ORVEX_WEB_PREVIEW_FD names sends nothing.
TEST(Preview, ABadPreviewDescriptorGivesNoPreview) {
  int dgram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  int stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  const std::string good = std::to_string(stream[1]);
  for (const std::string &value : {std::string(), std::string("2"), good + "x", std::string(" ") + good,
                                   std::string("+") + good, std::string("1048577"), std::string("99999999999"),
                                   std::to_string(dgram[1])}) {
    setenv("ORVEX_WEB_PREVIEW_FD", value.c_str(), 1);
    Preview p(-1);
    EXPECT_FALSE(p.active()) << "'" << value << "'";
    p.camera(frameSet(1, 100, 0));
    p.imu.push_back(imuSample(0, 1, true));
    p.flush();
  }
  char byte;
  EXPECT_EQ(recv(dgram[0], &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(recv(stream[0], &byte, 1, MSG_DONTWAIT), -1);
  // The descriptors named but not used stay open.
  EXPECT_EQ(send(dgram[1], "x", 1, 0), 1);
  setenv("ORVEX_WEB_PREVIEW_FD", good.c_str(), 1);
  {
    Preview p(-1);
    EXPECT_TRUE(p.active());
  }
  unsetenv("ORVEX_WEB_PREVIEW_FD");
  for (int fd : {dgram[0], dgram[1], stream[0]}) close(fd);
}

// Reads whole OVP1 packets.
bool readPacket(int fd, Payload *out) {
  auto readAll = [fd](char *p, size_t n) {
    while (n > 0) {
      const ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  char h[12];
  if (!readAll(h, 12) || std::memcmp(h, "OVP1", 4) != 0) return false;
  uint32_t slot, length;
  std::memcpy(&slot, h + 4, 4);
  std::memcpy(&length, h + 8, 4);
  out->slot = slot;
  out->bytes.assign(length, '\0');
  return readAll(out->bytes.data(), length);
}

// A slot keeps only its newest payload, and the sender serves the slots
// round robin from the one after the slot it sent last: with the reader
// stalled during the first camera round, the second round replaces cameras
// 1..3 and camera 0 goes again last.
TEST(Preview, SlotsKeepTheNewestPayloadAndAreServedRoundRobin) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int small = 4096;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Preview p(sv[1]);
  ASSERT_TRUE(p.active());
  p.camera(frameSet(1, 1 << 20, 10));  // camera 0 (1 MiB) fills the socket
  std::this_thread::sleep_for(201ms);
  p.camera(frameSet(2, 1000, 20));
  std::vector<Payload> got;
  Payload one;
  while (got.size() < 5 && readPacket(sv[0], &one)) got.push_back(one);
  ASSERT_EQ(got.size(), 5u);
  const unsigned slots[] = {0, 1, 2, 3, 0};
  const uint32_t frames[] = {1, 2, 2, 2, 2};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].slot, slots[i]) << i;
    EXPECT_EQ(items::get32(std::vector<uint8_t>(got[i].bytes.begin(), got[i].bytes.begin() + 4), 0), frames[i]) << i;
  }
  EXPECT_TRUE(p.active());
  close(sv[0]);
}

// A reader that takes nothing for 500 ms ends the channel for good: the
// socket is shut down and the producer goes quiet.
TEST(Preview, APacketNotSentWithinItsDeadlineEndsTheChannel) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Preview p(sv[1]);
  const auto t0 = Clock::now();
  p.camera(frameSet(1, 4194304, 1));  // 16 MiB in all, far beyond the socket's buffer
  while (p.active() && Clock::now() - t0 < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(p.active());
  EXPECT_GE(Clock::now() - t0, 500ms);
  // The peer sees the end of the stream after what was sent.
  std::vector<char> sink(1 << 20);
  ssize_t r;
  while ((r = recv(sv[0], sink.data(), sink.size(), 0)) > 0) {
  }
  EXPECT_EQ(r, 0);
  close(sv[0]);
}

// Every packet the sender makes is one the web server's preview store takes:
// the largest camera image, IMU samples at their extremes and a full LiDAR
// cloud with extreme coordinates, read by the store from the other end.
TEST(Preview, TheWebServersPreviewStoreTakesEveryPacket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  orvex_web::web::PreviewStore store;
  const std::string run = store.reset();
  std::thread reader([&] { store.readFd(sv[0], run); });
  {
    const auto made = Clock::now();
    Preview p(sv[1]);
    auto set = frameSet(7, 4194304, 3);
    set.images[2].data.reset(static_cast<uint8_t *>(std::malloc(4194305)));  // one byte too many: skipped
    set.images[2].size = 4194305;
    p.camera(set);
    for (uint32_t i = 0; i < 32; ++i) {
      auto s = imuSample(static_cast<uint8_t>(i % 2), i, i % 3 == 0);
      s.accel_mg = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1};
      s.gyro_mdps = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 1};
      s.temperature_milli_c = std::numeric_limits<int32_t>::min();
      p.imu.push_back(s);
    }
    auto b = batch(5000, true, 123);
    for (auto &pt : b.points) {
      pt.x = std::numeric_limits<int32_t>::min();
      pt.y = std::numeric_limits<int32_t>::max();
      pt.z = -1;
      pt.reflectivity = 255;
    }
    p.lidar(b);
    std::this_thread::sleep_until(made + 201ms);
    p.flush();
    // Wait for the store to hold all of it, then end the channel.
    const auto until = Clock::now() + 20s;
    auto stored = [&] {
      const nlohmann::json s = store.summary();
      return !s["cameras"][3].is_null() && store.imu(0, run)["samples"].size() == 32 &&
             !store.lidar()["cloud"].is_null();
    };
    while (!stored() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  reader.join();
  const nlohmann::json summary = store.summary();
  for (unsigned c : {0u, 1u, 3u}) {
    ASSERT_FALSE(summary["cameras"][c].is_null()) << c;
    EXPECT_EQ(summary["cameras"][c]["frame_id"], 7);
    EXPECT_EQ(summary["cameras"][c]["timestamp_us"], 1700000000123456ull);
    EXPECT_EQ(summary["cameras"][c]["exposure_us"], 1000 + c);
    EXPECT_EQ(summary["cameras"][c]["width"], 1280);
    EXPECT_EQ(store.camera(c).jpeg.size(), 4194304u);
  }
  EXPECT_TRUE(summary["cameras"][2].is_null());
  EXPECT_EQ(store.imu(0, run)["samples"].size(), 32u);
  const nlohmann::json cloud = store.lidar()["cloud"];
  ASSERT_FALSE(cloud.is_null());
  EXPECT_EQ(cloud["points"].size(), 4096u);
  EXPECT_EQ(cloud["source_points"], 5000);
}

}  // namespace
