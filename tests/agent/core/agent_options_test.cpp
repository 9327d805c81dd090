// orvex-agent's command line: parsed in-process for the values, run as a real
// process for texts and exit statuses.
#include "core/runtime/agent_options.h"

#include <signal.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/agent_stop.h"

// Checks how command line arguments become option values, messages and exit codes. The in-process
// tests go through parse or parse_text, which build an argv, call parse_options and hand back the
// filled struct. The process tests go through run_agent, which spawns the built binary and
// captures its exit status, stdout and stderr for exact comparison. In-process tests share the
// environment and g_stop with each other, so those that change either one put it back, while
// run_agent filters the environment it passes on.
extern char **environ;

namespace {

// ORVEX_BUILD_DIR must be a string literal macro, since it is joined to the rest at compile time.
// posix_spawn uses the result as a path and does no PATH search.
const char *const kAgent = ORVEX_BUILD_DIR "/agent/orvex-agent";

// Compared in full, both as the stdout of --help and as the tail of unknown-option errors, so a
// change to the agent's help text, even in spacing, must be repeated here. Some accepted options,
// such as --gprmc-offset-ms and --version, are not listed in it.
const char *const kUsage =
    "Usage: orvex-agent [options]\n"
    "\n"
    "Options:\n"
    "  --mount <path>                   FunctionFS mount point (default: /dev/usb-ffs/orvex)\n"
    "  --heartbeat-ms <ms>              Heartbeat period, 0 disables it (default: 1000)\n"
    "  --no-heartbeat                   Disable heartbeat\n"
    "  --stdio                          Run binary frame protocol on stdin/stdout for tests\n"
    "  --adb-compatible                 Use ADB-compatible interface class/subclass/protocol\n"
    "  --carrier-device <dev>           RGB888 carrier V4L2 device for ISP path (default: "
    "/dev/video11)\n"
    "  --video-cameras <n>              Number of video devices to stream, 1..4 (default: 4)\n"
    "  --video-width <px>               MJPEG input width (default: 1280)\n"
    "  --video-height <px>              MJPEG input height (default: 1024)\n"
    "  --video-fps <fps>                MJPEG fps: integer 1..30 (default: 30)\n"
    "  --video-max-frame <n>            Maximum encoded MJPEG frame bytes (default: 4194304)\n"
    "  --sensor-board-control <dev>     sensor-board control UART (default: /dev/ttyS3)\n"
    "  --sensor-board-control-baud <n>  Control UART baud (default: 1000000)\n"
    "  --sensor-board-data <dev>        sensor-board IMU receive UART (default: /dev/ttyS4)\n"
    "  --sensor-board-data-baud <n>     IMU receive UART baud (default: 1000000)\n"
    "  --sensor-board-gnss <dev|none>   Dedicated GNSS UART; none keeps legacy shared data UART "
    "(default: /dev/ttyS11)\n"
    "                                   ORVEX_SENSOR_BOARD_GNSS_DEVICE overrides the default\n"
    "  --sensor-board-gnss-baud <n>     GNSS UART baud (default: 1000000)\n"
    "  --config-path <path>             Persistent device config (default: "
    "/var/lib/orvex/device-config.conf)\n"
    "  --no-sensor-board                Disable sensor-board UARTs (development only)\n"
    "  -h, --help                       Show this help\n";

// ---------------------------------------------------------------------------
// In-process: the values parse_options stores.

struct Parsed {
  // Result of parse_options; the tests take 0 as accepted.
  int rc;
  agent_options o;
};

// Suits tests that read only numeric fields: args dies when the function returns, so a text field
// in the returned options may dangle. parse_text is the variant for text.
Parsed parse(std::vector<std::string> args) {
  // The program name must go in before any pointer is taken, because inserting moves the strings
  // and would invalidate earlier data() pointers.
  args.insert(args.begin(), "orvex-agent");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // The closing null is not counted in the argc passed below, which comes from args.size().
  argv.push_back(nullptr);
  Parsed p{};
  p.rc = parse_options(static_cast<int>(args.size()), argv.data(), &p.o);
  return p;
}

// Text fields may point into the temporary argument strings; compare them
// while the call's arguments are still alive by copying in the helper below.
struct ParsedText {
  int rc;
  agent_options o;
  std::string mount, carrier, control, data, gnss, config;
};

// Same call as parse, but the text fields are copied into owned strings before args is destroyed.
// After the return only those copies may be read, not the pointers inside o.
ParsedText parse_text(std::vector<std::string> args) {
  args.insert(args.begin(), "orvex-agent");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ParsedText p{};
  p.rc = parse_options(static_cast<int>(args.size()), argv.data(), &p.o);
  // Copied only on success, because a refused command line gives no promise that the text pointers
  // are set, and building a std::string from null is undefined. After a refusal the copies stay
  // empty.
  if (p.rc == 0) {
    p.mount = p.o.mount;
    p.carrier = p.o.carrier_device;
    p.control = p.o.control_device;
    p.data = p.o.data_device;
    p.gnss = p.o.gnss_device;
    p.config = p.o.config_path;
  }
  return p;
}

TEST(AgentOptions, Defaults) {
  // A value inherited from the shell running the tests would replace the built-in GNSS device
  // checked below.
  unsetenv("ORVEX_SENSOR_BOARD_GNSS_DEVICE");
  ParsedText p = parse_text({});
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.mount, "/dev/usb-ffs/orvex");
  EXPECT_EQ(p.o.heartbeat_ms, 1000u);
  EXPECT_EQ(p.o.stdio, 0);
  EXPECT_EQ(p.o.adb_compatible, 0);
  EXPECT_EQ(p.o.video_cameras, 4u);
  EXPECT_EQ(p.o.video_width, 1280u);
  EXPECT_EQ(p.o.video_height, 1024u);
  EXPECT_EQ(p.o.video_fps, 30u);
  EXPECT_EQ(p.o.video_max_frame, 4194304u);
  EXPECT_EQ(p.carrier, "/dev/video11");
  EXPECT_EQ(p.o.sensor_board_enabled, 1);
  EXPECT_EQ(p.control, "/dev/ttyS3");
  EXPECT_EQ(p.o.control_baud, 1000000u);
  EXPECT_EQ(p.data, "/dev/ttyS4");
  EXPECT_EQ(p.o.data_baud, 1000000u);
  EXPECT_EQ(p.gnss, "/dev/ttyS11");
  EXPECT_EQ(p.o.gnss_baud, 1000000u);
  EXPECT_EQ(p.config, "/var/lib/orvex/device-config.conf");
}

