// The session controller over a real Sensor Board link on the simulated
// board: HELLO's firmware version, the GNSS timing flags and the board side
// of a host time set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/dispatcher.h"
#include "core/link/host_link_agent.h"
#include "core/link/sessions.h"
#include "orvex/common/le.hpp"
#include "sensorboard/agent_time.h"
#include "support/board_link.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using orvex::le::load16;
using orvex::le::load32;
using orvex::le::load64;

std::mutex &control_mutex() {
  static std::mutex m;
  return m;
}

struct Reply {
  uint8_t type = 0;
  uint32_t sequence = 0;
  Bytes payload;
};

class HostLinkBoard : public orvex::test::BoardLinkFixture {
 protected:
  void SetUp() override {
    BoardLinkFixture::SetUp();
    orvex_session_reset_for_test(0, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    timeval tv{10, 0};
    setsockopt(sv_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sources_.board = sdk;
    host_link_agent_services(&services_, &sources_);
    // The control lock is the runtime record's; this link has none of its own.
    services_.control_lock = [](void *) { control_mutex().lock(); };
    services_.control_unlock = [](void *) { control_mutex().unlock(); };
    // chrony is not ours to run here: its wait fails.
    ops_ = *agent_time_default_ops();
    ops_.chronyc_path = "/bin/false";
    agent_time_set_ops(&ops_);
    ASSERT_TRUE(wait_online());
  }
  void TearDown() override {
    agent_time_set_ops(nullptr);
    close(sv_[0]);
    close(sv_[1]);
    orvex_session_reset_for_test(0, 0);
    BoardLinkFixture::TearDown();
  }

  Reply ask(uint8_t type, uint32_t seq, Bytes payload = {}) {
    uint8_t header[18];
    wire_build_header(header, type, seq, static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(dispatch_frame(&services_, sv_[0], header, payload.data()), 0);
    Reply r;
    uint8_t h[18];
    if (recv(sv_[1], h, sizeof h, MSG_WAITALL) != 18) return r;
    r.type = h[7];
    r.sequence = load32(h + 10);
    r.payload.resize(load32(h + 14));
    if (!r.payload.empty()) recv(sv_[1], r.payload.data(), r.payload.size(), MSG_WAITALL);
    return r;
  }
  void hello() {
    Bytes p(20, 0);
    orvex::le::store16(p.data(), 1);
    orvex::le::store16(p.data() + 2, 20);
    std::memcpy(p.data() + 4, "1.3.0", 5);
    hello_ = ask(1, 1, p);
    ASSERT_EQ(hello_.type, 129);
  }
  static Bytes time_set(uint32_t flags) {
    Bytes p(16, 0);
    orvex::le::store64(p.data(), 1500);
    orvex::le::store32(p.data() + 8, flags);
    return p;
  }

  int sv_[2];
  host_link_agent_sources sources_{};
  host_link_services services_{};
  agent_time_ops ops_{};
  Reply hello_;
};

TEST_F(HostLinkBoard, HelloCarriesTheBoardFirmwareAndTimingSeesItOnline) {
  hello();
  sensor_board_status st{};
  ASSERT_EQ(sensor_board_uart_sdk_get_status(sdk, &st), 0);
  ASSERT_NE(st.firmware_version, 0u);
  const std::string version = std::to_string(st.firmware_version >> 24) + "." +
                              std::to_string((st.firmware_version >> 16) & 0xFF) + "." +
                              std::to_string(st.firmware_version & 0xFFFF);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(hello_.payload.data() + 92)), version);
  Reply t = ask(58, 2);
  ASSERT_EQ(t.payload.size(), 104u);
  EXPECT_EQ(load32(t.payload.data() + 4) & 0x3u, 0x3u);  // online
  EXPECT_EQ(load32(t.payload.data() + 28), 5000u);
  Reply r = ask(61, 3);
  ASSERT_EQ(r.payload.size(), 56u);
  EXPECT_EQ(load32(r.payload.data() + 4) & 0x1u, 1u);
}

TEST_F(HostLinkBoard, ExternalGnssTimeIsAuthoritative) {
  hello();
  // The simulated board runs on GNSS time by default.
  Reply r = ask(14, 2, time_set(5));
  ASSERT_EQ(r.type, 255);
  EXPECT_EQ(load16(r.payload.data()), 55);
  EXPECT_STREQ(reinterpret_cast<const char *>(r.payload.data() + 2),
               "SensorBoard external GNSS is authoritative");
}

// The board takes the host's time and runs on it (three new second labels);
// the chain then stops at chrony's wait, which fails here.
TEST_F(HostLinkBoard, TimeSetHandsTheTimeToTheBoardAndWaitsForIt) {
  // A board on host time (an earlier time set) takes a new one.
  board->modify([](orvex::sim::SensorBoardState &s) {
    s.time_source = 1;
    s.nmea_fresh = 0;
  });
  ASSERT_TRUE(wait_for([&] {
    sensor_board_status st{};
    return sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.time_source == 1;
  }));
  hello();
  Reply r = ask(14, 2, time_set(7));
  ASSERT_EQ(r.type, 143);
  ASSERT_EQ(r.payload.size(), 48u);
  EXPECT_EQ(static_cast<int32_t>(load32(r.payload.data() + 28)), 5);  // EIO from chrony's wait
  EXPECT_EQ(static_cast<int64_t>(load64(r.payload.data() + 16)), 1500);
  sensor_board_status st{};
  ASSERT_EQ(sensor_board_uart_sdk_get_status(sdk, &st), 0);
  EXPECT_EQ(st.time_source, 1u);  // the board now runs on host time
  int kind = -1;
  orvex_session_owner(&kind, nullptr);
  EXPECT_EQ(kind, ORVEX_OWNER_NONE);
}

}  // namespace
