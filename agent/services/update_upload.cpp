// Upload steps shared by the update engines; see update_upload.h.
#include "services/update_upload.h"

#include <unistd.h>

#include <cstdio>

#include "orvex/common/le.hpp"
#include "services/host_paths.h"
#include "services/update_files.h"

namespace {

// Returns false so that a failing step can fill the refusal and return in one statement. Text
// longer than 63 characters is cut. Unless `ends` is passed as true, the refusal leaves the upload
// open.
bool refuse(update_refusal *r, uint16_t code, uint16_t phase, const char *text, bool ends = false) {
  r->code = code;
  r->phase = phase;
  r->ends_upload = ends;
  std::snprintf(r->text, sizeof r->text, "%s", text);
  return false;
}

// Takes the descriptor by pointer and leaves -1 behind, so a second call does nothing and cannot
// close a number that has since been reused.
void close_fd(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

bool update_upload_prepare(const update_engine_env &env, int fd, const char *reason,
                           const update_upload_texts &texts, int *staging_fd, uint64_t *generation,
                           update_refusal *refusal) {
  const int prepared = env.prepare_update(env.context, reason);
  if (prepared != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "capture stop confirmation failed (%d)", prepared);
    return refuse(refusal, 2, 0, text);
  }
  if (env.session_generation(env.context, fd, generation) != 0) {
    return refuse(refusal, 2, 0, texts.unknown_session);
  }
  // Reached only after the capture stop and the session lookup succeeded; a refusal from either
  // leaves an earlier staging file open.
  close_fd(staging_fd);
  if (update_mkdirs(agent_host_paths_get().update_dir, 0755) != 0) return refuse(refusal, 4, 0, "mkdir failed");
  return true;
}

bool update_upload_chunk(int staging_fd, uint32_t chunk_size, uint32_t total, uint32_t *received,
                         const uint8_t *p, uint32_t length, const update_upload_texts &texts,
                         update_refusal *refusal) {
  if (length < 8 || p == nullptr) return refuse(refusal, 3, 1, "short chunk header");
  const uint32_t offset = orvex::le::load32(p);
  const uint32_t n = orvex::le::load32(p + 4);
  // Chunks must arrive in order without gaps or repeats, since the bytes are appended. The length
  // test above keeps length - 8 from wrapping, and comparing n with total - *received avoids a sum
  // that could overflow. With total 100 and 96 received, n = 4 passes and n = 5 is refused.
  if (n == 0 || n > chunk_size || offset != *received || length - 8 != n || n > total - *received) {
    return refuse(refusal, 3, 1, "bad chunk offset/size");
  }
  if (update_write_all(staging_fd, p + 8, n) != 0) return refuse(refusal, 4, 1, texts.write_failed);
  *received += n;
  return true;
}

bool update_upload_verify(int *staging_fd, const uint8_t digest[32], const char *path,
                          const update_upload_texts &texts, update_refusal *refusal) {
  if (fsync(*staging_fd) != 0) return refuse(refusal, 4, 2, texts.fsync_failed);
  uint8_t actual[32];
  // The digest is computed from the file itself, not from the chunks as they came in, so it covers
  // what the staging file really holds.
  const int digested = update_sha256_fd(*staging_fd, actual);
  close_fd(staging_fd);
  if (digested != 0) return refuse(refusal, 4, 2, "sha256 failed", true);
  if (!update_digest_equal(actual, digest)) {
    // Only a digest that was computed and differs removes the image.
    unlink(path);
    return refuse(refusal, 5, 4, texts.mismatch, true);
  }
  return true;
}
