// The Wi-Fi hotspot manager against a fixture tree (sysfs, /proc, the unit's
// run-time files, networkd's link state) and a stand-in systemctl that records
// its calls: the settings file, status, when reconcile runs the unit command,
// and the command's time limit with its process-group kill.
#include "services/wifi_ap_manager.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/host_fixture.hpp"

namespace {

using orvex::test::ScopedHostPaths;
using orvex::test::ScratchDir;

constexpr const char *kSettingsText = "# Orvex WiFi hotspot configuration\nversion=1\nenabled=1\n";

class Hotspot : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.at("systemctl.calls");
    systemctl_ = dir_.script("systemctl", "echo \"$*\" >> " + log_ + "\n" + "[ -e " + dir_.at("hang") +
                                              " ] && { trap '' TERM; sleep 1000 & echo $! > " + dir_.at("grandchild") +
                                              "; wait; }\n" + "[ -e " + dir_.at("fail") + " ] && exit 5\nexit 0\n");
    proc_ = dir_.at("proc");
    sys_ = dir_.at("sys");
    run_ = dir_.at("run/orvex-wifi-hotspot");
    links_ = dir_.at("run/systemd/netif/links");
    dir_.mkdirs("proc/net");
    dir_.mkdirs("sys/class/net");
    dir_.mkdirs("run/orvex-wifi-hotspot");
    paths_ = agent_host_paths_default();
    paths_.systemctl = systemctl_.c_str();
    paths_.proc = proc_.c_str();
    paths_.sys = sys_.c_str();
    paths_.hotspot_run = run_.c_str();
    paths_.networkd_links = links_.c_str();
    scoped_ = std::make_unique<ScopedHostPaths>(paths_);
    settings_ = dir_.at("var/lib/orvex/wifi-hotspot.conf");
  }
  std::string calls() {
    std::string c = dir_.read("systemctl.calls");
    std::remove(log_.c_str());
    return c;
  }
  // A wireless wlan0 whose hostapd (this process) runs with `config`.
  void access_point(const std::string &config) {
    dir_.mkdirs("sys/class/net/wlan0/phy80211");
    dir_.write("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    const std::string pid = std::to_string(getpid());
    dir_.write("run/orvex-wifi-hotspot/hostapd.pid", pid + "\n");
    const std::string cmdline = std::string("/usr/sbin/hostapd\0-B\0", 21) + config + std::string("\0", 1);
    dir_.write("proc/" + pid + "/cmdline", cmdline);
    dir_.write("sys/devices/soc0/serial_number", "c3d9b8674f4b94f6\n");
  }

  ScratchDir dir_;
  std::string log_, systemctl_, proc_, sys_, run_, links_, settings_;
  agent_host_paths paths_;
  std::unique_ptr<ScopedHostPaths> scoped_;
};

TEST_F(Hotspot, InvalidSettingsAreReplacedWithEnabled) {
  const std::string rows[] = {"version=1\nenabled=2\n", "enabled=0\n", "version=2\nenabled=0\n", "garbage\n",
                              // A negative number is not 1 (nor any other value).
                              "version=1\nenabled=-4294967295\n", "version=1\nenabled=1x\n",
                              "version=1\nenabled=18446744073709551617\n", "version=1\nenabled=\n"};
  for (const std::string &text : rows) {
    dir_.write("var/lib/orvex/wifi-hotspot.conf", text);
    wifi_ap_manager m;
    ASSERT_EQ(wifi_ap_manager_init(&m, settings_.c_str()), 0) << text;
    EXPECT_EQ(dir_.read("var/lib/orvex/wifi-hotspot.conf"), kSettingsText) << text << "(replaced)";
    wifi_ap_status s{};
    ASSERT_EQ(wifi_ap_manager_get_status(&m, &s), 0);
    EXPECT_EQ(s.flags, WIFI_AP_ENABLED | WIFI_AP_PERSISTED) << text;
    wifi_ap_manager_deinit(&m);
  }
  EXPECT_EQ(std::strlen(kSettingsText), 55u);
  // No interface and no access point: nothing to start or stop.
  EXPECT_EQ(calls(), "");
}

