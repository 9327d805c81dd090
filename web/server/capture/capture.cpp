// Capture start, stop and recording of the device facade, and the reader of
// the capture worker's status lines. A V6N2 capture is the capture worker
// (a child process speaking JSON lines, with previews on a socket pair); a
// R7I or T3X9 capture is the native capture in this process.
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <time.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "server/capture/lines.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

using nlohmann::json;

constexpr size_t kWorkerLineLimit = 65536;
// 64 MiB (67108864 bytes) that must be free on top of the reserve before a recording may start.
constexpr uint64_t kRecordingMargin = 64ull << 20;
// 2019-12-31T23:59:59Z: a clock before it has never been set.
constexpr time_t kClockValidAfter = 1577836799;
// The recording fields of the status document. readWorker drops them from a line that the worker
// printed before it had seen the latest recording command.
const char *const kRecordingKeys[] = {"recording",           "recording_state",  "recording_error", "dataset",
                                      "recording_elapsed_s", "recording_counts", "bytes"};

void sleepMs(long ms) {
  // nanosleep writes the unslept time back into `left`, so a sleep cut short by a signal resumes
  // with the rest.
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool clockValid() { return ::time(nullptr) > kClockValidAfter; }

// A string member of a worker's line: absent reads as empty, another type
// is the JSON library's type error (the line is not the worker's).
std::string text(const json &object, const char *key) {
  return object.contains(key) ? object.at(key).get<std::string>() : std::string();
}

// A string member of the merged status document; anything else reads as
// empty (what the worker sent was checked when it was merged).
std::string member(const json &object, const char *key) {
  return object.contains(key) && object.at(key).is_string() ? object.at(key).get<std::string>() : std::string();
}

}  // namespace

