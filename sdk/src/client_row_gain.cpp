// R7I row/gain camera control: the idle settings while this client's streams
// are stopped (synchronous), and GET/SET during its capture (asynchronous:
// the completion arrives among the stream frames and the caller hands it
// back). A request whose outcome is not known is never repeated: camera
// control stays refused until the client is reopened.
#include <array>
#include <stdexcept>
#include <string>

#include "client_async.hpp"
#include "client_impl.hpp"
#include "orvex/camera_control.hpp"
#include "orvex/records/camera_control.hpp"

namespace orvex::roziraz {

namespace {

using Bytes = std::vector<uint8_t>;
using SetRequest = orvex::records::CameraControlSetRequest;

constexpr uint32_t kIdleTimeoutMs = 2000;

// The SET or IDLE_STAGE payload this client sent, as the agent read it.
// False when it is not a whole request, which no acceptance can match.
bool sentRequest(const Bytes &payload, SetRequest *out) {
  if (payload.size() < SetRequest::kSize) return false;
  orvex::records::decode(payload.data(), payload.size(), out);
  return true;
}

// The configurations a reply carries. The fields of an entry cover all its
// 20 bytes, so equal entries are equal bytes: the agent echoes exactly what
// it accepted.
template <class Reply>
std::array<orvex::records::RowGainConfigEntry, 4> replyConfigs(const Bytes &payload) {
  Reply r;
  orvex::records::decode(payload.data(), payload.size(), &r);
  return r.configs;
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
    SetRequest sent;
    if (!sentRequest(request, &sent) || staged.capture_epoch != sent.epoch ||
        staged.staged_revision != sent.revision + 1 ||
        sent.configs != replyConfigs<orvex::records::CameraControlIdleResponse>(reply.payload))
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
    SetRequest sent;
    if (!sentRequest(cc.set_payload, &sent) || reply.capture_epoch != sent.epoch ||
        reply.config_revision != sent.revision + 1 ||
        sent.configs != replyConfigs<orvex::records::CameraControlResponse>(frame.payload))
      throw std::runtime_error("camera control acceptance does not match request");
  }
  status = reply;
  cc.pending_sequence = 0;
  cc.in_flight = false;
  cc.set_payload.clear();
  return true;
}

}  // namespace orvex::roziraz
