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
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/capture/gnss_monitor.hpp"
#include "server/datasets.hpp"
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
  // holds `mutex`. When the confirmed agent process has gone, a new agent of
  // the same product takes its place; any other change is not ready.
  bool productReady();
  // What the product-state file says, read without the facade's state (so
  // without `mutex`); `productReady` is confirmProduct(readProductState()).
  struct ProductReading {
    bool valid = false;
    long pid = 0;
    uint64_t ticks = 0;
    int kind = 0;
  };
  ProductReading readProductState() const;
  // Confirms the product from a reading; the caller holds `mutex`.
  bool confirmProduct(const ProductReading &reading);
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
  // The maintenance status for the status document: the last answer while
  // it is younger than kMaintenanceFreshMs, else a new query. One caller
  // queries at a time; the others meanwhile take the last answer (waiting
  // only when there is none yet), so a stalled agent holds up one status
  // request at a time, not all of them. `*age_s` is the answer's age.
  nlohmann::json maintenanceSnapshot(double *age_s) const;
  static constexpr uint64_t kMaintenanceFreshMs = 1000;

  // The status document of GET /api/status.
  nlohmann::json status();

  // --- worker calls, settings, time, device information, correction
  // service (settings.cpp) ---
  // The one outstanding CONFIG request to the capture worker.
  struct Pending {
    uint64_t id = 0;
    bool done = false;
    nlohmann::json reply;
    std::condition_variable_any ready;
  };
  // A background query while nothing else runs (409 "Device configuration
  // busy" otherwise).
  nlohmann::json idleQuery(const std::vector<std::string> &argv, double deadline);
  // A settings or control operation: the control worker (or the query worker
  // for "cors-get") while idle, a CONFIG line to a synchronised capture
  // worker when `allowCapture`. Returns the checked settings reply.
  nlohmann::json operation(const std::vector<std::string> &arguments, bool allowCapture,
                           bool backgroundQuery);
  // Completes the pending CONFIG request; the capture-worker reader calls it
  // with `mutex` held.
  void finishConfig(const nlohmann::json &reply);
  nlohmann::json configure(const std::string &section, const nlohmann::json &body);
  nlohmann::json time();
  nlohmann::json setTime(const nlohmann::json &request);
  nlohmann::json deviceInfo();
  nlohmann::json cors(const nlohmann::json &request);

  // --- capture, recording and previews (capture/capture.cpp,
  // capture/product_k7.cpp, previews/camera_previews.cpp) ---
  // Starts a capture: the capture worker (V6N2) or the native capture (R7I,
  // T3X9). Returns the status document; refusals are HttpError.
  nlohmann::json start(nlohmann::json request);
  // Stops the capture (the worker is signalled, the native capture waited
  // for); never refuses.
  nlohmann::json stop();
  // Starts or stops a recording of the running capture.
  nlohmann::json recording(bool start, bool simple);
  // The status-line reader of one capture worker, for its whole life.
  void readWorker(std::shared_ptr<Process> process, std::string run);
  // GET /api/preview.
  nlohmann::json previewSummary();
  // A camera's fresh JPEG preview (empty when none).
  std::string jpegPreview(unsigned camera);
  // A RAW12 camera's greyscale preview bitmap.
  std::string rawPreview(unsigned camera, const std::string &version);
  // Starts the capture worker's reader threads. Tests replace it to make a
  // thread fail to start.
  std::function<std::thread(std::function<void()>)> startReader = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };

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
  std::shared_ptr<Pending> pending;
  // The time and device-information caches (taken before `mutex`). Each is
  // refreshed by one caller at a time, outside its mutex: while the agent
  // keeps a query waiting (another client holds its only session) the other
  // readers answer from the cache with its age instead of queueing behind the
  // refresh. `timeGeneration` counts time settings, so a refresh that began
  // before one does not pass for a fresh reading.
  std::mutex timeMutex, deviceInfoMutex;
  double timeRefreshed = 0, deviceInfoRefreshed = 0;
  bool timeRefreshing = false, deviceInfoRefreshing = false;
  uint64_t timeGeneration = 0;
  nlohmann::json timeCache, deviceInfoCache;

  // The dataset pages (datasets_routes.cpp). A Download is one transfer's
  // admission; the last copy to go releases it.
  class Download {
   public:
    explicit Download(Controller &controller) : controller_(controller) {}
    Download(const Download &) = delete;
    Download &operator=(const Download &) = delete;
    ~Download();

   private:
    Controller &controller_;
  };
  // 409 while capture, configuration or closing is under way, or two
  // transfers already run.
  std::shared_ptr<Download> download();
  nlohmann::json datasetFiles(const std::string &name);
  nlohmann::json deleteDataset(const std::string &name);
  Datasets datasets;

 private:
  void createNative(int kind);

  PreviewStore previews;

  // The maintenance snapshot (its own lock, taken after `mutex` when both
  // are held: the capture commands answer with the status document).
  mutable std::mutex maintenanceMutex;
  mutable std::condition_variable maintenanceChanged;
  mutable nlohmann::json maintenanceLast;
  mutable uint64_t maintenanceTakenMs = 0;  // 0: none yet
  mutable bool maintenanceQuerying = false;

 public:
  // The GNSS monitor; its own lock, never held with `mutex`.
  GnssMonitor gnss{helper("orvex-web-gnss"), controlSocket()};
};

}  // namespace orvex_web::web
