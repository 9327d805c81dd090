/*
 * Runs the simulated board and the agent as child processes and ties them together through device
 * paths, temporary files and environment variables. The board starts first, because the device
 * paths it prints become agent arguments. The finished argument list is kept, so that a restart
 * launches the same agent against the board that is still running. Starting succeeds only once the
 * control and stream sockets both exist; a failure returns false and leaves its reason in error_.
 */
#include "support/sim_rig.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace orvex::test {

namespace {

const std::string kAgent = ORVEX_BUILD_DIR "/agent/orvex-agent";
const std::string kBoard = ORVEX_BUILD_DIR "/sim/orvex-sim-board";
const std::string kSandbox = ORVEX_BUILD_DIR "/sim/orvex-sim-sandbox";
const std::string kOpenCl = ORVEX_BUILD_DIR "/sim/opencl";
const std::string kSimPlatform = ORVEX_BUILD_DIR "/sim/platform";

// One line from `fd` within `timeout_ms`; false on time-out or end.
bool read_line(int fd, std::string *line, int timeout_ms) {
  line->clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides, so
    // signals cannot stretch the wait.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    // Reading single bytes leaves whatever follows the newline in the socket for the next call.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

}  // namespace

bool wait_for_path(const std::string &path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string control_request(const std::string &line, const std::string &path) {
  sockaddr_un addr{};
  // The path needs room for its terminating zero as well, so one that exactly fills sun_path is
  // refused: with Linux's 108 bytes, 107 characters fit.
  if (path.size() >= sizeof addr.sun_path) return "connect failed";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "connect failed";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE that
  // could end the test process. The reply then stays empty, which differs from "connect failed". A
  // receive time-out ends the loop just as a close does, so the reply may be partial.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buffer[1024];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

SimBoardProcess::~SimBoardProcess() {
  if (io_ >= 0) {
    if (process_.running()) {
      command("quit");
      process_.wait(2000);
    }
    close(io_);
  }
}

bool SimBoardProcess::start(const std::vector<std::string> &args) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error_ = "socketpair failed";
    return false;
  }
  io_ = sv[0];
  const bool started = process_.start(kBoard, args, sv[1]);
  // If this copy stayed open, the board's exit would not show as end of file on io_, and read_line
  // would wait out its time-out.
  close(sv[1]);
  if (!started) {
    error_ = "cannot start " + kBoard;
    return false;
  }
  std::string line;
  // The two lines may come in either order, and other lines are skipped. The five seconds apply to
  // each line, not to the whole loop.
  while ((control_.empty() || data_.empty()) && read_line(io_, &line, 5000)) {
    if (line.rfind("control=", 0) == 0) control_ = line.substr(8);
    if (line.rfind("data=", 0) == 0) data_ = line.substr(5);
  }
  if (control_.empty() || data_.empty()) {
    error_ = "the simulated board printed no devices: " + process_.stderr_text();
    return false;
  }
  return true;
}

bool SimBoardProcess::command(const std::string &line) {
  const std::string text = line + "\n";
  return io_ >= 0 &&
         send(io_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

int SimBoardProcess::stop(int signo, int timeout_ms) { return process_.stop(signo, timeout_ms); }

SimRig::~SimRig() {
  // The agent ends before the files named on its command line are removed. The board is a member,
  // so it is destroyed only after this body.
  stop_agent(5000);
  if (!calls_path_.empty()) unlink(calls_path_.c_str());
  if (!schedule_path_.empty()) unlink(schedule_path_.c_str());
}

std::string SimRig::time_service_calls() const {
  std::ifstream in(calls_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SimRig::start_product(const std::filesystem::path &dir, const std::string &code,
                           const std::vector<std::string> &board_extra) {
  std::vector<std::string> board{"--heartbeat-ms", "100", "--product", code};
  board.insert(board.end(), board_extra.begin(), board_extra.end());
  return start(board,
               {"--heartbeat-ms", "200", "--config-path", (dir / "device-config.conf").string()});
}

bool SimRig::start(const std::vector<std::string> &board_args,
                   const std::vector<std::string> &agent_args) {
  // One clock across the rig: the board publishes its clock and PPS edges to
  // a schedule file, the sandbox's PPS device follows them and, with a camera
  // pipeline, the carrier's trigger shares it with the board's cadence and
  // takes its trigger times from the board's clock.
  std::vector<std::string> board = board_args;
  char schedule[] = "/tmp/orvex-trigger-XXXXXX";
  const int schedule_fd = mkstemp(schedule);
  if (schedule_fd < 0) {
    error_ = "cannot create the trigger schedule file";
    return false;
  }
  close(schedule_fd);
  // Kept as soon as the file exists, so the destructor removes it even when a later step of the
  // start fails.
  schedule_path_ = schedule;
  board.insert(board.end(), {camera_product_.empty() ? "--clock-file" : "--trigger-schedule", schedule_path_});
  if (!board_.start(board)) {
    error_ = board_.error();
    return false;
  }
  char calls[] = "/tmp/orvex-time-calls-XXXXXX";
  const int calls_fd = mkstemp(calls);
  if (calls_fd < 0) {
    error_ = "cannot create the time-service calls file";
    return false;
  }
  close(calls_fd);
  calls_path_ = calls;
  // What stands before "--" is for the sandbox; what follows is the agent's program path and its
  // arguments.
  std::vector<std::string> args = {"--calls",
                                   calls_path_,
                                   "--pps-from",
                                   schedule_path_,
                                   "--",
                                   kAgent,
                                   "--stdio",
                                   "--sensor-board-control",
                                   board_.control_device(),
                                   "--sensor-board-data",
                                   board_.data_device(),
                                   "--sensor-board-gnss",
                                   "none"};
  // Sandbox options go in at the front, since after "--" they would land among the agent's
  // arguments. With a peer the list begins with --lidar-peer, the model and --lidar-link.
  if (lidar_link_) args.insert(args.begin(), "--lidar-link");
  if (!lidar_peer_.empty()) args.insert(args.begin(), {"--lidar-peer", lidar_peer_});
  args.insert(args.end(), agent_args.begin(), agent_args.end());
  agent_args_ = args;
  return launch_agent();
}

bool SimRig::restart_agent(int timeout_ms) {
  if (agent_args_.empty()) {
    error_ = "the agent was never started";
    return false;
  }
  // A negative result means the old agent may still run, and a second one must not share its
  // devices. Any other exit status, even a failing one, allows the restart.
  if (stop_agent(timeout_ms) < 0) {
    error_ = "the agent did not stop";
    return false;
  }
  return launch_agent();
}

bool SimRig::launch_agent() {
  const std::vector<std::string> &args = agent_args_;
  // The agent takes the pipeline's platform from its environment, which it
  // inherits when it is started; this process's own is restored after that.
  std::vector<std::pair<std::string, std::string>> saved;
  auto set_env = [&saved](const char *name, const std::string &value) {
    const char *old = std::getenv(name);
    // The leading "=" separates a variable set to nothing from one not set at all: "=" restores an
    // empty value, while an empty string means unset.
    saved.emplace_back(name, old != nullptr ? std::string("=") + old : std::string());
    setenv(name, value.c_str(), 1);
  };
  if (!camera_product_.empty()) {
    set_env("ORVEX_RAW_ISP_PLATFORM", "simulated");
    set_env("ORVEX_SIM_CARRIER_PRODUCT", camera_product_);
    set_env("ORVEX_SIM_CARRIER_PLANES", std::to_string(carrier_planes_));
    set_env("ORVEX_SIM_CARRIER_TRIGGER_MFPS", carrier_trigger_mfps_ != 0 ? std::to_string(carrier_trigger_mfps_) : "");
    set_env("ORVEX_SIM_CARRIER_TRIGGER_SCHEDULE", schedule_path_);
    const char *path = std::getenv("LD_LIBRARY_PATH");
    std::string libraries = kSimPlatform + ":" + kOpenCl;
    // An empty inherited path is not appended, because the loader would read the empty entry as
    // the current directory.
    if (path != nullptr && *path != '\0') libraries.append(":").append(path);
    set_env("LD_LIBRARY_PATH", libraries);
    // Threads of the OpenCL stack (pocl) install alternate signal stacks of
    // their own, from the heap, which AddressSanitizer would unmap as its own
    // when those threads end.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Added after the inherited options so that this setting wins: "verbosity=1" becomes
    // "verbosity=1:use_sigaltstack=0".
    set_env("ASAN_OPTIONS", (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "use_sigaltstack=0");
  }
  const bool started = agent_.start(kSandbox, args, -1);
  // Restoring comes before the check of the launch, so a failed start also leaves this process's
  // environment as it was. Reverse order lets the oldest saved value win if a name was set twice.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second.empty()) {
      unsetenv(it->first.c_str());
    } else {
      setenv(it->first.c_str(), it->second.c_str() + 1, 1);
    }
  }
  if (!started) {
    error_ = "cannot start " + kAgent + " in " + kSandbox;
    return false;
  }
  // The stream server's thread creates its sockets after start-up, which
  // includes the Sensor Board's acknowledged idle command and inventory.
  if (!wait_for_path(kControlSocket, 20000) || !wait_for_path(kStreamSocket, 20000)) {
    error_ = "the agent's local sockets did not appear: " + agent_.stderr_text();
    return false;
  }
  return true;
}

void SimRig::expect_clean_stop(int timeout_ms) {
  EXPECT_EQ(stop_agent(timeout_ms), 0) << agent_.stderr_text();
  const std::string log = agent_.stderr_text();
  // Checked apart from the exit status, since a sanitizer can be set to report an error and carry
  // on.
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

int SimRig::stop_agent(int timeout_ms) {
  // An agent that has already ended gets no signal; its status is asked for without a wait.
  if (!agent_.running()) return agent_.wait(0);
  return agent_.stop(SIGTERM, timeout_ms);
}

}  // namespace orvex::test
