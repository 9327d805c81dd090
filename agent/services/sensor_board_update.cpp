// Sensor Board firmware update over the host link.
#include "services/sensor_board_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/agent_log.h"
#include "orvex/common/le.hpp"
#include "orvex/records/update_status.hpp"
#include "services/host_paths.h"
#include "services/update_files.h"
#include "services/update_upload.h"

namespace {

constexpr uint8_t kStatusType = 161;
constexpr uint32_t kDefaultChunk = 262144;
constexpr uint32_t kMaxChunk = 1u << 20;
constexpr size_t kTransferFrame = 256;

constexpr update_upload_texts kTexts{"stop streams/agent upgrade first", "staging write failed",
                                     "staging fsync failed", "SHA-256 mismatch"};

std::string staging_path() {
  return std::string(agent_host_paths_get().update_dir) + "/sensor-board-boot.part";
}

}  // namespace

// State of the one upload that can be open at a time. A staging_fd of 0 or more means chunks are
// accepted, and only from the session named by owner_fd together with owner_generation. The busy
// flag lives behind a pointer in env, outside the engine.
struct sensor_board_update_engine {
  update_engine_env env{};
  int staging_fd = -1;
  int owner_fd = -1;
  uint64_t owner_generation = 0;
  uint32_t total = 0;
  uint32_t chunk_size = kDefaultChunk;
  uint32_t received = 0;
  uint8_t digest[32] = {};
  char version[32] = {};
};

namespace {

bool busy(const sensor_board_update_engine *e) { return e->env.board_update_busy->load() != 0; }

// The received and total counts come from the engine, while transferred is the caller's count of
// bytes passed on to the board. Returns what the environment's send returns.
int send_status(sensor_board_update_engine *e, int fd, uint32_t seq, uint16_t code, uint16_t phase,
                uint32_t transferred, const char *message) {
  orvex::records::BoardUpgradeStatus r;
  r.code = code;
  r.phase = phase;
  r.received = e->received;
  r.total = e->total;
  r.transferred = transferred;
  orvex::records::set_text(r.message, message);
  uint8_t out[orvex::records::BoardUpgradeStatus::kSize];
  orvex::records::encode(r, out);
  return e->env.send(e->env.context, fd, kStatusType, seq, out, sizeof out);
}

int reply(sensor_board_update_engine *e, int fd, uint32_t seq, uint16_t code, uint16_t phase,
          const char *message) {
  return send_status(e, fd, seq, code, phase, 0, message);
}

int refuse(sensor_board_update_engine *e, int fd, uint32_t seq, const update_refusal &refused) {
  return reply(e, fd, seq, refused.code, refused.phase, refused.text);
}

void close_staging(sensor_board_update_engine *e) {
  if (e->staging_fd >= 0) {
    close(e->staging_fd);
    e->staging_fd = -1;
  }
}

void release(sensor_board_update_engine *e) {
  e->owner_fd = -1;
  e->owner_generation = 0;
  // Cleared last: once the flag is 0 another begin may claim the engine, and resetting the owner
  // after that could wipe the new one.
  e->env.board_update_busy->store(0);
}

// The request comes from the session that began the upload, still alive.
bool from_owner(const sensor_board_update_engine *e, int fd) {
  uint64_t generation = 0;
  // The descriptor alone does not identify a session, because the system reuses numbers: a new
  // connection can get the same fd as a closed one, and the generation is what tells them apart.
  return busy(e) && e->staging_fd >= 0 && fd == e->owner_fd &&
         e->env.session_generation(e->env.context, fd, &generation) == 0 &&
         generation == e->owner_generation;
}

// The commit's progress frames.
struct Progress {
  sensor_board_update_engine *engine;
  int fd;
  uint32_t sequence;
  uint16_t error;
  char error_text[60];
  bool sent_any;
  uint32_t last_sent;
};

void progress_text(const sensor_board_ota_progress &p, char out[60]) {
  switch (p.error) {
    case 1: std::snprintf(out, 60, "sensor-board OTA protocol error detail=%08X", p.detail); break;
    case 2: std::snprintf(out, 60, "sensor-board OTA state error detail=%08X", p.detail); break;
    case 3: std::snprintf(out, 60, "sensor-board OTA CRC error detail=%08X", p.detail); break;
    case 4: std::snprintf(out, 60, "invalid sensor-board BOOT.BIN detail=%08X", p.detail); break;
    case 5: std::snprintf(out, 60, "QSPI flash operation failed detail=%08X", p.detail); break;
    case 6:
      // For this error the detail is read as the boot mode, so it is printed in decimal, and mode
      // 5 gets its own text.
      if (p.detail == 5) {
        std::snprintf(out, 60, "%s", "QSPI OTA unsupported: booted from SD (mode=5)");
      } else {
        std::snprintf(out, 60, "QSPI OTA requires QSPI boot; current mode=%u", p.detail);
      }
      break;
    default:
      std::snprintf(out, 60, "sensor-board OTA error code=%u detail=%08X", p.error, p.detail);
      break;
  }
}

void on_progress(const sensor_board_ota_progress *p, void *user) {
  auto *g = static_cast<Progress *>(user);
  char text[60];
  if (p->error != 0) {
    progress_text(*p, text);
    // The error is kept as well as sent, so that commit can repeat its text in the final status
    // after flash has returned.
    g->error = p->error;
    std::memcpy(g->error_text, text, sizeof text);
  } else {
    std::snprintf(text, sizeof text, "%s", p->stage > 2 ? "QSPI programming" : "UART transfer");
    // The serial transfer is reported once per 64 KiB.
    if (p->done < p->total && p->stage <= 2 && p->done - g->last_sent < SENSOR_BOARD_UPDATE_PROGRESS_STEP) {
      // Errors, stages above 2 and the last byte (done equal to total) do not stop here. With the
      // last frame at 65536, a call at 100000 is dropped and one at 131072 is sent.
      return;
    }
  }
  g->last_sent = p->done;
  g->sent_any = true;
  send_status(g->engine, g->fd, g->sequence, p->error, 5, p->done, text);
}

}  // namespace

