// The native dataset writer end to end on real files: admission, the three
// queue policies with their drop accounting (checked again from disk by the
// recording's own post-write verification), the 1.5 FPS direct-I/O mode,
// dataset.info, and the failure paths that must still end the recording.
#include "recording/recording.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <regex>

#include "recording/auxiliary.hpp"
#include "recording/manifest.hpp"
#include "recording/storage_space.hpp"
#include "recording/verify.hpp"
#include "server/datasets.hpp"
#include "server/http_error.hpp"
#include "support/direct_fs.hpp"
#include "support/temp_dir.hpp"
#include "support/web_refusals.hpp"
#include "web/recording/native_items.hpp"
#include "web/recording/free_space.hpp"

namespace {

using namespace orvex::test::native;
using nlohmann::json;
using orvex::capture::ProfileImage;
using orvex::capture::Raw12Image;
using orvexk7m::Recording;
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// Enrols and delivers one frame; false when the recording took no enrolment.
bool give(Recording &r, const Frame &f, bool receipt = true) {
  auto token = r.enrol();
  if (!token) return false;
  token->deliver(f.image, f.meta, "", receipt ? std::optional<uint32_t>(f.crc) : std::nullopt);
  return true;
}

std::map<std::string, std::string> manifest(const Recording &r) {
  std::ifstream in(r.directory() / "dataset.info", std::ios::binary);
  return orvexk7m::parseManifest(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Waits until the writer has taken every queued frame.
void drained(Recording &r) { ASSERT_TRUE(r.waitQueueEmpty(std::chrono::seconds(60))); }

json finished(Recording &r) {
  r.finish("");
  EXPECT_TRUE(r.waitFinished(std::chrono::seconds(60)));
  return r.snapshot();
}

std::string refusal(const std::function<void()> &f, int *status = nullptr) {
  return orvex::test::text_thrown(f, "admitted", status);
}

TEST(RecordingTest, AdmissionRefusalsInOrder) {
  orvex::test::TempDir dir("orvex-rec");
  Space space(100 * GiB);
  const auto root = dir.path() / "root";
  const struct {
    unsigned period;
    int kind;
    bool strict, encoded;
    unsigned source;
    uint64_t reserve;
    const char *text;
  } rows[] = {
      {0, 2, true, true, 1000, 8 * GiB, "Unsupported source recording cadence"},
      {0, 2, false, true, 1500, 8 * GiB, "Unsupported source recording cadence"},
      {500, 3, true, false, 0, 64 * MiB, "Unsupported recording period"},
      {3000, 2, false, false, 0, 64 * MiB, "Unsupported recording period"},
      {1000, 2, false, true, 0, 64 * MiB, "Encoded-only writer requires new strictR7I delivery"},
      {2000, 3, false, false, 0, 64 * MiB, "Unsupported product recording cadence"},
      {1000, 2, false, false, 0, 64 * MiB - 1, "Storage reserve too small"},
      {0, 2, true, true, 1500, 8 * GiB - 1, "1.5FPS recording requires 8GiB reserve"},
  };
  for (const auto &row : rows) {
    int status = 0;
    EXPECT_EQ(refusal([&] {
                Recording r(root, row.reserve, UINT64_MAX, row.period, row.kind, false, false, 0, "", row.strict,
                            row.encoded, row.source);
              },
              &status),
              row.text);
    EXPECT_EQ(status, 400);
  }
  EXPECT_FALSE(std::filesystem::exists(root));  // a 400 touches nothing
  space.set(64 * MiB + 128 * MiB);
  int status = 0;
  EXPECT_EQ(refusal([&] { Recording r(root, 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0); },
                    &status),
            "Insufficient recording space");
  EXPECT_EQ(status, 507);
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST(RecordingTest, InitialManifestFiguresAndEscapes) {
  orvex::test::TempDir dir("orvex-rec");
  Space space(100 * GiB);
  {
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 500, 2, false, false, 0, "", true, false, 0);
    const auto m = manifest(r);
    EXPECT_EQ(m.at("format"), "orvex-raw12-dataset-v1");
    EXPECT_EQ(m.at("state"), "recording");
    EXPECT_EQ(m.at("frame_stride"), "1");
    EXPECT_EQ(m.at("fps_per_camera"), "2");
    EXPECT_EQ(m.at("source_fps_per_camera"), "2");
    EXPECT_EQ(m.at("queue_policy"), "fail_closed_no_eviction");
    EXPECT_EQ(m.at("model"), "Orvex-R7I");
    EXPECT_EQ(m.at("width"), "5120");
    EXPECT_EQ(m.at("camera0_images"), "0");
    EXPECT_EQ(m.count("camera0_frames"), 0u);
    r.finish("first line\nsecond \\ line");
    ASSERT_TRUE(r.waitFinished(std::chrono::seconds(30)));
    EXPECT_EQ(manifest(r).at("error"), "first line\\nsecond \\\\ line");
    EXPECT_EQ(manifest(r).at("state"), "failed");
  }
  Recording r(dir.path(), 64 * MiB, UINT64_MAX, 4000, 2, false, false, 0, "", false, false, 0);
  const auto m = manifest(r);
  EXPECT_EQ(m.at("frame_stride"), "4");
  EXPECT_EQ(m.at("fps_per_camera"), "0.25");
  EXPECT_EQ(m.at("source_fps_per_camera"), "1");
  EXPECT_EQ(m.at("queue_policy"), "drop_oldest_queued");
  EXPECT_EQ(m.at("period_ms"), "4000");
}

TEST(RecordingTest, T3X9DatasetIsVerifiedAndPublished) {
  orvex::test::TempDir dir("orvex-rec");
  Space space(100 * GiB);
  Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, true, true, 3, "", false, false, 0,
              orvexk7m::SubRecorderFactories{});
  EXPECT_TRUE(std::regex_match(r.id(), std::regex("capture-[0-9]{8}-[0-9]{6}-[0-9a-f]{12}")));
  EXPECT_EQ(manifest(r).at("state"), "recording");
  for (uint32_t n = 0; n < 3; ++n)
    for (uint8_t c = 0; c < 4; ++c) ASSERT_TRUE(give(r, frame(3, c, 100 + n, 5000000 + n * 1000000)));
  const json s = finished(r);
  EXPECT_EQ(s["state"], "completed") << s["error"];
  EXPECT_EQ(s["frames"], json({3, 3, 3, 3}));
  EXPECT_FALSE(give(r, frame(3, 0, 103, 1)));  // no enrolment once stopped
  const auto m = manifest(r);
  EXPECT_EQ(m.at("format"), "orvex-mixed-dataset-v1");
  EXPECT_EQ(m.at("complete"), "1");
  EXPECT_EQ(m.at("model"), "Orvex-T3X9");
  EXPECT_EQ(m.at("camera1_profile"), "2");
  EXPECT_EQ(m.at("camera3_fps_per_camera"), "20");
  EXPECT_EQ(m.at("camera0_width"), "1280");
  EXPECT_EQ(m.at("camera2_images"), "3");
  EXPECT_EQ(m.at("queue_policy"), "drop_incoming");
  EXPECT_EQ(m.at("jpeg_payload_crc_checked"), "1");
  EXPECT_EQ(m.at("decoded_crc_checked"), "0");
  // Without IMU, LiDAR and GNSS recorders the dataset says it holds none
  // rather than claiming them.
  EXPECT_EQ(m.at("imu_recorded"), "0");
  EXPECT_EQ(m.at("lidar_recorded"), "0");
  EXPECT_EQ(m.at("gnss_recorded"), "0");
  EXPECT_EQ(m.at("recording_scope"), "camera-only");
  EXPECT_EQ(m.count("width") + m.count("camera0_frames") + m.count("period_ms"), 1u);  // period_ms only
  EXPECT_FALSE(std::filesystem::exists(r.directory() / "dataset.info.final"));
  for (const auto &entry : std::filesystem::directory_iterator(r.directory())) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(orvexk7m::verifyFiles(r.directory(), s, true)["result"], "PASS");
}

// The web server's dataset pages list a finished recording with its summary
// and serve every file of it.
TEST(RecordingTest, DatasetPagesListAndServeTheRecording) {
  orvex::test::TempDir dir("orvex-rec");
  Space space(100 * GiB);
  std::string id;
  {
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    id = r.id();
    for (uint8_t c = 0; c < 4; ++c) give(r, frame(3, c, 1, 1));
    ASSERT_EQ(finished(r)["state"], "completed");
  }
  const orvex_web::web::Datasets pages(dir.path());
  const json list = pages.list();
  ASSERT_NE(list.dump().find(id), std::string::npos) << list.dump();
  EXPECT_NE(list.dump().find("\"format\":\"orvex-mixed-dataset-v1\""), std::string::npos) << list.dump();
  EXPECT_NE(list.dump().find("\"complete\":true"), std::string::npos) << list.dump();
  const json files = pages.files(id);
  std::vector<std::string> names;
  for (const auto &f : files["files"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"camera0.jsonl", "camera0.mjpg-stream", "camera1.jsonl",
                                             "camera1.ovg-stream", "camera2.jsonl", "camera2.ovg-stream",
                                             "camera3.jsonl", "camera3.mjpg-stream", "dataset.info"}));
  EXPECT_EQ(pages.archive(id).size(), 9u);
}

// Each queue policy over a stalled writer, step by step: the writer has taken
// the first frame and waits on the storage check, so the queue holds exactly
// what the table says. What was dropped and how the index accounts for it
// (over 32-bit wrapping frame ids) is then checked by the recording's own
// post-write verification and again here.
TEST(RecordingTest, QueuePoliciesAndDropAccounting) {
  orvex::test::TempDir dir("orvex-rec");
  Space space(100 * GiB);
  struct Step {
    uint8_t camera;
    uint32_t id;
  };
  const struct Row {
    const char *policy;
    int kind;
    unsigned period;
    bool strict;
    std::vector<Step> stalled;  // delivered while the writer waits
    std::vector<Step> after;    // delivered once it has caught up
    const char *state;
    std::array<uint64_t, 4> dropped, tail;
    // camera 0's index: frame id and dropped_before of each line
    std::vector<std::pair<uint32_t, uint64_t>> camera0;
    const char *error;
  } rows[] = {
      {"drop_incoming", 3, 1000, false,
       {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 10}, {0, 11}, {0, 12}, {0, 13}, {0, 14},
        {0, 15}},
       {{0, 16}, {1, 1}, {2, 1}, {3, 1}, {3, 2}},
       "completed_with_drops", {2, 0, 0, 0}, {0, 0, 0, 0},
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0},
        {16, 2}},
       ""},
      {"drop_incoming, tail", 3, 1000, false,
       {{1, 1}, {2, 1}, {3, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 10}, {0, 11}},
       {},
       "completed_with_drops", {1, 0, 0, 0}, {1, 0, 0, 0},
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}},
       ""},
      {"drop_oldest_queued across the id wrap", 2, 1000, false,
       {{0, 4294967295u}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 10},
        {1, 1}, {0, 11}},
       {{2, 1}, {3, 1}},
       "completed_with_drops", {2, 0, 0, 0}, {0, 0, 0, 0},
       {{4294967294u, 0}, {1, 2}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}},
       ""},
      {"fail_closed_no_eviction", 2, 500, true,
       {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}, {0, 10}, {0, 11}, {0, 12}, {0, 13}, {0, 14}},
       {},
       "failed", {0, 0, 0, 0}, {0, 0, 0, 0},
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}},
       "Recording queue full; capture must stop, no frames evicted"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.policy);
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, row.period, row.kind, false, false, 0, "", row.strict, false, 0);
    const uint32_t first = row.camera0.front().first;
    space.hold(true);
    give(r, frame(row.kind, 0, first, 1));
    drained(r);  // the writer holds the first frame at its storage check
    for (const auto &s : row.stalled) give(r, frame(row.kind, s.camera, s.id, 1));
    EXPECT_EQ(r.snapshot()["queue_policy"], std::string(row.policy).substr(0, std::string(row.policy).find(' ')).
                                                substr(0, std::string(row.policy).find(',')));
    space.hold(false);
    drained(r);
    for (const auto &s : row.after) give(r, frame(row.kind, s.camera, s.id, 1));
    const json st = finished(r);
    EXPECT_EQ(st["state"], row.state) << st["error"];
    EXPECT_EQ(st["error"], row.error);
    EXPECT_EQ(st["dropped"], json(row.dropped));
    EXPECT_EQ(st["dropped_tail"], json(row.tail));
    EXPECT_EQ(manifest(r).at("state"), row.state);
    std::ifstream index(r.directory() / "camera0.jsonl");
    std::vector<std::pair<uint32_t, uint64_t>> lines;
    for (std::string line; std::getline(index, line);) {
      const json j = json::parse(line);
      lines.emplace_back(j["frame_id"].get<uint32_t>(), j["dropped_before"].get<uint64_t>());
      EXPECT_EQ(j.contains("drop_reason"), j["dropped_before"] != 0);
    }
    EXPECT_EQ(lines, row.camera0);
    // (The recording verified itself; read a T3X9 back once more here. R7I
    // items are decoded in full, which the recording has just done.)
    if (row.kind == 3) {
      EXPECT_EQ(orvexk7m::verifyFiles(r.directory(), st, true)["dropped"], json(row.dropped));
    }
  }
}

