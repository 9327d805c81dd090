// The device facade's product readiness: hand-written product-state lines
// against this test process's own start time, the real agent's file on the
// simulated rig through the real server, the maintenance gate without an
// agent, and close() stopping a capture worker.
#include "server/controller.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "server/http_error.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/fake_control_socket.hpp"
#include "support/maintenance_peer.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/web_maintenance_status_agent.hpp"
#include "web/server/web_server_process.hpp"

namespace fs = std::filesystem;
using orvex_web::web::Controller;
using orvex_web::web::productProcessTicks;
using namespace orvex::test::web;

namespace {

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

class ProductReadiness : public ::testing::Test {
 protected:
  Controller make(const std::string &stateFile, bool preset = false) {
    return Controller(dir.path() / "orvex-web-capture", dir.path() / "recordings",
                      (dir.path() / "stream.sock").string(), 512ULL << 20, preset, stateFile);
  }
  void write(const std::string &text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::remove(state);
    std::ofstream(state) << text;
    fs::permissions(state, mode);
  }
  std::string v2(int kind, uint64_t ms, uint64_t ticks = 0) {
    return "ORVEX_PRODUCT_V2 " + std::to_string(getpid()) + " " +
           std::to_string(ticks ? ticks : self_ticks) + " " + std::to_string(kind) + " " +
           std::to_string(ms) + "\n";
  }
  bool ready(const std::string &text) {
    write(text);
    Controller c = make(state.string());
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    return c.productReady();
  }

