// The dispatcher's gates and routing, and the session controller, driven in
// process over socket pairs with doubles for the services they consult.
#include "core/link/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/handlers/session_controller.h"
#include "core/link/sessions.h"
#include "orvex/common/le.hpp"
#include "orvex/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orvex::le::load16;
using orvex::le::load32;
using orvex::le::load64;

// When nothing arrived, present stays false and the payload is empty. code() and text() read the
// error layout, so they are meaningful only after the type has been checked to be 255.
struct Reply {
  bool present = false;
  uint8_t type = 0;
  uint32_t sequence = 0;
  Bytes payload;
  uint16_t code() const { return load16(payload.data()); }
  std::string text() const { return reinterpret_cast<const char *>(payload.data() + 2); }
};

// The services a test controls.
struct Fake {
  // A real mutex, so that a test can prove with try_lock that the dispatcher released it.
  // control_held mirrors it for the handler log.
  std::mutex control;
  bool control_ready = true;
  bool control_held = false;
  int control_takes = 0;
  // Counting the checks lets a test place the start of a job. With live_busy_from_call at 1 the
  // first check is already busy, and with 2 the first passes and the second refuses.
  int live_busy_calls = 0;
  int live_busy_from_call = 0;  // busy from this call on (1-based); 0 never
  std::vector<int> live_cancelled;
  bool full_busy = false;
  bool maint_busy = false;
  bool streams = false;
  bool updating = false;
  // Handler log: type and whether the control lock was held.
  std::vector<std::pair<uint8_t, bool>> handled;
  Bytes last_payload;
  uint64_t fake_unix_us = 1'700'000'000'000'000ull;
  // This clock moves only when the code under test sleeps through the fake service, so time-outs
  // pass without real waiting.
  uint64_t mono_us = 1'000'000;
  // Time set chain.
  bool link = false;
  host_link_board_status board{};
  int labels_seen = 0;
  bool board_goes_external = false;
  int schedule_rc = 0;
  int64_t scheduled = 0;
  int wait_rc = 0;
  int confirm_rc = 0;
  bool confirm_write_rtc = false;
  uint64_t confirm_mono = 0;
  int quality_resets = 0;
  int keepalive_refreshes = 0;
  int rover_set_rc = -ENODEV;
  int rover_status_rc = 0;
};

// The services are given the Fake as an untyped context pointer. The callbacks capture nothing and
// reach the test state through this cast.
Fake *fake(void *c) { return static_cast<Fake *>(c); }

// The protocol's request payload size table, written out by hand: the
// required length of each request type; every type not listed takes any
// length (4, 5, 6, 8, 24, 28..33, 36, 37, 40..49, 53, 62, 63, 75, and the
// types outside 2..82).
int expected_length(int type) {
  // Kept separate from the dispatcher's own rules on purpose. Deriving it from them would make the
  // table test compare the rules with themselves.
  static const std::map<int, int> fixed = {
      {2, 0},    {3, 0},    {7, 0},    {9, 0},    {10, 8},   {11, 0},   {12, 0},   {13, 0},
      {14, 16},  {15, 0},   {16, 8},   {17, 12},  {18, 0},   {19, 0},   {20, 0},   {21, 56},
      {22, 0},   {23, 8},   {25, 0},   {26, 0},   {27, 0},   {34, 4},   {35, 0},   {38, 4},
      {39, 0},   {50, 0},   {51, 60},  {52, 0},   {54, 0},   {55, 28},  {56, 0},   {57, 20},
      {58, 0},   {59, 0},   {60, 0},   {61, 0},   {64, 0},   {65, 0},   {66, 208}, {67, 16},
      {68, 24},  {69, 0},   {70, 4},   {71, 132}, {72, 336}, {73, 12},  {74, 12},  {76, 12},
      {77, 12},  {78, 0},   {79, 8},   {80, 104}, {81, 8},   {82, 104},
  };
  // -1 means that the type takes any length, which keeps it apart from a required length of 0.
  const auto it = fixed.find(type);
  return it == fixed.end() ? -1 : it->second;
}

// Both ends of a range are included, so a single type is written as a pair such as {14, 14}.
bool in_set(int type, std::initializer_list<std::pair<int, int>> ranges) {
  for (const auto &[lo, hi] : ranges) {
    if (type >= lo && type <= hi) return true;
  }
  return false;
}

// The state-changing types that take the control lock.
bool expected_locked(int t) {
  return in_set(t, {{6, 9}, {14, 14}, {17, 18}, {21, 22}, {32, 39}, {50, 57}, {59, 60},
                    {64, 67}, {70, 77}});
}
// Served while a live exposure job runs.
bool expected_live_exception(int t) {
  // These five types all belong to the control-locked set. Types outside that set are not gated by
  // a live job, so they need no entry here.
  return in_set(t, {{7, 7}, {9, 9}, {50, 50}, {52, 52}, {54, 54}});
}
// Served during a full update: its exceptions, and the full-update status,
// answered ahead of that gate.
bool expected_full_update_pass(int t) { return in_set(t, {{1, 4}, {11, 12}, {78, 78}}); }
// Served during maintenance: the full-update exceptions, the GNSS status and
// observer requests, the maintenance request itself and the full-update
// status (answered before this gate).
bool expected_maintenance_pass(int t) {
  return in_set(t, {{1, 4}, {11, 12}, {58, 58}, {61, 61}, {68, 68}, {75, 75}, {78, 78}});
}

