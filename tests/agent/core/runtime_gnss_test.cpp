// The runtime with its GNSS services on, against the simulated Sensor Board
// and GNSS receiver in-process: what a user sees on the raw GNSS socket, the
// control socket and the stream socket (windows, status, the rover RTCM
// tap), the reference clock's status, its chrony samples and its clock steps
// (all caught by seams: no clock of this machine is set and no service
// restarted), and a tear-down that leaves nothing behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/agent_options.h"
#include "core/runtime/runtime.h"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/control_socket.hpp"
#include "orvex/events.hpp"
#include "orvex/status.hpp"
#include "sensorboard/agent_time.h"
#include "sensorboard/gnss_refclock.h"
#include "sim/gnss_source.h"
#include "sim/rtk_board.h"
#include "sim/rtk_module.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"
#include "support/sim_rig.hpp"

namespace fs = std::filesystem;
using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::Client;
using orvex::sim::GnssSource;
using orvex::test::kControlSocket;
using orvex::test::kStreamSocket;
using orvex::test::ScopedEnv;
using orvex::test::StderrCapture;
using orvex::test::TempDir;

namespace {

constexpr const char *kRawSocket = "/run/orvex-gnss-raw.sock";
constexpr const char *kChronySocket = "/run/chrony/orvex-gnss.sock";
constexpr const char *kTimeSourceFile = "/run/orvex-sensor-board-time-source";

bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using orvex::test::control_request;

// "OK k=v k=v ...\n" as a map; empty when the line is not an OK line.
std::map<std::string, std::string> ok_fields(const std::string &line) {
  std::map<std::string, std::string> out;
  if (line.rfind("OK ", 0) != 0 || line.empty() || line.back() != '\n') return out;
  std::istringstream in(line.substr(3));
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

unsigned long long num(const std::map<std::string, std::string> &m, const std::string &key) {
  auto it = m.find(key);
  return it == m.end() ? ~0ull : std::stoull(it->second);
}

size_t count_dir(const char *path) {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(path)) ++n;
  return n;
}

// The sentences of one epoch as the observation ring stores them.
std::vector<std::string> stored_sentences(const std::vector<uint8_t> &epoch) {
  std::vector<std::string> out;
  std::string line;
  bool in_line = false;
  for (uint8_t b : epoch) {
    if (b == '$' || b == '#') {
      line.assign(1, static_cast<char>(b));
      in_line = true;
    } else if (in_line && b == '\n') {
      out.push_back(line);
      in_line = false;
    } else if (in_line && b >= 32 && b <= 126) {
      line.push_back(static_cast<char>(b));
    } else if (b != '\r') {
      in_line = false;
    }
  }
  return out;
}

std::vector<std::string> texts(const orvex::GnssObservations &w) {
  std::vector<std::string> out;
  for (const auto &o : w.observations) out.push_back(o.data);
  return out;
}

bool contains_run(const std::vector<std::string> &hay, const std::vector<std::string> &run) {
  return std::search(hay.begin(), hay.end(), run.begin(), run.end()) != hay.end();
}

bool contains_bytes(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// What the reference clock tried to do to this machine, caught by its seams.
struct ClockSeams {
  std::mutex mu;
  std::vector<uint64_t> realtime_steps;
  std::vector<uint64_t> realtime_at_step;  // this machine's clock when each was asked for
  std::vector<std::vector<std::string>> commands;
  orvex::sim::SimBoard *board = nullptr;  // PPS edges come from the board when set
  bool pps_missing = false;               // the fetcher reports a missing device

  static int fetch(void *c, uint32_t *sequence, uint64_t *edge_ns) {
    auto *s = static_cast<ClockSeams *>(c);
    orvex::sim::SimBoard *board;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->pps_missing || s->board == nullptr) return -ENOENT;
      board = s->board;
    }
    const orvex::sim::PpsEdge e = board->last_pps_edge();
    if (e.sequence == 0) return -ENODATA;
    *sequence = e.sequence;
    *edge_ns = e.host_realtime_ns;
    return 0;
  }
  static int set_realtime(void *c, uint64_t ns) {
    auto *s = static_cast<ClockSeams *>(c);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock(s->mu);
    s->realtime_steps.push_back(ns);
    s->realtime_at_step.push_back(static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
                                  static_cast<uint64_t>(now.tv_nsec));
    return 0;
  }
  static int run_command(void *c, const char *path, const char *const *argv) {
    auto *s = static_cast<ClockSeams *>(c);
    std::vector<std::string> cmd{path};
    for (const char *const *a = argv; *a != nullptr; ++a) cmd.emplace_back(*a);
    std::lock_guard<std::mutex> lock(s->mu);
    s->commands.push_back(cmd);
    return 0;
  }
  size_t steps() {
    std::lock_guard<std::mutex> lock(mu);
    return realtime_steps.size();
  }
  size_t command_count() {
    std::lock_guard<std::mutex> lock(mu);
    return commands.size();
  }
};

