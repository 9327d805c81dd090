// Power profiles against stand-in helpers that record their one argument:
// the argument per profile and product, the LiDAR pair, failures, missing
// helpers, and the download window at the real 3000 ms hold.
#include "services/power_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/agent_env.h"
#include "support/host_fixture.hpp"

namespace {

using orvex::test::ScopedHostPaths;
using orvex::test::ScratchDir;

// The power code reads these flags through the callbacks below. They are atomic because the
// download monitor works in the background while a test changes them.
struct Streams {
  std::atomic<bool> video{false}, lidar{false}, imu{false}, raw{false};
};
bool video(void *c) { return static_cast<Streams *>(c)->video.load(); }
bool lidar(void *c) { return static_cast<Streams *>(c)->lidar.load(); }
bool imu(void *c) { return static_cast<Streams *>(c)->imu.load(); }
bool raw(void *c) { return static_cast<Streams *>(c)->raw.load(); }

class PowerProfiles : public ::testing::Test {
 protected:
  // Both variables are cleared first: a value inherited from the shell could replace a scripted
  // helper, as the environment test shows for the power one.
  void SetUp() override {
    agent_unsetenv("ORVEX_POWER_PROFILE_HELPER");
    agent_unsetenv("ORVEX_IRQ_AFFINITY_HELPER");
    log_ = dir_.at("calls");
    // The script logs its arguments before it looks for the power-fails file, so a run that exits
    // with 3 still leaves its line in the log.
    power_helper_ = dir_.script("power", "echo \"power $*\" >> " + log_ + "\n[ -e " + dir_.at("power-fails") +
                                             " ] && exit 3\nexit 0\n");
    irq_helper_ = dir_.script("irq", "echo \"irq $*\" >> " + log_ + "\nexit 0\n");
    paths_ = agent_host_paths_default();
    // The path table holds raw pointers into these strings. The strings are declared before
    // scoped_, so they are destroyed after it and outlive the installed table.
    paths_.power_helper = power_helper_.c_str();
    paths_.irq_helper = irq_helper_.c_str();
    scoped_ = std::make_unique<ScopedHostPaths>(paths_);
    agent_power_source source{&streams_, video, lidar, imu, raw};
    ASSERT_EQ(agent_power_init(&power_, &source), 0);
  }
  void TearDown() override {
    // The monitor is stopped before the state it works on is torn down. This also runs in tests
    // that never started a monitor or have already stopped it.
    agent_power_download_stop_monitor(&power_);
    agent_power_deinit(&power_);
  }
  // Reading also deletes the log, so each call returns just the helper runs since the previous
  // one. A missing log reads as an empty string.
  std::string calls() {
    std::string c = dir_.read("calls");
    std::remove(log_.c_str());
    return c;
  }
  // Polls every 20 ms for the whole log to equal the wanted text and leaves the log in place. An
  // unexpected extra line therefore ends in a timeout, not a match.
  bool wait_for_calls(const std::string &want, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (dir_.read("calls") == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ScratchDir dir_;
  std::string log_, power_helper_, irq_helper_;
  agent_host_paths paths_;
  std::unique_ptr<ScopedHostPaths> scoped_;
  Streams streams_;
  agent_power power_;
};

TEST_F(PowerProfiles, HelperArgumentsPerProduct) {
  struct Row {
    int profile;
    bool raw;
    const char *calls;
  } rows[] = {
      {AGENT_POWER_IDLE, false, "power idle\n"},
      {AGENT_POWER_IMU, false, "power imu\n"},
      {AGENT_POWER_CAMERA, false, "power camera\n"},
      {AGENT_POWER_LIDAR, false, "power imu\nirq camera\n"},
      {AGENT_POWER_DOWNLOAD, false, "power download\n"},
      {AGENT_POWER_IDLE, true, "power idle-raw\n"},
      {AGENT_POWER_CAMERA, true, "power camera-raw\n"},
      {AGENT_POWER_LIDAR, true, "power imu-raw\nirq camera\n"},
      {AGENT_POWER_DOWNLOAD, true, "power download-raw\n"},
  };
  for (const Row &r : rows) {
    streams_.raw = r.raw;
    // -1 marks the profile as unknown, so no row can be skipped as already current.
    power_.current = -1;
    EXPECT_EQ(agent_power_set_profile(&power_, r.profile), 0);
    EXPECT_EQ(calls(), r.calls) << r.profile << (r.raw ? " raw" : "");
    EXPECT_EQ(power_.current, r.profile);
  }
  // The current profile again runs nothing; outside 0..4 is refused.
  EXPECT_EQ(agent_power_set_profile(&power_, AGENT_POWER_DOWNLOAD), 0);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(agent_power_set_profile(&power_, 5), -EINVAL);
  EXPECT_EQ(agent_power_set_profile(&power_, -1), -EINVAL);
  EXPECT_STREQ(agent_power_profile_name(-1), "unknown");
}

TEST_F(PowerProfiles, FailingHelperLeavesTheProfileUnknown) {
  dir_.write("power-fails", "");
  // The helper's exit status 3 reaches the caller as -EIO. The profile is left at -1, so the same
  // request runs the helper again once the marker file is gone.
  EXPECT_EQ(agent_power_set_profile(&power_, AGENT_POWER_LIDAR), -EIO);
  EXPECT_EQ(calls(), "power imu\n");  // the interrupt helper is not run
  EXPECT_EQ(power_.current, -1);
  std::remove(dir_.at("power-fails").c_str());
  EXPECT_EQ(agent_power_set_profile(&power_, AGENT_POWER_LIDAR), 0);
  EXPECT_EQ(calls(), "power imu\nirq camera\n");
}

TEST_F(PowerProfiles, MissingHelperSucceedsAndUnrunnableFails) {
  // A helper that does not exist counts as success and the profile is recorded, so a system
  // without one still works. A file that exists but cannot be executed is an error.
  paths_.power_helper = "/nonexistent/orvex-power-profile";
  {
    ScopedHostPaths missing(paths_);
    agent_power p;
    ASSERT_EQ(agent_power_init(&p, nullptr), 0);
    EXPECT_EQ(agent_power_set_profile(&p, AGENT_POWER_CAMERA), 0);
    EXPECT_EQ(p.current, AGENT_POWER_CAMERA);
    agent_power_deinit(&p);
  }
  // Mode 0644 gives the script no execute bit, which yields -EACCES and leaves the profile
  // unknown.
  const std::string plain = dir_.write("not-executable", "#!/bin/sh\nexit 0\n", 0644);
  paths_.power_helper = plain.c_str();
  ScopedHostPaths unrunnable(paths_);
  agent_power p;
  ASSERT_EQ(agent_power_init(&p, nullptr), 0);
  EXPECT_EQ(agent_power_set_profile(&p, AGENT_POWER_CAMERA), -EACCES);
  EXPECT_EQ(p.current, -1);
  agent_power_deinit(&p);
}

TEST_F(PowerProfiles, EnvironmentNamesTheHelperWhenAbsolute) {
  const std::string other = dir_.script("other", "echo \"other $*\" >> " + log_ + "\n");
  ASSERT_EQ(agent_setenv("ORVEX_POWER_PROFILE_HELPER", other.c_str(), 1), 0);
  agent_power p;
  ASSERT_EQ(agent_power_init(&p, nullptr), 0);
  EXPECT_EQ(agent_power_set_profile(&p, AGENT_POWER_IDLE), 0);
  agent_power_deinit(&p);
  // A relative name is not used: the second run falls back to the helper in the path table, hence
  // "power idle" after "other idle" in the log.
  ASSERT_EQ(agent_setenv("ORVEX_POWER_PROFILE_HELPER", "relative-helper", 1), 0);
  ASSERT_EQ(agent_power_init(&p, nullptr), 0);
  EXPECT_EQ(agent_power_set_profile(&p, AGENT_POWER_IDLE), 0);
  agent_power_deinit(&p);
  agent_unsetenv("ORVEX_POWER_PROFILE_HELPER");
  EXPECT_EQ(calls(), "other idle\npower idle\n");
}

// The flags add up, so each step shows which stream wins: LiDAR over IMU, then video over both.
// The fourth refresh finds camera already current and runs nothing.
TEST_F(PowerProfiles, RefreshFollowsTheStreams) {
  streams_.imu = true;
  EXPECT_EQ(agent_power_refresh(&power_), 0);
  streams_.lidar = true;
  EXPECT_EQ(agent_power_refresh(&power_), 0);
  streams_.video = true;
  EXPECT_EQ(agent_power_refresh(&power_), 0);
  EXPECT_EQ(agent_power_refresh(&power_), 0);
  EXPECT_EQ(calls(), "power imu\npower imu\nirq camera\npower camera\n");
}

TEST_F(PowerProfiles, DownloadWindowNeedsTheMonitor) {
  // With no monitor running nothing could end the hold, so begin and end neither run a helper nor
  // change the count.
  agent_power_download_begin(&power_);
  agent_power_download_end(&power_);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(power_.download_count, 0);
}

// The hold at the board's real rate: 3000 ms after the last download ends,
// with nothing streaming, the monitor returns to idle.
TEST_F(PowerProfiles, DownloadHoldsThreeSecondsThenIdle) {
  ASSERT_EQ(agent_power_set_profile(&power_, AGENT_POWER_IDLE), 0);
  ASSERT_EQ(agent_power_download_start_monitor(&power_), 0);
  // Drops the "power idle" line logged by the first call; the exact comparisons below would
  // otherwise fail, or match too early.
  calls();
  agent_power_download_begin(&power_);
  EXPECT_EQ(calls(), "power download\n");
  agent_power_download_end(&power_);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_calls("power idle\n", 8000));
  const auto held =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count();
  // The clock is read only after the end call returns, so the measured time can fall a little
  // short of 3000 ms. The upper bound leaves room for a loaded machine.
  EXPECT_GE(held, 2900);
  EXPECT_LE(held, 6000);
}

TEST_F(PowerProfiles, DownloadWhileVideoStreamsKeepsCamera) {
  streams_.video = true;
  ASSERT_EQ(agent_power_refresh(&power_), 0);
  ASSERT_EQ(agent_power_download_start_monitor(&power_), 0);
  agent_power_download_begin(&power_);
  agent_power_download_end(&power_);
  // 3600 ms is 600 ms past the hold, so a wrong switch to idle would already be in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  EXPECT_EQ(calls(), "power camera\n");
  EXPECT_EQ(power_.current, AGENT_POWER_CAMERA);
  // Stopping the monitor closes the window and refreshes: video still wins.
  agent_power_download_stop_monitor(&power_);
  streams_.video = false;
  EXPECT_EQ(agent_power_refresh(&power_), 0);
  EXPECT_EQ(calls(), "power idle\n");
}

}  // namespace