// Drives dispatch_frame directly, with one socket pair per session. A test sets fields in f_ or
// replaces callbacks in s_, sends a request, and then reads the reply from the far end of the
// pair.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session table belongs to the process, not to the fixture, so it is cleared both before
    // and after a test to keep sessions from leaking into the next one.
    orvex_session_reset_for_test(0, 0);
    host_link_services_init(&s_, &f_);
    s_.control_lock = [](void *c) {
      // The flag is set after taking the mutex and cleared before releasing it, so it changes only
      // while the lock is held.
      fake(c)->control.lock();
      fake(c)->control_held = true;
      fake(c)->control_takes++;
    };
    s_.control_unlock = [](void *c) {
      fake(c)->control_held = false;
      fake(c)->control.unlock();
    };
    s_.live_exposure_busy = [](void *c) {
      Fake *f = fake(c);
      ++f->live_busy_calls;
      return f->live_busy_from_call != 0 && f->live_busy_calls >= f->live_busy_from_call;
    };
    s_.live_exposure_cancel = [](void *c, int fd) { fake(c)->live_cancelled.push_back(fd); };
    s_.full_update_busy = [](void *c) { return fake(c)->full_busy; };
    s_.maintenance_busy = [](void *c) { return fake(c)->maint_busy; };
    s_.streams_active = [](void *c) { return fake(c)->streams; };
    s_.update_transfer_active = [](void *c) { return fake(c)->updating; };
    // The clock advances by 7 µs per reading, so successive readings differ while staying
    // predictable.
    s_.unix_us = [](void *c) { return fake(c)->fake_unix_us += 7; };
    s_.monotonic_us = [](void *c) { return fake(c)->mono_us; };
    s_.sleep_ms = [](void *c, uint32_t ms) { fake(c)->mono_us += uint64_t{ms} * 1000; };
    s_.refresh_keepalive = [](void *c) { fake(c)->keepalive_refreshes++; };
    // -1 marks a session with no sockets yet. agent() creates them on that mark and TearDown skips
    // them.
    for (int fd = 0; fd < 6; ++fd) pair_[fd][0] = pair_[fd][1] = -1;
  }
  void TearDown() override {
    for (auto &p : pair_) {
      if (p[0] >= 0) close(p[0]);
      if (p[1] >= 0) close(p[1]);
    }
    orvex_session_reset_for_test(0, 0);
  }

  // Agent-side descriptor of session i (created on first use).
  int agent(int i) {
    if (pair_[i][0] < 0) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_[i]), 0);
      // Dispatch runs in the test's own thread, so a reply is already in the buffer when dispatch
      // returns. Non-blocking reads can therefore report a missing reply at once.
      fcntl(pair_[i][1], F_SETFL, O_NONBLOCK);
    }
    return pair_[i][0];
  }

  // Installs a recording handler for `type`.
  void handle(uint8_t type) {
    // The answer has type 250, which the tests use as proof that the request passed the gates and
    // reached its handler.
    dispatcher_register(&s_, static_cast<orvex::FrameType>(type), [](void *c, const dispatch_request *r) {
      Fake *f = fake(c);
      f->handled.emplace_back(r->type, f->control_held);
      // The payload must be copied during the call, because the dispatcher wipes the buffer of
      // some types afterwards.
      f->last_payload.assign(r->payload, r->payload + r->length);
      const uint8_t ok[4] = {1, 2, 3, 4};
      return send_frame_fd(r->fd, 250, r->sequence, ok, sizeof ok);
    });
  }

  // The header length is given apart from the payload so that a test can announce a wrong size.
  // The buffer is a member so that it can be inspected after the call.
  int dispatch(int session, uint8_t type, uint32_t seq, Bytes payload, uint32_t length) {
    uint8_t header[WIRE_HEADER_SIZE];
    wire_build_header(header, type, seq, length);
    payload_ = std::move(payload);
    // Growing the buffer to the announced length keeps the dispatcher's reads within it. A payload
    // longer than the announced length is left as it is.
    if (payload_.size() < length) payload_.resize(length);
    return dispatch_frame(&s_, agent(session), header, payload_.data());
  }
  int dispatch(int session, uint8_t type, uint32_t seq, Bytes payload = {}) {
    // The size is taken before the move, because the evaluation order of the call's arguments is
    // unspecified and a moved-from vector could report 0.
    const uint32_t n = static_cast<uint32_t>(payload.size());
    return dispatch(session, type, seq, std::move(payload), n);
  }

  Reply reply(int session) {
    Reply r;
    // Makes sure the socket pair exists, so asking an untouched session for a reply gives an
    // absent reply instead of reading descriptor -1.
    agent(session);
    uint8_t header[18];
    const ssize_t n = recv(pair_[session][1], header, sizeof header, 0);
    if (n <= 0) return r;
    EXPECT_EQ(n, 18);
    r.present = true;
    r.type = header[7];
    r.sequence = load32(header + 10);
    r.payload.resize(load32(header + 14));
    size_t got = 0;
    while (got < r.payload.size()) {
      const ssize_t m = recv(pair_[session][1], r.payload.data() + got, r.payload.size() - got, 0);
      if (m <= 0) break;
      got += static_cast<size_t>(m);
    }
    return r;
  }

  Reply ask(int session, uint8_t type, uint32_t seq, Bytes payload = {}) {
    // The dispatcher returns 0 for refusals as well, so this holds for accepted and refused
    // requests alike.
    EXPECT_EQ(dispatch(session, type, seq, std::move(payload)), 0);
    return reply(session);
  }

  // The request is 20 bytes: protocol version 1, the size, and a 16-byte zero-padded SDK version
  // string.
  static Bytes hello(const char *version = "1.3.0") {
    Bytes p(20, 0);
    orvex::le::store16(p.data(), 1);
    orvex::le::store16(p.data() + 2, 20);
    std::memcpy(p.data() + 4, version, std::min<size_t>(std::strlen(version), 16));
    return p;
  }
  // A request of `type` that passes the size check and the dispatcher's own
  // content check.
  static Bytes acceptable(int type) {
    if (type == 1) return hello();
    // Any-length types report -1, which max turns into an empty payload.
    Bytes p(std::max(expected_length(type), 0), 0);
    // Type 68 also has its version and size fields checked by the dispatcher, so zeros alone would
    // be refused with code 43.
    if (type == 68) {
      orvex::le::store16(p.data(), 1);
      orvex::le::store16(p.data() + 2, 24);
    }
    return p;
  }
  // A recording handler for every request type.
  void handle_all() {
    // Starts at 2 because HELLO must keep its real handler, without which no session could
    // authenticate.
    for (int t = 2; t < 256; ++t) handle(static_cast<uint8_t>(t));
  }
  void authenticate(int session) {
    Reply r = ask(session, 1, 1, hello());
    ASSERT_EQ(r.type, 129);
  }

  // Also checks that the refusal carries the sequence of the request it answers. The ASSERT on the
  // size comes before code() and text(), which read the payload unchecked.
  void expect_error(const Reply &r, uint16_t code, const std::string &text, uint32_t seq) {
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.type, 255);
    EXPECT_EQ(r.sequence, seq);
    ASSERT_EQ(r.payload.size(), 50u);
    EXPECT_EQ(r.code(), code);
    EXPECT_EQ(r.text(), text);
  }

  // s_ carries a pointer to f_ as its callback context, so f_ is declared first and outlives it.
  Fake f_;
  host_link_services s_{};
  int pair_[6][2];
  Bytes payload_;
};

TEST_F(Dispatcher, EveryRequestBeforeHelloIsRefusedEvenWithAWrongSize) {
  for (int type = 0; type < 256; ++type) {
    if (type == 1) continue;
    SCOPED_TRACE(type);
    // Three bytes match none of the fixed sizes. Getting code 41 and not 43 shows that
    // authentication is checked before the size.
    expect_error(ask(0, static_cast<uint8_t>(type), 100 + type, Bytes(3, 0)), 41,
                 "HELLO version authentication required", 100 + type);
  }
  EXPECT_TRUE(f_.handled.empty());
}

