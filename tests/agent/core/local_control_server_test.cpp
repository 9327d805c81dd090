// The local control server on a socket in a temporary directory, asked by the
// real SDK clients (capabilities, GNSS windows, Sensor Board maintenance) and
// by raw lines; and its product-state republication, which neither a silent
// client, a held control lock nor a socket that cannot be created may stop.
#include "core/link/local_control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handlers/gnss_windows.h"
#include "core/runtime/runtime_local_control_sources.h"
#include "orvex/common/le.hpp"
#include "orvex/control_socket.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "sensorboard/agent_time.h"
#include "sensorboard/gnss_navigation.h"
#include "sensorboard/gnss_raw_server.h"
#include "sensorboard/sensor_board_link.h"
#include "sim/gnss_source.h"
#include "support/board_link.hpp"
#include "support/gnss_chunk_feed.hpp"
#include "support/maintenance_peer.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One slot of the observation ring. The text has no terminator and length alone tells where it
// ends, so a reused slot may still hold the tail of a longer, older sentence behind it.
struct ObsEntry {
  uint64_t monotonic_ms;
  uint16_t length;
  char text[1024];
};

struct RawEntry {
  uint64_t monotonic_ms;
  uint64_t context;
  uint32_t flags;
  uint16_t length;
  uint8_t source;
  uint8_t bytes[256];
};

// The agent side that the server reads, as plain fields.
struct World {
  // This mutex plays the agent's control lock. A test can hold it itself to imitate a long state
  // change while the server's callback waits in control_lock.
  std::mutex control;
  // Read once, when services_for fills the callback table, so a test has to clear it before
  // start(). The same holds for engine. The result codes and reply values below are read anew on
  // every callback and may change while the server runs.
  bool lock_ready = true;
  bool link = true;
  local_control_caps caps{true, false, 15, 1};
  int caps_rc = 0;
  int pps_rc = 0;
  local_control_pps pps{true, -1234, 5678, 42, 3, 1};
  int nav_rc = 0;
  int board_rc = 0;
  int reception_rc = 0;
  bool gnss_running = true;
  bool raw_ring = true;
  uint64_t identity = 777;
  uint64_t obs_count = 0;
  std::vector<ObsEntry> obs = std::vector<ObsEntry>(256);
  uint64_t raw_count = 0;
  std::vector<RawEntry> raw = std::vector<RawEntry>(4096);
  bool tracking = true;
  // The counters are atomic because the server's callbacks raise them while the test thread polls
  // them.
  std::atomic<int> publications{0};
  std::atomic<int> busy_polls{0};
  std::atomic<int> lock_requests{0};  // the server asking for the control lock
  bool engine = true;
  orvex::test::ScriptedMaintenanceEngine maintenance;
  // Factor applied to the whole clock reading, not to the time since start. Changing it while the
  // server runs would make its clock jump, so tests set it before start().
  std::atomic<uint64_t> clock_scale{1};

  // Stores the entry in slot count % 256 and then counts it, so the entry with sequence n sits in
  // slot (n - 1) % 256. After 300 calls the oldest one left is sequence 45, in slot 44. The text
  // may be at most 1024 bytes long, since the copy does not check.
  void add_observation(const std::string &text, uint64_t ms) {
    ObsEntry &e = obs[obs_count % 256];
    ++obs_count;
    e.monotonic_ms = ms;
    e.length = static_cast<uint16_t>(text.size());
    std::memcpy(e.text, text.data(), text.size());
  }
  // Same ring scheme with 4096 slots and at most 256 bytes per entry. The slot is cleared first,
  // so context, flags and the unused bytes are zero whatever it held before.
  void add_raw(const std::string &bytes, uint64_t ms) {
    RawEntry &e = raw[raw_count % 4096];
    ++raw_count;
    e = RawEntry{};
    e.monotonic_ms = ms;
    e.length = static_cast<uint16_t>(bytes.size());
    e.source = 1;
    std::memcpy(e.bytes, bytes.data(), bytes.size());
  }
};

World *W(void *c) { return static_cast<World *>(c); }

