// The flat client record and the functions its parts share. Internal to the
// SDK library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <thread>

#include "orvex/roziraz.h"
#include "orvex/wire.h"

inline constexpr int kPartialSlots = 8;
inline constexpr uint64_t kPartialExpiryMs = 1000;

struct orvex_partial_camera {
  uint8_t *buffer;  // malloc'd, total_size bytes
  uint32_t total_size;
  uint32_t received;
  uint8_t camera;
  uint8_t kind;
  uint16_t flags;
  uint32_t width;
  uint32_t height;
  uint64_t capture_time_us;
};

struct orvex_partial_set {
  uint32_t in_use;
  uint8_t complete_mask;
  uint8_t broken_mask;
  uint32_t frame_id;
  uint64_t creation_order;
  uint64_t last_update_ms;
  uint32_t metadata_present;
  // The parsed VIDEO_META, already in the published record's metadata
  // fields; the record's frame id, trigger time and images stay unset.
  orvex_roziraz_frame_set meta;
  orvex_partial_camera cameras[4];
};

struct orvex_roziraz_client {
  int sock = -1;
  char socket_path[108] = {};
  uint32_t command_timeout_ms = 0;

  // Lock order: command before state. The send mutex is never held together
  // with the state mutex.
  std::mutex state_mutex;
  std::mutex send_mutex;
  std::mutex command_mutex;
  std::condition_variable reply_cond;
  std::condition_variable imu_cond;
  std::condition_variable frame_set_cond;
  std::condition_variable keepalive_cond;

  // Capture credit (under the send mutex; atomic for readers elsewhere).
  std::atomic<bool> credit_mode{false};
  std::atomic<bool> acks_allowed{false};

  std::thread receive_thread;
  std::thread keepalive_thread;
  bool receive_started = false;
  bool keepalive_started = false;

  uint32_t keepalive_enabled = 1;
  uint32_t keepalive_interval_ms = 1000;
  uint64_t keepalive_generation = 0;  // bumped on every settings change

  std::atomic<int> closed{0};  // the reader's stop flag
  std::atomic<bool> disconnected{false};
  bool streaming = false;

  std::atomic<uint32_t> next_sequence{1};

  // The one synchronous exchange.
  bool pending = false;
  bool reply_ready = false;
  uint32_t pending_sequence = 0;
  uint8_t reply_type = 0;
  uint16_t reply_flags = 0;
  uint8_t *reply_payload = nullptr;
  uint32_t reply_length = 0;

  orvex_roziraz_event_callback callback = nullptr;
  void *callback_user = nullptr;

  // Outstanding asynchronous exchanges (0 = none).
  uint32_t sensor_board_commit_sequence = 0;
  uint32_t live_exposure_sequence = 0;
  uint32_t camera_control_sequence = 0;
  uint32_t recording_sequence = 0;

  // Queues and the frame-set assembler.
  orvex_roziraz_imu_sample *imu_ring = nullptr;
  uint32_t imu_capacity = 0;
  uint32_t imu_head = 0;
  uint32_t imu_count = 0;
  orvex_roziraz_frame_set *frame_set_ring = nullptr;
  uint32_t frame_set_capacity = 0;
  uint32_t frame_set_head = 0;
  uint32_t frame_set_count = 0;
  orvex_partial_set partials[kPartialSlots] = {};
  uint64_t partial_counter = 0;
  uint32_t newest_frame_id = 0;
  bool newest_valid = false;
  bool newest_published = false;

  char agent_version[16] = {};
  char sensor_board_version[16] = {};
  char last_error[256] = {};
};

// Monotonic clock in milliseconds.
uint64_t orvex_client_now_ms();

// Takes the next sequence number, never 0.
uint32_t orvex_client_next_sequence(orvex_roziraz_client *client);

// Formats the last-error text (at most 255 characters) under the state mutex.
void orvex_client_set_error(orvex_roziraz_client *client, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void orvex_client_clear_error(orvex_roziraz_client *client);

// orvex_roziraz_command_raw with the client's timeout; the reply must have the
// expected type and fit the capacity. The payload is copied to `out`.
int orvex_client_send_command(orvex_roziraz_client *client, uint8_t type, const void *payload,
                              uint32_t length, uint8_t expected_type, void *out,
                              uint32_t capacity, uint32_t *out_length);

// One frame through the capture-credit rule with the 3000 ms writer.
int orvex_client_send_async(orvex_roziraz_client *client, uint8_t type, const void *payload,
                            uint32_t length);

// Frame-set assembler and IMU queue.
void orvex_client_dispatch_event(orvex_roziraz_client *client, const orvex_wire_frame *frame);
void orvex_client_expire_camera_frames(orvex_roziraz_client *client);
void orvex_client_reset_stream_buffers(orvex_roziraz_client *client);
// Releases the images of one queued frame set.
void orvex_client_release_frame_set_images(orvex_roziraz_frame_set *set);
