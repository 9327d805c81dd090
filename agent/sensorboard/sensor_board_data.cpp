// The data line: the 32-byte frame assembler and the IMU and GNSS rings.
#include <cerrno>
#include <iterator>
#include <ctime>

#include "base/agent_clock.h"
#include "sensorboard/sensor_board_link_internal.h"

namespace {

// Counts an entry a full ring dropped.
void count_drop(sensor_board_uart_sdk *sdk, uint64_t *drops) {
  pthread_mutex_lock(&sdk->state_mutex);
  ++*drops;
  pthread_mutex_unlock(&sdk->state_mutex);
}

// One ring of the link (the IMU's or the GNSS line's): its lock, the signal
// of a new entry and the entries.
template <typename T, size_t N>
struct ring_view {
  pthread_mutex_t *mutex;
  pthread_cond_t *cond;
  T (&entries)[N];
  size_t *head;
  size_t *count;
};

// The ring of the entries of `T`'s type.
ring_view<sensor_board_imu_sample, SENSOR_BOARD_IMU_RING> ring_of(sensor_board_uart_sdk *sdk,
                                                                 const sensor_board_imu_sample *) {
  return {&sdk->imu_mutex, &sdk->imu_cond, sdk->imu_ring, &sdk->imu_head, &sdk->imu_count};
}
ring_view<sensor_board_gnss_chunk, SENSOR_BOARD_GNSS_RING> ring_of(sensor_board_uart_sdk *sdk,
                                                                  const sensor_board_gnss_chunk *) {
  return {&sdk->gnss_mutex, &sdk->gnss_cond, sdk->gnss_ring, &sdk->gnss_head, &sdk->gnss_count};
}
template <typename T>
auto ring_of(sensor_board_uart_sdk *sdk) {
  return ring_of(sdk, static_cast<const T *>(nullptr));
}

// Appends `item` to a ring whose lock the caller holds. A full ring first
// drops its oldest entry and calls `dropped(item)` before `item` is stored.
// True when an entry was dropped.
template <typename T, size_t N, class Dropped>
bool ring_push_locked(const ring_view<T, N> &r, T item, Dropped dropped) {
  const bool full = *r.count == N;
  if (full) {
    *r.head = (*r.head + 1) % N;
    --*r.count;
    dropped(item);
  }
  r.entries[(*r.head + *r.count) % N] = item;
  ++*r.count;
  return full;
}

// Records a data frame's parse result `rc` under the state lock: a bad CRC
// in its kind's `crc_errors`, any other fault as a protocol error and a good
// frame by `parsed(status)`.
template <class Parsed>
void record_frame(sensor_board_uart_sdk *sdk, int rc, uint64_t sensor_board_status::*crc_errors,
                  Parsed parsed) {
  pthread_mutex_lock(&sdk->state_mutex);
  if (rc == -EBADMSG) {
    ++(sdk->status.*crc_errors);
  } else if (rc) {
    ++sdk->status.protocol_errors;
  } else {
    parsed(sdk->status);
  }
  pthread_mutex_unlock(&sdk->state_mutex);
}

void dispatch_gnss(sensor_board_uart_sdk *sdk, const uint8_t *frame) {
  // With a dedicated GNSS line the board's GNSS bytes arrive there instead.
  if (sdk->gnss_configured) return;
  sensor_board_gnss_chunk chunk{};
  const int rc =
      sensor_board_protocol_parse_gnss_frame(frame, SENSOR_BOARD_DATA_FRAME_SIZE, &chunk);
  record_frame(sdk, rc, &sensor_board_status::gnss_crc_errors, [sdk, &chunk](sensor_board_status &st) {
    if (sdk->gnss_chunk_seen &&
        chunk.sequence != static_cast<uint16_t>(sdk->gnss_last_chunk_sequence + 1))
      ++st.gnss_sequence_gaps;
    sdk->gnss_last_chunk_sequence = chunk.sequence;
    sdk->gnss_chunk_seen = 1;
    ++st.gnss_frames;
    st.gnss_bytes += chunk.length;
    st.gnss_last_sequence = chunk.sequence;
    if (chunk.flags & 1u) ++st.gnss_uart_errors;
    if (chunk.flags & 2u) ++st.gnss_fifo_overflows;
  });
  if (rc) return;
  pthread_mutex_lock(&sdk->gnss_mutex);
  sensor_board_gnss_ring_push_locked(sdk, chunk, false);
  pthread_cond_signal(&sdk->gnss_cond);
  pthread_mutex_unlock(&sdk->gnss_mutex);
}

void dispatch_imu(sensor_board_uart_sdk *sdk, const uint8_t *frame) {
  sensor_board_imu_sample s{};
  const int rc = sensor_board_protocol_parse_imu_frame(frame, SENSOR_BOARD_DATA_FRAME_SIZE, &s);
  record_frame(sdk, rc, &sensor_board_status::imu_crc_errors, [&s](sensor_board_status &st) {
    ++st.imu_frames;
    st.imu_last_sequence = s.sequence;
    if (s.imu < 32) st.imu_present_mask |= 1u << s.imu;
    if (s.imu < 2) {
      sensor_board_imu_slot &slot = st.imu_slot[s.imu];
      slot.seen = 1;
      slot.fresh = 1;
      slot.flags = s.flags;
      slot.sequence = s.sequence;
      ++slot.samples;
      slot.last_sample_ms = sensor_board_monotonic_ms();
      slot.timestamp_ns = s.timestamp_ns;
    }
  });
  if (rc) return;
  pthread_mutex_lock(&sdk->imu_mutex);
  ring_push_locked(ring_of<sensor_board_imu_sample>(sdk), s,
                   [sdk](sensor_board_imu_sample &) { count_drop(sdk, &sdk->status.imu_queue_drops); });
  pthread_cond_signal(&sdk->imu_cond);
  pthread_mutex_unlock(&sdk->imu_mutex);
}

void dispatch_imu_status(sensor_board_uart_sdk *sdk, const uint8_t *frame) {
  sensor_board_imu_status st{};
  const int rc =
      sensor_board_protocol_parse_imu_status_frame(frame, SENSOR_BOARD_DATA_FRAME_SIZE, &st);
  record_frame(sdk, rc, &sensor_board_status::imu_crc_errors, [&st](sensor_board_status &status) {
    status.imu_status = st;
    ++status.imu_status_frames;
    status.imu_present_mask = st.present_mask;
  });
}

void dispatch_frame(sensor_board_uart_sdk *sdk, const uint8_t *frame) {
  switch (frame[3]) {
    case SENSOR_BOARD_FRAME_GNSS: dispatch_gnss(sdk, frame); break;
    case SENSOR_BOARD_FRAME_IMU: dispatch_imu(sdk, frame); break;
    case SENSOR_BOARD_FRAME_IMU_STATUS: dispatch_imu_status(sdk, frame); break;
    default:
      pthread_mutex_lock(&sdk->state_mutex);
      ++sdk->status.protocol_errors;
      pthread_mutex_unlock(&sdk->state_mutex);
      break;
  }
}

// Waits on a ring until it holds an entry; the caller holds `mutex`.
int wait_ring(sensor_board_uart_sdk *sdk, pthread_mutex_t *mutex, pthread_cond_t *cond,
              const size_t *count, uint32_t timeout_ms) {
  if (*count > 0) return 0;
  if (timeout_ms == 0) return sdk->running.load() ? -EAGAIN : -ESHUTDOWN;
  struct timespec deadline = agent_clock_system_monotonic_timespec();
  sensor_board_timespec_add_ns(&deadline, static_cast<uint64_t>(timeout_ms) * 1'000'000ull);
  while (*count == 0) {
    if (!sdk->running.load()) return -ESHUTDOWN;
    const int rc = pthread_cond_timedwait(cond, mutex, &deadline);
    if (*count > 0) break;
    if (rc == ETIMEDOUT) return -ETIMEDOUT;
    if (rc != 0) return -rc;
  }
  return 0;
}

// Takes the oldest entry of its ring, waiting as wait_ring does.
template <typename T>
int ring_read(sensor_board_uart_sdk *sdk, T *out, uint32_t timeout_ms) {
  if (!sdk || !out) return -EINVAL;
  const auto r = ring_of<T>(sdk);
  pthread_mutex_lock(r.mutex);
  const int rc = wait_ring(sdk, r.mutex, r.cond, r.count, timeout_ms);
  if (rc == 0) {
    *out = r.entries[*r.head];
    *r.head = (*r.head + 1) % std::size(r.entries);
    --*r.count;
  }
  pthread_mutex_unlock(r.mutex);
  return rc;
}

// Empties the ring of `T`'s entries; the number of entries dropped.
template <typename T>
size_t ring_flush(sensor_board_uart_sdk *sdk) {
  if (!sdk) return 0;
  const auto r = ring_of<T>(sdk);
  pthread_mutex_lock(r.mutex);
  const size_t n = *r.count;
  *r.head = 0;
  *r.count = 0;
  pthread_mutex_unlock(r.mutex);
  return n;
}

}  // namespace

