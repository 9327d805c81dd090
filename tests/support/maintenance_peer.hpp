// A scripted Sensor Board maintenance job engine as the agent runs it behind
// its control socket (SENSOR UPDATE) and wire type 75: one job at a time,
// staged upload, digest check at commit, skip on the same version.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_control_socket.hpp"

namespace orvex::test {

struct MaintenanceStatusRecord {
  uint16_t version = 1;
  uint16_t size = 160;
  uint16_t code = 0;
  uint16_t state = 0;
  uint64_t task = 0;
  uint32_t staged = 0;
  uint32_t total = 0;
  uint32_t transferred = 0;
  uint32_t device_version = 0;
  uint32_t target_version = 0;
  uint32_t reserved = 0;
  std::string message;
  bool terminate_message = true;  // false: 120 message bytes without a zero byte
};

std::vector<uint8_t> encodeMaintenanceStatus(const MaintenanceStatusRecord &record);

class ScriptedMaintenanceEngine {
 public:
  // The Sensor Board's running version (MAJOR<<24 | MINOR<<16 | PATCH).
  uint32_t device_version = (1u << 24) | (4u << 16) | 2u;
  // Simulates a peer that is not root: every request but status is dropped.
  bool peer_is_root = true;

  // Runs one request; nullopt means the connection is closed without reply.
  std::optional<std::vector<uint8_t>> handle(const std::vector<uint8_t> &request);
  // The control-socket side: reads "SENSOR UPDATE <n>\n" and n bytes, answers.
  FakeControlSocket::Handler socketHandler();
  // The committed job finishes programming (state 3, the new version running).
  void finishProgramming();

  std::vector<std::vector<uint8_t>> requests() const;
  std::vector<uint8_t> stagedImage() const;
  MaintenanceStatusRecord current() const;

 private:
  std::vector<uint8_t> reply(uint16_t code, const std::string &message);

  mutable std::mutex mutex_;
  MaintenanceStatusRecord job_;
  std::vector<uint8_t> staged_;
  std::vector<uint8_t> digest_;
  bool force_ = false;
  std::set<uint64_t> used_tasks_;
  std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace orvex::test
