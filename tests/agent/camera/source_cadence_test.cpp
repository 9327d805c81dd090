// The record session and its cadence job against a scripted world: the
// session table, the runtime's streaming state, the Sensor Board's cadence
// replies, the control loop's cadence hold and the record boundary are all
// stand-ins the cases steer, and the clock is the test's. Covers the guards
// of prepare, qualify and request (tables), one whole recording transaction
// (start, stop, back to preview) with what it writes into the runtime, and
// the failure paths: a held control loop, a bad cadence reply, a capture
// owner that went away.
#include "camera/source_cadence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <memory>
#include <vector>

#include "camera/profile_stream.h"
#include "core/link/sessions.h"
#include "sensorboard/sensor_board_camera_control.h"
#include "sim/sim_board_camera_control.hpp"
#include "sim/sim_board_commands.hpp"
#include "sim/sim_trigger_schedule.hpp"
#include "support/board_link.hpp"

namespace {

using namespace std::chrono_literals;

// The descriptor that owns the capture in the scripted session table. The cases use kFd + 1 as a
// descriptor that exists but owns nothing.
constexpr int kFd = 7;

// Everything the scripted callbacks answer from and record into. A case changes the input fields
// to steer the session and reads the counters to see what the session asked for. The callbacks
// take mu themselves, so a case must not hold it while it calls into the session.
struct World {
  std::mutex mu;
  // Session table.
  capture_token owner{kFd, 11, 21};
  bool owner_current = true;
  // Runtime.
  // usable: the capture's R7I; transaction: its cameras carry control v4.
  bool usable = true, transaction = true, video = false, imu = false, stopping_video = false, board = true, holds_stream = false;
  uint32_t camera_fps = 2;
  int capture_memory_rc = 0;
  uint16_t committed_mfps = 0;
  bool committed_recording = false;
  int commits = 0;
  // Sensor Board.
  orvex_cadence_reply query{};
  // Attempts are counted even when set_rc makes them fail, so zero means that the session never
  // got as far as asking the board for a switch.
  int set_calls = 0;
  int set_rc = 0;
  uint32_t set_from = 0, set_to = 0;
  uint32_t next_first = 40;
  uint32_t period_override = 0;  // non-zero: the period the board claims
  // Control loop.
  int hold_rc = 0;
  // Only granted holds and releases count. While hold_rc is non-zero, both stay as they are.
  int holds = 0, releases = 0;
  // Record boundary.
  orvex_record_boundary boundary{};
  int prepares = 0, arms = 0, closes = 0, fails = 0;
  // The most recent error handed to record_fail, while boundary.error keeps the first one.
  int last_fail = 0;
  uint32_t armed_first = 0;
  // Clock.
  std::atomic<uint64_t> now{100000};
};

// The callbacks reach the world through this pointer because several of them, such as take_token
// and now_ms, get no runtime argument. It is set before the session is created and cleared after
// it is destroyed.
World *w = nullptr;
// Only the address of this byte matters. It gives the opaque stream type a distinct non-null
// pointer that the callbacks here compare and never dereference. The board pointer below works the
// same way.
char dummy_stream_storage;
auto *const kStream = reinterpret_cast<orvex_profile_stream *>(&dummy_stream_storage);
char dummy_board_storage;
auto *const kBoard = reinterpret_cast<sensor_board_uart_sdk *>(&dummy_board_storage);

// A token names one capture only when all three parts match. A new capture on the same descriptor
// differs in its generation, so a token kept from the earlier one no longer matches.
bool same(const capture_token &a, const capture_token &b) {
  return a.fd == b.fd && a.session_generation == b.session_generation &&
         a.capture_generation == b.capture_generation;
}

// Refuses with -EACCES both a descriptor that is not the owner and an owner that has gone away. On
// refusal the output is left untouched.
int take_token(int fd, capture_token *out) {
  std::lock_guard<std::mutex> g(w->mu);
  if (fd != w->owner.fd || !w->owner_current) return -EACCES;
  *out = w->owner;
  return 0;
}
bool token_current(const capture_token *t) {
  std::lock_guard<std::mutex> g(w->mu);
  return w->owner_current && same(*t, w->owner);
}
// Checks the token and then runs the callback, passing its result through. A scripted
// capture_memory_rc comes before the token check, and a stale token gives -ECANCELED without
// running the callback at all.
int capture_memory(const capture_token *t, int (*cb)(void *), void *ctx) {
  int rc;
  {
    // The lock ends with this block, before cb runs. mu is not recursive, so a cb that reached
    // another of these callbacks with the lock still held would deadlock.
    std::lock_guard<std::mutex> g(w->mu);
    rc = w->capture_memory_rc;
    if (rc == 0 && (!w->owner_current || !same(*t, w->owner))) rc = -ECANCELED;
  }
  return rc != 0 ? rc : cb(ctx);
}
bool product_usable(void *) {
  std::lock_guard<std::mutex> g(w->mu);
  return w->usable;
}
bool transaction_usable(void *) {
  std::lock_guard<std::mutex> g(w->mu);
  return w->transaction;
}
uint32_t camera_fps(void *) { return w->camera_fps; }
sensor_board_uart_sdk *board(void *) { return w->board ? kBoard : nullptr; }
bool holds_stream(void *) { return w->holds_stream; }
bool video(void *) {
  std::lock_guard<std::mutex> g(w->mu);
  return w->video;
}
bool imu(void *) {
  std::lock_guard<std::mutex> g(w->mu);
  return w->imu;
}
bool stopping_video(void *) {
  std::lock_guard<std::mutex> g(w->mu);
  return w->stopping_video;
}
orvexk7_control_session *control(void *) { return nullptr; }
// Keeps only the newest rate and recording flag. The count lets a case tell that a finished
// request wrote them once and that a failed one did not write them.
void commit(void *, uint16_t mfps, bool recording) {
  std::lock_guard<std::mutex> g(w->mu);
  w->committed_mfps = mfps;
  w->committed_recording = recording;
  w->commits++;
}
int cadence_query(sensor_board_uart_sdk *, uint32_t timeout_ms, int (*guard)(void *), void *user,
                  orvex_cadence_reply *out) {
  // Accepts exactly the 500 ms timeout, so a session asking with another one fails to qualify
  // instead of passing unnoticed.
  if (timeout_ms != 500) return -EINVAL;
  // The guard decides at the last moment whether the board may still be asked. It runs before mu
  // is taken because it can come back into callbacks that lock mu. A positive result becomes
  // -ECANCELED and a negative one is passed on unchanged.
  const int g = guard(user);
  if (g != 0) return g > 0 ? -ECANCELED : g;
  std::lock_guard<std::mutex> l(w->mu);
  *out = w->query;
  return 0;
}
int cadence_set(sensor_board_uart_sdk *sdk, uint32_t from, uint32_t to, uint32_t timeout_ms, int (*guard)(void *),
                void *user, orvex_cadence_reply *out) {
  // The switch must name the board that the runtime gave out and carry a timeout of 1 to 2000 ms.
  if (sdk != kBoard || timeout_ms == 0 || timeout_ms > 2000) return -EINVAL;
  const int g = guard(user);
  if (g != 0) return g > 0 ? -ECANCELED : g;
  std::lock_guard<std::mutex> l(w->mu);
  // The call and its rates are recorded before set_rc is looked at, so a refused switch still
  // shows up. The reply then carries tag 0x55 and generation 9, the same pair record_arm insists
  // on, with the period that belongs to the requested rate unless period_override replaces it.
  w->set_calls++;
  w->set_from = from;
  w->set_to = to;
  if (w->set_rc != 0) return w->set_rc;
  *out = {0x55, 9, w->next_first, w->period_override != 0 ? w->period_override : orvex_cadence_period_cycles(to),
          static_cast<uint16_t>(to), 1, 7};
  return 0;
}
int cadence_hold(orvexk7_control_session *, const capture_token *, bool hold) {
  std::lock_guard<std::mutex> l(w->mu);
  // The scripted error applies to a release as well as to a hold.
  if (w->hold_rc != 0) return w->hold_rc;
  (hold ? w->holds : w->releases)++;
  return 0;
}
int record_prepare(orvex_profile_stream *s, const capture_token *, uint32_t current) {
  std::lock_guard<std::mutex> l(w->mu);
  // A recording may be prepared only on the bound stream and only from the 2000 mFPS preview, so a
  // session that passes another current rate gets -EINVAL.
  if (s != kStream || current != 2000) return -EINVAL;
  w->prepares++;
  w->boundary.phase = ORVEX_RECORD_BEGUN;
  return 0;
}
int record_arm(orvex_profile_stream *, const capture_token *, uint32_t tag, uint32_t generation, uint32_t first,
               uint32_t mfps, uint32_t cycles) {
  std::lock_guard<std::mutex> l(w->mu);
  // Checks that the board's reply reaches the boundary unaltered: tag and generation as
  // cadence_set returned them, and rate and period as a matching 1500 pair. The first trigger is
  // not judged here but kept in armed_first for the case to compare.
  if (tag != 0x55 || generation != 9 || mfps != 1500 || cycles != ORVEX_CADENCE_PERIOD_1500) return -EPROTO;
  w->arms++;
  w->armed_first = first;
  w->boundary.phase = ORVEX_RECORD_ARMED;
  return 0;
}
int record_close(orvex_profile_stream *, const capture_token *) {
  std::lock_guard<std::mutex> l(w->mu);
  // Closing is possible only while recording. It leads to CLOSING and no further; the case itself
  // moves the phase on to CLOSED, which lets it check that the session waits in between.
  if (w->boundary.phase != ORVEX_RECORD_RECORDING) return -EBUSY;
  w->closes++;
  w->boundary.phase = ORVEX_RECORD_CLOSING;
  return 0;
}
int record_status(orvex_profile_stream *, const capture_token *, orvex_record_boundary *out) {
  std::lock_guard<std::mutex> l(w->mu);
  // A failed boundary answers with its stored error and does not fill the output, so the session
  // learns of the failure from the return value alone.
  if (w->boundary.phase == ORVEX_RECORD_FAILED) return w->boundary.error;
  *out = w->boundary;
  return 0;
}
int record_fail(orvex_profile_stream *, const capture_token *, int error) {
  std::lock_guard<std::mutex> l(w->mu);
  w->fails++;
  w->last_fail = error;
  // The first error stays in the boundary, however many more are reported. fails and last_fail
  // still follow each call.
  if (w->boundary.phase != ORVEX_RECORD_FAILED) {
    w->boundary.phase = ORVEX_RECORD_FAILED;
    w->boundary.error = error;
  }
  return 0;
}
// The session's clock moves only when a case adds to now. However slowly a case runs, the
// session's own time limits cannot expire by accident.
uint64_t now_ms() { return w->now.load(); }

// Builds the whole callback table from the scripted functions. It copies the current value of w
// into runtime, so w has to point at the world before this is called.
orvex_record_session_ops ops() {
  orvex_record_session_ops o{};
  o.runtime = w;
  o.take_capture_token = take_token;
  o.token_current = token_current;
  o.capture_memory = capture_memory;
  o.product_usable = product_usable;
  o.transaction_usable = transaction_usable;
  o.camera_frame_rate = camera_fps;
  o.sensor_board = board;
  o.holds_profile_stream = holds_stream;
  o.video_streaming = video;
  o.imu_streaming = imu;
  o.video_stopping = stopping_video;
  o.control_session = control;
  o.commit = commit;
  o.cadence_query = cadence_query;
  o.cadence_set = cadence_set;
  o.cadence_hold = cadence_hold;
  o.record_prepare = record_prepare;
  o.record_arm = record_arm;
  o.record_close = record_close;
  o.record_status = record_status;
  o.record_fail = record_fail;
  o.monotonic_ms = now_ms;
  return o;
}

// Runs the record session against a world of its own for each case. The helpers take it through
// the usual order: ready() prepares, binds, streams and qualifies; a case then makes a request,
// and poll_until() drives it to its result while a step function plays the cameras and the
// boundary.
class SourceCadence : public ::testing::Test {
 protected:
  void SetUp() override {
    w = &world;
    // A running 2000 mFPS cadence with no switch pending, which is what qualify requires. The zero
    // is the first trigger of a pending switch.
    world.query = {0x31, 9, 0, ORVEX_CADENCE_PERIOD_2000, 2000, 1, 7};
    const orvex_record_session_ops o = ops();
    s = orvex_record_session_create(&o);
    ASSERT_NE(s, nullptr);
  }
  void TearDown() override {
    // The runtime gives up the stream before the session ends, because unbinding is refused while
    // it is held. w is cleared only after destroy, since the session's callbacks go through it.
    world.holds_stream = false;
    orvex_record_session_destroy(&s);
    EXPECT_EQ(s, nullptr);
    w = nullptr;
  }