// Checks the request, then starts either the native capture or a new worker with its two reader
// threads. It returns without waiting for the capture to synchronize.
json Controller::start(json request) {
  requireProduct();
  maintenanceIdle();
  require(request.is_object(), "Expected capture object", 400);

  // The product and its native capture never change once confirmed.
  NativeCapture *nativeCapture = nullptr;
  int kind = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    nativeCapture = native.get();
    kind = product;
  }
  if (nativeCapture != nullptr) {
    keys(request, {"period_ms", "lidar"});
    // The shortest period depends on the product: 500 ms for kind 2, otherwise 1000 ms.
    const uint64_t minimum = kind == 2 ? 500 : 1000;
    const uint64_t period = integer(request, "period_ms", minimum, 4000, 1);
    const uint64_t lidar = integer(request, "lidar", 0, 3, 1);
    std::unique_lock<std::recursive_mutex> lock(mutex);
    awaitBackground(lock);
    // Asked again because the first check ran before this lock was taken and maintenance may have
    // begun since.
    maintenanceIdle();
    require(!(closed || captureWorker || nativeCapture->busy() || busy || waiting || downloads != 0),
            "Stop capture and wait for saving, downloads or configuration", 409);
    nativeCapture->start(static_cast<uint32_t>(period), static_cast<uint32_t>(lidar));
    return status();
  }

  // Unknown names are refused before the defaults go in, so a misspelt option is reported and not
  // silently replaced by its default.
  for (const auto &member : request.items()) {
    const std::string &name = member.key();
    require(name == "record" || name == "lidar" || name == "imu_count" || name == "camera_fps",
            "Unknown capture option", 400);
  }
  // Defaults are written into the request itself, because it is stored as the options and compared
  // with later requests: {} and a request that spells out the four defaults then count as the
  // same.
  if (!request.contains("record")) request["record"] = false;
  if (!request.contains("lidar")) request["lidar"] = 0;
  if (!request.contains("imu_count")) request["imu_count"] = 1;
  if (!request.contains("camera_fps")) request["camera_fps"] = 10;
  require(!boolean(request, "record"), "Capture and recording are separate; use record/start", 400);
  const uint64_t lidar = integer(request, "lidar", 0, 3, 1);
  const uint64_t imuCount = integer(request, "imu_count", 1, 2, 1);
  const uint64_t fps = integer(request, "camera_fps", 1, 30, 1);

  std::unique_lock<std::recursive_mutex> lock(mutex);
  awaitBackground(lock);
  require(!(closed || busy || downloads != 0), "Wait for configuration or downloads before capture", 409);
  // Repeating a start with the same options is no error and starts no second worker; other options
  // need a stop first.
  if (captureWorker) {
    const json options = workerStatus.contains("options") ? workerStatus.at("options") : json(nullptr);
    require(options == request, "Capture already active; stop before changing options", 409);
    return status();
  }
  // Ends the threads of the previous worker. readWorker clears captureWorker within its last
  // locked section, so once that is empty here its thread needs the mutex no more, and joining it
  // under the lock cannot deadlock.
  if (statusReader.joinable()) statusReader.join();
  if (previewReader.joinable()) previewReader.join();
  // The whole document is replaced, so no error, dataset or counter of the previous capture shows
  // up in the new one.
  workerStatus = {{"state", "starting"},
                  {"recording", false},
                  {"dataset", nullptr},
                  {"recording_state", "idle"},
                  {"recording_error", ""},
                  {"recording_elapsed_s", 0},
                  {"options", request},
                  {"error", ""},
                  {"bytes", 0},
                  {"frame_sets", 0},
                  {"imu0", 0},
                  {"imu1", 0},
                  {"elapsed_s", 0},
                  {"directory_clock_utc_valid", clockValid()}};
  // Command ids belong to one worker; the first command sent to the new one gets id 1.
  recordCommandId = 0;
  pendingRecordCommand.clear();
  statusTime = monotonic();
  const std::string run = previews.reset();
  try {
    captureWorker = std::make_shared<Process>(
        std::vector<std::string>{worker.string(), socket, "-", std::to_string(lidar), std::to_string(reserve),
                                 std::to_string(imuCount), std::to_string(fps)},
        std::vector<std::string>{"ORVEX_WEB_RECORD_ROOT=" + root.string()}, true);
    // The readers hold their own reference, so the process object outlives captureWorker being
    // reset while they still run.
    std::shared_ptr<Process> process = captureWorker;
    previewReader = startReader([this, process, run] { previews.readFd(process->previewFd, run); });
    // The lock is still held here, so the first status line is merged after this call has built
    // its reply.
    statusReader = startReader([this, process, run] { readWorker(process, run); });
  } catch (...) {
    workerStatus["state"] = "error";
    workerStatus["error"] = "Cannot start native recorder";
    previews.disconnect(run, true);
    // A worker whose status reader never started has nobody to reap it and
    // clear it: without this it would stay "active" and refuse every later
    // start. Its preview reader, if it runs, ends with the worker's channel.
    if (captureWorker) {
      // The kill comes first and the poll loop waits until the worker is reaped; the channel is
      // then shut down so that the preview reader ends and can be joined.
      captureWorker->signal(SIGKILL);
      while (!captureWorker->poll()) sleepMs(10);
      ::shutdown(captureWorker->previewFd, SHUT_RDWR);
      if (previewReader.joinable()) previewReader.join();
      captureWorker.reset();
      statusTime = monotonic();
    }
    throw;
  }
  return status();
}

// Only asks for the end. A worker gets SIGTERM, and readWorker later waits for its exit, sets the
// final state and clears captureWorker.
json Controller::stop() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  if (native) {
    native->stop();
  } else if (captureWorker && !captureWorker->poll()) {
    workerStatus["state"] = "stopping";
    captureWorker->signal(SIGTERM);
  }
  return status();
}

