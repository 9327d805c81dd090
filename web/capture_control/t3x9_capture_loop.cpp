/*
 * Runs one capture in three stages that share a Run: bringUp opens the client and starts the
 * source, loop reads frames until a stop or an exception, and cleanup follows in either case. A
 * stage ends the capture early by throwing; operator() turns that into the controller's failure
 * text, except for a cancelled start. Camera faults don't throw but are passed to the controller
 * under its mutex, which also guards the queues that handleChunk fills for the decode threads.
 */
#include "capture_control/t3x9_capture_loop.hpp"

#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "capture_control/preview.hpp"
#include "capture_control/preview_store.hpp"
#include "capture_control/profile_image_assembler.hpp"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/events.hpp"
#include "server/http_error.hpp"

namespace orvexk7m {
namespace {

using orvex_web::web::HttpError;
using Lock = std::unique_lock<LevelMutex>;

// The bring-up's answer to a stop requested before the source was started:
// the capture ends quietly ("idle", no error).
class CaptureCancelled : public HttpError {
 public:
  CaptureCancelled() : HttpError("Capture cancelled", 409) {}
};

// stat follows symbolic links, so a link to a socket counts; a missing path gives false, which the
// start-up wait treats as not ready yet.
bool isSocket(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The agent's camera failure codes: GPU unavailable, encoder failure and
// recording queue overflow of camera (code & 3).
bool cameraFailure(uint16_t code) {
  return (code >= 0x7200 && code <= 0x7203) || (code >= 0x7210 && code <= 0x7213) ||
         (code >= 0x7220 && code <= 0x7223);
}

std::vector<uint8_t> startPayload() {
  std::vector<uint8_t> p(20);
  orvex::le::store32(p.data(), 1280);
  orvex::le::store32(p.data() + 4, 1024);
  orvex::le::store32(p.data() + 8, T3x9CaptureLoop::kStartRate);
  orvex::le::store32(p.data() + 12, T3x9CaptureLoop::kStartBudget);
  orvex::le::store32(p.data() + 16, T3x9CaptureLoop::kStartMode);
  return p;
}

// The start counts as accepted only if the reply carries the requested mode at offset 16, the
// place where startPayload put it.
bool acknowledged(const orvex::Frame &f) {
  return f.type == orvex::FrameType::VIDEO_STATUS && f.payload.size() == 20 && f.payload[0] == 1 &&
         f.payload[1] == 4 && orvex::le::load32(f.payload.data() + 16) == T3x9CaptureLoop::kStartMode;
}

}  // namespace

// State local to one run.
struct T3x9CaptureLoop::Run {
  std::shared_ptr<orvex::roziraz::Client> client;
  std::unique_ptr<Preview> preview;
  std::string preview_run;
  orvex::capture::ProfileImageAssembler assembler;
  bool have_transfer = false;  // the first completed item is free
  uint32_t last_transfer = 0;
  uint64_t dropped_at_start = 0;
  double loop_start = 0;
  double next_watchdog = 0;
  // Set by loop on a requested stop; cleanup sends stopVideo only then, not after a failure.
  bool normal_stop = false;
};

double T3x9CaptureLoop::seconds() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

Controller::CaptureLoop t3x9CaptureLoop(T3x9LoopClock clock) {
  return [loop = T3x9CaptureLoop(std::move(clock))](Controller &c) { loop(c); };
}

void T3x9CaptureLoop::fail(Controller &c, const std::string &text) { c.failCapture(text); }

void T3x9CaptureLoop::operator()(Controller &c) const {
  Run run;
  try {
    bringUp(c, run);
    loop(c, run);
  } catch (const CaptureCancelled &) {
    // Stopped before the source ran: nothing was lost, nothing to report.
  } catch (const std::exception &e) {
    // Also when a stop was requested meanwhile: a failure that met the stop
    // (a gap, a lost queue, a device error) still cost data, and the
    // recording must not be finalised as clean.
    fail(c, e.what());
  } catch (...) {
    fail(c, "Capture loop failed");
  }
  cleanup(c, run);
}

void T3x9CaptureLoop::bringUp(Controller &c, Run &run) const {
  {
    // Copied under the mutex so that the preview callback and cleanup can use the name later
    // without locking.
    Lock lock(c.mutex_);
    run.preview_run = c.preview_run_;
  }
  orvex_web::web::PreviewStore *store = c.previews_;
  const std::string preview_run = run.preview_run;
  run.preview = std::make_unique<Preview>([store, preview_run](unsigned slot, const std::string &payload) {
    if (store != nullptr) store->ingest(preview_run, slot, payload);
  });

  const double entry = seconds();
  const double deadline = entry + std::chrono::duration<double>(kSocketWait).count();
  while (!c.stopRequested() && !isSocket(c.socket_) && seconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The stop is tested before the socket, so a stop during the wait ends quietly instead of as a
  // 503.
  if (c.stopRequested()) throw CaptureCancelled();
  if (!isSocket(c.socket_)) throw HttpError("Device is not ready; retry after initialization", 503);

  // Held until the source is acknowledged and marked as capturing. If something throws in between,
  // unwinding releases it before cleanup locks it again.
  Lock control(c.control_);
  orvex::roziraz::ClientOptions options;
  options.socket_path = c.socket_;
  options.command_timeout_ms = 10000;
  options.imu_queue_capacity = 8192;
  options.frame_set_queue_capacity = 4;
  options.raw_queue_frames = 1024;
  options.raw_queue_bytes = 128u << 20;
  options.queue_stream_frames = true;
  run.client = std::make_shared<orvex::roziraz::Client>(orvex::roziraz::Client::open(options));
  {
    Lock lock(c.mutex_);
    c.active_client_ = run.client;
  }
  run.client->setKeepaliveEnabled(true, 1000);
  orvex::Frame reply;
  try {
    reply = run.client->command(orvex::FrameType::VIDEO_START, startPayload(), 30000);
  } catch (const orvex::roziraz::Error &e) {
    // Only a refusal gets the capture's own text; other client errors pass on with their own
    // message.
    if (e.code() != orvex::roziraz::ErrorCode::rejected) throw;
    // The agent's refusal is its answer: logged, then the capture's text.
    std::cerr << "orvex-web-server: T3X9 source start refused: " << e.what() << "\n";
    throw HttpError("T3X9 profile options not acknowledged", 503);
  }
  if (!acknowledged(reply)) throw HttpError("T3X9 profile options not acknowledged", 503);
  c.markCapturing();
  control.unlock();

  run.loop_start = seconds();
  run.next_watchdog = run.loop_start;
  // Baseline for the overflow check in loop: drops counted before this point don't end the
  // capture.
  run.dropped_at_start = run.client->droppedRawFrames();
}

void T3x9CaptureLoop::loop(Controller &c, Run &run) const {
  for (;;) {
    if (c.stopRequested()) {
      run.normal_stop = true;
      return;
    }
    const double now = seconds();
    if (now >= run.next_watchdog) {
      watchdog(c, run, now);
      // Counted from now, not from the missed deadline, so a slow pass isn't followed by a burst
      // of checks.
      run.next_watchdog = now + std::chrono::duration<double>(kWatchdogEvery).count();
    }
    run.preview->flush();
    std::optional<orvex::Frame> frame;
    try {
      frame = run.client->readFrame(250);
    } catch (const orvex::roziraz::Error &e) {
      // A timeout is normal: the pass ends without a frame, and the stop request and the watchdog
      // get their turn.
      if (e.code() != orvex::roziraz::ErrorCode::timeout) throw;
    }
    // Tested before the frame is used, and after timeouts too, since a single dropped frame is
    // enough to make the recording incomplete.
    if (run.client->droppedRawFrames() != run.dropped_at_start)
      throw HttpError("Local data queue overflow; recording is incomplete", 503);
    if (!frame) continue;
    if (frame->type == orvex::FrameType::ERROR) {
      handleError(c, *frame);
    } else if (frame->type == orvex::FrameType::VIDEO_CHUNK) {
      handleChunk(c, run, *frame);
    }
  }
}

void T3x9CaptureLoop::watchdog(Controller &c, const Run &run, double now) {
  const double stale = std::chrono::duration<double>(kStaleAfter).count();
  Lock lock(c.mutex_);
  for (unsigned i = 0; i < 4; ++i) {
    const Controller::Camera &cam = c.cameras_[i];
    // A camera that has decoded nothing yet is measured from the loop's start: with loop_start at
    // 100.0 it is faulted once now passes 106.0.
    const double since = cam.decoded_at != 0 ? cam.decoded_at : run.loop_start;
    if (now - since > stale) c.faultLocked(i, "Camera data is stale or missing");
  }
  if (!c.recording_) return;
  // The recording's mutex inside the controller's, as everywhere.
  const std::string aux = c.recording_->auxiliaryError();
  if (!aux.empty()) c.recording_->finish(aux);
}

void T3x9CaptureLoop::handleError(Controller &c, const orvex::Frame &frame) {
  if (frame.payload.size() < 2) throw HttpError("Device error", 503);
  const uint16_t code = orvex::le::load16(frame.payload.data());
  if (!cameraFailure(code)) throw std::runtime_error("Device reported a capture error");
  Lock lock(c.mutex_);
  // Each accepted code range starts at a multiple of 4, so the low two bits are the camera: 0x7212
  // gives 2.
  c.faultLocked(code & 3u, "Camera compression or queue failure");
}

void T3x9CaptureLoop::handleChunk(Controller &c, Run &run, const orvex::Frame &frame) {
  std::optional<orvex::capture::ProfileImage> done = run.assembler.ingest(orvex::parseVideoChunkView(frame));
  if (!done) return;
  const uint32_t transfer = done->frame_id;
  // Transfer ids run over all cameras: after 7 the next completed item must be 8, whichever camera
  // it comes from.
  if (run.have_transfer && transfer != run.last_transfer + 1) throw HttpError("Transport frame gap", 503);
  run.have_transfer = true;
  run.last_transfer = transfer;
  // Acknowledged before the queue limit is tested, so an item dropped below has been acknowledged
  // too.
  run.client->sendVideoAck(transfer);

  const unsigned camera = done->camera;  // 0..3: the assembler checked it
  auto image = std::make_shared<const orvex::capture::ProfileImage>(std::move(*done));
  Lock lock(c.mutex_);
  Controller::Camera &cam = c.cameras_[camera];
  if (cam.queue.size() >= kDecodeQueueLimit) {
    // A slow camera loses items rather than stalling the stream.
    c.faultLocked(camera, "Decode queue overflow");
    ++cam.preview_skipped;
    return;
  }
  Controller::Work work;
  work.image = std::move(image);
  if (c.recording_) {
    // If enrolLocked refuses, work.recording stays empty and the image is still queued for
    // decoding, just not for the recording.
    std::lock_guard recording_lock(c.recording_->mutex());
    if (c.recording_->enrolLocked()) work.recording = c.recording_;
  }
  cam.queue.push_back(std::move(work));
  c.cv_.notify_all();
}

void T3x9CaptureLoop::cleanup(Controller &c, Run &run) {
  {
    Lock control(c.control_);
    {
      Lock lock(c.mutex_);
      // The controller's reference goes first, under the mutex, so the client is no longer
      // published when it is closed.
      c.active_client_.reset();
    }
    if (run.client) {
      if (run.normal_stop) {
        // A failing stop is reported but not thrown, so close() and the preview disconnect still
        // run.
        try {
          run.client->stopVideo();
        } catch (const std::exception &e) {
          fail(c, std::string("Capture stop failed: ") + e.what());
        }
      }
      run.client->close();
    }
  }
  if (c.previews_ != nullptr) c.previews_->disconnect(run.preview_run, true);
  // The controller's run thread then hands the recording to finalisation,
  // settles the state and clears `running`.
}

}  // namespace orvexk7m