  // Applies a change to the world under its lock. The function passed in must not call the session
  // or set() again, since either could try to take mu a second time.
  void set(const std::function<void(World &)> &f) {
    std::lock_guard<std::mutex> g(world.mu);
    f(world);
  }

  // Prepared, bound, streaming and qualified.
  void ready() {
    // The order is fixed by the session's guards: prepare refuses while video or IMU stream, bind
    // needs a prepared session, and qualify needs both streams running. A case that calls ready()
    // twice therefore has to switch the streams off in between.
    record_delivery_binding b{};
    ASSERT_EQ(orvex_record_session_prepare(s, kFd, &b), 0);
    ASSERT_EQ(orvex_record_session_bind(s, kStream), 0);
    world.holds_stream = true;
    set([](World &x) { x.video = x.imu = true; });
    ASSERT_EQ(orvex_record_session_qualify(s), 0);
  }

  // Polls (the writer's steps) until a result or `limit`; between polls
  // `step` may move the world on.
  bool poll_until(orvex_record_session_result *r, const std::function<void()> &step = {},
                  std::chrono::milliseconds limit = 5000ms) {
    // The limit is measured in real time and not on the world's clock, so a request that never
    // finishes ends the case instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Polling is what moves the request forward, so step runs only after a poll that had no
      // result. Once a result has been handed out the world is not moved again.
      if (orvex_record_session_poll(s, kFd, r) == 1) return true;
      if (step) step();
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Four cameras that last saw trigger `tag` continuously at `interval`.
  void cameras_at(uint32_t tag, uint64_t interval) {
    set([&](World &x) {
      // All four cameras get the same tag and interval, so the session sees them in step. The
      // trigger time is simply one million times the tag: tag 37 gives 37,000,000.
      for (auto &c : x.boundary.camera) {
        c.have_last = c.continuous = true;
        c.last_tag = tag;
        c.last_trigger = 1000000ull * tag;
        c.last_interval = interval;
      }
    });
  }

  // Start recording, then stop it: the session is at 1500 with the boundary
  // closed.
  void record_and_stop() {
    cameras_at(37, 500000);
    ASSERT_EQ(orvex_record_session_request(s, kFd, 100, 1500, true), 0);
    orvex_record_session_result r{};
    ASSERT_TRUE(poll_until(&r, [&] {
      set([](World &x) {
        // The cameras begin only after the session has armed the boundary, as they would on the
        // first recorded trigger. The mask 15 has one bit set for each of the four cameras.
        if (x.boundary.phase == ORVEX_RECORD_ARMED) {
          x.boundary.phase = ORVEX_RECORD_RECORDING;
          x.boundary.begun_mask = 15;
        }
      });
    }));
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(orvex_record_session_request(s, kFd, 101, 1500, false), 0);
    set([](World &x) { x.boundary.phase = ORVEX_RECORD_CLOSED; });
    ASSERT_TRUE(poll_until(&r));
    ASSERT_EQ(r.error, 0);
  }

  // A new fixture object is built for each case, so no counter or phase carries over from one case
  // to the next.
  World world;
  orvex_record_session *s = nullptr;
};

// Walks the session through prepare, bind and qualify, trying each step too early, twice and under
// conditions that forbid it. The refused calls must leave the session where it was, because the
// same session goes on to succeed after them.
TEST_F(SourceCadence, PrepareBindAndQualifyGuards) {
  record_delivery_binding b{};
  EXPECT_EQ(orvex_record_session_prepare(s, kFd, nullptr), -EINVAL);
  EXPECT_EQ(orvex_record_session_prepare(s, kFd + 1, &b), -EACCES);
  struct Case {
    const char *what;
    std::function<void(World &)> change;
    int expected;
  } cases[] = {
      {"camera rate 1", [](World &x) { x.camera_fps = 1; }, -EBUSY},
      {"video streams", [](World &x) { x.video = true; }, -EBUSY},
      {"IMU streams", [](World &x) { x.imu = true; }, -EBUSY},
      {"no Sensor Board", [](World &x) { x.board = false; }, -EBUSY},
      {"product not usable", [](World &x) { x.usable = false; }, -ENODEV},
  };
  // Each row breaks one condition and the block after the call repairs them all, so a refusal can
  // only come from the row's own change.
  for (const Case &c : cases) {
    set(c.change);
    EXPECT_EQ(orvex_record_session_prepare(s, kFd, &b), c.expected) << c.what;
    set([&](World &x) {
      x.camera_fps = 2;
      x.video = x.imu = false;
      x.board = x.usable = true;
    });
  }
  EXPECT_EQ(orvex_record_session_bind(s, kStream), -EBUSY) << "not prepared";
  EXPECT_EQ(orvex_record_session_qualify(s), -EBUSY) << "not prepared";
  ASSERT_EQ(orvex_record_session_prepare(s, kFd, &b), 0);
  EXPECT_TRUE(same(b.token, world.owner));
  ASSERT_NE(b.guard, nullptr);
  // The guard handed out by prepare accepts only the token it was issued with. A token one capture
  // generation later gives -ECANCELED, and the right token gives -ENODEV while the product is not
  // usable.
  EXPECT_EQ(b.guard(b.context, &b.token), 0);
  capture_token other = b.token;
  other.capture_generation++;
  EXPECT_EQ(b.guard(b.context, &other), -ECANCELED);
  set([](World &x) { x.usable = false; });
  EXPECT_EQ(b.guard(b.context, &b.token), -ENODEV);
  set([](World &x) { x.usable = true; });
  EXPECT_EQ(orvex_record_session_prepare(s, kFd, &b), -EBUSY) << "already prepared";
  EXPECT_EQ(orvex_record_session_qualify(s), -EBUSY) << "not bound";
  EXPECT_EQ(orvex_record_session_request(s, kFd, 1, 1500, true), -EOPNOTSUPP) << "not qualified";
  ASSERT_EQ(orvex_record_session_bind(s, kStream), 0);
  world.holds_stream = true;
  EXPECT_EQ(orvex_record_session_bind(s, kStream), -EBUSY) << "already bound";
  // Holding the stream is not enough. Neither video nor IMU streams yet, and qualify reports that
  // as -ECANCELED, unlike the -EBUSY for a session that is not bound.
  EXPECT_EQ(orvex_record_session_qualify(s), -ECANCELED) << "video and IMU must stream";
  set([](World &x) { x.video = x.imu = true; });

  // The board qualifies only a complete, running 2000 mFPS cadence with
  // nothing pending.
  const orvex_cadence_reply good{0x31, 9, 0, ORVEX_CADENCE_PERIOD_2000, 2000, 1, 7};
  // Each row spoils a good reply in one respect. For the wrong period, 2 FPS is 500,000 µs at 25
  // cycles per µs, or 12,500,000 cycles, so 12,500,001 is a single cycle off and is still refused.
  struct Reply {
    const char *what;
    std::function<void(orvex_cadence_reply &)> change;
  } replies[] = {
      {"incomplete", [](orvex_cadence_reply &r) { r.valid = 0; }},
      {"not running", [](orvex_cadence_reply &r) { r.state = 0; }},
      {"at 1500", [](orvex_cadence_reply &r) {
         // Rate and period change together, so the reply agrees with itself and is refused only
         // because the session has to start from 2000 mFPS.
         r.milli_fps = 1500;
         r.period_cycles = ORVEX_CADENCE_PERIOD_1500;
       }},
      {"2000 with another period", [](orvex_cadence_reply &r) { r.period_cycles = 12500001; }},
      {"no tag", [](orvex_cadence_reply &r) { r.trigger_tag = 0; }},
      {"no generation", [](orvex_cadence_reply &r) { r.generation = 0; }},
      {"a switch pending", [](orvex_cadence_reply &r) { r.first_trigger = 12; }},
  };
  for (const Reply &r : replies) {
    set([&](World &x) {
      // Starting again from the good reply keeps one row's damage out of the next. A refused reply
      // leaves the session bound, which is why the good reply can still qualify it after the loop.
      x.query = good;
      r.change(x.query);
    });
    EXPECT_EQ(orvex_record_session_qualify(s), -EPROTO) << r.what;
  }
  set([&](World &x) { x.query = good; });
  EXPECT_EQ(orvex_record_session_qualify(s), 0);
  EXPECT_EQ(orvex_record_session_qualify(s), -EBUSY) << "already qualified";
  // Starts non-zero so that the zero expected below proves the state call wrote it.
  int32_t error = 1;
  uint16_t mfps = 0;
  EXPECT_EQ(orvex_record_session_state(s, &error, &mfps), ORVEX_RECORD_SESSION_IDLE);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(mfps, 2000);
  // The session stays while the runtime holds its stream.
  EXPECT_EQ(orvex_record_session_unbind(s), -EBUSY);
}

// Cameras without control v4 (integer rows): the record-bound preview
// starts (prepare and bind pass, so does the binding's guard), but the
// session never qualifies, so every recording request is refused without
// the board being asked; the transaction's scope checks v4 at each step.
TEST_F(SourceCadence, WithoutControlV4ThePreviewBindsButNeverQualifies) {
  set([](World &x) { x.transaction = false; });
  // First runs with the cameras lacking v4 from the start, then gives it back to qualify and takes
  // it away again. The two stages fail differently: an unqualified session answers -EOPNOTSUPP,
  // while a qualified one that loses v4 answers -ENODEV.
  record_delivery_binding b{};
  ASSERT_EQ(orvex_record_session_prepare(s, kFd, &b), 0);
  EXPECT_EQ(b.guard(b.context, &b.token), 0);
  ASSERT_EQ(orvex_record_session_bind(s, kStream), 0);
  world.holds_stream = true;
  set([](World &x) { x.video = x.imu = true; });
  EXPECT_EQ(orvex_record_session_qualify(s), -ENODEV);
  EXPECT_EQ(orvex_record_session_request(s, kFd, 1, 1500, true), -EOPNOTSUPP);
  // Asking for the preview rate is refused in the same way, although the cameras already run at
  // it. Qualification is judged before the request is compared with the current rate.
  EXPECT_EQ(orvex_record_session_request(s, kFd, 2, 2000, false), -EOPNOTSUPP);
  EXPECT_EQ(world.set_calls, 0);
  // Once qualified, cameras that lose v4 fail the transaction's next step.
  set([](World &x) { x.transaction = true; });
  ASSERT_EQ(orvex_record_session_qualify(s), 0);
  cameras_at(37, 500000);
  set([](World &x) { x.transaction = false; });
  EXPECT_EQ(orvex_record_session_request(s, kFd, 3, 1500, true), -ENODEV);
  EXPECT_EQ(world.set_calls, 0);
}

TEST_F(SourceCadence, RequestsRefusedOrAnsweredAtOnce) {
  // The session stays qualified, at 2000 mFPS and without a pending request through the whole
  // table, because none of the rows is accepted.
  ready();
  // Three combinations are meaningful: 1500 with recording starts, 1500 without it stops, and 2000
  // without it returns to preview. A stop is valid only at 1500, so at 2000 it is an invalid
  // argument and not a busy state.
  struct Case {
    const char *what;
    int fd;
    uint32_t mfps;
    bool recording;
    int32_t phase;
    int expected;
  } cases[] = {
      {"1000 mFPS", kFd, 1000, false, ORVEX_RECORD_IDLE, -EINVAL},
      {"recording at 2000", kFd, 2000, true, ORVEX_RECORD_IDLE, -EINVAL},
      {"another descriptor", kFd + 1, 1500, true, ORVEX_RECORD_IDLE, -EPERM},
      {"preview while previewing", kFd, 2000, false, ORVEX_RECORD_IDLE, -EALREADY},
      {"preview after a closed recording", kFd, 2000, false, ORVEX_RECORD_CLOSED, -EALREADY},
      {"preview while the boundary records", kFd, 2000, false, ORVEX_RECORD_RECORDING, -EBUSY},
      {"start while the boundary records", kFd, 1500, true, ORVEX_RECORD_RECORDING, -EBUSY},
      {"stop at 2000", kFd, 1500, false, ORVEX_RECORD_IDLE, -EINVAL},
  };
  // Only the boundary's phase differs between rows. The same preview request gives -EALREADY on an
  // idle or closed boundary and -EBUSY on a recording one.
  for (const Case &c : cases) {
    set([&](World &x) { x.boundary.phase = c.phase; });
    EXPECT_EQ(orvex_record_session_request(s, c.fd, 1, c.mfps, c.recording), c.expected) << c.what;
  }
  set([](World &x) {
    x.boundary.phase = ORVEX_RECORD_IDLE;
    x.imu = false;
  });
  EXPECT_EQ(orvex_record_session_request(s, kFd, 1, 1500, true), -ECANCELED) << "IMU stopped";
  // None of the refusals got as far as a hold or a switch, so a refused request leaves the
  // preview's cadence undisturbed.
  EXPECT_EQ(world.set_calls, 0);
  EXPECT_EQ(world.holds, 0);
}

// Start recording at 1.5 FPS, stop it, and return to the 2 FPS preview: the
// cadence switches both ways under the control loop's hold, the boundary is
// begun and armed at the board's first trigger, and each finished request
// writes its rate and recording flag into the runtime before it is answered.
TEST_F(SourceCadence, RecordingTransactionStartStopAndBackToPreview) {
  // Follows a single session through three requests, so the counters checked below add up over the
  // whole case: one commit for each request, but a switch, a hold and a release only for the two
  // that change the rate.
  ready();
  cameras_at(37, 500000);
  ASSERT_EQ(orvex_record_session_request(s, kFd, 100, 1500, true), 0);
  EXPECT_EQ(orvex_record_session_request(s, kFd, 101, 1500, true), -EBUSY) << "a request is pending";
  orvex_record_session_result r{};
  EXPECT_EQ(orvex_record_session_poll(s, kFd + 1, &r), 0) << "only the owner's writer gets the result";
  ASSERT_TRUE(poll_until(&r, [&] {
    set([](World &x) {
      // Waiting for ARMED shows that the start is not answered when the board has switched but
      // only once the cameras have begun.
      if (x.boundary.phase == ORVEX_RECORD_ARMED) {
        x.boundary.phase = ORVEX_RECORD_RECORDING;
        x.boundary.begun_mask = 15;
      }
    });
  }));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.sequence, 100u);
  EXPECT_EQ(r.milli_fps, 1500);
  EXPECT_EQ(r.recording, 1);
  EXPECT_EQ(r.boundary.phase, ORVEX_RECORD_RECORDING);
  EXPECT_TRUE(same(r.token, world.owner));
  EXPECT_EQ(world.set_from, 2000u);
  EXPECT_EQ(world.set_to, 1500u);
  EXPECT_EQ(world.prepares, 1);
  EXPECT_EQ(world.arms, 1);
  // The first trigger comes from the board's reply (next_first is 40) and reaches the boundary
  // unchanged.
  EXPECT_EQ(world.armed_first, 40u);
  EXPECT_EQ(world.holds, 1);
  EXPECT_EQ(world.releases, 1);
  EXPECT_EQ(world.commits, 1);
  EXPECT_EQ(world.committed_mfps, 1500);
  EXPECT_TRUE(world.committed_recording);
  EXPECT_EQ(orvex_record_session_request(s, kFd, 102, 1500, true), -EBUSY) << "already at 1500";

