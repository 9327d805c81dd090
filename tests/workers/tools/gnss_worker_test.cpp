// orvex-web-gnss as a process against a scripted control socket: the exact
// line it prints for a window (positions, ageing, satellites, nulls), the
// cursor and session it asks with, the reset on a new agent session, the
// failure lines while the agent cannot be read, its cadence, SIGTERM and
// its usage error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orvex/common/le.hpp"
#include "support/fake_control_socket.hpp"
#include "support/line_child.hpp"
#include "support/sanitizer_slowdown.hpp"

namespace {

using orvex::test::FakeControlPeer;
using orvex::test::FakeControlSocket;
using orvex::test::LineChild;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kWorker = ORVEX_BUILD_DIR "/web/orvex-web-gnss";

struct Record {
  uint64_t sequence;
  uint64_t time_ms;
  std::string text;
};

struct Window {
  uint64_t end_sequence, end_ms, revision;
  bool restarted;
  std::vector<Record> records;
};

// The control socket's "GNSSOBS1" reply, laid out by hand: version 1,
// header size 32, flags (1: restarted), end sequence, end time, revision,
// then per record sequence, time, length, six zero bytes and the text.
Bytes reply(const Window &w) {
  Bytes body;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(1, 2);
  put(32, 2);
  put(w.restarted ? 1 : 0, 4);
  put(w.end_sequence, 8);
  put(w.end_ms, 8);
  put(w.revision, 8);
  for (const Record &r : w.records) {
    put(r.sequence, 8);
    put(r.time_ms, 8);
    put(r.text.size(), 2);
    put(0, 6);
    body.insert(body.end(), r.text.begin(), r.text.end());
  }
  Bytes out = {'G', 'N', 'S', 'S', 'O', 'B', 'S', '1', 0, 0, 0, 0};
  orvex::le::store32(&out[8], static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Serves the windows in turn, the last one again and again.
FakeControlSocket::Handler script(std::vector<Window> windows) {
  auto served = std::make_shared<std::atomic<size_t>>(0);
  return [windows = std::move(windows), served](FakeControlPeer &peer) {
    peer.readLine();
    const size_t i = std::min(served->fetch_add(1), windows.size() - 1);
    peer.write(reply(windows[i]));
  };
}

const std::string kGga = "$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*79";
const std::string kGsa = "$GPGSA,A,3,04,,,,,,,,,,,,1.8,0.8,1.5*33";
const std::string kGsv = "$GPGSV,1,1,01,04,45,,42*7B";

const std::string kNeverSet =
    R"({"valid":false,"source":"","epoch":"","solution":"INVALID","quality":0,"satellites":0,"sequence":0,)"
    R"("ms":0,"age_ms":null,"latitude":null,"longitude":null,"height":null,"hdop":null,"north_sigma":null,)"
    R"("east_sigma":null,"up_sigma":null})";

TEST(GnssWorker, PrintsPositionsAndSatellitesOfEachWindow) {
  // First window: the fix is 2001 ms old at the window's end, so it is
  // printed invalid with its time kept. Second window (from the returned
  // cursor): a fresh fix 2000 ms old is valid with its coordinates.
  FakeControlSocket agent(script({
      {3, 10000, 77, false, {{1, 7999, kGga}, {2, 9000, kGsa}, {3, 9000, kGsv}}},
      {4, 12000, 77, false, {{4, 10000, kGga}}},
      {4, 12100, 77, false, {}},
  }));
  LineChild worker;
  ASSERT_TRUE(worker.start(kWorker, {agent.path()}));
  const auto first = worker.line(10000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            R"({"ok":true,"session":"77","now":10000,"gaps":0,"gnss":{"valid":false,"source":"GGA",)"
            R"("epoch":"120000.00","solution":"FIX","quality":4,"satellites":12,"sequence":1,"ms":7999,)"
            R"("age_ms":2001,"latitude":null,"longitude":null,"height":null,"hdop":0.8,"north_sigma":null,)"
            R"("east_sigma":null,"up_sigma":null},"rtk":)" +
                kNeverSet +
                R"(,"satellites":[{"id":"GPS:4","system":"GPS","prn":4,"signals":"","used":true,"age_ms":1000,)"
                R"("azimuth":null,"elevation":45,"cn0":42}]})");
  const auto second = worker.line(10000);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second,
            R"({"ok":true,"session":"77","now":12000,"gaps":0,"gnss":{"valid":true,"source":"GGA",)"
            R"("epoch":"120000.00","solution":"FIX","quality":4,"satellites":12,"sequence":4,"ms":10000,)"
            R"("age_ms":2000,"latitude":52.5,"longitude":13.3333333333,"height":75,"hdop":0.8,)"
            R"("north_sigma":null,"east_sigma":null,"up_sigma":null},"rtk":)" +
                kNeverSet + R"(,"satellites":[{"id":"GPS:4","system":"GPS","prn":4,"signals":"","used":true,)"
                            R"("age_ms":3000,"azimuth":null,"elevation":45,"cn0":42}]})");
  // Then the fix ages out and so does the sky (3001 ms).
  const auto third = worker.line(10000);
  ASSERT_TRUE(third);
  EXPECT_NE(third->find(R"("gnss":{"valid":false,)"), std::string::npos) << *third;
  EXPECT_NE(third->find(R"("age_ms":2100,"latitude":null)"), std::string::npos) << *third;
  EXPECT_NE(third->find(R"("satellites":[]})"), std::string::npos) << *third;

  // Each poll asks from the cursor and session of the one before.
  const auto requests = agent.requestTexts(3);
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GNSS OBSERVATIONS 0 0\n");
  EXPECT_EQ(requests[1], "GNSS OBSERVATIONS 3 77\n");
  EXPECT_EQ(requests[2], "GNSS OBSERVATIONS 4 77\n");
  EXPECT_EQ(worker.process().stop(SIGTERM, 5000), 0);
}

TEST(GnssWorker, AnotherAgentSessionResetsTheModel) {
  FakeControlSocket agent(script({
      {1, 1000, 5, false, {{1, 900, kGga}}},
      {9, 2000, 6, true, {}},
  }));
  LineChild worker;
  ASSERT_TRUE(worker.start(kWorker, {agent.path()}));
  const auto first = worker.line(10000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind(R"({"ok":true,"session":"5","now":1000,"gaps":0,"gnss":{"valid":true,)", 0), 0u) << *first;
  const auto second = worker.line(10000);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"ok":true,"session":"6","now":2000,"gaps":1,"gnss":)" + kNeverSet + R"(,"rtk":)" + kNeverSet +
                         R"(,"satellites":[]})");
  const auto requests = agent.requestTexts(3);
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2], "GNSS OBSERVATIONS 9 6\n");
  EXPECT_EQ(worker.process().stop(SIGTERM, 5000), 0);
}

