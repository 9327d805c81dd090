// The whole agent with its GNSS services on, as a process against the
// simulated Sensor Board and its GNSS receiver: the raw GNSS socket, the
// control socket's GNSS queries and the reference clock. The agent runs in
// orvex-sim-sandbox (see support/sim_rig.hpp): without the right to set
// clocks, with stand-ins for chronyc and systemctl, and a PPS device that
// pulses at each whole second.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/control_socket.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::FrameType;
using orvex::test::control_request;
using orvex::test::kControlSocket;
using Clock = std::chrono::steady_clock;

constexpr const char *kRawSocket = "/run/orvex-gnss-raw.sock";
constexpr const char *kStepFailed = "orvex-agent: Sensor Board coarse realtime step failed: Operation not permitted";

bool eventually(const std::function<bool()> &done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// CLOCK_REALTIME - CLOCK_MONOTONIC in ns: changes only when the machine's
// clock is stepped (chrony's slewing moves it by far less than a second).
int64_t realtime_offset_ns() {
  timespec r{}, m{};
  clock_gettime(CLOCK_REALTIME, &r);
  clock_gettime(CLOCK_MONOTONIC, &m);
  return (static_cast<int64_t>(r.tv_sec) - m.tv_sec) * 1'000'000'000 + (r.tv_nsec - m.tv_nsec);
}

class AgentGnssServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    clock_offset_before_ = realtime_offset_ns();
    env.unset("ORVEX_GNSS_SERVICES_ENABLE");  // on by default
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "recordings").string());
    env.set("ORVEX_PRODUCT_STATE_FILE", (dir.path() / "product-state").string());
    env.set("ORVEX_PRODUCT_CONFIG", (dir.path() / "product").string());
    env.set("ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE", (dir.path() / "time-source").string());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  // Heartbeats every 100 ms as on the board; the receiver's NMEA on the
  // shared data line. Time source 0: the board's internal timeline (seconds
  // since its start), far from this machine's clock; 1: host time, which the
  // pulses (whole seconds of this machine's clock) match.
  void start(const char *time_source) {
    ASSERT_TRUE(rig.start({"--heartbeat-ms", "100", "--product", "1", "--time-source", time_source, "--gnss-rate", "20"},
                          {"--heartbeat-ms", "200", "--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
  }

  void TearDown() override {
    // Whatever the agent tried, this machine's clock was not stepped.
    EXPECT_LT(std::llabs(realtime_offset_ns() - clock_offset_before_), 500'000'000ll);
  }

  std::string log() { return rig.agent().stderr_text(); }

  int64_t clock_offset_before_ = 0;
  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

TEST_F(AgentGnssServices, RawSocketCarriesTheReceiversNmea) {
  ASSERT_NO_FATAL_FAILURE(start("0"));
  ASSERT_TRUE(orvex::test::wait_for_path(kRawSocket, 10000)) << log();
  const int fd = orvex::test::connect_unix(kRawSocket, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  const std::string gga = "$GPGGA,120000.00,5230.0000,N,01320.0000,E,4,12,0.8,35.0,M,40.0,M,1.0,0001*79\r\n";
  const std::string rmc = "$GPRMC,120000.00,A,5230.0000,N,01320.0000,E,0.0,0.0,010125,,,A*5E\r\n";
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while ((got.find(gga) == std::string::npos || got.find(rmc) == std::string::npos) && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_NE(got.find(gga), std::string::npos) << got;
  EXPECT_NE(got.find(rmc), std::string::npos) << got;
}

TEST_F(AgentGnssServices, ControlSocketGnssQueriesAnswer) {
  ASSERT_NO_FATAL_FAILURE(start("0"));
  // The link's GNSS counters grow with the receiver's chunks.
  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        status = control_request("GNSS STATUS\n");
        return status.rfind("OK frames=", 0) == 0 && status.rfind("OK frames=0 ", 0) != 0;
      },
      10000))
      << status;
  // The raw server keeps the sentences: the observation window has them.
  orvex::GnssObservations obs;
  ASSERT_TRUE(eventually(
      [&] {
        obs = orvex::roziraz::gnssObservations(0, 0, kControlSocket, 2000);
        return obs.observations.size() >= 2;
      },
      10000));
  bool gga = false;
  for (const auto &o : obs.observations) {
    if (o.data.rfind("$GPGGA,120000.00,5230.0000,N", 0) == 0) gga = true;
  }
  EXPECT_TRUE(gga);
  // A second query from the returned cursor gets only what came later.
  const auto later = orvex::roziraz::gnssObservations(obs.end_sequence, obs.revision, kControlSocket, 2000);
  for (const auto &o : later.observations) EXPECT_GT(o.sequence, obs.observations.back().sequence);
  const auto raw = orvex::roziraz::gnssRaw(0, 0, kControlSocket, 2000);
  EXPECT_FALSE(raw.records.empty());
  // The navigation parser and the reference clock's quality answer their
  // own way; no pair has been accepted on the board's internal timeline.
  EXPECT_EQ(control_request("GNSS NAVIGATION STATUS\n").rfind("OK ", 0) == 0 ||
                control_request("GNSS NAVIGATION STATUS\n").rfind("ERR receiver-navigation-offline", 0) == 0,
            true);
  EXPECT_EQ(control_request("RK PPS STATUS\n").rfind("ERR rk-pps-not-ready code=", 0), 0u);
}

// The sandbox's network namespace holds loopback only: the agent's LiDAR
// Ethernet set-up finds no `end0`, whatever this machine has.
TEST_F(AgentGnssServices, AgentSeesOnlyLoopback) {
  ASSERT_NO_FATAL_FAILURE(start("0"));
  std::ifstream dev("/proc/" + std::to_string(rig.agent().pid()) + "/net/dev");
  std::vector<std::string> names;
  int line_no = 0;
  for (std::string line; std::getline(dev, line);) {
    if (++line_no <= 2) continue;  // the two heading lines
    const size_t colon = line.find(':');
    const size_t first = line.find_first_not_of(' ');
    if (colon != std::string::npos) names.push_back(line.substr(first, colon - first));
  }
  EXPECT_EQ(names, std::vector<std::string>{"lo"});
  EXPECT_TRUE(eventually(
      [&] { return log().find("LiDAR network startup apply failed: No such device") != std::string::npos; },
      5000))
      << log();
}

// The pulse paired with a label seconds away from this machine's clock asks
// for a coarse step; without CAP_SYS_TIME it fails with EPERM, which is
// logged once, and chrony is restarted (through the stand-in) because the
// sensor clock mapping began.
TEST_F(AgentGnssServices, CoarseStepFailsWithoutTheClockCapability) {
  ASSERT_NO_FATAL_FAILURE(start("0"));
  // CAP_SYS_TIME (bit 25) is in none of the agent's capability sets.
  std::ifstream status("/proc/" + std::to_string(rig.agent().pid()) + "/status");
  int sets = 0;
  for (std::string line; std::getline(status, line);) {
    for (const char *set : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
      if (line.rfind(set, 0) != 0) continue;
      ++sets;
      EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & (1ull << 25), 0u) << line;
    }
  }
  EXPECT_EQ(sets, 5);
  ASSERT_TRUE(eventually([&] { return log().find(kStepFailed) != std::string::npos; }, 15000)) << log();
  EXPECT_EQ(log().find("RK realtime coarse-stepped"), std::string::npos);
  ASSERT_TRUE(eventually(
      [&] {
        return rig.time_service_calls().find("systemctl restart --no-block chrony.service\n") != std::string::npos;
      },
      5000))
      << rig.time_service_calls();
  // The time-source file names the board's internal clock.
  EXPECT_EQ(orvex::test::read_text_file(dir.path() / "time-source"), "internal\n");
  // Logged once per distinct error, not every second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string text = log();
  EXPECT_EQ(text.find(kStepFailed), text.rfind(kStepFailed));
  EXPECT_TRUE(rig.agent().running());
}

// On host time the board's labels match the pulses: pairs are accepted, their
// offsets recorded, and nothing is stepped. TIME_SET then waits for the
// system clock through chronyc (the stand-in).
TEST_F(AgentGnssServices, PairsOnHostTimeThenTimeSetWaitsThroughChronyc) {
  ASSERT_NO_FATAL_FAILURE(start("1"));
  std::string pps;
  EXPECT_TRUE(eventually(
      [&] {
        pps = control_request("RK PPS STATUS\n");
        return pps.rfind("OK current_offset_ns=", 0) == 0;
      },
      10000))
      << pps << "\n"
      << log();
  EXPECT_EQ(orvex::test::read_text_file(dir.path() / "time-source"), "host\n");
  EXPECT_EQ(log().find("coarse"), std::string::npos) << log();
  // TIME_SET converts the host's correction through the sensor clock
  // mapping, which must have aligned on the accepted pairs first.
  ASSERT_TRUE(eventually([&] { return log().find(" aligned=1 ") != std::string::npos; }, 15000)) << log();

  orvex::roziraz::ClientOptions o;
  o.socket_path = orvex::test::kStreamSocket;
  o.command_timeout_ms = 20000;
  auto client = orvex::roziraz::Client::open(o);
  std::vector<uint8_t> set(16, 0);
  orvex::le::store32(set.data() + 8, 5);  // system and PTP clocks
  const orvex::Frame reply = client.command(FrameType::TIME_SET, set, 20000);
  ASSERT_EQ(static_cast<int>(reply.type), 143);
  ASSERT_EQ(reply.payload.size(), 48u);
  EXPECT_NE(rig.time_service_calls().find("chronyc -a waitsync 100 0.005 0 0.05\n"), std::string::npos)
      << rig.time_service_calls() << log();
  // No PTP hardware clock here: the confirmation fails, nothing was set.
  EXPECT_NE(orvex::le::load32(reply.payload.data() + 28), 0u);
  client.close();
}

}  // namespace
