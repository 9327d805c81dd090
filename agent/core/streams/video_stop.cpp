/*
 * Brings profile and RAW8 video to a stop and verifies the items sent on the way. After an item is
 * written, its bytes go to a per-camera audit thread, and the result is collected later or at
 * stop. A strict profile capture is first settled and drained frame by frame while
 * `video_streaming` is still set; `stop_video_stream` then clears that flag, collects the audits,
 * resets the delivery state and decides whether the ISP pipeline is powered down or kept warm. The
 * prefetch lock, the audit slot mutexes and the service lock keep these steps apart from the
 * threads they wait for.
 */
#include "core/streams/video_stop.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_env.h"
#include "base/agent_log.h"
#include "camera/profile_thumbnail.h"
#include "camera/raw_chunk.h"
#include "camera/raw_isp_path.h"
#include "camera/rowgain_session.h"
#include "camera/source_cadence.h"
#include "core/link/sessions.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_device_info.h"
#include "core/streams/stream_controller.h"
#include "core/streams/video_delivery.h"
#include "orvex/common/le.hpp"

// The drain holds this from the settle phase until the last audit is collected. It polls for the
// lock, so a holder that keeps it beyond three seconds makes the drain fail with -ETIMEDOUT before
// it has changed the drain flag.
pthread_mutex_t profile_video_service_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

using orvex::le::load32;
using orvex::le::load64;

constexpr int kPrefetchStopMs = 2000;
constexpr size_t kThumbnailItemBytes = 245824;
constexpr size_t kOvg1HeaderV1 = 64;
constexpr size_t kOvg1HeaderV2 = 80;
// One budget for two phases: time spent waiting for the service lock is no longer available to the
// control settle. If the lock takes 1 s, about 2 s remain for settling. The drain that follows has
// its own deadline.
constexpr int64_t kServiceLockWaitUs = 3'000'000;
constexpr int64_t kDrainWaitUs = 2'000'000;
// The limits are tested after counting, so 40 settle frames pass and the 41st ends the loop with
// -EOVERFLOW; likewise 14 drain frames pass and the 15th fails. The frame that exceeds the limit
// has already been written.
constexpr uint32_t kSettleFramesMax = 40;
constexpr uint32_t kDrainFramesMax = 14;

int64_t now_us() { return static_cast<int64_t>(monotonic_us()); }
int64_t now_ms() { return static_cast<int64_t>(monotonic_ms()); }

void lock_prefetch(agent_runtime *rt) {
  // Without the ready flag the mutex is skipped here and in the unlock, so the flag must not
  // change between the two calls.
  if (rt->prefetch_lock_ready) pthread_mutex_lock(&rt->prefetch_lock);
}
void unlock_prefetch(agent_runtime *rt) {
  if (rt->prefetch_lock_ready) pthread_mutex_unlock(&rt->prefetch_lock);
}

bool magic_is(const void *item, size_t length, const char magic[4]) {
  return item != nullptr && length >= 4 && std::memcmp(item, magic, 4) == 0;
}

// The GPU RAW12 item's own checks; the payload CRC in `crc`.
bool ovg1_ok(const uint8_t *p, size_t length, uint32_t *crc) {
  if (!magic_is(p, length, "OVG1") || length < kOvg1HeaderV1) return false;
  const uint8_t version = p[4];
  // The version fixes the header length, and byte 5 must repeat it; an unknown version yields 0
  // and is refused. A version 2 item of 1080 bytes has an 80-byte header, so the length field at
  // offset 56 must hold exactly 1000.
  const size_t header = version == 1 ? kOvg1HeaderV1 : version == 2 ? kOvg1HeaderV2 : 0;
  if (header == 0 || p[5] != header || length < header) return false;
  if (load32(p + 56) != length - header) return false;
  if (version == 2) {
    // The header CRC covers the 76 bytes before its own field. Version 1 skips this block, so only
    // its length fields and payload CRC are checked.
    if (orvex_raw_crc32(p, 76) != load32(p + 76)) return false;
    if (load32(p + 60) != 0 || load32(p + 68) != 0 || load32(p + 72) != 0) return false;
    // Byte 38 and the word at 64 must agree: both zero, or 4 with a nonzero word. A mixed pair is
    // refused even when the CRC is right.
    const bool untagged = p[38] == 0 && load32(p + 64) == 0;
    const bool tagged = p[38] == 4 && load32(p + 64) != 0;
    if (!untagged && !tagged) return false;
  }
  const uint32_t payload = orvex_raw_crc32(p + header, length - header);
  *crc = payload;
  return payload == load32(p + 48);
}

