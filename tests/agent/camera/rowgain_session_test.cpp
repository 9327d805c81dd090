// The R7I row/gain control session over the real session table and the
// simulated Sensor Board: the idle read and staging with their epoch and
// revision, the default set from the exposure configuration, preparation
// staging every camera with echo checks, and, on the simulated carrier at
// 2 FPS, attach and the live compare-and-set.
#include "camera/rowgain_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "camera/camera_profile_plan.h"
#include "camera/carrier_rgb888.h"
#include "camera/profile_stream.h"
#include "core/link/sessions.h"
#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_codec.h"
#include "sim/carrier_device.hpp"
#include "sim/sim_board_camera_control.hpp"
#include "sim/sim_board_commands.hpp"
#include "sim/sim_camera_exposure.hpp"
#include "support/agent_sanitizer_build.hpp"
#include "support/agent_test_time.hpp"
#include "support/board_link.hpp"
#include "support/camera_link.hpp"

// The sanitizer builds cannot produce and assemble four RAW12 cameras at
// 2 FPS (the unoptimised address-sanitizer build manages about a third of
// that), so the cases on the simulated carrier run in the other builds only;
// the cases on the software camera run everywhere.
#if defined(ORVEX_TEST_THREAD_SANITIZER) || defined(ORVEX_TEST_ADDRESS_SANITIZER)
#define ORVEX_TEST_SLOW_BUILD 1
#endif

namespace {

using orvex::sim::SensorBoardState;
using orvex::sim::SimCameraControl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
  return orvex::test::poll_until(cond, limit, 5ms);
}

// What the session reads of the runtime.
struct FakeRuntime {
  std::atomic<bool> usable{true};
  std::atomic<uint32_t> fps{2};
  sensor_board_uart_sdk *sdk = nullptr;
  orvex_profile_stream *stream = nullptr;
  std::atomic<bool> video{false}, imu{false}, stopping{false};
  std::atomic<bool> exposure_busy{false};
  camera_exposure_config exposure{};
};

FakeRuntime *rt_of(void *r) { return static_cast<FakeRuntime *>(r); }

orvexk7_control_session_ops ops_for(FakeRuntime *rt) {
  return {rt,
          orvex_session_capture_token,
          orvex_session_capture_token_current,
          orvex_session_idle_memory,
          [](void *r) { return rt_of(r)->usable.load(); },
          [](void *r) { return rt_of(r)->fps.load(); },
          [](void *r) { return rt_of(r)->sdk; },
          [](void *r) { return rt_of(r)->stream; },
          [](void *r) { return rt_of(r)->video.load(); },
          [](void *r) { return rt_of(r)->imu.load(); },
          [](void *r) { return rt_of(r)->stopping.load(); },
          [](void *r, camera_exposure_config *out) {
            if (rt_of(r)->exposure_busy.load()) return -EBUSY;
            *out = rt_of(r)->exposure;
            return 0;
          }};
}

constexpr int kHost = 41, kOther = 42;

class RowGainSession : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex_session_reset_for_test(100, 10);
    link_ = std::make_unique<orvex::test::BoardLink>(
        orvex::sim::SensorBoardOptions{},
        [](SensorBoardState &s) { s.acquisition_running = false; });
    ext_ = std::make_unique<orvex::sim::SimBoardCommands>(link_->board(), "R7I");
    cam_ = orvex::sim::sim_plug_camera_control(link_->board());
    model_ = std::make_shared<orvex::sim::SimCameraExposure>();
    cam_->set_exposure(model_);
    ASSERT_TRUE(link_->start());
    for (unsigned c = 0; c < 4; ++c)
      ext_->set_profile(c, orvex::sim::sim_profile_raw12_live(4), false);
    ext_->announce_profiles();
    ASSERT_TRUE(wait_for(
        [&] { return sensor_board_uart_sdk_control_v4_supported(link_->sdk()) == 0; }, 3000ms));
    rt_.sdk = link_->sdk();
    camera_exposure_config &e = rt_.exposure;
    e.min_exposure_us = 188;     // 3 rows
    e.max_exposure_us = 256000;  // 4096 rows
    for (int i = 0; i < 4; ++i) {
      e.exposure_us[i] = 5000 + 1250 * static_cast<uint32_t>(i);  // 80, 100, 120, 140 rows
      e.gain[i] = 1024;
    }
    e.min_gain = e.max_gain = 1024;
    const orvexk7_control_session_ops ops = ops_for(&rt_);
    session_ = orvexk7_control_session_create(&ops);
    ASSERT_NE(nullptr, session_);
    ASSERT_EQ(0, orvex_session_authenticate(kHost));
  }

  void TearDown() override {
    orvexk7_control_session_destroy(&session_);
    EXPECT_EQ(nullptr, session_);
    cam_.reset();
    ext_.reset();
    link_.reset();
    orvex_session_reset_for_test(0, 0);
  }

  int idle(uint64_t epoch, uint64_t revision, const orvexk7_control_config_set *set,
           orvexk7_control_idle_result *out, int fd = kHost) {
    return orvexk7_control_session_idle_exchange(session_, fd, epoch, revision, set, out);
  }

  void set_acquisition(bool on) {
    link_->board().modify([on](SensorBoardState &s) { s.acquisition_running = on; });
    ASSERT_TRUE(link_->wait_for(
        [on](const sensor_board_status &st) { return (st.acquisition_running != 0) == on; }));
  }

  std::unique_ptr<orvex::test::BoardLink> link_;
  std::unique_ptr<orvex::sim::SimBoardCommands> ext_;
  std::shared_ptr<SimCameraControl> cam_;
  std::shared_ptr<orvex::sim::SimCameraExposure> model_;
  FakeRuntime rt_;
  orvexk7_control_session *session_ = nullptr;
};

