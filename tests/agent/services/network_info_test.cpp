// NETWORK_INFO from a fixture tree (route table, sysfs MAC files,
// resolv.conf) and a hand-made interface list, decoded from the 726 bytes as
// the SDK reads them.
#include "services/network_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>

#include "orvex/records/record_io.hpp"
#include "support/host_fixture.hpp"

namespace {

using orvex::records::NetworkInfoReply;
using orvex::test::ScopedHostPaths;
using orvex::test::ScratchDir;

// A fixed interface list, as getifaddrs would give it.
struct FakeInterfaces {
  // Each ifaddrs entry points into the other two containers. A deque leaves its elements in place
  // when it grows at the end, so those pointers survive later add() calls; a vector could move
  // them.
  std::deque<sockaddr_in> addresses;
  std::deque<ifaddrs> entries;
  std::deque<std::string> names;

  sockaddr *address(const char *text) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    addresses.push_back(sin);
    return reinterpret_cast<sockaddr *>(&addresses.back());
  }
  void add(const char *name, const char *ip, const char *mask, unsigned flags) {
    names.emplace_back(name);
    ifaddrs e{};
    e.ifa_name = names.back().data();
    e.ifa_flags = flags;
    e.ifa_addr = address(ip);
    // A null mask stands for an interface that has none; the reply then shows "-" in its place.
    e.ifa_netmask = mask ? address(mask) : nullptr;
    entries.push_back(e);
  }
  ifaddrs *list() {
    // The entries are linked only once all have been added. Writing i + 1 < size() avoids the wrap
    // of size() - 1 on an empty list, and the last entry keeps its null ifa_next.
    for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i].ifa_next = &entries[i + 1];
    return entries.empty() ? nullptr : &entries.front();
  }
};

// The callbacks have no context argument, so the list reaches them through this pointer. fill()
// sets it before each use, and the fake must live until fill() returns.
FakeInterfaces *g_fake = nullptr;
int fake_get(ifaddrs **out) {
  *out = g_fake->list();
  return 0;
}
// Nothing to free: the entries belong to the FakeInterfaces object of the test.
void fake_free(ifaddrs *) {}
int fake_host(char *name, size_t size) {
  std::snprintf(name, size, "%s", "rig-0042");
  return 0;
}
int failing_get(ifaddrs **) { return -1; }

template <size_t N>
std::string text(const std::array<char, N> &field) {
  return std::string(field.data(), orvex::records::text_length(field));
}

NetworkInfoReply fill(FakeInterfaces &fake, bool list_fails = false) {
  g_fake = &fake;
  network_info_sources sources{list_fails ? failing_get : fake_get, fake_free, fake_host};
  NetworkInfoReply reply;
  network_info_fill(&sources, &reply);
  // Through the wire bytes, as the host reads them.
  uint8_t bytes[NetworkInfoReply::kSize];
  // The checks run on the decoded copy, so a field that is filled correctly but lost or shifted in
  // encoding fails as well.
  orvex::records::encode(reply, bytes);
  NetworkInfoReply back;
  orvex::records::decode(bytes, sizeof bytes, &back);
  return back;
}

class NetworkInfoTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:01\n");
    dir_.write("sys/class/net/wlan0/address", "aa:bb:cc:dd:ee:02\n");
    dir_.write("etc/resolv.conf",
               "# generated\nsearch lan\nnameserver 192.168.1.1\nnameserver 8.8.8.8\n  nameserver 9.9.9.9\n"
               "nameserver 1.1.1.1\n");
    paths_ = agent_host_paths_default();
    proc_ = dir_.at("proc");
    sys_ = dir_.at("sys");
    resolv_ = dir_.at("etc/resolv.conf");
    // paths_ holds bare pointers into these member strings, so the strings must stay alive and
    // unchanged while the paths are in use.
    paths_.proc = proc_.c_str();
    paths_.sys = sys_.c_str();
    paths_.resolv_conf = resolv_.c_str();
  }
  void route(const std::string &rows) {
    dir_.write("proc/net/route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + rows);
  }
  ScratchDir dir_;
  agent_host_paths paths_;
  std::string proc_, sys_, resolv_;
};

