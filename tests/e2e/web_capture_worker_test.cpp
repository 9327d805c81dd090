// orvex-web-capture against the whole agent on the simulated V6N2 rig: it
// starts, synchronizes and captures; START and STOP lines record a complete
// V6N2 dataset that the web server's dataset pages and the agent's recordings
// file server both offer; a lost agent ends the recording incomplete; SIGTERM
// ends the run in "idle".
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "server/datasets.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/dataset_requests.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Runs the capture worker as a child process on one end of a socket pair and speaks its line
// protocol from the other: commands are written as text lines, and JSON lines come back.
// nextStatus cuts the byte stream into lines and returns those with a "state" key; waitFor draws
// from it until a predicate holds, so statuses passed over are gone for later waits. Complete
// lines are also kept for failure messages and for finding CONFIG replies. Finished recordings are
// checked on disk through slurp, which gives an empty string for a file that cannot be opened.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class WebCaptureWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    root = dir.path() / "recordings";
    fs::create_directories(root);
    env.set("ORVEX_RECORDINGS_ROOT", root.string());
    env.set("ORVEX_WEB_RECORD_ROOT", root.string());
    std::ofstream(dir.path() / "product") << "auto\n";
    rig.with_camera_pipeline("V6N2");
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "1", "--imu-rate", "800"},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Stored before the worker starts, so TearDown closes it even if that start fails.
    ours = pair[0];
    // Our copy of the worker's end is closed right after this. While it stayed open, read() would
    // not report end of file when the worker exits, and waits would run to their timeouts.
    ASSERT_TRUE(worker.start(std::string(ORVEX_BUILD_DIR) + "/web/orvex-web-capture",
                             {orvex::test::kStreamSocket, "-", "0", "0", "1", "10"}, pair[1]));
    ::close(pair[1]);
  }

  void TearDown() override {
    if (ours >= 0) ::close(ours);
    // Both tests end the worker themselves when they pass; SIGKILL is for one left over by a
    // failed assertion.
    if (worker.running()) worker.stop(SIGKILL, 5000);
    if (orvex::test::private_run() && rig.agent().running()) rig.stop_agent(30000);
  }

  // The next status line (CONFIG replies skipped), or null after `timeout_ms`.
  json nextStatus(int timeout_ms) {
    // Fixed once, so skipped CONFIG replies and partial reads do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Buffered lines are used up before the clock is looked at, since one read may bring several
      // lines. An unfinished line stays in the buffer until its newline arrives.
      const size_t newline = buffer.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        lines.push_back(line);
        json j = json::parse(line);
        if (j.contains("state")) return j;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // This also keeps a negative timeout from poll(), which would wait without limit.
      if (left <= 0) return nullptr;
      pollfd p{ours, POLLIN, 0};
      // A timeout and an interrupted poll both go round again, and the check on the time left ends
      // the loop.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[8192];
      const ssize_t n = ::read(ours, chunk, sizeof chunk);
      // End of file and read errors give null just as a timeout does, so callers cannot tell them
      // apart.
      if (n <= 0) return nullptr;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Passes the time left to each nextStatus call, so the limit holds for the whole wait. A null
  // status means timeout or a closed socket, and ends the wait early.
  json waitFor(const std::function<bool(const json &)> &what, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      json j = nextStatus(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      if (j.is_null()) break;
      if (what(j)) return j;
    }
    return nullptr;
  }

  // The caller supplies the newline that ends the command. A failed ASSERT here returns from this
  // helper but does not stop the calling test.
  void send(const std::string &line) { ASSERT_EQ(::write(ours, line.data(), line.size()), (ssize_t)line.size()); }

  std::string transcript() const {
    std::string all;
    // Keeps the last six lines: with nine it starts at index 3. The size test matters because
    // size_t would wrap on 4 - 6.
    for (size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i) all += lines[i] + "\n";
    return all + const_cast<orvex::test::ChildProcess &>(worker).stderr_text();
  }

  json capturing() {
    // operator[] on a const json requires the key to exist, so these predicates rely on status
    // lines carrying the fields they read.
    return waitFor([](const json &j) { return j["state"] == "capturing" && j["frame_sets"].get<int>() > 0 &&
                                              j["imu0"].get<int>() > 0; },
                   90000);
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex::test::ChildProcess worker;
  fs::path root;
  int ours = -1;
  std::string buffer;
  std::vector<std::string> lines;
};

TEST_F(WebCaptureWorker, RecordsACompleteDatasetThatTheServersOffer) {
  const json first = nextStatus(10000);
  ASSERT_FALSE(first.is_null()) << transcript();
  EXPECT_EQ(first["state"], "starting");
  ASSERT_FALSE(capturing().is_null()) << transcript();

  // A CONFIG query runs on its own thread over the loop's client and is
  // answered on standard output between status lines.
  send("CONFIG 1 time-get\n");
  bool answered = false;
  // nextStatus does not return CONFIG replies but leaves them in lines, so the search goes there.
  // Forty rounds of at most 500 ms bound the wait to about 20 s.
  for (int n = 0; n < 40 && !answered; ++n) {
    nextStatus(500);
    for (const auto &line : lines) answered = answered || line.rfind("{\"kind\":\"camera-settings\",\"id\":1,\"reply\":", 0) == 0;
  }
  EXPECT_TRUE(answered) << transcript();

  send("START 1 capture-e2e_1\n");
  // The status repeats the id of the command handled, which ties it to this START and not to an
  // earlier state.
  json j = waitFor([](const json &s) { return s["record_command_id"] == 1; }, 5000);
  ASSERT_FALSE(j.is_null()) << transcript();
  EXPECT_EQ(j["record_command_id"], 1);
  EXPECT_EQ(j["recording"], true);
  ASSERT_FALSE(waitFor([](const json &s) { return s["recording_state"] == "recording" &&
                                                  s["recording_counts"]["frame_sets"].get<int>() >= 10; },
                       30000)
                   .is_null())
      << transcript();
  // A second START while recording is refused and the recording goes on.
  send("START 2 capture-e2e_2\n");
  // The id moves on to 2 even though the command is refused; the unchanged dataset name and the
  // absent directory show the refusal.
  j = waitFor([](const json &s) { return s["record_command_id"] == 2; }, 5000);
  ASSERT_FALSE(j.is_null());
  EXPECT_EQ(j["record_command_id"], 2);
  EXPECT_EQ(j["recording_state"], "recording");
  EXPECT_EQ(j["dataset"], "capture-e2e_1");
  EXPECT_FALSE(fs::exists(root / "capture-e2e_2"));

  send("STOP 3\n");
  j = waitFor([](const json &s) { return s["recording_state"] == "idle" || s["recording_state"] == "error"; }, 30000);
  ASSERT_FALSE(j.is_null()) << transcript();
  EXPECT_EQ(j["recording_state"], "idle") << j.dump();
  EXPECT_EQ(j["recording_error"], "");
  const std::string info = slurp(root / "capture-e2e_1" / "dataset.info");
  // A prefix match, so these three lines must open the file in this order.
  EXPECT_EQ(info.rfind("format=orvex-dataset-v6\ndevice_model=V6N2\ncomplete=1\n", 0), 0u) << info;
  EXPECT_NE(info.find("\nframes_complete=1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\ntime_domain="), std::string::npos);

  // The web server's dataset pages list it, complete.
  orvex_web::web::Datasets pages(root);
  const json list = pages.list();
  ASSERT_NE(list.dump().find("capture-e2e_1"), std::string::npos) << list.dump();
  EXPECT_NE(pages.files("capture-e2e_1").dump().find("camera-data-0000.bin"), std::string::npos);


  // SIGTERM: a clean stop, "idle", status 0.
  EXPECT_EQ(worker.stop(SIGTERM, 30000), 0) << transcript();
  json last = nullptr;
  // What the worker wrote before exiting can still be read from the socket, so the loop drains it
  // up to end of file and keeps the final status.
  for (json s; !(s = nextStatus(2000)).is_null();) last = s;
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["state"], "idle");

  // The agent's recordings file server lists and serves it.
  orvex::roziraz::Client client =
      orvex::roziraz::Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 5000));
  const orvex::Frame listed = client.command(orvex::FrameType::DATASET_LIST, orvex::test::list_request(), 5000);
  ASSERT_EQ(listed.type, orvex::FrameType::DATASET_LIST_RESPONSE);
  // One entry is expected, as the refused START left no dataset behind.
  EXPECT_EQ(orvex::le::load32(listed.payload.data() + 4), 1u);
  const orvex::Frame files =
      client.command(orvex::FrameType::DATASET_FILES, orvex::test::files_request("capture-e2e_1"), 5000);
  ASSERT_EQ(files.type, orvex::FrameType::DATASET_FILES_RESPONSE);
  EXPECT_GT(orvex::le::load32(files.payload.data() + 4), 10u);
  client.close();
}

