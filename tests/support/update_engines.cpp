/*
 * Plays the agent's and the Sensor Board's update engines behind a ScriptedAgent, keeping images
 * in memory. The constructor registers handlers; each upload goes through begin, chunks in order
 * and a commit that checks the SHA-256 digest, and every request gets its status from the same
 * Upload record. A commit also schedules what follows, an agent restart or a spell with the board
 * offline, which later HELLO, DEVICE_INFO and full-update replies reflect. The handlers, the
 * restart callback and the accessors share their state under mutex_.
 */
#include "support/update_engines.hpp"

#include <cstring>

#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/sha256.hpp"
#include "support/agent_payloads.hpp"

namespace orvex::test {

namespace {

constexpr uint8_t T(FrameType t) { return wire_type(t); }

using Out = ScriptedAgent::Out;
using Action = ScriptedAgent::Action;

// Reads a fixed-width text field that ends at its first NUL or, with no NUL, at width. The caller
// must have checked that offset + width lies within b; begin does so by insisting on 72 bytes
// before it reads 32 from offset 40.
std::string fieldText(const Bytes &b, size_t offset, size_t width) {
  const char *p = reinterpret_cast<const char *>(b.data() + offset);
  return std::string(p, strnlen(p, width));
}

}  // namespace

// The text area runs from offset 12 for 63 bytes, up to 75, so the last of the 76 zero-filled
// bytes stays zero behind a long message.
Bytes upgradeStatusPayload(uint16_t code, uint16_t state, uint32_t transferred, uint32_t total,
                           const std::string &message) {
  Bytes p(76, 0);
  put16(p, 0, code);
  put16(p, 2, state);
  put32(p, 4, transferred);
  put32(p, 8, total);
  putText(p, 12, message, 63);
  return p;
}

// Same length as the agent's status, but detail takes offsets 12 to 15, which moves the message to
// 16 and cuts its room to 59 bytes.
Bytes sensorBoardStatusPayload(uint16_t code, uint16_t state, uint32_t transferred, uint32_t total,
                               uint32_t detail, const std::string &message) {
  Bytes p(76, 0);
  put16(p, 0, code);
  put16(p, 2, state);
  put32(p, 4, transferred);
  put32(p, 8, total);
  put32(p, 12, detail);
  putText(p, 16, message, 59);
  return p;
}

// A digest of 64 hex digits fills the payload exactly to its end (8 + 64 = 72), leaving no room
// for a terminator. Offset 2 holds the payload's own length.
Bytes fullUpdateStatusPayload(bool supported, uint8_t state, const std::string &sha256_hex) {
  Bytes p(72, 0);
  p[0] = supported ? 1 : 0;
  p[2] = 72;
  p[4] = state;
  putText(p, 8, sha256_hex, 64);
  return p;
}

// Going offline clears two bits of the flags word, 0xCF becoming 0xC9, and zeroes bytes 12, 13,
// 16, 254 and 255; all other fields read the same in both cases.
Bytes boardDeviceInfoPayload(bool online) {
  Bytes p(256, 0);
  put16(p, 0, 5);
  put16(p, 2, 256);
  // USB 3, IMU active, Wi-Fi present and enabled; online and time-synchronised
  // only while the Sensor Board answers.
  put32(p, 4, 0x1 | 0x8 | 0x40 | 0x80 | (online ? 0x2 | 0x4 : 0));
  put8(p, 8, 4);
  put8(p, 9, 2);
  put8(p, 10, 4);
  put8(p, 11, 3);
  put8(p, 12, online ? 3 : 0);
  put8(p, 13, online ? 1 : 0);
  put8(p, 15, 0x0F);
  put8(p, 16, online ? 0x0F : 0);
  put16(p, 20, 800);
  put16(p, 22, 30);
  putText(p, 32, "RZ-0042", 33);
  putText(p, 65, "wlan0", 16);
  putText(p, 81, "orvex-hotspot", 33);
  putText(p, 114, "10.42.0.1", 16);
  put8(p, 254, online ? 1 : 0);
  put8(p, 255, online ? 2 : 0);
  return p;
}

// The handlers capture this, so the object must stay where it is while they are registered. The
// loops register every wire value from BEGIN to ABORT, relying on the request types between them
// being consecutive.
ScriptedUpdateEngines::ScriptedUpdateEngines(ScriptedAgent &agent, Settings settings)
    : agent_(agent), settings_(std::move(settings)) {
  full_state_ = 0;
  for (uint8_t t = T(FrameType::UPGRADE_BEGIN); t <= T(FrameType::UPGRADE_ABORT); ++t)
    agent_.on(t, [this](const ScriptedAgent::Frame &f) { return agentRequest(f); });
  for (uint8_t t = T(FrameType::SENSOR_BOARD_UPGRADE_BEGIN);
       t <= T(FrameType::SENSOR_BOARD_UPGRADE_ABORT); ++t)
    agent_.on(t, [this](const ScriptedAgent::Frame &f) { return boardRequest(f); });
  agent_.on(T(FrameType::FULL_UPDATE_STATUS_GET), [this](const ScriptedAgent::Frame &) {
    std::lock_guard<std::mutex> lk(mutex_);
    return Action{{Out{T(FrameType::FULL_UPDATE_STATUS),
                       fullUpdateStatusPayload(settings_.full_update_supported, full_state_,
                                               full_digest_),
                       std::nullopt, 0, 0}},
                  false};
  });
  agent_.on(T(FrameType::HELLO), [this](const ScriptedAgent::Frame &) { return hello(); });
  agent_.on(T(FrameType::DEVICE_INFO), [this](const ScriptedAgent::Frame &) { return deviceInfo(); });
}

// Restarts are settled before the scripts are cleared, while the members their callbacks use still
// exist. mutex_ is not taken here, since a callback needs it.
ScriptedUpdateEngines::~ScriptedUpdateEngines() {
  agent_.settleRestarts();
  agent_.clearScripts();
}

// Returns a copy of the last image that passed its commit. A partial or rejected upload never
// shows here, and an abort or a new begin leaves it alone.
Bytes ScriptedUpdateEngines::agentStaged() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return agent_staged_;
}