TEST_F(Dispatcher, SizeTableAfterHelloComesBeforeEveryBusyGate) {
  authenticate(0);
  // Both gates are closed for the whole test, so a code 43 proves that the size check ran before
  // either of them.
  f_.full_busy = f_.maint_busy = true;
  struct Case {
    uint8_t type;
    uint32_t bad_length;
  } cases[] = {{2, 1}, {3, 8}, {10, 7}, {14, 15}, {16, 9}, {21, 55}, {34, 0}, {50, 4},
               {51, 59}, {55, 0}, {57, 21}, {66, 207}, {68, 23}, {70, 0}, {71, 131},
               {72, 335}, {73, 11}, {78, 1}, {79, 9}, {80, 103}, {82, 105}};
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.type));
    expect_error(ask(0, c.type, 9, Bytes(c.bad_length, 0)), 43, "invalid request payload size", 9);
  }
  // Any-length types reach the later gates instead.
  expect_error(ask(0, 53, 10, Bytes(5, 0)), 74, "Full application update in progress", 10);
  // Type 4 has a rule that allows any length, while type 5 has no rule at all, so a caller must
  // allow for a null result.
  EXPECT_EQ(dispatcher_rule(4)->length, DISPATCH_ANY_LENGTH);
  EXPECT_EQ(dispatcher_rule(66)->length, 208);
  EXPECT_EQ(dispatcher_rule(82)->length, 104);
  EXPECT_EQ(dispatcher_rule(5), nullptr);
}

// Every type byte against the hand-written size table: a fixed length is
// required exactly, every other type takes any length.
TEST_F(Dispatcher, PayloadSizeTableHoldsForEveryType) {
  authenticate(0);
  const std::string size_text = "invalid request payload size";
  uint32_t seq = 1000;
  for (int type = 0; type < 256; ++type) {
    if (type == 1) continue;  // HELLO checks its own size
    SCOPED_TRACE(type);
    const int length = expected_length(type);
    // Tells whether a request with announced length n is refused for its size. The text is
    // compared too, because the GNSS observer check uses the same code 43 with other words.
    auto size_refused = [&](uint32_t n) {
      ++seq;
      EXPECT_EQ(dispatch(0, static_cast<uint8_t>(type), seq, acceptable(type), n), 0);
      const Reply r = reply(0);
      return r.present && r.type == 255 && r.code() == 43 && r.text() == size_text;
    };
    if (length < 0) {
      // Any other outcome is accepted here, including an unknown-type error or no reply, since
      // only the size gate is under test.
      for (uint32_t n : {0u, 1u, 7u, 300u}) EXPECT_FALSE(size_refused(n)) << "length " << n;
      continue;
    }
    EXPECT_FALSE(size_refused(static_cast<uint32_t>(length)));
    EXPECT_TRUE(size_refused(static_cast<uint32_t>(length) + 1));
    // Without this guard a required length of 0 would wrap to 4294967295, and dispatch would try
    // to grow the buffer to that size.
    if (length > 0) {
      EXPECT_TRUE(size_refused(static_cast<uint32_t>(length) - 1));
    }
    // Eight bytes is a further wrong size for the types that need something else. Type 2, for
    // example, needs 0 and is tried with 1 and with 8.
    if (length != 8) {
      EXPECT_TRUE(size_refused(8));
    }
  }
}

// Every type byte against the hand-written control-locked set: without a
// control lock the locked types are refused at the first gate (even before
// HELLO), every other type reaches the authentication gate; with one, the
// handlers of exactly those types run with it held.
TEST_F(Dispatcher, ControlLockedSetHoldsForEveryType) {
  s_.control_lock_ready = [](void *) { return false; };
  for (int type = 0; type < 256; ++type) {
    SCOPED_TRACE(type);
    // The session has not sent HELLO, so the two codes show the order of the gates: 60 comes from
    // the lock check, and 41 means the request got past it.
    const Reply r = ask(0, static_cast<uint8_t>(type), 7, Bytes(3, 0));
    ASSERT_TRUE(r.present);
    ASSERT_EQ(r.type, 255);
    if (expected_locked(type)) {
      EXPECT_EQ(r.code(), 60);
      EXPECT_EQ(r.text(), "Timesync control lock unavailable");
    } else {
      EXPECT_EQ(r.code(), 41);
    }
  }
  // With no readiness callback the lock counts as available as long as the lock function itself is
  // set.
  s_.control_lock_ready = nullptr;
  authenticate(0);
  handle_all();
  for (int type = 2; type < 256; ++type) {
    SCOPED_TRACE(type);
    // Cleared for each type so that entry 0 belongs to the request just sent and not to an earlier
    // one.
    f_.handled.clear();
    ask(0, static_cast<uint8_t>(type), 8, acceptable(type));
    if (f_.handled.empty()) continue;  // the session controller's own types
    EXPECT_EQ(f_.handled[0].second, expected_locked(type));
  }
  // Only the state after the last request is checked here. An unreleased lock would already have
  // blocked the next locked type.
  EXPECT_FALSE(f_.control_held);
}

// Every type byte against the hand-written exception lists of the live
// exposure, full update and maintenance gates.
TEST_F(Dispatcher, BusyGateExceptionsHoldForEveryType) {
  authenticate(0);
  handle_all();
  // flag points to the Fake member that closes the gate. The live exposure gate has no such
  // member, so its null pointer selects the call counter instead.
  struct Gate {
    const char *name;
    bool Fake::*flag;
    uint16_t code;
    const char *text;
    bool (*passes)(int);
  };
  bool live = false;
  const Gate gates[] = {
      {"full update", &Fake::full_busy, 74, "Full application update in progress",
       expected_full_update_pass},
      {"maintenance", &Fake::maint_busy, 73, "Sensor Board firmware maintenance in progress",
       expected_maintenance_pass},
      {"live exposure", nullptr, 65, "live exposure operation in progress",
       [](int t) { return !expected_locked(t) || expected_live_exception(t); }},
  };
  uint32_t seq = 5000;
  for (const Gate &g : gates) {
    SCOPED_TRACE(g.name);
    if (g.flag != nullptr) f_.*g.flag = true;
    live = g.flag == nullptr;
    f_.live_busy_from_call = live ? 1 : 0;
    // The counter has to start again at 0, since the busy threshold is compared with the number of
    // checks made so far.
    f_.live_busy_calls = 0;
    for (int type = 1; type < 256; ++type) {
      SCOPED_TRACE(type);
      ++seq;
      EXPECT_EQ(dispatch(0, static_cast<uint8_t>(type), seq, acceptable(type)), 0);
      const Reply r = reply(0);
      // Only the gate's own code together with its text counts as refused. Other errors, or no
      // reply at all, mean that the request got past this gate.
      const bool refused = r.present && r.type == 255 && r.code() == g.code && r.text() == g.text;
      EXPECT_EQ(refused, !g.passes(type));
    }
    // Reopened before the next gate is tried, so a refusal can come only from the gate under test.
    if (g.flag != nullptr) f_.*g.flag = false;
  }
  f_.live_busy_from_call = 0;
}

