// Frame-set assembler and IMU queue of the flat client: rebuilds each camera
// image from its VIDEO_CHUNK frames, joins four images and the VIDEO_META of
// one trigger into a frame set, and acknowledges every frame id that leaves a
// partial slot with exactly one VIDEO_ACK.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/events.hpp"
#include "orvex/frame.hpp"
#include "orvex/records/imu_sample.hpp"
#include "orvex/records/video_frames.hpp"
#include "orvex/roziraz.h"
#include "roziraz_internal.h"
#include "video_meta_fields.hpp"

namespace {

using orvex::FrameType;
using orvex::wire_type;
namespace le = orvex::le;

constexpr uint32_t kChunkHeaderSize = orvex::records::VideoChunkHeader::kSize;
// parseVideoMeta compares the payload with VideoMetaRecord::kSize and throws on a mismatch, so
// this number has to stay equal to that constant.
constexpr uint32_t kMetaSize = 84;
constexpr uint32_t kImuSampleSize = orvex::records::ImuSample::kSize;
constexpr uint16_t kChunkFlagProfile = 1u << 2;

// Readers copy the record out whole; its layout is part of the flat API.
static_assert(sizeof(void *) != 8 || sizeof(orvex_roziraz_frame_set) == 264);

// Resetting each camera clears its pointer, so a second call frees nothing twice. Cameras without
// a buffer are fine, because free accepts null.
void free_partial_cameras(orvex_partial_set *slot) {
  for (auto &cam : slot->cameras) {
    free(cam.buffer);
    cam = {};
  }
}

// The frame id goes little-endian into bytes 4 to 7 after a fixed first half. The callers send
// only after releasing the state mutex, and the result of the send is ignored.
void send_video_ack(orvex_roziraz_client *c, uint32_t frame_id) {
  uint8_t ack[8] = {1, 0, 0, 0};
  le::store32(ack + 4, frame_id);
  (void)orvex_client_send_async(c, wire_type(FrameType::VIDEO_ACK), ack, sizeof ack);
}

// Publishes a slot into the frame-set ring (or drops it when no camera image is
// complete) and frees the slot. Always 1: the slot's frame id is to be
// acknowledged.
int publish_partial_locked(orvex_roziraz_client *c, orvex_partial_set *slot) {
  // Recorded even if the set is dropped below, so late chunks of this id are treated as stale and
  // do not open a second slot for it.
  if (c->newest_valid && slot->frame_id == c->newest_frame_id) c->newest_published = true;
  // With complete_mask 0x0B and broken_mask 0x04, cameras is 0x0B: images 0, 1 and 3 are filled
  // and image 2 keeps null data.
  const uint8_t cameras = slot->complete_mask & static_cast<uint8_t>(~slot->broken_mask) & 0x0F;
  if (cameras != 0) {
    orvex_roziraz_frame_set set{};
    if (slot->metadata_present != 0) {
      set = slot->meta;
      // A non-zero nanosecond time replaces the microsecond one, rounding down: 1500999 ns becomes
      // 1500 us. Otherwise the microsecond value from the metadata stands.
      if (set.metadata_valid != 0 && set.trigger_time_ns != 0)
        set.trigger_time_us = set.trigger_time_ns / 1000u;
    }
    // Must follow the metadata copy, which overwrites the whole record.
    set.frame_id = slot->frame_id;
    for (uint8_t n = 0; n < 4; ++n) {
      orvex_roziraz_image &img = set.images[n];
      img.camera = n;
      // The camera number is set before this skip, so a missing image still says which camera it
      // belongs to.
      if ((cameras & (1u << n)) == 0) continue;
      orvex_partial_camera &cam = slot->cameras[n];
      img.kind = cam.kind;
      img.flags = cam.flags;
      img.width = cam.width;
      img.height = cam.height;
      img.timestamp = cam.capture_time_us;
      img.data = cam.buffer;
      img.size = cam.total_size;
      cam.buffer = nullptr;  // ownership moves into the record
    }
    // A full ring gives up its oldest set, whose images must be freed here because no reader will
    // receive them. Head and count change before the write index is computed: with capacity 4,
    // head 3 and count 4, they become 0 and 3, and the new set lands at index 3.
    if (c->frame_set_count == c->frame_set_capacity) {
      orvex_roziraz_frame_set &oldest = c->frame_set_ring[c->frame_set_head];
      orvex_client_release_frame_set_images(&oldest);
      oldest = {};
      c->frame_set_head = (c->frame_set_head + 1) % c->frame_set_capacity;
      --c->frame_set_count;
    }
    c->frame_set_ring[(c->frame_set_head + c->frame_set_count) % c->frame_set_capacity] = set;
    ++c->frame_set_count;
    c->frame_set_cond.notify_all();
  }
  // Buffers moved into the record are null by now, so this frees only those of unfinished cameras.
  free_partial_cameras(slot);
  *slot = {};
  return 1;
}

// The slot of a frame id, created when needed. Null for a stale id: one older
// than the newest id seen, or the newest one once its set has been published.
// A ninth concurrent id evicts (publishes) the earliest-created slot and
// reports its id for acknowledgement.
orvex_partial_set *find_or_create_partial_locked(orvex_roziraz_client *c, uint32_t frame_id,
                                                 uint32_t *evicted_id, bool *evicted) {
  *evicted = false;
  *evicted_id = 0;
  if (c->newest_valid) {
    // The signed difference keeps the order right when ids wrap: after 0xFFFFFFFF, id 1 gives +2
    // and counts as newer. Older ids return before the slot search, so once a newer id has
    // arrived, an older partial set takes no more data and leaves by expiry or eviction.
    const auto diff = static_cast<int32_t>(frame_id - c->newest_frame_id);
    if (diff < 0) return nullptr;
    if (diff == 0 && c->newest_published) return nullptr;
  }
  // Updated before any eviction, so publishing the evicted slot cannot mark the new id as
  // published.
  if (!c->newest_valid || frame_id != c->newest_frame_id) {
    c->newest_frame_id = frame_id;
    c->newest_valid = true;
    c->newest_published = false;
  }
  orvex_partial_set *free_slot = nullptr;
  // The scan goes on after finding a free slot, because a later slot may already hold this id.
  for (auto &slot : c->partials) {
    if (slot.in_use != 0 && slot.frame_id == frame_id) return &slot;
    if (slot.in_use == 0 && free_slot == nullptr) free_slot = &slot;
  }
  if (free_slot == nullptr) {
    orvex_partial_set *oldest = &c->partials[0];
    for (auto &slot : c->partials)
      if (slot.creation_order < oldest->creation_order) oldest = &slot;
    *evicted_id = oldest->frame_id;
    *evicted = true;
    // Publishing also clears the slot, which is why its id is saved first and the same slot can be
    // reused.
    publish_partial_locked(c, oldest);
    free_slot = oldest;
  }
  *free_slot = {};
  free_slot->in_use = 1;
  free_slot->frame_id = frame_id;
  free_slot->creation_order = ++c->partial_counter;
  free_slot->last_update_ms = orvex_client_now_ms();
  return free_slot;
}

// The broken bit lasts as long as the slot, so later chunks of this camera are refused as well. It
// also blocks early publishing, and the set then goes out with its remaining images on expiry or
// eviction.
void abandon_camera_locked(orvex_partial_set *slot, uint8_t camera) {
  slot->complete_mask &= static_cast<uint8_t>(~(1u << camera));
  slot->broken_mask |= static_cast<uint8_t>(1u << camera);
  free(slot->cameras[camera].buffer);
  slot->cameras[camera] = {};
}

// Works out the outcome under the state mutex and keeps it in flags. Acknowledgements and the
// error text follow once the lock is released.
void chunk_intake(orvex_roziraz_client *c, const orvex_wire_frame *f) {
  if (f->length < kChunkHeaderSize) {
    orvex_client_set_error(c, "short video chunk payload: %u", f->length);
    return;
  }
  const uint8_t *p = f->payload;
  orvex::records::VideoChunkHeader h;
  orvex::records::decode(p, f->length, &h);
  const uint16_t chunk_flags = h.flags;
  if ((chunk_flags & kChunkFlagProfile) != 0) return;  // profile items go to the callback
  const uint8_t camera = h.camera;
  const uint32_t frame_id = h.frame_id;
  const uint32_t total = h.total_size;
  const uint32_t offset = h.offset;
  const uint32_t length = h.length;
  const uint64_t capture_time = h.capture_us;

  uint32_t evicted_id = 0;
  bool evicted = false;
  bool abandoned = false;
  bool published = false;
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    orvex_partial_set *slot = find_or_create_partial_locked(c, frame_id, &evicted_id, &evicted);
    // The limit on total also bounds the allocation below. The test offset <= total must hold
    // before total - offset is computed, or the unsigned subtraction would wrap and let an
    // oversized chunk through.
    const bool well_formed = total <= orvex::wire::kMaxPayload && length != 0 &&
                             f->length == kChunkHeaderSize + length && offset <= total;
    if (slot == nullptr || camera > 3) {
      // stale id, or a camera this set has no place for
    } else if (total == 0 || !well_formed || (slot->broken_mask & (1u << camera)) != 0 ||
               length > total - offset) {
      abandon_camera_locked(slot, camera);
      abandoned = true;
    } else {
      orvex_partial_camera &cam = slot->cameras[camera];
      // Only a chunk at offset 0 can start an image. When the first chunk to arrive lies further
      // in, the buffer stays null and the camera is abandoned, just as when malloc fails.
      if (cam.buffer == nullptr) {
        if (offset == 0) cam.buffer = static_cast<uint8_t *>(malloc(total));
        if (cam.buffer == nullptr) {
          abandon_camera_locked(slot, camera);
          abandoned = true;
        } else {
          cam.total_size = total;
          cam.received = 0;
          cam.camera = camera;
          cam.kind = h.kind;
          cam.flags = chunk_flags;
          cam.width = h.width;
          cam.height = h.height;
          cam.capture_time_us = capture_time;
        }
      }
      if (!abandoned) {
        // Chunks must arrive in order, without gaps or repeats, and agree on total size and
        // capture time. With 1400 bytes received, only offset 1400 is accepted; a repeat of offset
        // 0 abandons the camera.
        if (total != cam.total_size || offset != cam.received ||
            capture_time != cam.capture_time_us) {
          abandon_camera_locked(slot, camera);
          abandoned = true;
        } else {
          memcpy(cam.buffer + offset, p + kChunkHeaderSize, length);
          cam.received += length;
          slot->last_update_ms = orvex_client_now_ms();
          // A total of 3000 is complete after chunks of 1400, 1400 and 200 bytes.
          if (cam.received == cam.total_size) {
            slot->complete_mask |= static_cast<uint8_t>(1u << camera);
            // A set goes out early only with four intact images and its metadata. meta_intake
            // makes the same test, so either the last chunk or the metadata can complete it.
            if (slot->complete_mask == 0x0F && slot->broken_mask == 0 &&
                slot->metadata_present != 0)
              published = publish_partial_locked(c, slot) == 1;
          }
        }
      }
    }
  }
  if (evicted) send_video_ack(c, evicted_id);
  if (published) send_video_ack(c, frame_id);
  if (abandoned)
    orvex_client_set_error(c, "non-contiguous video chunk frame=%u camera=%u", frame_id, camera);
}

