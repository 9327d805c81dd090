// The update and maintenance engines of a whole runtime on the simulated
// Sensor Board (firmware transfer and restart gap included), reached the way
// hosts reach them: the SDK's uploader over the agent's stream socket, the
// SDK's maintenance client over the control socket. The system image's
// programs (systemctl, the full-package installer) are scripts of the test,
// named through the host path table.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/link/sessions.h"
#include "core/runtime/agent_options.h"
#include "core/runtime/runtime.h"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "orvex/status.hpp"
#include "orvex/upgrade.hpp"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/agent_board_runtime.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/agent_upload_payloads.hpp"
#include "support/host_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::Client;
using orvex::roziraz::ClientOptions;
using orvex::test::ScopedEnv;
using orvex::test::StderrCapture;
using orvex::test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

// Starts a full runtime against a simulated board, sends it firmware images through SDK clients
// and checks the replies, the files in the scratch directories, the recorded systemctl calls and
// the image the board ends up with. Environment, scripts, host paths and board must all be ready
// before the runtime starts, and the runtime is shut down before the board is dropped. Test images
// come from pattern(), in which neighbouring 65536-byte chunks differ by 128 in each byte, so that
// swapping them shows. Clients on the stream socket take turns, which is why tests close one in an
// inner scope before opening another.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
  return b;
}

// A file that is missing or cannot be opened gives an empty result, so a comparison with an image
// fails instead of throwing. The stream buffer iterator copies bytes as they are, without skipping
// white space.
Bytes read_bytes(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

using orvex::test::begin_payload;
using orvex::test::chunk_payload;

// Turns an SDK exception into its text for an exact comparison. A call that unexpectedly succeeds
// yields "(answered)", which then appears in the failure message.
std::string refusal(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(answered)";
}

class RuntimeUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    for (const char *n : {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG", "ORVEX_GNSS_SERVICES_ENABLE"}) {
      env.unset(n);
    }
    state_path = (dir.path() / "product-state").string();
    env.set("ORVEX_GNSS_SERVICES_ENABLE", "false");
    env.set("ORVEX_PRODUCT_STATE_FILE", state_path);
    env.set("ORVEX_PRODUCT_CONFIG", (dir.path() / "product").string());
    // With "auto" the kind is not fixed by the file; the tests expect product_kind() to be 1 once
    // the runtime is up with the simulated board.
    std::ofstream(dir.path() / "product") << "auto\n";

    // The system image's programs and directories, as scripts and scratch
    // directories of this test.
    calls = scratch.at("systemctl.calls");
    systemctl_exit = scratch.at("systemctl.exit");
    // The script reads this file at each call, so a test can change the exit status later without
    // replacing the script.
    scratch.write("systemctl.exit", "0");
    // Each call appends its arguments as one line to the calls file, so the file shows both what
    // was asked and how often.
    systemctl = scratch.script("bin/systemctl", "echo \"$@\" >> '" + calls + "'\nexit $(cat '" +
                                                     systemctl_exit + "')\n");
    update_dir = scratch.at("var/update");
    maintenance_dir = scratch.at("var/sensor-maintenance");
    // Starts from the default paths and replaces five of them. The entries take c_str() pointers
    // into fixture members, which must therefore stay alive and unchanged while the paths are in
    // force.
    agent_host_paths p = agent_host_paths_default();
    p.systemctl = systemctl.c_str();
    p.update_dir = update_dir.c_str();
    p.maintenance_dir = maintenance_dir.c_str();
    p.full_update_script = missing_script.c_str();
    p.systemd_units = scratch_units.c_str();
    paths = std::make_unique<orvex::test::ScopedHostPaths>(p);

    orvex_session_reset_for_test(0, 0);
    board = orvex::test::unstarted_board(100);
    ext = std::make_unique<orvex::sim::SimBoardCommands>(*board, "V6N2");
    // The gap makes the board stay away for 1.5 seconds after a flash, so the flash tests have to
    // get through a real loss of the link.
    ext->set_restart_gap(1500ms);
    // The command extension and its gap are attached before the board starts, so the runtime's
    // first exchange already meets the complete board.
    board->start();

    const std::string config = (dir.path() / "device-config.conf").string();
    // An empty text means that every start-up step succeeded; otherwise the comparison prints what
    // failed. TearDown goes by started to decide whether there is a runtime to take down.
    ASSERT_EQ(
        orvex::test::start_board_runtime(rt.get(), *board, config, {}, args, argv, started).failed,
        "");
  }

  // The runtime holds a link to the board, so it is shut down first and the board is dropped
  // afterwards, also when start-up did not get far.
  void TearDown() override {
    if (started) {
      StderrCapture cap;
      runtime_deinit(rt.get());
    }
    orvex::test::drop_board(board, ext);
  }

  // Reads the third value of the published line: "ORVEX_PRODUCT_V2 812 99 1 5000" gives 1. A
  // missing file or a line without all four values gives -1, which no test here takes for a
  // product.
  int product_kind() {
    const std::string text = orvex::test::read_text_file(state_path);
    long pid = 0;
    unsigned long long ticks = 0, ms = 0;
    int kind = -1;
    if (std::sscanf(text.c_str(), "ORVEX_PRODUCT_V2 %ld %llu %d %llu", &pid, &ticks, &kind, &ms) != 4) return -1;
    return kind;
  }

  TempDir dir;
  ScopedEnv env;
  orvex::test::ScratchDir scratch;
  std::string state_path, calls, systemctl_exit, systemctl, update_dir, maintenance_dir;
  std::string missing_script = "/nonexistent/full_update.py";
  std::string scratch_units = "/nonexistent/units";
  // Declared after the strings its pointers refer to, so it is destroyed before them.
  std::unique_ptr<orvex::test::ScopedHostPaths> paths;
  std::vector<std::string> args;
  std::vector<char *> argv;
  std::unique_ptr<orvex::sim::SimBoard> board;
  // Built on *board and declared after it, so it would be destroyed first.
  std::unique_ptr<orvex::sim::SimBoardCommands> ext;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
  bool started = false;
};

