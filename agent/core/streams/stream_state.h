// The stream state that the stream controller sets and the stream service
// (the capture owner's writer, or the stdio loop) works from, kept inside the
// runtime record. Flags read without the control lock are atomics.
#pragma once

#include <atomic>
#include <cstdint>

// Counters of the IMU forwarding, per Sensor Board IMU (ids 0 and 1). Only
// the stream service writes them (one capture owner at a time).
struct imu_forward_counters {
  uint64_t forwarded;
  uint64_t sequence_gaps;
  uint16_t last_sequence;
  uint8_t seen;
  uint64_t invalid_total;
  uint64_t invalid_reported;
  uint16_t invalid_last_sequence;
  uint64_t invalid_last_time_ns;
  uint64_t next_invalid_log_ms;
};

struct stream_state {
  // Profile path latch and its mode bits (set by the start that selected it).
  std::atomic<uint8_t> profile_path_selected;  // read by the stream service
  uint8_t profile_gpu_raw12;
  uint8_t profile_strict;
  uint8_t profile_thumbnail;
  std::atomic<uint8_t> profile_recording;
  std::atomic<uint8_t> cadence_protocol;
  std::atomic<int32_t> cadence_milli_fps;
  uint8_t cold_tall_primed;
  std::atomic<uint8_t> profile_stop_drained;

  // Acknowledgement window and pacing.
  std::atomic<int32_t> ack_credits;
  std::atomic<uint32_t> thumbnail_sent_id;
  std::atomic<uint32_t> thumbnail_acked_id;
  std::atomic<int64_t> ack_stall_deadline_us;
  std::atomic<int64_t> delivery_progress_ms;
  // Set by a video start on the dispatcher's thread while the writer may
  // already read it.
  std::atomic<int64_t> next_video_attempt_us;
  uint32_t frame_set_id;

  // IMU forwarding.
  imu_forward_counters imu[2];
  uint64_t imu_crc_errors_reported;
  uint64_t imu_queue_drops_reported;
  uint64_t next_imu_check_ms;
};