// Gives the options together in one command line, so one that consumed too many or too few
// arguments would upset those after it. Numbers may be written in C style: 0x500 is 5 * 256 = 1280
// and 0400 is 4 * 64 = 256. For --gprmc-offset-ms only acceptance is checked, through rc; 999 is
// accepted here and 1000 is refused in the table further down.
TEST(AgentOptions, EveryOptionIsStored) {
  ParsedText p = parse_text({"--mount", "/m", "--heartbeat-ms", "250", "--stdio",
                             "--adb-compatible", "--carrier-device", "/dev/video3",
                             "--video-cameras", "2", "--video-width", "0x500", "--video-height",
                             "0400", "--video-fps", "15", "--video-max-frame", "1024",
                             "--sensor-board-control", "/dev/ttyA", "--sensor-board-control-baud",
                             "9600", "--sensor-board-data", "/dev/ttyB",
                             "--sensor-board-data-baud", "2000000", "--sensor-board-gnss", "none",
                             "--sensor-board-gnss-baud", "115200", "--gprmc-offset-ms", "999",
                             "--config-path", "/etc/x.conf", "--no-sensor-board"});
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.mount, "/m");
  EXPECT_EQ(p.o.heartbeat_ms, 250u);
  EXPECT_EQ(p.o.stdio, 1);
  EXPECT_EQ(p.o.adb_compatible, 1);
  EXPECT_EQ(p.carrier, "/dev/video3");
  EXPECT_EQ(p.o.video_cameras, 2u);
  EXPECT_EQ(p.o.video_width, 1280u);   // hexadecimal
  EXPECT_EQ(p.o.video_height, 256u);   // octal
  EXPECT_EQ(p.o.video_fps, 15u);
  EXPECT_EQ(p.o.video_max_frame, 1024u);
  EXPECT_EQ(p.control, "/dev/ttyA");
  EXPECT_EQ(p.o.control_baud, 9600u);
  EXPECT_EQ(p.data, "/dev/ttyB");
  EXPECT_EQ(p.o.data_baud, 2000000u);
  EXPECT_EQ(p.gnss, "none");
  EXPECT_EQ(p.o.gnss_baud, 115200u);
  EXPECT_EQ(p.config, "/etc/x.conf");
  EXPECT_EQ(p.o.sensor_board_enabled, 0);
}

