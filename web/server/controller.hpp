// The device control facade of the web server: the one object every route
// that touches the device goes through. It decides which camera product it
// drives (from the agent's product-state file, or from the options), owns
// the worker processes, the native capture of R7I and T3X9 boards and the
// preview store, serialises worker calls through its admission state, asks
// the agent for Sensor Board maintenance, and stops every child and thread
// it owns on close. Refusals are HttpError; construction failures end the
// server's start-up.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server/capture/gnss_monitor.hpp"
#include "server/native_capture.hpp"
#include "server/previews/preview_store.hpp"
#include "server/process.hpp"

namespace orvex_web::web {

// Start time (field 22 of /proc/PID/stat, clock ticks) of a live process;
// 0 for pid <= 1, a dead or zombie process, or an unreadable line.
uint64_t productProcessTicks(int64_t pid);

class Controller {
 public:
  Controller(std::filesystem::path worker, std::filesystem::path root, std::string socket,
             uint64_t reserve, bool r7iPreset, std::string productStateFile);
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;
  ~Controller();

  // Reads the product-state file and confirms the product once; the caller
  // holds `mutex`.
  bool productReady();
  // 409 unless the product is confirmed.
  void requireProduct();
  // Path of a worker program beside the capture worker.
  std::string helper(const std::string &program) const;
  // Waits (up to 15 s) while a background query is in flight; 409 when
  // another foreground request already waits or the wait fails.
  void awaitBackground(std::unique_lock<std::recursive_mutex> &lock);
  // Stops every child and thread; idempotent.
  void close();

  // The agent's Sensor Board maintenance job; {"available": false, ...}
  // when it does not answer.
  nlohmann::json maintenance() const;
  // 409 while a maintenance job is active.
  void maintenanceIdle() const;

  // The status document of GET /api/status.
  nlohmann::json status();

  // Confirmed product kind (0 until confirmed); the caller holds `mutex`.
  int productKind() const { return product; }
  std::string controlSocket() const;
  PreviewStore &previewStore() { return previews; }

  std::recursive_mutex mutex;

 private:
  std::filesystem::path worker;
  std::filesystem::path root;
  std::string socket;
  uint64_t reserve;

 public:
  // Capture-side state, guarded by `mutex`; the capture operations that use
  // it are built on this facade.
  std::shared_ptr<Process> captureWorker;
  std::thread statusReader, previewReader;
  std::unique_ptr<NativeCapture> native;
  std::string productStateFile;
  int product = 0;
  int64_t agentPid = 0;
  uint64_t agentTicks = 0;
  bool closed = false;
  bool busy = false;
  bool background = false;
  bool waiting = false;
  std::condition_variable_any changed;
  int downloads = 0;
  double statusTime = 0;
  uint64_t recordCommandId = 0;
  uint64_t configId = 0;
  std::string pendingRecordCommand;
  nlohmann::json workerStatus;

 private:
  void createNative(int kind);

  PreviewStore previews;

 public:
  // The GNSS monitor; its own lock, never held with `mutex`.
  GnssMonitor gnss{helper("orvex-web-gnss"), controlSocket()};
};

}  // namespace orvex_web::web