TEST_F(Dispatcher, UnknownTypesAndTypesWithoutAHandler) {
  authenticate(0);
  // Type 5 lies among the known numbers and 200 outside them, yet both get code 1. A gap in the
  // numbering is not treated differently from an out-of-range type.
  expect_error(ask(0, 200, 3), 1, "unknown message type", 3);
  expect_error(ask(0, 0, 4), 1, "unknown message type", 4);
  expect_error(ask(0, 5, 5), 1, "unknown message type", 5);
  expect_error(ask(0, 45, 6, Bytes(2, 0)), 1, "unknown message type", 6);
}

TEST_F(Dispatcher, LiveExposureJobGatesStateChangesBeforeAndAfterTheLock) {
  authenticate(0);
  handle(52);
  handle(53);
  handle(7);
  // The recording handler for type 3 is never reached. The answer below is 131 and not 250, so
  // PING is served ahead of registered handlers.
  handle(3);
  f_.live_busy_from_call = 1;
  expect_error(ask(0, 53, 2, Bytes(10, 0)), 65, "live exposure operation in progress", 2);
  EXPECT_EQ(f_.control_takes, 0);  // refused before the lock
  EXPECT_EQ(ask(0, 52, 3).type, 250);  // exposure read passes
  EXPECT_EQ(ask(0, 7, 4).type, 250);   // video stop passes and cancels the job
  // The list holds exactly one entry, the descriptor of the session that sent type 7. The exposure
  // read before it passed without cancelling anything.
  EXPECT_EQ(f_.live_cancelled, std::vector<int>{agent(0)});
  EXPECT_EQ(ask(0, 3, 5).type, 131);   // unlocked types are not gated

  // The job starts while the request waits for the lock: refused with the
  // lock held, and the lock is released afterwards.
  f_.live_busy_calls = 0;
  // The check before the lock is call 1 and passes. The check repeated under the lock is call 2
  // and refuses, which covers a job that starts during the wait.
  f_.live_busy_from_call = 2;
  expect_error(ask(0, 53, 6, Bytes(10, 0)), 65, "live exposure operation in progress", 6);
  // The three takes are types 52 and 7 above and the refused 53 here. Type 3 takes no lock.
  EXPECT_EQ(f_.control_takes, 3);
  EXPECT_FALSE(f_.control_held);
  EXPECT_TRUE(f_.control.try_lock());
  f_.control.unlock();
}

TEST_F(Dispatcher, ControlLockCoversStateChangingTypesOnly) {
  authenticate(0);
  // Reads the gate bit from the rule table. The handler log further down then confirms that the
  // bit has its effect at run time.
  auto locked = [](uint8_t t) {
    const dispatch_rule *rule = dispatcher_rule(t);
    return rule != nullptr && (rule->gates & DISPATCH_CONTROL_LOCK) != 0;
  };
  for (uint8_t t : {6, 14, 50, 59, 70, 75}) EXPECT_TRUE(locked(t)) << int(t);
  for (uint8_t t : {1, 2, 3, 4, 10, 11, 12, 13, 15, 16, 19, 20, 23, 58, 61, 68, 69, 78, 79})
    EXPECT_FALSE(locked(t)) << int(t);
  handle(50);
  handle(19);
  ask(0, 50, 1);
  ask(0, 19, 2);
  ASSERT_EQ(f_.handled.size(), 2u);
  EXPECT_TRUE(f_.handled[0].second);
  EXPECT_FALSE(f_.handled[1].second);

  // Without a control lock, state changes are refused; reads go on.
  s_.control_lock_ready = [](void *) { return false; };
  expect_error(ask(0, 50, 3), 60, "Timesync control lock unavailable", 3);
  EXPECT_EQ(ask(0, 19, 4).type, 250);
  s_.control_lock_ready = nullptr;
  // A missing lock function gives the same refusal as a lock that reports not ready, so a state
  // change does not run unlocked.
  s_.control_lock = nullptr;
  expect_error(ask(0, 50, 5), 60, "Timesync control lock unavailable", 5);
}

TEST_F(Dispatcher, FullUpdateAndMaintenanceGates) {
  authenticate(0);
  handle(50);
  handle(68);
  f_.full_busy = true;
  // Type 131 is the normal PING answer, so a client can keep its connection alive during an
  // update.
  EXPECT_EQ(ask(0, 3, 1).type, 131);  // PING answered
  expect_error(ask(0, 50, 2), 74, "Full application update in progress", 2);
  // The full-update status is answered ahead of its own gate (no engine: no
  // capability, no transaction).
  Reply status = ask(0, 78, 3);
  EXPECT_EQ(status.type, 195);
  ASSERT_EQ(status.payload.size(), 72u);
  EXPECT_EQ(status.payload[0], 0);
  EXPECT_EQ(status.payload[2], 72);

  f_.full_busy = false;
  f_.maint_busy = true;
  EXPECT_EQ(ask(0, 58, 4).type, 182);
  Bytes observer(24, 0);
  // The observer request must be valid in itself, or its content check would refuse it and hide
  // whether the maintenance gate let it pass.
  orvex::le::store16(observer.data(), 1);
  orvex::le::store16(observer.data() + 2, 24);
  EXPECT_EQ(ask(0, 68, 5, observer).type, 250);
  // Maintenance requests reach the engine (absent: code 38, idle).
  Reply m = ask(0, 75, 6, Bytes(24, 0));
  // The missing engine is reported inside the normal maintenance reply, with code 38 at offset 4
  // and state 0 at offset 6, and not as an error frame of type 255.
  EXPECT_EQ(m.type, 193);
  ASSERT_EQ(m.payload.size(), 160u);
  EXPECT_EQ(load16(m.payload.data()), 1);
  EXPECT_EQ(load16(m.payload.data() + 2), 160);
  EXPECT_EQ(load16(m.payload.data() + 4), 38);
  EXPECT_EQ(load16(m.payload.data() + 6), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.payload.data() + 40),
               "Sensor Board maintenance engine unavailable");
  expect_error(ask(0, 50, 7), 73, "Sensor Board firmware maintenance in progress", 7);
}