// Starts or stops recording within a running capture. For a worker, the command goes to its
// standard input as one line with an id, and the call returns at once; readWorker takes the
// command as acknowledged when a status line carries that id.
json Controller::recording(bool start, bool simple) {
  if (start) {
    requireProduct();
    maintenanceIdle();
  }
  std::lock_guard<std::recursive_mutex> guard(mutex);
  if (native) {
    require(!(closed || busy || downloads != 0), "Device busy", 409);
    native->record(start, simple);
    return status();
  }

  require(!closed && captureWorker && !captureWorker->poll() && member(workerStatus, "state") == "capturing",
          "Start capture and wait for synchronization", 409);
  const std::string command = start ? "START" : "STOP";
  // A second click on the same command while it is unacknowledged returns the status; the opposite
  // command is refused until the worker has answered.
  if (!pendingRecordCommand.empty()) {
    require(pendingRecordCommand == command, "Recording command pending", 409);
    return status();
  }
  const std::string state =
      workerStatus.contains("recording_state") ? member(workerStatus, "recording_state") : "idle";
  std::string dataset;
  if (start) {
    if (state == "starting" || state == "recording") return status();
    const json options = workerStatus.contains("options") ? workerStatus.at("options") : json(nullptr);
    // A capture may run at up to 30 FPS but record at no more than 10: one started at 15 gives
    // previews, and its record start ends in 409. The type is tested before the value is read.
    const bool rateOk = options.is_object() && options.contains("camera_fps") &&
                        options.at("camera_fps").is_number_integer() && options.at("camera_fps").get<int64_t>() >= 1 &&
                        options.at("camera_fps").get<int64_t>() <= 10;
    require(rateOk, "Web recording supports camera rates of 1-10 FPS; stop capture and restart at 10 FPS or lower",
            409);
    const bool ready = workerStatus.contains("startup_ready") && workerStatus.at("startup_ready").is_boolean() &&
                       workerStatus.at("startup_ready").get<bool>();
    require(state != "saving" && ready, "Wait for capture readiness / previous save", 409);
    struct statvfs fsInfo {};
    if (statvfs(root.c_str(), &fsInfo) != 0) throw std::runtime_error("Cannot read storage capacity");
    // f_bavail counts blocks of f_frsize bytes open to unprivileged users: 1000000 blocks of 4096
    // bytes are 4096000000 bytes. The casts keep the product in 64 bits.
    const uint64_t available = static_cast<uint64_t>(fsInfo.f_bavail) * static_cast<uint64_t>(fsInfo.f_frsize);
    require(available >= reserve + kRecordingMargin, "Insufficient recording space", 409);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The random suffix keeps names apart when two recordings begin in the same second or the
    // clock has not been set.
    dataset = "capture-" + utc(static_cast<double>(now.tv_sec), "%Y%m%d-%H%M%S") + "-" + randomHex(6);
  } else if (state == "idle" || state == "saving" || state == "error") {
    // Stopping when nothing is recording, or when the save already runs, is no error and sends
    // nothing.
    return status();
  }

  const uint64_t id = ++recordCommandId;
  const std::string line = start ? "START " + std::to_string(id) + " " + dataset + "\n"
                                 : "STOP " + std::to_string(id) + "\n";
  // Sent before the pending state is set, so an exception from the write leaves no command
  // pending. The id is then used up, which is harmless because ids need only grow.
  writeAll(captureWorker->stdinFd, line);
  pendingRecordCommand = command;
  workerStatus["recording_state"] = start ? "starting" : "saving";
  if (start) {
    workerStatus["dataset"] = dataset;
    workerStatus["recording_error"] = "";
    workerStatus["recording_elapsed_s"] = 0;
    workerStatus["bytes"] = 0;
    workerStatus["directory_clock_utc_valid"] = clockValid();
  }
  return status();
}

