// The IMU and LiDAR sub-recorders of a native recording: continuity rules
// (16-bit IMU ids wrap, LiDAR sequences do not), their exact error texts,
// the files as written and read back, and a byte flipped on disk before the
// read-back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "recording/imu_recording.hpp"
#include "recording/lidar_recording.hpp"
#include "server/http_error.hpp"
#include "support/agent_payloads.hpp"
#include "orvex/common/crc.hpp"
#include "recording/storage_space.hpp"
#include "support/temp_dir.hpp"
#include "web/recording/free_space.hpp"
#include "web/recording/native_items.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvexk7m::ImuRecording;
using orvexk7m::LidarRecording;

// A file that cannot be opened reads as empty text, so its absence shows up as a failed comparison
// in the caller.
std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default 0x80 sets flag7, which the recorder reports as the device-synchronized time domain.
// Adding 0x4 sets flag2, which it treats as a discontinuity.
orvex::ImuSample imu(uint32_t id, uint64_t us, uint16_t flags = 0x80) {
  orvex::ImuSample s;
  s.sample_id = id;
  s.timestamp_us = us;
  s.flags = flags;
  s.flag7 = (flags & 0x80) != 0;
  s.flag2 = (flags & 0x4) != 0;
  s.accel_mg = {1000, 0, -1};
  s.gyro_mdps = {0, 1000, -2};
  s.temperature_milli_c = -1250;
  return s;
}

// Status is read after join, when the recorder has finished writing and reading back; before that
// the counts and the complete flag could still change.
json stopped(orvexk7m::AuxiliaryRecorder &r) {
  r.requestStop("");
  r.join();
  return r.status();
}

TEST(ImuRecording, SampleIdsWrapAt65535AndEveryLineIsReadBack) {
  orvex::test::TempDir dir("orvex-imu");
  ImuRecording r(dir.path(), 0, 4096);
  const uint32_t ids[] = {65534, 65535, 0, 1};
  // Samples are 1250 us apart, so the second falls at 12000345 + 1250 = 12001595, the time looked
  // for in the metadata line below.
  for (size_t i = 0; i < 4; ++i) r.submit(imu(ids[i], 12000345 + i * 1250));
  const json s = stopped(r);
  EXPECT_EQ(s["imu_error"], "");
  EXPECT_TRUE(s["imu_complete"]);
  EXPECT_EQ(s["imu_samples"], 4);
  EXPECT_EQ(s["imu_first_sample_id"], 65534);
  EXPECT_EQ(s["imu_last_sample_id"], 1);
  EXPECT_EQ(s["imu_time_domain"], "device-synchronized");
  const std::string tum = read(dir.path() / "imu0.tum"), meta = read(dir.path() / "imu_metadata.csv");
  EXPECT_EQ(s["imu_bytes"], tum.size() + meta.size());  // headers included
  EXPECT_EQ(tum.substr(0, tum.find('\n') + 1),
            "# sensor_timestamp_s ax_m_s2 ay_m_s2 az_m_s2 gx_rad_s gy_rad_s gz_rad_s\n");
  // This file holds SI units: 1000 mg is 9.80665 m/s2, and 1000 mdps is one degree per second, pi
  // / 180 = 0.01745 rad/s. The metadata file keeps the raw integers instead.
  EXPECT_NE(tum.find("\n12.000345 9.80665 0 -0.00980665 0 0.0174532925199 -3.49065850399e-05\n"), std::string::npos)
      << tum;
  EXPECT_NE(meta.find("\n0,65535,12001595,128,0,-1250,recording,0,1000,0,-1,0,1000,-2\n"), std::string::npos) << meta;
  EXPECT_EQ(ImuRecording::tumLine(imu(1, 999)).substr(0, 9), "0.000999 ");
}

