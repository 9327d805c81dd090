// orvex-agent --stdio as a real process: the SDK's flat client and raw host
// frames against its standard input and output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/records/network_info.hpp"
#include "orvex/roziraz.h"
#include "orvex/wire.h"
#include "support/agent_process.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::le::load16;
using orvex::le::load32;
using orvex::le::load64;

const std::string kAgent = ORVEX_BUILD_DIR "/agent/orvex-agent";
const std::string kSandbox = ORVEX_BUILD_DIR "/sim/orvex-sim-sandbox";

// The agent runs as on the board, as root, so it runs in the sandbox: without
// the capability to set clocks, in a network namespace of its own, with
// service-manager stand-ins that only record their calls in `calls`.
std::vector<std::string> sandboxed(const std::string &calls, std::vector<std::string> agent_args) {
  std::vector<std::string> args{"--calls", calls, "--", kAgent};
  args.insert(args.end(), agent_args.begin(), agent_args.end());
  return args;
}

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Reads one frame (at most 5 s for each part of it).
bool read_frame(int fd, orvex_wire_frame *out) {
  *out = {};
  orvex::test::HostFrame f;
  if (!orvex::test::read_host_frame(fd, &f)) return false;
  out->type = f.type;
  out->flags = f.flags;
  out->sequence = f.sequence;
  out->length = static_cast<uint32_t>(f.payload.size());
  if (out->length == 0) return true;
  out->payload = static_cast<uint8_t *>(std::malloc(out->length));
  std::memcpy(out->payload, f.payload.data(), out->length);
  return true;
}

// The host end of a socket pair whose other end is the agent's stdin/stdout.
class RawAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent also serves its local sockets under /run.
    ORVEX_REQUIRE_PRIVATE_RUN();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    host_ = sv[0];
    ASSERT_TRUE(agent_.start(
        kSandbox,
        sandboxed(calls_.str() + "/calls", {"--stdio", "--no-sensor-board", "--heartbeat-ms", "50"}),
        sv[1]));
    close(sv[1]);
    // Only a bound for a failing test: an agent in a loaded sanitizer build
    // can take seconds to start.
    timeval tv{20, 0};
    setsockopt(host_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    if (host_ >= 0) close(host_);
  }

  void send(uint8_t type, uint32_t seq, const std::vector<uint8_t> &payload = {}) {
    ASSERT_EQ(orvex_wire_send_frame(host_, type, seq, payload.data(),
                                    static_cast<uint32_t>(payload.size())),
              0);
  }

  // Next frame that is not a heartbeat (heartbeats are counted).
  orvex_wire_frame next() {
    for (;;) {
      orvex_wire_frame f{};
      if (!read_frame(host_, &f)) {
        ADD_FAILURE() << "no frame from the agent: " << std::strerror(errno) << "\n"
                      << agent_.stderr_text();
        return {};
      }
      if (f.type == 132) {
        EXPECT_EQ(f.sequence, 0u);
        EXPECT_EQ(f.length, 8u);
        ++heartbeats_;
        orvex_wire_frame_release(&f);
        continue;
      }
      frames_.push_back(f);
      return f;
    }
  }

  void expect_error(uint32_t seq, uint16_t code, const std::string &text) {
    orvex_wire_frame f = next();
    ASSERT_EQ(f.type, 255);
    EXPECT_EQ(f.sequence, seq);
    ASSERT_EQ(f.length, 50u);
    EXPECT_EQ(load16(f.payload), code);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.payload + 2)), text);
  }

  static std::vector<uint8_t> hello(const char *version, size_t size = 20) {
    std::vector<uint8_t> p(size, 0);
    orvex::le::store16(p.data(), 1);
    orvex::le::store16(p.data() + 2, 20);
    std::memcpy(p.data() + 4, version, std::strlen(version));
    return p;
  }

  ~RawAgent() override {
    for (auto &f : frames_) orvex_wire_frame_release(&f);
  }

  int host_ = -1;
  orvex::test::TempDir calls_;
  orvex::test::ChildProcess agent_;
  std::vector<orvex_wire_frame> frames_;
  int heartbeats_ = 0;
};

