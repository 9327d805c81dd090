// The Sensor Board maintenance task engine: installs Sensor Board firmware as
// a background task that the client names by a task id, so that a client may
// disconnect and later ask how the task ended. One request format serves the
// wire (SENSOR_BOARD_MAINTENANCE, answered by the 160-byte status as 193) and
// the control socket ("SENSOR UPDATE <n>").
//
// A task receives a BOOT.BIN into a private staging file, verifies its
// SHA-256 in-process, compares the target version with the running one and
// flashes it on the engine's worker thread through the operations the agent
// installs (reserve, release, version, flash). Nothing reaches the Sensor
// Board before the digest and the version check pass.
//
// Locking: callers of sensor_job_request hold the runtime control lock, which
// is always taken before the engine mutex; the worker takes the engine mutex
// only to publish progress and its result.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SENSOR_JOB_REPLY_SIZE = 160;
inline constexpr size_t SENSOR_JOB_MESSAGE_SIZE = 120;
inline constexpr uint64_t SENSOR_JOB_IDLE_EXPIRY_MS = 120000;

// Task states.
enum sensor_job_state : uint16_t {
  SENSOR_JOB_NONE = 0,
  SENSOR_JOB_RECEIVING = 1,
  SENSOR_JOB_FLASHING = 2,
  SENSOR_JOB_DONE = 3,
  SENSOR_JOB_FAILED = 4,
  SENSOR_JOB_SKIPPED = 5,
  SENSOR_JOB_CANCELLED = 6,
};

// Progress of a flash: bytes handed to the Sensor Board and a short text.
using sensor_job_progress_fn = void (*)(void *progress_context, uint32_t sent, const char *text);

struct sensor_job_ops {
  void *context;
  // 0 when the device is reserved for the task; non-zero with the refusal in
  // `message` (preset to "Device not idle").
  int (*reserve)(void *context, char message[SENSOR_JOB_MESSAGE_SIZE]);
  void (*release)(void *context);
  // 0 and the running firmware version (major << 24 | minor << 16 | patch).
  int (*version)(void *context, uint32_t *version);
  // Flashes the image at `path`; 0 on success, else non-zero with the reason
  // in `message` (preset to "Sensor Board OTA failed").
  int (*flash)(void *context, const char *path, sensor_job_progress_fn progress,
               void *progress_context, char message[SENSOR_JOB_MESSAGE_SIZE]);
};

struct sensor_maintenance_engine;

// A new engine over `staging_dir` (at most 250 characters) and `ops` (every
// operation required), or null.
sensor_maintenance_engine *sensor_job_create(const char *staging_dir, const sensor_job_ops *ops);

// Handles one request and fills the 160-byte reply. A null engine answers
// code 38 "Maintenance service unavailable".
void sensor_job_request(sensor_maintenance_engine *engine, const uint8_t *request, size_t length,
                        uint8_t reply[SENSOR_JOB_REPLY_SIZE]);

// True while a task receives or flashes (after expiring an idle upload).
bool sensor_job_busy(sensor_maintenance_engine *engine);

// Waits for a started worker (a flash in progress runs to its end), removes
// the staging file, releases a reservation and frees the engine.
void sensor_job_destroy(sensor_maintenance_engine *engine);

// Waits until no worker runs (tests and tear-down).
void sensor_job_join(sensor_maintenance_engine *engine);

// Parses a target version text ("MAJOR.MINOR.PATCH" followed by NULs, or all
// zero) from its 32 bytes: 0 and the packed value (0 for all zero), or
// -EINVAL.
int sensor_job_parse_version(const uint8_t text[32], uint32_t *packed);
