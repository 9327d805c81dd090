// The exposure command entry against the whole agent on the simulated rig:
// the idle row/gain configuration read and staged by two browsers, a live
// row/gain change and a live integer-row change during a R7I capture, each
// checked on the frames the simulated cameras deliver (one exposure model
// shared by the simulated board and carrier), and the status answered at
// once while an exposure request is in progress.
//
// The capture cases run the R7I loop, which holds the cameras to their exact
// 2 FPS cadence: they run at the real rate, alone (label realrate). Where
// this machine cannot hold that rate (the agent reports lost carrier frames
// or an overrun lane) a case is skipped, naming the agent's report.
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
#include "common/http_error.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using orvex_web::web::HttpError;
using orvexk7m::Controller;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::pair<std::string, int> refusal(const std::function<void()> &f) {
  try {
    f();
  } catch (const HttpError &e) {
    return {e.what(), e.status()};
  } catch (const std::exception &e) {
    return {e.what(), 0};
  }
  return {"", 0};
}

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
    for (auto &c : cameras) {
      c["automatic_exposure"] = false;
      c["automatic_gain"] = false;
      c["manual_rows"] = 80;
      c["manual_gain_sixteenths"] = 16;
      c["min_rows"] = 3;
      c["max_rows"] = 4096;
      c["min_gain_sixteenths"] = 16;
    }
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
  const json reference = changed(idle["staged"], "row_gain_idle", [](json &cameras) {
    for (auto &c : cameras) {
      c["automatic_exposure"] = false;
      c["automatic_gain"] = false;
      c["manual_rows"] = 80;
      c["manual_gain_sixteenths"] = 16;
      c["min_rows"] = 3;
      c["max_rows"] = 4096;
      c["min_gain_sixteenths"] = 16;
    }
  });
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
  EXPECT_EQ(last["capture"], "idle") << last.dump();
  // The connection is free again, and the next capture starts from the
  // last accepted configuration.
  const json after = controller->exposureCommand(nullptr);
  EXPECT_EQ(after["phase"], "idle");
  EXPECT_EQ(after["staged"]["cameras"][1]["manual_rows"], 160) << after.dump();
}

// A live integer-row change during a R7I capture without the agent's
// row/gain controller: answered pending at once, applied only once the
// frames carry the new rows.
TEST_F(ExposureRig, LiveRowsCompleteOnceTheFramesAdoptThem) {
  if (gpuUnusable()) GTEST_SKIP() << "pocl unusable, the RAW12 cameras' GPU lanes cannot run: " << why_skipped;
  start("3", true);
  const json idle = controller->exposureCommand(nullptr);
  ASSERT_EQ(idle["applied"], true) << idle.dump();
  const json set = orvex_web::web::productK7ExposureRequest({{"action", "rows"}, {"index", 2}, {"rows", 120}});
  const json idle_set = controller->exposureCommand(&set);
  EXPECT_EQ(idle_set["cameras"][2]["rows"], 120) << idle_set.dump();
  EXPECT_EQ(idle_set["request_id"], 0);

  controller->start(500, 0);
  checkBringUpAnswersAtOnce();
  const bool capturing = awaitCapturing() && last["capture"] == "capturing";
  SKIP_WHEN_BEHIND(capturing);
  ASSERT_TRUE(capturing) << last.dump();
  const json ready = awaitExposure([](const json &r) { return r.value("applied", false); }, 20);
  SKIP_WHEN_BEHIND(ready.value("applied", false));
  ASSERT_EQ(ready.value("applied", false), true) << ready.dump();
  const uint16_t old_rows = ready["cameras"][1]["rows"].get<uint16_t>();
  const uint16_t new_rows = old_rows * 2 > 4096 ? old_rows / 2 : old_rows * 2;

  const json change = orvex_web::web::productK7ExposureRequest({{"action", "rows"}, {"index", 1}, {"rows", new_rows}});
  const json posted = controller->exposureCommand(&change);
  EXPECT_EQ(posted["pending"], true) << posted.dump();
  EXPECT_EQ(posted["applied"], false);
  EXPECT_EQ(posted["cameras"][1]["rows"], old_rows);
  EXPECT_EQ(refusal([&] { controller->exposureCommand(&change); }),
            std::make_pair(std::string("one exposure request is already pending; do not retry"), 409));

  const json applied = awaitExposure([](const json &r) { return r.value("applied", false) || !r.value("error", "").empty(); }, 15);
  last = controller->status();
  SKIP_WHEN_BEHIND(applied.value("applied", false));
  ASSERT_EQ(applied.value("applied", false), true) << applied.dump() << last.dump();
  EXPECT_EQ(applied["cameras"][1]["rows"], new_rows);
  EXPECT_EQ(applied["request_id"], posted["request_id"]);
  // Applied means adopted: the camera's frames already carry the rows.
  last = controller->status();
  EXPECT_EQ(last["cameras"][1]["actual_exposure_us"], (new_rows * 125 + 1) / 2) << last.dump();

  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["capture"], "idle") << last.dump();
}

}  // namespace