TEST_F(Dispatcher, GnssObserverRequestIsValidatedHere) {
  authenticate(0);
  Bytes req(24, 0);
  orvex::le::store16(req.data(), 1);
  orvex::le::store16(req.data() + 2, 24);
  // Only 0 and 1 are taken in the field at offset 4. The zero case is covered by the observer
  // request in the maintenance test.
  orvex::le::store32(req.data() + 4, 2);
  expect_error(ask(0, 68, 1, req), 43, "invalid GNSS observation request", 1);
  orvex::le::store32(req.data() + 4, 1);
  // The frame is still 24 bytes long. Only the size written inside the record is wrong, and this
  // must match as well.
  orvex::le::store16(req.data() + 2, 20);
  expect_error(ask(0, 68, 2, req), 43, "invalid GNSS observation request", 2);
  orvex::le::store16(req.data() + 2, 24);
  // The request is now valid, so the refusal changes from 43 to 60, the answer for a service with
  // no handler.
  expect_error(ask(0, 68, 3, req), 60, "GNSS observations unavailable", 3);
}

TEST_F(Dispatcher, DatasetTransfersNeedAnIdleDevice) {
  authenticate(0);
  handle(70);
  // Streams and an update in progress are tried one at a time, which shows that either one alone
  // blocks the transfer.
  f_.streams = true;
  expect_error(ask(0, 70, 1, Bytes(4, 0)), 72, "Stop capture/upgrade before dataset transfer", 1);
  f_.streams = false;
  f_.updating = true;
  // Type 72 needs its full 336 bytes here, since a wrong size would be refused with code 43 before
  // the idle check.
  expect_error(ask(0, 72, 2, Bytes(336, 0)), 72, "Stop capture/upgrade before dataset transfer",
               2);
  f_.updating = false;
  EXPECT_EQ(ask(0, 70, 3, Bytes(4, 0)).type, 250);
}

// The correction-service settings carry a password: wiped on every path.
TEST_F(Dispatcher, CorrectionServiceSettingsAreWipedOnEveryPath) {
  // The non-zero fill makes a byte that was not wiped visible. The lambda looks at the buffer
  // handed to the dispatcher, not at a copy.
  const Bytes secret(208, 0x5A);
  auto all_zero = [&] {
    for (uint8_t b : payload_) {
      if (b != 0) return false;
    }
    return true;
  };
  // Before HELLO.
  expect_error(ask(0, 66, 1, secret), 41, "HELLO version authentication required", 1);
  EXPECT_TRUE(all_zero());
  authenticate(0);
  // Bad length.
  expect_error(ask(0, 66, 2, Bytes(10, 0x5A)), 43, "invalid request payload size", 2);
  EXPECT_TRUE(all_zero());
  // Busy gate.
  f_.full_busy = true;
  expect_error(ask(0, 66, 3, secret), 74, "Full application update in progress", 3);
  EXPECT_TRUE(all_zero());
  f_.full_busy = false;
  // Live exposure refusal ahead of the lock.
  f_.live_busy_from_call = 1;
  expect_error(ask(0, 66, 4, secret), 65, "live exposure operation in progress", 4);
  EXPECT_TRUE(all_zero());
  // Reopens the live exposure gate, so the next refusal comes from the missing handler, after the
  // control lock has been taken.
  f_.live_busy_from_call = 0;
  // No RTK module.
  expect_error(ask(0, 66, 5, secret), 60, "RTK module unavailable", 5);
  EXPECT_TRUE(all_zero());
  // Handled: the handler saw the password, the buffer is clean afterwards.
  handle(66);
  EXPECT_EQ(ask(0, 66, 6, secret).type, 250);
  // The handler's copy still equals the original, so the wipe happens after the handler returns
  // and not before it runs.
  EXPECT_EQ(f_.last_payload, secret);
  EXPECT_TRUE(all_zero());
  // Other types keep their payload.
  EXPECT_EQ(dispatch(0, 67, 7, Bytes(16, 0x5A)), 0);
  EXPECT_EQ(payload_, Bytes(16, 0x5A));
}

TEST_F(Dispatcher, AbsentServicesAnswerWithTheirHandlersRefusal) {
  authenticate(0);
  // Each length satisfies the size table, so the requests reach the point where the missing
  // handler is noticed. The code and text depend on the type, and clients may rely on both.
  struct Case {
    uint8_t type;
    uint32_t length;
    uint16_t code;
    const char *text;
  } cases[] = {
      {6, 0, 60, "stream controller unavailable"},
      {8, 4, 60, "stream controller unavailable"},
      {15, 0, 52, "WiFi status failed: No such device"},
      {17, 12, 50, "LiDAR service is unavailable"},
      {21, 56, 54, "LiDAR network manager is unavailable"},
      {23, 8, 145, "Agent RTK solver removed; use Timesync RTK API"},
      {24, 100, 145, "Agent RTK solver removed; use Timesync RTK API"},
      {32, 72, 60, "agent update engine unavailable"},
      {36, 72, 60, "sensor-board update engine unavailable"},
      {50, 0, 30, "config read failed: No such device"},
      {52, 0, 60, "camera exposure state unavailable"},
      {56, 0, 54, "Timesync controller unavailable"},
      {64, 0, 60, "RTK module unavailable"},
      {69, 0, 60, "RTK module unavailable"},
      {71, 132, 74, "recordings store unavailable"},
      {76, 12, 50, "LiDAR service is unavailable"},
      {79, 8, 60, "camera control unavailable"},
  };
  uint32_t seq = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.type));
    expect_error(ask(0, c.type, seq, Bytes(c.length, 0)), c.code, c.text, seq);
    ++seq;
  }
  // The video acknowledgement is never answered.
  EXPECT_EQ(dispatch(0, 10, 99, Bytes(8, 0)), 0);
  EXPECT_FALSE(reply(0).present);
}