// Builds the callback table over one World. The lambdas capture nothing and reach their state
// through the context pointer W() casts back, because the table takes plain function pointers.
local_control_services services_for(World *w, const std::string &path) {
  local_control_services s;
  local_control_services_init(&s, w);
  s.socket_path = nullptr;
  s.monotonic_ms = [](void *c) -> uint64_t {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) *
           W(c)->clock_scale.load();
  };
  s.control_lock = [](void *c) {
    // Counted before the lock is taken, so a test that holds the mutex can see that the server has
    // arrived and is waiting. Counted afterwards, the number would not move until the wait was
    // over.
    ++W(c)->lock_requests;
    W(c)->control.lock();
  };
  s.control_unlock = [](void *c) { W(c)->control.unlock(); };
  // With no lock callback a window request is answered with GNSS-not-ready and a maintenance
  // request with nothing.
  if (!w->lock_ready) s.control_lock = nullptr;
  s.product_tracking = [](void *c) { return W(c)->tracking; };
  s.publish_product_state = [](void *c) { ++W(c)->publications; };
  s.maintenance_busy = [](void *c) {
    ++W(c)->busy_polls;
    return false;
  };
  // Without an engine the callback stays as the init call left it, which the server answers with a
  // full 160-byte reply carrying code 38.
  if (w->engine) {
    s.maintenance_request = [](void *c, const uint8_t *req, size_t len, uint8_t out[160]) {
      // The ASSERT macros return from the enclosing function without a value, which works here
      // because this callback returns void. The engine's reply must be exactly the 160 bytes that
      // the caller's buffer holds.
      auto r = W(c)->maintenance.handle(std::vector<uint8_t>(req, req + len));
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->size(), 160u);
      std::memcpy(out, r->data(), 160);
    };
  }
  s.exposure_caps = [](void *c, local_control_caps *out) {
    *out = W(c)->caps;
    return W(c)->caps_rc;
  };
  // Serves both kinds of window from the World's rings. The clock reading is fixed at 5000, later
  // than every stamp the tests put into these rings, so the window time does not depend on when
  // the test runs. A missing raw ring is passed on as null and gives an empty window.
  s.gnss_window = [](void *c, bool raw, uint64_t cursor, uint64_t revision, uint8_t *out,
                     size_t *length) -> int {
    World *w = W(c);
    if (!w->gnss_running) return -ENODEV;
    if (raw) {
      *length = gnss_build_raw_window(w->raw_ring ? w->raw.data() : nullptr, w->raw_count,
                                      w->identity, cursor, revision, 5000, out);
    } else {
      *length = gnss_build_observation_window(w->obs.data(), w->obs_count, w->identity, cursor,
                                              revision, 5000, out);
    }
    return 0;
  };
  s.pps_quality = [](void *c, local_control_pps *out) {
    *out = W(c)->pps;
    return W(c)->pps_rc;
  };
  s.navigation = [](void *c, uint64_t, local_control_navigation *out) {
    *out = local_control_navigation{false, "none", "none", 1, 0, 0};
    return W(c)->nav_rc;
  };
  s.board_link_present = [](void *c) { return W(c)->link; };
  s.board_gnss_status = [](void *c, local_control_board_gnss *out) {
    *out = local_control_board_gnss{10, 200, 7, 1, 2, 3, 4, 5, 2, 123456, true, false, true};
    return W(c)->board_rc;
  };
  s.reception_quality = [](void *c, local_control_reception *out) {
    *out = local_control_reception{true, true, 15, true, false, 2500, 99, 4};
    return W(c)->reception_rc;
  };
  // The table holds only a bare pointer to the path, so the string must outlive this function. It
  // is shared by all calls: a further call overwrites it, so only one server at a time can rely on
  // its path.
  static std::string stored;
  stored = path;
  s.socket_path = stored.c_str();
  return s;
}

// Tries for about 2 s (200 times, 10 ms apart), so a request sent right after start() can wait for
// a socket that is not there yet. The caller owns the returned descriptor; -1 means it never
// connected.
int connect_to(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // At most one byte less than the field is copied and the address was zeroed, so the path stays
  // terminated even when it is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  for (int i = 0; i < 200; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  close(fd);
  return -1;
}

