// The agent's exposure, LiDAR, time-sync-port and RTK-correction requests,
// end to end: the SDK against the whole agent as a process on the simulated
// Sensor Board (and, for the LiDAR, the simulated Mid-360 behind an end0 of
// the agent's own network namespace). Requests the SDK does not offer are
// sent as raw frames with payloads written here byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "support/agent_payloads.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex::test::sdk_names;
using orvex::test::client_options;
using orvex::test::error_code_text;
using orvex::test::put16;
using orvex::test::put32;
using orvex::test::refusal_code;

// "type N" of a reply.
std::string answer(const Frame &f) { return "type " + std::to_string(static_cast<unsigned>(f.type)); }


// EXPOSURE_SET by hand: version, size, mask, automatic mask, target, unified,
// four exposures and (versions 2..4) four gains.
Bytes exposure_set(uint16_t version, uint32_t mask, uint8_t automatic, uint8_t target, uint16_t unified,
                   std::array<uint32_t, 4> exposure, std::array<uint32_t, 4> gain = {1024, 1024, 1024, 1024}) {
  // Version 1 ends after the four exposures (12 + 4 * 4 = 28 bytes). The other versions share one
  // 44-byte layout with four gains after them, so `gain` has no effect for version 1.
  Bytes b(version == 1 ? 28 : 44, 0);
  put16(b, 0, version);
  // The size field repeats the real payload length. A caller that wants the two to disagree has to
  // overwrite offset 2 afterwards, as the "size field wrong" row does.
  put16(b, 2, static_cast<uint16_t>(b.size()));
  put32(b, 4, mask);
  b[8] = automatic;
  b[9] = target;
  put16(b, 10, unified);
  // Exposures take offsets 12, 16, 20 and 24 and gains 28 to 40, so camera 2 has its exposure at
  // 12 + 4 * 2 = 20 and its gain at 28 + 4 * 2 = 36. The tests read the EXPOSURE_RESPONSE at the
  // same offsets.
  for (size_t i = 0; i < 4; i++) put32(b, 12 + 4 * i, exposure[i]);
  if (version != 1) {
    for (size_t i = 0; i < 4; i++) put32(b, 28 + 4 * i, gain[i]);
  }
  return b;
}

// EXPOSURE_LIMITS_SET by hand, fixed at version 2 and 28 bytes. `mask` says which limits the
// request means to change. `reserved` is a parameter only so that a test can send it nonzero and
// see the refusal.
Bytes limits_set(uint32_t mask, uint32_t min_us, uint32_t limit_us, uint32_t reserved, uint32_t gmin, uint32_t gmax) {
  Bytes b(28, 0);
  put16(b, 0, 2);
  put16(b, 2, 28);
  put32(b, 4, mask);
  put32(b, 8, min_us);
  put32(b, 12, limit_us);
  put32(b, 16, reserved);
  put32(b, 20, gmin);
  put32(b, 24, gmax);
  return b;
}

// TIMESYNC_PORT_SET by hand, 20 bytes. With the defaults only the mode varies, which gives the
// requests that are meant to succeed; `version` and `reserved` are there for the refusal rows.
// Offsets 8 and 16 stay zero.
Bytes timesync_port_set(uint32_t mode, uint16_t version = 1, uint32_t reserved = 0) {
  Bytes b(20, 0);
  put16(b, 0, version);
  put16(b, 2, 20);
  put32(b, 4, mode);
  put32(b, 12, reserved);
  return b;
}

// LIDAR_START / LIDAR_POWER_* / LIDAR_SPEED_*: 12 bytes.
Bytes lidar_start(uint8_t model, uint32_t flags) {
  // Bytes 5 to 7 stay zero here; `lidar_control` uses byte 5 for its action, and puts a time-out
  // at offset 8 where this request has its flags.
  Bytes b(12, 0);
  put16(b, 0, 1);
  put16(b, 2, 12);
  b[4] = model;
  put32(b, 8, flags);
  return b;
}
// Power and speed requests share this layout, and the frame type alone tells them apart. The GET
// requests also carry an action, which has to be 0: the tests expect a GET with action 1 to be
// refused.
Bytes lidar_control(uint8_t model, uint8_t action, uint32_t timeout_ms) {
  Bytes b(12, 0);
  put16(b, 0, 1);
  put16(b, 2, 12);
  b[4] = model;
  b[5] = action;
  put32(b, 8, timeout_ms);
  return b;
}