// The CRC the item's header claims (what a copy is compared against).
uint32_t header_crc(const uint8_t *p, size_t length) {
  if (magic_is(p, length, "OVG1") && length >= 52) return load32(p + 48);
  if (magic_is(p, length, "OTN1") && length >= 64) return load32(p + 60);
  return 0;
}

// Writes one evidence file as far as it can and reports no error to the caller. A path that does
// not fit the buffer is skipped, since a truncated one would name a different file.
void write_evidence(const char *dir, const char *name, const void *data, size_t length, uint32_t item_bytes) {
  char path[1024];
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  // O_EXCL keeps files from an earlier failure: once a name exists in the directory, later
  // evidence under that name is dropped until the file is moved away. O_NOFOLLOW refuses a
  // symbolic link as the final path component.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // evidence that cannot be created is skipped
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < length) {
    // A write may take only part of the buffer, so the loop continues from `done`; an interrupted
    // call is repeated. On another error the partial file stays, and the log line shows written
    // against expected bytes.
    const ssize_t w = ::write(fd, p + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  agent_log("orvex-agent: profile encoded evidence %s bytes=%zu/%u\n", path, done, item_bytes);
}

void log_after_send(uint32_t camera, uint32_t transfer, uint32_t before, uint32_t after, int error) {
  agent_log("orvex-agent: profile integrity failure AFTER send cam=%u transfer=%u before=%08x after=%08x error=%d\n",
            camera, transfer, before, after, error);
}

// One verification of a written item: 0 good (`crc` computed), -1 bad.
int verify_item(const void *item, size_t length, uint32_t expected, uint32_t *crc) {
  *crc = 0;
  if (orvex_profile_delivery_integrity(item, length, crc) != 0) return -1;
  return *crc == expected ? 0 : -1;
}

// Joins the prefetch thread if one runs, with or without cancelling it first. `timeout_line` is
// used as a format string and must contain exactly one %d. The lock is held for the whole wait, so
// `set_profile_recording` can block here for up to two seconds, and the worker must be able to set
// `prefetch_done` without taking this lock.
int wait_prefetch(agent_runtime *rt, bool cancel, const char *timeout_line) {
  // A drain waits for the frame in flight without cancelling anything.
  if (cancel) stream_controller_cancel_camera_sessions(rt);
  video_delivery_state &d = rt->delivery;
  lock_prefetch(rt);
  if (rt->prefetch_running.load()) {
    // The cancel request is sent once per thread. After a timeout the flag stays set, so a
    // repeated stop only waits again.
    if (cancel && !d.prefetch_cancel_requested) {
      d.prefetch_cancel_requested = 1;
      if (rt->profile_stream != nullptr) orvex_profile_stream_cancel(rt->profile_stream);
      raw_isp_mjpeg_request_cancel(&rt->raw_isp);
    }
    const int64_t deadline = now_ms() + kPrefetchStopMs;
    while (!d.prefetch_done.load()) {
      if (now_ms() >= deadline) {
        agent_log(timeout_line, kPrefetchStopMs);
        unlock_prefetch(rt);
        // Nothing is reset on this path: the thread still counts as running and still owns what it
        // works on. A caller must not tear down the pipeline, and can retry later.
        return -ETIMEDOUT;
      }
      usleep(1000);
    }
    // `prefetch_done` is already set, so the join waits only for the thread's exit. The control
    // fields are cleared after it, when the thread can no longer write them, and the result
    // becomes -1 so that it no longer describes the joined read.
    pthread_join(d.prefetch_thread, nullptr);
    rt->prefetch_running.store(0);
    d.prefetch_done.store(0);
    d.prefetch_cancel_requested = 0;
    d.prefetch_started_us = 0;
    d.prefetch_result = -1;
  }
  unlock_prefetch(rt);
  return 0;
}

// The mask must equal 15, so the low four bits are set and no others; 7 or 31 would both fail.
bool strict_r7i_capture(const agent_runtime *rt) {
  return rt->streams.profile_path_selected.load() != 0 && rt->streams.profile_strict &&
         rt->confirmed_product.load() == ORVEX_PRODUCT_R7I && rt->profile002_mask.load() == 15;
}

}  // namespace

