// Agent self-update over the wire: UPGRADE_BEGIN, UPGRADE_CHUNK,
// UPGRADE_COMMIT and UPGRADE_ABORT (32..35), each answered with one
// UPGRADE_STATUS (160), and FULL_UPDATE_STATUS_GET (78) answered with
// FULL_UPDATE_STATUS (195).
//
// The image is staged in the update directory of the host path table, its
// SHA-256 checked in-process, and handed to the system's updater service
// (an agent program) or, after the installer's own validation, to the full
// updater (a whole application package). The session belongs to the host
// session that began it.
//
// All handlers run on the dispatcher under the runtime control lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/update_env.h"

inline constexpr uint32_t AGENT_UPDATE_MAX_IMAGE = 64u << 20;
inline constexpr uint32_t AGENT_UPDATE_DEFAULT_CHUNK = 262144;
inline constexpr uint32_t AGENT_UPDATE_MAX_CHUNK = 1u << 20;

struct agent_update_engine;

agent_update_engine *agent_update_create(const update_engine_env *env);
// Closes a staging descriptor and frees the engine.
void agent_update_destroy(agent_update_engine *engine);

// Each sends one UPGRADE_STATUS with the request's sequence: the write result.
int agent_update_begin(agent_update_engine *e, int fd, uint32_t sequence, const uint8_t *payload,
                       uint32_t length);
int agent_update_chunk(agent_update_engine *e, int fd, uint32_t sequence, const uint8_t *payload,
                       uint32_t length);
int agent_update_commit(agent_update_engine *e, int fd, uint32_t sequence, const uint8_t *payload,
                        uint32_t length);
int agent_update_abort(agent_update_engine *e, int fd, uint32_t sequence, const uint8_t *payload,
                       uint32_t length);
// The host session on `fd` (still registered) is ending: an upload it began
// and has not committed ends with it, its staged part removed, as if it had
// aborted it. Nothing else can clear a state only its owner may end. True
// when an upload ended.
bool agent_update_session_ended(agent_update_engine *e, int fd);
// True while an upload (or a committed full package) holds the session.
bool agent_update_active(const agent_update_engine *e);

// FULL_UPDATE_STATUS (72 bytes) of the device: 0 and the payload.
void agent_full_update_status_payload(uint8_t out[72]);
// The full-update state from the full updater's result file: 0 none,
// 1 running, 2 installed, 3 rolled back, 4 rejected or unreadable.
int agent_full_update_state(char sha256_hex[65]);
// True while the full-update state is 1.
bool agent_full_update_busy();
// Installer present and its units readable.
bool agent_full_update_supported();

// The last self-update's result from the updater's result file: 1 pending,
// 2 success, 3 rollback, 4 failed, 0 none or unreadable; the version (at
// most 15 characters) in `version` (zero-filled first).
int agent_update_read_result(char version[16]);

// Sends FULL_UPDATE_STATUS with `sequence`: the write result.
int agent_update_send_full_status(const update_engine_env *env, int fd, uint32_t sequence);
