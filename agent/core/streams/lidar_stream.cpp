/*
 * Moves LiDAR data from the service's queues to the host as wire frames, and answers status
 * requests. Each service pass reads one item at a time, packs it into a buffer and sends it
 * through send_locked_frame_fd, until the queue reports -EAGAIN or the pass limit is reached. The
 * two atomic flags lidar_streaming and lidar_imu_enabled tie the passes to stop_lidar_stream: a
 * pass that starts after the stop cleared them returns before it touches the service.
 */
#include "core/streams/lidar_stream.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/agent_log.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "services/lidar/lidar.h"
#include "services/lidar/lidar_encode.h"

namespace {

using orvex::le::store16;
using orvex::le::store32;
using orvex::le::store64;

constexpr uint8_t kStatusType = 145, kPointsType = 146, kImuType = 148;

// Copies at most width - 1 bytes and writes no terminator, so the caller must have zeroed the
// field first. A 16-byte field therefore holds up to 15 characters and a closing zero.
void copy_text(uint8_t *out, const char *text, size_t width) {
  const size_t n = strnlen(text, width - 1);
  std::memcpy(out, text, n);
}

// Keeps the two low bits: flags of 7 go out as 3.
uint8_t time_flags(uint8_t flags) { return static_cast<uint8_t>(flags & 3u); }

// The copy through memcpy takes the float's bits without breaking the aliasing rules; store32 then
// fixes their byte order.
void store_f32(uint8_t *out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  store32(out, bits);
}

}  // namespace

void lidar_status_payload_build(const orvex_lidar_status *s, uint8_t out[LIDAR_STATUS_RESPONSE_SIZE]) {
  // The zeroing fills the unused bytes 10 and 11 and terminates the three texts. The last text
  // starts at 72 and is 64 wide, which ends exactly at 136.
  std::memset(out, 0, LIDAR_STATUS_RESPONSE_SIZE);
  store16(out, 1);
  store16(out + 2, LIDAR_STATUS_RESPONSE_SIZE);
  out[4] = s->running;
  out[5] = s->connected;
  out[6] = s->streaming;
  out[7] = s->model;
  out[8] = s->device_type;
  out[9] = s->valid;
  store32(out + 12, s->handle);
  store64(out + 16, s->packets);
  store64(out + 24, s->points);
  store64(out + 32, s->dropped_points);
  copy_text(out + 40, s->serial, 16);
  copy_text(out + 56, s->lidar_ip, 16);
  copy_text(out + 72, s->error, 64);
}

void lidar_imu_payload_build(const orvex_livox_imu_sample *s, uint8_t out[LIDAR_IMU_SAMPLE_SIZE]) {
  std::memset(out, 0, LIDAR_IMU_SAMPLE_SIZE);
  store16(out, 1);
  store16(out + 2, LIDAR_IMU_SAMPLE_SIZE);
  out[4] = s->model;
  out[5] = s->device_type;
  out[6] = s->time_type;
  out[7] = time_flags(s->timestamp_flags);
  store32(out + 8, s->handle);
  store32(out + 12, s->sample_id);
  store64(out + 16, s->raw_timestamp_ns);
  store64(out + 24, s->resolved_timestamp_us);
  // Acceleration takes bytes 32 to 43 and gyro 44 to 55, which fills the 56-byte payload to its
  // end.
  for (unsigned i = 0; i < 3; i++) {
    store_f32(out + 32 + 4 * i, s->acceleration[i]);
    store_f32(out + 44 + 4 * i, s->gyro[i]);
  }
}

int send_lidar_status_fd(int fd, agent_runtime *rt, uint32_t sequence) {
  orvex_lidar_status s{};
  orvex_lidar_get_status(rt != nullptr ? rt->lidar : nullptr, &s);
  uint8_t out[LIDAR_STATUS_RESPONSE_SIZE];
  lidar_status_payload_build(&s, out);
  return send_locked_frame_fd(rt, fd, kStatusType, sequence, out, sizeof out);
}