TEST(RecordingTest, FailurePathsEndTheRecording) {
  orvex::test::TempDir dir("orvex-rec");
  Space space(100 * GiB);
  {  // unenrolled delivery changes nothing; a token never used fails the frame
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    const Frame f = frame(3, 0, 1, 1);
    EXPECT_THROW(r.deliver(f.image, f.meta, "", std::nullopt), std::logic_error);
    EXPECT_EQ(r.snapshot()["error"], "");
    {  // one delivery per enrolment
      auto token = r.enrol();
      ASSERT_TRUE(token);
      token->deliver(f.image, f.meta, "", std::nullopt);
      EXPECT_THROW(token->deliver(f.image, f.meta, "", std::nullopt), std::logic_error);
    }
    { auto token = r.enrol(); }
    const json s = finished(r);
    EXPECT_EQ(s["error"], "Recording frame enrolled but never delivered");
    EXPECT_EQ(manifest(r).at("state"), "failed");
  }
  {  // an enrolment made under the lock and never delivered: the stop waits,
     // then gives the frame up; a late delivery is dropped unseen
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    r.setEnrolmentGrace(std::chrono::milliseconds(200));
    for (uint8_t c = 0; c < 4; ++c) give(r, frame(3, c, 1, 1));
    {
      std::lock_guard lock(r.mutex());
      ASSERT_TRUE(r.enrolLocked());
    }
    const json s = finished(r);
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["error"], "Recording frame enrolled but never delivered");
    const Frame late = frame(3, 0, 2, 2);
    EXPECT_NO_THROW(r.deliver(late.image, late.meta, "", std::nullopt));
    EXPECT_THROW(r.deliver(late.image, late.meta, "", std::nullopt), std::logic_error);
    EXPECT_EQ(r.snapshot()["frames"], json({1, 1, 1, 1}));
  }
  {  // storage falls under a running recording: the writer fails, nothing escapes
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    give(r, frame(3, 0, 1, 1));
    space.set(64 * MiB);
    give(r, frame(3, 1, 1, 1));
    const json s = finished(r);
    space.set(100 * GiB);
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["error"], "Storage reserve reached");
    EXPECT_EQ(manifest(r).at("error"), "Storage reserve reached");
  }
  {  // a camera without frames
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    for (uint8_t c = 0; c < 3; ++c) give(r, frame(3, c, 1, 1));
    EXPECT_EQ(finished(r)["error"], "A camera supplied no recording frame");
  }
  {  // the final publication cannot use its temporary name: it still publishes
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    for (uint8_t c = 0; c < 4; ++c) give(r, frame(3, c, 1, 1));
    std::ofstream(r.directory() / "dataset.info.final") << "left by an interrupted attempt\n";
    const json s = finished(r);
    EXPECT_EQ(s["state"], "failed");
    const auto m = manifest(r);
    EXPECT_EQ(m.at("state"), "failed");
    EXPECT_NE(m.at("error").find("file operation failed"), std::string::npos) << m.at("error");
  }
  {  // a producer's error text and a frame of the wrong kind
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    Frame f = frame(3, 0, 1, 1);
    auto wrong = std::make_shared<ProfileImage>(*f.image);
    wrong->kind = 4;
    f.image = wrong;
    give(r, f);
    EXPECT_EQ(finished(r)["error"], "Image format does not match product camera layout");
  }
}

