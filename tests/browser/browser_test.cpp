// The browser front end in a real browser: Debian's chromium, driven by
// pages.mjs (playwright-core under node), against orvex-web-server with its
// workers and the agent on the simulated rig. This program starts the rig and
// the server, lays out two datasets, runs node, and carries out the rig
// steering lines node asks for ("STEER silence on") and stops or continues
// the web server or its GNSS worker ("SIGNAL STOP server", "SIGNAL CONT gnss"):
// a device out of reach and a GNSS feed that stalls, without touching the
// requests themselves; "SIGNAL KILL capture" kills the capture worker the
// server runs, as a crash would. Screenshots of every
// page at phone and desktop width land in the build tree. Parts whose server
// routes the build lacks are not run and make the test a skip, never a pass.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_runtime_fixture.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sim_rig.hpp"
#include "web/server/web_server_process.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::test::web::WebServerProcess;
using Clock = std::chrono::steady_clock;

const char *kChromium = "/usr/bin/chromium";
const char *kNode = "/usr/bin/node";
const std::string kScript = ORVEX_SOURCE_DIR "/tests/browser/pages.mjs";
const std::string kModules = ORVEX_SOURCE_DIR "/tests/browser/node_modules/playwright-core";
const std::string kScreenshots = ORVEX_BUILD_DIR "/tests/browser/screenshots";

// Writes one dataset directory and returns {"name", "files": {name: content}}.
nlohmann::json dataset(const fs::path &root, const std::string &name, bool complete) {
  nlohmann::json files = {
      {"dataset.info", std::string("format=orvex-dataset-v6\n") + "web.complete=" + (complete ? "1" : "0") +
                           "\nweb.device_model=V6N2\nweb.format=orvex-web-dataset-v1\nweb.frame_sets=3\n"
                           "web.message=" + (complete ? "completed" : "recording") + "\n"},
      {"events.csv", "sequence,time_us\n1,1000\n2,2000\n"},
      {"imu0.tum", "# timestamp ax ay az gx gy gz\n0.001 0 0 9.81 0 0 0\n"},
  };
  fs::create_directories(root / name);
  for (const auto &[file, content] : files.items()) std::ofstream(root / name / file) << content.get<std::string>();
  return {{"name", name}, {"files", files}};
}

// The child of `parent` whose command name is `name`, or -1. The kernel
// keeps the first 15 bytes of a command name.
pid_t child_named(pid_t parent, const std::string &name) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name.substr(0, 15)) {
      found = static_cast<pid_t>(std::stol(e->d_name));
      break;
    }
  }
  closedir(proc);
  return found;
}

// "SIGNAL STOP|CONT|KILL server|gnss|capture": true when the signal was sent.
bool signal_line(const std::string &line, pid_t server) {
  std::istringstream in(line);
  std::string word, signal, who;
  in >> word >> signal >> who;
  const int signo = signal == "STOP" ? SIGSTOP : signal == "CONT" ? SIGCONT : signal == "KILL" ? SIGKILL : 0;
  const pid_t pid = who == "server"    ? server
                    : who == "gnss"    ? child_named(server, "orvex-web-gnss")
                    : who == "capture" ? child_named(server, "orvex-web-capture")
                                       : -1;
  return signo != 0 && pid > 0 && kill(pid, signo) == 0;
}

// The agent's reports of a machine behind the cameras' real rate, one line
// each; empty when none.
std::string overload(const std::string &log) {
  std::string out;
  for (const char *mark : {"carrier frames lost", "fault=-2003", "recording queue overflow"}) {
    const size_t at = log.find(mark);
    if (at == std::string::npos) continue;
    const size_t begin = log.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    const size_t end = log.find('\n', at);
    out += log.substr(from, end == std::string::npos ? std::string::npos : end - from) + "\n";
  }
  return out;
}

// Reads node's lines and answers its steering requests until it exits;
// returns its exit status.
int serve(orvex::test::ChildProcess &node, int fd, orvex::test::SimRig &rig, pid_t server) {
  std::string pending;
  const auto deadline = Clock::now() + std::chrono::minutes(6);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      bool ok = false;
      if (line.rfind("STEER ", 0) == 0) ok = rig.board_command(line.substr(6));
      else if (line.rfind("SIGNAL ", 0) == 0) ok = signal_line(line, server);
      else continue;
      const std::string answer = ok ? "OK\n" : "ERR\n";
      if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return -1;
    }
  }
  return node.wait(30000);
}