// The heartbeat is parsed more loosely than the other numbers: bad text, a negative value or one
// above 2147483647 gives 0, which disables it, instead of an error. Trailing text is dropped, so
// "250ms" gives 250. --no-heartbeat just stores 0, so whichever of the two options comes last
// decides.
TEST(AgentOptions, HeartbeatValues) {
  struct Case {
    std::vector<std::string> args;
    uint32_t ms;
  };
  for (const Case &c : std::vector<Case>{{{"--heartbeat-ms", "-5"}, 0},
                                         {{"--heartbeat-ms", "abc"}, 0},
                                         {{"--heartbeat-ms", "3000000000"}, 0},
                                         {{"--heartbeat-ms", "2147483647"}, 2147483647u},
                                         {{"--heartbeat-ms", "250ms"}, 250},
                                         {{"--heartbeat-ms", "0"}, 0},
                                         {{"--no-heartbeat"}, 0},
                                         {{"--no-heartbeat", "--heartbeat-ms", "40"}, 40},
                                         {{"--heartbeat-ms", "40", "--no-heartbeat"}, 0}}) {
    Parsed p = parse(c.args);
    // The modulo keeps the label's index in bounds: a lone "--no-heartbeat" gives 1 % 1 = 0,
    // longer lists give 1.
    ASSERT_EQ(p.rc, 0) << c.args[1 % c.args.size()];
    EXPECT_EQ(p.o.heartbeat_ms, c.ms) << c.args[1 % c.args.size()];
  }
}

TEST(AgentOptions, LaterOccurrenceWins) {
  Parsed p = parse({"--video-fps", "10", "--video-fps", "20", "--stdio"});
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.o.video_fps, 20u);
}

// Fixes the order of precedence: command line first, then the environment variable, then the
// built-in default.
TEST(AgentOptions, GnssDeviceFromTheEnvironment) {
  setenv("ORVEX_SENSOR_BOARD_GNSS_DEVICE", "/dev/ttyGNSS", 1);
  EXPECT_EQ(parse_text({}).gnss, "/dev/ttyGNSS");
  EXPECT_EQ(parse_text({"--sensor-board-gnss", "/dev/ttyS9"}).gnss, "/dev/ttyS9");
  // A variable that is set but empty counts as not set.
  setenv("ORVEX_SENSOR_BOARD_GNSS_DEVICE", "", 1);
  EXPECT_EQ(parse_text({}).gnss, "/dev/ttyS11");
  // Removed again so that later tests in this process do not inherit it.
  unsetenv("ORVEX_SENSOR_BOARD_GNSS_DEVICE");
}

