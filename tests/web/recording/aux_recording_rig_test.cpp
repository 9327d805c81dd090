// LiDAR and GNSS recorded from the whole agent on the simulated rig, whose RTK
// module's receiver sends whole epochs (GGA with an RTK fix, GSA, RMC, the
// two-sentence GSV cycle, the navigation log, RTCM) five times a second: the
// first window of a fresh agent, the eleven files with a receiver row per
// fix and an RTK row per log, and an agent restarted in the middle of a
// native recording, which leaves its gap rows and an incomplete dataset.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "orvex/client.hpp"
#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/events.hpp"
#include "recording/imu_recording.hpp"
#include "recording/lidar_recording.hpp"
#include "orvex/control_socket.hpp"
#include "recording/gnss_recording.hpp"
#include "recording/manifest.hpp"
#include "recording/recording.hpp"
#include "recording/storage_space.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"
#include "web/recording/free_space.hpp"
#include "web/recording/native_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex::test::native;
using nlohmann::json;
using orvex::test::kControlSocket;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()> &done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::vector<std::string>> rows(const fs::path &p) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(read(p));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols(1);
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) cols.emplace_back();
      else cols.back() += c;
    }
    out.push_back(cols);
  }
  return out;
}

std::string header(const fs::path &p) {
  const std::string text = read(p);
  return text.substr(0, text.find('\n'));
}

