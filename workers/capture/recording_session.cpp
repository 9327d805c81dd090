/*
 * Runs the life of one dataset recording on top of a running capture. A start builds an
 * AsyncRecorder, frame sets are counted and moved into it, and a stop, failure or shutdown closes
 * admission and asks the recorder to finish. The recorder is kept until collect() has joined it
 * and taken its results, and while it exists no new start is accepted. The owner has to keep
 * calling tick(), because that is what notices recorder errors, low disk space and a completed
 * save.
 */
#include "recording_session.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvex::capture_worker {

void RecordingSession::start(const std::filesystem::path &dir, uint64_t elapsed_us, const Counts &capture) {
  if (recorder_) throw std::runtime_error("recording or saving already active");
  if (capture.camera_fps < 1 || capture.camera_fps > 10) {
    throw std::runtime_error(
        "Web recording supports camera rates of 1-10 FPS; stop capture and restart at 10 FPS or lower");
  }
  dataset_ = dir;
  start_elapsed_us = elapsed_us;
  stop_elapsed_us = 0;
  bytes = 0;
  error.clear();
  counts = Counts();
  counts.camera_fps = capture.camera_fps;
  counts.startup_ready = capture.startup_ready;
  counts.startup_ready_mask = capture.startup_ready_mask;
  raw_drops_baseline = capture.raw_drops;
  startup_pending = !capture.startup_ready;
  if (capture.startup_ready) {
    // The boundary lies one microsecond past the newest time the capture has seen, so data already
    // delivered stays out: a maximum of 1000000 makes 1000001 the first accepted time.
    counts.recording_start_us =
        1 + std::max({capture.last_camera_us, capture.last_imu_us[0], capture.last_imu_us[1], capture.recording_start_us});
  }
  recorder_ = std::make_unique<AsyncRecorder>(dir, imu_sensor_count, lidar, lidar_imu, gnss_socket, kQueueLimit);
  active = true;
  state = "starting";
}

void RecordingSession::camera(roziraz::FrameSet &&set) {
  if (!active || !recorder_) return;
  if (set.trigger_time_ns / 1000 < counts.recording_start_us) return;
  counts.camera(set);
  recorder_->camera(std::move(set), counts);
}

void RecordingSession::stopRequest() { recorder_->requestStop(error.empty(), error, counts, lidar); }

void RecordingSession::stop(uint64_t elapsed_us) {
  if (!recorder_ || !active) return;
  active = false;
  stop_elapsed_us = elapsed_us;
  state = "saving";
  stopRequest();
}

void RecordingSession::fail(uint64_t elapsed_us, const std::string &text) {
  error = text;
  if (!recorder_) {
    state = "error";
    return;
  }
  // While a save is already running only the error text changes here; collect() passes it on with
  // its own stop request.
  if (active) {
    stop_elapsed_us = elapsed_us;
    active = false;
    state = "saving";
    stopRequest();
  }
}

void RecordingSession::collect() {
  stopRequest();
  recorder_->join();
  const std::string failure = recorder_->error();
  if (!failure.empty()) error = failure;
  bytes = recorder_->bytesWritten();
  // The merged counts have to be taken before the reset, since json() falls back to this copy once
  // the recorder is gone.
  counts = recorder_->merged(counts);
  recorder_.reset();
  active = false;
  state = error.empty() ? "idle" : "error";
}

void RecordingSession::tick(uint64_t elapsed_us, uint64_t reserve_bytes, bool check_space) {
  if (!recorder_) return;
  try {
    bytes = recorder_->bytesWritten();
    const std::string failure = recorder_->error();
    if (!failure.empty()) {
      fail(elapsed_us, failure);
    } else if (active) {
      if (check_space) {
        uint64_t free = 0;
        bool measured = true;
        // A failed measurement ends the recording through fail(), whereas the outer catch would
        // only store the text.
        try {
          free = freeBytes(dataset_.parent_path().empty() ? std::string(".") : dataset_.parent_path().string());
        } catch (const std::exception &) {
          measured = false;
        }
        if (!measured) fail(elapsed_us, "cannot check recording disk space");
        else if (free < reserve_bytes) fail(elapsed_us, "disk reserve reached; recording stopped, capture continues");
      }
      if (active && recorder_->started()) state = "recording";
    }
    // collect() joins the recorder, so testing done() first keeps tick() from blocking on a save.
    if (!recorder_->done()) return;
    collect();
  } catch (const std::exception &e) {
    error = e.what();
  }
}

void RecordingSession::shutdown(uint64_t elapsed_us, const std::string &text) {
  if (!recorder_) return;
  try {
    if (active) {
      stop_elapsed_us = elapsed_us;
      active = false;
      if (!text.empty()) error = text;
      state = "saving";
      stopRequest();
    }
    collect();
  } catch (const std::exception &e) {
    error = e.what();
  }
}

std::string RecordingSession::json(uint64_t elapsed_us) const {
  std::string o = std::string("\"recording\":") + (active ? "true" : "false");
  o += ",\"recording_state\":" + quote(state);
  o += ",\"recording_error\":" + quote(error);
  o += ",\"dataset\":" + (dataset_.empty() ? std::string("null") : quote(dataset_.filename().string()));
  // After a stop the elapsed time stands still, and a time before the start gives 0 instead of a
  // wrapped unsigned difference.
  const uint64_t t = active ? elapsed_us : stop_elapsed_us;
  const double seconds = t < start_elapsed_us ? 0.0 : static_cast<double>(t - start_elapsed_us) / 1000000.0;
  o += ",\"recording_elapsed_s\":" + formatG6(seconds);
  o += ",\"bytes\":" + std::to_string(bytes);
  o += ",\"recording_counts\":{" + (recorder_ ? recorder_->merged(counts) : counts).json() + '}';
  return o;
}

}  // namespace orvex::capture_worker
