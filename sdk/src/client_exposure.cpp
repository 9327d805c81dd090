// Exposure control: the configuration and its limits (synchronous), and live
// integer-row exposure while video streams (asynchronous: the completion
// arrives among the stream frames and the caller hands it back).
#include <stdexcept>
#include <string>

#include "client_async.hpp"
#include "client_impl.hpp"
#include "orvex/detail/bytes.hpp"
#include "orvex/exposure.hpp"

namespace orvex::roziraz {

namespace {

using orvex::detail::appendLe16;
using orvex::detail::appendLe32;
using Bytes = std::vector<uint8_t>;

// Upper bound handed to every synchronous command() in this file. The live-row path does not use
// it, because its request is written without waiting for a reply.
constexpr uint32_t kExposureTimeoutMs = 5000;
// Whole payload in bytes: version 2, size 2, mask 4, automatic mask 1, target 1, unified 2, then
// four 4-byte exposures and four 4-byte gains, 12 + 16 + 16 = 44. It is also written into the
// payload as its size field, so it must change together with the layout.
constexpr uint16_t kExposureSetSize = 44;
// Version 2 and size 2, followed by six 4-byte words: 4 + 24 = 28.
constexpr uint16_t kLimitsSetSize = 28;
// Both bounds are inclusive. Zero lies outside the range, which lets it mark an unselected camera
// in a live request.
constexpr uint16_t kLiveRowsMin = 3;
constexpr uint16_t kLiveRowsMax = 4096;
// Gain of 1x in the gain_x1024 scale. Live requests send it for all four cameras, and the reply
// has to report it back for all four.
constexpr uint32_t kUnitGain = 1024;

constexpr const char *kExposureText = "camera exposure time must be 50..995000 us";
constexpr const char *kGainText = "SC130GS gain must be 1x..124x in 1/32x steps";
constexpr const char *kTargetText = "automatic exposure target_brightness must be 1..255";

void requireOpen(const Client &client) {
  if (!client.isOpen()) throw std::runtime_error("client is not open");
}

// Serialises both forms of EXPOSURE_SET, little-endian and in fixed order. Version 3 carries
// exposure times in the four exposure slots, while version 4 carries row counts there. Nothing is
// range-checked here, so callers validate first.
Bytes exposureSetPayload(uint16_t version, uint32_t mask, uint8_t automatic_mask, uint8_t target,
                         uint16_t unified, const std::array<uint32_t, 4> &exposure,
                         const std::array<uint32_t, 4> &gain) {
  Bytes p;
  p.reserve(kExposureSetSize);
  appendLe16(&p, version);
  appendLe16(&p, kExposureSetSize);
  appendLe32(&p, mask);
  p.push_back(automatic_mask);
  p.push_back(target);
  appendLe16(&p, unified);
  for (uint32_t v : exposure) appendLe32(&p, v);
  for (uint32_t v : gain) appendLe32(&p, v);
  return p;
}

}  // namespace

ExposureConfiguration Client::cameraExposure() {
  return parseExposureConfiguration(command(FrameType::EXPOSURE_GET, {}, kExposureTimeoutMs));
}

// Sends the complete configuration but checks exposure and gain only for cameras chosen in
// field_mask, so values of unselected cameras go out unchecked. All checks run before the command,
// so a rejected argument sends nothing.
ExposureConfiguration Client::setExposureConfiguration(const ExposureConfiguration &configuration,
                                                       uint32_t field_mask) {
  requireOpen(*this);
  // Six field bits exist, so 63 is the largest mask; an empty mask would select no field.
  if (field_mask == 0 || field_mask > 63) throw std::invalid_argument("invalid exposure field mask");
  if (configuration.automatic_camera_mask > 15)
    throw std::invalid_argument("automatic_camera_mask uses only bits 0..3");
  // A zero target passes when its bit is clear, since that field is then not selected.
  if ((field_mask & kExposureTargetBrightness) != 0 && configuration.target_brightness == 0)
    throw std::invalid_argument(kTargetText);
  for (size_t i = 0; i < 4; ++i) {
    if ((field_mask & (kExposureCamera0 << i)) == 0) continue;
    if (!exposureTimeValid(configuration.exposure_us[i])) throw std::invalid_argument(kExposureText);
    if (!exposureGainValid(configuration.gain_x1024[i])) throw std::invalid_argument(kGainText);
  }
  const Bytes payload = exposureSetPayload(
      3, field_mask, configuration.automatic_camera_mask, configuration.target_brightness,
      configuration.unified_automatic ? 1 : 0, configuration.exposure_us, configuration.gain_x1024);
  return parseExposureConfiguration(command(FrameType::EXPOSURE_SET, payload, kExposureTimeoutMs));
}

ExposureConfiguration Client::setAutoExposureTargetBrightness(uint32_t target) {
  // A value that does not fit the byte is refused rather than cut to it.
  if (target == 0 || target > 255) {
    // Checked first so that a closed client reports "not open" even for a bad target, the same
    // precedence setExposureConfiguration gives in-range values.
    requireOpen(*this);
    throw std::invalid_argument(kTargetText);
  }
  ExposureConfiguration configuration;
  configuration.target_brightness = static_cast<uint8_t>(target);
  return setExposureConfiguration(configuration, kExposureTargetBrightness);
}

// Takes two round trips, a GET and then a SET, with the camera's arguments checked before either
// one.
ExposureConfiguration Client::setCameraExposure(uint32_t camera_index,
                                                const CameraExposureConfiguration &camera) {
  if (camera_index > 3) throw std::invalid_argument("camera_index must be 0..3");
  // Catches enum values produced by a cast from an integer outside 0..1.
  if (static_cast<uint8_t>(camera.mode) > 1)
    throw std::invalid_argument("camera exposure mode must be Automatic or Manual");
  if (!exposureTimeValid(camera.exposure_us)) throw std::invalid_argument(kExposureText);
  if (!exposureGainValid(camera.gain_x1024)) throw std::invalid_argument(kGainText);

  // Read-modify-write: the other cameras keep what the agent reports now.
  ExposureConfiguration configuration = cameraExposure();
  // For camera_index 2 the bit is 4: a reported automatic mask of 0b0011 becomes 0b0111 for
  // Automatic and stays 0b0011 for Manual.
  const uint8_t bit = static_cast<uint8_t>(1u << camera_index);
  if (camera.mode == CameraExposureMode::Automatic)
    configuration.automatic_camera_mask = static_cast<uint8_t>(configuration.automatic_camera_mask | bit);
  else
    configuration.automatic_camera_mask =
        static_cast<uint8_t>(configuration.automatic_camera_mask & ~bit);
  configuration.exposure_us[camera_index] = camera.exposure_us;
  configuration.gain_x1024[camera_index] = camera.gain_x1024;
  // Only this camera's field bit is set, so the other cameras' reported values are not
  // range-checked again.
  return setExposureConfiguration(configuration, kExposureCamera0 << camera_index);
}

ExposureLimits Client::cameraExposureLimits() {
  return parseExposureLimits(command(FrameType::EXPOSURE_LIMITS_GET, {}, kExposureTimeoutMs));
}

ExposureLimits Client::setCameraExposureLimits(const ExposureLimits &limits, uint32_t field_mask) {
  requireOpen(*this);
  if (field_mask == 0 || field_mask > 15)
    throw std::invalid_argument("invalid exposure limits field mask");
  if (((field_mask & kLimitsMinExposure) != 0 && !exposureTimeValid(limits.min_exposure_us)) ||
      ((field_mask & kLimitsMaxExposure) != 0 && !exposureTimeValid(limits.max_exposure_us)))
    throw std::invalid_argument(kExposureText);
  if (((field_mask & kLimitsMinGain) != 0 && !exposureGainValid(limits.min_gain_x1024)) ||
      ((field_mask & kLimitsMaxGain) != 0 && !exposureGainValid(limits.max_gain_x1024)))
    throw std::invalid_argument(kGainText);
  // The order of the two ends can be compared only when both are being set; with one selected, the
  // other member of limits is not meaningful. Equal ends are accepted.
  if ((field_mask & (kLimitsMinExposure | kLimitsMaxExposure)) ==
          (kLimitsMinExposure | kLimitsMaxExposure) &&
      limits.max_exposure_us < limits.min_exposure_us)
    throw std::invalid_argument("minimum exposure must not exceed maximum exposure");
  if ((field_mask & (kLimitsMinGain | kLimitsMaxGain)) == (kLimitsMinGain | kLimitsMaxGain) &&
      limits.max_gain_x1024 < limits.min_gain_x1024)
    throw std::invalid_argument("minimum gain must not exceed maximum gain");

  Bytes p;
  p.reserve(kLimitsSetSize);
  appendLe16(&p, 2);
  appendLe16(&p, kLimitsSetSize);
  appendLe32(&p, field_mask);
  appendLe32(&p, limits.min_exposure_us);
  appendLe32(&p, limits.max_exposure_us);
  appendLe32(&p, 0);  // the effective maximum is the agent's to compute
  appendLe32(&p, limits.min_gain_x1024);
  appendLe32(&p, limits.max_gain_x1024);
  return parseExposureLimits(command(FrameType::EXPOSURE_LIMITS_SET, p, kExposureTimeoutMs));
}

// ---- live integer rows ------------------------------------------------------

bool Client::liveExposureRowsPending() const noexcept {
  // isOpen() must come first: impl_ is null on a closed client.
  return isOpen() && impl_->liveExposureRowsPending();
}

// Validates, records the request, writes it and returns its sequence without waiting. The caller
// passes received frames to finishLiveExposureRows until one matches. Only one exchange may be
// outstanding, counting camera control and R7I requests.
uint32_t Client::beginLiveExposureRows(uint8_t camera_mask, const std::array<uint16_t, 4> &rows) {
  requireOpen(*this);
  Impl &impl = *impl_;
  if (impl.cameraControlPending() || impl.r7iRequestPending())
    throw std::logic_error("row/gain or recording control pending");
  if (impl.stream_active.load() == 0) throw std::logic_error("live rows require active video");
  if (impl.liveExposureRowsPending())
    throw std::logic_error("previous live exposure request is pending or unconfirmed; do not retry");
  if (camera_mask == 0 || camera_mask > 15)
    throw std::invalid_argument("camera_mask must select bits 0..3");
  std::array<uint32_t, 4> wire_rows{};
  for (size_t i = 0; i < 4; ++i) {
    const bool selected = (camera_mask & (1u << i)) != 0;
    // Requiring zero for unselected cameras exposes a mismatch between mask and rows before
    // anything is sent.
    const bool ok = selected ? rows[i] >= kLiveRowsMin && rows[i] <= kLiveRowsMax : rows[i] == 0;
    if (!ok)
      throw std::invalid_argument("selected rows must be 3..4096; unselected rows must be zero");
    wire_rows[i] = rows[i];
  }
  // The camera bits move up by one in the field mask: cameras 0 and 2, 0b0101, become 0b1010.
  // Automatic mask, target and unified flag are all zero, which requests manual exposure.
  const Bytes payload =
      exposureSetPayload(4, static_cast<uint32_t>(camera_mask) << 1, 0, 0, 0, wire_rows,
                         {kUnitGain, kUnitGain, kUnitGain, kUnitGain});
  // Comes after all argument checks because success changes the queue's mode, and a rejected call
  // should leave that alone.
  if (!detail::claimLosslessQueue(impl))
    throw std::logic_error("live rows require an intact raw camera/IMU receive queue");

  // From here on the agent may act on the request: until its completion has
  // been checked, the change counts as unconfirmed.
  impl.live_exposure.camera_mask = camera_mask;
  // Kept so that the completion can be compared with what was asked.
  impl.live_exposure.rows = rows;
  impl.live_exposure.unconfirmed = true;
  const uint32_t sequence = impl.writeNextFrame(FrameType::EXPOSURE_SET, payload);
  // Zero means the frame was suppressed, and it also stands for "no request" in
  // live_exposure.sequence. The unconfirmed flag stays set on this path and if the write throws,
  // so later live, recording and restore requests are refused.
  if (sequence == 0) throw std::runtime_error("invalid live exposure sequence");
  // Stored before the flag is cleared, so liveExposureRowsPending() stays true across the
  // handover.
  impl.live_exposure.sequence = sequence;
  impl.live_exposure.unconfirmed = false;
  return sequence;
}

// Returns false for a frame that is not this exchange's completion, leaving all state untouched so
// the caller can handle it elsewhere. Returns true once the reply is verified, and throws on a
// refusal or mismatch.
bool Client::finishLiveExposureRows(const Frame &frame, ExposureConfiguration &configuration) {
  requireOpen(*this);
  auto &live = impl_->live_exposure;
  // The zero test keeps a frame with sequence 0 from matching while no request is outstanding.
  if (live.sequence == 0 || frame.sequence != live.sequence ||
      (frame.type != FrameType::EXPOSURE_RESPONSE && frame.type != FrameType::ERROR))
    return false;
  // A failed check keeps both the sequence and the flag, so handing in the same completion again
  // ends here instead of being accepted.
  if (live.unconfirmed) throw std::runtime_error("live exposure reply already invalidated");
  live.unconfirmed = true;  // stays set unless the completion checks out

  if (frame.type == FrameType::ERROR) {
    if (!detail::wellFormedError(frame)) throw std::runtime_error("invalid live exposure error");
    // The agent refused: nothing changed, so another request may follow.
    live.sequence = 0;
    // Both fields must be cleared, as either one alone keeps the exchange pending.
    live.unconfirmed = false;
    throw std::runtime_error("live exposure unconfirmed: " + detail::errorFrameText(frame));
  }
  if (frame.flags != 0) throw std::runtime_error("unexpected live exposure response flags");
  const ExposureConfiguration reply = parseExposureConfiguration(frame);
  if (reply.automatic_camera_mask != 0 || reply.unified_automatic)
    throw std::runtime_error("live row reply is not manual");
  // Gain is compared for all four cameras because the request set all four, but exposure only for
  // selected ones. The reply gives microseconds, so the requested rows are converted before
  // comparing.
  for (size_t i = 0; i < 4; ++i) {
    const bool selected = (live.camera_mask & (1u << i)) != 0;
    if (reply.gain_x1024[i] != kUnitGain ||
        (selected && reply.exposure_us[i] != liveRowsExposureUs(live.rows[i])))
      throw std::runtime_error("live row reply does not match requested rows/gain");
  }
  // Written only after every check, so the caller's object is unchanged when this returns false or
  // throws.
  configuration = reply;
  live.sequence = 0;
  live.unconfirmed = false;
  return true;
}

}  // namespace orvex::roziraz