// Validates an item and returns its CRC, whose range depends on the format: the whole item for
// OTN1, only the bytes after the header for OVG1. An expected CRC must be computed over the same
// range to match. A null `crc` is allowed, and a bad item returns -1.
int orvex_profile_delivery_integrity(const void *item, size_t length, uint32_t *crc) {
  uint32_t ignored = 0;
  if (crc == nullptr) crc = &ignored;
  *crc = 0;
  const auto *p = static_cast<const uint8_t *>(item);
  if (magic_is(p, length, "OTN1")) {
    if (orvex_profile_thumbnail_validate(p, length) != 0) return -1;
    *crc = orvex_raw_crc32(p, length);
    return 0;
  }
  return ovg1_ok(p, length, crc) ? 0 : -1;
}

// Tells a bad source from a bad copy by checking both again. held_ok=1 with rechecked_ok=0 means
// the source is still good and the copy is not; held_ok=0 means the source itself fails now. Both
// buffers must hold `length` readable bytes.
void profile_prefetch_integrity_evidence(const uint8_t *source, const uint8_t *copy, size_t length, uint32_t camera,
                                         uint32_t source_sequence, uint32_t prefetched_crc) {
  uint32_t held_crc = 0, rechecked_crc = 0;
  const int held_ok = orvex_profile_delivery_integrity(source, length, &held_crc) == 0 ? 1 : 0;
  const int rechecked_ok = orvex_profile_delivery_integrity(copy, length, &rechecked_crc) == 0 ? 1 : 0;
  size_t differing = 0, first = 0;
  for (size_t i = 0; i < length; i++) {
    if (source[i] == copy[i]) continue;
    // Only the first mismatch sets `first`. Differences at offsets 5 and 9 give a count of 2 and a
    // first offset of 5; with no difference `first` stays 0, so it means something only when the
    // count is nonzero.
    if (differing++ == 0) first = i;
  }
  agent_log("orvex-agent: profile integrity failure in prefetch cam=%u source=%u bytes=%u expected=%08x actual=%08x "
            "held_expected=%08x held_crc=%08x held_ok=%d rechecked_crc=%08x rechecked_ok=%d differing_bytes=%zu "
            "first_diff=%zu\n",
            camera, source_sequence, static_cast<unsigned>(length), header_crc(copy, length), prefetched_crc,
            header_crc(source, length), held_crc, held_ok, rechecked_crc, rechecked_ok, differing, first);
  char dir[1024];
  // Files are written only when the variable holds an absolute path; otherwise the log line above
  // is the whole evidence.
  if (agent_getenv_copy("ORVEX_PROFILE_BAD_CARRIER_DIR", dir, sizeof dir) != 0 || dir[0] != '/') return;
  write_evidence(dir, "encoded-source.bin", source, length, static_cast<uint32_t>(length));
  write_evidence(dir, "encoded-snapshot.bin", copy, length, static_cast<uint32_t>(length));
}

// A cheap check before the first byte leaves: header fields are compared, but the payload is not
// hashed again, which is left to the check after sending. Kinds other than OTN1 and OVG1 pass
// unchecked. Failure is -1 with errno EBADMSG.
int profile_item_check_before_send(const profile_stream_item *item, uint32_t kind, uint32_t camera,
                                   uint32_t frame_id, const uint8_t *data, uint32_t size, uint32_t expected_crc) {
  if (kind == ORVEX_PROFILE_ITEM_OTN1) {
    // The size test comes first, so the header reads stay inside the buffer. The total must be
    // 245824 plus the count at offset 48: a count of 1000 requires 246824 bytes. The sum is 64-bit
    // because a corrupt count near the 32-bit maximum would otherwise wrap and could match.
    const bool ok = item != nullptr && size >= kThumbnailItemBytes && magic_is(data, size, "OTN1") && data[4] == 1 &&
                    data[5] == 64 && data[37] == camera && load32(data + 24) == item->frame.source &&
                    item->frame.camera == camera && load64(data + 40) == item->frame.trigger_value &&
                    size == static_cast<uint64_t>(load32(data + 48)) + kThumbnailItemBytes &&
                    orvex_raw_crc32(data, 60) == load32(data + 60);
    if (!ok) {
      errno = EBADMSG;
      return -1;
    }
    return 0;
  }
  if (kind == ORVEX_PROFILE_ITEM_OVG1) {
    if (size <= 64 || !magic_is(data, size, "OVG1") || load32(data + 48) != expected_crc) {
      agent_log("orvex-agent: profile integrity failure BEFORE send cam=%u transfer=%u expected=%08x actual=%08x\n",
                camera, frame_id, expected_crc, size > 52 ? load32(data + 48) : 0u);
      errno = EBADMSG;
      return -1;
    }
  }
  return 0;
}

