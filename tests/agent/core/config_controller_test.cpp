// CONFIG_GET and CONFIG_SET against a runtime without a Sensor Board: the
// ordered refusals, the reply layout and the file after a save.
#include "core/handlers/config_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/link/reply_builders.h"
#include "core/runtime/agent_options.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"

using orvex::test::HostFrame;
using orvex::test::ScopedEnv;
using orvex::test::StderrCapture;
using orvex::test::TempDir;

namespace {

// Builds a 60-byte CONFIG_SET request: version 4 at offset 0, its own size at 2, the field mask at
// 4, then the values. Mask bit 1 selects fps, 2 the IMU rate, 4 the quality and 8 the baud, so 1 |
// 2 | 4 = 7 leaves the baud alone. Offsets 16 and 20 stay zero here; in a reply they carry the
// generation and the persisted flag.
std::vector<uint8_t> set_payload(uint32_t mask, uint32_t fps, uint32_t imu, uint32_t quality, uint32_t baud) {
  std::vector<uint8_t> p(60, 0);
  orvex::le::store16(p.data(), 4);
  orvex::le::store16(p.data() + 2, 60);
  orvex::le::store32(p.data() + 4, mask);
  orvex::le::store32(p.data() + 8, fps);
  orvex::le::store32(p.data() + 12, imu);
  orvex::le::store32(p.data() + 24, quality);
  orvex::le::store32(p.data() + 28, baud);
  return p;
}

// Gives each test its own runtime, temporary directory and socket pair. Requests reach the handler
// by a direct call, with no server loop between, and replies are read from the other end of the
// pair.
class ConfigControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // Cleared before start(), so that values inherited from the caller's environment cannot reach
    // the runtime under test.
    for (const char *n : {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG", "ORVEX_MJPEG_Q"}) env.unset(n);
    config_path = (dir.path() / "etc" / "device-config.conf").string();
    start();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  }

  // Kept apart from SetUp so that a test can shut the runtime down and start it again under
  // another environment. argv points into the strings of args, so args must not change while argv
  // is in use.
  void start() {
    std::vector<std::string> args = {"orvex-agent", "--no-sensor-board", "--config-path", config_path};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    agent_options o{};
    ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), &o), 0);
    StderrCapture cap;
    runtime_init(rt.get());
    runtime_apply_options(rt.get(), &o);
    runtime_start_sensor_board(rt.get(), &o);
    EXPECT_TRUE(orvex::test::wait_for_stream_sockets());
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp gave up early; without a private run there is no
    // started runtime or open socket to clean up.
    if (!orvex::test::private_run()) return;
    close(sv[0]);
    close(sv[1]);
    StderrCapture cap;
    runtime_deinit(rt.get());
  }

  // Sends one request through the handler and returns the reply.
  HostFrame call(uint8_t type, uint32_t seq, const std::vector<uint8_t> &payload, std::string *log = nullptr) {
    // Bytes 8 and 9, the flags, stay zero; the sequence and the payload length follow at 10 and
    // 14.
    uint8_t header[18] = {'Z', 'E', 'L', 'T', 'A', 'N', 1, type};
    orvex::le::store32(header + 10, seq);
    orvex::le::store32(header + 14, static_cast<uint32_t>(payload.size()));
    StderrCapture cap;
    // The handler and the read share one thread, which works because the small reply fits in the
    // socket buffer. The capture covers only this call, so the log holds nothing from startup.
    int rc = config_controller_handle(sv[0], header, payload.data(), rt.get());
    std::string text = cap.stop();
    if (log) *log = text;
    // A refusal is also a handled request: the handler returns 0 and the error travels in the
    // reply frame.
    EXPECT_EQ(rc, 0);
    HostFrame f;
    EXPECT_TRUE(orvex::test::read_host_frame(sv[1], &f));
    EXPECT_EQ(f.sequence, seq);
    return f;
  }

  static std::string error_text(const HostFrame &f) {
    return std::string(reinterpret_cast<const char *>(f.payload.data() + 2));
  }

  // An error payload is 50 bytes: a 2-byte code, up to 47 characters and a terminating zero.
  // Callers pass the full message and only its first 47 characters are compared, so the
  // 51-character "stop capture ..." text is matched up to "MJPEG qua". A failed ASSERT leaves this
  // helper only, not the calling test.
  void expect_error(const HostFrame &f, uint16_t code, const std::string &text) {
    ASSERT_EQ(f.type, 255);
    ASSERT_EQ(f.payload.size(), 50u);
    EXPECT_EQ(orvex::le::load16(f.payload.data()), code);
    EXPECT_EQ(error_text(f), text.substr(0, 47));
    // Everything after the text must be zero: a 22-character message is checked from byte 24, a
    // cut one only at byte 49.
    for (size_t i = 2 + std::min<size_t>(text.size(), 47); i < 50; i++) EXPECT_EQ(f.payload[i], 0) << i;
  }

  TempDir dir;
  ScopedEnv env;
  std::string config_path;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
  int sv[2] = {-1, -1};
};

