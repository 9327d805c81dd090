// The agent as a process against the simulated Sensor Board at the board's
// own heartbeat rate (100 ms) and the agent's default 3 s heartbeat time-out:
// a board that falls silent for longer than the time-out loses its camera
// profiles and the product-state file drops to "no product"; once it answers
// again the agent confirms the same product again without a restart, while a
// board that comes back as another product stays refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct StateLine {
  std::string magic;
  long pid = 0;
  unsigned long long ticks = 0, stamp = 0;
  int kind = -1;
};

class AgentBoardSilence : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_product_files_env(env, dir.path());
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "recordings").string());
    fs::create_directories(dir.path() / "recordings");
    ASSERT_TRUE(rig.start({"--product", "1"},
                          {"--config-path", (dir.path() / "device-config.conf").string()}))
        << rig.error();
  }

  StateLine read_state() {
    std::istringstream in(orvex::test::read_text_file(dir.path() / "product-state"));
    StateLine l;
    in >> l.magic >> l.pid >> l.ticks >> l.kind >> l.stamp;
    return l;
  }

  // Waits until the agent's line shows `kind`; the last line read.
  StateLine wait_kind(int kind, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    StateLine l = read_state();
    while (!(l.magic == "ORVEX_PRODUCT_V2" && l.pid == rig.agent().pid() && l.kind == kind) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      l = read_state();
    }
    return l;
  }

  // Silent long enough for the agent to take the board offline (the file
  // shows no product), then answering again, after `while_silent` (a
  // steering line) when one is given.
  void silence_until_offline(const std::string &while_silent = "") {
    ASSERT_TRUE(rig.board_command("silence on"));
    EXPECT_EQ(wait_kind(0, 15000).kind, 0) << "the silent board still counts as confirmed";
    if (!while_silent.empty()) {
      ASSERT_TRUE(rig.board_command(while_silent));
    }
    ASSERT_TRUE(rig.board_command("silence off"));
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

TEST_F(AgentBoardSilence, ProductIsConfirmedAgainAfterTheBoardAnswersAgain) {
  ASSERT_EQ(wait_kind(1, 20000).kind, 1) << rig.agent().stderr_text();
  // Twice: the recovery is not a one-off.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    silence_until_offline();
    // Re-confirmed within the window a post-update re-confirmation has.
    const StateLine back = wait_kind(1, 12000);
    ASSERT_EQ(back.kind, 1) << rig.agent().stderr_text();
    // And it stays confirmed on the following rewrites.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const StateLine later = read_state();
    EXPECT_EQ(later.kind, 1);
    EXPECT_GT(later.stamp, back.stamp);
  }
  EXPECT_NE(rig.agent().stderr_text().find("product re-confirmation rc=0"), std::string::npos);
}

TEST_F(AgentBoardSilence, BoardBackAsAnotherProductStaysRefused) {
  ASSERT_EQ(wait_kind(1, 20000).kind, 1) << rig.agent().stderr_text();
  silence_until_offline("product R7I");
  // Long past the time a same-product board needs (see above): still none,
  // and the agent's line stays fresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  const StateLine l = read_state();
  EXPECT_EQ(l.pid, rig.agent().pid());
  EXPECT_EQ(l.kind, 0) << rig.agent().stderr_text();
}

}  // namespace