  orvex::test::TempDir dir;
  fs::path state = dir.path() / "product-state";
  uint64_t self_ticks = productProcessTicks(getpid());
};

TEST_F(ProductReadiness, ProcessTicks) {
  EXPECT_GT(self_ticks, 0u);
  EXPECT_EQ(productProcessTicks(1), 0u);
  EXPECT_EQ(productProcessTicks(0), 0u);
  EXPECT_EQ(productProcessTicks(999999999), 0u);
  // A zombie has no start time.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (productProcessTicks(child) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(productProcessTicks(child), 0u);
  waitpid(child, nullptr, 0);
}

TEST_F(ProductReadiness, WithoutAFileTheOptionsDecide) {
  Controller c = make("");
  std::lock_guard<std::recursive_mutex> guard(c.mutex);
  EXPECT_TRUE(c.productReady());
  EXPECT_EQ(c.productKind(), 1);
  const nlohmann::json status = c.status();
  EXPECT_EQ(status.at("product"), "V6N2");
  EXPECT_EQ(status.at("state"), "idle");
  EXPECT_TRUE(status.at("status_age_s").is_null());
  EXPECT_EQ(status.at("worker_running"), false);
  EXPECT_EQ(status.at("recording_max_camera_fps"), 10);
  EXPECT_EQ(status.at("agent_socket_present"), false);
  EXPECT_EQ(status.at("sensor_maintenance"), nlohmann::json({{"available", false}, {"active", false}}));
  EXPECT_NO_THROW(c.maintenanceIdle()) << "an unreachable agent does not block";
  // The R7I preset runs the native capture controller: its status is the
  // facade's in the capture worker's shape, idle until a capture starts,
  // with the controller's own document beside it.
  Controller r7i = make("", true);
  std::lock_guard<std::recursive_mutex> r7iGuard(r7i.mutex);
  const nlohmann::json native = r7i.status();
  EXPECT_EQ(native.at("product"), "R7I");
  EXPECT_EQ(native.at("state"), "idle");
  EXPECT_EQ(native.at("recording_state"), "idle");
  EXPECT_TRUE(native.at("dataset").is_null());
  EXPECT_EQ(native.at("profileR7i").at("capture"), "idle");
  EXPECT_EQ(native.at("profileR7i").at("preview_delivery"), "agent-thumbnail");
  EXPECT_EQ(native.at("profileR7i").at("cameras").size(), 4u);
  EXPECT_EQ(native.at("worker_running"), false);
  EXPECT_EQ(native.at("recording_max_camera_fps"), 1.5);
  EXPECT_TRUE(native.at("status_age_s").is_null());
}

TEST_F(ProductReadiness, LinesAcceptedAndRefused) {
  EXPECT_TRUE(ready(v2(1, now_ms())));
  // A line 2 s old is fresh even on a slow machine; 3001 ms is stale.
  EXPECT_TRUE(ready(v2(1, now_ms() - 2000)));
  const uint64_t now = now_ms();
  EXPECT_FALSE(ready(v2(1, now - 3001))) << "stale";
  EXPECT_FALSE(ready(v2(1, now + 60000))) << "in the future";
  EXPECT_FALSE(ready(v2(1, 0)));
  EXPECT_FALSE(ready(v2(0, now)));
  EXPECT_FALSE(ready(v2(4, now)));
  EXPECT_FALSE(ready(v2(1, now, self_ticks + 1))) << "another start time";
  std::string trailing = v2(1, now);
  trailing.back() = 'x';
  EXPECT_FALSE(ready(trailing));
  EXPECT_TRUE(ready("ORVEX_PRODUCT_V1 " + std::to_string(getpid()) + " " + std::to_string(self_ticks) + " 1\n"));
  EXPECT_FALSE(ready("ORVEX_PRODUCT_V1 " + std::to_string(getpid()) + " 0 1\n"));
  EXPECT_FALSE(ready("ORVEX_PRODUCT_V3 1 2 3 4\n"));
  // 126 bytes are read, 127 are too many.
  std::string padded = v2(1, now_ms());
  padded.pop_back();
  EXPECT_TRUE(ready(padded + std::string(126 - padded.size(), ' ')));
  EXPECT_FALSE(ready(padded + std::string(127 - padded.size(), ' ')));

  // Not private, not a regular file, a link.
  write(v2(1, now_ms()), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
  {
    Controller c = make(state.string());
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    EXPECT_FALSE(c.productReady());
  }
  write(v2(1, now_ms()));
  fs::rename(state, dir.path() / "real");
  fs::create_symlink(dir.path() / "real", state);
  {
    Controller c = make(state.string());
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    EXPECT_FALSE(c.productReady());
  }
}

TEST_F(ProductReadiness, FirstAcceptedAgentIsKeptForLife) {
  write(v2(1, now_ms()));
  Controller c = make(state.string());
  std::lock_guard<std::recursive_mutex> guard(c.mutex);
  EXPECT_TRUE(c.productReady());
  EXPECT_EQ(c.productKind(), 1);
  write(v2(3, now_ms()));
  EXPECT_FALSE(c.productReady()) << "the same agent now naming another kind";
  const nlohmann::json status = c.status();
  EXPECT_EQ(status.at("product"), "unknown");
  EXPECT_EQ(status.at("product_ready"), false);
  EXPECT_EQ(status.at("product_error"), "Camera product not confirmed; capture disabled");
  EXPECT_EQ(status.at("simple_view_allowed"), false);
  try {
    c.requireProduct();
    ADD_FAILURE();
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "Capture is not ready or Agent changed; inspect Device Info and camera diagnostics");
  }
}

// A stand-in agent process: a child that waits until it is killed.
struct StandInAgent {
  pid_t pid = -1;
  uint64_t ticks = 0;
  StandInAgent() {
    pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    ticks = productProcessTicks(pid);
  }
  void kill() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    reaped = true;
  }
  bool reaped = false;
  ~StandInAgent() { kill(); }
  std::string line(int kind) const {
    return "ORVEX_PRODUCT_V2 " + std::to_string(pid) + " " + std::to_string(ticks) + " " + std::to_string(kind) +
           " " + std::to_string(now_ms()) + "\n";
  }
};

