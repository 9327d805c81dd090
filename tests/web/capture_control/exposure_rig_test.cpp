// The exposure command entry against the whole agent on the simulated rig:
// the idle row/gain configuration read and staged by two browsers, the idle
// integer-row change read back, a live row/gain change and live integer-row
// changes during a R7I capture checked on the frames the simulated cameras
// deliver (one exposure model shared by the simulated board and carrier),
// with an integer-row change the cameras never take timing out at its real
// 10 s; and the status answered at once while an exposure request is in
// progress.
//
// The capture cases run the R7I loop, which holds the cameras to their exact
// 2 FPS cadence: they run at the real rate, alone (label realrate). Where
// this machine cannot hold that rate (the agent reports lost carrier frames
// or an overrun lane) it is skipped, naming the agent's report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <numeric>
#include <thread>

#include "capture_control/exposure_command.hpp"
#include "capture_control/native_controller.hpp"
#include "capture_control/session_audit.hpp"
#include "common/http_error.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/web_refusals.hpp"

namespace {

using nlohmann::json;
using orvex_web::web::HttpError;
using orvexk7m::Controller;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The text and status of what `f` throws ("" when it returns).
std::pair<std::string, int> refusal(const std::function<void()> &f) { return orvex::test::text_and_status(f); }

double mean(const std::vector<uint8_t> &bytes) {
  if (bytes.empty()) return 0;
  return std::accumulate(bytes.begin(), bytes.end(), 0.0) / static_cast<double>(bytes.size());
}

// A browser's change of a configuration document it was given.
json changed(json document, const char *action, const std::function<void(json &cameras)> &edit) {
  edit(document["cameras"]);
  document["action"] = action;
  return orvex_web::web::productK7ExposureRequest(document);
}

// Every camera manual at the reference exposure: 80 rows at unity gain.
void manualAtReference(json &cameras) {
  for (auto &c : cameras) {
    c["automatic_exposure"] = false;
    c["automatic_gain"] = false;
    c["manual_rows"] = 80;
    c["manual_gain_sixteenths"] = 16;
    c["min_rows"] = 3;
    c["max_rows"] = 4096;
    c["min_gain_sixteenths"] = 16;
  }
}

class ExposureRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  void TearDown() override {
    controller.reset();
    if ((HasFailure() || IsSkipped()) && orvex::test::private_run())
      std::cerr << "agent log:\n" << rig.agent().stderr_text() << "\n";
    if (orvex::test::private_run() && rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  // A R7I board whose cameras carry the live-control descriptor `version`
  // (4 row/gain, 3 live rows); `capture` runs the cameras at their real rate
  // for the R7I loop, else slowly (no capture in the case).
  void start(const char *version, bool capture) {
    if (capture) {
      env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
      env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");
      env.set("POCL_CPU_MAX_CU_COUNT", "1");
      rig.with_camera_pipeline("R7I");
    } else {
      rig.with_camera_pipeline("R7I", 1, 250);
    }
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "2", "--live-control", version},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
    controller = std::make_unique<Controller>(orvex::test::kStreamSocket, dir.path() / "recordings", 0, UINT64_MAX, 2,
                                              nullptr, std::string(version) == "4");
  }

