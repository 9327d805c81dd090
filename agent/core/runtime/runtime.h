// The agent's one runtime record: every manager, lock, flag and setting that
// the request handlers share. The transport entry (run_stdio, run_functionfs
// in runtime_host_link.cpp) allocates it once on the heap and owns it for the
// whole run; it is never copied. The transport loop calls runtime_init,
// runtime_apply_options, runtime_start_sensor_board (which starts the local
// servers last), serves frames, and runtime_deinit (which stops them first).
//
// Degraded mode: a manager whose device or service is missing stays absent
// (null pointer or a clear ready flag); start-up logs one line for it and runs
// on, and the handlers that need it answer with their own ERROR.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "camera/raw_isp_path.h"
#include "core/runtime/agent_options.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/persistent_config.h"
#include "core/streams/stream_state.h"
#include "core/streams/video_delivery.h"
#include "sensorboard/gnss_navigation.h"
#include "sensorboard/gnss_raw_server.h"
#include "sensorboard/gnss_refclock.h"
#include "sensorboard/sensor_board_codec.h"
#include "services/lidar_network.h"
#include "services/power_profile.h"
#include "services/wifi_ap_manager.h"

struct sensor_board_uart_sdk;
// Managers built by the camera pipeline and the device services; absent
// (null) until their code is part of the agent.
struct orvex_lidar_device;
struct orvex_rtk_module;
struct live_exposure_job;
struct orvexk7_control_session;
struct orvex_record_session;
struct orvex_profile_stream;
struct sensor_maintenance_engine;
struct agent_update_engine;
struct sensor_board_update_engine;

inline constexpr size_t RUNTIME_PATH_MAX = 4096;

// Post-send audit of one camera's profile items.
struct profile_audit_slot {
  pthread_mutex_t mutex;
  uint8_t ready;  // the mutex exists
  pthread_t thread;
  uint8_t pending;  // a thread was started and not yet joined
  std::atomic<uint8_t> done;
  uint64_t submitted;
  uint64_t verified;
  uint64_t failed;
  const void *item;
  size_t length;
  uint32_t camera;
  uint32_t transfer;
  uint32_t expected_crc;
  uint32_t computed_crc;
  int32_t result;  // 0 good, -1 bad
};

struct agent_runtime {
  // Product state.
  uint8_t product_tracking;
  int32_t configured_product;  // 0 auto, 1..3 a model, -1 unknown or no file
  std::atomic<int32_t> confirmed_product;
  std::atomic<uint8_t> product_blocked;
  uint8_t product_state_path_set;
  char product_state_path[RUNTIME_PATH_MAX];
  // Re-confirmation after the Sensor Board's profiles were lost (touched only
  // by the product-state publisher): when it was last tried and its result.
  uint64_t product_recovery_ms;
  int32_t product_recovery_rc;

  uint64_t agent_start_us;

  // Frame write locks.
  pthread_mutex_t write_lock_shared;
  pthread_mutex_t write_lock_primary;
  std::atomic<int> primary_write_fd;
  uint8_t write_locks_ready;

  // Power profile: its lock (ready flag inside), the current profile (-1
  // unknown) and the download window.
  agent_power power;

  // Stream state.
  std::atomic<uint8_t> video_streaming;
  // Set while the video stop drain runs; cleared when video starts or has
  // stopped.
  std::atomic<uint8_t> video_stop_in_progress;
  std::atomic<uint64_t> video_frames_sent;
  std::atomic<uint64_t> imu_samples_sent;
  uint8_t *prefetch_buffer;
  size_t prefetch_length;
  uint8_t *camera_buffer[4];
  size_t camera_buffer_size[4];
  uint8_t *stream_buffer;
  size_t stream_buffer_size;
  profile_audit_slot audit[4];
  std::atomic<uint8_t> profile_audit_failed;
  pthread_mutex_t prefetch_lock;
  uint8_t prefetch_lock_ready;
  std::atomic<uint8_t> prefetch_running;

  // Video settings.
  uint32_t video_cameras;
  uint32_t video_width;
  uint32_t video_height;
  uint32_t camera_fps;
  // Read by the MJPEG encoder threads while handlers change it: an atomic
  // field, not the process environment.
  std::atomic<uint32_t> mjpeg_quality;
  uint32_t video_max_frame;
  const char *carrier_device;