TEST_F(Dispatcher, HelloVersionHandshake) {
  // HELLO checks its own size and answers with code 41, where the size table would give 43.
  expect_error(ask(0, 1, 1, Bytes(19, 0)), 41, "invalid HELLO request size", 1);
  Bytes bad = hello();
  orvex::le::store16(bad.data(), 2);
  expect_error(ask(0, 1, 2, bad), 41, "unsupported HELLO protocol", 2);
  bad = hello("1.3.0");
  // Byte 19 is the last of the version field, so the string no longer ends in zero. The request is
  // refused as malformed, although its first characters match.
  bad[19] = 'x';
  expect_error(ask(0, 1, 3, bad), 41, "unsupported HELLO protocol", 3);
  // The versions must be equal as whole strings. Neither a longer nor a shorter version with the
  // same beginning is accepted.
  expect_error(ask(0, 1, 4, hello("1.3.01")), 42, "SDK 1.3.01 != agent 1.3.0", 4);
  expect_error(ask(0, 1, 5, hello("1.3")), 42, "SDK 1.3 != agent 1.3.0", 5);
  // Fifteen characters is the longest version that still leaves room for the terminator in the
  // 16-byte field.
  expect_error(ask(0, 1, 6, hello("123456789012345")), 42,
               "SDK 123456789012345 != agent 1.3.0", 6);
  EXPECT_FALSE(orvex_session_owner_is_authenticated(agent(0)));

  // Garbage after the terminator is not compared.
  Bytes ok = hello("1.3.0");
  // "1.3.0" takes bytes 4 to 8 and its terminator byte 9, so the junk starts right behind the end
  // of the string.
  std::memcpy(ok.data() + 10, "junk", 4);
  Reply r = ask(0, 1, 7, ok);
  ASSERT_EQ(r.type, 129);
  EXPECT_EQ(r.sequence, 7u);
  ASSERT_EQ(r.payload.size(), 108u);
  EXPECT_STREQ(reinterpret_cast<const char *>(r.payload.data() + 40), "1.3.0");
  EXPECT_EQ(load32(r.payload.data() + 56), static_cast<uint32_t>(getpid()));
  EXPECT_STREQ(reinterpret_cast<const char *>(r.payload.data() + 92), "unknown");
  const uint64_t generation = orvex_session_generation(agent(0));
  EXPECT_EQ(ask(0, 1, 8, ok).type, 129);
  // A repeated HELLO is answered again but does not register the session anew, so its generation
  // stays the same.
  EXPECT_EQ(orvex_session_generation(agent(0)), generation);

  // Four sessions fit; the fifth is refused until one leaves.
  for (int i = 1; i < 4; ++i) authenticate(i);
  expect_error(ask(4, 1, 9, hello()), 44, "too many authenticated sessions", 9);
  orvex_session_unregister(agent(2));
  EXPECT_EQ(ask(4, 1, 10, hello()).type, 129);
  // The session that takes over the freed place gets a newer generation than the others, so it
  // cannot be mistaken for the one that left.
  EXPECT_GT(orvex_session_generation(agent(4)), orvex_session_generation(agent(3)));
}

TEST_F(Dispatcher, TimePingKeepaliveAndGnssStatus) {
  authenticate(0);
  Reply t = ask(0, 2, 11);
  ASSERT_EQ(t.type, 130);
  ASSERT_EQ(t.payload.size(), 8u);
  // The reply is in milliseconds while the fake clock counts microseconds, for example
  // 1,700,000,000,000,000 becomes 1,700,000,000,000. The tolerance of 1 absorbs rounding and the
  // clock's small steps.
  EXPECT_NEAR(static_cast<double>(load64(t.payload.data())), f_.fake_unix_us / 1000.0, 1.0);

  // The ping count is shared by the whole process and may already be above 0, so the replies are
  // compared with a reading taken first.
  const uint64_t before = session_ping_counter();
  Reply p1 = ask(0, 3, 12);
  Reply p2 = ask(0, 3, 13);
  ASSERT_EQ(p1.type, 131);
  ASSERT_EQ(p1.payload.size(), 16u);
  EXPECT_EQ(load64(p1.payload.data()), before + 1);
  EXPECT_EQ(load64(p2.payload.data()), before + 2);

  // KEEPALIVE: no reply; refreshes only for the capture owner.
  EXPECT_EQ(dispatch(0, 12, 14), 0);
  EXPECT_FALSE(reply(0).present);
  // The session is authenticated but does not own capture. Its KEEPALIVE is accepted silently and
  // must not extend the life of another session's streams.
  EXPECT_EQ(f_.keepalive_refreshes, 0);
  ASSERT_EQ(orvex_session_capture_claim(agent(0)), 0);
  EXPECT_EQ(dispatch(0, 12, 15), 0);
  EXPECT_EQ(f_.keepalive_refreshes, 1);

  // No sources: zero records with their version and size.
  Reply timing = ask(0, 58, 16);
  ASSERT_EQ(timing.payload.size(), 104u);
  EXPECT_EQ(load16(timing.payload.data()), 5);
  EXPECT_EQ(load32(timing.payload.data() + 4), 0u);
  Reply reception = ask(0, 61, 17);
  EXPECT_EQ(reception.type, 184);
  ASSERT_EQ(reception.payload.size(), 56u);
  // All bits set stands for an age that is not known, since 0 would read as data that has just
  // arrived.
  EXPECT_EQ(load32(reception.payload.data() + 8), 0xFFFFFFFFu);

  expect_error(ask(0, 4, 18), 54, "device info unavailable", 18);
  expect_error(ask(0, 11, 19), 54, "network info unavailable", 19);
}

TEST_F(Dispatcher, TimeControlBetweenTwoSessions) {
  authenticate(0);
  authenticate(1);
  ASSERT_EQ(orvex_session_capture_claim(agent(0)), 0);
  // Another session owns capture, and the owner itself needs an idle device.
  expect_error(ask(1, 13, 1), 44, "capture/time-control gate is busy", 1);
  expect_error(ask(0, 13, 2), 44, "capture/time-control gate is busy", 2);
  Bytes set(16, 0);
  // The flags value 5 is a valid request, so the refusal below comes from the gate and not from
  // the flag check.
  orvex::le::store32(set.data() + 8, 5);
  expect_error(ask(1, 14, 3, set), 44, "capture/time-control gate is busy", 3);
  orvex_session_capture_release(agent(0));

  Reply sync = ask(1, 13, 4);
  ASSERT_EQ(sync.type, 142);
  ASSERT_EQ(sync.payload.size(), 16u);
  const uint64_t rx = load64(sync.payload.data()), tx = load64(sync.payload.data() + 8);
  EXPECT_GT(rx, 0u);
  EXPECT_GE(tx, rx);
  // Time control ends with the request.
  int kind = -1;
  orvex_session_owner(&kind, nullptr);
  EXPECT_EQ(kind, ORVEX_OWNER_NONE);
  EXPECT_EQ(orvex_session_capture_claim(agent(0)), 0);
  orvex_session_capture_release(agent(0));

  f_.streams = true;
  expect_error(ask(1, 13, 5), 6, "stop video, IMU and LiDAR before time sync", 5);
  expect_error(ask(1, 14, 6, set), 6, "stop video, IMU and LiDAR before setting time", 6);
  // The refusal for running streams must also give back time control, or capture would stay
  // blocked after a failed request.
  orvex_session_owner(&kind, nullptr);
  EXPECT_EQ(kind, ORVEX_OWNER_NONE);
}

