/*
 * Drives one session's pass over the live streams and tears them down when a write fails or the
 * host goes silent. service_streams_fd first gives a scheduled pipeline power-down its chance,
 * then, for the capture owner alone, checks the keepalive deadline and sends IMU samples, LiDAR
 * data and a video frame set, with IMU and LiDAR served again afterwards. IMU and LiDAR write
 * failures and a keepalive timeout end in stop_host_streams, which also releases capture
 * ownership. Stream flags and deadlines are atomics in the runtime; the two deadline-driven stops
 * also need the control lock, which they only try to take.
 */
#include "core/streams/stream_service.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "core/link/agent_wire.h"
#include "core/link/sessions.h"
#include "core/runtime/runtime.h"
#include "core/streams/lidar_stream.h"
#include "core/streams/stream_controller.h"
#include "orvex/common/wire.hpp"
#include "orvex/records/imu_sample.hpp"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "services/lidar/lidar.h"

namespace {

constexpr uint8_t kImuSampleType = 137;
// The lowest 16-bit value marks an axis without a reading, so it must be filtered before scaling.
constexpr int kInvalidAxis = -32768;
constexpr uint32_t kImuReadsPerPass = 256;
constexpr uint32_t kStopConfirmMs = 1000;

int64_t now_ms() { return static_cast<int64_t>(monotonic_ms()); }

void log_errno(const char *what, int err) { agent_log("%s: %s\n", what, std::strerror(err)); }

// The invalid-axis line of one sensor, when its count moved since the last
// line and its next-log time has come.
void report_invalid(imu_forward_counters &c, size_t sensor, int64_t now) {
  // At most one line per second and sensor: after a line at time t, bad samples at t+200 and t+900
  // stay pending and appear as one new total from t+1000 on.
  if (c.invalid_total == c.invalid_reported || now < static_cast<int64_t>(c.next_invalid_log_ms)) return;
  agent_log("orvex-agent: IMU%zu invalid-axis sample filtered total=%llu last_sequence=%u timestamp_ns=%llu; "
            "sample IDs preserved\n",
            sensor, static_cast<unsigned long long>(c.invalid_total), static_cast<unsigned>(c.invalid_last_sequence),
            static_cast<unsigned long long>(c.invalid_last_time_ns));
  c.invalid_reported = c.invalid_total;
  c.next_invalid_log_ms = static_cast<uint64_t>(now + 1000);
}

// Once a second: pending invalid-axis lines and the link's IMU error totals.
void periodic_imu_report(agent_runtime *rt) {
  stream_state &st = rt->streams;
  const int64_t now = now_ms();
  if (now < static_cast<int64_t>(st.next_imu_check_ms)) return;
  // Moved forward before the status read, so a failing read is tried again after a second and not
  // on the next pass.
  st.next_imu_check_ms = static_cast<uint64_t>(now + 1000);
  // Counts held back by the one-second limit come out here even if no further invalid sample
  // arrives to trigger them.
  for (size_t i = 0; i < 2; i++) report_invalid(st.imu[i], i, now);
  sensor_board_status status{};
  if (sensor_board_uart_sdk_get_status(rt->sensor_board, &status) != 0) return;
  // Compared for inequality, so a total that went back to a lower value is reported as well.
  if (status.imu_crc_errors != st.imu_crc_errors_reported) {
    agent_log("orvex-agent: IMU UART CRC errors total=%llu previous=%llu\n",
              static_cast<unsigned long long>(status.imu_crc_errors),
              static_cast<unsigned long long>(st.imu_crc_errors_reported));
    st.imu_crc_errors_reported = status.imu_crc_errors;
  }
  if (status.imu_queue_drops != st.imu_queue_drops_reported) {
    agent_log("orvex-agent: IMU UART queue overflow total=%llu forwarded=%llu/%llu sequence_gaps=%llu/%llu\n",
              static_cast<unsigned long long>(status.imu_queue_drops),
              static_cast<unsigned long long>(st.imu[0].forwarded),
              static_cast<unsigned long long>(st.imu[1].forwarded),
              static_cast<unsigned long long>(st.imu[0].sequence_gaps),
              static_cast<unsigned long long>(st.imu[1].sequence_gaps));
    st.imu_queue_drops_reported = status.imu_queue_drops;
  }
}

// The warm ISP path's scheduled power-down; any session's writer may run it.
void isp_power_down_step(agent_runtime *rt) {
  // Cheap test without the lock; zero or less means that no power-down is scheduled.
  if (rt->isp_power_down_ms.load() <= 0 || !rt->control_lock_ready) return;
  // A busy control lock must not hold up this writer; the deadline stays set and a later pass
  // tries again.
  if (pthread_mutex_trylock(&rt->control_lock) != 0) return;
  // Read again under the lock, since a command may have moved or cleared the deadline meanwhile.
  // The exchange below succeeds only if it still holds this value.
  int64_t deadline = rt->isp_power_down_ms.load();
  if (deadline > 0 && rt->video_streaming.load() == 0 && rt->isp_warm.load() != 0 && now_ms() >= deadline &&
      rt->isp_power_down_ms.compare_exchange_strong(deadline, 0) && rt->video_streaming.load() == 0) {
    if (stop_video_prefetch(rt) != 0) {
      // The exchange has already cleared the deadline, so without a new one the pipeline would
      // stay warm with no power-down pending.
      rt->isp_power_down_ms.store(now_ms() + 1000);
      agent_log("orvex-agent: carrier ISP power-down deferred; prefetch worker is still stopping\n");
    } else {
      stream_controller_power_down_pipeline(rt);
      agent_log("orvex-agent: carrier ISP pipeline powered down\n");
      (void)agent_power_refresh(&rt->power);
    }
  }
  pthread_mutex_unlock(&rt->control_lock);
}

// The LiDAR parts of one sweep; false when they stopped the streams.
bool lidar_sweep(int fd, agent_runtime *rt, uint32_t batch_budget) {
  if (!service_lidar_imu_samples_fd(fd, rt, LIDAR_IMU_SAMPLES_PER_PASS)) {
    stop_host_streams(rt, "LiDAR IMU USB write failed");
    return false;
  }
  if (!service_lidar_batches_fd(fd, rt, batch_budget)) {
    stop_host_streams(rt, "LiDAR USB write failed");
    return false;
  }
  return true;
}

}  // namespace

