// The live exposure job over a small double of the agent core (session
// token, runtime exposure state, reply senders) and a real link to the
// simulated Sensor Board's live-rows control: the submit checks, the board's
// context check, cancel and disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_clock.h"
#include "camera/control/live_exposure_job.h"
#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_link.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_camera_control.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/agent_test_time.hpp"
#include "support/board_link.hpp"

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = 5000ms) {
  return orvex::test::poll_until(cond, limit, 2ms);
}

// What the agent core gives the job, as plain state.
struct Core {
  sensor_board_uart_sdk *board = nullptr;
  uint32_t fps = 2;
  int owner_fd = 5;
  uint64_t generation = 7;
  std::atomic<bool> current{true};
  std::atomic<bool> live{true};
  std::mutex mutex;
  camera_exposure_config exposure{};
  std::atomic<bool> unconfirmed{false};
  struct Sent {
    int fd;
    uint32_t sequence;
    uint16_t code;  // 0 for EXPOSURE_RESPONSE
    std::string text;
    camera_exposure_config config;
  };
  std::vector<Sent> sent;

  static Core *of(void *c) { return static_cast<Core *>(c); }

  live_exposure_services services() {
    live_exposure_services s{};
    s.context = this;
    s.board = [](void *c) { return of(c)->board; };
    s.camera_fps = [](void *c) { return of(c)->fps; };
    s.owner_token = [](void *c, int fd, capture_token *out) {
      if (fd != of(c)->owner_fd) return -EACCES;
      *out = capture_token{fd, of(c)->generation, 3};
      return 0;
    };
    s.token_current = [](void *c, const capture_token *) { return of(c)->current.load(); };
    s.session_generation = [](void *c, int) { return of(c)->generation; };
    s.live_rows_state = [](void *c) { return of(c)->live.load(); };
    s.get_exposure = [](void *c, camera_exposure_config *out) {
      if (of(c)->unconfirmed.load()) return -EIO;
      std::lock_guard<std::mutex> g(of(c)->mutex);
      *out = of(c)->exposure;
      return 0;
    };
    s.store_exposure = [](void *c, unsigned camera, uint32_t us, int (*check)(void *), void *ctx) {
      std::lock_guard<std::mutex> g(of(c)->mutex);
      const int rc = check(ctx);
      if (rc == 0) of(c)->exposure.exposure_us[camera] = us;
      return rc;
    };
    s.mark_unconfirmed = [](void *c) { of(c)->unconfirmed.store(true); };
    s.send_exposure = [](void *c, int fd, uint32_t seq, const camera_exposure_config *config) {
      std::lock_guard<std::mutex> g(of(c)->mutex);
      of(c)->sent.push_back({fd, seq, 0, {}, *config});
      return 0;
    };
    s.send_error = [](void *c, int fd, uint32_t seq, uint16_t code, const char *text) {
      std::lock_guard<std::mutex> g(of(c)->mutex);
      of(c)->sent.push_back({fd, seq, code, text, {}});
      return 0;
    };
    s.monotonic_ms = [](void *) { return monotonic_ms(); };
    return s;
  }

  size_t sent_count() {
    std::lock_guard<std::mutex> g(mutex);
    return sent.size();
  }
};

// The manual-rows configuration of an R7I: 188..256000 µs at unit gain,
// every camera at 64000 µs (1024 rows).
camera_exposure_config manual_rows() {
  camera_exposure_config c{};
  c.target_brightness = 35;
  c.min_exposure_us = 188;
  c.max_exposure_us = 256000;
  c.min_gain = c.max_gain = 1024;
  for (unsigned i = 0; i < 4; ++i) {
    c.exposure_us[i] = 64000;
    c.gain[i] = 1024;
  }
  return c;
}

class LiveExposureJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link = std::make_unique<orvex::test::BoardLink>(
        orvex::sim::SensorBoardOptions{}, [](orvex::sim::SensorBoardState &s) { s.acquisition_running = true; });
    ext = std::make_unique<orvex::sim::SimBoardCommands>(link->board(), "R7I");
    cam = orvex::sim::sim_plug_camera_control(link->board());
    ASSERT_TRUE(link->start());
    for (unsigned c = 0; c < 4; ++c) {
      ext->set_profile(c, orvex::sim::sim_profile_raw12_live(3), false);
      cam->set_rows(c, 1024);
    }
    ext->announce_profiles();
    ASSERT_TRUE(wait_until([&] { return link->profile_mask() == 0x0F && sensor_board_uart_sdk_live_rows_supported(link->sdk()) == 0; }));
    core.board = link->sdk();
    core.exposure = manual_rows();
    const live_exposure_services s = core.services();
    job = live_exposure_job_create(&s);
    ASSERT_NE(job, nullptr);
  }

  void TearDown() override {
    live_exposure_job_destroy(job);
    cam.reset();
    ext.reset();
    link.reset();
  }

  // Polls the owner's descriptor until the reply went out.
  Core::Sent reply() {
    EXPECT_TRUE(wait_until([&] {
      EXPECT_EQ(live_exposure_job_poll(job, core.owner_fd), 0);
      return core.sent_count() != 0;
    }));
    std::lock_guard<std::mutex> g(core.mutex);
    if (core.sent.empty()) return {};
    Core::Sent s = core.sent.front();
    core.sent.erase(core.sent.begin());
    return s;
  }

  std::unique_ptr<orvex::test::BoardLink> link;
  std::unique_ptr<orvex::sim::SimBoardCommands> ext;
  std::shared_ptr<orvex::sim::SimCameraControl> cam;
  Core core;
  live_exposure_job *job = nullptr;
};

TEST_F(LiveExposureJobTest, SubmitChecks) {
  struct Case {
    const char *what;
    std::function<void(Core &, camera_exposure_config &)> change;
    int rc;
  };
  const std::vector<Case> cases = {
      {"3 rows", [](Core &, camera_exposure_config &r) { r.exposure_us[0] = 188; }, 0},
      {"4 rows", [](Core &, camera_exposure_config &r) { r.exposure_us[1] = 250; }, 0},
      {"4096 rows", [](Core &, camera_exposure_config &r) { r.exposure_us[2] = 256000; }, 0},
      {"not whole rows", [](Core &, camera_exposure_config &r) { r.exposure_us[3] = 200; }, -ERANGE},
      {"above 4096 rows", [](Core &, camera_exposure_config &r) { r.exposure_us[3] = 256001; }, -ERANGE},
      {"below the current minimum",
       [](Core &c, camera_exposure_config &r) {
         c.exposure.min_exposure_us = r.min_exposure_us = 250;
         r.exposure_us[1] = 188;
       },
       -ERANGE},
      {"gain", [](Core &, camera_exposure_config &r) { r.gain[2] = 2048; }, -ERANGE},
      {"target", [](Core &, camera_exposure_config &r) { r.target_brightness = 36; }, -EOPNOTSUPP},
      {"minimum", [](Core &, camera_exposure_config &r) { r.min_exposure_us = 250; }, -EOPNOTSUPP},
      {"maximum", [](Core &, camera_exposure_config &r) { r.max_exposure_us = 128000; }, -EOPNOTSUPP},
      {"gain bounds", [](Core &, camera_exposure_config &r) { r.max_gain = 2048; }, -EOPNOTSUPP},
      {"automatic", [](Core &, camera_exposure_config &r) { r.auto_mask = 1; }, -EOPNOTSUPP},
      {"unified", [](Core &, camera_exposure_config &r) { r.unified = 1; }, -EOPNOTSUPP},
      {"camera rate", [](Core &c, camera_exposure_config &) { c.fps = 1; }, -EOPNOTSUPP},
      {"not the capture owner", [](Core &c, camera_exposure_config &) { c.owner_fd = 9; }, -EACCES},
      {"unconfirmed", [](Core &c, camera_exposure_config &) { c.unconfirmed = true; }, -EIO},
      {"capture gone", [](Core &c, camera_exposure_config &) { c.current = false; }, -ECANCELED},
      {"video off", [](Core &c, camera_exposure_config &) { c.live = false; }, -ECANCELED},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    core.fps = 2;
    core.current = true;
    core.live = true;
    core.unconfirmed = false;
    core.exposure = manual_rows();
    for (unsigned i = 0; i < 4; ++i) cam->set_rows(i, 1024);
    camera_exposure_config request = manual_rows();
    k.change(core, request);
    const int fd = core.owner_fd;
    core.owner_fd = 5;
    EXPECT_EQ(live_exposure_job_submit(job, fd, 11, &request), k.rc);
    if (k.rc != 0) {
      EXPECT_FALSE(live_exposure_job_busy(job));
      continue;
    }
    const Core::Sent r = reply();
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.sequence, 11u);
    EXPECT_EQ(std::memcmp(&r.config, &request, sizeof request), 0);
    EXPECT_EQ(std::memcmp(&core.exposure, &request, sizeof request), 0) << "written back";
    EXPECT_FALSE(live_exposure_job_busy(job));
  }
  camera_exposure_config request = manual_rows();
  EXPECT_EQ(live_exposure_job_submit(nullptr, 5, 1, &request), -ENODEV);
  EXPECT_EQ(live_exposure_job_submit(job, 5, 1, nullptr), -ENODEV);
  // Descriptors without live rows: the link's refusal.
  for (unsigned c = 0; c < 4; ++c) ext->set_profile(c, orvex::sim::sim_profile_raw12_live(4), false);
  ext->announce_profiles();
  ASSERT_TRUE(wait_until([&] { return sensor_board_uart_sdk_live_rows_supported(link->sdk()) != 0; }));
  request.exposure_us[0] = 188;
  EXPECT_EQ(live_exposure_job_submit(job, 5, 1, &request), -EOPNOTSUPP);
}