Bytes ScriptedUpdateEngines::sensorBoardStaged() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return board_staged_;
}

// Taken from the upload record, so it survives a commit, which only clears active, but not an
// abort, which replaces the record.
uint32_t ScriptedUpdateEngines::agentChunkSize() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return agent_upload_.chunk_size;
}

int ScriptedUpdateEngines::agentRestarts() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return agent_restarts_;
}

// Sets what the status request reports until a full commit, or the restart after one, overwrites
// it.
void ScriptedUpdateEngines::setFullUpdateState(uint8_t state, const std::string &sha256_hex) {
  std::lock_guard<std::mutex> lk(mutex_);
  full_state_ = state;
  full_digest_ = sha256_hex;
}

// Payload: size at 0, chunk size at 4, digest at 8 to 39, version at 40 to 71. The checks come
// before any write, so a refused begin leaves a running upload as it was; an accepted one discards
// everything from the previous upload.
ScriptedUpdateEngines::Step ScriptedUpdateEngines::begin(Upload &upload, const Bytes &payload,
                                                         uint32_t size_limit) {
  if (payload.size() != 72) return {22, 4, "malformed begin"};
  const uint32_t size = le::load32(payload.data());
  const uint32_t chunk_size = le::load32(payload.data() + 4);
  if (size == 0 || size > size_limit || chunk_size == 0) return {22, 4, "invalid image size"};
  if (upload.active) return {16, 1, "upload already active"};
  upload = Upload{};
  upload.active = true;
  upload.total = size;
  upload.chunk_size = chunk_size;
  upload.digest.assign(payload.begin() + 8, payload.begin() + 40);
  upload.version = fieldText(payload, 40, 32);
  return {0, 1, "receiving"};
}

// Accepts only the next contiguous piece. With a total of 2500 and a chunk size of 1000, offsets
// 0, 1000 and 2000 carry 1000, 1000 and 500 bytes; the last gives state 2. A repeated or skipped
// offset is refused and the staged bytes stay as they are. The length test comes first so that
// payload.size() - 8 cannot wrap.
ScriptedUpdateEngines::Step ScriptedUpdateEngines::chunk(Upload &upload, const Bytes &payload) {
  if (!upload.active) return {22, 0, "no active upload"};
  if (payload.size() < 8) return {22, 1, "malformed chunk"};
  const uint32_t offset = le::load32(payload.data());
  const uint32_t n = le::load32(payload.data() + 4);
  if (offset != upload.staged.size() || n == 0 || n > upload.chunk_size ||
      n != payload.size() - 8 || upload.staged.size() + n > upload.total)
    return {22, 1, "unexpected chunk"};
  upload.staged.insert(upload.staged.end(), payload.begin() + 8, payload.end());
  return upload.staged.size() == upload.total ? Step{0, 2, "staged"} : Step{0, 1, "receiving"};
}