TEST_F(RawAgent, GarbageAndRequestsBeforeHelloThenTheVersionHandshake) {
  const uint8_t garbage[20] = {'Z', 'E', 'L', 'T', 0, 1, 2, 3, 'Z', 'E',
                               'L', 'T', 'A', 'N', 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(write(host_, garbage, sizeof garbage), 20);
  send(2, 1);
  expect_error(1, 41, "HELLO version authentication required");
  send(3, 2, {1, 2, 3});  // wrong size too: authentication comes first
  expect_error(2, 41, "HELLO version authentication required");
  send(200, 3);
  expect_error(3, 41, "HELLO version authentication required");

  send(1, 4, hello("1.2.0"));
  expect_error(4, 42, "SDK 1.2.0 != agent 1.3.0");
  send(1, 5, hello("1.3.01"));
  expect_error(5, 42, "SDK 1.3.01 != agent 1.3.0");
  send(1, 6, hello("1.3.0", 19));
  expect_error(6, 41, "invalid HELLO request size");
  send(3, 7);
  expect_error(7, 41, "HELLO version authentication required");

  send(1, 8, hello("1.3.0"));
  orvex_wire_frame h = next();
  ASSERT_EQ(h.type, 129);
  EXPECT_EQ(h.sequence, 8u);
  ASSERT_EQ(h.length, 108u);
  EXPECT_EQ(load16(h.payload), 1);
  EXPECT_EQ(load16(h.payload + 2), 18);
  EXPECT_EQ(load32(h.payload + 4), 0x00800000u);
  EXPECT_STREQ(reinterpret_cast<char *>(h.payload + 8), "orvex-agent");
  EXPECT_STREQ(reinterpret_cast<char *>(h.payload + 40), "1.3.0");
  EXPECT_EQ(load32(h.payload + 56), static_cast<uint32_t>(agent_.pid()));
  EXPECT_NE(load64(h.payload + 64), 0u);
  EXPECT_STREQ(reinterpret_cast<char *>(h.payload + 92), "unknown");  // no Sensor Board
}

TEST_F(RawAgent, GateTableAfterHello) {
  send(1, 1, hello("1.3.0"));
  ASSERT_EQ(next().type, 129);
  send(3, 2, {0});
  expect_error(2, 43, "invalid request payload size");
  send(14, 3, std::vector<uint8_t>(15, 0));
  expect_error(3, 43, "invalid request payload size");
  send(200, 4);
  expect_error(4, 1, "unknown message type");
  send(66, 5, std::vector<uint8_t>(208, 0x41));
  expect_error(5, 60, "RTK module unavailable");
  send(23, 6, std::vector<uint8_t>(8, 0));
  expect_error(6, 145, "Agent RTK solver removed; use Timesync RTK API");
  // Requests of absent services are refused, never answered as done: a
  // capture start without a Sensor Board, and the IMU start that would
  // follow it (capture was not kept).
  send(6, 7, std::vector<uint8_t>(20, 0));
  expect_error(7, 7, "sensor-board UART service is not running");
  send(8, 7, std::vector<uint8_t>(12, 0));
  expect_error(7, 44, "start camera before IMU in this session");
  // TIME_SET without a Sensor Board: no clock is touched, the result is
  // ENODEV.
  std::vector<uint8_t> set(16, 0);
  orvex::le::store32(set.data() + 8, 5);
  send(14, 8, set);
  orvex_wire_frame r = next();
  ASSERT_EQ(r.type, 143);
  ASSERT_EQ(r.length, 48u);
  EXPECT_EQ(static_cast<int32_t>(load32(r.payload + 28)), 19);
  EXPECT_EQ(load32(r.payload + 24), 0u);
  EXPECT_NE(agent_.stderr_text().find("rtc_device=none result=19"), std::string::npos);
  // KEEPALIVE is not answered: the next reply is the PING's.
  send(12, 9);
  send(3, 10);
  orvex_wire_frame pong = next();
  EXPECT_EQ(pong.type, 131);
  EXPECT_EQ(pong.sequence, 10u);
}

TEST_F(RawAgent, TimePingTimeSyncAndHeartbeats) {
  send(1, 1, hello("1.3.0"));
  ASSERT_EQ(next().type, 129);
  const uint64_t before = now_ms();
  send(2, 2);
  orvex_wire_frame t = next();
  ASSERT_EQ(t.type, 130);
  ASSERT_EQ(t.length, 8u);
  EXPECT_GE(load64(t.payload) + 1, before);
  EXPECT_LE(load64(t.payload), now_ms() + 1);
  for (uint32_t i = 1; i <= 3; ++i) {
    send(3, 10 + i);
    orvex_wire_frame p = next();
    ASSERT_EQ(p.type, 131);
    ASSERT_EQ(p.length, 16u);
    EXPECT_EQ(load64(p.payload), i);  // counter of this process
  }
  send(13, 20);
  orvex_wire_frame s = next();
  ASSERT_EQ(s.type, 142);
  ASSERT_EQ(s.length, 16u);
  const uint64_t rx = load64(s.payload), tx = load64(s.payload + 8);
  EXPECT_GT(rx, before * 1000 - 1000);
  EXPECT_GE(tx, rx);
  // Time control ended with the request: a second one succeeds.
  send(13, 21);
  EXPECT_EQ(next().type, 142);

  // Heartbeats go out between frames: after the frame that ends a wait
  // longer than the period, before the reply to the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  send(3, 30);
  EXPECT_EQ(next().type, 131);
  send(3, 31);
  EXPECT_EQ(next().type, 131);
  EXPECT_GE(heartbeats_, 1);
}

// NETWORK_INFO reaches the system's own snapshot: the 726-byte reply names
// this machine's host name and counts its IPv4 interfaces other than
// loopback.
TEST_F(RawAgent, NetworkInfoOverTheWire) {
  send(1, 1, hello("1.3.0"));
  ASSERT_EQ(next().type, 129);
  send(11, 2, {0});
  expect_error(2, 43, "invalid request payload size");
  send(11, 3);
  orvex_wire_frame f = next();
  ASSERT_EQ(f.type, 141);
  EXPECT_EQ(f.sequence, 3u);
  ASSERT_EQ(f.length, 726u);
  orvex::records::NetworkInfoReply r;
  orvex::records::decode(f.payload, f.length, &r);
  char host[64] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(std::string(r.hostname.data()), host);
  // The agent's network namespace has its loopback interface only, which
  // the reply leaves out.
  EXPECT_EQ(r.interface_count, 0u);
  EXPECT_EQ(r.flags & orvex::records::NetworkInfoReply::kPrimaryFound, 0u);
  // The session goes on.
  send(3, 4);
  EXPECT_EQ(next().type, 131);
}

// End of input does not end the agent; a stop signal does, with status 0.
TEST_F(RawAgent, EndOfInputKeepsRunningUntilStopped) {
  send(1, 1, hello("1.3.0"));
  ASSERT_EQ(next().type, 129);
  ASSERT_EQ(shutdown(host_, SHUT_WR), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(agent_.running());
  // Heartbeats keep coming while it waits.
  orvex_wire_frame f{};
  ASSERT_TRUE(read_frame(host_, &f));
  EXPECT_EQ(f.type, 132);
  orvex_wire_frame_release(&f);
  EXPECT_EQ(agent_.stop(SIGTERM, 5000), 0);
}

TEST_F(RawAgent, StopSignalWhileBlockedInARead) {
  // Once it has answered, the agent waits in a blocking read of its input.
  send(3, 1);
  expect_error(1, 41, "HELLO version authentication required");
  EXPECT_TRUE(agent_.running());
  EXPECT_EQ(agent_.stop(SIGINT, 5000), 0);
}

// True when thread `tid` of `pid` does not block `signo`: only such a thread
// can be handed a process-directed signal. (A runtime's own helper threads,
// such as ThreadSanitizer's background thread, block every signal; one sent
// to them with tgkill stays pending for good.)
bool takes_signal(pid_t pid, pid_t tid, int signo) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      return (blocked & (1ull << (signo - 1))) == 0;
    }
  }
  return false;
}

