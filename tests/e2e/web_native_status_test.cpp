// The web server with the whole agent on the simulated rig as a R7I and as
// a T3X9: once the agent confirms the product, the server's status is the
// native capture controller's (idle: nothing has started a capture, so
// nothing claims to capture).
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
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", GetParam().first},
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
  EXPECT_EQ(status.at("model"), "Orvex-" + product);
  EXPECT_EQ(status.at("capture"), "idle");
  EXPECT_EQ(status.at("worker_running"), false);
  EXPECT_TRUE(status.at("recording").is_null());
  EXPECT_EQ(status.at("cleanup_confirmed"), true);
  EXPECT_EQ(status.at("preview_delivery"), product == "R7I" ? "agent-thumbnail" : "profile-image");
  EXPECT_EQ(status.at("sampling"), product == "R7I" ? "source_cadence" : "frame_stride");
  ASSERT_EQ(status.at("cameras").size(), 4u);
  for (const auto &camera : status.at("cameras")) {
    EXPECT_EQ(camera.at("ready"), false);
    EXPECT_TRUE(camera.at("age_ms").is_null());
  }
  EXPECT_EQ(status.at("rate_policy").at("raw12_max_fps"), 2);
  EXPECT_EQ(server.process().stop(SIGTERM, 10000), 0);
}

INSTANTIATE_TEST_SUITE_P(Products, WebNativeStatus,
                         ::testing::Values(std::make_pair("2", "R7I"), std::make_pair("3", "T3X9")),
                         [](const auto &info) { return std::string(info.param.second); });

}  // namespace