TEST_F(RuntimeUpdates, AgentImageIsStagedVerifiedAndHandedToTheUpdater) {
  const Bytes image = pattern(300000, 7);
  orvex::UpgradeOptions options;
  options.version = "2.1.0-rc.1";
  // 300000 bytes in chunks of 65536 make four full chunks and a last one of 37856, so the short
  // final chunk is covered as well.
  options.chunk_size = 65536;
  {
    Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
    const orvex::UpgradeStatus status = client.upgradeAgentImage(image, options);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.state, 3);
    EXPECT_EQ(status.message, "updater starting");
  }
  const fs::path staged = fs::path(update_dir) / "orvex-agent.new";
  EXPECT_EQ(read_bytes(staged), image);
  // The mask limits the comparison to the nine permission bits. The staged file must be
  // executable, since it is to become the agent's program.
  EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The upload is gathered under the .part name; after a commit the finished image stands under
  // .new and no partial file remains.
  EXPECT_FALSE(fs::exists(fs::path(update_dir) / "orvex-agent.part"));
  char hex[65];
  uint8_t digest[32];
  SHA256(image.data(), image.size(), digest);
  // Each step writes two digits and a terminator, which the next step overwrites. The last one
  // fills positions 62 and 63 and ends the string at 64, the final element of hex.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(orvex::test::read_text_file(fs::path(update_dir) / "manifest.env"),
            "SIZE=300000\nSHA256=" + std::string(hex) + "\nVERSION=2.1.0-rc.1\n");
  // The complete file is compared, so this also proves a single call. With --no-block systemctl
  // returns without waiting for the unit to finish starting.
  EXPECT_EQ(orvex::test::read_text_file(calls), "start --no-block orvex-agent-updater.service\n");

  // An updater that cannot be started is reported, not "updater starting".
  scratch.write("systemctl.exit", "5");
  Client again = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  // The 5 in the text is the script's exit status. The image stays staged although the updater did
  // not start.
  EXPECT_EQ(refusal([&] { again.upgradeAgentImage(image, options); }),
            "upgrade commit failed: updater start failed (5); image staged");

  // The next agent reports the updater's result in its HELLO.
  scratch.write("var/update/result.env", "STATUS=success\nVERSION=2.1.0-rc.1\n");
  // The result file was written after this client connected, so the answer must come from a fresh
  // look at it. STATUS=success is reported as 2.
  const orvex::HelloInfo hello = again.hello();
  EXPECT_EQ(hello.last_update_result, 2);
  EXPECT_EQ(hello.last_update_version, "2.1.0-rc.1");
}