TEST(RowGainSessionUnits, RowsOfAnExposureTime) {
  struct {
    uint32_t us;
    uint16_t rows;
  } cases[] = {{187, 0},   {188, 3},       {250, 4},    {200, 0}, {1000, 16}, {1001, 0},
               {5000, 80}, {256000, 4096}, {256001, 0}, {0, 0},   {62, 0},    {63, 0}};
  for (const auto &k : cases) EXPECT_EQ(k.rows, orvexk7_rows_of_exposure_us(k.us)) << k.us;
}

TEST_F(RowGainSession, IdleReadStageAndStaleEpochs) {
  orvexk7_control_idle_result r{};
  ASSERT_EQ(0, idle(0, 0, nullptr, &r));
  EXPECT_EQ(1u, r.revision);
  EXPECT_NE(0u, r.epoch);
  const uint16_t rows[4] = {80, 100, 120, 140};
  for (int i = 0; i < 4; ++i) {
    const orvexk7_camera_control_config &c = r.config.camera[i];
    EXPECT_EQ(3, c.min_rows);
    EXPECT_EQ(4096, c.max_rows);
    EXPECT_EQ(rows[i], c.rows);
    EXPECT_EQ(16, c.min_gain);
    EXPECT_EQ(900, c.max_gain);
    EXPECT_EQ(16, c.gain);
    EXPECT_EQ(1433, c.target);
    EXPECT_EQ(100, c.tolerance);
    EXPECT_EQ(0, c.auto_rows);
    EXPECT_EQ(0, c.auto_gain);
  }
  orvexk7_control_config_set set = r.config;
  set.camera[1].rows = 200;
  orvexk7_control_idle_result s{};
  ASSERT_EQ(0, idle(r.epoch, 1, &set, &s));
  EXPECT_EQ(2u, s.revision);
  EXPECT_EQ(r.epoch, s.epoch);
  EXPECT_EQ(200, s.config.camera[1].rows);
  // The same staging again: the revision moved.
  EXPECT_EQ(-ESTALE, idle(r.epoch, 1, &set, &s));
  // A read now returns the staged set, not the exposure configuration.
  rt_.exposure.exposure_us[1] = 5000;
  ASSERT_EQ(0, idle(0, 0, nullptr, &r));
  EXPECT_EQ(2u, r.revision);
  EXPECT_EQ(200, r.config.camera[1].rows);

  // A HELLO between the read and the staging moves the idle epoch.
  ASSERT_EQ(0, orvex_session_authenticate(kOther));
  EXPECT_EQ(-ESTALE, idle(r.epoch, 2, &set, &s));
  ASSERT_EQ(0, idle(0, 0, nullptr, &r));
  // So does a capture claim (and while it is held, nothing idle is served).
  ASSERT_EQ(0, orvex_session_capture_claim(kOther));
  EXPECT_EQ(-EBUSY, idle(0, 0, nullptr, &s));
  ASSERT_EQ(1, orvex_session_capture_release(kOther));
  EXPECT_EQ(-ESTALE, idle(r.epoch, 2, &set, &s));
  ASSERT_EQ(0, idle(0, 0, nullptr, &r));
  ASSERT_EQ(0, idle(r.epoch, 2, &set, &s));
  EXPECT_EQ(3u, s.revision);

  // Refusals.
  EXPECT_EQ(-EINVAL, idle(0, 2, &set, &s));
  EXPECT_EQ(-EINVAL, idle(r.epoch, 0, &set, &s));
  EXPECT_EQ(-EINVAL, idle(0, 0, nullptr, nullptr));
  EXPECT_EQ(-EACCES, idle(0, 0, nullptr, &s, 77));  // no session on that descriptor
  orvexk7_control_config_set bad = set;
  bad.camera[2].target = 10;
  EXPECT_EQ(-ERANGE, idle(r.epoch, 3, &bad, &s));
  rt_.video = true;
  EXPECT_EQ(-EBUSY, idle(0, 0, nullptr, &s));
  rt_.video = false;
  rt_.usable = false;
  EXPECT_EQ(-ENODEV, idle(0, 0, nullptr, &s));
  rt_.usable = true;
}