bool service_lidar_imu_samples_fd(int fd, agent_runtime *rt, uint32_t limit) {
  if (rt == nullptr || rt->lidar_streaming.load() == 0 || rt->lidar == nullptr || limit == 0) return true;
  for (uint32_t n = 0; n < limit; n++) {
    orvex_livox_imu_sample sample{};
    const int rc = orvex_lidar_read_imu_sample(rt->lidar, &sample);
    // An empty queue is the normal end of a pass, not an error.
    if (rc == -EAGAIN) return true;
    if (rc != 0) {
      agent_log("orvex-agent: LiDAR IMU queue read failed: %d\n", rc);
      return rt->lidar_streaming.load() != 0;
    }
    uint8_t out[LIDAR_IMU_SAMPLE_SIZE];
    lidar_imu_payload_build(&sample, out);
    if (send_locked_frame_fd(rt, fd, kImuType, 0, out, sizeof out) != 0) {
      std::perror("lidar-imu");
      return false;
    }
  }
  return true;
}

bool service_lidar_batches_fd(int fd, agent_runtime *rt, uint32_t limit) {
  if (rt == nullptr || rt->lidar_streaming.load() == 0 || rt->lidar == nullptr || limit == 0) return true;
  // The batch (about 25 KB with its XT32 part) and the payload; the heap
  // rather than the writer's stack, whose size is the thread library's.
  std::unique_ptr<orvex_lidar_batch> batch(new (std::nothrow) orvex_lidar_batch);
  std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[ORVEX_LIDAR_POINTS_CAPACITY]);
  if (!batch || !payload) return true;  // nothing read: the next pass tries again
  for (uint32_t sent = 0; sent < limit;) {
    const int rc = orvex_lidar_read_batch(rt->lidar, batch.get());
    if (rc == -EAGAIN) return true;
    if (rc != 0) {
      agent_log("orvex-agent: LiDAR queue read failed: %d\n", rc);
      return true;
    }
    // The test on sent makes this happen once per pass: with a limit of 2, a first batch of model
    // 3 raises it to 6, and later batches leave it there.
    if (sent == 0 && batch->model == 3) limit *= 3;
    // The batch number goes to the encoder while the frame's own sequence stays 0. It is taken
    // before encoding, so a batch that fails to encode still uses up its number.
    const uint32_t sequence = rt->lidar_batch_counter.fetch_add(1) + 1;
    int length;
    if (batch->model == 3) {
      length = orvex_xt32_encode(batch.get(), sequence, payload.get(), ORVEX_LIDAR_POINTS_CAPACITY);
    } else {
      batch->timestamp_flags = time_flags(batch->timestamp_flags);
      length = orvex_livox_encode(batch.get(), sequence, rt->lidar_imu_enabled.load() != 0, payload.get(),
                                  ORVEX_LIDAR_POINTS_CAPACITY);
    }
    if (length < 0) {
      // A negative length is a negated error code, and perror reads errno.
      errno = -length;
      std::perror("lidar-points");
      return false;
    }
    if (send_locked_frame_fd(rt, fd, kPointsType, 0, payload.get(), static_cast<uint32_t>(length)) != 0) {
      std::perror("lidar-points");
      return false;
    }
    sent++;
  }
  return true;
}

int stop_lidar_stream(agent_runtime *rt, const char *reason) {
  if (rt == nullptr || rt->lidar == nullptr) return -ENODEV;
  // Cleared before the service is stopped, so that no new pass begins to read from a LiDAR that is
  // shutting down.
  rt->lidar_streaming.store(0);
  rt->lidar_imu_enabled.store(0);
  const int rc = orvex_lidar_stop(rt->lidar);
  (void)agent_power_refresh(&rt->power);  // a failure is logged there
  if (reason != nullptr) agent_log("orvex-agent: LiDAR stream stopped reason=%s rc=%d\n", reason, rc);
  return rc;
}