TEST(ImuRecording, ContinuityRules) {
  EXPECT_TRUE(ImuRecording::continues(65535, 0));
  EXPECT_TRUE(ImuRecording::continues(65535, 65536));
  // 70000 - 65536 = 4464, so both ids have the same low 16 bits: a repeat, not a step.
  EXPECT_FALSE(ImuRecording::continues(70000, 4464));
  EXPECT_FALSE(ImuRecording::continues(5, 7));
  // The second sample carries the fault and follows a good one with id 1 at 1000 us. A refused
  // sample is not counted as received, hence 1 throughout; a discontinuity also counts as a gap, a
  // foreign sensor does not.
  struct Case {
    const char *name;
    orvex::ImuSample second;
    const char *error;
    uint64_t gaps, received;
  } cases[] = {
      {"same timestamp", imu(2, 1000), "IMU sample sequence or time-domain discontinuity", 1, 1},
      {"skipped id", imu(3, 2000), "IMU sample sequence or time-domain discontinuity", 1, 1},
      {"other time domain", imu(2, 2000, 0), "IMU sample sequence or time-domain discontinuity", 1, 1},
      {"discontinuity flag", imu(2, 2000, 0x84), "IMU sample sequence or time-domain discontinuity", 1, 1},
      {"foreign sensor", [] { auto s = imu(2, 2000); s.sensor_id = 1; return s; }(), "Invalid recording IMU sample", 0, 1},
  };
  for (const auto &c : cases) {
    orvex::test::TempDir dir("orvex-imu");
    ImuRecording r(dir.path(), 0, 4096);
    r.submit(imu(1, 1000));
    r.submit(c.second);
    // Its id follows the refused one, so this also shows that recording does not pick up again
    // after an error.
    r.submit(imu(c.second.sample_id + 1, 9000));  // ignored once stopped
    const json s = stopped(r);
    EXPECT_EQ(s["imu_error"], c.error) << c.name;
    EXPECT_EQ(s["imu_gap_events"], c.gaps) << c.name;
    EXPECT_EQ(s["imu_received"], c.received) << c.name;
    EXPECT_EQ(s["imu_samples"], 1) << c.name;  // what was accepted is still written
    EXPECT_FALSE(s["imu_complete"]) << c.name;
    // The domain stays that of the first sample, even when the refused one had flags 0.
    EXPECT_EQ(s["imu_time_domain"], "device-synchronized") << c.name;
  }
}

TEST(ImuRecording, OverflowNoSamplesAndExistingFiles) {
  {
    orvex::test::TempDir dir("orvex-imu");
    ImuRecording r(dir.path(), 0, 0);  // a queue that holds nothing overflows at once
    r.submit(imu(1, 1000));
    const json s = stopped(r);
    EXPECT_EQ(s["imu_error"], "IMU recording queue overflow; segment incomplete");
    EXPECT_EQ(s["imu_dropped_samples"], 1);
  }
  {
    orvex::test::TempDir dir("orvex-imu");
    ImuRecording r(dir.path(), 0, 4096);
    // Stopping without a single sample is an error in itself, so empty files are not reported as
    // complete.
    const json s = stopped(r);
    EXPECT_EQ(s["imu_error"], "IMU supplied no recording samples");
    EXPECT_FALSE(s["imu_complete"]);
  }
  orvex::test::TempDir dir("orvex-imu");
  std::ofstream(dir.path() / "imu_metadata.csv") << "x";
  // One existing file is enough for the constructor to refuse, although imu0.tum is absent here.
  EXPECT_THROW(ImuRecording(dir.path(), 0, 4096), std::system_error);
}

// Model 3 gives an XT32 batch of three points stamped 1000000 + sequence, other models a Livox
// batch of two. The payload size does not depend on the sequence, which the offset checks rely on.
orvex::Frame points(uint32_t sequence, uint8_t model = 3) {
  orvex::Frame f;
  f.type = orvex::FrameType::LIDAR_POINTS;
  if (model == 3) {
    auto h = orvex::test::xt32Header();
    h.batch_sequence = sequence;
    h.timestamp = 1000000 + sequence;
    f.payload = orvex::test::encodeXt32Points(h, std::vector<orvex::test::Xt32PointWire>(3));
  } else {
    orvex::test::LidarPointsHeaderWire h;
    h.model = model;
    h.batch_sequence = sequence;
    f.payload = orvex::test::encodeLivoxPoints(h, std::vector<orvex::test::LivoxPointWire>(2));
  }
  return f;
}

orvex::Frame lidarImu(uint32_t sequence, uint8_t model) {
  orvex::test::LidarImuSampleWire w;
  w.model = model;
  w.value_b = sequence;
  orvex::Frame f;
  f.type = orvex::FrameType::LIDAR_IMU_SAMPLE;
  f.payload = orvex::test::encodeLidarImuSample(w);
  return f;
}

// Polls the event count, because a submitted frame need not be written yet when submit returns.
// After ten seconds it gives up with false, so a stuck recorder fails the test instead of hanging
// it.
bool written(LidarRecording &r, uint64_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.status()["lidar_events"] != n)
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

