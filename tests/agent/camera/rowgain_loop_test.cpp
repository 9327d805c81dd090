// The R7I row/gain control loop against the simulated Sensor Board over
// pseudo-terminals: changes applied through control v4 and confirmed from
// the frames, the loop ending on every anomaly, the compare-and-swap of the
// configuration, and the loop converging on the simulated carrier's scene
// (whose brightness follows the board's rows and gain) at the real 2 FPS.
#include "camera/rowgain_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/agent_clock.h"
#include "camera/camera_profile_plan.h"
#include "camera/carrier_rgb888.h"
#include "camera/profile_stream.h"
#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_link_internal.h"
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
using orvex::sim::SimCameraExposure;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
  return orvex::test::poll_until(cond, limit, 5ms);
}

orvexk7_control_config_set held_set(uint16_t rows, uint16_t gain) {
  orvexk7_control_config_set s{};
  for (auto &c : s.camera) c = {3, 4096, rows, 16, 900, gain, 1433, 100, 0, 0};
  return s;
}

orvexk7_control_config_set auto_set() {
  orvexk7_control_config_set s = held_set(80, 16);
  for (auto &c : s.camera) c.auto_rows = c.auto_gain = 1;
  return s;
}

// A software camera at 2 FPS that follows the exposure model: frame n is
// exposed at start + (n - 1) x 500 ms, its sample is ready 100 ms later and
// its mean is `scene` at 80 rows and unity gain, scaled by rows x gain.
struct SoftCamera {
  std::shared_ptr<SimCameraExposure> model;
  uint64_t start_us = monotonic_us();
  uint32_t scene = 1433;
  std::atomic<bool> frozen{false};  // no new frames
  std::atomic<bool> stuck{false};   // the sensor stays at 80 rows, unity gain
  std::atomic<bool> silent{false};  // -EAGAIN for every camera
  std::mutex mu;
  uint32_t frozen_at = 0;

  int sample(unsigned camera, orvexk7_feedback_sample *out) {
    if (silent.load()) return -EAGAIN;
    const uint64_t now = monotonic_us();
    if (now < start_us + 100'000) return -EAGAIN;
    uint32_t frame = static_cast<uint32_t>((now - start_us - 100'000) / 500'000) + 1;
    {
      std::lock_guard<std::mutex> g(mu);
      if (frozen.load()) {
        if (frozen_at == 0) frozen_at = frame;
        frame = frozen_at;
      } else {
        frozen_at = 0;
      }
    }
    model->frame_started(frame + 1);  // the next one is exposing
    const SimCameraExposure::Setting e =
        stuck.load() ? SimCameraExposure::Setting{} : model->at(camera, frame);
    const uint64_t mean = std::min<uint64_t>(4095, uint64_t{scene} * e.rows * e.gain / (80 * 16));
    *out = {};
    out->count = 49152;
    out->sum = mean * out->count;
    out->clipped = mean == 4095 ? out->count : 0;
    out->frame_counter = frame;
    out->frame_time_us = start_us + (frame - 1) * 500'000 + 100'000;
    out->rows = e.rows;
    out->gain = e.gain;
    out->camera = static_cast<uint8_t>(camera);
    out->valid = 1;
    return 0;
  }
};

class RowGainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_unique<orvex::test::BoardLink>(
        orvex::sim::SensorBoardOptions{},
        [](SensorBoardState &s) { s.acquisition_running = true; });
    ext_ = std::make_unique<orvex::sim::SimBoardCommands>(link_->board(), "R7I");
    cam_ = orvex::sim::sim_plug_camera_control(link_->board());
    model_ = std::make_shared<SimCameraExposure>();
    for (unsigned c = 0; c < 4; ++c) cam_->set_rows(c, 80);
    cam_->set_exposure(model_);
    ASSERT_TRUE(link_->start());
    sdk_ = link_->sdk();
    for (unsigned c = 0; c < 4; ++c)
      ext_->set_profile(c, orvex::sim::sim_profile_raw12_live(4), false);
    ext_->announce_profiles();
    ASSERT_TRUE(
        wait_for([&] { return sensor_board_uart_sdk_control_v4_supported(sdk_) == 0; }, 3000ms));
    soft_.model = model_;
    params_ = {sdk_, this, guard_fn, feedback_fn, 2, nullptr};
  }