// The agent's own clock operations: reading is real, nothing can be set and
// no PTP device or RTC can be opened.
int guard_adjtimex(struct timex *tx) {
  if (tx->modes != 0) {
    errno = EPERM;
    return -1;
  }
  return ::adjtimex(tx);
}
int guard_open(const char *, int) {
  errno = EPERM;
  return -1;
}
int guard_ioctl(int, unsigned long, void *) {
  errno = EPERM;
  return -1;
}

class RuntimeGnssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    for (const char *n : {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG", "ORVEX_MJPEG_Q",
                          "ORVEX_GNSS_SERVICES_ENABLE", "ORVEX_SENSOR_BOARD_TIME_SOURCE_FILE"}) {
      env.unset(n);
    }
    time_ops = *agent_time_default_ops();
    time_ops.adjtimex = guard_adjtimex;
    time_ops.open = guard_open;
    time_ops.ioctl = guard_ioctl;
    time_ops.chronyc_path = "/nonexistent/chronyc";
    agent_time_set_ops(&time_ops);

    install_seams(true);
  }

  void TearDown() override {
    if (started) stop_runtime();
    stop_board();
    if (seams_installed) {
      orvex_gnss_refclock_set_default_seams(nullptr);
      agent_time_set_ops(nullptr);
    }
  }

  void start_board(bool gnss_line, int64_t time_offset_ns = 0) {
    orvex::sim::SensorBoardOptions o;
    o.autostart = false;
    o.gnss_line = gnss_line;
    board = std::make_unique<orvex::sim::SimBoard>(o);
    board->modify([&](orvex::sim::SensorBoardState &s) {
      s.heartbeat_period_ms = 50;
      s.imu_status_period_ms = 0;
      s.time_offset_ns = time_offset_ns;
    });
    ext = std::make_unique<orvex::sim::SimBoardCommands>(*board, "R7I");
    module = std::make_unique<orvex::sim::RtkModule>();
    rtk = std::make_unique<orvex::sim::RtkBoard>(*board, *module);
    board->start();
    std::lock_guard<std::mutex> lock(clock.mu);
    clock.board = board.get();
  }

  void stop_board() {
    {
      std::lock_guard<std::mutex> lock(clock.mu);
      clock.board = nullptr;
    }
    if (board) board->stop();
    rtk.reset();
    module.reset();
    ext.reset();
    board.reset();
  }

  // Standard error is captured from start-up to tear-down (the services'
  // threads log in between); stop_runtime returns all of it.
  void start_runtime() {
    args = {"orvex-agent",
            "--sensor-board-control",
            board->control_path(),
            "--sensor-board-data",
            board->data_path(),
            "--sensor-board-gnss",
            board->gnss_path().empty() ? std::string("none") : board->gnss_path(),
            "--config-path",
            (dir.path() / "device-config.conf").string(),
            "--heartbeat-ms",
            "200"};
    argv.clear();
    for (auto &a : args) argv.push_back(a.data());
    agent_options o{};
    EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), &o), 0);
    capture = std::make_unique<StderrCapture>();
    runtime_init(rt.get());
    runtime_apply_options(rt.get(), &o);
    EXPECT_EQ(runtime_start_sensor_board(rt.get(), &o), 0);
    started = true;
  }

  std::string stop_runtime() {
    runtime_deinit(rt.get());
    started = false;
    const std::string text = capture->stop();
    capture.reset();
    return text;
  }

  void install_seams(bool with_fetcher) {
    orvex_refclock_seams s{};
    s.coarse_step = 1;  // the production path, with its effects caught
    s.set_realtime = ClockSeams::set_realtime;
    s.set_realtime_context = &clock;
    s.run_command = ClockSeams::run_command;
    s.run_command_context = &clock;
    if (with_fetcher) {
      s.fetcher = ClockSeams::fetch;
      s.fetcher_context = &clock;
    }
    orvex_gnss_refclock_set_default_seams(&s);
    seams_installed = true;
  }

  // Sends the epoch until `done` holds (the receiver repeats itself).
  bool send_until(const std::vector<uint8_t> &epoch, const std::function<bool()> &done, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      rtk->send_gnss(epoch);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  TempDir dir;
  ScopedEnv env;
  agent_time_ops time_ops{};
  ClockSeams clock;
  bool seams_installed = false;
  std::unique_ptr<orvex::sim::SimBoard> board;
  std::unique_ptr<orvex::sim::SimBoardCommands> ext;
  std::unique_ptr<orvex::sim::RtkModule> module;
  std::unique_ptr<orvex::sim::RtkBoard> rtk;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
  std::vector<std::string> args;
  std::vector<char *> argv;
  std::unique_ptr<StderrCapture> capture;
  bool started = false;
};

