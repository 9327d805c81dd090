// The LiDAR service against the simulated Mid-360 / Mid-360S of the rig:
// device announcement, the asynchronous control chain, point and IMU packets
// at the device's real rates through to the facade's reads, and the faults
// the simulated device can inject.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "services/lidar/lidar.h"
#include "services/lidar/livox_sdk.h"
#include "sim/livox_device.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/agent_test_time.hpp"

namespace {

using orvex::test::StderrCapture;
using orvex::test::TempDir;
using namespace std::chrono_literals;

using orvex::test::realtime_ns;

// Polls `pred` until it holds or `timeout` passes.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 15s) {
  // Predicates run about every 2 ms and may have side effects: several below drain the service's
  // queues and check each record as they go, so one call can consume data that the next never
  // sees.
  return orvex::test::poll_until(pred, timeout, 2ms);
}

// A test writes the model's JSON file, creates the service and starts it. The file is looked up at
// start, not at creation, so a test may also create first and write or replace the file between
// two starts.
class LidarServiceTest : public ::testing::Test {
 protected:
  void write_config(const std::string &name, const std::string &json) {
    std::ofstream(dir.path() / name) << json;
  }
  void create() {
    ASSERT_EQ(orvex_lidar_create(dir.path().c_str(), &lidar), 0);
    ASSERT_EQ(orvex_lidar_configure_network(lidar, "192.168.1.50", "192.168.1.12"), 0);
  }
  orvex_lidar_status status() {
    orvex_lidar_status s{};
    orvex_lidar_get_status(lidar, &s);
    return s;
  }
  // The Sensor Board's time as the IMU stream would report it: here the
  // sensor clock is not started, so its timeline is the real time.
  void observe() { orvex_lidar_observe_sensor_time(lidar, realtime_ns(), 2); }

  // gtest runs this even after a failed ASSERT, so a test that leaves before orvex_lidar_stop, or
  // ends with the service still running, has its device destroyed here.
  void TearDown() override { orvex_lidar_destroy(lidar); }

  TempDir dir;
  orvex_lidar_device *lidar = nullptr;
  // One buffer serves every read of a test; its contents hold only until the next successful read.
  std::unique_ptr<orvex_lidar_batch> batch = std::make_unique<orvex_lidar_batch>();
};