TEST_F(RuntimeUpdates, AgentUploadRefusalsOverTheWire) {
  // 5000 bytes at a chunk size of 4096 make two chunks, 4096 and 904.
  const Bytes image = pattern(5000, 3);
  auto status = [](const Frame &f) { return orvex::parseUpgradeStatus(f); };
  const Bytes flags = {0, 0, 0, 0};
  {
    // The local stream server serves one session at a time: the first
    // session uploads part of an image, then leaves.
    Client a = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
    EXPECT_EQ(status(a.command(FrameType::UPGRADE_BEGIN, begin_payload(image, 4096, "9.9.9"), 5000)).code, 0);
    // State 1 means that more bytes are expected; the final chunk of a complete upload further
    // down gives state 2.
    EXPECT_EQ(status(a.command(FrameType::UPGRADE_CHUNK, chunk_payload(image, 0, 4096), 5000)).state, 1);
    // Wrong offset: refused, nothing changes.
    auto wrong = status(a.command(FrameType::UPGRADE_CHUNK, chunk_payload(image, 100, 904), 5000));
    EXPECT_EQ(wrong.code, 3);
    EXPECT_EQ(wrong.state, 1);
    // Still the 4096 of the first chunk: the refused bytes are not counted, and the client could
    // carry on from there.
    EXPECT_EQ(wrong.transferred, 4096u);
  }
  Client b = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  // The old upload ended with its session: the next one can neither add to
  // nor commit it, and nothing is left in the way of its own.
  EXPECT_FALSE(fs::exists(fs::path(update_dir) / "orvex-agent.part"));
  // This chunk would have continued the first session's upload at exactly the right offset, so the
  // refusal comes from the changed session and not from the position.
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_CHUNK, chunk_payload(image, 4096, 904), 5000)).message,
            "no active upgrade");
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_COMMIT, flags, 5000)).message, "no active upgrade");
  // The last argument makes the announced digest differ from that of the image. Nothing can notice
  // this until all the bytes are there, so begin and both chunks succeed and the commit fails.
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_BEGIN, begin_payload(image, 4096, "9.9.9", false), 5000)).message,
            "ready");
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_CHUNK, chunk_payload(image, 0, 4096), 5000)).state, 1);
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_CHUNK, chunk_payload(image, 4096, 904), 5000)).state, 2);
  // A digest that does not match deletes the staged image.
  auto mismatch = status(b.command(FrameType::UPGRADE_COMMIT, flags, 5000));
  EXPECT_EQ(mismatch.code, 5);
  EXPECT_EQ(mismatch.state, 4);
  EXPECT_EQ(mismatch.message, "sha256 mismatch");
  EXPECT_FALSE(fs::exists(fs::path(update_dir) / "orvex-agent.part"));
  EXPECT_FALSE(fs::exists(fs::path(update_dir) / "orvex-agent.new"));
  // Sizes at the limits.
  Bytes big(72, 0);
  // The size field is the first four bytes. 64 MiB is 67108864, so this is one byte too many; the
  // exact limit is tried next and accepted.
  orvex::le::store32(big.data(), 67108865);
  // The version text starts at byte 40 of the 72-byte request.
  std::memcpy(big.data() + 40, "1.0", 3);
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_BEGIN, big, 5000)).message, "bad total size");
  orvex::le::store32(big.data(), 67108864);
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_BEGIN, big, 5000)).message, "ready");
  // The owner's own begin again, while its upload is alive: refused.
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_BEGIN, big, 5000)).message, "another upgrade is active");
  EXPECT_EQ(status(b.command(FrameType::UPGRADE_ABORT, {}, 5000)).message, "aborted");
  // The script creates this file at its first call, so an empty text means it was not run, even
  // for the commit that failed.
  EXPECT_EQ(orvex::test::read_text_file(calls), "") << "no updater was started";
}