// A final manifest that cannot be written anywhere (the file system is full):
// the stale "recording" manifest is taken away rather than left behind, and
// the recording still ends, failed, with its first error.
TEST(RecordingTest, UnpublishableFinalManifestLeavesNoRecordingState) {
  orvex::test::DirectFs fs(2 * MiB);
  if (!fs.ok() || fs.kind() == "tempdir") GTEST_SKIP() << "needs a small file system of its own: " << fs.reason();
  Space space(100 * GiB);  // the recording's own checks see room; the disk has none
  Recording r(fs.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
  EXPECT_EQ(manifest(r).at("state"), "recording");
  {
    std::ofstream filler(fs.path() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  r.finish("camera stopped");
  ASSERT_TRUE(r.waitFinished(std::chrono::seconds(30)));
  const json s = r.snapshot();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["error"], "camera stopped");
  EXPECT_FALSE(std::filesystem::exists(r.directory() / "dataset.info"));
}

// Stand-ins for the IMU and GNSS recorders at the recording's call sites: the
// IMU writes its two files when it is stopped, as a recorder flushing at its
// end would, so their digests must be taken after the stop.
class ImuDouble : public orvexk7m::AuxiliaryRecorder {
 public:
  ImuDouble(std::filesystem::path dir, bool complete) : dir_(std::move(dir)), complete_(complete) {}
  json status() override {
    std::lock_guard lock(mutex_);
    return {{"imu_recorded", true}, {"imu_bytes", bytes_}, {"imu_complete", complete_ && stopped_},
            {"imu_error", complete_ ? "" : "IMU sample gap"}};
  }
  void requestStop(const std::string &) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    std::ofstream(dir_ / "imu0.tum") << "1 0 0 0\n";
    std::ofstream(dir_ / "imu_metadata.csv") << "a,b\n";
    bytes_ = 11;
  }
  void join() override {}

 private:
  std::mutex mutex_;
  std::filesystem::path dir_;
  bool complete_, stopped_ = false;
  uint64_t bytes_ = 0;
};

class GnssDouble : public orvexk7m::GnssSubRecorder {
 public:
  GnssDouble(std::filesystem::path dir, uint64_t gaps) : dir_(std::move(dir)), gaps_(gaps) {}
  Counters counters() override {
    Counters c;
    c.observations = 5;
    c.observationGaps = gaps_;
    return c;
  }
  std::string error() override { return ""; }
  void stampWindowEnd(uint64_t us) override {
    if (end_ == 0) end_ = us;
  }
  // Its eleven files, closed at its end.
  void finish() override {
    for (const auto &name : orvexk7m::auxiliaryNames(json{{"gnss_recorded", true}}))
      if (!std::filesystem::exists(dir_ / name)) std::ofstream(dir_ / name) << name << "\n";
  }
  uint64_t end_ = 0;

 private:
  std::filesystem::path dir_;
  uint64_t gaps_;
};

TEST(RecordingTest, SubRecordersAtTheirCallSites) {
  orvex::test::TempDir dir("orvex-rec");
  Space space(100 * GiB);
  const auto factories = [](bool imuComplete, uint64_t gnssGaps) {
    orvexk7m::SubRecorderFactories f;
    f.imu = [imuComplete](const std::filesystem::path &d, uint64_t, size_t) {
      return std::make_unique<ImuDouble>(d, imuComplete);
    };
    f.gnss = [gnssGaps](const std::filesystem::path &d, const std::string &, uint64_t) {
      return std::make_unique<GnssDouble>(d, gnssGaps);
    };
    return f;
  };
  {
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, true, true, 0, "", false, false, 0, factories(true, 0));
    for (uint8_t c = 0; c < 4; ++c) give(r, frame(3, c, 1, 1));
    const json s = finished(r);
    ASSERT_EQ(s["state"], "completed") << s["error"];
    EXPECT_EQ(s["recording_scope"], "full-sensors");
    EXPECT_EQ(s["gnss_data_status"], "available");
    const auto m = manifest(r);
    EXPECT_EQ(m.at("imu_recorded"), "1");
    EXPECT_EQ(m.at("auxiliary_bytes"), "11");
    // The digests were taken after the IMU's stop wrote its files.
    json expected = s;
    expected["auxiliary_sha256"] = json::parse(m.at("auxiliary_sha256"));
    EXPECT_EQ(expected["auxiliary_sha256"]["imu0.tum"]["bytes"], 8);
    EXPECT_EQ(expected["auxiliary_sha256"].size(), 13u);
    EXPECT_EQ(orvexk7m::verifyFiles(r.directory(), expected, true)["auxiliary_integrity_checked"], true);
    std::ofstream(r.directory() / "imu0.tum", std::ios::app) << "2 0 0 0\n";
    try {
      orvexk7m::verifyFiles(r.directory(), expected, true);
      ADD_FAILURE() << "a changed IMU file passed";
    } catch (const orvex_web::web::HttpError &e) {
      EXPECT_STREQ(e.what(), "Auxiliary recording missing, truncated or modified");
    }
  }
  {  // an incomplete IMU fails the recording with its error and no digests
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, true, false, 0, "", false, false, 0, factories(false, 0));
    for (uint8_t c = 0; c < 4; ++c) give(r, frame(3, c, 1, 1));
    const json s = finished(r);
    EXPECT_EQ(s["error"], "IMU sample gap");
    EXPECT_FALSE(s.contains("auxiliary_sha256"));
    EXPECT_EQ(manifest(r).count("auxiliary_sha256"), 0u);
  }
  {  // GNSS gaps
    Recording r(dir.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, true, 0, "", false, false, 0, factories(true, 2));
    for (uint8_t c = 0; c < 4; ++c) give(r, frame(3, c, 1, 1));
    const json s = finished(r);
    EXPECT_EQ(s["error"], "GNSS recording incomplete; see GNSS status logs");
    EXPECT_EQ(s["gnss_data_status"], "partial");
  }
}