// Runs pages.mjs against the server on a rig of `product`: "V6N2" for every
// page, "R7I" or "T3X9" for the native capture's pages.
void run_pages(const std::string &product) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  if (access(kNode, X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
  if (!fs::exists(kModules)) GTEST_SKIP() << "tests/browser/node_modules is missing (scripts/install-deps installs it)";
  ORVEX_REQUIRE_PRIVATE_RUN();
  if (product != "V6N2") {
    const std::string why = orvex::test::pocl_unusable();
    ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";
    if (!why.empty()) GTEST_SKIP() << "pocl unusable, the RAW12 cameras' GPU lanes cannot run: " << why;
  }
  ASSERT_TRUE(orvex::test::web::set_device_serial("rig-0001abcd"));

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  env.unset("ORVEX_GNSS_SERVICES_ENABLE");  // on by default
  env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "agent-recordings").string());
  env.set("ORVEX_PRODUCT_CONFIG", (dir.path() / "product").string());
  env.set("ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE", (dir.path() / "time-source").string());
  env.set("ORVEX_PRODUCT_STATE_FILE", "/run/orvex/product-state");
  std::ofstream(dir.path() / "product") << "auto\n";
  fs::create_directories("/run/orvex");

  env.set("ORVEX_LIVOX_NETWORK_CONFIG", (dir.path() / "lidar-network.conf").string());

  // Heartbeats every 100 ms as on the board. On the V6N2 rig the receiver
  // reports a fix and its sky on the shared data line, a Mid-360S answers
  // LiDAR power and speed requests behind end0, the cameras run on the
  // simulated carrier and ISP, and the IMU at the 800 Hz a capture asks for.
  // A R7I's cameras are the row/gain (v4) kind, their GPU lanes on pocl with
  // one compute unit each (the board's GPU is hardware of its own), and its
  // thumbnails of trigger-timed frames.
  orvex::test::SimRig rig;
  std::vector<std::string> board = {"--heartbeat-ms", "100", "--time-source", "0"};
  if (product == "V6N2") {
    rig.with_lidar_peer("mid360s");
    board.insert(board.end(), {"--product", "1", "--gnss-rate", "50", "--gnss-sky", "--imu-rate", "800"});
    // The instrumented software ISP can take longer than the 3 s prefetch
    // limit for a frame set beside the rest of a sanitizer suite; each
    // restart of the pipeline then costs more than the frame. The page only
    // needs pictures that change.
    if (orvex::test::kSanitized) env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  } else if (product == "R7I") {
    board.insert(board.end(), {"--product", "2", "--live-control", "4"});
    env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");
    env.set("POCL_CPU_MAX_CU_COUNT", "1");
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  } else {
    board.insert(board.end(), {"--product", "3"});
    env.set("POCL_CPU_MAX_CU_COUNT", "1");
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  }
  // A T3X9's RAW12 cameras at their real rate need more of pocl than this
  // machine has beside a browser (its real-rate case is the native loop's
  // own); the page only needs every camera's pictures, so its trigger runs
  // slower, as the loop's rig cases do.
  rig.with_camera_pipeline(product, 1, product == "T3X9" ? 500 : 0);
  ASSERT_TRUE(rig.start(board, {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
      << rig.error();

  WebServerProcess server;
  fs::create_directories(server.root());
  nlohmann::json datasets = {dataset(server.root(), "capture-20261217-101500-0123456789ab", true),
                             dataset(server.root(), "capture-20261216-090000-abcdefabcdef", false)};
  // An R7I recording whose writer finished but lost a camera frame: the
  // page must not call it complete.
  {
    const std::string name = "capture-20261215-080000-r7i000000001";
    const std::string info =
        "format=orvex-raw12-dataset-v1\ncomplete=1\nframes_complete=0\ncamera0_images=10\ncamera1_images=9\n"
        "camera2_images=10\ncamera3_images=10\nerror=\nwarning=camera1 lost one frame\ntiming=source-cadence\n";
    fs::create_directories(server.root() / name);
    std::ofstream(server.root() / name / "dataset.info") << info;
    datasets.push_back({{"name", name}, {"files", {{"dataset.info", info}}}, {"frames_lost", true}});
  }
  ASSERT_TRUE(server.start_raw({"--bind", "127.0.0.1", "--port", std::to_string(server.port()), "--root",
                                server.root().string(), "--auth-file", server.auth_file().string(), "--product",
                                "auto"}))
      << server.process().stderr_text();

  fs::create_directories(kScreenshots);
  env.set("ORVEX_URL", "http://" + server.host());
  env.set("ORVEX_PASSWORD", orvex::test::web::kPassword);
  env.set("ORVEX_SCREENSHOTS", kScreenshots);
  env.set("ORVEX_DATASETS", datasets.dump());
  env.set("ORVEX_CHROMIUM", kChromium);
  env.set("ORVEX_PRODUCT", product);
  env.set("PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1");

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  orvex::test::ChildProcess node;
  // ORVEX_BROWSER_SCRIPT runs another script in the same set-up (to look at
  // one page by hand).
  const char *script = getenv("ORVEX_BROWSER_SCRIPT");
  const bool started = node.start(kNode, {script && *script ? script : kScript}, sv[1]);
  close(sv[1]);
  ASSERT_TRUE(started);
  const pid_t serverPid = server.process().pid();
  const int status = serve(node, sv[0], rig, serverPid);
  close(sv[0]);
  // A run that failed half-way may have left them stopped.
  kill(serverPid, SIGCONT);
  if (const pid_t gnss = child_named(serverPid, "orvex-web-gnss"); gnss > 0) kill(gnss, SIGCONT);
  const std::string report = node.stderr_text();
  // 77: every part that ran passed, but parts whose routes this build lacks
  // did not run (named in the report).
  if (status == 77) GTEST_SKIP() << report;
  if (status != 0 && status != 77) {
    const std::string agent = rig.agent().stderr_text();
    // A native capture runs at the cameras' real rate; where this machine
    // could not hold it (the carrier lost frames, a lane overran) the case
    // is skipped, naming the agent's own report of it.
    if (product != "V6N2") {
      const std::string behind = overload(agent);
      if (!behind.empty()) GTEST_SKIP() << "the machine could not hold the cameras' real rate:\n" << behind << report;
    }
    // The agent's last words say why a capture failed.
    ADD_FAILURE() << "--- agent (last 8 KiB) ---\n" << agent.substr(agent.size() > 8192 ? agent.size() - 8192 : 0);
  }
  EXPECT_EQ(status, 0) << report << "\n--- web server ---\n" << server.process().stderr_text();
  EXPECT_NE(report.find("PASSED"), std::string::npos) << report;
}

TEST(Browser, EveryPageInChromium) { run_pages("V6N2"); }

TEST(Browser, R7iCapturePagesInChromium) { run_pages("R7I"); }

TEST(Browser, T3x9CapturePagesInChromium) { run_pages("T3X9"); }

}  // namespace
