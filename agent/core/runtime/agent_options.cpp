/*
 * Turns the command line into an agent_options record and sets up shutdown by signal.
 * parse_options first writes the defaults and then lets the arguments overwrite them, so the whole
 * record is set before the first argument is read. Numeric values go through numeric and
 * parse_u32_arg, except the heartbeat, which has a more lenient reader of its own.
 * install_signal_handlers records the calling thread and on_signal steers stop signals back to it,
 * so the install call belongs on the thread that runs the transport loop.
 */
#include "core/runtime/agent_options.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/agent_stop.h"
#include "base/agent_log.h"
#include "base/agent_text.h"

namespace {

// The defaults feed both parse_options and the help text, so a change here keeps the two in step.
constexpr const char *kDefaultMount = "/dev/usb-ffs/orvex";
constexpr uint32_t kDefaultHeartbeatMs = 1000;
// Serves as the default count, as the upper bound for --video-cameras and as the number shown in
// the help.
constexpr uint32_t kMaxVideoCameras = 4;
constexpr uint32_t kDefaultVideoWidth = 1280;
constexpr uint32_t kDefaultVideoHeight = 1024;
constexpr uint32_t kDefaultVideoFps = 30;
constexpr uint32_t kDefaultVideoMaxFrame = 4194304;
constexpr const char *kDefaultCarrier = "/dev/video11";
constexpr const char *kDefaultControl = "/dev/ttyS3";
constexpr const char *kDefaultData = "/dev/ttyS4";
constexpr const char *kDefaultGnss = "/dev/ttyS11";
constexpr uint32_t kDefaultBaud = 1000000;
constexpr const char *kDefaultConfigPath = "/var/lib/orvex/device-config.conf";

bool is(const char *arg, const char *name) { return std::strcmp(arg, name) == 0; }

// The help goes to standard error here, which leaves standard output to the frames that --stdio
// puts there.
void unknown_option(const char *arg) {
  agent_log("Unknown option: %s\n", arg);
  usage(stderr);
}

// A numeric option: the value must pass parse_u32_arg, else its own message.
bool numeric(const char *text, uint32_t min, uint32_t max, uint32_t *field, const char *error) {
  // A rejected value leaves *field as it was; the callers then return -1, so parsing stops at the
  // first bad number.
  if (parse_u32_arg(text, min, max, field)) return true;
  std::fputs(error, stderr);
  return false;
}

// Signed decimal, leading digits only; a value whose low 32 bits read as a
// negative number turns the heartbeat off.
uint32_t heartbeat_value(const char *text) {
  const long long v = agent_text_leading_decimal(text);
  // Going through uint32_t keeps exactly the low 32 bits before the sign is looked at: "2500"
  // stays 2500, "-5" becomes 0, and 4294968296 (2^32 + 1000) becomes 1000.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(v));
  return low < 0 ? 0 : static_cast<uint32_t>(low);
}

}  // namespace

// The number is read into 64 bits and then narrowed, which loses nothing because max itself fits
// in 32 bits.
int parse_u32_arg(const char *text, uint32_t min, uint32_t max, uint32_t *out) {
  uint64_t v = 0;
  if (out == nullptr || !agent_text_number(text, min, max, &v)) return 0;
  *out = static_cast<uint32_t>(v);
  return 1;
}

