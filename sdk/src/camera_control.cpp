#include "orvex/camera_control.hpp"

#include <limits>
#include <stdexcept>

#include "orvex/detail/bytes.hpp"

namespace orvex {

using detail::appendLe16;
using detail::appendLe32;
using detail::appendLe64;
using detail::readLe16;
using detail::readLe32;
using detail::readLe64;

namespace {

constexpr uint16_t kRequestSize = 104;
constexpr uint16_t kStatusSize = 256;
constexpr uint16_t kIdleSize = 112;
constexpr size_t kConfigWire = 20;
constexpr uint64_t kFreshWindowUs = 1'500'000;

[[noreturn]] void fail(const char *text) { throw std::runtime_error(text); }

void appendConfig(std::vector<uint8_t> *b, const CameraRowGainConfig &c) {
  appendLe16(b, c.min_rows);
  appendLe16(b, c.max_rows);
  appendLe16(b, c.rows);
  appendLe16(b, c.min_gain);
  appendLe16(b, c.max_gain);
  appendLe16(b, c.gain);
  appendLe16(b, c.target);
  appendLe16(b, c.tolerance);
  b->push_back(static_cast<uint8_t>((c.auto_rows ? 1 : 0) | (c.auto_gain ? 2 : 0)));
  b->insert(b->end(), 3, uint8_t{0});
}

// Reads one 20-byte configuration; false when its flag word or reserved word
// holds anything the writer never sets, or when it breaks the rules.
bool readConfig(const std::vector<uint8_t> &p, size_t at, CameraRowGainConfig *out) {
  CameraRowGainConfig c;
  c.min_rows = readLe16(p, at);
  c.max_rows = readLe16(p, at + 2);
  c.rows = readLe16(p, at + 4);
  c.min_gain = readLe16(p, at + 6);
  c.max_gain = readLe16(p, at + 8);
  c.gain = readLe16(p, at + 10);
  c.target = readLe16(p, at + 12);
  c.tolerance = readLe16(p, at + 14);
  const uint16_t flags = readLe16(p, at + 16);  // flag byte and the zero byte after it
  if (flags > 3 || readLe16(p, at + 18) != 0) return false;
  c.auto_rows = (flags & 1) != 0;
  c.auto_gain = (flags & 2) != 0;
  if (!cameraRowGainConfigValid(c)) return false;
  *out = c;
  return true;
}

}  // namespace

bool cameraRowGainConfigValid(const CameraRowGainConfig &c) {
  return c.min_rows >= 3 && c.max_rows <= 4096 && c.min_rows <= c.rows && c.rows <= c.max_rows &&
         c.min_gain >= 16 && c.max_gain <= 900 && c.min_gain <= c.gain && c.gain <= c.max_gain &&
         c.target >= 1 && c.target <= 4095 && c.tolerance < c.target &&
         static_cast<uint32_t>(c.target) + c.tolerance <= 4095;
}

bool cameraRowGainGlobalsEqual(const CameraRowGainConfigs &configs) {
  const CameraRowGainConfig &a = configs[0];
  for (size_t i = 1; i < configs.size(); ++i) {
    const CameraRowGainConfig &b = configs[i];
    if (a.min_rows != b.min_rows || a.max_rows != b.max_rows || a.min_gain != b.min_gain ||
        a.max_gain != b.max_gain || a.target != b.target || a.tolerance != b.tolerance ||
        a.auto_rows != b.auto_rows || a.auto_gain != b.auto_gain)
      return false;
  }
  return true;
}

std::vector<uint8_t> makeCameraControlGetPayload() {
  std::vector<uint8_t> b;
  b.reserve(8);
  appendLe16(&b, 1);
  appendLe16(&b, 8);
  appendLe32(&b, 0);
  return b;
}

std::vector<uint8_t> makeCameraControlSetPayload(uint64_t epoch, uint64_t revision,
                                                 const CameraRowGainConfigs &configs) {
  // The agent advances the revision by one on acceptance, so the largest
  // value cannot be replaced.
  if (epoch == 0 || revision == 0 || revision == std::numeric_limits<uint64_t>::max())
    throw std::invalid_argument("nonzero current capture epoch/revision required");
  if (!cameraRowGainGlobalsEqual(configs))
    throw std::invalid_argument("camera bounds/target must be global");
  std::vector<uint8_t> b;
  b.reserve(kRequestSize);
  appendLe16(&b, 1);
  appendLe16(&b, kRequestSize);
  appendLe32(&b, 0);
  appendLe64(&b, epoch);
  appendLe64(&b, revision);
  for (const auto &c : configs) {
    if (!cameraRowGainConfigValid(c))
      throw std::invalid_argument("invalid integer rows/gain/limits/RAW12 target");
    appendConfig(&b, c);
  }
  return b;
}

std::vector<uint8_t> makeCameraControlIdleStagePayload(const CameraControlIdleStatus &idle,
                                                       const CameraRowGainConfigs &configs) {
  return makeCameraControlSetPayload(idle.capture_epoch, idle.staged_revision, configs);
}

CameraControlStatus parseCameraControlStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::CAMERA_CONTROL_RESPONSE || frame.flags != 0 ||
      p.size() != kStatusSize || readLe16(p, 0) != 1 || readLe16(p, 2) != kStatusSize ||
      readLe32(p, 4) > 3 || readLe64(p, 40) != 0)
    fail("invalid row/gain control status v1");

  CameraControlStatus s;
  const uint32_t status_flags = readLe32(p, 4);
  s.running = (status_flags & 1) != 0;
  s.command_in_flight = (status_flags & 2) != 0;
  s.capture_epoch = readLe64(p, 8);
  s.config_revision = readLe64(p, 16);
  s.control_context = readLe32(p, 24);
  s.control_error = static_cast<int32_t>(readLe32(p, 28));
  s.agent_snapshot_monotonic_us = readLe64(p, 32);
  if (s.capture_epoch == 0 || s.config_revision == 0 || s.control_error > 0 ||
      s.agent_snapshot_monotonic_us == 0 ||
      (s.control_error != 0 && (s.running || s.command_in_flight)) ||
      (s.command_in_flight && !s.running))
    fail("inconsistent row/gain control status");

  const uint64_t snapshot = s.agent_snapshot_monotonic_us;
  for (size_t i = 0; i < 4; ++i) {
    if (!readConfig(p, 48 + kConfigWire * i, &s.configs[i]))
      fail("invalid row/gain configuration");

    const size_t at = 128 + 32 * i;
    CameraRowGainObservation &o = s.cameras[i];
    o.source_frame_id = readLe32(p, at);
    o.rows = readLe16(p, at + 4);
    o.gain = readLe16(p, at + 6);
    o.frame_monotonic_us = readLe64(p, at + 8);
    o.config_revision = readLe64(p, at + 16);
    const uint32_t flags = readLe32(p, at + 24);
    if (flags > 3 || readLe32(p, at + 28) != 0 || o.config_revision > s.config_revision)
      fail("invalid observed frame row/gain metadata");
    o.observed = (flags & 1) != 0;
    o.fresh_at_agent_snapshot = (flags & 2) != 0;
    if (o.observed) {
      if (o.rows < 3 || o.rows > 4096 || o.gain < 16 || o.gain > 900 || o.source_frame_id == 0 ||
          o.frame_monotonic_us == 0)
        fail("invalid observed frame row/gain metadata");
      const bool fresh =
          snapshot >= o.frame_monotonic_us && snapshot - o.frame_monotonic_us <= kFreshWindowUs;
      if (o.fresh_at_agent_snapshot != fresh) fail("inconsistent observed frame age");
    } else if (o.rows != 0 || o.gain != 0 || o.config_revision != 0 || o.fresh_at_agent_snapshot) {
      fail("invalid observed frame row/gain metadata");
    }
  }
  if (!cameraRowGainGlobalsEqual(s.configs)) fail("non-global camera bounds/target in status");
  return s;
}

CameraControlIdleStatus parseCameraControlIdleStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::CAMERA_CONTROL_IDLE_RESPONSE || frame.flags != 0 ||
      p.size() != kIdleSize || readLe16(p, 0) != 1 || readLe16(p, 2) != kIdleSize ||
      readLe32(p, 4) != 1 || readLe64(p, 8) == 0 || readLe64(p, 16) == 0 || readLe64(p, 24) != 0)
    fail("invalid idle staged row/gain status v1");
  CameraControlIdleStatus s;
  s.capture_epoch = readLe64(p, 8);
  s.staged_revision = readLe64(p, 16);
  for (size_t i = 0; i < 4; ++i) {
    if (!readConfig(p, 32 + kConfigWire * i, &s.configs[i]))
      fail("invalid idle row/gain configuration");
  }
  if (!cameraRowGainGlobalsEqual(s.configs)) fail("non-global camera bounds/target in idle status");
  return s;
}

}  // namespace orvex
