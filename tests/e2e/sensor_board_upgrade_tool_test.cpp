// orvex-sensor-board-upgrade as an administrator runs it: against the whole
// agent (in its sandbox) on the simulated Sensor Board, through the agent's
// control socket, with its exact lines and exit codes.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/program_run.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kTool = ORVEX_BUILD_DIR "/workers/tools/sensor_board_upgrade/orvex-sensor-board-upgrade";

using Outcome = orvex::test::ProgramOutcome;
using RunOptions = orvex::test::ProgramOptions;

Outcome run(const std::vector<std::string> &args, const RunOptions &options = {}) {
  return orvex::test::run_program(kTool, args, options);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

const char *kUsage =
    "Usage: orvex-sensor-board-upgrade [--version MAJOR.MINOR.PATCH] [--force] [--no-wait] BOOT.BIN\n"
    "       orvex-sensor-board-upgrade --status\n"
    "Keep Agent/Web running. Stop capture and recording first. Start with sudo.\n"
    "Uses Agent maintenance IPC, never opens UART. --force bypasses only equal-version skip.\n"
    "After commit, exiting this command does not cancel Flash programming. Keep device powered.\n";

const char *kOwnership =
    "Agent owns this task. Do not stop Agent or disconnect power. --status can reattach after SSH disconnects.";

// Without an agent: every refusal happens before anything is sent.
TEST(SensorBoardUpgradeTool, ArgumentsAreCheckedFirst) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, kUsage, ""},
      {{"--force", "-h", "x", "y"}, 0, kUsage, ""},  // help ends the scan where it stands
      {{"a.bin", "b.bin", "--help"}, 2, "", "Invalid arguments; use --help\n"},
      {{}, 2, "", "BOOT.BIN is required; use --help\n"},
      {{"--force"}, 2, "", "BOOT.BIN is required; use --help\n"},
      {{"-x.bin"}, 2, "", "Invalid arguments; use --help\n"},
      {{""}, 2, "", "Invalid arguments; use --help\n"},
      {{"a.bin", "--version"}, 2, "", "Invalid arguments; use --help\n"},
      {{"--status", "--force"}, 2, "", "--status cannot be combined with update options\n"},
      {{"--status", "--no-wait"}, 2, "", "--status cannot be combined with update options\n"},
      {{"--version", "1.2.3", "--status"}, 2, "", "--status cannot be combined with update options\n"},
      {{"--status", "a.bin"}, 2, "", "--status cannot be combined with update options\n"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += "[" + a + "]";
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

class SensorBoardUpgradeToolOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_product_files_env(env, dir.path());
    ASSERT_TRUE(rig.start_product(dir.path())) << rig.error();
    image = writeImage("BOOT.BIN", 200000);
  }

  std::string writeImage(const std::string &name, size_t size) {
    const std::string path = (dir.path() / name).string();
    std::ofstream f(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) f.put(static_cast<char>(i * 31 + (i >> 9)));
    return path;
  }

  // The firmware version the board reports to a new session, "" when the
  // agent does not see the board.
  std::string boardVersion() {
    orvex::roziraz::Client client =
        orvex::roziraz::Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 5000));
    return client.hello().sensor_board_version;
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  std::string image;
};

