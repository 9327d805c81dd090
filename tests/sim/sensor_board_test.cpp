// The simulated Sensor Board on its own: the program, the time model, the
// command execution and the extension points.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "orvex/common/crc.hpp"
#include "sensorboard/sensor_board_protocol.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_trigger_schedule.hpp"

namespace {

using orvex::sim::SensorBoardCounters;
using orvex::sim::SensorBoardOptions;
using orvex::sim::SensorBoardState;
using orvex::sim::SimBoard;

// The agent's side of one simulated line, opened raw.
class Port {
 public:
  // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt
  // binary frames. The flush drops what was queued before the test. If the open fails, `fd_` stays
  // -1 and ok() reports it. The destructor closes the descriptor, so a Port must not be copied.
  explicit Port(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
      struct termios tio {};
      tcgetattr(fd_, &tio);
      cfmakeraw(&tio);
      tcsetattr(fd_, TCSANOW, &tio);
      tcflush(fd_, TCIOFLUSH);
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void write(const std::string &s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::write(fd_, s.data(), s.size())); }
  // Appends whatever arrives within 20 ms.
  void read_into(std::vector<uint8_t> &out) {
    // Returns after one read of at most 4096 bytes, as soon as something arrives; callers that
    // need more call it in a loop. It doesn't look at `buf_`, so bytes that line() has already
    // taken are not seen here.
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) > 0) {
      uint8_t b[4096];
      const ssize_t n = ::read(fd_, b, sizeof b);
      if (n > 0) out.insert(out.end(), b, b + n);
    }
  }
  // The next complete line starting with `prefix` (without its line feed).
  std::string line(const std::string &prefix, int timeout_ms = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Complete lines with another prefix are discarded while searching, so waiting for "HB," also
    // consumes any reply that came before it. An unfinished tail stays in `buf_` for the next
    // round or call. On timeout the result is empty.
    while (std::chrono::steady_clock::now() < deadline) {
      size_t pos;
      while ((pos = buf_.find('\n')) != std::string::npos) {
        std::string l = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
      }
      struct pollfd pfd = {fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) {
        char b[4096];
        const ssize_t n = ::read(fd_, b, sizeof b);
        if (n > 0) buf_.append(b, static_cast<size_t>(n));
      }
    }
    return {};
  }

 private:
  int fd_ = -1;
  // Text received by line() but not yet returned or discarded.
  std::string buf_;
};

TEST(SimBoardProgram, PrintsItsLinesAndFollowsSteeringCommands) {
  // Both pipes are close-on-exec. dup2 clears that flag on the copies at 0 and 1, so the program
  // inherits just its standard input and output from them.
  int out[2], in[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    execl(ORVEX_BUILD_DIR "/sim/orvex-sim-board", "orvex-sim-board", "--gnss-line", "--heartbeat-form", "105",
          "--heartbeat-ms", "20", nullptr);
    // Reached only if execl fails. The child must leave without running the test process's exit
    // handlers; the parent then sees end of file and fails on the empty `control`.
    _exit(127);
  }
  // With its own copy of the write end open, the parent would never see end of file if the program
  // died early, and fgets would hang.
  close(out[1]);
  close(in[0]);
  FILE *f = fdopen(out[0], "r");
  char line[256];
  std::string control, data, gnss;
  // Reads exactly three "key=value" lines, in whatever order they come; a fourth fgets would block
  // while the program keeps running.
  for (int i = 0; i < 3 && fgets(line, sizeof line, f); ++i) {
    std::string l(line);
    l.pop_back();
    const auto eq = l.find('=');
    ASSERT_NE(std::string::npos, eq) << l;
    const std::string key = l.substr(0, eq), value = l.substr(eq + 1);
    if (key == "control") control = value;
    if (key == "data") data = value;
    if (key == "gnss") gnss = value;
  }
  ASSERT_FALSE(control.empty());
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(gnss.empty());
  EXPECT_EQ(0, access(gnss.c_str(), R_OK | W_OK));

  Port port(control);
  ASSERT_TRUE(port.ok());
  std::string hb = port.line("HB,");
  EXPECT_EQ(105u, hb.size()) << hb;
  const char cmd[] = "form 119\n";
  ASSERT_EQ(static_cast<ssize_t>(sizeof cmd - 1), write(in[1], cmd, sizeof cmd - 1));
  // Heartbeats written before the command took effect are still queued in the 105-character form,
  // so up to 50 are read to reach the first of 119.
  for (int i = 0; i < 50 && hb.size() != 119; ++i) hb = port.line("HB,");
  ASSERT_EQ(119u, hb.size());
  sensor_board_heartbeat parsed{};
  EXPECT_EQ(0, sensor_board_protocol_parse_heartbeat_line(hb.data(), hb.size(), &parsed));

  // The program has to catch SIGTERM and return 0; dying from the signal would make WIFEXITED
  // false. Its standard input stays open until then, so end of file can't be what stops it.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  fclose(f);
  close(in[1]);
}

