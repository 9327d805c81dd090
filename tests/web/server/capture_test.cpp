// The capture side of the device facade in-process, with stand-in capture
// workers: the status reader's rules (sticky "stopping", stale recording
// keys, CONFIG replies, the exit verdict, the run's close), record commands
// and their lines, a start whose reader thread cannot be started, and the
// native documents' reshaping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "server/capture/product_k7.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "support/temp_dir.hpp"
#include "web/server/stand_in_worker.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex_web::web::Controller;
using orvex_web::web::HttpError;
using orvex_web::web::Process;
using orvex::test::facade::eventually;
using orvex::test::facade::httpError;
using orvex::test::facade::slurp;

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

class CaptureFacade : public orvex::test::facade::StandInWorkerTest {
 protected:
  void SetUp() override {
    StandInWorkerTest::SetUp();
    // The stand-in capture worker: notes how it was started, reports a
    // synchronised capture, then copies its standard input (the facade's
    // command lines, and the status lines the test writes there) both to a
    // log and back out as its own output.
    std::ofstream(worker) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$*\" > \"$0.args\"\n"
                             "env > \"$0.env\"\n"
                             "echo '{\"state\":\"capturing\",\"startup_ready\":true}'\n"
                             "exec tee -a \"$0.stdin\"\n";
    fs::permissions(worker, fs::perms::owner_all);
    controller = make(0);
  }

  // Writes a line to the worker's input, which the stand-in echoes as its
  // own output.
  // `mayFail`: the worker may be ended while the line is being written.
  void say(const std::string &line, bool mayFail = false) {
    std::shared_ptr<Process> process;
    {
      std::lock_guard<std::recursive_mutex> guard(controller->mutex);
      process = controller->captureWorker;
    }
    ASSERT_TRUE(process);
    try {
      orvex_web::web::writeAll(process->stdinFd, line + "\n");
    } catch (const std::exception &) {
      if (!mayFail) throw;
    }
  }
  // The record command lines the worker was given (what the test said
  // itself is left out).
  std::string commands() {
    std::istringstream in(slurp(worker.string() + ".stdin"));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("START ", 0) == 0 || line.rfind("STOP ", 0) == 0) out += line + "\n";
    }
    return out;
  }
  // Says `line` with a sequence marker and waits until it has been merged.
  void merged(json line, int seq) {
    line["seq"] = seq;
    say(line.dump());
    ASSERT_TRUE(eventually([&] { return document().value("seq", -1) == seq; })) << document().dump();
  }
  void startCapturing(const json &request = json::object()) {
    const json status = controller->start(request);
    ASSERT_EQ(status.at("state"), "starting");
    ASSERT_TRUE(eventually([&] { return document().value("state", "") == "capturing"; })) << document().dump();
  }
};