// Refuses an environment that lacks a required callback or the busy flag, so the other functions
// use them without checks. The struct is copied, but the context and the flag it points to must
// outlive the engine. Null is also returned when memory runs out.
sensor_board_update_engine *sensor_board_update_create(const update_engine_env *env) {
  if (env == nullptr || env->send == nullptr || env->session_generation == nullptr ||
      env->streams_active == nullptr || env->prepare_update == nullptr ||
      env->board_update_busy == nullptr || env->agent_update_active == nullptr ||
      env->board_link_ready == nullptr || env->board_identity == nullptr ||
      env->mark_not_ready == nullptr || env->flash == nullptr || env->abort_flash == nullptr ||
      env->reconfirm == nullptr) {
    return nullptr;
  }
  auto *e = new (std::nothrow) sensor_board_update_engine;
  if (e != nullptr) e->env = *env;
  return e;
}

void sensor_board_update_destroy(sensor_board_update_engine *e) {
  if (e == nullptr) return;
  if (e->staging_fd >= 0) {
    close_staging(e);
    // Cleared only when this engine has an upload open. The staged file stays on disk, and the
    // next begin unlinks it.
    e->env.board_update_busy->store(0);
  }
  delete e;
}

int sensor_board_update_begin(sensor_board_update_engine *e, int fd, uint32_t seq, const uint8_t *p,
                              uint32_t length) {
  // The payload is size (4 bytes), chunk size (4), SHA-256 digest (32) and version (32), 72 in
  // all.
  if (length != 72 || p == nullptr) return reply(e, fd, seq, 3, 0, "short begin payload");
  // Read as signed so that a size of 0x80000000 or more turns negative and fails the lower bound,
  // as zero does.
  const int32_t size = static_cast<int32_t>(orvex::le::load32(p));
  const uint32_t chunk = orvex::le::load32(p + 4);
  if (size < 1 || static_cast<uint32_t>(size) > SENSOR_BOARD_UPDATE_MAX_IMAGE) {
    return reply(e, fd, seq, 3, 0, "BOOT.BIN exceeds the 8 MiB A/B update slot");
  }
  if (chunk > kMaxChunk) return reply(e, fd, seq, 3, 0, "bad chunk size");
  if (!e->env.board_link_ready(e->env.context)) {
    return reply(e, fd, seq, 2, 0, "sensor-board UART service is not running");
  }
  if (!e->env.board_identity(e->env.context)) {
    return reply(e, fd, seq, 2, 0, "sensor-board identity unavailable or conflicting");
  }
  if (busy(e) || e->env.streams_active(e->env.context) || e->env.agent_update_active(e->env.context)) {
    return reply(e, fd, seq, 2, 0, "stop streams/agent upgrade first");
  }
  uint64_t generation = 0;
  update_refusal refused;
  if (!update_upload_prepare(e->env, fd, "sensor-board OTA", kTexts, &e->staging_fd, &generation, &refused)) {
    return refuse(e, fd, seq, refused);
  }
  const std::string path = staging_path();
  // Removing a leftover first, together with O_NOFOLLOW, makes the upload start on a new file and
  // not write through a symbolic link at that path.
  unlink(path.c_str());
  const int staging = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (staging < 0) return reply(e, fd, seq, 4, 0, "open staging file failed");
  uint8_t expected = 0;
  // The earlier busy test only looked at the flag. This exchange claims it in one step, so if two
  // begins both saw 0, just one goes on to set the owner and the counters.
  if (!e->env.board_update_busy->compare_exchange_strong(expected, 1)) {
    close(staging);
    return reply(e, fd, seq, 2, 0, "stop streams/agent upgrade first");
  }
  e->staging_fd = staging;
  e->owner_fd = fd;
  e->owner_generation = generation;
  e->total = static_cast<uint32_t>(size);
  e->chunk_size = chunk == 0 ? kDefaultChunk : chunk;
  e->received = 0;
  std::memcpy(e->digest, p + 8, 32);
  std::memcpy(e->version, p + 40, 32);
  e->version[31] = '\0';
  return reply(e, fd, seq, 0, 1, "RK staging ready");
}