  // Stop: the boundary closes; the answer waits until it has.
  ASSERT_EQ(orvex_record_session_request(s, kFd, 103, 1500, false), 0);
  // The boundary is asked to close inside the request call itself, before any poll. The polls
  // after it only wait for the phase to leave CLOSING.
  EXPECT_EQ(world.closes, 1);
  for (int i = 0; i < 5; i++) EXPECT_EQ(orvex_record_session_poll(s, kFd, &r), 0);
  set([](World &x) { x.boundary.phase = ORVEX_RECORD_CLOSED; });
  ASSERT_TRUE(poll_until(&r));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.sequence, 103u);
  EXPECT_EQ(r.milli_fps, 1500);
  EXPECT_EQ(r.recording, 0);
  EXPECT_EQ(world.committed_mfps, 1500);
  EXPECT_FALSE(world.committed_recording);
  EXPECT_EQ(world.set_calls, 1) << "stopping switches nothing";

  // Back to 2 FPS: accepted only with every camera just below the board's
  // first trigger; done once all four run continuously at 2 FPS from it.
  cameras_at(50, 666667);
  set([](World &x) { x.next_first = 53; });
  ASSERT_EQ(orvex_record_session_request(s, kFd, 104, 2000, false), 0);
  ASSERT_TRUE(poll_until(&r, [&] {
    // The cameras move to tag 53 only once the second switch is made and its hold released. The
    // session accepts the switch with them at 50, three below the first trigger; moving them
    // earlier would leave them no longer below it.
    bool switched = false;
    set([&](World &x) { switched = x.set_calls == 2 && x.releases == 2; });
    if (switched) cameras_at(53, 500000);
  }));
  EXPECT_EQ(r.error, 0) << r.error;
  EXPECT_EQ(r.milli_fps, 2000);
  EXPECT_EQ(r.recording, 0);
  EXPECT_EQ(world.set_from, 1500u);
  EXPECT_EQ(world.set_to, 2000u);
  EXPECT_EQ(world.committed_mfps, 2000);
  // The start, the stop and the return to preview each committed once.
  EXPECT_EQ(world.commits, 3);
  EXPECT_EQ(world.fails, 0);
  EXPECT_EQ(orvex_record_session_request(s, kFd, 105, 2000, false), -EALREADY);
}

