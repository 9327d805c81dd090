// The web server with the whole agent on the simulated rig as a R7I and as
// a T3X9: once the agent confirms the product, the server's status is the
// native capture controller's, in the capture worker's shape (idle until a
// capture starts).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "web/server/web_server_process.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class WebNativeStatus : public ::testing::TestWithParam<std::pair<const char *, const char *>> {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "recordings").string());
    env.set("ORVEX_PRODUCT_STATE_FILE", (dir.path() / "product-state").string());
    env.set("ORVEX_PRODUCT_CONFIG", (dir.path() / "product").string());
    std::ofstream(dir.path() / "product") << "auto\n";
    rig.with_camera_pipeline(GetParam().second, 1, 250);
    // The R7I's cameras carry the version-4 control descriptor, whose idle
    // row/gain configuration the camera settings read.
    std::vector<std::string> board = {"--heartbeat-ms", "100", "--product", GetParam().first};
    if (std::string(GetParam().second) == "R7I") board.insert(board.end(), {"--live-control", "4"});
    ASSERT_TRUE(rig.start(board,
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
  }

  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

TEST_P(WebNativeStatus, ConfirmedProductReportsTheNativeControllersStatus) {
  const std::string product = GetParam().second;
  ASSERT_TRUE(orvex::test::web::set_device_serial("rig-0001abcd"));
  orvex::test::web::WebServerProcess server;
  ASSERT_TRUE(server.start({"--socket", orvex::test::kStreamSocket})) << server.process().stderr_text();
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  json status;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(30)) {
    const auto reply = server.get("/api/status", cookie);
    ASSERT_EQ(reply.status, 200) << reply.body;
    status = json::parse(reply.body);
    if (status.value("product_ready", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(status.value("product_ready", false)) << status << rig.agent().stderr_text();
  EXPECT_EQ(status.at("product"), product);
  EXPECT_EQ(status.at("state"), "idle");
  EXPECT_EQ(status.at("startup_ready"), false);
  EXPECT_EQ(status.at("recording"), false);
  EXPECT_EQ(status.at("worker_running"), false);
  // The native controller's own document rides along unchanged.
  const json &native = status.at("profileR7i");
  EXPECT_EQ(native.at("model"), "Orvex-" + product);
  EXPECT_EQ(native.at("capture"), "idle");
  EXPECT_TRUE(native.at("recording").is_null());
  EXPECT_EQ(native.at("cleanup_confirmed"), true);
  EXPECT_EQ(native.at("preview_delivery"), product == "R7I" ? "agent-thumbnail" : "profile-image");
  EXPECT_EQ(native.at("sampling"), product == "R7I" ? "source_cadence" : "frame_stride");
  ASSERT_EQ(native.at("cameras").size(), 4u);
  for (const auto &camera : native.at("cameras")) {
    EXPECT_EQ(camera.at("ready"), false);
    EXPECT_TRUE(camera.at("age_ms").is_null());
  }
  EXPECT_EQ(native.at("rate_policy").at("raw12_max_fps"), 2);
  // The preview summary in the V6N2 shape: four cameras, inactive.
  const auto preview = server.get("/api/preview", cookie);
  ASSERT_EQ(preview.status, 200) << preview.body;
  const json summary = json::parse(preview.body);
  EXPECT_EQ(summary.at("active"), false);
  EXPECT_EQ(summary.at("product"), product);
  EXPECT_EQ(summary.at("auxiliary_preview"), product == "R7I");
  EXPECT_EQ(summary.at("cameras").size(), 4u);
  // The camera settings are the native controller's exposure status, in
  // the settings page's shape (a T3X9 offers no exposure control there).
  const auto camera = server.get("/api/settings/camera", cookie);
  if (product == "R7I") {
    ASSERT_EQ(camera.status, 200) << camera.body;
    const json settings = json::parse(camera.body);
    EXPECT_EQ(settings.at("settings").at("product"), "R7I");
    EXPECT_EQ(settings.at("settings").at("native_row_gain"), true);
    EXPECT_EQ(settings.at("applied"), false);
  } else {
    EXPECT_EQ(camera.status, 409) << camera.body;
    EXPECT_EQ(json::parse(camera.body).at("error"), "R7I integer-row capability unavailable");
  }
  // A start reaches the native controller (whose capture loop this build may
  // not carry: then its 503 names the product); never a worker.
  const auto started = server.post("/api/start",
                                   product == "R7I" ? R"({"period_ms":500,"lidar":0})" : R"({"period_ms":1000,"lidar":0})",
                                   cookie);
  if (started.status == 503) {
    EXPECT_EQ(json::parse(started.body).at("error"), product + " capture loop is not available in this build");
  } else {
    EXPECT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(server.post("/api/stop", "{}", cookie).status, 202);
  }
  // Product rules of the native start pass through.
  const auto refused = server.post("/api/start", R"({"period_ms":400,"lidar":0})", cookie);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body).at("error"), "period_ms: out of range");
  EXPECT_EQ(server.process().stop(SIGTERM, 10000), 0);
}

INSTANTIATE_TEST_SUITE_P(Products, WebNativeStatus,
                         ::testing::Values(std::make_pair("2", "R7I"), std::make_pair("3", "T3X9")),
                         [](const auto &info) { return std::string(info.param.second); });

}  // namespace
