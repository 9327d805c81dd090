// Records of the update uploader and the parts of its work that need no
// connection: request payloads, argument checks, the verdict on a restarted
// agent, the full-update state reply, the Sensor Board commit wait over any
// frame source, and the system update's skip, totals and final message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvex/frame.hpp"
#include "orvex/status.hpp"
#include "orvex/update_package.hpp"

namespace orvex {

struct UpgradeOptions {
  // Agent: empty stands for the version embedded in the image. Sensor Board:
  // "MAJOR.MINOR.PATCH" or empty.
  std::string version;
  uint32_t chunk_size = 0;  // 1..1048576
  bool verify_restart = false;
  uint32_t restart_timeout_ms = 0;  // 5000..300000 when verify_restart is set
};

struct SystemUpgradeProgress {
  uint16_t phase = 0;  // 0 validation, 1 agent, 2 Sensor Board, 3 finished
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t step_done = 0;
  uint64_t step_total = 0;
  std::string message;
};

// The package that was sent, and how each device took it.
struct SystemUpgradeResult : SystemUpgradePackageInfo {
  UpgradeStatus agent;
  SensorBoardUpgradeStatus sensor_board;
  bool complete = false;
};

namespace detail {

inline constexpr uint32_t kUpgradeMaxChunk = 1048576;
inline constexpr uint32_t kSensorBoardCommitWaitMs = 190000;

// UPGRADE_BEGIN / SENSOR_BOARD_UPGRADE_BEGIN: u32 size, u32 chunk size, the
// image's SHA-256, the version text zero-padded to 32 bytes (at most
// `max_version_chars` characters copied).
std::vector<uint8_t> upgradeBeginPayload(const std::vector<uint8_t> &image, uint32_t chunk_size,
                                         const std::string &version, size_t max_version_chars);
// UPGRADE_CHUNK / SENSOR_BOARD_UPGRADE_CHUNK: u32 offset, u32 n, n image bytes.
std::vector<uint8_t> upgradeChunkPayload(const std::vector<uint8_t> &image, uint32_t offset,
                                         uint32_t length);
// The (offset, length) of every chunk request for an image, in order.
std::vector<std::pair<uint32_t, uint32_t>> upgradeChunkPlan(uint64_t image_size,
                                                            uint32_t chunk_size);
// UPGRADE_COMMIT (1 for a whole format 2 package) and SENSOR_BOARD_UPGRADE_COMMIT (0).
std::vector<uint8_t> upgradeCommitPayload(bool full_package);

// The checks of an agent upload that need no connection, and its target
// version (the option, else the version embedded in the image).
void checkAgentUpgradeOptions(const UpgradeOptions &options);
std::string agentUpgradeTarget(const std::vector<uint8_t> &image, const UpgradeOptions &options,
                               bool full_package);
void checkSensorBoardUpgrade(const std::vector<uint8_t> &image, const UpgradeOptions &options);

// FULL_UPDATE_STATUS (195): the transaction state 0..4; with an expected
// digest text the reply must be about that package.
uint8_t fullUpdateStatus(const Frame &reply, const std::string &expected_sha256);

// What HELLO said about the running agent.
struct AgentRestartObservation {
  std::string agent_version;
  uint32_t agent_pid = 0;
  uint64_t agent_start_us = 0;
  uint16_t last_update_result = 0;  // 0 none, 1 pending, 2 success, 3 rollback, 4 failed
  std::string last_update_version;
};

enum class AgentRestartVerdict { retry, verified, rolled_back, rejected };

// One restart-verification attempt of a single agent image; `before` is the
// HELLO of the agent that received the upload.
AgentRestartVerdict judgeAgentRestart(const AgentRestartObservation &before,
                                      const AgentRestartObservation &now, const std::string &target);
// The same for a whole package, with the full-update transaction state.
AgentRestartVerdict judgeFullUpdateRestart(const AgentRestartObservation &before,
                                           const AgentRestartObservation &now,
                                           const std::string &target, uint8_t transaction_state);

// Waits for the end of a Sensor Board commit. `next` returns the next raw
// event frame waiting at most the given milliseconds (throwing on time-out or
// a closed connection); frames that are not about the commit are set aside and
// handed to `restore` in arrival order on every way out, so the caller can put
// them back ahead of newer frames.
SensorBoardUpgradeStatus awaitSensorBoardCommit(
    const std::function<Frame(uint32_t timeout_ms)> &next, uint32_t commit_sequence,
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(const SensorBoardUpgradeStatus &)> &progress,
    const std::function<void(std::vector<Frame> &&)> &restore);

// System update planning.
void checkFullUpdateAllowed(const SystemUpgradePackageContents &package,
                            const UpgradeOptions &options, const std::string &sdk_version);
bool skipSensorBoard(const SystemUpgradePackageContents &package,
                     const std::string &hello_sensor_board_version);
uint64_t systemUpgradeTotal(const SystemUpgradePackageContents &package, bool sensor_board_skipped);
UpgradeOptions systemAgentOptions(const SystemUpgradePackageContents &package,
                                  const UpgradeOptions &caller, const std::string &sdk_version);
bool systemUpgradeComplete(const SystemUpgradeResult &result, bool verify_requested);
std::string systemUpgradeFinalMessage(const SystemUpgradePackageContents &package,
                                      bool sensor_board_skipped, const std::string &sdk_version,
                                      bool agent_verified);
void fillSystemUpgradeResult(SystemUpgradeResult *result,
                             const SystemUpgradePackageContents &package);

}  // namespace detail
}  // namespace orvex