// Takes no lock, because the collector may hold the slot mutex while joining it. `done` is stored
// last, so whoever sees it set also sees the result and CRC.
void *orvex_profile_audit_worker(void *arg) {
  auto *slot = static_cast<profile_audit_slot *>(arg);
  uint32_t crc = 0;
  const int result = verify_item(slot->item, slot->length, slot->expected_crc, &crc);
  slot->computed_crc = crc;
  slot->result = result;
  slot->done.store(1);
  return nullptr;
}

// Hashes the item again after writing, normally on an audit thread. The slot keeps the `data`
// pointer and makes no copy, so the buffer must stay valid and unchanged until
// `check_profile_audit` has collected that camera.
int profile_item_after_send(agent_runtime *rt, uint32_t camera, uint32_t frame_id, const uint8_t *data,
                            uint32_t size, uint32_t expected_crc, const char *chunk_crcs) {
  if (agent_env_set("ORVEX_TRACE_PROFILE_CRC")) {
    const int64_t t0 = now_us();
    uint32_t after = 0;
    // With this trace on, the hash runs on the sending thread and no audit is submitted, so the
    // slot counters do not move and the step takes longer.
    if (verify_item(data, size, expected_crc, &after) != 0) {
      agent_log("orvex-agent: profile integrity failure AFTER send cam=%u transfer=%u before=%08x after=%08x\n", camera,
                frame_id, expected_crc, after);
      errno = EBADMSG;
      return -1;
    }
    agent_log("orvex-agent: profile SENT transfer=%u after=%08x chunk_bytes=%zu crcs=%s\n", frame_id, after,
              static_cast<size_t>(VIDEO_PROFILE_CHUNK_DATA), chunk_crcs != nullptr ? chunk_crcs : "");
    agent_log("orvex-agent: profile COST transfer=%u crc_before_us=%lld copy_us=%lld chunk_crc_us=%lld write_us=%lld "
              "crc_after_us=%lld\n",
              frame_id, 0LL, 0LL, 0LL, 0LL, static_cast<long long>(now_us() - t0));
    return 0;
  }
  if (camera > 3 || !rt->audit[camera].ready || size <= 64) {
    errno = EINVAL;
    return -1;
  }
  profile_audit_slot &slot = rt->audit[camera];
  pthread_mutex_lock(&slot.mutex);
  // The flag is read under the slot mutex, and a stop clears it before locking each slot. A
  // submission therefore either comes first and is joined by the stop, or sees 0 and verifies in
  // place.
  if (rt->video_streaming.load() != 0) {
    // Each camera has one audit at a time. The previous one must be collected before the next item
    // is submitted, even if its thread has already finished; otherwise the call fails with EBUSY.
    if (slot.pending) {
      pthread_mutex_unlock(&slot.mutex);
      errno = EBUSY;
      return -1;
    }
    slot.item = data;
    slot.length = size;
    slot.camera = camera;
    slot.transfer = frame_id;
    slot.expected_crc = expected_crc;
    slot.computed_crc = 0;
    slot.result = 0;
    slot.done.store(0);
    const int rc = pthread_create(&slot.thread, nullptr, orvex_profile_audit_worker, &slot);
    if (rc != 0) {
      slot.item = nullptr;
      pthread_mutex_unlock(&slot.mutex);
      // pthread_create returns its error code and does not set errno, so it is copied for the
      // caller. `pending` is still 0 here, so no join is attempted on a thread that never started.
      errno = rc;
      return -1;
    }
    slot.pending = 1;
    slot.submitted++;
    pthread_mutex_unlock(&slot.mutex);
    return 0;
  }
  pthread_mutex_unlock(&slot.mutex);
  // The last items of a stop are checked at once: no audit would collect them.
  uint32_t after = 0;
  if (verify_item(data, size, expected_crc, &after) != 0) {
    rt->profile_audit_failed.store(1);
    agent_log("orvex-agent: profile integrity failure STOP-tail cam=%u transfer=%u before=%08x after=%08x\n", camera,
              frame_id, expected_crc, after);
    errno = EBADMSG;
    return -1;
  }
  return 0;
}