TEST_F(NetworkInfoTree, NoDefaultRouteThreeNameservers) {
  // Addresses in the route table are hexadecimal with the bytes reversed: 0001A8C0 reads from the
  // end as C0.A8.01.00, or 192.168.1.0. The destination is not zero, so this is no default route
  // and the gateway stays empty.
  route("eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  ScopedHostPaths scoped(paths_);
  FakeInterfaces fake;
  fake.add("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
  fake.add("eth0", "192.168.1.20", "255.255.255.0", IFF_UP | IFF_BROADCAST);
  fake.add("wlan0", "10.42.200.1", nullptr, IFF_BROADCAST);
  const NetworkInfoReply r = fill(fake);
  EXPECT_EQ(r.flags, NetworkInfoReply::kPrimaryUp | NetworkInfoReply::kPrimaryFound | NetworkInfoReply::kDnsFound);
  // The loopback interface is left out of the count and the list; wlan0 is listed although it is
  // down.
  EXPECT_EQ(r.interface_count, 2);
  EXPECT_EQ(text(r.hostname), "rig-0042");
  EXPECT_EQ(text(r.gateway), "");
  EXPECT_EQ(text(r.interface), "eth0");
  EXPECT_EQ(text(r.ipv4), "192.168.1.20");
  EXPECT_EQ(text(r.netmask), "255.255.255.0");
  EXPECT_EQ(text(r.mac), "aa:bb:cc:dd:ee:01");
  // The indented line does not match "nameserver %63s".
  EXPECT_EQ(text(r.dns), "192.168.1.1,8.8.8.8,1.1.1.1");
  EXPECT_EQ(text(r.interfaces),
            "eth0 192.168.1.20/255.255.255.0 mac=aa:bb:cc:dd:ee:01 flags=0x3\n"
            "wlan0 10.42.200.1/- mac=aa:bb:cc:dd:ee:02 flags=0x2");
}

TEST_F(NetworkInfoTree, DefaultRouteInterfaceIsPrimary) {
  route("eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t01C82A0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  ScopedHostPaths scoped(paths_);
  FakeInterfaces fake;
  fake.add("eth0", "192.168.1.20", "255.255.255.0", IFF_UP);
  fake.add("wlan0", "10.42.200.7", "255.255.255.0", 0);  // down
  fake.add("usb0", "172.16.0.2", "255.255.0.0", IFF_UP);  // no MAC file
  const NetworkInfoReply r = fill(fake);
  // The default route decides the primary interface even when that interface is down, so
  // kPrimaryFound is set without kPrimaryUp. Its gateway 01C82A0A reads as 0A.2A.C8.01, or
  // 10.42.200.1.
  EXPECT_EQ(r.flags, NetworkInfoReply::kPrimaryFound | NetworkInfoReply::kDefaultRoute | NetworkInfoReply::kDnsFound);
  EXPECT_EQ(text(r.gateway), "10.42.200.1");
  EXPECT_EQ(text(r.interface), "wlan0");
  EXPECT_EQ(text(r.ipv4), "10.42.200.7");
  EXPECT_EQ(text(r.mac), "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(r.interface_count, 3);
  EXPECT_NE(text(r.interfaces).find("usb0 172.16.0.2/255.255.0.0 mac=- flags=0x1"), std::string::npos);
}

TEST_F(NetworkInfoTree, NothingReadableLeavesFieldsEmpty) {
  paths_.resolv_conf = "/nonexistent/resolv.conf";
  ScopedHostPaths scoped(paths_);
  FakeInterfaces fake;
  // No route table is written and the interface list fails, yet the host name is still filled in,
  // as it comes from its own source.
  const NetworkInfoReply r = fill(fake, true);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.interface_count, 0);
  EXPECT_EQ(text(r.interface), "");
  EXPECT_EQ(text(r.dns), "");
  EXPECT_EQ(text(r.hostname), "rig-0042");
}

// A long list stops at the line that starts past 510 characters; every
// field stays terminated.
TEST_F(NetworkInfoTree, LongInterfaceListIsCut) {
  route("");
  ScopedHostPaths scoped(paths_);
  FakeInterfaces fake;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "veth" + std::to_string(i);
    // The pointer passed in refers to an element of the deque that add() appends to; it stays
    // valid because appending moves no element.
    fake.add(fake.names.emplace_back(name).c_str(), "10.0.0.1", "255.255.255.0", IFF_UP);
  }
  const NetworkInfoReply r = fill(fake);
  // The count covers all interfaces, also those whose lines were cut. A line takes about 45
  // characters, so twenty need some 900, well past the limit.
  EXPECT_EQ(r.interface_count, 20);
  EXPECT_EQ(r.interfaces.back(), '\0');
  EXPECT_LE(text(r.interfaces).size(), 511u);
  EXPECT_GT(text(r.interfaces).size(), 450u);
}

}  // namespace