void meta_intake(orvex_roziraz_client *c, const orvex_wire_frame *f) {
  if (f->length != kMetaSize) {
    orvex_client_set_error(c, "invalid video metadata size: %u", f->length);
    return;
  }
  // The size is checked above, so the decoder accepts the frame.
  const orvex::VideoMeta v = orvex::parseVideoMeta(
      orvex::Frame{FrameType::VIDEO_META, f->flags, f->sequence,
                   std::vector<uint8_t>(f->payload, f->payload + f->length)});
  orvex_roziraz_frame_set m{};
  m.metadata_valid = v.metadata_valid ? 1 : 0;
  m.metadata_frame_id = v.frame_id;
  orvex::detail::copy_video_meta_fields(m, v);

  uint32_t evicted_id = 0;
  bool evicted = false;
  bool published = false;
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    orvex_partial_set *slot = find_or_create_partial_locked(c, v.frame_id, &evicted_id, &evicted);
    if (slot != nullptr) {
      // Repeated metadata for a waiting set replaces the earlier record. last_update_ms is not
      // touched, so metadata does not postpone the expiry of an existing slot.
      slot->meta = m;
      slot->metadata_present = 1;
      if (slot->complete_mask == 0x0F && slot->broken_mask == 0)
        published = publish_partial_locked(c, slot) == 1;
    }
  }
  if (evicted) send_video_ack(c, evicted_id);
  if (published) send_video_ack(c, v.frame_id);
}

