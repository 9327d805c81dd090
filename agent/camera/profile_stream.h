// The profile stream: the agent's RAW12 camera pipeline (and, on mixed
// boards, the RAW8 cameras through the ISP path). While video runs it owns
// the carrier, reassembles each camera's frames from carrier chunks, checks
// them against the camera stream plan and gives each present camera a lane:
// a one-frame input slot, an encoder thread and a one-item output slot. The
// stream writer reads encoded items one at a time; buffers move between the
// assembler, the lanes and the reader only by swapping pointers under the
// one stream mutex, so each buffer has exactly one owner.
//
// Item kinds: 2 OVJ1 JPEG, 3 OVZ1 zstd packed RAW12, 4 OVG1 GPU Rice RAW12,
// 5 OTN1 thumbnail. Lane faults use codes outside the errno range:
// -2001 GPU encoder unavailable (no CPU fallback), -2002 GPU encoding
// failed, -2003 delivery overrun in strict delivery, -2004 bad frame,
// recording-state failure or producer CRC mismatch. A faulted lane delivers
// nothing more; its fault reaches the reader once.
//
// Environment: ORVEX_TRACE_PRODUCER_CRC (on unless unset or exactly "0")
// traces the GPU lane's CRCs; ORVEX_PROFILE_BAD_CARRIER_DIR (an absolute
// directory) receives evidence files of corrupted carrier chunks and CRC
// mismatches, each created exclusively, without following links, mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/capture_token.h"
#include "camera/camera_profile_plan.h"
#include "camera/exposure_feedback.h"
#include "camera/raw_chunk.h"
#include "camera/record_boundary.h"

struct orvex_profile_stream;

enum : uint32_t {
  ORVEX_PROFILE_ITEM_OVJ1 = 2,
  ORVEX_PROFILE_ITEM_OVZ1 = 3,
  ORVEX_PROFILE_ITEM_OVG1 = 4,
  ORVEX_PROFILE_ITEM_OTN1 = 5,
};

enum : int {
  ORVEX_PROFILE_FAULT_GPU_UNAVAILABLE = -2001,
  ORVEX_PROFILE_FAULT_GPU_FAILED = -2002,
  ORVEX_PROFILE_FAULT_OVERRUN = -2003,
  ORVEX_PROFILE_FAULT_BAD_FRAME = -2004,
};

constexpr size_t ORVEX_PROFILE_ITEM_BUFFER_BYTES = 0x1900000;

// What the reader receives: the assembled frame's description exactly as the
// receive thread stored it (frame CRC-32 over the assembled bytes). All zero
// but the camera when the read reports a lane fault.
struct profile_stream_item {
  orvex_raw_chunk frame;
};
static_assert(sizeof(profile_stream_item) == 64);

// Given by the record session: the capture owner's token and a guard that
// returns 0 while the recording scope is still valid.
struct record_delivery_binding {
  capture_token token;
  int (*guard)(void *context, const capture_token *token);
  void *context;
};

// A copy of one lane's counters (for statistics and tests).
struct orvex_profile_lane_stats {
  bool present;
  int32_t fault;
  uint64_t received;
  uint64_t encoded;
  uint64_t input_replaced;
  uint64_t output_replaced;
  uint64_t errors;
  uint64_t rate_limited;
  uint64_t encode_total_us;
  uint64_t encode_max_us;
  uint64_t output_waits;
};

// Starts a stream in `*slot` (which must be empty) on carrier `device` for
// `plan`; 0 or a negative errno (-EINVAL, -EBUSY, -ECANCELED from the
// binding's guard, -ENOMEM, -EIO for any later start failure, after which
// everything is undone). Plain delivery:
int orvex_profile_stream_start(orvex_profile_stream **slot, const char *device,
                               const camera_stream_plan *plan, bool use_gpu);
int orvex_profile_stream_start_mode(orvex_profile_stream **slot, const char *device,
                                    const camera_stream_plan *plan, bool use_gpu,
                                    bool strict_delivery);
// Thumbnail delivery (OTN1 items, optionally carrying the OVG1 original RAW
// when `deliver_raw` is set) needs GPU encoding, strict delivery and four
// packed 5120x3072 RAW12 cameras.
int orvex_profile_stream_start_delivery(orvex_profile_stream **slot, const char *device,
                                        const camera_stream_plan *plan, bool use_gpu,
                                        bool strict_delivery, bool thumbnail_delivery,
                                        bool deliver_raw);
// GPU, strict and thumbnail delivery bound to a recording: frames carry
// their original RAW when the record boundary admits them.
int orvex_profile_stream_start_record_bound(orvex_profile_stream **slot, const char *device,
                                            const camera_stream_plan *plan,
                                            const record_delivery_binding *binding);

// Stops everything, logs the statistics, frees the stream and empties the
// slot. Safe on an empty slot.
void orvex_profile_stream_stop(orvex_profile_stream **slot);
// Sets cancel, cancels the ISP path and wakes every waiter; the threads end
// on their own. May be called from any thread.
void orvex_profile_stream_cancel(orvex_profile_stream *s);
// Strict delivery with four RAW12 cameras only: stop admitting frames and
// drain. 0 or -EINVAL.
int orvex_profile_stream_quiesce(orvex_profile_stream *s);

// 0 with an item: `*buffer` belongs to the caller until its next read (the
// previous one goes back to the stream). Otherwise -ECANCELED, -EAGAIN
// (nothing within 1 s), -ENODATA (drained after quiesce), or a lane fault
// code (once per faulted lane, with `*buffer` null, `*length` 0 and only the
// camera set in `*item`; a failed record guard fails every lane with -2004;
// a drained lane that lost frames reads as -2004 too).
int orvex_profile_stream_read(orvex_profile_stream *s, profile_stream_item *item, uint32_t *kind,
                              uint8_t **buffer, size_t *length);

// Thumbnail delivery, not record-bound: whether every frame carries its
// original RAW. 0, -EINVAL, -EOPNOTSUPP (record-bound), -ECANCELED.
int orvex_profile_stream_set_recording(orvex_profile_stream *s, bool on);

// The record boundary operations of a record-bound stream (record_boundary.h),
// each under the stream mutex and after the record guard (but fail).
int orvex_profile_stream_record_prepare(orvex_profile_stream *s, const capture_token *token,
                                        uint32_t current_mfps);
int orvex_profile_stream_record_arm(orvex_profile_stream *s, const capture_token *token,
                                    uint32_t arm_tag, uint32_t arm_generation,
                                    uint32_t first_tag, uint32_t target_mfps,
                                    uint32_t period_cycles);
int orvex_profile_stream_record_close(orvex_profile_stream *s, const capture_token *token);
int orvex_profile_stream_record_status(orvex_profile_stream *s, const capture_token *token,
                                       orvex_record_boundary *out);
int orvex_profile_stream_record_fail(orvex_profile_stream *s, const capture_token *token,
                                     int error);

// The lane's newest exposure feedback sample. 0, -EINVAL, -EOPNOTSUPP (plan
// without native_two_fps), -ECANCELED (cancelled, quiescing or faulted lane),
// -EAGAIN (no valid sample yet).
int orvex_profile_stream_control_feedback(orvex_profile_stream *s, unsigned camera,
                                          orvexk7_feedback_sample *out);

// A copy of camera's counters, taken under the stream mutex. 0 or -EINVAL.
int orvex_profile_stream_lane_stats(orvex_profile_stream *s, unsigned camera,
                                    orvex_profile_lane_stats *out);