  void TearDown() override {
    orvexk7_control_loop_destroy(&loop_);
    cam_.reset();
    ext_.reset();
    link_.reset();
  }

  int start(const orvexk7_control_config_set &set) {
    return orvexk7_control_loop_start(&loop_, &params_, &set);
  }

  static int guard_fn(void *ctx) { return static_cast<RowGainLoop *>(ctx)->guard_.load(); }
  static int feedback_fn(void *ctx, unsigned camera, orvexk7_feedback_sample *out) {
    auto *t = static_cast<RowGainLoop *>(ctx);
    if (t->feedback_) return t->feedback_(camera, out);
    return t->soft_.sample(camera, out);
  }

  orvexk7_control_status status() {
    orvexk7_control_status st{};
    EXPECT_TRUE(wait_for([&] { return orvexk7_control_loop_status(loop_, &st) == 0; }, 1000ms));
    return st;
  }
  // Waits until the loop's status satisfies `ok`.
  template <class F>
  bool status_shows(F ok, std::chrono::milliseconds limit) {
    return wait_for(
        [&] {
          orvexk7_control_status s{};
          return orvexk7_control_loop_status(loop_, &s) == 0 && ok(s);
        },
        limit);
  }
  // Waits until the loop's status shows every camera as `ok` says (and,
  // with `running`, the loop still running); `last`: the last status read.
  template <class F>
  bool every_camera(F ok, std::chrono::milliseconds limit, bool running = false,
                    orvexk7_control_status *last = nullptr) {
    orvexk7_control_status own{};
    orvexk7_control_status &st = last != nullptr ? *last : own;
    return wait_for(
        [&] {
          if (orvexk7_control_loop_status(loop_, &st) || (running && !st.running)) return false;
          for (const auto &c : st.camera)
            if (!ok(c)) return false;
          return true;
        },
        limit);
  }
  // Waits until the loop ended; its end code.
  int end_code(std::chrono::milliseconds limit) {
    int result = 1;
    wait_for(
        [&] {
          orvexk7_control_status st{};
          if (orvexk7_control_loop_status(loop_, &st) != 0 || st.running) return false;
          result = st.result;
          return true;
        },
        limit);
    return result;
  }

  std::unique_ptr<orvex::test::BoardLink> link_;
  std::unique_ptr<orvex::sim::SimBoardCommands> ext_;
  std::shared_ptr<SimCameraControl> cam_;
  std::shared_ptr<SimCameraExposure> model_;
  sensor_board_uart_sdk *sdk_ = nullptr;
  SoftCamera soft_;
  std::atomic<int> guard_{0};
  std::function<int(unsigned, orvexk7_feedback_sample *)> feedback_;
  orvexk7_control_loop_params params_{};
  orvexk7_control_loop *loop_ = nullptr;
};

TEST_F(RowGainLoop, StartRefusals) {
  const orvexk7_control_config_set set = held_set(80, 16);
  orvexk7_control_loop_params p = params_;
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_start(nullptr, &p, &set));
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_start(&loop_, nullptr, &set));
  p.feedback = nullptr;
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_start(&loop_, &p, &set));
  p = params_;
  p.sdk = nullptr;
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_start(&loop_, &p, &set));
  orvexk7_control_config_set bad = set;
  bad.camera[2].target = 1500;  // a shared field that differs
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_start(&loop_, &params_, &bad));
  p = params_;
  p.frame_rate = 1;
  EXPECT_EQ(-EOPNOTSUPP, orvexk7_control_loop_start(&loop_, &p, &set));
  guard_ = -ENODEV;
  EXPECT_EQ(-ENODEV, orvexk7_control_loop_start(&loop_, &params_, &set));
  guard_ = 0;
  // No confirmed cadence: the cadence form is refused by the board's test.
  EXPECT_EQ(-EOPNOTSUPP, orvexk7_control_loop_start_cadence(&loop_, &params_, &set));
  EXPECT_EQ(nullptr, loop_);
  ASSERT_EQ(0, orvexk7_control_loop_start(&loop_, &params_, &set));
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_start(&loop_, &params_, &set));  // already set
  EXPECT_EQ(-EOPNOTSUPP, orvexk7_control_loop_cadence_hold(loop_, true));
  orvexk7_control_loop_destroy(&loop_);
  EXPECT_EQ(nullptr, loop_);
  orvexk7_control_loop_destroy(&loop_);
}