void imu_intake(orvex_roziraz_client *c, const orvex_wire_frame *f) {
  if (f->length != kImuSampleSize) {
    orvex_client_set_error(c, "invalid IMU payload size: %u", f->length);
    return;
  }
  orvex::records::ImuSample v;
  orvex::records::decode(f->payload, f->length, &v);
  orvex_roziraz_imu_sample s{};
  s.sensor_id = v.sensor_id;
  s.format = v.version;
  s.flags = v.flags;
  s.sample_id = v.sample_id;
  s.timestamp_us = v.timestamp_us;
  for (int i = 0; i < 3; ++i) {
    s.accel_mg[i] = v.accel_mg[i];
    s.gyro_mdps[i] = v.gyro_mdps[i];
  }
  s.temperature_milli_c = v.temperature_milli_c;

  std::lock_guard<std::mutex> st(c->state_mutex);
  // Dropping the oldest sample keeps the receiving side from blocking on a slow reader, who sees
  // the loss as a gap in sample_id.
  if (c->imu_count == c->imu_capacity) {
    c->imu_head = (c->imu_head + 1) % c->imu_capacity;  // overwrite the oldest sample
    --c->imu_count;
  }
  c->imu_ring[(c->imu_head + c->imu_count) % c->imu_capacity] = s;
  ++c->imu_count;
  c->imu_cond.notify_all();
}

