// GNSS in the browser with the whole agent on the simulated rig, its GNSS
// services on and its simulated receiver reporting a fix and its sky: the
// GNSS monitor worker orvex-web-gnss on the agent's control socket, and GET
// /api/gnss of orvex-web-server running that worker. The agent runs in
// orvex-sim-sandbox without the right to set clocks (see
// support/sim_rig.hpp). The receiver sends its sentences in 21-byte pieces
// at 50 pieces a second (about two epochs a second).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_runtime_fixture.hpp"
#include "support/line_child.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "web/server/web_server_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex::test::kControlSocket;
using orvex::test::LineChild;
using Clock = std::chrono::steady_clock;

const std::string kWorker = ORVEX_BUILD_DIR "/web/orvex-web-gnss";

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The worker's next line as JSON (null when none comes within 10 s).
json nextLine(LineChild &worker) {
  const auto line = worker.line(10000);
  return line ? json::parse(*line) : json();
}

// Reads lines until one satisfies `want` (at most `timeout_ms`).
std::optional<json> lineWhere(LineChild &worker, const std::function<bool(const json &)> &want, int timeout_ms) {
  const auto start = Clock::now();
  while (msSince(start) < timeout_ms) {
    const json j = nextLine(worker);
    if (j.is_null()) return std::nullopt;
    if (want(j)) return j;
  }
  return std::nullopt;
}

bool liveFix(const json &j) {
  return j.value("ok", false) && j.at("gnss").at("valid").get<bool>() && !j.at("satellites").empty();
}

class WebGnss : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    env.unset("ORVEX_GNSS_SERVICES_ENABLE");  // on by default
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "recordings").string());
    env.set("ORVEX_PRODUCT_STATE_FILE", (dir.path() / "product-state").string());
    env.set("ORVEX_PRODUCT_CONFIG", (dir.path() / "product").string());
    env.set("ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE", (dir.path() / "time-source").string());
    std::ofstream(dir.path() / "product") << "auto\n";
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "1", "--time-source", "0", "--gnss-rate", "50",
                           "--gnss-sky"},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

TEST_F(WebGnss, WorkerPrintsSatellitesAndAFixEvery100Ms) {
  LineChild worker;
  ASSERT_TRUE(worker.start(kWorker, {kControlSocket}));
  const auto live = lineWhere(worker, liveFix, 20000);
  ASSERT_TRUE(live) << rig.agent().stderr_text();
  const json &gnss = live->at("gnss");
  EXPECT_EQ(gnss.at("source"), "GGA");
  EXPECT_EQ(gnss.at("solution"), "FIX");
  EXPECT_EQ(gnss.at("quality"), 4);
  EXPECT_EQ(gnss.at("satellites"), 12);
  EXPECT_EQ(gnss.at("latitude"), 52.5);
  EXPECT_NEAR(gnss.at("longitude").get<double>(), 13 + 20.0 / 60, 1e-9);
  EXPECT_EQ(gnss.at("height"), 75.0);
  EXPECT_LE(gnss.at("age_ms").get<int64_t>(), 2000);
  EXPECT_NE(live->at("session"), "0");
  EXPECT_EQ(live->at("rtk").at("sequence"), 0);
  // The sky of one epoch is complete a moment after its fix.
  const auto sky = lineWhere(worker, [](const json &j) { return liveFix(j) && j.at("satellites").size() == 10; }, 10000);
  ASSERT_TRUE(sky);
  std::vector<std::string> ids, used;
  for (const json &s : sky->at("satellites")) {
    ids.push_back(s.at("id"));
    if (s.at("used").get<bool>()) used.push_back(s.at("id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"GLONASS:1", "GLONASS:2", "GPS:12", "GPS:24", "GPS:25", "GPS:29",
                                           "GPS:31", "GPS:4", "GPS:5", "GPS:9"}));
  EXPECT_EQ(used, (std::vector<std::string>{"GPS:12", "GPS:24", "GPS:25", "GPS:29", "GPS:31", "GPS:4", "GPS:5",
                                            "GPS:9"}));
  // One line about every 100 ms: ten lines are ten sleeps plus ten queries.
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(worker.line(10000));
  EXPECT_GE(msSince(start), 800);  // less the delay of reading the first line
  EXPECT_LT(msSince(start), 4000);
  EXPECT_EQ(worker.process().stop(SIGTERM, 5000), 0);
}

