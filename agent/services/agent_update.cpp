// Agent self-update engine.
#include "services/agent_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

constexpr uint8_t kUpgradeStatus = 160;
constexpr uint8_t kFullUpdateStatus = 195;

constexpr update_upload_texts kTexts{"another upgrade is active", "write failed", "fsync failed",
                                     "sha256 mismatch"};

std::string in_update_dir(const char *name) {
  return std::string(agent_host_paths_get().update_dir) + "/" + name;
}

// The alphabet leaves out spaces, line ends and '=', so a version written to the manifest stays
// one value on one line.
bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// 1..15 characters of the version alphabet.
bool version_valid(const char *v) {
  // Needs a terminated string; agent_update_begin forces the last byte to zero for that reason.
  // The limit of 15 also lets a version and its terminator fit the 16 bytes of
  // agent_update_read_result.
  const size_t n = std::strlen(v);
  if (n == 0 || n > 15) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!version_char(v[i])) return false;
  }
  return true;
}

// Lines of a small result file, each up to 95 characters with its line end
// removed; `line` is called for each. False when the file cannot be opened.
template <class F>
bool read_lines(const std::string &path, F line) {
  // The "e" flag closes the file on exec, so programs started by the agent do not inherit it.
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buffer[96];
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
    size_t n = std::strlen(buffer);
    // Must be taken before the line end is stripped; otherwise the skipping loop below would
    // swallow the following line.
    const bool whole = n > 0 && buffer[n - 1] == '\n';
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
    line(buffer);
    // The rest of an overlong line is skipped.
    if (!whole && !std::feof(f)) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
  }
  std::fclose(f);
  return true;
}

