// The agent's update engines on a ScriptedAgent: the self-update engine
// (UPGRADE_BEGIN..ABORT answered by UPGRADE_STATUS), the Sensor Board
// firmware engine (SENSOR_BOARD_UPGRADE_BEGIN..ABORT answered by
// SENSOR_BOARD_UPGRADE_STATUS, the commit by a stream of progress statuses),
// the full-update status (FULL_UPDATE_STATUS_GET), and the Sensor Board's
// presence in HELLO and DEVICE_INFO. A committed agent upload restarts the
// peer as the new version (new pid and start time on the same path); a
// committed Sensor Board image takes the board offline for a while and brings
// it back with the new version.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_agent.hpp"

namespace orvex::test {

// 76-byte UPGRADE_STATUS and SENSOR_BOARD_UPGRADE_STATUS payloads.
Bytes upgradeStatusPayload(uint16_t code, uint16_t state, uint32_t transferred, uint32_t total,
                           const std::string &message);
Bytes sensorBoardStatusPayload(uint16_t code, uint16_t state, uint32_t transferred, uint32_t total,
                               uint32_t detail, const std::string &message);
// 72-byte FULL_UPDATE_STATUS payload.
Bytes fullUpdateStatusPayload(bool supported, uint8_t state, const std::string &sha256_hex);
// A consistent version-5 DEVICE_INFO_RESPONSE, Sensor Board online or not.
Bytes boardDeviceInfoPayload(bool sensor_board_online);

class ScriptedUpdateEngines {
 public:
  struct Settings {
    // --- agent self-update ---
    bool answer_agent_commit = true;  // false: the commit's reply is lost with the restart
    bool restart_on_agent_commit = true;
    int agent_restart_delay_ms = 100;
    // HELLO after the restart of a single image: the running version (empty:
    // the uploaded target) and the update result (2 success, 3 rollback, 4 failed).
    std::string restarted_version;
    uint16_t restarted_update_result = 2;
    // The full-update transaction state after a whole-package restart.
    uint8_t full_state_after_restart = 2;
    bool full_update_supported = true;
    // --- Sensor Board firmware ---
    std::string sensor_board_version = "1.4.0";
    bool sensor_board_online = true;
    int progress_statuses = 3;  // state 5 frames before the final one
    int progress_step_ms = 15;
    uint16_t final_code = 0;
    uint16_t final_state = 3;
    int board_offline_ms = 400;  // after the final status
    // Sent (sequence 0) between the commit's progress statuses, in order.
    std::vector<ScriptedAgent::Out> commit_events;
    bool board_takes_new_version = true;
  };

  ScriptedUpdateEngines(ScriptedAgent &agent, Settings settings);
  // Removes the peer's scripts (the peer may outlive the engines).
  ~ScriptedUpdateEngines();
  ScriptedUpdateEngines(const ScriptedUpdateEngines &) = delete;
  ScriptedUpdateEngines &operator=(const ScriptedUpdateEngines &) = delete;

  // What the engines staged (the last upload of each kind).
  Bytes agentStaged() const;
  Bytes sensorBoardStaged() const;
  uint32_t agentChunkSize() const;
  int agentRestarts() const;
  // The full-update state and digest that FULL_UPDATE_STATUS reports.
  void setFullUpdateState(uint8_t state, const std::string &sha256_hex);

 private:
  struct Upload {
    bool active = false;
    uint32_t total = 0;
    uint32_t chunk_size = 0;
    Bytes digest;
    std::string version;
    Bytes staged;
  };
  // Begin and chunk share their rules; the reply is (code, state, message).
  struct Step {
    uint16_t code;
    uint16_t state;
    std::string message;
  };
  Step begin(Upload &upload, const Bytes &payload, uint32_t size_limit);
  Step chunk(Upload &upload, const Bytes &payload);
  bool commitOk(const Upload &upload) const;

  ScriptedAgent::Action agentRequest(const ScriptedAgent::Frame &frame);
  ScriptedAgent::Action boardRequest(const ScriptedAgent::Frame &frame);
  ScriptedAgent::Action hello();
  ScriptedAgent::Action deviceInfo();
  bool boardOnlineLocked(std::string *version) const;

  ScriptedAgent &agent_;
  mutable std::mutex mutex_;
  Settings settings_;
  HelloReply hello_;
  Upload agent_upload_;
  Upload board_upload_;
  Bytes agent_staged_;
  Bytes board_staged_;
  int agent_restarts_ = 0;
  uint8_t full_state_ = 0;
  std::string full_digest_ = std::string(64, '0');
  // After a committed Sensor Board image: offline until `board_back_`, then
  // running `board_next_version_`.
  bool board_restarting_ = false;
  std::chrono::steady_clock::time_point board_back_{};
  std::string board_next_version_;
};

}  // namespace orvex::test
