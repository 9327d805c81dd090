// Live EXPOSURE_SET on an R7I in manual-rows mode, through the agent's own
// runtime against the simulated Sensor Board: the request goes through the
// dispatcher and the exposure handler to the live exposure job, the job
// changes the rows on the board's live-rows control, and the session's
// writer thread answers on a socket pair with EXPOSURE_RESPONSE or ERROR 65.
//
// Video start for RAW12 cameras belongs to the camera pipeline; here the test
// stands in for it: acquisition is switched on through the real link, the
// session owns capture and the runtime's video flag and rate are set as the
// video start sets them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_clock.h"
#include "camera/control/live_exposure_job.h"
#include "core/link/dispatcher.h"
#include "core/link/host_link.h"
#include "core/link/host_link_agent.h"
#include "core/link/sessions.h"
#include "core/link/transport_session_writer.h"
#include "core/runtime/agent_options.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_camera_control.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/agent_board_runtime.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/agent_test_time.hpp"
#include "support/private_run.hpp"

using orvex::test::HostFrame;
using orvex::test::ScopedEnv;
using orvex::test::StderrCapture;
using orvex::test::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kExposureSet = 53, kExposureGet = 52, kVideoStop = 7, kExposureResponse = 179, kError = 255,
                  kVideoStatus = 136;

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = 5000ms) {
  return orvex::test::poll_until(cond, limit, 2ms);
}

std::vector<uint8_t> header(uint8_t type, uint32_t sequence, uint32_t length) {
  std::vector<uint8_t> h(18, 0);
  std::memcpy(h.data(), "ZELTAN", 6);
  h[6] = 1;
  h[7] = type;
  orvex::le::store32(&h[10], sequence);
  orvex::le::store32(&h[14], length);
  return h;
}

// EXPOSURE_SET version 4: live rows for the cameras in `mask` at unit gain.
std::vector<uint8_t> rows_request(uint32_t mask, const std::array<uint32_t, 4> &rows) {
  std::vector<uint8_t> p(44, 0);
  orvex::le::store16(&p[0], 4);
  orvex::le::store16(&p[2], 44);
  orvex::le::store32(&p[4], mask);
  for (unsigned i = 0; i < 4; ++i) {
    orvex::le::store32(&p[12 + 4 * i], rows[i]);
    orvex::le::store32(&p[28 + 4 * i], 1024);
  }
  return p;
}

std::string error_text(const HostFrame &f) {
  if (f.payload.size() < 3) return {};
  return std::string(reinterpret_cast<const char *>(f.payload.data() + 2),
                     strnlen(reinterpret_cast<const char *>(f.payload.data() + 2), f.payload.size() - 2));
}

uint16_t error_code(const HostFrame &f) { return f.payload.size() >= 2 ? orvex::le::load16(f.payload.data()) : 0; }

uint32_t reply_exposure(const HostFrame &f, unsigned camera) { return orvex::le::load32(f.payload.data() + 12 + 4 * camera); }

class RuntimeLiveExposureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    for (const char *n : {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG", "ORVEX_MJPEG_Q"}) env.unset(n);
    env.set("ORVEX_GNSS_SERVICES_ENABLE", "false");
    env.set("ORVEX_PRODUCT_STATE_FILE", (dir.path() / "product-state").string());
    const std::string word = (dir.path() / "product").string();
    std::ofstream(word) << "auto\n";
    env.set("ORVEX_PRODUCT_CONFIG", word);

    // An R7I whose four cameras carry the live-rows descriptor.
    board = orvex::test::unstarted_board(50);
    ext = std::make_unique<orvex::sim::SimBoardCommands>(*board, "R7I");
    for (unsigned c = 0; c < 4; ++c) ext->set_profile(c, orvex::sim::sim_profile_raw12_live(3), false);
    cam = orvex::sim::sim_plug_camera_control(*board);
    board->start();

    const std::string config = (dir.path() / "lib" / "device-config.conf").string();
    ASSERT_EQ(
        orvex::test::start_board_runtime(rt.get(), *board, config, {}, args, argv, started).failed,
        "");
    ASSERT_NE(rt->live_exposure, nullptr);
    ASSERT_EQ(rt->confirmed_product.load(), 2);
    ASSERT_EQ(rt->manual_rows_mode.load(), 1);
    ASSERT_EQ(rt->profile002_mask.load(), 15);

    // The board's rows are the runtime's (64000 µs = 1024 rows at start-up).
    camera_exposure_config c{};
    ASSERT_EQ(runtime_get_camera_exposure(rt.get(), &c), 0);
    for (unsigned i = 0; i < 4; ++i) {
      ASSERT_EQ(c.exposure_us[i], 64000u);
      cam->set_rows(i, 1024);
    }

    // What the video start does: acquisition on, capture owned, video on.
    ASSERT_EQ(sensor_board_uart_sdk_set_acquisition_enabled_confirmed(rt->sensor_board, 1, 2000), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd = sv[0];
    host = sv[1];
    orvex_session_reset_for_test(100, 200);
    ASSERT_EQ(orvex_session_authenticate(fd), 0);
    ASSERT_EQ(orvex_session_capture_claim(fd), 0);
    rt->camera_fps = 2;
    rt->video_streaming.store(1);

    runtime_host_link_services(&services, &sources, rt.get());
    writer_args = session_writer_args{fd, 0, &services, &writer_stop, nullptr};
    ASSERT_EQ(pthread_create(&writer, nullptr, session_writer_thread, &writer_args), 0);
    writer_started = true;
  }

  void TearDown() override {
    if (!orvex::test::private_run()) return;
    if (writer_started) {
      writer_stop.store(1);
      pthread_join(writer, nullptr);
    }
    if (started) {
      StderrCapture cap;
      live_exposure_job_disconnect(rt->live_exposure, fd);
      rt->video_streaming.store(0);
      orvex_session_unregister(fd);
      runtime_deinit(rt.get());
    }
    if (fd >= 0) close(fd);
    if (host >= 0) close(host);
    cam.reset();
    orvex::test::drop_board(board, ext);
  }

  // Dispatches one request as the transport would (replies go to `host`).
  void request(uint8_t type, uint32_t sequence, std::vector<uint8_t> payload = {}) {
    auto h = header(type, sequence, static_cast<uint32_t>(payload.size()));
    ASSERT_GE(dispatch_frame(&services, fd, h.data(), payload.empty() ? nullptr : payload.data()), 0);
  }

  HostFrame next() {
    HostFrame f;
    EXPECT_TRUE(orvex::test::read_host_frame(host, &f));
    return f;
  }

  // Frames until one with `sequence` arrives (heartbeats and others skipped).
  HostFrame reply_to(uint32_t sequence) {
    for (int i = 0; i < 64; ++i) {
      HostFrame f;
      if (!orvex::test::read_host_frame(host, &f)) break;
      if (f.sequence == sequence) return f;
    }
    ADD_FAILURE() << "no reply to " << sequence;
    return {};
  }

  bool nothing_waiting(int ms) {
    pollfd p{host, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  TempDir dir;
  ScopedEnv env;
  std::vector<std::string> args;
  std::vector<char *> argv;
  std::unique_ptr<orvex::sim::SimBoard> board;
  std::unique_ptr<orvex::sim::SimBoardCommands> ext;
  std::shared_ptr<orvex::sim::SimCameraControl> cam;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
  bool started = false;
  int fd = -1, host = -1;
  host_link_agent_sources sources{};
  host_link_services services{};
  std::atomic<uint8_t> writer_stop{0};
  session_writer_args writer_args{};
  pthread_t writer{};
  bool writer_started = false;
};

TEST_F(RuntimeLiveExposureTest, LiveRowsChangeIsConfirmedByTheBoardAndAnsweredLater) {
  // Row bounds: 3 rows (188 µs), 4 rows (250 µs) and 4096 rows (256000 µs);
  // camera 3 keeps its rows, so the board sees three sets.
  cam->clear_log();
  request(kExposureSet, 41, rows_request(0x1E, {3, 4, 4096, 1024}));
  const HostFrame r = reply_to(41);
  ASSERT_EQ(r.type, kExposureResponse) << error_text(r);
  ASSERT_EQ(r.payload.size(), 44u);
  EXPECT_EQ(reply_exposure(r, 0), 188u);
  EXPECT_EQ(reply_exposure(r, 1), 250u);
  EXPECT_EQ(reply_exposure(r, 2), 256000u);
  EXPECT_EQ(reply_exposure(r, 3), 64000u);
  // The board applied them, one context read and one set per changed camera.
  EXPECT_EQ(cam->rows(0), 3);
  EXPECT_EQ(cam->rows(1), 4);
  EXPECT_EQ(cam->rows(2), 4096);
  EXPECT_EQ(cam->rows(3), 1024);
  EXPECT_EQ(cam->count_requests("CLQ3"), 1u);
  EXPECT_EQ(cam->count_requests("CLE3"), 3u);
  EXPECT_FALSE(live_exposure_job_busy(rt->live_exposure));

  // The runtime holds them: EXPOSURE_GET answers with the same values.
  request(kExposureGet, 42);
  const HostFrame g = reply_to(42);
  ASSERT_EQ(g.type, kExposureResponse) << error_text(g);
  EXPECT_EQ(reply_exposure(g, 0), 188u);
  EXPECT_EQ(reply_exposure(g, 2), 256000u);

  // The same request again changes nothing on the board and is answered
  // after the context check alone.
  cam->clear_log();
  request(kExposureSet, 43, rows_request(0x1E, {3, 4, 4096, 1024}));
  const HostFrame same = reply_to(43);
  EXPECT_EQ(same.type, kExposureResponse) << error_text(same);
  EXPECT_EQ(cam->count_requests("CLQ3"), 1u);
  EXPECT_EQ(cam->count_requests("CLE3"), 0u);
}

TEST_F(RuntimeLiveExposureTest, RefusalsAreAnsweredAtOnce) {
  // Exposure not in whole rows is caught by the handler; a camera rate other
  // than 2 and a second change while one runs by the job.
  rt->camera_fps = 1;
  request(kExposureSet, 51, rows_request(0x04, {1024, 2000, 1024, 1024}));
  HostFrame f = reply_to(51);
  EXPECT_EQ(f.type, kError);
  EXPECT_EQ(error_code(f), 65);
  EXPECT_EQ(error_text(f), "exposure apply failed: Operation not supported");
  rt->camera_fps = 2;

  // A slow board keeps the first change running: the second is refused by
  // the dispatcher's gate, EXPOSURE_GET still passes.
  cam->set_faults([] {
    orvex::sim::SimCameraControl::Faults x;
    x.only_prefix = "CLE3";
    x.reply_delay = 800ms;
    return x;
  }());
  request(kExposureSet, 52, rows_request(0x04, {1024, 2000, 1024, 1024}));
  ASSERT_TRUE(live_exposure_job_busy(rt->live_exposure));
  request(kExposureSet, 53, rows_request(0x04, {1024, 3000, 1024, 1024}));
  f = reply_to(53);
  EXPECT_EQ(f.type, kError);
  EXPECT_EQ(error_code(f), 65);
  EXPECT_EQ(error_text(f), "live exposure operation in progress");
  const HostFrame done = reply_to(52);
  EXPECT_EQ(done.type, kExposureResponse) << error_text(done);
  EXPECT_EQ(cam->rows(1), 2000);
}

TEST_F(RuntimeLiveExposureTest, VideoStopMidChangeEndsItUnconfirmed) {
  // Each set is answered 1.5 s late: VIDEO_STOP comes while the first one
  // waits for its reply.
  cam->set_faults([] {
    orvex::sim::SimCameraControl::Faults x;
    x.only_prefix = "CLE3";
    x.reply_delay = 1500ms;
    return x;
  }());
  request(kExposureSet, 61, rows_request(0x1E, {2000, 2000, 2000, 2000}));
  ASSERT_TRUE(wait_until([&] { return cam->count_requests("CLE3") == 1; }));
  request(kVideoStop, 62);
  HostFrame stop, late;
  for (int i = 0; i < 2; ++i) {
    HostFrame f = next();
    if (f.sequence == 62) stop = f;
    if (f.sequence == 61) late = f;
  }
  EXPECT_EQ(stop.type, kVideoStatus) << error_text(stop);
  ASSERT_EQ(late.type, kError);
  EXPECT_EQ(error_code(late), 65);
  EXPECT_EQ(error_text(late), "live exposure unconfirmed: Operation canceled");
  // The board took camera 0's change, the link never saw it confirmed: the
  // runtime's exposure is unconfirmed and reads fail.
  EXPECT_EQ(cam->count_requests("CLE3"), 1u);
  EXPECT_EQ(rt->rows_unconfirmed.load(), 1);
  request(kExposureGet, 63);
  const HostFrame g = reply_to(63);
  EXPECT_EQ(g.type, kError);
  EXPECT_EQ(error_code(g), 60);
  EXPECT_FALSE(live_exposure_job_busy(rt->live_exposure));
}

TEST_F(RuntimeLiveExposureTest, ReplyOfAReconnectedSessionIsDropped) {
  cam->set_faults([] {
    orvex::sim::SimCameraControl::Faults x;
    x.only_prefix = "CLE3";
    x.reply_delay = 500ms;
    return x;
  }());
  request(kExposureSet, 71, rows_request(0x04, {1024, 2000, 1024, 1024}));
  ASSERT_TRUE(wait_until([&] { return cam->count_requests("CLE3") == 1; }));
  // The host went away and came back on the same descriptor (as a USB
  // endpoint does) with a new HELLO: a new session generation.
  const uint64_t before = orvex_session_generation(fd);
  orvex_session_unregister(fd);
  ASSERT_EQ(orvex_session_authenticate(fd), 0);
  ASSERT_NE(orvex_session_generation(fd), before);
  ASSERT_TRUE(wait_until([&] { return !live_exposure_job_busy(rt->live_exposure); }));
  EXPECT_TRUE(nothing_waiting(200));
}

// The 7.5 s deadline at its real length: the board confirms camera 0 at
// once, but the runtime's exposure state stays held elsewhere until after
// the deadline, so the write-back finds the change timed out.
TEST_F(RuntimeLiveExposureTest, DeadlineEndsAChangeAfter7500ms) {
  cam->set_faults([] {
    orvex::sim::SimCameraControl::Faults x;
    x.only_prefix = "CLE3";
    x.reply_delay = 1000ms;
    return x;
  }());
  const uint64_t start = monotonic_ms();
  request(kExposureSet, 81, rows_request(0x1E, {2000, 2000, 2000, 2000}));
  // The board has the set (its reply comes 1 s later): hold the exposure
  // state before the job can write camera 0 back.
  ASSERT_TRUE(wait_until([&] { return cam->count_requests("CLE3") == 1; }));
  pthread_mutex_lock(&rt->exposure_lock);
  const bool before = monotonic_ms() - start < 1000;
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(LIVE_EXPOSURE_DEADLINE_MS + 100 - (monotonic_ms() - start)));
  EXPECT_TRUE(live_exposure_job_busy(rt->live_exposure));
  pthread_mutex_unlock(&rt->exposure_lock);
  const HostFrame f = reply_to(81);
  const uint64_t elapsed = monotonic_ms() - start;
  ASSERT_TRUE(before) << "the exposure state was held too late to test the deadline";
  ASSERT_EQ(f.type, kError);
  EXPECT_EQ(error_text(f), "live exposure unconfirmed: Connection timed out");
  EXPECT_GE(elapsed, LIVE_EXPOSURE_DEADLINE_MS);
  // Camera 0 changed on the board but was never written back.
  EXPECT_EQ(cam->rows(0), 2000);
  EXPECT_EQ(cam->count_requests("CLE3"), 1u);
  EXPECT_EQ(rt->rows_unconfirmed.load(), 1);
}

}  // namespace
