// The Sensor Board maintenance task engine.
#include "services/sensor_maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "base/agent_clock.h"
#include "orvex/common/le.hpp"
#include "orvex/records/update_status.hpp"
#include "services/update_files.h"

namespace {

constexpr size_t kHeader = 24;
// A begin request is the 24-byte header, the SHA-256 at offset 24 and the version text at offset
// 56: 24 + 32 + 32 = 88.
constexpr size_t kBeginSize = 88;
// The header plus 65536 bytes, so one chunk request carries at most 64 KiB of image.
constexpr size_t kMaxRequest = 65560;
constexpr uint32_t kMaxImage = 0x7F0000;
constexpr size_t kMaxDir = 250;

// Values of request byte 2. The request check refuses anything above kCancel, so kCancel has to
// stay the largest.
enum : uint8_t { kStatus = 0, kBegin = 1, kChunk = 2, kCommit = 3, kCancel = 4 };

}  // namespace

// Holds one task at a time; the result of an ended task stays here until the next begin replaces
// it, which is what lets a client ask later. The mutex guards the task fields. `ops` and
// `staging_dir` are set once at creation, so the worker may call `ops` without the lock.
struct sensor_maintenance_engine {
  std::mutex mutex;
  std::thread worker;
  // True while `worker` still has to be joined, which can outlast the task itself.
  bool worker_started = false;
  bool reserved = false;
  bool force = false;
  sensor_job_ops ops{};
  uint64_t task = 0;
  uint64_t last_activity_ms = 0;
  uint16_t state = SENSOR_JOB_NONE;
  uint16_t code = 0;
  // Bytes written so far, and also the one offset the next chunk may carry.
  uint32_t staged = 0;
  uint32_t image_size = 0;
  uint32_t transferred = 0;
  uint32_t device_version = 0;
  uint32_t target_version = 0;
  uint8_t digest[32] = {};
  std::string staging_dir;
  std::string staging_path;
  char message[SENSOR_JOB_MESSAGE_SIZE] = {};
  int staging_fd = -1;
};

namespace {

void set_message(sensor_maintenance_engine *e, const char *text) {
  std::snprintf(e->message, sizeof e->message, "%s", text);
}

// Pairs the code and message of this answer with the task's current state and counters. A refused
// request therefore still shows the task as it is, and the stored code and message stay untouched.
void fill_reply(const sensor_maintenance_engine *e, uint16_t code, const char *message,
                uint8_t reply[SENSOR_JOB_REPLY_SIZE]) {
  orvex::records::MaintenanceStatus r;
  r.code = code;
  r.state = e != nullptr ? e->state : 0;
  if (e != nullptr) {
    r.task = e->task;
    r.staged = e->staged;
    r.total = e->image_size;
    r.transferred = e->transferred;
    r.device_version = e->device_version;
    r.target_version = e->target_version;
  }
  orvex::records::set_text(r.message, message);
  orvex::records::encode(r, reply);
}

// The task's own status.
void stored_reply(const sensor_maintenance_engine *e, uint8_t reply[SENSOR_JOB_REPLY_SIZE]) {
  fill_reply(e, e->code, e->message, reply);
}

// Closes and removes the staging file and releases a reservation. Under the
// engine mutex.
void clean_up(sensor_maintenance_engine *e) {
  if (e->staging_fd >= 0) {
    close(e->staging_fd);
    e->staging_fd = -1;
  }
  if (!e->staging_path.empty()) {
    unlink(e->staging_path.c_str());
    e->staging_path.clear();
  }
  // The flag makes the release happen once per reservation, so calling this again for a task that
  // has already ended does nothing.
  if (e->reserved) {
    e->reserved = false;
    e->ops.release(e->ops.context);
  }
}

// Runs under the engine mutex. The task id and counters are kept for later status requests; the
// staging file and the reservation are gone once this returns.
void end_task(sensor_maintenance_engine *e, uint16_t state, uint16_t code, const char *message) {
  e->state = state;
  e->code = code;
  set_message(e, message);
  clean_up(e);
}

// No timer runs: an idle upload is ended when the next request or busy query arrives.
void expire_locked(sensor_maintenance_engine *e) {
  if (e->state != SENSOR_JOB_RECEIVING) return;
  const uint64_t now = monotonic_ms();
  // The first comparison keeps the unsigned subtraction from wrapping. An upload idle for exactly
  // 120000 ms survives; at 120001 it expires.
  if (now > e->last_activity_ms && now - e->last_activity_ms > SENSOR_JOB_IDLE_EXPIRY_MS) {
    end_task(e, SENSOR_JOB_CANCELLED, 110, "Incomplete upload expired; Flash was not written");
  }
}

// Called with the mutex held. This cannot deadlock, because the worker leaves SENSOR_JOB_FLASHING
// in its last locked section and needs the mutex no more. Without the join, assigning a new thread
// to a joinable one would terminate the process.
void join_finished(sensor_maintenance_engine *e) {
  if (e->worker_started && e->state != SENSOR_JOB_FLASHING) {
    e->worker.join();
    e->worker_started = false;
  }
}

// The staging directory: created private, then it must be a real directory
// of ours that no one else may write.
bool staging_dir_safe(const std::string &dir) {
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && update_mkdirs(dir.substr(0, slash).c_str(), 0755) != 0) {
    return false;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
  // test. Mode 0755 passes, 0775 is refused for its group write bit.
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

void progress(void *context, uint32_t sent, const char *text) {
  auto *e = static_cast<sensor_maintenance_engine *>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  // Clamped so that a reply never shows more bytes transferred than the image has.
  e->transferred = sent < e->image_size ? sent : e->image_size;
  if (text != nullptr) set_message(e, text);
}

// Runs the flash without the mutex, so that `progress` can take it and status requests are
// answered meanwhile. The mutex is held only to copy the path and to publish the result.
void worker_main(sensor_maintenance_engine *e) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(e->mutex);
    path = e->staging_path;
  }
  char message[SENSOR_JOB_MESSAGE_SIZE];
  std::snprintf(message, sizeof message, "%s", "Sensor Board OTA failed");
  const int rc = e->ops.flash(e->ops.context, path.c_str(), progress, e, message);
  uint16_t state = SENSOR_JOB_FAILED;
  uint16_t code = 5;
  uint32_t version = 0;
  const char *text = message;
  if (rc == 0) {
    // A successful transfer is not enough: the board must report a version again, and it must
    // equal the target unless the target is 0, which accepts whatever version runs.
    if (e->ops.version(e->ops.context, &version) != 0) {
      version = 0;
      text = "No fresh heartbeat after Sensor Board restart";
    } else if (e->target_version != 0 && e->target_version != version) {
      text = "Post-restart Sensor Board version mismatch";
    } else {
      state = SENSOR_JOB_DONE;
      code = 0;
      text = "QSPI verified; Sensor Board restarted and version verified";
    }
  }
  std::lock_guard<std::mutex> lock(e->mutex);
  e->device_version = version;
  end_task(e, state, code, text);
}