// Each test calls `start()` itself, because whether end0 exists must be settled before the agent
// runs. SetUp only prepares the environment and files that the agent will find at start-up.
class AgentHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // This has to come before `start()`: the agent is a separate process, and changes to the
    // test's environment after its launch would not reach it.
    orvex::test::set_agent_files_env(env, dir.path());
    // The simulated Mid-360 at the default LiDAR address of end0's subnet.
    orvex::test::set_livox_configs_env(env, dir.path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any test starts the agent.
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  void start(bool lidar_link) {
    // The link is requested before the launch, so that end0 is already there when the agent does
    // its network set-up at start-up.
    if (lidar_link) rig.with_lidar_link();
    ASSERT_TRUE(rig.start_product(dir.path())) << rig.error();
  }

  // The agent ends cleanly on SIGTERM, and a sanitizer build of it reported
  // nothing (no race, leak or bad access) on the way.
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended the test early, so this may be reached with
    // no agent started. The private-run check comes first and keeps the rig from being asked in
    // that case.
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    rig.expect_clean_stop();
  }

  // Sends one raw request and returns its reply. In the refusal checks the call sits inside the
  // lambda given to `refusal_code`, and the returned frame is dropped because only the refusal's
  // code and text are compared.
  Frame send(Client &c, FrameType type, const Bytes &payload = {}) { return c.command(type, payload, 8000); }

  // Members are destroyed in reverse order: the rig first, then the environment, then the
  // directory. Keep this order, so that the directory holding the agent's files outlives the rig
  // that runs it.
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

