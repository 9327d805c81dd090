// Camera-control transactions between the real link and the simulated
// Sensor Board over pseudo-terminals: live rows (v3), control v4 and the
// cadence, with the board misbehaving on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "sensorboard/sensor_board_link.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_camera_control.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/board_link.hpp"

namespace {

using orvex::sim::SensorBoardState;
using orvex::sim::SimBoard;
using orvex::sim::SimCameraControl;
using namespace std::chrono_literals;

// Caller's guard: counts its calls and answers what the test says.
struct Guard {
  std::atomic<int> calls{0};
  std::atomic<int> answer{0};
  static int fn(void *user) {
    auto *g = static_cast<Guard *>(user);
    ++g->calls;
    return g->answer.load();
  }
};

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// The support checks only try the state mutex, which the SDK's reader takes
// for every frame the board sends; a busy answer is asked again.
int when_free(const std::function<int()> &check) {
  int rc = check();
  wait_for([&] { return (rc = check()) != -EBUSY; });
  return rc;
}

class CameraControl : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_unique<orvex::test::BoardLink>(
        orvex::sim::SensorBoardOptions{}, [](SensorBoardState &s) { s.acquisition_running = true; });
    ext_ = std::make_unique<orvex::sim::SimBoardCommands>(link_->board(), "R7I");
    cam_ = orvex::sim::sim_plug_camera_control(link_->board());
    ASSERT_TRUE(link_->start());
    sdk_ = link_->sdk();
    set_profiles(4);
  }

  void TearDown() override {
    if (second_) sensor_board_uart_sdk_destroy(second_);
    cam_.reset();
    ext_.reset();
    link_.reset();
  }

  // A second link on the same board lines (the first one stopped).
  int open_second_link() {
    sensor_board_uart_sdk_stop(link_->sdk());
    sensor_board_uart_config cfg = link_->config();
    int rc = sensor_board_uart_sdk_create(&cfg, &second_);
    if (!rc) rc = sensor_board_uart_sdk_start(second_);
    if (rc) return rc;
    sdk_ = second_;
    return wait_for([this] {
             sensor_board_status st{};
             sensor_board_uart_sdk_get_status(sdk_, &st);
             return st.online != 0;
           })
               ? 0
               : -ETIMEDOUT;
  }

  SimBoard &board() { return link_->board(); }

  // The board announces descriptors of the given version on all four
  // cameras; waits until the link's cache holds them.
  void set_profiles(uint8_t version) {
    uint64_t before[4];
    pthread_mutex_lock(&sdk_->state_mutex);
    std::memcpy(before, sdk_->profile_receive_counters, sizeof before);
    pthread_mutex_unlock(&sdk_->state_mutex);
    for (unsigned c = 0; c < 4; ++c) ext_->set_profile(c, orvex::sim::sim_profile_raw12_live(version), false);
    ext_->announce_profiles();
    ASSERT_TRUE(wait_for([&] {
      pthread_mutex_lock(&sdk_->state_mutex);
      bool ok = sdk_->profile_valid_mask == 0x0F;
      for (int c = 0; c < 4; ++c)
        ok = ok && sdk_->profiles[c].descriptor_version == version && sdk_->profile_receive_counters[c] > before[c];
      pthread_mutex_unlock(&sdk_->state_mutex);
      return ok;
    }));
  }

  // Changes acquisition on the board and waits for the link to see it.
  void set_acquisition(bool on) {
    board().modify([on](SensorBoardState &s) { s.acquisition_running = on; });
    ASSERT_TRUE(link_->wait_for([on](const sensor_board_status &st) { return (st.acquisition_running != 0) == on; }));
  }

  void faults(const std::function<void(SimCameraControl::Faults &)> &fn) {
    SimCameraControl::Faults f = cam_->faults();
    fn(f);
    cam_->set_faults(f);
  }

  std::unique_ptr<orvex::test::BoardLink> link_;
  std::unique_ptr<orvex::sim::SimBoardCommands> ext_;
  std::shared_ptr<SimCameraControl> cam_;
  sensor_board_uart_sdk *sdk_ = nullptr;
  sensor_board_uart_sdk *second_ = nullptr;
  Guard guard_;
};