// A configuration exchanged at revision 1 becomes revision 2; the loop
// applies the camera's new rows through the board and publishes the camera
// as confirmed at revision 2 once its frames show them.
TEST_F(RowGainLoop, ChangeAppliedAndConfirmedAtTheNextRevision) {
  ASSERT_EQ(0, start(held_set(80, 16)));
  ASSERT_TRUE(every_camera([](const auto &c) { return c.revision == 1; }, 3000ms));
  orvexk7_control_config_set next = held_set(80, 16);
  next.camera[2].rows = 120;
  next.camera[2].gain = 24;
  orvexk7_control_status st{};
  int rc = -EBUSY;
  ASSERT_TRUE(
      wait_for([&] { return (rc = orvexk7_control_loop_exchange(loop_, 1, &next, &st)) != -EBUSY; },
               1000ms));
  ASSERT_EQ(0, rc);
  EXPECT_EQ(2u, st.revision);
  EXPECT_EQ(120, st.config.camera[2].rows);
  // The same exchange again is stale.
  ASSERT_TRUE(
      wait_for([&] { return (rc = orvexk7_control_loop_exchange(loop_, 1, &next, &st)) != -EBUSY; },
               1000ms));
  EXPECT_EQ(-ESTALE, rc);

  ASSERT_TRUE(status_shows(
      [](const orvexk7_control_status &s) {
        return s.camera[2].revision == 2 && s.camera[2].rows == 120;
      },
      5000ms));
  st = status();
  EXPECT_EQ(1, st.running);
  EXPECT_EQ(0, st.confirming);
  EXPECT_EQ(24, st.camera[2].gain);
  EXPECT_EQ(cam_->context_id(), st.context_id);
  EXPECT_EQ(120, cam_->rows(2));
  EXPECT_EQ(24, cam_->gain(2));
  EXPECT_EQ(1u, cam_->count_requests("CLE4"));
  // The other cameras, unchanged, are confirmed at the new revision too.
  ASSERT_TRUE(every_camera([](const auto &c) { return c.revision == 2; }, 3000ms));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
}