// The agent the facade was bound to is restarted: a new agent of the same
// product takes its place, another product does not, and while the bound
// agent still lives no other line is taken.
TEST_F(ProductReadiness, RestartedAgentOfTheSameProductIsFollowed) {
  struct Case {
    const char *what;
    int boundKind, newKind;
    bool boundDies;
    bool ready;
  } const cases[] = {
      {"bound agent gone, new agent of the same product", 1, 1, true, true},
      {"bound agent gone, new agent of another product", 1, 3, true, false},
      {"bound agent still alive, another agent's line", 1, 1, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    StandInAgent old;
    ASSERT_GT(old.ticks, 0u);
    write(old.line(k.boundKind));
    Controller c = make(state.string());
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    ASSERT_TRUE(c.productReady());
    if (k.boundDies) old.kill();
    // The new agent: this test process.
    write(v2(k.newKind, now_ms()));
    EXPECT_EQ(c.productReady(), k.ready);
    EXPECT_EQ(c.productKind(), k.boundKind);
    EXPECT_EQ(c.status().at("product_ready"), k.ready);
    if (k.ready) {
      EXPECT_NO_THROW(c.requireProduct());
      EXPECT_EQ(c.agentPid, getpid());
      // The old agent's line is now the stale one.
      write(old.line(k.boundKind));
      EXPECT_FALSE(c.productReady());
    } else {
      EXPECT_THROW(c.requireProduct(), orvex_web::web::HttpError);
      // The bound agent's own line, while it lives, is still accepted.
      if (!k.boundDies) {
        write(old.line(k.boundKind));
        EXPECT_TRUE(c.productReady());
      }
    }
  }
}

// The native capture hears of a replaced agent exactly when the facade
// follows a new agent of its product: not while the bound agent lives, and
// once per replacement.
TEST_F(ProductReadiness, NativeCaptureHearsOfAReplacedAgentOnlyWhenItsAgentIsGone) {
  struct Counting final : orvex_web::web::NativeCapture {
    int *replaced;
    explicit Counting(int *n) : replaced(n) {}
    void start(uint32_t, uint32_t) override {}
    void stop() override {}
    bool busy() const override { return false; }
    nlohmann::json status() const override { return nlohmann::json::object(); }
    void record(bool, bool) override {}
    std::vector<uint8_t> preview(unsigned, const std::string &) const override { return {}; }
    nlohmann::json exposureCommand(const nlohmann::json *) override { return nullptr; }
    void agentReplaced() override { ++*replaced; }
  };
  for (const bool boundDies : {false, true}) {
    SCOPED_TRACE(boundDies ? "bound agent gone" : "bound agent alive");
    StandInAgent old;
    write(old.line(2));
    Controller c = make(state.string());
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    ASSERT_TRUE(c.productReady());
    ASSERT_NE(c.native, nullptr);
    int replaced = 0;
    c.native = std::make_unique<Counting>(&replaced);
    EXPECT_TRUE(c.productReady());
    EXPECT_EQ(replaced, 0) << "the same agent again";
    if (boundDies) old.kill();
    write(v2(2, now_ms()));
    EXPECT_EQ(c.productReady(), boundDies);
    EXPECT_EQ(c.productReady(), boundDies);
    EXPECT_EQ(replaced, boundDies ? 1 : 0);
  }
}

TEST_F(ProductReadiness, RecordingRootMustNotBeALink) {
  fs::create_directories(dir.path() / "real-root");
  fs::create_symlink(dir.path() / "real-root", dir.path() / "recordings");
  try {
    make("");
    ADD_FAILURE();
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(e.what(), "Recording root must not be a link");
  }
}

TEST_F(ProductReadiness, CloseStopsTheCaptureWorkerAndIsIdempotent) {
  Controller c = make("");
  const fs::path marker = dir.path() / "got-term";
  // A worker that takes a moment to honour SIGTERM.
  c.captureWorker = std::make_shared<orvex_web::web::Process>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "trap 'touch " + marker.string() + "; exit 0' TERM; echo ready; while :; do sleep 0.05; done"},
      std::vector<std::string>{}, true);
  char ready[6] = {};
  ASSERT_EQ(read(c.captureWorker->stdoutFd, ready, 6), 6) << "the trap is in place";
  c.close();
  EXPECT_TRUE(c.captureWorker->poll().has_value());
  EXPECT_TRUE(fs::exists(marker)) << "stopped with SIGTERM, not killed";
  c.close();
}