TEST_F(ConfigControllerTest, GetAnswersTheStoredConfiguration) {
  HostFrame f = call(50, 77, {});
  ASSERT_EQ(f.type, 178);
  ASSERT_EQ(f.payload.size(), 60u);
  const uint8_t *p = f.payload.data();
  EXPECT_EQ(orvex::le::load16(p), 4);
  EXPECT_EQ(orvex::le::load16(p + 2), 60);
  // All four field bits are set, since a reply describes every field.
  EXPECT_EQ(orvex::le::load32(p + 4), 0xFu);
  EXPECT_EQ(orvex::le::load32(p + 8), 30u);
  EXPECT_EQ(orvex::le::load32(p + 12), 800u);
  EXPECT_EQ(orvex::le::load32(p + 16), 0u);
  EXPECT_EQ(orvex::le::load32(p + 20), 0u) << "not persisted yet";
  EXPECT_EQ(orvex::le::load32(p + 24), 88u);
  EXPECT_EQ(orvex::le::load32(p + 28), 460800u);
  for (int i = 32; i < 60; i++) EXPECT_EQ(p[i], 0);

  // 52 is neither the get (50) nor the set (51) command, so the handler itself has to refuse it.
  expect_error(call(52, 5, {}), 1, "invalid config command");
}

// The cases pin the order of the checks: size, version and inner length, mask, running capture,
// then value ranges. Most requests break one rule; those that break two show which check comes
// first.
TEST_F(ConfigControllerTest, SetRefusalsInOrder) {
  const std::string range =
      "config requires integer fps 1..30, IMU 800, MJPEG quality 1..99, and a supported GNSS UART baud";
  auto with = [](std::vector<uint8_t> p, size_t off, uint16_t v) {
    orvex::le::store16(p.data() + off, v);
    return p;
  };
  std::vector<uint8_t> ok = set_payload(1, 10, 800, 88, 460800);
  expect_error(call(51, 1, std::vector<uint8_t>(59, 0)), 32, "invalid config payload size");
  expect_error(call(51, 2, with(ok, 0, 3)), 33, "unsupported config payload version");
  expect_error(call(51, 3, with(ok, 2, 61)), 33, "unsupported config payload version");
  expect_error(call(51, 4, set_payload(0, 10, 800, 88, 460800)), 34, "invalid config field mask");
  // 16 is the first bit above the four known ones.
  expect_error(call(51, 5, set_payload(16, 10, 800, 88, 460800)), 34, "invalid config field mask");
  // A bad value and a bad mask: the mask is checked first.
  expect_error(call(51, 6, set_payload(0x11, 31, 800, 88, 460800)), 34, "invalid config field mask");
  expect_error(call(51, 7, set_payload(1, 31, 800, 88, 460800)), 35, range);
  expect_error(call(51, 8, set_payload(1, 0, 800, 88, 460800)), 35, range);
  expect_error(call(51, 9, set_payload(2, 10, 1000, 88, 460800)), 35, range);
  expect_error(call(51, 10, set_payload(4, 10, 800, 100, 460800)), 35, range);
  expect_error(call(51, 11, set_payload(8, 10, 800, 88, 115201)), 35, range);
  // Unmasked fields are not checked.
  expect_error(call(51, 12, set_payload(8, 0, 0, 0, 115200)), 41, "sensor-board control link is offline");

  // The flag alone stands for a running capture; no camera is started.
  rt->video_streaming.store(1);
  expect_error(call(51, 13, set_payload(1, 10, 800, 88, 460800)), 31,
               "stop capture before changing rates or MJPEG quality");
  // Quality 100 is out of range too, yet the answer is 31 and not 35: the capture check comes
  // before the range check.
  expect_error(call(51, 14, set_payload(4, 10, 800, 100, 460800)), 31,
               "stop capture before changing rates or MJPEG quality");
  // Only the baud may change while capture runs; without a link it is refused.
  expect_error(call(51, 15, set_payload(8, 10, 800, 88, 115200)), 41, "sensor-board control link is offline");
  rt->video_streaming.store(0);
  rt->imu_streaming.store(1);
  expect_error(call(51, 16, set_payload(2, 10, 800, 88, 460800)), 31,
               "stop capture before changing rates or MJPEG quality");
  rt->imu_streaming.store(0);

  // A rate whose frame time cannot hold the minimum exposure.
  rt->exposure.min_exposure_us = 40000;
  // At 30 fps a frame lasts about 33333 us, less than the 40000 us minimum exposure set above.
  expect_error(call(51, 17, set_payload(1, 30, 800, 88, 460800)), 40,
               "camera FPS cannot satisfy the configured minimum exposure");
  rt->exposure.min_exposure_us = 50;

  EXPECT_FALSE(std::filesystem::exists(config_path)) << "no refusal saves";
}