TEST(LidarRecording, Xt32BatchesAreWrittenIndexedAndVerified) {
  orvex::test::TempDir dir("orvex-lidar");
  LidarRecording r(dir.path(), 0, 3);
  for (uint32_t s = 7; s < 10; ++s) r.submit(points(s));
  const json s = stopped(r);
  EXPECT_EQ(s["lidar_error"], "");
  EXPECT_TRUE(s["lidar_complete"]);
  EXPECT_EQ(s["lidar_batches"], 3);
  EXPECT_EQ(s["lidar_points"], 9);
  EXPECT_EQ(s["lidar_storage"], "sdk-payload-jsonl-crc-v1");
  const std::string index = read(dir.path() / "lidar-events.jsonl");
  const size_t size = points(7).payload.size();
  const json first = json::parse(index.substr(0, index.find('\n')));
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["batch_id"], 7);
  // Keys come out in alphabetical order, the default of nlohmann::json. The checksum is taken from
  // the parsed line, and timestamp_us is 1000000 + 7.
  EXPECT_EQ(index.substr(0, index.find('\n')),
            "{\"batch_id\":7,\"bytes\":" + std::to_string(size) + ",\"offset\":0,\"payload_crc32\":" +
                std::to_string(first["payload_crc32"].get<uint64_t>()) +
                ",\"points\":3,\"timestamp_raw\":2604246222170760228,\"timestamp_synced\":true,\"timestamp_us\":1000007,"
                "\"type\":146}");
  // The second payload starts where the first ends: payloads lie back to back, and offsets and
  // lengths are kept in the index.
  EXPECT_NE(index.find("\"offset\":" + std::to_string(size) + ","), std::string::npos);
  EXPECT_EQ(s["lidar_bytes"], 3 * size + index.size());
}