TEST(SimBoard, TimeModelFollowsTheSourceAndTheUtcCommand) {
  SimBoard board;
  board.modify([](SensorBoardState &s) {
    s.time_source = 0;
    s.nmea_fresh = 0;
  });
  // The board thread picks a source change up on its next tick.
  auto edge_where = [&](const std::function<bool(const orvex::sim::PpsEdge &)> &pred) {
    orvex::sim::PpsEdge e = board.last_pps_edge();
    // Polls for about two seconds and then returns the latest edge even if it never matched, so
    // the expectations after each call report the actual values.
    for (int i = 0; i < 1000 && !pred(e); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      e = board.last_pps_edge();
    }
    return e;
  };
  // Internal clock: seconds since the board booted.
  orvex::sim::PpsEdge edge = edge_where([](const auto &e) { return e.sequence > 0 && e.label_ns < 5'000'000'000ull; });
  EXPECT_LT(edge.label_ns, 5'000'000'000ull);
  EXPECT_EQ(0u, edge.label_ns % 1'000'000'000ull);
  EXPECT_GE(edge.sequence, 1u);

  // GNSS time: labels are UTC seconds; the edge's host time sits on the label.
  board.modify([](SensorBoardState &s) {
    s.time_source = 2;
    s.time_offset_ns = 0;
  });
  edge = edge_where([](const auto &e) { return e.label_ns > 5'000'000'000ull; });
  EXPECT_EQ(0u, edge.label_ns % 1'000'000'000ull);
  // A double near 1.7e18 is exact only to 256 ns, which is far below the 1 ms allowed here.
  EXPECT_NEAR(static_cast<double>(edge.label_ns), static_cast<double>(edge.host_realtime_ns), 1e6);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_NEAR(static_cast<double>(now.tv_sec), static_cast<double>(edge.label_ns / 1'000'000'000ull), 2.0);

  // Host time: "UTC,target,delay" makes the board read target after delay.
  Port port(board.control_path());
  ASSERT_TRUE(port.ok());
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  const uint64_t delay_us = 500'000;
  // The board is to read this value once the delay has passed. Host time will then be now + 0.5 s,
  // so the lead comes out at exactly 3600 s.
  const uint64_t target_us = now_us + delay_us + 3600ull * 1'000'000ull;  // one hour ahead
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "UTC,%016llX,%08llX\n", static_cast<unsigned long long>(target_us),
                static_cast<unsigned long long>(delay_us));
  // 4 for "UTC,", 16 hex digits, a comma, 8 hex digits and the line feed.
  ASSERT_EQ(30u, std::strlen(cmd));
  // Taken before the write, so that the wait below can't miss a quick acknowledgement.
  const uint32_t ack = board.state().ack_counter;
  port.write(cmd);
  for (int i = 0; i < 200 && board.state().ack_counter == ack; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const SensorBoardState s = board.state();
  EXPECT_EQ(ack + 1, s.ack_counter);
  EXPECT_EQ(1u, s.time_source);
  clock_gettime(CLOCK_REALTIME, &now);
  const double lead_s = (static_cast<double>(board.board_time_ns()) -
                         (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec))) / 1e9;
  // The board counts the delay from when it read the command, so its lead is
  // one hour less however long the command took to arrive.
  EXPECT_LE(lead_s, 3600.005);
  EXPECT_GE(lead_s, 3599.5);
  // The first heartbeat after the command carries the host timeline's label.
  sensor_board_heartbeat parsed{};
  // Heartbeats queued before the command still carry the old counter and time source, so they are
  // read past until the counter reaches ack + 1.
  for (int i = 0; i < 100; ++i) {
    const std::string hb = port.line("HB,");
    ASSERT_EQ(0, sensor_board_protocol_parse_heartbeat_line(hb.data(), hb.size(), &parsed)) << hb;
    if (parsed.command_ack_counter == ack + 1) break;
  }
  EXPECT_EQ(1u, parsed.time_source);
  EXPECT_EQ(ack + 1, parsed.command_ack_counter);
  EXPECT_NEAR(static_cast<double>(now.tv_sec + 3600), static_cast<double>(parsed.second_label_us / 1'000'000), 2.0);
}

TEST(SimBoard, CommandsAreCheckedBeforeTheyAreAcknowledged) {
  SimBoard board;
  Port port(board.control_path());
  ASSERT_TRUE(port.ok());
  struct Case {
    const char *line;
    bool acked;
  };
  // The order matters, because each line acts on the state the earlier ones left: "TSM,1" is
  // refused after "RUN,1" and accepted after "RUN,0". The numbers are hexadecimal: 001E is 30 fps,
  // 0320 is 800 Hz and 0001C200 is 115200 baud. 001F (31 fps) and 0190 (400 Hz) are refused, as is
  // the lower-case command.
  const Case cases[] = {
      {"CFG,001E,0320", true},  {"CFG,001F,0320", false}, {"CFG,001E,0190", false}, {"GBR,0001C200", true},
      {"GBR,00000001", false},  {"RUN,1", true},          {"TSM,1", false},  // refused while acquiring
      {"RUN,0", true},          {"TSM,1", true},          {"cfg,001e,0320", false},
  };
  for (const Case &c : cases) {
    const auto before = board.counters();
    port.write(std::string(c.line) + "\n");
    // A refused line never raises the acknowledgement count, so the wait watches the sum of all
    // three outcomes. Once it grows, the board has dealt with this line and the next can be sent.
    for (int i = 0; i < 500; ++i) {
      const auto now = board.counters();
      if (now.commands_acked + now.commands_rejected + now.unknown_lines > before.commands_acked +
                                                                                before.commands_rejected +
                                                                                before.unknown_lines)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(before.commands_acked + (c.acked ? 1 : 0), board.counters().commands_acked) << c.line;
  }
  // The values come from the accepted lines alone, and the five acknowledgements match the five
  // rows marked true.
  const SensorBoardState s = board.state();
  EXPECT_EQ(30u, s.camera_fps);
  EXPECT_EQ(800u, s.imu_rate_hz);
  EXPECT_EQ(115200u, s.gnss_baud);
  EXPECT_EQ(1, s.timesync_port_mode);
  EXPECT_EQ(5u, s.ack_counter);
}

TEST(SimBoard, ExtensionPointsSeeTheirTraffic) {
  SimBoard board;
  // The handler gets the whole line, prefix included. Skipping the 5 characters of "CPQ1," leaves
  // "2", which makes the reply "CPS1,2,reply".
  board.add_line_handler("CPQ1,", [](SimBoard &b, std::string_view line) {
    b.send_control_line("CPS1," + std::string(line.substr(5)) + ",reply");
    return true;
  });
  std::vector<uint8_t> frame;
  // Guards `frame`, which the board's handler writes while the test polls it.
  std::mutex mu;
  board.set_frame_handler([&](SimBoard &, const uint8_t *d, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    frame.assign(d, d + n);
  });
  std::atomic<int> ticks{0};
  board.add_tick_handler([&](SimBoard &, uint64_t) { ++ticks; });

  Port port(board.control_path());
  ASSERT_TRUE(port.ok());
  port.write("CPQ1,2\n");
  EXPECT_EQ("CPS1,2,reply", port.line("CPS1,"));
  port.write(std::string("~ZO\x7D\x5E\x7D\x2A~", 9));  // escaped 0x7E and 0x0A
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!frame.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // The handler sees the frame's contents without delimiters and with the escapes undone: 5E XOR
    // 20 is 7E, and 2A XOR 20 is 0A.
    EXPECT_EQ((std::vector<uint8_t>{'Z', 'O', 0x7E, 0x0A}), frame);
  }
  EXPECT_GT(ticks.load(), 0);
  port.write("NOPE,1\n");
  for (int i = 0; i < 500 && board.counters().unknown_lines == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Just the "NOPE" line counts as unknown; the one taken by the handler does not.
  EXPECT_EQ(1u, board.counters().unknown_lines);
  const auto lines = board.received_lines();
  // The two text lines are recorded; the binary frame is not among them.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("CPQ1,2", lines[0]);
}

TEST(SimBoard, SilenceStopsEveryPeriodicOutput) {
  SimBoard board;
  // Fast rates keep the test short: in the 100 ms that still() waits, a board that was not silent
  // would send about 20 heartbeats, 100 IMU frames and 10 GNSS frames.
  board.modify([](SensorBoardState &s) {
    s.heartbeat_period_ms = 5;
    s.acquisition_running = true;
    s.imu_rate_hz = 1000;
    s.gnss_rate_hz = 100;
  });
  // One flag per output, in the order heartbeats, IMU, GNSS, so a failure shows which one moved or
  // stood still.
  auto grown = [](const SensorBoardCounters &a, const SensorBoardCounters &b) {
    return std::array<bool, 3>{b.heartbeats > a.heartbeats, b.imu_frames > a.imu_frames, b.gnss_frames > a.gnss_frames};
  };
  // Every output moves on: within a generous deadline, however slow the machine.
  auto moving = [&] {
    // The starting counts stay fixed for the whole wait, so the three outputs may advance at
    // different moments and each still counts as seen.
    const auto a = board.counters();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::array<bool, 3> seen{};
    while (seen != std::array<bool, 3>{true, true, true} && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = grown(a, board.counters());
    }
    return seen;
  };
  // Nothing moves: from the moment silence is set, not even what the board
  // thread had under way.
  auto still = [&] {
    // Taken after set_silent has returned, so a single frame counted later fails the test.
    const auto a = board.counters();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return grown(a, board.counters());
  };
  EXPECT_EQ((std::array<bool, 3>{true, true, true}), moving());
  board.set_silent(true);
  EXPECT_EQ((std::array<bool, 3>{false, false, false}), still());
  board.set_silent(false);
  EXPECT_EQ((std::array<bool, 3>{true, true, true}), moving());
}

TEST(SimBoard, ASilentBoardAnswersNothing) {
  SimBoard board;
  std::atomic<int> answered{0};
  board.add_line_handler("PING", [&](SimBoard &b, std::string_view) {
    // Sending comes before the increment, so once the test sees `answered` change, the send call
    // has returned and any bytes it wrote can be read.
    b.send_control_line("PONG");
    ++answered;
    return true;
  });
  Port port(board.control_path());
  ASSERT_TRUE(port.ok());
  board.set_silent(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // what was under way goes out
  std::vector<uint8_t> drained;
  // Empties the line of earlier heartbeats, which would otherwise look like output from the silent
  // board.
  port.read_into(drained);
  port.write("PING\n");
  for (int i = 0; i < 1000 && answered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The handler still runs: silence holds back what the board sends, not what it receives.
  ASSERT_EQ(1, answered.load());
  // Covers a line sent from outside a handler, which silence must hold back too.
  board.send_control_line("INJECTED");
  std::vector<uint8_t> got;
  port.read_into(got);  // anything written is already waiting
  EXPECT_EQ("", std::string(got.begin(), got.end()));
  board.set_silent(false);
  port.write("PING\n");
  // Heartbeats may resume first; line() skips them to find the answer.
  EXPECT_EQ("PONG", port.line("PONG"));
}

TEST(SimBoard, ImuStatusFramesDescribeTheStatusWords) {
  SimBoard board;
  board.modify([](SensorBoardState &s) {
    s.imu0_status_word = 0x4A000000;  // present, init error reason 2
    s.imu1_status_word = 0x09000000;  // absent, reporting WHO_AM_I mismatch
    s.imu_status_period_ms = 10;
  });
  Port port(board.data_path());
  ASSERT_TRUE(port.ok());
  std::vector<uint8_t> bytes;
  sensor_board_imu_status st{};
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    port.read_into(bytes);
    // Scans from the start each time, since a frame may have been split between two reads.
    // Requiring 32 bytes from `i` also keeps the header checks and the parser inside the buffer.
    for (size_t i = 0; i + 32 <= bytes.size() && !found; ++i)
      if (bytes[i] == 0xA5 && bytes[i + 1] == 0x5A && bytes[i + 3] == 2)
        // Frames the board built before the change carry the default words.
        found = sensor_board_protocol_parse_imu_status_frame(&bytes[i], 32, &st) == 0 &&
                st.status_word[0] == 0x4A000000u && st.status_word[1] == 0x09000000u;
  }
  ASSERT_TRUE(found);
  // Only IMU 0 is present, so the count is 1 and the mask holds bit 0 alone.
  EXPECT_EQ(1, st.present_count);
  EXPECT_EQ(0x01, st.present_mask);
  EXPECT_EQ(0x01, st.init_error_mask);  // the absent IMU's WHO_AM_I is not an error
  EXPECT_EQ(2u, st.init_error_reason[0]);
  EXPECT_EQ(0u, st.init_error_reason[1]);
  EXPECT_EQ(0x4A000000u, st.status_word[0]);
  EXPECT_EQ(0x09000000u, st.status_word[1]);
}

}  // namespace

namespace {

// The IMU samples in whatever the data line carries within `ms`.
std::vector<sensor_board_imu_sample> imu_samples(Port &port, int ms) {
  std::vector<uint8_t> bytes;
  // Collects for the whole time even when data arrives early, and may run over by one 20 ms poll.
  // Bytes that were queued before the call are included, so the first samples can be older than a
  // change the test has just made.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) port.read_into(bytes);
  std::vector<sensor_board_imu_sample> out;
  // Moves one byte at a time until a frame parses, which finds the frame boundary again after a
  // partial frame or one of another kind. An incomplete frame at the end is dropped.
  for (size_t i = 0; i + 32 <= bytes.size(); ++i) {
    sensor_board_imu_sample s{};
    if (bytes[i] == 0xA5 && bytes[i + 1] == 0x5A && sensor_board_protocol_parse_imu_frame(&bytes[i], 32, &s) == 0) {
      out.push_back(s);
      // Together with the loop's own increment this steps over the full 32 bytes, so sample data
      // is not searched for another header.
      i += 31;
    }
  }
  return out;
}

uint64_t realtime_ns_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// While the board holds its time, its IMU samples carry bit 7 and its
// heartbeats a second label; when it loses its time it counts on from its
// boot, unlabelled, and its samples lose bit 7; a UTC command gives it a time
// again. What it publishes for the carrier and the sandbox (its clock against
// the monotonic clock, its PPS edges) follows.
TEST(SimBoard, ImuSamplesAndLabelsSayWhetherTheBoardHoldsItsTime) {
  SimBoard board;
  board.modify([](SensorBoardState &s) {
    // Lets samples flow without a "RUN,1" command; at 200 Hz, 100 ms holds about 20 of them.
    s.imu_requires_acquisition = false;
    s.imu_rate_hz = 200;
  });
  Port data(board.data_path()), control(board.control_path());
  ASSERT_TRUE(data.ok() && control.ok());
  std::vector<sensor_board_imu_sample> samples = imu_samples(data, 100);
  ASSERT_FALSE(samples.empty());
  for (const auto &s : samples) {
    // 0x81 is bit 7 plus bit 0. Bit 0 stays set when the time is lost, which gives the 0x01
    // expected further down.
    EXPECT_EQ(s.flags, 0x81);
    EXPECT_EQ(s.flag7, 1);
    // The samples were gathered over 100 ms before this comparison, so the 200 ms tolerance has to
    // cover their age.
    EXPECT_NEAR(static_cast<double>(s.timestamp_ns), static_cast<double>(realtime_ns_now()), 200e6);
  }
  struct timespec mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  // Adding this offset to a monotonic reading gives the board's time. While the board follows UTC,
  // it must equal realtime minus monotonic; the 5 ms allow for the clocks being read one after
  // another.
  const int64_t offset = board.board_minus_monotonic_ns();
  EXPECT_NEAR(static_cast<double>(offset),
              static_cast<double>(realtime_ns_now()) - (static_cast<double>(mono.tv_sec) * 1e9 + mono.tv_nsec), 5e6);
  EXPECT_TRUE(board.pps_driven());

  board.modify([](SensorBoardState &s) {
    s.time_valid = false;
    s.pps_output = false;
  });
  EXPECT_FALSE(board.pps_driven());
  sensor_board_heartbeat parsed{};
  // Heartbeats built before the change are still queued with a label, so up to 50 are read to
  // reach one without.
  for (int i = 0; i < 50; ++i) {
    const std::string hb = control.line("HB,");
    ASSERT_EQ(0, sensor_board_protocol_parse_heartbeat_line(hb.data(), hb.size(), &parsed)) << hb;
    if (parsed.second_label_us == 0) break;
  }
  EXPECT_EQ(parsed.second_label_us, 0u);
  EXPECT_EQ(parsed.time_source, 0u) << "no label: the internal clock";
  samples = imu_samples(data, 100);
  ASSERT_FALSE(samples.empty());
  // The last sample is checked because earlier ones in the batch may date from before the time was
  // lost.
  const sensor_board_imu_sample &last = samples.back();
  EXPECT_EQ(last.flags, 0x01);
  EXPECT_EQ(last.flag7, 0);
  EXPECT_LT(last.timestamp_ns, 3600'000'000'000ull) << "counting from the board's boot";
  // The board booted after the monotonic clock started. If that was at 1000 s, its time is the
  // monotonic reading less 1000 s, so the offset is negative.
  EXPECT_LT(board.board_minus_monotonic_ns(), 0);

  // The host's UTC command gives it a time again.
  const uint64_t target_us = realtime_ns_now() / 1000 + 100'000;
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "UTC,%016llX,%08X\n", static_cast<unsigned long long>(target_us), 100'000u);
  control.write(cmd);
  // The write returns before the board has handled the command, so this waits up to about 400 ms
  // for the state to change.
  for (int i = 0; i < 200 && !board.state().time_valid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(board.state().time_valid);
  samples = imu_samples(data, 100);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().flags, 0x81);
}

// The board's clock and PPS edges as the carrier and the sandbox read them
// from the shared schedule file: nothing before the board publishes; then
// its time of any monotonic instant, and its latest edge whole.
TEST(SimTriggerSchedule, CarriesTheBoardsClockAndPpsEdges) {
  char path[] = "/tmp/orvex-schedule-test-XXXXXX";
  // mkstemp fills in the X's in `path` and creates the file, which gives each run its own name.
  // The descriptor isn't needed after that, because open() takes the path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Two separate handles on one file, so what the reader sees has to pass through the shared file.
  auto board = orvex::sim::SimTriggerSchedule::open(path);
  auto reader = orvex::sim::SimTriggerSchedule::open(path);
  ASSERT_TRUE(board && reader);
  uint64_t t = 0;
  // With no clock published board_time() returns false, and sequence 0 stands for no edge yet.
  EXPECT_FALSE(reader->board_time(1000, &t));
  EXPECT_EQ(reader->latest_pps().sequence, 0u);
  board->publish_clock(-500);
  // The offset is added to the monotonic instant: 2000 - 500 = 1500.
  ASSERT_TRUE(reader->board_time(2000, &t));
  EXPECT_EQ(t, 1500u);
  // 100 - 500 would be -400, which an unsigned time can't hold, so the result is held at 0 and the
  // call still succeeds.
  EXPECT_TRUE(reader->board_time(100, &t));
  EXPECT_EQ(t, 0u) << "never before the board's zero";
  board->publish_pps(7, 1'700'000'000'000'000'000ull);
  // Sequence and time must both come from the same published edge.
  EXPECT_EQ(reader->latest_pps().sequence, 7u);
  EXPECT_EQ(reader->latest_pps().realtime_ns, 1'700'000'000'000'000'000ull);
  ::unlink(path);
}
