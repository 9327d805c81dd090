// One-shot worker calls and CONFIG routing of the device facade,
// in-process: invoke's deadlines with real child processes, and the CONFIG
// exchange with a stand-in capture worker whose replies the test delivers
// the way the capture worker's status reader does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "server/settings.hpp"
#include "support/temp_dir.hpp"
#include "web/server/stand_in_worker.hpp"

namespace {

using orvex_web::web::Controller;
using orvex_web::web::HttpError;
using orvex_web::web::invoke;
using nlohmann::json;
using orvex::test::facade::eventually;
using orvex::test::facade::httpError;
using orvex::test::facade::slurp;

TEST(WorkerCalls, DeadlinesOfAOneShotWorker) {
  // With SIGPIPE ignored, a write to a child that no longer reads its input fails with an error
  // instead of ending the whole test process.
  signal(SIGPIPE, SIG_IGN);
  orvex::test::TempDir dir;
  const std::string pidFile = (dir.path() / "pid").string();
  // A complete reply and its output closed, but the worker keeps running:
  // killed at the deadline.
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(httpError([&] {
              // exec keeps the shell's process id, so the pid file names the sleep itself. Sending
              // sleep's output to /dev/null closes the last write end of the reply pipe, so the
              // reader sees end of file while the process lives on.
              invoke({"/bin/sh", "-c", "echo $$ > " + pidFile + "; echo '{\"ok\":true}'; exec sleep 30 >/dev/null"}, 1.0, "");
            }, &status),
            "SDK request timed out; result is unknown.");
  EXPECT_EQ(status, 409);
  // Five seconds is far below the 30 s sleep, so passing shows that the child was stopped and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string pid = slurp(pidFile);
  ASSERT_FALSE(pid.empty());
  // The substr cuts the line feed that echo wrote. A killed child that nobody has waited for keeps
  // its /proc entry as a zombie, so a missing entry shows it was reaped as well.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.size() - 1) + "/stat"));
  // No reply at all before the deadline.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(httpError([&] { invoke({"/bin/sh", "-c", "exec sleep 30"}, 0.5, ""); }, &status),
            "SDK request timed out; result is unknown. Refresh before retrying.");
  EXPECT_EQ(status, 409);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Standard input is written whole and closed.
  EXPECT_EQ(invoke({"/bin/sh", "-c", "printf '{\"in\":\"%s\"}' \"$(cat)\""}, 5.0, "abc"), json({{"in", "abc"}}));
}

class ConfigRouting : public orvex::test::facade::StandInWorkerTest {
 protected:
  // The stand-in capturing worker appends every line it reads to `lines`.
  void SetUp() override {
    StandInWorkerTest::SetUp();
    controller = make(0);
    // Must be set before adoptLineLogger, which builds this path into the shell command.
    lines = dir.path() / "config-lines";
    adoptLineLogger();
  }
  void TearDown() override {
    {
      // The inner block gives the mutex back before the base class tears down, so the lock is not
      // held during that clean-up.
      std::lock_guard<std::recursive_mutex> guard(controller->mutex);
      controller->captureWorker.reset();
    }
    StandInWorkerTest::TearDown();
  }

  // Also called a second time within a test to replace the worker. The shell appends, so the lines
  // read by the earlier worker stay in the file and a later comparison sees the whole history.
  void adoptLineLogger() {
    adopt({"/bin/sh", "-c", "while read line; do echo \"$line\" >> " + lines.string() + "; done"},
          {{"state", "capturing"}, {"startup_ready", true}});
  }

  // Answers the pending CONFIG request once the worker has read `line`.
  void answerWhenSeen(const std::string &line, const json &reply) {
    // Searching with the line feed keeps a longer line from matching: "target 40" is not found in
    // "target 400". A failed ASSERT leaves only this helper; the caller then goes on to get(),
    // which ends when the operation itself times out.
    ASSERT_TRUE(eventually([&] { return slurp(lines).find(line + "\n") != std::string::npos; }, 5000)) << slurp(lines);
    // The operation waits on another thread, so its pending request is touched only under the
    // controller's mutex.
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    controller->finishConfig(reply);
  }

  std::filesystem::path lines;
};