TEST_F(ProductReadiness, AwaitBackgroundAdmission) {
  Controller c = make("");
  std::unique_lock<std::recursive_mutex> lock(c.mutex);
  EXPECT_NO_THROW(c.awaitBackground(lock)) << "nothing in flight";
  c.busy = true;
  c.background = true;
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.busy = c.background = false;
    c.changed.notify_all();
  });
  EXPECT_NO_THROW(c.awaitBackground(lock));
  EXPECT_FALSE(c.waiting);
  lock.unlock();
  finisher.join();
  lock.lock();
  c.waiting = true;
  EXPECT_THROW(c.awaitBackground(lock), orvex_web::web::HttpError);
  c.waiting = false;
}

TEST(MaintenanceGate, ActiveJobClosesTheGateOthersDoNot) {
  std::atomic<uint16_t> state{2};
  orvex::test::FakeControlSocket agent(orvex::test::maintenance_status_handler([&] {
    orvex::test::MaintenanceStatusRecord r;
    r.state = state.load();
    r.task = (1ULL << 53) + 1;
    r.staged = 4096;
    r.total = 8192;
    r.transferred = 1024;
    r.message = "Programming";
    return r;
  }));
  orvex::test::TempDir dir;
  const fs::path socketDir = fs::path(agent.path()).parent_path();
  Controller c(dir.path() / "orvex-web-capture", dir.path() / "recordings",
               (socketDir / "stream.sock").string(), 512ULL << 20, false, "");
  EXPECT_EQ(c.controlSocket(), agent.path());
  const nlohmann::json m = c.maintenance();
  EXPECT_EQ(m, nlohmann::json({{"available", true}, {"active", true}, {"state", 2},
                               {"task_id", "9007199254740993"}, {"error_code", 0},
                               {"received", 4096}, {"total_size", 8192}, {"device_received", 1024},
                               {"message", "Programming"}}));
  EXPECT_EQ(c.status().at("sensor_maintenance"), m);
  try {
    c.maintenanceIdle();
    ADD_FAILURE();
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "Sensor Board firmware maintenance in progress");
  }
  state = 3;
  EXPECT_EQ(c.maintenance().at("active"), false);
  EXPECT_NO_THROW(c.maintenanceIdle());
}

// A stalled agent (its control socket takes the query and never answers)
// holds up one status request at a time for the query's 300 ms, not every
// request: the others answer at once from the last answer, which shows its
// age. The maintenance gate still asks the agent itself.
TEST(MaintenanceGate, StatusDoesNotWaitBehindAStalledAgent) {
  std::atomic<int> queries{0};
  orvex::test::FakeControlSocket agent([&](orvex::test::FakeControlPeer &peer) {
    queries++;
    peer.waitForClose();
  });
  orvex::test::TempDir dir;
  const fs::path socketDir = fs::path(agent.path()).parent_path();
  Controller c(dir.path() / "orvex-web-capture", dir.path() / "recordings",
               (socketDir / "stream.sock").string(), 512ULL << 20, false, "");
  const nlohmann::json unavailable = {{"available", false}, {"active", false}};
  EXPECT_EQ(c.status().at("sensor_maintenance"), unavailable);  // the first query times out
  std::atomic<int> slow{0}, calls{0};
  std::vector<std::thread> clients;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        const auto t0 = std::chrono::steady_clock::now();
        const nlohmann::json s = c.status();
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(150 * orvex::test::kSanitizerSlowdown)) {
          slow++;
        }
        calls++;
        EXPECT_EQ(s.at("sensor_maintenance"), unavailable);
        EXPECT_GE(s.at("sensor_maintenance_age_s").get<double>(), 0.0);
        EXPECT_LT(s.at("sensor_maintenance_age_s").get<double>(), 2.0);
      }
    });
  }
  for (auto &t : clients) t.join();
  // 1.5 s of status requests from eight clients: a new query at most about
  // every second (each the 300 ms of one request), the rest answered at once.
  EXPECT_GT(calls.load(), 50);
  EXPECT_LE(slow.load(), 3) << calls.load() << " calls";
  EXPECT_LE(queries.load(), 4);
  const int before = queries.load();
  EXPECT_NO_THROW(c.maintenanceIdle());
  EXPECT_EQ(queries.load(), before + 1) << "the gate asks the agent itself";
}

