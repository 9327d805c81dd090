// One clock across the rig, end to end: the whole agent in its sandbox on the
// simulated Sensor Board, with its camera pipeline on the simulated carrier
// and a simulated LiDAR behind end0, and a host on the local stream socket
// capturing a V6N2's cameras, its IMU and the LiDAR at once.
//
// The board stamps its IMU samples and its camera triggers with its own
// clock; the LiDAR stamps its packets with its PTP clock (TAI); the agent
// finds the relation between the two from the IMU samples (its timestamp
// domain lock) and moves every LiDAR batch onto the board's timeline. So the
// trigger time of a frame, the IMU samples and the LiDAR batches of one
// moment carry times within a few milliseconds of each other. When the board
// loses its time (or its PPS line stops), the lock is dropped and the batches
// go out unresolved; when it comes back, the agent locks again.
//
// How "the same moment" is measured: the host notes when it reads each IMU
// sample and LiDAR batch on its monotonic clock; the IMU timeline at a host
// instant is the IMU time of the least delayed sample read near it, carried
// forward to that instant. A LiDAR batch's offset is the time of its newest
// point (its resolved time plus its span) minus the IMU timeline when it was
// read; read delays only make batches look older, so these lean negative by
// them. Printed beside it, without the host's reading: the batch against the
// newest IMU sample the agent sent before it. A frame set's offset is its trigger time minus the IMU timeline at
// the trigger's instant as the host can place it: the triggers fall at whole
// periods of the carrier's timer, so their instants on the monotonic clock
// are the carrier frame counter times the period from the least delayed
// frame's capture time (the agent's monotonic time of the carrier frame, the
// host's clock too). That leaves out how long frames wait in the carrier's
// queue, but not how long the least delayed one took from its trigger to its
// dequeue (the frame's production): the offsets all lie that far below 0 and
// within a few milliseconds of each other.
//
// ORVEX_ONE_CLOCK_CAPTURE_S (default 3) sets the steady capture's length; a
// one-off run with 60 prints the offsets of a minute of capture.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/records/lidar_points.hpp"
#include "sim/sim_tai.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex::test::sdk_names;

// How far the median offset of a stream may lie from the IMU timeline: a few
// milliseconds, or what a sanitizer build's slower reading adds to them.
#ifndef ORVEX_TEST_SANITIZED
constexpr int64_t kMedianUs = 5000;
#else
constexpr int64_t kMedianUs = 50000;
#endif
// How far one frame set's trigger offset may lie from the others'.
constexpr int64_t kSpreadUs = kMedianUs / 2;

constexpr uint32_t kCameraFps = 10;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct ImuRead {
  uint64_t host_ns;
  uint64_t time_us;
  uint16_t flags;
};
struct LidarRead {
  uint64_t host_ns;
  uint64_t raw_ns;
  uint64_t resolved_us;
  uint16_t interval;  // span of the batch's points, 0.1 µs
  uint8_t flags;
  size_t imu_before;  // IMU samples the agent sent before this batch
};
struct TriggerRead {
  uint64_t host_ns;        // when the host had the frame set
  uint64_t trigger_us;     // the board's time of the trigger
  uint64_t capture_ns;     // the agent's monotonic time of the carrier frame
  uint32_t carrier_frame;  // the carrier's frame counter
};

// Everything one capture delivered, in the order the host read it.
struct Capture {
  std::vector<ImuRead> imu;
  std::vector<LidarRead> lidar;
  std::vector<TriggerRead> triggers;

  // The IMU timeline (µs) at host instant `host_ns`, from valid-time samples
  // read within 250 ms of it; 0 when there are none.
  int64_t imu_at(uint64_t host_ns) const {
    constexpr uint64_t kWindow = 250'000'000;
    auto lo = std::lower_bound(imu.begin(), imu.end(), host_ns > kWindow ? host_ns - kWindow : 0,
                               [](const ImuRead &r, uint64_t h) { return r.host_ns < h; });
    const ImuRead *best = nullptr;
    for (auto it = lo; it != imu.end() && it->host_ns <= host_ns + kWindow; ++it) {
      if ((it->flags & 0x80) == 0 || it->time_us == 0) continue;
      // The least delayed sample: the smallest read time for its time.
      if (best == nullptr || static_cast<int64_t>(it->host_ns / 1000) - static_cast<int64_t>(it->time_us) <
                                 static_cast<int64_t>(best->host_ns / 1000) - static_cast<int64_t>(best->time_us))
        best = &*it;
    }
    if (best == nullptr) return 0;
    return static_cast<int64_t>(best->time_us) +
           (static_cast<int64_t>(host_ns) - static_cast<int64_t>(best->host_ns)) / 1000;
  }
};

