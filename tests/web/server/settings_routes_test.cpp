// The settings, time, device-information and correction-service routes of
// the real server, with stand-in worker programs (shell scripts beside the
// capture worker's path) that record how they were started and answer what
// the test tells them: every request check over HTTP, the rules on worker
// replies, the admission of one worker call at a time and the time cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_control_socket.hpp"
#include "support/maintenance_peer.hpp"
#include "support/private_run.hpp"
#include "support/web_maintenance_status_agent.hpp"
#include "web/server/web_server_process.hpp"

namespace fs = std::filesystem;
using namespace orvex::test::web;
using nlohmann::json;

namespace {

// Drives the real server over HTTP while shell scripts stand in for its control, query and
// device-information workers. A request goes through the server's checks, then to a script that
// logs its arguments and input and prints a prepared reply, and the tests compare the HTTP answer
// with those files. The files in the workers directory are the shared state: tests write the
// reply, status and sleep files before a request and read the logs after it. This helper counts
// newlines, which equals the number of worker runs in a log.
size_t lines(const fs::path &p) {
  const std::string text = file_text(p);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Microseconds on the monotonic clock, which all processes of the machine share. A value taken
// here can therefore be compared with one that the server process took.
uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ASSERT_TRUE(set_device_serial("rig-0001abcd"));
    workers = server.dir() / "workers";
    fs::create_directories(workers);
    // Each stand-in logs its arguments (one line per run) and its standard
    // input, then prints <name>.reply and exits with <name>.status, after
    // <name>.sleep seconds when that file exists.
    for (const char *name : {"orvex-web-control", "orvex-web-query", "orvex-web-device-info"}) {
      const fs::path script = workers / name;
      // The arguments are logged before the input is read and before any sleep, so a new log line
      // means that a run has begun, not that it has finished. The log grows with each run, while
      // the input file is overwritten and shows the last run only. The temporary stream closes at
      // the end of the statement, so the script is complete before it is made executable.
      std::ofstream(script) << "#!/bin/sh\n"
                               "d=" << workers.string() << "\nn=" << name << "\n"
                               "printf '%s\\n' \"$*\" >> \"$d/$n.log\"\n"
                               "cat > \"$d/$n.stdin\"\n"
                               "[ -f \"$d/$n.sleep\" ] && sleep \"$(cat \"$d/$n.sleep\")\"\n"
                               "cat \"$d/$n.reply\"\n"
                               "exit \"$(cat \"$d/$n.status\" 2>/dev/null || echo 0)\"\n";
      chmod(script.c_str(), 0755);
      // The reply carries the worker's own name, so an answer also shows which program produced
      // it.
      answer(name, R"({"settings":{"from":")" + std::string(name) + R"("},"applied":true})");
    }
    answer("orvex-web-query", R"({"ok":true,"source":"gps"})");
    answer("orvex-web-device-info", R"({"ok":true,"identity":{"info_version":4,"agent_pid":123}})");
    ASSERT_TRUE(server.start({"--worker", (workers / "orvex-web-capture").string()})) << server.process().stderr_text();
    cookie = server.login();
    ASSERT_FALSE(cookie.empty());
  }

  // Replaces both files, so a failure status set by an earlier call does not stay when only a new
  // reply is given.
  void answer(const std::string &name, const std::string &reply, int status = 0) {
    std::ofstream(workers / (name + ".reply"), std::ios::trunc) << reply;
    std::ofstream(workers / (name + ".status"), std::ios::trunc) << status;
  }
  std::string log(const std::string &name) { return file_text(workers / (name + ".log")); }
  // Rises when a run begins. Tests use it to wait for a worker to be under way and to prove that a
  // refused request started none.
  size_t runs(const std::string &name) { return lines(workers / (name + ".log")); }
  std::string lastArgs(const std::string &name) {
    std::string text = log(name);
    if (!text.empty()) text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }

  Reply post(const std::string &path, const std::string &body) { return server.post(path, body, cookie); }
  Reply get(const std::string &path) { return server.get(path, cookie); }
  static std::string error(const Reply &r) { return reply_error(r); }

  WebServerProcess server;
  fs::path workers;
  std::string cookie;
};

