/*
 * Turns the browser's row/gain JSON into a checked request, turns agent status back into JSON, and
 * keeps the mailbox through which HTTP threads and the capture loop's driver meet. A request
 * passes parse, then post, which queues it only against a fresh snapshot of the same epoch and
 * revision; the driver then takes it, and clears it when the agent's acceptance matches. A session
 * runs from attach to close, and a failure within it lasts until the next attach. Mailbox state is
 * read and written under one mutex.
 */
#include "capture_control/row_gain.hpp"

#include <limits>
#include <stdexcept>

#include "common/helpers.hpp"

namespace orvexk7m {
namespace {

using orvex_web::web::HttpError;
using nlohmann::json;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// One camera member of the JSON, with the range a request may hold.
struct Field {
  const char *key;
  uint16_t minimum;
  uint16_t maximum;
  uint16_t orvex::CameraRowGainConfig::*member;
};

// Both parse and rowGainCameras walk this table, so a status is written with the same keys a
// request is read with. The keys call in parse names them again, so the two lists must change
// together. Gains count sixteenths: 16 is 1x and 900 is 56.25x.
constexpr Field kFields[] = {
    {"min_rows", 3, 4096, &orvex::CameraRowGainConfig::min_rows},
    {"max_rows", 3, 4096, &orvex::CameraRowGainConfig::max_rows},
    {"manual_rows", 3, 4096, &orvex::CameraRowGainConfig::rows},
    {"min_gain_sixteenths", 16, 900, &orvex::CameraRowGainConfig::min_gain},
    {"max_gain_sixteenths", 16, 900, &orvex::CameraRowGainConfig::max_gain},
    {"manual_gain_sixteenths", 16, 900, &orvex::CameraRowGainConfig::gain},
    {"target_raw12", 1, 4095, &orvex::CameraRowGainConfig::target},
    {"deadband_raw12", 0, 4094, &orvex::CameraRowGainConfig::tolerance},
};

std::string decimal(uint64_t v) { return std::to_string(v); }

}  // namespace

uint64_t RowGainRequest::token(const json &value) {
  if (!value.is_string()) throw HttpError("Capture/revision must be decimal strings, not rounded JavaScript numbers", 400);
  const std::string &text = value.get_ref<const std::string &>();
  const auto invalid = [] { return HttpError("Invalid capture/revision token", 400); };
  // The largest 64-bit value has 20 digits. Requiring 1 to 9 in front refuses zero, signs and
  // leading zeros, so each number has a single spelling.
  if (text.empty() || text.size() > 20 || text[0] < '1' || text[0] > '9') throw invalid();
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw invalid();
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a last digit 5 gives exactly the maximum and passes, while
    // 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (kMax64 - digit) / 10) throw invalid();
    v = v * 10 + digit;
  }
  return v;
}

uint16_t RowGainRequest::integer(const json &object, const char *key, uint16_t minimum, uint16_t maximum) {
  const json &member = object.at(key);
  // A number written as 3.0 is stored as floating point and is refused here, not rounded.
  if (!member.is_number_integer()) throw HttpError("Expected exact integer rows/gain/target", 400);
  // Compared in the signedness the JSON library stored, so -1 stays below a minimum of 0 and a
  // huge unsigned value stays above the maximum. Only after this is the narrowing to 16 bits
  // lossless.
  const bool in_range = member.is_number_unsigned()
                            ? member.get<uint64_t>() >= minimum && member.get<uint64_t>() <= maximum
                            : member.get<int64_t>() >= minimum && member.get<int64_t>() <= maximum;
  if (!in_range) throw HttpError("Rows/gain/target out of range", 400);
  return static_cast<uint16_t>(member.get<int64_t>());
}