// Flashes the board and follows the job to its end on a terminal: the
// status lines, the ownership line, a line per step with its percentage and
// the progress bar; afterwards the board runs the new firmware.
TEST_F(SensorBoardUpgradeToolOnRig, FlashesTheBoardAndShowsProgress) {
  ASSERT_TRUE(rig.board_command("restart-gap 800"));
  ASSERT_TRUE(rig.board_command("next-firmware 05040000"));
  RunOptions options;
  options.terminal = true;
  const Outcome r = run({"--version", "5.4.0", image}, options);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // A terminal turns "\n" into "\r\n"; the bar is cleared with "\r\033[K"
  // before each line and redrawn after it.
  std::string text = r.out;
  for (size_t at; (at = text.find("\r\033[K")) != std::string::npos;) text.replace(at, 4, 1, '\n');
  for (size_t at; (at = text.find('\r')) != std::string::npos;) text.erase(at, 1);
  const auto all = lines(text);
  ASSERT_GE(all.size(), 3u) << r.out;
  EXPECT_EQ(all[0].rfind("task=", 0), 0u) << all[0];
  EXPECT_NE(all[0].find(" state=2 code=0 staged="), std::string::npos) << all[0];
  EXPECT_NE(all[0].find(" staged=200000/200000 transferred=0 | "), std::string::npos) << all[0];
  EXPECT_NE(text.find(std::string("\n") + kOwnership + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("step flash: 0%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("step done: 100%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] 100% done"), std::string::npos) << text;
  bool last_is_done = false;
  for (const auto &l : all) {
    if (l.find(" state=") != std::string::npos) last_is_done = l.find(" state=3 ") != std::string::npos;
  }
  EXPECT_TRUE(last_is_done) << text;
  EXPECT_EQ(boardVersion(), "5.4.0");

  // --status reattaches to the finished job without root.
  RunOptions nobody;
  nobody.uid = 65534;
  const Outcome status = run({"--status"}, nobody);
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_NE(status.out.find(" state=3 "), std::string::npos) << status.out;
  EXPECT_EQ(lines(status.out).size(), 1u) << status.out;
}

// The board falls silent while the agent transfers the image to it: the job
// fails, the tool follows it to the agent's failure and exits 1, and the board
// keeps its firmware.
TEST_F(SensorBoardUpgradeToolOnRig, ABoardSilencedMidwayFailsAndKeepsItsFirmware) {
  const std::string before = boardVersion();
  ASSERT_FALSE(before.empty());
  ASSERT_NE(before, "5.4.0");
  ASSERT_TRUE(rig.board_command("next-firmware 05040000"));
  // Large enough that the transfer to the board outlasts the tool's 1 s polls.
  const std::string large = writeImage("LARGE.BIN", 6000000);
  bool silenced = false;
  RunOptions options;
  options.timeout_ms = 120000;
  options.on_output = [&](const std::string &out) {
    if (!silenced && out.find("| UART transfer\n") != std::string::npos) {
      silenced = rig.board_command("silence on");
    }
  };
  const Outcome r = run({"--version", "5.4.0", large}, options);
  ASSERT_TRUE(silenced) << r.out << r.err;
  EXPECT_EQ(r.exit, 1) << r.out << r.err;
  const auto all = lines(r.out);
  ASSERT_FALSE(all.empty());
  const std::string &last = all.back();
  EXPECT_NE(last.find(" state=4 "), std::string::npos) << r.out;
  ASSERT_TRUE(rig.board_command("silence off"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Until the agent hears the board again, HELLO reports its version as
  // "unknown".
  std::string now;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      now = boardVersion();
      if (!now.empty() && now != "unknown") break;
    } catch (const std::exception &) {
    }
    usleep(200000);
  }
  EXPECT_EQ(now, before);
}

TEST_F(SensorBoardUpgradeToolOnRig, AStartIsForRootOnlyAndNothingIsSent) {
  RunOptions nobody;
  nobody.uid = 65534;
  const Outcome r = run({image}, nobody);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Starting a firmware update requires sudo/root\n");
  const auto job = orvex::roziraz::sensorBoardUpdateStatus(0, orvex::test::kControlSocket, 3000);
  EXPECT_EQ(job.task, 0u) << job.message;
  EXPECT_EQ(job.state, 0u) << job.message;
}

TEST_F(SensorBoardUpgradeToolOnRig, NoWaitStartsAndLeavesTheJobToTheAgent) {
  ASSERT_TRUE(rig.board_command("restart-gap 300"));
  const Outcome r = run({"--no-wait", "--version", "5.4.0", image});
  EXPECT_EQ(r.exit, 0) << r.err;
  const auto all = lines(r.out);
  ASSERT_EQ(all.size(), 2u) << r.out;
  EXPECT_EQ(all[1], kOwnership);
  // A bad version is the SDK's argument error: exit 2, nothing started.
  const Outcome bad = run({"--version", "5.x", image});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.err, "Invalid Sensor Board target version\n");
}

}  // namespace