struct Offsets {
  std::vector<int64_t> us;
  int64_t median() const {
    std::vector<int64_t> v = us;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  int64_t worst() const {
    int64_t w = 0;
    for (int64_t x : us) w = std::max(w, std::abs(x));
    return w;
  }
  // The 99th percentile of the magnitudes.
  int64_t p99() const {
    std::vector<int64_t> v;
    for (int64_t x : us) v.push_back(std::abs(x));
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() * 99 / 100];
  }
  int64_t spread() const {
    const int64_t m = median();
    int64_t w = 0;
    for (int64_t x : us) w = std::max(w, std::abs(x - m));
    return w;
  }
};

// Offsets to the IMU timeline of the locked LiDAR batches and of the frame
// sets read between host instants `from` and `to`.
Offsets lidar_offsets(const Capture &c, uint64_t from, uint64_t to) {
  Offsets o;
  for (const LidarRead &l : c.lidar) {
    if (l.host_ns < from || l.host_ns > to || (l.flags & 1) == 0) continue;
    const int64_t imu = c.imu_at(l.host_ns);
    if (imu != 0) o.us.push_back(static_cast<int64_t>(l.resolved_us + l.interval / 10) - imu);
  }
  return o;
}

// The same in the order the agent sent them, without the host's reading:
// the newest point of each locked batch against the newest IMU sample sent
// before it.
Offsets lidar_stream_offsets(const Capture &c, uint64_t from, uint64_t to) {
  Offsets o;
  for (const LidarRead &l : c.lidar) {
    if (l.host_ns < from || l.host_ns > to || (l.flags & 1) == 0 || l.imu_before == 0) continue;
    const ImuRead &imu = c.imu[l.imu_before - 1];
    if ((imu.flags & 0x80) != 0)
      o.us.push_back(static_cast<int64_t>(l.resolved_us + l.interval / 10) - static_cast<int64_t>(imu.time_us));
  }
  return o;
}

Offsets trigger_offsets(const Capture &c, uint64_t from, uint64_t to) {
  // The carrier's trigger period: whole cycles of the 25 MHz timer.
  const uint64_t mfps = kCameraFps * 1000;
  const int64_t period_ns = static_cast<int64_t>((25000000000ull + mfps / 2) / mfps * 40);
  // The phase from every frame set of the capture: its first ones met an
  // empty queue.
  int64_t phase = INT64_MAX;
  for (const TriggerRead &t : c.triggers) {
    if (t.capture_ns == 0) continue;
    phase = std::min(phase, static_cast<int64_t>(t.capture_ns) - static_cast<int64_t>(t.carrier_frame) * period_ns);
  }
  Offsets o;
  for (const TriggerRead &t : c.triggers) {
    if (t.host_ns < from || t.host_ns > to || t.capture_ns == 0) continue;
    const int64_t imu = c.imu_at(static_cast<uint64_t>(phase + static_cast<int64_t>(t.carrier_frame) * period_ns));
    if (imu != 0) o.us.push_back(static_cast<int64_t>(t.trigger_us) - imu);
  }
  return o;
}

std::string describe(const char *sensor, const char *clock, const Offsets &o) {
  char line[256];
  std::snprintf(line, sizeof line, "%-22s | %-46s | median %+.3f ms, p99 %.3f ms, worst %.3f ms (%zu)", sensor,
                clock, static_cast<double>(o.median()) / 1000.0, static_cast<double>(o.p99()) / 1000.0,
                static_cast<double>(o.worst()) / 1000.0, o.us.size());
  return line;
}

class AgentOneClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    // The reference clock pairs the board's PPS edges with its second labels,
    // as on the board: the LiDAR lock needs that clock mapping.
    env.unset("ORVEX_GNSS_SERVICES_ENABLE");
    env.set("ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE", (dir.path() / "time-source").string());
    env.set("ORVEX_XT32_CACHE_DIR", (dir.path() / "xt32").string());
    // A Mid-360 on PTP (time type 1): its clock is the board's PTP master's TAI.
    orvex::test::set_livox_configs_env(env, dir.path(), 9, false);
    std::ofstream(dir.path() / "product") << "auto\n";
    if (const char *s = std::getenv("ORVEX_ONE_CLOCK_CAPTURE_S"); s != nullptr && std::atoi(s) > 0)
      capture_s = std::atoi(s);
  }

  void start(const std::string &lidar) {
    // The board triggers the cameras at the capture's rate.
    rig.with_camera_pipeline("V6N2", 1, kCameraFps * 1000);
    rig.with_lidar_peer(lidar);
    ASSERT_TRUE(rig.start_product(dir.path())) << rig.error();
    ClientOptions o = orvex::test::client_options(orvex::test::kStreamSocket, 15000);
    o.queue_stream_frames = true;  // IMU samples among the raw frames, in the order they came
    o.raw_queue_frames = 65536;
    o.raw_queue_bytes = 268435456;
    client = Client::open(o);
    client.hello();
  }

  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    if (client.isOpen()) client.close();
    rig.expect_clean_stop(30000);
  }

  // Reads what the capture delivers until `done` holds or `ms` pass; false
  // on time-out.
  bool read_until(const std::function<bool()> &done, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      read_some();
    }
    return true;
  }
  void read_for(int ms) { read_until([] { return false; }, ms); }

  void read_some() {
    for (int n = 0; n < 512; n++) {
      Frame f;
      try {
        f = client.readFrame(n == 0 ? 5 : 0);
      } catch (const orvex::roziraz::Error &) {
        break;
      }
      const uint64_t now = monotonic_ns();
      if (f.type == FrameType::IMU_SAMPLE && f.payload.size() >= 16) {
        capture.imu.push_back({now, orvex::le::load64(f.payload.data() + 8), orvex::le::load16(f.payload.data() + 2)});
      } else if (f.type == FrameType::LIDAR_POINTS && f.payload.size() >= orvex::records::LidarPointsHeader::kSize) {
        orvex::records::LidarPointsHeader h;
        orvex::records::decode(f.payload.data(), f.payload.size(), &h);
        capture.lidar.push_back(
            {now, h.raw_timestamp_ns, h.resolved_timestamp_us, h.time_interval, h.timestamp_flags, capture.imu.size()});
      }
    }
    while (std::optional<orvex::roziraz::FrameSet> set = client.readFrameSet(0)) {
      uint64_t capture_us = 0;
      for (const auto &img : set->images)
        if (img.data != nullptr && (capture_us == 0 || img.timestamp < capture_us)) capture_us = img.timestamp;
      if (set->metadata_valid && set->trigger_time_ns != 0)
        capture.triggers.push_back({monotonic_ns(), set->trigger_time_ns / 1000, capture_us * 1000, set->carrier_frame});
    }
  }

  // The agent's reference clock and clock mapping lines.
  std::string clock_log() {
    std::string out, line;
    std::istringstream in(rig.agent().stderr_text());
    while (std::getline(in, line))
      if (line.find("time-mapping") != std::string::npos || line.find("PPS pair") != std::string::npos ||
          line.find("clock domain") != std::string::npos || line.find("timestamp domain") != std::string::npos)
        out += line + "\n";
    return out;
  }

  size_t locked_since(size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < capture.lidar.size(); i++) n += capture.lidar[i].flags == 3;
    return n;
  }
  size_t unlocked_since(size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < capture.lidar.size(); i++) n += capture.lidar[i].flags == 0;
    return n;
  }
  bool imu_without_valid_time_since(size_t from) const {
    for (size_t i = from; i < capture.imu.size(); i++)
      if ((capture.imu[i].flags & 0x80) == 0) return true;
    return false;
  }

  // Starts the LiDAR and the V6N2 capture with its IMU at the board's rate,
  // and checks the steady capture: every IMU sample on valid board time, the
  // LiDAR locked after its first batches, and the three streams on one
  // timeline.
  void steady_capture(orvex::LidarModel model, const char *lidar_name, const char *lidar_clock) {
    const orvex::LidarStatus started = client.startLidar(model);
    EXPECT_TRUE(started.enabled) << started.error << "\n" << rig.agent().stderr_text();
    client.startCapture({kCameraFps, 800, 1});
    // The lock needs the board's clock mapping aligned (three PPS pairs) and
    // eight agreeing packets.
    EXPECT_TRUE(read_until([&] { return locked_since(0) > 0; }, 20000))
        << capture.lidar.size() << " batches, none locked\n"
        << rig.agent().stderr_text();
    const uint64_t from = monotonic_ns();
    const size_t first_locked = capture.lidar.size();
    read_for(capture_s * 1000);
    const uint64_t to = monotonic_ns();

    EXPECT_GT(capture.imu.size(), 100u);
    for (const ImuRead &r : capture.imu) {
      EXPECT_EQ(r.flags & 0x80, 0x80) << "every sample of a board with valid time carries bit 7";
      if ((r.flags & 0x80) == 0) break;
    }
    // Once locked, every batch stays locked, its time the device's TAI moved
    // onto the board's timeline.
    const uint64_t tai_ns = static_cast<uint64_t>(orvex::sim::sim_tai_offset_seconds()) * 1000000000u;
    size_t batches = 0;
    for (size_t i = first_locked; i < capture.lidar.size(); i++) {
      const LidarRead &l = capture.lidar[i];
      ++batches;
      ASSERT_EQ(l.flags, 3) << "batch " << i << " of " << capture.lidar.size() << " read "
                            << (l.host_ns - from) / 1000000 << " ms into the steady capture: synchronized, TAI offset removed\n"
                            << clock_log();
      ASSERT_EQ(l.resolved_us, (l.raw_ns - tai_ns) / 1000) << "batch " << i;
    }
    EXPECT_GT(batches, 100u);
    EXPECT_FALSE(capture.triggers.empty()) << rig.agent().stderr_text();

    const Offsets lidar = lidar_offsets(capture, from, to);
    const Offsets triggers = trigger_offsets(capture, from, to);
    std::printf("sensor                 | clock                                          | offset to the IMU timeline\n");
    std::printf("%s\n", describe("IMU (Sensor Board)", "Sensor Board timeline", Offsets{{0}}).c_str());
    std::printf("%s\n", describe("camera trigger", "Sensor Board timeline (VYMT, ns)", triggers).c_str());
    std::printf("%s\n", describe(lidar_name, lidar_clock, lidar).c_str());
    std::printf("%s\n", describe(lidar_name, "(against the IMU sample sent just before)",
                                 lidar_stream_offsets(capture, from, to)).c_str());
    EXPECT_FALSE(lidar.us.empty());
    EXPECT_FALSE(triggers.us.empty());
    EXPECT_LE(std::abs(lidar.median()), kMedianUs) << describe(lidar_name, lidar_clock, lidar);
    // A trigger lies before its frame's dequeue, and every trigger as far
    // from the IMU timeline as the others.
    EXPECT_LE(triggers.median(), kMedianUs / 2) << describe("camera trigger", "board", triggers);
    // The least delayed frame waited at most for the carrier's 16 buffers
    // ahead of it and its own production.
    EXPECT_GE(triggers.median(), -(16 * 1000000 / static_cast<int64_t>(kCameraFps) + 200000))
        << describe("camera trigger", "board", triggers);
    EXPECT_LE(triggers.spread(), kSpreadUs) << describe("camera trigger", "board", triggers);
    std::printf("camera trigger spread around its median: %.3f ms\n", static_cast<double>(triggers.spread()) / 1000.0);
  }

  int capture_s = 3;
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  Client client;
  Capture capture;
};

