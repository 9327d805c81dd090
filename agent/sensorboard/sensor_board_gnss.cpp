/*
 * Turns the dedicated GNSS line's byte stream into small chunks on the shared GNSS ring, and sends
 * GPRMC time sentences out on the data line. Received bytes gather into zero-terminated frames; a
 * decoded frame either has its GNSS bytes cut up and queued or goes to the bridge as a reply. The
 * sending side is a loop that sleeps to a chosen offset within each realtime second, then formats
 * and writes one sentence. Counters sit under state_mutex, which is taken inside gnss_mutex, so
 * callers must not hold state_mutex here.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sensorboard/agent_time.h"
#include "sensorboard/bridge_protocol.h"
#include "sensorboard/rtk_bridge_internal.h"
#include "sensorboard/sensor_board_gnss.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "base/agent_clock.h"
#include "base/agent_log.h"

namespace {

// Bounds the memcpy into a chunk's data, so it must not exceed the size of that array.
constexpr size_t kChunkBytes = 21;

void count_decode_error(sensor_board_uart_sdk *sdk) {
  pthread_mutex_lock(&sdk->state_mutex);
  ++sdk->gnss_decode_errors;
  ++sdk->status.gnss_crc_errors;
  pthread_mutex_unlock(&sdk->state_mutex);
}

// Decodes one complete frame and routes it by type. The first payload byte of GNSS data holds
// flags, so the GNSS bytes start at payload + 1, and a length of 1 carries flags alone.
void gnss_frame_done(sensor_board_uart_sdk *sdk) {
  orvex_bridge_message msg;
  const int rc = orvex_bridge_decode(sdk->gnss_frame, sdk->gnss_frame_len, &msg);
  if (rc != 0) {
    count_decode_error(sdk);
    return;
  }
  if (msg.type == ORVEX_BRIDGE_TYPE_GNSS_DATA) {
    if (msg.session_id != 1 || msg.length < 1 || msg.length > 245 || msg.payload[0] > 3) return;
    uint8_t flags = msg.payload[0];
    if (sdk->gnss_bridge_sequence_seen) {
      if (msg.sequence == sdk->gnss_last_bridge_sequence) return;  // a duplicate
      // After sequence 7, a 9 counts as a gap, yet its bytes are still queued, with bit 2 telling
      // the reader that data is missing before them. A number that runs backwards is treated the
      // same way and becomes the new reference.
      if (msg.sequence != sdk->gnss_last_bridge_sequence + 1) {
        pthread_mutex_lock(&sdk->state_mutex);
        ++sdk->gnss_line_sequence_gaps;
        ++sdk->status.gnss_sequence_gaps;
        pthread_mutex_unlock(&sdk->state_mutex);
        flags |= 2u;
      }
    }
    sdk->gnss_last_bridge_sequence = msg.sequence;
    sdk->gnss_bridge_sequence_seen = 1;
    sensor_board_queue_gnss_bytes(sdk, msg.payload + 1, msg.length - 1u, flags);
    return;
  }
  if (msg.type == ORVEX_BRIDGE_TYPE_REPLY && msg.length >= 12) sensor_board_bridge_raw_reply(sdk, &msg);
}

}  // namespace

// Assembly state lives in sdk, so a frame may span several calls. It is changed without a lock, so
// calls must not overlap.
void sensor_board_feed_gnss_uart(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len) {
  if (!sdk || !bytes) return;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = bytes[i];
    if (b != 0) {
      if (sdk->gnss_frame_len < SENSOR_BOARD_GNSS_FRAME_MAX) {
        sdk->gnss_frame[sdk->gnss_frame_len++] = b;
      } else if (!sdk->gnss_frame_overflow) {
        // The flag makes an oversized frame count as one error; its remaining bytes are skipped
        // until the next zero.
        sdk->gnss_frame_overflow = 1;
        count_decode_error(sdk);
      }
      continue;
    }
    // Consecutive zeros leave an empty frame, which is ignored without an error.
    if (!sdk->gnss_frame_overflow && sdk->gnss_frame_len > 0) {
      sdk->gnss_frame[sdk->gnss_frame_len++] = 0;
      gnss_frame_done(sdk);
    }
    sdk->gnss_frame_len = 0;
    sdk->gnss_frame_overflow = 0;
  }
}

// Splits the bytes into ring chunks under one hold of gnss_mutex, so no reader sees a partial
// batch. For example, 50 bytes become chunks of 21, 21 and 8.
void sensor_board_queue_gnss_bytes(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len, uint8_t flags) {
  if (!sdk || (!bytes && len)) return;
  pthread_mutex_lock(&sdk->gnss_mutex);
  size_t off = 0;
  bool first = true;
  // A gap marker without bytes still travels as one empty chunk.
  do {
    sensor_board_gnss_chunk c{};
    const size_t n = len - off > kChunkBytes ? kChunkBytes : len - off;
    // Only the first chunk carries the caller's flags, so one fault is counted once. The counters
    // below use this copy because the push may set bit 2 on the stored chunk when the ring is
    // full, which is counted as a queue drop instead.
    const uint8_t received = first ? flags : 0;
    c.flags = received;
    c.length = static_cast<uint8_t>(n);
    if (n) std::memcpy(c.data, bytes + off, n);
    c.sequence = ++sdk->gnss_chunk_counter;
    // Must come before state_mutex is taken: a full ring makes the push lock it to count the drop.
    sensor_board_gnss_ring_push_locked(sdk, c, true);
    pthread_mutex_lock(&sdk->state_mutex);
    sensor_board_status &st = sdk->status;
    st.gnss_last_sequence = c.sequence;
    ++st.gnss_frames;
    st.gnss_bytes += n;
    if (received & 1u) ++st.gnss_uart_errors;
    if (received & 2u) ++st.gnss_fifo_overflows;
    pthread_mutex_unlock(&sdk->state_mutex);
    off += n;
    first = false;
  } while (off < len);
  pthread_cond_signal(&sdk->gnss_cond);
  pthread_mutex_unlock(&sdk->gnss_mutex);
}

// ---------------------------------------------------------------------------
// GPRMC sender

int sensor_board_gprmc_format(int64_t utc_second, const char *latitude, char lat_hemisphere, const char *longitude,
                              char lon_hemisphere, char *out, size_t capacity) {
  if (!latitude || !longitude || !out) return -EINVAL;
  const time_t t = static_cast<time_t>(utc_second);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return -EOVERFLOW;
  char body[256];
  const int n = std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.00,A,%s,%c,%s,%c,0.0,0.0,%02d%02d%02d,,,A",
                              tm.tm_hour, tm.tm_min, tm.tm_sec, latitude, lat_hemisphere, longitude, lon_hemisphere,
                              tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  // At most 159 body characters pass; the dollar sign, checksum and line ending add six, so the
  // result fits the sender's 200-byte buffer.
  if (n < 0 || n >= 160) return -EOVERFLOW;
  // The NMEA checksum is the XOR of the characters between the dollar sign and the asterisk, both
  // excluded.
  uint8_t x = 0;
  for (int i = 0; i < n; ++i) x ^= static_cast<uint8_t>(body[i]);
  const int total = std::snprintf(out, capacity, "$%s*%02X\r\n", body, x);
  if (total < 0 || static_cast<size_t>(total) >= capacity) return -EOVERFLOW;
  return total;
}

int send_gprmc_at_utc_second(sensor_board_uart_sdk *sdk, int64_t utc_second) {
  if (!sdk || sdk->data_fd < 0) return -EINVAL;
  char sentence[200];
  const int n = sensor_board_gprmc_format(utc_second, sdk->gprmc_latitude, sdk->gprmc_latitude_hemisphere,
                                          sdk->gprmc_longitude, sdk->gprmc_longitude_hemisphere, sentence,
                                          sizeof sentence);
  if (n < 0) return n;
  const long w = sensor_board_uart_sdk_send_data(sdk, sentence, static_cast<size_t>(n));
  if (w < 0) return -errno;
  if (w != n) return -EIO;
  pthread_mutex_lock(&sdk->state_mutex);
  ++sdk->status.gprmc_sent;
  pthread_mutex_unlock(&sdk->state_mutex);
  if (std::getenv("SENSOR_BOARD_GPRMC_TX_DEBUG"))
    agent_log("sensor-board-sdk: GPRMC TX monotonic_ms=%llu utc_second=%lld\n",
                 static_cast<unsigned long long>(monotonic_ms()), static_cast<long long>(utc_second));
  return 0;
}

int sensor_board_uart_sdk_send_gprmc_now(sensor_board_uart_sdk *sdk) {
  const uint64_t now_ns = agent_clock_system_ns(CLOCK_REALTIME);
  if (now_ns == 0) return -EINVAL;
  return send_gprmc_at_utc_second(sdk, static_cast<int64_t>(now_ns / 1'000'000'000ull));
}

// Returns the monotonic time at which the realtime second next reaches the offset. With an offset
// of 100 ms, a fraction of 50 ms waits 50 ms, and 300 ms waits 800 ms. A fraction equal to the
// offset waits a full second, so the same instant is not chosen twice.
uint64_t sensor_board_gprmc_aligned_monotonic_target(uint64_t realtime_ns_in_second, uint64_t monotonic_ns,
                                                     int32_t offset_ms) {
  const uint64_t offset = static_cast<uint64_t>(offset_ms < 0 ? 0 : offset_ms) * 1000000ull;
  const uint64_t fraction = realtime_ns_in_second % 1000000000ull;
  if (fraction < offset) return monotonic_ns + (offset - fraction);
  return monotonic_ns + (offset + 1000000000ull - fraction);
}

// Compares how far each clock advanced: 1.010 s of realtime against 1.000 s of monotonic differs
// by 10 ms, a step at a 5 ms tolerance. Signed 128-bit differences keep backward steps from
// wrapping.
bool sensor_board_gprmc_clock_step_detected(uint64_t realtime0, uint64_t monotonic0, uint64_t realtime1,
                                            uint64_t monotonic1, uint64_t tolerance_ns) {
  const __int128 dr = static_cast<__int128>(realtime1) - static_cast<__int128>(realtime0);
  const __int128 dm = static_cast<__int128>(monotonic1) - static_cast<__int128>(monotonic0);
  const __int128 d = dr - dm;
  return d > static_cast<__int128>(tolerance_ns) || d < -static_cast<__int128>(tolerance_ns);
}

namespace {

bool read_clocks(uint64_t *real, uint64_t *mono) {
  const uint64_t r = agent_clock_system_ns(CLOCK_REALTIME);
  const uint64_t m = agent_clock_system_ns(CLOCK_MONOTONIC);
  if (r == 0 || m == 0) return false;
  *real = r;
  *mono = m;
  return true;
}

void count_data_error(sensor_board_uart_sdk *sdk) {
  pthread_mutex_lock(&sdk->state_mutex);
  ++sdk->status.data_errors;
  pthread_mutex_unlock(&sdk->state_mutex);
}

}  // namespace

void sensor_board_gprmc_thread_main(sensor_board_uart_sdk *sdk) {
  uint64_t real = 0, mono = 0;
  if (!read_clocks(&real, &mono)) {
    count_data_error(sdk);
    return;
  }
  const bool debug = std::getenv("SENSOR_BOARD_GPRMC_TX_DEBUG") != nullptr;
  uint64_t target = sensor_board_gprmc_aligned_monotonic_target(real, mono, sdk->gprmc_offset_ms);
  int64_t last_sent = -1;
  bool have_previous = false;
  uint64_t prev_real = 0, prev_mono = 0;
  while (sdk->running.load()) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(target / 1000000000ull);
    ts.tv_nsec = static_cast<long>(target % 1000000000ull);
    int rc;
    // The deadline is absolute, so resuming after a signal does not lengthen the sleep.
    do {
      rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    } while (rc == EINTR && sdk->running.load());
    if (!sdk->running.load()) break;
    if (rc != 0 || !read_clocks(&real, &mono)) {
      count_data_error(sdk);
      uint64_t m = 0, r = 0;
      // Retries 100 ms later, counted from the old target if the clocks cannot be read.
      target = read_clocks(&r, &m) ? m + 100000000ull : target + 100000000ull;
      continue;
    }
    if (have_previous && sensor_board_gprmc_clock_step_detected(prev_real, prev_mono, real, mono, 5000000ull)) {
      // Nothing is sent on this wake, since the old target no longer matches the offset. Clearing
      // last_sent lets a second repeated by a backward step be sent again.
      last_sent = -1;
      if (debug) agent_log("sensor-board-sdk: CLOCK_REALTIME step detected; realigning GPRMC cadence\n");
    } else {
      const int64_t second = static_cast<int64_t>(real / 1000000000ull);
      // A wake slightly before the boundary still reads the previous second; this check prevents a
      // duplicate, and the recomputed target follows shortly after.
      if (second != last_sent) {
        int send_rc = ensure_uart_configured(sdk->data_fd, sdk->data_baud);
        if (send_rc == 0) send_rc = send_gprmc_at_utc_second(sdk, second);
        if (send_rc != 0)
          count_data_error(sdk);
        else
          last_sent = second;
      }
    }
    prev_real = real;
    prev_mono = mono;
    have_previous = true;
    // Recomputed from fresh readings each time, so wake-up delays and clock drift do not
    // accumulate.
    target = sensor_board_gprmc_aligned_monotonic_target(real, mono, sdk->gprmc_offset_ms);
  }
}