// ---------------------------------------------------------------- live rows v3

TEST_F(CameraControl, LiveRowsContextAndSetSucceed) {
  set_profiles(3);
  ASSERT_EQ(0, when_free([&] { return sensor_board_uart_sdk_live_rows_supported(sdk_); }));
  EXPECT_EQ(-EOPNOTSUPP, when_free([&] { return sensor_board_uart_sdk_control_v4_supported(sdk_); }));
  cam_->set_rows(2, 500);
  sensor_board_live_rows_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_context(sdk_, 2000, Guard::fn, &guard_, &ctx));
  EXPECT_EQ(0x0F, ctx.active_mask);
  EXPECT_EQ(500, ctx.rows[2]);
  EXPECT_EQ(cam_->generation(), ctx.generation);
  EXPECT_GT(guard_.calls.load(), 3);

  sensor_board_live_rows_reply rep{};
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_set(sdk_, ctx.generation, 2, 500, 640, 2000, Guard::fn, &guard_, &rep));
  EXPECT_EQ(640, rep.rows);
  EXPECT_EQ(2, rep.camera);
  EXPECT_EQ(rep.mark_a + 2, rep.mark_b);
  EXPECT_EQ(640, cam_->rows(2));
  EXPECT_EQ(ctx.generation + 1, cam_->generation());
  // Ids advance by one per transaction.
  auto ids = cam_->request_ids("CL");
  ASSERT_EQ(2u, ids.size());
  EXPECT_EQ(ids[0] + 1, ids[1]);

  // A refused compare-and-set (stale generation) returns the board's status.
  EXPECT_EQ(-ECANCELED,
            sensor_board_uart_sdk_live_rows_set(sdk_, ctx.generation, 2, 640, 700, 2000, Guard::fn, &guard_, &rep));
}

// The cameras' exposure model: an accepted live change, rows (v3) or rows
// and gain (v4), reaches the frames two frames after the newest one the
// reply names as received; a change the board accepts but the camera loses
// never does.
TEST_F(CameraControl, LiveChangesReachTheFramesTwoFramesOnUnlessLost) {
  auto model = std::make_shared<orvex::sim::SimCameraExposure>();
  cam_->set_exposure(model);
  model->frame_started(7);
  const uint16_t before = cam_->rows(2);
  set_profiles(3);
  sensor_board_live_rows_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_context(sdk_, 2000, Guard::fn, &guard_, &ctx));
  sensor_board_live_rows_reply rep{};
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_set(sdk_, ctx.generation, 2, before, 640, 2000, Guard::fn, &guard_,
                                                   &rep));
  EXPECT_EQ(7u, rep.mark_a);
  EXPECT_EQ(before, model->at(2, 8).rows);
  EXPECT_EQ(640, model->at(2, 9).rows);

  // Lost: answered and kept by the board, never on the frames.
  cam_->set_faults([] {
    SimCameraControl::Faults f;
    f.unadopted_live = 1;
    f.only_prefix = "CLE3";
    return f;
  }());
  model->frame_started(10);
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_set(sdk_, ctx.generation + 1, 2, 640, 900, 2000, Guard::fn, &guard_,
                                                   &rep));
  EXPECT_EQ(900, rep.rows);
  EXPECT_EQ(900, cam_->rows(2));
  EXPECT_EQ(640, model->at(2, 100).rows);

  // The fault was counted: the next change reaches the frames again, and so
  // does a v4 change.
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_set(sdk_, ctx.generation + 2, 2, 900, 1000, 2000, Guard::fn, &guard_,
                                                   &rep));
  EXPECT_EQ(1000, model->at(2, 12).rows);
  set_profiles(4);
  sensor_board_control_v4_context v4{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &v4));
  sensor_board_control_v4_reply v4rep{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_live_set(sdk_, v4.generation, 1, v4.rows[1], 300, v4.gain[1], 32,
                                                          1800, Guard::fn, &guard_, &v4rep));
  EXPECT_EQ((orvex::sim::SimExposureSetting{300, 32}), model->at(1, 12));
  EXPECT_NE(300, model->at(1, 11).rows);
}

