// Native recordings made from the whole agent's streams on the simulated rig:
// a T3X9's mixed profile items (OVJ1 JPEG cameras 0 and 3, OVG1 RAW12
// cameras 1 and 2) reassembled from VIDEO_CHUNK frames, checked by the item
// decoders and delivered to a recording, which must pass its own post-write
// verification with complete=1; then the dataset, changed on disk, must fail
// with the rule each change breaks.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "capture_control/camera_items.hpp"
#include "capture_control/profile_image_assembler.hpp"
#include "capture_control/thumbnails.hpp"
#include "orvex/common/le.hpp"
#include "orvex/client.hpp"
#include "orvex/events.hpp"
#include "recording/manifest.hpp"
#include "recording/recording.hpp"
#include "recording/verify.hpp"
#include "server/http_error.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/program_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spill(const std::filesystem::path &p, const std::string &s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// What the offline verifier, orvex-web-verify-raw12, makes of the dataset:
// its one result line, or its failure line.
std::string offlineVerdict(const std::filesystem::path &dir) {
  const auto r = orvex::test::run_program(ORVEX_BUILD_DIR "/tools/verify/orvex-web-verify-raw12", {dir.string()});
  if (r.exit != 0) return r.err;
  return nlohmann::json::parse(r.out).at("result").get<std::string>();
}

std::string verifyText(const std::filesystem::path &dir, const nlohmann::json &expected) {
  try {
    orvexk7m::verifyFiles(dir, expected, true);
  } catch (const std::exception &e) {
    return e.what();
  }
  return "PASS";
}

// Stops the agent's streams. The recording does not depend on it, so a stop
// the agent refuses (its Sensor Board stop can fail on a loaded machine) is
// logged, not this test's failure.
void stopStreams(orvex::roziraz::Client &client) {
  try {
    const Frame f = client.command(FrameType::VIDEO_STOP, {}, 30000);
    if (f.type != FrameType::VIDEO_STATUS) std::cerr << "VIDEO_STOP: " << orvex::test::frame_outcome(f) << "\n";
  } catch (const std::exception &e) {
    std::cerr << "VIDEO_STOP: " << e.what() << "\n";
  }
}

class RecordingRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }
  void TearDown() override {
    client.reset();
    if (orvex::test::private_run() && rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  // Starts the agent with `camera`'s pipeline as product `product`, opens
  // `client` (profile chunks queued raw, with room for items with their
  // 17 MB RAW12) and starts the thumbnail stream in `mode`. Skips the case
  // where pocl cannot run the RAW12 lanes; the case returns when it was
  // skipped or failed here.
  void startStream(const char *camera, const char *product, uint32_t mode) {
    const std::string why = orvex::test::pocl_unusable();
    ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";
    if (!why.empty()) GTEST_SKIP() << "pocl unusable, the RAW12 cameras' GPU lanes cannot run: " << why;
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
    // The RAW12 lanes run on pocl: a quarter trigger per second keeps four of
    // them from starving the tests beside this one, as in the other GPU cases.
    rig.with_camera_pipeline(camera, 1, orvex::test::kGpuLaneTriggerMfps);
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", product},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
    orvex::roziraz::ClientOptions o = orvex::test::client_options(orvex::test::kStreamSocket, 15000);
    o.queue_stream_frames = true;
    o.raw_queue_bytes = 268435456;
    o.raw_queue_frames = 65536;
    client.emplace(orvex::roziraz::Client::open(o));
    client->hello();
    const Frame started = client->command(FrameType::VIDEO_START, orvex::test::video_start_payload(1, mode), 90000);
    ASSERT_EQ(started.type, FrameType::VIDEO_STATUS) << orvex::test::frame_outcome(started) << "\n"
                                                     << rig.agent().stderr_text();
  }

  // Stops the streams and finishes `recording`, which must complete; its
  // final status (what the verifier checks the dataset against) goes to
  // `finished`. The case returns when it failed here.
  void finishRecording(orvexk7m::Recording &recording) {
    stopStreams(*client);
    recording.finish("");
    ASSERT_TRUE(recording.waitFinished(std::chrono::seconds(120)));
    finished = recording.snapshot();
    ASSERT_EQ(finished["state"], "completed") << finished.dump();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  std::optional<orvex::roziraz::Client> client;
  nlohmann::json finished;
};

TEST_F(RecordingRig, T3x9ProfileItemsRecordAndVerify) {
  startStream("T3X9", "3", 3);
  if (IsSkipped() || HasFatalFailure()) return;

  const auto root = dir.path() / "recordings";
  auto recording = std::make_unique<orvexk7m::Recording>(root, 64ull << 20, UINT64_MAX, 1000, 3, false, false, 0,
                                                         "", false, false, 0);
  orvex::capture::ProfileImageAssembler assembler;
  unsigned perCamera[4] = {};
  const auto enough = [&] { return perCamera[0] >= 2 && perCamera[1] >= 2 && perCamera[2] >= 2 && perCamera[3] >= 2; };
  const auto until = Clock::now() + std::chrono::seconds(150);
  while (!enough() && Clock::now() < until) {
    Frame f;
    try {
      f = client->readFrame(1000);
    } catch (const orvex::roziraz::Error &) {
      continue;
    }
    ASSERT_NE(f.type, FrameType::ERROR) << orvex::test::frame_outcome(f) << "\n" << rig.agent().stderr_text();
    if (f.type != FrameType::VIDEO_CHUNK) continue;
    const auto chunk = orvex::parseVideoChunkView(f);
    auto done = assembler.ingest(chunk);
    if (!done) continue;
    client->sendVideoAck(chunk.frame_id);
    auto image = std::make_shared<const orvex::capture::ProfileImage>(std::move(*done));
    // The capture path's checks: a full decode of each RAW12 item, the JPEG
    // item's own validation.
    const bool raw = orvexk7m::rawCamera(3, image->camera);
    ASSERT_EQ(image->kind, raw ? 4 : 2);
    const auto meta = raw ? orvex::capture::decodeRaw12Rice(image->bytes) : orvexk7m::decodeProfileJpeg(image->bytes);
    ASSERT_EQ(meta.camera, image->camera);
    auto token = recording->enrol();
    ASSERT_TRUE(token) << recording->snapshot()["error"];
    token->deliver(image, meta, "", std::nullopt);
    perCamera[image->camera] += 1;
  }
  ASSERT_TRUE(enough()) << perCamera[0] << " " << perCamera[1] << " " << perCamera[2] << " " << perCamera[3] << "\n"
                        << rig.agent().stderr_text();
  ASSERT_NO_FATAL_FAILURE(finishRecording(*recording));
  const nlohmann::json status = finished;
  const auto datasetDir = recording->directory();
  const auto manifest = orvexk7m::parseManifest(slurp(datasetDir / "dataset.info"));
  EXPECT_EQ(manifest.at("complete"), "1");
  EXPECT_EQ(manifest.at("format"), "orvex-mixed-dataset-v1");
  EXPECT_EQ(manifest.at("raw12_decoded_crc_checked"), "1");
  recording.reset();

  // Read back again, also by the offline verifier, then changed on disk.
  ASSERT_EQ(verifyText(datasetDir, status), "PASS");
  EXPECT_EQ(offlineVerdict(datasetDir), "PASS");
  const auto stream1 = datasetDir / "camera1.ovg-stream", index0 = datasetDir / "camera0.jsonl";
  const std::string keep = slurp(stream1);
  std::ofstream(stream1, std::ios::binary | std::ios::app) << '\0';
  EXPECT_EQ(verifyText(datasetDir, status), "Trailing bytes or index read error");
  std::string flipped = keep;
  flipped[keep.size() / 2] = static_cast<char>(flipped[keep.size() / 2] ^ 0x01);
  spill(stream1, flipped);
  EXPECT_EQ(verifyText(datasetDir, status), "invalid GPU RAW12 size or encoded CRC");
  spill(stream1, keep);
  ASSERT_EQ(verifyText(datasetDir, status), "PASS");
  std::string index = slurp(index0);
  const auto at = index.find("\"timestamp_us\":") + 15;
  index[at] = index[at] == '9' ? '1' : static_cast<char>(index[at] + 1);
  spill(index0, index);
  EXPECT_EQ(verifyText(datasetDir, status), "Timestamp mismatch");
}

// A R7I's thumbnail stream (mode 15) carries its cameras' first frames with
// their original RAW (OVG1 inside the OTN1 envelope): those originals,
// checked by a full decode, are recorded as a R7I dataset, which must verify.
TEST_F(RecordingRig, R7iOriginalsRecordAndVerify) {
  env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");
  startStream("R7I", "2", 15);
  if (IsSkipped() || HasFatalFailure()) return;
  auto recording = std::make_unique<orvexk7m::Recording>(dir.path() / "recordings", 64ull << 20, UINT64_MAX, 1000, 2,
                                                         false, false, 0, "", false, false, 0);
  std::map<uint32_t, std::vector<uint8_t>> partial;
  unsigned originals[4] = {}, items = 0;
  bool open[4] = {true, true, true, true};
  uint32_t last[4] = {};
  const auto until = Clock::now() + std::chrono::seconds(150);
  while (items < 12 && Clock::now() < until) {
    Frame f;
    try {
      f = client->readFrame(1000);
    } catch (const orvex::roziraz::Error &) {
      continue;
    }
    if (f.type == FrameType::ERROR) {
      const uint16_t code = orvex::le::load16(f.payload.data());
      if (code >= 29216 && code <= 29219) GTEST_SKIP() << "a strict lane overran: pocl cannot keep the rate here";
      FAIL() << orvex::test::frame_outcome(f) << "\n" << rig.agent().stderr_text();
    }
    if (f.type != FrameType::VIDEO_CHUNK || f.payload.size() < 36) continue;
    const uint8_t *p = f.payload.data();
    const uint32_t id = orvex::le::load32(p + 12);
    auto &bytes = partial[id];
    bytes.insert(bytes.end(), f.payload.begin() + 36, f.payload.end());
    if ((orvex::le::load16(p + 2) & 2) == 0) continue;
    const std::vector<uint8_t> envelopeBytes = std::move(bytes);
    partial.erase(id);
    client->sendVideoAck(id);
    items += 1;
    const auto envelope = orvex::thumbnail::parse(envelopeBytes.data(), envelopeBytes.size(),
                                                  orvex::thumbnail::OriginalPermission::OriginalsAllowed);
    const unsigned cam = envelope.camera;
    if (!envelope.original || !open[cam] || (originals[cam] && envelope.frame_id != last[cam] + 1)) {
      open[cam] = false;  // only an unbroken run of originals makes a recording
      continue;
    }
    auto image = std::make_shared<orvex::capture::ProfileImage>();
    image->camera = envelope.camera;
    image->kind = 4;
    image->frame_id = envelope.frame_id;
    image->width = 5120;
    image->height = 3072;
    image->timestamp_us = envelope.timestamp_us;
    image->bytes.assign(envelope.original, envelope.original + envelope.original_size);
    const auto meta = orvex::capture::decodeRaw12Rice(image->bytes);
    ASSERT_EQ(meta.camera, cam);
    auto token = recording->enrol();
    ASSERT_TRUE(token) << recording->snapshot()["error"];
    token->deliver(std::move(image), meta, "", std::nullopt);
    originals[cam] += 1;
    last[cam] = envelope.frame_id;
  }
  ASSERT_TRUE(originals[0] && originals[1] && originals[2] && originals[3])
      << originals[0] << " " << originals[1] << " " << originals[2] << " " << originals[3] << " of " << items
      << " items\n" << rig.agent().stderr_text();
  ASSERT_NO_FATAL_FAILURE(finishRecording(*recording));
  const nlohmann::json status = finished;
  const auto datasetDir = recording->directory();
  recording.reset();
  const auto manifest = orvexk7m::parseManifest(slurp(datasetDir / "dataset.info"));
  EXPECT_EQ(manifest.at("complete"), "1");
  EXPECT_EQ(manifest.at("format"), "orvex-raw12-dataset-v1");
  EXPECT_EQ(manifest.at("decoded_crc_checked"), "1");
  EXPECT_EQ(verifyText(datasetDir, status), "PASS");
  EXPECT_EQ(offlineVerdict(datasetDir), "PASS");
  std::ofstream(datasetDir / "camera3.ovg-stream", std::ios::binary | std::ios::app) << 'x';
  EXPECT_EQ(verifyText(datasetDir, status), "Trailing bytes or index read error");
  EXPECT_EQ(offlineVerdict(datasetDir), "VERIFY FAILED: Trailing bytes or index read error\n");
}

}  // namespace