// A product 1 agent on the simulated rig, its files in the case's own
// directory. A fixture's SetUp adds what its sensors need to the agent's
// environment and the rig, then calls startAgent.
class AuxRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // What an earlier case's agent kept in this program's private /var/lib
    // (TimeSync port mode, LiDAR Ethernet settings) is not this case's.
    std::error_code ec;
    fs::remove_all("/var/lib/orvex-agent", ec);
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }
  void TearDown() override {
    if (orvex::test::private_run() && rig.agent().running()) rig.stop_agent();
  }

  void startAgent(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"--heartbeat-ms", "100", "--product", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(rig.start(args, {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

class GnssRecordingRig : public AuxRig {
 protected:
  void SetUp() override {
    AuxRig::SetUp();
    if (IsSkipped()) return;
    env.unset("ORVEX_GNSS_SERVICES_ENABLE");
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "agent-recordings").string());
    env.set("ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE", (dir.path() / "time-source").string());
    startAgent({"--gnss-receiver", "200"});
  }

  std::string log() { return rig.agent().stderr_text(); }
};

TEST_F(GnssRecordingRig, FirstWindowsContinueAndEveryFixHasItsRow) {
  // A fresh agent's first windows (cursor 0, revision 0) are not restarts,
  // whether or not its rings hold anything yet.
  const auto obs0 = orvex::roziraz::gnssObservations(0, 0, kControlSocket, 2000);
  const auto raw0 = orvex::roziraz::gnssRaw(0, 0, kControlSocket, 2000);
  EXPECT_FALSE(obs0.restarted);
  EXPECT_FALSE(raw0.restarted);
  ASSERT_TRUE(eventually(
      [&] { return orvex::roziraz::gnssObservations(0, 0, kControlSocket, 2000).observations.size() >= 12; }, 10000))
      << log();
  const auto obs1 = orvex::roziraz::gnssObservations(0, 0, kControlSocket, 2000);
  const auto raw1 = orvex::roziraz::gnssRaw(0, 0, kControlSocket, 2000);
  EXPECT_FALSE(obs1.restarted);
  EXPECT_FALSE(raw1.restarted);
  EXPECT_EQ(obs1.revision, obs0.revision);

  const fs::path out = dir.path() / "dataset";
  fs::create_directory(out);
  auto window = std::make_shared<orvex_web::GnssRecordingWindow>(orvex_web::monotonicMicroseconds());
  orvex_web::GnssRecording g(out, kControlSocket, window);
  ASSERT_TRUE(eventually([&] { return g.counters().gnss_receiver_rtk_samples >= 5; }, 10000)) << log();
  g.finish();
  const auto c = g.counters();
  EXPECT_EQ(g.error(), "");
  EXPECT_EQ(c.gnss_cache_gap_events + c.gnss_query_errors + c.gnss_raw_gap_events + c.gnss_raw_query_errors, 0u);
  EXPECT_EQ(c.invalid_checksums, 0u);
  EXPECT_GT(c.gnss_raw_bytes, 0u);

  // The eleven files with their headers.
  for (const auto &name : orvex_gnss_dataset::fileNames()) EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
  EXPECT_EQ(header(out / "gnss_observations.csv"),
            "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,byte_offset,byte_size,"
            "checksum_valid");
  const std::string receiverHeader =
      "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,source,receiver_epoch,receiver_time_"
      "scale,valid,solution,quality,satellites_used,latitude_deg,longitude_deg,ellipsoid_height_m,hdop,north_sigma_"
      "m,east_sigma_m,up_sigma_m,solution_status,differential_age_s";
  EXPECT_EQ(header(out / "gnss_receiver.csv"), receiverHeader);
  EXPECT_EQ(header(out / "gnss_receiver_rtk.csv"), receiverHeader);
  EXPECT_EQ(header(out / "gnss_quality.csv"),
            "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,source,receiver_epoch,system_"
            "id,fix_dimension,pdop,hdop,vdop,rms_m,semi_major_sigma_m,semi_minor_sigma_m,ellipse_orientation_deg,"
            "north_sigma_m,east_sigma_m,up_sigma_m");
  EXPECT_EQ(header(out / "gnss_status.csv"),
            "recording_elapsed_us,agent_session,cursor,agent_monotonic_ms,state,cache_gap,observations");
  for (const char *name : {"gnss_raw.csv", "cors_rtcm.csv"})
    EXPECT_EQ(header(out / name),
              "recording_elapsed_us,agent_session,sequence,agent_received_monotonic_ms,byte_offset,byte_size,flags,"
              "lost_bytes");
  EXPECT_EQ(header(out / "gnss_raw_status.csv"),
            "recording_elapsed_us,agent_session,cursor,agent_monotonic_ms,state,oldest,newest,channel,flags,lost_"
            "bytes");

  // Every observation inside the window, byte for byte; one receiver row per
  // GGA, one RTK row per navigation log, the whole GSV cycle.
  const std::string bin = read(out / "gnss_observations.bin");
  const uint64_t startMs = (window->start_us + 999) / 1000, endMs = window->end_us.load() / 1000;
  std::set<std::string> gga, logs;
  bool gsv1 = false, gsv2 = false;
  for (const auto &r : rows(out / "gnss_observations.csv")) {
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[1], std::to_string(obs0.revision));
    const uint64_t ms = std::stoull(r[3]);
    EXPECT_GE(ms, startMs);
    EXPECT_LE(ms, endMs);
    const std::string text = bin.substr(std::stoull(r[4]), std::stoull(r[5]));
    EXPECT_EQ(r[6], "1") << text;
    if (text.rfind("$GPGGA,", 0) == 0) gga.insert(r[2]);
    if (text.rfind("#ADRNAVA,", 0) == 0) logs.insert(r[2]);
    gsv1 |= text.rfind("$GPGSV,2,1,08,", 0) == 0;
    gsv2 |= text.rfind("$GPGSV,2,2,08,", 0) == 0;
  }
  EXPECT_TRUE(gsv1 && gsv2);
  // The drain at the end: everything the agent stored inside the window is
  // in the files, and nothing outside it.
  std::set<std::string> inWindow;
  for (const auto &o : orvex::roziraz::gnssObservations(0, 0, kControlSocket, 2000).observations)
    if (o.time_ms >= startMs && o.time_ms <= endMs) inWindow.insert(std::to_string(o.sequence));
  std::set<std::string> stored;
  for (const auto &r : rows(out / "gnss_observations.csv")) stored.insert(r[2]);
  EXPECT_EQ(stored, inWindow);
  std::set<std::string> receiverSeq, rtkSeq;
  for (const auto &r : rows(out / "gnss_receiver.csv")) {
    ASSERT_EQ(r.size(), 20u);
    receiverSeq.insert(r[2]);
    EXPECT_EQ(r[4], "GGA");
    EXPECT_EQ(r[7], "1");
    EXPECT_EQ(r[8], "FIX");
    EXPECT_EQ(r[11], "48.1173");
  }
  for (const auto &r : rows(out / "gnss_receiver_rtk.csv")) {
    ASSERT_EQ(r.size(), 20u);
    rtkSeq.insert(r[2]);
    EXPECT_EQ(r[6], "GPS-week:milliseconds");
    EXPECT_EQ(r[7], "1");
    EXPECT_EQ(r[8], "NARROW_INT");
    EXPECT_EQ(r[9], "4");
    EXPECT_EQ(r[18], "SOL_COMPUTED");
  }
  EXPECT_EQ(receiverSeq, gga);
  EXPECT_EQ(rtkSeq, logs);
  EXPECT_EQ(c.gnss_receiver_samples, gga.size());
  EXPECT_EQ(c.gnss_quality_samples, gga.size());  // one GSA an epoch
  // The receiver's byte stream in the raw file, indexed.
  uint64_t indexed = 0;
  for (const auto &r : rows(out / "gnss_raw.csv")) indexed += std::stoull(r[5]);
  EXPECT_EQ(indexed, read(out / "gnss_raw.bin").size());
  EXPECT_NE(read(out / "gnss_raw.bin").find("$GPGGA,"), std::string::npos);
}

// The RTK module restarted behind the board: the agent marks it in its raw
// ring with a source-0 record without bytes, which the files keep as a
// source gap of channel 0 and nothing in either raw index.
TEST_F(GnssRecordingRig, ModuleRestartIsASourceZeroGapRow) {
  const fs::path out = dir.path() / "dataset";
  fs::create_directory(out);
  orvex_web::GnssRecording g(out, kControlSocket,
                             std::make_shared<orvex_web::GnssRecordingWindow>(orvex_web::monotonicMicroseconds()));
  ASSERT_TRUE(eventually([&] { return g.counters().gnss_raw_records >= 10; }, 10000)) << log();
  // The TimeSync port to the RTK module: the agent connects to it and reads
  // its status, whose counter a restart takes back.
  auto client = orvex::roziraz::Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
  client.hello();
  std::vector<uint8_t> port(20, 0);
  orvex::le::store16(port.data(), 1);
  orvex::le::store16(port.data() + 2, 20);
  orvex::le::store32(port.data() + 4, 2);
  const orvex::Frame status = client.command(orvex::FrameType::TIMESYNC_PORT_SET, port, 8000);
  ASSERT_EQ(status.type, orvex::FrameType::TIMESYNC_PORT_STATUS);
  // Connected (flag 1) with its status held (flag 2).
  ASSERT_TRUE(eventually(
      [&] {
        const orvex::Frame rtk = client.command(orvex::FrameType::TIMESYNC_RTK_GET, {}, 8000);
        return rtk.payload.size() >= 8 && (orvex::le::load32(rtk.payload.data() + 4) & 3u) == 3u;
      },
      10000))
      << log();
  ASSERT_TRUE(rig.board_command("rtk restart"));
  ASSERT_TRUE(eventually([&] { return g.counters().gnss_raw_gap_events >= 1; }, 15000)) << log();
  g.finish();
  bool marker = false;
  for (const auto &row : rows(out / "gnss_raw_status.csv")) {
    ASSERT_EQ(row.size(), 10u);
    if (row[4] == "source_gap" && row[7] == "0") {
      marker = true;
      EXPECT_EQ(row[8], "2");
      EXPECT_EQ(row[9], "0");
    }
  }
  EXPECT_TRUE(marker) << read(out / "gnss_raw_status.csv");
  uint64_t indexed = 0;
  for (const char *name : {"gnss_raw.csv", "cors_rtcm.csv"}) indexed += rows(out / name).size();
  EXPECT_LT(indexed, g.counters().gnss_raw_records);  // the marker has no index row
}

using CameraFrame = orvex::test::native::Frame;

CameraFrame t3x9Frame(uint8_t camera, uint32_t id, uint64_t timestamp) {
  return orvex::test::native::frame(3, camera, id, timestamp);
}

void giveSet(orvexk7m::Recording &r, uint32_t n) {
  for (uint8_t c = 0; c < 4; ++c) {
    const CameraFrame f = t3x9Frame(c, 100 + n, 5000000 + uint64_t{n} * 1000000);
    auto token = r.enrol();
    ASSERT_TRUE(token);
    token->deliver(f.image, f.meta, "", f.crc);
  }
}

TEST_F(GnssRecordingRig, AgentRestartedMidRecordingLeavesGapRowsAndAnIncompleteDataset) {
  orvex::test::native::Space space(100ull << 30);
  const auto before = orvex::roziraz::gnssObservations(0, 0, kControlSocket, 2000);
  orvexk7m::Recording r(dir.path() / "recordings", 64ull << 20, UINT64_MAX, 1000, 3, false, true, 0, kControlSocket,
                        false, false, 0);
  giveSet(r, 0);
  ASSERT_TRUE(eventually([&] { return r.snapshot().value("gnss_observations", uint64_t{0}) >= 6; }, 10000)) << log();
  ASSERT_TRUE(rig.restart_agent()) << rig.error();
  uint64_t revision = 0;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          revision = orvex::roziraz::gnssObservations(0, 0, kControlSocket, 500).revision;
        } catch (const std::exception &) {
        }
        return revision != 0 && revision != before.revision;
      },
      20000))
      << log();
  ASSERT_TRUE(eventually([&] { return r.snapshot().value("gnss_gap_events", uint64_t{0}) >= 2; }, 10000)) << r.snapshot();
  const uint64_t seen = r.snapshot().value("gnss_observations", uint64_t{0});
  ASSERT_TRUE(eventually([&] { return r.snapshot().value("gnss_observations", uint64_t{0}) >= seen + 6; }, 10000));
  giveSet(r, 1);
  r.finish("");
  ASSERT_TRUE(r.waitFinished(std::chrono::seconds(60)));
  const json s = r.snapshot();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["error"], "GNSS recording incomplete; see GNSS status logs");
  EXPECT_EQ(s["gnss_data_status"], "partial");
  std::ifstream in(r.directory() / "dataset.info", std::ios::binary);
  const auto m = orvexk7m::parseManifest(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(m.at("complete"), "0");
  EXPECT_EQ(m.at("gnss_recorded"), "1");

  // The observation status names the new ring with a cache gap, and the
  // rows after it carry the new revision; the raw status does the same.
  bool gap = false, after = false;
  for (const auto &row : rows(r.directory() / "gnss_status.csv")) {
    if (row[1] == std::to_string(revision) && row[4] == "cache_gap") gap = true;
    if (gap && row[1] == std::to_string(revision) && row[4] == "data") after = true;
    EXPECT_TRUE(row[1] == std::to_string(before.revision) || row[1] == std::to_string(revision) ||
                row[4] == "query_error")
        << row[1];
  }
  EXPECT_TRUE(gap);
  EXPECT_TRUE(after);
  bool rawGap = false;
  for (const auto &row : rows(r.directory() / "gnss_raw_status.csv"))
    rawGap |= row[1] == std::to_string(revision) && row[4] == "cache_gap";
  EXPECT_TRUE(rawGap);
  // Observations of both rings are in the index, none twice.
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto &row : rows(r.directory() / "gnss_observations.csv"))
    EXPECT_TRUE(keys.insert({row[1], row[2]}).second) << row[1] << " " << row[2];
}

