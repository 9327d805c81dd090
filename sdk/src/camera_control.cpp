/*
 * Converts camera row and gain settings between the public structures and the wire records, and
 * refuses whatever breaks the rules in either direction. The payload makers check the caller's
 * values before they encode; the parsers check frame type, size and fixed words first, then each
 * camera's entry, then the agreement between cameras. Both directions share the same range test
 * and the same cross-camera test, so a change to either affects requests and replies alike. Bad
 * arguments throw std::invalid_argument, bad replies std::runtime_error.
 */
#include "orvex/camera_control.hpp"

#include <limits>
#include <stdexcept>

#include "orvex/records/camera_control.hpp"

namespace orvex {

namespace {

using Entry = records::RowGainConfigEntry;
using Live = records::RowGainLiveEntry;
using Status = records::CameraControlResponse;
using IdleStatus = records::CameraControlIdleResponse;
using SetRequest = records::CameraControlSetRequest;

constexpr uint16_t kEntryFlags = Entry::kAutoRows | Entry::kAutoGain;
constexpr uint32_t kStatusFlags = Status::kRunning | Status::kCommandInFlight;
constexpr uint32_t kLiveFlags = Live::kObserved | Live::kFreshAtAgentSnapshot;
constexpr uint64_t kFreshWindowUs = 1'500'000;

[[noreturn]] void fail(const char *text) { throw std::runtime_error(text); }

Entry entryOf(const CameraRowGainConfig &c) {
  Entry e;
  e.min_rows = c.min_rows;
  e.max_rows = c.max_rows;
  e.rows = c.rows;
  e.min_gain = c.min_gain;
  e.max_gain = c.max_gain;
  e.gain = c.gain;
  e.target = c.target;
  e.tolerance = c.tolerance;
  e.flags = static_cast<uint16_t>((c.auto_rows ? Entry::kAutoRows : 0) |
                                  (c.auto_gain ? Entry::kAutoGain : 0));
  return e;
}

// Takes one wire configuration; false when its flag word (the flag byte and
// the zero byte after it) or reserved word holds anything the writer never
// sets, or when it breaks the rules.
bool readConfig(const Entry &e, CameraRowGainConfig *out) {
  // Unknown flag bits are refused rather than dropped, so a new flag must be added to kEntryFlags
  // before a reply carrying it is accepted.
  if ((e.flags & ~kEntryFlags) != 0 || e.reserved != 0) return false;
  CameraRowGainConfig c;
  c.min_rows = e.min_rows;
  c.max_rows = e.max_rows;
  c.rows = e.rows;
  c.min_gain = e.min_gain;
  c.max_gain = e.max_gain;
  c.gain = e.gain;
  c.target = e.target;
  c.tolerance = e.tolerance;
  c.auto_rows = (e.flags & Entry::kAutoRows) != 0;
  c.auto_gain = (e.flags & Entry::kAutoGain) != 0;
  // `out` is written only after the whole entry has passed, so a false result leaves it untouched.
  if (!cameraRowGainConfigValid(c)) return false;
  *out = c;
  return true;
}

}  // namespace

// The chained comparisons also prove that each minimum is no larger than its maximum. The band
// around the target must stay within 1..4095: target 4000 with tolerance 95 reaches 4095 and
// passes, while tolerance 96 fails. A tolerance below the target keeps the lower edge at 1 or
// more.
bool cameraRowGainConfigValid(const CameraRowGainConfig &c) {
  return c.min_rows >= 3 && c.max_rows <= 4096 && c.min_rows <= c.rows && c.rows <= c.max_rows &&
         c.min_gain >= 16 && c.max_gain <= 900 && c.min_gain <= c.gain && c.gain <= c.max_gain &&
         c.target >= 1 && c.target <= 4095 && c.tolerance < c.target &&
         static_cast<uint32_t>(c.target) + c.tolerance <= 4095;
}

// Compares every camera with the first one. The current `rows` and `gain` are left out on purpose
// of the comparison, so they may differ between cameras while limits, target, tolerance and
// automatic modes may not.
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
  std::vector<uint8_t> b(records::CameraControlGetRequest::kSize);
  records::encode(records::CameraControlGetRequest{}, b.data());
  return b;
}

std::vector<uint8_t> makeCameraControlSetPayload(uint64_t epoch, uint64_t revision,
                                                 const CameraRowGainConfigs &configs) {
  // The agent advances the revision by one on acceptance, so the largest
  // value cannot be replaced.
  if (epoch == 0 || revision == 0 || revision == std::numeric_limits<uint64_t>::max())
    throw std::invalid_argument("nonzero current capture epoch/revision required");
  // Equality is tested before the ranges, so a set that fails both reports the global mismatch.
  if (!cameraRowGainGlobalsEqual(configs))
    throw std::invalid_argument("camera bounds/target must be global");
  SetRequest r;
  r.epoch = epoch;
  r.revision = revision;
  for (size_t i = 0; i < configs.size(); ++i) {
    if (!cameraRowGainConfigValid(configs[i]))
      throw std::invalid_argument("invalid integer rows/gain/limits/RAW12 target");
    r.configs[i] = entryOf(configs[i]);
  }
  std::vector<uint8_t> b(SetRequest::kSize);
  records::encode(r, b.data());
  return b;
}