TEST_F(RuntimeUpdates, FullUpdateStatusIsReadFromTheDevice) {
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  Frame f = client.command(FrameType::FULL_UPDATE_STATUS_GET, {}, 5000);
  // Eight bytes of fixed fields followed by the 64 hexadecimal digits of the digest.
  ASSERT_EQ(f.payload.size(), 72u);
  EXPECT_EQ(f.payload[0], 0) << "no installer on this machine";
  EXPECT_EQ(orvex::le::load16(f.payload.data() + 2), 72);
  EXPECT_EQ(f.payload[4], 0);
  const std::string sha(64, 'c');
  scratch.write("var/update/full/result.env", "STATE=1\nSHA256=" + sha + "\n");
  // The same session sees the new state, so the result file is read again for a request and not
  // just at start-up.
  f = client.command(FrameType::FULL_UPDATE_STATUS_GET, {}, 5000);
  EXPECT_EQ(f.payload[4], 1);
  EXPECT_EQ(std::string(f.payload.begin() + 8, f.payload.end()), sha);
  // While it runs only the listed requests pass.
  EXPECT_EQ(refusal([&] { client.command(FrameType::CONFIG_GET, {}, 5000); }),
            "agent rejected command 0x32: code=74 Full application update in progress");
  EXPECT_GT(client.ping(), 0u);
  // The digest is not 64 characters long, so STATE=2 is not passed on as it stands: the reply
  // carries 4.
  scratch.write("var/update/full/result.env", "STATE=2\nSHA256=short\n");
  f = client.command(FrameType::FULL_UPDATE_STATUS_GET, {}, 5000);
  EXPECT_EQ(f.payload[4], 4);
}

TEST_F(RuntimeUpdates, SensorBoardImageIsFlashedWithItsProgress) {
  const Bytes image = pattern(200000, 11);
  // The version the board will report after the flash, one byte per part: 05, 04, 00 stands for
  // the "5.4.0" requested below.
  ext->set_next_firmware_version(0x05040000);
  // Taken before the flash, so that the same value at the end shows a return to the earlier state.
  ASSERT_EQ(product_kind(), 1);
  std::vector<orvex::SensorBoardUpgradeStatus> seen;
  orvex::UpgradeOptions options;
  options.chunk_size = 65536;
  options.version = "5.4.0";
  // Opened before the client so that the runtime's messages from the upload to the restart are
  // collected for the check further down.
  StderrCapture cap;
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  const auto final_status = client.upgradeSensorBoardImage(
      image, options, [&](const orvex::SensorBoardUpgradeStatus &s) { seen.push_back(s); });
  const std::string log = cap.stop();
  EXPECT_EQ(final_status.code, 0);
  EXPECT_EQ(final_status.state, 3);
  EXPECT_EQ(final_status.message, "QSPI verified; sensor-board restarted and online");
  // After the chunks: the transfer start, one frame per 64 KiB on the serial
  // line, the end of the transfer, programming, and the verified end.
  struct Tuple {
    uint16_t code, state;
    uint32_t transferred;
    std::string message;
    bool operator==(const Tuple &) const = default;
  };
  std::vector<Tuple> after;
  for (const auto &s : seen) {
    // The replies to the individual chunks carry other states and are left out; what remains is
    // the flash itself and its end.
    if (s.state == 5 || s.state == 3) after.push_back({s.code, s.state, s.detail, s.message});
  }
  // 200000 bytes are three blocks of 65536, up to 196608, and a rest of 3392. The full count then
  // appears three times, because programming and verification report it again.
  const std::vector<Tuple> expected = {
      {0, 5, 0, "starting sensor-board transfer"}, {0, 5, 65536, "UART transfer"},
      {0, 5, 131072, "UART transfer"},             {0, 5, 196608, "UART transfer"},
      {0, 5, 200000, "UART transfer"},             {0, 5, 200000, "QSPI programming"},
      {0, 3, 200000, "QSPI verified; sensor-board restarted and online"}};
  // Fatal, because the loop indexes both lists by the expected length.
  ASSERT_EQ(after.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(after[i] == expected[i]) << i << ": " << after[i].state << " " << after[i].transferred << " "
                                         << after[i].message;
  }
  EXPECT_EQ(ext->installed_image(), image);
  EXPECT_EQ(ext->restarts(), 1);
  EXPECT_FALSE(fs::exists(fs::path(update_dir) / "sensor-board-boot.part"));
  // The product went to 0 for the flash and was confirmed again across the
  // restart gap.
  EXPECT_NE(log.find("orvex-agent: post-OTA camera inventory stable across heartbeats"), std::string::npos) << log;
  EXPECT_EQ(product_kind(), 1);
  // 15 is the four lowest bits: the camera inventory is known again after the restart.
  EXPECT_EQ(rt->known_camera_mask.load(), 15);
  // The flag has to fall back to 0, as it marks the Sensor Board updater as taken.
  EXPECT_EQ(rt->sensor_board_update_busy.load(), 0);
}