// Adds a simulated sensor board and clock chain to the dispatcher fixture. The Fake fields set the
// outcome of each step, so a test can stop the chain at a chosen point.
class TimeSet : public Dispatcher {
 protected:
  void SetUp() override {
    // The base set-up initialises the service table, so it must run before the callbacks below are
    // put in.
    Dispatcher::SetUp();
    s_.board_link_present = [](void *c) { return fake(c)->link; };
    s_.board_status = [](void *c, host_link_board_status *out) {
      Fake *f = fake(c);
      *out = f->board;
      // A non-zero scheduled value stands for a completed hand-over. Tests that send several
      // requests clear it so that the board starts again without host time.
      if (f->scheduled != 0) {
        // After the hand-over the board runs on host time, one label per poll.
        out->time_valid = true;
        out->time_source = f->board_goes_external ? 2 : 1;
        // The label advances on every second poll: polls 1 to 5 give 1, 2, 2, 3 and 3 seconds.
        // Repeated labels appear on purpose, and three distinct ones need four polls.
        out->second_label_us = 1000000ull * (++f->labels_seen / 2 + 1);
      }
      return 0;
    };
    s_.host_correction = [](void *, int64_t correction, int64_t *out) {
      *out = correction - 86400000000ll;
      return 0;
    };
    s_.schedule_host_utc = [](void *c, int64_t utc, uint32_t timeout) {
      EXPECT_EQ(timeout, 3500u);
      // The value is recorded even when schedule_rc reports a failure, so the board fake then acts
      // as if it had been handed over. Tests must clear it after such a case.
      fake(c)->scheduled = utc;
      return fake(c)->schedule_rc;
    };
    s_.wait_system_clock = [](void *c) { return fake(c)->wait_rc; };
    s_.confirm_time = [](void *c, int64_t host, int64_t corr, uint64_t mono, bool rtc,
                         host_link_time_confirmation *out) {
      Fake *f = fake(c);
      f->confirm_mono = mono;
      f->confirm_write_rtc = rtc;
      *out = {};
      out->host_unix_us = host;
      out->correction_us = corr;
      out->clock_us = 42;
      out->confirmed = rtc ? 7 : 5;
      if (rtc) std::strcpy(out->rtc_path, "/dev/rtc0");
      // The error goes out both in the record and as the return value, with the confirmed bits
      // already filled in. This allows a partly confirmed result together with an error.
      out->error = f->confirm_rc;
      return f->confirm_rc;
    };
    s_.refclock_reset_quality = [](void *c) { fake(c)->quality_resets++; };
    authenticate(0);
  }
  // The correction is a signed 64-bit value at offset 0 and the flags are at offset 8. The
  // reserved field is filled with ones to show that it has no effect.
  static Bytes request(int64_t correction, uint32_t flags) {
    Bytes p(16, 0);
    orvex::le::store64(p.data(), static_cast<uint64_t>(correction));
    orvex::le::store32(p.data() + 8, flags);
    orvex::le::store32(p.data() + 12, 0xFFFFFFFF);  // reserved: ignored
    return p;
  }
  // Once the flags are accepted, failures also come back as a type 143 result, with a positive
  // errno at offset 28. The check expects a correction of 2500, so callers must send that value,
  // and it also makes sure that time control was released.
  void expect_result(const Reply &r, int32_t error, uint32_t confirmed) {
    ASSERT_EQ(r.type, 143);
    ASSERT_EQ(r.payload.size(), 48u);
    EXPECT_EQ(static_cast<int32_t>(load32(r.payload.data() + 28)), error);
    EXPECT_EQ(load32(r.payload.data() + 24), confirmed);
    EXPECT_EQ(static_cast<int64_t>(load64(r.payload.data() + 16)), 2500);
    int kind = -1;
    orvex_session_owner(&kind, nullptr);
    EXPECT_EQ(kind, ORVEX_OWNER_NONE);
  }
};

TEST_F(TimeSet, FlagsAndExternalGnssAreRefused) {
  // The text is longer than the ERROR field: hosts see its first 47 bytes.
  const std::string cut = std::string("time set must include system and PTP clocks; RTC is optional")
                              .substr(0, 47);
  // The values 1 and 3 both lack bit 2, while 5 and 7, which contain bits 0 and 2, are accepted in
  // the tests below. Bit 1 asks for the optional RTC.
  expect_error(ask(0, 14, 1, request(2500, 1)), 40, cut, 1);
  expect_error(ask(0, 14, 2, request(2500, 3)), 40, cut, 2);
  f_.link = true;
  // A valid board time with source 2 means external GNSS, which the host must not override. The
  // request is refused before anything is scheduled.
  f_.board.time_valid = true;
  f_.board.time_source = 2;
  expect_error(ask(0, 14, 3, request(2500, 5)), 55, "SensorBoard external GNSS is authoritative",
               3);
  int kind = -1;
  orvex_session_owner(&kind, nullptr);
  EXPECT_EQ(kind, ORVEX_OWNER_NONE);
}

TEST_F(TimeSet, WithoutASensorBoardTheResultIsNoDevice) {
  Reply r = ask(0, 14, 4, request(2500, 5));
  // 19 is ENODEV. No clock is confirmed and the schedule step is never reached.
  expect_result(r, 19, 0);
  EXPECT_NE(load64(r.payload.data() + 8), 0u);  // clock reading at the failure
  EXPECT_EQ(f_.scheduled, 0);
}

TEST_F(TimeSet, FullChainConfirmsClocksAndResetsTheReferenceQuality) {
  f_.link = true;
  Reply r = ask(0, 14, 5, request(2500, 7));
  expect_result(r, 0, 7);
  // The request asks for 2500 µs, which is 2500 - 86400000000 = -86399997500 on the board's
  // timeline.
  EXPECT_EQ(f_.scheduled, 2500 - 86400000000ll);  // onto the board's timeline
  EXPECT_TRUE(f_.confirm_write_rtc);
  EXPECT_STREQ(reinterpret_cast<const char *>(r.payload.data() + 32), "/dev/rtc0");
  EXPECT_EQ(f_.quality_resets, 1);
  // The request's arrival, three distinct labels, then the 1.2 s pause.
  EXPECT_EQ(f_.confirm_mono, 1'000'000u);
  EXPECT_GE(f_.mono_us, 1'000'000u + 1'200'000u);

  // Puts the board fake back to its state before the hand-over, so that the second request goes
  // through the whole label wait again.
  f_.scheduled = 0;
  f_.labels_seen = 0;
  Reply r5 = ask(0, 14, 6, request(2500, 5));
  expect_result(r5, 0, 5);
  EXPECT_FALSE(f_.confirm_write_rtc);
}