TEST_F(CameraControl, LiveRowsSetTimingOutAfterWritingPoisonsV3) {
  set_profiles(3);
  sensor_board_live_rows_context ctx{};
  // A query whose reply never comes does not poison.
  faults([](auto &f) { f.drop_replies = 1; });
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_live_rows_context(sdk_, 150, Guard::fn, &guard_, &ctx));
  EXPECT_FALSE(sensor_board_camera_control_v3_poisoned(sdk_));
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_context(sdk_, 2000, Guard::fn, &guard_, &ctx));

  faults([](auto &f) { f.drop_replies = 1; });
  sensor_board_live_rows_reply rep{};
  EXPECT_EQ(-ETIMEDOUT,
            sensor_board_uart_sdk_live_rows_set(sdk_, ctx.generation, 0, 256, 300, 150, Guard::fn, &guard_, &rep));
  EXPECT_EQ(1u, cam_->count_requests("CLE3"));
  EXPECT_TRUE(sensor_board_camera_control_v3_poisoned(sdk_));
  cam_->clear_log();
  EXPECT_EQ(-EIO, sensor_board_uart_sdk_live_rows_context(sdk_, 2000, Guard::fn, &guard_, &ctx));
  EXPECT_EQ(0u, cam_->requests().size());
  // v4 and the cadence are separate channels.
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
}

TEST_F(CameraControl, RefusalsBeforeAnythingIsWritten) {
  set_profiles(3);
  sensor_board_live_rows_context ctx{};
  sensor_board_live_rows_reply rep{};
  // Arguments.
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_live_rows_context(sdk_, 0, Guard::fn, &guard_, &ctx));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_live_rows_context(sdk_, 2001, Guard::fn, &guard_, &ctx));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_live_rows_context(sdk_, 100, nullptr, nullptr, &ctx));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_live_rows_set(sdk_, 1, 0, 256, 2, 100, Guard::fn, &guard_, &rep));
  // The guard: negative values come back, positive ones cancel.
  guard_.answer = -EPIPE;
  EXPECT_EQ(-EPIPE, sensor_board_uart_sdk_live_rows_context(sdk_, 500, Guard::fn, &guard_, &ctx));
  guard_.answer = 3;
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_live_rows_context(sdk_, 500, Guard::fn, &guard_, &ctx));
  guard_.answer = 0;
  // Descriptors of the wrong version.
  set_profiles(4);
  EXPECT_EQ(-EOPNOTSUPP, sensor_board_uart_sdk_live_rows_context(sdk_, 500, Guard::fn, &guard_, &ctx));
  set_profiles(3);
  // Another command holds the command mutex for longer than the deadline.
  pthread_mutex_lock(&sdk_->command_mutex);
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_live_rows_context(sdk_, 30, Guard::fn, &guard_, &ctx));
  pthread_mutex_unlock(&sdk_->command_mutex);
  // Acquisition stopped.
  set_acquisition(false);
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_live_rows_context(sdk_, 500, Guard::fn, &guard_, &ctx));
  EXPECT_EQ(0u, cam_->requests().size());
  EXPECT_FALSE(sensor_board_camera_control_v3_poisoned(sdk_));
}

TEST_F(CameraControl, RepliesThatDoNotMatchAreIgnored) {
  set_profiles(3);
  sensor_board_live_rows_context ctx{};
  // Another transaction's id, or a reply after the deadline: time-out.
  faults([](auto &f) { f.wrong_id = 1; });
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_live_rows_context(sdk_, 150, Guard::fn, &guard_, &ctx));
  faults([](auto &f) { f.reply_delay = 300ms; });
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_live_rows_context(sdk_, 150, Guard::fn, &guard_, &ctx));
  cam_->flush();  // the late reply reaches nobody
  // A late reply within the deadline, and CR LF line ends, are fine.
  faults([](auto &f) {
    f.reply_delay = 100ms;
    f.crlf = true;
  });
  EXPECT_EQ(0, sensor_board_uart_sdk_live_rows_context(sdk_, 1000, Guard::fn, &guard_, &ctx));
  // Not all cameras reported.
  faults([](auto &f) {
    f.reply_delay = 0ms;
    f.context_mask = 0x7;
  });
  EXPECT_EQ(-EAGAIN, sensor_board_uart_sdk_live_rows_context(sdk_, 1000, Guard::fn, &guard_, &ctx));
}