// Refusals up to the reservation leave the previous task's record intact; after it, each failure
// has to pass through clean_up to give the device back.
void begin(sensor_maintenance_engine *e, const uint8_t *req, size_t length, uint64_t task,
           uint8_t reply[SENSOR_JOB_REPLY_SIZE]) {
  // Readable before the length test below, since sensor_job_request has already refused anything
  // shorter than the header.
  const uint32_t size = orvex::le::load32(req + 16);
  if (length != kBeginSize || task == 0 || size == 0 || size > kMaxImage) {
    return fill_reply(e, 22, "Invalid BOOT.BIN size or task identifier", reply);
  }
  uint32_t target = 0;
  if (sensor_job_parse_version(req + 56, &target) != 0) {
    return fill_reply(e, 22, "Invalid target version", reply);
  }
  if (e->state == SENSOR_JOB_RECEIVING || e->state == SENSOR_JOB_FLASHING) {
    return fill_reply(e, 16, "Another Sensor Board task is active", reply);
  }
  // Only the latest identifier is remembered. A client repeating a begin whose answer it lost is
  // sent to the status instead of starting a second flash.
  if (task == e->task) return fill_reply(e, 114, "Task identifier already used; query its status", reply);
  join_finished(e);
  char refusal[SENSOR_JOB_MESSAGE_SIZE];
  std::snprintf(refusal, sizeof refusal, "%s", "Device not idle");
  if (e->ops.reserve(e->ops.context, refusal) != 0) {
    // Keeps the text terminated even if the operation filled the whole buffer.
    refusal[sizeof refusal - 1] = '\0';
    return fill_reply(e, 16, refusal, reply);
  }
  e->reserved = true;
  if (!staging_dir_safe(e->staging_dir)) {
    clean_up(e);
    return fill_reply(e, 13, "Unsafe maintenance staging directory", reply);
  }
  // mkostemp replaces the X characters in place, so `path` afterwards names the file really
  // created.
  std::string path = e->staging_dir + "/board-XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    clean_up(e);
    return fill_reply(e, 5, "Cannot create staging file", reply);
  }
  e->staging_fd = fd;
  e->staging_path = path;
  e->task = task;
  e->state = SENSOR_JOB_RECEIVING;
  e->code = 0;
  e->staged = 0;
  e->image_size = size;
  e->transferred = 0;
  e->device_version = 0;
  e->target_version = target;
  e->force = req[3] != 0;
  e->last_activity_ms = monotonic_ms();
  std::memcpy(e->digest, req + 24, 32);
  set_message(e, "Receiving BOOT.BIN; Flash untouched");
  stored_reply(e, reply);
}

