// The capture, recording, simplified-view and preview routes of the real
// server with stand-in workers beside its capture worker's path: what the
// routes check themselves, the simplified start behind a slow background
// query, and a R7I server's native routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/private_run.hpp"
#include "web/server/web_server_process.hpp"

namespace fs = std::filesystem;
using namespace orvex::test::web;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string error(const Reply &r) { return reply_error(r); }

// Each test gets its own server process and a directory of shell scripts that act as its workers.
// SetUp() only writes the scripts; a test may still adjust them before it calls start(), which
// launches the server and logs in. post() and get() need the session cookie, so they come after
// start().
class CaptureRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ASSERT_TRUE(set_device_serial("rig-0001abcd"));
    workers = server.dir() / "workers";
    fs::create_directories(workers);
    // The time query notes its start, then answers after <query.sleep> s.
    script("orvex-web-query",
           "echo started >> \"$0.log\"\n"
           "[ -f \"$0.sleep\" ] && sleep \"$(cat \"$0.sleep\")\"\n"
           "echo '{\"ok\":true}'\n");
    // The capture worker reports a synchronised capture and then echoes its
    // input (the server's command lines are no JSON and are ignored).
    script("orvex-web-capture",
           "echo '{\"state\":\"capturing\",\"startup_ready\":true}'\n"
           "exec cat\n");
  }

  // The temporary stream is closed at the end of its statement, so the script is complete on disk
  // before it is marked executable. Inside a script, $0 is its own path, which puts the .log and
  // .sleep files beside it in the workers directory.
  void script(const std::string &name, const std::string &body) {
    const fs::path path = workers / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
  }

  // Returns void because the ASSERT macros leave a function with a plain return. Such a failure
  // ends this helper only, not the test that called it.
  void start(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"--worker", (workers / "orvex-web-capture").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.start(args)) << server.process().stderr_text();
    cookie = server.login();
    ASSERT_FALSE(cookie.empty());
  }

  Reply post(const std::string &path, const std::string &body = "{}") { return server.post(path, body, cookie); }
  Reply get(const std::string &path) { return server.get(path, cookie); }

  WebServerProcess server;
  fs::path workers;
  std::string cookie;
};