TEST(GnssWorker, OneLineAbout100MsApart) {
  FakeControlSocket agent(script({{0, 1000, 5, false, {}}}));
  LineChild worker;
  ASSERT_TRUE(worker.start(kWorker, {agent.path()}));
  ASSERT_TRUE(worker.line(10000));
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(worker.line(10000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, 800);   // ten sleeps of 100 ms, less the delay of reading the first line
  EXPECT_LT(ms, 5000);  // plus ten quick queries, however loaded the machine
  EXPECT_EQ(worker.process().stop(SIGTERM, 5000), 0);
}

TEST(GnssWorker, UnreachableAgentGivesAFailureLineEveryTwoSecondsUntilSigterm) {
  LineChild worker;
  ASSERT_TRUE(worker.start(kWorker, {"/nonexistent/control.sock"}));
  const auto first = worker.line(10000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"ok":false,"error":"Cannot connect GNSS observer"})");
  const auto at = Clock::now();
  const auto second = worker.line(10000);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // 2 s after the first line, which was read a moment after it was written.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count(), 1500);
  // SIGTERM during the 2 s wait ends it at once, with status 0.
  const auto stopAt = Clock::now();
  EXPECT_EQ(worker.process().stop(SIGTERM, 5000), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count(),
            1000 * orvex::test::kSanitizerSlowdown);
  EXPECT_EQ(worker.rest(1000), "");
}

TEST(GnssWorker, SigintEndsItWithStatusZero) {
  FakeControlSocket agent(script({{0, 1000, 5, false, {}}}));
  LineChild worker;
  ASSERT_TRUE(worker.start(kWorker, {agent.path()}));
  ASSERT_TRUE(worker.line(10000));
  EXPECT_EQ(worker.process().stop(SIGINT, 5000), 0);
}

// Started by the web server, the worker ignores SIGPIPE like its parent;
// once nobody reads its lines any more it ends instead of polling on.
TEST(GnssWorker, EndsWhenItsOutputIsGone) {
  FakeControlSocket agent(script({{0, 1000, 5, false, {}}}));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  orvex::test::ChildProcess worker;
  ASSERT_TRUE(worker.start("/bin/sh", {"-c", "trap '' PIPE; exec \"$0\" \"$1\"", kWorker, agent.path()}, pair[1]));
  close(pair[1]);
  char first[64];
  ASSERT_GT(read(pair[0], first, sizeof first), 0);
  close(pair[0]);
  EXPECT_EQ(worker.wait(10000), 1);
}

TEST(GnssWorker, WrongArgumentCountIsAUsageError) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    LineChild worker;
    ASSERT_TRUE(worker.start(kWorker, args));
    EXPECT_EQ(worker.process().wait(10000), 2);
    EXPECT_EQ(worker.rest(1000), "");
  }
}

}  // namespace
