// The native dataset writer of orvex-web-server: one R7I or T3X9 dataset
// directory under the recordings root, filled from checked camera frames that
// the capture loops deliver. Producers enrol a frame, then deliver it exactly
// once; delivery never waits for storage (a bounded queue with the product's
// overflow policy stands in front of one writer thread). At the end the
// writer flushes every stream, verifies the dataset from disk, stops the
// sub-recorders, digests their files and publishes the final dataset.info.
//
// Lock order: the recording's mutex, then a sub-recorder's own. No thread
// holds the recording's mutex during file I/O.
#pragma once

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

#include "capture_control/camera_items.hpp"
#include "orvex/events.hpp"
#include "orvex/frame.hpp"
#include "recording/direct_chunks.hpp"

namespace orvexk7m {

// The narrow interface the recording needs of its IMU and LiDAR recorders.
class AuxiliaryRecorder {
 public:
  virtual ~AuxiliaryRecorder() = default;
  // Its status members (imu_* or lidar_*), taken under its own mutex; they
  // include imu_complete/imu_error or lidar_complete/lidar_error and
  // imu_bytes/lidar_bytes.
  virtual nlohmann::json status() = 0;
  // Sets its stop flag, gives it `error` unless it has one (empty: none) and
  // wakes it.
  virtual void requestStop(const std::string &error) = 0;
  // Joins its thread (after requestStop).
  virtual void join() = 0;
  // One IMU sample or one LiDAR frame from the capture loop, taken under the
  // recording's mutex; a recorder ignores what is not its own. Never blocks
  // on storage, never throws: problems become the recorder's error.
  virtual void submitImu(const orvex::ImuSample &) {}
  virtual void submitFrame(const orvex::Frame &) {}
};

// ... and of its GNSS recording.
class GnssSubRecorder {
 public:
  struct Counters {
    uint64_t observations = 0, rawRecords = 0;
    uint64_t observationGaps = 0, rawGaps = 0, observationQueryErrors = 0, rawQueryErrors = 0;
    uint64_t bytes = 0;
  };
  virtual ~GnssSubRecorder() = default;
  virtual Counters counters() = 0;  // under its own mutex
  virtual std::string error() = 0;
  // Stamps the end of the recording window (monotonic microseconds); only the
  // first stamp counts.
  virtual void stampWindowEnd(uint64_t monotonicUs) = 0;
  // Ends its thread and closes its files; errors are its own.
  virtual void finish() = 0;
};

// How the recording makes its sub-recorders. An empty factory means that
// recorder is not available in this build: the recording then runs without
// it, as a recording that did not ask for it, and says so in its log.
struct SubRecorderFactories {
  std::function<std::unique_ptr<AuxiliaryRecorder>(const std::filesystem::path &dir, uint64_t reserve,
                                                   size_t queueLimit)>
      imu;
  std::function<std::unique_ptr<AuxiliaryRecorder>(const std::filesystem::path &dir, uint64_t reserve,
                                                   int model)>
      lidar;
  std::function<std::unique_ptr<GnssSubRecorder>(const std::filesystem::path &dir,
                                                 const std::string &controlSocketPath, uint64_t windowStartUs)>
      gnss;
};

// The IMU, LiDAR and GNSS recorders of this build.
SubRecorderFactories nativeSubRecorders();

class Recording {
 public:
  static constexpr size_t kQueueItems = 12;
  static constexpr uint64_t kQueueBytes = 192ull << 20;
  static constexpr uint64_t kMinReserve = 64ull << 20;
  static constexpr uint64_t kSourceReserve = 8ull << 30;
  static constexpr uint64_t kCreateMargin = 128ull << 20;
  static constexpr uint64_t kWriteMargin = 65536;
  static constexpr unsigned kSourceMilliFps = 1500;
  // How long finalization waits, after a stop, for an enrolled frame that is
  // never delivered before it gives the frame up and fails the recording.
  static constexpr std::chrono::seconds kEnrolmentGrace{10};

  Recording(const std::filesystem::path &root, uint64_t reserveBytes, uint64_t sizeLimitBytes, unsigned periodMs,
            int productKind, bool recordImu, bool recordAuxiliary, int lidarModel,
            const std::string &controlSocketPath, bool strictDelivery, bool encodedOnly, unsigned sourceMilliFps,
            const SubRecorderFactories &factories = nativeSubRecorders());
  ~Recording();
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;