void usage(FILE *out) {
  // Options indented two spaces, descriptions in one column.
  auto line = [out](const char *option, const char *description) {
    // The longest option text, "--sensor-board-control-baud <n>", has 31 characters, so a width of
    // 33 still leaves two spaces before the description. A longer option needs a wider field here
    // or its description leaves the column.
    std::fprintf(out, "  %-33s%s\n", option, description);
  };
  // One buffer serves all the lines because line() prints it before the next snprintf overwrites
  // it. A description longer than 159 characters would be cut.
  char buf[160];
  std::fputs("Usage: orvex-agent [options]\n\nOptions:\n", out);
  std::snprintf(buf, sizeof buf, "FunctionFS mount point (default: %s)", kDefaultMount);
  line("--mount <path>", buf);
  std::snprintf(buf, sizeof buf, "Heartbeat period, 0 disables it (default: %u)",
                kDefaultHeartbeatMs);
  line("--heartbeat-ms <ms>", buf);
  line("--no-heartbeat", "Disable heartbeat");
  line("--stdio", "Run binary frame protocol on stdin/stdout for tests");
  line("--adb-compatible", "Use ADB-compatible interface class/subclass/protocol");
  std::snprintf(buf, sizeof buf, "RGB888 carrier V4L2 device for ISP path (default: %s)",
                kDefaultCarrier);
  line("--carrier-device <dev>", buf);
  std::snprintf(buf, sizeof buf, "Number of video devices to stream, 1..%u (default: %u)",
                kMaxVideoCameras, kMaxVideoCameras);
  line("--video-cameras <n>", buf);
  std::snprintf(buf, sizeof buf, "MJPEG input width (default: %u)", kDefaultVideoWidth);
  line("--video-width <px>", buf);
  std::snprintf(buf, sizeof buf, "MJPEG input height (default: %u)", kDefaultVideoHeight);
  line("--video-height <px>", buf);
  std::snprintf(buf, sizeof buf, "MJPEG fps: integer 1..30 (default: %u)", kDefaultVideoFps);
  line("--video-fps <fps>", buf);
  std::snprintf(buf, sizeof buf, "Maximum encoded MJPEG frame bytes (default: %u)",
                kDefaultVideoMaxFrame);
  line("--video-max-frame <n>", buf);
  std::snprintf(buf, sizeof buf, "sensor-board control UART (default: %s)", kDefaultControl);
  line("--sensor-board-control <dev>", buf);
  std::snprintf(buf, sizeof buf, "Control UART baud (default: %u)", kDefaultBaud);
  line("--sensor-board-control-baud <n>", buf);
  std::snprintf(buf, sizeof buf, "sensor-board IMU receive UART (default: %s)", kDefaultData);
  line("--sensor-board-data <dev>", buf);
  std::snprintf(buf, sizeof buf, "IMU receive UART baud (default: %u)", kDefaultBaud);
  line("--sensor-board-data-baud <n>", buf);
  std::snprintf(buf, sizeof buf,
                "Dedicated GNSS UART; none keeps legacy shared data UART (default: %s)",
                kDefaultGnss);
  line("--sensor-board-gnss <dev|none>", buf);
  line("", "ORVEX_SENSOR_BOARD_GNSS_DEVICE overrides the default");
  std::snprintf(buf, sizeof buf, "GNSS UART baud (default: %u)", kDefaultBaud);
  line("--sensor-board-gnss-baud <n>", buf);
  std::snprintf(buf, sizeof buf, "Persistent device config (default: %s)", kDefaultConfigPath);
  line("--config-path <path>", buf);
  line("--no-sensor-board", "Disable sensor-board UARTs (development only)");
  line("-h, --help", "Show this help");
}