// The XT32 behind the agent's end0 streams its points at the real 2500
// packets a second; the agent's batches go to LiDAR recordings as a capture
// loop hands them over: whole, with one batch missing, and with a byte of the
// payload file flipped on disk before the read-back.
class LidarRecordingRig : public AuxRig {
 protected:
  void SetUp() override {
    AuxRig::SetUp();
    if (IsSkipped()) return;
    env.set("ORVEX_XT32_CACHE_DIR", (dir.path() / "xt32").string());
    rig.with_lidar_peer("xt32");
    startAgent({});
  }
};

json stopped(orvexk7m::LidarRecording &r) {
  r.requestStop("");
  r.join();
  return r.status();
}

TEST_F(LidarRecordingRig, Xt32BatchesRecordedWholeWithAGapAndWithAFlippedByte) {
  std::vector<orvex::Frame> frames;
  {
    auto client = orvex::roziraz::Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
    client.hello();
    // end0 comes up with the LiDAR's subnet, and the device answers, first.
    ASSERT_TRUE(eventually(
        [&] {
          return rig.agent().stderr_text().find("orvex-sim-lidar: xt32 at 192.168.1.3, board 192.168.1.5") !=
                     std::string::npos &&
                 client.lidarNetworkStatus().address_applied;
        },
        15000))
        << rig.agent().stderr_text();
    const orvex::LidarStatus started = client.startLidar(orvex::LidarModel::Xt32);
    ASSERT_TRUE(started.enabled) << started.error;
    // A run of batches without a loss on the way (a loaded machine may drop
    // a datagram or the SDK's queue a frame): the recorders must see what
    // the agent numbered, whole, unless the test takes one away.
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    std::vector<orvex::Frame> run;
    while (Clock::now() < give_up && run.size() < 120) {
      orvex::Frame f;
      try {
        f = client.readFrame(500);
      } catch (const orvex::roziraz::Error &) {
        continue;
      }
      if (f.type != orvex::FrameType::LIDAR_POINTS) continue;
      const uint32_t sequence = orvex::parseLidarPointBatch(f).batch_sequence;
      if (!run.empty() && sequence != orvex::parseLidarPointBatch(run.back()).batch_sequence + 1) run.clear();
      run.push_back(std::move(f));
    }
    ASSERT_EQ(run.size(), 120u) << client.lidarStatus().error;
    frames = std::move(run);
    client.stopLidar();
  }
  {
    const fs::path out = dir.path() / "whole";
    fs::create_directory(out);
    orvexk7m::LidarRecording r(out, 0, 3);
    for (const auto &f : frames) r.submit(f);
    const json s = stopped(r);
    EXPECT_TRUE(s["lidar_complete"]) << s;
    EXPECT_EQ(s["lidar_batches"], 120);
    EXPECT_EQ(s["lidar_points"], 120 * 256);
    EXPECT_EQ(s["lidar_events"], 120);
  }
  {
    const fs::path out = dir.path() / "gap";
    fs::create_directory(out);
    orvexk7m::LidarRecording r(out, 0, 3);
    for (size_t i = 0; i < frames.size(); ++i)
      if (i != 60) r.submit(frames[i]);
    const json s = stopped(r);
    EXPECT_EQ(s["lidar_error"], "LiDAR batch sequence gap");
    EXPECT_EQ(s["lidar_gap_events"], 1);
    EXPECT_EQ(s["lidar_events"], 60);  // what came before the gap is kept
    EXPECT_FALSE(s["lidar_complete"]);
  }
  const fs::path out = dir.path() / "flipped";
  fs::create_directory(out);
  orvexk7m::LidarRecording r(out, 0, 3);
  for (const auto &f : frames) r.submit(f);
  ASSERT_TRUE(eventually([&] { return r.status()["lidar_events"] == 120; }, 10000));
  const int fd = ::open((out / "lidar-events.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const off_t at = static_cast<off_t>(frames[0].payload.size() * 77 + 100);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
  byte = static_cast<char>(byte ^ 0x01);
  ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
  ::close(fd);
  const json s = stopped(r);
  EXPECT_EQ(s["lidar_error"], "LiDAR disk CRC mismatch");
  EXPECT_FALSE(s["lidar_complete"]);
}

// The board's IMU at its real 800 Hz through the agent, recorded across the
// wrap of its 16-bit sample ids: a burst of samples carries the board's
// counter close to 65535 first, then the recording takes the stream from
// there through 0.
class ImuRecordingRig : public AuxRig {
 protected:
  void SetUp() override {
    AuxRig::SetUp();
    if (IsSkipped()) return;
    startAgent({"--no-cameras"});
  }
};

// The board's 16-bit sample ids run through 65535 to 0 during the recording;
// the recording takes the wrap as continuous and counts across it.
TEST_F(ImuRecordingRig, RecordedAcrossTheSampleIdWrap) {
  // The board's id jump is a burst of tens of thousands of samples; a
  // sanitizer build sends it too slowly for the margin below.
  if (orvex::test::kSanitizerSlowdown > 1) GTEST_SKIP() << "the id burst outlasts its margin in a sanitizer build";
  auto client = orvex::roziraz::Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 8000));
  client.hello();
  std::vector<uint8_t> video(20, 0);  // IMU-only acquisition: 1280x1024 at 10, no cameras
  orvex::le::store32(video.data(), 1280);
  orvex::le::store32(video.data() + 4, 1024);
  orvex::le::store32(video.data() + 8, 10);
  orvex::le::store32(video.data() + 12, 4194304);
  ASSERT_EQ(client.command(orvex::FrameType::VIDEO_START, video, 8000).type, orvex::FrameType::VIDEO_STATUS);
  std::vector<uint8_t> imuStart(12, 0);
  orvex::le::store32(imuStart.data(), 1);
  ASSERT_EQ(client.command(orvex::FrameType::IMU_START, imuStart, 8000).type, orvex::FrameType::IMU_STATUS);
  std::optional<orvex::roziraz::ImuSample> s;
  ASSERT_TRUE(eventually([&] { return (s = client.readImu(200)).has_value(); }, 10000));
  // The ids jump to 6000 samples (7.5 s) before the wrap. The burst's samples
  // are stamped as they leave, between the regular ones, so the recording
  // starts 800 samples (1 s) before the wrap, well after the burst.
  ASSERT_TRUE(rig.board_command("imu-burst " + std::to_string(65536 - 6000 - s->sample_id)));

  const fs::path out = dir.path() / "imu";
  fs::create_directory(out);
  orvexk7m::ImuRecording r(out, 0, 4096);
  bool wrapped = false;
  uint32_t first = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    s = client.readImu(200);
    if (!s) continue;
    if (first == 0 && s->sample_id < 64736) continue;  // the burst
    if (first == 0) first = s->sample_id;
    orvex::ImuSample sample;
    sample.sensor_id = s->sensor_id;
    sample.format = s->format;
    sample.flags = s->flags;
    sample.flag2 = (s->flags & 0x4) != 0;
    sample.flag7 = (s->flags & 0x80) != 0;
    sample.sample_id = s->sample_id;
    sample.timestamp_us = s->timestamp_us;
    sample.accel_mg = s->accel_mg;
    sample.gyro_mdps = s->gyro_mdps;
    r.submit(sample);
    wrapped |= s->sample_id < 1000;
    if (wrapped && s->sample_id >= 200) break;
  }
  r.requestStop("");
  r.join();
  const json status = r.status();
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(status["imu_error"], "") << status;
  EXPECT_TRUE(status["imu_complete"]);
  EXPECT_EQ(status["imu_first_sample_id"], first);
  EXPECT_EQ(status["imu_last_sample_id"], 200);
  EXPECT_EQ(status["imu_samples"], 65536 - first + 201);
}

}  // namespace
