// The profile stream's records, shared by the stream (profile_stream.cpp),
// its lane encoders (profile_lane.cpp) and its RAW8 ISP glue
// (profile_isp.cpp). Not for other callers: they use profile_stream.h.
#pragma once

#include <pthread.h>
#include <zstd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "camera/carrier_rgb888.h"
#include "camera/gpu_raw12.h"
#include "camera/profile_stream.h"
#include "camera/raw_chunk.h"

struct profile_isp;  // the RAW8 ISP path, profile_isp.cpp

struct profile_lane {
  orvex_profile_stream *stream;
  unsigned camera;
  bool present;
  pthread_t thread;
  bool thread_started;

  // Under the stream mutex.
  bool pending;
  bool ready;
  bool initialized;
  bool busy;
  bool attach_raw;
  int32_t fault;
  bool fault_reported;

  // The encoder thread's own.
  orvex_gpu_raw12 *gpu;
  ZSTD_CCtx *zstd;

  size_t frame_capacity;
  uint8_t *pending_input;
  uint8_t *work_input;
  uint8_t *pack;
  uint8_t *encode_output;
  uint8_t *ready_output;

  orvex_raw_chunk pending_desc;
  orvex_raw_chunk ready_desc;
  size_t ready_length;
  uint32_t ready_kind;

  uint64_t received;
  uint64_t encoded;
  uint64_t input_replaced;
  uint64_t output_replaced;
  uint64_t errors;
  uint64_t encode_total_us;
  uint64_t encode_max_us;
  uint64_t output_waits;
  uint64_t output_wait_total_us;
  uint64_t output_wait_max_us;
  uint64_t rate_limited;

  uint64_t last_tick;
  bool tick_valid;

  orvexk7_feedback_sample feedback;
  bool feedback_valid;
};

struct orvex_profile_stream {
  vyre_carrier carrier;
  orvex_raw_assembler assembler;
  camera_stream_plan plan;
  profile_isp *isp;  // RAW8 lanes only

  pthread_mutex_t mutex;
  pthread_cond_t cond;  // CLOCK_MONOTONIC
  bool mutex_initialised;
  bool cond_initialised;
  pthread_mutex_t isp_mutex;  // serialises calls into the ISP path
  bool isp_mutex_initialised;

  std::atomic<bool> cancel;
  std::atomic<bool> quiesce;
  bool receive_done;  // under the mutex

  pthread_t receive_thread;
  bool receive_started;

  profile_lane lane[4];
  uint32_t next_lane;

  bool use_gpu;
  bool strict_delivery;
  bool thumbnail_delivery;
  bool deliver_raw;  // under the mutex
  bool producer_crc;
  bool record_bound;
  record_delivery_binding binding;
  orvex_record_boundary boundary;

  uint8_t *carrier_copy;
  uint8_t *spare_output;
  bool evidence_saved;
};

// Latches `code` on the lane unless a fault is latched already (counting an
// error), clears pending and ready, broadcasts. Stream mutex held.
void profile_lane_fault_locked(profile_lane *lane, int code);
// The encoder thread of one lane.
void *profile_lane_main(void *arg);
// Writes `bytes` of `data` to a new file `name` in the evidence directory
// (ORVEX_PROFILE_BAD_CARRIER_DIR, absolute), created exclusively, without
// following links, mode 0600. Nothing when the directory is not set.
void profile_evidence_save(const char *name, const void *data, size_t bytes);
// Microseconds of the kernel's monotonic clock.
uint64_t profile_now_us();
// Monotonic deadline `ms` from now.
struct timespec profile_deadline_ms(uint64_t ms);

// RAW8 through the ISP path (profile_isp.cpp): start the path in external
// mode at `fps`; cancel any call in progress; stop and free it; turn one
// RAW8 frame of `camera` (1280x1024, exposure and gains from `desc`) into a
// JPEG owned by the path until its next call for that camera. 0 or -1.
int profile_isp_start(profile_isp **isp, uint32_t fps);
void profile_isp_cancel(profile_isp *isp);
void profile_isp_stop(profile_isp **isp);
int profile_isp_process(profile_isp *isp, const orvex_raw_chunk *desc, uint8_t *image,
                        const uint8_t **jpeg, uint32_t *jpeg_bytes);
