// Profile item integrity, post-send audits and the ends of video delivery.
//
// Every GPU RAW12 or thumbnail item on the profile path is checked when the
// prefetch copies it, just before it is written and after it was written,
// the last time on a per-camera audit thread so that the next item is not
// delayed; the same camera's next item waits for that audit, so a buffer is
// never overwritten while audited. A failure reaches the host as a camera
// ERROR and stops the capture.
//
// The stop functions end the prefetch, the video stream (with the warm ISP
// path's keep-warm or power-down), flush stale carrier frames after the
// source stopped, drain a strict R7I capture at VIDEO_STOP and switch the
// recording flag of a running thumbnail delivery.
//
// Environment: ORVEX_PROFILE_BAD_CARRIER_DIR (absolute: evidence files of a
// corrupted copy, created exclusively, without following links, mode 0600),
// ORVEX_ISP_IDLE_TIMEOUT_MS (0..60000: power down the idle warm ISP path
// after that long; else keep it warm), ORVEX_TRACE_PROFILE_CRC.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "camera/profile_stream.h"

struct agent_runtime;
struct profile_audit_slot;

// Serialises the strict R7I frame-set step against the VIDEO_STOP drain.
extern pthread_mutex_t profile_video_service_lock;

// 0 when the item passes (`crc` receives the whole-item CRC of a thumbnail,
// the payload CRC of a GPU RAW12 item), -1 otherwise.
int orvex_profile_delivery_integrity(const void *item, size_t length, uint32_t *crc);
// The prefetch's failure path: logs the comparison of the held source and
// the copy and writes the evidence files.
void profile_prefetch_integrity_evidence(const uint8_t *source, const uint8_t *copy, size_t length,
                                         uint32_t camera, uint32_t source_sequence, uint32_t prefetched_crc);
// The checks just before writing (kinds 4 and 5; others pass): 0 or -1 with
// errno EBADMSG.
int profile_item_check_before_send(const profile_stream_item *item, uint32_t kind, uint32_t camera,
                                   uint32_t frame_id, const uint8_t *data, uint32_t size, uint32_t expected_crc);
// After writing (kinds 4 and 5): the synchronous trace check or the audit
// hand-off. 0 or -1 with errno.
int profile_item_after_send(agent_runtime *rt, uint32_t camera, uint32_t frame_id, const uint8_t *data,
                            uint32_t size, uint32_t expected_crc, const char *chunk_crcs);

// 0 nothing pending or passed; 1 still running (only without wait); -74 the
// audit failed; a negative join error.
int check_profile_audit(agent_runtime *rt, uint32_t camera, bool wait);
void *orvex_profile_audit_worker(void *slot);

// 0 or -ETIMEDOUT (the prefetch did not end within 2000 ms).
int stop_video_prefetch(agent_runtime *rt);
int drain_video_prefetch(agent_runtime *rt);
void stop_video_stream(agent_runtime *rt, const char *reason);
// 0, or a negative error (RAW8 ISP path warm and not in bypass mode only).
int flush_video_carrier_after_source_idle(agent_runtime *rt, const char *context);
// 0, -1 (not the capture owner), -ETIMEDOUT, -EIO, -EOVERFLOW, -EBADMSG or
// the quiesce error.
int drain_profile_video_stop(int fd, agent_runtime *rt);
// 0, -ECANCELED, or the profile stream's error.
int set_profile_recording(agent_runtime *rt, bool on);