int sensor_board_update_chunk(sensor_board_update_engine *e, int fd, uint32_t seq, const uint8_t *p,
                              uint32_t length) {
  if (!from_owner(e, fd)) return reply(e, fd, seq, 2, 0, "no active sensor-board upgrade");
  update_refusal refused;
  if (!update_upload_chunk(e->staging_fd, e->chunk_size, e->total, &e->received, p, length, kTexts,
                           &refused)) {
    return refuse(e, fd, seq, refused);
  }
  // Phase 2 tells the host that the whole image has arrived; phase 1 that more chunks are
  // expected.
  return reply(e, fd, seq, 0, e->received == e->total ? 2 : 1, "chunk ok");
}

// Runs the checks in order, digest, board identity, then stopped streams, and touches the board
// only when all have passed. The call blocks until flash returns, with progress frames sent under
// the commit's own sequence number. A failed identity or stream check ends the upload, so the host
// has to begin again.
int sensor_board_update_commit(sensor_board_update_engine *e, int fd, uint32_t seq, const uint8_t *p,
                               uint32_t length) {
  if (length != 4 || p == nullptr) return reply(e, fd, seq, 3, 0, "bad commit payload");
  if (orvex::le::load32(p) != 0) return reply(e, fd, seq, 3, 0, "unsupported commit flags");
  if (!from_owner(e, fd)) return reply(e, fd, seq, 2, 0, "no active sensor-board upgrade");
  if (e->received < e->total) return reply(e, fd, seq, 2, 1, "incomplete image");

  const std::string path = staging_path();
  update_refusal refused;
  if (!update_upload_verify(&e->staging_fd, e->digest, path.c_str(), kTexts, &refused)) {
    // The refusal itself says whether the upload is over; if not, the session keeps its claim and
    // may send another request.
    if (refused.ends_upload) release(e);
    return refuse(e, fd, seq, refused);
  }
  // Begin made this check too, but the board may have changed while the image was arriving.
  if (!e->env.board_identity(e->env.context)) {
    release(e);
    return reply(e, fd, seq, 2, 2, "sensor-board identity unavailable or conflicting");
  }
  const int prepared = e->env.prepare_update(e->env.context, "sensor-board OTA commit");
  if (prepared != 0) {
    release(e);
    char text[60];
    std::snprintf(text, sizeof text, "capture stop confirmation failed (%d)", prepared);
    return reply(e, fd, seq, 2, 2, text);
  }
  reply(e, fd, seq, 0, 5, "starting sensor-board transfer");
  e->env.mark_not_ready(e->env.context);

  // Lives on this stack frame, so flash must make its last on_progress call before it returns.
  Progress progress{e, fd, seq, 0, {}, false, 0};
  const int flashed = e->env.flash(e->env.context, path.c_str(), on_progress, &progress);
  release(e);
  if (flashed == 0) {
    unlink(path.c_str());
    (void)e->env.reconfirm(e->env.context);
    return send_status(e, fd, seq, 0, 3, e->total, "QSPI verified; sensor-board restarted and online");
  }
  // An error reported through on_progress is more exact than the return value, so its text is
  // preferred; both cases send code 1 and phase 4.
  if (progress.error != 0) return send_status(e, fd, seq, 1, 4, 0, progress.error_text);
  char text[60];
  std::snprintf(text, sizeof text, "sensor-board OTA transport failed (%d)", flashed);
  return send_status(e, fd, seq, 1, 4, 0, text);
}

