/*
 * Runs one capture at a time on a run thread and spreads its images over four decode threads.
 * `start` checks that nothing is left over from the last run, resets the fields and launches
 * `run`, which calls the product's loop. The loop passes images to `queueItem`; a decode thread
 * validates each one, updates the camera's preview and delivers it to the recording enrolled on
 * arrival. The lifecycle mutex serialises start and stop, while the controller mutex guards the
 * shared fields and is released before joining threads or decoding.
 */
#include "capture_control/native_controller.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "capture_control/exposure_command.hpp"
#include "capture_control/r7i_capture_loop.hpp"
#include "capture_control/r7i_exposure.hpp"
#include "capture_control/thumbnails.hpp"
#include "server/http_error.hpp"
#include "capture_control/preview_store.hpp"
#include "capture_control/t3x9_capture_loop.hpp"

namespace orvexk7m {
namespace {

using orvex_web::web::HttpError;
using Lock = std::unique_lock<LevelMutex>;

// Level of the innermost LevelMutex this thread holds, shared by all instances; 0 means none.
thread_local int t_held_level = 0;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char *productCode(int kind) { return kind == 2 ? "R7I" : kind == 3 ? "T3X9" : "unknown"; }

}  // namespace

void LevelMutex::lock() {
  // Equal levels are refused too, so taking the control mutex under the lifecycle mutex aborts.
  // The test comes before blocking, so a wrong order shows up even when no deadlock would have
  // happened.
  if (t_held_level >= level_) {
    std::fprintf(stderr, "lock order violated: level %d taken while holding level %d\n", level_, t_held_level);
    std::abort();
  }
  mutex_.lock();
  // Written only once the mutex is owned, which is what protects `previous_`. A thread at level 1
  // that locks level 2 stores 1 here and returns to 1 on unlock, so locks must be released in
  // reverse order.
  previous_ = t_held_level;
  t_held_level = level_;
}

bool LevelMutex::try_lock() {
  // An order conflict returns false instead of aborting, so false does not prove that another
  // thread holds the mutex.
  if (t_held_level >= level_) return false;
  if (!mutex_.try_lock()) return false;
  previous_ = t_held_level;
  t_held_level = level_;
  return true;
}

void LevelMutex::unlock() {
  // `previous_` must be read before the mutex is released, because the next holder overwrites it.
  t_held_level = previous_;
  mutex_.unlock();
}

int LevelMutex::heldLevel() { return t_held_level; }

Controller::CaptureLoop productCaptureLoop(int kind) {
  switch (kind) {
    case 2: return r7iCaptureLoop({.clock = {}, .exposure = r7iExposureControl});
    case 3: return t3x9CaptureLoop();
    default: return {};
  }
}

// For kind 2 the reserve is raised to at least 8 GiB, and `strict` has no effect for other kinds.
// The kind is checked before any thread exists, so a refusal has nothing to join.
Controller::Controller(std::string socket, std::filesystem::path root, uint64_t reserve, uint64_t size_limit,
                       int kind, orvex_web::web::PreviewStore *previews, bool strict)
    : socket_(std::move(socket)),
      root_(std::move(root)),
      reserve_(kind == 2 ? std::max(reserve, kR7iMinReserve) : reserve),
      size_limit_(size_limit),
      kind_(kind),
      previews_(previews),
      strict_(strict && kind == 2) {
  if (kind != 2 && kind != 3) throw HttpError("Unsupported profile product", 400);
  loop_ = productCaptureLoop(kind);
  idle_ = std::make_unique<IdleRowGainConnection<orvex::roziraz::Client>>(idleClientFactory(socket_));
  for (unsigned i = 0; i < 4; ++i) decoders_[i] = std::thread([this, i] { decode(i); });
}

// The run thread is joined first because it is the one that fills the queues. Only then does
// `shutdown_` let the decode threads leave, and they empty their queues before they do. The
// controller mutex is free during both joins, since `run` and `decode` need it to finish.
Controller::~Controller() {
  {
    Lock life(lifecycle_);
    stop_requested_ = true;
    {
      Lock lock(mutex_);
      if (state_ == "capturing" || state_ == "starting") state_ = "stopping";
    }
    if (run_thread_.joinable()) run_thread_.join();
  }
  {
    Lock lock(mutex_);
    shutdown_ = true;
  }
  cv_.notify_all();
  for (auto &t : decoders_)
    if (t.joinable()) t.join();
}

std::string Controller::controlSocket() const {
  // The control socket sits beside the main one: /a/b.sock gives /a/control.sock.
  return (std::filesystem::path(socket_).parent_path() / "control.sock").string();
}

void Controller::setCaptureLoop(CaptureLoop loop) {
  Lock life(lifecycle_);
  Lock lock(mutex_);
  // `run` works on its own copy, so a capture that has already taken it keeps the old loop.
  loop_ = std::move(loop);
}

bool Controller::snapshotState(const std::shared_ptr<Recording> &r, const char *state) {
  if (!r) return false;
  return r->snapshot().value("state", std::string()) == state;
}

bool Controller::drainingLocked() const {
  // `busy` covers a job that has left the queue but is still being decoded or delivered. `decode`
  // pops and sets it under one lock, so no job slips between the two tests.
  for (const auto &c : cameras_)
    if (!c.queue.empty() || c.busy) return true;
  return false;
}

void Controller::start(uint32_t period_ms, uint32_t lidar) {
  Lock life(lifecycle_);
  // For kind 3 this admits 2000 and 4000 as well, but the next check refuses them with a message
  // of its own.
  const bool period_ok = kind_ == 2 ? period_ms == 500
                                    : (period_ms == 1000 || period_ms == 2000 || period_ms == 4000);
  if (!period_ok) throw HttpError("R7I requires continuous 2 FPS", 400);
  if (kind_ == 3 && period_ms != 1000) throw HttpError("T3X9 uses native per-camera cadence", 400);
  if (lidar > 3 || (kind_ == 3 && lidar != 0)) throw HttpError("Invalid product LiDAR selection", 400);
  {
    Lock lock(mutex_);
    if (state_ != "idle" && state_ != "failed") throw HttpError("Capture is already running", 409);
    // An unconfirmed STOP/idle refuses the start while the agent whose
    // device session it was still serves; a later agent's start forgets it
    // below, once the run thread has ended.
    if (!cleanup_confirmed_ && claim_generation_ == agent_generation_)
      throw HttpError("Previous STOP/idle is unconfirmed; do not restart", 409);
    if (recording_initializing_) throw HttpError("Recording is being initialized", 409);
    if (drainingLocked()) throw HttpError("Previous images are still draining", 409);
  }
  // The snapshot takes the recording's mutex; the finalizing recording is
  // only replaced under the lifecycle mutex, which this call holds.
  std::shared_ptr<Recording> finalizing;
  {
    Lock lock(mutex_);
    finalizing = finalizing_;
    if (!loop_) {
      const std::string text = std::string(productCode(kind_)) + " capture loop is not available in this build";
      std::cerr << "orvex-web-server: " << text << "\n";
      throw HttpError(text, 503);
    }
  }
  if (snapshotState(finalizing, "finalizing")) throw HttpError("Recording is finalizing", 409);
  // `failCapture` sets "failed" while the loop may still be cleaning up, so this join can wait for
  // it. It is also needed after a normal end, because assigning to a joinable std::thread
  // terminates the program.
  if (run_thread_.joinable()) run_thread_.join();
  bool gone = false;
  {
    Lock lock(mutex_);
    gone = claim_generation_ != agent_generation_;
  }
  if (gone) forgetGoneAgentClaim();

  Lock lock(mutex_);
  claim_generation_ = agent_generation_;
  // Cleared only after the join above; earlier, a previous loop still winding down could lose its
  // stop request.
  stop_requested_ = false;
  state_ = "starting";
  error_.clear();
  stop_ack_confirmed_ = false;
  independent_idle_confirmed_ = false;
  diagnostics_ = nlohmann::json::array();
  period_ = period_ms;
  lidar_model_ = lidar;
  char id[64];
  std::snprintf(id, sizeof id, "%f", steadySeconds());
  capture_id_ = id;
  preparation_path_.clear();
  record_requested_ = false;
  recording_delivery_ = "idle";
  source_milli_fps_ = 0;
  imu_samples_ = imu_gap_events_ = lidar_batches_ = lidar_points_ = 0;
  last_imu_at_ = last_lidar_at_ = 0;
  imu_ready_ = false;
  preview_run_ = previews_ ? previews_->reset() : capture_id_;
  // Elements are assigned in place, so the references held by the decode threads stay valid.
  for (auto &c : cameras_) c = Camera{};  // queues are empty and idle: checked above
  // Set before the thread exists; the new thread then blocks on the controller mutex until this
  // call returns. If the launch fails, the flag is taken back so the controller does not look busy
  // forever.
  running_ = true;
  try {
    run_thread_ = std::thread([this] { run(); });
  } catch (...) {
    running_ = false;
    state_ = "failed";
    throw;
  }
}

void Controller::run() {
  CaptureLoop loop;
  {
    Lock lock(mutex_);
    // Copied so that the loop runs without the controller mutex, which its calls back into the
    // controller take themselves.
    loop = loop_;
  }
  // An exception leaving a thread function would terminate the server, so both handlers turn it
  // into a capture failure.
  try {
    loop(*this);
  } catch (const std::exception &e) {
    failCapture(e.what());
  } catch (...) {
    failCapture("Capture loop failed");
  }
  Lock lock(mutex_);
  active_client_.reset();
  // `error_` is empty after a clean run. The recording moves to `finalizing_`, where `start` and
  // `busy` can still see it finishing.
  if (recording_) {
    recording_->finish(error_);
    finalizing_ = std::move(recording_);
  }
  if (state_ != "failed") state_ = "idle";
  running_ = false;
  cv_.notify_all();
}

void Controller::agentReplaced() {
  {
    Lock lock(mutex_);
    // Counted before anything can return early, so the next `start` sees the differing generations
    // even if nothing more happens here.
    ++agent_generation_;
  }
  // Never waits: a start, stop or record in progress (or a capture still
  // running) leaves the claim to the next start.
  Lock life(lifecycle_, std::try_to_lock);
  if (!life.owns_lock()) return;
  {
    Lock lock(mutex_);
    if (running_) return;
  }
  forgetGoneAgentClaim();
}

void Controller::forgetGoneAgentClaim() {
  // The reservation first: while the lock-out still stands no start can
  // take the connection in between.
  const bool reserved = idle_->abandon();
  Lock lock(mutex_);
  const bool unconfirmed = !cleanup_confirmed_;
  cleanup_confirmed_ = true;
  claim_generation_ = agent_generation_;
  // Logged only when something was actually given up; a replaced agent with no open claim passes
  // silently.
  if (unconfirmed || reserved)
    std::cerr << "orvex-web-server: " << productCode(kind_)
              << " capture: the Agent that owned the last capture's device session is gone; its unconfirmed "
                 "STOP/idle"
              << (reserved ? " and idle row/gain reservation" : "") << " ended with it" << std::endl;
}

void Controller::stop() {
  Lock life(lifecycle_);
  // The flag is raised before the state changes, and the controller mutex is released before the
  // join because `run` needs it to finish. The call therefore blocks until the loop's cleanup is
  // over, and returns without waiting when no run thread is left.
  stop_requested_ = true;
  {
    Lock lock(mutex_);
    if (state_ == "capturing" || state_ == "starting") state_ = "stopping";
  }
  if (run_thread_.joinable()) run_thread_.join();
}

bool Controller::busy() const {
  std::shared_ptr<Recording> recording;
  {
    Lock lock(mutex_);
    if (running_ || active_client_ || recording_initializing_ || drainingLocked()) return true;
    recording = recording_ ? recording_ : finalizing_;
  }
  // The snapshot takes the recording's own mutex, so it is read after the controller mutex is
  // released; the copied pointer keeps the recording alive meanwhile.
  if (!recording) return false;
  const std::string state = recording->snapshot().value("state", std::string());
  return state == "recording" || state == "finalizing";
}

void Controller::addDiagnosticLocked(const std::string &text) {
  // Once the list is full the earliest texts are kept and later ones dropped.
  if (text.empty() || diagnostics_.size() >= kMaxDiagnostics) return;
  for (const auto &d : diagnostics_)
    if (d == text) return;
  diagnostics_.push_back(text);
}

void Controller::failCapture(const std::string &text) {
  Lock lock(mutex_);
  // A later failure leaves `error_` alone but can still add its text to the diagnostics.
  if (error_.empty()) error_ = text;
  addDiagnosticLocked(text);
  state_ = "failed";
  stop_requested_ = true;
  if (recording_) recording_->finish(text);
}

bool Controller::markCapturing() {
  Lock lock(mutex_);
  // A stop or failure may have changed the state during bring-up, and it must not be overwritten
  // with "capturing".
  if (state_ != "starting") return false;
  state_ = "capturing";
  return true;
}

bool Controller::queueItem(unsigned camera, std::shared_ptr<const orvex::capture::ProfileImage> image,
                           size_t limit) {
  if (camera > 3) return false;
  Lock lock(mutex_);
  Camera &c = cameras_[camera];
  // A full queue returns before enrolment, so the recording is never promised a frame that will
  // not be decoded.
  if (c.queue.size() >= limit) {
    ++c.preview_skipped;
    return false;
  }
  Work work;
  work.image = std::move(image);
  if (recording_) {
    // Level 3 inside level 2: the recording's mutex under the controller's.
    std::lock_guard recording_lock(recording_->mutex());
    if (recording_->enrolLocked()) {
      work.recording = recording_;
    }
  }
  c.queue.push_back(std::move(work));
  // All four decode threads wait on this one condition variable, so waking a single waiter could
  // reach the wrong camera and leave the job unattended.
  cv_.notify_all();
  return true;
}

void Controller::faultLocked(unsigned camera, const std::string &text) {
  // An index of 4 or more names no camera; the fault then only finishes the recording.
  if (camera < 4) {
    cameras_[camera].error = text;
    cameras_[camera].preview.clear();
  }
  if (recording_) recording_->finish(text);
}

void Controller::decode(unsigned c) {
  Camera &cam = cameras_[c];
  for (;;) {
    Work job;
    {
      Lock lock(mutex_);
      cv_.wait(lock, [&] { return !cam.queue.empty() || shutdown_; });
      // Waking with an empty queue means shutdown; jobs still queued at that point are processed
      // first.
      if (cam.queue.empty()) return;
      job = std::move(cam.queue.front());
      cam.queue.pop_front();
      cam.busy = true;
    }
    orvex::capture::Raw12Image metadata;
    bool decoded = false;  // the decoder returned metadata
    std::string delivery_error;
    try {
      if (!((kind_ == 2 || kind_ == 3) && c < 4)) throw HttpError("Unsupported profile product", 400);
      // Kind 2 needs image kind 4 from every camera. Kind 3 needs 4 from cameras 1 and 2, and 2
      // from cameras 0 and 3.
      const uint8_t want = (kind_ == 2 || c == 1 || c == 2) ? 4 : 2;
      if (job.image->kind != want) throw HttpError("Image format does not match product camera", 503);
      std::vector<uint8_t> image;
      if (rawCamera(kind_, c)) {
        RawPreview p = decodePreview(job.image->bytes);
        metadata = p.metadata;
        decoded = true;
        if (metadata.camera != c || metadata.width != 5120 || metadata.height != 3072)
          throw HttpError("Wrong image identity", 503);
        image = std::move(p.bitmap);
      } else {
        metadata = decodeProfileJpeg(job.image->bytes);
        decoded = true;
        if (metadata.camera != c || metadata.width != 1280 || metadata.height != 1024)
          throw HttpError("Wrong image identity", 503);
        image = job.image->bytes;
      }
      // Taken only after decoding, so slow image work does not block the other cameras or status
      // calls.
      Lock lock(mutex_);
      const double now = steadySeconds();
      // Gaps are judged on the camera's own source frame id from the item
      // header: the transfer id counts over all cameras of the stream.
      const uint32_t frame = metadata.frame_id;
      // The first image has no predecessor to compare with. After frame 7, frame 9 counts as one
      // gap, however many frames are missing; the unsigned sum wraps, so 0 correctly follows
      // 4294967295.
      if (cam.decoded != 0 && frame != cam.last_frame + 1) {
        ++cam.gaps;
        delivery_error = "Camera source frame gap";
      }
      const uint64_t before = cam.decoded;
      if (cam.decoded == 0) cam.first_decoded_at = now;
      ++cam.decoded;
      cam.last_frame = frame;
      cam.exposure_us = metadata.exposure_us;
      cam.gain_x1024 = metadata.gain_x1024;
      cam.timestamp_us = metadata.timestamp_us;
      cam.timing_mode = metadata.timing_mode;
      cam.decoded_at = now;
      // A period of 2000 gives stride 2, which publishes the images with earlier counts 0, 2, 4
      // and so on. A period of 500 gives 0, and the tests before the modulo keep it from dividing
      // by zero.
      const uint32_t stride = period_ / 1000;
      const bool publish = before == 0 || period_ == 500 || stride == 0 || before % stride == 0;
      if (publish) {
        if (cam.previews == 0) cam.first_preview_at = now;
        cam.preview_frame = frame;
        ++cam.previews;
        cam.preview_at = now;
        cam.preview = std::move(image);
      }
      // A gap also discards the preview stored just above, and `preview` refuses a camera whose
      // error is set.
      if (!delivery_error.empty()) {
        cam.error = delivery_error;
        cam.preview.clear();
        if (recording_) recording_->finish(delivery_error);
      }
    } catch (const std::exception &e) {
      // Unwinding has already released any lock taken inside the try block, so locking again
      // cannot trip the level check. The camera shows a general text while the recording is given
      // the specific one.
      Lock lock(mutex_);
      faultLocked(c, "Image decode or validation failed");
      delivery_error = e.what();
      if (!decoded) metadata = {};  // the recording gets what a decoder returned, else zeros
    }
    // Failed images are delivered too, with their error, because the recording enrolled the frame
    // on arrival. No controller lock is held here, and `busy` stays set so that draining includes
    // the delivery.
    if (job.recording) {
      try {
        job.recording->deliver(job.image, metadata, delivery_error, std::nullopt);
      } catch (const std::exception &e) {
        std::cerr << "orvex-web-server: camera " << c << " delivery: " << e.what() << "\n";
      }
    }
    {
      Lock lock(mutex_);
      cam.busy = false;
    }
    cv_.notify_all();
  }
}

std::vector<uint8_t> Controller::preview(unsigned camera, const std::string &version) const {
  if (camera > 3) throw HttpError("Invalid camera", 404);
  Lock lock(mutex_);
  const Camera &c = cameras_[camera];
  const double now = steadySeconds();
  // Both the last decode and the published preview must be recent. The preview's age limit grows
  // with the period: 4.5 s at 500 ms, 5 s at 1000 ms.
  const bool fresh = state_ == "capturing" && c.error.empty() && !c.preview.empty() && c.decoded_at != 0 &&
                     now - c.decoded_at < 5.0 && now - c.preview_at < period_ / 1000.0 + 4.0;
  if (!fresh) throw HttpError("No fresh image", 503);
  // Kind 2 callers may name the image they expect as run, colon, frame number. An empty version
  // skips the comparison and returns the current preview.
  if (kind_ == 2 && !version.empty() && version != preview_run_ + ":" + std::to_string(c.preview_frame))
    throw HttpError("Preview frame advanced; refresh metadata", 409);
  return c.preview;
}

}  // namespace orvexk7m