TEST_F(RowGainSession, DefaultSetRules) {
  struct Case {
    const char *what;
    std::function<void(camera_exposure_config &)> edit;
    int rc;
  } cases[] = {
      {"187 us minimum", [](auto &e) { e.min_exposure_us = 187; }, -ERANGE},
      {"256001 us maximum", [](auto &e) { e.max_exposure_us = 256001; }, -ERANGE},
      {"200 us is no whole row", [](auto &e) { e.exposure_us[2] = 200; }, -ERANGE},
      {"automatic exposure", [](auto &e) { e.auto_mask = 4; }, -EOPNOTSUPP},
      {"unified", [](auto &e) { e.unified = 1; }, -EOPNOTSUPP},
      {"gain not unity", [](auto &e) { e.gain[3] = 2048; }, -EOPNOTSUPP},
      {"exposure lock busy", [](auto &) {}, -EBUSY},
  };
  const camera_exposure_config good = rt_.exposure;
  for (const Case &k : cases) {
    rt_.exposure = good;
    k.edit(rt_.exposure);
    rt_.exposure_busy = k.rc == -EBUSY;
    orvexk7_control_idle_result r{};
    EXPECT_EQ(k.rc, idle(0, 0, nullptr, &r)) << k.what;
    // Preparation refuses the same way (the set is not staged yet).
    ASSERT_EQ(0, orvex_session_capture_claim(kHost));
    EXPECT_EQ(k.rc, orvexk7_control_session_prepare(session_, kHost)) << k.what;
    ASSERT_EQ(1, orvex_session_capture_release(kHost));
  }
  rt_.exposure_busy = false;
}

TEST_F(RowGainSession, PreparationStagesEveryCameraWithEchoChecks) {
  // Not the capture owner.
  EXPECT_EQ(-EACCES, orvexk7_control_session_prepare(session_, kHost));
  ASSERT_EQ(0, orvex_session_capture_claim(kHost));
  rt_.fps = 1;
  EXPECT_EQ(-EOPNOTSUPP, orvexk7_control_session_prepare(session_, kHost));
  rt_.fps = 2;
  // A board that refuses a camera's staging fails the preparation; attach
  // is then refused. The refusal is definite: the next preparation goes
  // through on the same link.
  SimCameraControl::Faults f = cam_->faults();
  f.force_status = 3;
  f.only_prefix = "CME4";
  cam_->set_faults(f);
  EXPECT_EQ(-ERANGE, orvexk7_control_session_prepare(session_, kHost));
  EXPECT_EQ(-EPERM, orvexk7_control_session_attach(session_, kHost));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(link_->sdk()));
  cam_->clear_log();
  ASSERT_EQ(0, orvexk7_control_session_prepare(session_, kHost));
  EXPECT_EQ(4u, cam_->count_requests("CME4"));
  const uint16_t rows[4] = {80, 100, 120, 140};
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_EQ(rows[c], cam_->rows(c));
    EXPECT_EQ(16, cam_->gain(c));
  }
  // Prepared: the idle side is closed until detach.
  ASSERT_EQ(1, orvex_session_capture_release(kHost));
  orvexk7_control_idle_result r{};
  EXPECT_EQ(-EBUSY, idle(0, 0, nullptr, &r));
  // Without a profile stream the attach is stale.
  EXPECT_EQ(-ESTALE, orvexk7_control_session_attach(session_, kHost));
  orvexk7_control_session_detach(session_);
  EXPECT_EQ(0, idle(0, 0, nullptr, &r));
  EXPECT_EQ(0, orvexk7_control_session_quiesce(session_, kHost));
  uint64_t epoch = 0;
  orvexk7_control_status st{};
  EXPECT_EQ(-EPERM, orvexk7_control_session_exchange(session_, kOther, 0, 0, nullptr, &epoch, &st));
}