  bool gpuUnusable() {
    why_skipped = orvex::test::pocl_unusable();
    EXPECT_NE(why_skipped, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";
    return !why_skipped.empty();
  }

  // The agent's report of a machine behind the real rate, empty when none:
  // the carrier lost frames (its reader starved) or a lane overran.
  std::string overload() {
    const std::string log = rig.agent().stderr_text();
    std::string out;
    for (const char *mark : {"carrier frames lost", "fault=-2003"}) {
      const size_t at = log.find(mark);
      if (at == std::string::npos) continue;
      const size_t begin = log.rfind('\n', at);
      const size_t from = begin == std::string::npos ? 0 : begin + 1;
      const size_t end = log.find('\n', at);
      out += log.substr(from, end == std::string::npos ? std::string::npos : end - from) + "\n";
    }
    return out;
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

  bool await(const std::function<bool(const json &)> &done, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      last = controller->status();
      if (done(last)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Four cameras delivering, or the capture over.
  bool awaitCapturing() {
    return await(
        [](const json &s) {
          if (s["capture"] != "capturing") return s["capture"] == "failed" || s["capture"] == "idle";
          for (const auto &c : s["cameras"])
            if (!c["ready"].get<bool>()) return false;
          return true;
        },
        90);
  }

  // Exposure reads until `done` holds; the last answer.
  // Starts the capture and waits for its four cameras and for the staged
  // exposure to be applied (the answer is kept in `applied`). A machine
  // behind the real rate skips the case; any other end fails it. The case
  // returns when it was skipped or failed here.
  void startUntilApplied() {
    controller->start(500, 0);
    const bool capturing = awaitCapturing() && last["capture"] == "capturing";
    if (!capturing && behind())
      GTEST_SKIP() << "the real rate did not hold on this machine:\n" << overload() << last.dump();
    ASSERT_TRUE(capturing) << last.dump() << rig.agent().stderr_text();
    applied = awaitExposure([](const json &r) { return r.value("applied", false); }, 20);
    if (!applied.value("applied", false) && behind())
      GTEST_SKIP() << "the real rate did not hold on this machine:\n" << overload() << last.dump();
    ASSERT_EQ(applied.value("applied", false), true) << applied.dump();
  }

  json awaitExposure(const std::function<bool(const json &)> &done, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    json r;
    while (Clock::now() < until) {
      try {
        r = controller->exposureCommand(nullptr);
        if (done(r)) return r;
      } catch (const HttpError &e) {
        r = {{"refused", e.what()}};
      }
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

  // An exposure command issued while a capture's bring-up holds the control
  // mutex is answered at once, and so is the status.
  void checkBringUpAnswersAtOnce() {
    const auto t0 = Clock::now();
    const auto [text, status] = refusal([&] { controller->exposureCommand(nullptr); });
    const auto t1 = Clock::now();
    controller->status();
    const auto t2 = Clock::now();
    EXPECT_EQ(status, 409) << text;
    EXPECT_LT(t1 - t0, 100ms);
    EXPECT_LT(t2 - t1, 100ms);
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  std::unique_ptr<Controller> controller;
  std::string why_skipped;
  json last;
  json applied;
};

// `ok`: the step ended as expected; else a machine behind the real rate
// skips the case, naming the agent's report.
#define SKIP_WHEN_BEHIND(ok)                                                                           \
  do {                                                                                                 \
    if (!(ok) && behind())                                                                             \
      GTEST_SKIP() << "the real rate did not hold on this machine:\n" << overload() << last.dump();      \
  } while (false)

// Two browsers read the idle configuration over the one connection; the
// first one's change moves the revision on, so the second one's is refused
// until it reads again. The status stays answered while the first read
// opens the connection.
TEST_F(ExposureRig, IdleRowGainFollowsTheConnectionAndRevision) {
  start("4", false);
  std::atomic<bool> done{false};
  auto first = std::async(std::launch::async, [&] {
    json r = controller->exposureCommand(nullptr);
    done = true;
    return r;
  });
  Clock::duration slowest{};
  while (!done) {
    const auto t0 = Clock::now();
    controller->status();
    slowest = std::max(slowest, Clock::now() - t0);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LT(slowest, 100ms);
  const json a = first.get();
  EXPECT_EQ(a["phase"], "idle");
  EXPECT_EQ(a["ready"], true);
  EXPECT_EQ(a["native_row_gain"], true);
  EXPECT_EQ(a["control_protocol"], 4);
  EXPECT_EQ(a["storage"], "agent_ram");
  const json b = controller->exposureCommand(nullptr);
  EXPECT_EQ(b["staged"]["connection"], a["staged"]["connection"]);
  const uint64_t revision = std::stoull(a["staged"]["staged_revision"].get<std::string>());
  EXPECT_EQ(b["staged"]["staged_revision"], a["staged"]["staged_revision"]);

  // Browser A: all cameras manual at the reference exposure, camera 2 longer.
  const json change = changed(a["staged"], "row_gain_idle", [](json &cameras) {
    manualAtReference(cameras);
    cameras[2]["manual_rows"] = 200;
  });
  const json staged = controller->exposureCommand(&change);
  EXPECT_EQ(staged["staged"]["staged_revision"], std::to_string(revision + 1));
  EXPECT_EQ(staged["staged"]["cameras"], change["cameras"]);
  EXPECT_EQ(staged["staged"]["connection"], a["staged"]["connection"]);

  // Browser B, on what it read before: stale, nothing replayed.
  const json stale = changed(b["staged"], "row_gain_idle", [](json &cameras) { cameras[0]["manual_rows"] = 90; });
  EXPECT_EQ(refusal([&] { controller->exposureCommand(&stale); }),
            std::make_pair(std::string("Stale idle configuration; query again without replay"), 409));
  json other = stale;
  other["connection"] = std::string(32, 'f');
  EXPECT_EQ(refusal([&] { controller->exposureCommand(&other); }),
            std::make_pair(std::string("Idle connection changed; query again without replay"), 409));
  // It reads again and sees A's change.
  const json again = controller->exposureCommand(nullptr);
  EXPECT_EQ(again["staged"]["staged_revision"], std::to_string(revision + 1));
  EXPECT_EQ(again["staged"]["cameras"], change["cameras"]);
  const json fresh = changed(again["staged"], "row_gain_idle", [](json &cameras) { cameras[0]["manual_rows"] = 90; });
  EXPECT_EQ(controller->exposureCommand(&fresh)["staged"]["staged_revision"], std::to_string(revision + 2));
}

// A live row/gain change during a R7I capture: refused while the bring-up
// holds the control, accepted at the snapshot's revision + 1, and seen on
// the frames: the camera's exposure and its thumbnails' brightness.
TEST_F(ExposureRig, LiveRowGainChangeShowsInTheFrames) {
  if (gpuUnusable()) GTEST_SKIP() << "pocl unusable, the RAW12 cameras' GPU lanes cannot run: " << why_skipped;
  start("4", true);
  const json idle = controller->exposureCommand(nullptr);
  const json reference = changed(idle["staged"], "row_gain_idle", manualAtReference);
  controller->exposureCommand(&reference);

  controller->start(500, 0);
  checkBringUpAnswersAtOnce();
  const bool capturing = awaitCapturing() && last["capture"] == "capturing";
  SKIP_WHEN_BEHIND(capturing);
  ASSERT_TRUE(capturing) << last.dump();

  const json live = awaitExposure([](const json &r) { return r.value("phase", "") == "live" && r["ready"] == true; }, 20);
  SKIP_WHEN_BEHIND(live.value("phase", "") == "live");
  ASSERT_EQ(live.value("phase", ""), "live") << live.dump();
  EXPECT_EQ(live["pending"], false);
  EXPECT_EQ(live["running"], true);
  EXPECT_LT(live["snapshot_age_ms"].get<int64_t>(), 3000);
  for (const auto &c : live["accepted"]["cameras"]) EXPECT_EQ(c["manual_rows"], 80) << live.dump();
  const uint64_t revision = std::stoull(live["accepted"]["config_revision"].get<std::string>());
  ASSERT_TRUE(await([](const json &s) { return s["cameras"][1]["actual_exposure_us"] == 5000; }, 10)) << last.dump();
  const double before1 = mean(controller->preview(1, ""));
  const double before0 = mean(controller->preview(0, ""));

  // Camera 1 at twice the rows.
  const json request = changed(live["accepted"], "row_gain", [](json &cameras) { cameras[1]["manual_rows"] = 160; });
  const json posted = controller->exposureCommand(&request);
  EXPECT_EQ(posted["pending"], true) << posted.dump();
  EXPECT_NE(posted["request_id"], "0");
  EXPECT_EQ(refusal([&] { controller->exposureCommand(&request); }),
            std::make_pair(std::string("Control unavailable or already pending"), 409));
  const json accepted = awaitExposure([](const json &r) { return r.value("pending", true) == false; }, 10);
  ASSERT_EQ(accepted.value("pending", true), false) << accepted.dump();
  EXPECT_EQ(accepted["error"], "");
  EXPECT_EQ(accepted["accepted"]["config_revision"], std::to_string(revision + 1));
  EXPECT_EQ(accepted["accepted"]["cameras"], request["cameras"]);
  // The stale request (its revision is the old one) is refused, not replayed.
  EXPECT_EQ(refusal([&] { controller->exposureCommand(&request); }),
            std::make_pair(std::string("Stale settings; refresh without replay"), 409));

  const bool adopted = await([](const json &s) { return s["capture"] != "capturing" || s["cameras"][1]["actual_exposure_us"] == 10000; },
                             10) &&
                       last["capture"] == "capturing";
  SKIP_WHEN_BEHIND(adopted);
  ASSERT_TRUE(adopted) << last.dump();
  // The next thumbnails of camera 1 are brighter; camera 0 is as it was.
  std::this_thread::sleep_for(1200ms);
  const double after1 = mean(controller->preview(1, ""));
  const double after0 = mean(controller->preview(0, ""));
  EXPECT_GT(after1, before1 * 1.4) << before1 << " -> " << after1;
  EXPECT_NEAR(after0, before0, before0 * 0.1 + 1);
  const json observed = awaitExposure([](const json &r) { return r["observed"][1]["rows"] == 160; }, 5);
  EXPECT_EQ(observed["observed"][1]["rows"], 160) << observed.dump();

  controller->stop();
  last = controller->status();
  if (last["cleanup_confirmed"] == true) {
    EXPECT_EQ(last["capture"], "idle") << last.dump();
    // The connection is free again, and the next capture starts from the
    // last accepted configuration.
    const json after = controller->exposureCommand(nullptr);
    EXPECT_EQ(after["phase"], "idle");
    EXPECT_EQ(after["staged"]["cameras"][1]["manual_rows"], 160) << after.dump();
  } else {
    // The agent did not confirm the STOP (its drain after a live exposure
    // change can fail): the capture keeps the idle connection, and idle
    // requests are refused rather than sent to a device in an unknown state.
    std::cerr << "STOP unconfirmed: " << last["diagnostics"].dump() << "\n";
    EXPECT_EQ(last["capture"], "failed") << last.dump();
    EXPECT_EQ(refusal([&] { controller->exposureCommand(nullptr); }),
              std::make_pair(std::string("Capture/cleanup owns the connection lifetime"), 409));
  }
}

// Integer rows during a R7I capture whose cameras carry live rows (v3), not
// the agent's row/gain controller: the capture runs (the agent starts the
// source-cadence preview of such a board), and once the session audit runs
// a request is taken; it is answered pending at once and completes only
// after the thumbnails carry the new rows. The agent answers as soon as the
// board took the change, while the sensor takes it two frames later: at
// 2 FPS at least half a second after the request.
TEST_F(ExposureRig, LiveRowsCompleteOnlyOnceTheFramesCarryThem) {
  if (gpuUnusable()) GTEST_SKIP() << "pocl unusable, the RAW12 cameras' GPU lanes cannot run: " << why_skipped;
  start("3", true);
  // The scene's reference exposure on every camera (the agent's default
  // saturates the thumbnails).
  for (int c = 0; c < 4; ++c) {
    const json set = orvex_web::web::productK7ExposureRequest({{"action", "rows"}, {"index", c}, {"rows", 80}});
    ASSERT_EQ(controller->exposureCommand(&set)["cameras"][c]["rows"], 80);
  }
  startUntilApplied();
  if (IsSkipped() || HasFatalFailure()) return;
  const json ready = applied;
  EXPECT_EQ(ready["pending"], false);
  EXPECT_EQ(ready["unit"], "rows");
  const unsigned base = ready["cameras"][1]["rows"].get<unsigned>();
  const unsigned wanted = base * 2;
  ASSERT_TRUE(await([&](const json &s) { return s["cameras"][1]["actual_exposure_us"] == livek7m::rowsExposureUs(base); },
                    10))
      << last.dump();
  const double before1 = mean(controller->preview(1, ""));
  const double before0 = mean(controller->preview(0, ""));

  const json request = orvex_web::web::productK7ExposureRequest({{"action", "rows"}, {"index", 1}, {"rows", wanted}});
  const auto posted_at = Clock::now();
  const json posted = controller->exposureCommand(&request);
  EXPECT_EQ(posted["pending"], true) << posted.dump();
  EXPECT_EQ(posted["applied"], false);
  EXPECT_EQ(posted["cameras"][1]["rows"], base);
  const uint64_t id = posted["request_id"].get<uint64_t>();
  EXPECT_GT(id, ready["request_id"].get<uint64_t>());
  EXPECT_EQ(refusal([&] { controller->exposureCommand(&request); }),
            std::make_pair(std::string("one exposure request is already pending; do not retry"), 409));

  const json done = awaitExposure([](const json &r) { return r.value("pending", true) == false; }, 15);
  const auto done_at = Clock::now();
  // Answered by the capture (an ended capture answers from the idle path).
  last = controller->status();
  SKIP_WHEN_BEHIND(done.value("applied", false) && last["capture"] == "capturing");
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  ASSERT_EQ(done.value("applied", false), true) << done.dump() << controller->status().dump();
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(done["request_id"], id);
  EXPECT_EQ(done["cameras"][1]["rows"], wanted);
  for (unsigned c : {0u, 2u, 3u}) EXPECT_EQ(done["cameras"][c], ready["cameras"][c]);
  EXPECT_GE(done_at - posted_at, 500ms);
  last = controller->status();
  EXPECT_EQ(last["cameras"][1]["actual_exposure_us"], livek7m::rowsExposureUs(wanted)) << last.dump();
  EXPECT_EQ(last["cameras"][0]["actual_exposure_us"], livek7m::rowsExposureUs(base)) << last.dump();
  // The next thumbnails of camera 1 are brighter; camera 0 is as it was.
  std::this_thread::sleep_for(1200ms);
  const double after1 = mean(controller->preview(1, ""));
  const double after0 = mean(controller->preview(0, ""));
  EXPECT_GT(after1, before1 * 1.4) << before1 << " -> " << after1;
  EXPECT_NEAR(after0, before0, before0 * 0.1 + 1);

  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["cleanup_confirmed"], true) << last.dump();
  EXPECT_EQ(last["capture"], "idle") << last.dump();
  // The agent keeps the rows for the next capture.
  const json idle = controller->exposureCommand(nullptr);
  EXPECT_EQ(idle["cameras"][1]["rows"], wanted) << idle.dump();
}

// A change the board accepts but the camera never takes: the agent answers
// it, yet the frames keep the old rows, so the request stays pending and
// the capture fails 10 s after it was sent (at the real rate: the driver
// runs on the capture loop's steady clock).
TEST_F(ExposureRig, LiveRowsTheFramesNeverCarryTimeOutAfter10Seconds) {
  if (gpuUnusable()) GTEST_SKIP() << "pocl unusable, the RAW12 cameras' GPU lanes cannot run: " << why_skipped;
  start("3", true);
  startUntilApplied();
  if (IsSkipped() || HasFatalFailure()) return;
  const json ready = applied;

  ASSERT_TRUE(rig.board_command("control-unadopted 1 CLE3"));
  const unsigned base = ready["cameras"][2]["rows"].get<unsigned>();
  const json request =
      orvex_web::web::productK7ExposureRequest({{"action", "rows"}, {"index", 2}, {"rows", base + 40}});
  const auto posted_at = Clock::now();
  EXPECT_EQ(controller->exposureCommand(&request)["pending"], true);

  // Pending throughout, then the capture fails with the driver's text.
  const char *kText = "live exposure readback/frame adoption timed out; no retry";
  bool stayed_pending = true;
  json pending;
  while (Clock::now() - posted_at < 9500ms) {
    pending = controller->exposureCommand(nullptr);
    last = controller->status();
    if (pending.value("pending", false) != true) {
      stayed_pending = false;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The frames kept the old rows.
  if (stayed_pending) {
    EXPECT_EQ(last["cameras"][2]["actual_exposure_us"], livek7m::rowsExposureUs(base)) << last.dump();
  }
  SKIP_WHEN_BEHIND(stayed_pending);
  ASSERT_TRUE(stayed_pending) << pending.dump() << controller->status().dump();
  const bool failed = await([](const json &s) { return s["capture"] == "failed"; }, 5);
  const auto failed_at = Clock::now();
  SKIP_WHEN_BEHIND(failed && last["error"] == kText);
  ASSERT_TRUE(failed) << last.dump();
  EXPECT_EQ(last["error"], kText) << last.dump();
  EXPECT_GE(failed_at - posted_at, 10s);
  EXPECT_LT(failed_at - posted_at, 13s);
}

// Integer rows without the agent's row/gain controller, between captures:
// read, one camera changed and read back over a short-lived client, at once
// refused while another exposure command holds the control.
TEST_F(ExposureRig, IdleRowsChangeOneCameraAndReadItBack) {
  start("3", false);
  const json idle = controller->exposureCommand(nullptr);
  ASSERT_EQ(idle["applied"], true) << idle.dump();
  EXPECT_EQ(idle["pending"], false);
  EXPECT_EQ(idle["profile"], "002");
  const json set = orvex_web::web::productK7ExposureRequest({{"action", "rows"}, {"index", 2}, {"rows", 120}});
  const json changed_rows = controller->exposureCommand(&set);
  EXPECT_EQ(changed_rows["cameras"][2]["rows"], 120) << changed_rows.dump();
  for (unsigned c : {0u, 1u, 3u}) EXPECT_EQ(changed_rows["cameras"][c], idle["cameras"][c]);
  EXPECT_EQ(changed_rows["request_id"], 0);
  EXPECT_EQ(controller->exposureCommand(nullptr)["cameras"], changed_rows["cameras"]);

  // The agent's own readback, from a client of its own.
  orvex::roziraz::ClientOptions options;
  options.socket_path = orvex::test::kStreamSocket;
  orvex::roziraz::Client client = orvex::roziraz::Client::open(options);
  const orvex::ExposureConfiguration e = client.cameraExposure();
  EXPECT_EQ(e.exposure_us[2], 7500u);
  EXPECT_EQ(e.gain_x1024[2], 1024u);

  // While another command holds the control mutex: 409 at once, status too.
  std::promise<void> held, release;
  std::thread other([&] {
    std::lock_guard lock(controller->controlMutex());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  checkBringUpAnswersAtOnce();
  release.set_value();
  other.join();
}

}  // namespace
