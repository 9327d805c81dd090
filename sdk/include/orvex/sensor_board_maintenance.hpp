// The host side of the agent's Sensor Board maintenance job: upload a
// BOOT.BIN into a staging file on the device, commit, and from then on the
// agent programs, restarts and verifies the Sensor Board by itself. A host
// that goes away loses nothing and asks for the job's status later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/error.hpp"
#include "orvex/frame.hpp"

namespace orvex {

// The agent's 160-byte job status.
struct SensorBoardUpdateJob {
  uint64_t task = 0;
  uint16_t state = 0;  // 0 idle, 1 receiving, 2 committed, 3 done, 4 failed, 5 skipped, 6 cancelled
  uint16_t code = 0;   // 0, or an errno number
  uint32_t staged = 0;
  uint32_t total = 0;
  uint32_t transferred = 0;
  uint32_t device_version = 0;  // MAJOR<<24 | MINOR<<16 | PATCH, 0 unknown
  uint32_t target_version = 0;
  std::string message;
};

struct SensorBoardUpdateOptions {
  std::string version;  // empty, or "MAJOR.MINOR.PATCH"
  bool force = false;   // install even when the board already runs the target version
};

// Parses a SENSOR_BOARD_MAINTENANCE_STATUS (193) frame; throws std::runtime_error.
SensorBoardUpdateJob parseSensorBoardUpdateJob(const Frame &frame);

namespace detail {

inline constexpr uint8_t kMaintenanceStatus = 0;
inline constexpr uint8_t kMaintenanceBegin = 1;
inline constexpr uint8_t kMaintenanceChunk = 2;
inline constexpr uint8_t kMaintenanceCommit = 3;
inline constexpr uint8_t kMaintenanceCancel = 4;
inline constexpr size_t kMaintenanceHeaderSize = 24;
inline constexpr size_t kMaintenanceStatusSize = 160;
inline constexpr size_t kMaintenanceChunkSize = 65536;
inline constexpr uint32_t kSensorBoardSlotSize = 8323072;  // 0x7F0000

// Takes the request bytes and returns the one reply frame, or throws.
using MaintenanceTransport = std::function<Frame(const std::vector<uint8_t> &)>;

// A zero-filled request of 24 + body_length bytes with version, op, size,
// task and value set; the caller fills the force byte and the body.
std::vector<uint8_t> jobRequest(uint8_t op, uint64_t task, uint32_t value, size_t body_length);

// "MAJOR.MINOR.PATCH": MAJOR and MINOR at most 255, PATCH at most 65535, not all zero.
bool knownSensorBoardVersion(std::string_view text);

// A fresh job identifier from the system's random source; never 0.
uint64_t newMaintenanceTask();

// Begin, chunks and commit; returns the status that answered the commit.
SensorBoardUpdateJob startSensorBoardUpdate(const MaintenanceTransport &transport,
                                            const std::string &image_path,
                                            const SensorBoardUpdateOptions &options);
// Status of `task` (0: the current job). A failed or cancelled job is a result.
SensorBoardUpdateJob sensorBoardUpdateStatus(const MaintenanceTransport &transport, uint64_t task);

}  // namespace detail

namespace roziraz {

// One maintenance exchange on the agent's control socket: the reply as a
// type-193 frame. Failures throw Error.
Frame maintenance(const std::string &socket_path, const std::vector<uint8_t> &request,
                  uint32_t timeout_ms);

SensorBoardUpdateJob startSensorBoardUpdate(const std::string &image_path,
                                            const SensorBoardUpdateOptions &options,
                                            const std::string &socket_path);
SensorBoardUpdateJob sensorBoardUpdateStatus(uint64_t task, const std::string &socket_path,
                                             uint32_t timeout_ms);

}  // namespace roziraz
}  // namespace orvex
