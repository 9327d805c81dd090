// The LiDAR Ethernet settings: validity, the settings file (exact text, round
// trip, refusals), and applying and probing end0 inside a network namespace
// of the test's own with a stand-in ping.
#include "services/lidar_network.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "support/host_fixture.hpp"

namespace {

using orvex::test::ScratchDir;
using orvex::test::ScopedHostPaths;

// Builds settings as a caller would pass them, with generation and persisted at 0. snprintf cuts a
// text that is too long for its field and still terminates it.
lidar_network_config config(const char *host, const char *mask, const char *lidar, uint8_t enabled = 1) {
  lidar_network_config c{};
  c.enabled = enabled;
  std::snprintf(c.host_ip, sizeof c.host_ip, "%s", host);
  std::snprintf(c.netmask, sizeof c.netmask, "%s", mask);
  std::snprintf(c.lidar_ip, sizeof c.lidar_ip, "%s", lidar);
  return c;
}

TEST(LidarNetwork, ValidityTable) {
  // The two addresses must be distinct hosts of one subnet, so a /30 with its two host addresses
  // is the smallest network that passes. The text is strict as well: leading zeros and trailing
  // blanks are refused. The LiDAR address later becomes an argument of ping, where a text such as
  // -c1 would be read as an option.
  struct Row {
    const char *host, *mask, *lidar;
    bool valid;
  } rows[] = {
      {"192.168.1.5", "255.255.255.0", "192.168.1.3", true},
      {"10.0.0.1", "255.255.255.252", "10.0.0.2", true},       // /30
      {"192.168.1.5", "255.255.255.254", "192.168.1.4", false},  // /31
      {"192.168.1.5", "255.0.255.0", "192.168.1.3", false},    // not contiguous
      {"192.168.1.5", "0.0.0.0", "192.168.1.3", false},
      {"192.168.1.0", "255.255.255.0", "192.168.1.3", false},  // network address
      {"192.168.1.5", "255.255.255.0", "192.168.1.255", false},  // broadcast
      {"192.168.1.5", "255.255.255.0", "192.168.2.3", false},  // another subnet
      {"192.168.1.5", "255.255.255.0", "192.168.1.5", false},  // the same address
      {"224.0.0.5", "255.255.255.0", "224.0.0.3", false},      // multicast
      {"192.168.1.5", "255.255.255.0", "-c1", false},
      {"192.168.1.5", "255.255.255.0", "192.168.1.3 ", false},
      {"192.168.01.5", "255.255.255.0", "192.168.1.3", false},
  };
  for (const Row &r : rows) {
    const lidar_network_config c = config(r.host, r.mask, r.lidar);
    // Cleared for each row, so that an EINVAL left by the row before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(lidar_network_config_valid(&c), r.valid ? 1 : 0) << r.host << " " << r.mask << " " << r.lidar;
    if (!r.valid) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
}

TEST(LidarNetwork, InitRefusesRelativeOrLongPaths) {
  lidar_network_manager m;
  errno = 0;
  EXPECT_EQ(lidar_network_manager_init(&m, "network.conf"), -1);
  EXPECT_EQ(errno, EINVAL);
  // The slash and 4095 letters make 4096 characters. Linux's PATH_MAX of 4096 includes the
  // terminating NUL, so this is one character too many.
  const std::string long_path = "/" + std::string(4095, 'a');
  EXPECT_EQ(lidar_network_manager_init(&m, long_path.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(LidarNetwork, MissingFileGivesDefaults) {
  ScratchDir dir;
  lidar_network_manager m;
  // A missing file, here with a missing directory too, is no error: init succeeds and the defaults
  // apply. This differs from a file that exists but is refused.
  ASSERT_EQ(lidar_network_manager_init(&m, dir.at("none/network.conf").c_str()), 0);
  lidar_network_config c{};
  ASSERT_EQ(lidar_network_get_config(&m, &c), 0);
  EXPECT_EQ(c.enabled, 1);
  EXPECT_STREQ(c.host_ip, "192.168.1.5");
  EXPECT_STREQ(c.netmask, "255.255.255.0");
  EXPECT_STREQ(c.lidar_ip, "192.168.1.3");
  EXPECT_EQ(c.generation, 0u);
  // 0 says that the settings in use did not come from a file and have not been saved to one.
  EXPECT_EQ(c.persisted, 0u);
  lidar_network_manager_deinit(&m);
}

TEST(LidarNetwork, FilesThatLoad) {
  struct Row {
    const char *name, *text, *host;
    uint32_t generation;
    uint8_t enabled;
  } rows[] = {
      {"no generation", "version=1\nenabled=1\nhost_ip=10.0.0.2\nnetmask=255.255.255.0\nlidar_ip=10.0.0.9\n",
       "10.0.0.2", 0, 1},
      {"blanks around the equals sign",
       "# comment\n\n  version = 1\r\n\tenabled=0 \nhost_ip = 10.0.0.2 \t\nnetmask=255.255.255.0\n"
       "lidar_ip=10.0.0.9\ngeneration=7\nunknown=whatever\n",
       "10.0.0.2", 7, 0},
  };
  // The generation may be left out and then counts as 0. Comments, empty lines, unknown keys, tabs
  // and a carriage return at the end of a line do not stop a file from loading.
  for (const Row &r : rows) {
    ScratchDir dir;
    const std::string path = dir.write("network.conf", r.text);
    lidar_network_manager m;
    ASSERT_EQ(lidar_network_manager_init(&m, path.c_str()), 0) << r.name;
    lidar_network_config c{};
    lidar_network_get_config(&m, &c);
    EXPECT_STREQ(c.host_ip, r.host) << r.name;
    EXPECT_STREQ(c.lidar_ip, "10.0.0.9") << r.name;
    EXPECT_EQ(c.generation, r.generation) << r.name;
    EXPECT_EQ(c.enabled, r.enabled) << r.name;
    // Settings that were read from the file count as persisted from the start, with no save by
    // this manager.
    EXPECT_EQ(c.persisted, 1u) << r.name;
    lidar_network_manager_deinit(&m);
  }
}

TEST(LidarNetwork, FilesThatAreRefusedKeepTheDefaults) {
  // These lines are valid in themselves, so a row that ends with them is refused for what stands
  // before them.
  const std::string good_tail = "host_ip=10.0.0.2\nnetmask=255.255.255.0\nlidar_ip=10.0.0.9\n";
  // The last row has 2^32, one more than 32 bits can hold. 4294967295 still loads, as the wrap
  // test further down shows.
  const std::string rows[] = {
      "version=2\nenabled=1\n" + good_tail,
      "enabled=1\n" + good_tail,                       // no version
      "version=1\n" + good_tail,                       // no enabled
      "version=1\nenabled=2\n" + good_tail,
      "version=1\nenabled=1\nnetmask=255.255.255.0\nlidar_ip=10.0.0.9\n",  // no host
      "version=1\nenabled=1\nhost_ip=10.0.0.2\nnetmask=255.255.255.0\nlidar_ip=10.0.1.9\n",  // subnets
      "version=1\nenabled=1\nhost_ip=10.0.0.2000000000000\nnetmask=255.255.255.0\nlidar_ip=10.0.0.9\n",
      "version=1\nenabled=1\nthis line has no equals sign\n" + good_tail,
      "version=1\nenabled=1\ngeneration=-1\n" + good_tail,
      "version=1\nenabled=1\ngeneration=4294967296\n" + good_tail,
  };
  for (const std::string &text : rows) {
    ScratchDir dir;
    const std::string path = dir.write("network.conf", text);
    lidar_network_manager m;
    errno = 0;
    // Init reports the refused file with -1, yet the manager remains usable: its status can be
    // read, it holds the defaults, and it still needs its deinit.
    EXPECT_EQ(lidar_network_manager_init(&m, path.c_str()), -1) << text;
    EXPECT_EQ(errno, EINVAL) << text;
    lidar_network_status s{};
    ASSERT_EQ(lidar_network_get_status(&m, &s), 0);
    EXPECT_STREQ(s.host_ip, "192.168.1.5") << text;
    EXPECT_EQ(s.persisted, 0u);
    // The error is also kept in the status, so it can be read later, when errno has long changed.
    EXPECT_EQ(s.last_error, EINVAL);
    EXPECT_STREQ(s.error_text, "invalid LiDAR network configuration; using defaults");
    lidar_network_manager_deinit(&m);
  }
}

// A save writes the exact text; loading it back gives the same settings. Out
// of a namespace the apply fails (no end0 here), which update reports after
// the save.
TEST(LidarNetwork, UpdateSavesExactTextAndRoundTrips) {
  ScratchDir dir;
  // Neither livox nor sub exists yet, so the save has to create the directories on the way to the
  // file.
  const std::string path = dir.at("livox/sub/network.conf");
  lidar_network_manager m;
  ASSERT_EQ(lidar_network_manager_init(&m, path.c_str()), 0);
  const lidar_network_config next = config("10.1.2.3", "255.255.0.0", "10.1.9.9", 0);
  lidar_network_status s{};
  // The result is not checked because it depends on the machine's end0. The checks below concern
  // the save, which comes before the apply.
  lidar_network_update(&m, &next, &s);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.persisted, 1u);
  EXPECT_EQ(dir.read("livox/sub/network.conf"),
            "# Orvex LiDAR Ethernet configuration\nversion=1\ngeneration=1\nenabled=0\nhost_ip=10.1.2.3\n"
            "netmask=255.255.0.0\nlidar_ip=10.1.9.9\n");
  // The text goes to a temporary file with the process id in its name. None may remain beside the
  // settings after a save.
  EXPECT_FALSE(dir.exists("livox/sub/network.conf.tmp." + std::to_string(getpid())));
  lidar_network_manager_deinit(&m);

  // A second manager starts from the file alone, so the values below must have come through the
  // written text and not from the memory of the first.
  lidar_network_manager again;
  ASSERT_EQ(lidar_network_manager_init(&again, path.c_str()), 0);
  lidar_network_config c{};
  lidar_network_get_config(&again, &c);
  EXPECT_EQ(c.enabled, 0);
  EXPECT_STREQ(c.host_ip, "10.1.2.3");
  EXPECT_STREQ(c.netmask, "255.255.0.0");
  EXPECT_STREQ(c.lidar_ip, "10.1.9.9");
  EXPECT_EQ(c.generation, 1u);
  EXPECT_EQ(c.persisted, 1u);
  lidar_network_manager_deinit(&again);
}

TEST(LidarNetwork, GenerationWrapsToOne) {
  ScratchDir dir;
  const std::string path = dir.write("network.conf",
                                     "version=1\nenabled=0\ngeneration=4294967295\nhost_ip=10.0.0.2\n"
                                     "netmask=255.255.255.0\nlidar_ip=10.0.0.9\n");
  lidar_network_manager m;
  ASSERT_EQ(lidar_network_manager_init(&m, path.c_str()), 0);
  const lidar_network_config next = config("10.0.0.2", "255.255.255.0", "10.0.0.8", 0);
  lidar_network_status s{};
  // Adding 1 to 4294967295 in 32 bits gives 0, which is also the generation of unsaved defaults.
  // The count therefore skips 0 and goes on with 1.
  lidar_network_update(&m, &next, &s);
  EXPECT_EQ(s.generation, 1u);
  lidar_network_manager_deinit(&m);
}

TEST(LidarNetwork, RefusedUpdatesChangeNothing) {
  ScratchDir dir;
  lidar_network_manager m;
  // The path is set while blocker does not exist, so init finds no file and takes the defaults.
  ASSERT_EQ(lidar_network_manager_init(&m, dir.at("blocker/network.conf").c_str()), 0);
  // A plain file now stands where the save needs a directory. This makes the save fail with
  // ENOTDIR, even for a user whom file permissions would not stop.
  dir.write("blocker", "a file where a directory must be");
  const lidar_network_config invalid = config("192.168.1.5", "255.255.255.0", "192.168.2.3");
  errno = 0;
  // The invalid settings are refused with EINVAL and not ENOTDIR, so they are checked before the
  // save is tried. The status pointer may be null.
  EXPECT_EQ(lidar_network_update(&m, &invalid, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  // The save fails: the old settings stay, with the persist error.
  const lidar_network_config next = config("10.0.0.2", "255.255.255.0", "10.0.0.9");
  lidar_network_status s{};
  errno = 0;
  EXPECT_EQ(lidar_network_update(&m, &next, &s), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // New settings replace the old ones only once they are on disk. Otherwise the running settings
  // and those loaded after a restart would differ.
  EXPECT_STREQ(s.host_ip, "192.168.1.5");
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.persisted, 0u);
  EXPECT_EQ(s.last_error, ENOTDIR);
  EXPECT_STREQ(s.error_text, "cannot persist LiDAR network configuration");
  lidar_network_manager_deinit(&m);
}

TEST(LidarNetwork, ProbeOfADisabledLinkRunsNoPing) {
  ScratchDir dir;
  const std::string ping = dir.script("ping", "echo ran > " + dir.at("ran") + "\nexit 0\n");
  agent_host_paths paths = agent_host_paths_default();
  paths.ping = ping.c_str();
  // The paths hold a pointer into the string ping, which is declared earlier and so lives longer
  // than this object.
  ScopedHostPaths scoped(paths);
  const std::string path =
      dir.write("network.conf", "version=1\nenabled=0\nhost_ip=10.0.0.2\nnetmask=255.255.255.0\nlidar_ip=10.0.0.9\n");
  lidar_network_manager m;
  ASSERT_EQ(lidar_network_manager_init(&m, path.c_str()), 0);
  lidar_network_status s{};
  errno = 0;
  EXPECT_EQ(lidar_network_probe(&m, &s), -1);
  // A disabled link is reported as ENETDOWN without a ping, and the same code goes into the status
  // and its text.
  EXPECT_EQ(errno, ENETDOWN);
  EXPECT_EQ(s.reachable, 0);
  EXPECT_EQ(s.last_error, ENETDOWN);
  EXPECT_EQ(std::string(s.error_text), std::string("Mid360 10.0.0.9 is unreachable via end0: ") + std::strerror(ENETDOWN));
  EXPECT_FALSE(dir.exists("ran"));
  lidar_network_manager_deinit(&m);
}

// Gives an empty string on a match and one line of text otherwise. The checks run in a child
// process, where a failed gtest expectation would not reach the parent, so results travel back as
// text.
std::string expect_eq(const std::string &what, long long got, long long want) {
  if (got == want) return "";
  return what + ": got " + std::to_string(got) + ", want " + std::to_string(want) + "\n";
}

// end0 is one end of a veth pair created in the child's own namespace (this
// kernel may lack the dummy device type).
std::string make_end0() {
  // A result that starts with "skip:" is a convention with the tests below: they turn it into a
  // skipped test instead of a failure. An empty string means that end0 exists.
  if (orvex::test::run_ip({"link", "add", "end0", "type", "veth", "peer", "name", "lidar0"}) == 0) return "";
  if (orvex::test::run_ip({"link", "add", "end0", "type", "dummy"}) == 0) return "";
  return "skip: cannot create end0 in the namespace";
}

TEST(LidarNetwork, End0ConfiguredInANamespace) {
  ScratchDir dir;
  const std::string path = dir.at("network.conf");
  // The lambda returns an empty string when everything matched. A failed step that the later ones
  // rely on returns at once, while plain mismatches are collected in out and reported together.
  const std::string result = orvex::test::in_net_namespace([&]() -> std::string {
    lidar_network_manager m;
    // With no settings file the manager starts from the enabled defaults, so the first successful
    // apply brings up end0 with the default address.
    if (lidar_network_manager_init(&m, path.c_str()) != 0) return "init failed";
    lidar_network_status s{};
    // No end0 yet.
    if (lidar_network_apply(&m, &s) != -1 || s.interface_present || s.last_error != ENODEV ||
        std::string(s.error_text) != std::string("cannot apply end0 configuration: ") + std::strerror(ENODEV)) {
      return "apply without end0 did not fail with ENODEV: " + std::string(s.error_text);
    }
    std::string made = make_end0();
    if (!made.empty()) return made;
    std::string out;
    if (lidar_network_apply(&m, &s) != 0) return std::string("apply failed: ") + s.error_text;
    out += expect_eq("present", s.interface_present, 1);
    out += expect_eq("up", s.link_up, 1);
    out += expect_eq("applied", s.address_applied, 1);
    out += expect_eq("valid", s.config_valid, 1);
    out += expect_eq("error", s.last_error, 0);
    // A new subnet moves the address; disabling takes the link down.
    const lidar_network_config next = config("10.7.0.1", "255.255.255.252", "10.7.0.2", 0);
    // Update saves and then applies. Disabling is a successful apply as well: it returns 0 and
    // leaves the link down.
    if (lidar_network_update(&m, &next, &s) != 0) return std::string("update failed: ") + s.error_text;
    out += expect_eq("down after disable", s.link_up, 0);
    const lidar_network_config on = config("10.7.0.1", "255.255.255.252", "10.7.0.2", 1);
    if (lidar_network_update(&m, &on, &s) != 0) return std::string("update failed: ") + s.error_text;
    out += expect_eq("up again", s.link_up, 1);
    out += expect_eq("new address applied", s.address_applied, 1);
    // The two updates raised the generation from 0 to 2. The applies before them did not count,
    // since they saved nothing.
    out += expect_eq("generation", s.generation, 2);
    lidar_network_manager_deinit(&m);
    return out;
  });
  // The skip has to be raised here in the test body of the parent, because the child can only hand
  // back text.
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

// The probe runs the table's ping with its arguments one by one, no shell:
// success marks the LiDAR reachable; a ping that hangs is killed after about
// 2.5 s.
TEST(LidarNetwork, ProbeRunsPingWithItsArguments) {
  ScratchDir dir;
  const std::string log = dir.at("ping.args");
  // The script appends each argument on a line of its own, so arguments joined or split on the way
  // would show. It hangs only while the file hang exists. Using exec turns the script itself into
  // the sleep, so killing the one process ends it and leaves no sleep behind.
  const std::string ping = dir.script("ping", "for a in \"$@\"; do echo \"$a\" >> " + log +
                                                  "; done\n[ -e " + dir.at("hang") + " ] && exec sleep 30\nexit 0\n");
  agent_host_paths paths = agent_host_paths_default();
  paths.ping = ping.c_str();
  ScopedHostPaths scoped(paths);
  const std::string conf = dir.at("network.conf");
  const std::string hang = dir.at("hang");
  const std::string result = orvex::test::in_net_namespace([&]() -> std::string {
    std::string made = make_end0();
    if (!made.empty()) return made;
    lidar_network_manager m;
    if (lidar_network_manager_init(&m, conf.c_str()) != 0) return "init failed";
    lidar_network_status s{};
    std::string out;
    if (lidar_network_probe(&m, &s) != 0) return std::string("probe failed: ") + s.error_text;
    out += expect_eq("reachable", s.reachable, 1);
    // A hanging ping.
    FILE *f = std::fopen(hang.c_str(), "w");
    if (f) std::fclose(f);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    const int rc = lidar_network_probe(&m, &s);
    // Saved at once, because the calls that follow may change errno.
    const int e = errno;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    out += expect_eq("hang result", rc, -1);
    out += expect_eq("hang errno", e, ETIMEDOUT);
    out += expect_eq("reachable after hang", s.reachable, 0);
    // The lower bound leaves 100 ms of slack below the 2.5 s limit. The upper one allows for a
    // slow machine and is still far below the 30 s sleep, so passing it proves that the ping was
    // ended early.
    if (ms < 2400 || ms > 6000) out += "hang took " + std::to_string(ms) + " ms\n";
    lidar_network_manager_deinit(&m);
    return out;
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
  // The arguments appear twice because both probes log them before the script decides whether to
  // hang. The option -w 2 makes a real ping stop by itself after 2 s, so the kill at about 2.5 s
  // is needed only when ping does not.
  EXPECT_EQ(dir.read("ping.args"),
            "-I\nend0\n-c\n1\n-W\n1\n-w\n2\n192.168.1.3\n-I\nend0\n-c\n1\n-W\n1\n-w\n2\n192.168.1.3\n");
}

}  // namespace