// A first trigger more than eight triggers ahead of a camera fails the
// return to preview with -ESTALE; a board claiming 16,666,666 cycles at
// 1.5 FPS fails the start with -EPROTO. Each failure is reported once, fails
// the boundary, and answers every later request without the board.
TEST_F(SourceCadence, BadSwitchesFailTheSessionForGood) {
  // Covers two failures in one case, with a new capture between them. At 1.5 FPS the exact period
  // is 37,500,000 / 2.25 = 16,666,666.67 cycles, so the claimed 16,666,666 is that value cut off,
  // and even this small difference is refused.
  ready();
  cameras_at(37, 500000);
  set([](World &x) { x.period_override = 16666666; });
  ASSERT_EQ(orvex_record_session_request(s, kFd, 200, 1500, true), 0);
  orvex_record_session_result r{};
  ASSERT_TRUE(poll_until(&r));
  EXPECT_EQ(r.error, -EPROTO);
  EXPECT_EQ(r.sequence, 200u);
  EXPECT_EQ(world.last_fail, -EPROTO);
  EXPECT_EQ(world.boundary.phase, ORVEX_RECORD_FAILED);
  EXPECT_EQ(world.commits, 0);
  // Remembered so that the next request can be shown to get its answer from the stored error
  // without another switch.
  const int calls = world.set_calls;
  EXPECT_EQ(orvex_record_session_request(s, kFd, 201, 1500, true), -EPROTO);
  EXPECT_EQ(orvex_record_session_poll(s, kFd, &r), 0);
  EXPECT_EQ(world.set_calls, calls);
  int32_t error = 0;
  EXPECT_EQ(orvex_record_session_state(s, &error, nullptr), ORVEX_RECORD_SESSION_FAILED);
  EXPECT_EQ(error, -EPROTO);

  // A new capture: unbound, prepared again, it starts afresh.
  orvex_record_session_cancel_join(s);
  // The runtime lets go of the stream after the join and before the unbind, which would otherwise
  // answer -EBUSY.
  world.holds_stream = false;
  ASSERT_EQ(orvex_record_session_unbind(s), 0);
  set([](World &x) {
    // Prepare needs both streams off, and the new generation makes this a different capture from
    // the failed one. The boundary is cleared as well, because record_status would keep returning
    // the old error.
    x.video = x.imu = false;
    x.owner.capture_generation++;
    x.boundary = {};
    x.period_override = 0;
  });
  ready();
  record_and_stop();
  cameras_at(40, 666667);  // 13 below the first trigger
  set([](World &x) { x.next_first = 53; });
  ASSERT_EQ(orvex_record_session_request(s, kFd, 300, 2000, false), 0);
  ASSERT_TRUE(poll_until(&r));
  EXPECT_EQ(r.error, -ESTALE);
  EXPECT_EQ(world.last_fail, -ESTALE);
}