// Body of the status thread. It merges the worker's lines into workerStatus until the output ends,
// waits for the process to exit, and then settles the final status. The mutex is taken line by
// line and again at the end, not during the wait, so status and stop calls go on meanwhile.
void Controller::readWorker(std::shared_ptr<Process> process, std::string run) {
  bool terminal = false;
  auto handle = [&](const std::string &line) {
    // Text that is not a JSON object is skipped. A member of the wrong type throws instead, which
    // ends the reading and terminates the worker.
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (captureWorker != process) return;
    // A reply to a camera configuration is not part of the status. It completes the pending
    // request if the ids match and is otherwise dropped.
    if (text(value, "kind") == "camera-settings") {
      if (!pending || !value.contains("id")) return;
      const json &id = value.at("id");
      if (id.is_number_unsigned() && id.get<uint64_t>() == pending->id) {
        finishConfig(value.contains("reply") ? value.at("reply") : json(nullptr));
      }
      return;
    }
    std::string state = text(value, "state");
    // A line printed before the worker noticed the stop must not turn "stopping" back into
    // "capturing"; "idle" and "error" still pass.
    if (member(workerStatus, "state") == "stopping" &&
        (state == "starting" || state == "capturing" || state == "synchronizing")) {
      value["state"] = state = "stopping";
    }
    if (!pendingRecordCommand.empty()) {
      const uint64_t acknowledged =
          value.contains("record_command_id") ? value.at("record_command_id").get<uint64_t>() : 0;
      // With command 3 pending, a line that carries 2 loses its recording fields, so "starting" or
      // "saving" stays visible; a line that carries 3 is merged whole and clears the pending
      // command.
      if (acknowledged < recordCommandId) {
        for (const char *key : kRecordingKeys) value.erase(key);
      } else {
        pendingRecordCommand.clear();
      }
    }
    // Merged key by key: what a line leaves out, such as the options, keeps its value.
    for (auto &member : value.items()) workerStatus[member.key()] = member.value();
    statusTime = monotonic();
    // Set anew by each merged line, so it tells whether the last one announced an end.
    terminal = state == "idle" || state == "error";
  };
  try {
    lines(*process, kWorkerLineLimit, handle);
  } catch (const std::exception &) {
    process->signal(SIGTERM);
  }

  std::optional<int> exit;
  // Up to 350 checks 100 ms apart give the worker about 35 s to exit by itself. After that it is
  // killed and polled until it has been reaped.
  for (int i = 0; i < 350 && !(exit = process->poll()); ++i) sleepMs(100);
  if (!exit && process->pid() > 0) process->signal(SIGKILL);
  while (!exit && process->pid() > 0) {
    sleepMs(10);
    exit = process->poll();
  }
  // Without an exit code the end counts as a failure.
  const int code = exit ? *exit : -1;
  // The worker is gone; its preview reader ends now even if something else
  // still held the channel's other end.
  if (process->previewFd >= 0) ::shutdown(process->previewFd, SHUT_RDWR);
  previews.disconnect(run, true);

  std::lock_guard<std::recursive_mutex> guard(mutex);
  // No reply can arrive any more, so the waiting configuration request is completed with an error.
  if (pending) {
    finishConfig({{"error", "Capture worker exited; control result is unknown. Refresh before retrying."}});
  }
  // A clean end needs both exit code 0 and a last state of "idle" or "error": code 0 after
  // "capturing" is still an error. An error text from the worker itself is kept.
  if (code != 0 || !terminal) {
    workerStatus["state"] = "error";
    if (member(workerStatus, "error").empty()) {
      workerStatus["error"] = "Recorder exited unexpectedly; capture stop not confirmed";
    }
  }
  workerStatus["recording"] = false;
  pendingRecordCommand.clear();
  const std::string recordingState = member(workerStatus, "recording_state");
  // The worker never confirmed the save, so the recording may not be shown as finished.
  if (recordingState == "starting" || recordingState == "recording" || recordingState == "saving") {
    workerStatus["recording_state"] = "error";
    workerStatus["recording_error"] = "Recorder exit before save confirmation; inspect dataset.";
  }
  // Cleared under the same lock as the final status, so a new start sees either the old worker or
  // its finished document.
  if (captureWorker == process) captureWorker.reset();
  statusTime = monotonic();
}

}  // namespace orvex_web::web