std::vector<uint8_t> makeCameraControlIdleStagePayload(const CameraControlIdleStatus &idle,
                                                       const CameraRowGainConfigs &configs) {
  // The staged revision takes the place of the running one, so the zero and largest-value refusals
  // apply to it as well.
  return makeCameraControlSetPayload(idle.capture_epoch, idle.staged_revision, configs);
}

CameraControlStatus parseCameraControlStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::CAMERA_CONTROL_RESPONSE || frame.flags != 0 ||
      p.size() != Status::kSize)
    fail("invalid row/gain control status v1");
  Status w;
  // The payload size was matched exactly above, so the record is decoded from a full-length
  // buffer.
  records::decode(p.data(), p.size(), &w);
  if (w.version != Status::kVersion || w.size != Status::kSize ||
      (w.status_flags & ~kStatusFlags) != 0 || w.reserved != 0)
    fail("invalid row/gain control status v1");

  CameraControlStatus s;
  s.running = (w.status_flags & Status::kRunning) != 0;
  s.command_in_flight = (w.status_flags & Status::kCommandInFlight) != 0;
  s.capture_epoch = w.capture_epoch;
  s.config_revision = w.config_revision;
  s.control_context = w.control_context;
  s.control_error = w.control_error;
  s.agent_snapshot_monotonic_us = w.agent_snapshot_monotonic_us;
  // Epoch, revision and snapshot time must be nonzero. A positive control_error is refused, and a
  // negative one is accepted only when neither running nor command_in_flight is set. A command in
  // flight requires a running capture.
  if (s.capture_epoch == 0 || s.config_revision == 0 || s.control_error > 0 ||
      s.agent_snapshot_monotonic_us == 0 ||
      (s.control_error != 0 && (s.running || s.command_in_flight)) ||
      (s.command_in_flight && !s.running))
    fail("inconsistent row/gain control status");

  const uint64_t snapshot = s.agent_snapshot_monotonic_us;
  for (size_t i = 0; i < 4; ++i) {
    if (!readConfig(w.configs[i], &s.configs[i])) fail("invalid row/gain configuration");

    const Live &live = w.cameras[i];
    CameraRowGainObservation &o = s.cameras[i];
    o.source_frame_id = live.source_frame_id;
    o.rows = live.rows;
    o.gain = live.gain;
    o.frame_monotonic_us = live.frame_monotonic_us;
    o.config_revision = live.config_revision;
    // A frame cannot have been taken under a later revision than the status itself reports: with
    // status revision 7, a camera entry naming 8 is refused.
    if ((live.flags & ~kLiveFlags) != 0 || live.reserved != 0 ||
        o.config_revision > s.config_revision)
      fail("invalid observed frame row/gain metadata");
    o.observed = (live.flags & Live::kObserved) != 0;
    o.fresh_at_agent_snapshot = (live.flags & Live::kFreshAtAgentSnapshot) != 0;
    if (o.observed) {
      if (o.rows < 3 || o.rows > 4096 || o.gain < 16 || o.gain > 900 || o.source_frame_id == 0 ||
          o.frame_monotonic_us == 0)
        fail("invalid observed frame row/gain metadata");
      // Freshness is worked out again from the two times and must match the agent's flag. With a
      // snapshot at 5,000,000, a frame at 3,500,000 is exactly 1,500,000 old and fresh, and one at
      // 3,499,999 is not. A frame later than the snapshot counts as not fresh, and testing that
      // first keeps the unsigned subtraction from wrapping.
      const bool fresh =
          snapshot >= o.frame_monotonic_us && snapshot - o.frame_monotonic_us <= kFreshWindowUs;
      if (o.fresh_at_agent_snapshot != fresh) fail("inconsistent observed frame age");
    } else if (o.rows != 0 || o.gain != 0 || o.config_revision != 0 || o.fresh_at_agent_snapshot) {
      // A camera without an observed frame must carry zero rows, gain and revision and no fresh
      // flag. Its frame id and time are not tested, so callers should look at `observed` before
      // using them.
      fail("invalid observed frame row/gain metadata");
    }
  }
  if (!cameraRowGainGlobalsEqual(s.configs)) fail("non-global camera bounds/target in status");
  return s;
}

CameraControlIdleStatus parseCameraControlIdleStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::CAMERA_CONTROL_IDLE_RESPONSE || frame.flags != 0 ||
      p.size() != IdleStatus::kSize)
    fail("invalid idle staged row/gain status v1");
  IdleStatus w;
  records::decode(p.data(), p.size(), &w);
  // The marker is tested along with version and size, so a record of the right length but another
  // kind is refused.
  if (w.version != IdleStatus::kVersion || w.size != IdleStatus::kSize ||
      w.marker != IdleStatus::kMarker || w.capture_epoch == 0 || w.staged_revision == 0 ||
      w.reserved != 0)
    fail("invalid idle staged row/gain status v1");
  CameraControlIdleStatus s;
  s.capture_epoch = w.capture_epoch;
  s.staged_revision = w.staged_revision;
  for (size_t i = 0; i < 4; ++i) {
    if (!readConfig(w.configs[i], &s.configs[i])) fail("invalid idle row/gain configuration");
  }
  if (!cameraRowGainGlobalsEqual(s.configs)) fail("non-global camera bounds/target in idle status");
  return s;
}

}  // namespace orvex