TEST_F(RuntimeUpdates, SensorBoardUploadBelongsToItsSession) {
  const Bytes image = pattern(1000, 5);
  auto status = [](const Frame &f) { return orvex::parseSensorBoardUpgradeStatus(f); };
  {
    Client a = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
    Bytes big(72, 0);
    // 0x7F0001 is 8323073 bytes, which is 65535 short of 8 MiB and is refused all the same. The
    // accepted size therefore ends below the slot size named in the message.
    orvex::le::store32(big.data(), 0x7F0001);
    EXPECT_EQ(status(a.command(FrameType::SENSOR_BOARD_UPGRADE_BEGIN, big, 5000)).message,
              "BOOT.BIN exceeds the 8 MiB A/B update slot");
    // The refused begin must have left nothing active, or this one would not be answered with
    // "ready". A chunk size of 0 is accepted here.
    EXPECT_EQ(status(a.command(FrameType::SENSOR_BOARD_UPGRADE_BEGIN, begin_payload(image, 0, ""), 5000)).message,
              "RK staging ready");
    // The single chunk covers the whole image of 1000 bytes, so the upload is complete at once and
    // waits for its commit.
    EXPECT_EQ(status(a.command(FrameType::SENSOR_BOARD_UPGRADE_CHUNK, chunk_payload(image, 0, 1000), 5000)).state, 2);
    EXPECT_EQ(status(a.command(FrameType::SENSOR_BOARD_UPGRADE_COMMIT, {1, 0, 0, 0}, 5000)).message,
              "unsupported commit flags");
  }
  // The upload ended with the session that began it: another session finds
  // nothing to commit, nothing blocks, and it may begin its own.
  Client b = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  EXPECT_EQ(status(b.command(FrameType::SENSOR_BOARD_UPGRADE_COMMIT, {0, 0, 0, 0}, 5000)).message,
            "no active sensor-board upgrade");
  EXPECT_EQ(rt->sensor_board_update_busy.load(), 0);
  EXPECT_FALSE(fs::exists(fs::path(update_dir) / "sensor-board-boot.part"));
  EXPECT_EQ(status(b.command(FrameType::SENSOR_BOARD_UPGRADE_BEGIN, begin_payload(image, 0, ""), 5000)).message,
            "RK staging ready");
  // The flag is raised by the begin, before any byte has arrived, and the abort below lowers it
  // again.
  EXPECT_EQ(rt->sensor_board_update_busy.load(), 1);
  EXPECT_EQ(status(b.command(FrameType::SENSOR_BOARD_UPGRADE_ABORT, {}, 5000)).message, "aborted");
  EXPECT_EQ(rt->sensor_board_update_busy.load(), 0);
  EXPECT_FALSE(fs::exists(fs::path(update_dir) / "sensor-board-boot.part"));
  // Without a session, abort still answers.
  EXPECT_EQ(status(b.command(FrameType::SENSOR_BOARD_UPGRADE_ABORT, {}, 5000)).message, "aborted");
  // Nothing in this test reached the board: uploads that are staged, abandoned or aborted must not
  // start a flash.
  EXPECT_TRUE(ext->installed_image().empty());
}

