/*
 * Delivers camera frame sets to the host one step at a time, with a prefetch thread reading the
 * next set while the step writes the current one. service_video_frame_set_fd gates a step on
 * acknowledgement and attempt time; send_video_frame_set_fd then joins the finished prefetch,
 * judges its result, takes the images into the camera buffers, restarts the prefetch and writes.
 * The slot in rt->delivery passes between the two: the thread fills it until it sets
 * prefetch_done, and the step reads it after the join. A step gives 0 for a set sent, 1 for one
 * skipped, 2 for try again soon, 3 for a finished drain, and a negative value to end the streams.
 */
#include "core/streams/video_delivery.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_env.h"
#include "base/agent_log.h"
#include "camera/raw_isp_path.h"
#include "core/link/agent_wire.h"
#include "core/link/reply_builders.h"
#include "core/link/sessions.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/streams/stream_controller.h"
#include "core/streams/stream_service.h"
#include "core/streams/video_stop.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/records/video_frames.hpp"
#include "sensorboard/sensor_board_link.h"
#include "services/device_info.h"
#include "services/lidar/lidar.h"

namespace {

using orvex::records::VideoChunkHeader;
using orvex::records::VideoMetaRecord;

constexpr uint8_t kChunkType = orvex::wire_type(orvex::FrameType::VIDEO_CHUNK);
constexpr uint8_t kMetaType = orvex::wire_type(orvex::FrameType::VIDEO_META);
constexpr int64_t kDefaultPrefetchTimeoutMs = 3000;
// Room for 455 CRCs: the first takes 8 characters and later ones 9 with their comma, so 8 + 454 *
// 9 = 4094, and the closing zero still fits.
constexpr size_t kCrcListMax = 4096;

int64_t now_us() { return static_cast<int64_t>(monotonic_us()); }
int64_t now_ms() { return static_cast<int64_t>(monotonic_ms()); }

bool profile_path(const agent_runtime *rt) { return rt->streams.profile_path_selected.load() != 0; }
bool video_on(const agent_runtime *rt) { return rt->video_streaming.load() != 0; }

// Page-aligned memory, released with std::free. posix_memalign returns its error instead of
// setting errno, so callers set ENOMEM themselves on null.
void *aligned_buffer(size_t size) {
  void *p = nullptr;
  if (posix_memalign(&p, 4096, size) != 0) return nullptr;
  return p;
}

// The thumbnail geometry on the wire; other items carry their own.
void item_geometry(const agent_runtime *rt, const profile_stream_item *item, uint32_t kind, uint32_t *w,
                   uint32_t *h) {
  // No item means the set came from the RAW8 path, whose images share the runtime's one geometry.
  if (item == nullptr) {
    *w = rt->video_width;
    *h = rt->video_height;
  } else if (kind == ORVEX_PROFILE_ITEM_OTN1) {
    *w = 640;
    *h = 384;
  } else {
    *w = item->frame.width;
    *h = item->frame.height;
  }
}

// Writes header and data into `out`, which must hold VIDEO_CHUNK_HEADER_SIZE + length bytes.
// `data` is the start of the whole image, not of the chunk; the caller keeps offset + length
// within total.
void fill_chunk(uint8_t *out, uint8_t camera, uint8_t kind, uint16_t flags, uint32_t width, uint32_t height,
                uint32_t frame_id, uint32_t total, uint32_t offset, uint32_t length, uint64_t capture_us,
                const uint8_t *data) {
  VideoChunkHeader h;
  h.camera = camera;
  h.kind = kind;
  h.flags = flags;
  h.width = width;
  h.height = height;
  h.frame_id = frame_id;
  h.total_size = total;
  h.offset = offset;
  h.length = length;
  h.capture_us = capture_us;
  orvex::records::encode(h, out);
  std::memcpy(out + VIDEO_CHUNK_HEADER_SIZE, data + offset, length);
}

// Starts a prefetch thread; `prefetch_lock` is held (when it exists).
bool start_prefetch_locked(agent_runtime *rt) {
  video_delivery_state &d = rt->delivery;
  // Reset before the thread exists: it may finish before pthread_create returns, and a later reset
  // would wipe its result and its done flag.
  d.prefetch_cancel_requested = 0;
  d.prefetch_done.store(0);
  d.prefetch_result = -1;
  d.prefetch_started_us = now_us();
  if (pthread_create(&d.prefetch_thread, nullptr, video_prefetch_thread_main, rt) != 0) {
    // prefetch_running stays 0 on this path, so no step tries to join a thread that was not
    // created.
    d.prefetch_started_us = 0;
    return false;
  }
  rt->prefetch_running.store(1);
  return true;
}

void lock_prefetch(agent_runtime *rt) {
  if (rt->prefetch_lock_ready) pthread_mutex_lock(&rt->prefetch_lock);
}
void unlock_prefetch(agent_runtime *rt) {
  if (rt->prefetch_lock_ready) pthread_mutex_unlock(&rt->prefetch_lock);
}

// The ISP path's result as the step judges it: 0, positive when no carrier
// frame came in time, else the negated errno.
int32_t raw8_result(int rc) {
  // A failure with errno 0 becomes EIO, since negating 0 would read as success. ETIMEDOUT gives 1
  // (try again), EIO gives -EIO (a dropped set).
  if (rc == 0) return 0;
  const int err = errno != 0 ? errno : EIO;
  if (err == EAGAIN || err == ETIMEDOUT) return 1;
  return -err;
}

// Runs on the prefetch thread and reads one item, so a profile set carries the image of a single
// camera; the other slot entries stay null.
void prefetch_profile(agent_runtime *rt) {
  video_delivery_state &d = rt->delivery;
  video_frame_set &slot = d.slot;
  d.prefetch_crc = 0;
  d.prefetch_integrity_failed = 0;
  // Pointers left from the previous set would otherwise count as ready images in the readiness
  // loop and in the step.
  for (unsigned i = 0; i < 4; i++) {
    slot.data[i] = nullptr;
    slot.size[i] = 0;
    slot.capture_us[i] = 0;
  }
  const bool trace = agent_env_set("ORVEX_TRACE_PROFILE_COST");
  const int64_t t0 = now_us();
  profile_stream_item item{};
  uint32_t kind = 0;
  uint8_t *source = nullptr;
  size_t length = 0;
  int rc = rt->profile_stream != nullptr ? orvex_profile_stream_read(rt->profile_stream, &item, &kind, &source, &length)
                                         : -ECANCELED;
  // Stored before the result is looked at, because judge_result takes the camera number for its
  // error text from the item even when the read failed.
  slot.item = item;
  slot.item_kind = static_cast<uint8_t>(kind);
  d.prefetch_result = rc;
  if (rc != 0) return;
  const int64_t t1 = now_us();
  const uint32_t camera = item.frame.camera;
  const bool thumbnail = kind == ORVEX_PROFILE_ITEM_OTN1;
  // The camera indexes four-entry arrays below and the length bounds the copy, so both are checked
  // first. The last test refuses an item whose kind does not match the selected mode: a thumbnail
  // outside thumbnail mode, or anything else within it.
  if (camera > 3 || source == nullptr || length == 0 || length > rt->video_max_frame ||
      rt->prefetch_buffer == nullptr || rt->prefetch_length < length ||
      thumbnail != (rt->streams.profile_thumbnail != 0)) {
    d.prefetch_integrity_failed = 1;
    d.prefetch_result = -EBADMSG;
    return;
  }
  std::memcpy(rt->prefetch_buffer, source, length);
  const int64_t t2 = now_us();
  uint32_t crc = 0;
  // The CRC is taken over the copy, not the source, so it covers the very bytes that will be sent.
  // Items of other kinds pass with a CRC of 0.
  if (kind == ORVEX_PROFILE_ITEM_OVG1 || thumbnail) {
    if (orvex_profile_delivery_integrity(rt->prefetch_buffer, length, &crc) != 0) {
      profile_prefetch_integrity_evidence(source, rt->prefetch_buffer, length, camera, item.frame.source, crc);
      d.prefetch_integrity_failed = 1;
      d.prefetch_result = -EBADMSG;
      return;
    }
  }
  const int64_t t3 = now_us();
  d.prefetch_crc = crc;
  // The slot gets its image only after the checks have passed, so a refused item leaves nothing to
  // send.
  slot.data[camera] = rt->prefetch_buffer;
  slot.size[camera] = static_cast<uint32_t>(length);
  // Outside thumbnail mode the capture time stays 0.
  if (rt->streams.profile_thumbnail) slot.capture_us[camera] = item.frame.trigger_value;
  if (trace) {
    agent_log("orvex-agent: profile PREFETCH camera=%u source=%u bytes=%u read_us=%lld copy_us=%lld crc_us=%lld\n",
              camera, item.frame.source, static_cast<unsigned>(length), static_cast<long long>(t1 - t0),
              static_cast<long long>(t2 - t1), static_cast<long long>(t3 - t2));
  }
}

// Step 7's judgement of a collected result on an error: the write result of
// the camera ERROR, or the step result.
int report_camera_error(int fd, agent_runtime *rt, uint16_t code, const char *text, int result) {
  // A failed write outranks the result passed in: -1 ends the streams, while a `result` of 1 only
  // skips the set.
  if (command_send_error(fd, rt, 0, code, text) != 0) return -1;
  return result;
}

// Counts a dropped frame set.
int drop_frame_set(agent_runtime *rt) {
  video_delivery_state &d = rt->delivery;
  // fetch_add returns the count before the addition, hence the + 1. The log speaks at 1, 300, 600
  // and so on, not for every drop.
  const uint64_t total = d.dropped_sets.fetch_add(1) + 1;
  if (total == 1 || total % 300 == 0) {
    agent_log("orvex-agent: carrier ISP mjpeg frame set skipped total=%llu\n", static_cast<unsigned long long>(total));
  }
  return 1;
}

int integrity_error(int fd, agent_runtime *rt) {
  char text[64];
  // The mask keeps the error code within the four camera codes, also when the item was refused for
  // its camera number.
  const uint32_t camera = rt->delivery.slot.item.frame.camera & 3u;
  std::snprintf(text, sizeof text, "Camera%u encoded RAW CRC failed before USB", camera);
  (void)command_send_error(fd, rt, 0, static_cast<uint16_t>(VIDEO_ERROR_CRC + camera), text);
  // Set after the send, which may change errno; the service logs this value when it stops the
  // streams.
  errno = EBADMSG;
  return -1;
}

int audit_error(int fd, agent_runtime *rt) {
  (void)command_send_error(fd, rt, 0, VIDEO_ERROR_AUDIT, "Post-send RAW CRC audit failed");
  // As in integrity_error, errno is set last so that the log shows the audit failure and not the
  // outcome of the send.
  errno = EBADMSG;
  return -1;
}

// Judges the collected result r (step 7); 0 to go on with the set.
int judge_result(int fd, agent_runtime *rt, int32_t r) {
  // The order of the tests matters: a finished drain and a plain wait must be told apart from
  // faults before anything is reported or counted as dropped.
  video_delivery_state &d = rt->delivery;
  const bool profile = profile_path(rt);
  // While draining, -ENODATA means that nothing is left. The 3 is matched by no branch of the
  // service, so it neither counts as a skip nor moves the next attempt.
  if (d.profile_drain_active.load() && r == -ENODATA) return 3;
  if (profile && r > 0) return 2;
  // Ahead of the fault range, so that a bad copy or CRC ends the streams instead of falling
  // through to an ordinary drop as -EBADMSG.
  if (profile && d.prefetch_integrity_failed) return integrity_error(fd, rt);
  // The fault codes run downwards, from GPU_UNAVAILABLE as the highest to BAD_FRAME as the lowest.
  // Other negative results pass on to drop_frame_set.
  if (profile && r <= ORVEX_PROFILE_FAULT_GPU_UNAVAILABLE && r >= ORVEX_PROFILE_FAULT_BAD_FRAME) {
    const uint32_t camera = d.slot.item.frame.camera & 3u;
    char text[96];
    // GPU and overflow faults are reported to the host and cost one set; the default case, a bad
    // producer CRC, ends the streams.
    switch (r) {
      case ORVEX_PROFILE_FAULT_GPU_UNAVAILABLE:
        std::snprintf(text, sizeof text, "Camera%u GPU %s; no CPU fallback", camera, "unavailable");
        return report_camera_error(fd, rt, static_cast<uint16_t>(VIDEO_ERROR_GPU_UNAVAILABLE + camera), text, 1);
      case ORVEX_PROFILE_FAULT_GPU_FAILED:
        std::snprintf(text, sizeof text, "Camera%u GPU %s; no CPU fallback", camera, "encode failed");
        return report_camera_error(fd, rt, static_cast<uint16_t>(VIDEO_ERROR_GPU_FAILED + camera), text, 1);
      case ORVEX_PROFILE_FAULT_OVERRUN:
        std::snprintf(text, sizeof text, "Camera%u recording queue overflow", camera);
        return report_camera_error(fd, rt, static_cast<uint16_t>(VIDEO_ERROR_RECORDING_OVERFLOW + camera), text,
                                   1);
      default:
        std::snprintf(text, sizeof text, "Camera%u encoded RAW producer CRC failed", camera);
        (void)command_send_error(fd, rt, 0, static_cast<uint16_t>(VIDEO_ERROR_CRC + camera), text);
        errno = EBADMSG;
        return -1;
    }
  }
  if (!profile && r > 0) return 2;
  // Only marks the path as suspect. The next step, with no prefetch running, lets
  // recover_raw8_path find out whether a restart is needed.
  if (!profile && r < 0) d.raw8_check_pending.store(1);
  if (r != 0) return drop_frame_set(rt);
  return 0;
}

// A RAW8 path that a stalled read cancelled, or whose ISP child ended, stays
// dead until it is stopped and started again: the step does that itself, so
// that video goes on after a stall rather than dropping every set in
// silence. Under the control lock (tried, never waited for), with no
// prefetch running. 0 to go on with the step, 2 to try again later, -1 when
// the path cannot be brought back (the host has its ERROR; the streams stop).
int recover_raw8_path(int fd, agent_runtime *rt) {
  video_delivery_state &d = rt->delivery;
  // Without a marked failure this costs two atomic loads. A running prefetch still reads from the
  // path, so it must not be restarted underneath.
  if (d.raw8_check_pending.load() == 0 || rt->prefetch_running.load() != 0) return 0;
  const bool locked = rt->control_lock_ready != 0;
  if (locked && pthread_mutex_trylock(&rt->control_lock) != 0) return 2;
  int result = 0;
  // Looked at under the lock, so that a stop or power-down that holds it cannot change the answer
  // between test and restart. If nothing needs restarting, the mark is dropped.
  if (!video_on(rt) || rt->isp_warm.load() == 0 || !raw_isp_mjpeg_needs_restart(&rt->raw_isp)) {
    d.raw8_check_pending.store(0);
  } else if (now_us() < d.raw8_next_restart_us.load()) {
    // Too early for another restart. The mark stays set, so the following steps come back here
    // until the time has passed.
    result = 2;
  } else if (d.raw8_fruitless_restarts >= 3 || stream_controller_restart_raw8_pipeline(rt) != 0) {
    // Reached after three restarts in a row without a set sent in between, or when the restart
    // itself fails.
    agent_log("orvex-agent: carrier ISP path cannot deliver after %u restarts; stopping video\n",
              d.raw8_fruitless_restarts.load());
    (void)command_send_error(fd, rt, 0, 18, "camera ISP stopped delivering");
    errno = EIO;
    result = -1;
  } else {
    d.raw8_check_pending.store(0);
    // Set back to 0 once a set has been sent, so only restarts that brought no set add up. The
    // next one may come a second later at the earliest.
    d.raw8_fruitless_restarts.fetch_add(1);
    d.raw8_next_restart_us.store(now_us() + 1'000'000);
  }
  if (locked) pthread_mutex_unlock(&rt->control_lock);
  return result;
}

// Copies the CRC of one chunk's data into the trace list; false on overflow.
bool append_crc(char *list, size_t *used, const uint8_t *data, uint32_t length) {
  char one[16];
  const int n = std::snprintf(one, sizeof one, "%s%08x", *used != 0 ? "," : "", orvex_raw_crc32(data, length));
  // Equality counts as overflow too, because the closing zero needs one more byte than n.
  if (n < 0 || *used + static_cast<size_t>(n) >= kCrcListMax) return false;
  // Copies the closing zero as well but leaves it out of `used`, so the list is a valid string
  // after each call and the next entry overwrites the zero.
  std::memcpy(list + *used, one, static_cast<size_t>(n) + 1);
  *used += static_cast<size_t>(n);
  return true;
}

}  // namespace