// Waits under the state mutex until `count` is non-zero. 0 ready, or -4/-5.
int wait_for_queue(orvex_roziraz_client *c, std::unique_lock<std::mutex> &st,
                   std::condition_variable &cond, const uint32_t &count, uint32_t timeout_ms) {
  // The deadline is fixed once, so wakeups that bring no data do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Data is tested before the closed state, so items already queued can still be read after a
    // disconnect.
    if (count > 0) return 0;
    if (c->closed.load() != 0 || c->disconnected.load()) return ORVEX_ROZIRAZ_ECLOSED;
    // A zero timeout polls the queue and returns without waiting.
    if (timeout_ms == 0) return ORVEX_ROZIRAZ_ETIMEOUT;
    if (timeout_ms == ORVEX_ROZIRAZ_WAIT_FOREVER) {
      cond.wait(st);
    } else if (cond.wait_until(st, deadline) == std::cv_status::timeout) {
      // An item or a close may arrive just as the wait times out, so both are tested again before
      // a timeout is reported.
      if (count > 0) return 0;
      if (c->closed.load() != 0 || c->disconnected.load()) return ORVEX_ROZIRAZ_ECLOSED;
      return ORVEX_ROZIRAZ_ETIMEOUT;
    }
  }
}

}  // namespace

// Frees only the pixel buffers and clears their pointers. Sizes and the other fields stay, so
// callers reset the record themselves.
void orvex_client_release_frame_set_images(orvex_roziraz_frame_set *set) {
  for (auto &img : set->images) {
    free(img.data);
    img.data = nullptr;
  }
}

// The intake functions lock state_mutex themselves, so the caller must not hold it. Frames of
// other types are ignored.
void orvex_client_dispatch_event(orvex_roziraz_client *c, const orvex_wire_frame *frame) {
  switch (static_cast<FrameType>(frame->type)) {
    case FrameType::VIDEO_CHUNK:
      chunk_intake(c, frame);
      break;
    case FrameType::VIDEO_META:
      meta_intake(c, frame);
      break;
    case FrameType::IMU_SAMPLE:
      imu_intake(c, frame);
      break;
    default:
      break;
  }
}