void sensor_board_feed_data_bytes(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = bytes[i];
    if (sdk->frame_pos == 0) {
      if (b == SENSOR_BOARD_FRAME_MAGIC0) sdk->frame[sdk->frame_pos++] = b;
      continue;
    }
    if (sdk->frame_pos == 1) {
      if (b == SENSOR_BOARD_FRAME_MAGIC1)
        sdk->frame[sdk->frame_pos++] = b;
      else if (b != SENSOR_BOARD_FRAME_MAGIC0)
        sdk->frame_pos = 0;
      continue;
    }
    if (sdk->frame_pos == 4 && b != SENSOR_BOARD_FRAME_PAYLOAD) {
      // Not a frame after all: search again from the next byte.
      sdk->frame_pos = 0;
      continue;
    }
    sdk->frame[sdk->frame_pos++] = b;
    if (sdk->frame_pos == SENSOR_BOARD_DATA_FRAME_SIZE) {
      dispatch_frame(sdk, sdk->frame);
      sdk->frame_pos = 0;
    }
  }
}

int sensor_board_gnss_ring_push_locked(sensor_board_uart_sdk *sdk, sensor_board_gnss_chunk chunk,
                                       bool mark_drop) {
  const bool dropped = ring_push_locked(ring_of<sensor_board_gnss_chunk>(sdk), chunk,
                                       [sdk, mark_drop](sensor_board_gnss_chunk &kept) {
                                         if (mark_drop) kept.flags |= 2u;
                                         count_drop(sdk, &sdk->status.gnss_queue_drops);
                                       });
  return dropped ? 1 : 0;
}

int sensor_board_uart_sdk_read_imu(sensor_board_uart_sdk *sdk, sensor_board_imu_sample *out,
                                   uint32_t timeout_ms) {
  return ring_read(sdk, out, timeout_ms);
}

size_t sensor_board_uart_sdk_flush_imu(sensor_board_uart_sdk *sdk) {
  return ring_flush<sensor_board_imu_sample>(sdk);
}

int sensor_board_uart_sdk_read_gnss(sensor_board_uart_sdk *sdk, sensor_board_gnss_chunk *out,
                                    uint32_t timeout_ms) {
  return ring_read(sdk, out, timeout_ms);
}

size_t sensor_board_uart_sdk_flush_gnss(sensor_board_uart_sdk *sdk) {
  return ring_flush<sensor_board_gnss_chunk>(sdk);
}
