/*
 * Decides which camera product is driven, follows the agent process behind it and assembles the
 * status document. readProductState takes a reading of the state file without `mutex`, and
 * confirmProduct then applies it under `mutex`, binding the controller to one process by pid and
 * start time. Without a state file the constructor settles the product and that check passes. Slow
 * outside reads for the status come before `mutex`, and the maintenance answer is shared between
 * callers through a lock of its own. close() sets its flag under `mutex` but stops children and
 * joins threads after releasing it.
 */
#include "server/controller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

#include "orvex/sensor_board_maintenance.hpp"
#include "server/capture/product_k7.hpp"
#include "server/helpers.hpp"

namespace orvex_web::web {

namespace fs = std::filesystem;

namespace {

// A failed clock read gives 0, and readProductState then refuses every V2 record, because a
// nonzero `published` is greater than that.
uint64_t monotonicMs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

// The kernel can reuse a pid, so pid and start time together identify one process. The failure
// value 0 cannot confirm a reading, since readProductState refuses ticks of 0.
uint64_t productProcessTicks(int64_t pid) {
  if (pid <= 1) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRId64 "/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char line[4096];
  ssize_t n;
  do {
    n = read(fd, line, sizeof line - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  line[n] = '\0';
  if (char *newline = std::strchr(line, '\n')) *newline = '\0';
  // The command name in parentheses may itself contain spaces or ')', so its end is the last ')'
  // of the line: in "812 (a) b) S 1" the fields resume at "S".
  const char *paren = std::strrchr(line, ')');
  if (paren == nullptr || paren[1] != ' ') return 0;
  const char *p = paren + 2;
  if (*p == 'X' || *p == 'Z' || *p == '\0') return 0;
  // From the state (field 3) to the start time (field 22).
  for (int field = 0; field < 19; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  // strtoull would also accept blanks or a sign, so a digit is required first.
  if (*p < '0' || *p > '9') return 0;
  return std::strtoull(p, nullptr, 10);
}

// With an empty state file the product is fixed here: 2 with the native capture for the preset,
// otherwise 1 on the worker path. With a state file it stays 0 until confirmProduct accepts a
// reading.
Controller::Controller(fs::path workerPath, fs::path rootPath, std::string socketPath,
                       uint64_t reserveBytes, bool r7iPreset, std::string stateFile)
    : worker(std::move(workerPath)),
      root(std::move(rootPath)),
      socket(std::move(socketPath)),
      reserve(reserveBytes),
      datasets(root) {
  workerStatus = {{"state", "idle"},
                  {"recording", false},
                  {"recording_state", "idle"},
                  {"dataset", nullptr},
                  {"error", ""}};
  fs::create_directories(root);
  // create_directories accepts an existing link to a directory, so the path itself is examined
  // afterwards without following it.
  if (fs::is_symlink(fs::symlink_status(root))) {
    throw HttpError("Recording root must not be a link", 503);
  }
  productStateFile = std::move(stateFile);
  if (productStateFile.empty()) {
    if (r7iPreset) {
      createNative(2);
      product = 2;
    } else {
      product = 1;
    }
  }
}

Controller::~Controller() { close(); }

// The constructor and confirmProduct call this with kind 2 or 3, because kind 1 is served by the
// worker process.
void Controller::createNative(int kind) {
  native = createNativeCapture(socket, root, reserve, std::numeric_limits<uint64_t>::max(), kind,
                               previews, kind == 2);
}

std::string Controller::controlSocket() const {
  return (fs::path(socket).parent_path() / "control.sock").string();
}

std::string Controller::helper(const std::string &program) const {
  return (worker.parent_path() / program).string();
}

Controller::ProductReading Controller::readProductState() const {
  ProductReading r;
  const int fd = open(productStateFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return r;
  struct stat st {};
  char text[128];
  ssize_t n = -1;
  // A file that is writable by group or others is not read: mode 0644 passes, 0664 leaves n at -1
  // and the reading invalid.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 022) == 0) {
    do {
      // Asking for 127 bytes exposes an oversized file, since at most 126 are accepted below, and
      // still leaves room for the terminator.
      n = read(fd, text, 127);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 1 || n > 126 || std::memchr(text, '\0', static_cast<size_t>(n)) != nullptr) return r;
  text[n] = '\0';
  const uint64_t now = monotonicMs();
  long pid = 0;
  unsigned long long ticks = 0, published = 0;
  int kind = 0;
  char trailing = 0;
  if (std::strncmp(text, "ORVEX_PRODUCT_V2 ", 17) == 0) {
    // The final %c converts only when something other than white space follows the last number, so
    // exactly 4 conversions mean that the record ends there. A closing line feed is accepted.
    if (std::sscanf(text, "ORVEX_PRODUCT_V2 %ld %llu %d %llu %c", &pid, &ticks, &kind, &published,
                    &trailing) != 4) {
      return r;
    }
    // A V2 record expires: at now = 10000 a `published` of 7000 still counts and 6999 does not.
    // Testing for a future time first keeps the unsigned subtraction from wrapping.
    if (published == 0 || published > now || now - published > 3000) return r;
  } else if (std::sscanf(text, "ORVEX_PRODUCT_V1 %ld %llu %d %c", &pid, &ticks, &kind, &trailing) != 3) {
    return r;
  }
  // Comparing with the live process refuses a record left behind by an exited one, even when its
  // pid is in use again.
  if (kind < 1 || kind > 3 || ticks == 0 || ticks != productProcessTicks(pid)) return r;
  r.valid = true;
  r.pid = pid;
  r.ticks = ticks;
  r.kind = kind;
  return r;
}

bool Controller::confirmProduct(const ProductReading &reading) {
  if (productStateFile.empty()) return true;
  if (!reading.valid) return false;
  if (product == 0) {
    // Creation comes before the binding is stored: if it throws, `product` stays 0 and a later
    // reading can try again.
    if (reading.kind != 1) createNative(reading.kind);
    product = reading.kind;
    agentPid = reading.pid;
    agentTicks = reading.ticks;
  } else if ((reading.pid != agentPid || reading.ticks != agentTicks) && reading.kind == product &&
             productProcessTicks(agentPid) != agentTicks) {
    // The agent this facade was bound to is gone and a new one of the same
    // product has published itself: the binding ended with its owner, so the
    // facade follows the new agent. The capture path (worker or native
    // controller) was made for this product and serves the new agent alike.
    // Another product stays refused: the native controller cannot change
    // kind under routes that may be using it.
    std::cerr << "orvex-web-server: Agent restarted (pid " << agentPid << ", now pid " << reading.pid
              << "); capture now uses the new Agent" << std::endl;
    agentPid = reading.pid;
    agentTicks = reading.ticks;
    // What only the gone agent could clear (an unconfirmed STOP of the
    // native capture, its reservations) ends with it.
    if (native) native->agentReplaced();
  }
  // A refused change leaves the binding untouched, so this is false for another product and for a
  // second process while the bound one still lives.
  return reading.kind == product && reading.pid == agentPid && reading.ticks == agentTicks;
}

bool Controller::productReady() {
  if (productStateFile.empty()) return true;
  return confirmProduct(readProductState());
}

void Controller::requireProduct() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  require(productReady(), "Capture is not ready or Agent changed; inspect Device Info and camera diagnostics",
          409);
}

// The lock is released during the wait and held again on return. A foreground operation is not
// waited for, so `busy` may still be true when this returns.
void Controller::awaitBackground(std::unique_lock<std::recursive_mutex> &lock) {
  require(!waiting, "Another control request is pending", 409);
  if (!(busy && background)) return;
  waiting = true;
  // Fixed once before the loop, so that repeated wake-ups do not extend the 15 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    if (closed) {
      waiting = false;
      throw HttpError("Status read still busy; no command was sent", 409);
    }
    if (!busy) {
      waiting = false;
      return;
    }
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      waiting = false;
      // The query may have ended just as the deadline passed, so the state decides and not the
      // timeout alone.
      if (closed || busy) throw HttpError("Status read still busy; no command was sent", 409);
      return;
    }
  }
}

void Controller::close() {
  std::shared_ptr<Process> capture;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (closed) return;
    closed = true;
    // Wakes a request in awaitBackground, which then sees `closed` and gives up.
    changed.notify_all();
    // The shared copy keeps the process object alive after the lock is released, even if the
    // member is reset meanwhile.
    capture = captureWorker;
  }
  gnss.close();
  if (native) native->stop();
  if (capture) capture->stopGracefully(350);
  // Joined without `mutex`: the capture-worker reader takes it to complete CONFIG requests, so
  // joining under it could deadlock.
  if (statusReader.joinable()) statusReader.join();
  if (previewReader.joinable()) previewReader.join();
}

nlohmann::json Controller::maintenance() const {
  try {
    const orvex::SensorBoardUpdateJob job =
        orvex::roziraz::sensorBoardUpdateStatus(0, controlSocket(), 300);
    return {{"available", true},
            {"active", job.state == 1 || job.state == 2},
            {"state", job.state},
            {"task_id", std::to_string(job.task)},
            {"error_code", job.code},
            {"received", job.staged},
            {"total_size", job.total},
            {"device_received", job.transferred},
            {"message", job.message}};
  } catch (const std::exception &) {
    return {{"available", false}, {"active", false}};
  }
}

void Controller::maintenanceIdle() const {
  require(!maintenance().at("active").get<bool>(), "Sensor Board firmware maintenance in progress", 409);
}

nlohmann::json Controller::maintenanceSnapshot(double *age_s) const {
  std::unique_lock<std::mutex> lock(maintenanceMutex);
  for (;;) {
    const uint64_t now = monotonicMs();
    // An answer taken at 5000 ms is reused up to 5999. From 6000 on the caller queries itself,
    // unless a query is already running; then it gets the old answer with its true age.
    if (maintenanceTakenMs != 0 &&
        (now - maintenanceTakenMs < kMaintenanceFreshMs || maintenanceQuerying)) {
      *age_s = static_cast<double>(now - maintenanceTakenMs) / 1000.0;
      return maintenanceLast;
    }
    if (!maintenanceQuerying) break;
    // No answer yet and one is on its way (at most the query's 300 ms).
    maintenanceChanged.wait(lock);
  }
  // Set before the lock is released, so that callers arriving during the query do not start a
  // second one.
  maintenanceQuerying = true;
  lock.unlock();
  nlohmann::json answer;
  try {
    answer = maintenance();
  } catch (...) {
    // Only an allocation failure gets here; the next caller asks again.
    lock.lock();
    // With the flag left set, callers waiting for a first answer would never wake to ask
    // themselves.
    maintenanceQuerying = false;
    maintenanceChanged.notify_all();
    throw;
  }
  lock.lock();
  maintenanceLast = answer;
  maintenanceTakenMs = monotonicMs();
  // 0 is reserved for "no answer yet", so a clock reading of 0 is stored as 1.
  if (maintenanceTakenMs == 0) maintenanceTakenMs = 1;
  maintenanceQuerying = false;
  maintenanceChanged.notify_all();
  *age_s = 0;
  return answer;
}

nlohmann::json Controller::status() {
  // What comes from outside the facade (the product-state file and the
  // agent's process, the recordings' file system, the agent's sockets and
  // its maintenance job) is read before `mutex` is taken: a slow disk or a
  // stalled agent must not hold up every other request behind this one.
  const ProductReading reading =
      productStateFile.empty() ? ProductReading{} : readProductState();
  const fs::space_info space = fs::space(root);
  std::error_code ignored;
  // A failed lookup counts as an absent socket, whereas a failure of fs::space above throws and
  // ends the request.
  const bool socketPresent = fs::exists(fs::symlink_status(socket, ignored));
  double maintenanceAge = 0;
  nlohmann::json maintenanceStatus = maintenanceSnapshot(&maintenanceAge);

  std::lock_guard<std::recursive_mutex> guard(mutex);
  // Confirming may create the native capture, so `native` is looked at only afterwards.
  const bool ready = confirmProduct(reading);
  nlohmann::json document = native ? productK7Status(native->status()) : workerStatus;
  static const char *const kNames[] = {"unknown", "V6N2", "R7I", "T3X9"};
  const double now = monotonic();
  // The index is in range whenever `ready` is true: the constructor sets 1 or 2, and a confirmed
  // reading has 1 to 3.
  document["product"] = ready ? kNames[product] : "unknown";
  document["product_ready"] = ready;
  document["product_error"] = ready ? "" : "Camera product not confirmed; capture disabled";
  document["simple_view_allowed"] = ready && (product == 1 || product == 2);
  document["simple_recording_allowed"] = ready && product == 2;
  document["worker_running"] = captureWorker != nullptr || (native && native->busy());
  document["active_downloads"] = static_cast<unsigned>(downloads);
  // A background query alone shows as querying; once a foreground request waits for it, both flags
  // are true.
  document["configuring"] = (busy && !background) || waiting;
  document["querying"] = busy && background;
  document["record_command_pending"] = !pendingRecordCommand.empty();
  document["recording_max_camera_fps"] = product == 2 ? nlohmann::json(1.5) : nlohmann::json(10);
  document["status_age_s"] = statusTime == 0 ? nlohmann::json(nullptr) : nlohmann::json(now - statusTime);
  document["disk_free_bytes"] = static_cast<uint64_t>(space.available);
  document["disk_total_bytes"] = static_cast<uint64_t>(space.capacity);
  document["reserve_bytes"] = reserve;
  document["authentication"] = true;
  document["agent_socket_present"] = socketPresent;
  document["sensor_maintenance"] = std::move(maintenanceStatus);
  // The maintenance answer may be up to a second old (one query at a time).
  document["sensor_maintenance_age_s"] = maintenanceAge;
  return document;
}

}  // namespace orvex_web::web
