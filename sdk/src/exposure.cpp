// Strict parsers of the agent's exposure configuration and exposure limits.
#include "orvex/exposure.hpp"

#include <stdexcept>
#include <string>

#include "orvex/detail/bytes.hpp"
#include "orvex/records/exposure.hpp"

namespace orvex {

namespace {

constexpr size_t kExposureSize = records::ExposureResponse::kSize;
constexpr size_t kLimitsSize = records::ExposureLimitsResponse::kSize;

constexpr const char *kTargetText = "automatic exposure target_brightness must be 1..255";
constexpr const char *kExposureText = "camera exposure time must be 50..995000 us";
constexpr const char *kGainText = "SC130GS gain must be 1x..124x in 1/32x steps";

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

}  // namespace

// Both ends are inclusive. The configuration and limits parsers share this test, so a changed
// range affects both, and kExposureText repeats the numbers.
bool exposureTimeValid(uint32_t exposure_us) {
  return exposure_us >= 50 && exposure_us <= 995000;
}

// Gain is counted in 1/1024 units: 1x is 1024, 124x is 126976 and a 1/32x step is 32. So 1056
// (1.03125x) passes, while 1040 fails because it leaves a remainder of 16.
bool exposureGainValid(uint32_t gain_x1024) {
  return gain_x1024 >= 1024 && gain_x1024 <= 126976 && gain_x1024 % 32 == 0;
}

// Returns a configuration only when every check has passed.
ExposureConfiguration parseExposureConfiguration(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::EXPOSURE_RESPONSE || p.size() != kExposureSize)
    fail("not a runtime exposure response");
  records::ExposureResponse r;
  records::decode(p.data(), p.size(), &r);
  // The field mask must match exactly, so a response with a bit missing or an extra bit set is
  // refused instead of being read in part.
  if (r.version != 3 || r.size != kExposureSize || r.field_mask != 63)
    fail("unsupported runtime exposure response");
  const uint16_t unified = r.unified_automatic;
  if (unified > 1) fail("nonzero runtime exposure reserved bytes");

  ExposureConfiguration c;
  c.automatic_camera_mask = r.automatic_mask;
  c.target_brightness = r.target_brightness;
  c.unified_automatic = unified == 1;
  // Runs before the general mask test, so a unified response with mask 0x1F fails with this
  // message and not with the one about an invalid mask.
  if (c.unified_automatic && c.automatic_camera_mask != 15)
    fail("unified exposure requires all cameras automatic");
  // There are four cameras, one per low bit, so a set bit in the upper half names no camera.
  if ((c.automatic_camera_mask & 0xF0) != 0) fail("agent returned invalid automatic camera mask");
  for (size_t i = 0; i < 4; ++i) {
    c.exposure_us[i] = r.exposure_us[i];
    c.gain_x1024[i] = r.gain_x1024[i];
  }
  const std::string prefix = "agent returned invalid runtime exposure: ";
  if (c.target_brightness == 0) fail(prefix + kTargetText);
  // All four cameras are checked, including those in the automatic mask, so an automatic camera
  // must still report a time and gain in range.
  for (size_t i = 0; i < 4; ++i) {
    if (!exposureTimeValid(c.exposure_us[i])) fail(prefix + kExposureText);
    if (!exposureGainValid(c.gain_x1024[i])) fail(prefix + kGainText);
  }
  return c;
}

ExposureLimits parseExposureLimits(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::EXPOSURE_LIMITS_RESPONSE || p.size() != kLimitsSize)
    fail("not a runtime exposure limits response");
  records::ExposureLimitsResponse r;
  records::decode(p.data(), p.size(), &r);
  if (r.version != 2 || r.size != kLimitsSize || r.field_mask != 15)
    fail("unsupported runtime exposure limits response");

  ExposureLimits l;
  l.min_exposure_us = r.min_exposure_us;
  l.max_exposure_us = r.max_exposure_us;
  l.effective_max_exposure_us = r.effective_max_exposure_us;
  l.min_gain_x1024 = r.min_gain_x1024;
  l.max_gain_x1024 = r.max_gain_x1024;

  const std::string prefix = "agent returned invalid exposure limits: ";
  // Each bound is checked on its own before the pairs are compared. Equal minimum and maximum
  // values are allowed and pin the setting to one value.
  if (!exposureTimeValid(l.min_exposure_us) || !exposureTimeValid(l.max_exposure_us))
    fail(prefix + kExposureText);
  if (!exposureGainValid(l.min_gain_x1024) || !exposureGainValid(l.max_gain_x1024))
    fail(prefix + kGainText);
  if (l.max_exposure_us < l.min_exposure_us)
    fail(prefix + "minimum exposure must not exceed maximum exposure");
  if (l.max_gain_x1024 < l.min_gain_x1024) fail(prefix + "minimum gain must not exceed maximum gain");
  // The effective maximum needs no range test of its own, since it must lie between two bounds
  // that already passed. With limits 100 and 20000, both 100 and 20000 are accepted and 99 is not.
  if (l.effective_max_exposure_us < l.min_exposure_us ||
      l.effective_max_exposure_us > l.max_exposure_us)
    fail(prefix + "effective maximum exposure is outside configured limits");
  return l;
}

}  // namespace orvex
