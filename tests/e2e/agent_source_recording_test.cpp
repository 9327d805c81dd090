// Source-cadence recording end to end: the whole agent in its sandbox on the
// simulated Sensor Board with row/gain (v4) cameras, its camera pipeline on
// the simulated carrier at the cameras' real trigger (2 FPS preview, 1.5 FPS
// while recording; the board's cadence switches reach the carrier's trigger
// at the trigger the board names), and the SDK client on the local stream
// socket driving the R7I preview and recording requests. Four RAW12 cameras
// coded on pocl at the real rate need at least two cores: the case skips on
// fewer, and where the carrier loses frames or a lane overruns
// (saying so); any other failure fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "camera/profile_thumbnail.h"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/wire.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvex::test::sdk_names;

using orvex::test::kSanitized;

// One thumbnail item as the host received it.
struct Item {
  uint32_t source = 0;
  uint64_t trigger_us = 0;
  bool raw = false;
};

// The values of "key=value" fields on the first log line starting with
// `prefix` that also contains `match`.
std::map<std::string, unsigned long long> log_fields(const std::string &log, const std::string &prefix,
                                                     const std::string &match = "") {
  std::map<std::string, unsigned long long> out;
  size_t at = 0;
  while ((at = log.find(prefix, at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? log.size() : end;
    if (!match.empty() && line.find(match) == std::string::npos) continue;
    size_t p = 0;
    while ((p = line.find('=', p)) != std::string::npos) {
      const size_t k = line.rfind(' ', p);
      const std::string key = line.substr(k + 1, p - k - 1);
      out[key] = std::strtoull(line.c_str() + p + 1, nullptr, 10);
      ++p;
    }
    return out;
  }
  return out;
}

// After each step: a failed step ends the case; a machine that could not
// hold the rate skips it.
#define AFTER_STEP()                                                                              \
  do {                                                                                            \
    if (HasFatalFailure()) return;                                                                \
    if (!overrun.empty()) GTEST_SKIP() << "the real rate did not hold on this machine: " << overrun; \
  } while (false)

// The log lines that show a machine behind the real rate.
std::string load_lines(const std::string &log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("carrier frames lost") != std::string::npos || line.find("profile QUEUE") != std::string::npos) {
      out += line + "\n";
    }
    at = end + 1;
  }
  return out;
}

class AgentSourceRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  // The R7I at its cameras' real 2 FPS on the GPU lanes, with live control
  // `live_control`; its thumbnails are made of frames timed to the trigger.
  void start_r7i(const char *live_control) {
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
    env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");
    rig.with_camera_pipeline("R7I");
    ASSERT_TRUE(rig.start_product(dir.path(), "2", {"--live-control", live_control}))
        << rig.error();
  }

  // A client for the profile items (they reach the host only raw), with room
  // for the first items, which carry their camera's original RAW.
  static Client open_items_client() {
    ClientOptions o = orvex::test::client_options(orvex::test::kStreamSocket, 15000);
    o.queue_stream_frames = true;
    o.raw_queue_bytes = 268435456;
    o.raw_queue_frames = 65536;
    Client client = Client::open(o);
    client.hello();
    return client;
  }

  // The machine fell behind the real rate: a lane overran, the carrier lost
  // frames or a profile queue filled.
  bool behind_real_rate() {
    const std::string log = rig.agent().stderr_text();
    return !overrun.empty() || log.find("carrier frames lost") != std::string::npos ||
           log.find("profile QUEUE") != std::string::npos;
  }

  void TearDown() override {
    if (!orvex::test::private_run()) return;
    if (rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  // Reads stream frames for at most `limit`: thumbnail items are assembled,
  // checked, recorded per camera and acknowledged; every other frame goes to
  // `other`, which returns true when it was the one awaited. Ends when
  // `done` holds. False when a lane overran (the machine cannot hold the
  // rate; recorded in `overrun`).
  bool pump(Client &client, const std::function<bool(const Frame &)> &other, const std::function<bool()> &done,
            std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    auto heard = Clock::now();
    while (!done() && Clock::now() < until) {
      // Items come every half second: ten seconds without one mean the
      // agent stopped the stream.
      if (Clock::now() - heard > std::chrono::seconds(10)) break;
      Frame e;
      try {
        e = client.readFrame(1000);
      } catch (const orvex::roziraz::Error &) {
        continue;
      }
      if (e.type == FrameType::VIDEO_CHUNK) {
        heard = Clock::now();
        chunk(client, e);
        continue;
      }
      if (e.type == FrameType::ERROR && e.sequence == 0) {
        const std::string text(reinterpret_cast<const char *>(e.payload.data() + 2));
        if (text.find("recording queue overflow") != std::string::npos) {
          overrun = text;
          return false;
        }
      }
      if (other) other(e);
    }
    return done();
  }

  void chunk(Client &client, const Frame &e) {
    ASSERT_GE(e.payload.size(), 36u);
    const uint8_t *p = e.payload.data();
    const uint32_t id = load32(p + 12);
    Bytes &it = partial[id];
    ASSERT_EQ(load32(p + 20), it.size()) << "item " << id;
    it.insert(it.end(), e.payload.begin() + 36, e.payload.end());
    if ((load16(p + 2) & 2) == 0) return;
    ASSERT_EQ(orvex_profile_thumbnail_validate(it.data(), it.size()), 0) << "item " << id;
    const uint8_t camera = it[37];
    ASSERT_LT(camera, 4);
    Item item;
    item.source = load32(it.data() + 24);
    item.trigger_us = load64(it.data() + 40);
    item.raw = it[39] != 0;
    EXPECT_EQ(items[camera].count(item.source), 0u) << "camera " << unsigned{camera} << " source " << item.source;
    items[camera][item.source] = item;
    partial.erase(id);
    client.sendVideoAck(id);
  }

  size_t count(const std::string &line) {
    const std::string log = rig.agent().stderr_text();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  }

  uint32_t newest(unsigned camera) const { return items[camera].empty() ? 0 : items[camera].rbegin()->first; }
  uint32_t oldest_newest() const {
    uint32_t n = newest(0);
    for (unsigned c = 1; c < 4; c++) n = std::min(n, newest(c));
    return n;
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  std::map<uint32_t, Bytes> partial;
  std::map<uint32_t, Item> items[4];
  std::string overrun;
};

// The SDK's R7I preview starts the record-bound thumbnail stream at 2 FPS.
// A recording request switches the board to 1.5 FPS and is answered late
// (VIDEO_STATUS mode 63 at 1500) once all four cameras recorded the first
// trigger at the new cadence; a stop closes the recording after the newest
// trigger seen, and a restore returns to 2 FPS. The frames that carry their
// original RAW are exactly those from the first recorded trigger to the one
// before the end trigger, for every camera, at the recording interval, and
// what the agent logs of the boundary at the stop says the same.
TEST_F(AgentSourceRecording, RecordingStartAndStopCompleteOnTheSimulatedCadence) {
  if (kSanitized) {
    GTEST_SKIP() << "the instrumented agent cannot assemble and encode four RAW12 cameras at the board's 2 FPS, "
                    "which the record boundary checks frame by frame";
  }
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "four RAW12 cameras coded on pocl at the board's real rate need at least 2 cores; the "
                    "transaction itself is covered on the simulated board in agent_camera_source_cadence_test";
  }
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  ASSERT_NO_FATAL_FAILURE(start_r7i("4"));
  Client client = open_items_client();

  const std::array<uint32_t, 4> preview = client.startOrvexk7mPreview();
  EXPECT_EQ(preview[0], 1u);
  EXPECT_EQ(preview[1], 640u);
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 2000);
  // A machine that falls behind the real rate (the carrier loses frames, a
  // lane overruns) ends the recording on its own: such a run says nothing
  // about the transaction and is skipped; any other end fails.
  //
  // Preview runs until every camera has delivered continuously past its
  // first frames (the boundary begins only then). The first frames carry
  // their original RAW, which takes pocl longer than a trigger period per
  // frame: a machine that cannot hold even that burst at the real rate ends
  // the stream here, before any recording was asked for.
  if (!pump(client, nullptr, [&] { return oldest_newest() >= 6; }, std::chrono::seconds(60))) {
    (void)rig.stop_agent(30000);
    const std::string log = rig.agent().stderr_text();
    if (behind_real_rate()) {
      GTEST_SKIP() << "the 2 FPS preview did not hold its real rate on this machine (" << oldest_newest()
                   << " frames per camera):\n"
                   << load_lines(log) << overrun;
    }
    FAIL() << "the preview ended without a lost frame or an overrun\n" << log;
  }

  // Items until every camera delivered trigger `n`.
  auto frames_past = [&](uint32_t n) {
    if (pump(client, nullptr, [&] { return oldest_newest() >= n; }, std::chrono::seconds(30))) return;
    for (int i = 0; i < 50 && !behind_real_rate(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (behind_real_rate()) {
      overrun = overrun.empty() ? "the carrier lost frames or a lane overran" : overrun;
      return;
    }
    FAIL() << "no frames past trigger " << n << "\n" << rig.agent().stderr_text();
  };
  std::string refused;
  auto await = [&](const std::function<bool(const Frame &)> &finish, const char *what) {
    bool finished = false;
    bool ok = false;
    try {
      ok = pump(
          client,
          [&](const Frame &f) {
            if (finish(f)) finished = true;
            return finished;
          },
          [&] { return finished; }, std::chrono::seconds(30));
    } catch (const std::exception &e) {
      refused = e.what();
    }
    if (ok) return;
    // Give the agent time to stop its streams and log why.
    for (int i = 0; i < 50 && !behind_real_rate(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (behind_real_rate()) {
      overrun = overrun.empty() ? "the carrier lost frames or a lane overran" : overrun;
      return;
    }
    FAIL() << what << ": " << refused << "\n" << rig.agent().stderr_text();
  };

  // Start recording.
  client.beginOrvexk7mRecording(true);
  bool recording = false;
  await([&](const Frame &f) { return client.finishOrvexk7mRecording(f, recording); }, "recording start");
  AFTER_STEP();
  EXPECT_TRUE(recording);
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 1500);

  // Stop recording at once (every recorded frame is coded on pocl, which
  // cannot keep four cameras at 1.5 FPS for long): answered once all four cameras reached the end trigger.
  client.beginOrvexk7mRecording(false);
  await([&](const Frame &f) { return client.finishOrvexk7mRecording(f, recording); }, "recording stop");
  AFTER_STEP();
  EXPECT_FALSE(recording);
  const uint32_t stopped_at = oldest_newest();
  frames_past(stopped_at + 2);
  AFTER_STEP();

  // Back to the 2 FPS preview.
  client.beginOrvexk7mPreviewRestore(true);
  await([&](const Frame &f) { return client.finishOrvexk7mPreviewRestore(f); }, "preview restore");
  AFTER_STEP();
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 2000);
  const uint32_t restored_at = oldest_newest();
  frames_past(restored_at + 2);
  AFTER_STEP();

  const Frame stop = client.command(FrameType::VIDEO_STOP, {}, 30000);
  EXPECT_EQ(stop.type, FrameType::VIDEO_STATUS);
  ASSERT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
  const std::string log = rig.agent().stderr_text();
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;

  // The boundary as the agent logged it when the stream stopped.
  auto b = log_fields(log, "record-boundary-v1 ");
  ASSERT_FALSE(b.empty()) << log;
  EXPECT_EQ(b["phase"], 5u) << log;
  EXPECT_EQ(b["error"], 0u);
  EXPECT_EQ(b["period_cycles"], 16666667u);
  EXPECT_EQ(b["begun_mask"], 15u);
  EXPECT_EQ(b["ended_mask"], 15u);
  const uint32_t first = static_cast<uint32_t>(b["first_trigger"]);
  const uint32_t end = static_cast<uint32_t>(b["end_trigger"]);
  ASSERT_GT(first, 4u);
  ASSERT_GT(end, first);

  for (unsigned cam = 0; cam < 4; cam++) {
    auto lane = log_fields(log, "record-boundary-lane-v1 ", "camera=" + std::to_string(cam) + " ");
    ASSERT_FALSE(lane.empty()) << cam;
    // The simulated carrier numbers each camera's frames by their trigger.
    EXPECT_EQ(lane["first_source"], first) << cam;
    EXPECT_EQ(lane["last_source"], end - 1) << cam;
    EXPECT_EQ(lane["admitted"], end - first) << cam;
    // What the host received: RAW exactly from the first recorded trigger to
    // the one before the end (besides the first frames, which carry it
    // always), nothing missing in between.
    std::vector<uint32_t> raw;
    for (const auto &[source, item] : items[cam]) {
      if (item.raw && source > 3) raw.push_back(source);
    }
    ASSERT_FALSE(raw.empty()) << cam;
    EXPECT_EQ(raw.front(), first) << cam;
    EXPECT_EQ(raw.back(), end - 1) << cam;
    EXPECT_EQ(raw.size(), end - first) << cam;
    // Intervals: 2 FPS before the first recorded trigger, 1.5 FPS from it
    // until the restore switch.
    for (uint32_t s = first - 2; s <= end; s++) {
      if (!items[cam].count(s) || !items[cam].count(s - 1)) continue;
      const uint64_t interval = items[cam][s].trigger_us - items[cam][s - 1].trigger_us;
      if (s < first) {
        EXPECT_EQ(interval, 500000u) << "camera " << cam << " trigger " << s;
      } else {
        EXPECT_TRUE(interval == 666666u || interval == 666667u) << "camera " << cam << " trigger " << s << " "
                                                                 << interval;
      }
    }
    // After the restore the cameras run at 2 FPS again.
    const auto last = items[cam].rbegin();
    const auto before = std::next(last);
    EXPECT_EQ(last->second.trigger_us - before->second.trigger_us, 500000u) << cam;
  }
  EXPECT_EQ(count("orvex-agent: source recording request"), 3u) << log;
}

// Cameras with live rows (v3) and no row/gain control descriptor: the SDK's
// R7I preview starts the 2 FPS source-cadence thumbnail stream all the same
// (their exposure is set in integer rows during it), but the recording
// transaction, which holds the row/gain loop across a cadence switch, is not
// available: a recording request is refused at once with ERROR 19, the
// board's cadence untouched, and the preview goes on.
TEST_F(AgentSourceRecording, LiveRowCamerasPreviewAtTheCadenceButCannotRecord) {
  if (kSanitized) {
    GTEST_SKIP() << "the instrumented agent cannot encode four RAW12 cameras at the board's 2 FPS";
  }
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "four RAW12 cameras coded on pocl at the board's real rate need at least 2 cores; the "
                    "record session without control v4 is covered in agent_camera_source_cadence_test";
  }
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  ASSERT_NO_FATAL_FAILURE(start_r7i("3"));
  Client client = open_items_client();

  const std::array<uint32_t, 4> preview = client.startOrvexk7mPreview();
  EXPECT_EQ(preview[1], 640u);
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 2000);
  if (!pump(client, nullptr, [&] { return oldest_newest() >= 4; }, std::chrono::seconds(60))) {
    (void)rig.stop_agent(30000);
    if (behind_real_rate())
      GTEST_SKIP() << "the 2 FPS preview did not hold its real rate on this machine:\n"
                   << load_lines(rig.agent().stderr_text());
    FAIL() << "no preview from all four cameras\n" << rig.agent().stderr_text();
  }

  const uint32_t sequence = client.beginOrvexk7mRecording(true);
  Frame answer;
  ASSERT_TRUE(pump(
      client,
      [&](const Frame &f) {
        if (f.sequence == sequence) answer = f;
        return f.sequence == sequence;
      },
      [&] { return answer.sequence == sequence; }, std::chrono::seconds(10)))
      << rig.agent().stderr_text();
  ASSERT_EQ(answer.type, FrameType::ERROR);
  ASSERT_GT(answer.payload.size(), 2u);
  EXPECT_EQ(load16(answer.payload.data()), 19u);
  EXPECT_STREQ(reinterpret_cast<const char *>(answer.payload.data() + 2), "source recording transaction unavailable");
  // The preview goes on at 2 FPS.
  const uint32_t at = oldest_newest();
  const bool went_on = pump(client, nullptr, [&] { return oldest_newest() >= at + 2; }, std::chrono::seconds(30));
  if (!went_on && behind_real_rate()) {
    GTEST_SKIP() << "the 2 FPS preview did not hold its real rate on this machine";
  }
  EXPECT_GE(oldest_newest(), at + 2) << rig.agent().stderr_text();
  // (Trigger times are on the board's clock as the agent maps it, which may
  // be off by a few microseconds per interval.)
  for (unsigned cam = 0; cam < 4; cam++) {
    const auto last = items[cam].rbegin();
    EXPECT_NEAR(static_cast<double>(last->second.trigger_us - std::next(last)->second.trigger_us), 500000.0, 1000.0)
        << cam;
  }
  EXPECT_EQ(count("orvex-agent: source recording request"), 0u);
}

}  // namespace