TEST_F(ConfigRouting, RequestsGoToTheCapturingWorkerAsConfigLines) {
  // operation blocks until its reply arrives, so it needs a thread of its own. With a deferred
  // launch it would start only in get(), and answerWhenSeen would wait for a line that nobody had
  // sent.
  auto first = std::async(std::launch::async, [&] { return controller->operation({"target", "40"}, true, false); });
  answerWhenSeen("CONFIG 1 target 40", {{"settings", {{"target_brightness", 40}}}, {"applied", true}});
  EXPECT_EQ(first.get().at("settings").at("target_brightness"), 40);
  auto second = std::async(std::launch::async, [&] { return controller->operation({"camera-get"}, true, false); });
  // An error reply becomes an HTTP 409 whose text is the worker's message plus the advice to
  // refresh, even though this reply says that no write was attempted.
  answerWhenSeen("CONFIG 2 camera-get", {{"error", "Capture not ready or camera command pending"}, {"write_attempted", false}});
  int status = 0;
  EXPECT_EQ(httpError([&] { second.get(); }, &status),
            "Capture not ready or camera command pending Refresh settings to confirm the applied state.");
  EXPECT_EQ(status, 409);

  // Not routable, or the worker not synchronised: refused, nothing written.
  const char *kRefused = "Stop capture or wait for synchronization before this operation";
  EXPECT_EQ(httpError([&] { controller->operation({"camera-save", "30", "90"}, false, false); }), kRefused);
  // Routing needs both the capturing state and startup_ready. This document lacks the first and
  // the next one lacks the second, and both are refused with the same text.
  setDocument({{"state", "synchronizing"}, {"startup_ready", true}});
  EXPECT_EQ(httpError([&] { controller->operation({"camera-get"}, true, false); }), kRefused);
  setDocument({{"state", "capturing"}});
  EXPECT_EQ(httpError([&] { controller->operation({"camera-get"}, true, false); }), kRefused);
  // The time setting and correction-service writes are refused outright.
  EXPECT_EQ(httpError([&] { controller->setTime({{"utc_ms", 1700000000000ull}, {"confirm", true}}); }),
            "Stop capture and wait for downloads/configuration before setting time");
  EXPECT_EQ(httpError([&] { controller->cors({{"action", "stop"}}); }),
            "Stop capture and wait for downloads/configuration before CORS control");
  // The exact file content proves that none of the five refused calls reached the worker.
  EXPECT_EQ(slurp(lines), "CONFIG 1 target 40\nCONFIG 2 camera-get\n");

  // A new capture worker: the ids go on rising.
  adoptLineLogger();
  // The id count belongs to the controller and not to the worker. Refused calls use no id, so the
  // request after 1 and 2 is number 3 although the worker is new.
  auto third = std::async(std::launch::async, [&] { return controller->operation({"limits", "50", "995000", "1024", "2048"}, true, false); });
  answerWhenSeen("CONFIG 3 limits 50 995000 1024 2048", {{"settings", json::object()}, {"applied", false}});
  // A reply with applied false is an ordinary result for the caller, unlike one that carries an
  // error member.
  EXPECT_EQ(third.get().at("applied"), false);
}

TEST_F(ConfigRouting, ATimedOutRequestKeepsTheFacadeBusyUntilItsLateReply) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  EXPECT_EQ(httpError([&] { controller->operation({"unified", "1"}, true, false); }, &status),
            "Request timed out; result unknown. Wait for completion or stop capture, then refresh.");
  EXPECT_EQ(status, 409);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19900));
  // The worker may still carry out the timed-out command, so another one is refused at once, with
  // a text that differs from the one for an unsynchronised worker.
  EXPECT_EQ(httpError([&] { controller->operation({"camera-get"}, true, false); }),
            "Wait for downloads and configuration to finish");
  // The time read falls back to its "unavailable" object meanwhile.
  EXPECT_EQ(controller->time().at("error"), "Agent time status unavailable");
  {
    std::lock_guard<std::recursive_mutex> guard(controller->mutex);
    // Nobody waits for this reply any more; its effect is to end the busy state. The flag is read
    // under the same lock.
    controller->finishConfig({{"settings", json::object()}, {"applied", true}});
    EXPECT_FALSE(controller->busy);
  }
  auto next = std::async(std::launch::async, [&] { return controller->operation({"camera-get"}, true, false); });
  // The timed-out request used id 1 and the refused one none, so this is number 2.
  answerWhenSeen("CONFIG 2 camera-get", {{"settings", json::object()}, {"applied", true}});
  EXPECT_EQ(next.get().at("applied"), true);
}

}  // namespace

namespace {

// The device-information worker as a script printing `report`.
void deviceInfoWorker(const std::filesystem::path &dir, const std::string &report) {
  // The Controller is given only the path of orvex-web-capture, so the script takes this name in
  // the same directory to be found.
  const auto path = dir / "orvex-web-device-info";
  // The quoted 'EOF' keeps the shell from expanding anything in the report. The temporary stream
  // closes at the end of the statement; a script still open for writing could not be executed.
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\ncat <<'EOF'\n" << report << "\nEOF\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(DeviceInformation, OlderReportsGetTheVerifiedProductModel) {
  orvex::test::TempDir dir;
  const int64_t pid = getpid();
  const std::filesystem::path state = dir.path() / "product-state";
  // The state names the test's own process, so its pid and ticks belong to a process that is
  // running while the facade checks them.
  std::ofstream(state) << "ORVEX_PRODUCT_V1 " << pid << " " << orvex_web::web::productProcessTicks(pid) << " 1\n";
  std::filesystem::permissions(state, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string identity;
    // True when the facade is expected to add the model: the report's version is 4 or absent and
    // its agent_pid is the one in the state file. Version 5 or another pid leaves the report as it
    // is.
    bool patched;
  } cases[] = {
      {R"({"info_version":4,"agent_pid":)" + std::to_string(pid) + "}", true},
      {R"({"agent_pid":)" + std::to_string(pid) + "}", true},
      {R"({"info_version":5,"agent_pid":)" + std::to_string(pid) + "}", false},
      {R"({"info_version":4,"agent_pid":)" + std::to_string(pid + 1) + "}", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.identity);
    Controller controller(dir.path() / "orvex-web-capture", dir.path() / "recordings",
                          (dir.path() / "stream.sock").string(), 0, false, state.string());
    deviceInfoWorker(dir.path(), R"({"ok":true,"identity":)" + c.identity + "}");
    const json info = controller.deviceInfo();
    // value() gives "" for an absent member, so the unpatched cases check that nothing was added.
    EXPECT_EQ(info.at("identity").value("device_model", ""), c.patched ? "V6N2" : "");
    EXPECT_EQ(info.at("identity").value("device_model_source", ""), c.patched ? "verified-agent-product-state" : "");
    // The script does not print read_only; the facade adds it in each case.
    EXPECT_EQ(info.at("read_only"), true);
  }
}

}  // namespace
