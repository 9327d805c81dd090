/*
 * Runs one capture from opening the device to closing it, on the thread that calls the returned
 * function. Bring-up opens the client and the pump; each turn of the main loop then polls the
 * pump, acts on the controller's requests and reads one frame. Frames pass through handle to the
 * pump, whose verified thumbnails come back through route and go on to the recording. How the loop
 * ended selects the normal or the failure ending, and cleanup follows both. The Controller's
 * fields are written under its mutex_; where locks nest, control_ comes before mutex_ and mutex_
 * before a recording's mutex.
 */
#include "capture_control/r7i_capture_loop.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "capture_control/device_identity.hpp"
#include "capture_control/preview.hpp"
#include "capture_control/preview_store.hpp"
#include "capture_control/startup_gate.hpp"
#include "capture_control/thumbnail_pump.hpp"
#include "orvex/camera_control.hpp"
#include "orvex/client.hpp"
#include "orvex/control_socket.hpp"
#include "orvex/error.hpp"
#include "orvex/events.hpp"
#include "recording/preparation.hpp"
#include "server/http_error.hpp"

namespace orvexk7m {

// The recording-delivery phase of one capture: 0 preview only, 1 recording
// starting, 2 recording, 3 recording stopping, 4 failed.
struct RecordingDelivery {
  // Goes 0, 1, 2, 3 and back to 0 for each recording. Leaving 1 or 3 needs both the
  // acknowledgement and the four cameras, in either order; nothing leaves 4.
  int phase = 0;
  // Bit 1 << camera, so cameras 0 and 2 give 5 and the four together give 15.
  uint32_t mask = 0;  // cameras that crossed the current boundary
  bool acknowledged = false;

  // Sets the phase before throwing, so an item routed later is refused as well.
  [[noreturn]] void fail(const char *message) {
    phase = 4;
    throw std::runtime_error(message);
  }
};

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::Client;
using orvex_web::web::HttpError;
using Lock = std::unique_lock<LevelMutex>;

// Limit in seconds for a recording start, a recording stop or a source restore to take effect;
// passing it fails the capture.
constexpr double kBoundaryS = 12;
constexpr double kTailS = 12;
constexpr double kQuietS = 2;
// Stalls are not judged until the loop has run this long, because cameras and IMU need time to
// deliver their first data.
constexpr double kStartGraceS = 8;
constexpr double kCameraStallS = 5;
constexpr double kImuStallS = 2;
constexpr double kSocketWaitS = 30;
constexpr double kFinalizationFloorS = 120;
constexpr double kFinalizationCeilingS = 10800;
constexpr uint32_t kReadMs = 250;

double processSteadySeconds() {
  // The steady clock keeps deadlines and stall checks unaffected by changes of the system time.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isSocket(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isTimeout(const orvex::roziraz::Error &e) { return e.code() == orvex::roziraz::ErrorCode::timeout; }

// The exposure rows a configuration's microseconds stand for: whole rows
// 3..4096 only.
std::array<uint16_t, 4> integerRows(const orvex::ExposureConfiguration &c) {
  std::array<uint16_t, 4> rows{};
  for (unsigned i = 0; i < 4; ++i) {
    // 1000 us gives 2000 / 125 = 16 rows. 1010 us also truncates to 16, so the conversion back to
    // microseconds below is what refuses values that are not whole rows.
    const uint64_t rowsOf = uint64_t{c.exposure_us[i]} * 2 / 125;
    if (rowsOf < 3 || rowsOf > 4096 || livek7m::rowsExposureUs(static_cast<uint32_t>(rowsOf)) != c.exposure_us[i])
      throw std::invalid_argument("exposure rows must be integers 3..4096");
    rows[i] = static_cast<uint16_t>(rowsOf);
  }
  return rows;
}

// run() recognises a cancelled start by this exact text, so the two must change together.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("Capture cancelled") {}
};

}  // namespace

// Serves a single capture. The pointers filled during bring-up stay null if it fails early, so
// failureExit and cleanup test them before use, while normalStop runs only after a complete
// bring-up and does not.
class R7iRun {
 public:
  // Without an exposure factory exposure_ stays null, and the capture runs with the agent's own
  // exposure.
  R7iRun(Controller &c, const R7iLoopOptions &o)
      : c_(c), clock_(o.clock ? o.clock : processSteadySeconds), row_gain_(c.strict_) {
    if (o.exposure) exposure_ = o.exposure(c, row_gain_);
    gate_.imu_count = 1;
  }