// Collects one camera's audit: 0 when there is none or it verified, 1 when it still runs and
// `wait` is false, negative on failure. A failure also sets `profile_audit_failed`, which outlasts
// this call.
int check_profile_audit(agent_runtime *rt, uint32_t camera, bool wait) {
  if (camera > 3) return 0;
  profile_audit_slot &slot = rt->audit[camera];
  if (!slot.ready) return 0;
  pthread_mutex_lock(&slot.mutex);
  if (!slot.pending) {
    pthread_mutex_unlock(&slot.mutex);
    return 0;
  }
  if (!wait && !slot.done.load()) {
    pthread_mutex_unlock(&slot.mutex);
    return 1;
  }
  const int jrc = pthread_join(slot.thread, nullptr);
  if (jrc != 0) {
    rt->profile_audit_failed.store(1);
    pthread_mutex_unlock(&slot.mutex);
    log_after_send(camera, 0, 0, 0, -jrc);
    return -jrc;
  }
  slot.pending = 0;
  slot.item = nullptr;
  slot.length = 0;
  if (slot.result != 0) {
    slot.failed++;
    rt->profile_audit_failed.store(1);
    // Copied before unlocking, since the next submission may overwrite the slot while the failure
    // is being logged.
    const uint32_t transfer = slot.transfer, expected = slot.expected_crc, computed = slot.computed_crc;
    pthread_mutex_unlock(&slot.mutex);
    log_after_send(camera, transfer, expected, computed, -EBADMSG);
    return -EBADMSG;
  }
  slot.verified++;
  pthread_mutex_unlock(&slot.mutex);
  return 0;
}

int stop_video_prefetch(agent_runtime *rt) {
  return wait_prefetch(rt, true, "orvex-agent: camera prefetch cancellation timed out after %dms\n");
}

int drain_video_prefetch(agent_runtime *rt) {
  return wait_prefetch(rt, false, "orvex-agent: final camera frame did not drain within %dms\n");
}