// Every refusal of a settings request, and the control worker's arguments
// of the accepted ones ("" = refused, nothing started).
TEST_F(SettingsRoutes, SettingsRequestsAreCheckedBeforeAWorkerStarts) {
  // The gain cases show both a range and a step of 32: 1056 = 33 * 32 is accepted and 1040 = 32.5
  // * 32 is refused; 126976 = 3968 * 32 is the largest accepted value, and the next step, 127008,
  // is out of range. The two limits cases with a minimum exposure above the maximum differ only in
  // the gain: with 2050, which is no multiple of 32, the range error is reported first, so each
  // field is checked before the pair is compared.
  struct Case {
    const char *section;
    const char *body;
    int status;
    const char *result;  // error text, or the control worker's arguments
  } cases[] = {
      {"camera", R"({"action":"target","target_brightness":0})", 400, "target_brightness: out of range"},
      {"camera", R"({"action":"target","target_brightness":255})", 200, "target 255"},
      {"camera", R"({"action":"target","target_brightness":10,"extra":1})", 400, "Missing or unknown fields"},
      {"camera", R"({"action":"camera","index":4,"automatic":true,"exposure_us":500,"gain_x1024":1024})", 400, "index: out of range"},
      {"camera", R"({"action":"camera","index":1,"automatic":false,"exposure_us":500,"gain_x1024":1056})", 200, "camera 1 0 500 1056"},
      {"camera", R"({"action":"camera","index":1,"automatic":true,"exposure_us":500,"gain_x1024":1040})", 400, "gain_x1024: out of range"},
      {"camera", R"({"action":"camera","index":1,"automatic":true,"exposure_us":500,"gain_x1024":126976})", 200, "camera 1 1 500 126976"},
      {"camera", R"({"action":"camera","index":1,"automatic":true,"exposure_us":500,"gain_x1024":127008})", 400, "gain_x1024: out of range"},
      {"camera", R"({"action":"camera","index":1,"automatic":true,"exposure_us":5000.0,"gain_x1024":1024})", 400, "exposure_us: integer required"},
      {"camera", R"({"action":"camera","index":1,"automatic":true,"exposure_us":-5,"gain_x1024":1024})", 400, "Negative integer"},
      {"camera", R"({"action":"camera","index":1,"automatic":1,"exposure_us":500,"gain_x1024":1024})", 400, "automatic: boolean required"},
      {"camera", R"({"action":"limits","min_exposure_us":1000,"max_exposure_us":500,"min_gain_x1024":1024,"max_gain_x1024":2048})", 400, "Minimum exceeds maximum"},
      {"camera", R"({"action":"limits","min_exposure_us":1000,"max_exposure_us":500,"min_gain_x1024":1024,"max_gain_x1024":2050})", 400, "max_gain_x1024: out of range"},
      {"camera", R"({"action":"limits","min_exposure_us":50,"max_exposure_us":995000,"min_gain_x1024":1024,"max_gain_x1024":126976})", 200, "limits 50 995000 1024 126976"},
      {"camera", R"({"action":"save","camera_fps":31,"mjpeg_quality":90})", 400, "camera_fps: out of range"},
      {"camera", R"({"action":"save","camera_fps":30,"mjpeg_quality":99})", 200, "camera-save 30 99"},
      {"camera", R"({"action":"unified","enabled":true})", 200, "unified 1"},
      {"camera", R"({"action":"reboot"})", 400, "Unsupported settings action"},
      {"lidar", R"({"action":"standby","model":1,"confirm":false})", 400, "Confirm LiDAR hardware power change"},
      {"lidar", R"({"action":"standby","model":1,"confirm":true})", 200, "lidar-power-set 1 1"},
      {"lidar", R"({"action":"wake","model":3,"confirm":true})", 200, "lidar-power-set 3 0"},
      {"lidar", R"({"action":"power-query","model":4})", 400, "model: out of range"},
      {"lidar", R"({"action":"speed-query","model":1})", 400, "model: out of range"},
      {"lidar", R"({"action":"speed-query","model":2})", 200, "lidar-speed-get 2"},
      {"lidar", R"({"action":"speed-set","model":2,"mode":3,"confirm":true})", 400, "mode: out of range"},
      {"lidar", R"({"action":"speed-set","model":2,"mode":2,"confirm":false})", 400, "Confirm MID-360S motor speed change"},
      {"lidar", R"({"action":"speed-set","model":2,"mode":2,"confirm":true})", 200, "lidar-speed-set 2 2"},
      {"lidar", R"({"action":"probe"})", 200, "lidar-probe"},
      {"lidar", R"({"action":"save","enabled":true,"host_ip":"192.168.1.10","netmask":"255.255.255.0","lidar_ip":"192.168.1.201","confirm_network_change":true})", 200, "lidar-save 1 192.168.1.10 255.255.255.0 192.168.1.201"},
      {"lidar", R"({"action":"save","enabled":true,"host_ip":"192.168.1.10","netmask":"255.255.255.0","lidar_ip":"192.168.1.201","confirm_network_change":false})", 400, "Confirm Ethernet network change"},
      {"lidar", R"({"action":"save","enabled":true,"host_ip":"192.168.1.10","netmask":"255.255.255.0","lidar_ip":"192.168.1","confirm_network_change":true})", 400, "Invalid IPv4 address"},
      {"lidar", R"({"action":"save","enabled":false,"host_ip":"10.0.0.5","netmask":"255.255.255.252","lidar_ip":"10.0.0.6","confirm_network_change":true})", 200, "lidar-save 0 10.0.0.5 255.255.255.252 10.0.0.6"},
      {"timesync", R"({"action":"save","mode":2,"confirm_wiring":false})", 400, "Confirm TimeSync mode change"},
      {"timesync", R"({"action":"save","mode":3,"confirm_wiring":true})", 400, "mode: out of range"},
      {"timesync", R"({"action":"save","mode":2,"confirm_wiring":true})", 200, "timesync-set 2"},
      {"timesync", R"([1,2])", 400, "Expected JSON object"},
  };
  // The server passes this path as the first argument of every control run, ahead of the operation
  // word.
  const std::string socket = (server.dir() / "stream.sock").string();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.body);
    // Compared after the request, because the log keeps growing over the whole table.
    const size_t before = runs("orvex-web-control");
    const Reply r = post(std::string("/api/settings/") + c.section, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      // Compared as JSON values, so spacing and member order may differ; the worker's object
      // reaches the client without added members.
      EXPECT_EQ(json::parse(r.body), json::parse(R"({"settings":{"from":"orvex-web-control"},"applied":true})"));
      EXPECT_EQ(lastArgs("orvex-web-control"), socket + " " + c.result);
    } else {
      EXPECT_EQ(error(r), c.result);
      EXPECT_EQ(runs("orvex-web-control"), before);
    }
  }
  // The subnet rule: every case refused with its one text.
  const char *subnets[][3] = {
      {"192.168.1.10", "255.255.255.0", "192.168.2.201"}, {"192.168.1.10", "255.255.255.0", "192.168.1.255"},
      {"192.168.1.10", "255.255.255.0", "192.168.1.0"},   {"192.168.1.10", "255.255.255.0", "192.168.1.10"},
      {"192.168.1.10", "255.255.255.254", "192.168.1.11"}, {"192.168.1.10", "255.0.255.0", "192.168.1.201"},
      {"127.0.0.2", "255.255.255.0", "127.0.0.3"},        {"224.0.0.1", "255.255.255.0", "224.0.0.2"},
  };
  for (const auto &s : subnets) {
    const json body = {{"action", "save"}, {"enabled", true}, {"host_ip", s[0]}, {"netmask", s[1]},
                       {"lidar_ip", s[2]}, {"confirm_network_change", true}};
    const Reply r = post("/api/settings/lidar", body.dump());
    EXPECT_EQ(r.status, 400) << s[0] << " " << s[1] << " " << s[2];
    EXPECT_EQ(error(r), "Host and LiDAR must be usable distinct IPv4 addresses in one subnet");
  }
  // Reads, and sections that do not exist.
  for (const char *section : {"camera", "lidar", "timesync"}) {
    EXPECT_EQ(get(std::string("/api/settings/") + section).status, 200);
    // Each section name forms its own operation word, such as "camera-get".
    EXPECT_EQ(lastArgs("orvex-web-control"), socket + " " + section + "-get");
  }
  EXPECT_EQ(get("/api/settings/power").status, 404);
  // An unknown section gives status 404 for both methods, but the texts differ: "Not found" for a
  // read and "Unknown control endpoint" for a post.
  EXPECT_EQ(error(get("/api/settings/power")), "Not found");
  const Reply unknown = post("/api/settings/power", R"({"action":"save"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error(unknown), "Unknown control endpoint");
}

