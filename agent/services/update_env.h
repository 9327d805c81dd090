// What the update engines need of the agent core, installed by it: reply
// frames, the session registry, the stream state, the capture stop and the
// Sensor Board link. The engines sit below the core and reach it only here.
#pragma once

#include <atomic>
#include <cstdint>

#include "sensorboard/sensor_board_ota.h"

struct update_engine_env {
  void *context;
  // One whole frame on `fd`: 0, or negative when writing failed.
  int (*send)(void *context, int fd, uint8_t type, uint32_t sequence, const void *payload,
              uint32_t length);
  // 0 and the session generation of `fd`; negative for an unknown descriptor.
  int (*session_generation)(void *context, int fd, uint64_t *generation);
  // Video or IMU streaming.
  bool (*streams_active)(void *context);
  // Stops everything that uses the device for an update: 0, or a negative
  // errno.
  int (*prepare_update)(void *context, const char *reason);
  // The Sensor Board update's busy byte, shared with the maintenance engine.
  std::atomic<uint8_t> *board_update_busy;
  // An agent update session is active.
  bool (*agent_update_active)(void *context);

  // Sensor Board side (the Sensor Board update only).
  bool (*board_link_ready)(void *context);
  int (*board_identity)(void *context);
  // Marks the camera inventory unknown and publishes product 0.
  void (*mark_not_ready)(void *context);
  int (*flash)(void *context, const char *path, sensor_board_ota_progress_fn progress, void *user);
  void (*abort_flash)(void *context);
  int (*reconfirm)(void *context);
};

// Runs `argv[0]` (an absolute path) with `argv` and waits for it: its exit
// status (0..255), 128 + signal for a death by signal, or a negative errno
// when it cannot be started.
int update_run_program(const char *const argv[]);
