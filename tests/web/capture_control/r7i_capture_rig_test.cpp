// The R7I capture loop of the native controller against the whole agent on
// the simulated rig, its camera pipeline on the simulated platform (GPU lanes
// on pocl) and a board with row/gain (v4) cameras.
//
// The loop audits the thumbnails' trigger times for the exact 2 FPS preview
// and 1.5 FPS recording cadence, and the board's cadence switches drive the
// simulated carrier's trigger, so these cases cannot slow the trigger as the
// item decoder and recording rig tests do: they run at the cameras' real
// rate, alone (label realrate). Where this machine cannot hold that rate
// (the carrier loses frames, a lane overruns) a case is skipped, naming the
// agent's own report of it; any other end fails it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "capture_control/native_controller.hpp"
#include "capture_control/r7i_capture_loop.hpp"
#include "recording/manifest.hpp"
#include "recording/verify.hpp"
#include "server/http_error.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/web_gpu_lane_agent.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/sd_card.hpp"
#include "support/temp_dir.hpp"
#include "support/web_r7i_capture_checks.hpp"

namespace {

using nlohmann::json;
using orvexk7m::Controller;
using Clock = std::chrono::steady_clock;

// The steady clock plus a skew the test moves forward, so that the loop's
// deadlines pass without waiting them out.
struct SkewedClock {
  std::atomic<double> skew{0};
  double operator()() const {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count() + skew.load();
  }
};

class R7iCaptureRig : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex::test::prepare_gpu_lane_agent(env, dir.path());
    if (IsSkipped() || HasFatalFailure()) return;
    env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");  // thumbnails of trigger-timed frames
  }

  void TearDown() override {
    controller.reset();
    sd_card.release();
    if (HasFailure() && orvex::test::private_run()) std::cerr << "agent log:\n" << rig.agent().stderr_text() << "\n";
    if (orvex::test::private_run() && rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  void start(std::vector<std::string> board = {}) {
    rig.with_camera_pipeline("R7I");
    std::vector<std::string> args = {"--heartbeat-ms", "100", "--product", "2", "--live-control", "4"};
    args.insert(args.end(), board.begin(), board.end());
    ASSERT_TRUE(rig.start(args, {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
    orvexk7m::R7iLoopOptions options;
    options.clock = [this] { return clock(); };
    controller = std::make_unique<Controller>(orvex::test::kStreamSocket, root(), 0, UINT64_MAX, 2, nullptr, true);
    controller->setCaptureLoop(orvexk7m::r7iCaptureLoop(options));
  }

  std::filesystem::path root() const { return dir.path() / "recordings"; }

  // A R7I recording needs its root on an SD card above 240 GB: this test's
  // own mount namespace gets a /sys/dev/block whose entry for the root's
  // device leads to a 512 GB SD card's sysfs directory (made here).
  void presentRootAsLargeSdCard() { ASSERT_EQ(sd_card.present(root(), dir.path()), ""); }


  // The agent's report of a machine behind the real rate, empty when none:
  // the carrier lost frames (its reader starved), or a lane's encoder fell
  // behind the trigger (input overrun) or its delivery did (-2003).
  std::string overload() {
    const std::string log = rig.agent().stderr_text();
    std::string out;
    for (const char *mark : {"carrier frames lost", "fault=-2003", "stage=input", "recording queue overflow"}) {
      const size_t at = log.find(mark);
      if (at == std::string::npos) continue;
      const size_t begin = log.rfind('\n', at);
      const size_t end = log.find('\n', at);
      out += log.substr(begin == std::string::npos ? 0 : begin + 1,
                        end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
      out += "\n";
    }
    return out;
  }

  // Polls the status until `done` holds (true) or `seconds` pass (false).
  bool await(const std::function<bool(const json &)> &done, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      last = controller->status();
      if (done(last)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until a recording may be admitted: four fresh cameras, a ready
  // IMU and the preview cadence.
  bool awaitRecordable(int seconds = 90) {
    return await(orvex::test::recordable_or_failed, seconds);
  }

  bool failed() {
    return await([](const json &s) { return s["capture"] == "failed" || s["capture"] == "idle"; }, 60);
  }

  // Starts the preview and waits until a recording may be admitted. A machine
  // behind the real rate skips the case, naming the agent's report; any other
  // end fails it. The case returns when it was skipped or failed here.
  void startRecordable() {
    controller->start(500, 0);
    const bool ready = awaitRecordable();
    if (!(ready && last["capture"] == "capturing") && behind())
      GTEST_SKIP() << "the real rate did not hold on this machine:\n" << overload() << last.dump();
    ASSERT_TRUE(ready) << last.dump() << "\n" << rig.agent().stderr_text();
  }

  // After a step that did not end as expected: whether the machine fell
  // behind the real rate. The capture and the agent are stopped first, as
  // the carrier reports its lost frames when it stops.
  bool behind() {
    if (overload().empty()) {
      controller->stop();
      last = controller->status();
      (void)rig.stop_agent(30000);
    }
    return !overload().empty();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  SkewedClock clock;
  std::unique_ptr<Controller> controller;
  json last;
  orvex::test::LargeSdCard sd_card;
};

// `ok`: the step ended as expected; else a machine behind the real rate
// skips the case, naming the agent's report.
#define SKIP_WHEN_BEHIND(ok)                                                                 \
  do {                                                                                       \
    if (!(ok) && behind())                                                                   \
      GTEST_SKIP() << "the real rate did not hold on this machine:\n" << overload() << last.dump(); \
  } while (false)

// Preview, one recording from its start boundary to its stop boundary,
// finalisation, the preview restore and a clean STOP: every confirmation
// holds and the dataset passes its post-write verification and the offline
// verifier.
TEST_F(R7iCaptureRig, RecordsBetweenBoundariesAndStopsConfirmed) {
  presentRootAsLargeSdCard();
  start();
  startRecordable();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());  // claimed by the running capture
  EXPECT_FALSE(last["preparation_path"].get<std::string>().empty());

  controller->record(true, true);
  const bool recording = await(
      [](const json &s) {
        return s["capture"] != "capturing" ||
               (s["recording_delivery"] == "recording" && s["recording"].is_object() &&
                s["recording"]["received"].is_array() && s["recording"]["received"][0] >= 2 &&
                s["recording"]["received"][1] >= 2 && s["recording"]["received"][2] >= 2 &&
                s["recording"]["received"][3] >= 2);
      },
      60);
  SKIP_WHEN_BEHIND(recording && last["capture"] == "capturing");
  ASSERT_TRUE(recording) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump() << "\n" << rig.agent().stderr_text();
  EXPECT_EQ(last["source_milli_fps"], 1500);

  controller->record(false, true);
  // Stopping, then finalizing at the recording cadence, then restoring, then
  // back at the preview cadence.
  const bool restored = await(
      [](const json &s) {
        return s["capture"] != "capturing" || (s["recording_delivery"] == "idle" && s["source_milli_fps"] == 2000);
      },
      90);
  SKIP_WHEN_BEHIND(restored && last["capture"] == "capturing");
  ASSERT_TRUE(restored) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump() << "\n" << rig.agent().stderr_text();
  const json recorded = last["recording"];
  EXPECT_EQ(recorded["state"], "completed") << recorded.dump();
  EXPECT_TRUE(recorded["encoded_bytes_checked"].get<bool>());

  controller->stop();
  last = controller->status();
  orvex::test::expect_confirmed_stop(last, "\n" + rig.agent().stderr_text());
  EXPECT_FALSE(controller->busy());

  orvex::test::expect_recorded_dataset(root(), recorded, true);

  // The device was confirmed idle: the next capture is accepted.
  controller->start(500, 0);
  controller->stop();
}

// A board that refuses the cadence switch: the recording request is answered
// with the agent's refusal, which ends the capture and the recording with
// the SDK's text; nothing is retried and no STOP is sent, so the identity
// re-check cannot confirm an idle device and the controller refuses every
// later capture.
TEST_F(R7iCaptureRig, RefusedCadenceSwitchFailsAndLocksOut) {
  presentRootAsLargeSdCard();
  start();
  startRecordable();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(rig.board_command("control-refuse 4 CSF1"));
  controller->record(true, true);
  ASSERT_TRUE(failed()) << last.dump();
  SKIP_WHEN_BEHIND(last["error"] == "recording intent unconfirmed; stop capture, no retry");
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["capture"], "failed");
  EXPECT_EQ(last["error"], "recording intent unconfirmed; stop capture, no retry") << last.dump();
  EXPECT_EQ(last["recording_delivery"], "failed");
  EXPECT_EQ(last["recording"]["error"], "recording intent unconfirmed; stop capture, no retry");
  EXPECT_FALSE(last["stop_ack_confirmed"].get<bool>());
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
  orvex::test::expect_restart_locked_out(*controller, last);
}

// A recording request the source never answers: on the loop's clock the
// boundary's 12 s pass (the clock is moved on, not waited for) and the
// capture fails with the boundary's text; the recording ends with it.
TEST_F(R7iCaptureRig, UnansweredBoundaryTimesOutOnTheLoopsClock) {
  presentRootAsLargeSdCard();
  start();
  startRecordable();
  if (IsSkipped() || HasFatalFailure()) return;
  // The board holds its cadence reply back far longer than the case runs.
  ASSERT_TRUE(rig.board_command("control-delay 60000 CSF1"));
  controller->record(true, true);
  ASSERT_TRUE(await([](const json &s) { return s["recording_delivery"] == "starting" && s["source_milli_fps"] == 0; }, 10))
      << last.dump();
  clock.skew = clock.skew + 13;
  ASSERT_TRUE(failed()) << last.dump();
  SKIP_WHEN_BEHIND(last["error"] == "Recording source boundary timed out; no retry");
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["error"], "Recording source boundary timed out; no retry") << last.dump();
  EXPECT_EQ(last["recording"]["error"], "Recording source boundary timed out; no retry");
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
}

// An IMU sampling at 400 Hz on a board configured for 800 Hz never passes the
// start-up gate: the preview runs, a recording is refused until the IMU is
// stable, and the capture still stops confirmed.
TEST_F(R7iCaptureRig, ImuAt400HzIsNeverReadyForRecording) {
  presentRootAsLargeSdCard();  // so that the IMU, not the card, refuses
  start({"--imu-actual-rate", "400"});
  controller->start(500, 0);
  const bool previewing = await(
      [](const json &s) {
        if (s["capture"] != "capturing") return s["capture"] == "failed";
        for (const auto &c : s["cameras"])
          if (!c["ready"].get<bool>()) return false;
        return true;
      },
      90);
  SKIP_WHEN_BEHIND(previewing && last["capture"] == "capturing");
  ASSERT_TRUE(previewing) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump() << "\n" << rig.agent().stderr_text();
  EXPECT_FALSE(last["imu_ready"].get<bool>());
  EXPECT_GT(last["imu_samples"].get<uint64_t>(), 0u);
  try {
    controller->record(true, true);
    FAIL() << "recording admitted without a stable IMU";
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "Wait for stable IMU before recording");
  }
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["capture"], "idle") << last.dump() << "\n" << rig.agent().stderr_text();
  EXPECT_TRUE(last["cleanup_confirmed"].get<bool>());
  EXPECT_TRUE(last["independent_idle_confirmed"].get<bool>());
}

// A board that falls silent stops the IMU stream and the cameras' trigger
// times: the capture fails on whichever the loop sees first on this machine
// (its own 2 s IMU stall, the ERROR the agent sends when it loses the board,
// or thumbnails off the source cadence), and, having sent no STOP, the loop
// cannot confirm the device idle.
TEST_F(R7iCaptureRig, SilentBoardStallsTheImu) {
  start();
  startRecordable();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(rig.board_command("silence on"));
  ASSERT_TRUE(failed()) << last.dump();
  const auto silent = [](const json &s) {
    return s["error"] == "IMU stream stalled" || s["error"] == "device stream ERROR" ||
           s["error"] == "source cadence is not exact 1.5/2FPS";
  };
  SKIP_WHEN_BEHIND(silent(last));
  controller->stop();
  last = controller->status();
  EXPECT_TRUE(silent(last)) << last.dump();
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
}

// A carrier chunk corrupted after its CRC: the agent reports the camera's
// error on the stream, which fails the capture with the pump's text.
TEST_F(R7iCaptureRig, CorruptedChunkFailsTheCapture) {
  env.set("ORVEX_SIM_CARRIER_CORRUPT", "2,6");
  start();
  controller->start(500, 0);
  ASSERT_TRUE(failed()) << last.dump();
  SKIP_WHEN_BEHIND(false);  // a lane overrun would end it with the same text
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["capture"], "failed");
  EXPECT_EQ(last["error"], "device stream ERROR") << last.dump() << "\n" << rig.agent().stderr_text();
}

}  // namespace