bool lower_hex64(const char *s) {
  if (std::strlen(s) != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Three states follow from two fields. Not active: no upload. Active with an open staging_fd:
// receiving, or complete and awaiting commit. Active with staging_fd at -1: a full package was
// handed to the installer, and a new begin is refused.
struct agent_update_engine {
  update_engine_env env{};
  bool active = false;
  int staging_fd = -1;
  int owner_fd = -1;
  // Descriptor numbers are reused, so the number alone cannot identify the session; this
  // generation tells a new connection from the one that began the upload.
  uint64_t owner_generation = 0;
  uint32_t total = 0;
  uint32_t chunk_size = AGENT_UPDATE_DEFAULT_CHUNK;
  uint32_t received = 0;
  uint8_t digest[32] = {};
  char version[32] = {};
};

namespace {

// The byte counts come from the engine, so refusals report progress as well. The result is that of
// the send, which means a handler's return value says whether the answer went out, not whether the
// request succeeded.
int reply(agent_update_engine *e, int fd, uint32_t sequence, uint16_t code, uint16_t phase,
          const char *message) {
  orvex::records::UpgradeStatus r;
  r.code = code;
  r.phase = phase;
  r.received = e->received;
  r.total = e->total;
  orvex::records::set_text(r.message, message);
  uint8_t out[orvex::records::UpgradeStatus::kSize];
  orvex::records::encode(r, out);
  return e->env.send(e->env.context, fd, kUpgradeStatus, sequence, out, sizeof out);
}

void close_staging(agent_update_engine *e) {
  if (e->staging_fd >= 0) {
    close(e->staging_fd);
    e->staging_fd = -1;
  }
}

// Keeps the byte counts, so a reply sent afterwards still shows them, and leaves the staging file
// on disk for the caller to remove. Calling it without a session does no harm.
void end_session(agent_update_engine *e) {
  close_staging(e);
  e->active = false;
  e->owner_fd = -1;
  e->owner_generation = 0;
}

// The owner is still the session that began the upload.
bool owner_alive(const agent_update_engine *e) {
  uint64_t generation = 0;
  return e->owner_fd >= 0 &&
         e->env.session_generation(e->env.context, e->owner_fd, &generation) == 0 &&
         generation == e->owner_generation;
}

// The request comes from the owner of an active upload.
bool from_owner(const agent_update_engine *e, int fd) {
  return e->active && fd == e->owner_fd && owner_alive(e);
}

int refuse(agent_update_engine *e, int fd, uint32_t sequence, const update_refusal &refused) {
  return reply(e, fd, sequence, refused.code, refused.phase, refused.text);
}

int run_systemctl_start(const char *unit) {
  const char *systemctl = agent_host_paths_get().systemctl;
  const char *const argv[] = {systemctl, "start", "--no-block", unit, nullptr};
  return update_run_program(argv);
}

}  // namespace

// board_update_busy is the one callback-side field checked at its use instead of here, so it may
// be null. The environment is copied, but what its context points to must outlive the engine.
agent_update_engine *agent_update_create(const update_engine_env *env) {
  if (env == nullptr || env->send == nullptr || env->session_generation == nullptr ||
      env->streams_active == nullptr || env->prepare_update == nullptr) {
    return nullptr;
  }
  auto *e = new (std::nothrow) agent_update_engine;
  if (e != nullptr) e->env = *env;
  return e;
}

// Closes the staging descriptor but does not delete the partial file; the next begin removes it.
void agent_update_destroy(agent_update_engine *e) {
  if (e == nullptr) return;
  close_staging(e);
  delete e;
}

bool agent_update_active(const agent_update_engine *e) { return e != nullptr && e->active; }

// The 72-byte payload holds the total size at 0, the chunk size at 4, the SHA-256 digest at 8 and
// the version text at 40. All its checks come before any file is removed, so a malformed request
// leaves earlier staged files in place.
int agent_update_begin(agent_update_engine *e, int fd, uint32_t seq, const uint8_t *p, uint32_t length) {
  if (e->active) {
    // A closed staging descriptor in an active session marks a package already given to the
    // installer, which may not be displaced even if its owner has gone.
    if (e->staging_fd < 0 || owner_alive(e) || agent_full_update_busy()) {
      return reply(e, fd, seq, 2, 0, "another upgrade is active");
    }
    // The owner reconnected: its upload is dropped.
    end_session(e);
  } else if (agent_full_update_busy()) {
    return reply(e, fd, seq, 2, 0, "another upgrade is active");
  }
  if (length != 72 || p == nullptr) return reply(e, fd, seq, 3, 0, "short begin payload");
  const uint32_t size = orvex::le::load32(p);
  const uint32_t chunk = orvex::le::load32(p + 4);
  if (size == 0 || size > AGENT_UPDATE_MAX_IMAGE) return reply(e, fd, seq, 3, 0, "bad total size");
  // Zero passes this check on purpose: it selects the default chunk size further down.
  if (chunk > AGENT_UPDATE_MAX_CHUNK) return reply(e, fd, seq, 3, 0, "bad chunk size");
  char version[32];
  std::memcpy(version, p + 40, 32);
  version[31] = '\0';
  if (!version_valid(version)) return reply(e, fd, seq, 3, 0, "bad version");
  const bool board_busy = e->env.board_update_busy != nullptr && e->env.board_update_busy->load() != 0;
  if (e->env.streams_active(e->env.context) || board_busy) {
    return reply(e, fd, seq, 2, 0, "streams active");
  }
  uint64_t generation = 0;
  update_refusal refused;
  if (!update_upload_prepare(e->env, fd, "agent OTA", kTexts, &e->staging_fd, &generation, &refused)) {
    return refuse(e, fd, seq, refused);
  }
  // Old leftovers go before the new upload starts. Without removing result.env,
  // agent_update_read_result would keep reporting the outcome of the previous update.
  for (const char *name : {"orvex-agent.part", "orvex-agent.new", "result.env"}) {
    unlink(in_update_dir(name).c_str());
  }
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and mode 0600 keeps the
  // unverified image private to the agent's user and not executable.
  const int staging = open(in_update_dir("orvex-agent.part").c_str(),
                           O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (staging < 0) return reply(e, fd, seq, 4, 0, "open part failed");
  e->staging_fd = staging;
  // The session fields are set only once the file is open, so a failure above leaves the engine
  // inactive.
  e->active = true;
  e->owner_fd = fd;
  e->owner_generation = generation;
  e->total = size;
  e->chunk_size = chunk == 0 ? AGENT_UPDATE_DEFAULT_CHUNK : chunk;
  e->received = 0;
  std::memcpy(e->digest, p + 8, 32);
  std::memcpy(e->version, version, sizeof e->version);
  agent_log("orvex-agent: upgrade begin size=%u chunk=%u version=%s\n", size, e->chunk_size, version);
  return reply(e, fd, seq, 0, 1, "ready");
}

int agent_update_chunk(agent_update_engine *e, int fd, uint32_t seq, const uint8_t *p, uint32_t length) {
  if (!from_owner(e, fd) || e->staging_fd < 0) return reply(e, fd, seq, 2, 0, "no active upgrade");
  update_refusal refused;
  if (!update_upload_chunk(e->staging_fd, e->chunk_size, e->total, &e->received, p, length, kTexts,
                           &refused)) {
    return refuse(e, fd, seq, refused);
  }
  // Phase 2 tells the host that all bytes have arrived and commit may follow; phase 1 asks for
  // more.
  return reply(e, fd, seq, 0, e->received == e->total ? 2 : 1, "chunk ok");
}

// Flag 0 commits an agent program and flag 1 a full package. The payload is checked before
// ownership, so a malformed commit is answered with code 3 whoever sent it.
int agent_update_commit(agent_update_engine *e, int fd, uint32_t seq, const uint8_t *p, uint32_t length) {
  if (length != 4 || p == nullptr) return reply(e, fd, seq, 3, 0, "bad commit payload");
  const uint32_t flags = orvex::le::load32(p);
  if (flags > 1) return reply(e, fd, seq, 3, 0, "unsupported commit flags");
  // The descriptor test also stops a second commit of a full package, whose session stays active
  // with staging closed.
  if (!from_owner(e, fd) || e->staging_fd < 0) return reply(e, fd, seq, 2, 0, "no active upgrade");
  // The session is kept, so the host can send the remaining chunks and commit again.
  if (e->received < e->total) return reply(e, fd, seq, 2, 1, "incomplete image");

  const std::string part = in_update_dir("orvex-agent.part");
  update_refusal refused;
  if (!update_upload_verify(&e->staging_fd, e->digest, part.c_str(), kTexts, &refused)) {
    // The refusal itself says whether the upload is over; if not, the session stays and its owner
    // may try again.
    if (refused.ends_upload) end_session(e);
    return refuse(e, fd, seq, refused);
  }

  const agent_host_paths &paths = agent_host_paths_get();
  if (flags == 1) {
    // A whole package: the installer validates it first. The session stays
    // active until the agent restarts, so no other upload can begin.
    const char *const prepare[] = {paths.timeout, "60", paths.python3, "-B", paths.full_update_script,
                                   "--prepare", part.c_str(), nullptr};
    // The command is run under a 60 second limit, so a rejected package and a validation that
    // hangs both end here. The session is dropped, and the host has to upload again.
    if (update_run_program(prepare) != 0) {
      end_session(e);
      return reply(e, fd, seq, 3, 4, "full package validation failed");
    }
    // Unlike a failed validation, this keeps the session: the start may have gone through despite
    // the error, and a second upload must not compete with a running installer.
    if (run_systemctl_start("orvex-full-updater.service") != 0) {
      return reply(e, fd, seq, 4, 3, "installer launch uncertain; query status");
    }
    return reply(e, fd, seq, 0, 3, "full application installer starting");
  }

  // An agent program: the verified image and its manifest for the updater.
  const std::string next = in_update_dir("orvex-agent.new");
  const std::string manifest = in_update_dir("manifest.env");
  const std::string temporary = manifest + ".tmp";
  char hex[65];
  update_digest_hex(e->digest, hex);
  // The longest text is 112 characters: 16 for the size line, 72 for the digest line and 24 for a
  // 15-character version. It therefore fits, and text_length is the true length written below.
  char text[160];
  const int text_length =
      std::snprintf(text, sizeof text, "SIZE=%u\nSHA256=%s\nVERSION=%s\n", e->total, hex, e->version);
  // The image is put in place and its directory entry synced before the manifest is written, so a
  // manifest that survives a power loss does not describe an image that is missing.
  bool ok = rename(part.c_str(), next.c_str()) == 0 && chmod(next.c_str(), 0755) == 0 &&
            update_fsync_dir(paths.update_dir) == 0;
  if (ok) {
    const int m = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = m >= 0;
    if (ok) {
      ok = update_write_all(m, text, static_cast<size_t>(text_length)) == 0 && fsync(m) == 0;
      // close stands first in the condition so that the descriptor is released even after a failed
      // write, and an error reported by close still counts.
      ok = close(m) == 0 && ok;
    }
    // Renaming a synced temporary file replaces the manifest in one step; a reader sees the old or
    // the new one, not half of it.
    ok = ok && rename(temporary.c_str(), manifest.c_str()) == 0 && update_fsync_dir(paths.update_dir) == 0;
    if (!ok) unlink(temporary.c_str());
  }
  if (!ok) {
    end_session(e);
    return reply(e, fd, seq, 4, 2, "commit file failed");
  }
  agent_log("orvex-agent: upgrade committed version=%s, starting updater\n", e->version);
  // Ended before the updater is started, so if that start fails the host can begin a new upload at
  // once. The staged image and manifest remain.
  end_session(e);
  // The updater is queued (--no-block) before the answer, so that a host is
  // told when it could not be started; it replaces the agent only later.
  const int started = run_systemctl_start("orvex-agent-updater.service");
  if (started != 0) {
    agent_log("orvex-agent: updater start failed (%d)\n", started);
    char failure[64];
    std::snprintf(failure, sizeof failure, "updater start failed (%d); image staged", started);
    return reply(e, fd, seq, 4, 3, failure);
  }
  return reply(e, fd, seq, 0, 3, "updater starting");
}

// Also succeeds when nothing is active, removing a leftover partial file. An active upload can be
// aborted only by its live owner, and nothing can be aborted while the installer is busy.
int agent_update_abort(agent_update_engine *e, int fd, uint32_t seq, const uint8_t *, uint32_t) {
  if (agent_full_update_busy() || (e->active && (fd != e->owner_fd || !owner_alive(e)))) {
    return reply(e, fd, seq, 2, 3, "upgrade belongs to installer or another session");
  }
  end_session(e);
  unlink(in_update_dir("orvex-agent.part").c_str());
  e->received = 0;
  return reply(e, fd, seq, 0, 4, "aborted");
}

// Must be called while session_generation still answers for fd with the old generation; later the
// ownership test fails and the upload stays open until another begin displaces it. Returns true
// only if an upload was dropped.
bool agent_update_session_ended(agent_update_engine *e, int fd) {
  // A committed full package keeps the session (closed staging) until the
  // agent restarts; only an upload still receiving or complete ends here.
  if (e == nullptr || !from_owner(e, fd) || e->staging_fd < 0) return false;
  agent_log("orvex-agent: upgrade abandoned by its session (%u of %u bytes); staging removed\n",
            e->received, e->total);
  end_session(e);
  unlink(in_update_dir("orvex-agent.part").c_str());
  e->received = 0;
  return true;
}

// Returns 0 when there is no result file, the recorded state when both lines are valid, and 4 when
// either is missing or malformed. The digest output is cleared first and filled only in the valid
// case. If a key occurs twice, its last line decides.
int agent_full_update_state(char sha256_hex[65]) {
  if (sha256_hex != nullptr) std::memset(sha256_hex, 0, 65);
  bool have_state = false, state_ok = false, sha_ok = false;
  unsigned long state = 0;
  char sha[65] = {};
  const bool found = read_lines(in_update_dir("full/result.env"), [&](const char *line) {
    if (std::strncmp(line, "STATE=", 6) == 0) {
      have_state = true;
      char *end = nullptr;
      // strtoul reports overflow through errno alone and does not clear it on success.
      errno = 0;
      state = std::strtoul(line + 6, &end, 10);
      // The digit test refuses the leading blanks and signs that strtoul accepts, such as "-1";
      // the end test refuses trailing text such as "1x".
      state_ok = line[6] >= '0' && line[6] <= '9' && end != nullptr && *end == '\0' && errno == 0;
    } else if (std::strncmp(line, "SHA256=", 7) == 0) {
      sha_ok = lower_hex64(line + 7);
      if (sha_ok) std::memcpy(sha, line + 7, 64);
    }
  });
  if (!found) return 0;
  if (!have_state || !state_ok || state > 4 || !sha_ok) return 4;
  if (sha256_hex != nullptr) std::memcpy(sha256_hex, sha, 65);
  return static_cast<int>(state);
}

// Reads the file anew on each call, so progress made by the separate installer process is seen. A
// missing or malformed file counts as not busy.
bool agent_full_update_busy() { return agent_full_update_state(nullptr) == 1; }

bool agent_full_update_supported() {
  const agent_host_paths &paths = agent_host_paths_get();
  struct stat st{};
  // The script has to be a regular file owned by root that neither group nor others can write.
  if (stat(paths.full_update_script, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return false;
  }
  const std::string units = paths.systemd_units;
  return access((units + "/orvex-full-updater.service").c_str(), R_OK) == 0 &&
         access((units + "/orvex-agent.service.d/full-update-recovery.conf").c_str(), R_OK) == 0;
}

void agent_full_update_status_payload(uint8_t out[72]) {
  orvex::records::FullUpdateStatus r;
  r.supported = agent_full_update_supported() ? 1 : 0;
  char hex[65];
  // This call also fills hex, so it must come before the copy. Without a valid result the field is
  // sent as 64 zero bytes.
  r.state = static_cast<uint8_t>(agent_full_update_state(hex));
  std::memcpy(r.sha256.data(), hex, 64);
  orvex::records::encode(r, out);
}

// Returns the place of the status name in the list plus one: pending 1, success 2, rollback 3,
// failed 4. The result is 0, with an empty version, when the file is missing or lacks a valid line
// of either kind.
int agent_update_read_result(char version[16]) {
  std::memset(version, 0, 16);
  int status = 0;
  bool status_line = false, version_line = false;
  char found[16] = {};
  read_lines(in_update_dir("result.env"), [&](const char *line) {
    if (std::strncmp(line, "STATUS=", 7) == 0) {
      static const char *const kNames[] = {"pending", "success", "rollback", "failed"};
      // Reset for each STATUS line, so a later line with an unknown name cancels an earlier valid
      // one.
      status = 0;
      status_line = false;
      for (int i = 0; i < 4; ++i) {
        if (std::strcmp(line + 7, kNames[i]) == 0) {
          status = i + 1;
          status_line = true;
        }
      }
    } else if (std::strncmp(line, "VERSION=", 8) == 0) {
      version_line = version_valid(line + 8);
      if (version_line) std::memcpy(found, line + 8, std::strlen(line + 8));
    }
  });
  if (!status_line || !version_line) return 0;
  std::memcpy(version, found, 16);
  return status;
}


// Takes the environment instead of an engine, so the status can be sent without one; the state
// comes from disk.
int agent_update_send_full_status(const update_engine_env *env, int fd, uint32_t sequence) {
  uint8_t out[72];
  agent_full_update_status_payload(out);
  return env->send(env->context, fd, kFullUpdateStatus, sequence, out, sizeof out);
}