// Publishes what has been gathered for each partial set that made no progress for
// kPartialExpiryMs, which also lets sets with missing or broken cameras leave.
void orvex_client_expire_camera_frames(orvex_roziraz_client *c) {
  uint32_t expired[kPartialSlots];
  int n = 0;
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    const uint64_t now = orvex_client_now_ms();
    for (auto &slot : c->partials) {
      // The first comparison with the clock protects the unsigned subtraction, which would wrap to
      // a huge age if last_update_ms were ahead of now.
      if (slot.in_use == 0 || now < slot.last_update_ms ||
          now - slot.last_update_ms < kPartialExpiryMs)
        continue;
      // The id has to be saved before publishing, which zeroes the slot.
      expired[n++] = slot.frame_id;
      publish_partial_locked(c, &slot);
    }
  }
  for (int i = 0; i < n; ++i) send_video_ack(c, expired[i]);
}

// Frees unread and partial images without acknowledging their ids, and does not wake waiting
// readers.
void orvex_client_reset_stream_buffers(orvex_roziraz_client *c) {
  std::lock_guard<std::mutex> st(c->state_mutex);
  c->imu_head = 0;
  c->imu_count = 0;
  for (uint32_t i = 0; i < c->frame_set_count; ++i) {
    orvex_roziraz_frame_set &set = c->frame_set_ring[(c->frame_set_head + i) % c->frame_set_capacity];
    orvex_client_release_frame_set_images(&set);
    set = {};
  }
  c->frame_set_head = 0;
  c->frame_set_count = 0;
  for (auto &slot : c->partials) {
    free_partial_cameras(&slot);
    slot = {};
  }
  c->partial_counter = 0;
  c->newest_frame_id = 0;
  // Without this, a stream that restarts with low frame ids would be judged stale against the old
  // newest id.
  c->newest_valid = false;
  c->newest_published = false;
}

int orvex_roziraz_read_frame_set(orvex_roziraz_client *c, orvex_roziraz_frame_set *out,
                                 uint32_t timeout_ms) {
  // Clearing the output first leaves an empty record on every error, which can be passed to the
  // release function without harm.
  if (out != nullptr) *out = {};
  if (c == nullptr || out == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  std::unique_lock<std::mutex> st(c->state_mutex);
  const int rc = wait_for_queue(c, st, c->frame_set_cond, c->frame_set_count, timeout_ms);
  if (rc != 0) return rc;
  orvex_roziraz_frame_set &entry = c->frame_set_ring[c->frame_set_head];
  *out = entry;
  // The image buffers now belong to the caller, who returns them with
  // orvex_roziraz_frame_set_release. Clearing the entry leaves them with a single owner.
  entry = {};
  c->frame_set_head = (c->frame_set_head + 1) % c->frame_set_capacity;
  --c->frame_set_count;
  return 0;
}

int orvex_roziraz_read_imu(orvex_roziraz_client *c, orvex_roziraz_imu_sample *out,
                           uint32_t timeout_ms) {
  // Unlike the frame-set reader, this leaves the output untouched on failure, so check the return
  // code before using the sample.
  if (c == nullptr || out == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  std::unique_lock<std::mutex> st(c->state_mutex);
  const int rc = wait_for_queue(c, st, c->imu_cond, c->imu_count, timeout_ms);
  if (rc != 0) return rc;
  *out = c->imu_ring[c->imu_head];
  c->imu_head = (c->imu_head + 1) % c->imu_capacity;
  --c->imu_count;
  return 0;
}

// Calling it again on the same record does nothing, since the pointers are null by then. A copy of
// the record made earlier would still hold the freed pointers.
void orvex_roziraz_frame_set_release(orvex_roziraz_frame_set *set) {
  if (set == nullptr) return;
  orvex_client_release_frame_set_images(set);
  *set = {};
}