void chunk(sensor_maintenance_engine *e, const uint8_t *req, size_t length,
           uint8_t reply[SENSOR_JOB_REPLY_SIZE]) {
  if (e->state != SENSOR_JOB_RECEIVING) return fill_reply(e, 22, "Task is not receiving", reply);
  const uint32_t offset = orvex::le::load32(req + 16);
  const size_t data = length - kHeader;
  // Chunks must arrive in order without gaps. `staged` never exceeds `image_size`, so the
  // subtraction cannot wrap: with 65536 of 100000 bytes staged, only offset 65536 with 1 to 34464
  // bytes is accepted. A refusal here leaves the upload open, while a failed write ends it.
  if (data == 0 || offset != e->staged || data > e->image_size - e->staged) {
    return fill_reply(e, 22, "Invalid upload offset or chunk size", reply);
  }
  if (update_write_all(e->staging_fd, req + kHeader, data) != 0) {
    end_task(e, SENSOR_JOB_FAILED, 5, "Staging write failed; Flash untouched");
    return stored_reply(e, reply);
  }
  e->staged += static_cast<uint32_t>(data);
  e->last_activity_ms = monotonic_ms();
  stored_reply(e, reply);
}

void commit(sensor_maintenance_engine *e, uint8_t reply[SENSOR_JOB_REPLY_SIZE]) {
  // A repeated commit changes nothing and reports how the task stands, so a client may retry it.
  if (e->state != SENSOR_JOB_RECEIVING) return stored_reply(e, reply);
  if (e->staged < e->image_size) return fill_reply(e, 22, "Incomplete image; Flash untouched", reply);
  uint8_t actual[32];
  if (fsync(e->staging_fd) != 0 || update_sha256_fd(e->staging_fd, actual) != 0 ||
      !update_digest_equal(actual, e->digest)) {
    end_task(e, SENSOR_JOB_FAILED, 5, "BOOT.BIN SHA256 verification failed; Flash untouched");
    return stored_reply(e, reply);
  }
  uint32_t version = 0;
  if (e->ops.version(e->ops.context, &version) != 0) {
    end_task(e, SENSOR_JOB_FAILED, 19, "Sensor Board offline; cannot verify version");
    return stored_reply(e, reply);
  }
  e->device_version = version;
  // `force` flashes even when the target version already runs; a target of 0 is never skipped.
  if (e->target_version != 0 && e->target_version == version && !e->force) {
    end_task(e, SENSOR_JOB_SKIPPED, 0, "Same Sensor Board version; skipped");
    return stored_reply(e, reply);
  }
  // Only the descriptor goes; the path stays set because the worker flashes from it.
  close(e->staging_fd);
  e->staging_fd = -1;
  // Set before the thread starts. The caller holds the mutex, so the worker waits at its first
  // lock until this reply is filled.
  e->state = SENSOR_JOB_FLASHING;
  set_message(e, "Agent owns committed OTA; keep device powered");
  // std::thread throws when no thread can be created; the task then fails and its file and
  // reservation are released.
  try {
    e->worker = std::thread(worker_main, e);
    e->worker_started = true;
  } catch (...) {
    end_task(e, SENSOR_JOB_FAILED, 5, "Cannot start maintenance worker; Flash untouched");
  }
  stored_reply(e, reply);
}

// A task that has already ended keeps its outcome, and the reply reports it.
void cancel(sensor_maintenance_engine *e, uint8_t reply[SENSOR_JOB_REPLY_SIZE]) {
  if (e->state == SENSOR_JOB_FLASHING) {
    return fill_reply(e, 16, "Committed Flash programming cannot be cancelled", reply);
  }
  if (e->state == SENSOR_JOB_RECEIVING) {
    end_task(e, SENSOR_JOB_CANCELLED, 0, "Upload cancelled; Flash untouched");
  }
  stored_reply(e, reply);
}

}  // namespace