TEST(LidarRecording, GapsModelsAndMissingDataWithTheirTexts) {
  // Batches and IMU samples have separate sequences: IMU 4 may follow batch 1, but 6 after 4 is a
  // gap. In the batch case the gap is 8 to 10, and 11 no longer counts. A model 1 recording needs
  // IMU samples as well, while model 3 completes without them.
  struct Case {
    const char *name;
    int model;
    std::vector<orvex::Frame> frames;
    const char *error;
    uint64_t gaps;
  } cases[] = {
      {"batch gap", 3, {points(7), points(8), points(10), points(11)}, "LiDAR batch sequence gap", 1},
      {"other model", 3, {points(7), points(8, 1)}, "LiDAR model changed", 0},
      {"imu gap", 1, {points(1, 1), lidarImu(4, 1), lidarImu(6, 1)}, "LiDAR IMU sequence gap", 1},
      {"imu model", 1, {points(1, 1), lidarImu(4, 2)}, "LiDAR IMU model changed", 0},
      {"livox without imu", 1, {points(1, 1)}, "Selected LiDAR IMU supplied no samples", 0},
      {"nothing", 3, {}, "LiDAR recording missing selected data", 0},
      {"other event", 3, {[] { orvex::Frame f; f.type = orvex::FrameType::HEARTBEAT; return f; }()},
       "Invalid LiDAR event", 0},
  };
  for (const auto &c : cases) {
    orvex::test::TempDir dir("orvex-lidar");
    LidarRecording r(dir.path(), 0, c.model);
    for (const auto &f : c.frames) r.submit(f);
    const json s = stopped(r);
    EXPECT_EQ(s["lidar_error"], c.error) << c.name;
    EXPECT_EQ(s["lidar_gap_events"], c.gaps) << c.name;
    EXPECT_FALSE(s["lidar_complete"]) << c.name;
  }
  orvex::test::TempDir dir("orvex-lidar");
  // The model is checked before a file is created, which is why the directory is still empty after
  // both refusals.
  for (int model : {0, 4}) {
    try {
      LidarRecording r(dir.path(), 0, model);
      ADD_FAILURE() << model;
    } catch (const orvex_web::web::HttpError &e) {
      EXPECT_STREQ(e.what(), "Invalid LiDAR recording model");
      EXPECT_EQ(e.status(), 400);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  std::ofstream(dir.path() / "lidar-events.bin") << "x";
  EXPECT_THROW(LidarRecording(dir.path(), 0, 3), std::system_error);
}

TEST(LidarRecording, QueueBoundsAndAFlippedByteOnDisk) {
  {
    orvex::test::TempDir dir("orvex-lidar");
    LidarRecording r(dir.path(), 0, 1);
    orvex::Frame big = points(1, 1);
    big.payload.resize(LidarRecording::kMaxPayload + 1);  // not a batch the parser takes
    r.submit(big);
    // The error is already there before a stop, so submit itself refuses the oversized payload.
    EXPECT_NE(r.status()["lidar_error"], "");
  }
  orvex::test::TempDir dir("orvex-lidar");
  LidarRecording r(dir.path(), 0, 2);
  r.submit(points(1, 2));
  r.submit(lidarImu(1, 2));
  r.submit(points(2, 2));
  // The second record must be on disk before it is altered, or the pread below could come up
  // short.
  ASSERT_TRUE(written(r, 3));
  const int fd = ::open((dir.path() / "lidar-events.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char byte = 0;
  // This skips the first payload and lands 20 bytes into the second record, the LiDAR IMU sample.
  const off_t at = static_cast<off_t>(points(1, 2).payload.size() + 20);
  ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
  byte = static_cast<char>(byte ^ 0x10);
  ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
  ::close(fd);
  // Stopping triggers the read-back, which compares the file with the CRCs taken when the payloads
  // were recorded and so notices the later change.
  const json s = stopped(r);
  EXPECT_EQ(s["lidar_error"], "LiDAR disk CRC mismatch");
  EXPECT_FALSE(s["lidar_complete"]);
}

}  // namespace

namespace {

// Three frame sets of the T3X9's four cameras (JPEG 0 and 3, RAW12 1 and 2).
void giveAll(orvexk7m::Recording &r) {
  using namespace orvex::test::native;
  // Frames 100 to 102 are stamped 5, 6 and 7 seconds. The four cameras of a set share frame id and
  // timestamp.
  for (uint32_t n = 0; n < 3; ++n)
    for (uint8_t c = 0; c < 4; ++c) {
      auto p = std::make_shared<orvex::capture::ProfileImage>();
      const bool raw = c == 1 || c == 2;
      const uint64_t timestamp = 5000000 + uint64_t{n} * 1000000;
      p->camera = c;
      p->kind = raw ? 4 : 2;
      p->frame_id = 100 + n;
      p->timestamp_us = timestamp;
      p->bytes = raw ? ovg1(c, 100 + n, timestamp, 4) : ovj1(c, 100 + n, timestamp);
      orvex::capture::Raw12Image meta;
      meta.camera = c;
      meta.frame_id = 100 + n;
      meta.timestamp_us = timestamp;
      meta.timing_mode = raw ? 4 : 1;
      // Must be computed before deliver, since p is moved away in that call.
      const uint32_t crc = orvex::crc32(p->bytes.data(), p->bytes.size());
      // Each image takes a token of its own. A null token ends this helper but not the calling
      // test.
      auto token = r.enrol();
      ASSERT_TRUE(token);
      token->deliver(std::move(p), meta, "", crc);
    }
}

// A native recording with all three recorders of this build: IMU samples
// across the id wrap and XT32 batches reach their files through the
// recording, which completes with every sub-recorder's status and the
// auxiliary digests in its dataset.info. GNSS without an agent socket holds
// headers only.
TEST(NativeRecordingSubRecorders, FullSensorRecordingCompletesWithItsDigests) {
  orvex::test::TempDir dir("orvex-rec");
  orvex::test::native::Space space(100ull << 30);
  orvexk7m::Recording r(dir.path(), 64ull << 20, UINT64_MAX, 1000, 3, true, true, 3, "", false, false, 0);
  {
    // The Locked methods are called with the recording's mutex held; the inner scope releases it
    // before giveAll and finish run.
    std::lock_guard lock(r.mutex());
    // The last id is (65533 + 5) & 0xFFFF = 2, the value checked in the snapshot below.
    for (uint32_t i = 0; i < 6; ++i) r.submitImuLocked(imu((65533 + i) & 0xFFFF, 1000 + i * 1250));
    for (uint32_t s = 1; s <= 3; ++s) r.submitLidarLocked(points(s));
  }
  giveAll(r);
  r.finish("");
  // finish does not wait for the end, so the snapshot is taken after this wait, when state and
  // digests are final.
  ASSERT_TRUE(r.waitFinished(std::chrono::seconds(60)));
  const json s = r.snapshot();
  EXPECT_EQ(s["state"], "completed") << s["error"];
  EXPECT_EQ(s["recording_scope"], "full-sensors");
  EXPECT_EQ(s["imu_samples"], 6);
  EXPECT_EQ(s["imu_last_sample_id"], 2);
  EXPECT_TRUE(s["imu_complete"]);
  EXPECT_TRUE(s["lidar_complete"]);
  // A GNSS recorder without data does not count as a fault: the recording above is still
  // completed.
  EXPECT_EQ(s["gnss_data_status"], "no-data");
  const std::string info = read(r.directory() / "dataset.info");
  // Each entry is searched for with a newline on both sides, because "complete=1" is also the tail
  // of "imu_complete=1" and would otherwise be found there.
  for (const char *line : {"complete=1", "imu_complete=1", "lidar_complete=1", "gnss_recorded=1", "lidar_model=3"})
    EXPECT_NE(info.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << info;
  EXPECT_NE(info.find("auxiliary_sha256="), std::string::npos) << info;
  EXPECT_NE(info.find("imu0.tum"), std::string::npos) << info;
  EXPECT_NE(info.find("gnss_raw_status.csv"), std::string::npos) << info;
}

}  // namespace
