// The web server's GNSS monitor with stand-in workers (small shell scripts
// in place of orvex-web-gnss): the placeholder before the first line, the
// latest line, staleness, rejected output, over-long lines, restarts,
// start failures and close.
#include "server/capture/gnss_monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using orvex_web::web::GnssMonitor;
using Clock = std::chrono::steady_clock;

const json kWaiting = {{"ok", false}, {"error", "Waiting for GNSS SDK monitor"}};
const json kDisconnected = {{"ok", false}, {"error", "GNSS monitor disconnected"}};
const json kStale = {{"ok", false}, {"error", "GNSS monitor stale"}};
const json kUnavailable = {{"ok", false}, {"error", "GNSS SDK monitor unavailable"}};

class GnssMonitorTest : public ::testing::Test {
 protected:
  // A stand-in worker: the script's body runs with $1 the socket argument
  // and $DIR the test directory; it records its pid and arguments first.
  std::string worker(const std::string &body) {
    const std::string path = (dir.path() / "orvex-web-gnss").string();
    std::ofstream(path) << "#!/bin/sh\nDIR='" << dir.str() << "'\necho $$ > \"$DIR/pid\"\n"
                        << "echo \"$# $1 ${ORVEX_WEB_PREVIEW_FD:-none}\" > \"$DIR/args\"\n"
                        << body << "\n";
    chmod(path.c_str(), 0700);
    return path;
  }