// Sends `bytes`, half-closes when asked, reads everything until the server
// closes (at most 5 s).
std::string ask(const std::string &path, const std::string &bytes, bool half_close = false) {
  const int fd = connect_to(path);
  EXPECT_GE(fd, 0);
  // A distinct text instead of an empty string, because several tests expect an empty reply for a
  // dropped request and would otherwise pass without ever reaching the server.
  if (fd < 0) return "<no connection>";
  // MSG_NOSIGNAL turns a server that has already closed into a failed expectation; without it
  // SIGPIPE would end the whole test program.
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  if (half_close) shutdown(fd, SHUT_WR);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its deadline even when the server sends
    // nothing and keeps the connection open.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of stream and a read error both end the exchange, and what arrived before is still
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<orvex::test::TempDir>("orvex-control");
    dir = tmp_->str();
    // The run directory is not created here. Apart from the test that puts a stale file there, the
    // tests leave it to the server to create it.
    path = dir + "/run/control.sock";
  }
  void start() {
    local_control_services s = services_for(&world, path);
    ASSERT_EQ(local_control_server_start(&server, &s), 0);
  }
  void TearDown() override {
    // The server is stopped before its directory goes and before World is destroyed, since its
    // callbacks use World until then. Some tests have stopped it already, so a second stop must
    // return 0 as well.
    EXPECT_EQ(local_control_server_stop(&server), 0);
    tmp_.reset();
  }
  World world;
  local_control_server server{};
  std::unique_ptr<orvex::test::TempDir> tmp_;
  std::string dir, path;
};

TEST_F(ControlServer, TextRequestsGetTheirExactReplies) {
  // A stale file at the path is replaced; the socket is open to every local
  // user (only the maintenance requests check who asks).
  fs::create_directories(dir + "/run");
  std::ofstream(path) << "stale";
  start();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(ask(path, "CAMERA EXPOSURE CAPS\n"),
            "OK version=1 profile002_mask=15 ready=1 shared=1\n");
  // The same reply through the SDK. A version 1 line has no manual_rows key, and the client
  // reports that as false.
  auto caps = orvex::roziraz::cameraExposureCapabilities(path, 2000);
  EXPECT_TRUE(caps.ready);
  EXPECT_FALSE(caps.manual_rows);
  EXPECT_EQ(ask(path, "RK PPS STATUS\n"),
            "OK current_offset_ns=-1234 max_abs_offset_ns=5678 sample_count=42 target_ns=10000 "
            "out_of_target_count=3 consecutive_out_of_target_count=1\n");
  EXPECT_EQ(ask(path, "RTK DIAGNOSTICS\n"), "ERR software-rtk-removed code=-95\n");
  EXPECT_EQ(ask(path, "RTK STATUS\n"), "ERR software-rtk-removed code=-95\n");
  EXPECT_EQ(ask(path, "GNSS NAVIGATION STATUS\n"),
            "OK parser_connected=0 valid=0 source=none solution=none revision=1 received=0 "
            "rejected=0\n");
  EXPECT_EQ(ask(path, "GNSS STATUS\n"),
            "OK frames=10 bytes=200 last_sequence=7 gaps=1 uart_errors=2 fifo_overflows=3 "
            "crc_errors=4 queue_drops=5 sync=gps last_pps_epoch_us=123456 pps_detected=1 "
            "pps_valid=0 external_synced=1 reception_available=1 raw_seen=1 raw_fresh=1 "
            "raw_age_ms=15 nmea_sentence_seen=1 nmea_sentence_fresh=0 nmea_sentence_age_ms=2500 "
            "nmea_sentences=99 nmea_rejected=4\n");
  EXPECT_EQ(ask(path, "HELLO\n"), "ERR invalid-command\n");
  // Half-closed without the newline; a line cut at 127 bytes.
  EXPECT_EQ(ask(path, "CAMERA EXPOSURE CAPS", true), "ERR invalid-command\n");
  EXPECT_EQ(ask(path, std::string(200, 'A') + "\n"), "ERR invalid-command\n");
  // An empty request is closed without reply.
  EXPECT_EQ(ask(path, "", true), "");

  // Manual rows on a ready camera move the reply to version 2 and drop shared to 0. In the next
  // case the camera is not ready, so the line falls back to version 1 without the manual_rows key
  // although the flag is still set.
  world.caps = {true, true, 15, 1};
  EXPECT_EQ(ask(path, "CAMERA EXPOSURE CAPS\n"),
            "OK version=2 profile002_mask=15 ready=1 shared=0 manual_rows=1\n");
  EXPECT_TRUE(orvex::roziraz::cameraExposureCapabilities(path, 2000).manual_rows);
  world.caps = {false, true, 3, 1};
  EXPECT_EQ(ask(path, "CAMERA EXPOSURE CAPS\n"),
            "OK version=1 profile002_mask=3 ready=0 shared=0\n");

  // The callback still returns 0 here, so the server supplies -61 itself for a value that is not
  // valid. Once the callback fails, its own code is reported instead.
  world.pps.valid = false;
  EXPECT_EQ(ask(path, "RK PPS STATUS\n"), "ERR rk-pps-not-ready code=-61\n");
  world.pps_rc = -19;
  EXPECT_EQ(ask(path, "RK PPS STATUS\n"), "ERR rk-pps-not-ready code=-19\n");
  world.nav_rc = -19;
  EXPECT_EQ(ask(path, "GNSS NAVIGATION STATUS\n"),
            "ERR receiver-navigation-offline code=-19\n");
  world.board_rc = -5;
  EXPECT_EQ(ask(path, "GNSS STATUS\n"), "ERR code=-5 message=Input/output error\n");
  // Only the negative code above was turned into a system error text; a positive one gets the
  // fixed message.
  world.board_rc = 7;
  EXPECT_EQ(ask(path, "GNSS STATUS\n"), "ERR code=7 message=operation-failed\n");

  // The missing link is found before the board is asked, as board_rc is still 7 but no longer
  // shows. It also comes before the invalid-command reply, so the overlong line is now answered
  // with offline, while the RTK reply stays the same.
  world.link = false;
  EXPECT_EQ(ask(path, "GNSS STATUS\n"), "ERR sensor-board-offline\n");
  EXPECT_EQ(ask(path, std::string(200, 'A') + "\n"), "ERR sensor-board-offline\n");
  EXPECT_EQ(ask(path, "RTK STATUS\n"), "ERR software-rtk-removed code=-95\n");
}