TEST_F(LiveExposureJobTest, IdlePollsNeverMakeASubmitBusy) {
  // Every session's writer polls the job every few milliseconds; with no
  // change running, a submit must reach its own checks however the two meet.
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop.load()) live_exposure_job_poll(job, core.owner_fd);
  });
  core.fps = 1;
  camera_exposure_config request = manual_rows();
  int busy = 0;
  for (int i = 0; i < 20000; ++i) busy += live_exposure_job_submit(job, core.owner_fd, 20, &request) == -EBUSY;
  stop.store(true);
  poller.join();
  EXPECT_EQ(busy, 0);
}

TEST_F(LiveExposureJobTest, BoardRowsOtherThanTheRuntimesAreStale) {
  cam->set_rows(2, 1000);
  cam->clear_log();
  camera_exposure_config request = manual_rows();
  request.exposure_us[0] = 188;
  ASSERT_EQ(live_exposure_job_submit(job, 5, 12, &request), 0);
  const Core::Sent r = reply();
  EXPECT_EQ(r.code, 65);
  EXPECT_EQ(r.text, "live exposure unconfirmed: Stale file handle");
  EXPECT_EQ(cam->count_requests("CLE3"), 0u);
  EXPECT_TRUE(core.unconfirmed.load());
  EXPECT_EQ(core.exposure.exposure_us[0], 64000u);
}

TEST_F(LiveExposureJobTest, CancelAndDisconnectBelongToTheRequestingSession) {
  cam->set_faults([] {
    orvex::sim::SimCameraControl::Faults f;
    f.only_prefix = "CLE3";
    f.reply_delay = 400ms;
    return f;
  }());
  camera_exposure_config request = manual_rows();
  request.exposure_us[1] = 250;
  request.exposure_us[3] = 250;
  ASSERT_EQ(live_exposure_job_submit(job, 5, 13, &request), 0);
  EXPECT_EQ(live_exposure_job_submit(job, 5, 14, &request), -EBUSY);
  // Another session's stop and another descriptor's poll leave it alone.
  live_exposure_job_cancel(job, 6);
  live_exposure_job_disconnect(job, 6);
  EXPECT_TRUE(live_exposure_job_busy(job));
  ASSERT_TRUE(wait_until([&] { return cam->rows(3) == 4; })) << [&] {
    std::string t;
    for (auto &l : cam->requests()) t += l + "\n";
    return t;
  }();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(live_exposure_job_poll(job, 6), 0);
  EXPECT_EQ(core.sent_count(), 0u);
  EXPECT_TRUE(live_exposure_job_busy(job)) << "done, but not delivered";
  const Core::Sent done = reply();
  EXPECT_EQ(done.code, 0) << done.text;
  EXPECT_EQ(done.sequence, 13u);
  EXPECT_FALSE(core.unconfirmed.load());

  // The session ends during a change: its reply is never sent, the change
  // stops at its next check, and the camera the board took is unconfirmed.
  request.exposure_us[1] = 188;
  request.exposure_us[3] = 188;
  ASSERT_EQ(live_exposure_job_submit(job, 5, 15, &request), 0);
  ASSERT_TRUE(wait_until([&] { return cam->rows(1) == 3; }));
  live_exposure_job_disconnect(job, 5);
  EXPECT_FALSE(live_exposure_job_busy(job));
  EXPECT_EQ(live_exposure_job_poll(job, 5), 0);
  EXPECT_EQ(core.sent_count(), 0u);
  EXPECT_TRUE(core.unconfirmed.load());
  EXPECT_EQ(cam->rows(3), 4) << "camera 3 was not reached";
}

}  // namespace