// The control loop holds on to its change: the session waits, poll answers
// nothing, and the request times out after 3 s of the session's clock.
TEST_F(SourceCadence, ABusyCadenceHoldTimesOut) {
  // Sets the hold to be refused before the request is made, so the request is accepted but cannot
  // get past its first step.
  ready();
  cameras_at(37, 500000);
  set([](World &x) { x.hold_rc = -EBUSY; });
  ASSERT_EQ(orvex_record_session_request(s, kFd, 400, 1500, true), 0);
  orvex_record_session_result r{};
  // These polls take real time but leave the session's clock alone, so no number of them brings
  // the timeout nearer.
  for (int i = 0; i < 20; i++) EXPECT_EQ(orvex_record_session_poll(s, kFd, &r), 0);
  // Tries both sides of the limit: after 2999 ms the request still waits, and the next
  // millisecond, 3000 in all, ends it.
  world.now += 2999;
  EXPECT_EQ(orvex_record_session_poll(s, kFd, &r), 0);
  world.now += 1;
  ASSERT_EQ(orvex_record_session_poll(s, kFd, &r), 1);
  EXPECT_EQ(r.error, -ETIMEDOUT);
  // Without the hold the board was never asked, so the cadence is still the preview's.
  EXPECT_EQ(world.set_calls, 0);
  EXPECT_EQ(world.last_fail, -ETIMEDOUT);
}