// active is tested first because only begin fills in the digest that std::equal reads.
bool ScriptedUpdateEngines::commitOk(const Upload &upload) const {
  if (!upload.active || upload.staged.size() != upload.total) return false;
  const auto digest = detail::sha256(upload.staged);
  return std::equal(digest.begin(), digest.end(), upload.digest.begin());
}

// The status lambda reads u when called, so its counts are those after the request took effect:
// zero bytes staged after an abort, the full size after a commit.
Action ScriptedUpdateEngines::agentRequest(const ScriptedAgent::Frame &f) {
  std::lock_guard<std::mutex> lk(mutex_);
  Upload &u = agent_upload_;
  const auto status = [&](uint16_t code, uint16_t state, const std::string &message) {
    return Action{{Out{T(FrameType::UPGRADE_STATUS),
                       upgradeStatusPayload(code, state, static_cast<uint32_t>(u.staged.size()),
                                            u.total, message),
                       std::nullopt, 0, 0}},
                  false};
  };
  switch (static_cast<FrameType>(f.type)) {
    case FrameType::UPGRADE_BEGIN: {
      const Step s = begin(u, f.payload, 67108864);
      return status(s.code, s.state, s.message);
    }
    case FrameType::UPGRADE_CHUNK: {
      const Step s = chunk(u, f.payload);
      return status(s.code, s.state, s.message);
    }
    case FrameType::UPGRADE_COMMIT: {
      if (f.payload.size() != 4 || !commitOk(u)) {
        u.active = false;
        return status(5, 4, "staged image does not match");
      }
      // The commit's four-byte word selects the kind of update: 1 is a full update, any other
      // value an ordinary one.
      const bool full = le::load32(f.payload.data()) == 1;
      u.active = false;
      agent_staged_ = u.staged;
      // Copied out of the record because a later begin or abort may reset it before the restart
      // callback runs.
      const std::string target = u.version;
      const std::string digest = detail::sha256Hex(u.staged);
      if (full) {
        // The transaction is pending until the new services have started.
        full_state_ = 1;
        full_digest_ = digest;
      }
      if (settings_.restart_on_agent_commit) {
        // The callback locks mutex_, which this handler still holds, so it must run later and not
        // from within restartLater.
        agent_.restartLater(settings_.agent_restart_delay_ms, [this, full, target, digest] {
          std::lock_guard<std::mutex> lk2(mutex_);
          ++agent_restarts_;
          hello_.version = settings_.restarted_version.empty() ? target : settings_.restarted_version;
          if (full) {
            full_state_ = settings_.full_state_after_restart;
            full_digest_ = digest;
          } else {
            hello_.update_status = settings_.restarted_update_result;
            hello_.update_version = target;
          }
        });
      }
      // By now the image is staged and any restart scheduled, so leaving out the answer changes
      // only what the client sees.
      if (!settings_.answer_agent_commit) return Action{};
      return status(0, 3, "committed; updater starting");
    }
    case FrameType::UPGRADE_ABORT:
      u = Upload{};
      return status(0, 4, "aborted");
    default:
      return status(22, 0, "unexpected request");
  }
}