TEST_F(Hotspot, SettingRoundTripAndRefusals) {
  EXPECT_EQ(wifi_ap_manager_init(nullptr, settings_.c_str()), -EINVAL);
  wifi_ap_manager m;
  EXPECT_EQ(wifi_ap_manager_init(&m, "relative.conf"), -EINVAL);
  // A comment longer than a line's 128 counted characters stays a comment.
  dir_.write("var/lib/orvex/wifi-hotspot.conf",
             "  # kept off\nversion=1\n\tenabled=0\n#" + std::string(128, 'x') + "enabled=1\n");
  ASSERT_EQ(wifi_ap_manager_init(&m, settings_.c_str()), 0);
  EXPECT_EQ(calls(), "stop orvex-wifi-hotspot.service\n");
  wifi_ap_status s{};
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_EQ(s.flags, WIFI_AP_PERSISTED);
  EXPECT_STREQ(s.address, "10.42.200.1");

  ASSERT_EQ(wifi_ap_manager_set_enabled(&m, 1), 0);
  EXPECT_EQ(dir_.read("var/lib/orvex/wifi-hotspot.conf"), kSettingsText);
  EXPECT_EQ(wifi_ap_manager_set_enabled(&m, 2), -EINVAL);

  // A setting that cannot be written changes nothing.
  const std::string moved = dir_.at("var/lib/orvex.saved");
  ASSERT_EQ(std::rename(dir_.at("var/lib/orvex").c_str(), moved.c_str()), 0);
  dir_.write("var/lib/orvex", "a file where the directory was");
  calls();
  EXPECT_EQ(wifi_ap_manager_set_enabled(&m, 0), -ENOTDIR);
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_NE(s.flags & WIFI_AP_ENABLED, 0u);
  EXPECT_EQ(calls(), "");
  wifi_ap_manager_deinit(&m);
  EXPECT_EQ(wifi_ap_manager_set_enabled(&m, 1), -EINVAL);
}

// A change of the setting runs the unit command itself and wakes the
// monitor only to take up its new wait: the unit is not stopped a second
// time, nor restarted again while the access point comes up.
TEST_F(Hotspot, AChangeRunsTheUnitCommandOnce) {
  dir_.write("var/lib/orvex/wifi-hotspot.conf", kSettingsText);
  dir_.mkdirs("sys/class/net/wlan0/phy80211");
  wifi_ap_manager m;
  ASSERT_EQ(wifi_ap_manager_init(&m, settings_.c_str()), 0);
  EXPECT_EQ(calls(), "restart orvex-wifi-hotspot.service\n");
  for (const int enabled : {0, 1, 0}) {
    SCOPED_TRACE(enabled);
    ASSERT_EQ(wifi_ap_manager_set_enabled(&m, enabled), 0);
    // Long enough for a woken monitor to have run its command.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(calls(), enabled ? "restart orvex-wifi-hotspot.service\n" : "stop orvex-wifi-hotspot.service\n");
  }
  wifi_ap_manager_deinit(&m);
}

TEST_F(Hotspot, UnitFailureTextAndStatus) {
  dir_.write("var/lib/orvex/wifi-hotspot.conf", "version=1\nenabled=0\n");
  dir_.write("fail", "");
  wifi_ap_manager m;
  ASSERT_EQ(wifi_ap_manager_init(&m, settings_.c_str()), 0);
  wifi_ap_status s{};
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_EQ(s.error_code, 5);
  EXPECT_STREQ(s.error_text, "hotspot helper exited with status 5");
  // The unit's own error line wins.
  dir_.write("run/orvex-wifi-hotspot/error", "hostapd: nl80211 driver init failed\nsecond line\n");
  ASSERT_EQ(wifi_ap_manager_set_enabled(&m, 0), 0);
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_STREQ(s.error_text, "hostapd: nl80211 driver init failed");
  std::remove(dir_.at("fail").c_str());
  ASSERT_EQ(wifi_ap_manager_set_enabled(&m, 0), 0);
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_EQ(s.error_code, 0);
  EXPECT_STREQ(s.error_text, "");
  wifi_ap_manager_deinit(&m);
}

TEST_F(Hotspot, StatusSerialAndInterfaceChoice) {
  dir_.mkdirs("sys/class/net/wlp2s0/wireless");
  dir_.mkdirs("sys/class/net/wlan1/phy80211");
  dir_.mkdirs("sys/class/net/eth0");
  dir_.write("proc/cpuinfo", "processor : 0\nSerial\t\t: 00000000abcdef12\n");
  dir_.write("var/lib/orvex/wifi-hotspot.conf", "version=1\nenabled=0\n");
  wifi_ap_manager m;
  ASSERT_EQ(wifi_ap_manager_init(&m, settings_.c_str()), 0);
  wifi_ap_status s{};
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_STREQ(s.interface, "wlan1");
  EXPECT_STREQ(s.serial, "00000000abcdef12");
  EXPECT_EQ(s.flags, WIFI_AP_INTERFACE | WIFI_AP_PERSISTED);
  // The unit's interface file names another wireless interface; a name that
  // is not one (or escapes the directory) is ignored.
  dir_.write("run/orvex-wifi-hotspot/interface", "wlp2s0\n");
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_STREQ(s.interface, "wlp2s0");
  dir_.write("run/orvex-wifi-hotspot/interface", "../../wlan1\n");
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_STREQ(s.interface, "wlan1");
  // A serial with a character outside the set is not reported.
  dir_.write("sys/devices/soc0/serial_number", "abc def 12345\n");
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_STREQ(s.serial, "");
  wifi_ap_manager_deinit(&m);
}