// Converts raw counts to the record's integer units, multiplying before dividing to keep
// precision. An accel of 2048 gives 2048 * 1000 / 4096 = 500 mg, a gyro of -100 gives -1000000 /
// 328 = -3048 mdps, and 1999 ns becomes 1 us.
void imu_sample_payload_build(const sensor_board_imu_sample *s, uint8_t out[IMU_SAMPLE_PAYLOAD_SIZE]) {
  orvex::records::ImuSample r;
  r.sensor_id = s->imu;
  r.flags = s->flags;
  r.sample_id = s->sequence;
  r.timestamp_us = s->timestamp_ns / 1000u;
  for (unsigned i = 0; i < 3; i++) {
    // Integer division truncates toward zero, as the record wants.
    r.accel_mg[i] = static_cast<int32_t>(s->accel[i]) * 1000 / 4096;
    r.gyro_mdps[i] = static_cast<int32_t>(s->gyro[i]) * 10000 / 328;
  }
  r.temperature_milli_c = static_cast<int32_t>(s->temperature) * 100000 / 207 + 25000;
  orvex::records::encode(r, out);
}

// One bad axis condemns the whole sample; temperature is not looked at.
bool imu_sample_invalid(const sensor_board_imu_sample *s) {
  for (unsigned i = 0; i < 3; i++) {
    if (s->accel[i] == kInvalidAxis || s->gyro[i] == kInvalidAxis) return true;
  }
  return false;
}

// Counts the numbers missing between two samples, modulo 65536: 65534 followed by 1 gives 2 (65535
// and 0), and direct successors give 0.
uint32_t imu_sequence_gap(uint16_t previous, uint16_t current) {
  return static_cast<uint16_t>(current - previous - 1u);
}