  std::string file(const char *name) {
    std::ifstream in(dir.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t workerPid() { return static_cast<pid_t>(std::atoi(file("pid").c_str())); }

  // Polls the snapshot every 20 ms until `want` holds (20 s at most).
  bool until(GnssMonitor &monitor, const std::function<bool(const json &)> &want, json *last = nullptr) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    json seen;
    while (Clock::now() < deadline) {
      seen = monitor.snapshot();
      if (want(seen)) {
        if (last) *last = seen;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (last) *last = seen;
    return false;
  }

  static std::function<bool(const json &)> is(const json &expected) {
    return [expected](const json &j) { return j == expected; };
  }

  orvex::test::TempDir dir{"orvex-gnss-monitor"};
};

TEST_F(GnssMonitorTest, FirstSnapshotWaitsThenShowsTheLatestLine) {
  GnssMonitor monitor(worker("echo '{\"ok\":true,\"n\":1}'\necho '{\"ok\":true,\"n\":2}'\nexec sleep 30"),
                      "/run/test/control.sock");
  EXPECT_EQ(monitor.snapshot(), kWaiting);
  json last;
  EXPECT_TRUE(until(monitor, is({{"ok", true}, {"n", 2}}), &last)) << last;
  // Exactly the socket argument and no preview descriptor.
  EXPECT_EQ(file("args"), "1 /run/test/control.sock none\n");
  // A healthy worker is never restarted, however often it is asked.
  for (int i = 0; i < 5; ++i) monitor.snapshot();
  EXPECT_EQ(file("args"), "1 /run/test/control.sock none\n");
  const pid_t pid = workerPid();
  monitor.close();
  EXPECT_EQ(kill(pid, 0), -1) << "stopped and reaped";
  EXPECT_EQ(errno, ESRCH);
  // After close no worker starts again; the reader's last word stays.
  std::filesystem::remove(dir.path() / "pid");
  EXPECT_EQ(monitor.snapshot(), kDisconnected);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(monitor.snapshot(), kDisconnected);
  monitor.close();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pid"));
}

TEST_F(GnssMonitorTest, GoodLineGoesStaleAfterTwoSecondsOfSilence) {
  GnssMonitor monitor(worker("echo '{\"ok\":true,\"n\":1}'\nsleep 4 >/dev/null\n"
                             "echo '{\"ok\":true,\"n\":2}'\necho '{\"ok\":false,\"error\":\"agent gone\"}'\n"
                             "exec sleep 30"),
                      "s");
  json last;
  ASSERT_TRUE(until(monitor, is({{"ok", true}, {"n", 1}}), &last)) << last;
  // Seen at most a moment after it arrived: stale about 2 s later.
  const auto seen = Clock::now();
  ASSERT_TRUE(until(monitor, is(kStale), &last)) << last;
  EXPECT_GE(Clock::now() - seen, std::chrono::milliseconds(1000));
  // The next line restores it; the worker's own error line is shown as it
  // is, and never goes stale.
  ASSERT_TRUE(until(monitor, is({{"ok", false}, {"error", "agent gone"}}), &last)) << last;
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(monitor.snapshot(), last);
}

TEST_F(GnssMonitorTest, RejectedOutputStopsTheWorker) {
  struct Case {
    const char *name;
    std::string body;
  } cases[] = {
      {"not JSON", "echo 'not json'\nexec sleep 30"},
      {"an array", "echo '[1,2]'\nexec sleep 30"},
      {"a line longer than 131072 bytes",
       "printf '{\"ok\":true,\"p\":\"'\nhead -c 131055 /dev/zero | tr '\\000' a\nprintf '\"}\\n'\nexec sleep 30"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GnssMonitor monitor(worker(c.body), "s");
    monitor.snapshot();
    json last;
    EXPECT_TRUE(until(monitor, is(kDisconnected), &last)) << last;
    const pid_t pid = workerPid();
    EXPECT_EQ(kill(pid, 0), -1) << "stopped and reaped";
  }
}

TEST_F(GnssMonitorTest, ALineOf131072BytesIsAccepted) {
  // 16 + 131054 + 2 bytes, then its newline.
  GnssMonitor monitor(worker("printf '{\"ok\":true,\"p\":\"'\nhead -c 131054 /dev/zero | tr '\\000' a\n"
                             "printf '\"}\\n'\necho '{\"ok\":true,\"n\":2}'\nexec sleep 30"),
                      "s");
  json last;
  EXPECT_TRUE(until(monitor, is({{"ok", true}, {"n", 2}}), &last)) << last;
}

TEST_F(GnssMonitorTest, AWorkerIgnoringSigtermIsKilledAfterThreeSeconds) {
  GnssMonitor monitor(worker("trap '' TERM\necho '[]'\nwhile :; do sleep 0.1; done"), "s");
  monitor.snapshot();
  const auto start = Clock::now();
  json last;
  EXPECT_TRUE(until(monitor, is(kDisconnected), &last)) << last;
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(GnssMonitorTest, StartFailuresAreRetriedTwoSecondsLater) {
  GnssMonitor monitor((dir.path() / "missing").string(), "s");
  const auto first = Clock::now();
  EXPECT_EQ(monitor.snapshot(), kUnavailable);
  // Once the program exists, it starts on the first snapshot 2 s after the
  // failed attempt, not before.
  worker("echo '{\"ok\":true}'\nexec sleep 30");
  std::filesystem::rename(dir.path() / "orvex-web-gnss", dir.path() / "missing");
  json last;
  ASSERT_TRUE(until(monitor, is({{"ok", true}}), &last)) << last;
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(1950));
}

TEST_F(GnssMonitorTest, WorkerThatExitsAtOnceIsRestartedAtMostEveryTwoSeconds) {
  GnssMonitor monitor(worker("date +%s.%N >> \"$DIR/starts\""), "s");
  const auto end = Clock::now() + std::chrono::milliseconds(5000);
  while (Clock::now() < end) {
    const json j = monitor.snapshot();
    EXPECT_TRUE(j == kWaiting || j == kDisconnected) << j;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  monitor.close();
  std::istringstream starts(file("starts"));
  std::vector<double> at;
  for (double t; starts >> t;) at.push_back(t);
  ASSERT_GE(at.size(), 2u);
  EXPECT_LE(at.size(), 3u);
  // Each start 2 s after the one before (a script may start late by a
  // moment on a loaded machine).
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1.5) << i;
}

TEST_F(GnssMonitorTest, AnOkThatIsNotABooleanFailsTheSnapshot) {
  GnssMonitor monitor(worker("echo '{\"ok\":1}'\nexec sleep 30"), "s");
  monitor.snapshot();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool threw = false;
  while (!threw && Clock::now() < deadline) {
    try {
      monitor.snapshot();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const json::type_error &) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
}

}  // namespace
