// The hotspot and LiDAR Ethernet requests against real managers on fixture
// trees: request checks, the replies' byte layouts, and refusals while
// streams run.
#include "core/handlers/device_service_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/records/lidar_network_status.hpp"
#include "support/host_fixture.hpp"

namespace {

using orvex::le::load16;
using orvex::le::load32;
using orvex::test::ScopedHostPaths;
using orvex::test::ScratchDir;

// A read that fails leaves type at 0, so a check for the expected type then fails as well.
struct Frame {
  uint8_t type = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
};

// Runs the controllers in process on a scratch directory tree. The managers are not started by
// SetUp, so a test can first ask without one and then start it.
class DeviceServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controllers write to fds_[0] and the test reads from fds_[1]. The five-second receive
    // timeout turns a missing reply into a failed test instead of a hang.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    timeval tv{5, 0};
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    log_ = dir_.at("systemctl.calls");
    systemctl_ = dir_.script("systemctl", "echo \"$*\" >> " + log_ + "\nexit 0\n");
    proc_ = dir_.at("proc");
    sys_ = dir_.at("sys");
    run_ = dir_.at("run");
    dir_.mkdirs("sys/class/net/wlan0/phy80211");
    dir_.write("sys/devices/soc0/serial_number", "0123456789abcdef\n");
    paths_ = agent_host_paths_default();
    // The path table holds bare pointers into the string members, so those strings must not be
    // changed after this point.
    paths_.systemctl = systemctl_.c_str();
    paths_.proc = proc_.c_str();
    paths_.sys = sys_.c_str();
    paths_.hotspot_run = run_.c_str();
    paths_.networkd_links = run_.c_str();
    scoped_ = std::make_unique<ScopedHostPaths>(paths_);
    rt_ = std::make_unique<agent_runtime>();
  }
  // The ready flags tell which managers were started. Only those are shut down, and that happens
  // before the sockets close.
  void TearDown() override {
    if (rt_->wifi_ready) wifi_ap_manager_deinit(&rt_->wifi_manager);
    if (rt_->lidar_network_ready) lidar_network_manager_deinit(&rt_->lidar_network);
    close(fds_[0]);
    close(fds_[1]);
  }
  void start_wifi(const char *settings) {
    dir_.write("lib/wifi-hotspot.conf", settings);
    // A failed ASSERT returns from this helper before the ready flag is set, so TearDown does not
    // shut down a manager that never started.
    ASSERT_EQ(wifi_ap_manager_init(&rt_->wifi_manager, dir_.at("lib/wifi-hotspot.conf").c_str()), 0);
    rt_->wifi_ready = 1;
  }
  void start_lidar_network() {
    // No configuration file is written first, so the manager starts from its defaults, which the
    // status test reads back as host address 192.168.1.5.
    ASSERT_EQ(lidar_network_manager_init(&rt_->lidar_network, dir_.at("livox/network.conf").c_str()), 0);
    rt_->lidar_network_ready = 1;
  }
  Frame read_frame() {
    Frame f;
    uint8_t h[18];
    // The header is 18 bytes long, with the type at byte 7, the sequence at 10 and the payload
    // length at 14. MSG_WAITALL makes a short header count as no reply.
    if (recv(fds_[1], h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h)) {
      ADD_FAILURE() << "no reply";
      return f;
    }
    f.type = h[7];
    f.sequence = load32(h + 10);
    f.payload.resize(load32(h + 14));
    if (!f.payload.empty()) recv(fds_[1], f.payload.data(), f.payload.size(), MSG_WAITALL);
    return f;
  }
  // An error payload is a 16-bit code followed by a 48-byte text field, 50 bytes in all. The field
  // holds 47 characters and a terminator, so longer expected texts are cut to that length here.
  void expect_error(uint16_t code, const std::string &text) {
    Frame f = read_frame();
    ASSERT_EQ(f.type, 255);
    ASSERT_EQ(f.payload.size(), 50u);
    EXPECT_EQ(load16(f.payload.data()), code);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.payload.data() + 2)), text.substr(0, 47));
  }
  // The fixed sequence 7 lets the tests check that the reply echoes it. An empty payload is passed
  // as a null pointer with length 0.
  int wifi(uint8_t type, const std::vector<uint8_t> &payload = {}) {
    return wifi_controller_handle(fds_[0], type, 7, payload.empty() ? nullptr : payload.data(),
                                  static_cast<uint32_t>(payload.size()), rt_.get());
  }
  int network(uint8_t type, const std::vector<uint8_t> &payload = {}) {
    return lidar_network_controller_handle(fds_[0], type, 9, payload.empty() ? nullptr : payload.data(),
                                           static_cast<uint32_t>(payload.size()), rt_.get());
  }
  // Version and enabled are parameters so that a test can send bad values, while the size field
  // stays at the correct 8.
  static std::vector<uint8_t> wifi_set(uint16_t version, uint32_t enabled) {
    std::vector<uint8_t> p(8, 0);
    orvex::le::store16(p.data(), version);
    orvex::le::store16(p.data() + 2, 8);
    orvex::le::store32(p.data() + 4, enabled);
    return p;
  }
  // Three 16-byte address fields follow an 8-byte head, which gives 56 bytes. The zeroed buffer
  // terminates shorter strings, but a string of 16 or more characters fills its field with no
  // terminator.
  static std::vector<uint8_t> network_set(uint32_t enabled, const char *host, const char *mask, const char *lidar) {
    std::vector<uint8_t> p(56, 0);
    orvex::le::store16(p.data(), 1);
    orvex::le::store16(p.data() + 2, 56);
    orvex::le::store32(p.data() + 4, enabled);
    std::memcpy(p.data() + 8, host, std::min<size_t>(16, std::strlen(host)));
    std::memcpy(p.data() + 24, mask, std::min<size_t>(16, std::strlen(mask)));
    std::memcpy(p.data() + 40, lidar, std::min<size_t>(16, std::strlen(lidar)));
    return p;
  }

  // Members are destroyed in reverse order, so the runtime and the path override go before the
  // strings and the directory they depend on.
  ScratchDir dir_;
  std::string log_, systemctl_, proc_, sys_, run_;
  agent_host_paths paths_;
  std::unique_ptr<ScopedHostPaths> scoped_;
  std::unique_ptr<agent_runtime> rt_;
  int fds_[2] = {-1, -1};
};