void refresh_host_keepalive(agent_runtime *rt) {
  rt->host_keepalive_deadline_ms.store(now_ms() + HOST_KEEPALIVE_TIMEOUT_MS);
}

void service_host_keepalive_watchdog(agent_runtime *rt) {
  int64_t deadline = rt->host_keepalive_deadline_ms.load();
  if (deadline <= 0 || now_ms() < deadline || !rt->control_lock_ready) return;
  if (pthread_mutex_trylock(&rt->control_lock) != 0) return;
  const int imu = rt->imu_streaming.load(), video = rt->video_streaming.load(), lidar = rt->lidar_streaming.load();
  // A keepalive may have arrived since the first test. Reloading, then exchanging against the same
  // value, lets a refresh that lands in between win and keeps the streams running.
  deadline = rt->host_keepalive_deadline_ms.load();
  if ((imu || video || lidar) && deadline > 0 && now_ms() >= deadline &&
      rt->host_keepalive_deadline_ms.compare_exchange_strong(deadline, 0)) {
    stop_host_streams(rt, "host keepalive timeout");
    agent_log("orvex-agent: host keepalive timeout after %dms; stopped imu=%d video=%d lidar=%d\n",
              static_cast<int>(HOST_KEEPALIVE_TIMEOUT_MS), imu, video, lidar);
  }
  pthread_mutex_unlock(&rt->control_lock);
}

int send_imu_batch_fd(int fd, agent_runtime *rt, const sensor_board_imu_sample *samples, size_t count) {
  // The bound matches the local arrays below; the frames point into them, so they must live until
  // the send returns.
  if (count < 1 || count > 4) {
    errno = EINVAL;
    return -1;
  }
  uint8_t payloads[4][IMU_SAMPLE_PAYLOAD_SIZE];
  wire_frame_desc frames[4];
  for (size_t i = 0; i < count; i++) {
    imu_sample_payload_build(&samples[i], payloads[i]);
    frames[i] = {kImuSampleType, 0, payloads[i], IMU_SAMPLE_PAYLOAD_SIZE};
  }
  pthread_mutex_t *lock = runtime_write_lock_for_fd(rt, fd);
  if (lock != nullptr) pthread_mutex_lock(lock);
  const int rc = send_frame_batch_fd(fd, frames, count);
  // Saved before the unlock, so the caller sees the error of the send itself.
  const int err = errno;
  if (lock != nullptr) pthread_mutex_unlock(lock);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  // Counted only once the whole batch went out; a failed batch adds nothing.
  for (size_t i = 0; i < count; i++) {
    if (samples[i].imu < 2) rt->streams.imu[samples[i].imu].forwarded++;
  }
  return 0;
}

int service_imu_samples_fd(int fd, agent_runtime *rt) {
  stream_state &st = rt->streams;
  const size_t batch_size = st.profile_path_selected ? 4 : 1;
  sensor_board_imu_sample batch[4];
  size_t queued = 0;
  const int64_t now = now_ms();
  // The cap keeps a long IMU backlog from starving LiDAR and video in the same pass.
  for (uint32_t n = 0; n < kImuReadsPerPass; n++) {
    sensor_board_imu_sample s{};
    if (sensor_board_uart_sdk_read_imu(rt->sensor_board, &s, 0) != 0) break;
    if (s.imu < 2) {
      imu_forward_counters &c = st.imu[s.imu];
      // Continuity is checked before the invalid filter, so a filtered sample does not show up as
      // a gap. The cast makes 0 the successor of 65535.
      if (c.seen && static_cast<uint16_t>(c.last_sequence + 1u) != s.sequence) {
        c.sequence_gaps += imu_sequence_gap(c.last_sequence, s.sequence);
      }
      c.last_sequence = s.sequence;
      c.seen = 1;
    }
    if (imu_sample_invalid(&s)) {
      if (s.imu < 2) {
        imu_forward_counters &c = st.imu[s.imu];
        c.invalid_total++;
        c.invalid_last_sequence = s.sequence;
        c.invalid_last_time_ns = s.timestamp_ns;
        report_invalid(c, s.imu, now);
      }
      continue;
    }
    if ((s.flags & 0x80u) != 0 && s.timestamp_ns != 0 && rt->lidar != nullptr) {
      orvex_lidar_observe_sensor_time(rt->lidar, s.timestamp_ns, 2);
    }
    batch[queued++] = s;
    if (queued == batch_size) {
      if (send_imu_batch_fd(fd, rt, batch, queued) != 0) {
        log_errno("imu-sample-batch", errno);
        stop_host_streams(rt, "IMU USB write failed");
        return 0;
      }
      queued = 0;
    }
  }
  // A partly filled batch is sent now and does not wait for the next pass.
  if (queued != 0 && send_imu_batch_fd(fd, rt, batch, queued) != 0) {
    log_errno("imu-sample-tail", errno);
    stop_host_streams(rt, "IMU USB write failed");
    return 0;
  }
  periodic_imu_report(rt);
  return 1;
}

