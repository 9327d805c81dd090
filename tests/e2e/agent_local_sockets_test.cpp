// The whole agent as a process against the simulated Sensor Board, reached
// the way programs on the board reach it: the SDK over the three stream
// sockets, the control socket's line protocol, the recordings over the wire,
// and the product-state file it keeps fresh.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/control_socket.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/dataset_requests.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"

namespace fs = std::filesystem;
using orvex::Frame;
using orvex::FrameType;
using orvex::le::load32;
using orvex::le::load64;
using orvex::roziraz::Client;
using orvex::roziraz::ClientOptions;
using orvex::test::kControlSocket;
using orvex::test::kNetworkStreamSocket;
using orvex::test::kStreamSocket;
using orvex::test::kWifiStreamSocket;

namespace {

using orvex::test::control_request;

// The SDK's text for a request the agent refused with an ERROR frame.
template <typename Call>
std::string refusal(Call &&call) {
  // Only the SDK's own Error is turned into text; an exception of another type passes through and
  // fails the test. A call that returns normally yields "(answered)", so a comparison with the
  // expected refusal then fails with a readable value.
  try {
    call();
  } catch (const orvex::roziraz::Error &e) {
    return e.what();
  }
  return "(answered)";
}

// Each test gets its own directory, environment and rig. Members are destroyed in reverse order,
// rig first and directory last, so the files outlive the rig that was started on them; keep the
// declarations in this order.
class AgentLocalSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // This run keeps the GNSS services off (agent_gnss_services_test runs
    // them).
    orvex::test::set_product_files_env(env, dir.path());
    // Set before the rig starts: a change to this process's environment cannot reach an agent that
    // is already running.
    env.set("ORVEX_RECORDINGS_ROOT", (dir.path() / "recordings").string());
    fs::create_directories(dir.path() / "recordings");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the cases below can take a
    // started rig for granted.
    ASSERT_TRUE(rig.start_product(dir.path())) << rig.error();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

TEST_F(AgentLocalSockets, SdkSessionsOverEachStreamSocket) {
  for (const char *path : {kStreamSocket, kNetworkStreamSocket, kWifiStreamSocket}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(orvex::test::wait_for_path(path, 5000));
    struct stat st{};
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Group "zeltan" may read and write when it exists; else the agent's
    // user alone.
    const bool group = getgrnam("zeltan") != nullptr;
    // The mask drops the file type bits and leaves the permissions: a socket's st_mode of 0140660
    // becomes 0660.
    EXPECT_EQ(st.st_mode & 0777, group ? 0660u : 0600u);

    Client client = Client::open(orvex::test::client_options(path, 5000));
    const auto hello = client.hello();
    // The pid ties the answering process to this rig's agent, whichever of the three sockets was
    // used.
    EXPECT_EQ(hello.agent_pid, static_cast<uint32_t>(rig.agent().pid()));
    EXPECT_FALSE(hello.sensor_board_version.empty()) << "read from the simulated board";
    EXPECT_GT(client.ping(), 0u);
    EXPECT_GT(client.boardTime(), 0u);
    // Device information: version 5, read from the simulated board.
    const auto info = client.deviceInfo();
    EXPECT_EQ(info.version, 5);
    EXPECT_TRUE(info.sensor_board_online);
    // Bits 0 to 3 are set, which agrees with the camera count of 4 below.
    EXPECT_EQ(info.camera_present_mask, 0x0F);
    EXPECT_EQ(info.camera_count, 4);
    EXPECT_EQ(info.imu_rate_hz, 800);
    // The session ends before the next socket is tried, because a client on one stream socket
    // keeps a client on another waiting, as the next test shows.
    client.close();
  }
  // Nothing of the binding is left beside the sockets.
  for (const auto &entry : fs::directory_iterator("/run/orvex")) {
    // rfind with position 0 matches only at the start of the name: it gives 0 for a name that
    // begins with the prefix and npos for one that merely contains it.
    EXPECT_EQ(entry.path().filename().string().rfind(".orvex-bind-", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(AgentLocalSockets, SecondClientIsServedOnlyAfterTheFirstLeaves) {
  Client first = Client::open(orvex::test::client_options(kStreamSocket, 5000));
  EXPECT_GT(first.ping(), 0u);
  std::atomic<bool> opened{false};
  // The future is declared after the flag the lambda refers to, and the destructor of a std::async
  // future waits for its thread. Even when an assertion leaves the test early, the thread cannot
  // outlive the flag.
  auto second = std::async(std::launch::async, [&] {
    Client c = Client::open(orvex::test::client_options(kWifiStreamSocket, 5000));
    // Reached only once open has returned, so a false flag means the second client is still
    // waiting inside it.
    opened.store(true);
    return c.ping();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(opened.load()) << "the second client's HELLO was answered while the first was served";
  // The first session must still work while another client is queued behind it.
  EXPECT_GT(first.ping(), 0u);
  first.close();
  // Checked before get(), which would otherwise block without limit; get() also rethrows whatever
  // the second client threw.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GT(second.get(), 0u);
}

TEST_F(AgentLocalSockets, ControlSocketAnswersItsQueries) {
  const auto caps = orvex::roziraz::cameraExposureCapabilities(kControlSocket, 2000);
  EXPECT_FALSE(caps.manual_rows);
  EXPECT_EQ(caps.profile002_mask, 0) << "a V6N2 board has no RAW12 camera";

  const std::string status = control_request("GNSS STATUS\n");
  // Only the start is compared, since the frame count that follows may vary.
  EXPECT_EQ(status.rfind("OK frames=", 0), 0u) << status;
  EXPECT_EQ(control_request("RK PPS STATUS\n").rfind("ERR rk-pps-not-ready code=", 0), 0u);
  EXPECT_EQ(control_request("RTK STATUS\n"), "ERR software-rtk-removed code=-95\n");
  EXPECT_EQ(control_request("HELLO\n"), "ERR invalid-command\n");
  // The raw GNSS server is off in this run: no window, from the socket or
  // over the wire.
  EXPECT_THROW(orvex::roziraz::gnssObservations(0, 0, kControlSocket, 2000), orvex::roziraz::Error);
  Client client = Client::open(orvex::test::client_options(kStreamSocket, 5000));
  // A 24-byte request whose second field is its own length. Stored little-endian, it begins 01 00
  // 18 00 and the rest stays zero.
  std::vector<uint8_t> query(24, 0);
  orvex::le::store16(query.data(), 1);
  orvex::le::store16(query.data() + 2, 24);
  EXPECT_EQ(refusal([&] { client.command(FrameType::GNSS_OBSERVER_GET, query, 5000); }),
            "agent rejected command 0x44: code=60 GNSS observations unavailable");
}

TEST_F(AgentLocalSockets, MaintenanceRequestsFollowThePeerRule) {
  namespace d = orvex::detail;
  // Anyone may ask for the status: no task yet.
  const Frame status = orvex::roziraz::maintenance(
      kControlSocket, d::jobRequest(d::kMaintenanceStatus, 0, 0, 0), 3000);
  const orvex::SensorBoardUpdateJob job = orvex::parseSensorBoardUpdateJob(status);
  EXPECT_EQ(job.code, 0);
  EXPECT_EQ(job.state, 0);
  EXPECT_EQ(job.message, "No Sensor Board maintenance task");

  // A begin from a user other than root is dropped without an answer, while
  // the same user's status request is answered.
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  // Dropping root cannot be undone in this process, so a child does it and reports two characters
  // through the pipe: the first for the begin, the second for the status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fd[0]);
    char result[2] = {'?', '?'};
    // The group goes first, because after setuid the child may no longer change it. If either call
    // fails, both characters stay '?' and the expectations below fail.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      try {
        orvex::roziraz::maintenance(kControlSocket,
                                    d::jobRequest(d::kMaintenanceBegin, 7, 1024, 0), 3000);
        result[0] = 'A';  // answered: wrong
      } catch (const orvex::roziraz::Error &) {
        result[0] = 'D';  // dropped
      }
      try {
        const Frame f = orvex::roziraz::maintenance(
            kControlSocket, d::jobRequest(d::kMaintenanceStatus, 0, 0, 0), 3000);
        // State 0 also shows that the dropped begin started no task.
        result[1] = orvex::parseSensorBoardUpdateJob(f).state == 0 ? 'S' : 'X';
      } catch (...) {
        result[1] = 'N';
      }
    }
    (void)!write(pipe_fd[1], result, 2);
    // _exit skips the fixture's destructors and GoogleTest's reporting, which belong to the
    // parent.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without writing makes the read return 0
  // instead of blocking.
  close(pipe_fd[1]);
  char result[2] = {};
  ASSERT_EQ(read(pipe_fd[0], result, 2), 2);
  close(pipe_fd[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(result[0], 'D') << "a non-root begin must get no answer";
  EXPECT_EQ(result[1], 'S') << "a non-root status request is answered";
}

TEST_F(AgentLocalSockets, RecordingsOverTheWire) {
  const fs::path root = dir.path() / "recordings";
  fs::create_directories(root / "capture-20261217_0101");
  std::string content(70000, '\0');
  // The cast keeps the low eight bits: index 20 gives 260, stored as 4. As 13 is odd, 256
  // successive bytes take every value, NUL and newline included.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  std::ofstream(root / "capture-20261217_0101" / "events-data-000001.bin", std::ios::binary)
      << content;
  // A capture- link to a directory outside the root is not a dataset.
  fs::create_directories(dir.path() / "outside");
  // The file name matches that of the real recording, so the directory behind the link would look
  // like a dataset if it were followed.
  std::ofstream(dir.path() / "outside" / "events-data-000001.bin") << "secret";
  fs::create_directory_symlink(dir.path() / "outside", root / "capture-link");

  Client client = Client::open(orvex::test::client_options(kStreamSocket, 5000));
  const Frame list = client.command(FrameType::DATASET_LIST, orvex::test::list_request(), 5000);
  ASSERT_EQ(list.type, FrameType::DATASET_LIST_RESPONSE);
  ASSERT_GE(list.payload.size(), 16u);
  EXPECT_EQ(load32(list.payload.data() + 4), 1u) << "only the real directory is listed";

  const Frame files =
      client.command(FrameType::DATASET_FILES, orvex::test::files_request("capture-20261217_0101"), 5000);
  ASSERT_EQ(files.type, FrameType::DATASET_FILES_RESPONSE);
  ASSERT_EQ(load32(files.payload.data() + 4), 1u);
  // The first file entry starts 24 bytes into the reply, with its name at offset 0 and its size at
  // 128. The bytes from 136 on are handed back with each read request below.
  const uint8_t *entry = files.payload.data() + 24;
  EXPECT_STREQ(reinterpret_cast<const char *>(entry), "events-data-000001.bin");
  EXPECT_EQ(load64(entry + 128), content.size());

  std::string back;
  // Each request starts where the received bytes end. With full replies, 70000 bytes take three
  // reads, at offsets 0, 32768 and 65536, the last returning 4464.
  while (back.size() < content.size()) {
    const Frame read = client.command(
        FrameType::DATASET_READ,
        orvex::test::read_request("capture-20261217_0101", "events-data-000001.bin",
                                  static_cast<int64_t>(back.size()), 32768, entry + 136),
        5000);
    ASSERT_EQ(read.type, FrameType::DATASET_READ_RESPONSE);
    const uint32_t n = load32(read.payload.data() + 4);
    // An empty reply would leave the offset unchanged and the loop would never end.
    ASSERT_GT(n, 0u);
    ASSERT_EQ(read.payload.size(), 96u + n);
    // The checksum covers the whole reply with its own field at offset 88 set to zero, so it is
    // computed over a copy.
    std::vector<uint8_t> zeroed = read.payload;
    orvex::le::store32(zeroed.data() + 88, 0);
    EXPECT_EQ(load32(read.payload.data() + 88), orvex::crc32(zeroed.data(), zeroed.size()));
    back.append(reinterpret_cast<const char *>(read.payload.data() + 96), n);
  }
  EXPECT_EQ(back, content);

  // The link and the missing name get the same text; only the code tells them apart, 74 for the
  // link and 71 for the missing name.
  EXPECT_EQ(refusal([&] {
              client.command(FrameType::DATASET_FILES, orvex::test::files_request("capture-link"), 5000);
            }),
            "agent rejected command 0x47: code=74 Recording unavailable or unsafe");
  EXPECT_EQ(refusal([&] {
              client.command(FrameType::DATASET_FILES, orvex::test::files_request("capture-none"), 5000);
            }),
            "agent rejected command 0x47: code=71 Recording unavailable or unsafe");
}

TEST_F(AgentLocalSockets, ProductStateStaysFreshAndNamesTheBoard) {
  // "ORVEX_PRODUCT_V2 <pid> <start ticks> <kind> <time>"
  struct Line {
    std::string magic;
    long pid = 0;
    unsigned long long ticks = 0, stamp = 0;
    int kind = -1;
  };
  // Text that ends before the fourth field leaves kind at -1, so the polling loop below simply
  // tries again.
  auto read_state = [&] {
    std::istringstream in(orvex::test::read_text_file(dir.path() / "product-state"));
    Line l;
    in >> l.magic >> l.pid >> l.ticks >> l.kind >> l.stamp;
    return l;
  };
  Line first;
  // Up to 100 reads 50 ms apart, about five seconds. The last line read stays in first even on a
  // time-out, so the expectations show what was there.
  for (int i = 0; i < 100 && (first = read_state()).kind != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(first.magic, "ORVEX_PRODUCT_V2");
  EXPECT_EQ(first.pid, rig.agent().pid());
  EXPECT_EQ(first.kind, 1) << "the simulated board is a V6N2";
  // Rewritten at least once a second while the agent runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const Line later = read_state();
  EXPECT_GT(later.stamp, first.stamp);
  EXPECT_EQ(later.kind, 1);
}

TEST_F(AgentLocalSockets, StopRemovesTheSockets) {
  // Not fatal, so the paths are still checked after a bad exit code.
  EXPECT_EQ(rig.stop_agent(10000), 0) << rig.agent().stderr_text();
  for (const char *path : {kStreamSocket, kNetworkStreamSocket, kWifiStreamSocket, kControlSocket}) {
    EXPECT_NE(access(path, F_OK), 0) << path;
  }
}

}  // namespace