// A V6N2 with its IMU and an XT32: one timeline; the board loses its time
// (no second label, IMU samples without bit 7): the XT32's batches go out
// unresolved (time 0, no flags); the board has GNSS time again: they lock
// again and join the timeline. The same when the board stops and returns.
TEST_F(AgentOneClock, V6n2ImuAndXt32OnOneTimelineThroughALossOfTheBoardsTime) {
  start("xt32");
  steady_capture(orvex::LidarModel::Xt32, "XT32 (resolved)", "PTP TAI - TAI offset, onto Sensor Board");
  if (HasFatalFailure()) return;

  const size_t imu_mark = capture.imu.size(), lidar_mark = capture.lidar.size();
  ASSERT_TRUE(rig.board_command("time lost"));
  ASSERT_TRUE(read_until([&] { return imu_without_valid_time_since(imu_mark) && unlocked_since(lidar_mark) > 0; },
                         10000))
      << rig.agent().stderr_text();
  // The lock is gone: after the first unresolved batch none is resolved.
  size_t first_lost = lidar_mark;
  while (capture.lidar[first_lost].flags != 0) ++first_lost;
  read_for(1000);
  for (size_t i = first_lost; i < capture.lidar.size(); i++) {
    ASSERT_EQ(capture.lidar[i].flags, 0) << i;
    ASSERT_EQ(capture.lidar[i].resolved_us, 0u) << i;
  }

  const size_t regained = capture.lidar.size();
  ASSERT_TRUE(rig.board_command("time valid"));
  ASSERT_TRUE(read_until([&] { return locked_since(regained) > 0; }, 20000))
      << "no relock\n" << rig.agent().stderr_text();
  uint64_t from = monotonic_ns();
  read_for(1000);
  Offsets again = lidar_offsets(capture, from, monotonic_ns());
  EXPECT_FALSE(again.us.empty());
  EXPECT_LE(std::abs(again.median()), kMedianUs) << describe("XT32 relocked", "", again);

  // The board stops altogether and comes back: once the agent takes it for
  // offline its clock mapping is invalidated and the lock goes; the board's
  // heartbeats and PPS return and the agent locks again.
  const size_t silent = capture.lidar.size();
  ASSERT_TRUE(rig.board_command("silence on"));
  ASSERT_TRUE(read_until([&] { return unlocked_since(silent) > 0; }, 10000)) << rig.agent().stderr_text();
  const size_t back = capture.lidar.size();
  ASSERT_TRUE(rig.board_command("silence off"));
  ASSERT_TRUE(read_until([&] { return locked_since(back) > 0; }, 20000))
      << "no relock after the board's silence\n" << rig.agent().stderr_text();
  from = monotonic_ns();
  read_for(1000);
  again = lidar_offsets(capture, from, monotonic_ns());
  EXPECT_FALSE(again.us.empty());
  EXPECT_LE(std::abs(again.median()), kMedianUs) << describe("XT32 relocked", "", again);
  client.stopLidar();
  client.stopCapture();
}