TEST_F(WebGnss, ReceiverFallingSilentAgesTheFixOut) {
  LineChild worker;
  ASSERT_TRUE(worker.start(kWorker, {kControlSocket}));
  ASSERT_TRUE(lineWhere(worker, liveFix, 20000));
  ASSERT_TRUE(rig.board_command("gnss-rate 0"));
  // The last fix keeps its time and sequence while its age grows past 2 s;
  // the sky goes 3 s after the last cycle began (the satellite sentences of
  // an epoch follow its fix by less than half a second).
  const auto stale = lineWhere(
      worker, [](const json &j) { return j.value("ok", false) && j.at("gnss").at("age_ms").get<int64_t>() > 4000; },
      15000);
  ASSERT_TRUE(stale);
  const json &gnss = stale->at("gnss");
  EXPECT_FALSE(gnss.at("valid").get<bool>());
  EXPECT_TRUE(gnss.at("latitude").is_null());
  EXPECT_EQ(gnss.at("solution"), "FIX");
  EXPECT_GT(gnss.at("sequence").get<uint64_t>(), 0u);
  EXPECT_EQ(stale->at("now").get<uint64_t>() - gnss.at("ms").get<uint64_t>(), gnss.at("age_ms").get<uint64_t>());
  EXPECT_TRUE(stale->at("satellites").empty()) << *stale;
  // The receiver speaks again: the fix is live again.
  ASSERT_TRUE(rig.board_command("gnss-rate 50"));
  EXPECT_TRUE(lineWhere(worker, liveFix, 20000));
  EXPECT_EQ(worker.process().stop(SIGTERM, 5000), 0);
}

// The pid of the web server's child running `program`, or 0.
pid_t childRunning(pid_t parent, const std::string &program) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent *e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    if (ppid == parent && state != 'Z' && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) {
      found = pid;
    }
  }
  closedir(proc);
  return found;
}

TEST_F(WebGnss, ApiGnssGoesFromWaitingToLiveAndStaleWhenTheWorkerStalls) {
  ASSERT_TRUE(orvex::test::web::set_device_serial("rig-0001abcd"));
  orvex::test::web::WebServerProcess server;
  // The GNSS worker is the one beside the server (its default worker
  // directory), on the control socket beside the stream socket.
  ASSERT_TRUE(server.start({"--socket", orvex::test::kStreamSocket}))
      << server.process().stderr_text();
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(server.get("/api/gnss").status, 401);
  auto first = server.get("/api/gnss", cookie);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"error":"Waiting for GNSS SDK monitor","ok":false})");
  EXPECT_EQ(first.header("content-type"), "application/json; charset=utf-8");
  json live;
  const auto start = Clock::now();
  while (msSince(start) < 20000) {
    live = json::parse(server.get("/api/gnss", cookie).body);
    if (liveFix(live)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(liveFix(live)) << live;
  EXPECT_EQ(live.at("gnss").at("solution"), "FIX");

  // A worker that stops printing is stale after 2 s; once it goes on the
  // lines are live again.
  const pid_t worker = childRunning(server.process().pid(), kWorker);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  const auto stopped = Clock::now();
  json stale;
  while (msSince(stopped) < 10000) {
    stale = json::parse(server.get("/api/gnss", cookie).body);
    if (stale == json{{"ok", false}, {"error", "GNSS monitor stale"}}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stale, (json{{"ok", false}, {"error", "GNSS monitor stale"}}));
  EXPECT_GE(msSince(stopped), 1000);  // its last line came shortly before the stop
  ASSERT_EQ(kill(worker, SIGCONT), 0);
  const auto resumed = Clock::now();
  while (msSince(resumed) < 10000 && !liveFix(live = json::parse(server.get("/api/gnss", cookie).body))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(liveFix(live)) << live;
  EXPECT_EQ(childRunning(server.process().pid(), kWorker), worker) << "the same worker, not a new one";

  // The server's stop ends the worker with it.
  EXPECT_EQ(server.process().stop(SIGTERM, 10000), 0);
  EXPECT_EQ(kill(worker, 0), -1);
}

// Without the agent: a GNSS worker that exits at once is started again at
// most every 2 s while the browser polls 10 times a second.
TEST(WebGnssRestart, AWorkerThatExitsAtOnceIsRestartedAtMostEveryTwoSeconds) {
  ORVEX_REQUIRE_PRIVATE_RUN();
  ASSERT_TRUE(orvex::test::web::set_device_serial("rig-0001abcd"));
  orvex::test::TempDir workers("orvex-gnss-workers");
  const fs::path script = workers.path() / "orvex-web-gnss";
  std::ofstream(script) << "#!/bin/sh\ndate +%s.%N >> '" << workers.str() << "/starts'\n";
  chmod(script.c_str(), 0700);
  orvex::test::web::WebServerProcess server;
  ASSERT_TRUE(server.start({"--worker", (workers.path() / "orvex-web-capture").string()}))
      << server.process().stderr_text();
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  const auto start = Clock::now();
  while (msSince(start) < 6000) {
    const auto reply = server.get("/api/gnss", cookie);
    EXPECT_EQ(reply.status, 200);
    const json j = json::parse(reply.body);
    EXPECT_TRUE(j == json({{"ok", false}, {"error", "Waiting for GNSS SDK monitor"}}) ||
                j == json({{"ok", false}, {"error", "GNSS monitor disconnected"}}))
        << j;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ifstream in(workers.path() / "starts");
  std::vector<double> at;
  for (double t; in >> t;) at.push_back(t);
  ASSERT_GE(at.size(), 2u);
  EXPECT_LE(at.size(), 3u);
  // Each start 2 s after the one before (a script may start late by a
  // moment on a loaded machine).
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1.5) << i;
}

}  // namespace