TEST_F(CameraControl, MalformedRepliesAreDroppedAndTheTransactionTimesOut) {
  // A live rows set answered with mark_b = mark_a + 1: the board changed
  // the rows, the agent cannot tell, v3 is poisoned.
  set_profiles(3);
  sensor_board_live_rows_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_context(sdk_, 2000, Guard::fn, &guard_, &ctx));
  faults([](auto &f) { f.bad_marks = true; });
  sensor_board_live_rows_reply rep{};
  EXPECT_EQ(-ETIMEDOUT,
            sensor_board_uart_sdk_live_rows_set(sdk_, ctx.generation, 1, 256, 300, 150, Guard::fn, &guard_, &rep));
  EXPECT_EQ(300, cam_->rows(1));
  EXPECT_TRUE(sensor_board_camera_control_v3_poisoned(sdk_));

  // An idle query answered with frame length 4127: no valid reply, so v4
  // is poisoned too.
  set_profiles(4);
  set_acquisition(false);
  faults([](auto &f) { f.idle_frame_length = 4127; });
  sensor_board_control_v4_idle_reply idle{};
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_control_v4_idle_query(sdk_, 2, 150, Guard::fn, &guard_, &idle));
  EXPECT_TRUE(sensor_board_camera_control_v4_poisoned(sdk_));
}

// ------------------------------------------------------------------ control v4

TEST_F(CameraControl, ControlV4TransactionsSucceed) {
  ASSERT_EQ(0, when_free([&] { return sensor_board_uart_sdk_control_v4_supported(sdk_); }));
  sensor_board_control_v4_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  EXPECT_EQ(0x0F, ctx.active_mask);
  sensor_board_control_v4_reply rep{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_live_set(sdk_, ctx.generation, 1, ctx.rows[1], 900, ctx.gain[1], 32,
                                                          1800, Guard::fn, &guard_, &rep));
  EXPECT_EQ(900, rep.rows);
  EXPECT_EQ(32, rep.gain);
  EXPECT_EQ(900, cam_->rows(1));
  EXPECT_EQ(32, cam_->gain(1));
  // Gain limits are checked before anything is written.
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_control_v4_live_set(sdk_, 1, 1, 900, 900, 32, 15, 1800, Guard::fn,
                                                               &guard_, &rep));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_control_v4_live_set(sdk_, 1, 1, 900, 900, 32, 901, 1800, Guard::fn,
                                                               &guard_, &rep));

  set_acquisition(false);
  sensor_board_control_v4_idle_reply idle{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_idle_set(sdk_, 3, 1200, 64, 500, Guard::fn, &guard_, &idle));
  EXPECT_EQ(1200, idle.rows);
  EXPECT_EQ(4128, idle.frame_length);
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_idle_query(sdk_, 3, 500, Guard::fn, &guard_, &idle));
  EXPECT_EQ(1200, idle.rows);
  EXPECT_EQ(64, idle.gain);
  EXPECT_EQ(3, idle.camera);
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
}

TEST_F(CameraControl, ControlV4ReplyAfterANoiseByteCompletesTheSet) {
  // A '~' on the idle line just before the reply used to open a firmware
  // frame that swallowed the reply: an applied set seen as a time-out.
  sensor_board_control_v4_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  const uint64_t errors = link_->status().protocol_errors;
  board().noise_before_next_control_write(0x7E, "CLS4,");
  sensor_board_control_v4_reply rep{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_live_set(sdk_, ctx.generation, 2, ctx.rows[2], 700, ctx.gain[2], 48,
                                                          1800, Guard::fn, &guard_, &rep));
  EXPECT_EQ(700, rep.rows);
  EXPECT_EQ(700, cam_->rows(2));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
  EXPECT_EQ(errors + 1, link_->status().protocol_errors);
}