void service_streams_fd(int fd, agent_runtime *rt) {
  if (rt == nullptr) return;
  isp_power_down_step(rt);
  if (!orvex_session_capture_is_owner(fd)) return;
  service_host_keepalive_watchdog(rt);
  // Asked again because a keepalive timeout stops the streams and releases the ownership just
  // confirmed.
  if (!orvex_session_capture_is_owner(fd)) return;

  if (rt->imu_streaming.load() != 0 && rt->sensor_board != nullptr && service_imu_samples_fd(fd, rt) == 0) return;
  // The acknowledgement stall is reported while the other streams go on; a
  // frame set that is due and read goes before the LiDAR in the first sweep.
  const bool window = video_delivery_window_open(rt);
  // A waiting frame set cuts the LiDAR batch budget to 0 here, so video goes first; the closing
  // sweep always has a budget of 1.
  if (!lidar_sweep(fd, rt, video_frame_set_waiting(rt, window) ? 0 : 1)) return;
  if (!service_video_frame_set_fd(fd, rt)) return;

  if (rt->imu_streaming.load() != 0 && rt->sensor_board != nullptr && service_imu_samples_fd(fd, rt) == 0) return;
  (void)lidar_sweep(fd, rt, 1);
}

// Ends all host streams and gives up capture ownership, even if nothing was running. A null reason
// is logged as "session ended".
void stop_host_streams(agent_runtime *rt, const char *reason) {
  if (rt == nullptr) return;
  const char *why = reason != nullptr ? reason : "session ended";
  stream_controller_cancel_camera_sessions(rt);
  const int imu = rt->imu_streaming.load();
  const int video = rt->video_streaming.load();
  rt->imu_streaming.store(0);
  const int lidar = rt->lidar_streaming.load();
  if (lidar != 0) (void)stop_lidar_stream(rt, reason);
  rt->host_keepalive_deadline_ms.store(0);
  // A pipeline kept warm after a video stop counts too, and is then logged as video=1.
  const bool pipeline = video != 0 || rt->isp_warm.load() != 0;
  if (pipeline) stop_video_stream(rt, why);
  if (rt->sensor_board != nullptr) {
    // Sent whatever the flags say. The video carrier is flushed only after this stop is confirmed,
    // since a source still running could fill it again; the IMU queue is flushed either way.
    const int rc = sensor_board_uart_sdk_set_acquisition_enabled_confirmed(rt->sensor_board, 0, kStopConfirmMs);
    if (rc != 0) {
      agent_log("orvex-agent: aggregate capture stop confirmation failed reason=%s rc=%d\n", why, rc);
    } else if (pipeline) {
      (void)flush_video_carrier_after_source_idle(rt, why);
    }
    (void)sensor_board_uart_sdk_flush_imu(rt->sensor_board);
  }
  (void)agent_power_refresh(&rt->power);
  if (pipeline || imu != 0 || lidar != 0) {
    agent_log("orvex-agent: host streams stopped reason=%s imu=%d video=%d lidar=%d\n", why, imu, pipeline ? 1 : 0,
              lidar != 0 ? 1 : 0);
  }
  (void)orvex_session_capture_release_any();
}