// The steps build on each other in one session: camera 2 goes manual, camera 0 is set by a version
// 1 request, the minimum exposure rises to 100, and the refusal rows then rely on those values.
TEST_F(AgentHandlers, ExposureRequestsAndTheirRefusals) {
  start(false);
  Client client = Client::open(client_options(orvex::test::kStreamSocket, 8000));
  client.hello();

  // Start-up state: all automatic, target 35, 200 µs at unit gain.
  const orvex::ExposureConfiguration initial = client.cameraExposure();
  // The expected start-up state is the SDK structure's own default values, so a change to either
  // the defaults or the agent's initial state shows up here.
  EXPECT_EQ(initial, orvex::ExposureConfiguration{});
  const orvex::ExposureLimits limits = client.cameraExposureLimits();
  EXPECT_EQ(limits.min_exposure_us, 50u);
  EXPECT_EQ(limits.min_gain_x1024, 1024u);
  // Gains are counted in 1/1024 steps: 1024 is 1x and 126976 = 124 * 1024 is 124x.
  EXPECT_EQ(limits.max_gain_x1024, 126976u);

  // Camera 2 to manual 1000 µs at 2x: merged into the rest, read back.
  orvex::CameraExposureConfiguration cam;
  cam.mode = orvex::CameraExposureMode::Manual;
  cam.exposure_us = 1000;
  cam.gain_x1024 = 2048;
  const orvex::ExposureConfiguration set = client.setCameraExposure(2, cam);
  // The mask has one bit for each camera. Of the four automatic cameras, 0x0F, only bit 2 is
  // cleared, which leaves 0x0B; an agent that replaced the whole mask instead of merging would
  // fail here.
  EXPECT_EQ(set.automatic_camera_mask, 0x0Bu);
  EXPECT_EQ(set.exposure_us[2], 1000u);
  EXPECT_EQ(set.gain_x1024[2], 2048u);
  EXPECT_EQ(set.exposure_us[0], 200u);
  EXPECT_EQ(client.cameraExposure(), set);

  // Version 1 (microseconds, gains unchanged) through a raw frame.
  Frame v1 = send(client, FrameType::EXPOSURE_SET, exposure_set(1, 1u << 1, 0, 0, 0, {300, 0, 0, 0}));
  // In the request's field mask, bit 1 + i selects camera i, so 1u << 1 changes camera 0 and its
  // 300 µs comes back at offset 12. The zeros for cameras 1 to 3 are not selected and so are not
  // refused.
  ASSERT_EQ(v1.type, FrameType::EXPOSURE_RESPONSE) << answer(v1);
  EXPECT_EQ(load32(v1.payload.data() + 12), 300u);
  EXPECT_EQ(load32(v1.payload.data() + 36), 2048u) << "camera 2's gain kept";

  // The limits: a new minimum, read back.
  Frame lim = send(client, FrameType::EXPOSURE_LIMITS_SET, limits_set(1, 100, 0, 0, 0, 0));
  // Mask bit 0 selects just the minimum exposure, so the zeros sent for the other limits are
  // accepted. The new minimum of 100 also makes the later 99 µs row fall one below the limit.
  ASSERT_EQ(lim.type, FrameType::EXPOSURE_LIMITS_RESPONSE) << answer(lim);
  EXPECT_EQ(load32(lim.payload.data() + 8), 100u);
  EXPECT_EQ(client.cameraExposureLimits().min_exposure_us, 100u);

  // 1000 µs is above the minimum of 100 set earlier, so the rows that use this array are refused
  // for some other field and not for the exposure time.
  const std::array<uint32_t, 4> e{1000, 1000, 1000, 1000};
  // `expected` holds both the error code and the text, so a row refused for another reason fails
  // too. For example, the gain step row sends 1040 = 1024 + 16, which lies inside 1024..126976, so
  // the range cannot be what refuses it.
  struct Case {
    const char *name;
    FrameType type;
    Bytes payload;
    std::string expected;
  } cases[] = {
      {"unified 2 in v3", FrameType::EXPOSURE_SET, exposure_set(3, 1, 0, 40, 2, e), error_code_text(61, "unsupported camera exposure payload")},
      {"unified bit in v2", FrameType::EXPOSURE_SET, exposure_set(2, 1u << 5, 0, 0, 0, e),
       error_code_text(62, "unified exposure requires payload v3")},
      {"size field wrong", FrameType::EXPOSURE_SET,
       [&] {
         // The payload really has 44 bytes while its size field claims 40, so this row fails only
         // if the agent compares the field with the length it received.
         Bytes b = exposure_set(2, 1, 0, 40, 0, e);
         put16(b, 2, 40);
         return b;
       }(),
       error_code_text(61, "unsupported camera exposure payload")},
      {"30 bytes", FrameType::EXPOSURE_SET, Bytes(30, 0), error_code_text(61, "unsupported camera exposure payload")},
      {"v4 without live video", FrameType::EXPOSURE_SET, exposure_set(4, 1u << 1, 0, 0, 0, {16, 0, 0, 0}),
       error_code_text(61, "live rows require active four-camera R7I manual mode")},
      {"mask 0", FrameType::EXPOSURE_SET, exposure_set(2, 0, 0, 0, 0, e), error_code_text(62, "invalid camera exposure field mask")},
      {"mask 64", FrameType::EXPOSURE_SET, exposure_set(2, 64, 0, 0, 0, e), error_code_text(62, "invalid camera exposure field mask")},
      {"automatic mask 16", FrameType::EXPOSURE_SET, exposure_set(2, 1u << 1, 16, 0, 0, e),
       error_code_text(62, "invalid camera exposure field mask")},
      {"target 0", FrameType::EXPOSURE_SET, exposure_set(2, 1, 0, 0, 0, e), error_code_text(63, "target brightness must be 1..255")},
      {"above the frame-rate limit", FrameType::EXPOSURE_SET, exposure_set(2, 1u << 1, 0, 0, 0, {995001, 0, 0, 0}),
       error_code_text(64, "manual exposure exceeds the current FPS limit")},
      {"below the minimum", FrameType::EXPOSURE_SET, exposure_set(2, 1u << 1, 0, 0, 0, {99, 0, 0, 0}),
       error_code_text(64, "manual exposure exceeds the current FPS limit")},
      {"gain step 16", FrameType::EXPOSURE_SET, exposure_set(2, 1u << 1, 0, 0, 0, e, {1040, 1024, 1024, 1024}),
       error_code_text(66, "gain is outside the configured range or supported step")},
      {"unified with a manual camera", FrameType::EXPOSURE_SET, exposure_set(3, (1u << 5) | (1u << 1), 0x0E, 0, 1, e),
       error_code_text(66, "disable unified automatic exposure before selecting manual mode")},
      {"limits reserved 1", FrameType::EXPOSURE_LIMITS_SET, limits_set(1, 100, 0, 1, 0, 0),
       error_code_text(68, "unsupported camera exposure limits payload")},
      {"limits version 1", FrameType::EXPOSURE_LIMITS_SET,
       [] {
         Bytes b = limits_set(1, 100, 0, 0, 0, 0);
         // `limits_set` writes version 2, so the version is overwritten afterwards to get a
         // request that differs in that field alone.
         put16(b, 0, 1);
         return b;
       }(),
       error_code_text(68, "unsupported camera exposure limits payload")},
      {"limits mask 16", FrameType::EXPOSURE_LIMITS_SET, limits_set(16, 100, 0, 0, 0, 0),
       error_code_text(69, "invalid camera exposure limits field mask")},
      {"limits mask 0", FrameType::EXPOSURE_LIMITS_SET, limits_set(0, 100, 0, 0, 0, 0),
       error_code_text(69, "invalid camera exposure limits field mask")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace above
    // names the row in the failure message.
    EXPECT_EQ(refusal_code([&] { send(client, c.type, c.payload); }), c.expected);
  }
  // No refusal changed anything.
  Frame now = send(client, FrameType::EXPOSURE_GET);
  ASSERT_EQ(now.type, FrameType::EXPOSURE_RESPONSE);
  // Several refused rows selected camera 0 with 995001, 99, 16 or 1000 µs. Still reading 300 shows
  // that none of them was applied before its request was turned down.
  EXPECT_EQ(load32(now.payload.data() + 12), 300u);
  EXPECT_EQ(client.cameraExposureLimits().min_exposure_us, 100u);
}

// The port goes from mode 0 to 2, then fails to leave mode 2 while the RTK module is silent, and
// returns to 0 once the module answers again. Each step checks the reply and, where it matters,
// the saved configuration.
TEST_F(AgentHandlers, TimesyncPortRequestsAndRollback) {
  start(false);
  Client client = Client::open(client_options(orvex::test::kStreamSocket, 8000));
  client.hello();

  // Results go out through pointers because ASSERT_* needs a function returning void. A failed
  // ASSERT leaves only this lambda, before anything is written, so the caller's variables then
  // keep their earlier values.
  auto port_status = [&](const Frame &f, uint32_t *mode, uint32_t *flags, int32_t *result) {
    ASSERT_EQ(f.type, FrameType::TIMESYNC_PORT_STATUS) << answer(f);
    ASSERT_EQ(f.payload.size(), 20u);
    EXPECT_EQ(load16(f.payload.data()), 1);
    EXPECT_EQ(load16(f.payload.data() + 2), 20);
    *mode = load32(f.payload.data() + 4);
    *flags = load32(f.payload.data() + 8);
    *result = static_cast<int32_t>(load32(f.payload.data() + 16));
  };
  // These starting values differ from what the first query should return (mode 0, both flag bits
  // set, result 0), so a status that was never filled in cannot pass the checks below.
  uint32_t mode = 9, flags = 0;
  int32_t result = 1;
  port_status(send(client, FrameType::TIMESYNC_PORT_GET), &mode, &flags, &result);
  EXPECT_EQ(mode, 0u);
  // Only bits 1 and 2 are compared. Bit 0, the persisted flag, is left out because no host has
  // chosen a mode yet at this point.
  EXPECT_EQ(flags & 6u, 6u) << "applied and online";
  EXPECT_EQ(result, 0);

  struct Case {
    const char *name;
    Bytes payload;
    std::string expected;
  } cases[] = {
      {"version 2", timesync_port_set(2, 2), error_code_text(51, "unsupported TimeSync port payload version")},
      {"reserved set", timesync_port_set(2, 1, 7), error_code_text(51, "TimeSync set request contains nonzero reserved fields")},
      {"mode 3", timesync_port_set(3), error_code_text(52, "invalid TimeSync port direction")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_code([&] { send(client, FrameType::TIMESYNC_PORT_SET, c.payload); }), c.expected);
  }

  // RTK mode through the RTK module, saved as chosen by a host.
  port_status(send(client, FrameType::TIMESYNC_PORT_SET, timesync_port_set(2)), &mode, &flags, &result);
  EXPECT_EQ(mode, 2u);
  // 7 = 1 + 2 + 4: after a host's SET the persisted bit joins the two that were already on.
  EXPECT_EQ(flags, 7u) << "persisted, applied, online";
  EXPECT_EQ(result, 0);
  std::string saved;
  // With '\0' as the delimiter, getline reads on through the line ends and takes the whole text
  // file. The newline in the searched strings makes each value match in full, so a mode of 2 could
  // not be mistaken for 20.
  std::getline(std::ifstream(dir.path() / "device-config.conf"), saved, '\0');
  EXPECT_NE(saved.find("timesync_port_mode=2\n"), std::string::npos);
  EXPECT_NE(saved.find("timesync_port_mode_manual=1\n"), std::string::npos);

  // The module stops answering: leaving RTK mode cannot confirm its stop,
  // so the change fails and the board stays in RTK mode.
  ASSERT_TRUE(rig.board_command("rtk answering off"));
  // The agent's worker notices at its next poll (a second at most).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool silent = false;
  // The mode change must wait until bit 0 of the RTK status clears. Sent earlier, it could meet an
  // agent that still believes the module answers, and the refusal expected below would depend on
  // timing.
  while (!silent && std::chrono::steady_clock::now() < deadline) {
    const Frame rtk = send(client, FrameType::TIMESYNC_RTK_GET);
    ASSERT_EQ(rtk.payload.size(), 100u);
    silent = (load32(rtk.payload.data() + 4) & 1u) == 0;
    if (!silent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(silent);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::TIMESYNC_PORT_SET, timesync_port_set(0)); }),
            error_code_text(55, "TimeSync apply failed; previous mode restored"));
  port_status(send(client, FrameType::TIMESYNC_PORT_GET), &mode, &flags, &result);
  EXPECT_EQ(mode, 2u);
  // Only the applied bit is compared here; the configuration file is read separately to show that
  // the failed change did not replace the saved mode 2.
  EXPECT_EQ(flags & 2u, 2u) << "the board still reports mode 2";
  std::getline(std::ifstream(dir.path() / "device-config.conf"), saved, '\0');
  EXPECT_NE(saved.find("timesync_port_mode=2\n"), std::string::npos) << "nothing saved";

  // Answering again: the change goes through.
  ASSERT_TRUE(rig.board_command("rtk answering on"));
  port_status(send(client, FrameType::TIMESYNC_PORT_SET, timesync_port_set(0)), &mode, &flags, &result);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(flags, 7u);
}