// The capture owner goes away while a request is pending: nothing is
// answered (its writer has nobody to answer), the session fails with
// -ECANCELED, and cancel-join and unbind end it.
TEST_F(SourceCadence, AnOwnerThatWentAwayGetsNoAnswer) {
  // The refused hold keeps the request pending long enough for the owner to disappear under it.
  ready();
  cameras_at(37, 500000);
  set([](World &x) { x.hold_rc = -EBUSY; });
  ASSERT_EQ(orvex_record_session_request(s, kFd, 500, 1500, true), 0);
  set([](World &x) { x.owner_current = false; });
  orvex_record_session_result r{};
  EXPECT_EQ(orvex_record_session_poll(s, kFd, &r), 0);
  // A second poll shows that the failure is not merely delayed by one step. It can be read only
  // through the state call below.
  EXPECT_EQ(orvex_record_session_poll(s, kFd, &r), 0);
  int32_t error = 0;
  EXPECT_EQ(orvex_record_session_state(s, &error, nullptr), ORVEX_RECORD_SESSION_FAILED);
  EXPECT_EQ(error, -ECANCELED);
  orvex_record_session_cancel_join(s);
  // After cancel-join the session counts as not qualified, so a request gets -EOPNOTSUPP and no
  // longer the stored -ECANCELED.
  EXPECT_EQ(orvex_record_session_request(s, kFd, 501, 1500, true), -EOPNOTSUPP);
}