// Healthy: wlan0 (a veth end in the test's own namespace) holds 10.42.200.1,
// networkd lists it under the hotspot profile, a socket listens on port 67 and
// the unit's hostapd runs with the unit's configuration: reconcile runs
// nothing. The same hostapd with another configuration file is not the
// managed access point, and reconcile restarts the unit.
TEST_F(Hotspot, ReconcileNotRunWhenHealthy) {
  const std::string conf = run_ + "/hostapd.conf";
  const std::string result = orvex::test::in_net_namespace([&]() -> std::string {
    if (orvex::test::run_ip({"link", "add", "wlan0", "type", "veth", "peer", "name", "peer0"}) != 0 ||
        orvex::test::run_ip({"addr", "add", "10.42.200.1/24", "dev", "wlan0"}) != 0) {
      return "skip: cannot create wlan0 in the namespace";
    }
    const unsigned index = if_nametoindex("wlan0");
    dir_.write("run/systemd/netif/links/" + std::to_string(index),
               "# This is private data.\nADMIN_STATE=configured\nOPER_STATE=routable\n"
               "NETWORK_FILE=/run/systemd/network/20-orvex-wifi-hotspot-runtime.network\n");
    dir_.write("proc/net/udp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "  12: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   0 0 1 2 0\n"
               " 154: 00000000:0043 00000000:0000 07 00000000:00000000 00:00000000 00000000   0 0 2 2 0\n");
    access_point(conf);
    std::string out;
    wifi_ap_manager m;
    if (wifi_ap_manager_init(&m, settings_.c_str()) != 0) return "init failed";
    wifi_ap_status s{};
    wifi_ap_manager_get_status(&m, &s);
    const uint32_t all = WIFI_AP_INTERFACE | WIFI_AP_ENABLED | WIFI_AP_RUNNING | WIFI_AP_DHCP | WIFI_AP_PERSISTED;
    if (s.flags != all) out += "flags " + std::to_string(s.flags) + "\n";
    if (std::string(s.interface) != "wlan0") out += "interface " + std::string(s.interface) + "\n";
    if (std::string(s.serial) != "c3d9b8674f4b94f6") out += "serial " + std::string(s.serial) + "\n";
    std::string c = calls();
    if (!c.empty()) out += "healthy ran: " + c;
    // Another configuration file: restart.
    access_point("/etc/hostapd/hostapd.conf");
    if (wifi_ap_manager_set_enabled(&m, 1) != 0) out += "set failed\n";
    wifi_ap_manager_get_status(&m, &s);
    if ((s.flags & WIFI_AP_RUNNING) != 0) out += "foreign hostapd counted\n";
    // The stand-in service manager leaves the foreign hostapd running, so a
    // periodic pass of the monitor may restart the unit again before the
    // calls are read.
    c = calls();
    const std::string restart = "restart orvex-wifi-hotspot.service\n";
    bool restarts_only = !c.empty() && c.size() % restart.size() == 0;
    for (size_t at = 0; restarts_only && at < c.size(); at += restart.size()) {
      restarts_only = c.compare(at, restart.size(), restart) == 0;
    }
    if (!restarts_only) out += "unhealthy ran: " + c;
    wifi_ap_manager_deinit(&m);
    return out;
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

bool gone(pid_t pid) {
  // Gone, or a zombie left to whoever inherited it.
  if (kill(pid, 0) != 0) return true;
  std::string stat;
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char buffer[512] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  stat.assign(buffer, n);
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// A command over its limit: SIGTERM to its group (ignored here), SIGKILL to
// what is left of it after 1 s, -ETIMEDOUT with the system's text.
TEST_F(Hotspot, UnitCommandOverItsLimitKillsItsGroup) {
  dir_.write("var/lib/orvex/wifi-hotspot.conf", "version=1\nenabled=0\n");
  dir_.write("hang", "");
  wifi_ap_manager m;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(wifi_ap_manager_init(&m, settings_.c_str(), 500), 0);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 1400);
  EXPECT_LE(ms, 5000);
  wifi_ap_status s{};
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_EQ(s.error_code, -110);
  EXPECT_EQ(std::string(s.error_text), std::string("hotspot helper failed: ") + std::strerror(ETIMEDOUT));
  const pid_t grandchild = static_cast<pid_t>(std::atoi(dir_.read("grandchild").c_str()));
  ASSERT_GT(grandchild, 1);
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = gone(grandchild);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the command's child survived its group kill";
  wifi_ap_manager_deinit(&m);
}

// The same at the real 30 s limit.
TEST_F(Hotspot, UnitCommandTimesOutAtThirtySeconds) {
  dir_.write("var/lib/orvex/wifi-hotspot.conf", "version=1\nenabled=0\n");
  dir_.write("hang", "");
  wifi_ap_manager m;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(wifi_ap_manager_init(&m, settings_.c_str()), 0);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 30000);
  EXPECT_LE(ms, 40000);
  wifi_ap_status s{};
  wifi_ap_manager_get_status(&m, &s);
  EXPECT_EQ(s.error_code, -110);
  EXPECT_EQ(std::string(s.error_text), std::string("hotspot helper failed: ") + std::strerror(ETIMEDOUT));
  wifi_ap_manager_deinit(&m);
}

}  // namespace