TEST_F(SettingsRoutes, WorkerRepliesAreJudgedAsTheyCame) {
  // The shortest valid settings reply. Spaces after a JSON value are legal, so it can be padded to
  // an exact length and remain parseable.
  const std::string padded = R"({"settings":{},"applied":true})";
  // The size limit counts the raw bytes, padding included: 65536 pass and 65537 do not. The exit
  // status matters as well: an error text with status 1 is passed on as a conflict, while status 2
  // makes the reply a failure although it says ok. An error member with status 0 still counts as
  // an error, and the hint to refresh is appended to its text, which is empty here and so leaves
  // only the hint with its leading space.
  struct Case {
    std::string reply;
    int exit;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {padded + std::string(65536 - padded.size(), ' '), 0, 200, ""},
      {padded + std::string(65537 - padded.size(), ' '), 0, 503, "SDK response too large"},
      {R"({"error":"x"})", 1, 409, "x"},
      {R"({"ok":true})", 2, 503, "SDK helper failed"},
      {R"({"error":"","settings":{},"applied":true})", 0, 409, " Refresh settings to confirm the applied state."},
      {R"({"settings":[],"applied":true})", 0, 503, "Incomplete SDK response"},
      {R"({"settings":{},"applied":1})", 0, 503, "Incomplete SDK response"},
      {R"([{"settings":{}}])", 0, 503, "Invalid SDK response"},
      {R"({"settings":{}} trailing)", 0, 400, "Invalid JSON or field type"},
      {R"({"error":7})", 1, 400, "Invalid JSON or field type"},
  };
  for (const Case &c : cases) {
    // Cut to 60 characters, so a failure in a padded case does not print 64 KiB.
    SCOPED_TRACE(c.reply.substr(0, 60));
    answer("orvex-web-control", c.reply, c.exit);
    const Reply r = get("/api/settings/camera");
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(error(r), c.error);
    }
  }
  // A missing worker program.
  fs::remove(workers / "orvex-web-control");
  // The program is looked for at each request, so removing it while the server runs shows at once,
  // as a 404 and not as a worker failure.
  const Reply missing = get("/api/settings/camera");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error(missing), "Resource unavailable");
}

