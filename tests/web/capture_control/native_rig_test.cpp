// The native capture's device checks against the whole agent on the
// simulated rig: the R7I identity check on a R7I and on a T3X9 board, and a
// start without the product's capture loop refused before it reaches the
// device.
#include <gtest/gtest.h>

#include <fstream>

#include "capture_control/device_identity.hpp"
#include "capture_control/native_controller.hpp"
#include "orvex/client.hpp"
#include "server/http_error.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::roziraz::Client;

class NativeOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  void start(const char *code, const std::string &product) {
    rig.with_camera_pipeline(product, 1, 250);
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", code},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
  }

  Client open() {
    Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 15000));
    client.hello();
    return client;
  }

  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

TEST_F(NativeOnRig, R7IIdentityOfAnIdleBoardIsAccepted) {
  start("2", "R7I");
  Client client = open();
  const orvex::DeviceInfo info = orvexk7m::requireNewK7Identity(client, true);
  EXPECT_EQ(info.version, 5);
  EXPECT_EQ(info.device_model, 2);
  EXPECT_EQ(info.camera_present_mask, 0x0F);
  EXPECT_FALSE(info.serial.empty());

  // A controller without its product's capture loop refuses a start before
  // any command reaches the agent: the device stays idle.
  orvexk7m::Controller controller(orvex::test::kStreamSocket, dir.path() / "recordings", 0, UINT64_MAX, 2,
                                  nullptr, true);
  controller.setCaptureLoop({});
  try {
    controller.start(500, 0);
    FAIL() << "started without a capture loop";
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(orvexk7m::requireNewK7Identity(client, true).camera_streaming_mask, 0);
}

TEST_F(NativeOnRig, T3X9IsNotAR7I) {
  start("3", "T3X9");
  Client client = open();
  try {
    orvexk7m::requireNewK7Identity(client, false);
    FAIL() << "a T3X9 passed the R7I identity check";
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "R7I requires current DeviceInfo v5 and four healthy cameras; no legacy fallback");
  }
}

}  // namespace
