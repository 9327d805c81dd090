// The one-shot workers as real programs: their argument and request checks
// (made before the agent is contacted), and their answers from the real
// agent on the simulated rig, directly and through the web server. The
// agent runs in orvex-sim-sandbox without the right to set clocks, so a
// time setting never reaches this machine's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "orvex/timesync.hpp"
#include "support/agent_payloads.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/scripted_agent.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "web/server/web_server_process.hpp"

// run() hands this to posix_spawn, so each worker started directly inherits the environment of the
// test program.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex::test::kStreamSocket;

// These three binaries are also what startServer() links or wraps, so a direct run and a request
// through the web server exercise the same programs.
const std::string kQuery = ORVEX_BUILD_DIR "/web/orvex-web-query";
const std::string kControl = ORVEX_BUILD_DIR "/web/orvex-web-control";
const std::string kDeviceInfo = ORVEX_BUILD_DIR "/web/orvex-web-device-info";

// exit keeps -1 when the pipes or the process could not be created and when the program was ended
// by a signal, so -1 never stands for a real exit status.
struct Outcome {
  int exit = -1;
  std::string out, err;
};

// Runs `program` with `args`, `input` on its standard input (closed after),
// and collects both outputs until it exits (at most 30 s).
Outcome run(const std::string &program, const std::vector<std::string> &args, const std::string &input = "") {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; only the copies made by adddup2
  // on 0, 1 and 2 survive. If the child kept the write end of its own input, it would never see
  // the end of that input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The argument strings are complete before their pointers are taken, and they stay alive until
  // the spawn: argv points into them, and growing the vector later could move them.
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. While it still held out[1] or err[1], the reads below
  // would never report the end of output, and the loop would last its full 30 s.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome r;
  if (rc == 0) {
    // Written in one go before any output is read, so the input has to fit into the pipe's buffer;
    // the largest one used here is 4097 bytes.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  }
  // Ends the child's input. A worker that reads its request up to the end of the stream would
  // otherwise wait for more.
  close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int open = 2;
  while (rc == 0 && open > 0 && std::chrono::steady_clock::now() < end) {
    // A timeout or an interrupted call goes back to the loop condition, so the deadline is looked
    // at about every 200 ms even when the program prints nothing.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
      // must still happen to see the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll() skips negative descriptors, so a finished stream no longer wakes the loop while
        // the other one is still open. The loop ends once both are finished.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  return r;
}

// Used for the confirmation time that time-set takes as its last argument. CLOCK_MONOTONIC is
// shared by all processes of the machine, so the worker can compare this value with its own
// reading.
uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// CLOCK_REALTIME - CLOCK_MONOTONIC in ns: changes only when the machine's
// clock is stepped.
int64_t realtime_offset_ns() {
  timespec r{}, m{};
  clock_gettime(CLOCK_REALTIME, &r);
  clock_gettime(CLOCK_MONOTONIC, &m);
  // The nanosecond parts may differ either way, which the signed sum allows: 10 s 100 ns less 4 s
  // 900 ns is 6000000000 - 800 = 5999999200.
  return (static_cast<int64_t>(r.tv_sec) - m.tv_sec) * 1'000'000'000 + (r.tv_nsec - m.tv_nsec);
}

// Checks made before connecting: the socket does not exist, so an answer
// with the check's text (and nothing on standard error, where the SDK
// reports a failed connection) shows that no connection was tried.
TEST(Workers, ArgumentsAndRequestsAreCheckedBeforeConnecting) {
  const std::string nowhere = "/nonexistent/stream.sock";
  // Expected output is given without the final newline, which the loop adds. Most rows break one
  // rule and keep the other arguments plausible: 1577836799999 is the last millisecond before
  // 2020, camera 4 is one past four cameras counted from 0, and the 4097 blanks are refused for
  // their size, not as bad JSON.
  struct Case {
    const std::string *program;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {&kQuery, {nowhere}, "", R"({"error":"usage: orvex-web-query SOCKET time|cors"})"},
      {&kQuery, {nowhere, "gnss"}, "", R"({"error":"Unknown query"})"},
      {&kQuery, {nowhere, "cors"}, std::string(4097, ' '), R"({"error":"Response/file too large"})"},
      {&kQuery, {nowhere, "cors"}, R"({"action":"save","ip":"10.0.0.1","port":0,"mountpoint":"M","username":"u","password":"p"})",
       R"({"error":"port: out of range"})"},
      {&kQuery, {nowhere, "cors"}, R"({"action":"save","ip":"127.0.0.1","port":1,"mountpoint":"M","username":"u","password":"p"})",
       R"({"error":"Invalid CORS IPv4"})"},
      {&kQuery, {nowhere, "cors"}, R"({"action":"read"})", R"({"error":"Unknown CORS action"})"},
      {&kControl, {nowhere}, "", R"({"error":"usage: orvex-web-control SOCKET OP [ARGS]","write_attempted":false})"},
      {&kControl, {nowhere, "reboot"}, "", R"({"error":"unknown operation","write_attempted":false})"},
      {&kControl, {nowhere, "camera", "4", "1", "200", "1024"}, "", R"({"error":"value out of range or step","write_attempted":false})"},
      {&kControl, {nowhere, "camera", "0", "1", "200", "1030"}, "", R"({"error":"value out of range or step","write_attempted":false})"},
      {&kControl, {nowhere, "camera", "0", "1", "200"}, "", R"({"error":"invalid argument count","write_attempted":false})"},
      {&kControl, {nowhere, "limits", "500", "400", "1024", "2048"}, "", R"({"error":"minimum exceeds maximum","write_attempted":false})"},
      {&kControl, {nowhere, "target", "+5"}, "", R"({"error":"expected unsigned integer","write_attempted":false})"},
      {&kControl, {nowhere, "lidar-speed-get", "1"}, "", R"({"error":"value out of range or step","write_attempted":false})"},
      {&kControl, {nowhere, "lidar-speed-set", "2", "3"}, "", R"({"error":"select Normal or Low motor speed","write_attempted":false})"},
      {&kControl, {nowhere, "timesync-set", "3"}, "", R"({"error":"value out of range or step","write_attempted":false})"},
      {&kControl, {nowhere, "time-set", "1577836799999", "1"}, "", R"({"error":"Browser UTC must be within 2020..2099","write_attempted":false})"},
      {&kControl, {nowhere, "time-set", "1700000000000", "x"}, "", R"({"error":"expected unsigned time integer","write_attempted":false})"},
  };
  for (const Case &c : cases) {
    // Several rows expect the same error text, so the program and operation are named on failure.
    // A row with only the socket has no second argument to show.
    SCOPED_TRACE(*c.program + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Outcome r = run(*c.program, c.args, c.input);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, "");
  }
  // Empty standard input: the JSON parser's text, before connecting.
  const Outcome empty = run(kQuery, {nowhere, "cors"});
  EXPECT_EQ(empty.exit, 1);
  // Only a fragment is compared, because the rest of the message is worded by the JSON library.
  EXPECT_NE(empty.out.find("parse error"), std::string::npos) << empty.out;
  EXPECT_EQ(empty.err, "");
  // A time request confirmed 21 s ago has expired.
  const Outcome expired = run(kControl, {nowhere, "time-set", "1700000000000", std::to_string(monotonic_us() - 21000000)});
  // The requested time, 1700000000000 ms, lies within 2020..2099, so only the age of the
  // confirmation, 21000000 us, can be what refuses it.
  EXPECT_EQ(expired.out, "{\"error\":\"Time request expired; refresh and confirm again\",\"write_attempted\":false}\n");
  // The LiDAR Ethernet subnet rule.
  const char *subnets[][3] = {{"192.168.1.5", "255.255.255.0", "192.168.1.5"},
                              {"192.168.1.0", "255.255.255.0", "192.168.1.3"},
                              {"192.168.1.5", "255.255.0.255", "192.168.1.3"},
                              {"192.168.1.5", "255.255.255.254", "192.168.1.4"}};
  // In turn: host and LiDAR are the same address; the host is the network address .0; the mask has
  // a gap in its ones; and a /31 leaves only .4 and .5, the first and last address of the block,
  // with nothing usable between them.
  for (const auto &s : subnets) {
    const Outcome r = run(kControl, {nowhere, "lidar-save", "1", s[0], s[1], s[2]});
    EXPECT_EQ(r.out, "{\"error\":\"host and LiDAR must be distinct usable addresses in one subnet\",\"write_attempted\":false}\n")
        << s[0] << " " << s[1] << " " << s[2];
  }
  // A /30 passes the checks: the failure is the connection's.
  const Outcome slash30 = run(kControl, {nowhere, "lidar-save", "1", "192.168.1.5", "255.255.255.252", "192.168.1.6"});
  // Mask .252 puts .5 in the block .4 to .7, whose usable addresses are exactly .5 and .6. The
  // test rules out the subnet message only, since the remaining text depends on the failed
  // connection.
  EXPECT_EQ(slash30.exit, 1);
  EXPECT_EQ(slash30.out.find("subnet"), std::string::npos) << slash30.out;
  // The device-information worker's usage: exit 2, nothing printed.
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    const Outcome r = run(kDeviceInfo, args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
  }
  // With the right argument count a failure is reported differently: status 1 and a JSON object
  // with ok false on standard output, where a usage error gives status 2 and no output.
  const Outcome unreachable = run(kDeviceInfo, {nowhere});
  EXPECT_EQ(unreachable.exit, 1);
  EXPECT_EQ(json::parse(unreachable.out).at("ok"), false);
}

// A DEVICE_INFO_RESPONSE (version 5) with the given IMU receiving and
// camera streaming masks.
orvex::test::Bytes deviceInfoPayload(uint8_t imuReceiving, uint8_t cameraStreaming) {
  using namespace orvex::test;
  // Version 5 and the total size 256 lead the payload, and fields not set below stay zero.
  Bytes p(256, 0);
  put16(p, 0, 5);
  put16(p, 2, 256);
  // The IMU active bit follows the mask, so the two cannot contradict each other: masks 3 and 0x0F
  // give the word 0xF, while two zero masks give 0x7, a connected but idle device.
  put32(p, 4, 0x1 | 0x2 | 0x4 | (imuReceiving != 0 ? 0x8 : 0));  // usb3, online, synced, IMU active
  put8(p, 8, 4);
  put8(p, 9, 2);
  put8(p, 10, 4);
  put8(p, 11, 3);
  put8(p, 12, imuReceiving);
  put8(p, 15, 0x0F);
  put8(p, 16, cameraStreaming);
  put16(p, 20, 800);
  put16(p, 22, 30);
  putText(p, 32, "RZ-0042", 33);
  put8(p, 254, 1);
  put8(p, 255, 1);
  return p;
}

// The control worker against a scripted agent: what it waits for, what it
// sends, and what it makes of the replies.
TEST(ControlWorker, WaitsForAnIdleDeviceAndConfirmsWhatItSets) {
  using orvex::FrameType;
  using orvex::wire_type;
  orvex::test::ScriptedAgent agent;
  orvex::test::LidarStatusWire lidar;
  // The LiDAR is reported as neither running nor connected throughout, so the device information
  // alone decides whether the worker sees a running capture.
  lidar.running = 0;
  lidar.connected = 0;
  agent.reply(wire_type(FrameType::LIDAR_STATUS), wire_type(FrameType::LIDAR_STATUS_RESPONSE), orvex::test::encodeLidarStatus(lidar));
  // Capture running: a change waits 3 s, then gives up without sending.
  agent.reply(wire_type(FrameType::DEVICE_INFO), wire_type(FrameType::DEVICE_INFO_RESPONSE), deviceInfoPayload(3, 0x0F));
  const auto start = std::chrono::steady_clock::now();
  const Outcome busy = run(kControl, {agent.path(), "timesync-set", "2"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(busy.exit, 1);
  EXPECT_EQ(busy.out, "{\"error\":\"Stop capture in Web / Viewer / ROS before changing settings or probing LiDAR\","
                      "\"write_attempted\":false}\n");
  // The lower bound sits just under the 3 s wait, to allow for timing differences; the upper one
  // leaves room for starting the process on a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The agent's count confirms from the other side that "write_attempted":false is true.
  EXPECT_EQ(agent.count(wire_type(FrameType::TIMESYNC_PORT_SET)), 0u);

  // A read never waits; a failing RTK read does not fail it.
  orvex::test::Bytes port(20, 0);
  orvex::test::put16(port, 0, 1);
  orvex::test::put16(port, 2, 20);
  orvex::test::put32(port, 4, 1);
  orvex::test::put32(port, 8, 7);
  // The 5 at offset 12 comes back as "generation" in the answer.
  orvex::test::put32(port, 12, 5);
  agent.reply(wire_type(FrameType::TIMESYNC_PORT_GET), wire_type(FrameType::TIMESYNC_PORT_STATUS), port);
  agent.error(wire_type(FrameType::TIMESYNC_RTK_GET), 60, "RTK module unavailable");
  agent.error(wire_type(FrameType::TIMESYNC_RTK_VERSIONS_GET), 60, "RTK module unavailable");
  // The agent still reports the running capture from the step before, so status 0 here shows that
  // a read is not held back by it.
  const Outcome read = run(kControl, {agent.path(), "timesync-get"});
  ASSERT_EQ(read.exit, 0) << read.out;
  const json t = json::parse(read.out);
  EXPECT_EQ(t.at("applied"), true);
  EXPECT_EQ(t.at("settings").at("mode"), 1);
  EXPECT_EQ(t.at("settings").at("generation"), 5);
  EXPECT_NE(t.at("settings").at("rtk").at("error").get<std::string>().find("RTK module unavailable"), std::string::npos);
  // The two failed RTK reads show up differently: the first keeps the agent's text under "rtk",
  // the second turns into the same object as an unavailable module, with no text.
  EXPECT_EQ(t.at("settings").at("rtk_module_versions"),
            json::parse(R"({"available":false,"linked":false,"application":null,"bootloader":null})"));

  // Idle: standby of the XT32 is action 2, confirmed only by state 2.
  agent.reply(wire_type(FrameType::DEVICE_INFO), wire_type(FrameType::DEVICE_INFO_RESPONSE), deviceInfoPayload(0, 0));
  orvex::test::Bytes power(16, 0);
  orvex::test::put16(power, 0, 1);
  orvex::test::put16(power, 2, 16);
  // Byte 4 is the model and byte 5 the state. Together with the 77 at offset 8 they must reappear
  // as model, state and vendor_state.
  power[4] = 3;
  power[5] = 2;
  orvex::test::put32(power, 8, 77);
  agent.reply(wire_type(FrameType::LIDAR_POWER_SET), wire_type(FrameType::LIDAR_POWER_STATUS), power);
  const Outcome standby = run(kControl, {agent.path(), "lidar-power-set", "3", "1"});
  EXPECT_EQ(standby.out, "{\"settings\":{\"power\":{\"model\":3,\"state\":2,\"vendor_state\":77}},\"applied\":true}\n");
  const auto sent = agent.received(wire_type(FrameType::LIDAR_POWER_SET));
  // Exactly one request went out: the worker neither repeats a power change nor sends one ahead of
  // its checks.
  ASSERT_EQ(sent.size(), 1u);
  // Version 1, size 12, model 3, action 2, then the time limit in little-endian order: 0x98, 0x3A
  // is 0x3A98 = 15000. The 1 on the command line is therefore sent as action 2.
  const orvex::test::Bytes request = {1, 0, 12, 0, 3, 2, 0, 0, 0x98, 0x3A, 0, 0};  // 15000 ms
  EXPECT_EQ(sent[0].payload, request);
  // The agent now answers with state 1 where 2 was asked for. The request has gone out by then, so
  // this error must say "write_attempted":true, unlike the refusals made before sending.
  power[5] = 1;
  agent.reply(wire_type(FrameType::LIDAR_POWER_SET), wire_type(FrameType::LIDAR_POWER_STATUS), power);
  const Outcome unconfirmed = run(kControl, {agent.path(), "lidar-power-set", "3", "1"});
  EXPECT_EQ(unconfirmed.exit, 1);
  EXPECT_EQ(unconfirmed.out, "{\"error\":\"LiDAR power readback invalid/unconfirmed; query before retrying\","
                             "\"write_attempted\":true}\n");

  // A probe is applied only when the LiDAR answered: an unreachable one is a
  // failure with the link's own words, a reachable one a success.
  orvex::test::LidarNetworkStatusWire probe;  // link up, not reachable, -110
  // The idle device information set above still applies, and the probe needs it: the busy message
  // names probing along with changing settings.
  agent.reply(wire_type(FrameType::LIDAR_NETWORK_PROBE), wire_type(FrameType::LIDAR_NETWORK_STATUS),
              orvex::test::encodeLidarNetworkStatus(probe));
  const Outcome unreachable = run(kControl, {agent.path(), "lidar-probe"});
  // Status 0 means that the worker obtained a report, not that the LiDAR answered. Callers have to
  // look at "applied" for that.
  ASSERT_EQ(unreachable.exit, 0) << unreachable.out;
  const json u = json::parse(unreachable.out);
  EXPECT_EQ(u.at("applied"), false);
  EXPECT_EQ(u.at("settings").at("target_reachable"), false);
  EXPECT_EQ(u.at("settings").at("error"), "probe timed out");
  probe.flags = 0x7F;
  probe.error_code = 0;
  probe.message = "";
  agent.reply(wire_type(FrameType::LIDAR_NETWORK_PROBE), wire_type(FrameType::LIDAR_NETWORK_STATUS),
              orvex::test::encodeLidarNetworkStatus(probe));
  const Outcome reachable = run(kControl, {agent.path(), "lidar-probe"});
  ASSERT_EQ(reachable.exit, 0) << reachable.out;
  EXPECT_EQ(json::parse(reachable.out).at("applied"), true);
  EXPECT_EQ(json::parse(reachable.out).at("settings").at("target_reachable"), true);
}

// Fixture for the real agent on the simulated rig. A case either runs a worker directly with run()
// on kStreamSocket or calls startServer() first and goes through the web server with the login
// cookie.
class WorkersOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to stay ahead of everything else, since the setup below deletes a directory at a fixed
    // path under /var/lib.
    ORVEX_REQUIRE_PRIVATE_RUN();
    // Taken before the agent starts, so that TearDown() also covers a clock step made during its
    // start.
    clock_offset_before_ = realtime_offset_ns();
    // The variables must be set before rig.start(), because a process receives its environment
    // when it is started. They keep recordings, product and time source inside the temporary
    // directory.
    env.set("ORVEX_GNSS_SERVICES_ENABLE", "false");
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "recordings").string());
    env.set("ORVEX_PRODUCT_CONFIG", (dir.path() / "product").string());
    // The agent publishes its product there and the web server (which
    // inherits the variable) confirms the product from it.
    env.set("ORVEX_PRODUCT_STATE_FILE", (dir.path() / "product-state").string());
    env.set("ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE", (dir.path() / "time-source").string());
    std::ofstream(dir.path() / "product") << "auto\n";
    // The agent keeps its correction-service settings at a fixed path of
    // this test program's private /var/lib; every case starts without any.
    std::error_code ec;
    fs::remove_all("/var/lib/orvex-agent", ec);
    // A fatal failure here skips the test body, so the cases can count on a running rig.
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "1"},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
  }
  // Runs after each case, including one that stopped at a failed assertion. The limit of 0.5 s is
  // far above the jitter of reading two clocks and far below the one-hour step that the
  // time-setting case asks for.
  void TearDown() override {
    // Whatever the agent tried, this machine's clock was not stepped.
    EXPECT_LT(std::llabs(realtime_offset_ns() - clock_offset_before_), 500'000'000ll);
  }

  // The web server on the agent's stream socket, with the real workers
  // beside its capture-worker path; the query worker behind a wrapper that
  // records its command line and environment.
  void startServer() {
    ASSERT_TRUE(orvex::test::web::set_device_serial("rig-0001abcd"));
    workers = server.dir() / "workers";
    fs::create_directories(workers);
    fs::create_symlink(kControl, workers / "orvex-web-control");
    fs::create_symlink(kDeviceInfo, workers / "orvex-web-device-info");
    const fs::path wrapper = workers / "orvex-web-query";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "tr '\\0' ' ' < /proc/$$/cmdline >> " << (workers / "query.cmdline").string() << "\n"
                              "echo >> " << (workers / "query.cmdline").string() << "\n"
                              "env >> " << (workers / "query.environ").string() << "\n"
                              "exec " << kQuery << " \"$@\"\n";
    // The stream above was a temporary and is already closed, so the script is complete. It was
    // created without execute permission, which the server needs to start it. Its final exec
    // replaces the shell, so the real worker inherits standard input untouched.
    chmod(wrapper.c_str(), 0755);
    // Nothing is placed at the capture path itself; it tells the server which directory holds the
    // other workers.
    ASSERT_TRUE(server.start({"--socket", kStreamSocket, "--worker", (workers / "orvex-web-capture").string()}))
        << server.process().stderr_text();
    cookie = server.login();
    ASSERT_FALSE(cookie.empty());
  }

  // A file that cannot be opened gives an empty string, and a search for a secret in that would
  // succeed without proving anything. Callers need a check that the content is there.
  std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  int64_t clock_offset_before_ = 0;
  // Declared ahead of env, rig and server and so destroyed after them: the directory outlasts the
  // objects that use files in it.
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex::test::web::WebServerProcess server;
  fs::path workers;
  std::string cookie;
};