TEST_F(DeviceServices, HotspotStatusLayoutAndSet) {
  start_wifi("version=1\nenabled=1\n");
  // Starting the manager with enabled=1 already restarts the service, before any request has
  // arrived.
  EXPECT_EQ(dir_.read("systemctl.calls"), "restart orvex-wifi-hotspot.service\n");
  ASSERT_EQ(wifi(15), 0);
  Frame f = read_frame();
  ASSERT_EQ(f.type, 144);
  EXPECT_EQ(f.sequence, 7u);
  ASSERT_EQ(f.payload.size(), 208u);
  const uint8_t *p = f.payload.data();
  EXPECT_EQ(load16(p), 1);
  EXPECT_EQ(load16(p + 2), 208);
  // 0x13 is bits 0, 1 and 4. After the switch-off below, bit 1 is gone and 0x11 remains.
  EXPECT_EQ(load32(p + 4), 0x13u);  // interface, enabled, persisted
  EXPECT_EQ(load32(p + 8), 0u);
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 12), "wlan0");
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 28), "0123456789abcdef");
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 61), "10.42.200.1");
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 77), "");
  EXPECT_EQ(p[205] | p[206] | p[207], 0);

  // The handler returns 0 for a refused request too. The refusal shows only in the error frame.
  ASSERT_EQ(wifi(16, wifi_set(2, 1)), 0);
  expect_error(50, "unsupported WiFi hotspot payload");
  ASSERT_EQ(wifi(16, wifi_set(1, 2)), 0);
  expect_error(50, "WiFi hotspot enabled must be 0 or 1");
  ASSERT_EQ(wifi(16, wifi_set(1, 0)), 0);
  f = read_frame();
  ASSERT_EQ(f.type, 144);
  EXPECT_EQ(load32(f.payload.data() + 4), 0x11u);
  EXPECT_EQ(dir_.read("lib/wifi-hotspot.conf"), "# Orvex WiFi hotspot configuration\nversion=1\nenabled=0\n");
  // The log is cumulative. It has gained just the stop line, so the two refused requests ran no
  // service command.
  EXPECT_EQ(dir_.read("systemctl.calls"),
            "restart orvex-wifi-hotspot.service\nstop orvex-wifi-hotspot.service\n");

  // One running stream is enough, and even the status request, which changes nothing, is refused.
  rt_->imu_streaming.store(1);
  ASSERT_EQ(wifi(15), 0);
  expect_error(53, "WiFi hotspot operations require idle video and IMU streams");
}

