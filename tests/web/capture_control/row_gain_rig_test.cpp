// The row/gain mailbox and driver over the host SDK's client against the
// whole agent on the simulated rig, with the R7I thumbnail stream running at
// a slow trigger (no exact-cadence loop around them): a change posted at the
// snapshot's revision is sent once, accepted at revision + 1 with the
// configuration echoed exactly, and the simulated cameras' frames (one
// exposure model shared by the simulated board and carrier) then carry it:
// the exposure their thumbnails report and their brightness.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <numeric>

#include "capture_control/row_gain.hpp"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/error.hpp"
#include "orvex/events.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::FrameType;
using orvex::roziraz::Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class RowGainRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // The agent's controller needs its cameras' frames at least every
    // second, which GPU lanes on pocl do not deliver under a sanitizer: the
    // normal pass runs this case.
    if (kSanitized) GTEST_SKIP() << "GPU lanes at 1 FPS are beyond a sanitizer build";
    const std::string why = orvex::test::pocl_unusable();
    ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";
    if (!why.empty()) GTEST_SKIP() << "pocl unusable, GPU lanes not tested: " << why;
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
    env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");
  }

  void TearDown() override {
    if (HasFailure() && orvex::test::private_run()) std::cerr << rig.agent().stderr_text();
    if (orvex::test::private_run() && rig.agent().running()) {
      EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
    }
  }

  // The agent's report of a machine that could not keep even this rate: a
  // lane overran or the carrier lost frames. Empty when none.
  std::string overload() {
    const std::string log = rig.agent().stderr_text();
    for (const char *mark : {"fault=-2003", "carrier frames lost"}) {
      const size_t at = log.find(mark);
      if (at == std::string::npos) continue;
      const size_t begin = log.rfind('\n', at);
      const size_t from = begin == std::string::npos ? 0 : begin + 1;
      return log.substr(from, log.find('\n', at) - from);
    }
    return "";
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

#define SKIP_WHEN_OVERRUN(ok)                                                                     \
  do {                                                                                            \
    if (!(ok) && !overload().empty())                                                             \
      GTEST_SKIP() << "the GPU lanes could not keep the rate on this machine: " << overload();   \
  } while (false)

// One camera's thumbnails as they arrive: the exposure and gain their
// headers report and the mean of their first chunk's pixels.
struct Thumbnail {
  uint32_t exposure_us = 0;
  uint32_t gain_x1024 = 0;
  double brightness = 0;
};

TEST_F(RowGainRig, AChangeIsAcceptedOnceAndTheFramesCarryIt) {
  // The carrier at one frame per second spares the machine the GPU lanes
  // at full rate; the agent's controller sees the cameras' own descriptors.
  rig.with_camera_pipeline("R7I", 1, 1000);
  ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "2", "--live-control", "4"},
                        {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
      << rig.error();
  orvex::roziraz::ClientOptions options;
  options.socket_path = orvex::test::kStreamSocket;
  options.raw_queue_frames = 1024;
  options.raw_queue_bytes = 134217728;
  options.queue_stream_frames = true;
  Client client = Client::open(options);

  // Every camera manual at the reference exposure (80 rows, unity gain).
  const orvex::CameraControlIdleStatus idle = client.cameraControlIdle();
  orvex::CameraRowGainConfigs reference = idle.configs;
  for (auto &c : reference) {
    c.auto_rows = c.auto_gain = false;
    c.min_rows = 3;
    c.max_rows = 4096;
    c.rows = 80;
    c.min_gain = 16;
    c.gain = 16;
  }
  client.stageCameraControlIdle(idle, reference);
  client.startOrvexk7mPreview();

  orvexk7m::RowGainMailbox mailbox;
  const uint64_t session = mailbox.attach();
  orvexk7m::RowGainDriver<Client> driver(client, mailbox, session);
  Thumbnail last[4];
  // Runs the capture loop's part for `seconds`, or until `done` holds.
  const auto run = [&](double seconds, const std::function<bool()> &done) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      driver.tick(Clock::now(), true);
      orvex::Frame f;
      try {
        f = client.readFrame(100);
      } catch (const orvex::roziraz::Error &e) {
        if (e.code() != orvex::roziraz::ErrorCode::timeout) throw;
        continue;
      }
      if (driver.response(f, Clock::now())) {
        if (done()) return true;
        continue;
      }
      if (f.type == FrameType::VIDEO_CHUNK) {
        const orvex::VideoChunkView v = orvex::parseVideoChunkView(f);
        if (v.kind == 5 && v.offset == 0 && v.camera < 4 && v.length > 64) {
          Thumbnail &t = last[v.camera];
          t.exposure_us = orvex::le::load32(v.data + 28);
          t.gain_x1024 = orvex::le::load32(v.data + 32);
          t.brightness = std::accumulate(v.data + 64, v.data + v.length, 0.0) / static_cast<double>(v.length - 64);
        }
        if (v.flags & 2) client.sendVideoAck(v.frame_id);  // the item's last chunk
      }
      if (done()) return true;
    }
    return false;
  };

  const bool started = run(30, [&] {
    const auto v = mailbox.view();
    return v.ready && last[1].exposure_us == 5000 && last[0].exposure_us == 5000;
  });
  SKIP_WHEN_OVERRUN(started);
  ASSERT_TRUE(started) << mailbox.view().error << " ready " << mailbox.view().ready << " exposure " << last[0].exposure_us << " "
      << last[1].exposure_us << " gain " << last[1].gain_x1024;
  const auto before = mailbox.view();
  EXPECT_EQ(before.snapshot.configs, reference);
  const double dark1 = last[1].brightness, dark0 = last[0].brightness;
  EXPECT_EQ(last[1].gain_x1024, 1024u);

  orvexk7m::RowGainRequest request;
  request.capture_epoch = before.snapshot.capture_epoch;
  request.config_revision = before.snapshot.config_revision;
  request.cameras = reference;
  request.cameras[1].rows = 160;
  const auto job = mailbox.post(request, Clock::now());
  const bool answered = run(10, [&] { return !mailbox.view().pending; });
  SKIP_WHEN_OVERRUN(answered);
  ASSERT_TRUE(answered) << mailbox.view().error;
  const auto accepted = mailbox.view();
  EXPECT_EQ(accepted.error, "");
  EXPECT_FALSE(accepted.failed);
  EXPECT_EQ(accepted.snapshot.config_revision, request.config_revision + 1);
  EXPECT_EQ(accepted.snapshot.configs, request.cameras);

  // The frames adopt it: twice the exposure, brighter thumbnails; camera 0
  // as it was.
  const bool adopted = run(15, [&] { return last[1].exposure_us == 10000; });
  SKIP_WHEN_OVERRUN(adopted);
  ASSERT_TRUE(adopted) << last[1].exposure_us;
  run(2.5, [] { return false; });  // a whole thumbnail of each camera at the new setting
  SKIP_WHEN_OVERRUN(!mailbox.view().failed);
  EXPECT_EQ(last[1].exposure_us, 10000u);
  EXPECT_EQ(last[0].exposure_us, 5000u);
  EXPECT_GT(last[1].brightness, dark1 * 1.4) << dark1 << " -> " << last[1].brightness;
  EXPECT_NEAR(last[0].brightness, dark0, dark0 * 0.1 + 1);
  EXPECT_FALSE(mailbox.view().failed) << mailbox.view().error;

  // The old request, posted again, is refused: nothing is replayed.
  EXPECT_THROW(mailbox.post(request, Clock::now()), orvex_web::web::HttpError);
  driver.disable();
  run(3.5, [&] { return !driver.awaiting(); });
  mailbox.close(session);
  client.stopVideo();
}

}  // namespace
