// The reference-clock thread: pairing PPS edges with the Sensor Board's
// labels, the time-source file, the offset history, the coarse step with its
// chrony restart, and a real chronyd receiving the SOCK samples.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex/common/le.hpp"
#include "sensorboard/gnss_refclock.h"
#include "sensorboard/sensor_clock.h"
#include "support/temp_dir.hpp"

namespace le = orvex::le;
extern char **environ;

namespace {

constexpr uint64_t kSec = 1000000000ull;

uint64_t realtime_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kSec + static_cast<uint64_t>(ts.tv_nsec);
}

bool wait_until(const std::function<bool()> &pred, int ms = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The Sensor Board, its PPS device, the realtime clock and systemctl as the
// reference clock sees them.
struct Scenario {
  std::mutex m;
  orvex_refclock_board board{};
  uint32_t edge_sequence = 0;
  uint64_t edge_ns = 0;
  int fetch_rc = 0;
  std::vector<uint64_t> set_calls;
  std::vector<std::string> commands;
  std::function<void(uint64_t)> on_set;

  static int status(void *c, orvex_refclock_board *out) {
    auto *s = static_cast<Scenario *>(c);
    std::lock_guard<std::mutex> g(s->m);
    *out = s->board;
    return 0;
  }
  static int fetch(void *c, uint32_t *seq, uint64_t *edge) {
    auto *s = static_cast<Scenario *>(c);
    std::lock_guard<std::mutex> g(s->m);
    if (s->fetch_rc) return s->fetch_rc;
    *seq = s->edge_sequence;
    *edge = s->edge_ns;
    return 0;
  }
  static int set(void *c, uint64_t ns) {
    auto *s = static_cast<Scenario *>(c);
    std::function<void(uint64_t)> hook;
    {
      std::lock_guard<std::mutex> g(s->m);
      s->set_calls.push_back(ns);
      hook = s->on_set;
    }
    if (hook) hook(ns);
    return 0;
  }
  static int run(void *c, const char *path, const char *const *argv) {
    auto *s = static_cast<Scenario *>(c);
    std::string cmd = path;
    for (int i = 1; argv[i]; ++i) cmd += std::string(" ") + argv[i];
    std::lock_guard<std::mutex> g(s->m);
    s->commands.push_back(cmd);
    return 0;
  }

  // One PPS edge and the heartbeat carrying its label.
  void pulse(uint32_t seq, uint64_t edge, uint64_t label_us, uint64_t heartbeat_after_edge_ns) {
    std::lock_guard<std::mutex> g(m);
    edge_sequence = seq;
    edge_ns = edge;
    board.second_label_us = label_us;
    board.heartbeat_realtime_ns = edge + heartbeat_after_edge_ns;
    board.heartbeat_count++;
  }
  void modify(const std::function<void(orvex_refclock_board &)> &fn) {
    std::lock_guard<std::mutex> g(m);
    fn(board);
  }
  size_t set_count() {
    std::lock_guard<std::mutex> g(m);
    return set_calls.size();
  }
  std::vector<std::string> command_list() {
    std::lock_guard<std::mutex> g(m);
    return commands;
  }
};

class Refclock : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex_sensor_clock_reset_for_test();
    tmp_ = std::make_unique<orvex::test::TempDir>("orvex-refclock");
    dir_ = tmp_->str();
    sock_path_ = dir_ + "/chrony.sock";
    source_path_ = dir_ + "/time-source";
    // Stands in for chrony's SOCK reference clock.
    chrony_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock_path_.c_str());
    ASSERT_EQ(bind(chrony_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    sc_.board.online = 1;
    sc_.board.time_valid = 1;
    sc_.board.time_source = 2;
    sc_.board.firmware_version = 0x4001A;
  }
  void TearDown() override {
    EXPECT_EQ(orvex_gnss_refclock_stop(&rc_), 0);
    close(chrony_);
    tmp_.reset();
    orvex_sensor_clock_reset_for_test();
  }

  // The thread's status, fetches, clock steps and commands all go to the
  // scenario; its time source is the test's own path.
  orvex_refclock_seams scenario_seams() {
    orvex_refclock_seams seams{};
    seams.status_reader = Scenario::status;
    seams.status_context = &sc_;
    seams.fetcher = Scenario::fetch;
    seams.fetcher_context = &sc_;
    seams.set_realtime = Scenario::set;
    seams.set_realtime_context = &sc_;
    seams.run_command = Scenario::run;
    seams.run_command_context = &sc_;
    seams.time_source_path = source_path_.c_str();
    return seams;
  }

  void start(uint8_t coarse_step) {
    orvex_refclock_seams seams = scenario_seams();
    seams.coarse_step = coarse_step;
    ASSERT_EQ(orvex_gnss_refclock_start_with_seams(&rc_, nullptr, sock_path_.c_str(), nullptr, &seams), 0);
  }

  // The next sample chrony would receive, as (edge ns, offset s); false when
  // none arrives within `ms`.
  bool sample(uint64_t *edge, double *offset, int ms = 2000) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(chrony_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t s[64];
    ssize_t n = recv(chrony_, s, sizeof s, 0);
    if (n != 40) return false;
    EXPECT_EQ(le::load32(s + 36), ORVEX_SOCK_MAGIC);
    *edge = le::load64(s) * kSec + le::load64(s + 8) * 1000;
    uint64_t bits = le::load64(s + 16);
    std::memcpy(offset, &bits, sizeof *offset);
    return true;
  }
  bool no_sample(int ms = 150) {
    uint64_t e;
    double o;
    return !sample(&e, &o, ms);
  }

  std::unique_ptr<orvex::test::TempDir> tmp_;
  std::string dir_, sock_path_, source_path_;
  int chrony_ = -1;
  Scenario sc_;
  orvex_gnss_refclock rc_{};
};

