// R7I row/gain camera control: the idle settings while this client's streams
// are stopped (synchronous), and GET/SET during its capture (asynchronous:
// the completion arrives among the stream frames and the caller hands it
// back). A request whose outcome is not known is never repeated: camera
// control stays refused until the client is reopened.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "client_async.hpp"
#include "client_impl.hpp"
#include "orvex/camera_control.hpp"
#include "orvex/detail/bytes.hpp"

namespace orvex::roziraz {

namespace {

using orvex::detail::readLe64;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIdleTimeoutMs = 2000;

// Request layout (SET and IDLE_STAGE): epoch at 8, replaced revision at 16,
// four 20-byte configurations at 24. The replies carry the configurations at
// 48 (196) and 32 (112-byte 197).
constexpr size_t kRequestEpoch = 8;
constexpr size_t kRequestRevision = 16;
constexpr size_t kRequestConfigs = 24;
constexpr size_t kConfigsBytes = 80;
constexpr size_t kStatusConfigs = 48;
constexpr size_t kIdleConfigs = 32;

bool sameConfigBytes(const Bytes &request, const Bytes &reply, size_t reply_offset) {
  return request.size() >= kRequestConfigs + kConfigsBytes &&
         reply.size() >= reply_offset + kConfigsBytes &&
         std::equal(request.begin() + kRequestConfigs,
                    request.begin() + kRequestConfigs + kConfigsBytes,
                    reply.begin() + static_cast<std::ptrdiff_t>(reply_offset));
}

// The state every idle call requires; throws the matching logic error.
void requireIdleControl(const Client &client, const Client::Impl *impl) {
  if (!client.isOpen() || impl->stream_active.load() != 0 || impl->transfer_active.load() != 0)
    throw std::logic_error("idle configuration requires this client's stopped streams");
  if (impl->cameraControlPending() || impl->liveExposureRowsPending())
    throw std::logic_error("previous control pending or unconfirmed");
  if (impl->r7iRequestPending()) throw std::logic_error("recording control pending or unconfirmed");
}

void requireCapture(const Client &client, const Client::Impl *impl) {
  if (!client.isOpen() || impl->stream_active.load() == 0)
    throw std::logic_error("camera control requires this client's active capture");
}

void requireNoPendingControl(const Client::Impl &impl) {
  if (impl.cameraControlPending() || impl.liveExposureRowsPending())
    throw std::logic_error("previous camera control pending or unconfirmed");
}

void requireNoRecordingRequest(const Client::Impl &impl) {
  if (impl.r7iRequestPending()) throw std::logic_error("recording control pending or unconfirmed");
}

void claimQueue(Client::Impl &impl) {
  if (!detail::claimLosslessQueue(impl))
    throw std::logic_error("camera control requires an intact camera/IMU receive queue");
}

// Sends one GET or SET; the in-flight flag stays set when the send fails.
uint32_t sendControl(Client::Impl &impl, FrameType type, const Bytes &payload) {
  auto &cc = impl.camera_control;
  cc.in_flight = true;
  cc.set_request = type == FrameType::CAMERA_CONTROL_SET;
  if (cc.set_request) cc.set_payload = payload;
  const uint32_t sequence = impl.writeNextFrame(type, payload);
  if (sequence == 0) throw std::runtime_error("invalid camera control sequence");
  cc.pending_sequence = sequence;
  cc.in_flight = false;
  return sequence;
}

}  // namespace

bool Client::cameraControlPending() const noexcept {
  return isOpen() && impl_->cameraControlPending();
}

CameraControlIdleStatus Client::cameraControlIdle() {
  requireIdleControl(*this, impl_.get());
  try {
    return parseCameraControlIdleStatus(command(FrameType::CAMERA_CONTROL_IDLE_GET,
                                                makeCameraControlGetPayload(), kIdleTimeoutMs));
  } catch (const orvex::detail::IdleControlReadRejected &) {
    throw;  // the agent refused the read: nothing is in doubt
  } catch (...) {
    impl_->camera_control.idle_unconfirmed = true;
    throw;
  }
}

CameraControlIdleStatus Client::stageCameraControlIdle(const CameraControlIdleStatus &idle,
                                                       const CameraRowGainConfigs &configs) {
  requireIdleControl(*this, impl_.get());
  const Bytes request = makeCameraControlIdleStagePayload(idle, configs);
  try {
    const Frame reply =
        command(FrameType::CAMERA_CONTROL_IDLE_STAGE, request, kIdleTimeoutMs);
    CameraControlIdleStatus staged = parseCameraControlIdleStatus(reply);
    if (staged.capture_epoch != readLe64(request, kRequestEpoch) ||
        staged.staged_revision != readLe64(request, kRequestRevision) + 1 ||
        !sameConfigBytes(request, reply.payload, kIdleConfigs))
      throw std::runtime_error("idle staging acceptance does not match request");
    return staged;
  } catch (...) {
    impl_->camera_control.idle_unconfirmed = true;
    throw;
  }
}

uint32_t Client::beginCameraControlGet() {
  requireCapture(*this, impl_.get());
  requireNoPendingControl(*impl_);
  requireNoRecordingRequest(*impl_);
  claimQueue(*impl_);
  return sendControl(*impl_, FrameType::CAMERA_CONTROL_GET, makeCameraControlGetPayload());
}

uint32_t Client::beginCameraControlSet(const CameraControlStatus &status,
                                       const CameraRowGainConfigs &configs) {
  requireCapture(*this, impl_.get());
  requireNoPendingControl(*impl_);
  if (!status.running || status.control_error != 0)
    throw std::logic_error("camera controller is not running");
  const Bytes payload =
      makeCameraControlSetPayload(status.capture_epoch, status.config_revision, configs);
  requireNoRecordingRequest(*impl_);
  claimQueue(*impl_);
  return sendControl(*impl_, FrameType::CAMERA_CONTROL_SET, payload);
}

bool Client::finishCameraControl(const Frame &frame, CameraControlStatus &status) {
  if (!isOpen()) throw std::runtime_error("client is not open");
  auto &cc = impl_->camera_control;
  if (cc.pending_sequence == 0 || frame.sequence != cc.pending_sequence ||
      (frame.type != FrameType::CAMERA_CONTROL_RESPONSE && frame.type != FrameType::ERROR))
    return false;
  if (cc.in_flight) throw std::runtime_error("camera control reply already invalidated");
  cc.in_flight = true;  // stays set unless the completion checks out

  if (frame.type == FrameType::ERROR) {
    if (!detail::wellFormedError(frame)) throw std::runtime_error("invalid camera control error");
    // The agent refused the request: its state is known, a new one may follow.
    cc.pending_sequence = 0;
    cc.in_flight = false;
    throw std::runtime_error("camera control rejected: " + detail::errorFrameText(frame));
  }
  const CameraControlStatus reply = parseCameraControlStatus(frame);
  if (cc.set_request) {
    const Bytes &request = cc.set_payload;
    if (request.size() < kRequestConfigs + kConfigsBytes ||
        reply.capture_epoch != readLe64(request, kRequestEpoch) ||
        reply.config_revision != readLe64(request, kRequestRevision) + 1 ||
        !sameConfigBytes(request, frame.payload, kStatusConfigs))
      throw std::runtime_error("camera control acceptance does not match request");
  }
  status = reply;
  cc.pending_sequence = 0;
  cc.in_flight = false;
  cc.set_payload.clear();
  return true;
}

}  // namespace orvex::roziraz