void stop_video_stream(agent_runtime *rt, const char *reason) {
  stream_state &st = rt->streams;
  video_delivery_state &d = rt->delivery;
  // Must come before the audits are collected: from here on, new items are verified in place, so
  // no audit thread can start behind the loop below.
  rt->video_streaming.store(0);
  for (uint32_t cam = 0; cam < 4; cam++) {
    (void)check_profile_audit(rt, cam, true);
    profile_audit_slot &slot = rt->audit[cam];
    if (!slot.ready) continue;
    pthread_mutex_lock(&slot.mutex);
    const uint64_t submitted = slot.submitted, verified = slot.verified, failed = slot.failed;
    pthread_mutex_unlock(&slot.mutex);
    if (submitted != 0) {
      agent_log("orvex-agent: profile-audit camera=%u submitted=%llu verified=%llu failed=%llu\n", cam,
                static_cast<unsigned long long>(submitted), static_cast<unsigned long long>(verified),
                static_cast<unsigned long long>(failed));
    }
  }
  for (auto &t : d.camera_ready_ms) t.store(0);
  d.camera_ready_mask.store(0);
  runtime_device_info_clear_camera_state();
  st.delivery_progress_ms.store(0);
  d.skipped_steps.store(0);
  d.raw8_check_pending.store(0);
  d.raw8_next_restart_us.store(0);
  d.raw8_fruitless_restarts.store(0);
  st.ack_stall_deadline_us.store(0);
  st.ack_credits.store(0);

  bool scheduled = false;
  if (rt->isp_warm.load() == 0) {
    rt->isp_power_down_ms.store(0);
  } else if (st.profile_path_selected.load() != 0 || raw_isp_mjpeg_is_bypass(&rt->raw_isp) ||
             raw_isp_mjpeg_needs_restart(&rt->raw_isp)) {
    // A RAW8 path that can no longer deliver is not kept warm either.
    if (stop_video_prefetch(rt) != 0) {
      // The worker may still be using the pipeline, so the power-down is put off by one second
      // instead of being done under it. In `isp_power_down_ms`, 0 means nothing is scheduled.
      rt->isp_power_down_ms.store(now_ms() + 1000);
      agent_log("orvex-agent: RAW8 carrier pipeline stop deferred; prefetch worker is still active\n");
    } else {
      stream_controller_power_down_pipeline(rt);
      rt->isp_power_down_ms.store(0);
      agent_log("orvex-agent: RAW8 carrier pipeline stopped before CSI source idle\n");
    }
  } else {
    if (drain_video_prefetch(rt) != 0) agent_log("orvex-agent: warm ISP final frame is still draining\n");
    char text[32];
    long idle = -1;
    if (agent_getenv_copy("ORVEX_ISP_IDLE_TIMEOUT_MS", text, sizeof text) == 0 && text[0] != '\0') {
      char *end = nullptr;
      errno = 0;
      const long v = std::strtol(text, &end, 10);
      // Only a plain decimal from 0 to 60000 counts. "60001", "12x", "+5" and " 5" leave `idle` at
      // -1, which keeps the pipeline warm, while "0" schedules a power-down that is due at once.
      if (errno == 0 && *end == '\0' && text[0] >= '0' && text[0] <= '9' && v >= 0 && v <= 60000) idle = v;
    }
    if (idle >= 0) {
      rt->isp_power_down_ms.store(now_ms() + idle);
      agent_log("orvex-agent: carrier ISP power-down scheduled in %lldms\n", static_cast<long long>(idle));
      scheduled = true;
    } else {
      rt->isp_power_down_ms.store(0);
      agent_log("orvex-agent: carrier ISP pipeline kept warm while capture is idle\n");
    }
  }
  if (!scheduled) (void)agent_power_refresh(&rt->power);
  if (reason != nullptr) agent_log("orvex-agent: video stop (%s)\n", reason);
}

int flush_video_carrier_after_source_idle(agent_runtime *rt, const char *context) {
  if (rt->streams.profile_path_selected.load() != 0 || rt->isp_warm.load() == 0 || !rt->raw_isp.started ||
      raw_isp_mjpeg_is_bypass(&rt->raw_isp)) {
    return 0;
  }
  const char *what = context != nullptr ? context : "capture transition";
  // The frame in flight is joined before flushing, so the prefetch thread is not reading from the
  // path at the same time. On a timeout nothing is flushed and the negative code is returned.
  const int rc = drain_video_prefetch(rt);
  if (rc != 0) {
    agent_log("orvex-agent: carrier flush deferred; prefetch worker is still active\n");
    return rc;
  }
  uint32_t frames = 0;
  if (raw_isp_mjpeg_flush_completed_carrier_frames(&rt->raw_isp, &frames) != 0) {
    // errno is saved before logging can change it; if it is 0, EIO stands in, so a failed flush
    // cannot return 0.
    const int err = errno != 0 ? errno : EIO;
    agent_log("orvex-agent: unable to flush completed carrier frames after sensor source idle context=%s errno=%d "
              "(%s)\n",
              what, err, std::strerror(err));
    return -err;
  }
  agent_log("orvex-agent: flushed completed carrier frames after source idle context=%s frames=%u\n", what, frames);
  return 0;
}