// The real agent on the simulated rig publishes its product state; the real
// server confirms the product from it, and a stale hand-written line is not.
class AgentProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ASSERT_TRUE(set_device_serial("rig-0001abcd"));
    env.set("ORVEX_GNSS_SERVICES_ENABLE", "false");
    env.set("ORVEX_PRODUCT_CONFIG", (dir.path() / "product").string());
    std::ofstream(dir.path() / "product") << "auto\n";
    fs::create_directories("/run/orvex");
    env.set("ORVEX_PRODUCT_STATE_FILE", "/run/orvex/product-state");
  }
  nlohmann::json status(WebServerProcess &server, const std::string &cookie) {
    const Reply r = server.get("/api/status", cookie);
    EXPECT_EQ(r.status, 200) << r.raw;
    return nlohmann::json::parse(r.body);
  }
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
};

TEST_F(AgentProduct, ReadinessFromTheAgentsProductStateFile) {
  orvex::test::SimRig rig;
  ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "1"},
                        {"--config-path", (dir.path() / "device-config.conf").string()}))
      << rig.error();
  WebServerProcess server;
  ASSERT_TRUE(server.start_raw({"--bind", "127.0.0.1", "--port", std::to_string(server.port()),
                                "--root", server.root().string(), "--auth-file",
                                server.auth_file().string(), "--product", "auto"}))
      << server.process().stderr_text();
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  nlohmann::json s;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    s = status(server, cookie);
    if (s.value("product_ready", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(s.at("product"), "V6N2") << s.dump();
  EXPECT_EQ(s.at("product_ready"), true);
  EXPECT_EQ(s.at("simple_view_allowed"), true);
  EXPECT_EQ(s.at("agent_socket_present"), true);
  EXPECT_EQ(s.at("authentication"), true);
  EXPECT_EQ(s.at("reserve_bytes"), 512ULL << 20);
  EXPECT_TRUE(s.at("sensor_maintenance").is_object());

  // The agent stops publishing; its last line goes stale, and then its
  // process is gone.
  ASSERT_EQ(rig.stop_agent(), 0);
  EXPECT_EQ(status(server, cookie).at("product_ready"), false);

  // A new agent of the same product: the running server follows it.
  ASSERT_TRUE(rig.restart_agent(30000)) << rig.error();
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    s = status(server, cookie);
    if (s.value("product_ready", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < again);
  EXPECT_EQ(s.at("product_ready"), true) << s.dump();
  EXPECT_EQ(s.at("product"), "V6N2");
  EXPECT_NE(server.process().stderr_text().find("Agent restarted"), std::string::npos)
      << server.process().stderr_text();
}

TEST_F(AgentProduct, StaleHandWrittenLineIsNotReady) {
  const uint64_t ticks = productProcessTicks(getpid());
  std::ofstream("/run/orvex/product-state", std::ios::trunc)
      << "ORVEX_PRODUCT_V2 " << getpid() << " " << ticks << " 1 " << (now_ms() - 3500) << "\n";
  chmod("/run/orvex/product-state", 0644);
  WebServerProcess server;
  ASSERT_TRUE(server.start()) << server.process().stderr_text();
  const std::string cookie = server.login();
  nlohmann::json s = status(server, cookie);
  EXPECT_EQ(s.at("product"), "unknown");
  EXPECT_EQ(s.at("product_ready"), false);
  // The same line made fresh names a live process (this test) and is accepted.
  std::ofstream("/run/orvex/product-state", std::ios::trunc)
      << "ORVEX_PRODUCT_V2 " << getpid() << " " << ticks << " 1 " << now_ms() << "\n";
  s = status(server, cookie);
  EXPECT_EQ(s.at("product"), "V6N2");
  EXPECT_EQ(s.at("product_ready"), true);
}

}  // namespace
