// VIDEO_START's camera pipeline, end to end: the whole agent in its sandbox on
// the simulated Sensor Board, with its camera pipeline on the simulated
// platform (carrier, software ISP, libjpeg-turbo encoder, and the simulated
// GPU driver on pocl), at the cameras' real rates. What the pipeline starts,
// keeps warm, reuses and stops is read from the agent's replies and log.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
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

namespace fs = std::filesystem;
using namespace orvex::test::sdk_names;

ClientOptions options() { return orvex::test::client_options(orvex::test::kStreamSocket, 15000); }

// VIDEO_START {width, height, rate, byte budget, mode}.
Bytes video_start(uint32_t rate, uint32_t mode = 0) { return orvex::test::video_start_payload(rate, mode); }

// CONFIG_SET version 4 with the MJPEG quality alone.
Bytes config_set_quality(uint32_t quality) {
  Bytes b(60, 0);
  orvex::le::store16(b.data(), 4);
  orvex::le::store16(b.data() + 2, 60);
  orvex::le::store32(b.data() + 4, 4);
  orvex::le::store32(b.data() + 24, quality);
  return b;
}

// "code text" of an ERROR reply, or "type N".
std::string outcome(const Frame &f) { return orvex::test::frame_outcome(f); }

class AgentVideoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  // The board reports `product` (1 V6N2, 2 R7I), and the agent's carrier
  // carries the same cameras.
  void start(const char *product_code, const std::string &product, unsigned carrier_planes = 1,
             std::vector<std::string> board_extra = {}, unsigned trigger_mfps = 0) {
    rig.with_camera_pipeline(product, carrier_planes, trigger_mfps);
    ASSERT_TRUE(rig.start_product(dir.path(), product_code, board_extra)) << rig.error();
  }

  void TearDown() override {
    if (!orvex::test::private_run()) return;
    // An agent that ended early (a sanitizer report ends it) shows its log.
    if (rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
    const std::string log = rig.agent().stderr_text();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  }

  size_t count(const std::string &line) {
    const std::string log = rig.agent().stderr_text();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  }

  // Only a bound for a failing test: a profile start sets up four GPU lanes,
  // which an instrumented agent on a loaded machine takes tens of seconds for.
  Frame send(Client &c, FrameType type, const Bytes &payload = {}) { return c.command(type, payload, 90000); }
  std::string answer(Client &c, FrameType type, const Bytes &payload = {}) {
    try {
      return outcome(send(c, type, payload));
    } catch (const orvex::roziraz::Error &e) {
      const std::string what = e.what();
      const size_t at = what.find("code=");
      return at == std::string::npos ? what : what.substr(at + 5);
    }
  }

  // A VIDEO_START answered VIDEO_STATUS with video on at `rate`.
  void expect_running(Client &c, uint32_t rate, uint32_t mode, const char *what) {
    const Frame f = send(c, FrameType::VIDEO_START, video_start(rate, mode));
    ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << what << ": " << outcome(f) << "\n" << rig.agent().stderr_text();
    ASSERT_EQ(f.payload.size(), 20u);
    EXPECT_EQ(f.payload[0], 1) << what;
    EXPECT_EQ(f.payload[1], 4) << what;
    EXPECT_EQ(load16(f.payload.data() + 2), rate) << what;
    EXPECT_EQ(load32(f.payload.data() + 16), mode) << what;
  }

  void expect_stopped(Client &c, const char *what) {
    Frame f;
    try {
      f = send(c, FrameType::VIDEO_STOP);
    } catch (const orvex::roziraz::Error &e) {
      FAIL() << what << ": " << e.what() << "\n" << rig.agent().stderr_text();
    }
    ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << what << ": " << outcome(f);
    EXPECT_EQ(f.payload[0], 0) << what;
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

// The GPU cases only start and stop the profile stream: their carrier runs at
// a quarter frame per second so that four pocl lanes at the board's rates do
// not starve the tests running beside them.
constexpr unsigned kGpuTriggerMfps = 250;

const char kIspStarted[] = "raw_isp_mjpeg: carrier device=/dev/video11 raw=1280x1024";
const char kReused[] = "orvex-agent: carrier ISP pipeline already active, reusing warm stream";

// The RAW8 ISP path: started by the first start, kept warm across a stop and
// reused, stopped and started again for another rate and after a change of
// the MJPEG quality.
TEST_F(AgentVideoStart, V6n2IspPathStartsStaysWarmAndRestartsForNewSettings) {
  start("1", "V6N2");
  Client client = Client::open(options());
  client.hello();

  expect_running(client, 10, 0, "first start");
  const Frame status = send(client, FrameType::VIDEO_START, video_start(10));
  ASSERT_EQ(status.type, FrameType::VIDEO_STATUS) << "the same start again: " << outcome(status);
  EXPECT_EQ(load32(status.payload.data() + 4), 1280u);
  EXPECT_EQ(load32(status.payload.data() + 8), 1024u);
  EXPECT_EQ(load32(status.payload.data() + 12), 4194304u);
  EXPECT_EQ(count(kIspStarted), 1u);
  EXPECT_EQ(count("orvex-agent: video stream start source=carrier-isp cameras=4 1280x1024 fps=10 max_frame=4194304"), 1u);
  EXPECT_EQ(count("orvex-agent: carrier device=/dev/video11"), 1u);

  expect_stopped(client, "first stop");
  expect_running(client, 10, 0, "start on the warm path");
  EXPECT_EQ(count(kReused), 1u);
  EXPECT_EQ(count(kIspStarted), 1u) << "the warm path was started again";

  // Another rate: the warm path stops and a new one starts at that rate.
  expect_stopped(client, "second stop");
  expect_running(client, 15, 0, "start at another rate");
  EXPECT_EQ(count("orvex-agent: carrier ISP pipeline stopped for fps change fps=10 requested=15"), 1u);
  EXPECT_EQ(count(kIspStarted), 2u);
  EXPECT_EQ(count(kReused), 1u);

  // A configuration change of the MJPEG quality tears the warm path down:
  // the next start at the same rate starts a new one with the new quality.
  expect_stopped(client, "third stop");
  const Frame config = send(client, FrameType::CONFIG_SET, config_set_quality(77));
  ASSERT_EQ(config.type, FrameType::CONFIG_RESPONSE) << outcome(config);
  expect_running(client, 15, 0, "start after the configuration change");
  EXPECT_EQ(count(kIspStarted), 3u);
  EXPECT_EQ(count("jpeg_q=77"), 1u);
  EXPECT_EQ(count(kReused), 1u);
  expect_stopped(client, "last stop");
}

// A pipeline that cannot start refuses the start and leaves nothing running:
// no capture claim, no warm path to reuse.
TEST_F(AgentVideoStart, IspStartFailureIsRefused) {
  start("1", "V6N2", 2);
  Client client = Client::open(options());
  client.hello();
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(answer(client, FrameType::VIDEO_START, video_start(10)), "18 camera receive/ISP initialization failed")
        << "attempt " << attempt;
  }
  EXPECT_EQ(count("orvex-agent: carrier ISP start failed"), 2u);
  EXPECT_EQ(count(kReused), 0u);
  EXPECT_EQ(count("orvex-agent: video stream start"), 0u);
  Bytes imu(12, 0);
  orvex::le::store32(imu.data(), 1);
  EXPECT_EQ(answer(client, FrameType::IMU_START, imu), "44 start camera before IMU in this session");
}

// A R7I thumbnail delivery on the stream socket: the profile stream starts
// with four GPU RAW12 lanes on pocl; so does a cadence start, although this
// board's cameras lack the row/gain (v4) descriptor that its recording
// transaction needs.
TEST_F(AgentVideoStart, R7iThumbnailProfileStart) {
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  start("2", "R7I", 1, {}, kGpuTriggerMfps);
  Client client = Client::open(options());
  client.hello();

  // (ERROR texts are cut to the frame's text field.)
  EXPECT_EQ(answer(client, FrameType::VIDEO_START, video_start(1, 7)),
            "12 R7I USB requires RAW; socket previews require t");

  // The start waits for the four GPU lanes to build their kernels, which
  // takes pocl seconds (more in the sanitizer builds).
  const Frame f = client.command(FrameType::VIDEO_START, video_start(1, 15), 60000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();
  EXPECT_EQ(f.payload[0], 1);
  EXPECT_EQ(f.payload[1], 4);
  EXPECT_EQ(load16(f.payload.data() + 2), 1u);
  EXPECT_EQ(load32(f.payload.data() + 4), 640u);
  EXPECT_EQ(load32(f.payload.data() + 8), 384u);
  EXPECT_EQ(load32(f.payload.data() + 12), 26214400u);
  EXPECT_EQ(load32(f.payload.data() + 16), 15u);
  EXPECT_EQ(count("orvex-agent: video stream start source=carrier-isp"), 1u);
  // The same delivery again changes nothing; recording needs the cadence
  // client on a R7I.
  const Frame again = send(client, FrameType::VIDEO_START, video_start(1, 15));
  EXPECT_EQ(again.type, FrameType::VIDEO_STATUS) << outcome(again);
  EXPECT_EQ(answer(client, FrameType::VIDEO_START, video_start(1, 31)),
            "19 recording requires source-cadence client; maxim");
  expect_stopped(client, "stop");
  // Cameras without the row/gain control descriptor take the SDK's cadence
  // preview (mode 47 at 2000 milli-FPS) all the same: the record-bound
  // thumbnail stream starts, its recording transaction unqualified.
  const Frame cadence = send(client, FrameType::VIDEO_START, video_start(2000, 47));
  ASSERT_EQ(cadence.type, FrameType::VIDEO_STATUS) << outcome(cadence) << "\n" << rig.agent().stderr_text();
  EXPECT_EQ(cadence.payload[0], 1);
  EXPECT_EQ(load16(cadence.payload.data() + 2), 2000u);
  EXPECT_EQ(load32(cadence.payload.data() + 16), 47u);
  expect_stopped(client, "stop after the cadence preview");
  // The agent's end stops the stream, whose four lanes report their counts
  // (once per stream).
  ASSERT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
  for (int camera = 0; camera < 4; camera++) {
    EXPECT_EQ(count("profile-stream camera=" + std::to_string(camera) + " received="), 2u) << camera;
  }
}

// A T3X9's mixed cameras on the profile path: the RAW12 cameras in GPU
// lanes, the RAW8 ones through the ISP path inside the profile stream. A
// T3X9 takes no other delivery.
TEST_F(AgentVideoStart, T3x9MixedProfileStart) {
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  start("3", "T3X9", 1, {}, kGpuTriggerMfps);
  Client client = Client::open(options());
  client.hello();
  const Frame f = client.command(FrameType::VIDEO_START, video_start(1, 3), 60000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();
  EXPECT_EQ(f.payload[0], 1);
  EXPECT_EQ(load32(f.payload.data() + 12), 26214400u);
  EXPECT_EQ(load32(f.payload.data() + 16), 3u);
  EXPECT_EQ(count("raw_isp_mjpeg: carrier device=assembled-profile001"), 1u) << rig.agent().stderr_text();
  expect_stopped(client, "stop");
  EXPECT_EQ(answer(client, FrameType::VIDEO_START, video_start(1, 0)), "18 capture options do not match detected product");
  ASSERT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
  for (int camera = 0; camera < 4; camera++) {
    EXPECT_EQ(count("profile-stream camera=" + std::to_string(camera) + " received="), 1u) << camera;
  }
}

// Cameras with the version-4 row/gain control descriptor start through the
// camera control session: it prepares every camera before acquisition and
// attaches its loop to the running capture. The loop runs at the native
// 2 fps only, so a 1 fps start is refused at its preparation, never answered
// as running.
TEST_F(AgentVideoStart, R7iWithControlV4StartsThroughTheControlSession) {
  start("2", "R7I", 1, {"--live-control", "4"}, kGpuTriggerMfps);
  Client client = Client::open(options());
  client.hello();
  EXPECT_EQ(answer(client, FrameType::VIDEO_START, video_start(1, 15)), "8 sensor-board capture prepare failed: -95");
  EXPECT_EQ(count("orvex-agent: aggregate camera+IMU preparation failed: -95"), 1u);
  EXPECT_EQ(count("orvex-agent: video stream start"), 0u);

  // The rest streams from four GPU lanes.
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  const Frame f = send(client, FrameType::VIDEO_START, video_start(2, 15));
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << rig.agent().stderr_text();
  EXPECT_EQ(f.payload[0], 1);
  EXPECT_EQ(count("orvex-agent: video stream start"), 1u);
  EXPECT_EQ(count("orvex-agent: control attachment"), 0u);
  expect_stopped(client, "stop");
  client.close();

  // The SDK's R7I preview is a cadence start (mode 47 at 2000 milli-FPS):
  // the source-recording session qualifies the board's cadence and the
  // record-bound thumbnail stream starts, answered with its VIDEO_STATUS.
  ClientOptions o = options();
  o.queue_stream_frames = true;
  o.raw_queue_bytes = 268435456;  // the first items carry their 17 MB RAW
  o.raw_queue_frames = 65536;
  Client sdk = Client::open(o);
  sdk.hello();
  const std::array<uint32_t, 4> preview = sdk.startOrvexk7mPreview();
  EXPECT_EQ(preview, (std::array<uint32_t, 4>{1, 640, 384, 26214400}));
  EXPECT_EQ(sdk.orvexk7mSourceMilliFps(), 2000);
  EXPECT_EQ(count("orvex-agent: video stream start"), 2u);
  EXPECT_EQ(count("orvex-agent: control attachment"), 0u);
  expect_stopped(sdk, "stop after the preview");
}

}  // namespace