  // Because of noexcept, an exception that leaves the ending code terminates the process; a new
  // step there needs its own catch.
  void run() noexcept {
    bool normal_stop = false;
    try {
      bringUp();
      normal_stop = mainLoop();
    } catch (const std::exception &e) {
      // A stop request during bring-up is no failure, but it still takes the failure ending,
      // because mainLoop never returned true.
      const bool cancelled = std::string(e.what()) == "Capture cancelled" && c_.stopRequested();
      if (!cancelled) recordFailure(e.what());
    }
    try {
      // A bring-up that failed may still own control_, and it must not be taken twice. From here
      // it is held until cleanup has closed the client.
      if (!control_.owns_lock()) control_ = Lock(c_.control_);
      if (exposure_) exposure_->disable();
    } catch (const std::exception &e) {
      recordFailure(e.what());
    }
    if (normal_stop)
      normalStop();
    else
      failureExit();
    cleanup();
  }

 private:
  double now() const { return clock_(); }

  // ---- bring-up --------------------------------------------------------

  void bringUp() {
    {
      Lock lock(c_.mutex_);
      preview_run_ = c_.preview_run_;
    }
    orvex_web::web::PreviewStore *store = c_.previews_;
    const std::string run = preview_run_;
    // The callback keeps its own copy of the run identifier, so its payloads stay tied to this run
    // even if the store has moved on to another.
    preview_ = std::make_unique<Preview>([store, run](unsigned slot, const std::string &payload) {
      if (store != nullptr) store->ingest(run, slot, payload);
    });
    const double entry = now();
    // The wait ends on a stop request, on the socket appearing or after 30 s. The two checks below
    // tell these apart, and a stop request wins over a missing socket.
    while (!c_.stopRequested() && !isSocket(c_.socket_) && now() - entry < kSocketWaitS)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c_.stopRequested()) throw Cancelled();
    if (!isSocket(c_.socket_)) throw HttpError("Agent stream socket unavailable", 503);

    writer_ = std::make_unique<PreparationWriter>(c_.root_, c_.reserve_);
    {
      Lock lock(c_.mutex_);
      c_.preparation_path_ = writer_->directory().string();
    }

    control_ = Lock(c_.control_);
    // Asked again because waiting for control_ can take long enough for a stop request to arrive.
    if (c_.stopRequested()) throw Cancelled();
    // The device stays confirmed idle until the first command that can
    // leave it otherwise (the preview start below): a start refused before
    // that, by the socket or by the device checks, changed nothing and must
    // not lock the controller out.
    if (row_gain_ && exposure_) token_ = exposure_->reserve();

    // The queues must hold what arrives while a turn is busy: the main loop ends the capture at
    // the first dropped raw frame.
    orvex::roziraz::ClientOptions options;
    options.socket_path = c_.socket_;
    options.command_timeout_ms = 10000;
    options.imu_queue_capacity = 8192;
    options.frame_set_queue_capacity = 4;
    options.raw_queue_frames = 1024;
    options.raw_queue_bytes = 134217728;
    options.queue_stream_frames = true;
    client_ = std::make_shared<Client>(Client::open(options));
    {
      Lock lock(c_.mutex_);
      c_.active_client_ = client_;
    }
    // Kept for the endings, which compare it with a fresh reading to detect a changed device.
    serial_ = requireNewK7Identity(*client_, true).serial;
    have_serial_ = true;
    if (client_->deviceConfiguration().imu_rate_hz != 800)
      throw HttpError("R7I requires 800Hz IMU configuration", 409);

    // Stays empty in row-gain mode. Whether it is set decides below between fixed audit rows and
    // native metadata, and what the exposure control is attached with.
    std::optional<std::array<uint16_t, 4>> rows;
    if (!row_gain_) {
      const auto caps = orvex::roziraz::cameraExposureCapabilities(c_.controlSocket(), 1000);
      if (!caps.ready || !caps.manual_rows || caps.profile002_mask != 0x0F)
        throw HttpError("New R7I manual-row capability required", 409);
      rows = integerRows(client_->cameraExposure());
    } else {
      const orvex::CameraControlIdleStatus idle = client_->cameraControlIdle();
      (void)orvex::makeCameraControlIdleStagePayload(idle, idle.configs);
    }

    // The callbacks use writer_, client_ and the delivery state through this, so the pump has to
    // be destroyed before those; cleanup resets it first.
    pump_ = std::make_unique<livek7m::ThumbnailPump>(
        [this](livek7m::ThumbnailPump::Verified &&item, bool startup) { route(std::move(item), startup); },
        [this](std::shared_ptr<const orvex::capture::ProfileImage> original) { writer_->save(std::move(original), false); },
        [this](uint32_t id) { client_->sendVideoAck(id); });
    livek7m::SessionAudit &audit = pump_->audit();
    if (rows) {
      audit.rows = *rows;
    } else {
      audit.native_metadata = true;
    }
    if (exposure_) {
      exposure_->attach(*client_, audit, rows ? &*rows : nullptr);
    } else {
      std::cerr << "orvex-web-server: R7I live exposure control is not available in this build; "
                   "the agent's own exposure runs unchanged\n";
    }