// Automatic rows and gain on a too bright scene: one change at a time,
// brighter by rows, darker by gain first, until every camera is in band.
TEST_F(RowGainLoop, AutomaticExposureSettlesOneChangeAtATime) {
  soft_.scene = 1800;     // too bright at 80 rows: 60 rows brings it into band
  cam_->set_gain(1, 24);  // too bright: gain first, back to unity
  ASSERT_EQ(0, start(auto_set()));
  std::atomic<bool> stop{false};
  std::atomic<int> overlap{0};
  std::thread watch([&] {
    while (!stop.load()) {
      orvexk7_control_status s{};
      if (orvexk7_control_loop_status(loop_, &s) == 0 && s.applying && s.confirming) ++overlap;
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool settled = every_camera(
      [](const auto &c) { return c.revision == 1 && c.rows == 60 && c.gain == 16; }, 20000ms, true);
  stop = true;
  watch.join();
  const orvexk7_control_status st = status();
  ASSERT_TRUE(settled) << "running " << int(st.running) << " result " << st.result;
  EXPECT_EQ(0, overlap.load());
  // Camera 1: gain 24 -> 18 -> 16, then rows 80 -> 60; the others rows only.
  EXPECT_EQ(6u, cam_->count_requests("CLE4"));
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_EQ(60, cam_->rows(c));
    EXPECT_EQ(16, cam_->gain(c));
  }
}

// Frames that keep showing the old rows after the effective frame: the
// change did not take, the loop ends.
TEST_F(RowGainLoop, EndsWhenTheFramesContradictTheChange) {
  soft_.stuck = true;
  orvexk7_control_config_set set = held_set(80, 16);
  set.camera[0].rows = 100;
  ASSERT_EQ(0, orvexk7_control_loop_start(&loop_, &params_, &set));
  EXPECT_EQ(-EPROTO, end_code(8000ms));
  EXPECT_EQ(100, cam_->rows(0));
}

// No frame at or after the effective one within 2.5 s: the loop ends.
TEST_F(RowGainLoop, EndsOnAnUnconfirmedChange) {
  orvexk7_control_config_set set = held_set(80, 16);
  set.camera[3].gain = 32;
  ASSERT_TRUE(wait_for(
      [&] {
        orvexk7_feedback_sample s;
        return soft_.sample(0, &s) == 0;
      },
      2000ms));
  // The camera stops delivering new frames as soon as the change is sent.
  // (On a loaded machine the board may miss the loop's 250 ms context
  // budget, which ends that loop before the set: start another.)
  bool sent_set = false;
  int ended = 0;
  for (int attempt = 0; attempt < 3 && !sent_set; ++attempt) {
    ended = 0;
    orvexk7_control_loop_destroy(&loop_);
    ASSERT_EQ(0, orvexk7_control_loop_start(&loop_, &params_, &set));
    wait_for(
        [&] {
          orvexk7_control_status s{};
          if (orvexk7_control_loop_status(loop_, &s) == 0 && !s.running) ended = s.result;
          sent_set = cam_->count_requests("CLE4") == 1;
          return sent_set || ended != 0;
        },
        5000ms);
    if (sent_set) soft_.frozen = true;
  }
  ASSERT_TRUE(sent_set) << "loop ended with " << ended;
  const auto sent = Clock::now();
  EXPECT_EQ(-ETIMEDOUT, end_code(6000ms));
  const auto took = Clock::now() - sent;
  EXPECT_GE(took, 2000ms);
  EXPECT_LE(took, 4000ms);
  const orvexk7_control_status st = status();
  EXPECT_EQ(0, st.running);
  EXPECT_EQ(0, st.applying);
  // Later writers learn the end code.
  orvexk7_control_status out{};
  EXPECT_EQ(-ETIMEDOUT, orvexk7_control_loop_exchange(loop_, st.revision, &set, &out));
  uint64_t rev = 0;
  EXPECT_EQ(-ETIMEDOUT, orvexk7_control_loop_update(loop_, &set, &rev));
  EXPECT_EQ(-ETIMEDOUT, orvexk7_control_loop_quiesce(loop_));
}

// The freshness rule at its edge: a sample exactly 1.5 s old is taken, one
// a microsecond older ends the loop.
TEST_F(RowGainLoop, SampleOneMicrosecondTooOldIsRefused) {
  EXPECT_TRUE(orvexk7_control_sample_fresh(2'500'000, 1'000'000));
  EXPECT_FALSE(orvexk7_control_sample_fresh(2'500'001, 1'000'000));
  EXPECT_FALSE(orvexk7_control_sample_fresh(999'999, 1'000'000));
  EXPECT_FALSE(orvexk7_control_sample_fresh(0, 0));
  EXPECT_FALSE(orvexk7_control_sample_fresh(5, 0));

  static std::atomic<uint64_t> now{0};
  static std::atomic<uint32_t> served{0};
  params_.clock_us = [](void *) { return now.load(); };
  served = 0;
  now = 10'000'000 + 1'500'000;
  feedback_ = [](unsigned camera, orvexk7_feedback_sample *out) {
    if (camera != 0) return -EAGAIN;
    *out = {};
    out->count = 100;
    out->sum = 1433 * 100;
    out->rows = 80;
    out->gain = 16;
    out->valid = 1;
    out->camera = 0;
    // Frame 1 exactly 1.5 s old; then frame 2, 1.5 s and 1 µs old.
    if (served.load() == 0 || now.load() == 11'500'000) {
      out->frame_counter = 1;
      out->frame_time_us = 10'000'000;
    } else {
      out->frame_counter = 2;
      out->frame_time_us = 10'000'010;
    }
    ++served;
    return 0;
  };
  ASSERT_EQ(0, start(held_set(80, 16)));
  ASSERT_TRUE(status_shows(
      [](const orvexk7_control_status &s) {
        return s.camera[0].frame_counter == 1 && s.camera[0].revision == 1;
      },
      3000ms));
  now = 10'000'010 + 1'500'001;
  EXPECT_EQ(-ESTALE, end_code(3000ms));
}

TEST_F(RowGainLoop, SamplesThatGoBackEndTheLoop) {
  struct Case {
    const char *what;
    uint32_t counter;
    uint64_t time_us;
    uint8_t camera;
    int end;
  } cases[] = {
      {"smaller counter", 4, 2, 0, -ESTALE},
      {"same counter, other time", 5, 2, 0, -ESTALE},
      {"larger counter, same time", 6, 1, 0, -ESTALE},
      {"another camera", 6, 2, 1, -EPROTO},
      {"counter 0", 0, 2, 0, -EPROTO},
  };
  for (const Case &k : cases) {
    static uint64_t base;
    base = monotonic_us();
    std::atomic<int> calls{0};
    feedback_ = [&](unsigned camera, orvexk7_feedback_sample *out) {
      if (camera != 0) return -EAGAIN;
      *out = {};
      out->count = 100;
      out->sum = 1433 * 100;
      out->rows = 80;
      out->gain = 16;
      out->valid = 1;
      if (calls++ < 3) {
        out->frame_counter = 5;
        out->frame_time_us = base + 1;
        out->camera = 0;
      } else {
        out->frame_counter = k.counter;
        out->frame_time_us = base + k.time_us;
        out->camera = k.camera;
      }
      return 0;
    };
    ASSERT_EQ(0, start(held_set(80, 16))) << k.what;
    EXPECT_EQ(k.end, end_code(3000ms)) << k.what;
    orvexk7_control_loop_destroy(&loop_);
  }
  // A feedback error ends the loop with it; the guard's too.
  feedback_ = [](unsigned, orvexk7_feedback_sample *) { return -ECANCELED; };
  ASSERT_EQ(0, start(held_set(80, 16)));
  EXPECT_EQ(-ECANCELED, end_code(3000ms));
  orvexk7_control_loop_destroy(&loop_);
  feedback_ = nullptr;
  ASSERT_EQ(0, start(held_set(80, 16)));
  guard_ = -ENODEV;
  EXPECT_EQ(-ENODEV, end_code(3000ms));
}

TEST_F(RowGainLoop, UpdateExchangeAndQuiesce) {
  ASSERT_EQ(0, start(held_set(80, 16)));
  orvexk7_control_config_set set = held_set(80, 16);
  orvexk7_control_status st{};
  uint64_t rev = 0;
  int rc;
  auto retry = [&](const std::function<int()> &f) {
    rc = -EBUSY;
    wait_for([&] { return (rc = f()) != -EBUSY; }, 1000ms);
    return rc;
  };
  EXPECT_EQ(0, retry([&] { return orvexk7_control_loop_update(loop_, &set, &rev); }));
  EXPECT_EQ(2u, rev);
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_exchange(loop_, 0, &set, &st));
  set.camera[0].tolerance = 5000;
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_exchange(loop_, 2, &set, &st));
  EXPECT_EQ(-EINVAL, orvexk7_control_loop_update(loop_, &set, &rev));
  set = held_set(80, 16);
  EXPECT_EQ(0, retry([&] { return orvexk7_control_loop_exchange(loop_, 2, &set, &st); }));
  EXPECT_EQ(3u, st.revision);
  EXPECT_EQ(0, retry([&] { return orvexk7_control_loop_exchange(loop_, 0, nullptr, &st); }));
  EXPECT_EQ(3u, st.revision);
  // The guard is asked under the loop mutex.
  guard_ = -EPERM;
  EXPECT_EQ(-EPERM, retry([&] { return orvexk7_control_loop_exchange(loop_, 3, &set, &st); }));
  EXPECT_EQ(-EPERM, retry([&] { return orvexk7_control_loop_update(loop_, &set, &rev); }));
  guard_ = 0;
  // Quiesce: quiet at once here (nothing applying); writers are refused.
  EXPECT_EQ(0, retry([&] { return orvexk7_control_loop_quiesce(loop_); }));
  EXPECT_EQ(-EBUSY, retry([&] { return orvexk7_control_loop_exchange(loop_, 3, &set, &st); }));
  EXPECT_EQ(0, retry([&] { return orvexk7_control_loop_status(loop_, &st); }));
  EXPECT_EQ(1, st.cadence_hold);
  EXPECT_EQ(1, st.running);
  EXPECT_EQ(0, orvexk7_control_loop_quiesce(nullptr));
  orvexk7_control_loop_destroy(&loop_);
}

// Cadence mode: the hold keeps new changes back while the cadence switches;
// released, the change goes out in the cadence form.
TEST_F(RowGainLoop, CadenceHoldKeepsChangesBack) {
  auto no_guard = [](void *) { return 0; };
  sensor_board_cadence_reply cad{};
  ASSERT_EQ(0, sensor_board_uart_sdk_cadence_query(sdk_, true, 500, no_guard, nullptr, &cad));
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_cadence_supported(sdk_));
  orvexk7_control_config_set set = held_set(80, 16);
  ASSERT_EQ(0, orvexk7_control_loop_start_cadence(&loop_, &params_, &set));
  auto retry = [&](const std::function<int()> &f) {
    int rc = -EBUSY;
    wait_for([&] { return (rc = f()) != -EBUSY; }, 2000ms);
    return rc;
  };
  EXPECT_EQ(-EALREADY, retry([&] { return orvexk7_control_loop_cadence_hold(loop_, false); }));
  EXPECT_EQ(0, retry([&] { return orvexk7_control_loop_cadence_hold(loop_, true); }));
  EXPECT_EQ(-EALREADY, retry([&] { return orvexk7_control_loop_cadence_hold(loop_, true); }));
  set.camera[1].rows = 90;
  orvexk7_control_status st{};
  ASSERT_EQ(0, retry([&] { return orvexk7_control_loop_exchange(loop_, 1, &set, &st); }));
  // Held: two frames pass without a change.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(0u, cam_->count_requests("CLE4"));
  EXPECT_EQ(0u, cam_->count_requests("CLQ4"));
  ASSERT_EQ(0, retry([&] { return orvexk7_control_loop_cadence_hold(loop_, false); }));
  ASSERT_TRUE(status_shows(
      [](const orvexk7_control_status &s) {
        return s.camera[1].revision == 2 && s.camera[1].rows == 90;
      },
      5000ms));
  EXPECT_EQ(1u, cam_->count_requests("CLE4"));
  EXPECT_EQ(90, cam_->rows(1));
}

#ifndef ORVEX_TEST_SLOW_BUILD
// The real thing at the real rate: the simulated carrier's four cameras at
// 2 FPS, their brightness following the board's rows and gain, the profile
// stream computing the feedback from the verified RAW frames, and the loop
// bringing every camera into the band.
TEST_F(RowGainLoop, ConvergesOnTheSimulatedSceneAtTwoFramesPerSecond) {
  orvex::sim::SimCarrierConfig config;
  for (auto &c : config.cameras) c = orvex::sim::sim_profile_raw12_live(4);
  config.exposure = model_;
  // Camera 0 starts two steps too bright, the others one.
  cam_->set_rows(0, 108);
  orvex::test::CameraLink camera_link(config);
  camera_stream_plan plan{};
  ASSERT_EQ(0, orvex::test::build_camera_plan(camera_link.cameras, 2, &plan));
  ASSERT_TRUE(plan.native_two_fps);
  static orvex_profile_stream *stream;
  stream = nullptr;
  ASSERT_EQ(0, orvex_profile_stream_start_mode(&stream, "/dev/video11", &plan, false, false));
  feedback_ = [](unsigned camera, orvexk7_feedback_sample *out) {
    return orvex_profile_stream_control_feedback(stream, camera, out);
  };
  orvex::test::StreamDrain reader(stream);
  orvexk7_control_config_set set = auto_set();
  ASSERT_EQ(0, orvexk7_control_loop_start(&loop_, &params_, &set));
  const auto begin = Clock::now();
  orvexk7_control_status st{};
  const bool settled =
      every_camera([](const auto &c) { return c.revision == 1 && c.valid; }, 30000ms, true, &st);
  const auto took = Clock::now() - begin;
  orvexk7_control_loop_destroy(&loop_);
  reader.stop();
  orvex_profile_stream_stop(&stream);
  ASSERT_TRUE(settled) << "running " << int(st.running) << " result " << st.result;
  // Every camera in band at the rows the board holds; camera 0 needed two
  // changes, the others one (5 changes of about 1.5 s at 2 FPS).
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_EQ(cam_->rows(c), st.camera[c].rows) << c;
    EXPECT_EQ(16, st.camera[c].gain) << c;
    EXPECT_LT(st.camera[c].rows, 80) << c;
  }
  EXPECT_GE(cam_->count_requests("CLE4"), 5u);
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
}
#endif

}  // namespace