void *video_prefetch_thread_main(void *runtime) {
  auto *rt = static_cast<agent_runtime *>(runtime);
  video_delivery_state &d = rt->delivery;
  video_frame_set &slot = d.slot;
  // Cleared for both paths: a profile set has no carrier metadata and must not appear to have that
  // of an earlier set.
  std::memset(slot.metadata, 0, sizeof slot.metadata);
  slot.metadata_valid = 0;
  if (profile_path(rt)) {
    prefetch_profile(rt);
  } else {
    bool valid = false;
    // raw8_result reads errno after a failure, and a value left by an earlier call would be taken
    // for the cause.
    errno = 0;
    // The slot receives pointers to the images here, not copies owned by this code; the step
    // copies them before it starts the next read.
    const int rc = raw_isp_mjpeg_read_frame_set(&rt->raw_isp, slot.data, slot.size, slot.capture_us, slot.metadata,
                                                &valid);
    d.prefetch_result = raw8_result(rc);
    slot.metadata_valid = valid ? 1 : 0;
  }
  uint8_t mask = 0;
  if (d.prefetch_result == 0) {
    const int64_t now = now_ms();
    const uint32_t cameras = rt->video_cameras < 4 ? rt->video_cameras : 4;
    for (uint32_t i = 0; i < cameras; i++) {
      // A missing or oversized image does not advance its camera's ready time, so device info
      // keeps showing when that camera last delivered. With cameras 0 and 2 ready the mask is 1 |
      // 4 = 5.
      if (slot.data[i] == nullptr || slot.size[i] == 0 || slot.size[i] > rt->video_max_frame) continue;
      d.camera_ready_ms[i].store(now);
      mask |= static_cast<uint8_t>(1u << i);
    }
  }
  d.camera_ready_mask.store(mask);
  // Must come last: once a step sees 1 it joins the thread and reads the slot and the result.
  d.prefetch_done.store(1);
  return nullptr;
}