TEST_F(RuntimeUpdates, MaintenanceTaskFromTheSdkClient) {
  const Bytes image = pattern(150000, 9);
  const std::string image_path = scratch.at("BOOT.BIN");
  // The temporary stream closes the file at the end of this statement. The update below is given
  // the path, so the file must be complete by then.
  std::ofstream(image_path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                     static_cast<std::streamsize>(image.size()));
  ext->set_next_firmware_version(0x05040000);
  orvex::SensorBoardUpdateOptions options;
  options.version = "5.4.0";
  StderrCapture cap;
  // Returns as soon as the task is committed, with state 2 for running. The flash goes on inside
  // the agent, and the task id is the handle for asking about it.
  const orvex::SensorBoardUpdateJob committed =
      orvex::roziraz::startSensorBoardUpdate(image_path, options, orvex::test::kControlSocket);
  EXPECT_EQ(committed.state, 2) << committed.message;
  EXPECT_EQ(committed.target_version, 0x05040000u);
  // While the task runs, other requests wait for it.
  {
    Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
    // The task is still running here because it has to wait for the board to come back, which
    // takes at least the restart gap of 1.5 seconds.
    EXPECT_EQ(refusal([&] { client.command(FrameType::CONFIG_GET, {}, 5000); }),
              "agent rejected command 0x32: code=73 Sensor Board firmware maintenance in progress");
  }
  orvex::SensorBoardUpdateJob job = committed;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls every 50 ms while the state is 2. If the task hangs, the loop ends after 30 seconds with
  // state 2 and the check below fails instead of blocking the run.
  while (job.state == 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    job = orvex::roziraz::sensorBoardUpdateStatus(committed.task, orvex::test::kControlSocket, 3000);
  }
  cap.stop();
  EXPECT_EQ(job.state, 3) << job.message;
  EXPECT_EQ(job.code, 0);
  // Equal to the target version: the task compares what the restarted board reports, not merely
  // that it answers.
  EXPECT_EQ(job.device_version, 0x05040000u);
  EXPECT_EQ(job.transferred, image.size());
  EXPECT_EQ(job.message, "QSPI verified; Sensor Board restarted and version verified");
  EXPECT_EQ(ext->installed_image(), image);
  EXPECT_EQ(product_kind(), 1);
  // Over the wire as well: the task's status by its id.
  Client client = Client::open(orvex::test::client_options(orvex::test::kStreamSocket, 10000));
  // The query has 24 bytes: a 16-bit 1 at the start, its own length at offset 4 and the 64-bit
  // task id at offset 8. The rest stays zero.
  Bytes status(24, 0);
  orvex::le::store16(status.data(), 1);
  orvex::le::store32(status.data() + 4, 24);
  orvex::le::store64(status.data() + 8, committed.task);
  const Frame f = client.command(FrameType::SENSOR_BOARD_MAINTENANCE, status, 5000);
  // The finished task can still be looked up, and the wire gives the same state 3 as the control
  // socket.
  EXPECT_EQ(orvex::parseSensorBoardUpdateJob(f).state, 3);
  // The same version again is skipped without touching the board.
  const auto skipped = orvex::roziraz::startSensorBoardUpdate(image_path, options, orvex::test::kControlSocket);
  // State 5 marks a skipped update. The board already runs 5.4.0, so the restart count stays at
  // the 1 from the first task.
  EXPECT_EQ(skipped.state, 5);
  EXPECT_EQ(ext->restarts(), 1);
}

}  // namespace