#ifndef ORVEX_TEST_SLOW_BUILD
// A whole capture: preparation, the stream, attach, the live compare-and-set
// applied to the cameras through the loop, the changes written back into the
// session for the next capture, quiesce and detach.
TEST_F(RowGainSession, CaptureWithLiveChangesAtTwoFramesPerSecond) {
  ASSERT_EQ(0, orvex_session_capture_claim(kHost));
  capture_token token{};
  ASSERT_EQ(0, orvex_session_capture_token(kHost, &token));
  ASSERT_EQ(0, orvexk7_control_session_prepare(session_, kHost));

  orvex::sim::SimCarrierConfig config;
  for (auto &c : config.cameras) c = orvex::sim::sim_profile_raw12_live(4);
  config.exposure = model_;
  orvex::test::CameraLink camera_link(config);
  camera_stream_plan plan{};
  ASSERT_EQ(0, orvex::test::build_camera_plan(camera_link.cameras, 2, &plan));
  ASSERT_EQ(0, orvex_profile_stream_start_mode(&rt_.stream, "/dev/video11", &plan, false, false));
  set_acquisition(true);
  rt_.video = true;
  rt_.imu = true;
  orvex::test::StreamDrain reader(rt_.stream);
  auto cleanup = [&] {
    orvexk7_control_session_detach(session_);
    reader.stop();
    orvex_profile_stream_stop(&rt_.stream);
  };

  EXPECT_EQ(-EPERM, orvexk7_control_session_attach(session_, kOther));
  ASSERT_EQ(0, orvexk7_control_session_attach(session_, kHost));
  EXPECT_EQ(-EBUSY, orvexk7_control_session_attach(session_, kHost));

  auto retry = [](const std::function<int()> &f) {
    int rc = -EBUSY;
    wait_for([&] { return (rc = f()) != -EBUSY; }, 2000ms);
    return rc;
  };
  uint64_t epoch = 0;
  orvexk7_control_status st{};
  // Every camera confirmed at revision 1 with its prepared rows.
  const bool confirmed = wait_for(
      [&] {
        if (orvexk7_control_session_status(session_, kHost, &st)) return false;
        for (const auto &c : st.camera)
          if (c.revision != 1) return false;
        return true;
      },
      10000ms);
  if (!confirmed) cleanup();
  ASSERT_TRUE(confirmed) << "running " << int(st.running) << " result " << st.result;
  EXPECT_EQ(140, st.camera[3].rows);

  ASSERT_EQ(0, retry([&] {
              return orvexk7_control_session_exchange(session_, kHost, 0, 0, nullptr, &epoch, &st);
            }));
  EXPECT_EQ(token.capture_generation, epoch);
  orvexk7_control_config_set set = st.config;
  set.camera[3].rows = 160;
  set.camera[3].gain = 20;
  // An old capture epoch is stale without touching the loop.
  EXPECT_EQ(-ESTALE, retry([&] {
    return orvexk7_control_session_exchange(session_, kHost, epoch - 1, 1, &set, &epoch, &st);
  }));
  EXPECT_EQ(-EPERM,
            orvexk7_control_session_exchange(session_, kOther, epoch, 1, &set, &epoch, &st));
  ASSERT_EQ(0, retry([&] {
              return orvexk7_control_session_exchange(session_, kHost, epoch, 1, &set, &epoch, &st);
            }));
  EXPECT_EQ(2u, st.revision);
  EXPECT_EQ(-ESTALE, retry([&] {
    return orvexk7_control_session_exchange(session_, kHost, epoch, 1, &set, &epoch, &st);
  }));
  const bool applied = wait_for(
      [&] {
        return orvexk7_control_session_status(session_, kHost, &st) == 0 &&
               st.camera[3].revision == 2 && st.camera[3].rows == 160 && st.camera[3].gain == 20;
      },
      8000ms);
  // Quiesce for the video stop: quiet, then writers are refused.
  const int quiet = retry([&] { return orvexk7_control_session_quiesce(session_, kHost); });
  cleanup();
  ASSERT_TRUE(applied) << "running " << int(st.running) << " result " << st.result;
  EXPECT_EQ(0, quiet);
  EXPECT_EQ(160, cam_->rows(3));
  EXPECT_EQ(20, cam_->gain(3));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(link_->sdk()));

  // The next capture starts from the accepted configuration.
  rt_.video = false;
  rt_.imu = false;
  ASSERT_EQ(1, orvex_session_capture_release(kHost));
  orvexk7_control_idle_result r{};
  ASSERT_EQ(0, idle(0, 0, nullptr, &r));
  EXPECT_EQ(160, r.config.camera[3].rows);
  EXPECT_EQ(20, r.config.camera[3].gain);
  EXPECT_EQ(2u, r.revision);
}
#endif

}  // namespace