// Called at the start of each step; once the buffers are large enough for video_max_frame it
// allocates nothing. On failure it returns -1 with errno set.
int ensure_video_frame_buffer(agent_runtime *rt) {
  const bool profile = profile_path(rt);
  const size_t frame = rt->video_max_frame;
  if (profile) {
    // The audit slots are not created here. One that is not ready fails the step with EIO before
    // any image is taken.
    for (const profile_audit_slot &slot : rt->audit) {
      if (!slot.ready) {
        errno = EIO;
        return -1;
      }
    }
    if (rt->prefetch_buffer == nullptr || rt->prefetch_length < frame) {
      std::free(rt->prefetch_buffer);
      rt->prefetch_buffer = static_cast<uint8_t *>(aligned_buffer(frame));
      // Pointer and length change together, so a failed allocation leaves null with 0 and the next
      // call tries again.
      rt->prefetch_length = rt->prefetch_buffer != nullptr ? frame : 0;
      if (rt->prefetch_buffer == nullptr) {
        errno = ENOMEM;
        return -1;
      }
    }
  }
  // The profile path builds up to WIRE_BATCH_MAX_FRAMES chunks side by side in this buffer, the
  // RAW8 path one chunk at a time.
  const size_t chunk = profile ? VIDEO_PROFILE_CHUNK_BUFFER : VIDEO_RAW8_CHUNK_STRIDE;
  if (rt->stream_buffer == nullptr || rt->stream_buffer_size < chunk) {
    std::free(rt->stream_buffer);
    rt->stream_buffer = static_cast<uint8_t *>(aligned_buffer(chunk));
    rt->stream_buffer_size = rt->stream_buffer != nullptr ? chunk : 0;
    if (rt->stream_buffer == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  bool failed = false;
  for (unsigned i = 0; i < 4; i++) {
    if (rt->camera_buffer[i] != nullptr && rt->camera_buffer_size[i] >= frame) continue;
    std::free(rt->camera_buffer[i]);
    rt->camera_buffer[i] = static_cast<uint8_t *>(aligned_buffer(frame));
    rt->camera_buffer_size[i] = rt->camera_buffer[i] != nullptr ? frame : 0;
    if (rt->camera_buffer[i] == nullptr) failed = true;
  }
  if (failed) {
    // All four or none: one failed allocation also gives back the buffers that succeeded. Nulling
    // the pointers keeps a later call from freeing them twice.
    for (unsigned i = 0; i < 4; i++) {
      std::free(rt->camera_buffer[i]);
      rt->camera_buffer[i] = nullptr;
      rt->camera_buffer_size[i] = 0;
    }
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// Callback of send_frame_stream_fd: builds the next chunk of the image and returns 1, or returns 0
// once the image is used up. The state carries the offset from call to call.
int next_rolling_video(void *state, unsigned slot, wire_frame_desc *out) {
  auto *s = static_cast<video_rolling_state *>(state);
  if (s->offset >= s->size) return 0;
  const uint32_t n = s->size - s->offset < VIDEO_PROFILE_CHUNK_DATA ? s->size - s->offset : VIDEO_PROFILE_CHUNK_DATA;
  // Chunk buffers are used in a ring: slot k and slot k + WIRE_BATCH_MAX_FRAMES share memory, so
  // the earlier frame must be written out before the later one is built.
  uint8_t *buf = s->chunk_buffer + static_cast<size_t>(slot % WIRE_BATCH_MAX_FRAMES) * VIDEO_PROFILE_CHUNK_STRIDE;
  uint16_t flags = VideoChunkHeader::kProfile;
  // An image that fits in one chunk carries both the first and the last flag.
  if (s->offset == 0) flags |= VideoChunkHeader::kFirst;
  if (s->offset + n == s->size) flags |= VideoChunkHeader::kLast;
  fill_chunk(buf, s->camera, s->kind, flags, s->width, s->height, s->frame_id, s->size, s->offset, n, s->capture_us,
             s->data);
  *out = {kChunkType, 0, buf, static_cast<uint32_t>(VIDEO_CHUNK_HEADER_SIZE + n)};
  s->offset += n;
  s->chunks++;
  return 1;
}

int send_video_jpeg_fd(int fd, agent_runtime *rt, uint32_t camera, uint32_t frame_id, uint64_t capture_us,
                       const uint8_t *data, uint32_t size, uint64_t *bytes_total, uint32_t *chunks_total,
                       const profile_stream_item *item, uint32_t kind, uint32_t expected_crc) {
  if (data == nullptr || size == 0 || size > rt->video_max_frame || camera > 3) {
    agent_log("orvex-agent: invalid mjpeg camera=%u size=%u\n", camera, size);
    errno = EINVAL;
    return -1;
  }
  const bool profile = item != nullptr;
  const uint8_t wire_kind = profile ? static_cast<uint8_t>(kind) : 2;
  uint32_t width = 0, height = 0;
  item_geometry(rt, item, kind, &width, &height);
  // The two kinds for which the prefetch computed a CRC; for other items expected_crc is 0 and
  // there is nothing to compare.
  const bool audited = profile && (kind == ORVEX_PROFILE_ITEM_OVG1 || kind == ORVEX_PROFILE_ITEM_OTN1);
  const bool crc_trace = agent_env_set("ORVEX_TRACE_PROFILE_CRC");
  const bool cost_trace = profile && agent_env_set("ORVEX_TRACE_PROFILE_COST");
  const int64_t t0 = now_us();
  if (audited) {
    // Done before the first chunk is written, so a mismatch sends nothing of the image.
    if (profile_item_check_before_send(item, kind, camera, frame_id, data, size, expected_crc) != 0) return -1;
    if (crc_trace) {
      agent_log("orvex-agent: profile CRC cam=%u source=%u transfer=%u bytes=%u expected=%08x before=%08x\n", camera,
                item->frame.source, frame_id, size, expected_crc,
                kind == ORVEX_PROFILE_ITEM_OVG1 && size > 52 ? orvex::le::load32(data + 48) : expected_crc);
    }
  }
  pthread_mutex_t *lock = runtime_write_lock_for_fd(rt, fd);
  uint32_t chunks = 0;
  char crc_list[kCrcListMax];
  size_t crc_used = 0;
  crc_list[0] = '\0';
  int64_t copy_us = 0;
  const int64_t t_write = now_us();
  // The CRC trace needs the per-chunk list that only the batch branch builds, so turning it on
  // also turns rolling output off.
  if (profile && !crc_trace && agent_env_is("ORVEX_USB_ROLLING_OUTPUT", "1")) {
    video_rolling_state s{rt->stream_buffer, data, size, 0, 0, static_cast<uint8_t>(camera), wire_kind, width, height,
                          frame_id, capture_us};
    // Held for the whole image here, so other frames for this descriptor wait until its last
    // chunk. The batch branch releases the lock between writes and lets them in.
    if (lock != nullptr) pthread_mutex_lock(lock);
    const int rc = send_frame_stream_fd(fd, next_rolling_video, &s);
    // Saved because the unlock and the log line come before errno is handed to the caller.
    const int err = errno;
    if (lock != nullptr) pthread_mutex_unlock(lock);
    if (rc != 0) {
      // Some chunks may already be on the link, so the image is not begun again. The logged offset
      // counts bytes prepared, not bytes written.
      agent_log("orvex-agent: rolling USB failed camera=%u transfer=%u prepared=%u/%u errno=%d; no retry\n", camera,
                frame_id, s.offset, size, err);
      errno = err;
      return -1;
    }
    chunks = s.chunks;
  } else {
    const uint32_t limit = profile ? VIDEO_PROFILE_CHUNK_DATA : VIDEO_RAW8_CHUNK_DATA;
    const size_t stride = profile ? VIDEO_PROFILE_CHUNK_STRIDE : VIDEO_RAW8_CHUNK_STRIDE;
    const size_t per_write = profile ? WIRE_BATCH_MAX_FRAMES : 1;
    uint32_t offset = 0;
    while (offset < size) {
      wire_frame_desc frames[WIRE_BATCH_MAX_FRAMES];
      size_t count = 0;
      const uint32_t batch_offset = offset;
      const int64_t c0 = now_us();
      while (count < per_write && offset < size) {
        // With 10 bytes and a limit of 4 the chunks would be 0+4, 4+4 and 8+2: the first gets
        // kFirst, the last gets kLast, and the middle one neither.
        const uint32_t n = size - offset < limit ? size - offset : limit;
        uint8_t *buf = rt->stream_buffer + count * stride;
        uint16_t flags = profile ? VideoChunkHeader::kProfile : 0;
        if (offset == 0) flags |= VideoChunkHeader::kFirst;
        if (offset + n == size) flags |= VideoChunkHeader::kLast;
        fill_chunk(buf, static_cast<uint8_t>(camera), wire_kind, flags, width, height, frame_id, size, offset, n,
                   capture_us, data);
        // Traced sends only: an image with more chunks than the list can hold fails with EOVERFLOW
        // instead of passing on a cut list.
        if (crc_trace && !append_crc(crc_list, &crc_used, data + offset, n)) {
          errno = EOVERFLOW;
          return -1;
        }
        frames[count++] = {kChunkType, 0, buf, static_cast<uint32_t>(VIDEO_CHUNK_HEADER_SIZE + n)};
        offset += n;
      }
      // The chunks are built before the lock is taken, so copying does not hold up other writers.
      // The time is kept apart so that write_us can be given without it.
      copy_us += now_us() - c0;
      if (lock != nullptr) pthread_mutex_lock(lock);
      const int rc = send_frame_batch_fd(fd, frames, count);
      const int err = errno;
      if (lock != nullptr) pthread_mutex_unlock(lock);
      if (rc != 0) {
        agent_log("orvex-agent: Camera%u JPEG transfer failed: frame=%u offset=%u/%u batch_chunks=%zu errno=%d; "
                  "image was produced, failure is on the output link (not proof of a camera fault)\n",
                  camera, frame_id, batch_offset, size, count, err);
        errno = err;
        return -1;
      }
      chunks += static_cast<uint32_t>(count);
    }
  }
  const int64_t t_written = now_us();
  // Checks the same memory that was sent, so `data` must stay unchanged until this call.
  if (audited && profile_item_after_send(rt, camera, frame_id, data, size, expected_crc, crc_list) != 0) return -1;
  if (cost_trace) {
    agent_log("orvex-agent: profile OUTPUT camera=%u source=%u transfer=%u bytes=%u copy_us=%lld write_us=%lld "
              "total_us=%lld\n",
              camera, item->frame.source, frame_id, size, static_cast<long long>(copy_us),
              static_cast<long long>(t_written - t_write - copy_us), static_cast<long long>(now_us() - t0));
  }
  // Added only when the whole image went out; the caller sums the cameras of a set in the same two
  // counters.
  if (bytes_total != nullptr) *bytes_total += size;
  if (chunks_total != nullptr) *chunks_total += chunks;
  return 0;
}

int send_video_frame_set_fd(int fd, agent_runtime *rt) {
  video_delivery_state &d = rt->delivery;
  stream_state &st = rt->streams;
  if (ensure_video_frame_buffer(rt) != 0) return -1;
  const bool tracing = agent_env_on("ORVEX_TRACE_TIMING");
  const int64_t start = now_us();
  // Counts as a skipped set, so the service waits 5 ms before it looks again.
  if (rt->isp_warm.load() == 0) {
    agent_log("orvex-agent: carrier ISP pipeline is not active\n");
    return 1;
  }
  const bool profile = profile_path(rt);
  if (profile) {
    // The four results are ignored here; profile_audit_failed decides. A failure found for an
    // earlier image thus ends video before another set is taken.
    for (uint32_t cam = 0; cam < 4; cam++) (void)check_profile_audit(rt, cam, false);
    if (rt->profile_audit_failed.load()) return audit_error(fd, rt);
  } else {
    // Has to come before the prefetch below is started, as a restart is possible only with none
    // running.
    const int recovered = recover_raw8_path(fd, rt);
    if (recovered != 0) return recovered;
  }

  int32_t r;
  lock_prefetch(rt);
  if (rt->prefetch_running.load()) {
    if (!d.prefetch_done.load()) {
      // The limit is in milliseconds and the clock in microseconds: the default of 3000 becomes
      // 3,000,000.
      const int64_t timeout_ms = agent_env_whole("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", 250, 30000, kDefaultPrefetchTimeoutMs);
      if (!d.prefetch_cancel_requested && now_us() - d.prefetch_started_us >= timeout_ms * 1000) {
        // Set so that the cancellation goes out once per prefetch. Later steps keep returning 2
        // until the thread reports done; joining it earlier would block the writer for as long as
        // the read hangs.
        d.prefetch_cancel_requested = 1;
        agent_log("orvex-agent: camera prefetch exceeded %lldms; requesting bounded pipeline cancellation\n",
                  static_cast<long long>(timeout_ms));
        raw_isp_mjpeg_request_cancel(&rt->raw_isp);
        stream_controller_cancel_camera_sessions(rt);
        if (rt->profile_stream != nullptr) orvex_profile_stream_cancel(rt->profile_stream);
      }
      unlock_prefetch(rt);
      return 2;
    }
    // The thread has set prefetch_done as its last act, so the join is short. From here to the
    // next start the slot belongs to this step.
    pthread_join(d.prefetch_thread, nullptr);
    rt->prefetch_running.store(0);
    d.prefetch_cancel_requested = 0;
    d.prefetch_started_us = 0;
    r = d.prefetch_result;
    d.prefetch_result = -1;
    d.prefetch_done.store(0);
    unlock_prefetch(rt);
  } else {
    // Nothing to collect: the first step of a video, or one after a skipped set. It starts a read
    // and returns, so the first set goes out in a later step.
    if (video_on(rt) && rt->isp_warm.load() != 0 && start_prefetch_locked(rt)) {
      unlock_prefetch(rt);
      return 2;
    }
    unlock_prefetch(rt);
    if (profile && d.prefetch_integrity_failed) return integrity_error(fd, rt);
    return drop_frame_set(rt);
  }

  const int judged = judge_result(fd, rt, r);
  if (judged != 0 || r != 0) return judged;

  if (st.profile_thumbnail && !d.profile_drain_active.load()) {
    const uint32_t sent = st.thumbnail_sent_id.load();
    const uint32_t outstanding = sent - st.thumbnail_acked_id.load();
    // Unsigned subtraction keeps the distance right when the ids wrap. With 10 sent and 7
    // acknowledged, 3 are outstanding and one more may go, which makes the limit four.
    if (st.frame_set_id != sent || outstanding > 3) return 2;
    // Claimed before writing: accept_video_ack ignores an id beyond the last one sent, so an early
    // acknowledgement of this set would otherwise be lost.
    st.thumbnail_sent_id.store(st.frame_set_id + 1);
  }

  // A copy, because the prefetch started further down overwrites the slot and its CRC while this
  // set is still being written.
  video_frame_set set = d.slot;
  const uint32_t expected_crc = d.prefetch_crc;
  const uint32_t cameras = rt->video_cameras < 4 ? rt->video_cameras : 4;
  for (uint32_t cam = 0; cam < cameras; cam++) {
    // The metadata confirms that this camera has no image, so it is passed over without the
    // invalid-image log. The word read for camera 2 is at 36 + 8 = 44.
    if (set.metadata_valid && set.size[cam] == 0 && orvex::le::load32(set.metadata + 36 + 4 * cam) == 0) continue;
    if (profile) {
      if (set.size[cam] == 0) continue;
      if (set.data[cam] == nullptr || set.size[cam] > rt->video_max_frame) {
        agent_log("orvex-agent: invalid prefetched mjpeg camera=%u size=%u\n", cam, set.size[cam]);
        set.size[cam] = 0;
        continue;
      }
      // Comes before the swap, which hands this camera's previously sent buffer to the next
      // prefetch to be overwritten.
      if (check_profile_audit(rt, cam, true) != 0) return audit_error(fd, rt);
      // The swap is sound only between two distinct buffers with the image in the prefetch one.
      // Otherwise both pointers could end up on one block, which would be overwritten while sent
      // and later freed twice.
      if (set.data[cam] != rt->prefetch_buffer || rt->camera_buffer[cam] == nullptr ||
          rt->camera_buffer[cam] == rt->prefetch_buffer) {
        errno = EINVAL;
        return -1;
      }
      // Exchanges the buffers instead of copying the image again. Lengths move with their
      // pointers, so ensure_video_frame_buffer still judges each by its true size.
      uint8_t *old = rt->camera_buffer[cam];
      const size_t old_size = rt->camera_buffer_size[cam];
      rt->camera_buffer[cam] = rt->prefetch_buffer;
      rt->camera_buffer_size[cam] = rt->prefetch_length;
      rt->prefetch_buffer = old;
      rt->prefetch_length = old_size;
      set.data[cam] = rt->camera_buffer[cam];
    } else {
      if (set.data[cam] == nullptr || set.size[cam] == 0 || set.size[cam] > rt->video_max_frame) {
        agent_log("orvex-agent: invalid prefetched mjpeg camera=%u size=%u\n", cam, set.size[cam]);
        set.size[cam] = 0;
        continue;
      }
      // The source must be copied now, since the next read of the ISP path may reuse its memory.
      std::memcpy(rt->camera_buffer[cam], set.data[cam], set.size[cam]);
      set.data[cam] = rt->camera_buffer[cam];
    }
  }
  for (uint32_t cam = cameras; cam < 4; cam++) set.size[cam] = 0;

  lock_prefetch(rt);
  if (video_on(rt) && !rt->prefetch_running.load()) {
    // Started before the writing, so that reading the next set overlaps with sending this one. A
    // failure is only logged: the next step finds no prefetch running and tries again.
    if (rt->isp_warm.load() == 0 || !start_prefetch_locked(rt)) {
      agent_log("orvex-agent: unable to start next video prefetch\n");
    }
  }
  unlock_prefetch(rt);

  // Numbered only once the set is about to go out, so skipped sets leave no gap. In thumbnail mode
  // outside a drain this is the id claimed above.
  const uint32_t frame_id = ++st.frame_set_id;
  const int64_t produced = now_us();
  if (!profile) {
    // Zero means no trigger time. The LiDAR service is given the time only while the board is
    // online and says that its time is valid.
    const uint64_t trigger = orvex::le::load64(set.metadata + 28);
    if (set.metadata_valid && trigger != 0 && rt->lidar != nullptr && rt->sensor_board != nullptr) {
      sensor_board_status status{};
      if (sensor_board_uart_sdk_get_status(rt->sensor_board, &status) == 0 && status.online && status.time_valid) {
        orvex_lidar_observe_sensor_time(rt->lidar, trigger, 1);
      }
    }
    uint8_t meta[VIDEO_META_SIZE];
    orvex::records::encode(orvex::records::video_meta_from_carrier(set.metadata, set.metadata_valid != 0,
                                                                   static_cast<uint8_t>(rt->video_cameras), frame_id),
                           meta);
    // The metadata goes ahead of the images under the same frame id; profile sets have no such
    // record.
    if (send_locked_frame_fd(rt, fd, kMetaType, 0, meta, sizeof meta) != 0) return -1;
  }
  const int64_t meta_sent = now_us();
  uint64_t bytes = 0;
  uint32_t chunks = 0;
  uint32_t sent_cameras = 0;
  for (uint32_t cam = 0; cam < cameras; cam++) {
    if (set.size[cam] == 0) continue;
    // One expected_crc serves the whole loop because a profile set holds a single image; RAW8
    // images are not audited and do not use it.
    if (send_video_jpeg_fd(fd, rt, cam, frame_id, set.capture_us[cam], set.data[cam], set.size[cam], &bytes, &chunks,
                           profile ? &set.item : nullptr, profile ? set.item_kind : 2u, expected_crc) != 0) {
      return -1;
    }
    sent_cameras++;
  }
  rt->video_frames_sent.fetch_add(1);
  // A set sent shows that the path delivers, so earlier restarts no longer count towards the limit
  // of three.
  d.raw8_fruitless_restarts.store(0);
  if (frame_id == 1 || frame_id % 30 == 0) {
    agent_log("orvex-agent: carrier ISP mjpeg frame set id=%u cameras=%u bytes=%llu chunks=%u\n", frame_id,
              sent_cameras, static_cast<unsigned long long>(bytes), chunks);
  }
  if (tracing) {
    const int64_t end = now_us();
    agent_log("orvex-agent: timing frame_set id=%u produce=%lldus meta_send=%lldus jpeg_send=%lldus total=%lldus "
              "bytes=%llu chunks=%u\n",
              frame_id, static_cast<long long>(produced - start), static_cast<long long>(meta_sent - produced),
              static_cast<long long>(end - meta_sent), static_cast<long long>(end - start),
              static_cast<unsigned long long>(bytes), chunks);
  }
  return 0;
}

int32_t video_ack_window() {
  return static_cast<int32_t>(agent_env_whole("ORVEX_VIDEO_ACK_WINDOW", 1, 64, VIDEO_ACK_WINDOW_DEFAULT));
}

// In thumbnail mode `a` is a frame id that acknowledges everything up to itself. Otherwise its
// value is not used, and an acknowledgement refills the whole window.
void accept_video_ack(agent_runtime *rt, uint32_t a) {
  stream_state &st = rt->streams;
  const int64_t stall = now_us() + VIDEO_ACK_STALL_US;
  if (st.profile_thumbnail) {
    if (!video_on(rt)) return;
    for (;;) {
      const uint32_t s = st.thumbnail_sent_id.load();
      uint32_t k = st.thumbnail_acked_id.load();
      // With 10 sent and 7 acknowledged, a = 9 gives 2 <= 3 and is taken, leaving one outstanding
      // and 3 credits. An old a = 6 wraps to a huge distance and is ignored, as is a repeat of 7.
      if (a == k || s - k > 4 || a - k > s - k) return;
      // If another thread moved the acknowledged id first, both ids are read again and the test is
      // repeated, so the id does not go backwards.
      if (!st.thumbnail_acked_id.compare_exchange_weak(k, a)) continue;
      const uint32_t outstanding = s - a;
      st.ack_credits.store(outstanding < 5 ? static_cast<int32_t>(4 - outstanding) : 0);
      // k still holds the previous id here. Four outstanding meant a closed window, so delivery
      // resumes now and the progress time moves to this moment.
      if (s - k >= 4) st.delivery_progress_ms.store(now_ms());
      st.ack_stall_deadline_us.store(stall);
      return;
    }
  }
  // The same for plain credits: an acknowledgement that ends an empty window marks the time at
  // which delivery can resume.
  if (st.ack_credits.load() <= 0 && video_on(rt)) st.delivery_progress_ms.store(now_ms());
  st.ack_credits.store(video_ack_window());
  st.ack_stall_deadline_us.store(stall);
}

bool video_delivery_window_open(agent_runtime *rt) {
  stream_state &st = rt->streams;
  if (!video_on(rt)) return false;
  const int64_t stall = st.ack_stall_deadline_us.load();
  const int64_t now = now_us();
  // A deadline of 0 is not armed. On expiry the deadline moves on and this one call returns false;
  // the next goes by the window again, and the streams are not stopped.
  if (stall > 0 && now >= stall) {
    agent_log("orvex-agent: video ACK stalled; independent streams continue\n");
    st.ack_stall_deadline_us.store(now + VIDEO_ACK_STALL_US);
    return false;
  }
  if (st.profile_thumbnail) return st.thumbnail_sent_id.load() - st.thumbnail_acked_id.load() <= 3;
  return st.ack_credits.load() > 0;
}

// True when a step would find a finished prefetch to collect at once, rather than having to start
// one or wait for it.
bool video_frame_set_waiting(agent_runtime *rt, bool window_open) {
  return video_on(rt) && window_open && now_us() >= rt->streams.next_video_attempt_us &&
         rt->delivery.prefetch_done.load() != 0;
}

// Returns false only after it has stopped the streams; a closed window, a wait or a skipped set
// returns true.
bool service_video_frame_set_fd(int fd, agent_runtime *rt) {
  stream_state &st = rt->streams;
  video_delivery_state &d = rt->delivery;
  if (!video_on(rt)) return true;
  const bool open = st.profile_thumbnail ? st.thumbnail_sent_id.load() - st.thumbnail_acked_id.load() <= 3
                                         : st.ack_credits.load() > 0;
  if (!open || now_us() < st.next_video_attempt_us) return true;
  int rc;
  // The strict case needs all four low mask bits (15 = 1 + 2 + 4 + 8) and sends under
  // profile_video_service_lock.
  const bool strict = profile_path(rt) && st.profile_strict && rt->confirmed_product.load() == ORVEX_PRODUCT_R7I &&
                      rt->profile002_mask.load() == 15;
  if (strict) {
    // Only tried, so the writer goes on with its other streams when someone else holds the lock.
    if (pthread_mutex_trylock(&profile_video_service_lock) != 0) return true;
    // Looked at with the lock held, so the answer is still current when the set is sent.
    if (st.profile_stop_drained.load()) {
      pthread_mutex_unlock(&profile_video_service_lock);
      return true;
    }
    rc = send_video_frame_set_fd(fd, rt);
    pthread_mutex_unlock(&profile_video_service_lock);
  } else {
    rc = send_video_frame_set_fd(fd, rt);
  }
  const int64_t now = now_us();
  if (rc == 2) {
    // A wait of 250 microseconds; it touches neither the credits nor the skip count.
    st.next_video_attempt_us = now + 250;
  } else if (rc == 1) {
    const uint32_t skipped = d.skipped_steps.fetch_add(1) + 1;
    if (skipped == 1 || skipped % 30 == 0) {
      agent_log("orvex-agent: carrier ISP waiting after %u skipped frame sets\n", skipped);
    }
    // Nothing was sent, so no acknowledgement is due and the stall time starts again. The next
    // attempt waits 5 ms.
    st.ack_stall_deadline_us.store(now + VIDEO_ACK_STALL_US);
    st.next_video_attempt_us = now + 5000;
  } else if (rc == 0) {
    d.skipped_steps.store(0);
    if (st.profile_thumbnail) {
      // Worked out from the ids instead of counted down, so acknowledgements that came in during
      // the write are already included: 11 sent and 9 acknowledged leave 2 credits.
      const uint32_t outstanding = st.thumbnail_sent_id.load() - st.thumbnail_acked_id.load();
      st.ack_credits.store(outstanding < 5 ? static_cast<int32_t>(4 - outstanding) : 0);
    } else {
      int32_t credits = st.ack_credits.load();
      // An acknowledgement may refill the credits at the same time. A failed exchange reloads the
      // value and tries again, so the refill is kept and the count does not go below 0.
      while (credits > 0 && !st.ack_credits.compare_exchange_weak(credits, credits - 1)) {
      }
    }
    st.ack_stall_deadline_us.store(now + VIDEO_ACK_STALL_US);
    st.next_video_attempt_us = now;
  } else if (rc < 0 && video_on(rt)) {
    // Only while video is still on: if it was turned off during the step, the failure is not
    // reported as a broken link and the other streams go on.
    agent_log("video-frame: %s\n", std::strerror(errno));
    stop_host_streams(rt, "video USB write failed");
    return false;
  }
  return true;
}

void video_delivery_device_info(agent_runtime *rt, device_info_sources *src) {
  const video_delivery_state &d = rt->delivery;
  src->carrier_running = rt->isp_warm.load() != 0;
  // The start time reported is the last progress mark, which accept_video_ack moves forward when a
  // closed window opens again, so a pause caused by the host does not count as camera silence.
  src->video_start_ms = static_cast<uint64_t>(rt->streams.delivery_progress_ms.load());
  src->video_ack_window = rt->video_streaming.load() != 0 ? video_ack_window() : 0;
  for (unsigned i = 0; i < 4; i++) src->last_frame_ms[i] = static_cast<uint64_t>(d.camera_ready_ms[i].load());
  src->latest_set_mask = d.camera_ready_mask.load();
}
