// The native capture controller of R7I and T3X9 boards inside the web
// server: one capture at a time on its run thread, four per-camera decode
// threads, recording admission, the status report and the camera previews.
//
// The capture loop of each product runs on the run thread and is plugged in
// through `CaptureLoop`; a product whose loop this build does not carry is
// refused at start with its own error, never started for show.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "capture_control/idle_row_gain.hpp"
#include "capture_control/live_rows.hpp"
#include "capture_control/row_gain.hpp"
#include "orvex/client.hpp"
#include "recording/recording.hpp"
namespace orvex_web::web {
class PreviewStore;
}

namespace orvexk7m {

// The lock levels of the native capture, outermost first. A thread takes a
// lock only while every lock it holds has a lower level; the lifecycle and
// the control mutex share level 1 and are never held together. LiDAR's
// sub-recorder mutex is taken only after the IMU's is released, so both sit
// at level 4.
enum class LockLevel : int {
  Lifecycle = 1,    // serialises start, stop, record and destruction
  Control = 1,      // a capture loop's bring-up and cleanup; the exposure command
  Controller = 2,   // the controller's fields and cameras
  Recording = 3,    // a recording's own mutex (taken inside the recording's calls)
  SubRecorder = 4,  // a recording's IMU, then LiDAR, sub-recorder
};

// A mutex with its level: locking it checks, per thread, that no lock of the
// same or a higher level is held, and aborts the program when one is (an
// order fault is a deadlock waiting to happen).
class LevelMutex {
 public:
  explicit LevelMutex(LockLevel level) : level_(static_cast<int>(level)) {}
  void lock();
  void unlock();
  bool try_lock();
  // The highest level this thread holds (0 when none).
  static int heldLevel();

 private:
  std::mutex mutex_;
  int level_;
  int previous_ = 0;  // the holder's level before it took this one
};

class Controller {
 public:
  // One decode job: the item, and the recording that was receiving data when
  // it arrived (enrolled for this frame then; empty when none).
  struct Work {
    std::shared_ptr<const orvex::capture::ProfileImage> image;
    std::shared_ptr<Recording> recording;
  };

  struct Camera {
    std::deque<Work> queue;
    bool busy = false;  // the decode thread is handling a job of this queue
    uint64_t decoded = 0;
    uint64_t gaps = 0;
    uint32_t last_frame = 0;  // the item header's source frame id
    uint32_t exposure_us = 0;
    uint32_t gain_x1024 = 0;
    uint64_t timestamp_us = 0;
    uint32_t timing_mode = 0;
    double decoded_at = 0;  // steady seconds, 0 when never
    std::vector<uint8_t> preview;
    uint32_t preview_frame = 0;
    uint64_t previews = 0;
    double first_preview_at = 0;
    double preview_at = 0;
    std::string error;
    double first_decoded_at = 0;
    uint64_t preview_skipped = 0;
  };

  // The capture loop of a product, run on the run thread. It returns when
  // the capture has ended and its cleanup is done; a throw is a capture
  // failure.
  using CaptureLoop = std::function<void(Controller &)>;

  static constexpr uint64_t kR7iMinReserve = 8ull << 30;
  static constexpr size_t kMaxDiagnostics = 8;

  Controller(std::string socket, std::filesystem::path root, uint64_t reserve, uint64_t size_limit, int kind,
             orvex_web::web::PreviewStore *previews, bool strict);
  ~Controller();
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;

  void start(uint32_t period_ms, uint32_t lidar);
  void stop();
  bool busy() const;
  nlohmann::json status() const;
  void record(bool start, bool simple);
  std::vector<uint8_t> preview(unsigned camera, const std::string &version) const;
  // The camera settings of the device: a read (null) or a normalised change
  // (orvex_web::web::productK7ExposureRequest). It never waits for the
  // control mutex: while a capture's bring-up or cleanup, or another
  // exposure command, holds it, the answer is 409 at once.
  nlohmann::json exposureCommand(const nlohmann::json *request);
  // The camera fault path; the caller holds the controller mutex.
  void faultLocked(unsigned camera, const std::string &text);
  // The agent process serving the socket was replaced: the one that owned
  // the device session of the last capture is gone. What only that session
  // could clear ends with it: an unconfirmed STOP/idle no longer refuses the
  // next start (which still checks strictly that the device is idle), and
  // the idle row/gain connection, a capture's reservation of it included,
  // is given up. Done at once when no capture runs and no start, stop or
  // record is in progress, else by the next start. A capture still running
  // keeps its claim until its own cleanup.
  void agentReplaced();