  // A producer's promise to deliver one frame: made under the recording's
  // mutex while the recording accepts frames. A token not used by its
  // deliver() when it goes reports the frame as failed, so a producer that
  // throws can never leave finalization waiting. Tokens are used and dropped
  // without the recording's mutex held, and never outlive the recording.
  class Enrolment {
   public:
    Enrolment(Enrolment &&other) noexcept : recording_(std::exchange(other.recording_, nullptr)) {}
    Enrolment &operator=(Enrolment &&) = delete;
    ~Enrolment();
    void deliver(std::shared_ptr<const orvex::capture::ProfileImage> image,
                 const orvex::capture::Raw12Image &metadata, const std::string &error,
                 std::optional<uint32_t> originalCrc);

   private:
    friend class Recording;
    explicit Enrolment(Recording *recording) : recording_(recording) {}
    Recording *recording_;
  };
  // Nothing while a stop was requested or the recording has finished.
  std::optional<Enrolment> enrol();
  // The same under the caller's lock: true when one enrolment was made.
  bool enrolLocked();

  // One enrolled frame, or its failure (non-empty `error`). Throws
  // std::logic_error "Unenrolled recording frame" without an enrolment; any
  // other problem becomes the recording's error.
  void deliver(std::shared_ptr<const orvex::capture::ProfileImage> image, const orvex::capture::Raw12Image &metadata,
               const std::string &error, std::optional<uint32_t> originalCrc);
  // Asks the recording to stop (a non-empty error becomes its error unless it
  // has one); returns at once.
  void finish(const std::string &error);
  void errorLocked(const std::string &error);
  // The capture loop's IMU samples and LiDAR frames, under the recording's
  // mutex while no stop was requested; ignored without that sub-recorder.
  void submitImuLocked(const orvex::ImuSample &sample);
  void submitLidarLocked(const orvex::Frame &frame);
  void dropOldestLocked();
  std::string auxiliaryError() const;

  nlohmann::json snapshotLocked() const;
  // A snapshot under the recording's mutex.
  nlohmann::json snapshot() const;
  void publishInfo(bool final);

  // Shortens or lengthens the wait for enrolled frames after a stop (the
  // capture controller's own deadline; tests).
  void setEnrolmentGrace(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    grace_ = grace;
  }

  // Waits until the writer has taken every queued frame (false on time-out).
  bool waitQueueEmpty(std::chrono::milliseconds timeout) const;

  // Waits until the writer has published the final dataset.info.
  bool waitFinished(std::chrono::milliseconds timeout) const;

  std::mutex &mutex() const { return mutex_; }
  const std::filesystem::path &directory() const { return path_; }
  const std::string &id() const { return id_; }

 private:
  struct Item {
    std::shared_ptr<const orvex::capture::ProfileImage> image;
    orvex::capture::Raw12Image meta;
    uint64_t droppedBefore = 0;
    std::optional<uint32_t> originalCrc;
  };
  struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
      std::swap(fd, o.fd);
      return *this;
    }
    ~Fd();
  };

  void run();
  void writeItem(Item &item);
  void finalize();
  void failurePath(const std::string &what);
  void publishFinalSafely();
  bool rawCameraOf(unsigned camera) const;
  std::string infoText(const nlohmann::json &status, bool final) const;
  void createFile(Fd &out, const std::string &name, bool direct);

  // Configuration.
  std::filesystem::path path_;
  std::string id_;
  uint64_t reserve_, sizeLimit_;
  unsigned period_;
  int kind_;
  bool recordImu_, strict_, encodedOnly_, source_;
  uint64_t stride_;
  Fd dir_;
  Fd streams_[4], indexes_[4];
  std::unique_ptr<DirectChunks> direct_;
  std::unique_ptr<AuxiliaryRecorder> imu_, lidar_;
  std::unique_ptr<GnssSubRecorder> gnss_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable wakeup_;
  std::deque<Item> queue_;
  uint64_t frames_[4]{}, offsets_[4]{}, received_[4]{}, dropped_[4]{}, pendingDrops_[4]{};
  uint32_t lastWritten_[4]{}, firstReceived_[4]{}, lastReceived_[4]{};
  uint64_t lastTrigger_[4]{};
  uint64_t firstTrigger_ = 0;
  uint64_t bytes_ = 0, queuedBytes_ = 0;
  DirectChunks::Counters directCounters_;
  std::string auxiliaryDigest_;
  uint64_t pending_ = 0;
  uint64_t abandoned_ = 0;  // enrolments given up by finalization
  std::chrono::milliseconds grace_ = kEnrolmentGrace;
  bool stop_ = false, finished_ = false;
  std::string error_;

  std::thread writer_;
};

}  // namespace orvexk7m