// Returns 0 without work when the capture is not the strict kind or video has already stopped, so
// it must run before `stop_video_stream`. `fd` must belong to the capture owner, and ownership is
// checked again on each pass because it can be lost during the wait.
int drain_profile_video_stop(int fd, agent_runtime *rt) {
  if (!strict_r7i_capture(rt) || rt->video_streaming.load() == 0) return 0;
  if (!orvex_session_capture_is_owner(fd)) return -1;
  video_delivery_state &d = rt->delivery;
  // The source-recording transaction ends before the drain. The control
  // session stays attached until its loop has settled.
  orvex_record_session_cancel_join(rt->record_session);
  const int64_t lock_deadline = now_us() + kServiceLockWaitUs;
  while (pthread_mutex_trylock(&profile_video_service_lock) != 0) {
    if (now_us() >= lock_deadline) return -ETIMEDOUT;
    usleep(1000);
  }
  d.profile_drain_active.store(1);

  // Control settle: the R7I control loop finishes the change it is applying
  // while frames keep flowing to the host, so that its confirmation can come.
  uint32_t settle_frames = 0;
  int settle_rc = 0;
  if (rt->control_session != nullptr) {
    for (;;) {
      // A return of 1 means a change is still being applied; 0 is settled and any other value is
      // an error. Frames are sent from this loop because the change is confirmed through them.
      const int q = orvexk7_control_session_quiesce(rt->control_session, fd);
      if (q != 1) {
        settle_rc = q;
        break;
      }
      if (now_us() >= lock_deadline) {
        settle_rc = -ETIMEDOUT;
        break;
      }
      if (!orvex_session_capture_is_owner(fd)) {
        settle_rc = -1;
        break;
      }
      const int step = send_video_frame_set_fd(fd, rt);
      if (step == 0) {
        if (++settle_frames > kSettleFramesMax) {
          settle_rc = -EOVERFLOW;
          break;
        }
      } else if (step == 2) {
        usleep(250);
      } else {
        // Step results 1, 3 and -1 all end the settle as an error. The drain below still runs
        // afterwards, so frames already captured get their chance to go out.
        settle_rc = -EIO;
        break;
      }
    }
  }

  // The control loop has settled: from here on its guards, and the record
  // and idle exchanges', see the video as stopping.
  rt->video_stop_in_progress.store(1);
  rt->streams.profile_stop_drained.store(1);
  stream_controller_cancel_camera_sessions(rt);

  uint32_t drain_frames = 0;
  // The stream is told to finish first; only then can the steps below run it empty and report 3,
  // the one successful exit from the loop.
  int drain_rc = rt->profile_stream != nullptr ? orvex_profile_stream_quiesce(rt->profile_stream) : -EINVAL;
  if (drain_rc == 0) {
    const int64_t deadline = now_us() + kDrainWaitUs;
    for (;;) {
      if (now_us() >= deadline) {
        drain_rc = -ETIMEDOUT;
        break;
      }
      if (!orvex_session_capture_is_owner(fd)) {
        drain_rc = -1;
        break;
      }
      const int step = send_video_frame_set_fd(fd, rt);
      if (step == 3) break;
      if (step == 0) {
        if (++drain_frames > kDrainFramesMax) {
          drain_rc = -EOVERFLOW;
          break;
        }
      } else if (step == -1 || step == 1) {
        drain_rc = -EIO;
        break;
      } else {
        usleep(250);
      }
    }
  }
  // Every camera is collected even after an error, so no audit thread is left pending on item
  // memory. An audit failure sets the code only if the drain itself had none.
  for (uint32_t cam = 0; cam < 4; cam++) {
    if (check_profile_audit(rt, cam, true) != 0 && drain_rc == 0) drain_rc = -EBADMSG;
  }
  d.profile_drain_active.store(0);
  pthread_mutex_unlock(&profile_video_service_lock);
  agent_log("orvex-agent: profile STOP control-settle frames=%u rc=%d\n", settle_frames, settle_rc);
  agent_log("orvex-agent: profile STOP drain frames=%u rc=%d\n", drain_frames, drain_rc);
  // A settle error takes precedence; the drain's own code is then visible only in the log.
  return settle_rc != 0 ? settle_rc : drain_rc;
}

// Holds the prefetch lock so that the switch cannot overlap a stop that is joining the worker. It
// needs video, IMU and thumbnail mode all active, else -ECANCELED. The runtime flag changes only
// after the stream accepted the switch, so the two stay in step.
int set_profile_recording(agent_runtime *rt, bool on) {
  lock_prefetch(rt);
  int rc = -ECANCELED;
  if (rt->video_streaming.load() != 0 && rt->imu_streaming.load() != 0 && rt->streams.profile_thumbnail &&
      rt->profile_stream != nullptr) {
    rc = orvex_profile_stream_set_recording(rt->profile_stream, on);
    if (rc == 0) rt->streams.profile_recording.store(on ? 1 : 0);
  }
  unlock_prefetch(rt);
  return rc;
}