RowGainRequest RowGainRequest::parse(const json &body) {
  if (!body.is_object()) throw HttpError("Expected row/gain control object", 400);
  orvex_web::web::keys(body, {"op", "capture_epoch", "config_revision", "cameras"});
  const json &op = body.at("op");
  if (!op.is_string() || op.get_ref<const std::string &>() != "row_gain")
    throw HttpError("Expected row_gain operation", 400);
  RowGainRequest request;
  request.capture_epoch = token(body.at("capture_epoch"));
  request.config_revision = token(body.at("config_revision"));
  const json &cameras = body.at("cameras");
  if (!cameras.is_array() || cameras.size() != 4) throw HttpError("Exactly four camera configurations required", 400);
  for (unsigned i = 0; i < 4; ++i) {
    const json &camera = cameras[i];
    if (!camera.is_object()) throw HttpError("Expected camera configuration", 400);
    orvex_web::web::keys(camera, {"id", "min_rows", "max_rows", "manual_rows", "min_gain_sixteenths",
                                  "max_gain_sixteenths", "manual_gain_sixteenths", "target_raw12", "deadband_raw12",
                                  "automatic_exposure", "automatic_gain"});
    const json &id = camera.at("id");
    // The array position decides which camera a configuration applies to, so the id must equal it:
    // ids 0, 2, 1, 3 are refused at index 1.
    if (!id.is_number_integer() || (id.is_number_unsigned() ? id.get<uint64_t>() != i : id.get<int64_t>() != i))
      throw HttpError("Camera configurations must be ordered unique IDs 0..3", 400);
    orvex::CameraRowGainConfig &config = request.cameras[i];
    for (const Field &f : kFields) config.*f.member = integer(camera, f.key, f.minimum, f.maximum);
    const json &ae = camera.at("automatic_exposure");
    const json &agc = camera.at("automatic_gain");
    if (!ae.is_boolean() || !agc.is_boolean()) throw HttpError("AE and AGC must be independent booleans", 400);
    config.auto_rows = ae.get<bool>();
    config.auto_gain = agc.get<bool>();
  }
  // The payload is built only for the builder's own checks and then dropped. Its invalid_argument
  // becomes a 400 here, before the request can reach the mailbox.
  try {
    rowGainPayload(request.capture_epoch, request.config_revision, request.cameras);
  } catch (const std::invalid_argument &e) {
    throw HttpError(e.what(), 400);
  }
  return request;
}

// The driver also uses this to compare an acceptance with its request. It passes the request's
// epoch and revision for both sides, so a reply at revision 8 to a request at 7 differs only if
// the camera settings differ.
std::vector<uint8_t> rowGainPayload(uint64_t epoch, uint64_t revision, const orvex::CameraRowGainConfigs &configs) {
  return orvex::makeCameraControlSetPayload(epoch, revision, configs);
}