  // Camera pipeline handles. `raw_isp_started` mirrors whether the RAW8 ISP
  // path or a profile stream runs (the device information reads it).
  raw_isp_mjpeg_handle raw_isp;
  uint8_t raw_isp_started;
  orvex_profile_stream *profile_stream;
  orvex_record_session *record_session;
  std::atomic<uint8_t> isp_warm;
  std::atomic<int64_t> isp_power_down_ms;

  // IMU stream settings.
  std::atomic<uint8_t> imu_streaming;
  uint8_t imu_sensor_count;
  uint16_t imu_rate_hz;

  // What the stream controller set for the stream service.
  stream_state streams;

  // Video delivery: the frame-set slot with its prefetch control and the
  // per-camera readiness.
  video_delivery_state delivery;

  // LiDAR.
  orvex_lidar_device *lidar;
  std::atomic<uint8_t> lidar_streaming;
  std::atomic<uint8_t> lidar_imu_enabled;
  std::atomic<uint32_t> lidar_batch_counter;
  lidar_network_manager lidar_network;
  uint8_t lidar_network_ready;

  std::atomic<int64_t> host_keepalive_deadline_ms;

  // Sensor Board, control lock and GNSS.
  sensor_board_uart_sdk *sensor_board;
  orvex_rtk_module *rtk_module;
  pthread_mutex_t control_lock;
  uint8_t control_lock_ready;
  uint8_t sensor_board_online;
  orvex_gnss_refclock gnss_refclock;
  orvex_gnss_raw_server gnss_raw_server;
  orvex_gnss_navigation gnss_navigation;
  uint8_t gnss_navigation_ready;

  // Exposure and camera inventory.
  pthread_mutex_t exposure_lock;
  uint8_t exposure_lock_ready;
  camera_exposure_config exposure;
  live_exposure_job *live_exposure;
  orvexk7_control_session *control_session;
  std::atomic<uint8_t> rows_unconfirmed;
  uint32_t exposure_limit_us;
  std::atomic<uint8_t> profile002_mask;
  std::atomic<uint8_t> k7_rate_class;
  std::atomic<uint8_t> known_camera_mask;
  std::atomic<uint8_t> exposure_ready;
  std::atomic<uint8_t> manual_rows_mode;
  std::atomic<uint8_t> control_v4_matched;
  std::atomic<uint8_t> inventory_gate;

  // Update and maintenance engines.
  uint8_t agent_update_ready;
  uint8_t agent_update_busy;
  uint8_t sensor_board_update_ready;
  std::atomic<uint8_t> sensor_board_update_busy;
  sensor_maintenance_engine *maintenance;
  agent_update_engine *agent_update;
  sensor_board_update_engine *board_update;

  persistent_config config;

  wifi_ap_manager wifi_manager;
  uint8_t wifi_ready;
};

// Start-up, in this order, on the transport loop's thread.
void runtime_init(agent_runtime *rt);
void runtime_apply_options(agent_runtime *rt, const agent_options *options);
int runtime_start_sensor_board(agent_runtime *rt, const agent_options *options);
void runtime_deinit(agent_runtime *rt);

// The mutex guarding whole frames on `fd`, or null (no runtime or no locks).
pthread_mutex_t *runtime_write_lock_for_fd(agent_runtime *rt, int fd);
// One whole frame under that mutex. 0, or -1 when the write failed.
int send_locked_frame_fd(agent_runtime *rt, int fd, uint8_t type, uint32_t sequence,
                         const void *payload, uint32_t length);
// HEARTBEAT (132), sequence 0, UTC microseconds as u64.
int send_heartbeat_fd(int fd, agent_runtime *rt);

// True while the capture owner streams video or IMU samples: the requests
// that would reconfigure the Sensor Board or its ports are refused then.
inline bool runtime_video_or_imu_streaming(const agent_runtime *rt) {
  return rt->video_streaming.load() != 0 || rt->imu_streaming.load() != 0;
}

// The MJPEG quality in effect (read by the camera pipeline).
uint32_t runtime_mjpeg_quality(const agent_runtime *rt);

// Parses ORVEX_MJPEG_Q's rule: a whole unsigned decimal in 1..99. Returns the
// value, or 0 when the text does not qualify.
uint32_t runtime_parse_mjpeg_quality(const char *text);

// ORVEX_GNSS_SERVICES_ENABLE: off only for exactly "0", "false" or "off".
bool runtime_gnss_services_enabled(const char *text);