// Stops the agent in the middle of a recording. The worker has to notice this by itself, report
// the error and exit with status 1, so the test waits for its exit and sends no signal.
TEST_F(WebCaptureWorker, LostAgentEndsTheRecordingIncomplete) {
  ASSERT_FALSE(capturing().is_null()) << transcript();
  send("START 1 capture-lost\n");
  ASSERT_FALSE(waitFor([](const json &s) { return s["recording_state"] == "recording"; }, 30000).is_null())
      << transcript();
  EXPECT_EQ(rig.stop_agent(30000), 0);
  const json last = waitFor([](const json &s) { return s["state"] == "error" || s["state"] == "idle"; }, 30000);
  ASSERT_FALSE(last.is_null()) << transcript();
  EXPECT_EQ(last["state"], "error");
  EXPECT_NE(last["error"].get<std::string>(), "");
  EXPECT_EQ(last["recording_state"], "error");
  EXPECT_EQ(worker.wait(10000), 1);
  const std::string info = slurp(root / "capture-lost" / "dataset.info");
  // The leading newline ties the match to the start of a line; without it, frames_complete=0 would
  // match too.
  EXPECT_NE(info.find("\ncomplete=0\n"), std::string::npos) << info;
  EXPECT_EQ(info.find("web.message=recording\n"), std::string::npos) << info;
}

}  // namespace
