// A V6N2 capture from the browser's side: the real web server, its capture
// worker and the whole agent on the simulated rig, driven over HTTP only.
// The capture starts, its previews change, a recording is made and saved,
// the capture stops cleanly and the dataset is listed and downloaded; a
// worker killed with SIGKILL shows its error in the status, and the next
// start captures again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "web/server/web_server_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using orvex::test::web::Reply;

// Checks the capture API through its HTTP replies, with the agent's simulated rig running behind
// the server. SetUp brings up the agent, then the server, logs in, and waits until the status
// reports the product ready; the cookie from that login goes with the requests the helpers make. A
// POST answers before its work is done, so the tests check the immediate reply and then poll
// /api/status through waitStatus until a predicate holds. The latest polled status is kept, so
// that a failed wait can print it together with the server's stderr.
class WebCaptureHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // The environment and the product file must be in place before the agent and the server are
    // launched, because a process gets its environment when it starts.
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "agent-recordings").string());
    rig.with_camera_pipeline("V6N2");
    ASSERT_TRUE(rig.start_product(dir.path(), "1", {"--imu-rate", "800"})) << rig.error();
    ASSERT_TRUE(orvex::test::web::set_device_serial("rig-0001abcd"));
    // The server reads the agent's product-state file (the environment
    // above names it) and runs its own capture worker from its directory.
    ASSERT_TRUE(server.start({"--socket", orvex::test::kStreamSocket, "--reserve-mib", "64"}))
        << server.process().stderr_text();
    cookie = server.login();
    ASSERT_FALSE(cookie.empty());
    // value() with a default makes a status without product_ready count as not ready yet, so early
    // replies keep the poll going instead of throwing.
    ASSERT_FALSE(waitStatus([](const json &s) { return s.value("product_ready", false); }, 30000).is_null())
        << rig.agent().stderr_text();
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp was skipped or failed, so each step first checks
    // that there is something to stop.
    if (!orvex::test::private_run()) return;
    // The server goes down before the agent, so its shutdown is not mixed with the loss of the
    // agent. Requiring exit status 0 makes a clean shutdown part of both tests.
    if (server.process().running()) {
      EXPECT_EQ(server.process().stop(SIGTERM, 60000), 0);
    }
    if (rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  // A status other than 200 is recorded as a failure without ending the test, and gives null JSON.
  // Calling at() on null throws, so callers that may see a failed request test for null first, as
  // waitStatus does.
  json get(const std::string &path) {
    const Reply r = server.get(path, cookie);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json(nullptr);
  }
  Reply post(const std::string &path, const std::string &body = "{}") { return server.post(path, body, cookie); }

  // Polls the status until `what` holds (the last status), or null.
  json waitStatus(const std::function<bool(const json &)> &what, int timeout_ms) {
    // The deadline is checked between polls, so one slow request can overrun it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      const json s = get("/api/status");
      // Stored before the predicate is tried, so diagnosis() shows the status that did not match.
      last = s;
      if (!s.is_null() && what(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  // Needs a real frame set as well as the state, so a worker that merely claims to capture does
  // not pass. Counters missing from early replies default to "not yet".
  json capturing() {
    return waitStatus([](const json &s) {
      return s.at("state") == "capturing" && s.value("startup_ready", false) && s.value("frame_sets", 0) > 0;
    }, 90000);
  }

  // The cast lets a const method reach the server's process; the fixture object itself is not
  // const, so this is well defined.
  std::string diagnosis() const { return last.dump() + "\n" + const_cast<WebCaptureHttp *>(this)->server.process().stderr_text(); }

  // Members are destroyed in reverse order: the server and the rig go before the environment and
  // the directory they were started with.
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex::test::web::WebServerProcess server;
  std::string cookie;
  json last;
};

// The phases build on one another: the dataset name given by the record start is looked up again
// in the listing, the file list and the download. Steps that later ones depend on therefore use
// ASSERT.
TEST_F(WebCaptureHttp, CapturePreviewRecordStopAndDownload) {
  json s = get("/api/status");
  EXPECT_EQ(s.at("product"), "V6N2");
  EXPECT_EQ(s.at("state"), "idle");
  EXPECT_EQ(s.at("worker_running"), false);
  EXPECT_TRUE(s.at("status_age_s").is_null());
  EXPECT_EQ(post("/api/record/start").status, 409) << "no capture to record";

  Reply r = post("/api/start");
  ASSERT_EQ(r.status, 202) << r.body;
  s = json::parse(r.body);
  EXPECT_EQ(s.at("state"), "starting");
  EXPECT_EQ(s.at("worker_running"), true);
  // The whole object is compared, so an extra option would fail too. The types count as well:
  // lidar is the number 0 and record the boolean false, which nlohmann::json does not hold equal.
  EXPECT_EQ(s.at("options"), json({{"camera_fps", 10}, {"imu_count", 1}, {"lidar", 0}, {"record", false}}));
  // The same start again is harmless; other options are refused.
  EXPECT_EQ(post("/api/start", R"({"camera_fps":10})").status, 202);
  r = post("/api/start", R"({"camera_fps":5})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body).at("error"), "Capture already active; stop before changing options");

  // Status while capturing: the worker's counters, fresh.
  s = capturing();
  ASSERT_FALSE(s.is_null()) << diagnosis();
  EXPECT_EQ(s.at("worker_running"), true);
  EXPECT_GT(s.value("imu0", 0), 0);
  ASSERT_TRUE(s.at("status_age_s").is_number());
  EXPECT_LT(s.at("status_age_s").get<double>(), 2.0);

  // The previews change: newer frames replace the camera images.
  json preview = get("/api/preview");
  EXPECT_EQ(preview.at("active"), true);
  EXPECT_EQ(preview.at("connected"), true);
  // Gives -1 while the camera has no image yet, which the wait below tells apart from a real frame
  // id.
  const auto frameOf = [](const json &p, int camera) {
    const json &c = p.at("cameras").at(camera);
    return c.is_null() ? int64_t{-1} : c.at("frame_id").get<int64_t>();
  };
  // One deadline covers both waits: if the first image takes 12 s, 8 s remain for a different one.
  const auto previewDeadline = Clock::now() + std::chrono::seconds(20);
  while (frameOf(preview, 0) < 0 && Clock::now() < previewDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    preview = get("/api/preview");
  }
  const int64_t firstFrame = frameOf(preview, 0);
  ASSERT_GE(firstFrame, 0) << preview.dump();
  Reply jpeg = server.get("/api/preview/camera/0.jpg", cookie);
  ASSERT_EQ(jpeg.status, 200) << jpeg.body;
  EXPECT_EQ(jpeg.header("content-type"), "image/jpeg");
  ASSERT_GE(jpeg.body.size(), 4u);
  // FF D8 is the start-of-image marker that opens a JPEG file.
  EXPECT_EQ(jpeg.body.substr(0, 2), "\xFF\xD8");
  while (frameOf(preview, 0) == firstFrame && Clock::now() < previewDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    preview = get("/api/preview");
  }
  EXPECT_NE(frameOf(preview, 0), firstFrame) << preview.dump();
  const json imu = get("/api/preview/imu?after=0&run=" + preview.at("run").get<std::string>());
  EXPECT_FALSE(imu.at("samples").empty()) << imu.dump();
  EXPECT_EQ(server.get("/api/preview/camera/0.bmp", cookie).status, 404) << "no RAW12 camera on a V6N2";

  // Record: START goes out once, the optimistic state shows at once.
  r = post("/api/record/start");
  ASSERT_EQ(r.status, 202) << r.body;
  s = json::parse(r.body);
  const std::string dataset = s.at("dataset").get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(dataset.rfind("capture-", 0), 0u) << dataset;
  EXPECT_EQ(post("/api/record/start").status, 202);
  s = waitStatus([](const json &st) { return st.at("recording_state") == "recording"; }, 30000);
  ASSERT_FALSE(s.is_null()) << diagnosis();
  EXPECT_EQ(s.at("dataset"), dataset);
  EXPECT_EQ(s.at("record_command_pending"), false);
  // contains() comes first because at() would throw on a status without counts. Ten frame sets are
  // about one second of data at 10 fps.
  ASSERT_FALSE(waitStatus([](const json &st) {
                 return st.contains("recording_counts") && st.at("recording_counts").value("frame_sets", 0) >= 10;
               }, 30000).is_null())
      << diagnosis();
  r = post("/api/record/stop");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json::parse(r.body).at("recording_state"), "saving");
  // Waiting for "error" as well ends the poll at once on a failed save; the check after it tells
  // the two apart.
  s = waitStatus([](const json &st) {
    return st.at("recording_state") == "idle" || st.at("recording_state") == "error";
  }, 30000);
  ASSERT_FALSE(s.is_null()) << diagnosis();
  EXPECT_EQ(s.at("recording_state"), "idle") << s.dump();
  EXPECT_EQ(s.at("recording_error"), "");

  // Stop: "stopping" at once, then the worker's own clean "idle".
  r = post("/api/stop");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json::parse(r.body).at("state"), "stopping");
  s = waitStatus([](const json &st) { return st.at("worker_running") == false; }, 40000);
  ASSERT_FALSE(s.is_null()) << diagnosis();
  EXPECT_EQ(s.at("state"), "idle") << s.dump();
  EXPECT_EQ(s.at("error"), "");
  EXPECT_EQ(server.get("/api/preview/camera/0.jpg", cookie).status, 204) << "the run's previews are gone";
  // Linux keeps at most 15 characters of a process name, and orvex-web-capture has 17, hence the
  // shortened name.
  EXPECT_TRUE(orvex::test::child_processes(server.process().pid(), "orvex-web-captu").empty());

  // The dataset is listed, complete, and downloads as one archive.
  const json list = get("/api/datasets");
  ASSERT_NE(list.dump().find(dataset), std::string::npos) << list.dump();
  const json files = get("/api/datasets/" + dataset + "/files");
  EXPECT_NE(files.dump().find("dataset.info"), std::string::npos) << files.dump();
  const Reply zip = server.get("/api/datasets/" + dataset + "/download", cookie);
  ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 200);
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  // PK 03 04 opens a ZIP local file header. Entry names are stored uncompressed, so the file name
  // can be searched for in the raw bytes.
  EXPECT_NE(zip.raw.find("PK\x03\x04"), std::string::npos);
  EXPECT_NE(zip.raw.find("dataset.info"), std::string::npos);
}

TEST_F(WebCaptureHttp, KilledWorkerShowsItsErrorAndTheNextStartCaptures) {
  ASSERT_EQ(post("/api/start").status, 202);
  ASSERT_FALSE(capturing().is_null()) << diagnosis();
  const std::vector<pid_t> workers =
      orvex::test::child_processes(server.process().pid(), "orvex-web-captu");
  // Must hold before workers[0] is used, and makes sure that the process killed is the one capture
  // worker.
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);
  json s = waitStatus([](const json &st) { return st.at("worker_running") == false; }, 20000);
  ASSERT_FALSE(s.is_null()) << diagnosis();
  EXPECT_EQ(s.at("state"), "error");
  EXPECT_EQ(s.at("error"), "Recorder exited unexpectedly; capture stop not confirmed");
  EXPECT_EQ(s.at("recording"), false);
  // A killed child stays a zombie until its parent waits for it, so an empty list shows that the
  // server did.
  EXPECT_TRUE(orvex::test::child_processes(server.process().pid(), "orvex-web-captu").empty())
      << "reaped";
  EXPECT_EQ(get("/api/preview").at("active"), false);

  const Reply again = post("/api/start");
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(json::parse(again.body).at("state"), "starting");
  // The error of the killed run must not carry over into the new one.
  EXPECT_EQ(json::parse(again.body).at("error"), "");
  ASSERT_FALSE(capturing().is_null()) << diagnosis();
  ASSERT_EQ(post("/api/stop").status, 202);
  s = waitStatus([](const json &st) { return st.at("worker_running") == false; }, 40000);
  ASSERT_FALSE(s.is_null()) << diagnosis();
  EXPECT_EQ(s.at("state"), "idle");
}

}  // namespace