// A set that the board plainly refuses changed nothing: the transactions
// stay usable (only an unknown outcome poisons).
TEST_F(CameraControl, DefiniteRefusalsLeaveTheTransactionsUsable) {
  sensor_board_control_v4_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  // Another change of the camera between the read and the set: the board
  // answers the set with its stale status.
  sensor_board_control_v4_reply rep{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_live_set(sdk_, ctx.generation, 0, ctx.rows[0], 300, ctx.gain[0], 16,
                                                          1800, Guard::fn, &guard_, &rep));
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_control_v4_live_set(sdk_, ctx.generation, 0, ctx.rows[0], 400,
                                                                   ctx.gain[0], 16, 1800, Guard::fn, &guard_, &rep));
  EXPECT_EQ(300, cam_->rows(0));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
  EXPECT_FALSE(sensor_board_camera_control_cadence_poisoned(sdk_));
  // A forced refusal (board busy) is definite too.
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  faults([](auto &f) { f.force_status = 1; });
  EXPECT_EQ(-EBUSY, sensor_board_uart_sdk_control_v4_live_set(sdk_, ctx.generation, 0, ctx.rows[0], 400,
                                                              ctx.gain[0], 16, 1800, Guard::fn, &guard_, &rep));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
  // The next read and set go through.
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_live_set(sdk_, ctx.generation, 0, ctx.rows[0], 400, ctx.gain[0], 16,
                                                          1800, Guard::fn, &guard_, &rep));
  EXPECT_EQ(400, cam_->rows(0));
  sensor_board_cadence_reply cad{};
  EXPECT_EQ(0, sensor_board_uart_sdk_cadence_query(sdk_, true, 500, Guard::fn, &guard_, &cad));

  // Idle staging refused (rows the board does not take): not poisoned.
  set_acquisition(false);
  faults([](auto &f) { f.force_status = 3; });
  sensor_board_control_v4_idle_reply idle{};
  EXPECT_EQ(-ERANGE, sensor_board_uart_sdk_control_v4_idle_set(sdk_, 2, 500, 16, 500, Guard::fn, &guard_, &idle));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_idle_set(sdk_, 2, 500, 16, 500, Guard::fn, &guard_, &idle));

  // Live rows v3 likewise.
  set_acquisition(true);
  set_profiles(3);
  sensor_board_live_rows_context c3{};
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_context(sdk_, 2000, Guard::fn, &guard_, &c3));
  sensor_board_live_rows_reply r3{};
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_set(sdk_, c3.generation, 1, c3.rows[1], 600, 2000, Guard::fn, &guard_,
                                                   &r3));
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_live_rows_set(sdk_, c3.generation, 2, c3.rows[2], 600, 2000, Guard::fn,
                                                            &guard_, &r3));
  EXPECT_FALSE(sensor_board_camera_control_v3_poisoned(sdk_));
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_context(sdk_, 2000, Guard::fn, &guard_, &c3));
  ASSERT_EQ(0, sensor_board_uart_sdk_live_rows_set(sdk_, c3.generation, 2, c3.rows[2], 600, 2000, Guard::fn, &guard_,
                                                   &r3));
}

TEST_F(CameraControl, ControlV4WrongAcquisitionStateWritesNothing) {
  sensor_board_control_v4_idle_reply idle{};
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_control_v4_idle_set(sdk_, 0, 100, 16, 500, Guard::fn, &guard_, &idle));
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_control_v4_idle_query(sdk_, 0, 500, Guard::fn, &guard_, &idle));
  set_acquisition(false);
  sensor_board_control_v4_context ctx{};
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  EXPECT_EQ(0u, cam_->requests().size());
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
  // The state mutex held elsewhere.
  pthread_mutex_lock(&sdk_->state_mutex);
  EXPECT_EQ(-EBUSY, sensor_board_uart_sdk_control_v4_supported(sdk_));
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_control_v4_context(sdk_, 30, Guard::fn, &guard_, &ctx));
  pthread_mutex_unlock(&sdk_->state_mutex);
}

TEST_F(CameraControl, ControlV4QueryPoisonsOnlyWithoutItsReply) {
  sensor_board_control_v4_context ctx{};
  // Reply arrived, final check failed (three cameras): not poisoned.
  faults([](auto &f) { f.context_mask = 0x7; });
  EXPECT_EQ(-EAGAIN, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk_));
  // Written, no reply: poisoned, and so is the cadence.
  faults([](auto &f) {
    f.context_mask = 0xF;
    f.drop_replies = 1;
  });
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_control_v4_context(sdk_, 100, Guard::fn, &guard_, &ctx));
  EXPECT_TRUE(sensor_board_camera_control_v4_poisoned(sdk_));
  cam_->clear_log();
  EXPECT_EQ(-EIO, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  sensor_board_cadence_reply cad{};
  EXPECT_EQ(-EIO, sensor_board_uart_sdk_cadence_query(sdk_, true, 500, Guard::fn, &guard_, &cad));
  EXPECT_EQ(0u, cam_->requests().size());
}