int sensor_job_parse_version(const uint8_t text[32], uint32_t *packed) {
  size_t end = 0;
  while (end < 32 && text[end] != 0) ++end;
  // Bytes after the first NUL must be zero too, so "1.2.3", NUL, "x" is refused.
  for (size_t i = end; i < 32; ++i) {
    if (text[i] != 0) return -EINVAL;
  }
  if (end == 0) {
    *packed = 0;
    return 0;
  }
  uint32_t parts[3] = {};
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= end || text[at] != '.') return -EINVAL;
      ++at;
    }
    size_t digits = 0;
    uint32_t value = 0;
    // Six digits at most keep `value` below 1000000, so it cannot overflow. A seventh digit stays
    // unread and fails the separator or end check.
    while (at < end && text[at] >= '0' && text[at] <= '9' && digits < 6) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0) return -EINVAL;
    parts[part] = value;
  }
  if (at != end || parts[0] > 255 || parts[1] > 255 || parts[2] > 65535) return -EINVAL;
  // "1.2.3" gives 0x01020003. "0.0.0" is refused below because 0 already means that no target was
  // given.
  const uint32_t value = parts[0] << 24 | parts[1] << 16 | parts[2];
  if (value == 0) return -EINVAL;
  *packed = value;
  return 0;
}

sensor_maintenance_engine *sensor_job_create(const char *staging_dir, const sensor_job_ops *ops) {
  if (staging_dir == nullptr || std::strlen(staging_dir) > kMaxDir || ops == nullptr ||
      ops->reserve == nullptr || ops->release == nullptr || ops->version == nullptr ||
      ops->flash == nullptr) {
    return nullptr;
  }
  auto *e = new (std::nothrow) sensor_maintenance_engine;
  if (e == nullptr) return nullptr;
  e->ops = *ops;
  e->staging_dir = staging_dir;
  set_message(e, "No Sensor Board maintenance task");
  return e;
}

void sensor_job_request(sensor_maintenance_engine *e, const uint8_t *req, size_t length,
                        uint8_t reply[SENSOR_JOB_REPLY_SIZE]) {
  if (e == nullptr) return fill_reply(nullptr, 38, "Maintenance service unavailable", reply);
  std::lock_guard<std::mutex> lock(e->mutex);
  expire_locked(e);
  // The length is tested first, so the header fields are read only when all 24 bytes are present.
  if (req == nullptr || length < kHeader || length > kMaxRequest || orvex::le::load16(req) != 1 ||
      orvex::le::load32(req + 4) != length || orvex::le::load32(req + 20) != 0 || req[2] > kCancel ||
      req[3] > 1) {
    return fill_reply(e, 22, "Invalid maintenance request", reply);
  }
  const uint8_t op = req[2];
  const uint64_t task = orvex::le::load64(req + 8);
  const bool plain = op == kStatus || op == kCommit || op == kCancel;
  // Only a begin may set byte 3, and status, commit and cancel are a bare header with a zero field
  // at offset 16.
  if ((req[3] != 0 && op != kBegin) || (plain && (orvex::le::load32(req + 16) != 0 || length != kHeader))) {
    return fill_reply(e, 22, "Invalid maintenance request fields", reply);
  }
  if (op == kStatus) {
    // Task 0 asks for the latest task, whatever its identifier.
    if (task != 0 && task != e->task) {
      return fill_reply(e, 2, "Task no longer available; do not resubmit blindly", reply);
    }
    return stored_reply(e, reply);
  }
  if (op == kBegin) return begin(e, req, length, task, reply);
  if (task == 0 || task != e->task) return fill_reply(e, 2, "Unknown task identifier", reply);
  if (op == kCancel) return cancel(e, reply);
  if (op == kChunk) return chunk(e, req, length, reply);
  commit(e, reply);
}

bool sensor_job_busy(sensor_maintenance_engine *e) {
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> lock(e->mutex);
  expire_locked(e);
  return e->state == SENSOR_JOB_RECEIVING || e->state == SENSOR_JOB_FLASHING;
}

void sensor_job_join(sensor_maintenance_engine *e) {
  if (e == nullptr) return;
  // The thread is moved out and joined without the mutex, which the worker still needs to report
  // progress and finish.
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(e->mutex);
    if (!e->worker_started) return;
    worker = std::move(e->worker);
    e->worker_started = false;
  }
  worker.join();
}

void sensor_job_destroy(sensor_maintenance_engine *e) {
  if (e == nullptr) return;
  // The worker must be gone before the engine is freed. The clean-up then covers an upload still
  // receiving, and the inner scope unlocks the mutex before delete destroys it.
  sensor_job_join(e);
  {
    std::lock_guard<std::mutex> lock(e->mutex);
    clean_up(e);
  }
  delete e;
}