TEST_F(CaptureRoutes, WhatTheRoutesCheckThemselves) {
  start();
  // The rows run in order against one server on which no capture ever starts. The highest sequence
  // accepted is 2^53 = 9007199254740992, and one more is refused. The 17-digit 00000000000000001
  // is refused although its value is 1. Camera numbers end at 3: 2.jpg is a known camera without
  // an image (204), 4.jpg is not found. A bad body is reported before the capture state, so
  // record/start with an unknown member gives 400, not the 409 that record/stop gives.
  const struct {
    const char *method;
    const char *path;
    const char *body;
    int status;
    const char *error;  // nullptr: not an error reply
  } cases[] = {
      {"GET", "/api/preview/imu", "", 200, nullptr},
      {"GET", "/api/preview/imu?after=9007199254740992", "", 200, nullptr},
      {"GET", "/api/preview/imu?after=9007199254740993", "", 400, "Invalid sequence"},
      {"GET", "/api/preview/imu?after=00000000000000001", "", 400, "Invalid sequence"},
      {"GET", "/api/preview/imu?after=-1", "", 400, "Invalid sequence"},
      {"GET", "/api/preview/imu?after=", "", 400, "Invalid sequence"},
      {"GET", "/api/preview", "", 200, nullptr},
      {"GET", "/api/preview/lidar", "", 200, nullptr},
      {"GET", "/api/preview/camera/4.jpg", "", 404, "Not found"},
      {"GET", "/api/preview/camera/0.png", "", 404, "Not found"},
      {"GET", "/api/preview/camera/10.jpg", "", 404, "Not found"},
      {"GET", "/api/preview/camera/2.jpg", "", 204, nullptr},
      {"GET", "/api/preview/camera/1.bmp", "", 404, "RAW12 camera preview is unavailable"},
      {"POST", "/api/stop", R"({"x":1})", 400, "Missing or unknown fields"},
      {"POST", "/api/stop", "{}", 202, nullptr},
      {"POST", "/api/simple/stop", "{}", 202, nullptr},
      {"POST", "/api/record/stop", "{}", 409, "Start capture and wait for synchronization"},
      {"POST", "/api/record/start", R"({"now":true})", 400, "Missing or unknown fields"},
      {"POST", "/api/simple/record/start", "{}", 403, "Recording in simple view is available only on R7I"},
      {"POST", "/api/simple/record/stop", "{}", 403, "Recording in simple view is available only on R7I"},
      {"POST", "/api/start", R"({"record":true})", 400, "Capture and recording are separate; use record/start"},
      {"POST", "/api/start", R"({"fps":5})", 400, "Unknown capture option"},
      {"POST", "/api/start", "[]", 400, "Expected JSON object"},
  };
  for (const auto &c : cases) {
    // Wrapped in std::string so that the text is compared, not two pointers. GET rows ignore their
    // body column.
    const Reply r = std::string(c.method) == "GET" ? get(c.path) : post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    // The guard also keeps a null pointer out of the string comparison below.
    if (c.error != nullptr) {
      EXPECT_EQ(error(r), c.error) << c.path;
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
  }
  // Every start in the table was refused, so each of the four camera slots is still null.
  const json summary = json::parse(get("/api/preview").body);
  EXPECT_EQ(summary.size(), 9u);
  EXPECT_EQ(summary.at("cameras"), json::parse("[null,null,null,null]"));
}

// A start from the simplified view while a background query runs: it waits
// for the query, which must be able to finish meanwhile, and then starts.
TEST_F(CaptureRoutes, SimplifiedStartWaitsForABackgroundQuery) {
  // Has to exist before the query script runs, as the script reads it on its way to the sleep.
  std::ofstream(workers / "orvex-web-query.sleep") << "2";
  start();
  // launch::async forces a thread of its own. A deferred call would not run until time.get(), and
  // the loop below would wait for a log line that cannot come.
  auto time = std::async(std::launch::async, [&] { return get("/api/time"); });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The script logs before it sleeps, so a non-empty log means the query is in flight with about 2
  // s left. The deadline keeps a query that never starts from hanging the test; the assertion
  // after the loop reports it.
  while (file_text(workers / "orvex-web-query.log").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(file_text(workers / "orvex-web-query.log").empty());
  const auto begun = Clock::now();
  const Reply r = post("/api/simple/start", "{}");
  const auto waited = Clock::now() - begun;
  EXPECT_EQ(r.status, 202) << r.body;
  // The default of false makes a missing member fail as well.
  EXPECT_EQ(json::parse(r.body).value("worker_running", false), true);
  EXPECT_LT(waited, std::chrono::seconds(10)) << "not held up until the 15 s wait ran out";
  const Reply answered = time.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(json::parse(answered.body).at("ok"), true) << "the query finished normally";
  EXPECT_EQ(post("/api/simple/stop").status, 202);
}

TEST_F(CaptureRoutes, NativeRoutesOfAR7iServer) {
  start({"--product", "R7I"});
  const json status = json::parse(get("/api/status").body);
  EXPECT_EQ(status.at("product"), "R7I");
  EXPECT_EQ(status.at("state"), "idle");
  EXPECT_EQ(status.at("simple_recording_allowed"), true);
  EXPECT_EQ(status.at("profileR7i").at("capture"), "idle");

  Reply r = post("/api/simple/start", R"({"period_ms":500,"lidar":0})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "Missing or unknown fields") << "the simplified view chooses the LiDAR";
  // Without the LiDAR member the full start is refused, while the simplified start above is
  // refused for having it.
  r = post("/api/start", R"({"period_ms":500})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "Missing or unknown fields");
  r = post("/api/start", R"({"period_ms":400,"lidar":0})");
  EXPECT_EQ(error(r), "period_ms: out of range");
  // 1000 ms lies within the accepted range, unlike 400, but it means 1 FPS; 2 FPS is a period of
  // 500 ms.
  r = post("/api/start", R"({"period_ms":1000,"lidar":0})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "R7I requires continuous 2 FPS") << "the native controller's own rule";

  // This product serves its camera previews as BMP, so the JPEG path is refused outright, while
  // the BMP path exists and only lacks an image because nothing is capturing.
  EXPECT_EQ(error(get("/api/preview/camera/0.jpg")), "JPEG camera unavailable");
  r = get("/api/preview/camera/0.bmp");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error(r), "No fresh image");
  // Refused by the native controller (its card rate rule or the idle
  // capture, depending on this machine's storage).
  EXPECT_EQ(post("/api/record/start").status, 409);
  EXPECT_EQ(post("/api/simple/record/stop").status, 202) << "nothing to stop is no error";
  const json preview = json::parse(get("/api/preview").body);
  EXPECT_EQ(preview.at("active"), false);
  EXPECT_EQ(preview.at("auxiliary_preview"), true);
  EXPECT_EQ(preview.at("cameras").size(), 4u);
  EXPECT_EQ(post("/api/simple/stop").status, 202);
}

}  // namespace