TEST_F(ControlServer, ObservationWindowsContinueFromTheCursor) {
  // 300 entries in 256 slots leave sequences 45 to 300. Sequences count from 1 and the texts from
  // 0, so sequence 45 carries the number 44.
  for (int i = 0; i < 300; ++i) world.add_observation("$GPGGA," + std::to_string(i), 1000 + i);
  start();
  auto first = orvex::roziraz::gnssObservations(0, 0, path, 2000);
  EXPECT_FALSE(first.restarted);
  EXPECT_EQ(first.revision, 777u);
  ASSERT_EQ(first.observations.size(), 256u);
  EXPECT_EQ(first.observations.front().sequence, 45u);
  EXPECT_EQ(first.observations.front().data, "$GPGGA,44");
  EXPECT_EQ(first.end_sequence, 300u);

  for (int i = 300; i < 303; ++i) world.add_observation("$GPRMC," + std::to_string(i), 2000 + i);
  // Continuing with the end sequence and revision of the last window yields only what was added
  // since, 301 to 303. The ring's oldest entry is now 48, where the restarted window below begins.
  auto next = orvex::roziraz::gnssObservations(first.end_sequence, first.revision, path, 2000);
  EXPECT_FALSE(next.restarted);
  ASSERT_EQ(next.observations.size(), 3u);
  EXPECT_EQ(next.observations[0].sequence, 301u);
  EXPECT_EQ(next.end_sequence, 303u);

  // A revision of an earlier agent run starts over from the oldest entry.
  auto other_run = orvex::roziraz::gnssObservations(300, 12345, path, 2000);
  EXPECT_TRUE(other_run.restarted);
  EXPECT_EQ(other_run.observations.front().sequence, 48u);
  // A cursor that fell out of the ring restarts too; one ahead of the ring as well.
  EXPECT_TRUE(orvex::roziraz::gnssObservations(10, 777, path, 2000).restarted);
  EXPECT_TRUE(orvex::roziraz::gnssObservations(400, 777, path, 2000).restarted);
  // A cursor equal to the end is not an error: the window is empty and its end stays at 303, so a
  // polling client can keep using it.
  auto caught_up = orvex::roziraz::gnssObservations(303, 777, path, 2000);
  EXPECT_TRUE(caught_up.observations.empty());
  EXPECT_EQ(caught_up.end_sequence, 303u);

  // Long sentences: the window stops at 32 KiB.
  World big;
  // 31 records take 31744 bytes. A 32nd would bring them to 32768, the whole window, with no room
  // left for the header.
  for (int i = 0; i < 100; ++i) big.add_observation(std::string(1000, 'x'), 1);
  uint8_t body[GNSS_WINDOW_MAX];
  const size_t n = gnss_build_observation_window(big.obs.data(), big.obs_count, 1, 0, 0, 2, body);
  EXPECT_LE(n, GNSS_WINDOW_MAX);
  EXPECT_EQ(orvex::le::load64(body + 8), 31u);  // 31 records of 1024 bytes fit after the header

  // A sentence stored after the reader took its clock reading (the reading
  // comes before the ring's lock): the window's time is the sentence's, so
  // the host accepts the window.
  World late;
  late.add_observation("$GPGGA,early", 900);
  late.add_observation("$GPGGA,late", 1001);
  const size_t m = gnss_build_observation_window(late.obs.data(), late.obs_count, 1, 0, 0, 1000, body);
  EXPECT_EQ(orvex::le::load64(body + 16), 1001u);
  orvex::Frame frame;
  frame.type = orvex::FrameType::GNSS_OBSERVER_DATA;
  frame.payload.assign(body, body + m);
  EXPECT_EQ(orvex::parseGnssObservations(frame).observations.size(), 2u);
}