    // The cadence may be selected once and only before a transfer was audited, which is why this
    // comes ahead of the preview start.
    if (audit.state != livek7m::SessionAudit::Preparing || audit.last_transfer != 0 || audit.exact_cadence)
      audit.fail("late/repeated cadence audit selection");
    audit.exact_cadence = true;

    client_->setKeepaliveEnabled(true, 1000);
    {
      // Cleared before the command and not after it, since a start that throws may already have
      // changed the device.
      Lock lock(c_.mutex_);
      c_.cleanup_confirmed_ = false;
    }
    client_->startOrvexk7mPreview();
    {
      Lock lock(c_.mutex_);
      c_.source_milli_fps_ = client_->orvexk7mSourceMilliFps();
    }
    uint32_t lidar = 0;
    {
      Lock lock(c_.mutex_);
      lidar = c_.lidar_model_;
    }
    // Model 0 means that no LiDAR was asked for.
    if (lidar != 0) {
      const orvex::LidarStatus s = client_->startLidar(static_cast<orvex::LidarModel>(lidar));
      if (!s.enabled || s.model != lidar) throw HttpError("LiDAR start unconfirmed", 503);
      lidar_started_ = true;
    }
    // Released for the duration of the main loop; run() takes it back for the ending.
    control_.unlock();
    // Both the start grace and the elapsed time given to the IMU gate count from here.
    loop_start_ = turn_ = now();
  }

  // ---- main loop -------------------------------------------------------

  bool exposureBusy() const {
    // True while an exposure exchange is unanswered. Recording and restore requests wait for
    // false, and normalStop treats true at the end as a failure.
    if (exposure_ && exposure_->busy()) return true;
    if (row_gain_) return client_->cameraControlPending();
    return client_->liveExposureRowsPending() || pump_->audit().pending_live != 0;
  }

  // Returns true on a normal stop.
  bool mainLoop() {
    // A turn never blocks on a pending request: it sends at most one, and the reply is picked up
    // by handle in a later turn. Failures leave by exception.
    for (;;) {
      if (c_.stopRequested()) return true;
      if (!client_->keepaliveEnabled() || client_->droppedRawFrames() != 0)
        throw HttpError("Capture ownership/receive queue failed", 503);
      turn_ = now();
      const double t = turn_;
      // Routing verified items can move the delivery phase, so it happens before the phase is
      // compared with the request below.
      pump_->poll(false);
      writer_->check();

      bool complete = false;
      bool record_requested = false;
      bool have_recording = false;
      {
        // The flags are copied under one lock, so the decisions of this turn rest on a consistent
        // view.
        Lock lock(c_.mutex_);
        record_requested = c_.record_requested_;
        have_recording = static_cast<bool>(c_.recording_);
        if (finalizing_) {
          if (!c_.finalizing_) throw HttpError("Finalizing sink missing", 503);
          const nlohmann::json s = c_.finalizing_->snapshot();
          if (!s.value("error", std::string()).empty())
            throw HttpError("Recording finalization failed; no source restore", 503);
          // Three values must agree, and a key missing from the snapshot counts as not complete.
          complete = s.value("state", std::string()) == "completed" && s.value("complete", false) &&
                     s.value("encoded_bytes_checked", false);
        }
      }
      // One deadline serves the three waits because they cannot overlap: a restore needs a
      // finalizing recording, and a new recording request needs that to be over.
      if ((delivery_.phase == 1 || delivery_.phase == 3 || restore_requested_) && t >= boundary_deadline_)
        throw HttpError("Recording source boundary timed out; no retry", 503);
      if (finalizing_ && !restore_requested_ && t >= finalization_deadline_)
        throw HttpError("Recording finalization deadline expired", 503);

      // True when the phase already matches the request. A stop requested in phase 2 makes it
      // false until phase 0 is reached.
      const bool settled = (delivery_.phase == 0 && !record_requested) || (delivery_.phase == 2 && record_requested);
      if (exposure_) exposure_->tick(t, settled && !finalizing_ && !restore_requested_);

      if (finalizing_ && complete && !restore_requested_) {
        // During an exposure exchange nothing is sent, and the same condition is met again next
        // turn. The finalization deadline keeps running meanwhile.
        if (!exposureBusy()) {
          client_->beginOrvexk7mPreviewRestore(true);
          restore_requested_ = true;
          boundary_deadline_ = t + kBoundaryS;
          {
            Lock lock(c_.mutex_);
            // 0 marks a rate in transition; handle puts the real one back when the reply arrives.
            c_.source_milli_fps_ = 0;
          }
          publish();
        }
      } else if (record_requested != (delivery_.phase == 2) && (delivery_.phase == 0 || delivery_.phase == 2) &&
                 !finalizing_ && !restore_requested_) {
        // Postponed in the same way as the restore above while an exposure exchange is open.
        if (!exposureBusy()) boundaryRequest(record_requested, have_recording, t);
      } else if (!record_requested && have_recording && !request_issued_) {
        // The recording was withdrawn before a start request was sent. The member finalizing_
        // stays false, so no source restore follows, as the source was never switched.
        Lock lock(c_.mutex_);
        // Tested again because the lock was released since have_recording was read.
        if (c_.recording_) {
          c_.recording_->finish("Recording cancelled before original delivery");
          c_.finalizing_ = std::move(c_.recording_);
        }
        c_.recording_delivery_ = "idle";
      }

      preview_->flush();
      readOne();

      // Arrival times carry the same turn time, so data handled in this turn has age 0.
      const double after = t;
      if (after - loop_start_ > kStartGraceS) {
        std::shared_ptr<Recording> recording;
        {
          Lock lock(c_.mutex_);
          // Each of the four cameras must keep delivering: one last decoded at 100 s fails the
          // turn that starts at 105 s, and 0 means it never delivered.
          for (const auto &cam : c_.cameras_)
            if (cam.decoded_at == 0 || after - cam.decoded_at >= kCameraStallS)
              throw HttpError("Camera stream stalled", 503);
          if (c_.last_imu_at_ == 0 || after - c_.last_imu_at_ >= kImuStallS)
            throw HttpError("IMU stream stalled", 503);
          recording = c_.recording_;
        }
        if (recording && !recording->auxiliaryError().empty()) throw HttpError("Recording integrity failed", 503);
      }
    }
  }

  // Reads one frame (250 ms at most) and handles it; the frame's type when
  // one came.
  std::optional<FrameType> readOne() {
    Frame f;
    try {
      f = client_->readFrame(kReadMs);
    } catch (const orvex::roziraz::Error &e) {
      // A timeout only means that no data came; other client errors go up to the caller.
      if (isTimeout(e)) return std::nullopt;
      throw;
    }
    handle(f);
    return f.type;
  }

  // Moves the phase and clears mask and acknowledgement before sending, so the reply and the first
  // switched frames are judged against the new boundary.
  void boundaryRequest(bool record, bool have_recording, double t) {
    if (record && !have_recording) throw HttpError("Recording sink missing before request", 503);
    if (!record) {
      if (delivery_.phase != 2) delivery_.fail("recording delivery already pending/unconfirmed");
      delivery_.phase = 3;
    } else {
      if (delivery_.phase != 0) delivery_.fail("recording delivery already pending/unconfirmed");
      delivery_.phase = 1;
    }
    delivery_.mask = 0;
    delivery_.acknowledged = false;
    // Stays set from the start request until the stop boundary is complete. It tells publish()
    // that phase 0 means a finished recording and not one that has yet to begin.
    request_issued_ = true;
    boundary_deadline_ = t + kBoundaryS;
    client_->beginOrvexk7mRecording(record);
    {
      Lock lock(c_.mutex_);
      c_.source_milli_fps_ = 0;
    }
    publish();
  }

  // ---- frames ----------------------------------------------------------

  void handle(const Frame &f) {
    // Replies are matched first. A status or exposure response that no pending request claims is
    // an error, and what remains goes to the pump and the consumers below.
    const double t = turn_;
    if (exposure_ && exposure_->response(f, t)) return;
    bool confirmed = false;
    if (client_->finishOrvexk7mRecording(f, confirmed)) {
      {
        Lock lock(c_.mutex_);
        c_.source_milli_fps_ = client_->orvexk7mSourceMilliFps();
      }
      // The confirmed direction must match the phase, true for a start and false for a stop, and a
      // second acknowledgement is refused.
      if ((delivery_.phase != 1 && delivery_.phase != 3) || confirmed != (delivery_.phase == 1) ||
          delivery_.acknowledged)
        delivery_.fail("unexpected recording-intent acknowledgement");
      delivery_.acknowledged = true;
      // Covers the case where the four cameras crossed before the reply came; otherwise route
      // makes this step on the last camera.
      if (delivery_.mask == 15) delivery_.phase = delivery_.phase == 1 ? 2 : 0;
      publish();
      return;
    }
    if (client_->finishOrvexk7mPreviewRestore(f)) {
      if (!restore_requested_) throw HttpError("Unrequested source restore", 503);
      // Clearing both flags lets the main loop accept the next recording request.
      restore_requested_ = false;
      finalizing_ = false;
      {
        Lock lock(c_.mutex_);
        c_.source_milli_fps_ = client_->orvexk7mSourceMilliFps();
      }
      publish();
      return;
    }
    if (f.type == FrameType::VIDEO_STATUS) throw HttpError("Unexpected recording response", 503);
    if (f.type == FrameType::EXPOSURE_RESPONSE) throw HttpError("Unexpected exposure response", 503);
    // The pump also gets the IMU frames, and normalStop later requires its IMU sample count to be
    // above 0.
    pump_->ingest(f);

    if (f.type == FrameType::IMU_SAMPLE) {
      const orvex::ImuSample s = orvex::parseImuSample(f);
      const double elapsed = t - loop_start_;
      // Clamped at 0, since converting a negative double to an unsigned type is undefined.
      const uint64_t elapsed_us = elapsed > 0 ? static_cast<uint64_t>(elapsed * 1e6) : 0;
      const bool trusted = gate_.imu(s.sensor_id, s.timestamp_us, s.sample_id, s.flags, elapsed_us);
      Lock lock(c_.mutex_);
      // An untrusted sample is accepted until the gate has first passed; after that it ends the
      // capture.
      if (c_.imu_ready_ && !trusted) throw std::runtime_error("IMU synchronization lost");
      c_.imu_ready_ = trusted;
      c_.last_imu_at_ = t;
      ++c_.imu_samples_;
      if (c_.recording_) {
        std::lock_guard recording_lock(c_.recording_->mutex());
        c_.recording_->submitImuLocked(s);
      }
      if (preview_->active() && s.sensor_id <= 1) {
        auto &last = imu_noted_[s.sensor_id];
        // Thins the preview to one sample per 20000 us and sensor: at 800 Hz samples are 1250 us
        // apart, so every 16th is kept. A timestamp that goes back restarts the spacing and keeps
        // the unsigned difference from wrapping.
        if (!last || s.timestamp_us < *last || s.timestamp_us - *last >= 20000) {
          last = s.timestamp_us;
          // Beyond 32 waiting samples the preview drops new ones; the recording above has already
          // received them.
          if (preview_->imu.size() < 32) preview_->imu.push_back(s);
        }
      }
      return;
    }
    if (f.type == FrameType::LIDAR_POINTS) {
      const orvex::LidarPointBatch batch = orvex::parseLidarPointBatch(f);
      preview_->lidar(batch);
      Lock lock(c_.mutex_);
      ++c_.lidar_batches_;
      c_.lidar_points_ += batch.points.size();
      c_.last_lidar_at_ = t;
    }
    // The recording takes the frame as received, for points and LiDAR IMU alike, while the
    // counters above cover points alone.
    if (f.type == FrameType::LIDAR_POINTS || f.type == FrameType::LIDAR_IMU_SAMPLE) {
      Lock lock(c_.mutex_);
      if (c_.recording_) {
        std::lock_guard recording_lock(c_.recording_->mutex());
        c_.recording_->submitLidarLocked(f);
      }
    }
  }

  // The pump's delivery of one verified thumbnail, in arrival order.
  void route(livek7m::ThumbnailPump::Verified &&item, bool startup) {
    const unsigned camera = item.image.camera;
    const uint32_t frame = item.image.frame_id;
    const bool original = static_cast<bool>(item.original);
    if (camera > 3 || frame == 0 || delivery_.phase == 4) delivery_.fail("invalid recording envelope identity");
    bool to_recording = false;
    // Frames 1 to 3 are startup frames: they must bring their original and may not coincide with a
    // recording.
    if (frame <= 3) {
      if (!original || delivery_.phase != 0) delivery_.fail("startup original missing/unexpected recording state");
    } else {
      // Cameras switch one by one, so in phases 1 and 3 both kinds of item arrive. Once a camera's
      // bit is set, going back to the former kind is an error.
      const uint32_t bit = 1u << camera;
      switch (delivery_.phase) {
        case 0:
          if (original) delivery_.fail("unrequested full RAW in preview-only delivery");
          break;
        case 1:
          if (original) {
            delivery_.mask |= bit;
          } else if (delivery_.mask & bit) {
            delivery_.fail("recording start reverted to preview");
          }
          // With cameras 0, 1 and 3 across the mask is 11, and camera 2 makes it 15. If the
          // acknowledgement is still missing, the phase stays and handle completes it.
          if (delivery_.mask == 15 && delivery_.acknowledged) delivery_.phase = 2;
          break;
        case 2:
          if (!original) delivery_.fail("original RAW missing during recording");
          break;
        case 3:
          // The first item without an original marks the camera's crossing. Originals that arrive
          // before it still belong to the recording.
          if (!original) {
            delivery_.mask |= bit;
          } else if (delivery_.mask & bit) {
            delivery_.fail("recording tail reverted after preview boundary");
          }
          if (delivery_.mask == 15 && delivery_.acknowledged) delivery_.phase = 0;
          break;
        default:
          delivery_.fail("invalid recording state");
      }
      // The phase may have moved on above: the item's own phase decides.
      to_recording = original;
    }
    const double t = turn_;
    // Startup items are saved and counted as decoded, but do not touch the preview fields or reach
    // a recording.
    if (startup) {
      writer_->save(item.original, true);
      Lock lock(c_.mutex_);
      auto &cam = c_.cameras_[camera];
      // Frame 0 was refused above, so 0 can stand for nothing decoded yet.
      if (cam.decoded == 0) cam.first_decoded_at = t;
      cam.decoded = cam.last_frame = frame;
      cam.decoded_at = t;
      return;
    }
    std::shared_ptr<Recording> recording;
    {
      Lock lock(c_.mutex_);
      auto &cam = c_.cameras_[camera];
      if (cam.previews == 0) cam.first_preview_at = t;
      ++cam.previews;
      if (cam.decoded == 0) cam.first_decoded_at = t;
      cam.decoded = cam.last_frame = cam.preview_frame = frame;
      cam.decoded_at = cam.preview_at = t;
      cam.preview = std::move(item.bitmap);
      cam.exposure_us = item.image.exposure_us;
      cam.gain_x1024 = item.image.gain_x1024;
      cam.timestamp_us = item.image.timestamp_us;
      cam.timing_mode = item.image.timing_mode;
      // The first item after startup is what turns a starting capture into a running one.
      if (c_.state_ == "starting") c_.state_ = "capturing";
      if (to_recording) {
        recording = c_.recording_;
        bool enrolled = false;
        if (recording) {
          // Enrolment happens before mutex_ is released, so the recording cannot be swapped out
          // between looking it up and enrolling.
          std::lock_guard recording_lock(recording->mutex());
          enrolled = recording->enrolLocked();
        }
        if (!enrolled) throw HttpError("Original RAW has no active recording sink", 503);
      }
    }
    if (recording) {
      // Delivered without holding mutex_; the shared pointer keeps the recording alive even if it
      // leaves the controller meanwhile.
      recording->deliver(item.original, item.image, "", item.original_crc32);
      const std::string aux = recording->auxiliaryError();
      if (!aux.empty()) throw std::runtime_error(aux);
    }
    publish();
  }

  // Names the recording phase; at the end of a stop boundary hands the
  // recording to finalisation with its deadline.
  void publish() {
    const double t = turn_;
    Lock lock(c_.mutex_);
    if (delivery_.phase == 0 && request_issued_) {
      if (!c_.recording_) throw HttpError("Recording sink missing at delivery boundary", 503);
      // The empty text marks a regular end. The move then leaves recording_ null, so later samples
      // no longer reach this recording.
      c_.recording_->finish("");
      c_.finalizing_ = std::move(c_.recording_);
      request_issued_ = false;
      finalizing_ = true;
      finalization_deadline_ = t + r7iFinalizationSeconds(c_.finalizing_->snapshot());
    }
    const char *name = "idle";
    switch (delivery_.phase) {
      case 1: name = "starting"; break;
      case 2: name = "recording"; break;
      case 3: name = "stopping"; break;
      case 4: name = "failed"; break;
      default:
        // In phase 0 the order of these tests matters: a restore runs while finalizing_ is still
        // set, and a recording without a request sent is one waiting to start.
        name = restore_requested_ ? "restoring" : finalizing_ ? "finalizing" : c_.recording_ ? "starting" : "idle";
    }
    c_.recording_delivery_ = name;
  }

  // The first failure stays in error_, and later ones add to the diagnostics. It locks mutex_
  // itself, so a caller must not hold it.
  void recordFailure(const std::string &text) {
    Lock lock(c_.mutex_);
    if (c_.error_.empty()) c_.error_ = text;
    c_.addDiagnosticLocked(text);
    c_.state_ = "failed";
    if (c_.recording_) c_.recording_->finish(text);
  }

  // ---- the end ---------------------------------------------------------

  // One turn of a data tail: a frame handled, completed verifications
  // consumed; true when the frame is one that breaks the quiet.
  bool tailTurn(bool lidar_counts) {
    turn_ = now();
    const std::optional<FrameType> type = readOne();
    pump_->poll(false);
    if (exposure_) exposure_->stopTick(turn_);
    writer_->check();
    // Frames of other types, such as replies, do not prolong the tail.
    if (!type) return false;
    return *type == FrameType::IMU_SAMPLE || *type == FrameType::VIDEO_CHUNK ||
           (lidar_counts && (*type == FrameType::LIDAR_POINTS || *type == FrameType::LIDAR_IMU_SAMPLE));
  }

  // Reads until `quiet` seconds pass without data, at most `limit` seconds
  // from `from`; false when it never went quiet.
  bool quietTail(double from, bool lidar_counts) {
    // With the last data in the turn at 100 s, the tail counts as quiet at the first turn from 102
    // s on. Steady data ends it with false 12 s after from.
    double quiet_since = now();
    for (;;) {
      if (tailTurn(lidar_counts)) quiet_since = turn_;
      if (turn_ - quiet_since >= kQuietS) return true;
      if (turn_ - from >= kTailS) return false;
    }
  }

  // The stages have separate catches, so the LiDAR is still stopped and the identity still checked
  // after an earlier stage failed.
  void normalStop() {
    livek7m::SessionAudit &audit = pump_->audit();
    try {
      pump_->poll(true);
      if (audit.state > livek7m::SessionAudit::BarrierPassed) audit.fail("invalid/duplicate STOP");
      audit.state = livek7m::SessionAudit::Stopping;
    } catch (const std::exception &e) {
      recordFailure(e.what());
    }
    try {
      client_->stopVideo();
      {
        // Reached only when stopVideo returned without throwing.
        Lock lock(c_.mutex_);
        c_.stop_ack_confirmed_ = true;
      }
      // LiDAR frames are not counted here because the LiDAR is stopped afterwards; the second tail
      // counts them.
      if (!quietTail(now(), false)) throw HttpError("STOP data tail not quiet", 503);
    } catch (const std::exception &e) {
      recordFailure(std::string("Capture cleanup: ") + e.what());
    }
    if (lidar_started_) {
      try {
        client_->stopLidar();
      } catch (const std::exception &e) {
        recordFailure(e.what());
      }
    }
    try {
      if (requireNewK7Identity(*client_, true).serial != serial_)
        throw HttpError("Device identity changed during capture", 503);
      {
        Lock lock(c_.mutex_);
        c_.independent_idle_confirmed_ = true;
      }
      if (!quietTail(now(), true)) throw HttpError("Independent idle data tail not quiet", 503);
    } catch (const std::exception &e) {
      recordFailure(std::string("Independent idle: ") + e.what());
      // Leaves cleanup_confirmed_ false, as the device was not shown to be idle.
      return;
    }
    try {
      pump_->poll(true);
      // The capture is complete only if no image is half assembled or held back, no live change is
      // pending, the four barrier bits are set and at least one IMU sample came.
      if (pump_->assembling() || pump_->heldBack() != 0 || audit.state != livek7m::SessionAudit::Stopping ||
          audit.pending_live != 0 || audit.barrier_mask != 15 || pump_->imuSamples() == 0)
        audit.fail("incomplete/unconfirmed capture or STOP tail");
      audit.state = livek7m::SessionAudit::Closed;
      if (exposureBusy()) throw HttpError("Live request unconfirmed at STOP", 503);
      if (client_->orvexk7mRecordingPending() || delivery_.phase == 1 || delivery_.phase == 3)
        throw HttpError("Recording request unconfirmed at STOP", 503);
    } catch (const std::exception &e) {
      recordFailure(std::string("Data finalization: ") + e.what());
    }
    // Also reached when the data checks above failed: they concern the recorded data, while the
    // idle state of the device was confirmed before them.
    Lock lock(c_.mutex_);
    c_.cleanup_confirmed_ = true;
  }

  // A failure may come while an exposure exchange awaits its reply, and the
  // client refuses every command but the stops until that reply is read:
  // its frames are read here (the exposure side consumes the reply, the
  // rest is dropped) until it came, for at most the exchange's own 3 s
  // deadline. Nothing is resent.
  void drainExposureReply() {
    if (!exposure_ || !client_ || !client_->isOpen()) return;
    // Half a second more than the exchange's own deadline, so a reply that comes just in time is
    // still read.
    const double until = now() + 3.5;
    try {
      while ((client_->cameraControlPending() || client_->liveExposureRowsPending()) && now() < until) {
        Frame f;
        try {
          f = client_->readFrame(kReadMs);
        } catch (const orvex::roziraz::Error &e) {
          // The loop condition limits the repeated timeouts.
          if (isTimeout(e)) continue;
          throw;
        }
        exposure_->response(f, now());
      }
    } catch (const std::exception &) {
      // The capture has failed already; the identity check below reports
      // what is left unconfirmed.
    }
  }

  void failureExit() {
    drainExposureReply();
    if (lidar_started_) {
      try {
        client_->stopLidar();
      } catch (const std::exception &e) {
        recordFailure(e.what());
      }
    }
    // A failure before the preview start never cleared `cleanup_confirmed`:
    // nothing that could leave the device other than idle was sent, so the
    // controller may start again whatever the re-check below finds, and the
    // next start checks the device as strictly as this one did.
    if (row_gain_ && client_ && client_->isOpen() && have_serial_) {
      try {
        if (requireNewK7Identity(*client_, true).serial != serial_)
          throw HttpError("Device changed before START", 503);
        Lock lock(c_.mutex_);
        c_.cleanup_confirmed_ = true;
        c_.independent_idle_confirmed_ = true;
      } catch (const std::exception &e) {
        recordFailure(std::string("Pre-START idle: ") + e.what());
      }
    }
  }

  void cleanup() {
    pump_.reset();  // hands its pending originals to the preparation writer
    if (writer_) {
      // The writer returns its failure instead of throwing; rethrowing it here gives access to the
      // text.
      const std::exception_ptr failure = writer_->close();
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception &e) {
          recordFailure(std::string("Original persistence: ") + e.what());
        }
      }
      writer_.reset();
    }
    if (exposure_) {
      // The exposure control was attached to the client, so it is closed while the client still
      // exists and before its connection is closed.
      if (row_gain_) {
        try {
          exposure_->closeRowGain();
        } catch (const std::exception &e) {
          recordFailure(std::string("Control lifetime cleanup: ") + e.what());
        }
      }
      try {
        exposure_->closeLiveRows();
      } catch (const std::exception &e) {
        recordFailure(e.what());
      }
    }
    if (client_) client_->close();
    {
      Lock lock(c_.mutex_);
      c_.active_client_.reset();
    }
    bool confirmed = false;
    {
      Lock lock(c_.mutex_);
      confirmed = c_.cleanup_confirmed_;
    }
    // Token 0 means that nothing was reserved. Without a confirmed idle device the reservation is
    // kept.
    if (exposure_ && row_gain_ && token_ != 0 && confirmed) {
      try {
        exposure_->release(token_);
      } catch (const std::exception &e) {
        recordFailure(std::string("Idle lifetime cleanup: ") + e.what());
      }
    }
    if (control_.owns_lock()) control_.unlock();
    // Clears the live view, unlike a preview channel that merely ends.
    if (c_.previews_ != nullptr) c_.previews_->disconnect(preview_run_, true);
    Lock lock(c_.mutex_);
    if (c_.recording_) {
      // A recording still open at a normal stop ends here with an empty error, which is a regular
      // end.
      c_.recording_->finish(c_.error_);
      c_.finalizing_ = std::move(c_.recording_);
    }
    c_.record_requested_ = false;
    c_.recording_delivery_ = c_.error_.empty() ? "idle" : "failed";
    if (c_.state_ != "failed") c_.state_ = "idle";
    // Changed under the same lock as the final state, so whoever sees running_ false under mutex_
    // also sees the final state and delivery name.
    c_.running_ = false;
    c_.source_milli_fps_ = 0;
  }

  Controller &c_;
  const std::function<double()> clock_;
  const bool row_gain_;
  std::unique_ptr<R7iExposureControl> exposure_;
  Lock control_;
  std::string preview_run_;
  std::unique_ptr<Preview> preview_;
  std::unique_ptr<PreparationWriter> writer_;
  std::shared_ptr<Client> client_;
  // Declared after writer_ and client_, so it is also destroyed before them.
  std::unique_ptr<livek7m::ThumbnailPump> pump_;
  StartupGate gate_{};
  RecordingDelivery delivery_;
  bool request_issued_ = false;
  // Set when a recording is handed over and cleared by the restore reply. The controller's member
  // of the same name holds the recording itself.
  bool finalizing_ = false;
  bool restore_requested_ = false;
  double boundary_deadline_ = 0;
  double finalization_deadline_ = 0;
  std::string serial_;
  bool have_serial_ = false;
  bool lidar_started_ = false;
  uint64_t token_ = 0;
  double loop_start_ = 0;
  // The clock read once at the top of each turn: every time of that turn
  // (deadlines, stalls, the frames' arrival) is measured on it.
  double turn_ = 0;
  // Timestamp of the last sample considered for the preview, per sensor 0 and 1.
  std::array<std::optional<uint64_t>, 2> imu_noted_{};
};

// Time allowed for finishing a recording, growing with its written and queued bytes. 10737418240
// bytes plus 33554432 make 428 units of 25165824, hence 518 s. An empty recording gives 1 + 90 =
// 91 s and is raised to 120 s; more than 10800 s throws.
double r7iFinalizationSeconds(const nlohmann::json &snapshot) {
  const uint64_t bytes =
      snapshot.value("bytes", uint64_t{0}) + snapshot.value("queued_bytes", uint64_t{0}) + 33554432;
  const double budget = static_cast<double>(bytes / 25165824 + 90);
  if (budget > kFinalizationCeilingS) throw HttpError("Recording exceeds bounded finalization budget", 503);
  return std::max(budget, kFinalizationFloorS);
}

Controller::CaptureLoop r7iCaptureLoop(R7iLoopOptions options) {
  // The options are copied into the callable, so it does not depend on the caller's object, and
  // each call builds a fresh run.
  return [options](Controller &controller) {
    R7iRun run(controller, options);
    run.run();
  };
}

}  // namespace orvexk7m