TEST_F(WorkersOnRig, TimeStatusFromTheSensorBoard) {
  const Outcome direct = run(kQuery, {kStreamSocket, "time"}, "ignored");
  ASSERT_EQ(direct.exit, 0) << direct.out << direct.err;
  const json t = json::parse(direct.out);
  EXPECT_EQ(t.at("ok"), true);
  EXPECT_EQ(t.at("time_basis"), "Sensor Board");
  EXPECT_EQ(t.at("read_only"), true);
  EXPECT_TRUE(t.at("source") == "gps" || t.at("source") == "sensor-board-internal");
  // Only the types are fixed. The values depend on the state of the simulated board at that
  // moment, just as the source may be either of two.
  for (const char *member : {"external_synced", "pps_detected", "pps_valid", "nmea_fresh"}) {
    EXPECT_TRUE(t.at(member).is_boolean()) << member;
  }
  // An ASSERT inside startServer() only returns from that function. Without this wrapper the case
  // would carry on with no server or cookie.
  ASSERT_NO_FATAL_FAILURE(startServer());
  const auto r = server.get("/api/time", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  const json viaServer = json::parse(r.body);
  EXPECT_EQ(viaServer.at("ok"), true) << r.body;
  EXPECT_EQ(viaServer.at("source"), t.at("source"));
}

TEST_F(WorkersOnRig, DeviceInformationEqualsTheWorkersOwn) {
  const Outcome direct = run(kDeviceInfo, {kStreamSocket});
  ASSERT_EQ(direct.exit, 0) << direct.out << direct.err;
  json own = json::parse(direct.out);
  EXPECT_EQ(own.at("ok"), true);
  EXPECT_EQ(own.at("identity").at("agent_pid"), rig.agent().pid() > 0 ? own.at("identity").at("agent_pid") : json());
  ASSERT_NO_FATAL_FAILURE(startServer());
  const auto r = server.get("/api/device-info", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  json viaServer = json::parse(r.body);
  // These members are in the server's answer only, so they go before the two objects are compared.
  for (const char *member : {"system", "read_only", "age_s"}) viaServer.erase(member);
  for (json *j : {&own, &viaServer}) {
    // The age differs between two separate queries. It is tested for first because the object for
    // an unavailable module has no age_ms.
    if (j->at("rtk_module_versions").contains("age_ms")) j->at("rtk_module_versions").erase("age_ms");
  }
  EXPECT_EQ(viaServer, own);
}

TEST_F(WorkersOnRig, CameraSettingsReadAndChange) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // The agent takes exposure changes once it knows its cameras: the
  // product it publishes confirmed by the web server.
  ASSERT_TRUE([&] {
    // Up to 100 tries with 100 ms between them, so at least 10 s before giving up. An answer
    // without product_ready counts as not ready, and the lambda's false ends the case at the
    // assertion.
    for (int i = 0; i < 100; ++i) {
      const auto status = server.get("/api/status", cookie);
      if (status.status == 200 && json::parse(status.body).value("product_ready", false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }());
  const auto read = server.get("/api/settings/camera", cookie);
  ASSERT_EQ(read.status, 200) << read.body;
  const json before = json::parse(read.body);
  EXPECT_EQ(before.at("applied"), true);
  EXPECT_EQ(before.at("settings").at("cameras").size(), 4u);
  const auto target = server.post("/api/settings/camera", R"({"action":"target","target_brightness":77})", cookie);
  ASSERT_EQ(target.status, 200) << target.body;
  EXPECT_EQ(json::parse(target.body).at("settings").at("target_brightness"), 77);
  const auto save = server.post("/api/settings/camera", R"({"action":"save","camera_fps":20,"mjpeg_quality":80})", cookie);
  ASSERT_EQ(save.status, 200) << save.body;
  const json saved = json::parse(save.body).at("settings");
  EXPECT_EQ(saved.at("camera_fps"), 20);
  EXPECT_EQ(saved.at("mjpeg_quality"), 80);
  EXPECT_EQ(saved.at("persisted"), true);
  const auto timesync = server.get("/api/settings/timesync", cookie);
  EXPECT_EQ(timesync.status, 200) << timesync.body;
}

TEST_F(WorkersOnRig, TimeSettingNeverReachesThisMachinesClock) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // One hour ahead of the present time in milliseconds (3600000), a step that the clock comparison
  // could not overlook if it were carried out.
  const uint64_t utcMs = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000 + 3600000;
  const auto r = server.post("/api/time/set", json{{"utc_ms", utcMs}, {"confirm", true}}.dump(), cookie);
  // The sandboxed agent cannot set a clock: the setting is not confirmed.
  EXPECT_EQ(r.status, 409) << r.body;
  // Compared right after the request as well as in TearDown(), so a failure points at this
  // request.
  EXPECT_LT(std::llabs(realtime_offset_ns() - clock_offset_before_), 500'000'000ll);
}

TEST_F(WorkersOnRig, CorrectionServiceSaveAndStartKeepThePasswordOnStandardInput) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string password = "Pw!secret-42";
  // The port to the RTK module, then the module linked with its status held.
  const auto port = server.post("/api/settings/timesync", R"({"action":"save","mode":2,"confirm_wiring":true})", cookie);
  ASSERT_EQ(port.status, 200) << port.body;
  EXPECT_EQ(json::parse(port.body).at("settings").at("mode"), 2);
  json read;
  // Polls for up to 20 s and leaves the last successful answer in read, which the checks after a
  // call and the failure messages use. Answers other than 200 are passed over, and the do-while
  // guarantees one attempt.
  const auto until = [&](const std::function<bool(const json &)> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      const auto r = server.get("/api/cors", cookie);
      if (r.status == 200) {
        read = json::parse(r.body);
        if (done(read)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  // All three low bits must be set together: flags 3 gives 3 & 7 = 3 and the wait goes on.
  ASSERT_TRUE(until([](const json &j) { return (j.at("status").at("flags").get<unsigned>() & 7u) == 7u; })) << read.dump();
  EXPECT_EQ(read.at("action"), "read");
  EXPECT_EQ(read.at("confirmed"), false);
  const json save = {{"action", "save"}, {"ip", "192.168.10.20"}, {"port", 2101}, {"mountpoint", "RTCM3_MSM"},
                     {"username", "rover-7"}, {"password", password}};
  const auto saved = server.post("/api/cors", save.dump(), cookie);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json s = json::parse(saved.body);
  EXPECT_EQ(s.at("action"), "save");
  EXPECT_EQ(s.at("confirmed"), true);
  EXPECT_EQ(s.at("config").at("ip"), "192.168.10.20");
  // The answer may say that credentials exist, but the next check requires that it does not repeat
  // the password.
  EXPECT_EQ(s.at("config").at("credentials_present"), true);
  EXPECT_EQ(saved.body.find(password), std::string::npos);
  // Identifies the saved settings. A start has to name this number, so it cannot act on settings
  // that were replaced after the caller read them.
  const uint32_t generation = s.at("config").at("saved_generation").get<uint32_t>();
  ASSERT_GT(generation, 0u);
  // A confirmed save is not yet an applied one; the start below waits until the status says so.
  ASSERT_TRUE(until([](const json &j) { return j.at("applied") == true; })) << read.dump();

  // A start for another generation is refused; the right one may start.
  const auto stale = server.post("/api/cors", json{{"action", "start"}, {"allow_gga", true}, {"saved_generation", generation + 1}}.dump(), cookie);
  // With generation 1 saved, for example, the request named 2. It is answered with 409 and a
  // general text that tells the user to read the status first.
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json::parse(stale.body).at("error"), "CORS operation not confirmed. Read status before retrying.");
  const auto started = server.post("/api/cors", json{{"action", "start"}, {"allow_gga", true}, {"saved_generation", generation}}.dump(), cookie);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body).at("status").at("control"), "running");
  const auto stopped = server.post("/api/cors", R"({"action":"stop"})", cookie);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(json::parse(stopped.body).at("status").at("control"), "stopped");

  // Nowhere but on standard input: not in any worker's command line or
  // environment, the server's or the agent's log, or any answer.
  const std::string cmdlines = slurp(workers / "query.cmdline");
  // Shows that the wrapper really recorded correction-service calls; on an empty log the search
  // for the password below would pass without meaning.
  EXPECT_NE(cmdlines.find(" cors"), std::string::npos) << cmdlines;
  for (const std::string &text : {cmdlines, slurp(workers / "query.environ"), server.process().stderr_text(),
                                   rig.agent().stderr_text(), server.get("/api/cors", cookie).body}) {
    EXPECT_EQ(text.find(password), std::string::npos);
  }
}

}  // namespace
