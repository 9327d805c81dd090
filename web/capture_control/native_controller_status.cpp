// Recording admission and the status report of the native capture controller.
#include <chrono>

#include "capture_control/native_controller.hpp"
#include "recording/rate_policy.hpp"
#include "server/http_error.hpp"

namespace orvexk7m {
namespace {

using orvex_web::web::HttpError;
using Lock = std::unique_lock<LevelMutex>;
using nlohmann::json;

// Seconds on the steady clock, so ages computed from it do not jump when the wall clock is set.
// Stamps compared with it use 0 for "nothing received yet".
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Starts or stops a recording. A start is checked in two passes under mutex_, builds the Recording
// with mutex_ released, then locks again to install it. lifecycle_ is held throughout, so two
// calls cannot interleave in those gaps; keep taking it before mutex_, since the reverse order
// could deadlock.
void Controller::record(bool start, bool simple) {
  Lock life(lifecycle_);
  if (!start) {
    Lock lock(mutex_);
    // For kind 2 a stop just withdraws the request: recording_ stays set, so a new start is
    // refused below until it has been cleared and recording_delivery_ is "idle" again.
    if (kind_ == 2) {
      record_requested_ = false;
    } else if (recording_) {
      // finish() must come before the move, which leaves recording_ empty. Parked in finalizing_,
      // the recording still shows in status() and holds back the next start while it is
      // finalizing.
      recording_->finish("");
      finalizing_ = std::move(recording_);
    }
    return;
  }

  const SdRatePolicy policy = recordingRootRatePolicy(root_);
  std::shared_ptr<Recording> finalizing;
  {
    Lock lock(mutex_);
    // Kind 2 is checked at a fixed 1.5 fps, the others at the rate their period gives: a period_
    // of 500 ms is 1000 / 500 = 2 fps, refused with 409 if periodicMaxFps is 1.
    const double rate = kind_ == 2 ? 1.5 : 1000.0 / period_;
    const double limit = kind_ == 2 ? policy.tfMaxFps : policy.periodicMaxFps;
    if (rate > limit) throw HttpError("Recording rate exceeds this card's limit", 409);
    if (state_ != "capturing") throw HttpError("Start capture before recording", 409);
    if (recording_) throw HttpError("Recording is already active", 409);
    if (kind_ == 2 && (source_milli_fps_ != 2000 || recording_delivery_ != "idle"))
      throw HttpError("Wait for durable recording completion and preview cadence restore", 409);
    finalizing = finalizing_;
  }
  // The finalizing recording changes only under the lifecycle mutex, held
  // here; its snapshot takes its own mutex, outside the controller's.
  if (snapshotState(finalizing, "finalizing")) throw HttpError("Previous recording is finalizing", 409);
  {
    Lock lock(mutex_);
    // One clock reading serves all the freshness tests. A camera whose last frame is 4.9 s old
    // passes; at 5.0 s it does not.
    const double now = steadySeconds();
    for (const auto &c : cameras_)
      if (!c.error.empty() || c.decoded_at == 0 || now - c.decoded_at >= 5.0)
        throw HttpError("All four cameras must be healthy before recording", 409);
    if (kind_ == 2 && (!imu_ready_ || last_imu_at_ == 0 || now - last_imu_at_ >= 2.0))
      throw HttpError("Wait for stable IMU before recording", 409);
    if (kind_ == 2 && !simple && lidar_model_ != 0 && (last_lidar_at_ == 0 || now - last_lidar_at_ >= 2.0))
      throw HttpError("Wait for selected LiDAR before recording", 409);
    // Marks the span in which mutex_ is free but recording_ is not yet set. Both ways out of the
    // construction, success and exception, clear it again.
    recording_initializing_ = true;
  }

  std::shared_ptr<Recording> created;
  try {
    const bool r7i = kind_ == 2;
    created = std::make_shared<Recording>(root_, reserve_, size_limit_, r7i ? 0u : period_, kind_, r7i,
                                          r7i && !simple, static_cast<int>(lidar_model_), controlSocket(), r7i,
                                          r7i, r7i ? Recording::kSourceMilliFps : 0u);
  } catch (...) {
    Lock lock(mutex_);
    recording_initializing_ = false;
    throw;
  }
  Lock lock(mutex_);
  recording_initializing_ = false;
  // Capture may have ended while mutex_ was free. The new recording is then finished and kept in
  // finalizing_, where the next start will find it, instead of being dropped while open.
  if (state_ != "capturing") {
    created->finish("Capture ended during recording initialization");
    finalizing_ = std::move(created);
    throw HttpError("Capture ended", 409);
  }
  recording_ = std::move(created);
  if (kind_ == 2) {
    record_requested_ = true;
    recording_delivery_ = "starting";
  }
}

// Builds one camera's report. The caller holds mutex_ and passes one clock reading for all four
// cameras, so their ages are comparable; i must be a valid index of cameras_.
json Controller::cameraStatusLocked(unsigned i, double now) const {
  const Camera &c = cameras_[i];
  const bool raw = rawCamera(kind_, i);
  const bool seen = c.decoded_at != 0;
  const double age = seen ? now - c.decoded_at : 0;
  // Exposure, gain and readiness below depend on this, so a stale or failed camera reports null
  // instead of its last values.
  const bool live = state_ == "capturing" && seen && age < 5.0 && c.error.empty();
  json o;
  o["id"] = i;
  o["frames"] = c.previews;
  o["source_frames"] = c.decoded;
  o["profile"] = raw ? 2 : 1;
  o["width"] = raw ? 5120 : 1280;
  o["height"] = raw ? 3072 : 1024;
  o["image_extension"] = raw ? "bmp" : "jpg";
  o["source_fps_nominal"] = raw ? (kind_ == 2 ? 2 : 1) : 20;
  o["sampled_out"] = kind_ == 2 ? 0 : c.decoded - c.previews;
  o["preparation_frames"] = kind_ == 2 ? std::min<uint64_t>(c.decoded, 3) : 0;
  o["gaps"] = c.gaps;
  o["last_frame"] = c.preview_frame;
  // n frames span n - 1 intervals: 11 previews over 2.0 s give 10 / 2.0 = 5 fps. A single frame or
  // a zero span gives 0.0, which also avoids dividing by zero.
  o["fps"] = c.previews > 1 && c.first_preview_at < c.preview_at
                 ? double(c.previews - 1) / (c.preview_at - c.first_preview_at)
                 : 0.0;
  o["source_fps"] = c.decoded > 1 && c.first_decoded_at < c.decoded_at
                        ? double(c.decoded - 1) / (c.decoded_at - c.first_decoded_at)
                        : 0.0;
  o["age_ms"] = seen ? json(static_cast<uint64_t>(age * 1000)) : json(nullptr);
  o["actual_exposure_us"] = live && c.exposure_us != 0 ? json(c.exposure_us) : json(nullptr);
  o["actual_gain_x1024"] = live && c.gain_x1024 != 0 ? json(c.gain_x1024) : json(nullptr);
  o["actual_frame"] = c.last_frame;
  o["timestamp_us"] = c.timestamp_us;
  o["timing_mode"] = c.timing_mode;
  o["ready"] = live && !c.preview.empty();
  o["error"] = c.error;
  o["preview_skipped"] = c.preview_skipped;
  return o;
}

json Controller::status() const {
  // The card's policy reads /sys: before any lock.
  const SdRatePolicy policy = recordingRootRatePolicy(root_);
  const bool r7i = kind_ == 2;
  Lock lock(mutex_);
  const double now = steadySeconds();
  json cameras = json::array();
  for (unsigned i = 0; i < 4; ++i) cameras.push_back(cameraStatusLocked(i, now));
  // Both operands are members, so this is a reference, not a copy, and needs mutex_ held while it
  // is used. An active recording takes precedence over a finalizing one.
  const auto &rec = recording_ ? recording_ : finalizing_;
  const bool capturing = state_ == "capturing";
  const char *code = kind_ == 1 ? "V6N2" : kind_ == 2 ? "R7I" : kind_ == 3 ? "T3X9" : "unknown";
  const json source_fps = source_milli_fps_ == 0 ? json(nullptr) : json(source_milli_fps_ / 1000.0);

  json s;
  s["model"] = std::string("Orvex-") + code;
  s["product"] = code;
  s["capture"] = state_;
  s["capture_id"] = capture_id_;
  s["error"] = error_;
  s["cameras"] = std::move(cameras);
  // Level 3 under level 2: the recording's snapshot under its own mutex.
  s["recording"] = rec ? rec->snapshot() : json(nullptr);
  s["recording_delivery"] = recording_delivery_;
  s["preview_delivery"] = r7i ? "agent-thumbnail" : "profile-image";
  s["preview_full_raw_decoded"] = r7i ? json(false) : json(nullptr);
  s["imu_samples"] = imu_samples_;
  s["imu_gap_events"] = imu_gap_events_;
  s["imu_ready"] = capturing && imu_ready_ && last_imu_at_ != 0 && now - last_imu_at_ < 2.0;
  s["lidar_model"] = lidar_model_;
  s["lidar_batches"] = lidar_batches_;
  s["lidar_points"] = lidar_points_;
  s["lidar_ready"] = lidar_model_ == 0 || (capturing && last_lidar_at_ != 0 && now - last_lidar_at_ < 2.0);
  s["preview_run"] = preview_run_;
  s["width"] = r7i ? json(5120) : json(nullptr);
  s["height"] = r7i ? json(3072) : json(nullptr);
  s["bits"] = r7i ? json(12) : json(nullptr);
  s["fps"] = r7i ? source_fps : json(1000.0 / period_);
  s["period_ms"] = r7i ? json(nullptr) : json(period_);
  s["source_fps"] = r7i ? source_fps : json(1);
  s["source_milli_fps"] = source_milli_fps_;
  s["sampling"] = r7i ? "source_cadence" : "frame_stride";
  s["preparation_path"] = preparation_path_;
  s["cleanup_confirmed"] = cleanup_confirmed_;
  s["stop_ack_confirmed"] = stop_ack_confirmed_;
  s["independent_idle_confirmed"] = independent_idle_confirmed_;
  s["diagnostics"] = diagnostics_;
  // For kind 2 a limit of 2 or more is reported as 1.5, the rate record() tests; a lower one is
  // reported as it is.
  const double tf = r7i ? (policy.tfMaxFps < 2 ? double(policy.tfMaxFps) : 1.5) : double(policy.tfMaxFps);
  s["rate_policy"] = {{"raw12_max_fps", 2},
                      {"tf_max_fps", tf},
                      {"available_record_fps", r7i ? tf : double(policy.periodicMaxFps)},
                      {"card_bytes", policy.cardBytes},
                      {"sd_identified", policy.sdIdentified},
                      {"qualified_capture_fps", r7i ? 2 : 1}};
  s["timing"] = kind_ == 3 ? "independent-camera-timestamps-not-a-synchronized-set"
                           : "per-image-discriminator-device-clock";
  return s;
}

}  // namespace orvexk7m