TEST_F(AgentHandlers, RtkCorrectionRequestsAreAlwaysRefused) {
  start(false);
  Client client = Client::open(client_options(orvex::test::kStreamSocket, 8000));
  client.hello();
  // One text is expected for every correction request below, whatever its payload: zeros, 100
  // equal bytes or nothing at all. The requests are turned down by type and not by what they
  // carry.
  const std::string removed = error_code_text(145, "Agent RTK solver removed; use Timesync RTK API");
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::RTK_CORRECTION_BEGIN, Bytes(8, 0)); }), removed);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::RTK_CORRECTION_DATA, Bytes(100, 0xD3)); }), removed);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::RTK_CORRECTION_DATA); }), removed);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::RTK_CORRECTION_END); }), removed);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::RTK_CORRECTION_STATUS); }), removed);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::RTK_CORRECTION_RESERVED); }), removed);
}

// Without end0 the LiDAR requests that need it are refused.
TEST_F(AgentHandlers, LidarRequestsNeedEnd0) {
  start(false);
  Client client = Client::open(client_options(orvex::test::kStreamSocket, 8000));
  client.hello();
  // All three requests give code 57, but the start request has its own wording, so comparing the
  // text also shows which check refused it.
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_START, lidar_start(1, 0)); }),
            error_code_text(57, "end0 is not enabled with a valid LiDAR subnet configuration"));
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_POWER_GET, lidar_control(1, 0, 1000)); }),
            error_code_text(57, "LiDAR network is not ready"));
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_SPEED_SET, lidar_control(2, 2, 1000)); }),
            error_code_text(57, "LiDAR network is not ready"));
  // The LiDAR service itself is there and idle.
  const orvex::LidarStatus idle = client.lidarStatus();
  // `available` and `enabled` are separate: the service can be present without a stream, and a
  // missing end0 does not make it unavailable.
  EXPECT_TRUE(idle.available);
  EXPECT_FALSE(idle.enabled);
}

