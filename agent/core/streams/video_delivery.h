// Video delivery: what the camera pipeline produces, as wire frames for the
// capture owner. On the RAW8 ISP path one frame set of up to four JPEGs per
// trigger goes out as VIDEO_META (140) and VIDEO_CHUNK (139) frames; on the
// profile path one encoded item (GPU RAW12, zstd RAW12, thumbnail or JPEG)
// per step, in VIDEO_CHUNK frames only. A prefetch thread reads the next
// frame set while the current one is written, and the host's VIDEO_ACKs
// bound how many frame sets may be outstanding.
//
// Every step runs on the capture owner's stream writer (or the stdio loop),
// never on the dispatcher. The prefetch thread touches only the frame-set
// slot, the spare buffer and its own control fields, which the step reads
// after joining it; `prefetch_lock` serialises thread start, collection and
// stop. Acknowledgement fields are atomics.
//
// Environment: ORVEX_VIDEO_ACK_WINDOW (1..64, else 4),
// ORVEX_VIDEO_PREFETCH_TIMEOUT_MS (250..30000, else 3000),
// ORVEX_USB_ROLLING_OUTPUT (exactly "1": profile items in one generated
// stream of chunks), ORVEX_TRACE_TIMING, ORVEX_TRACE_PROFILE_COST,
// ORVEX_TRACE_PROFILE_CRC.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "camera/profile_stream.h"

struct agent_runtime;
struct device_info_sources;
struct wire_frame_desc;

inline constexpr size_t VIDEO_CHUNK_HEADER_SIZE = 36;
inline constexpr size_t VIDEO_META_SIZE = 84;
inline constexpr uint32_t VIDEO_RAW8_CHUNK_DATA = 65536;
inline constexpr uint32_t VIDEO_PROFILE_CHUNK_DATA = 245660;
inline constexpr size_t VIDEO_RAW8_CHUNK_STRIDE = VIDEO_CHUNK_HEADER_SIZE + VIDEO_RAW8_CHUNK_DATA;
inline constexpr size_t VIDEO_PROFILE_CHUNK_STRIDE = VIDEO_CHUNK_HEADER_SIZE + VIDEO_PROFILE_CHUNK_DATA;
inline constexpr size_t VIDEO_PROFILE_CHUNK_BUFFER = 983808;
inline constexpr int32_t VIDEO_ACK_WINDOW_DEFAULT = 4;
inline constexpr int64_t VIDEO_ACK_STALL_US = 30'000'000;
inline constexpr uint16_t VIDEO_ERROR_GPU_UNAVAILABLE = 29184;
inline constexpr uint16_t VIDEO_ERROR_GPU_FAILED = 29200;
inline constexpr uint16_t VIDEO_ERROR_RECORDING_OVERFLOW = 29216;
inline constexpr uint16_t VIDEO_ERROR_CRC = 29232;
inline constexpr uint16_t VIDEO_ERROR_AUDIT = 29236;

// One frame set as the prefetch thread leaves it.
struct video_frame_set {
  const uint8_t *data[4];
  uint32_t size[4];
  uint64_t capture_us[4];
  uint8_t metadata[88];
  uint8_t metadata_valid;
  profile_stream_item item;
  uint8_t item_kind;
};

// The delivery's state inside the runtime record (zeroed with it).
struct video_delivery_state {
  video_frame_set slot;
  // Prefetch control, under the runtime's prefetch_lock (`prefetch_running`
  // is the runtime's own flag).
  pthread_t prefetch_thread;
  std::atomic<uint8_t> prefetch_done;
  uint8_t prefetch_cancel_requested;
  int64_t prefetch_started_us;
  int32_t prefetch_result;
  uint8_t prefetch_integrity_failed;
  uint32_t prefetch_crc;
  // Per-camera readiness (read by the device information).
  std::atomic<int64_t> camera_ready_ms[4];
  std::atomic<uint8_t> camera_ready_mask;
  // Consecutive steps that reported an error, and RAW8 sets dropped.
  std::atomic<uint32_t> skipped_steps;
  std::atomic<uint64_t> dropped_sets;
  // A VIDEO_STOP drain runs: a drained stream reads as step result 3.
  std::atomic<uint8_t> profile_drain_active;
  // RAW8 path recovery, on the step's thread: a failed read asks the next
  // step to check whether the path can still deliver; restarts are at least
  // a second apart and give up after three that delivered nothing.
  std::atomic<uint8_t> raw8_check_pending;
  std::atomic<int64_t> raw8_next_restart_us;
  std::atomic<uint32_t> raw8_fruitless_restarts;
};

// 0 a frame set (or item) was written; 1 an error was reported to the host
// or the set was dropped; 2 nothing ready yet; 3 the profile stream is
// drained (only during a VIDEO_STOP drain); -1 on a write error or an
// integrity failure (errno set).
int send_video_frame_set_fd(int fd, agent_runtime *rt);
// Thread body: reads one frame set and ends.
void *video_prefetch_thread_main(void *runtime);
// One image in chunks. `bytes_total` and `chunks_total` accumulate; `item`
// is null on the RAW8 path. 0 or -1 with errno.
int send_video_jpeg_fd(int fd, agent_runtime *rt, uint32_t camera, uint32_t frame_id, uint64_t capture_us,
                       const uint8_t *data, uint32_t size, uint64_t *bytes_total, uint32_t *chunks_total,
                       const profile_stream_item *item, uint32_t kind, uint32_t expected_crc);

// The generator of rolling output: one chunk per call into its slot.
struct video_rolling_state {
  uint8_t *chunk_buffer;
  const uint8_t *data;
  uint32_t size;
  uint32_t offset;  // bytes prepared so far
  uint32_t chunks;
  uint8_t camera;
  uint8_t kind;
  uint32_t width;
  uint32_t height;
  uint32_t frame_id;
  uint64_t capture_us;
};
// 1 with one chunk prepared in slot `slot` of the chunk buffer, 0 when the
// whole image has been produced.
int next_rolling_video(void *state, unsigned slot, wire_frame_desc *out);

// 0, or -1 (errno EIO without the four audit slots on the profile path,
// ENOMEM).
int ensure_video_frame_buffer(agent_runtime *rt);
// ORVEX_VIDEO_ACK_WINDOW: a whole number 1..64, else 4.
int32_t video_ack_window();
// One accepted VIDEO_ACK (credit or thumbnail mode, chosen at VIDEO_START).
void accept_video_ack(agent_runtime *rt, uint32_t frame_set_id);

// The stream service's video part. The window (reporting a stalled
// acknowledgement first): true when a step may run.
bool video_delivery_window_open(agent_runtime *rt);
// True when a frame set is due and read, so that it goes before the LiDAR.
bool video_frame_set_waiting(agent_runtime *rt, bool window_open);
// The frame-set step of the pass with its pacing; false when it stopped the
// host streams.
bool service_video_frame_set_fd(int fd, agent_runtime *rt);

// What the device information reads of the delivery.
void video_delivery_device_info(agent_runtime *rt, device_info_sources *src);