TEST_F(ControlServer, RawWindowsReportMoreAndStartFromTheOldestWithoutRevision) {
  for (int i = 0; i < 200; ++i) world.add_raw(std::string(256, static_cast<char>(i)), 10 + i);
  start();
  // Revision 0 means the client knows no earlier window, so its cursor 5 is ignored and the
  // records start at 1, without being called a restart.
  auto first = orvex::roziraz::gnssRaw(5, 0, path, 2000);
  EXPECT_FALSE(first.restarted);
  ASSERT_FALSE(first.records.empty());
  EXPECT_EQ(first.records.front().sequence, 1u);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(first.first_sequence, 1u);
  EXPECT_EQ(first.end_sequence, 200u);
  // The next request continues from the last record delivered, not from end_sequence. That one is
  // already 200 in the first window, and using it would skip everything that did not fit.
  uint64_t cursor = first.last_sequence;
  size_t total = first.records.size();
  while (cursor < 200) {
    auto next = orvex::roziraz::gnssRaw(cursor, first.revision, path, 2000);
    ASSERT_FALSE(next.restarted);
    // Each window must begin right after the cursor, which together with the total of 200 rules
    // out gaps and repeated records.
    ASSERT_EQ(next.records.front().sequence, cursor + 1);
    total += next.records.size();
    cursor = next.last_sequence;
  }
  EXPECT_EQ(total, 200u);
  EXPECT_TRUE(orvex::roziraz::gnssRaw(201, 777, path, 2000).restarted);
  EXPECT_TRUE(orvex::roziraz::gnssRaw(201, 0, path, 2000).restarted);

  // The query takes exactly two unsigned numbers: a third number, a sign and a trailing space are
  // each refused.
  EXPECT_EQ(ask(path, "GNSS RAW 1 2 3\n"), "ERR invalid-observation-query\n");
  EXPECT_EQ(ask(path, "GNSS RAW 1 -2\n"), "ERR invalid-observation-query\n");
  EXPECT_EQ(ask(path, "GNSS OBSERVATIONS 1 2 \n"), "ERR invalid-observation-query\n");
  // Without a raw ring, or without the server: the framing with length 0.
  world.raw_ring = false;
  // The explicit length 12 is needed because the text contains zero bytes, at which a plain
  // literal would end. It is the 8-byte tag followed by a 4-byte length of 0.
  EXPECT_EQ(ask(path, "GNSS RAW 0 0\n"), std::string("GNSSRAW1\0\0\0\0", 12));
  world.gnss_running = false;
  EXPECT_EQ(ask(path, "GNSS OBSERVATIONS 0 0\n"), std::string("GNSSOBS1\0\0\0\0", 12));
}

TEST_F(ControlServer, WindowsNeedTheControlLock) {
  world.lock_ready = false;
  start();
  EXPECT_EQ(ask(path, "GNSS OBSERVATIONS 0 0\n"), "ERR GNSS-not-ready\n");
  // Maintenance is not answered at all without the lock.
  auto request = orvex::detail::jobRequest(orvex::detail::kMaintenanceStatus, 0, 0, 0);
  EXPECT_EQ(ask(path, "SENSOR UPDATE 24\n" +
                               std::string(request.begin(), request.end())),
            "");
}

