// The stream controller: VIDEO_START (6), VIDEO_STOP (7), IMU_START (8),
// IMU_STOP (9) and VIDEO_ACK (10) of the capture owner. It is the one place
// that switches the Sensor Board's aggregate camera-and-IMU acquisition on and
// off for a host, and it brings capture to a confirmed idle state before an
// update.
//
// Called by the dispatcher with the control lock held (VIDEO_ACK without it).
// The stream flags it sets are atomics read by the stream service.
//
// A VIDEO_START starts the camera pipeline (the RAW8 ISP path, or the
// profile stream on the latched profile path) and keeps it warm across stops
// until a start at another rate, a configuration change, the power-down or an
// update stops it; a RAW8 path that can no longer deliver (a stalled read
// cancelled it, or an ISP child ended) is started afresh instead of reused. The source-recording session and the R7I camera control
// session are not part of this build: a start that needs either is refused
// with the ERROR of its failing step.
#pragma once

#include <cstdint>

#include "core/streams/video_delivery.h"
#include "core/streams/video_stop.h"

struct agent_runtime;

// VIDEO_START mode bits.
inline constexpr uint32_t VIDEO_MODE_PROFILE = 1;
inline constexpr uint32_t VIDEO_MODE_GPU_RAW12 = 2;
inline constexpr uint32_t VIDEO_MODE_STRICT = 4;
inline constexpr uint32_t VIDEO_MODE_THUMBNAIL = 8;
inline constexpr uint32_t VIDEO_MODE_RECORDING = 16;
inline constexpr uint32_t VIDEO_MODE_SOURCE_CADENCE = 32;

inline constexpr uint32_t VIDEO_STATUS_SIZE = 20;

// Dispatches on the frame type (6..10); the reply's write result.
int stream_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt);

// 0, -EBUSY while video or IMU streams, or the failing stage's error.
int prepare_aggregate_acquisition(agent_runtime *rt, uint32_t camera_rate, uint32_t imu_rate, bool apply_exposure);
// 0, -ENODEV without the Sensor Board, or its error.
int stop_aggregate_acquisition(agent_runtime *rt, const char *reason);
// 0; -ENODEV without runtime, Sensor Board or online link; -EBUSY while video,
// IMU or LiDAR streams; the acquisition stop's error.
int stream_controller_prepare_update(agent_runtime *rt, const char *reason);

// VIDEO_STATUS (136) from the runtime's stream state.
void video_status_payload_build(const agent_runtime *rt, uint8_t out[VIDEO_STATUS_SIZE]);
int send_video_status_fd(int fd, agent_runtime *rt, uint32_t sequence);

// Stops the camera pipeline: the RAW8 ISP path, then (under prefetch_lock,
// so call it without that lock) the profile stream and the record session's
// binding; clears `isp_warm`. The caller stops the video prefetch first and
// settles `isp_power_down_ms` and the power profile. No effect when nothing
// runs.
void stream_controller_power_down_pipeline(agent_runtime *rt);
// Stops and starts again the warm RAW8 ISP path of a running video that can
// deliver nothing more (raw_isp_mjpeg_needs_restart), with no prefetch
// running; the caller holds the control lock. 0, or -1 with errno (EINVAL:
// not such a path; EIO: the start failed and the pipeline is down).
int stream_controller_restart_raw8_pipeline(agent_runtime *rt);
// Cancels the source-recording transaction and detaches the camera control
// session (neither exists in this build).
void stream_controller_cancel_camera_sessions(agent_runtime *rt);
