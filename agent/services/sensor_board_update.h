// Sensor Board firmware update over the host link: SENSOR_BOARD_UPGRADE_BEGIN,
// _CHUNK, _COMMIT and _ABORT (36..39), answered with SENSOR_BOARD_UPGRADE_STATUS
// (161). The image (a BOOT.BIN of at most one 0x7F0000-byte A/B slot) is
// staged in the update directory, its SHA-256 checked in-process, and flashed
// through the Sensor Board link's firmware transfer; the commit runs to its
// end on the dispatcher thread and reports progress frames that all carry
// the commit's sequence number.
//
// The upload belongs to the host session that began it: another session can
// neither add chunks nor commit nor abort it. Handlers run under the runtime
// control lock; the busy byte is atomic because the maintenance engine and
// the agent update read it from other threads.
#pragma once

#include <cstdint>

#include "services/update_env.h"

inline constexpr uint32_t SENSOR_BOARD_UPDATE_MAX_IMAGE = 0x7F0000;
inline constexpr uint32_t SENSOR_BOARD_UPDATE_PROGRESS_STEP = 65536;

struct sensor_board_update_engine;

sensor_board_update_engine *sensor_board_update_create(const update_engine_env *env);
// Closes a staging descriptor, clears busy and frees the engine.
void sensor_board_update_destroy(sensor_board_update_engine *engine);

int sensor_board_update_begin(sensor_board_update_engine *e, int fd, uint32_t sequence,
                              const uint8_t *payload, uint32_t length);
int sensor_board_update_chunk(sensor_board_update_engine *e, int fd, uint32_t sequence,
                              const uint8_t *payload, uint32_t length);
int sensor_board_update_commit(sensor_board_update_engine *e, int fd, uint32_t sequence,
                               const uint8_t *payload, uint32_t length);
int sensor_board_update_abort(sensor_board_update_engine *e, int fd, uint32_t sequence,
                              const uint8_t *payload, uint32_t length);
// The host session on `fd` (still registered) is ending: an upload it began
// ends with it as if aborted (staging removed, busy cleared), so that capture
// and the other updates are not refused for good. A commit runs to its end
// on the session's own thread, so none is in progress here. True when an
// upload ended.
bool sensor_board_update_session_ended(sensor_board_update_engine *e, int fd);