TEST_F(ConfigControllerTest, SetSavesAppliesAndAnswers) {
  std::string log;
  HostFrame f = call(51, 42, set_payload(1 | 2 | 4, 10, 800, 70, 460800), &log);
  ASSERT_EQ(f.type, 178);
  const uint8_t *p = f.payload.data();
  EXPECT_EQ(orvex::le::load32(p + 8), 10u);
  EXPECT_EQ(orvex::le::load32(p + 16), 1u);
  // The persisted flag turns to 1 with the first save, together with generation 1.
  EXPECT_EQ(orvex::le::load32(p + 20), 1u);
  EXPECT_EQ(orvex::le::load32(p + 24), 70u);
  EXPECT_EQ(log,
            "orvex-agent: persistent config saved camera_fps=10 imu_rate_hz=800 mjpeg_quality=70 "
            "gnss_uart_baud=460800 generation=1\n");
  EXPECT_EQ(orvex::test::read_text_file(config_path),
            "# Orvex persistent device configuration\n"
            "version=8\n"
            "generation=1\n"
            "camera_fps=10\n"
            "imu_rate_hz=800\n"
            "mjpeg_quality=70\n"
            "timesync_port_mode=0\n"
            "timesync_port_mode_manual=0\n"
            "gnss_uart_baud=460800\n");
  EXPECT_EQ(rt->camera_fps, 10u);
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 70u);
  // The longest exposure is the frame time less 5000 us: 100000 - 5000 at 10 fps, and 500000 -
  // 5000 = 495000 at 2 fps below.
  EXPECT_EQ(rt->exposure.max_exposure_us, 95000u);

  // 2 fps without product tracking needs no confirmed product.
  f = call(51, 43, set_payload(1, 2, 0, 0, 0));
  ASSERT_EQ(f.type, 178);
  // Each successful save adds one to the generation. The zeros sent for the other fields are
  // ignored because their mask bits are clear.
  EXPECT_EQ(orvex::le::load32(f.payload.data() + 16), 2u);
  EXPECT_EQ(rt->exposure.max_exposure_us, 495000u);
  HostFrame g = call(50, 44, {});
  EXPECT_EQ(g.payload, f.payload) << "CONFIG_GET reads what was saved";
}

// A warm ISP path keeps the rate and quality it started with: a change of
// either stops it (unless its prefetch worker would not stop); other changes
// leave it warm.
TEST_F(ConfigControllerTest, RateOrQualityChangeStopsTheWarmIspPath) {
  // The warm state is set by hand; 123 is an arbitrary mark that shows whether the stop cleared
  // the power-down time.
  rt->isp_warm.store(1);
  rt->isp_power_down_ms.store(123);
  rt->prefetch_running.store(1);
  // Error 37 does not mean that nothing changed: the new quality is already stored when the stop
  // fails.
  expect_error(call(51, 50, set_payload(4, 0, 0, 71, 0)), 37, "camera worker did not stop; config change deferred");
  EXPECT_EQ(rt->isp_warm.load(), 1);
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 71u) << "the quality is saved and applied before the stop";

  rt->prefetch_running.store(0);
  ASSERT_EQ(call(51, 51, set_payload(2, 0, 800, 0, 0)).type, 178);
  EXPECT_EQ(rt->isp_warm.load(), 1) << "the IMU rate does not touch the camera pipeline";
  EXPECT_EQ(rt->isp_power_down_ms.load(), 123);

  ASSERT_EQ(call(51, 52, set_payload(4, 0, 0, 72, 0)).type, 178);
  EXPECT_EQ(rt->isp_warm.load(), 0);
  EXPECT_EQ(rt->isp_power_down_ms.load(), 0);

  // Warmed again because the quality change above cleared it; now the frame rate alone must do the
  // same.
  rt->isp_warm.store(1);
  ASSERT_EQ(call(51, 53, set_payload(1, 12, 0, 0, 0)).type, 178);
  EXPECT_EQ(rt->isp_warm.load(), 0);
  EXPECT_EQ(rt->camera_fps, 12u);
}