TEST_F(CameraControl, AcquisitionStoppingMidTransactionCancelsAndPoisons) {
  sensor_board_control_v4_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  // The board stops acquiring as the set arrives and answers late: the link
  // sees the heartbeat change first.
  faults([](auto &f) {
    f.stop_acquisition = 1;
    f.reply_delay = 500ms;
  });
  sensor_board_control_v4_reply rep{};
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_control_v4_live_set(sdk_, ctx.generation, 0, ctx.rows[0], 300,
                                                                   ctx.gain[0], 16, 1800, Guard::fn, &guard_, &rep));
  EXPECT_TRUE(sensor_board_camera_control_v4_poisoned(sdk_));
}

// --------------------------------------------------------------------- cadence

TEST_F(CameraControl, CadenceQuerySetAndGatedLiveSet) {
  sensor_board_cadence_reply cad{};
  // No confirmed cadence yet: the gated live set is refused.
  EXPECT_EQ(-EOPNOTSUPP, when_free([&] { return sensor_board_uart_sdk_control_v4_cadence_supported(sdk_); }));
  ASSERT_EQ(0, sensor_board_uart_sdk_cadence_query(sdk_, true, 500, Guard::fn, &guard_, &cad));
  EXPECT_EQ('R', cad.kind);
  EXPECT_EQ(2000, cad.rate_mfps);
  EXPECT_EQ(12500000u, cad.period_cycles);
  EXPECT_EQ(7, cad.state);
  ASSERT_EQ(0, when_free([&] { return sensor_board_uart_sdk_control_v4_cadence_supported(sdk_); }));

  sensor_board_control_v4_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk_, 250, Guard::fn, &guard_, &ctx));
  sensor_board_control_v4_reply rep{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_live_set_cadence(sdk_, ctx.generation, 0, ctx.rows[0], 444,
                                                                  ctx.gain[0], 20, 2500, Guard::fn, &guard_, &rep));
  EXPECT_EQ(444, cam_->rows(0));

  const uint32_t epoch = cam_->cadence_epoch();
  ASSERT_EQ(0, sensor_board_uart_sdk_cadence_set(sdk_, true, 2000, 1500, 500, Guard::fn, &guard_, &cad));
  EXPECT_EQ('A', cad.kind);
  EXPECT_EQ(1500, cad.rate_mfps);
  EXPECT_NE(0u, cad.switch_mark);
  EXPECT_EQ(1500u, cam_->cadence_rate());
  EXPECT_EQ(epoch + 1, cam_->cadence_epoch());
  // The set carried the query's id and epoch; ids run on by one.
  auto q = cam_->request_ids("CQF1");
  auto s = cam_->request_ids("CSF1");
  ASSERT_EQ(2u, q.size());
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(q[0] + 1, q[1]);
  EXPECT_EQ(q[1], s[0]);
  EXPECT_EQ(0, when_free([&] { return sensor_board_uart_sdk_control_v4_cadence_supported(sdk_); }));

  // Any change of the board's state drops the confirmation.
  board().change_firmware(0x00050300, false);
  ASSERT_TRUE(wait_for([&] {
    const int rc = sensor_board_uart_sdk_control_v4_cadence_supported(sdk_);
    return rc != 0 && rc != -EBUSY;
  }));
  set_profiles(4);
  EXPECT_EQ(-ECANCELED, when_free([&] { return sensor_board_uart_sdk_control_v4_cadence_supported(sdk_); }));
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_control_v4_live_set_cadence(sdk_, ctx.generation + 1, 0, 444, 445,
                                                                          20, 20, 2500, Guard::fn, &guard_, &rep));
}