// The cadence job on its own: its argument and state checks.
TEST_F(SourceCadence, CadenceJobSubmitChecks) {
  // Counts what the job reports back. The job is created directly here and does not go through the
  // fixture's session, which stays unprepared.
  struct Ctx {
    int reserves = 0, fails = 0, last_fail = 0;
  } ctx;
  const orvex_cadence_job_callbacks cb{
      &ctx, [](void *, const capture_token *) { return 0; },
      [](void *c, const capture_token *, uint32_t, uint32_t) {
        // Reserve is the job's first visible effect, so its count shows whether a submit passed
        // the argument and owner checks.
        static_cast<Ctx *>(c)->reserves++;
        return 0;
      },
      [](void *, const capture_token *, const orvex_cadence_reply *) { return 0; },
      [](void *c, const capture_token *, int e) {
        static_cast<Ctx *>(c)->fails++;
        static_cast<Ctx *>(c)->last_fail = e;
      }};
  // These are the scripted session table, board and clock again, so the fixture's world steers the
  // job as well.
  const orvex_cadence_job_ops job_ops{take_token, token_current, cadence_set, now_ms};
  orvex_cadence_job_callbacks missing = cb;
  missing.accept = nullptr;
  // A callback table with a gap is refused when the job is created, so a running job can rely on
  // having each of its callbacks.
  EXPECT_EQ(orvex_cadence_job_create(kBoard, &job_ops, &missing), nullptr);
  orvex_cadence_job *job = orvex_cadence_job_create(kBoard, &job_ops, &cb);
  ASSERT_NE(job, nullptr);
  // Equal rates and a rate the cadence does not know are both invalid arguments. A descriptor that
  // is not the owner instead gives the -EACCES that take_token returned.
  EXPECT_EQ(orvex_cadence_job_submit(job, kFd, 1, 2000, 2000), -EINVAL);
  EXPECT_EQ(orvex_cadence_job_submit(job, kFd, 1, 2000, 1250), -EINVAL);
  EXPECT_EQ(orvex_cadence_job_submit(job, kFd + 1, 1, 2000, 1500), -EACCES);
  EXPECT_EQ(ctx.reserves, 0);
  ASSERT_EQ(orvex_cadence_job_submit(job, kFd, 7, 2000, 1500), 0);
  // The reservation has been made by the time submit returns; only the switch's result has to be
  // polled for.
  EXPECT_EQ(ctx.reserves, 1);
  orvex_cadence_job_result r{};
  const auto end = std::chrono::steady_clock::now() + 5s;
  int got = 0;
  while (got == 0 && std::chrono::steady_clock::now() < end) {
    got = orvex_cadence_job_poll(job, kFd, &r);
    if (got == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(got, 1);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.sequence, 7u);
  EXPECT_EQ(r.reply.milli_fps, 1500);
  EXPECT_FALSE(orvex_cadence_job_busy(job));
  orvex_cadence_job_cancel(job);
  // Cancelling closes the job for good. A submit that would otherwise be valid, from the owner and
  // between two known rates, gets -EIO.
  EXPECT_EQ(orvex_cadence_job_submit(job, kFd, 8, 1500, 2000), -EIO) << "closed";
  orvex_cadence_job_destroy(job);
}

// ------------------------------------------------------------------------
// The transaction on the simulated Sensor Board: the real session table,
// the real cadence exchanges with the board's camera control, and a real
// record boundary fed with the frames of the board's trigger at its real
// rate (the four cameras expose on every trigger; the cadence the board
// switches to takes effect at the trigger it names, as the simulated carrier
// honours it). What a record-bound profile stream would do around the
// boundary is the stand-in's: its mutex, the clock, the frames.

constexpr int kHost = 41;

// Holds the boundary together with a log of what it let through. The feeder thread offers frames
// to it while the session prepares, arms, closes and reads it, so each use of the boundary after
// the feeder starts takes mu.
struct BoundStream {
  std::mutex mu;
  orvex_record_boundary b{};
  std::vector<uint32_t> admitted[4];  // trigger tags admitted per camera
  uint64_t last_interval = 0;         // of the newest trigger
};
// The bound_ callbacks use this pointer and ignore the stream argument. It is set before the
// session is created and cleared after the feeder has been joined and the session destroyed.
BoundStream *g_stream = nullptr;

// Gives the boundary its time in microseconds. The feeder takes its trigger times from the same
// clock, so the two can be compared.
uint64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int bound_prepare(orvex_profile_stream *, const capture_token *t, uint32_t mfps) {
  std::lock_guard<std::mutex> g(g_stream->mu);
  return orvex_record_boundary_begin(&g_stream->b, t, mfps, mono_us());
}
int bound_arm(orvex_profile_stream *, const capture_token *t, uint32_t tag, uint32_t gen, uint32_t first,
              uint32_t mfps, uint32_t cycles) {
  std::lock_guard<std::mutex> g(g_stream->mu);
  return orvex_record_boundary_arm(&g_stream->b, t, tag, gen, first, mfps, cycles, mono_us());
}
int bound_close(orvex_profile_stream *, const capture_token *t) {
  std::lock_guard<std::mutex> g(g_stream->mu);
  return orvex_record_boundary_close(&g_stream->b, t, mono_us());
}
int bound_status(orvex_profile_stream *, const capture_token *t, orvex_record_boundary *out) {
  std::lock_guard<std::mutex> g(g_stream->mu);
  // The check gets the current time as well as the token, so asking for the status can itself
  // bring out a failure. The boundary is copied out only when the check passes.
  const int rc = orvex_record_boundary_check(&g_stream->b, t, mono_us());
  if (rc == 0) *out = g_stream->b;
  return rc;
}
int bound_fail(orvex_profile_stream *, const capture_token *, int error) {
  std::lock_guard<std::mutex> g(g_stream->mu);
  return orvex_record_boundary_fail(&g_stream->b, error);
}

// The runtime as the session sees it. The flags are atomic because the test changes them while the
// session's callbacks may be reading them.
struct BoardRuntime {
  sensor_board_uart_sdk *sdk = nullptr;
  std::atomic<bool> video{false}, imu{false}, holds{false};
  std::atomic<uint32_t> committed{0};
  std::atomic<int> commits{0};
};

// Puts the session on a simulated Sensor Board. Cadence requests go over the board link to the
// simulated camera control, which publishes each switch in a trigger schedule. The feeder thread
// reads that schedule and offers frames to the boundary at the real rate, so the session, the
// board and the frames meet only through the schedule and the boundary.
class SourceCadenceOnTheBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex_session_reset_for_test(100, 10);
    // An array and not a string literal, because mkstemp writes the chosen name over the six X's.
    // The call also creates the file, so the descriptor can be closed and the schedule opened by
    // path.
    char path[] = "/tmp/orvex-trigger-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    schedule_path_ = path;
    schedule_ = orvex::sim::SimTriggerSchedule::open(schedule_path_);
    ASSERT_TRUE(schedule_);
    link_ = std::make_unique<orvex::test::BoardLink>(
        orvex::sim::SensorBoardOptions{},
        [](orvex::sim::SensorBoardState &st) { st.acquisition_running = false; });
    ext_ = std::make_unique<orvex::sim::SimBoardCommands>(link_->board(), "R7I");
    cam_ = orvex::sim::sim_plug_camera_control(link_->board());
    cam_->set_trigger_schedule(schedule_);
    ASSERT_TRUE(link_->start());
    for (unsigned c = 0; c < 4; ++c) ext_->set_profile(c, orvex::sim::sim_profile_raw12_live(4), false);
    ext_->announce_profiles();
    const auto end = std::chrono::steady_clock::now() + 3s;
    // Zero means supported. The announcement takes a while to arrive over the link, so this polls
    // for up to three seconds, and the assertion after it catches a board that never got there.
    while (sensor_board_uart_sdk_control_v4_supported(link_->sdk()) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sensor_board_uart_sdk_control_v4_supported(link_->sdk()), 0);
    rt_.sdk = link_->sdk();
    g_stream = &stream_;
    // cadence_query, cadence_set and monotonic_ms are left null in this table. The session is
    // still created, and its cadence exchanges then go to the simulated board, as the rates
    // checked on cam_ show.
    orvex_record_session_ops o{};
    o.runtime = &rt_;
    o.take_capture_token = orvex_session_capture_token;
    o.token_current = orvex_session_capture_token_current;
    o.capture_memory = orvex_session_capture_memory;
    o.product_usable = [](void *) { return true; };
    o.transaction_usable = [](void *) { return true; };
    // Prepare requires two frames per second here; the scripted cases show that it refuses a rate
    // of 1.
    o.camera_frame_rate = [](void *) { return uint32_t{2}; };
    o.sensor_board = [](void *r) { return static_cast<BoardRuntime *>(r)->sdk; };
    o.holds_profile_stream = [](void *r) { return static_cast<BoardRuntime *>(r)->holds.load(); };
    o.video_streaming = [](void *r) { return static_cast<BoardRuntime *>(r)->video.load(); };
    o.imu_streaming = [](void *r) { return static_cast<BoardRuntime *>(r)->imu.load(); };
    o.video_stopping = [](void *) { return false; };
    o.control_session = [](void *) -> orvexk7_control_session * { return nullptr; };
    o.commit = [](void *r, uint16_t mfps, bool) {
      static_cast<BoardRuntime *>(r)->committed.store(mfps);
      static_cast<BoardRuntime *>(r)->commits++;
    };
    // No control loop runs here: its hold is always had.
    o.cadence_hold = [](orvexk7_control_session *, const capture_token *, bool) { return 0; };
    o.record_prepare = bound_prepare;
    o.record_arm = bound_arm;
    o.record_close = bound_close;
    o.record_status = bound_status;
    o.record_fail = bound_fail;
    s_ = orvex_record_session_create(&o);
    ASSERT_NE(s_, nullptr);
    // Authentication and the claim make kHost the owner in the real session table. The session's
    // token calls go there, so prepare depends on both.
    ASSERT_EQ(orvex_session_authenticate(kHost), 0);
    ASSERT_EQ(orvex_session_capture_claim(kHost), 0);
  }

  void TearDown() override {
    stop_.store(true);
    // A case that stops at a failed assertion leaves the feeder running, and destroying a joinable
    // std::thread ends the process. Joining also has to come before anything the feeder uses, the
    // schedule and the boundary, is torn down.
    if (feeder_.joinable()) feeder_.join();
    rt_.holds.store(false);
    // The session goes before the link, because its sensor_board callback hands out the link's SDK
    // pointer.
    orvex_record_session_destroy(&s_);
    g_stream = nullptr;
    cam_.reset();
    ext_.reset();
    link_.reset();
    schedule_.reset();
    if (!schedule_path_.empty()) unlink(schedule_path_.c_str());
    orvex_session_reset_for_test(0, 0);
  }

  // The board's trigger at its cadence, as the simulated carrier makes it:
  // whole timer cycles, the switch at the tag the board published.
  void feed(capture_token token) {
    // Both clocks are read back to back: start paces the thread, and start_us puts the trigger
    // times on the scale of mono_us().
    const auto start = std::chrono::steady_clock::now();
    const uint64_t start_us = mono_us();
    uint32_t rate = 2000;
    // A switch already in the schedule when the feeder starts counts as applied, so only one
    // published later changes the rate.
    orvex::sim::SimTriggerSchedule::Switch applied = schedule_->current_switch();
    uint64_t segment_cycles = 0;
    uint32_t segment = 0;
    for (uint32_t trigger = 0; !stop_.load(); ++trigger) {
      const orvex::sim::SimTriggerSchedule::Switch next = schedule_->current_switch();
      // trigger counts from zero and tags from one, so trigger + 1 is the tag about to be
      // produced. The test for trigger > 0 keeps trigger - 1 from wrapping round in the unsigned
      // arithmetic below.
      if (!(next == applied) && next.first_tag != 0 && trigger + 1 >= next.first_tag && trigger > 0) {
        // Closes the old segment at the trigger before the named one, so the new period already
        // lies in front of the first tag. With first tag 9, trigger is 8 and the segment ends at
        // trigger 7, tag 8: 7 × 12,500,000 = 87,500,000 cycles, or 3.5 s. Tag 9 then follows one
        // 1.5 FPS period later. This has to use the old rate, so it comes before rate is changed.
        segment_cycles += uint64_t{trigger - 1 - segment} * orvex_cadence_period_cycles(rate);
        segment = trigger - 1;
        rate = next.rate_mfps;
        applied = next;
      }
      const uint64_t cycles = segment_cycles + uint64_t{trigger - segment} * orvex_cadence_period_cycles(rate);
      // Each trigger is timed from the start and not from the one before, so late wake-ups do not
      // add up. Cycles are turned into microseconds only after they have been summed, which keeps
      // the rounding of a period from accumulating too.
      std::this_thread::sleep_until(start + std::chrono::microseconds(cycles / 25));
      schedule_->started(trigger + 1);
      for (unsigned cam = 0; cam < 4; ++cam) {
        orvex_raw_chunk f{};
        f.source = trigger + 1;
        f.trigger_tag = trigger + 1;
        f.trigger_value = start_us + cycles / 25;
        // The size of one packed 12-bit frame: 5120 × 3072 × 12 / 8 = 23,592,960 bytes, which is
        // 0x1680000. It has to change together with the width, height and stored bits below.
        f.bytes = 0x1680000;
        f.width = 5120;
        f.height = 3072;
        f.camera = static_cast<uint8_t>(cam);
        f.kind = 2;
        f.source_bits = f.stored_bits = 12;
        f.timing = 4;
        f.header_version = 4;
        // The lock is taken for each camera's frame and not for the whole trigger, so the session
        // can see a boundary that only some of the cameras have reached.
        std::lock_guard<std::mutex> g(stream_.mu);
        const int r = orvex_record_boundary_frame(&stream_.b, &token, &f, mono_us());
        // Only a result of 1 means that the frame belongs to the recording; the log therefore
        // holds just the admitted tags.
        if (r == 1) stream_.admitted[cam].push_back(f.trigger_tag);
        stream_.last_interval = stream_.b.camera[cam].last_interval;
      }
      // Published after all four frames, so a reader that sees tag n knows that each camera has
      // delivered it.
      newest_.store(trigger + 1);
    }
  }

  bool poll(orvex_record_session_result *r, std::chrono::milliseconds limit = 8000ms) {
    // Real time matters here: at 1.5 FPS a trigger comes only every 667 ms, and a request may have
    // to wait for several of them.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (orvex_record_session_poll(s_, kHost, r) == 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::string schedule_path_;
  std::shared_ptr<orvex::sim::SimTriggerSchedule> schedule_;
  std::unique_ptr<orvex::test::BoardLink> link_;
  std::unique_ptr<orvex::sim::SimBoardCommands> ext_;
  std::shared_ptr<orvex::sim::SimCameraControl> cam_;
  BoardRuntime rt_;
  BoundStream stream_;
  orvex_record_session *s_ = nullptr;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> newest_{0};
};