TEST_F(LidarServiceTest, MergedBatchesAndImuSamplesWithResolvedTimes) {
  // A Mid-360 on a TAI clock (37 s ahead of UTC), stamping absolute time.
  write_config("mid360.json", R"({"device_type": 9, "time_type": 1, "clock_offset_s": 37})");
  create();
  orvex_lidar_status s = status();
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.running, 0);
  EXPECT_STREQ(s.error, "");

  StderrCapture cap;
  observe();
  ASSERT_EQ(orvex_lidar_start(lidar, 1), 0);
  EXPECT_EQ(orvex_lidar_start(lidar, 1), 0);       // already running: no new start
  EXPECT_EQ(orvex_lidar_start(lidar, 3), -EBUSY);  // another model while running
  EXPECT_EQ(orvex_lidar_configure_network(lidar, "192.168.1.50", "192.168.1.13"), -EBUSY);

  uint64_t locked_batches = 0;
  uint64_t merged_batches = 0;
  uint64_t expected_raw = 0;
  uint64_t points = 0;
  ASSERT_TRUE(eventually([&] {
    // The observation is renewed on every poll because the time domain stops predicting from one
    // older than 5 s, while this wait may last up to 15 s.
    observe();
    // Draining until the read fails keeps the batches in sequence, which the check for gaps below
    // depends on.
    while (orvex_lidar_read_batch(lidar, batch.get()) == 0) {
      EXPECT_EQ(batch->model, 1);
      EXPECT_EQ(batch->device_type, 9);
      EXPECT_EQ(batch->data_type, 1);
      EXPECT_EQ(batch->time_type, 1);
      // Whole packets of the device's exact 5 µs spacing, at most twelve.
      EXPECT_EQ(batch->point_count % 96, 0);
      EXPECT_LE(batch->point_count, 1152);
      // The interval runs from the first point to the last in units of 100 ns, so it covers one
      // spacing fewer than there are points: 96 points give 95 * 5000 / 100 = 4750, or 475 µs.
      EXPECT_EQ(batch->time_interval, (batch->point_count - 1) * 5000u / 100u);
      // Batches follow each other without a gap.
      if (expected_raw != 0) {
        EXPECT_EQ(batch->raw_timestamp_ns, expected_raw);
      }
      // The next batch starts one spacing after this one's last point, so the full count is used
      // here: 96 points advance the raw time by 480,000 ns. Zero means that no batch has been seen
      // yet.
      expected_raw = batch->raw_timestamp_ns + batch->point_count * 5000ull;
      points += batch->point_count;
      EXPECT_EQ(batch->points[5].line, 1);
      EXPECT_EQ(batch->points[5].source_flag, 1);
      EXPECT_EQ(batch->points[5].y, -1230 + 50);
      if (batch->point_count > 96) ++merged_batches;
      // Batches read before the lock carry other flags; they take part in the continuity checks
      // but not in the count of locked batches.
      if (batch->timestamp_flags == 3) {
        ++locked_batches;
        // The TAI offset is removed: the time lies on the (real-time) timeline.
        const int64_t off = static_cast<int64_t>(batch->resolved_timestamp_us) -
                            static_cast<int64_t>(realtime_ns() / 1000);
        // Two seconds leave room for queueing and slow machines, yet lie far below 37 s, so a time
        // with the TAI offset still in it would fail.
        EXPECT_LT(std::llabs(off), 2'000'000) << off;
        EXPECT_EQ(batch->resolved_timestamp_us, (batch->raw_timestamp_ns - 37'000'000'000ull) / 1000);
      }
    }
    // Both conditions are needed: the lock shows in the flags, and merging shows only in batches
    // of more than 96 points, that is, more than one packet.
    return locked_batches >= 20 && merged_batches >= 5;
  }));

  // IMU samples: 200 Hz, one per packet, acceleration in m/s².
  orvex_livox_imu_sample imu{};
  uint32_t last_id = 0;
  int locked_imu = 0;
  ASSERT_TRUE(eventually([&] {
    observe();
    while (orvex_lidar_read_imu_sample(lidar, &imu) == 0) {
      EXPECT_EQ(imu.model, 1);
      // Only growth is required here, so skipped numbers pass. As last_id starts at 0, the first
      // sample must carry at least 1.
      EXPECT_GT(imu.sample_id, last_id);
      last_id = imu.sample_id;
      EXPECT_FLOAT_EQ(imu.acceleration[2], 9.80665f);
      EXPECT_FLOAT_EQ(imu.gyro[1], -0.02f);
      if (imu.timestamp_flags == 3) {
        ++locked_imu;
        EXPECT_EQ(imu.resolved_timestamp_us, (imu.raw_timestamp_ns - 37'000'000'000ull) / 1000);
      }
    }
    return locked_imu >= 10;
  }));

  s = status();
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(s.streaming, 1);
  EXPECT_EQ(s.model, 1);
  EXPECT_EQ(s.device_type, 9);
  EXPECT_STREQ(s.serial, "SIM36000000001");
  EXPECT_STREQ(s.lidar_ip, "192.168.1.12");
  // The service counts points as they arrive, read or not, so its total may be ahead of what this
  // test has taken out.
  EXPECT_GE(s.points, points);
  EXPECT_GT(s.imu_samples, 0u);
  EXPECT_STREQ(s.error, "");

  // The device's real rate: 200,000 points a second reach the service.
  const uint64_t before = status().points;
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing reads batches during this wait; the status counter rises all the same. At the nominal
  // rate 200,000 points take 1 s, and the 0.8 s floor below fails if packets come in much faster
  // than a real device sends them.
  ASSERT_TRUE(eventually([&] { return status().points >= before + 200'000; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(seconds, 0.8);

  ASSERT_EQ(orvex_lidar_stop(lidar), 0);
  s = status();
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.model, 0);
  EXPECT_GE(s.points, points);  // counters are kept
  // The rate measurement left packets unread, so this shows that stopping also discards what was
  // still queued.
  EXPECT_EQ(orvex_lidar_read_batch(lidar, batch.get()), -EAGAIN);
  // The capture ends only after the stop, so that the "stopped" line is in the log as well.
  const std::string log = cap.stop();
  EXPECT_NE(log.find("orvex-agent: Livox SDK2 started model=Mid-360 config=" + (dir.path() / "mid360.json").string()),
            std::string::npos);
  EXPECT_NE(log.find("orvex-agent: Livox control issuing step=set-point-data-type handle="), std::string::npos);
  EXPECT_NE(log.find("orvex-agent: Livox control ready handle="), std::string::npos);
  // The lock needs eight packets that agree on the same reading of the raw time, hence evidence=8;
  // the offset is the configured 37 s.
  EXPECT_NE(log.find("orvex-agent: Livox timestamp domain locked mode=raw-minus-offset offset_seconds=37 evidence=8\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("orvex-agent: Livox SDK2 stopped\n"), std::string::npos);
}

TEST_F(LidarServiceTest, Mid360sAnnouncedForMid360GivesNoPoints) {
  // A Mid-360S that is already measuring answers the Mid-360's configuration.
  write_config("mid360.json", R"({"device_type": 35, "measuring": true})");
  create();
  StderrCapture cap;
  ASSERT_EQ(orvex_lidar_start(lidar, 1), 0);
  // The device is sending before any control request. Waiting for 200 packets gives the checks
  // below their meaning: the packets were sent, and the service kept none of them.
  ASSERT_TRUE(eventually([] { return orvex::sim::livox_sim_stats().point_packets >= 200; }));
  EXPECT_EQ(orvex_lidar_read_batch(lidar, batch.get()), -EAGAIN);
  const orvex_lidar_status s = status();
  EXPECT_STREQ(s.error, "selected model does not match detected Livox type 35");
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.packets, 0u);
  EXPECT_EQ(s.streaming, 0);
  // A device of the wrong type must not be controlled at all, so not even the first request of the
  // chain may go out.
  EXPECT_EQ(orvex::sim::livox_sim_stats().requests, 0u);
  orvex_lidar_stop(lidar);
  const std::string log = cap.stop();
  EXPECT_NE(log.find("orvex-agent: selected model does not match detected Livox type 35\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Livox connected"), std::string::npos);
}

TEST_F(LidarServiceTest, DeviceAtAnotherAddressIsIgnored) {
  write_config("mid360.json", R"({"lidar_ip": "192.168.1.99", "measuring": true})");
  create();
  StderrCapture cap;
  ASSERT_EQ(orvex_lidar_start(lidar, 1), 0);
  // The service was told to expect 192.168.1.12. Packets from the other address have to be flowing
  // before a packet count of zero proves that they were turned away.
  ASSERT_TRUE(eventually([] { return orvex::sim::livox_sim_stats().point_packets >= 100; }));
  const orvex_lidar_status s = status();
  EXPECT_STREQ(s.error, "unexpected IP 192.168.1.99 (want 192.168.1.12)");
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.packets, 0u);
  EXPECT_EQ(orvex_lidar_read_batch(lidar, batch.get()), -EAGAIN);
  orvex_lidar_stop(lidar);
  cap.stop();
}

TEST_F(LidarServiceTest, ControlChainFailuresAreReportedAndNotRetried) {
  struct Case {
    const char *config;
    const char *error;
    const char *log;
  };
  // A refused request comes back with status=1 and no response, shown as ret=255 key=65535; a
  // failed one has status=0 and a response with ret=1 key=1. The handle 201435328 is 0x0C01A8C0 in
  // decimal.
  const Case cases[] = {
      {R"({"refuse_request": "enable-imu-data"})", "Livox enable-imu-data failed status=1 ret=255 key=65535",
       "orvex-agent: Livox control failed step=enable-imu-data handle=201435328 status=1 response=0 ret=255 key=65535\n"},
      {R"({"fail_request": "set-work-mode"})", "Livox set-work-mode failed status=0 ret=1 key=1",
       "orvex-agent: Livox control failed step=set-work-mode handle=201435328 status=0 response=1 ret=1 key=1\n"},
      {R"({"fail_request": "set-point-data-type"})", "Livox set-point-data-type failed status=0 ret=1 key=1",
       "orvex-agent: Livox control failed step=set-point-data-type"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    // Adding 1 skips the case's opening brace so that its members join the common object:
    // {"fail_request": "set-work-mode"} becomes {"device_type": 35, "fail_request":
    // "set-work-mode"}.
    write_config("mid360s.json", std::string(R"({"device_type": 35, )") + (c.config + 1));
    // The service is created for the first case only. Later cases start the same, stopped service
    // again, which also shows that a failed chain does not block the next start.
    if (!lidar) create();
    StderrCapture cap;
    ASSERT_EQ(orvex_lidar_start(lidar, 2), 0);
    // The chain runs asynchronously, so start returns 0 even in these cases and the failure
    // appears later in the status. Waiting for the exact text also keeps an earlier case's error
    // from being taken for this one's.
    ASSERT_TRUE(eventually([&] { return std::strcmp(status().error, c.error) == 0; })) << status().error;
    // Taken once the error is visible and compared again after the stop, so a request sent in
    // between would show up as a retry.
    const uint64_t requests = orvex::sim::livox_sim_stats().requests;
    EXPECT_EQ(status().connected, 1);
    EXPECT_EQ(status().handle, 0x0C01A8C0u);  // 192.168.1.12 in wire order
    EXPECT_FALSE(orvex::sim::livox_sim_stats().measuring);
    EXPECT_EQ(orvex_lidar_read_batch(lidar, batch.get()), -EAGAIN);
    ASSERT_EQ(orvex_lidar_stop(lidar), 0);
    EXPECT_EQ(orvex::sim::livox_sim_stats().requests, requests);  // no retry
    const std::string log = cap.stop();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(LidarServiceTest, SilenceEndsStreamingAndCentimetrePointsBecomeMillimetres) {
  write_config("mid360s.json", R"({"device_type": 35, "point_data_type": 2, "time_type": 0})");
  create();
  StderrCapture cap;
  ASSERT_EQ(orvex_lidar_start(lidar, 2), 0);
  ASSERT_TRUE(eventually([&] { return orvex_lidar_read_batch(lidar, batch.get()) == 0; }));
  EXPECT_EQ(batch->model, 2);
  EXPECT_EQ(batch->device_type, 35);
  EXPECT_EQ(batch->data_type, 2);
  EXPECT_EQ(batch->points[0].y, -1230);  // -123 cm
  EXPECT_EQ(batch->points[0].z, 800);
  // Without an observation nothing locks: the host time, no flags.
  EXPECT_EQ(batch->timestamp_flags, 0);
  const int64_t off = static_cast<int64_t>(batch->resolved_timestamp_us) - static_cast<int64_t>(realtime_ns() / 1000);
  EXPECT_LT(std::llabs(off), 2'000'000) << off;
  EXPECT_EQ(status().streaming, 1);

  orvex::sim::livox_sim_set_silent(true);
  // Streaming depends on packets still arriving, whereas running and connected do not. The silent
  // device therefore stays connected, and streaming returns without a new start once packets
  // resume.
  ASSERT_TRUE(eventually([&] { return status().streaming == 0; }));
  orvex_lidar_status s = status();
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.connected, 1);
  orvex::sim::livox_sim_set_silent(false);
  ASSERT_TRUE(eventually([&] { return status().streaming == 1; }));
  orvex_lidar_stop(lidar);
  cap.stop();
}

TEST_F(LidarServiceTest, StatusReadAsAPacketLandsStillSaysStreaming) {
  // Readers race the device's packets (one every half millisecond): a packet
  // stored while a reader waits for the service's lock is fresh, not from
  // the future.
  write_config("mid360.json", R"({"device_type": 9})");
  create();
  StderrCapture cap;
  ASSERT_EQ(orvex_lidar_start(lidar, 1), 0);
  // The readers may start only when streaming is already 1; otherwise the reads during start-up
  // would count as failures.
  ASSERT_TRUE(eventually([&] { return status().streaming == 1; }));
  std::atomic<int> not_streaming{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Each of the four readers polls without pause for 1.5 s, during which about 3000 packets
      // land, giving many chances for a read to wait while one is stored.
      const auto end = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < end) {
        not_streaming += status().streaming == 1 ? 0 : 1;
        ++reads;
      }
    });
  }
  // All readers are joined before the counters are checked and before the service is stopped,
  // because the lambdas use this test's locals and its device.
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(not_streaming.load(), 0) << "of " << reads.load() << " reads";
  orvex_lidar_stop(lidar);
  cap.stop();
}

TEST_F(LidarServiceTest, FullRingDropsTheOldestPackets) {
  write_config("mid360.json", R"({"device_type": 9})");
  create();
  StderrCapture cap;
  ASSERT_EQ(orvex_lidar_start(lidar, 1), 0);
  // Nobody reads: the 512-packet ring fills in about a quarter of a second.
  ASSERT_TRUE(eventually([&] { return status().packets >= 700; }));
  // One snapshot supplies both packets and dropped_points, so they agree although the device keeps
  // sending. With 700 packets received, 700 - 512 = 188 are gone, which is 18,048 points.
  const orvex_lidar_status s = status();
  // Packets keep arriving while the queue is drained, so the loop below has a limit of its own,
  // 600 packets' worth of points, and cannot run on with the device.
  uint64_t read_points = 0;
  while (orvex_lidar_read_batch(lidar, batch.get()) == 0 && read_points < 600 * 96) read_points += batch->point_count;
  EXPECT_EQ(s.dropped_points, (s.packets - 512) * 96);
  EXPECT_LE(read_points, (512 + 100) * 96);  // what was queued, and what arrived while reading
  orvex_lidar_stop(lidar);
  cap.stop();
}

TEST_F(LidarServiceTest, ImuPacketsOfSeveralSamplesAreSpreadOverTheInterval) {
  // 1000 samples a second, four to a packet: interval 30000 (3 ms).
  write_config("mid360.json", R"({"imu_rate_hz": 1000, "imu_samples_per_packet": 4, "time_type": 0})");
  create();
  StderrCapture cap;
  ASSERT_EQ(orvex_lidar_start(lidar, 1), 0);
  orvex_livox_imu_sample imu{};
  uint64_t last_raw = 0;
  uint32_t last_id = 0;
  int samples = 0;
  ASSERT_TRUE(eventually([&] {
    while (orvex_lidar_read_imu_sample(lidar, &imu) == 0) {
      // The interval spans the first to the last of four samples, three gaps in 3 ms, so
      // neighbours lie 1 ms apart. The same step must hold from one packet's last sample to the
      // next packet's first.
      if (last_id != 0) {
        EXPECT_EQ(imu.sample_id, last_id + 1);
        EXPECT_EQ(imu.raw_timestamp_ns, last_raw + 1'000'000);
      }
      last_id = imu.sample_id;
      last_raw = imu.raw_timestamp_ns;
      ++samples;
    }
    return samples >= 400;
  }));
  const orvex_lidar_status s = status();
  EXPECT_EQ(s.imu_dropped, 0u);
  EXPECT_EQ(s.imu_samples, s.imu_packets * 4);
  orvex_lidar_stop(lidar);
  cap.stop();
}

// The agent links no Livox SDK: without the platform's library a Mid-360
// start fails and says so, and the service stays usable once it is there.
TEST_F(LidarServiceTest, WithoutTheSdkLibraryAStartFails) {
  // The failure can only be provoked where the real library cannot be loaded, so the test is
  // skipped on a machine that has it.
  if (void *h = dlopen(LIVOX_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    dlclose(h);
    GTEST_SKIP() << LIVOX_SDK_LIBRARY << " is on this process's library path";
  }
  write_config("mid360.json", R"({"device_type": 9})");
  create();
  StderrCapture cap;
  livox_sdk_set_ops(nullptr);
  EXPECT_EQ(orvex_lidar_start(lidar, 1), -ENODEV);
  // The setting takes no device and so is not tied to this service; it has to be restored before
  // anything else starts a LiDAR. The check above is an EXPECT, so this line is reached even if
  // that start gives another result.
  livox_sdk_set_ops(livox_sdk_platform());
  orvex_lidar_status s = status();
  EXPECT_STREQ(s.error, "Livox SDK2 is not installed");
  EXPECT_EQ(s.running, 0);
  const std::string err = cap.stop();
  EXPECT_NE(err.find("orvex-agent: Livox SDK unavailable: "), std::string::npos) << err;
  EXPECT_EQ(orvex_lidar_start(lidar, 1), 0);
  EXPECT_TRUE(eventually([&] { return status().running == 1; }));
}

TEST_F(LidarServiceTest, StartRefusals) {
  create();
  StderrCapture cap;
  // No configuration file for the model.
  EXPECT_EQ(orvex_lidar_start(lidar, 1), -ENOENT);
  EXPECT_STREQ(status().error, "selected Livox configuration is not readable");
  // A configuration the SDK refuses.
  write_config("mid360.json", R"({"fail_init": true})");
  // Each refusal must leave the service ready for another attempt: the same one goes through all
  // of these starts, with a new error text replacing the last.
  EXPECT_EQ(orvex_lidar_start(lidar, 1), -EIO);
  EXPECT_STREQ(status().error, "Livox SDK2 initialization failed; check Ethernet IP and ports");
  write_config("mid360.json", R"({"fail_start": true})");
  EXPECT_EQ(orvex_lidar_start(lidar, 1), -EIO);
  EXPECT_STREQ(status().error, "Livox SDK2 start failed");
  EXPECT_EQ(orvex_lidar_start(lidar, 4), -EINVAL);
  // The XT32 needs the host address on a local interface that is up.
  EXPECT_EQ(orvex_lidar_start(lidar, 3), -EADDRNOTAVAIL);
  orvex_lidar_status s = status();
  EXPECT_STREQ(s.error, "XT32 host IP is not on an active local interface");
  EXPECT_EQ(s.model, 3);
  EXPECT_EQ(s.running, 0);
  orvex_livox_imu_sample imu{};
  EXPECT_EQ(orvex_lidar_read_imu_sample(lidar, &imu), -EAGAIN);
  cap.stop();

  // Addresses.
  EXPECT_EQ(orvex_lidar_configure_network(lidar, "192.168.1.5", "192.168.1.5"), -EINVAL);
  EXPECT_EQ(orvex_lidar_configure_network(lidar, "0.0.0.0", "192.168.1.5"), -EINVAL);
  EXPECT_EQ(orvex_lidar_configure_network(lidar, "192.168.1.5", "0.0.0.0"), -EINVAL);
  EXPECT_EQ(orvex_lidar_configure_network(lidar, "192.168.1.5", "lidar"), -EINVAL);

  // Without the service everything reads zero.
  orvex_lidar_status none{};
  // A value the service would not report, so that the zero below proves the record was overwritten
  // and not left alone.
  none.valid = 7;
  orvex_lidar_get_status(nullptr, &none);
  EXPECT_EQ(none.valid, 0);
  orvex_lidar_device *absent = nullptr;
  EXPECT_EQ(orvex_lidar_create("relative/dir", &absent), -EINVAL);
  EXPECT_EQ(absent, nullptr);
}

}  // namespace