TEST_F(CaptureFacade, StatusLinesMergeUnderTheReadersRules) {
  startCapturing();
  EXPECT_EQ(slurp(worker.string() + ".args"),
            (dir.path() / "stream.sock").string() + " - 0 0 1 10\n");
  const std::string env = slurp(worker.string() + ".env");
  EXPECT_NE(env.find("\nORVEX_WEB_RECORD_ROOT=" + (dir.path() / "recordings").string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nORVEX_WEB_PREVIEW_FD=198\n"), std::string::npos);

  // Malformed lines and lines that are no objects are dropped; members merge
  // at the top level.
  say("not json");
  say("[1,2]");
  merged({{"frame_sets", 5}, {"recording_counts", {{"frame_sets", 1}}}}, 1);
  EXPECT_EQ(document().at("frame_sets"), 5);
  EXPECT_EQ(document().at("state"), "capturing");

  // A pending START (id 3): a line written before the worker handled it
  // keeps the optimistic recording keys; the first line at id 3 counts.
  {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    controller->recordCommandId = 3;
    controller->pendingRecordCommand = "START";
    controller->workerStatus["recording_state"] = "starting";
    controller->workerStatus["dataset"] = "capture-new";
  }
  merged({{"record_command_id", 2}, {"recording_state", "idle"}, {"dataset", nullptr}, {"frame_sets", 6}}, 2);
  EXPECT_EQ(document().at("recording_state"), "starting");
  EXPECT_EQ(document().at("dataset"), "capture-new");
  EXPECT_EQ(document().at("frame_sets"), 6) << "other members still merge";
  EXPECT_EQ(controller->status().at("record_command_pending"), true);
  merged({{"record_command_id", 3}, {"recording_state", "recording"}}, 3);
  EXPECT_EQ(document().at("recording_state"), "recording");
  EXPECT_EQ(controller->status().at("record_command_pending"), false);

  // CONFIG replies: only the pending id, as an integer, completes it.
  auto request = std::make_shared<Controller::Pending>();
  {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    request->id = 7;
    controller->pending = request;
    controller->busy = true;
  }
  say(R"({"kind":"camera-settings","id":"7","reply":{"stale":true}})");
  say(R"({"kind":"camera-settings","id":8,"reply":{"stale":true}})");
  say(R"({"kind":"camera-settings","id":7,"reply":{"settings":{},"applied":true}})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    return request->done;
  }));
  EXPECT_EQ(request->reply, json({{"settings", json::object()}, {"applied", true}}));
  EXPECT_FALSE(controller->status().at("configuring"));

  // After a stop, a line the worker wrote before it saw the signal cannot
  // undo it.
  {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    controller->workerStatus["state"] = "stopping";
  }
  merged({{"state", "capturing"}}, 4);
  EXPECT_EQ(document().at("state"), "stopping");

  // The worker's last word "idle" and a clean exit: the document keeps it,
  // but a recording whose save was never confirmed is an error.
  merged({{"state", "idle"}}, 5);
  {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    ::close(controller->captureWorker->stdinFd);
    controller->captureWorker->stdinFd = -1;
  }
  ASSERT_TRUE(eventually([&] { return workerGone(); }));
  const json end = controller->status();
  EXPECT_EQ(end.at("state"), "idle");
  EXPECT_EQ(end.at("error"), "");
  EXPECT_EQ(end.at("recording"), false);
  EXPECT_EQ(end.at("recording_state"), "error");
  EXPECT_EQ(end.at("recording_error"), "Recorder exit before save confirmation; inspect dataset.");
  EXPECT_EQ(end.at("worker_running"), false);
  EXPECT_TRUE(end.at("status_age_s").is_number());
}

TEST_F(CaptureFacade, AnUncleanEndIsAnErrorAndReleasesAWaitingConfigRequest) {
  startCapturing();
  merged({{"state", "idle"}}, 1);
  auto request = std::make_shared<Controller::Pending>();
  {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    request->id = 1;
    controller->pending = request;
    controller->busy = true;
  }
  const pid_t pid = workerPid();
  // Killed after its "idle": the exit status decides.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return workerGone(); }));
  EXPECT_FALSE(alive(pid)) << "reaped";
  const json end = controller->status();
  EXPECT_EQ(end.at("state"), "error");
  EXPECT_EQ(end.at("error"), "Recorder exited unexpectedly; capture stop not confirmed");
  EXPECT_EQ(end.at("configuring"), false);
  EXPECT_TRUE(request->done);
  EXPECT_EQ(request->reply, json({{"error", "Capture worker exited; control result is unknown. Refresh before retrying."}}));

  // A line too long, or a member of the wrong type, ends the reading and the
  // worker (SIGTERM); a line of exactly the limit is fine.
  for (const std::string &bad : {std::string(R"({"state":5})"), "{\"pad\":\"" + std::string(65537 - 10, 'x') + "\"}"}) {
    startCapturing();
    const std::string exact = "{\"pad\":\"" + std::string(65536 - 10, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 65536u);
    say(exact);
    merged({{"after", true}}, 2);
    EXPECT_EQ(document().at("pad").get<std::string>().size(), 65526u);
    say(bad, true);
    ASSERT_TRUE(eventually([&] { return workerGone(); })) << bad.size();
    EXPECT_EQ(document().at("state"), "error");
    EXPECT_EQ(document().at("error"), "Recorder exited unexpectedly; capture stop not confirmed");
  }
}

