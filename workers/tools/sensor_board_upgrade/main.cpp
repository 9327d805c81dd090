// orvex-sensor-board-upgrade: hands a Sensor Board firmware image (BOOT.BIN)
// to the agent's maintenance interface on its control socket and follows the
// job the agent then runs (transfer, commit, flash programming), or reports
// the current job once with --status. It never opens the board's serial lines;
// leaving it never cancels a job, and --status reattaches after a lost login.
//
// Every poll prints one status line ("task=... | message") on standard
// output; scripts read those. On a terminal the tool also keeps a progress bar
// under them, and starts a fresh line with the percentage whenever the job
// moves to another step.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvex/sensor_board_maintenance.hpp"

namespace {

constexpr const char *kControlSocket = "/run/orvex/control.sock";
constexpr uint32_t kStatusTimeoutMs = 1000;
constexpr auto kWaitLimit = std::chrono::seconds(900);

constexpr const char *kUsage =
    "Usage: orvex-sensor-board-upgrade [--version MAJOR.MINOR.PATCH] [--force] [--no-wait] BOOT.BIN\n"
    "       orvex-sensor-board-upgrade --status\n"
    "Keep Agent/Web running. Stop capture and recording first. Start with sudo.\n"
    "Uses Agent maintenance IPC, never opens UART. --force bypasses only equal-version skip.\n"
    "After commit, exiting this command does not cancel Flash programming. Keep device powered.\n";

struct Options {
  std::string image;
  orvex::SensorBoardUpdateOptions update;
  bool version_given = false;
  bool wait = true;
  bool status = false;
};

// The step a job is in, for the progress display: uploading while the agent
// receives the image, programming once it is committed.
const char *stepName(uint16_t state) {
  switch (state) {
    case 1: return "upload";
    case 2: return "flash";
    case 3: return "done";
    case 5: return "skipped";
    case 0: return "idle";
    default: return "failed";
  }
}

// Percentage of the current step: bytes the agent has staged while the image
// uploads, bytes it has sent to the board once committed; a finished job is 100.
unsigned percentOf(const orvex::SensorBoardUpdateJob &job) {
  if (job.state == 3 || job.state == 5) return 100;
  if (job.total == 0) return 0;
  const uint64_t done = job.state == 1 ? job.staged : job.transferred;
  const uint64_t p = done * 100 / job.total;
  return static_cast<unsigned>(p > 100 ? 100 : p);
}

class Display {
 public:
  Display() : terminal_(isatty(STDOUT_FILENO) == 1) {}

  void print(const orvex::SensorBoardUpdateJob &job) {
    clearBar();
    std::printf("task=%llu state=%u code=%u staged=%u/%u transferred=%u | %s\n",
                static_cast<unsigned long long>(job.task), static_cast<unsigned>(job.state),
                static_cast<unsigned>(job.code), job.staged, job.total, job.transferred,
                job.message.c_str());
    if (terminal_) {
      if (job.state != last_state_) {
        std::printf("step %s: %u%%\n", stepName(job.state), percentOf(job));
        last_state_ = job.state;
      }
      drawBar(job);
    }
    std::fflush(stdout);
  }

  void line(const char *text) {
    clearBar();
    std::printf("%s\n", text);
    std::fflush(stdout);
  }

  void finish() {
    if (bar_shown_) {
      std::printf("\n");
      std::fflush(stdout);
      bar_shown_ = false;
    }
  }

 private:
  void clearBar() {
    if (bar_shown_) {
      std::printf("\r\033[K");
      bar_shown_ = false;
    }
  }

  void drawBar(const orvex::SensorBoardUpdateJob &job) {
    constexpr unsigned kWidth = 40;
    const unsigned percent = percentOf(job);
    const unsigned filled = percent * kWidth / 100;
    char bar[kWidth + 1];
    for (unsigned i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::printf("[%s] %3u%% %s", bar, percent, stepName(job.state));
    bar_shown_ = true;
  }

  bool terminal_;
  bool bar_shown_ = false;
  int last_state_ = -1;
};

Options parseArguments(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fflush(stdout);
      std::exit(0);
    }
    if (arg == "--force") {
      options.update.force = true;
    } else if (arg == "--no-wait") {
      options.wait = false;
    } else if (arg == "--status") {
      options.status = true;
    } else if (arg == "--version" && i + 1 < argc) {
      options.update.version = argv[++i];
      options.version_given = true;
    } else if (arg.empty() || arg[0] == '-' || !options.image.empty()) {
      throw std::invalid_argument("Invalid arguments; use --help");
    } else {
      options.image = arg;
    }
  }
  return options;
}

bool succeeded(uint16_t state) { return state == 3 || state == 5; }

int run(int argc, char **argv) {
  const Options options = parseArguments(argc, argv);
  Display display;
  if (options.status) {
    if (options.update.force || !options.wait || options.version_given || !options.image.empty()) {
      throw std::invalid_argument("--status cannot be combined with update options");
    }
    display.print(orvex::roziraz::sensorBoardUpdateStatus(0, kControlSocket, kStatusTimeoutMs));
    display.finish();
    return 0;
  }
  if (options.image.empty()) throw std::invalid_argument("BOOT.BIN is required; use --help");
  // Checked here, before the image is read or anything reaches the agent.
  if (geteuid() != 0) throw std::runtime_error("Starting a firmware update requires sudo/root");

  orvex::SensorBoardUpdateJob job =
      orvex::roziraz::startSensorBoardUpdate(options.image, options.update, kControlSocket);
  display.print(job);
  display.line("Agent owns this task. Do not stop Agent or disconnect power. --status can reattach after SSH disconnects.");
  if (!options.wait) {
    display.finish();
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (job.state == 0 || job.state > 2) {
      display.finish();
      return succeeded(job.state) ? 0 : 1;
    }
    if (std::chrono::steady_clock::now() - start > kWaitLimit) {
      display.finish();
      throw std::runtime_error("Wait timed out; Agent task may still be running; use --status");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const orvex::SensorBoardUpdateJob now =
        orvex::roziraz::sensorBoardUpdateStatus(job.task, kControlSocket, kStatusTimeoutMs);
    job.task = now.task;
    job.state = now.state;
    job.code = now.code;
    job.staged = now.staged;
    job.total = now.total;
    job.transferred = now.transferred;
    job.message = now.message;
    display.print(job);
  }
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::invalid_argument &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