TEST_F(TimeSet, FailuresStopTheChainWithTheirValue) {
  f_.link = true;
  f_.schedule_rc = -EIO;
  // The callback's -EIO appears as positive EIO in the reply, and the confirmed bits stay 0
  // because the chain ends before the confirmation.
  expect_result(ask(0, 14, 7, request(2500, 5)), EIO, 0);
  f_.schedule_rc = 0;
  f_.scheduled = 0;

  // The board switches to source 2 only after the hand-over, so the check made at the start of the
  // request cannot catch it. The label wait has to notice it and answer EBUSY.
  f_.board_goes_external = true;
  expect_result(ask(0, 14, 8, request(2500, 5)), EBUSY, 0);
  f_.board_goes_external = false;
  f_.scheduled = 0;

  // This step reports failure as any non-zero value. The positive 5 comes back as EIO, not as a
  // value from the callback's own scale.
  f_.wait_rc = 5;
  expect_result(ask(0, 14, 9, request(2500, 5)), EIO, 0);
  f_.wait_rc = 0;
  f_.scheduled = 0;

  f_.confirm_rc = EAGAIN;
  // The clocks that were confirmed are still reported as 5 next to the error. The reference
  // quality is kept, since it is reset only after full success.
  expect_result(ask(0, 14, 10, request(2500, 5)), EAGAIN, 5);
  EXPECT_EQ(f_.quality_resets, 0);

  // A board that never reports host time: time-out after 6.5 s.
  s_.board_status = [](void *, host_link_board_status *out) {
    *out = {};
    // The board answers and is online, but its time never becomes valid, so the wait ends through
    // its own time limit and not through a read error.
    out->online = true;
    return 0;
  };
  const uint64_t start = f_.mono_us;
  expect_result(ask(0, 14, 11, request(2500, 5)), ETIMEDOUT, 0);
  EXPECT_GE(f_.mono_us - start, 6'500'000u);
}

// Each GNSS source is queried on its own: a missing one zeroes only its
// fields.
TEST_F(Dispatcher, GnssStatusCombinesTheSourcesThatAnswer) {
  authenticate(0);
  s_.board_gnss = [](void *, host_link_board_gnss *out) {
    *out = {};
    // The synchronised flag and the age are set as well, to show that an offline board's values
    // are dropped even though the read succeeded.
    out->online = false;  // read, but offline
    out->external_synced = true;
    out->nmea_age_us = 99;
    out->gnss_uart_errors = 5;
    out->gnss_fifo_overflows = 6;
    return 0;
  };
  s_.refclock_quality = [](void *, reply_timing_refclock *out) {
    *out = {};
    out->quality_valid = true;
    out->current_offset_ns = -12;
    out->sample_count = 3;
    return 0;
  };
  Reply t = ask(0, 58, 1);
  ASSERT_EQ(t.payload.size(), 104u);
  EXPECT_EQ(load32(t.payload.data() + 4), 1u << 6);  // only the reference clock
  EXPECT_EQ(load64(t.payload.data() + 8), 0u);       // board fields zero while offline
  EXPECT_EQ(static_cast<int64_t>(load64(t.payload.data() + 32)), -12);
  EXPECT_EQ(load32(t.payload.data() + 48), 3u);
  Reply r = ask(0, 61, 2);
  ASSERT_EQ(r.payload.size(), 56u);
  EXPECT_EQ(load32(r.payload.data() + 4), 0u);
  // Unlike the timing fields, the error counters are passed on while the board is offline. They
  // need only a status that was read.
  EXPECT_EQ(load64(r.payload.data() + 40), 5u);  // counters of a status that was read
  EXPECT_EQ(load64(r.payload.data() + 48), 6u);

  s_.board_gnss = [](void *, host_link_board_gnss *out) {
    *out = {};
    out->online = true;
    out->external_synced = true;
    out->pps_valid = true;
    out->second_label_us = 77;
    return 0;
  };
  // Both output records are filled by one callback. The timing record feeds the type 58 reply and
  // the raw reception record the type 61 reply.
  s_.raw_gnss_quality = [](void *, reply_timing_reception *timing, reply_gnss_raw_reception *rx) {
    *timing = {};
    timing->parsed = true;
    timing->fix = true;
    timing->satellites = 9;
    rx->raw_seen = true;
    rx->raw_age_ms = 15;
    return 0;
  };
  t = ask(0, 58, 3);
  // Bits 0, 1, 2 and 5 give 0x27, bit 6 adds 0x40 and bits 7 and 8 add 0x180, which makes 0x1E7.
  // The reference clock fake from the first part is still in place.
  EXPECT_EQ(load32(t.payload.data() + 4), 0x1E7u);  // 0,1,2,5 board; 6 refclock; 7,8 fix
  EXPECT_EQ(load64(t.payload.data() + 16), 77u);
  EXPECT_EQ(load16(t.payload.data() + 68), 9);
  r = ask(0, 61, 4);
  EXPECT_EQ(load32(r.payload.data() + 4), 0x7u);
  EXPECT_EQ(load32(r.payload.data() + 8), 15u);
  // The fake supplies only the raw age at offset 8, so the age at offset 12 keeps its unknown mark
  // instead of turning into 0.
  EXPECT_EQ(load32(r.payload.data() + 12), 0xFFFFFFFFu);
}

TEST_F(Dispatcher, RoverRtcmSwitch) {
  authenticate(0);
  expect_error(ask(0, 59, 1), 56, "cannot change rover RTCM stream", 1);
  s_.rover_set_enabled = [](void *c, int, bool) { return fake(c)->rover_set_rc; };
  // -EBUSY is told apart from other failures, so a client learns that another session holds the
  // stream.
  f_.rover_set_rc = -EBUSY;
  expect_error(ask(0, 59, 2), 56, "rover RTCM stream is owned by another session", 2);
  f_.rover_set_rc = 0;
  // Switching succeeds now, but the answer is built from the status callback, which is still
  // absent. The request therefore ends in an error of its own.
  expect_error(ask(0, 59, 3), 56, "rover RTCM stream unavailable", 3);
  s_.rover_status = [](void *, int, bool *enabled, uint64_t *queued, uint64_t *dropped) {
    *enabled = true;
    *queued = 100;
    *dropped = 3;
    return 0;
  };
  Reply r = ask(0, 60, 4);
  ASSERT_EQ(r.type, 183);
  ASSERT_EQ(r.payload.size(), 24u);
  EXPECT_EQ(load32(r.payload.data() + 4), 1u);
  // The queued count of 100 sits at offset 8, after the enabled flag at offset 4.
  EXPECT_EQ(load32(r.payload.data() + 8), 100u);
}

}  // namespace
