/*
 * Plays an upload engine that holds one job: a request is a 24-byte header plus a body, an answer
 * a 160-byte status record. A job starts with op 1 (state 1), grows by op 2 chunks and is checked
 * against its SHA-256 by op 3, which either ends it or leaves it in state 2 until
 * finishProgramming. The socket handler only unwraps the bytes and passes them to handle, which
 * holds mutex_ for the whole request; the accessors take the same lock and return copies.
 */
#include "support/maintenance_peer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvex/common/le.hpp"
#include "orvex/sha256.hpp"

namespace orvex::test {

std::vector<uint8_t> encodeMaintenanceStatus(const MaintenanceStatusRecord &r) {
  std::vector<uint8_t> b(160, 0);
  le::store16(&b[0], r.version);
  le::store16(&b[2], r.size);
  le::store16(&b[4], r.code);
  le::store16(&b[6], r.state);
  le::store64(&b[8], r.task);
  le::store32(&b[16], r.staged);
  le::store32(&b[20], r.total);
  le::store32(&b[24], r.transferred);
  le::store32(&b[28], r.device_version);
  le::store32(&b[32], r.target_version);
  le::store32(&b[36], r.reserved);
  // The message fills bytes 40 to 159. Copying at most 119 keeps the last one zero; the other
  // branch leaves no terminator at all.
  if (r.terminate_message) {
    std::memcpy(&b[40], r.message.data(), std::min<size_t>(r.message.size(), 119));
  } else {
    std::fill(b.begin() + 40, b.end(), 'x');
  }
  return b;
}

namespace {

// Packs "1.4.2" into 0x01040002. Text without three numbers gives 0, which a commit takes as no
// version to compare.
uint32_t encodeVersion(const uint8_t *field) {
  const std::string text(reinterpret_cast<const char *>(field),
                         strnlen(reinterpret_cast<const char *>(field), 32));
  unsigned a = 0, b = 0, c = 0;
  if (text.empty() || std::sscanf(text.c_str(), "%u.%u.%u", &a, &b, &c) != 3) return 0;
  return (a << 24) | (b << 16) | c;
}

}  // namespace

// Changes a copy, so a refusal's code and message never reach the stored job. The caller must
// already hold mutex_, which is not recursive.
std::vector<uint8_t> ScriptedMaintenanceEngine::reply(uint16_t code, const std::string &message) {
  MaintenanceStatusRecord r = job_;
  r.code = code;
  r.message = message;
  return encodeMaintenanceStatus(r);
}

std::optional<std::vector<uint8_t>> ScriptedMaintenanceEngine::handle(
    const std::vector<uint8_t> &request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before any check, so requests() also shows the dropped and refused ones.
  requests_.push_back(request);
  // The upper bound is the 24-byte header plus the largest chunk, 65536 bytes; the lower one must
  // hold before the fixed offsets below are read.
  if (request.size() < 24 || request.size() > 65560) return std::nullopt;
  const uint8_t op = request[2];
  if (op != 0 && !peer_is_root) return std::nullopt;
  const uint64_t task = le::load64(&request[8]);
  const uint32_t value = le::load32(&request[16]);
  const size_t body = request.size() - 24;
  // Bytes 4 to 7 must repeat the full request size, and byte 3, the force flag, may be 1 only for
  // op 1.
  if (request[0] != 1 || request[1] != 0 || le::load32(&request[4]) != request.size() || op > 4 ||
      le::load32(&request[20]) != 0 || (op != 1 && request[3] != 0) || request[3] > 1) {
    return reply(22, "Invalid maintenance request");
  }
  const bool active = job_.state == 1 || job_.state == 2;
  switch (op) {
    case 0:
      if (body != 0 || value != 0) return reply(22, "Invalid maintenance request");
      // Task 0 asks for whichever job is current; an unknown task gets a fresh record, not the
      // current job's state.
      if (task != 0 && task != job_.task) {
        MaintenanceStatusRecord r;
        r.code = 2;
        r.task = task;
        r.message = "Task no longer available; do not resubmit blindly";
        return encodeMaintenanceStatus(r);
      }
      return reply(job_.code, job_.message);
    case 1:
      if (active) return reply(16, "Another Sensor Board job is active");
      // Checked before the other fields, so a reused task gets 114 even when the rest is
      // malformed. A task counts as used only once its start is accepted, so one refused with 16
      // or 22 can be sent again.
      if (used_tasks_.count(task)) return reply(114, "Task identifier already used");
      if (task == 0 || body != 64 || value < 1 || value > 8323072) {
        return reply(22, "Invalid maintenance request");
      }
      used_tasks_.insert(task);
      job_ = MaintenanceStatusRecord{};
      job_.task = task;
      job_.state = 1;
      job_.total = value;
      job_.device_version = 0;
      // The 64-byte body is the 32-byte digest (offsets 24 to 55) followed by 32 bytes of version
      // text.
      job_.target_version = encodeVersion(&request[56]);
      job_.message = "Receiving image";
      digest_.assign(request.begin() + 24, request.begin() + 56);
      force_ = request[3] == 1;
      staged_.clear();
      return reply(0, job_.message);
    case 2:
      if (task != job_.task) return reply(2, "Unknown task");
      // `value` is the chunk's offset and must equal what is already staged, which rules out gaps
      // and repeats. With a total of 70000, a first chunk of 65536 leaves room for 4464 at offset
      // 65536.
      if (job_.state != 1 || value != staged_.size() || body < 1 || body > 65536 ||
          staged_.size() + body > job_.total) {
        return reply(22, "Unexpected chunk");
      }
      staged_.insert(staged_.end(), request.begin() + 24, request.end());
      job_.staged = static_cast<uint32_t>(staged_.size());
      return reply(0, job_.message);
    case 3: {
      if (task != job_.task) return reply(2, "Unknown task");
      if (job_.state != 1 || body != 0 || value != 0) return reply(22, "Invalid commit");
      const auto digest = detail::sha256(staged_);
      // An incomplete upload fails here too. State 4 no longer counts as active, so a new job can
      // start under another task.
      if (staged_.size() != job_.total || !std::equal(digest.begin(), digest.end(), digest_.begin())) {
        job_.state = 4;
        job_.code = 5;
        job_.message = "Staged image does not match its digest";
        return reply(job_.code, job_.message);
      }
      job_.device_version = device_version;
      if (job_.target_version != 0 && job_.target_version == device_version && !force_) {
        job_.state = 5;
        job_.message = "Sensor Board already runs the target version";
      } else {
        job_.state = 2;
        job_.message = "Programming the Sensor Board; keep the device powered";
      }
      return reply(0, job_.message);
    }
    default:
      // Only op 4 gets here, as larger values were refused above. Once a commit has left state 1,
      // the job cannot be cancelled.
      if (task != job_.task || job_.state != 1) return reply(16, "Job cannot be cancelled");
      job_.state = 6;
      job_.message = "Cancelled";
      return reply(0, job_.message);
  }
}

FakeControlSocket::Handler ScriptedMaintenanceEngine::socketHandler() {
  return [this](FakeControlPeer &peer) {
    const std::string line = peer.readLine();
    size_t n = 0;
    // The prefix test runs first, so the line is not empty when back() is called.
    if (line.rfind("SENSOR UPDATE ", 0) != 0 || line.back() != '\n') return;
    try {
      n = std::stoul(line.substr(14));
    } catch (...) {
      return;
    }
    if (n < 24 || n > 65560) return;
    const std::vector<uint8_t> request = peer.readBytes(n);
    if (request.size() != n) return;
    // Returns before handle, so requests dropped here do not appear in requests().
    if (!peer_is_root && request[2] != 0) return;
    const auto answer = handle(request);
    if (answer) peer.write(*answer);
  };
}

// The state is not checked, so call this after a commit has left the job in state 2.
void ScriptedMaintenanceEngine::finishProgramming() {
  std::lock_guard<std::mutex> lock(mutex_);
  job_.state = 3;
  job_.transferred = job_.total;
  // Without a target the board keeps its version. Storing the result lets a later unforced job for
  // the same version be skipped at commit.
  job_.device_version = job_.target_version ? job_.target_version : device_version;
  device_version = job_.device_version;
  job_.message = "Sensor Board programmed and verified";
}

std::vector<std::vector<uint8_t>> ScriptedMaintenanceEngine::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<uint8_t> ScriptedMaintenanceEngine::stagedImage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return staged_;
}

MaintenanceStatusRecord ScriptedMaintenanceEngine::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_;
}

}  // namespace orvex::test
