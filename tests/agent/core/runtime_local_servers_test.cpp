// The runtime's two local servers over a runtime record whose Sensor Board
// link runs on the simulated board and whose raw GNSS server reads scripted
// chunks: what a local session leaves behind when its client goes, and the
// GNSS windows the runtime serves over the wire and the control socket.
#include "core/runtime/runtime_local_servers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link/agent_wire.h"
#include "core/link/sessions.h"
#include "core/runtime/runtime.h"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/control_socket.hpp"
#include "sensorboard/gnss_raw_server.h"
#include "sim/gnss_source.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/board_link.hpp"
#include "support/gnss_chunk_feed.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"

using namespace std::chrono_literals;
using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::Client;
using orvex::roziraz::ClientOptions;

namespace {

using Chunks = orvex::test::GnssChunkFeed;

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

int connect_stream() {
  const int fd = orvex::test::connect_unix(orvex::test::kStreamSocket, SOCK_STREAM);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request frame; the type of the reply (heartbeats skipped), 0 on failure.
int exchange(int fd, uint8_t type, uint32_t sequence, const std::vector<uint8_t> &payload) {
  if (!orvex::test::send_host_frame(fd, type, sequence, payload)) return 0;
  for (;;) {
    orvex::test::HostFrame frame;
    if (!orvex::test::read_host_frame(fd, &frame)) return 0;
    if (frame.type != 132) return frame.type;
  }
}

class RuntimeLocalServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    for (const char *n : {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG"}) env.unset(n);
    orvex_session_reset_for_test(0, 0);
    ASSERT_TRUE(link.start());
    {
      orvex::test::StderrCapture quiet;
      runtime_init(rt.get());
    }
    rt->sensor_board = link.sdk();
    ASSERT_EQ(orvex_gnss_raw_server_start_with_reader(&rt->gnss_raw_server, &Chunks::read, &chunks,
                                                      "/run/orvex-test-gnss-raw.sock"),
              0);
    ASSERT_EQ(runtime_local_servers_start(rt.get(), 200), 0);
    started = true;
    ASSERT_TRUE(orvex::test::wait_for_path(orvex::test::kStreamSocket, 5000));
    ASSERT_TRUE(orvex::test::wait_for_path(orvex::test::kControlSocket, 5000));
  }

  void TearDown() override {
    if (!started) return;
    orvex::test::StderrCapture quiet;
    EXPECT_EQ(runtime_local_servers_stop(rt.get()), 0);
    orvex_gnss_raw_server_stop(&rt->gnss_raw_server);
    rt->sensor_board = nullptr;  // the link belongs to the fixture
    runtime_deinit(rt.get());
    orvex_session_reset_for_test(0, 0);
  }

  // The stream server has ended the session of its last client.
  bool session_ended() {
    return wait_until([&] { return rt->primary_write_fd.load() == -1; });
  }

  orvex::test::ScopedEnv env;
  orvex::test::BoardLink link;
  Chunks chunks;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
  bool started = false;
};

TEST_F(RuntimeLocalServers, ClientThatLeavesWithTheRoverTapGivesItUp) {
  // A bare client: HELLO, ROVER_RTCM_START, then it just goes away (the
  // SDK's own close would send ROVER_RTCM_STOP first).
  const int fd = connect_stream();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(exchange(fd, 1, 1, orvex::test::hello_request_payload(Client::sdkVersion())), 129);
  ASSERT_EQ(exchange(fd, 59, 2, {}), 183);
  ASSERT_TRUE(wait_until([&] { return rt->primary_write_fd.load() >= 0; }));
  const int session = rt->primary_write_fd.load();
  // Another session cannot take the tap while this one holds it.
  EXPECT_EQ(orvex_gnss_raw_server_usb_set_enabled(&rt->gnss_raw_server, session + 100, true), -EBUSY);

  close(fd);
  ASSERT_TRUE(session_ended());
  EXPECT_FALSE(orvex_session_owner_is_authenticated(session));
  EXPECT_EQ(orvex_gnss_raw_server_usb_set_enabled(&rt->gnss_raw_server, session + 100, true), 0)
      << "the departed client still owns the rover RTCM tap";
  EXPECT_EQ(orvex_gnss_raw_server_usb_set_enabled(&rt->gnss_raw_server, session + 100, false), 0);
}

TEST_F(RuntimeLocalServers, GnssWindowsOverTheWireAndTheControlSocketAgree) {
  std::vector<std::string> sentences;
  for (int i = 0; i < 3; ++i) {
    std::string s = orvex::sim::GnssSource::nmea(
        "GPGGA,1203" + std::to_string(10 + i) + ".00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    chunks.push(s);
    s.resize(s.size() - 2);  // without CR LF
    sentences.push_back(s);
  }
  ASSERT_TRUE(wait_until([&] {
    return orvex::roziraz::gnssObservations(0, 0, orvex::test::kControlSocket, 2000)
               .observations.size() == sentences.size();
  }));
  const orvex::GnssObservations by_socket =
      orvex::roziraz::gnssObservations(0, 0, orvex::test::kControlSocket, 2000);

  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 5000));
  std::vector<uint8_t> query(24, 0);
  orvex::le::store16(query.data(), 1);
  orvex::le::store16(query.data() + 2, 24);
  const Frame obs = client.command(FrameType::GNSS_OBSERVER_GET, query, 5000);
  ASSERT_EQ(obs.type, FrameType::GNSS_OBSERVER_DATA);
  const orvex::GnssObservations by_wire = orvex::parseGnssObservations(obs);
  EXPECT_EQ(by_wire.revision, rt->gnss_raw_server.identity);
  EXPECT_EQ(by_wire.revision, by_socket.revision);
  ASSERT_EQ(by_wire.observations.size(), sentences.size());
  for (size_t i = 0; i < sentences.size(); ++i) {
    EXPECT_EQ(by_wire.observations[i].data, sentences[i]);
    EXPECT_EQ(by_wire.observations[i].sequence, by_socket.observations[i].sequence);
  }

  // The raw window of the same bytes, continued from its cursor.
  orvex::le::store32(query.data() + 4, 1);
  const Frame raw = client.command(FrameType::GNSS_OBSERVER_GET, query, 5000);
  ASSERT_EQ(raw.type, FrameType::GNSS_OBSERVER_DATA);
  const orvex::GnssRawBatch batch = orvex::parseGnssRaw(raw);
  std::string bytes;
  for (const auto &r : batch.records) bytes.append(r.data.begin(), r.data.end());
  std::string expected;
  for (const std::string &s : sentences) expected += s + "\r\n";
  EXPECT_EQ(bytes, expected);
  EXPECT_FALSE(batch.more);
}

}  // namespace