Frame observer_get(Client &client, uint32_t mode, uint64_t cursor, uint64_t revision) {
  std::vector<uint8_t> q(24, 0);
  orvex::le::store16(q.data(), 1);
  orvex::le::store16(q.data() + 2, 24);
  orvex::le::store32(q.data() + 4, mode);
  orvex::le::store64(q.data() + 8, cursor);
  orvex::le::store64(q.data() + 16, revision);
  return client.command(FrameType::GNSS_OBSERVER_GET, q, 5000);
}

class RuntimeGnssLines : public RuntimeGnssTest, public ::testing::WithParamInterface<bool> {};

// The receiver's data reaches every reader, over the dedicated GNSS line and
// over the data line it shares with the IMU; two full runs in one process
// show that the first tear-down left nothing behind.
TEST_P(RuntimeGnssLines, ReceiverDataReachesEveryReaderAndTearDownLeavesNothing) {
  const bool gnss_line = GetParam();
  if (fs::exists("/dev/pps0")) {
    std::lock_guard<std::mutex> lock(clock.mu);
    clock.pps_missing = true;  // as on a board without /dev/pps0
  } else {
    install_seams(false);  // the real PPS fetcher, on the missing device
  }
  GnssSource receiver;
  uint64_t previous_revision = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start_board(gnss_line);
    const size_t fds_before = count_dir("/proc/self/fd");
    const size_t threads_before = count_dir("/proc/self/task");

    start_runtime();
    ASSERT_NE(rt->sensor_board, nullptr);
    ASSERT_TRUE(orvex::test::wait_for_path(kControlSocket, 5000));
    ASSERT_TRUE(orvex::test::wait_for_path(kStreamSocket, 5000));

    // A client of the raw socket gets the receiver's bytes unchanged.
    struct stat st{};
    ASSERT_EQ(stat(kRawSocket, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    const int raw_fd = orvex::test::connect_unix(kRawSocket, SOCK_STREAM);
    ASSERT_GE(raw_fd, 0);
    const std::vector<uint8_t> epoch = receiver.epoch(static_cast<uint32_t>(3723000 + run * 1000));
    std::vector<uint8_t> forwarded;
    ASSERT_TRUE(send_until(epoch, [&] {
      pollfd p{raw_fd, POLLIN, 0};
      while (poll(&p, 1, 0) == 1) {
        uint8_t buf[4096];
        const ssize_t n = recv(raw_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        forwarded.insert(forwarded.end(), buf, buf + n);
      }
      return contains_bytes(forwarded, epoch);
    })) << forwarded.size() << " bytes forwarded";

    // GNSS STATUS counts what arrived.
    const std::vector<std::string> sentences = stored_sentences(epoch);
    ASSERT_EQ(sentences.size(), 6u);  // GGA, GSA, RMC, the two GSV of a cycle, ADRNAVA
    std::map<std::string, std::string> status;
    ASSERT_TRUE(wait_until([&] {
      status = ok_fields(control_request("GNSS STATUS\n"));
      return num(status, "nmea_sentences") >= 4 && num(status, "nmea_sentences") != ~0ull;
    })) << control_request("GNSS STATUS\n");
    EXPECT_GT(num(status, "frames"), 0u);
    EXPECT_GE(num(status, "bytes"), epoch.size());
    EXPECT_EQ(status["sync"], "gps");
    EXPECT_EQ(num(status, "reception_available"), 1u);
    EXPECT_EQ(num(status, "raw_seen"), 1u);
    EXPECT_EQ(num(status, "raw_fresh"), 1u);
    EXPECT_EQ(num(status, "nmea_sentence_seen"), 1u);
    EXPECT_EQ(num(status, "nmea_rejected"), 0u);
    EXPECT_EQ(num(status, "gaps"), 0u);

    // The control-socket window holds the epoch's sentences; a revision from
    // the previous run is told it restarted.
    const orvex::GnssObservations first =
        orvex::roziraz::gnssObservations(0, previous_revision, kControlSocket, 3000);
    EXPECT_EQ(first.restarted, run > 0);
    EXPECT_NE(first.revision, 0u);
    EXPECT_NE(first.revision, previous_revision);
    ASSERT_FALSE(first.observations.empty());
    EXPECT_EQ(first.observations.front().sequence, 1u);
    EXPECT_EQ(first.end_sequence, first.observations.back().sequence);
    EXPECT_TRUE(contains_run(texts(first), sentences));

    // Over the stream socket, GNSS_OBSERVER_GET answers the same window.
    {
      Client client = Client::open(orvex::test::client_options(kStreamSocket, 5000));
      client.hello();
      const Frame frame = observer_get(client, 0, 0, 0);
      EXPECT_EQ(frame.type, FrameType::GNSS_OBSERVER_DATA);
      const orvex::GnssObservations wire = orvex::parseGnssObservations(frame);
      EXPECT_EQ(wire.revision, first.revision);
      EXPECT_FALSE(wire.restarted);
      EXPECT_EQ(texts(wire), texts(first));
      // Mode 1: the raw pieces of the GNSS line.
      const orvex::GnssRawBatch raw = orvex::parseGnssRaw(observer_get(client, 1, 0, 0));
      std::vector<uint8_t> bytes;
      for (const auto &r : raw.records) {
        EXPECT_EQ(r.source, 1);
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
      }
      EXPECT_TRUE(contains_bytes(bytes, epoch));
      // Only modes 0 and 1 exist.
      try {
        observer_get(client, 2, 0, 0);
        ADD_FAILURE() << "mode 2 answered";
      } catch (const orvex::roziraz::Error &e) {
        EXPECT_EQ(std::string(e.what()), "agent rejected command 0x44: code=43 invalid GNSS observation request");
      }
      // GNSS_TIMING_STATUS reports the receiver's fix as parsed from it.
      const orvex::GnssTimingStatus timing = client.gnssTimingStatus();
      EXPECT_TRUE(timing.sensor_board_online);
      EXPECT_TRUE(timing.nmea_status_parsed);
      EXPECT_TRUE(timing.fix);
      EXPECT_EQ(timing.fix_quality, receiver.fix.quality);
      EXPECT_EQ(timing.satellites, receiver.fix.satellites);
      EXPECT_TRUE(timing.position_valid);
      EXPECT_EQ(timing.latitude_e7, 481173000);
      EXPECT_EQ(timing.longitude_e7, 115167000);
      client.close();
    }

    // A new epoch continues the window from its cursor.
    const std::vector<uint8_t> next = receiver.epoch(static_cast<uint32_t>(3724500 + run * 1000));
    const std::vector<std::string> next_sentences = stored_sentences(next);
    rtk->send_gnss(next);
    orvex::GnssObservations more;
    ASSERT_TRUE(wait_until([&] {
      more = orvex::roziraz::gnssObservations(first.end_sequence, first.revision, kControlSocket, 3000);
      return more.observations.size() >= next_sentences.size();
    }));
    EXPECT_FALSE(more.restarted);
    EXPECT_EQ(more.observations.front().sequence, first.end_sequence + 1);
    EXPECT_EQ(texts(more), next_sentences);
    previous_revision = first.revision;

    // The reference clock runs but has no PPS edges: not ready, no sample,
    // nothing stepped; the time source follows the board.
    EXPECT_EQ(control_request("RK PPS STATUS\n"), "ERR rk-pps-not-ready code=-61\n");
    EXPECT_EQ(control_request("GNSS NAVIGATION STATUS\n"),
              "OK parser_connected=0 valid=0 source=none solution=none revision=1 received=0 rejected=0\n");
    EXPECT_TRUE(wait_until([] { return orvex::test::read_text_file(kTimeSourceFile) == "gps\n"; }));

    const std::string run_log = stop_runtime();
    for (const char *absent : {"raw GNSS publisher unavailable", "GNSS UTC refclock publisher unavailable",
                               "GNSS background services disabled"}) {
      EXPECT_EQ(run_log.find(absent), std::string::npos) << run_log;
    }
    EXPECT_NE(run_log.find("orvex-agent: PPS pair rejected"), std::string::npos) << run_log;
    EXPECT_EQ(rt->gnss_raw_server.running, 0);
    EXPECT_EQ(rt->gnss_refclock.running, 0);
    EXPECT_EQ(rt->sensor_board, nullptr);
    // The raw client is hung up and every socket path is gone.
    timeval tv{2, 0};
    setsockopt(raw_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t rest[4096];
    ssize_t got;
    while ((got = recv(raw_fd, rest, sizeof rest, 0)) > 0) {
    }
    EXPECT_EQ(got, 0) << "end of stream, not " << std::strerror(errno);
    close(raw_fd);
    for (const char *p : {kRawSocket, kControlSocket, kStreamSocket}) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(count_dir("/proc/self/task"), threads_before) << run_log;
    EXPECT_EQ(count_dir("/proc/self/fd"), fds_before) << run_log;
    stop_board();
  }
  EXPECT_EQ(clock.steps(), 0u);
  EXPECT_EQ(clock.command_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, RuntimeGnssLines, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "DedicatedLine" : "SharedDataLine"; });

// A fake chronyd: the SOCK reference-clock socket chrony would listen on.
class FakeChrony {
 public:
  FakeChrony() {
    fs::create_directories("/run/chrony");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kChronySocket);
    unlink(kChronySocket);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~FakeChrony() {
    if (fd_ >= 0) close(fd_);
    unlink(kChronySocket);
  }
  bool ok() const { return ok_; }
  // Fills the socket's queue as a chronyd that stopped reading would leave it.
  void fill_queue() {
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kChronySocket);
    const uint8_t junk[40] = {};
    while (sendto(sender, junk, sizeof junk, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ==
           static_cast<ssize_t>(sizeof junk)) {
    }
    close(sender);
  }
  void close_socket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // One sample within the time limit; empty on time-out.
  std::vector<uint8_t> receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    std::vector<uint8_t> buf(128);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

uint64_t realtime_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// PPS edges paired with the board's labels feed chrony's socket and make
// "RK PPS STATUS" ready; the new clock domain's chrony restart goes to the
// seam.
TEST_F(RuntimeGnssTest, PpsPairsFeedChronyAndThePpsStatus) {
  FakeChrony chrony;
  ASSERT_TRUE(chrony.ok());
  start_board(true);
  start_runtime();
  ASSERT_NE(rt->sensor_board, nullptr);

  // The board's timeline is this machine's, so a pair's offset is 0. (A
  // heartbeat sent just before an edge but received after it pairs its label
  // with that newer edge, one second off: the simulated board's heartbeats
  // are not tied to its PPS, so a loaded machine can see one such pair.)
  std::map<std::string, std::string> pps;
  ASSERT_TRUE(wait_until([&] {
    pps = ok_fields(control_request("RK PPS STATUS\n"));
    return !pps.empty() && pps["current_offset_ns"] == "0";
  }, 8000)) << control_request("RK PPS STATUS\n");
  EXPECT_GE(num(pps, "sample_count"), 1u);
  EXPECT_EQ(num(pps, "target_ns"), 10000u);

  bool zero_offset_sample = false;
  for (int i = 0; i < 5 && !zero_offset_sample; ++i) {
    const std::vector<uint8_t> sample = chrony.receive(3000);
    ASSERT_EQ(sample.size(), 40u);
    EXPECT_EQ(orvex::le::load32(sample.data() + 36), ORVEX_SOCK_MAGIC);
    const uint64_t edge_s = orvex::le::load64(sample.data());
    const uint64_t now_s = realtime_now_ns() / 1000000000ull;
    EXPECT_LE(edge_s, now_s);
    EXPECT_GE(edge_s + 5, now_s);
    double offset;
    std::memcpy(&offset, sample.data() + 16, sizeof offset);
    zero_offset_sample = offset == 0.0;
  }
  EXPECT_TRUE(zero_offset_sample);

  EXPECT_EQ(clock.steps(), 0u);
  {
    std::lock_guard<std::mutex> lock(clock.mu);
    ASSERT_FALSE(clock.commands.empty());
    EXPECT_EQ(clock.commands.front(), (std::vector<std::string>{"/usr/bin/systemctl", "systemctl", "restart",
                                                                "--no-block", "chrony.service"}));
  }
  EXPECT_TRUE(wait_until([] { return orvex::test::read_text_file(kTimeSourceFile) == "gps\n"; }));

  stop_runtime();
  EXPECT_EQ(rt->gnss_refclock.running, 0);
}

// The dedicated GNSS line going away stops the data, not the services.
TEST_F(RuntimeGnssTest, GnssLineHangUpLeavesTheServicesServing) {
  start_board(true);
  start_runtime();
  ASSERT_NE(rt->sensor_board, nullptr);
  ASSERT_TRUE(orvex::test::wait_for_path(kControlSocket, 5000));
  GnssSource receiver;
  const std::vector<uint8_t> epoch = receiver.epoch(3723000);
  ASSERT_TRUE(send_until(epoch, [] { return num(ok_fields(control_request("GNSS STATUS\n")), "nmea_sentences") >= 4; }));
  board->hang_up_gnss_line();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto status = ok_fields(control_request("GNSS STATUS\n"));
  EXPECT_GE(num(status, "nmea_sentences"), 4u);
  const int raw_fd = orvex::test::connect_unix(kRawSocket, SOCK_STREAM);
  EXPECT_GE(raw_fd, 0);
  const orvex::GnssObservations w = orvex::roziraz::gnssObservations(0, 0, kControlSocket, 3000);
  EXPECT_TRUE(contains_run(texts(w), stored_sentences(epoch)));
  stop_runtime();
  if (raw_fd >= 0) close(raw_fd);
  EXPECT_FALSE(fs::exists(kRawSocket));
}

// A chronyd that stops reading its socket must not stall the reference
// clock: pairs go on being recorded (and the tear-down can join the thread).
TEST_F(RuntimeGnssTest, StalledChronyDoesNotStallTheReferenceClock) {
  FakeChrony chrony;
  ASSERT_TRUE(chrony.ok());
  start_board(true);
  start_runtime();
  ASSERT_NE(rt->sensor_board, nullptr);
  ASSERT_TRUE(orvex::test::wait_for_path(kControlSocket, 5000));
  ASSERT_FALSE(chrony.receive(5000).empty());
  chrony.fill_queue();
  const unsigned long long before = num(ok_fields(control_request("RK PPS STATUS\n")), "sample_count");
  ASSERT_NE(before, ~0ull);
  // Pairs come once a second; two more show the thread is not stuck.
  EXPECT_TRUE(wait_until(
      [&] { return num(ok_fields(control_request("RK PPS STATUS\n")), "sample_count") >= before + 2; }, 15000));
  chrony.close_socket();  // frees a sender blocked on it
  stop_runtime();
  EXPECT_EQ(rt->gnss_refclock.running, 0);
}

// A Sensor Board timeline three seconds ahead asks for a coarse realtime
// step: it reaches the seam with the board's time, chrony's restart too, and
// no sample is recorded for that pair.
TEST_F(RuntimeGnssTest, CoarseStepReachesOnlyTheSeam) {
  start_board(true, 3000000000ll);
  start_runtime();
  ASSERT_NE(rt->sensor_board, nullptr);
  // The board's timeline: this machine's clock plus three seconds (a pair
  // one second off, as above, asks for two).
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(clock.mu);
    if (clock.commands.empty()) return false;  // chrony's restart follows the step
    for (size_t i = 0; i < clock.realtime_steps.size(); ++i) {
      const uint64_t target = clock.realtime_steps[i], at = clock.realtime_at_step[i];
      if (target > at + 2900000000ull && target < at + 3100000000ull) return true;
    }
    return false;
  }, 8000));
  {
    std::lock_guard<std::mutex> lock(clock.mu);
    ASSERT_FALSE(clock.commands.empty());
    EXPECT_EQ(clock.commands.front().at(2), "restart");
  }
  EXPECT_EQ(control_request("RK PPS STATUS\n"), "ERR rk-pps-not-ready code=-61\n");
  const std::string run_log = stop_runtime();
  EXPECT_NE(run_log.find("orvex-agent: RK realtime coarse-stepped to Sensor Board timeline"), std::string::npos)
      << run_log;
}

Client open_session() {
  Client client = Client::open(orvex::test::client_options(kStreamSocket, 5000));
  client.hello();
  return client;
}

// The next pushed frame of `type` within the time limit.
std::optional<Frame> next_frame_of(Client &client, FrameType type, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    try {
      Frame f = client.readFrame(static_cast<uint32_t>(left.count()));
      if (f.type == type) return f;
    } catch (const orvex::roziraz::Error &) {
      return std::nullopt;
    }
  }
}

