/*
 * Builds the payloads of an agent or sensor-board upgrade and takes the decisions around it,
 * keeping no state between calls. An image is cut into offset and length pairs, which
 * upgradeChunkPayload turns into payloads, with a begin payload describing the whole image and a
 * commit payload holding one flag. After the commit, the judge functions compare observations of
 * the agent from before and now, while awaitSensorBoardCommit reads frames through a callback
 * until the board's outcome is known. For a system package, further helpers settle whether it may
 * be installed, whether the board is skipped, which agent options apply and how the result is
 * worded.
 */
#include "orvex/records/update_status.hpp"
#include "orvex/upgrade.hpp"

#include <algorithm>
#include <stdexcept>

#include "orvex/detail/bytes.hpp"
#include "orvex/error.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "orvex/sha256.hpp"

namespace orvex::detail {

namespace {

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// Zero must be refused before upgradeChunkPlan loops, since a step of zero would never reach the
// end of the image.
void checkChunkSize(uint32_t chunk_size) {
  if (chunk_size < 1 || chunk_size > kUpgradeMaxChunk) {
    fail("upgrade chunk_size must be 1..1048576");
  }
}

// The agent restarted when its start time or process id changed; a zero
// start time from the old agent cannot be compared and counts as changed.
bool restarted(const AgentRestartObservation &before, const AgentRestartObservation &now) {
  return before.agent_start_us == 0 || now.agent_start_us != before.agent_start_us ||
         now.agent_pid != before.agent_pid;
}

}  // namespace

// The layout is image size (4 bytes), chunk size (4), SHA-256 of the whole image (32) and version
// field (32), 72 bytes together.
std::vector<uint8_t> upgradeBeginPayload(const std::vector<uint8_t> &image, uint32_t chunk_size,
                                         const std::string &version, size_t max_version_chars) {
  std::vector<uint8_t> payload;
  payload.reserve(72);
  appendLe32(&payload, static_cast<uint32_t>(image.size()));
  appendLe32(&payload, chunk_size);
  const auto digest = sha256(image);
  payload.insert(payload.end(), digest.begin(), digest.end());
  // At most 31 characters go into the 32-byte field, and max_version_chars can only lower that
  // limit. A longer version is cut without an error.
  const size_t copied = std::min({version.size(), max_version_chars, size_t{31}});
  appendFixedString(&payload, std::string_view(version).substr(0, copied), 32);
  return payload;
}

std::vector<uint8_t> upgradeChunkPayload(const std::vector<uint8_t> &image, uint32_t offset,
                                         uint32_t length) {
  // Comparing against the remainder avoids a 32-bit sum that could wrap: offset 10 with length
  // 4294967295 would add up to 9. The first test keeps the subtraction from going below zero.
  // Offset equal to the image size passes with length 0.
  if (offset > image.size() || length > image.size() - offset) {
    throw std::invalid_argument("chunk outside the image");
  }
  std::vector<uint8_t> payload;
  payload.reserve(8 + length);
  appendLe32(&payload, offset);
  appendLe32(&payload, length);
  payload.insert(payload.end(), image.begin() + offset, image.begin() + offset + length);
  return payload;
}

std::vector<std::pair<uint32_t, uint32_t>> upgradeChunkPlan(uint64_t image_size,
                                                            uint32_t chunk_size) {
  checkChunkSize(chunk_size);
  std::vector<std::pair<uint32_t, uint32_t>> plan;
  // An image of 2500 bytes with chunks of 1000 gives (0, 1000), (1000, 1000) and (2000, 500). An
  // empty image gives an empty plan.
  for (uint64_t offset = 0; offset < image_size; offset += chunk_size) {
    plan.emplace_back(static_cast<uint32_t>(offset),
                      static_cast<uint32_t>(std::min<uint64_t>(chunk_size, image_size - offset)));
  }
  return plan;
}

std::vector<uint8_t> upgradeCommitPayload(bool full_package) {
  std::vector<uint8_t> payload;
  appendLe32(&payload, full_package ? 1 : 0);
  return payload;
}

void checkAgentUpgradeOptions(const UpgradeOptions &options) {
  checkChunkSize(options.chunk_size);
  // The timeout matters only when the restart is watched, so without verify_restart a value
  // outside the range is accepted.
  if (options.verify_restart &&
      (options.restart_timeout_ms < 5000 || options.restart_timeout_ms > 300000)) {
    fail("upgrade restart_timeout_ms must be 5000..300000");
  }
}

std::string agentUpgradeTarget(const std::vector<uint8_t> &image, const UpgradeOptions &options,
                               bool full_package) {
  // A full package is not searched for a version, so options.version must name it and the mismatch
  // test below cannot fire.
  const std::string embedded = full_package ? std::string() : detectAgentVersion(image);
  const std::string target = options.version.empty() ? embedded : options.version;
  if (!validAgentVersion(target)) {
    fail("agent version is missing or invalid; use a versioned Orvex agent image or set "
         "UpgradeOptions.version");
  }
  if (!embedded.empty() && embedded != target) {
    fail("requested agent version does not match the supplied image: " + embedded);
  }
  return target;
}

void checkSensorBoardUpgrade(const std::vector<uint8_t> &image, const UpgradeOptions &options) {
  if (image.size() > kSensorBoardSlotSize) {
    fail("sensor-board BOOT.BIN exceeds the 8 MiB A/B update slot");
  }
  checkChunkSize(options.chunk_size);
}

uint8_t fullUpdateStatus(const Frame &reply, const std::string &expected_sha256) {
  const std::vector<uint8_t> &p = reply.payload;
  records::FullUpdateStatus r;
  // A reply of another type leaves the record undecoded; the type test comes first in the
  // condition below and rejects it.
  if (reply.type == FrameType::FULL_UPDATE_STATUS) records::decode(p.data(), p.size(), &r);
  // Byte 1 and bytes 5..7 are not fields of the record: checked raw.
  if (reply.type != FrameType::FULL_UPDATE_STATUS || p.size() != records::FullUpdateStatus::kSize ||
      r.supported != 1 || p[1] != 0 || r.size != records::FullUpdateStatus::kSize || r.state > 4 ||
      p[5] != 0 || p[6] != 0 || p[7] != 0) {
    fail("device does not support this full update package");
  }
  // The field is compared byte for byte as text, so the expected value must have the same form and
  // length. An empty one skips the identity check.
  if (!expected_sha256.empty() && std::string(r.sha256.begin(), r.sha256.end()) != expected_sha256) {
    fail("full update transaction identity mismatch");
  }
  return r.state;
}

AgentRestartVerdict judgeAgentRestart(const AgentRestartObservation &before,
                                      const AgentRestartObservation &now,
                                      const std::string &target) {
  // A result without a version is taken to concern this upgrade; one that names another version
  // cannot end it as a failure.
  const bool about_target = now.last_update_version.empty() || now.last_update_version == target;
  // Failures are judged before the running version: after a rollback the agent may report its old
  // version, which would otherwise read as retry.
  if (about_target && now.last_update_result == 3) return AgentRestartVerdict::rolled_back;
  if (about_target && now.last_update_result == 4) return AgentRestartVerdict::rejected;
  if (now.agent_version != target) return AgentRestartVerdict::retry;
  // Success needs the version named exactly; an empty one is not enough here.
  if (now.last_update_result == 2 && now.last_update_version == target) {
    return AgentRestartVerdict::verified;
  }
  if (now.last_update_result == 0 && restarted(before, now)) return AgentRestartVerdict::verified;
  return AgentRestartVerdict::retry;
}

AgentRestartVerdict judgeFullUpdateRestart(const AgentRestartObservation &before,
                                           const AgentRestartObservation &now,
                                           const std::string &target, uint8_t transaction_state) {
  // The transaction state decides failure whatever version or process the agent reports.
  if (transaction_state == 3) return AgentRestartVerdict::rolled_back;
  if (transaction_state == 4) return AgentRestartVerdict::rejected;
  // Here only a changed process id or start time counts: a zero start time
  // from the old agent does not prove a restart.
  if (transaction_state == 2 && now.agent_version == target &&
      (now.agent_pid != before.agent_pid || now.agent_start_us != before.agent_start_us)) {
    return AgentRestartVerdict::verified;
  }
  return AgentRestartVerdict::retry;
}

SensorBoardUpgradeStatus awaitSensorBoardCommit(
    const std::function<Frame(uint32_t timeout_ms)> &next, uint32_t commit_sequence,
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(const SensorBoardUpgradeStatus &)> &progress,
    const std::function<void(std::vector<Frame> &&)> &restore) {
  std::vector<Frame> set_aside;
  // Hands the set-aside frames back on return and on every throw. The guard is declared after
  // set_aside, so it is destroyed first, while the vector still exists. The restore callback must
  // not throw, because an exception leaving a destructor ends the program.
  struct Restore {
    std::vector<Frame> &frames;
    const std::function<void(std::vector<Frame> &&)> &restore;
    ~Restore() {
      if (restore && !frames.empty()) restore(std::move(frames));
    }
  } guard{set_aside, restore};

  for (;;) {
    // The cast drops fractions, so less than one millisecond left counts as timed out and next is
    // never called with 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 1) fail("sensor-board commit timed out");
    Frame frame;
    try {
      frame = next(static_cast<uint32_t>(std::min<int64_t>(left.count(), UINT32_MAX - 1)));
    } catch (const roziraz::Error &e) {
      if (e.code() == roziraz::ErrorCode::timeout) continue;  // the deadline decides
      throw;
    }
    if (frame.type == FrameType::HEARTBEAT) continue;
    // Replies to other requests are kept in arrival order for restore; heartbeats were already
    // dropped, whatever their sequence.
    if (frame.sequence != commit_sequence) {
      set_aside.push_back(std::move(frame));
      continue;
    }
    if (frame.type == FrameType::ERROR) {
      const std::string text = frame.payload.size() > 2
                                   ? std::string(frame.payload.begin() + 2, frame.payload.end())
                                   : std::string();
      fail("agent error: " + text);
    }
    const SensorBoardUpgradeStatus status = parseSensorBoardUpgradeStatus(frame);
    if (progress) progress(status);
    // Code 0 with a state other than 3 or 4 means the commit is still running. State 3 returns;
    // state 4 or a nonzero code fails, after progress has seen that status too.
    if (status.code == 0 && status.state != 3 && status.state != 4) continue;
    if (status.code == 0 && status.state == 3) return status;
    fail("sensor-board upgrade commit failed: " + status.message);
  }
}

void checkFullUpdateAllowed(const SystemUpgradePackageContents &package,
                            const UpgradeOptions &options, const std::string &sdk_version) {
  if (package.format_version == 2 &&
      (!options.verify_restart || package.agent_version != sdk_version)) {
    fail("full update requires restart verification and a matching SDK version");
  }
}

bool skipSensorBoard(const SystemUpgradePackageContents &package,
                     const std::string &hello_sensor_board_version) {
  // A board version that is not known never allows a skip, even if the two strings are equal.
  return package.format_version != 2 && knownSensorBoardVersion(hello_sensor_board_version) &&
         hello_sensor_board_version == package.sensor_board_version;
}

uint64_t systemUpgradeTotal(const SystemUpgradePackageContents &package,
                            bool sensor_board_skipped) {
  // The board image counts twice: a board of 1000 bytes and an agent of 300 give 2300, or 300 when
  // the board is skipped.
  const uint64_t board = sensor_board_skipped ? 0 : 2 * package.sensor_board_size;
  const uint64_t agent =
      package.format_version == 2 ? package.package_bytes.size() : package.agent_size;
  return board + agent;
}

UpgradeOptions systemAgentOptions(const SystemUpgradePackageContents &package,
                                  const UpgradeOptions &caller, const std::string &sdk_version) {
  UpgradeOptions options;
  options.version = package.agent_version;
  options.chunk_size = caller.chunk_size;
  // Format 2 raises a short timeout but keeps a longer one: 60000 becomes 240000, while 280000
  // stays.
  options.restart_timeout_ms = package.format_version == 2
                                   ? std::max<uint32_t>(caller.restart_timeout_ms, 240000)
                                   : caller.restart_timeout_ms;
  // An agent of another version would refuse this SDK's HELLO after its restart.
  options.verify_restart = caller.verify_restart && package.agent_version == sdk_version;
  return options;
}

// The agent must be verified only if that was requested. Board state 5 also counts as complete,
// though awaitSensorBoardCommit itself returns only with state 3.
bool systemUpgradeComplete(const SystemUpgradeResult &result, bool verify_requested) {
  return result.agent.code == 0 && (!verify_requested || result.agent.verified) &&
         result.sensor_board.code == 0 &&
         (result.sensor_board.state == 3 || result.sensor_board.state == 5);
}

std::string systemUpgradeFinalMessage(const SystemUpgradePackageContents &package,
                                      bool sensor_board_skipped, const std::string &sdk_version,
                                      bool agent_verified) {
  if (package.format_version == 2) return "Agent, Sensor Board, Web and network service update verified";
  // Tested before the skip, so a caller whose SDK no longer matches gets that advice even when the
  // board was left alone.
  if (package.agent_version != sdk_version) {
    return "upgrade committed; use matching Host SDK " + package.agent_version +
           " after agent restart";
  }
  if (sensor_board_skipped) return "agent upgrade complete; sensor-board skipped (same version)";
  // Nobody watched the new agent come up: say what is known, no more.
  return agent_verified ? "agent and sensor-board upgrade verified"
                        : "agent upgrade committed; sensor-board upgraded; agent restart not checked";
}

void fillSystemUpgradeResult(SystemUpgradeResult *result,
                             const SystemUpgradePackageContents &package) {
  // Only the SystemUpgradePackageInfo base is overwritten; members that SystemUpgradeResult adds
  // itself keep their values.
  static_cast<SystemUpgradePackageInfo &>(*result) = package;
}

}  // namespace orvex::detail
