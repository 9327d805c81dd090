// R7I profile-path video: full-resolution strict capture, the thumbnail
// preview, and the asynchronous switches of a running thumbnail stream into
// recording (1500 milli-FPS), out of it, and back to the 2000 milli-FPS
// preview. A switch whose completion is refused or does not match leaves the
// client unresolved: no retry, no fallback to another mode; the caller stops
// capture and reconnects.
#include <stdexcept>

#include "client_async.hpp"
#include "client_impl.hpp"
#include "orvex/detail/bytes.hpp"

namespace orvex::roziraz {

namespace {

using orvex::detail::appendLe32;
using orvex::detail::readLe16;
using orvex::detail::readLe32;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVideoStartTimeoutMs = 30000;
constexpr uint32_t kByteBudget = 26214400;  // 25 MiB
constexpr uint32_t kFullWidth = 5120;
constexpr uint32_t kFullHeight = 3072;
constexpr uint32_t kFullRate = 2;  // frames per second
constexpr uint32_t kThumbWidth = 640;
constexpr uint32_t kThumbHeight = 384;
constexpr uint16_t kPreviewMilliFps = 2000;
constexpr uint16_t kRecordingMilliFps = 1500;
// Mode bits: 0 profile delivery, 1 GPU RAW12, 2 strict, 3 thumbnails,
// 4 recording, 5 source cadence.
constexpr uint32_t kModeStrictCapture = 7;
constexpr uint32_t kModeThumbnailCadence = 47;
constexpr uint32_t kModeThumbnailRecording = 63;

Bytes videoStartPayload(uint32_t width, uint32_t height, uint32_t rate, uint32_t mode) {
  Bytes p;
  p.reserve(20);
  appendLe32(&p, width);
  appendLe32(&p, height);
  appendLe32(&p, rate);
  appendLe32(&p, kByteBudget);
  appendLe32(&p, mode);
  return p;
}

// VIDEO_START of a thumbnail stream at `milli_fps`, recording or not.
Bytes thumbnailStart(bool recording, uint16_t milli_fps) {
  return videoStartPayload(kThumbWidth, kThumbHeight, milli_fps,
                           recording ? kModeThumbnailRecording : kModeThumbnailCadence);
}

bool videoStatusIs(const Frame &f, uint16_t rate, uint32_t width, uint32_t height,
                   uint32_t mode) {
  const Bytes &p = f.payload;
  return f.type == FrameType::VIDEO_STATUS && p.size() == 20 && p[0] == 1 && p[1] == 4 &&
         readLe16(p, 2) == rate && readLe32(p, 4) == width && readLe32(p, 8) == height &&
         readLe32(p, 12) == kByteBudget && readLe32(p, 16) == mode;
}

// Checks a thumbnail VIDEO_STATUS; returns the accepted mode.
uint32_t thumbnailStatus(const Frame &f, bool recording, uint16_t milli_fps) {
  const uint32_t mode = recording ? kModeThumbnailRecording : kModeThumbnailCadence;
  if (f.flags != 0 || !videoStatusIs(f, milli_fps, kThumbWidth, kThumbHeight, mode))
    throw Error(ErrorCode::bad_response,
                "R7I source cadence/thumbnail delivery not acknowledged; no legacy fallback");
  return mode;
}

bool thumbnailCapturing(const Client::Impl &impl) {
  return impl.r7i.thumbnail_active != 0 && impl.stream_active.load() != 0 &&
         impl.transfer_active.load() != 0;
}

}  // namespace

std::array<uint32_t, 4> Client::startOrvexk7mVideo() {
  connected();
  // The profile chunks of this stream reach the caller only through the raw
  // queue (the frame-set assembler leaves them alone): a client that does not
  // queue stream frames would lose every one of them without a word.
  if (!impl_->options.queue_stream_frames)
    throw std::logic_error("R7I full-resolution capture requires queue_stream_frames");
  // A full-resolution stream is no thumbnail stream, whatever ran before.
  impl_->r7i.thumbnail_active = 0;
  impl_->setLossless();
  const Frame reply =
      command(FrameType::VIDEO_START,
              videoStartPayload(kFullWidth, kFullHeight, kFullRate, kModeStrictCapture),
              kVideoStartTimeoutMs);
  if (!videoStatusIs(reply, kFullRate, kFullWidth, kFullHeight, kModeStrictCapture))
    throw Error(ErrorCode::bad_response,
                "Orvex-R7I 2FPS 5120x3072 capture options were not acknowledged");
  return {1, kFullWidth, kFullHeight, kByteBudget};
}

std::array<uint32_t, 4> Client::startOrvexk7mPreview() {
  connected();
  Impl &impl = *impl_;
  if (impl.stream_active.load() != 0 || impl.transfer_active.load() != 0)
    throw std::logic_error("capture already active");
  if (!detail::claimLosslessQueue(impl))
    throw std::logic_error("intact thumbnail/IMU receive queue required");
  impl.r7i.thumbnail_active = 0;  // set again only by this start's confirmation
  const Frame reply =
      command(FrameType::VIDEO_START, thumbnailStart(false, kPreviewMilliFps), kVideoStartTimeoutMs);
  thumbnailStatus(reply, false, kPreviewMilliFps);
  impl.r7i.thumbnail_active = 1;
  impl.r7i.recording_confirmed = 0;
  impl.r7i.restore_pending = 0;
  impl.r7i.restore_needed = 0;
  impl.r7i.source_milli_fps = kPreviewMilliFps;
  return {1, kThumbWidth, kThumbHeight, kByteBudget};
}

uint32_t Client::beginOrvexk7mRecording(bool recording) {
  connected();
  Impl &impl = *impl_;
  auto &r = impl.r7i;
  if (!thumbnailCapturing(impl) || impl.liveExposureRowsPending() || impl.r7iRequestPending() ||
      impl.cameraControlPending())
    throw std::logic_error(
        "recording intent requires active thumbnail capture and no unresolved control");
  const bool allowed = recording ? r.recording_confirmed == 0 && r.restore_needed == 0 &&
                                       r.source_milli_fps == kPreviewMilliFps
                                 : r.recording_confirmed != 0 &&
                                       r.source_milli_fps == kRecordingMilliFps;
  if (!allowed)
    throw std::logic_error(
        "recording requires preview restored; close requires confirmed 1.5FPS recording");

  r.requested_recording = recording ? 1 : 0;
  r.unresolved = 1;
  r.restore_pending = 0;
  const uint32_t sequence =
      impl.writeNextFrame(FrameType::VIDEO_START, thumbnailStart(recording, kRecordingMilliFps));
  if (sequence == 0) throw std::runtime_error("invalid recording request sequence");
  r.unresolved = 0;
  r.pending_sequence = sequence;
  return sequence;
}

bool Client::finishOrvexk7mRecording(const Frame &frame, bool &recording) {
  connected();
  auto &r = impl_->r7i;
  if (r.restore_pending != 0 || r.pending_sequence == 0 || frame.sequence != r.pending_sequence ||
      (frame.type != FrameType::VIDEO_STATUS && frame.type != FrameType::ERROR))
    return false;
  r.unresolved = 1;  // stays set unless the completion checks out
  if (frame.type == FrameType::ERROR)
    throw Error(ErrorCode::rejected, "recording intent unconfirmed; stop capture, no retry");
  const bool requested = r.requested_recording != 0;
  thumbnailStatus(frame, requested, kRecordingMilliFps);
  recording = requested;
  r.unresolved = 0;
  r.recording_confirmed = requested ? 1 : 0;
  r.restore_needed = requested ? 0 : 1;
  r.source_milli_fps = kRecordingMilliFps;
  r.pending_sequence = 0;
  return true;
}

uint32_t Client::beginOrvexk7mPreviewRestore(bool drained) {
  connected();
  Impl &impl = *impl_;
  auto &r = impl.r7i;
  if (!drained || !thumbnailCapturing(impl) || r.recording_confirmed != 0 ||
      r.restore_needed == 0 || r.source_milli_fps != kRecordingMilliFps ||
      impl.r7iRequestPending() || impl.liveExposureRowsPending() || impl.cameraControlPending())
    throw std::logic_error(
        "preview restore requires closed, fully drained/fsynced recording and no pending control");
  r.restore_pending = 1;
  r.requested_recording = 0;
  r.unresolved = 1;
  const uint32_t sequence =
      impl.writeNextFrame(FrameType::VIDEO_START, thumbnailStart(false, kPreviewMilliFps));
  if (sequence == 0) throw std::runtime_error("invalid preview restore sequence");
  r.unresolved = 0;
  r.pending_sequence = sequence;
  return sequence;
}

bool Client::finishOrvexk7mPreviewRestore(const Frame &frame) {
  connected();
  auto &r = impl_->r7i;
  if (r.restore_pending == 0 || r.pending_sequence == 0 || frame.sequence != r.pending_sequence ||
      (frame.type != FrameType::VIDEO_STATUS && frame.type != FrameType::ERROR))
    return false;
  r.unresolved = 1;  // stays set unless the completion checks out
  if (frame.type == FrameType::ERROR)
    throw Error(ErrorCode::rejected, "preview source restore unconfirmed; stop, no retry");
  thumbnailStatus(frame, false, kPreviewMilliFps);
  r.unresolved = 0;
  r.restore_pending = 0;
  r.restore_needed = 0;
  r.source_milli_fps = kPreviewMilliFps;
  r.pending_sequence = 0;
  return true;
}

bool Client::orvexk7mRecordingPending() const {
  connected();
  return impl_->r7iRequestPending();
}

uint16_t Client::orvexk7mSourceMilliFps() const {
  connected();
  const Impl &impl = *impl_;
  if (!thumbnailCapturing(impl) || impl.r7iRequestPending()) return 0;
  return impl.r7i.source_milli_fps;
}

}  // namespace orvex::roziraz