// Preview at 2 FPS, a recording at 1.5 FPS and back: each request completes
// on the board's cadence, and exactly the triggers from the board's first
// recorded trigger to the one before the end trigger are admitted, for all
// four cameras alike. Real rate: the case lasts about ten seconds.
TEST_F(SourceCadenceOnTheBoard, RecordingBoundedExactlyOnTheBoardsCadence) {
  record_delivery_binding binding{};
  ASSERT_EQ(orvex_record_session_prepare(s_, kHost, &binding), 0);
  // The boundary is tied to the token from prepare before the stream is bound and before the
  // feeder offers any frame under that token.
  orvex_record_boundary_init(&stream_.b, &binding.token);
  ASSERT_EQ(orvex_record_session_bind(s_, reinterpret_cast<orvex_profile_stream *>(&stream_)), 0);
  rt_.holds.store(true);
  // The board starts acquiring only now, and the wait that follows makes sure the SDK has seen it
  // before the runtime claims that video and IMU stream.
  link_->board().modify([](orvex::sim::SensorBoardState &st) { st.acquisition_running = true; });
  ASSERT_TRUE(link_->wait_for([](const sensor_board_status &st) { return st.acquisition_running != 0; }));
  rt_.video.store(true);
  rt_.imu.store(true);
  // The token is copied into the thread, so the feeder does not depend on the binding variable.
  feeder_ = std::thread([this, t = binding.token] { feed(t); });
  ASSERT_EQ(orvex_record_session_qualify(s_), 0);
  EXPECT_EQ(orvex_record_session_request(s_, kHost, 1, 2000, false), -EALREADY);
  while (newest_.load() < 5) std::this_thread::sleep_for(10ms);

  orvex_record_session_result r{};
  // At least five triggers have passed by now, so each camera has a history of 2 FPS intervals
  // when the switch is requested.
  ASSERT_EQ(orvex_record_session_request(s_, kHost, 10, 1500, true), 0);
  ASSERT_TRUE(poll(&r));
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.sequence, 10u);
  EXPECT_EQ(r.milli_fps, 1500);
  EXPECT_EQ(r.recording, 1);
  EXPECT_EQ(r.boundary.phase, ORVEX_RECORD_RECORDING);
  EXPECT_EQ(cam_->cadence_rate(), 1500u);
  const uint32_t first = r.boundary.first_tag;
  // The recording starts at the very trigger the board published for the switch, not at the one
  // where the session noticed it.
  EXPECT_EQ(first, schedule_->current_switch().first_tag);

  ASSERT_EQ(orvex_record_session_request(s_, kHost, 11, 1500, false), 0);
  ASSERT_TRUE(poll(&r));
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.recording, 0);
  EXPECT_EQ(r.boundary.phase, ORVEX_RECORD_CLOSED);
  const uint32_t end = r.boundary.end_tag;
  // An end after the first tag means that at least one trigger was recorded. Without this check
  // two empty lists would compare equal further down.
  ASSERT_GT(end, first);

  ASSERT_EQ(orvex_record_session_request(s_, kHost, 12, 2000, false), 0);
  ASSERT_TRUE(poll(&r));
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.milli_fps, 2000);
  EXPECT_EQ(cam_->cadence_rate(), 2000u);
  EXPECT_EQ(rt_.committed.load(), 2000u);
  EXPECT_EQ(rt_.commits.load(), 3);
  // The feeder is stopped before its log is read, so the lists no longer grow while they are
  // compared.
  stop_.store(true);
  feeder_.join();

  std::lock_guard<std::mutex> g(stream_.mu);
  EXPECT_EQ(stream_.b.phase, ORVEX_RECORD_CLOSED);
  EXPECT_EQ(stream_.b.error, 0);
  // Exact equality holds although times are cut to whole microseconds. The 2 FPS period is a
  // multiple of 25 cycles, so consecutive triggers lose the same fraction and stay exactly 500,000
  // µs apart.
  EXPECT_EQ(stream_.last_interval, 500000u) << "back at 2 FPS";
  for (unsigned cam = 0; cam < 4; ++cam) {
    std::vector<uint32_t> expected;
    // The end tag is the first one left out. With first 9 and end 12 the list is 9, 10, 11, which
    // agrees with the admitted count of end - first = 3.
    for (uint32_t t = first; t < end; ++t) expected.push_back(t);
    EXPECT_EQ(stream_.admitted[cam], expected) << "camera " << cam;
    EXPECT_EQ(stream_.b.camera[cam].admitted, end - first) << cam;
  }
}

}  // namespace