  // The product's capture loop (none until a loop is plugged in).
  void setCaptureLoop(CaptureLoop loop);

  // For the capture loops, on the run thread.
  bool stopRequested() const { return stop_requested_.load(); }
  // Records a capture failure: the first error wins, up to 8 distinct texts
  // are kept, the state becomes "failed".
  void failCapture(const std::string &text);
  // Moves "starting" to "capturing" (false when the capture is stopping).
  bool markCapturing();
  // Hands a complete item of `camera` to its decode thread, with the running
  // recording's promise of the frame; false when the camera's queue already
  // holds `limit` jobs (the item is then counted as skipped).
  bool queueItem(unsigned camera, std::shared_ptr<const orvex::capture::ProfileImage> image, size_t limit);

  int kind() const { return kind_; }
  uint64_t reserve() const { return reserve_; }
  bool strict() const { return strict_; }
  const std::string &socket() const { return socket_; }
  std::string controlSocket() const;

  // The exposure side, for the capture loops: the control mutex (held
  // through bring-up and cleanup), the mailboxes and the idle connection.
  LevelMutex &controlMutex() { return control_; }
  RowGainMailbox &rowGainMailbox() { return row_gain_; }
  LiveRowsMailbox &liveRowsMailbox() { return live_rows_; }
  IdleRowGainConnection<orvex::roziraz::Client> &idleConnection() { return *idle_; }

 private:
  friend class R7iRun;  // the R7I capture loop works on the fields below
  friend class T3x9CaptureLoop;  // the T3X9 run thread's body

  void run();
  void decode(unsigned camera);
  void addDiagnosticLocked(const std::string &text);
  bool drainingLocked() const;
  // The lifecycle mutex held and no run thread alive: ends a gone agent's
  // claim (see agentReplaced).
  void forgetGoneAgentClaim();
  static bool snapshotState(const std::shared_ptr<Recording> &r, const char *state);
  nlohmann::json cameraStatusLocked(unsigned i, double now) const;

  const std::string socket_;
  const std::filesystem::path root_;
  const uint64_t reserve_;
  const uint64_t size_limit_;
  const int kind_;
  orvex_web::web::PreviewStore *const previews_;
  const bool strict_;

  mutable LevelMutex lifecycle_{LockLevel::Lifecycle};
  mutable LevelMutex control_{LockLevel::Control};
  mutable LevelMutex mutex_{LockLevel::Controller};
  std::condition_variable_any cv_;

  // Guarded by mutex_.
  std::string state_ = "idle";
  std::string error_;
  nlohmann::json diagnostics_ = nlohmann::json::array();
  std::string capture_id_;
  uint32_t period_ = 1000;
  uint32_t lidar_model_ = 0;
  std::string preview_run_;
  bool shutdown_ = false;
  bool running_ = false;
  std::shared_ptr<orvex::roziraz::Client> active_client_;
  std::shared_ptr<Recording> recording_;
  std::shared_ptr<Recording> finalizing_;
  bool recording_initializing_ = false;
  bool record_requested_ = false;
  std::string recording_delivery_ = "idle";
  uint32_t source_milli_fps_ = 0;
  uint64_t imu_samples_ = 0;
  uint64_t imu_gap_events_ = 0;
  uint64_t lidar_batches_ = 0;
  uint64_t lidar_points_ = 0;
  double last_imu_at_ = 0;
  double last_lidar_at_ = 0;
  bool imu_ready_ = false;
  std::string preparation_path_;
  bool cleanup_confirmed_ = true;
  bool stop_ack_confirmed_ = false;
  bool independent_idle_confirmed_ = false;
  // The agent processes seen on the socket (counted from the first) and the
  // one the last capture's device session belonged to.
  uint64_t agent_generation_ = 0;
  uint64_t claim_generation_ = 0;
  std::array<Camera, 4> cameras_{};
  CaptureLoop loop_;

  // Exposure control (each with its own mutex, taken after the above).
  RowGainMailbox row_gain_;
  LiveRowsMailbox live_rows_;
  std::unique_ptr<IdleRowGainConnection<orvex::roziraz::Client>> idle_;

  std::atomic<bool> stop_requested_{false};
  std::thread run_thread_;  // started and joined under the lifecycle mutex
  std::array<std::thread, 4> decoders_;
};

// The capture loop this build carries for a product kind; empty when none.
Controller::CaptureLoop productCaptureLoop(int kind);

}  // namespace orvexk7m