constexpr uint64_t kBase = 1700000000ull * kSec;  // an edge's realtime, whole second

TEST_F(Refclock, PairsEachNewEdgeWithinTheAgeLimit) {
  start(0);
  uint64_t edge;
  double offset;
  sc_.pulse(1, kBase + 2000, 1700000000ull * 1000000, 100000000);
  ASSERT_TRUE(sample(&edge, &offset));
  EXPECT_EQ(edge, kBase + 2000);
  EXPECT_NEAR(offset, -2e-6, 1e-12);
  EXPECT_EQ(read_file(source_path_), "gps\n");

  sc_.pulse(2, kBase + kSec + 2000, 1700000001ull * 1000000, 300000000);  // label 300 ms late
  EXPECT_TRUE(no_sample());
  sc_.pulse(3, kBase + 2 * kSec, 1700000002ull * 1000000, 250000000);  // exactly 250 ms: fine
  ASSERT_TRUE(sample(&edge, &offset));
  EXPECT_EQ(edge, kBase + 2 * kSec);
  sc_.pulse(3, kBase + 2 * kSec, 1700000002ull * 1000000, 100000000);  // same edge again
  EXPECT_TRUE(no_sample());
  sc_.pulse(4, kBase + 3 * kSec, 1700000003ull * 1000000 + 500, 100000000);  // not a whole second
  EXPECT_TRUE(no_sample());

  orvex_gnss_refclock_quality q{};
  ASSERT_EQ(orvex_gnss_refclock_get_quality(&rc_, &q), 0);
  EXPECT_EQ(q.sample_count, 2u);
  EXPECT_EQ(q.current_offset_ns, 0);
  EXPECT_EQ(q.max_abs_offset_ns, 2000u);
  EXPECT_EQ(q.out_of_target_count, 0u);
  orvex_gnss_refclock_reset_quality(&rc_);
  EXPECT_EQ(orvex_gnss_refclock_get_quality(&rc_, &q), -ENODATA);
}