// This test has to run as root: its own upload must be accepted, and the child needs the privilege
// to change its user.
TEST_F(ControlServer, MaintenanceRequestsReachTheEngineOnlyFromRoot) {
  start();
  // The upgrade tool's status query through the SDK.
  auto job = orvex::roziraz::sensorBoardUpdateStatus(0, path, 2000);
  EXPECT_EQ(job.state, 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the unprivileged peer must reach the socket
  auto begin = orvex::detail::jobRequest(orvex::detail::kMaintenanceBegin, 99, 1000, 64);
  const std::string begin_line =
      "SENSOR UPDATE " + std::to_string(begin.size()) + "\n" + std::string(begin.begin(), begin.end());

  // A peer that is not root: its begin is dropped, its status query answered.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after giving up the root user the process could no
    // longer do it. The exit codes 10, 11 and 12 tell the parent which step failed.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    if (!ask(path, begin_line).empty()) _exit(11);
    auto status = orvex::detail::jobRequest(orvex::detail::kMaintenanceStatus, 0, 0, 0);
    const std::string reply = ask(
        path, "SENSOR UPDATE 24\n" + std::string(status.begin(), status.end()));
    // _exit leaves without running destructors or exit handlers, so the child does not tear down
    // the fixture and directory it shares with the parent.
    _exit(reply.size() == 160 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This must be checked before the root upload below, whose own begin also ends up in the list.
  // Until here only status queries were let through, and those have 0 in byte 2.
  for (const auto &r : world.maintenance.requests()) EXPECT_EQ(r[2], 0) << "a non-root begin got through";

  // Root's whole upload reaches the engine through the upgrade tool's client.
  std::vector<uint8_t> image(150000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  const std::string image_path = dir + "/BOOT.BIN";
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // the upload reads it.
  std::ofstream(image_path, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  orvex::SensorBoardUpdateOptions options;
  options.version = "1.5.0";
  const orvex::SensorBoardUpdateJob committed =
      orvex::roziraz::startSensorBoardUpdate(image_path, options, path);
  EXPECT_EQ(committed.state, 2);
  EXPECT_EQ(committed.staged, image.size());
  EXPECT_EQ(world.maintenance.stagedImage(), image);
  // Sizes outside 24..65560 and bodies that never come close without reply.
  EXPECT_EQ(ask(path, "SENSOR UPDATE 10\n0123456789"), "");
  // No body is sent, so the refusal rests on the announced size alone. The trailing space two
  // lines further on is a syntax error instead and gets a text reply.
  EXPECT_EQ(ask(path, "SENSOR UPDATE 65561\n"), "");
  EXPECT_EQ(ask(path, "SENSOR UPDATE 24\nshort", true), "");
  EXPECT_EQ(ask(path, "SENSOR UPDATE 24 \n"), "ERR invalid-command\n");
}

TEST_F(ControlServer, MissingEngineAnswersCode38) {
  world.engine = false;
  start();
  auto request = orvex::detail::jobRequest(orvex::detail::kMaintenanceStatus, 0, 0, 0);
  const std::string reply =
      ask(path, "SENSOR UPDATE 24\n" + std::string(request.begin(), request.end()));
  ASSERT_EQ(reply.size(), 160u);
  EXPECT_EQ(orvex::le::load16(reply.data()), 1);
  EXPECT_EQ(orvex::le::load16(reply.data() + 2), 160);
  EXPECT_EQ(orvex::le::load16(reply.data() + 4), 38);
}

// Polls every 5 ms. The last check after the deadline catches a condition that came true during
// the final sleep.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST_F(ControlServer, ProductStateIsRepublishedWhileClientsStallOrTheLockIsHeld) {
  world.clock_scale = 10;  // a "second" of the agent's clock passes every 100 ms
  start();
  ASSERT_TRUE(wait_for([&] { return world.publications >= 2; }));
  ASSERT_TRUE(wait_for([&] { return world.busy_polls >= 2; }));

  // Publication goes on while each stall lasts: three more within a deadline
  // that only bounds a failure (a blocked publisher never gets there).
  // A client that connects and says nothing.
  const int silent = connect_to(path);
  ASSERT_GE(silent, 0);
  // Counted from after the client has connected, so the three further publications cannot have
  // happened before the stall.
  int before = world.publications;
  EXPECT_TRUE(wait_for([&] { return world.publications - before >= 3; }, 20000ms));
  close(silent);

  // A window request waiting behind a long state change.
  world.control.lock();
  // Taken while the test already holds the mutex, so a rise means that a callback has come to the
  // lock and cannot get past it.
  const int requests = world.lock_requests;
  std::thread blocked([&] { ask(path, "GNSS OBSERVATIONS 0 0\n"); });
  // The server is waiting for the lock before publications are counted.
  EXPECT_TRUE(wait_for([&] { return world.lock_requests > requests; }, 20000ms));
  before = world.publications;
  EXPECT_TRUE(wait_for([&] { return world.publications - before >= 3; }, 20000ms));
  // Releasing the lock lets the pending request finish. The thread must be joined before the test
  // ends because it uses the fixture's path.
  world.control.unlock();
  blocked.join();
}

TEST_F(ControlServer, SocketSetUpFailureIsLoggedAndPublicationGoesOn) {
  std::ofstream(dir + "/file") << "not a directory";
  // A regular file stands where a directory would be needed, so the socket cannot be created
  // there. The path has to be changed before start() hands it over.
  path = dir + "/file/control.sock";
  world.clock_scale = 10;
  testing::internal::CaptureStderr();
  start();
  EXPECT_TRUE(wait_for([&] { return world.publications >= 4; }));
  // Stopped before the captured text is collected, so that the server is no longer running when
  // the log is read.
  EXPECT_EQ(local_control_server_stop(&server), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("orvex-agent: local control socket " + path + " unavailable: "),
            std::string::npos)
      << log;
}

TEST_F(ControlServer, WithoutTrackingNothingIsPublished) {
  world.tracking = false;
  world.clock_scale = 10;
  start();
  // The polls show that the server's periodic work ran several times; without that, zero
  // publications would prove nothing.
  ASSERT_TRUE(wait_for([&] { return world.busy_polls >= 3; }));
  EXPECT_EQ(world.publications, 0);
}

}  // namespace

namespace {

TEST_F(ControlServer, GnssStatusFromASimulatedBoard) {
  orvex::test::BoardLink link;
  ASSERT_TRUE(link.start());
  // Static because the callbacks are lambdas without captures and their context pointer is already
  // the World.
  static sensor_board_uart_sdk *sdk = nullptr;
  sdk = link.sdk();
  local_control_services s = services_for(&world, path);
  s.board_link_present = [](void *) { return sdk != nullptr; };
  s.board_gnss_status = [](void *, local_control_board_gnss *out) {
    return local_control_board_gnss_from_link(sdk, out);
  };
  ASSERT_EQ(local_control_server_start(&server, &s), 0);
  const sensor_board_status st = link.status();
  const std::string reply = ask(path, "GNSS STATUS\n");
  EXPECT_EQ(reply.rfind("OK frames=", 0), 0u) << reply;
  const char *sync = st.time_source == 0   ? "sync=sensor-board-internal "
                     : st.time_source == 1 ? "sync=host-via-sensor-board "
                     : st.time_source == 2 ? "sync=gps "
                                           : "sync=unknown ";
  EXPECT_NE(reply.find(sync), std::string::npos) << reply;
  EXPECT_NE(reply.find(" reception_available=1 "), std::string::npos) << reply;
  EXPECT_TRUE(local_control_board_online(sdk));
  EXPECT_EQ(local_control_board_gnss_from_link(nullptr, nullptr), -ENODEV);
  // Stopped here and not left to TearDown, because the board link is local to this test and would
  // be destroyed while callbacks could still use it.
  EXPECT_EQ(local_control_server_stop(&server), 0);
  sdk = nullptr;
}

}  // namespace

namespace {

using Chunks = orvex::test::GnssChunkFeed;

// Globals for the same reason as the static link above: the replaced callbacks capture nothing.
// They are set before the server starts and cleared after it has stopped.
orvex_gnss_raw_server *g_gnss = nullptr;
orvex_gnss_navigation *g_nav = nullptr;

TEST_F(ControlServer, WindowsOfTheRawGnssServerReachTheSdk) {
  Chunks chunks;
  auto gnss = std::make_unique<orvex_gnss_raw_server>();
  ASSERT_EQ(orvex_gnss_raw_server_start_with_reader(gnss.get(), &Chunks::read, &chunks,
                                                    (dir + "/raw.sock").c_str()),
            0);
  auto nav = std::make_unique<orvex_gnss_navigation>();
  ASSERT_EQ(orvex_gnss_navigation_init(nav.get(), 2000), 0);
  g_gnss = gnss.get();
  g_nav = nav.get();
  local_control_services s = services_for(&world, path);
  // Replaces the World's rings with the real GNSS server, this time with the real clock, since the
  // entries are stamped as they arrive.
  s.gnss_window = [](void *, bool raw, uint64_t cursor, uint64_t revision, uint8_t *out,
                     size_t *length) {
    return gnss_window_from_raw_server(g_gnss, raw, cursor, revision, monotonic_ms(), out, length);
  };
  s.navigation = [](void *, uint64_t now, local_control_navigation *out) {
    return local_control_navigation_from_store(g_nav, now, out);
  };
  s.reception_quality = [](void *, local_control_reception *out) {
    return local_control_reception_from_server(g_gnss, out);
  };
  ASSERT_EQ(local_control_server_start(&server, &s), 0);

  std::vector<std::string> sentences;
  for (int i = 0; i < 5; ++i) {
    sentences.push_back(orvex::sim::GnssSource::nmea(
        "GPGGA,1203" + std::to_string(10 + i) + ".00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    chunks.push(sentences.back());  // ends in CR LF
    // The feed gets the whole line, but the window returns the sentence without its line end, so
    // the expected text loses its last two bytes only after the push.
    sentences.back().resize(sentences.back().size() - 2);
  }
  orvex::GnssObservations obs;
  // The GNSS server reads the chunks in its own time, so the whole window is requested again until
  // all five sentences are in it.
  ASSERT_TRUE(wait_for([&] {
    obs = orvex::roziraz::gnssObservations(0, 0, path, 2000);
    return obs.observations.size() == 5;
  }));
  EXPECT_EQ(obs.revision, gnss->identity);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(obs.observations[i].data, sentences[i]);

  // 600 bytes are split into records of 256, 256 and 88, and the restart flag is checked on the
  // first of them. Tapped data is marked source 2, while the records from the chunk feed have
  // source 1.
  orvex_gnss_raw_server_tap(gnss.get(), ORVEX_GNSS_RAW_MODULE, std::string(600, 'm').data(), 600,
                            ORVEX_GNSS_RAW_FLAG_RESTART, 0);
  const orvex::GnssRawBatch raw = orvex::roziraz::gnssRaw(0, 0, path, 2000);
  ASSERT_GE(raw.records.size(), 3u);
  const size_t n = raw.records.size();
  EXPECT_EQ(raw.records[n - 3].data.size(), 256u);
  EXPECT_EQ(raw.records[n - 3].flags, ORVEX_GNSS_RAW_FLAG_RESTART);
  EXPECT_EQ(raw.records[n - 1].data.size(), 88u);
  EXPECT_EQ(raw.records[n - 1].source, 2);
  EXPECT_EQ(raw.records.front().source, 1);
  EXPECT_FALSE(raw.more);

  // The navigation store was only initialised and nothing here feeds it, so it stays empty
  // although five position sentences arrived.
  EXPECT_EQ(ask(path, "GNSS NAVIGATION STATUS\n"),
            "OK parser_connected=0 valid=0 source=none solution=none revision=1 received=0 "
            "rejected=0\n");
  const std::string status = ask(path, "GNSS STATUS\n");
  EXPECT_NE(status.find(" reception_available=1 raw_seen=1 raw_fresh=1 "), std::string::npos)
      << status;
  EXPECT_NE(status.find(" nmea_sentences=5 nmea_rejected=0\n"), std::string::npos) << status;

  // The order matters: the control server goes first because its callbacks read the GNSS server
  // and the navigation store, and both of these are local to this test.
  EXPECT_EQ(local_control_server_stop(&server), 0);
  EXPECT_EQ(orvex_gnss_raw_server_stop(gnss.get()), 0);
  // A stopped server has no windows.
  uint8_t body[16];
  size_t length = 0;
  EXPECT_EQ(gnss_window_from_raw_server(gnss.get(), false, 0, 0, 1, body, &length), -ENODEV);
  orvex_gnss_navigation_deinit(nav.get());
  g_gnss = nullptr;
  g_nav = nullptr;
}

}  // namespace