// The rover RTCM tap carries the receiver's RTCM3 frames to the session that
// asked for them, and to no other: a session that ends without switching it
// off leaves it free for the next.
TEST_F(RuntimeGnssTest, RoverRtcmBelongsToTheSessionThatAskedWhileItLives) {
  start_board(true);
  start_runtime();
  ASSERT_NE(rt->sensor_board, nullptr);
  ASSERT_TRUE(orvex::test::wait_for_path(kStreamSocket, 5000));
  GnssSource receiver;
  const std::vector<uint8_t> epoch = receiver.epoch(3723000);
  const std::vector<uint8_t> rtcm = receiver.rtcm_station();
  {
    Client first = open_session();
    const orvex::RoverRtcmStatus on =
        orvex::parseRoverRtcmStatus(first.command(FrameType::ROVER_RTCM_START, {}, 5000));
    EXPECT_TRUE(on.enabled);
    std::optional<Frame> event;
    ASSERT_TRUE(send_until(epoch, [&] {
      event = next_frame_of(first, FrameType::ROVER_RTCM, 50);
      return event.has_value();
    }));
    const orvex::RoverRtcmChunkView view = orvex::parseRoverRtcmChunkView(*event);
    EXPECT_EQ(std::vector<uint8_t>(view.data, view.data + view.size), rtcm);
    first.close();  // the SDK switches the tap off on its way out
  }
  // A host that goes away without switching it off (a crash, a cut cable).
  {
    const int fd = orvex::test::connect_unix(kStreamSocket, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    orvex::test::HostFrame reply;
    ASSERT_TRUE(orvex::test::send_host_frame(fd, 1, 1, orvex::test::hello_request_payload(AGENT_VERSION)));
    ASSERT_TRUE(orvex::test::read_host_frame_of(fd, 129, &reply));
    ASSERT_TRUE(orvex::test::send_host_frame(fd, 59, 2, {}));
    ASSERT_TRUE(orvex::test::read_host_frame_of(fd, 183, &reply));
    close(fd);
  }
  Client second = open_session();
  for (int i = 0; i < 6; ++i) rtk->send_gnss(epoch);
  EXPECT_FALSE(next_frame_of(second, FrameType::ROVER_RTCM, 400).has_value())
      << "RTCM pushed to a session that never asked for it";
  const orvex::RoverRtcmStatus taken =
      orvex::parseRoverRtcmStatus(second.command(FrameType::ROVER_RTCM_START, {}, 5000));
  EXPECT_TRUE(taken.enabled);
  // Tear-down with the session still open and its tap on.
  rtk->send_gnss(epoch);
  EXPECT_TRUE(next_frame_of(second, FrameType::ROVER_RTCM, 2000).has_value());
  stop_runtime();
  EXPECT_FALSE(fs::exists(kStreamSocket));
  EXPECT_FALSE(fs::exists(kRawSocket));
  second.close();
}

}  // namespace