TEST_F(ConfigControllerTest, TwoFpsNeedsAConfirmedProduct) {
  {
    // The runtime from SetUp has to be shut down before start() initialises the same object again,
    // this time with the state file named in the environment. The block also ends this capture
    // before start() opens its own.
    StderrCapture cap;
    runtime_deinit(rt.get());
  }
  env.set("ORVEX_PRODUCT_STATE_FILE", (dir.path() / "state").string());
  start();
  ASSERT_EQ(rt->product_tracking, 1);
  expect_error(call(51, 1, set_payload(1, 2, 0, 0, 0)), 40,
               "camera product must be confirmed before selecting 2 FPS");
  // The product is checked ahead of the firmware's rate class.
  rt->profile002_mask.store(15);
  // Both conditions for 2 fps now fail, so the message tells which one is looked at first.
  rt->k7_rate_class.store(1);
  expect_error(call(51, 3, set_payload(1, 2, 0, 0, 0)), 40,
               "camera product must be confirmed before selecting 2 FPS");
  rt->profile002_mask.store(0);
  rt->k7_rate_class.store(0);
  // 3 fps passes with the product still unconfirmed.
  ASSERT_EQ(call(51, 2, set_payload(1, 3, 0, 0, 0)).type, 178);
}

// Four RAW12 cameras run 2 fps only with Sensor Board firmware of the
// matching rate class; fewer RAW12 cameras need no such firmware.
TEST_F(ConfigControllerTest, TwoFpsOnFourRaw12CamerasNeedsMatchingBoardFirmware) {
  // One bit per camera: 15 marks all four as RAW12, 7 further down only three. Of the rate classes
  // tried, 0 and 1 are refused at 2 fps and 2 is accepted.
  rt->profile002_mask.store(15);
  rt->k7_rate_class.store(1);
  expect_error(call(51, 1, set_payload(1, 2, 0, 0, 0)), 40,
               "2 FPS requires matching Sensor Board firmware");
  rt->k7_rate_class.store(0);
  expect_error(call(51, 2, set_payload(1, 2, 0, 0, 0)), 40,
               "2 FPS requires matching Sensor Board firmware");
  // Other rates are not held to it.
  ASSERT_EQ(call(51, 3, set_payload(1, 3, 0, 0, 0)).type, 178);
  EXPECT_EQ(rt->camera_fps, 3u);
  ASSERT_EQ(call(51, 4, set_payload(1, 10, 0, 0, 0)).type, 178);

  rt->profile002_mask.store(7);
  HostFrame f = call(51, 5, set_payload(1, 2, 0, 0, 0));
  ASSERT_EQ(f.type, 178);
  EXPECT_EQ(orvex::le::load32(f.payload.data() + 8), 2u);

  rt->profile002_mask.store(15);
  rt->k7_rate_class.store(2);
  // Back to 10 fps first, so that the next request is a real change to 2 and not a repeat of the
  // rate already set.
  ASSERT_EQ(call(51, 6, set_payload(1, 10, 0, 0, 0)).type, 178);
  f = call(51, 7, set_payload(1, 2, 0, 0, 0));
  ASSERT_EQ(f.type, 178);
  EXPECT_EQ(rt->camera_fps, 2u);
}

TEST_F(ConfigControllerTest, SaveFailureIsReportedAndChangesNothing) {
  std::filesystem::create_directories(config_path);  // the name is a directory
  std::string log;
  HostFrame f = call(51, 9, set_payload(4, 0, 0, 40, 0), &log);
  expect_error(f, 36, "config save failed: Is a directory");
  // 88 is the starting quality: the save comes before the new value is applied, so a failed save
  // leaves the runtime as it was.
  EXPECT_EQ(runtime_mjpeg_quality(rt.get()), 88u);
  EXPECT_EQ(log, "");
}

TEST(ReplyBuilders, ErrorTextIsCutTo47Characters) {
  uint8_t out[50];
  std::string sixty(60, 'x');
  // 300 does not fit in one byte, so both bytes of the code are checked.
  error_payload_build(300, sixty.c_str(), out);
  EXPECT_EQ(orvex::le::load16(out), 300);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 2)), std::string(47, 'x'));
  EXPECT_EQ(out[49], 0);
  error_payload_build(1, nullptr, out);
  EXPECT_STREQ(reinterpret_cast<char *>(out + 2), "request failed");
  // "request failed" has 14 characters. The buffer still held the x's of the first call, so this
  // also proves that the builder clears the tail.
  for (int i = 2 + 14; i < 50; i++) EXPECT_EQ(out[i], 0);
}

}  // namespace