// Later arguments win over earlier ones: "--no-heartbeat --heartbeat-ms 500" ends with 500, the
// reverse order with 0. On -1 the record may hold a mix of defaults and arguments already applied.
int parse_options(int argc, char **argv, agent_options *o) {
  o->mount = kDefaultMount;
  o->heartbeat_ms = kDefaultHeartbeatMs;
  o->stdio = 0;
  o->adb_compatible = 0;
  o->video_cameras = kMaxVideoCameras;
  o->video_width = kDefaultVideoWidth;
  o->video_height = kDefaultVideoHeight;
  o->video_fps = kDefaultVideoFps;
  o->video_max_frame = kDefaultVideoMaxFrame;
  o->carrier_device = kDefaultCarrier;
  o->sensor_board_enabled = 1;
  o->control_device = kDefaultControl;
  o->control_baud = kDefaultBaud;
  o->data_device = kDefaultData;
  o->data_baud = kDefaultBaud;
  // Options are parsed before any thread exists, so the environment cannot
  // change under this pointer while it is in use here; the pointed-to text
  // stays valid because the agent never rewrites this variable.
  const char *gnss_env = std::getenv("ORVEX_SENSOR_BOARD_GNSS_DEVICE");
  // An empty variable counts as unset. --sensor-board-gnss is applied later, in the loop, and so
  // beats the environment. The word "none" is stored like any other text and gets no special
  // treatment here.
  o->gnss_device = (gnss_env != nullptr && gnss_env[0] != '\0') ? gnss_env : kDefaultGnss;
  o->gnss_baud = kDefaultBaud;
  o->config_path = kDefaultConfigPath;

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // Flags without a value.
    if (is(arg, "--no-heartbeat")) {
      o->heartbeat_ms = 0;
      continue;
    }
    if (is(arg, "--stdio")) {
      o->stdio = 1;
      continue;
    }
    if (is(arg, "--adb-compatible")) {
      o->adb_compatible = 1;
      continue;
    }
    if (is(arg, "--no-sensor-board")) {
      o->sensor_board_enabled = 0;
      continue;
    }
    if (is(arg, "-h") || is(arg, "--help")) {
      usage(stdout);
      // Help ends the process at once, so arguments to its right are not checked, while an error
      // to its left is reported first.
      std::exit(0);
    }

    // Options with a value.
    static const char *const kValued[] = {
        "--mount",          "--heartbeat-ms",
        "--carrier-device", "--video-cameras",
        "--video-width",    "--video-height",
        "--video-fps",      "--video-max-frame",
        "--sensor-board-control", "--sensor-board-control-baud",
        "--sensor-board-data",    "--sensor-board-data-baud",
        "--sensor-board-gnss",    "--sensor-board-gnss-baud",
        "--gprmc-offset-ms",      "--config-path",
    };
    // A valued option must be both in the table and in the chain below. Missing from the table, it
    // is reported as unknown; missing from the chain, its value would be consumed without effect.
    bool valued = false;
    for (const char *name : kValued) valued = valued || is(arg, name);
    // A known option that comes last, without its value, takes this path too and is reported as
    // unknown.
    if (!valued || i + 1 >= argc) {
      unknown_option(arg);
      return -1;
    }
    // Moves i past the value so that the loop does not read it as an option. The next argument is
    // taken whatever it looks like: "--mount --stdio" sets the mount to "--stdio".
    const char *value = argv[++i];

    if (is(arg, "--mount")) {
      o->mount = value;
    } else if (is(arg, "--heartbeat-ms")) {
      // The one number that cannot fail the parse: heartbeat_value maps whatever it reads to a
      // period or to 0.
      o->heartbeat_ms = heartbeat_value(value);
    } else if (is(arg, "--carrier-device")) {
      o->carrier_device = value;
    } else if (is(arg, "--video-cameras")) {
      if (!numeric(value, 1, kMaxVideoCameras, &o->video_cameras,
                   "Invalid --video-cameras value\n"))
        return -1;
    } else if (is(arg, "--video-width")) {
      if (!numeric(value, 1, 32768, &o->video_width, "Invalid --video-width value\n")) return -1;
    } else if (is(arg, "--video-height")) {
      if (!numeric(value, 1, 32768, &o->video_height, "Invalid --video-height value\n"))
        return -1;
    } else if (is(arg, "--video-fps")) {
      if (!numeric(value, 1, 30, &o->video_fps,
                   "Invalid --video-fps value; use an integer from 1 through 30\n"))
        return -1;
    } else if (is(arg, "--video-max-frame")) {
      if (!numeric(value, 1024, 134217728, &o->video_max_frame,
                   "Invalid --video-max-frame value\n"))
        return -1;
    } else if (is(arg, "--sensor-board-control")) {
      o->control_device = value;
    } else if (is(arg, "--sensor-board-control-baud")) {
      if (!numeric(value, 9600, 2000000, &o->control_baud,
                   "Invalid --sensor-board-control-baud value\n"))
        return -1;
    } else if (is(arg, "--sensor-board-data")) {
      o->data_device = value;
    } else if (is(arg, "--sensor-board-data-baud")) {
      if (!numeric(value, 9600, 2000000, &o->data_baud,
                   "Invalid --sensor-board-data-baud value\n"))
        return -1;
    } else if (is(arg, "--sensor-board-gnss")) {
      o->gnss_device = value;
    } else if (is(arg, "--sensor-board-gnss-baud")) {
      if (!numeric(value, 9600, 2000000, &o->gnss_baud,
                   "Invalid --sensor-board-gnss-baud value\n"))
        return -1;
    } else if (is(arg, "--gprmc-offset-ms")) {
      // Accepted for compatibility and not used.
      uint32_t ignored = 0;
      // The value is still range-checked, so a number above 999 stops the start although the
      // result is dropped.
      if (!numeric(value, 0, 999, &ignored, "Invalid --gprmc-offset-ms value\n")) return -1;
    } else if (is(arg, "--config-path")) {
      // This also turns away an empty value, whose first character is the terminator.
      if (value[0] != '/') {
        std::fputs("--config-path must be an absolute path\n", stderr);
        return -1;
      }
      o->config_path = value;
    }
  }
  return 0;
}

namespace {
// The thread that installed the handlers: the transport loop, which may be
// blocked in a read of its input.
std::atomic<pid_t> g_main_tid{0};
}  // namespace

// When another thread catches the signal, the handler runs twice: once there, requesting the stop
// and forwarding, and once on the recorded thread, where the thread ids match and the forwarding
// ends.
void on_signal(int signo) {
  // The handler can interrupt code between a failed call and its errno check, so the value is put
  // back before returning.
  const int saved = errno;
  agent_request_stop();
  // The kernel may hand a process-directed signal to any thread that does not
  // block it. Another thread's EINTR would leave the transport loop waiting
  // for input that may never come, so the signal is passed on to it.
  const pid_t main_tid = g_main_tid.load();
  // A value of 0 means that no thread has been recorded yet, and then nothing is forwarded.
  if (main_tid > 0 && static_cast<pid_t>(syscall(SYS_gettid)) != main_tid) {
    syscall(SYS_tgkill, static_cast<pid_t>(getpid()), main_tid, signo);
  }
  errno = saved;
}

void install_signal_handlers() {
  // Stored before the handlers go in, because a signal may arrive right after sigaction and
  // on_signal needs the id to forward it.
  g_main_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  // The wake pipe is also set up ahead of the handlers, whose stop request may use it. Failure is
  // only logged, and the handlers are installed all the same. The result is a negative errno
  // value, hence the sign change for strerror.
  const int wake = agent_stop_wake_init();
  if (wake != 0) {
    agent_log("orvex-agent: stop wake pipe unavailable: %s\n", std::strerror(-wake));
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR and loops see g_stop
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A host or local client that vanishes must end its session with EPIPE, not
  // kill the daemon.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}