// The kernel may deliver the stop signal to any of the agent's threads that
// does not block it (its local servers run beside the transport loop): the
// loop blocked in its read must end all the same.
TEST_F(RawAgent, StopSignalTakenByAnotherThread) {
  send(3, 1);
  expect_error(1, 41, "HELLO version authentication required");
  const std::string tasks = "/proc/" + std::to_string(agent_.pid()) + "/task";
  std::vector<pid_t> others;
  for (int i = 0; i < 200 && others.empty(); ++i) {
    for (const auto &e : std::filesystem::directory_iterator(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
      if (tid != agent_.pid() && takes_signal(agent_.pid(), tid, SIGTERM)) others.push_back(tid);
    }
    if (others.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(others.empty()) << "the agent runs its local servers on threads of their own";
  ASSERT_EQ(syscall(SYS_tgkill, agent_.pid(), others.front(), SIGTERM), 0);
  EXPECT_EQ(agent_.wait(5000), 0) << agent_.stderr_text();
}

// The SDK's flat client, connected through a unix socket whose accepted end
// is the agent's standard input and output.
TEST(AgentStdio, FlatClientSession) {
  ORVEX_REQUIRE_PRIVATE_RUN();
  const orvex::test::TempDir tmp_dir("orvex-stdio");
  const char *dir = tmp_dir.str().c_str();
  const std::string path = std::string(dir) + "/agent.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  orvex_roziraz_config config;
  orvex_roziraz_config_default(&config);
  config.socket_path = path.c_str();
  config.command_timeout_ms = 5000;
  orvex_roziraz_client *client = nullptr;
  std::atomic<int> open_rc{1};
  std::thread opener([&] { open_rc = orvex_roziraz_open(&client, &config); });
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  orvex::test::ChildProcess agent;
  orvex::test::TempDir calls;
  ASSERT_TRUE(agent.start(
      kSandbox, sandboxed(calls.str() + "/calls", {"--stdio", "--no-sensor-board", "--heartbeat-ms", "100"}),
      conn));
  close(conn);
  opener.join();
  ASSERT_EQ(open_rc.load(), 0) << agent.stderr_text();

  orvex_roziraz_raw_frame f{};
  ASSERT_EQ(orvex_roziraz_command_raw(client, 2, nullptr, 0, 3000, &f), 0);
  EXPECT_EQ(f.type, 130);
  EXPECT_EQ(f.length, 8u);
  orvex_roziraz_raw_frame_release(&f);
  ASSERT_EQ(orvex_roziraz_command_raw(client, 3, nullptr, 0, 3000, &f), 0);
  EXPECT_EQ(f.type, 131);
  EXPECT_EQ(load64(f.payload), 1u);
  orvex_roziraz_raw_frame_release(&f);
  ASSERT_EQ(orvex_roziraz_command_raw(client, 13, nullptr, 0, 3000, &f), 0);
  EXPECT_EQ(f.type, 142);
  EXPECT_LE(load64(f.payload), load64(f.payload + 8));
  orvex_roziraz_raw_frame_release(&f);

  EXPECT_EQ(orvex_roziraz_command_raw(client, 200, nullptr, 0, 3000, &f), ORVEX_ROZIRAZ_EREJECTED);
  EXPECT_NE(std::string(orvex_roziraz_last_error(client)).find("code=1 unknown message type"),
            std::string::npos);
  // Capture is refused while its services are absent.
  orvex_roziraz_capture_config capture{30, 800, 2};
  EXPECT_NE(orvex_roziraz_start(client, &capture), 0);
  orvex_roziraz_gnss_status gnss{};
  EXPECT_EQ(orvex_roziraz_get_gnss_status(client, &gnss), 0) << orvex_roziraz_last_error(client);
  EXPECT_EQ(gnss.sensor_board_online, 0);

  orvex_roziraz_close(client);
  EXPECT_EQ(agent.stop(SIGTERM, 5000), 0);
  close(listener);
  unlink(path.c_str());
}

}  // namespace