// Uses the same begin, chunk and commitOk steps on a separate record, so a board upload and an
// agent upload can be open together.
Action ScriptedUpdateEngines::boardRequest(const ScriptedAgent::Frame &f) {
  std::lock_guard<std::mutex> lk(mutex_);
  Upload &u = board_upload_;
  const auto payload = [&](uint16_t code, uint16_t state, uint32_t detail,
                           const std::string &message) {
    return sensorBoardStatusPayload(code, state, static_cast<uint32_t>(u.staged.size()), u.total,
                                    detail, message);
  };
  const auto status = [&](uint16_t code, uint16_t state, const std::string &message) {
    return Action{{Out{T(FrameType::SENSOR_BOARD_UPGRADE_STATUS), payload(code, state, 0, message),
                       std::nullopt, 0, 0}},
                  false};
  };
  switch (static_cast<FrameType>(f.type)) {
    case FrameType::SENSOR_BOARD_UPGRADE_BEGIN: {
      const Step s = begin(u, f.payload, 8323072);
      return status(s.code, s.state, s.message);
    }
    case FrameType::SENSOR_BOARD_UPGRADE_CHUNK: {
      const Step s = chunk(u, f.payload);
      return status(s.code, s.state, s.message);
    }
    case FrameType::SENSOR_BOARD_UPGRADE_COMMIT: {
      if (f.payload.size() != 4 || !commitOk(u)) {
        u.active = false;
        return status(5, 4, "staged image does not match");
      }
      u.active = false;
      board_staged_ = u.staged;
      // Programming: progress statuses with the commit's sequence, the
      // scripted events between them, then the final status.
      Action a;
      // Counts the frames queued so far; each is sent one progress_step_ms after the one before.
      // With one event, two progress statuses and a 10 ms step, the event goes at 10, the statuses
      // at 20 and 30, and the final status at 40.
      int delay = 0;
      const size_t events = settings_.commit_events.size();
      const int steps = settings_.progress_statuses;
      size_t next_event = 0;
      for (int i = 0; i < steps; ++i) {
        if (next_event < events) {
          Out e = settings_.commit_events[next_event++];
          // An event without a sequence of its own gets 0, as nullopt is what the replies to the
          // request carry.
          if (!e.sequence) e.sequence = 0;
          e.delay_ms = ++delay * settings_.progress_step_ms;
          a.frames.push_back(e);
        }
        // Dividing first keeps the product within 32 bits but rounds down: a total of 1000 in 3
        // steps gives 333, 666 and 999. The final status reports the exact total.
        const uint32_t detail = u.total / static_cast<uint32_t>(steps) * static_cast<uint32_t>(i + 1);
        a.frames.push_back(Out{T(FrameType::SENSOR_BOARD_UPGRADE_STATUS),
                               payload(0, 5, detail, i == 0 ? "UART transfer" : "QSPI programming"),
                               std::nullopt, 0, ++delay * settings_.progress_step_ms});
      }
      // Events left over when there are more of them than progress statuses still go out before
      // the final status.
      while (next_event < events) {
        Out e = settings_.commit_events[next_event++];
        if (!e.sequence) e.sequence = 0;
        e.delay_ms = ++delay * settings_.progress_step_ms;
        a.frames.push_back(e);
      }
      const int final_delay = ++delay * settings_.progress_step_ms;
      a.frames.push_back(Out{T(FrameType::SENSOR_BOARD_UPGRADE_STATUS),
                             payload(settings_.final_code, settings_.final_state, u.total,
                                     settings_.final_state == 3 ? "programmed and verified"
                                                                : "programming failed"),
                             std::nullopt, 0, final_delay});
      board_restarting_ = true;
      // The board counts as offline from the commit itself, through programming and then
      // board_offline_ms more: a final status at 40 ms and 100 ms offline bring it back at 140 ms.
      board_back_ = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(final_delay + settings_.board_offline_ms);
      board_next_version_ = settings_.board_takes_new_version && !u.version.empty()
                                ? u.version
                                : settings_.sensor_board_version;
      return a;
    }
    case FrameType::SENSOR_BOARD_UPGRADE_ABORT:
      u = Upload{};
      return status(0, 4, "aborted");
    default:
      return status(22, 0, "unexpected request");
  }
}

// The caller must hold mutex_. Once a commit has started a board restart, the clock alone decides
// and sensor_board_online is no longer consulted. While that restart lasts, *version is left
// untouched, so use it only when the result is true.
bool ScriptedUpdateEngines::boardOnlineLocked(std::string *version) const {
  if (board_restarting_) {
    if (std::chrono::steady_clock::now() < board_back_) return false;
    *version = board_next_version_;
    return true;
  }
  *version = settings_.sensor_board_version;
  return settings_.sensor_board_online;
}

// Works on a copy of hello_, so the board version filled in for this reply is worked out afresh
// each time and never stored. The lock covers only that copy, not the calls to the agent.
Action ScriptedUpdateEngines::hello() {
  HelloReply reply;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    reply = hello_;
    std::string version;
    reply.sensor_board_version = boardOnlineLocked(&version) ? version : "unknown";
  }
  return Action{{Out{T(FrameType::HELLO_RESPONSE),
                     helloResponsePayload(reply, agent_.pid(), agent_.startUs()), std::nullopt, 0,
                     0}},
                false};
}

// Shares the online test with hello, so both replies change at the same moment; the version is not
// needed here.
Action ScriptedUpdateEngines::deviceInfo() {
  bool online;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    std::string version;
    online = boardOnlineLocked(&version);
  }
  return Action{{Out{T(FrameType::DEVICE_INFO_RESPONSE), boardDeviceInfoPayload(online),
                     std::nullopt, 0, 0}},
                false};
}

}  // namespace orvex::test