// The order matters: malformed requests go first, while nothing streams, then a start, the
// refusals that a running stream causes, and finally a stop, a restart and power control on the
// idle device.
TEST_F(AgentHandlers, LidarStartStopAgainstTheSimulatedMid360) {
  start(true);
  Client client = Client::open(client_options(orvex::test::kStreamSocket, 8000));
  client.hello();

  // end0 was set up at start-up with the default subnet.
  const auto net = client.lidarNetworkStatus();
  // A fatal check, since the start, the packets and the reachability flag further down all depend
  // on a working end0.
  ASSERT_TRUE(net.enabled && net.interface_present && net.link_up && net.address_applied && net.same_subnet)
      << net.error;

  // No LiDAR runs yet, so these refusals come from the requests' own contents. The same power and
  // speed GETs with action 0 and 1000 ms get past this check later and are refused for the running
  // stream instead.
  struct Case {
    const char *name;
    FrameType type;
    Bytes payload;
    std::string expected;
  } refused[] = {
      {"XT32 without point times", FrameType::LIDAR_START, lidar_start(3, 1), error_code_text(51, "XT32 requires a v3 explicit-point-time client")},
      {"point times for a Mid-360", FrameType::LIDAR_START, lidar_start(1, 2), error_code_text(51, "invalid LiDAR start request or model")},
      {"model 4", FrameType::LIDAR_START, lidar_start(4, 0), error_code_text(51, "invalid LiDAR start request or model")},
      {"flags 4", FrameType::LIDAR_START, lidar_start(1, 4), error_code_text(51, "invalid LiDAR start request or model")},
      {"power time-out 0", FrameType::LIDAR_POWER_SET, lidar_control(1, 1, 0), error_code_text(51, "invalid LiDAR power request")},
      {"power time-out 30001", FrameType::LIDAR_POWER_SET, lidar_control(1, 1, 30001), error_code_text(51, "invalid LiDAR power request")},
      {"power GET with action 1", FrameType::LIDAR_POWER_GET, lidar_control(1, 1, 1000), error_code_text(51, "invalid LiDAR power request")},
      {"speed of a Mid-360", FrameType::LIDAR_SPEED_SET, lidar_control(1, 1, 1000), error_code_text(51, "invalid MID-360S speed request")},
      {"speed action 3", FrameType::LIDAR_SPEED_SET, lidar_control(2, 3, 1000), error_code_text(51, "invalid MID-360S speed request")},
      {"speed GET with action 1", FrameType::LIDAR_SPEED_GET, lidar_control(2, 1, 1000), error_code_text(51, "invalid MID-360S speed request")},
      {"speed time-out 10001", FrameType::LIDAR_SPEED_GET, lidar_control(2, 0, 10001), error_code_text(51, "invalid MID-360S speed request")},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_code([&] { send(client, c.type, c.payload); }), c.expected);
  }

  const orvex::LidarStatus started = client.startLidar(orvex::LidarModel::Mid360);
  EXPECT_TRUE(started.available);
  EXPECT_TRUE(started.enabled) << started.error;
  EXPECT_EQ(started.model, 1);

  // Another model while it streams: the running LiDAR keeps its addresses,
  // its stream and its capture claim (time control is refused as owned, not
  // as "streams active").
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_START, lidar_start(2, 1)); }),
            error_code_text(58, "cannot apply LiDAR target IP"));
  // The refused start for model 2 must not have stopped the Mid-360 that was already running.
  EXPECT_TRUE(client.lidarStatus().enabled);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::TIME_SYNC); }), error_code_text(44, "capture/time-control gate is busy"));

  // While it streams: end0 cannot be probed or changed, power control waits.
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_NETWORK_PROBE); }), error_code_text(55, "stop LiDAR before probing end0"));
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_POWER_GET, lidar_control(1, 0, 1000)); }),
            error_code_text(55, "stop sensor streams before LiDAR power control"));
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_SPEED_GET, lidar_control(2, 0, 1000)); }),
            error_code_text(55, "stop sensor streams before LiDAR speed control"));

  // The simulated device is seen (announced and sending) within a few
  // seconds; the LiDAR Ethernet status then shows it reachable.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  orvex::LidarStatus seen = client.lidarStatus();
  // Being connected and having sent packets are separate facts, and both are awaited. If time runs
  // out, the loop just ends and the checks after it report which one is missing, with the agent's
  // error text.
  while (!(seen.connected && seen.packets > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = client.lidarStatus();
  }
  EXPECT_TRUE(seen.connected) << seen.error;
  EXPECT_GT(seen.packets, 0u);
  EXPECT_EQ(seen.lidar_ip, "192.168.1.3");
  // (LIDAR_NETWORK_STATUS flags bit 5: reachable; the SDK's call waits for
  // stopped streams, so the raw request.)
  const Frame network_status = send(client, FrameType::LIDAR_NETWORK_GET);
  // Fatal, because the two reads below use fixed offsets into this payload.
  ASSERT_EQ(network_status.payload.size(), 208u);
  EXPECT_EQ(load32(network_status.payload.data() + 4) & (1u << 5), 1u << 5);
  EXPECT_EQ(load32(network_status.payload.data() + 8), 0u) << "error number";

  // 56 bytes: an 8-byte header and three 16-byte text fields at offsets 8, 24 and 40 for address,
  // mask and LiDAR address. The copied lengths leave out the terminator; the zero-filled buffer
  // supplies it.
  Bytes network(56, 0);
  put16(network, 0, 1);
  put16(network, 2, 56);
  put32(network, 4, 1);
  std::memcpy(network.data() + 8, "192.168.1.5", 11);
  std::memcpy(network.data() + 24, "255.255.255.0", 13);
  std::memcpy(network.data() + 40, "192.168.1.3", 11);
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_NETWORK_SET, network); }),
            error_code_text(55, "stop LiDAR before changing end0 settings"));

  const orvex::LidarStatus stopped = client.stopLidar();
  // The stop has to give back what the start claimed, which the second start from the same session
  // then confirms.
  EXPECT_FALSE(stopped.enabled);
  // Started again, by the same session, and stopped.
  EXPECT_TRUE(client.startLidar(orvex::LidarModel::Mid360).enabled);
  EXPECT_FALSE(client.stopLidar().enabled);

  // Power control on an idle LiDAR: nothing answers the Livox control
  // protocol at the LiDAR's address in the agent's network namespace, so the
  // state is never confirmed and the request is refused.
  EXPECT_EQ(refusal_code([&] { send(client, FrameType::LIDAR_POWER_GET, lidar_control(1, 0, 1000)); }),
            error_code_text(59, "LiDAR power not confirmed; query state before retry"));
  // The log line is matched only up to "failed: ", so the test does not depend on the reason that
  // follows.
  EXPECT_NE(rig.agent().stderr_text().find("orvex-agent: LiDAR power model=1 action=0 failed: "),
            std::string::npos);
}

}  // namespace