// The 1.5 FPS mode: the four streams go through the direct-I/O writer to a
// file system that takes O_DIRECT; the trigger grid is held in whole cycles.
TEST(RecordingTest, SourceCadenceThroughTheDirectWriter) {
  orvex::test::DirectFs fs(512 * MiB);
  if (!fs.ok()) GTEST_SKIP() << fs.reason();
  Space space(100 * GiB);  // the reserve of 8 GiB is checked against this
  {
    Recording r(fs.path(), 8 * GiB, UINT64_MAX, 0, 2, false, false, 0, "", true, true, 1500);
    const uint64_t t0 = 7000000;
    for (uint64_t n = 0; n < 6; ++n, drained(r))  // the source's pace: four frames at a time
      for (uint8_t c = 0; c < 4; ++c)
        ASSERT_TRUE(give(r, frame(2, c, static_cast<uint32_t>(4294967293u + n), t0 + (n * 2000000 + 1) / 3)))
            << r.snapshot()["error"];
    const json s = finished(r);
    EXPECT_EQ(s["state"], "completed") << s["error"];
    EXPECT_EQ(s["direct_submitted_bytes"], s["direct_completed_bytes"]);
    EXPECT_GE(s["direct_high_watermark"].get<uint64_t>(), 1u);
    const auto m = manifest(r);
    EXPECT_EQ(m.at("fps_per_camera"), "1.5");
    EXPECT_EQ(m.at("source_fps_per_camera"), "1.5");
    EXPECT_EQ(m.at("sampling"), "source_cadence");
    EXPECT_EQ(m.at("writer"), "direct-chunks-1MiB-depth16");
    EXPECT_EQ(m.count("period_ms"), 0u);
    EXPECT_EQ(m.at("complete"), "1");
    EXPECT_EQ(std::filesystem::file_size(r.directory() / "camera2.ovg-stream"),
              6 * frame(2, 2, 0, 1).image->bytes.size());
    json expected = s;
    EXPECT_EQ(orvexk7m::verifyFiles(r.directory(), expected, false)["result"], "PASS");
  }
  {
    Recording r(fs.path(), 8 * GiB, UINT64_MAX, 0, 2, false, false, 0, "", true, true, 1500);
    for (uint8_t c = 0; c < 4; ++c) give(r, frame(2, c, 1, 1000000));
    give(r, frame(2, 0, 2, 1000000 + 666668));
    const json s = finished(r);
    EXPECT_EQ(s["error"], "Recording source is not true 1.5FPS");
  }
  {
    Recording r(fs.path(), 8 * GiB, UINT64_MAX, 0, 2, false, false, 0, "", true, true, 1500);
    give(r, frame(2, 0, 1, 1000000), false);
    EXPECT_EQ(finished(r)["error"], "Original CRC receipt missing");
  }
}

}  // namespace