json rowGainCameras(const orvex::CameraRowGainConfigs &configs) {
  json cameras = json::array();
  for (unsigned i = 0; i < 4; ++i) {
    json camera = json::object();
    camera["id"] = i;
    for (const Field &f : kFields) camera[f.key] = configs[i].*f.member;
    camera["automatic_exposure"] = configs[i].auto_rows;
    camera["automatic_gain"] = configs[i].auto_gain;
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

// Carries the status's current revision, which post demands back unchanged. Once the snapshot
// moves from 7 to 8, a form filled at 7 is refused.
json rowGainConfiguration(const orvex::CameraControlStatus &status) {
  return json{{"op", "row_gain"},
              {"capture_epoch", decimal(status.capture_epoch)},
              {"config_revision", decimal(status.config_revision)},
              {"cameras", rowGainCameras(status.configs)}};
}

json rowGainStatus(const orvex::CameraControlStatus &status) {
  json observed = json::array();
  for (unsigned i = 0; i < 4; ++i) {
    const orvex::CameraRowGainObservation &o = status.cameras[i];
    // Rows, gain and revision of a camera not yet observed are sent as null, so default values
    // cannot pass for measurements.
    observed.push_back(json{{"id", i},
                            {"source_frame_id", o.source_frame_id},
                            {"known", o.observed},
                            {"rows", o.observed ? json(o.rows) : json(nullptr)},
                            {"gain_sixteenths", o.observed ? json(o.gain) : json(nullptr)},
                            {"config_revision", o.observed ? json(decimal(o.config_revision)) : json(nullptr)},
                            {"fresh_at_agent_snapshot", o.fresh_at_agent_snapshot}});
  }
  return json{{"accepted", rowGainConfiguration(status)},
              {"observed", std::move(observed)},
              {"running", status.running},
              {"control_error", status.control_error},
              {"command_in_flight", status.command_in_flight},
              {"agent_snapshot_monotonic_us", decimal(status.agent_snapshot_monotonic_us)},
              {"persistent", false},
              {"exposure_unit", "rows"},
              {"gain_unit", "1/16x"}};
}

// ---- mailbox ----------------------------------------------------------------

void RowGainMailbox::currentLocked(uint64_t session) const {
  // The caller must hold the mutex. Closing leaves the session number in place, so the active flag
  // is what turns away a session that has already ended.
  if (!active_ || session_ != session) throw HttpError("Stale capture reader", 409);
}

void RowGainMailbox::current(uint64_t session) const {
  std::lock_guard lock(mutex_);
  currentLocked(session);
}

// The caller must hold the mutex. A queued job and its pending flag stay as they are, so view
// still shows which request was left unconfirmed.
void RowGainMailbox::failLocked(const std::string &message) {
  ready_ = false;
  failed_ = true;
  error_ = message.empty() ? "Control unconfirmed; no automatic retry" : message;
}

void RowGainMailbox::fail(uint64_t session, const std::string &message) {
  std::lock_guard lock(mutex_);
  // A late failure from an earlier session throws here and cannot mark the current one as failed.
  currentLocked(session);
  failLocked(message);
}

std::shared_ptr<RowGainJob> RowGainMailbox::post(const RowGainRequest &request, SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  // The snapshot becomes valid with the first status reply, so nothing can be queued before it. A
  // job counts as held from post until its acceptance or close, even after the driver has taken
  // it.
  if (!active_ || !ready_ || failed_ || !snapshot_valid_ || job_)
    throw HttpError("Control unavailable or already pending", 409);
  // A snapshot taken at 10.0 s serves a request at 12.9 s but not at 13.0 s. A time before the
  // snapshot is refused too, as its age would be negative.
  if (snapshot_time_ > now || now - snapshot_time_ >= std::chrono::seconds(3))
    throw HttpError("Control snapshot stale; refresh without replay", 409);
  if (request.capture_epoch != snapshot_.capture_epoch || request.config_revision != snapshot_.config_revision)
    throw HttpError("Stale settings; refresh without replay", 409);
  // The counter runs on across sessions, so an id is not reused within one mailbox; it stops at
  // the maximum because wrapping would repeat ids.
  if (request_counter_ == kMax64) throw HttpError("Request identifiers exhausted", 503);
  auto job = std::make_shared<RowGainJob>();
  job->session = session_;
  job->request_id = ++request_counter_;
  job->request = request;
  // The mailbox and the caller share this object, and the driver later compares the pointer itself
  // to recognise its own job.
  job_ = job;
  pending_ = true;
  pending_request_id_ = job->request_id;
  job_taken_ = false;
  return job;
}

// Copies everything under one lock, so the fields belong to the same moment. The pending request
// id outlives the pending flag and then names the latest request of the session.
RowGainMailbox::View RowGainMailbox::view() const {
  std::lock_guard lock(mutex_);
  View v;
  v.active = active_;
  v.ready = ready_;
  v.failed = failed_;
  v.pending = pending_;
  v.pending_request_id = pending_request_id_;
  v.snapshot_valid = snapshot_valid_;
  v.snapshot = snapshot_;
  v.error = error_;
  v.snapshot_time = snapshot_time_;
  return v;
}

uint64_t RowGainMailbox::attach() {
  std::lock_guard lock(mutex_);
  if (active_ || job_) throw HttpError("Previous capture not closed", 409);
  if (session_ == kMax64) throw HttpError("Capture generation exhausted", 503);
  ++session_;
  // Drops the previous run's failure and snapshot, which stay visible through view until now.
  // Control is not ready again until the driver's first good status reply.
  ready_ = failed_ = pending_ = false;
  pending_request_id_ = 0;
  snapshot_ = {};
  snapshot_valid_ = false;
  error_.clear();
  snapshot_time_ = {};
  job_taken_ = false;
  active_ = true;
  return session_;
}

void RowGainMailbox::close(uint64_t session) {
  std::lock_guard lock(mutex_);
  // A second close of the same session throws the 409, because the first one cleared the active
  // flag.
  currentLocked(session);
  active_ = false;
  ready_ = false;
  // Acceptance clears the job, so one still held here was either never sent or never confirmed.
  // Its failure replaces any earlier error text, and releasing it lets the next attach succeed.
  if (job_) {
    failed_ = true;
    error_ = "Capture closed before acceptance";
  }
  job_.reset();
  job_taken_ = false;
  pending_ = false;
}

}  // namespace orvexk7m