TEST_F(CaptureFacade, StartRulesOfTheCaptureWorker) {
  int status = 0;
  EXPECT_EQ(httpError([&] { controller->start({{"record", true}}); }, &status),
            "Capture and recording are separate; use record/start");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(httpError([&] { controller->start({{"fps", 5}}); }), "Unknown capture option");
  EXPECT_EQ(httpError([&] { controller->start({{"camera_fps", 31}}); }), "camera_fps: out of range");
  EXPECT_EQ(httpError([&] { controller->start(json::array()); }), "Expected capture object");
  EXPECT_TRUE(workerGone());
  // Stop with nothing running changes nothing.
  EXPECT_EQ(controller->stop().at("state"), "idle");

  startCapturing({{"imu_count", 2}, {"lidar", 3}});
  EXPECT_EQ(slurp(worker.string() + ".args"), (dir.path() / "stream.sock").string() + " - 3 0 2 10\n");
  const pid_t pid = workerPid();
  EXPECT_EQ(controller->start({{"imu_count", 2}, {"lidar", 3}, {"camera_fps", 10}, {"record", false}}).at("state"),
            "capturing")
      << "an identical start is harmless";
  EXPECT_EQ(workerPid(), pid);
  EXPECT_EQ(httpError([&] { controller->start({{"imu_count", 1}}); }, &status),
            "Capture already active; stop before changing options");
  EXPECT_EQ(status, 409);

  // Stop: "stopping" at once, SIGTERM; the stand-in dies of it (no final
  // "idle"), which the reader reports as an error.
  EXPECT_EQ(controller->stop().at("state"), "stopping");
  ASSERT_TRUE(eventually([&] { return workerGone(); }));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(controller->status().at("state"), "error");
}

TEST_F(CaptureFacade, RecordCommandsAndTheirLines) {
  EXPECT_EQ(httpError([&] { controller->recording(true, false); }), "Start capture and wait for synchronization");
  startCapturing();
  const fs::path log = worker.string() + ".stdin";
  const auto sent = [&](const char *word) { return commands().find(word) != std::string::npos; };

  json status = controller->recording(true, false);
  const std::string dataset = status.at("dataset").get<std::string>();
  EXPECT_TRUE(std::regex_match(dataset, std::regex("capture-[0-9]{8}-[0-9]{6}-[0-9a-f]{12}"))) << dataset;
  EXPECT_EQ(status.at("recording_state"), "starting");
  EXPECT_EQ(status.at("record_command_pending"), true);
  EXPECT_EQ(status.at("bytes"), 0);
  // The same command again sends nothing; the other one is refused.
  EXPECT_EQ(controller->recording(true, false).at("record_command_pending"), true);
  int code = 0;
  EXPECT_EQ(httpError([&] { controller->recording(false, false); }, &code), "Recording command pending");
  EXPECT_EQ(code, 409);
  ASSERT_TRUE(eventually([&] { return sent("START"); }));
  EXPECT_EQ(commands(), "START 1 " + dataset + "\n");

  merged({{"record_command_id", 1}, {"recording_state", "recording"}, {"recording", true}}, 1);
  EXPECT_EQ(controller->recording(true, false).at("recording_state"), "recording") << "already recording";
  status = controller->recording(false, false);
  EXPECT_EQ(status.at("recording_state"), "saving");
  ASSERT_TRUE(eventually([&] { return sent("STOP"); }));
  EXPECT_EQ(commands(), "START 1 " + dataset + "\nSTOP 2\n");
  merged({{"record_command_id", 2}, {"recording_state", "idle"}, {"recording", false}}, 2);
  // A stop while idle sends nothing.
  EXPECT_EQ(controller->recording(false, false).at("record_command_pending"), false);

  // Not yet synchronised: no recording.
  merged({{"startup_ready", false}}, 3);
  EXPECT_EQ(httpError([&] { controller->recording(true, false); }), "Wait for capture readiness / previous save");
  EXPECT_EQ(commands(), "START 1 " + dataset + "\nSTOP 2\n");
  controller->stop();
  ASSERT_TRUE(eventually([&] { return workerGone(); }));
  EXPECT_EQ(httpError([&] { controller->recording(false, false); }), "Start capture and wait for synchronization");

  // 30 FPS captures cannot record; a new worker starts its ids at 1.
  fs::remove(log);
  startCapturing({{"camera_fps", 30}});
  EXPECT_EQ(httpError([&] { controller->recording(true, false); }),
            "Web recording supports camera rates of 1-10 FPS; stop capture and restart at 10 FPS or lower");
  controller->stop();
  ASSERT_TRUE(eventually([&] { return workerGone(); }));
  startCapturing();
  const std::string second = controller->recording(true, false).at("dataset").get<std::string>();
  ASSERT_TRUE(eventually([&] { return sent("START"); }));
  EXPECT_EQ(commands(), "START 1 " + second + "\n");
}