TEST_F(SettingsRoutes, TimeReadsShareOneWorkerPerSecondAndNeverWaitForAWrite) {
  const Reply first = get("/api/time");
  ASSERT_EQ(first.status, 200) << first.body;
  const json t = json::parse(first.body);
  EXPECT_EQ(t.at("source"), "gps");
  EXPECT_EQ(t.at("time_basis"), "Sensor Board");
  EXPECT_EQ(t.at("read_only"), true);
  // Only the length is compared, 23 characters, because the clock value itself changes from run to
  // run.
  EXPECT_EQ(t.at("rk_utc").get<std::string>().size(), std::string("2026-01-01 00:00:00 UTC").size());
  EXPECT_EQ(lastArgs("orvex-web-query"), (server.dir() / "stream.sock").string() + " time");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/time").status, 200);
  // On a loaded machine the second read may take so long that the cached status expires and a new
  // run is right; the count is therefore checked only when the read returned within 900 ms.
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
    EXPECT_EQ(runs("orvex-web-query"), 1u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get("/api/time").status, 200);
  // The pause of 1100 ms is longer than the one second for which a status is shared, so exactly
  // one further run is due.
  EXPECT_EQ(runs("orvex-web-query"), 2u);

  // A settings write in flight: the time read answers the "unavailable"
  // object at once, a second write and a time setting are refused.
  std::ofstream(workers / "orvex-web-control.sleep") << "3";
  // Written by the writer thread and read by the test after the join.
  std::atomic<int> writeStatus{0};
  std::thread writer([&] { writeStatus = post("/api/settings/camera", R"({"action":"target","target_brightness":40})").status; });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400; ++i) {
      // The log line is written before the sleep, so a count of 1 means that the write has been
      // admitted and is still running.
      if (runs("orvex-web-control") == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the time cache is stale now
  // About 1.1 of the writer's 3 seconds have passed, so the write is still under way, and the
  // expired status cannot be refreshed beside it. The read answers with status 200 and an error
  // inside the object, so a client has to look at the ok member.
  const Reply during = get("/api/time");
  EXPECT_EQ(during.status, 200);
  const json d = json::parse(during.body);
  EXPECT_EQ(d.at("ok"), false);
  EXPECT_EQ(d.at("error"), "Agent time status unavailable");
  EXPECT_EQ(d.at("time_basis"), "Sensor Board");
  EXPECT_TRUE(d.contains("rk_utc"));
  const Reply second = post("/api/settings/camera", R"({"action":"target","target_brightness":41})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(error(second), "Wait for downloads and configuration to finish");
  // Time and confirmation are both acceptable, so the refusal can only come from the write in
  // progress. The correction-service request below is valid for the same reason.
  const Reply setTime = post("/api/time/set", json{{"utc_ms", 1700000000000ull}, {"confirm", true}}.dump());
  EXPECT_EQ(setTime.status, 409);
  EXPECT_EQ(error(setTime), "Stop capture and wait for downloads/configuration before setting time");
  const Reply cors = post("/api/cors", R"({"action":"stop"})");
  EXPECT_EQ(error(cors), "Stop capture and wait for downloads/configuration before CORS control");
  writer.join();
  EXPECT_EQ(writeStatus.load(), 200);
  // The refused second write and time setting never reached the control worker; the single run is
  // the writer's.
  EXPECT_EQ(runs("orvex-web-control"), 1u);
}

// A time or device query the agent keeps waiting (another client holds its only
// session, so the query sits in the socket's backlog for seconds) holds no
// other reader: while it runs, reads answer at once, from the last status
// with its age, or as unavailable while nothing is known yet.
TEST_F(SettingsRoutes, ASlowRefreshKeepsNoOtherReaderWaiting) {
  std::ofstream(workers / "orvex-web-query.sleep") << "3";
  // Waits until the worker has been started n times in all, up to 400 * 10 ms = 4 s. The
  // comparison is for equality, so a surplus run makes it fail as well.
  const auto awaitRuns = [&](size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (runs("orvex-web-query") == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const auto quickRead = [&] {
    const auto start = std::chrono::steady_clock::now();
    const Reply r = get("/api/time");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  };
  // Filled by a background thread in each phase and read only after that thread has been joined,
  // so it needs no lock.
  Reply first;
  std::thread refresher([&] { first = get("/api/time"); });
  ASSERT_TRUE(awaitRuns(1));
  const json unknown = quickRead();
  EXPECT_EQ(unknown.at("ok"), false);
  EXPECT_EQ(unknown.at("error"), "Agent time status unavailable");
  // A null age tells that no status has been received yet, in contrast to an old one, which would
  // come with a number.
  EXPECT_TRUE(unknown.at("age_s").is_null());
  EXPECT_EQ(unknown.at("time_basis"), "Sensor Board");
  refresher.join();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(json::parse(first.body).at("source"), "gps");
  // The worker took three seconds, yet the age is below half a second: it counts from the arrival
  // of the reply and not from the start of the query.
  EXPECT_LT(json::parse(first.body).at("age_s").get<double>(), 0.5);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // stale now
  std::thread second([&] { first = get("/api/time"); });
  ASSERT_TRUE(awaitRuns(2));
  std::vector<std::thread> readers;
  // Sized before the threads start and not resized afterwards, so the reference each thread holds
  // stays valid. Each thread writes its own element, so the elements need no lock.
  std::vector<json> replies(8);
  for (json &reply : replies) readers.emplace_back([&] { reply = quickRead(); });
  for (std::thread &reader : readers) reader.join();
  for (const json &reply : replies) {
    EXPECT_EQ(reply.at("source"), "gps");
    // The last reply is at least 1.1 s old by now. The readers get that reply with its true age
    // instead of an error, because something is already known.
    EXPECT_GE(reply.at("age_s").get<double>(), 1.0);
  }
  // Nine requests were made after the status expired, but only the first started a worker; the
  // eight readers did not queue up further runs.
  EXPECT_EQ(runs("orvex-web-query"), 2u);
  second.join();
  EXPECT_EQ(first.status, 200);
  // Checked again after the refresh has ended, since a run held back until then would only show
  // now.
  EXPECT_EQ(runs("orvex-web-query"), 2u);

  // The device information likewise, while its first report is awaited.
  std::ofstream(workers / "orvex-web-device-info.sleep") << "2";
  std::thread report([&] { first = get("/api/device-info"); });
  for (int i = 0; i < 400 && runs("orvex-web-device-info") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(runs("orvex-web-device-info"), 1u);
  const auto start = std::chrono::steady_clock::now();
  const Reply pending = get("/api/device-info");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  const json none = json::parse(pending.body);
  EXPECT_EQ(none.at("error"), "Device info unavailable");
  EXPECT_TRUE(none.at("age_s").is_null());
  // The system part is present even though no worker has replied yet, so it does not depend on the
  // report.
  EXPECT_TRUE(none.at("system").contains("image_version"));
  report.join();
  EXPECT_EQ(json::parse(first.body).at("identity").at("agent_pid"), 123);
  // The read made while the report was pending started no second run.
  EXPECT_EQ(runs("orvex-web-device-info"), 1u);
}

TEST_F(SettingsRoutes, TimeSettingNeedsConfirmationAndAWindow) {
  // The accepted window begins at 1577836800000, used by the successful request below; one
  // millisecond less is refused, and so is 4102444800000 at the other end. The third and fourth
  // bodies use an acceptable time, so that the missing confirmation or the extra member is the
  // only reason. A number written as a string is not converted.
  struct Case {
    std::string body;
    const char *error;
  } cases[] = {
      {R"({"utc_ms":1577836799999,"confirm":true})", "utc_ms: out of range"},
      {R"({"utc_ms":4102444800000,"confirm":true})", "utc_ms: out of range"},
      {R"({"utc_ms":1577836800000,"confirm":false})", "Explicit time-setting confirmation required"},
      {R"({"utc_ms":1577836800000,"confirm":true,"x":1})", "Missing or unknown fields"},
      {R"({"utc_ms":"1577836800000","confirm":true})", "utc_ms: integer required"},
  };
  for (const Case &c : cases) {
    const Reply r = post("/api/time/set", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error(r), c.error);
  }
  EXPECT_EQ(runs("orvex-web-control"), 0u);
  // The two readings enclose the request. The server adds a monotonic time to the worker's
  // arguments, and it must lie between them, which shows that it was taken while this request was
  // handled and in microseconds.
  const uint64_t before = monotonic_us();
  const Reply ok = post("/api/time/set", R"({"utc_ms":1577836800000,"confirm":true})");
  const uint64_t after = monotonic_us();
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Splits the logged line at spaces into socket path, operation, UTC milliseconds and monotonic
  // microseconds; a path with a space in it would shift the fields.
  std::istringstream args(lastArgs("orvex-web-control"));
  std::string socket, op;
  uint64_t utc = 0, mono = 0;
  args >> socket >> op >> utc >> mono;
  EXPECT_EQ(op, "time-set");
  EXPECT_EQ(utc, 1577836800000ull);
  EXPECT_GE(mono, before);
  EXPECT_LE(mono, after);
}

TEST_F(SettingsRoutes, CorrectionServiceRequests) {
  struct Case {
    std::string body;
    const char *error;  // nullptr: accepted and handed to the query worker
  } cases[] = {
      {R"({"action":"read"})", "Unknown CORS action"},
      {R"([1])", "Expected JSON object"},
      {R"({"action":"save","ip":"127.0.0.1","port":2101,"mountpoint":"M","username":"u","password":"p"})", "Invalid CORS IPv4"},
      {R"({"action":"save","ip":"0.1.2.3","port":2101,"mountpoint":"M","username":"u","password":"p"})", "Invalid CORS IPv4"},
      {R"({"action":"save","ip":"224.0.0.1","port":2101,"mountpoint":"M","username":"u","password":"p"})", "Invalid CORS IPv4"},
      {R"({"action":"save","ip":"1.2.3","port":2101,"mountpoint":"M","username":"u","password":"p"})", "Invalid IPv4 address"},
      {R"({"action":"save","ip":"10.0.0.1","port":0,"mountpoint":"M","username":"u","password":"p"})", "port: out of range"},
      {R"({"action":"save","ip":"10.0.0.1","port":2101,"mountpoint":"M","username":"u"})", "Missing or unknown fields"},
      {R"({"action":"save","ip":"10.0.0.1","port":2101,"mountpoint":1,"username":"u","password":"p"})", "CORS text field required"},
      {R"({"action":"save","ip":"10.0.0.1","port":2101,"mountpoint":"M","username":"u","password":"a b"})", "CORS text requires printable ASCII without spaces"},
      {R"({"action":"save","ip":"10.0.0.1","port":2101,"mountpoint":"M","username":"u:v","password":"p"})", "Invalid CORS mountpoint or username"},
      {R"({"action":"save","ip":"10.0.0.1","port":2101,"mountpoint":"M/1","username":"u","password":"p"})", "Invalid CORS mountpoint or username"},
      {R"({"action":"save","ip":"10.0.0.1","port":2101,"mountpoint":")" + std::string(64, 'm') + R"(","username":"u","password":"p"})", "CORS text length must be 1..63"},
      {R"({"action":"start","allow_gga":false,"saved_generation":1})", "Explicit GGA consent required"},
      {R"({"action":"start","allow_gga":true,"saved_generation":0})", "saved_generation: out of range"},
      {R"({"action":"stop","x":1})", "Missing or unknown fields"},
      // Every unicast caster address is allowed, 192.168.x.x and 200.x included.
      {R"({"action":"save","ip":"200.1.2.3","port":2101,"mountpoint":"M","username":"u","password":"p"})", nullptr},
      {R"({"action":"save","ip":"192.168.1.10","port":65535,"mountpoint":")" + std::string(63, 'm') + R"(","username":"u","password":"p"})", nullptr},
      {R"({"action":"save","ip":"126.255.255.255","port":1,"mountpoint":"M","username":"u","password":"p\"\\q~"})", nullptr},
      {R"({"action":"start","allow_gga":true,"saved_generation":4294967295})", nullptr},
      {R"({"action":"stop"})", nullptr},
  };
  // One fixed reply serves all accepted cases: its made-up action shows that the answer is the
  // worker's object and is not built from the request.
  answer("orvex-web-query", R"({"action":"x","confirmed":true})");
  const std::string socket = (server.dir() / "stream.sock").string();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    const size_t before = runs("orvex-web-query");
    const Reply r = post("/api/cors", c.body);
    if (c.error != nullptr) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(error(r), c.error);
      EXPECT_EQ(runs("orvex-web-query"), before);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(json::parse(r.body), json::parse(R"({"action":"x","confirmed":true})"));
      // The request, password included, only on standard input.
      EXPECT_EQ(lastArgs("orvex-web-query"), socket + " cors");
      // The comparison covers the password with a quote and a backslash, p"\q~ once decoded, which
      // must survive being parsed and written again.
      EXPECT_EQ(json::parse(file_text(workers / "orvex-web-query.stdin")), json::parse(c.body));
    }
  }
  // A worker failure of a write never passes the worker's own text on.
  answer("orvex-web-query", R"({"error":"agent said something"})", 1);
  const Reply failed = post("/api/cors", R"({"action":"stop"})");
  EXPECT_EQ(failed.status, 409);
  // The fixed text asks for a status read first, since a failed worker leaves open whether the
  // change took effect.
  EXPECT_EQ(error(failed), "CORS operation not confirmed. Read status before retrying.");
  // A read runs the query worker with "null" on its standard input.
  answer("orvex-web-query", R"({"action":"read","confirmed":false})");
  const Reply read = get("/api/cors");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(json::parse(read.body), json::parse(R"({"action":"read","confirmed":false})"));
  // Compared as raw text: the input is exactly these four characters, without a newline.
  EXPECT_EQ(file_text(workers / "orvex-web-query.stdin"), "null");
  // Checked at the end, after every request above, so it covers accepted saves, refused ones and
  // the failed worker.
  EXPECT_EQ(server.process().stderr_text().find("\"password\""), std::string::npos);
}

TEST_F(SettingsRoutes, DeviceInformationIsCachedForThreeSeconds) {
  const Reply r = get("/api/device-info");
  ASSERT_EQ(r.status, 200);
  const json info = json::parse(r.body);
  EXPECT_EQ(info.at("identity"), json::parse(R"({"info_version":4,"agent_pid":123})"));
  EXPECT_EQ(info.at("read_only"), true);
  EXPECT_TRUE(info.at("system").contains("image_version"));
  EXPECT_LT(info.at("age_s").get<double>(), 1.0);
  // Unlike the other two workers, this one gets the socket path alone, without an operation word.
  EXPECT_EQ(lastArgs("orvex-web-device-info"), (server.dir() / "stream.sock").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const json again = json::parse(get("/api/device-info").body);
  // The age must grow although no new run happens: it is worked out for each answer and not stored
  // with the cached report.
  EXPECT_GT(again.at("age_s").get<double>(), info.at("age_s").get<double>());
  EXPECT_EQ(runs("orvex-web-device-info"), 1u);
  answer("orvex-web-device-info", R"({"ok":false,"error":"x"})", 1);
  // 300 ms and 2800 ms make 3100 ms since the first report, just past the three seconds for which
  // it is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2800));
  const json failed = json::parse(get("/api/device-info").body);
  // Once the refresh has failed, the earlier good report is not shown as if it were current.
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_EQ(failed.at("error"), "Device info unavailable");
  EXPECT_EQ(failed.at("read_only"), true);
  EXPECT_EQ(runs("orvex-web-device-info"), 2u);
}

}  // namespace

namespace {

// While the agent reports a Sensor Board maintenance job in progress, every
// settings, time, correction-service and delete request is refused before a
// worker starts or a file is touched; reads of the time show it unavailable.
TEST_F(SettingsRoutes, EveryChangeIsRefusedDuringSensorBoardMaintenance) {
  // Atomic because the agent's handler may read it on another thread while the test changes it.
  std::atomic<uint16_t> state{2};  // 1 staging, 2 programming, 3 done
  // The handler takes the state when it builds a record, so assigning a new value later changes
  // the agent's next report without a restart.
  orvex::test::FakeControlSocket agent(orvex::test::maintenance_status_handler([&] {
    orvex::test::MaintenanceStatusRecord r;
    r.state = state.load();
    r.task = 7;
    r.message = "Programming";
    return r;
  }));
  const fs::path socketDir = fs::path(agent.path()).parent_path();
  // The fixture has already started the server with its default socket. It is started again with a
  // socket path in the fake agent's directory, and the login is repeated to get a cookie for this
  // start.
  ASSERT_TRUE(server.start({"--worker", (workers / "orvex-web-capture").string(), "--socket",
                            (socketDir / "stream.sock").string()}))
      << server.process().stderr_text();
  cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  fs::create_directories(server.root() / "capture-keep");
  // A real file inside the dataset, so that a delete carried out by mistake would be noticed at
  // the end.
  std::ofstream(server.root() / "capture-keep" / "imu0.tum") << "x";

  // Each request is valid in itself, so the maintenance job is the only reason left for a refusal.
  // Reads of the settings and of the correction service are in the list too, because they would
  // also start a worker.
  struct Case {
    const char *method;
    const char *path;
    std::string body;
  } cases[] = {
      {"GET", "/api/settings/camera", ""},
      {"GET", "/api/settings/lidar", ""},
      {"GET", "/api/settings/timesync", ""},
      {"POST", "/api/settings/camera", R"({"action":"unified","enabled":true})"},
      {"POST", "/api/settings/lidar", R"({"action":"probe"})"},
      {"POST", "/api/settings/timesync", R"({"action":"save","mode":2,"confirm_wiring":true})"},
      {"POST", "/api/time/set", R"({"utc_ms":1577836800000,"confirm":true})"},
      {"GET", "/api/cors", ""},
      {"POST", "/api/cors", R"({"action":"save","ip":"10.0.0.1","port":2101,"mountpoint":"M","username":"u","password":"p"})"},
      {"POST", "/api/cors", R"({"action":"start","allow_gga":true,"saved_generation":1})"},
      {"POST", "/api/cors", R"({"action":"stop"})"},
      {"POST", "/api/datasets/capture-keep/delete", R"({"confirm":"capture-keep"})"},
  };
  // The time and device-information reads show their status unavailable
  // instead of asking (their caches are empty).
  const Reply t = get("/api/time");
  EXPECT_EQ(t.status, 200);
  // The default of true makes a reply without an ok member fail the check, so the object has to
  // say false itself.
  EXPECT_EQ(json::parse(t.body).value("ok", true), false) << t.body;
  const Reply info = get("/api/device-info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(json::parse(info.body).value("ok", true), false) << info.body;
  // Staging and programming must both block. The agent is asked again as the state changes, with
  // the same server running throughout.
  for (const uint16_t busy : {uint16_t{1}, uint16_t{2}}) {
    state = busy;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body + " state " + std::to_string(busy));
      const Reply r = std::string(c.method) == "GET" ? get(c.path) : post(c.path, c.body);
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(error(r), "Sensor Board firmware maintenance in progress");
    }
  }
  // The counts cover the whole test up to here, including the time and device-information reads
  // above, which answered without starting their workers.
  EXPECT_EQ(runs("orvex-web-control"), 0u);
  EXPECT_EQ(runs("orvex-web-query"), 0u);
  EXPECT_EQ(runs("orvex-web-device-info"), 0u);
  EXPECT_TRUE(fs::exists(server.root() / "capture-keep" / "imu0.tum"));

  // Once the job is done the same requests go through.
  state = 3;
  // One request of each kind is enough here: a control worker run, a query worker run and a delete
  // that touches files.
  EXPECT_EQ(get("/api/settings/camera").status, 200);
  EXPECT_EQ(post("/api/cors", R"({"action":"stop"})").status, 200);
  const Reply removed = post("/api/datasets/capture-keep/delete", R"({"confirm":"capture-keep"})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(server.root() / "capture-keep"));
}

}  // namespace