TEST_F(CameraControl, StaleCadenceRefusesWithoutWritingTheSet) {
  cam_->set_cadence_rate(1500);
  sensor_board_cadence_reply cad{};
  EXPECT_EQ(-ESTALE, sensor_board_uart_sdk_cadence_set(sdk_, true, 1000, 2000, 500, Guard::fn, &guard_, &cad));
  EXPECT_EQ(1u, cam_->count_requests("CQF1"));
  EXPECT_EQ(0u, cam_->count_requests("CSF1"));
  EXPECT_EQ(1500u, cam_->cadence_rate());
  EXPECT_FALSE(sensor_board_camera_control_cadence_poisoned(sdk_));
  EXPECT_EQ(-EOPNOTSUPP, when_free([&] { return sensor_board_uart_sdk_control_v4_cadence_supported(sdk_); }));
  // Expecting acquisition off while the board acquires: nothing is written.
  cam_->clear_log();
  EXPECT_EQ(-ECANCELED, sensor_board_uart_sdk_cadence_query(sdk_, false, 500, Guard::fn, &guard_, &cad));
  EXPECT_EQ(0u, cam_->requests().size());
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_cadence_set(sdk_, true, 1000, 1200, 500, Guard::fn, &guard_, &cad));
  EXPECT_EQ(-EINVAL, sensor_board_uart_sdk_cadence_query(sdk_, true, 2001, Guard::fn, &guard_, &cad));
}

TEST_F(CameraControl, CadenceSetTimingOutPoisonsCadenceAndV4) {
  faults([](auto &f) {
    f.only_prefix = "CSF1";
    f.drop_replies = 1;
  });
  sensor_board_cadence_reply cad{};
  // The time-out covers the query before the set too: long enough that the
  // answered query never runs out of it on a loaded machine.
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_cadence_set(sdk_, true, 2000, 1500, 1000, Guard::fn, &guard_, &cad));
  EXPECT_EQ(1u, cam_->count_requests("CSF1"));
  EXPECT_TRUE(sensor_board_camera_control_cadence_poisoned(sdk_));
  EXPECT_TRUE(sensor_board_camera_control_v4_poisoned(sdk_));
  cam_->clear_log();
  EXPECT_EQ(-EIO, sensor_board_uart_sdk_cadence_query(sdk_, true, 500, Guard::fn, &guard_, &cad));
  sensor_board_control_v4_reply rep{};
  EXPECT_EQ(-EIO, sensor_board_uart_sdk_control_v4_live_set(sdk_, cam_->generation(), 0, 256, 300, 16, 16, 1800,
                                                            Guard::fn, &guard_, &rep));
  EXPECT_EQ(0u, cam_->requests().size());
}

TEST_F(CameraControl, CadenceRepliesWithCrLfOrAnotherIdAreIgnored) {
  sensor_board_cadence_reply cad{};
  faults([](auto &f) { f.crlf = true; });
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_cadence_query(sdk_, true, 150, Guard::fn, &guard_, &cad));
  EXPECT_TRUE(sensor_board_camera_control_cadence_poisoned(sdk_));
}

TEST_F(CameraControl, CadenceWrongIdTimesOut) {
  sensor_board_cadence_reply cad{};
  faults([](auto &f) { f.wrong_id = 1; });
  EXPECT_EQ(-ETIMEDOUT, sensor_board_uart_sdk_cadence_query(sdk_, true, 150, Guard::fn, &guard_, &cad));
  EXPECT_TRUE(sensor_board_camera_control_cadence_poisoned(sdk_));
}

TEST_F(CameraControl, CadenceIdsAreSeededPerLink) {
  sensor_board_cadence_reply cad{};
  ASSERT_EQ(0, sensor_board_uart_sdk_cadence_query(sdk_, true, 500, Guard::fn, &guard_, &cad));
  ASSERT_EQ(0, open_second_link());
  set_profiles(4);
  ASSERT_EQ(0, sensor_board_uart_sdk_cadence_query(sdk_, true, 500, Guard::fn, &guard_, &cad));
  auto ids = cam_->request_ids("CQF1");
  ASSERT_EQ(2u, ids.size());
  EXPECT_NE(ids[0] + 1, ids[1]);
  for (uint32_t id : ids) {
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 0x80000000u);
  }
}

}  // namespace