// The payload is ignored. The owner may abort, and so may any session once the owner is gone,
// which clears an upload left behind. With nothing open the answer is still "aborted" with code 0.
int sensor_board_update_abort(sensor_board_update_engine *e, int fd, uint32_t seq, const uint8_t *,
                              uint32_t) {
  // Another session's upload is not this session's to end.
  if (busy(e) && e->staging_fd >= 0 && !from_owner(e, fd)) {
    // Looks up the recorded owner, not the caller: a failed lookup or a different generation means
    // that session has ended.
    uint64_t generation = 0;
    const bool owner_alive = e->env.session_generation(e->env.context, e->owner_fd, &generation) == 0 &&
                             generation == e->owner_generation;
    if (owner_alive) return reply(e, fd, seq, 2, 3, "upgrade belongs to another session");
  }
  // Worked out before close_staging, which sets staging_fd to -1 and would make this test false.
  const bool ours = busy(e) && e->staging_fd >= 0;
  close_staging(e);
  if (ours) {
    e->env.abort_flash(e->env.context);
    unlink(staging_path().c_str());
    release(e);
  }
  e->received = 0;
  return reply(e, fd, seq, 0, 4, "aborted");
}

// Drops the upload of a session that is going away and returns true only if it had one. It has to
// be called while session_generation still knows fd with its old generation; otherwise from_owner
// fails and nothing is removed.
bool sensor_board_update_session_ended(sensor_board_update_engine *e, int fd) {
  if (e == nullptr || !from_owner(e, fd)) return false;
  agent_log("orvex-agent: sensor-board upgrade abandoned by its session (%u of %u bytes); staging removed\n",
            e->received, e->total);
  close_staging(e);
  unlink(staging_path().c_str());
  // Comes after the unlink because the path is shared by all uploads: while the flag is set a new
  // begin is refused, so the file removed is the abandoned one.
  release(e);
  e->received = 0;
  return true;
}