// Both limits are inclusive, the whole text must be a number, and signs and leading blanks are
// refused. A leading 0 selects octal, so "017" is 15 and "08" fails on its second digit.
// 4294967296 is one past the largest 32-bit value and must be refused, not wrapped to 0.
TEST(AgentOptions, ParseU32Arg) {
  struct Case {
    const char *text;
    uint32_t min, max;
    int ok;
    // Compared only when ok is 1; refused cases just carry a 0 here.
    uint32_t value;
  };
  for (const Case c : {Case{"0x500", 1, 32768, 1, 1280}, Case{"0X10", 0, 100, 1, 16},
                       Case{"017", 0, 100, 1, 15}, Case{"0", 0, 1, 1, 0},
                       Case{"32768", 1, 32768, 1, 32768}, Case{"32769", 1, 32768, 0, 0},
                       Case{"0", 1, 4, 0, 0}, Case{"", 0, 10, 0, 0}, Case{"1280px", 1, 32768, 0, 0},
                       Case{"08", 0, 100, 0, 0}, Case{"0x", 0, 100, 0, 0},
                       Case{" 5", 0, 10, 0, 0}, Case{"+5", 0, 10, 0, 0}, Case{"-0", 0, 10, 0, 0},
                       Case{"4294967295", 0, 0xFFFFFFFFu, 1, 0xFFFFFFFFu},
                       Case{"4294967296", 0, 0xFFFFFFFFu, 0, 0},
                       Case{"99999999999999999999999", 0, 0xFFFFFFFFu, 0, 0}}) {
    // No case expects 777 as its value, so finding it afterwards shows that a refused text left
    // the output untouched.
    uint32_t out = 777;
    EXPECT_EQ(parse_u32_arg(c.text, c.min, c.max, &out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(out, c.ok ? c.value : 777u) << '"' << c.text << '"';
  }
}

// Inspects the installed handlers with sigaction, then delivers each signal to the test process
// itself. The handlers stay installed afterwards.
TEST(AgentSignals, StopSignalsSetTheFlagAndDoNotRestartCalls) {
  install_signal_handlers();
  for (int signo : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    ASSERT_EQ(sigaction(signo, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, on_signal);
    // Without SA_RESTART a blocking call such as read returns EINTR, which gives a loop the chance
    // to look at the stop flag.
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
    // Signals 1 to 31 are the standard ones; an empty mask means the handler adds none of them to
    // the blocked set.
    for (int s = 1; s < 32; ++s) EXPECT_EQ(sigismember(&sa.sa_mask, s), 0) << s;
    // Cleared in each round, or the SIGTERM check would pass on the value left by SIGINT.
    g_stop.store(0);
    raise(signo);
    // raise returns only after the handler has run, so no waiting is needed.
    EXPECT_EQ(g_stop.load(), 1);
  }
  // A vanished peer is an error result, not the end of the process.
  raise(SIGPIPE);
  // The flag is global to the process, so it is not left set for other tests.
  g_stop.store(0);
}

// ---------------------------------------------------------------------------
// As a real process.

struct ProcessResult {
  // Stays -1 if the pipes or the spawn failed, a value no finished child can produce.
  int status = -1;
  std::string out, err;
};

// Spawns the agent with stdin on /dev/null and both outputs on pipes, reads the pipes until they
// close, then reaps the child. Entries in extra_env have the form NAME=value.
ProcessResult run_agent(const std::vector<std::string> &args,
              const std::vector<std::string> &extra_env = {}) {
  std::vector<std::string> all{kAgent};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers refer into all, which must not change until the spawn is done.
  for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char **e = environ; *e != nullptr; ++e) {
    // Drops inherited ORVEX_ variables so the caller's shell cannot alter the result. extra_env is
    // added after this filter, so a test can still pass such a variable on purpose.
    if (std::strncmp(*e, "ORVEX_", 6) != 0) env_store.emplace_back(*e);
  }
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  ProcessResult r;
  // O_CLOEXEC closes the original pipe ends in the child at exec. The copies made by adddup2 on 1
  // and 2 do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kAgent, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or read would never report end of file while it still
  // held them.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    // Both pipes are served in one loop, because a child blocked on a full stderr pipe would never
    // finish if the parent were waiting on stdout alone. The 10000 ms limit applies to each wait
    // without events, not to the whole run.
    while (open_count > 0 && poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // POLLHUP can arrive without POLLIN once the writer is gone and the pipe is empty; the
        // read is still needed then to see the end of file.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          // poll ignores entries with a negative descriptor. The real one is still held in
          // out_pipe or err_pipe and is closed at the end.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Follows the shell convention: exit code 2 gives 2, death by signal 11 gives 128 + 11 = 139.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return r;
}

TEST(AgentProcess, VersionHelpAndUsage) {
  ProcessResult v = run_agent({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "1.3.0\n");
  EXPECT_EQ(v.err, "");

  for (const char *help : {"--help", "-h"}) {
    // Help acts at its place in the line: --stdio before it is accepted, and --bogus after it is
    // never looked at.
    ProcessResult h = run_agent({"--stdio", help, "--bogus"});
    EXPECT_EQ(h.status, 0) << help;
    EXPECT_EQ(h.out, kUsage) << help;
    EXPECT_EQ(h.err, "") << help;
  }
  // --gprmc-offset-ms is accepted but deliberately kept out of the help text.
  EXPECT_EQ(std::string(kUsage).find("gprmc"), std::string::npos);

  // --version only counts alone.
  ProcessResult vv = run_agent({"--version", "--stdio"});
  EXPECT_EQ(vv.status, 2);
  EXPECT_EQ(vv.out, "");
  EXPECT_EQ(vv.err, std::string("Unknown option: --version\n") + kUsage);
}

// A refusal means status 2, nothing on stdout and exactly the listed stderr. Bad values get one
// line naming the option, while unknown options also print the usage. An option whose value is
// missing at the end of the line is reported as unknown. Many values sit just outside a limit:
// 134217729 is 2^27 + 1, and 9599 is one below the accepted 9600. --raw-isp-worker has six values
// here, not the seven of worker mode, so it too is unknown.
TEST(AgentProcess, RefusedArgumentsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = kUsage;
  const std::vector<Case> cases = {
      {{"--video-cameras", "0"}, "Invalid --video-cameras value\n"},
      {{"--video-cameras", "5"}, "Invalid --video-cameras value\n"},
      {{"--video-width", "1280px"}, "Invalid --video-width value\n"},
      {{"--video-width", "32769"}, "Invalid --video-width value\n"},
      {{"--video-height", "0"}, "Invalid --video-height value\n"},
      {{"--video-fps", "31"}, "Invalid --video-fps value; use an integer from 1 through 30\n"},
      {{"--video-fps", ""}, "Invalid --video-fps value; use an integer from 1 through 30\n"},
      {{"--video-max-frame", "1023"}, "Invalid --video-max-frame value\n"},
      {{"--video-max-frame", "134217729"}, "Invalid --video-max-frame value\n"},
      {{"--sensor-board-control-baud", "9599"}, "Invalid --sensor-board-control-baud value\n"},
      {{"--sensor-board-data-baud", "2000001"}, "Invalid --sensor-board-data-baud value\n"},
      {{"--sensor-board-gnss-baud", "fast"}, "Invalid --sensor-board-gnss-baud value\n"},
      {{"--gprmc-offset-ms", "1000"}, "Invalid --gprmc-offset-ms value\n"},
      {{"--config-path", "var/lib/x.conf"}, "--config-path must be an absolute path\n"},
      // The first bad option ends parsing: the --help after it is never reached.
      {{"--video-fps", "0", "--help"},
       "Invalid --video-fps value; use an integer from 1 through 30\n"},
      {{"--bogus"}, "Unknown option: --bogus\n" + usage},
      {{"--stdio", "extra"}, "Unknown option: extra\n" + usage},
      {{"--mount"}, "Unknown option: --mount\n" + usage},
      {{"--stdio", "--video-width"}, "Unknown option: --video-width\n" + usage},
      {{"--raw-isp-worker", "3", "0", "1280", "1024", "30", "4096"},
       "Unknown option: --raw-isp-worker\n" + usage},
  };
  for (const Case &c : cases) {
    ProcessResult r = run_agent(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(AgentProcess, AcceptedOptionsReachTheTransport) {
  // The transports are reached only after the whole command line was accepted:
  // FunctionFS then fails on the missing function mount. (The stdio transport
  // runs until stopped; tests/e2e drive it.)
  ProcessResult fs = run_agent({"--video-width", "0x500", "--gprmc-offset-ms", "0", "--heartbeat-ms",
                      "abc", "--config-path", "/tmp/c.conf", "--sensor-board-gnss", "none",
                      "--mount", "/nonexistent/orvex-ffs"});
  // Status 1 marks a failure at run time, as opposed to 2 for a refused command line.
  EXPECT_EQ(fs.status, 1);
  // The path in the message shows that the --mount value got through, with /ep0 appended.
  EXPECT_EQ(fs.err, "/nonexistent/orvex-ffs/ep0: No such file or directory\n");
}

// Worker mode takes the option and seven values. Each table entry replaces one value of a working
// list, so a refusal can be put down to that position alone.
TEST(AgentProcess, RawIspWorkerArguments) {
  const std::string bad = "orvex-agent: invalid raw ISP worker arguments\n";
  const std::vector<std::string> good = {"--raw-isp-worker", "3", "1", "1280", "1024",
                                         "30", "4194304", "85"};
  // Each value in turn made invalid.
  const std::vector<std::pair<size_t, std::string>> invalid = {
      {1, "-1"}, {2, "2"}, {3, "0"}, {3, "32769"}, {4, "0"},
      {5, "241"}, {5, "0"}, {6, "1023"}, {6, "134217729"}, {7, "0"}, {7, "100"}, {2, "x"}};
  for (const auto &[index, value] : invalid) {
    // A fresh copy each time, so that earlier bad values do not pile up.
    auto args = good;
    args[index] = value;
    ProcessResult r = run_agent(args);
    EXPECT_EQ(r.status, 2) << index << "=" << value;
    EXPECT_EQ(r.err, bad) << index << "=" << value;
  }
  // In range: the child mode runs; without the board's ISP and encoder
  // libraries (and without the simulated ones asked for) its set-up fails.
  ProcessResult r = run_agent(good);
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with this line.
  // The 1 in it matches the second value in good.
  EXPECT_EQ(r.err.rfind("raw_isp_mjpeg: proc worker 1 child starting\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("raw_isp_mjpeg: proc worker 1 setup mpp\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ready"), std::string::npos) << r.err;
  // The descriptor takes leading digits only.
  auto lenient = good;
  lenient[1] = "7fd";
  // Status 1 instead of 2 shows that "7fd" passed the argument check and the run failed later.
  EXPECT_EQ(run_agent(lenient).status, 1);
}

}  // namespace
