// The R7I camera-control requests and the live exposure change, end to end:
// the whole agent on the simulated Sensor Board and carrier, at the cameras'
// 2 FPS. One scenario: the idle read and staging (81, 82) and the live read
// and compare-and-set (79, 80) with replies of their exact sizes and their
// refusals, on cameras with the row/gain control descriptor; then the same
// board with the live-rows descriptor, where the control requests are
// refused and an EXPOSURE_SET during video changes the rows (179), or ends
// with ERROR 65 when video stops in the middle of the change.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/camera_control.hpp"
#include "orvex/common/le.hpp"
#include "orvex/wire.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvex::test::sdk_names;

constexpr uint8_t kError = 255;

// VIDEO_START {width, height, rate, byte budget, mode}: thumbnails on the
// socket at 2 FPS.
Bytes video_start_2fps() {
  Bytes b(20, 0);
  store32(b.data(), 1280);
  store32(b.data() + 4, 1024);
  store32(b.data() + 8, 2);
  store32(b.data() + 12, 4194304);
  store32(b.data() + 16, 15);
  return b;
}

Bytes read_request() { return {1, 0, 8, 0, 0, 0, 0, 0}; }

// A set request with the given per-camera rows (gain 16, manual).
Bytes set_request(uint64_t epoch, uint64_t revision, const uint16_t rows[4]) {
  Bytes b(104, 0);
  store16(b.data(), 1);
  store16(b.data() + 2, 104);
  store64(b.data() + 8, epoch);
  store64(b.data() + 16, revision);
  for (unsigned c = 0; c < 4; ++c) {
    const uint16_t f[10] = {3, 4096, rows[c], 16, 900, 16, 1433, 100, 0, 0};
    for (unsigned i = 0; i < 10; ++i) store16(b.data() + 24 + 20 * c + 2 * i, f[i]);
  }
  return b;
}

// EXPOSURE_SET version 4: live rows of all four cameras at unit gain.
Bytes live_rows(const uint32_t rows[4]) {
  Bytes b(44, 0);
  store16(b.data(), 4);
  store16(b.data() + 2, 44);
  store32(b.data() + 4, 0x1E);
  for (unsigned c = 0; c < 4; ++c) {
    store32(b.data() + 12 + 4 * c, rows[c]);
    store32(b.data() + 28 + 4 * c, 1024);
  }
  return b;
}

struct Reply {
  uint8_t type = 0;
  Bytes payload;
  orvex::Frame frame() const { return {static_cast<FrameType>(type), 0, 0, payload}; }
  std::string text() const {
    if (type == kError && payload.size() >= 3) {
      return std::to_string(load16(payload.data())) + " " + reinterpret_cast<const char *>(payload.data() + 2);
    }
    return "type " + std::to_string(type) + " size " + std::to_string(payload.size());
  }
};

class AgentCameraControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  void TearDown() override {
    if (fd >= 0) close(fd);
    if (!orvex::test::private_run()) return;
    if (rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
    const std::string log = rig.agent().stderr_text();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  void send(uint8_t type, uint32_t sequence, const Bytes &payload) {
    ASSERT_EQ(0, orvex_wire_send_frame(fd, type, sequence, payload.empty() ? nullptr : payload.data(),
                                       static_cast<uint32_t>(payload.size())));
  }

  // The replies to `sequences`, in any order, skipping stream frames; a
  // generous bound only for a failing test.
  std::vector<Reply> replies(const std::vector<uint32_t> &sequences) {
    std::vector<Reply> out(sequences.size());
    std::vector<bool> got(sequences.size(), false);
    size_t left = sequences.size();
    const std::atomic<int> never{0};
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (left > 0 && Clock::now() < until) {
      orvex_wire_frame f{};
      if (orvex_wire_read_frame(fd, &never, &f) != 0) continue;
      for (size_t i = 0; i < sequences.size(); ++i) {
        if (!got[i] && f.sequence == sequences[i] && f.type != wire_type(FrameType::VIDEO_CHUNK) &&
            f.type != wire_type(FrameType::VIDEO_META) && f.type != wire_type(FrameType::HEARTBEAT)) {
          out[i].type = f.type;
          out[i].payload.assign(f.payload, f.payload + f.length);
          got[i] = true;
          --left;
          break;
        }
      }
      orvex_wire_frame_release(&f);
    }
    for (size_t i = 0; i < sequences.size(); ++i) EXPECT_TRUE(got[i]) << "no reply to " << sequences[i];
    return out;
  }

  Reply request(uint8_t type, const Bytes &payload = {}) {
    const uint32_t sequence = ++next_sequence;
    send(type, sequence, payload);
    return replies({sequence})[0];
  }

  bool wait_for(const std::function<bool()> &cond, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  int fd = -1;
  uint32_t next_sequence = 10;
};

constexpr uint8_t kGet = 79, kSet = 80, kIdleGet = 81, kIdleStage = 82;
constexpr uint8_t kStatus = 196, kIdleStatus = 197;

TEST_F(AgentCameraControl, RowGainRequestsThenLiveExposureChange) {
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  // The carrier at a quarter frame per second spares the machine four pocl
  // lanes at full rate; the control loop and the live change see the
  // cameras' own 2 FPS descriptors.
  rig.with_camera_pipeline("R7I", 1, 250);
  ASSERT_TRUE(rig.start_product(dir.path(), "2", {"--live-control", "4"})) << rig.error();
  fd = orvex::test::connect_unix(orvex::test::kStreamSocket, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Before HELLO: the dispatcher's refusal.
  EXPECT_EQ("41 HELLO version authentication required", request(kIdleGet, read_request()).text());
  ASSERT_EQ(wire_type(FrameType::HELLO_RESPONSE),
            request(wire_type(FrameType::HELLO), orvex::test::hello_request_payload("1.3.0")).type);

  // Idle: read, stage, stale staging.
  const Reply idle = request(kIdleGet, read_request());
  ASSERT_EQ("type 197 size 112", idle.text()) << rig.agent().stderr_text();
  EXPECT_EQ(1u, load16(idle.payload.data()));
  EXPECT_EQ(112u, load16(idle.payload.data() + 2));
  EXPECT_EQ(1u, load32(idle.payload.data() + 4));
  const uint64_t idle_epoch = load64(idle.payload.data() + 8);
  EXPECT_NE(0u, idle_epoch);
  EXPECT_EQ(1u, load64(idle.payload.data() + 16));
  const uint16_t staged[4] = {80, 100, 120, 140};
  const Reply stage = request(kIdleStage, set_request(idle_epoch, 1, staged));
  ASSERT_EQ("type 197 size 112", stage.text());
  EXPECT_EQ(2u, load64(stage.payload.data() + 16));
  for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(staged[c], load16(stage.payload.data() + 32 + 20 * c + 4)) << c;
  EXPECT_EQ("65 idle row/gain staging unavailable (-116)",
            request(kIdleStage, set_request(idle_epoch, 1, staged)).text());
  Bytes flags4 = set_request(idle_epoch, 2, staged);
  store16(flags4.data() + 24 + 16, 4);
  EXPECT_EQ("43 invalid row/gain control v1 request", request(kIdleStage, flags4).text());
  EXPECT_EQ("43 invalid request payload size", request(kGet, Bytes{1, 0, 8, 0, 0, 0, 0}).text());
  // No capture of this session: the live read is refused.
  EXPECT_EQ("65 row/gain control unavailable (-1)", request(kGet, read_request()).text());

  // Capture: the loop runs on the staged set.
  const Reply started = request(wire_type(FrameType::VIDEO_START), video_start_2fps());
  ASSERT_EQ(wire_type(FrameType::VIDEO_STATUS), started.type) << started.text() << rig.agent().stderr_text();
  const Reply live = request(kGet, read_request());
  ASSERT_EQ("type 196 size 256", live.text()) << rig.agent().stderr_text();
  EXPECT_EQ(1u, load16(live.payload.data()));
  EXPECT_EQ(256u, load16(live.payload.data() + 2));
  EXPECT_EQ(1u, live.payload[4] & 1u) << "loop running";
  const uint64_t epoch = load64(live.payload.data() + 8);
  const uint64_t revision = load64(live.payload.data() + 16);
  EXPECT_NE(0u, epoch);
  EXPECT_NE(0u, revision);
  EXPECT_EQ(0, static_cast<int32_t>(load32(live.payload.data() + 28)));
  EXPECT_NE(0u, load64(live.payload.data() + 32));
  for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(staged[c], load16(live.payload.data() + 48 + 20 * c + 4)) << c;
  // The host library's strict parsers take the agent's replies (its
  // observations included) as they are.
  EXPECT_NO_THROW(orvex::parseCameraControlIdleStatus(stage.frame()));
  EXPECT_NO_THROW(orvex::parseCameraControlStatus(live.frame()));
  const uint16_t changed[4] = {80, 110, 120, 140};
  const Reply set = request(kSet, set_request(epoch, revision, changed));
  ASSERT_EQ("type 196 size 256", set.text());
  EXPECT_EQ(revision + 1, load64(set.payload.data() + 16));
  EXPECT_EQ(110u, load16(set.payload.data() + 48 + 20 + 4));
  EXPECT_NO_THROW(orvex::parseCameraControlStatus(set.frame()));
  EXPECT_EQ("65 row/gain control unavailable (-116)", request(kSet, set_request(epoch, revision, changed)).text());
  EXPECT_EQ("65 row/gain control unavailable (-116)", request(kSet, set_request(epoch + 1, revision + 1, changed)).text());
  EXPECT_EQ("65 idle row/gain staging unavailable (-16)", request(kIdleGet, read_request()).text());
  ASSERT_EQ(wire_type(FrameType::VIDEO_STATUS), request(wire_type(FrameType::VIDEO_STOP)).type);

  // The next capture starts from the last accepted set.
  const Reply after = request(kIdleGet, read_request());
  ASSERT_EQ("type 197 size 112", after.text());
  EXPECT_EQ(110u, load16(after.payload.data() + 32 + 20 + 4));

  // The same board, answering again after a silence with the live-rows
  // descriptor: no row/gain control.
  ASSERT_TRUE(rig.board_command("silence on"));
  std::string refused;
  EXPECT_TRUE(wait_for([&] { return (refused = request(kIdleGet, read_request()).text()).rfind("61 ", 0) == 0; }, 20))
      << refused;
  ASSERT_TRUE(rig.board_command("live-control 3"));
  ASSERT_TRUE(rig.board_command("silence off"));
  EXPECT_TRUE(wait_for([&] { return rig.agent().stderr_text().find("product re-confirmation rc=0") != std::string::npos; },
                       20))
      << rig.agent().stderr_text();
  for (uint8_t type : {kGet, kSet, kIdleGet, kIdleStage}) {
    const Bytes p = type == kSet || type == kIdleStage ? set_request(epoch, revision, changed) : read_request();
    EXPECT_EQ("61 matched R7I control descriptor v4 required", request(type, p).text()) << int(type);
  }

  // A live exposure change during video: answered when the rows are set.
  const Reply restarted = request(wire_type(FrameType::VIDEO_START), video_start_2fps());
  ASSERT_EQ(wire_type(FrameType::VIDEO_STATUS), restarted.type) << restarted.text() << rig.agent().stderr_text();
  const Reply exposure = request(wire_type(FrameType::EXPOSURE_GET));
  ASSERT_EQ(wire_type(FrameType::EXPOSURE_RESPONSE), exposure.type) << exposure.text();
  uint32_t rows[4];
  for (unsigned c = 0; c < 4; ++c) rows[c] = (2 * load32(exposure.payload.data() + 12 + 4 * c)) / 125;
  rows[1] = 800;
  const Reply changed_rows = request(wire_type(FrameType::EXPOSURE_SET), live_rows(rows));
  ASSERT_EQ("type 179 size 44", changed_rows.text()) << rig.agent().stderr_text();
  EXPECT_EQ(50000u, load32(changed_rows.payload.data() + 12 + 4));  // 800 rows

  // Another change, with the board slow to answer, and video stopped
  // meanwhile: the change ends cancelled.
  ASSERT_TRUE(rig.board_command("control-delay 3000 CLE3"));
  rows[1] = 600;
  const uint32_t change = ++next_sequence, stop = ++next_sequence;
  send(wire_type(FrameType::EXPOSURE_SET), change, live_rows(rows));
  send(wire_type(FrameType::VIDEO_STOP), stop, {});
  const std::vector<Reply> both = replies({change, stop});
  EXPECT_EQ("65 live exposure unconfirmed: Operation canceled", both[0].text()) << rig.agent().stderr_text();
  EXPECT_EQ(wire_type(FrameType::VIDEO_STATUS), both[1].type) << both[1].text();
}

}  // namespace