TEST_F(CaptureFacade, RecordingNeedsTheReserveAndAMargin) {
  controller = make(1ull << 60);
  startCapturing();
  EXPECT_EQ(httpError([&] { controller->recording(true, false); }), "Insufficient recording space");
  EXPECT_EQ(controller->status().at("record_command_pending"), false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(commands(), "");
}

TEST_F(CaptureFacade, AReaderThatCannotStartLeavesNoWorkerBehind) {
  int started = 0;
  pid_t pid = -1;
  controller->startReader = [&](std::function<void()> body) {
    // Called by the start, which holds the facade's lock.
    pid = controller->captureWorker->pid();
    if (++started == 2) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  };
  EXPECT_THROW(controller->start(json::object()), std::system_error);
  EXPECT_TRUE(workerGone()) << "killed, reaped and cleared";
  json status = controller->status();
  EXPECT_EQ(status.at("state"), "error");
  EXPECT_EQ(status.at("error"), "Cannot start native recorder");
  EXPECT_EQ(status.at("worker_running"), false);
  EXPECT_EQ(controller->previewStore().summary().at("active"), false);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(alive(pid)) << "the worker is gone, not a zombie";

  // The next start is not refused.
  controller->startReader = [](std::function<void()> body) { return std::thread(std::move(body)); };
  startCapturing();
  EXPECT_EQ(controller->status().at("worker_running"), true);
}

TEST(ProductK7Documents, StatusPreviewAndCameraShapes) {
  json camera = {{"id", 0},        {"last_frame", 12}, {"fps", 2.0},       {"error", ""},
                 {"age_ms", 250},  {"ready", true},    {"actual_exposure_us", 5000},
                 {"actual_gain_x1024", 2048}};
  json native = {{"capture", "capturing"}, {"capture_id", "c1"}, {"product", "R7I"}, {"error", ""},
                 {"fps", 2.0},             {"period_ms", nullptr}, {"imu_ready", true}, {"imu_samples", 40},
                 {"lidar_model", 0},       {"timing", "t"},        {"recording", nullptr},
                 {"cameras", {camera, camera, camera, camera}}};
  json s = orvex_web::web::productK7Status(native);
  EXPECT_EQ(s.size(), 15u);
  EXPECT_EQ(s.at("state"), "capturing");
  EXPECT_EQ(s.at("startup_ready"), true);
  EXPECT_EQ(s.at("recording_state"), "idle");
  EXPECT_TRUE(s.at("dataset").is_null());
  EXPECT_EQ(s.at("imu0"), 40);
  EXPECT_EQ(s.at("options"), json({{"camera_fps", 2.0}, {"period_ms", nullptr}, {"lidar", 0}, {"imu_count", 1}}));
  EXPECT_EQ(s.at("profileR7i"), native);

  // Readiness: a camera not ready, or a R7I without its IMU; a T3X9 needs
  // no IMU.
  json notReady = native;
  notReady["cameras"][2]["ready"] = false;
  EXPECT_EQ(orvex_web::web::productK7Status(notReady).at("startup_ready"), false);
  json noImu = native;
  noImu["imu_ready"] = false;
  EXPECT_EQ(orvex_web::web::productK7Status(noImu).at("startup_ready"), false);
  noImu["product"] = "T3X9";
  EXPECT_EQ(orvex_web::web::productK7Status(noImu).at("startup_ready"), true);
  json failed = native;
  failed["capture"] = "failed";
  EXPECT_EQ(orvex_web::web::productK7Status(failed).at("state"), "error");

  // Recording snapshots.
  const struct {
    const char *state;
    const char *web;
    bool recording;
  } snapshots[] = {{"recording", "recording", true},     {"finalizing", "saving", false},
                   {"failed", "error", false},           {"completed", "idle", false},
                   {"completed_with_drops", "idle", false}};
  for (const auto &c : snapshots) {
    json held = native;
    held["recording"] = {{"state", c.state}, {"id", "capture-x"}, {"bytes", 10}, {"warning", "w"}};
    s = orvex_web::web::productK7Status(held);
    EXPECT_EQ(s.at("recording_state"), c.web) << c.state;
    EXPECT_EQ(s.at("recording"), c.recording) << c.state;
    EXPECT_EQ(s.at("dataset"), "capture-x");
    EXPECT_EQ(s.at("bytes"), 10);
    EXPECT_EQ(s.at("recording_warning"), "w");
  }
  json total = native;
  total["recording"] = {{"state", "recording"}, {"id", "capture-x"}, {"bytes", 10}, {"total_bytes", 99}};
  EXPECT_EQ(orvex_web::web::productK7Status(total).at("bytes"), 99);
  json missing = native;
  missing.erase("error");
  EXPECT_THROW(orvex_web::web::productK7Status(missing), json::out_of_range);

  // The preview summary.
  json withNulls = native;
  withNulls["cameras"][1]["age_ms"] = nullptr;
  withNulls["cameras"][1]["actual_gain_x1024"] = nullptr;
  json p = orvex_web::web::productK7Preview(withNulls);
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p.at("run"), "c1");
  EXPECT_EQ(p.at("active"), true);
  EXPECT_EQ(p.at("auxiliary_preview"), true);
  ASSERT_EQ(p.at("cameras").size(), 4u);
  const json &c0 = p.at("cameras").at(0);
  EXPECT_EQ(c0.size(), 13u);
  EXPECT_DOUBLE_EQ(c0.at("age_s").get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(c0.at("analog_gain").get<double>(), 2.0);
  EXPECT_EQ(c0.at("width"), 5120);
  EXPECT_TRUE(p.at("cameras").at(1).at("age_s").is_null());
  EXPECT_TRUE(p.at("cameras").at(1).at("analog_gain").is_null());
  withNulls["product"] = "T3X9";
  withNulls["preview_run"] = "run-9";
  p = orvex_web::web::productK7Preview(withNulls);
  EXPECT_EQ(p.at("auxiliary_preview"), false);
  EXPECT_EQ(p.at("run"), "run-9");

  // Camera settings: the integer-row and the native row/gain forms.
  const json rows = {{"supported", true}, {"unit", "rows"}, {"applied", true}, {"pending", false},
                     {"limits", {{"min", 3}}}, {"request_id", 4}, {"error", ""},
                     {"cameras", json::parse(R"([{"id":0,"rows":80}])")}};
  json r = orvex_web::web::productK7Camera(rows);
  EXPECT_EQ(r.at("settings").size(), 11u);
  EXPECT_EQ(r.at("settings").at("cameras"), json::parse(R"([{"gain_x1024":1024,"index":0,"rows":80}])"));
  EXPECT_EQ(r.at("applied"), true);
  json micro = rows;
  micro["unit"] = "us";
  EXPECT_EQ(httpError([&] { orvex_web::web::productK7Camera(micro); }), "R7I integer-row capability unavailable");
  json v4 = {{"native_row_gain", true}, {"control_protocol", 4}, {"supported", true}, {"ready", true}};
  r = orvex_web::web::productK7Camera(v4);
  EXPECT_EQ(r.at("accepted"), true);
  EXPECT_EQ(r.at("applied"), false);
  EXPECT_EQ(r.at("settings").at("product"), "R7I");
  EXPECT_EQ(r.at("settings").at("persisted"), false);
  v4["pending"] = true;
  EXPECT_EQ(orvex_web::web::productK7Camera(v4).at("accepted"), false);
  v4["control_protocol"] = 3;
  EXPECT_EQ(httpError([&] { orvex_web::web::productK7Camera(v4); }), "Native row/gain capability unavailable");
}

}  // namespace
