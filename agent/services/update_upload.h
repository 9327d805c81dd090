// The upload steps that the agent's and the Sensor Board's update engines
// share: readying an upload, appending a chunk to the staging file and
// checking the staged image against its announced SHA-256. Each step that
// fails says how the engine answers (code, phase, text); the engine sends
// that in its own status record.
#pragma once

#include <cstdint>

#include "services/update_env.h"

// The texts an engine answers its own failures with.
struct update_upload_texts {
  const char *unknown_session;  // the requesting session is not registered
  const char *write_failed;     // a chunk could not be written
  const char *fsync_failed;     // the staged image could not be flushed
  const char *mismatch;         // the staged image's SHA-256 is not the announced one
};

struct update_refusal {
  uint16_t code = 0;
  uint16_t phase = 0;
  // The upload is over: the engine forgets its owner.
  bool ends_upload = false;
  char text[64] = {};
};

// Readies an upload for session `fd`: capture stopped for the update
// (`reason`, as the capture stop logs it), the session's generation read
// into `generation`, an earlier staging file still open closed and the
// update folder made. False and `refusal` when one of them fails.
bool update_upload_prepare(const update_engine_env &env, int fd, const char *reason,
                           const update_upload_texts &texts, int *staging_fd, uint64_t *generation,
                           update_refusal *refusal);

// Checks the chunk request `p` (offset and size, then the bytes) against an
// upload of `total` bytes in chunks of at most `chunk_size`, `received` so
// far, and appends its bytes to the staging file. True and `received`
// advanced; false and `refusal`.
bool update_upload_chunk(int staging_fd, uint32_t chunk_size, uint32_t total, uint32_t *received,
                         const uint8_t *p, uint32_t length, const update_upload_texts &texts,
                         update_refusal *refusal);

// Flushes the complete staged image and compares its SHA-256 with `digest`;
// the staging file is closed unless the flush failed. A mismatching image is
// removed (`path`). True when it matches; false and `refusal` (which ends the
// upload unless the flush failed).
bool update_upload_verify(int *staging_fd, const uint8_t digest[32], const char *path,
                          const update_upload_texts &texts, update_refusal *refusal);