// The same with a Mid-360 on PTP; the board's PPS line stops: the lock holds
// until the clock mapping goes stale, then the batches carry no time and no
// flags; the PPS comes back: the agent locks again.
TEST_F(AgentOneClock, V6n2ImuAndMid360OnOneTimelineThroughAPpsOutage) {
  start("mid360");
  steady_capture(orvex::LidarModel::Mid360, "Mid-360 (resolved)", "PTP TAI (time type 1) - TAI offset, onto board");
  if (HasFatalFailure()) return;

  const size_t lidar_mark = capture.lidar.size();
  ASSERT_TRUE(rig.board_command("pps off"));
  const uint64_t pps_off = monotonic_ns();
  ASSERT_TRUE(read_until([&] { return unlocked_since(lidar_mark) > 0; }, 10000)) << rig.agent().stderr_text();
  size_t first_lost = lidar_mark;
  while (capture.lidar[first_lost].flags != 0) ++first_lost;
  // The lock holds while the clock mapping's last PPS pair is at most 3 s
  // old (the last one came at most a second before the PPS stopped).
  EXPECT_GE(capture.lidar[first_lost].host_ns - pps_off, 1'500'000'000u) << "the lock did not hold";
  EXPECT_GT(first_lost, lidar_mark + 100);
  read_for(1000);
  for (size_t i = first_lost; i < capture.lidar.size(); i++) {
    ASSERT_EQ(capture.lidar[i].flags, 0) << i;
    ASSERT_EQ(capture.lidar[i].resolved_us, 0u) << i << ": a stale mapping gives no host time either";
  }
  // The IMU samples keep their valid board time all along.
  EXPECT_FALSE(imu_without_valid_time_since(0));

  const size_t regained = capture.lidar.size();
  ASSERT_TRUE(rig.board_command("pps on"));
  ASSERT_TRUE(read_until([&] { return locked_since(regained) > 0; }, 20000))
      << "no relock\n" << rig.agent().stderr_text();
  const uint64_t from = monotonic_ns();
  read_for(1000);
  const Offsets again = lidar_offsets(capture, from, monotonic_ns());
  EXPECT_FALSE(again.us.empty());
  EXPECT_LE(std::abs(again.median()), kMedianUs) << describe("Mid-360 relocked", "", again);
  client.stopLidar();
  client.stopCapture();
}

}  // namespace
