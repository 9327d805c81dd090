// A R7I capture from the browser's simplified view: the real web server
// (its native capture controller in-process) and the whole agent on the
// simulated rig, GPU lanes on pocl, driven over HTTP only. The capture
// starts, its greyscale previews are served, a recording is made and
// listed, and the capture stops; the status and preview documents keep the
// capture worker's shapes throughout.
//
// The native capture loop checks the real 2 FPS cadence, so this case runs
// at the cameras' real rate, alone; where this machine cannot hold that rate
// it is skipped, naming the agent's own report of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "orvex/client.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/sd_card.hpp"
#include "support/whole_system.hpp"
#include "web/server/web_server_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using orvex::test::web::Reply;

class WebR7iCaptureHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ORVEX_REQUIRE_POCL("the RAW12 cameras' GPU lanes cannot run");
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
    env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");  // thumbnails of trigger-timed frames
    // One pocl compute unit per GPU lane (the board's GPU is hardware of its
    // own; lanes on every core would starve the carrier's receiver).
    env.set("POCL_CPU_MAX_CU_COUNT", "1");
    rig.with_camera_pipeline("R7I");
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "2", "--live-control", "4"},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
    presentRootAsLargeSdCard();
    ASSERT_TRUE(orvex::test::web::set_device_serial("rig-0001abcd"));
    ASSERT_TRUE(server.start({"--socket", orvex::test::kStreamSocket, "--reserve-mib", "64"}))
        << server.process().stderr_text();
    cookie = server.login();
    ASSERT_FALSE(cookie.empty());
    ASSERT_TRUE(await([](const json &s) { return s.value("product_ready", false); }, 30)) << last.dump();
  }

  void TearDown() override {
    if (!orvex::test::private_run()) return;
    if (server.process().running()) {
      EXPECT_EQ(server.process().stop(SIGTERM, 60000), 0);
    }
    sd_card.release();
    if (rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  // A R7I recording needs its root on an SD card above 240 GB: this test's
  // mount namespace (which the server shares) gets a /sys/dev/block whose
  // entry for the root's device leads to a 512 GB SD card.
  void presentRootAsLargeSdCard() { ASSERT_EQ(sd_card.present(server.root(), dir.path()), ""); }


  json get(const std::string &path) {
    const Reply r = server.get(path, cookie);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json(nullptr);
  }
  Reply post(const std::string &path, const std::string &body = "{}") { return server.post(path, body, cookie); }

  // Polls the status until `done` holds; a capture in error ends the wait
  // unless `through_error`.
  bool await(const std::function<bool(const json &)> &done, int seconds, bool through_error = false) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      last = get("/api/status");
      if (!last.is_null() && (done(last) || (!through_error && last.value("state", "") == "error"))) return done(last);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until the agent reports its device idle (no camera streaming, no
  // IMU receiving), as a start's strict identity check wants it; the
  // seconds it took, or -1.
  double awaitDeviceIdle(int seconds) {
    const auto begin = Clock::now();
    while (Clock::now() - begin < std::chrono::seconds(seconds)) {
      try {
        orvex::roziraz::Client client =
            orvex::roziraz::Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 3000));
        const orvex::DeviceInfo info = client.deviceInfo();
        if (info.imu_receiving_mask == 0 && info.camera_streaming_mask == 0)
          return std::chrono::duration<double>(Clock::now() - begin).count();
      } catch (const std::exception &) {
        // Not serving yet: asked again below.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return -1;
  }

  // The agent's report of a machine behind the real rate, empty when none.
  std::string overload() {
    const std::string log = rig.agent().stderr_text();
    std::string out;
    for (const char *mark : {"carrier frames lost", "fault=-2003", "recording queue overflow"}) {
      const size_t at = log.find(mark);
      if (at == std::string::npos) continue;
      const size_t begin = log.rfind('\n', at);
      out += log.substr(begin == std::string::npos ? 0 : begin + 1, 200) + "\n";
    }
    return out;
  }

  // After a step that did not end as expected: whether the machine fell
  // behind (the capture and the agent are stopped first: the carrier
  // reports its lost frames when it stops).
  bool behind() {
    if (overload().empty()) {
      (void)post("/api/simple/stop");
      (void)rig.stop_agent(30000);
    }
    return !overload().empty();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex::test::web::WebServerProcess server;
  std::string cookie;
  json last;
  orvex::test::LargeSdCard sd_card;
};

#define SKIP_WHEN_BEHIND(ok)                                                                      \
  do {                                                                                            \
    if (!(ok) && behind())                                                                        \
      GTEST_SKIP() << "the real rate did not hold on this machine:\n" << overload() << last.dump(); \
  } while (false)

TEST_F(WebR7iCaptureHttp, SimplifiedViewCapturesPreviewsRecordsAndStops) {
  json s = get("/api/status");
  EXPECT_EQ(s.at("product"), "R7I");
  EXPECT_EQ(s.at("simple_recording_allowed"), true);

  Reply r = post("/api/simple/start", R"({"period_ms":500})");
  ASSERT_EQ(r.status, 202) << r.body;
  s = json::parse(r.body);
  EXPECT_EQ(s.at("options").at("lidar"), 0) << "the simplified view captures without LiDAR";
  EXPECT_EQ(s.at("worker_running"), true);

  const bool ready = await([](const json &st) { return st.value("startup_ready", false); }, 90);
  SKIP_WHEN_BEHIND(ready);
  ASSERT_TRUE(ready) << last.dump() << "\n" << server.process().stderr_text();
  EXPECT_EQ(last.at("state"), "capturing");
  EXPECT_GT(last.at("imu0").get<uint64_t>(), 0u);

  // The preview summary names each camera's frame; its bitmap is served for
  // that version.
  const json preview = get("/api/preview");
  EXPECT_EQ(preview.at("active"), true);
  EXPECT_EQ(preview.at("image_extension"), "bmp");
  const json &camera = preview.at("cameras").at(1);
  EXPECT_EQ(camera.at("ready"), true);
  Reply bmp = server.get("/api/preview/camera/1.bmp", cookie);
  ASSERT_EQ(bmp.status, 200) << bmp.body;
  EXPECT_EQ(bmp.header("content-type"), "image/bmp");
  EXPECT_EQ(bmp.body.substr(0, 2), "BM");
  EXPECT_EQ(server.get("/api/preview/camera/1.bmp?v=stale:1", cookie).status, 409);
  r = server.get("/api/preview/camera/1.jpg", cookie);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body).at("error"), "JPEG camera unavailable");

  // A recording from the simplified view.
  const bool recordable = await([](const json &st) {
    const json &native = st.at("profileR7i");
    return native.value("source_milli_fps", 0) == 2000 && native.value("recording_delivery", "") == "idle";
  }, 30);
  SKIP_WHEN_BEHIND(recordable);
  r = post("/api/simple/record/start");
  ASSERT_EQ(r.status, 202) << r.body;
  // Recording once every camera has delivered two frames into it.
  const bool recording = await([](const json &st) {
    const json &held = st.at("profileR7i").at("recording");
    if (st.at("recording_state") != "recording" || !held.is_object() || !held.contains("received")) return false;
    for (const json &n : held.at("received"))
      if (n.get<uint64_t>() < 2) return false;
    return true;
  }, 60);
  SKIP_WHEN_BEHIND(recording);
  ASSERT_TRUE(recording) << last.dump();
  EXPECT_EQ(last.at("recording"), true);
  const std::string dataset = last.at("dataset").get<std::string>();
  r = post("/api/simple/record/stop");
  ASSERT_EQ(r.status, 202) << r.body;
  // Saved, and the capture back at its preview cadence.
  const bool saved = await([](const json &st) {
    const json &native = st.at("profileR7i");
    return st.at("recording_state") == "idle" && native.at("recording").is_object() &&
           native.at("recording").value("state", "") == "completed" &&
           native.value("recording_delivery", "") == "idle" && native.value("source_milli_fps", 0) == 2000;
  }, 90);
  SKIP_WHEN_BEHIND(saved);
  ASSERT_TRUE(saved) << last.dump();
  EXPECT_EQ(last.at("dataset"), dataset);
  EXPECT_EQ(last.at("recording_error"), "") << last.dump();

  // Stop: the native run has ended when the reply comes.
  r = post("/api/simple/stop");
  ASSERT_EQ(r.status, 202) << r.body;
  s = json::parse(r.body);
  EXPECT_EQ(s.at("state"), "idle") << s.dump();
  EXPECT_EQ(get("/api/preview").at("active"), false);
  EXPECT_NE(get("/api/datasets").dump().find(dataset), std::string::npos);
}

// kill -9 of the agent during a capture: the capture fails with its STOP
// unconfirmed (no agent is left to confirm it). The agent is started again;
// the server follows it, the lock-out and the idle row/gain reservation end
// with the killed agent, and the next capture starts without restarting the
// server. A start tried at once, while the board may still stream, is refused
// without locking the controller out.
TEST_F(WebR7iCaptureHttp, CaptureStartsAgainAfterTheAgentIsKilledAndRestarted) {
  Reply r = post("/api/simple/start", R"({"period_ms":500})");
  ASSERT_EQ(r.status, 202) << r.body;
  bool ready = await([](const json &st) { return st.value("startup_ready", false); }, 90);
  SKIP_WHEN_BEHIND(ready);
  ASSERT_TRUE(ready) << last.dump() << "\n" << server.process().stderr_text();

  ASSERT_NE(rig.agent().stop(SIGKILL, 10000), -1);
  ASSERT_TRUE(await([](const json &st) { return st.value("state", "") == "error"; }, 30)) << last.dump();
  EXPECT_EQ(last.at("profileR7i").at("cleanup_confirmed"), false) << last.dump();

  ASSERT_TRUE(rig.restart_agent(30000)) << rig.error();
  // The killed agent's socket file stays until the new agent binds it.
  ASSERT_TRUE(orvex::test::system::wait_for_listener(orvex::test::kStreamSocket, 30000));
  ASSERT_TRUE(await(
      [](const json &st) {
        return st.value("product_ready", false) && st.at("profileR7i").at("cleanup_confirmed") == true;
      },
      30, true))
      << last.dump() << "\n" << server.process().stderr_text();
  EXPECT_EQ(last.at("state"), "error") << "the killed capture's outcome stays shown until the next start";
  // The board goes on streaming what the killed agent started until the new
  // agent has it idle again. A start at once is refused by its strict device
  // check before it sends anything, so it leaves no lock-out behind; should
  // the board already be idle, it simply captures and is stopped.
  const std::string killed = last.at("profileR7i").at("capture_id");
  r = post("/api/simple/start", R"({"period_ms":500})");
  ASSERT_EQ(r.status, 202) << r.body << "\n" << server.process().stderr_text();
  ASSERT_TRUE(await(
      [&](const json &st) {
        const json &native = st.at("profileR7i");
        return native.at("capture_id") != killed && native.at("capture") != "starting";
      },
      90, true))
      << last.dump() << "\n" << server.process().stderr_text();
  const json early = last.at("profileR7i");
  std::cerr << "start right after the agent restart: " << early.at("capture") << " " << early.at("error") << "\n";
  if (early.at("capture") == "failed") {
    EXPECT_EQ(early.at("stop_ack_confirmed"), false) << early.dump();
    EXPECT_EQ(early.at("cleanup_confirmed"), true) << "a start that sent nothing locked the controller out: "
                                                     << early.dump();
  } else {
    r = post("/api/simple/stop");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(get("/api/status").at("profileR7i").at("cleanup_confirmed"), true);
  }
  const double settled = awaitDeviceIdle(60);
  ASSERT_GE(settled, 0) << "the device never fell idle after the agent restart";
  std::cerr << "device idle " << settled << " s after the agent restart\n";

  r = post("/api/simple/start", R"({"period_ms":500})");
  ASSERT_EQ(r.status, 202) << r.body << "\n" << server.process().stderr_text();
  ready = await([](const json &st) { return st.value("startup_ready", false); }, 90);
  SKIP_WHEN_BEHIND(ready);
  ASSERT_TRUE(ready) << last.dump() << "\n" << server.process().stderr_text();
  EXPECT_EQ(last.at("state"), "capturing");
  const std::string log = server.process().stderr_text();
  EXPECT_NE(log.find("capture: the Agent that owned the last capture's device session is gone"), std::string::npos)
      << log;

  r = post("/api/simple/stop");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json::parse(r.body).at("state"), "idle");
  EXPECT_EQ(get("/api/status").at("profileR7i").at("cleanup_confirmed"), true);
}

}  // namespace