TEST_F(Refclock, AFifoAtTheTimeSourcePathHoldsNeitherTheThreadNorItsStop) {
  ASSERT_EQ(mkfifo(source_path_.c_str(), 0644), 0);
  start(0);
  uint64_t edge;
  double offset;
  sc_.pulse(1, kBase + 2000, 1700000000ull * 1000000, 100000000);
  const bool sampled = sample(&edge, &offset, 3000);
  // A reader lets a writer held in open go, so that a failure ends here.
  const int reader = open(source_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(sampled) << "the clock thread is held by the FIFO";
  // With a reader present the FIFO still takes no source text.
  sc_.modify([](orvex_refclock_board &b) { b.time_source = 1; });
  sc_.pulse(2, kBase + kSec + 2000, 1700000001ull * 1000000, 100000000);
  EXPECT_TRUE(sample(&edge, &offset, 3000));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(orvex_gnss_refclock_stop(&rc_), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  char buf[16];
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "source text written into the FIFO";
  close(reader);
}

TEST_F(Refclock, ALabelSentBeforeTheLatestEdgeBelongsToThePreviousOne) {
  start(0);
  uint64_t edge;
  double offset;
  sc_.pulse(1, kBase, 1700000000ull * 1000000, 50000000);
  ASSERT_TRUE(sample(&edge, &offset));
  // The next heartbeat was received 10 ms before the latest edge: its label
  // names the edge fetched at the previous heartbeat.
  {
    std::lock_guard<std::mutex> g(sc_.m);
    sc_.edge_sequence = 2;
    sc_.edge_ns = kBase + kSec;
    sc_.board.second_label_us = 1700000000ull * 1000000;
    sc_.board.heartbeat_realtime_ns = kBase + kSec - 10000000;
    sc_.board.heartbeat_count++;
  }
  EXPECT_TRUE(no_sample()) << "edge 1 was already paired";
  // The label for edge 2 arrives 50 ms after it but before edge 3 (100 ms
  // after edge 2) was fetched: it pairs with the remembered edge 2.
  {
    std::lock_guard<std::mutex> g(sc_.m);
    sc_.edge_sequence = 3;
    sc_.edge_ns = kBase + kSec + 100000000;
    sc_.board.second_label_us = 1700000001ull * 1000000;
    sc_.board.heartbeat_realtime_ns = kBase + kSec + 50000000;
    sc_.board.heartbeat_count++;
  }
  ASSERT_TRUE(sample(&edge, &offset));
  EXPECT_EQ(edge, kBase + kSec);
  EXPECT_NEAR(offset, 0.0, 1e-12);
}

TEST_F(Refclock, OldFirmwareNeverPairsAndOfflineWritesUnsyncedOnce) {
  sc_.board.firmware_version = 0x40019;  // 0.4.25
  sc_.board.time_source = 1;
  start(0);
  sc_.pulse(1, kBase, 1700000000ull * 1000000, 50000000);
  EXPECT_TRUE(no_sample(200));
  EXPECT_EQ(read_file(source_path_), "host\n");
  EXPECT_EQ(orvex_sensor_clock_get().reason, ORVEX_SENSOR_CLOCK_STARTING);

  sc_.modify([](orvex_refclock_board &b) { b.firmware_version = 0x4001A; });
  sc_.pulse(2, kBase + kSec, 1700000001ull * 1000000, 50000000);
  uint64_t edge;
  double offset;
  ASSERT_TRUE(sample(&edge, &offset));
  orvex_gnss_refclock_quality q{};
  ASSERT_EQ(orvex_gnss_refclock_get_quality(&rc_, &q), 0);

  sc_.modify([](orvex_refclock_board &b) { b.online = 0; });
  // The file is written first, then the mapping is invalidated in the same cycle.
  ASSERT_TRUE(wait_until([&] {
    return read_file(source_path_) == "unsynced\n" &&
           orvex_sensor_clock_get().reason == ORVEX_SENSOR_CLOCK_SOURCE_INVALID;
  }));
  EXPECT_EQ(orvex_gnss_refclock_get_quality(&rc_, &q), -ENODATA) << "history cleared";
  // Written once: a file removed while still offline stays removed.
  unlink(source_path_.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(access(source_path_.c_str(), F_OK), 0);
  sc_.modify([](orvex_refclock_board &b) { b.online = 1; b.time_source = 0; });
  EXPECT_TRUE(wait_until([&] { return read_file(source_path_) == "internal\n"; }));
}

TEST_F(Refclock, ATimelineThreeSecondsAheadIsSteppedOnceThenSampled) {
  // The Sensor Board's labels run three seconds ahead of the board's realtime
  // clock; once the clock is set, the board's PPS edges (read on the board's
  // realtime clock) move three seconds later too. Edges lie in the past of
  // the real clock, from which the step target is computed.
  bool stepped = false;
  sc_.on_set = [&](uint64_t) {
    std::lock_guard<std::mutex> g(sc_.m);
    stepped = true;
  };
  start(1);
  const uint64_t t0 = realtime_ns() / kSec * kSec - 5 * kSec;
  auto pulse = [&](uint32_t seq) {
    bool s;
    {
      std::lock_guard<std::mutex> g(sc_.m);
      s = stepped;
    }
    const uint64_t label = t0 + seq * kSec + 3 * kSec;
    const uint64_t edge = t0 + seq * kSec + (s ? 3 * kSec : 0);
    sc_.pulse(seq, edge, label / 1000, 20000000);
  };
  pulse(1);
  ASSERT_TRUE(wait_until([&] { return sc_.set_count() == 1; }));
  const uint64_t now = realtime_ns();
  EXPECT_TRUE(no_sample(100)) << "no sample in the stepping cycle";
  {
    std::lock_guard<std::mutex> g(sc_.m);
    const uint64_t target = sc_.set_calls[0];
    EXPECT_GT(target, now + 2 * kSec);
    EXPECT_LT(target, now + 4 * kSec);
  }
  uint64_t edge;
  double offset;
  pulse(2);
  ASSERT_TRUE(sample(&edge, &offset));
  EXPECT_NEAR(offset, 0.0, 1e-9);
  pulse(3);
  ASSERT_TRUE(sample(&edge, &offset));
  EXPECT_EQ(sc_.set_count(), 1u);
  auto cmds = sc_.command_list();
  ASSERT_EQ(cmds.size(), 1u) << "one chrony restart, for the step";
  EXPECT_EQ(cmds[0], "/usr/bin/systemctl restart --no-block chrony.service");
}

// A real chronyd with its own configuration in a temporary directory: it
// never controls this machine's clock (-x), has no NTP or command port, and
// keeps its pid file, command socket and logs in that directory.
class Chronyd {
 public:
  explicit Chronyd(const std::string &dir) : dir_(dir) {}
  ~Chronyd() { stop(); }

  static bool available() { return access("/usr/sbin/chronyd", X_OK) == 0; }

  bool start(const std::string &refclock_socket) {
    const std::string conf = dir_ + "/chrony.conf";
    std::ofstream c(conf);
    c << "refclock SOCK " << refclock_socket << " refid ORVX poll 0 filter 1\n"
      << "port 0\ncmdport 0\n"
      << "bindcmdaddress " << dir_ << "/chronyd.sock\n"
      << "pidfile " << dir_ << "/chronyd.pid\n"
      << "logdir " << dir_ << "\nlog refclocks\n";
    c.close();
    const std::string out = dir_ + "/chronyd.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char *argv[] = {"chronyd", "-x", "-d", "-u", "root", "-f", conf.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, "/usr/sbin/chronyd", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // Ready once its reference-clock socket exists.
    return wait_until(
        [&] {
          return access(refclock_socket.c_str(), F_OK) == 0 &&
                 read_file(out).find("Disabled control of system clock") != std::string::npos;
        },
        5000);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Reference-clock samples chronyd logged for our refid.
  std::vector<std::string> samples() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ + "/refclocks.log"));
    std::string line;
    while (std::getline(in, line))
      if (line.find(" ORVX ") != std::string::npos && line.find(" N 0 ") != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(Refclock, RealChronydReceivesTheSamples) {
  if (!Chronyd::available()) GTEST_SKIP() << "chronyd is not installed (Debian package chrony); not tested";
  // chronyd listens on its own socket path; the stand-in socket is not used.
  const std::string chrony_sock = dir_ + "/refclock.sock";
  Chronyd chronyd(dir_);
  ASSERT_TRUE(chronyd.start(chrony_sock)) << read_file(dir_ + "/chronyd.out");
  const orvex_refclock_seams seams = scenario_seams();
  ASSERT_EQ(orvex_gnss_refclock_start_with_seams(&rc_, nullptr, chrony_sock.c_str(), nullptr, &seams), 0);
  // One PPS edge per real second, 1.5 us after the boundary, labelled with
  // that second: chronyd sees an offset of -1.5 us on each sample.
  uint32_t seq = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (chronyd.samples().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const uint64_t now = realtime_ns();
    const uint64_t second = now / kSec;
    sc_.pulse(++seq, second * kSec + 1500, second * 1000000, 20000000);
    std::this_thread::sleep_for(std::chrono::nanoseconds((second + 1) * kSec - now + 5000000));
  }
  chronyd.stop();
  const auto lines = chronyd.samples();
  ASSERT_GE(lines.size(), 3u) << read_file(dir_ + "/refclocks.log") << read_file(dir_ + "/chronyd.out");
  for (const auto &l : lines) EXPECT_NE(l.find("-1.500000e-06"), std::string::npos) << l;
  EXPECT_TRUE(sc_.command_list().empty()) << "no chrony service restart without coarse stepping";
  EXPECT_EQ(sc_.set_count(), 0u);
}

}  // namespace