// The manager was never started. Both requests then report EINVAL, but status and save keep their
// own codes, 52 and 51.
TEST_F(DeviceServices, HotspotWithoutManager) {
  ASSERT_EQ(wifi(15), 0);
  expect_error(52, std::string("WiFi status failed: ") + std::strerror(EINVAL));
  ASSERT_EQ(wifi(16, wifi_set(1, 1)), 0);
  expect_error(51, std::string("WiFi config save failed: ") + std::strerror(EINVAL));
}

TEST_F(DeviceServices, LidarNetworkRequests) {
  ASSERT_EQ(network(20), 0);
  expect_error(54, "LiDAR network manager is unavailable");
  start_lidar_network();
  ASSERT_EQ(network(20), 0);
  Frame f = read_frame();
  ASSERT_EQ(f.type, 147);
  EXPECT_EQ(f.sequence, 9u);
  ASSERT_EQ(f.payload.size(), 208u);
  orvex::records::LidarNetworkStatusReply r;
  orvex::records::decode(f.payload.data(), f.payload.size(), &r);
  using R = orvex::records::LidarNetworkStatusReply;
  // This machine has no end0.
  EXPECT_EQ(r.flags, R::kEnabled | R::kConfigValid);
  // A missing interface does not make the status request fail. The reply keeps the valid
  // configuration flags and carries the problem in its error code and message.
  EXPECT_EQ(r.error_code, ENODEV);
  EXPECT_STREQ(r.interface.data(), "end0");
  EXPECT_STREQ(r.host_ip.data(), "192.168.1.5");
  EXPECT_STREQ(r.message.data(), "interface end0 is not present");

  std::vector<uint8_t> unterminated = network_set(1, "10.0.0.2", "255.255.255.0", "10.0.0.9");
  // Filling all 16 bytes of the host field leaves it without a terminator, which must be refused
  // before the text is parsed as an address.
  std::memset(unterminated.data() + 8, '1', 16);
  ASSERT_EQ(network(21, unterminated), 0);
  expect_error(56, "invalid LiDAR network request");
  ASSERT_EQ(network(21, network_set(2, "10.0.0.2", "255.255.255.0", "10.0.0.9")), 0);
  expect_error(56, "invalid LiDAR network request");
  ASSERT_EQ(network(21, network_set(1, "10.0.0.2", "255.255.255.0", "10.0.1.9")), 0);
  expect_error(56, "invalid IP/mask: host and LiDAR must be distinct usable addresses in one subnet");

  // Saved, then not applied (no end0): the status says both.
  ASSERT_EQ(network(21, network_set(1, "10.0.0.2", "255.255.255.0", "10.0.0.9")), 0);
  f = read_frame();
  ASSERT_EQ(f.type, 147);
  orvex::records::decode(f.payload.data(), f.payload.size(), &r);
  EXPECT_EQ(r.flags, R::kEnabled | R::kConfigValid | R::kPersisted);
  // The first accepted save gives generation 1, so the refused requests before it did not advance
  // the count.
  EXPECT_EQ(r.generation, 1u);
  EXPECT_STREQ(r.host_ip.data(), "10.0.0.2");
  EXPECT_EQ(std::string(r.message.data()), std::string("saved but cannot apply end0: ") + std::strerror(ENODEV));

  // The same settings were accepted a moment ago, so the running stream is the sole reason for
  // this refusal. The probe is refused with the same code but its own text.
  rt_->lidar_streaming.store(1);
  ASSERT_EQ(network(21, network_set(1, "10.0.0.2", "255.255.255.0", "10.0.0.9")), 0);
  expect_error(55, "stop LiDAR before changing end0 settings");
  ASSERT_EQ(network(22), 0);
  expect_error(55, "stop LiDAR before probing end0");
}

}  // namespace
