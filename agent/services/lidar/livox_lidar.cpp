/*
 * Runs one Livox device through the SDK: start registers callbacks, the device's info message
 * begins a chain of three control requests, and point and IMU packets are then converted,
 * time-stamped and queued in two rings for the read functions. SDK threads fill the rings and
 * callers drain them, both under data_lock; the timestamp relation has its own time_lock, and
 * api_lock serializes configure, start and stop. api_lock is taken first, and time_lock and
 * data_lock are not held together. Network addresses have to be set before start, because
 * configuring is refused while the device is active.
 */
#include "services/lidar/livox_lidar.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "orvex/common/le.hpp"
#include "sensorboard/agent_time.h"
#include "services/lidar/lidar_encode.h"
#include "services/lidar/lidar_time_domain.h"
#include "services/lidar/livox_sdk.h"

namespace {

constexpr size_t kRingSlots = 512;
constexpr uint64_t kStreamingNs = 2'000'000'000ull;
constexpr size_t kImuRecordBytes = 24;
constexpr float kStandardGravity = 9.80665f;

// The order matters: onControl moves to the next step by adding 1, so the three requests must stay
// consecutive with ready directly after the last. Failed is left only through start or stop, which
// return to idle.
enum : uint8_t {
  kControlIdle = 0,
  kControlPointType = 1,
  kControlImu = 2,
  kControlWorkMode = 3,
  kControlReady = 4,
  kControlFailed = 5,
};

struct point_slot {
  orvex_livox_batch batch;
  uint64_t arrival_ns;  // monotonic; 0 = unknown
};

uint8_t expected_type(uint8_t model) {
  return model == 2 ? LIVOX_SDK_DEVICE_MID360S : LIVOX_SDK_DEVICE_MID360;
}

const char *model_name(uint8_t model) { return model == 2 ? "Mid-360S" : "Mid-360"; }

// Reads at most `max` bytes, so the source needs no terminator within them, and writes at most N -
// 1, so the result is always terminated. The unused tail is zeroed, and a null source gives an
// empty string.
template <size_t N>
void copy_text(char (&dst)[N], const char *src, size_t max) {
  std::memset(dst, 0, N);
  if (!src) return;
  size_t n = strnlen(src, max);
  if (n > N - 1) n = N - 1;
  std::memcpy(dst, src, n);
}

}  // namespace

// Holds the whole state of one device. Callbacks receive a pointer to it as their user argument,
// so it must outlive the SDK session; destroy stops the SDK before freeing it.
struct orvex_livox_lidar {
  pthread_mutex_t api_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t time_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t data_lock = PTHREAD_MUTEX_INITIALIZER;

  // Written by start under api_lock before any callback is registered, so the callbacks can use it
  // without a lock.
  const livox_sdk_ops *sdk = nullptr;
  std::string config_dir;
  std::string host_ip;
  std::string lidar_ip;

  // Gates the callbacks: once it is 0 they return early, and current() rejects control replies.
  // Atomic because SDK threads test it before taking a lock.
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> model{0};

  // Guarded by data_lock.
  uint8_t control_state = kControlIdle;
  // Both rings keep the oldest entry at head and the next free slot at (head + count) % 512. When
  // a ring is full the oldest entry gives way, so readers that fall behind lose old data rather
  // than new.
  point_slot points[kRingSlots];
  size_t point_head = 0;
  size_t point_count = 0;
  orvex_livox_imu_sample imu[kRingSlots];
  size_t imu_head = 0;
  size_t imu_count = 0;
  uint32_t imu_counter = 0;
  orvex_lidar_status status{};
  uint64_t last_point_ns = 0;
  uint64_t last_imu_ns = 0;

  // Guarded by time_lock.
  lidar_time_domain domain{};
  lidar_time_observation observation{};

  lidar_time_result resolveTimestamp(uint64_t raw, uint8_t time_type);
  void onInfo(uint32_t handle, const livox_sdk_device_info *info);
  void onControl(int status, uint32_t handle, const livox_sdk_control_response *response, uint8_t step_state);
  void onPoints(uint32_t handle, uint8_t device_type, const livox_sdk_packet *packet);
  void onImu(uint32_t handle, uint8_t device_type, const livox_sdk_packet *packet);

  // Issues the request of `state` (1..3) for `handle` if still current.
  void issue(uint32_t handle, uint8_t state);
  void controlFailed(uint32_t handle, const char *step, int status, unsigned ret, unsigned key,
                     unsigned response);
  void setError(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  bool current(uint32_t handle);
  void emptyRings();
};

namespace {

const char *step_name(uint8_t state) {
  switch (state) {
    case kControlPointType: return "set-point-data-type";
    case kControlImu: return "enable-imu-data";
    default: return "set-work-mode";
  }
}

// The callbacks here only turn the SDK's user pointer back into the object and forward the call; a
// null pointer is ignored.
void pointCloudCallback(uint32_t handle, uint8_t device_type, const livox_sdk_packet *packet, void *user) {
  if (user) static_cast<orvex_livox_lidar *>(user)->onPoints(handle, device_type, packet);
}

void imuDataCallback(uint32_t handle, uint8_t device_type, const livox_sdk_packet *packet, void *user) {
  if (user) static_cast<orvex_livox_lidar *>(user)->onImu(handle, device_type, packet);
}

void infoChangeCallback(uint32_t handle, const livox_sdk_device_info *info, void *user) {
  if (user) static_cast<orvex_livox_lidar *>(user)->onInfo(handle, info);
}

// Each control callback passes its own step, so a late or repeated reply to an earlier request no
// longer matches control_state and is dropped in onControl.
void pointDataTypeControlCallback(int status, uint32_t handle, const livox_sdk_control_response *r, void *user) {
  if (user) static_cast<orvex_livox_lidar *>(user)->onControl(status, handle, r, kControlPointType);
}

void imuDataControlCallback(int status, uint32_t handle, const livox_sdk_control_response *r, void *user) {
  if (user) static_cast<orvex_livox_lidar *>(user)->onControl(status, handle, r, kControlImu);
}

void workModeControlCallback(int status, uint32_t handle, const livox_sdk_control_response *r, void *user) {
  if (user) static_cast<orvex_livox_lidar *>(user)->onControl(status, handle, r, kControlWorkMode);
}

}  // namespace

// The caller must hold data_lock, as status.error is shared with the status readers. Longer text
// is cut to 63 characters.
void orvex_livox_lidar::setError(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(status.error, sizeof status.error, fmt, ap);
  va_end(ap);
}

// Compares with status.handle, so the caller must hold data_lock. A reply for a device that has
// since been replaced, or one arriving after stop, fails here.
bool orvex_livox_lidar::current(uint32_t handle) {
  return active.load() != 0 && status.handle == handle;
}

// Needs data_lock. Resetting the indexes is enough to empty the rings; old contents stay in the
// slots until they are overwritten.
void orvex_livox_lidar::emptyRings() {
  for (point_slot &slot : points) slot.arrival_ns = 0;
  point_head = point_count = 0;
  imu_head = imu_count = 0;
}

// Reads the mapping before and after the real-time clock so that a change in between is noticed.
// Clocks are read before time_lock is taken, and the lock message is written after it is released,
// using copies of mode and offset, so logging does not hold up other packets.
lidar_time_result orvex_livox_lidar::resolveTimestamp(uint64_t raw, uint8_t time_type) {
  const lidar_clock_mapping first = lidar_clock_mapping_get();
  struct timespec ts {};
  const bool real_ok = agent_clock_gettime(CLOCK_REALTIME, &ts) == 0;
  int64_t real_ns = 0;
  // The upper bound keeps the conversion to nanoseconds inside int64_t. A time outside the range
  // leaves 0, which ends up as an unknown host time.
  if (real_ok && ts.tv_sec >= 0 && ts.tv_sec < INT64_MAX / 1'000'000'000)
    real_ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  const lidar_clock_mapping second = lidar_clock_mapping_get();
  const livox_clock_view view = livox_clock_view_from(first, real_ok, real_ns, second);
  const uint64_t mono = monotonic_ns();
  bool locked_now = false;
  lidar_time_result result;
  uint8_t mode = 0;
  uint64_t offset = 0;
  {
    agent_lock hold(&time_lock);
    result = livox_time_resolve(&domain, &observation, view, mono, raw, time_type, &locked_now);
    mode = domain.locked_mode;
    offset = domain.locked_offset_ns;
  }
  if (locked_now)
    agent_log("orvex-agent: Livox timestamp domain locked mode=%s offset_seconds=%lld evidence=%u\n",
              lidar_time_mode_name(mode), static_cast<long long>(offset / 1'000'000'000ull),
              static_cast<unsigned>(LIDAR_TIME_EVIDENCE));
  return result;
}

// Takes data_lock itself, so it must be called without it. The failed state makes later replies
// mismatch their step, which ends the control chain.
void orvex_livox_lidar::controlFailed(uint32_t handle, const char *step, int st, unsigned ret, unsigned key,
                                      unsigned response) {
  {
    agent_lock hold(&data_lock);
    control_state = kControlFailed;
    setError("Livox %s failed status=%d ret=%u key=%u", step, st, ret, key);
  }
  agent_log("orvex-agent: Livox control failed step=%s handle=%u status=%d response=%u ret=%u key=%u\n", step,
            handle, st, response, ret, key);
}

// The lock covers only the check and is released before the SDK call, because the reply callback
// and controlFailed take data_lock themselves and would deadlock if they ran on this thread while
// it was held.
void orvex_livox_lidar::issue(uint32_t handle, uint8_t state) {
  {
    agent_lock hold(&data_lock);
    if (!current(handle) || control_state != state) return;
  }
  const char *step = step_name(state);
  agent_log("orvex-agent: Livox control issuing step=%s handle=%u\n", step, handle);
  int rc = 0;
  switch (state) {
    case kControlPointType:
      rc = sdk->set_point_data_type(handle, LIVOX_SDK_DATA_CARTESIAN_MM, pointDataTypeControlCallback, this);
      break;
    case kControlImu:
      rc = sdk->enable_imu_data(handle, imuDataControlCallback, this);
      break;
    default:
      rc = sdk->set_work_mode(handle, LIVOX_SDK_WORK_MODE_NORMAL, workModeControlCallback, this);
      break;
  }
  // A request that was refused at once has no device reply, so 255 and 65535 stand in for the
  // return code and error key, as onControl also does when the response is null.
  if (rc != 0) controlFailed(handle, step, rc, 255, 65535, 0);
}

void orvex_livox_lidar::onInfo(uint32_t handle, const livox_sdk_device_info *info) {
  if (!active.load() || !info) return;
  const uint8_t selected = model.load();
  if (info->device_type != expected_type(selected)) {
    char text[sizeof status.error];
    {
      agent_lock hold(&data_lock);
      setError("selected model does not match detected Livox type %u", info->device_type);
      std::memcpy(text, status.error, sizeof text);
    }
    agent_log("orvex-agent: %s\n", text);
    return;
  }
  char reported[16];
  copy_text(reported, info->lidar_ip, 15);
  bool already = false;
  char serial[17];
  {
    agent_lock hold(&data_lock);
    // With no configured address any device of the right type is accepted. Otherwise the text must
    // match exactly, and a mismatch returns before the status is touched, so the device's packets
    // stay unaccepted.
    if (!lidar_ip.empty() && lidar_ip.compare(0, std::string::npos, reported) != 0) {
      setError("unexpected IP %.15s (want %.15s)", reported, lidar_ip.c_str());
      return;
    }
    status.connected = 1;
    status.device_type = info->device_type;
    status.handle = handle;
    copy_text(status.serial, info->serial, 15);
    copy_text(status.lidar_ip, info->lidar_ip, 15);
    // Copied so that the log lines below can run without the lock. The extra 17th byte guarantees
    // termination.
    std::memcpy(serial, status.serial, sizeof status.serial);
    serial[16] = '\0';
    // Info messages can repeat. Identity fields are refreshed each time, but the control chain
    // starts only from idle, so a repeat does not send the requests again or revive a failed
    // chain.
    if (control_state != kControlIdle) {
      already = true;
    } else {
      control_state = kControlPointType;
      status.error[0] = '\0';
    }
  }
  if (already) {
    agent_log("orvex-agent: Livox connected model=%s type=%u handle=%u sn=%.16s ip=%.16s control=%s\n",
              model_name(selected), info->device_type, handle, serial, reported, "already-active");
    return;
  }
  issue(handle, kControlPointType);
  agent_log("orvex-agent: Livox connected model=%s type=%u handle=%u sn=%.16s ip=%.16s control=%s\n",
            model_name(selected), info->device_type, handle, serial, reported, "started");
}

// Advances the chain by one step per successful reply: point type, then IMU, then work mode, then
// ready. A non-zero status, a missing response or a non-zero return code ends it through
// controlFailed.
void orvex_livox_lidar::onControl(int st, uint32_t handle, const livox_sdk_control_response *response,
                                  uint8_t step_state) {
  {
    agent_lock hold(&data_lock);
    if (!current(handle) || control_state != step_state) return;
  }
  const char *step = step_name(step_state);
  if (st != 0 || !response || response->return_code != 0) {
    const unsigned ret = response ? response->return_code : 255;
    const unsigned key = response ? response->error_key : 65535;
    controlFailed(handle, step, st, ret, key, response ? 1 : 0);
    return;
  }
  const uint8_t next = static_cast<uint8_t>(step_state + 1);
  {
    agent_lock hold(&data_lock);
    // Checked again because the lock was released since the first test; a stop or a second reply
    // in that gap must not advance the state twice.
    if (!current(handle) || control_state != step_state) return;
    control_state = next;
  }
  agent_log("orvex-agent: Livox control acknowledged step=%s handle=%u ret=%u key=%u\n", step, handle, 0u,
            static_cast<unsigned>(response->error_key));
  if (next == kControlReady) {
    agent_log("orvex-agent: Livox control ready handle=%u point-stream=work-mode\n", handle);
    return;
  }
  issue(handle, next);
}

// Validates the packet, resolves its time and converts its points without data_lock, then takes
// the lock briefly to store the result. Packets are ignored until onInfo has accepted the device
// with the same handle.
void orvex_livox_lidar::onPoints(uint32_t handle, uint8_t device_type, const livox_sdk_packet *packet) {
  const uint8_t selected = model.load();
  if (!active.load() || !packet || device_type != expected_type(selected)) return;
  {
    agent_lock hold(&data_lock);
    if (!status.connected || status.handle != handle) return;
  }
  const uint64_t arrival = monotonic_ns();
  const lidar_time_result t = resolveTimestamp(packet->timestamp, packet->time_type);

  size_t point_size = 0;
  if (packet->data_type == LIVOX_SDK_DATA_CARTESIAN_MM) {
    point_size = 14;
  } else if (packet->data_type == LIVOX_SDK_DATA_CARTESIAN_CM) {
    point_size = 8;
  } else {
    agent_lock hold(&data_lock);
    status.dropped_points += packet->point_count;
    setError("unsupported Livox point data type %u", packet->data_type);
    return;
  }
  // A length below the header size would wrap the unsigned subtraction that follows, and a null
  // payload is acceptable only when the packet is header-only.
  if (packet->length < LIVOX_SDK_PACKET_HEADER_BYTES || (!packet->data && packet->length > LIVOX_SDK_PACKET_HEADER_BYTES)) {
    agent_lock hold(&data_lock);
    status.dropped_points += packet->point_count;
    setError("invalid Livox packet length %zu", packet->length);
    return;
  }
  // Takes the smallest of what the bytes hold, what the packet claims and what a batch can store.
  // For 14-byte points, 1000 payload bytes hold 71; if the packet claims 96, the other 25 are
  // counted as dropped below.
  size_t usable = (packet->length - LIVOX_SDK_PACKET_HEADER_BYTES) / point_size;
  if (usable > packet->point_count) usable = packet->point_count;
  if (usable > ORVEX_LIDAR_MAX_POINTS) usable = ORVEX_LIDAR_MAX_POINTS;

  // Converted outside the data lock, copied into the ring in one block.
  static thread_local orvex_livox_batch batch;
  // The buffer is reused by later packets on the same thread, so it is cleared first. Being
  // thread_local, its roughly 20 KB stay off the SDK thread's stack and are not shared between
  // threads.
  std::memset(&batch, 0, sizeof batch);
  for (size_t i = 0; i < usable; ++i) {
    const uint8_t *p = packet->data + i * point_size;
    orvex_lidar_point &out = batch.points[i];
    if (point_size == 14) {
      out.x = static_cast<int32_t>(orvex::le::load32(p));
      out.y = static_cast<int32_t>(orvex::le::load32(p + 4));
      out.z = static_cast<int32_t>(orvex::le::load32(p + 8));
      out.reflectivity = p[12];
      out.tag = p[13];
    } else {
      // The cast to int16_t restores the sign before centimetres become millimetres: 0xFFFF is -1
      // cm and gives -10 mm, not 655350.
      out.x = static_cast<int16_t>(orvex::le::load16(p)) * 10;
      out.y = static_cast<int16_t>(orvex::le::load16(p + 2)) * 10;
      out.z = static_cast<int16_t>(orvex::le::load16(p + 4)) * 10;
      out.reflectivity = p[6];
      out.tag = p[7];
    }
    out.line = static_cast<uint8_t>(i % 4);
    out.source_flag = 1;
  }
  batch.model = selected;
  batch.device_type = device_type;
  batch.time_type = packet->time_type;
  batch.data_type = packet->data_type;
  batch.timestamp_flags = t.flags;
  batch.handle = handle;
  batch.raw_timestamp_ns = packet->timestamp;
  batch.resolved_timestamp_us = t.resolved_us;
  batch.time_interval = packet->time_interval;
  batch.point_count = static_cast<uint16_t>(usable);

  agent_lock hold(&data_lock);
  // Stop or another device may have taken over during the conversion, so the result is stored only
  // if the handle still matches.
  if (!status.connected || status.handle != handle) return;
  status.device_type = device_type;
  status.packets += 1;
  status.points += usable;
  if (packet->point_count > usable) status.dropped_points += packet->point_count - usable;
  // Makes room by discarding the oldest batch and counting its points as dropped. They were
  // already counted in status.points on arrival, so the two totals can overlap.
  if (point_count == kRingSlots) {
    point_slot &oldest = points[point_head];
    status.dropped_points += oldest.batch.point_count;
    oldest.arrival_ns = 0;
    point_head = (point_head + 1) % kRingSlots;
    --point_count;
  }
  point_slot &slot = points[(point_head + point_count) % kRingSlots];
  // Copies the header and the used points only, which keeps the time under the lock short. Points
  // past point_count are leftovers of earlier batches and must not be read.
  std::memcpy(&slot.batch, &batch, offsetof(orvex_livox_batch, points) + usable * sizeof(orvex_lidar_point));
  slot.arrival_ns = arrival;
  ++point_count;
  status.streaming = 1;
  last_point_ns = arrival;
}

// Converts all samples into a temporary buffer first and queues them under one hold of data_lock,
// so the samples of a packet stay together and get consecutive ids.
void orvex_livox_lidar::onImu(uint32_t handle, uint8_t device_type, const livox_sdk_packet *packet) {
  const uint8_t selected = model.load();
  if (!active.load() || !packet || device_type != expected_type(selected) ||
      packet->data_type != LIVOX_SDK_DATA_IMU)
    return;
  {
    agent_lock hold(&data_lock);
    if (!status.connected || status.handle != handle) return;
  }
  const size_t count = packet->point_count;
  if (packet->length < LIVOX_SDK_PACKET_HEADER_BYTES || (!packet->data && packet->length > LIVOX_SDK_PACKET_HEADER_BYTES)) {
    agent_lock hold(&data_lock);
    status.imu_dropped += count;
    setError("invalid Livox IMU packet length %zu", packet->length);
    return;
  }
  size_t n = (packet->length - LIVOX_SDK_PACKET_HEADER_BYTES) / kImuRecordBytes;
  if (n > count) n = count;
  if (n == 0) {
    agent_lock hold(&data_lock);
    status.imu_dropped += count;
    setError("empty Livox IMU packet");
    return;
  }
  // The nothrow form turns a failed allocation into counted drops instead of an exception passing
  // through the SDK's callback. From here on the function must reach the delete at its end.
  orvex_livox_imu_sample *samples = new (std::nothrow) orvex_livox_imu_sample[n];
  if (!samples) {
    agent_lock hold(&data_lock);
    status.imu_dropped += n;
    setError("failed to allocate Livox IMU callback buffer");
    return;
  }
  size_t accepted = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t *p = packet->data + i * kImuRecordBytes;
    float v[6];
    for (size_t k = 0; k < 6; ++k) {
      const uint32_t bits = orvex::le::load32(p + 4 * k);
      std::memcpy(&v[k], &bits, sizeof bits);
    }
    // Scales the three acceleration values by standard gravity to m/s². The products are tested as
    // well as the inputs, because a very large finite float can become infinite when scaled.
    float acc[3] = {v[3] * kStandardGravity, v[4] * kStandardGravity, v[5] * kStandardGravity};
    bool finite = true;
    for (float f : v) finite = finite && std::isfinite(f);
    for (float f : acc) finite = finite && std::isfinite(f);
    if (!finite) continue;
    uint64_t raw = packet->timestamp;
    if (n > 1) {
      // Spreads the samples evenly over the packet's interval, given in 0.1 µs units, hence the
      // factor 100 to nanoseconds. With n = 5 and an interval of 1000, sample 2 lies 2 x 1000 x
      // 100 / 4 = 50000 ns after the packet stamp, and the last one lies the full 100000 ns after
      // it.
      const uint64_t step = static_cast<uint64_t>(i) * packet->time_interval * 100 / (n - 1);
      // On overflow the stamp becomes 0, which the resolver treats as missing and answers with
      // host time and no flags.
      if (__builtin_add_overflow(packet->timestamp, step, &raw)) raw = 0;
    }
    // Samples and point packets share one domain, so each sample counts as evidence towards the
    // same lock as a point packet.
    const lidar_time_result t = resolveTimestamp(raw, packet->time_type);
    orvex_livox_imu_sample &s = samples[accepted++];
    s = orvex_livox_imu_sample{};
    s.model = selected;
    s.device_type = device_type;
    s.time_type = packet->time_type;
    s.timestamp_flags = t.flags;
    s.handle = handle;
    s.raw_timestamp_ns = raw;
    s.resolved_timestamp_us = t.resolved_us;
    for (size_t k = 0; k < 3; ++k) {
      s.gyro[k] = v[k];
      s.acceleration[k] = acc[k];
    }
  }
  const uint64_t now = monotonic_ns();
  {
    agent_lock hold(&data_lock);
    if (status.connected && status.handle == handle) {
      status.imu_packets += 1;
      if (count > n) status.imu_dropped += count - n;
      for (size_t i = 0; i < accepted; ++i) {
        // Numbers start at 1 after each start and follow queue order. Samples pushed out of a full
        // ring keep their numbers, so a reader sees the loss as a gap.
        samples[i].sample_id = ++imu_counter;
        if (imu_count == kRingSlots) {
          imu_head = (imu_head + 1) % kRingSlots;
          --imu_count;
          status.imu_dropped += 1;
        }
        imu[(imu_head + imu_count) % kRingSlots] = samples[i];
        ++imu_count;
      }
      status.imu_samples += accepted;
      // The samples skipped as non-finite; those the packet claimed but did not contain were added
      // above.
      status.imu_dropped += n - accepted;
      if (accepted > 0) {
        status.connected = 1;
        status.device_type = device_type;
        status.handle = handle;
        last_imu_ns = now;
      }
    }
  }
  delete[] samples;
}

// Requires an absolute directory path. Once the arguments pass, *out is null on failure, and on
// success the caller owns the object and releases it with orvex_livox_destroy.
int orvex_livox_create(const char *config_dir, orvex_livox_lidar **out) {
  if (!config_dir || config_dir[0] != '/' || !out) return -EINVAL;
  *out = nullptr;
  orvex_livox_lidar *lidar = new (std::nothrow) orvex_livox_lidar;
  if (!lidar) return -ENOMEM;
  try {
    lidar->config_dir = config_dir;
  } catch (...) {
    delete lidar;
    return -ENOMEM;
  }
  lidar->status.valid = 1;
  *out = lidar;
  return 0;
}

int orvex_livox_configure_network(orvex_livox_lidar *lidar, const char *host_ip, const char *lidar_ip) {
  if (!lidar || !host_ip || !lidar_ip || !host_ip[0] || !lidar_ip[0]) return -EINVAL;
  agent_lock api(&lidar->api_lock);
  if (lidar->active.load()) return -EBUSY;
  // Both strings are built before the lock and then swapped in, so a failed allocation leaves the
  // old pair intact and onInfo, which reads lidar_ip under data_lock, cannot see a half-written
  // address.
  try {
    std::string host = host_ip;
    std::string target = lidar_ip;
    agent_lock data(&lidar->data_lock);
    lidar->host_ip.swap(host);
    lidar->lidar_ip.swap(target);
  } catch (...) {
    return -ENOMEM;
  }
  return 0;
}

// Starting again with the running model succeeds without doing anything; another model gives
// -EBUSY until stop. An unreadable configuration returns before the old rings and counters are
// cleared, with only the error text changed.
int orvex_livox_start(orvex_livox_lidar *lidar, uint8_t model) {
  if (!lidar || (model != 1 && model != 2)) return -EINVAL;
  agent_lock api(&lidar->api_lock);
  if (lidar->active.load()) return model == lidar->model.load() ? 0 : -EBUSY;

  const std::string path = lidar->config_dir + "/" + (model == 2 ? "mid360s.json" : "mid360.json");
  if (access(path.c_str(), R_OK) != 0) {
    const int err = errno ? errno : EACCES;
    agent_lock data(&lidar->data_lock);
    lidar->setError("selected Livox configuration is not readable");
    return -err;
  }
  {
    agent_lock hold(&lidar->time_lock);
    lidar_time_start(&lidar->domain, &lidar->observation, agent_current_tai_offset_seconds());
  }
  {
    // Clears everything the previous session left, including totals and sample numbering. This
    // happens before the callbacks are registered, so no new data is lost to it.
    agent_lock data(&lidar->data_lock);
    lidar->emptyRings();
    lidar->imu_counter = 0;
    lidar->last_point_ns = lidar->last_imu_ns = 0;
    lidar->control_state = kControlIdle;
    lidar->status = orvex_lidar_status{};
    lidar->status.valid = 1;
    lidar->status.model = model;
  }
  lidar->model.store(model);
  const livox_sdk_ops *sdk = livox_sdk_get();
  if (sdk == nullptr) {
    agent_lock data(&lidar->data_lock);
    lidar->setError("Livox SDK2 is not installed");
    lidar->model.store(0);
    return -ENODEV;
  }
  lidar->sdk = sdk;
  sdk->disable_console_logger();
  if (!sdk->init(path.c_str(), lidar->host_ip.c_str(), nullptr)) {
    agent_lock data(&lidar->data_lock);
    lidar->setError("Livox SDK2 initialization failed; check Ethernet IP and ports");
    lidar->model.store(0);
    return -EIO;
  }
  // Set before the callbacks are registered and the SDK is started; an info message arriving while
  // it was still 0 would be ignored and the control chain would not begin.
  lidar->active.store(1);
  sdk->set_point_cloud_callback(pointCloudCallback, lidar);
  sdk->set_imu_data_callback(imuDataCallback, lidar);
  sdk->set_info_change_callback(infoChangeCallback, lidar);
  if (!sdk->start()) {
    // Cleared before uninit so that a callback still arriving returns at its first check.
    lidar->active.store(0);
    sdk->uninit();
    agent_lock data(&lidar->data_lock);
    lidar->setError("Livox SDK2 start failed");
    return -EIO;
  }
  {
    agent_lock data(&lidar->data_lock);
    lidar->status.running = 1;
    lidar->status.error[0] = '\0';
  }
  agent_log("orvex-agent: Livox SDK2 started model=%s config=%s\n", model_name(model), path.c_str());
  return 0;
}

// Can be called when nothing is running: the exchange lets uninit run only for an active session,
// while the rest just resets state. Totals, serial and address remain in the status until the next
// start.
int orvex_livox_stop(orvex_livox_lidar *lidar) {
  if (!lidar) return -EINVAL;
  agent_lock api(&lidar->api_lock);
  // No wrapper lock is held here, so SDK threads inside a callback can finish.
  if (lidar->active.exchange(0) != 0) lidar->sdk->uninit();
  {
    agent_lock hold(&lidar->time_lock);
    lidar_time_reset(&lidar->domain);
  }
  {
    agent_lock data(&lidar->data_lock);
    lidar->emptyRings();
    lidar->control_state = kControlIdle;
    lidar->status.running = 0;
    lidar->status.connected = 0;
    lidar->status.streaming = 0;
    lidar->status.model = 0;
  }
  lidar->model.store(0);
  agent_log("orvex-agent: Livox SDK2 stopped\n");
  return 0;
}

// Stop shuts the SDK down first, so its callbacks no longer use the object when it is freed. The
// caller must make sure no other call on it is still in progress.
void orvex_livox_destroy(orvex_livox_lidar *lidar) {
  if (!lidar) return;
  orvex_livox_stop(lidar);
  delete lidar;
}

// Returns -EAGAIN both when the ring is empty and while a short queue is still worth waiting for:
// 3 packets with the oldest 4 ms old wait, but are delivered once it reaches 10 ms or 12 are
// queued. `batch` is left untouched in those cases.
int orvex_livox_read_batch(orvex_livox_lidar *lidar, orvex_livox_batch *batch) {
  if (!lidar || !batch) return -EINVAL;
  const uint64_t now = monotonic_ns();
  agent_lock data(&lidar->data_lock);
  if (lidar->point_count == 0) return -EAGAIN;
  point_slot &oldest = lidar->points[lidar->point_head];
  // An unknown arrival time counts as old.
  const uint64_t age_us = oldest.arrival_ns == 0 || now < oldest.arrival_ns
                              ? UINT64_MAX
                              : (now - oldest.arrival_ns) / 1000;
  if (orvex_livox_batch_dequeue_should_wait(lidar->point_count, age_us)) return -EAGAIN;
  std::memcpy(batch, &oldest.batch,
              offsetof(orvex_livox_batch, points) + oldest.batch.point_count * sizeof(orvex_lidar_point));
  oldest.arrival_ns = 0;
  lidar->point_head = (lidar->point_head + 1) % kRingSlots;
  --lidar->point_count;
  orvex_livox_batch_merge_state state{};
  // Must follow the copy, since merging continues from the contents of `batch`, not from the ring
  // slot.
  orvex_livox_batch_merge_begin(&state, batch);
  while (lidar->point_count > 0) {
    point_slot &next = lidar->points[lidar->point_head];
    // The first packet that does not continue the batch stays queued and becomes the start of a
    // later read, so order is kept and nothing is skipped.
    if (!orvex_livox_batch_merge_append(&state, batch, &next.batch)) break;
    next.arrival_ns = 0;
    lidar->point_head = (lidar->point_head + 1) % kRingSlots;
    --lidar->point_count;
  }
  return 0;
}

int orvex_livox_read_imu_sample(orvex_livox_lidar *lidar, orvex_livox_imu_sample *sample) {
  if (!lidar || !sample) return -EINVAL;
  agent_lock data(&lidar->data_lock);
  if (lidar->imu_count == 0) return -EAGAIN;
  *sample = lidar->imu[lidar->imu_head];
  lidar->imu_head = (lidar->imu_head + 1) % kRingSlots;
  --lidar->imu_count;
  return 0;
}

// Supplies the observations from which timestamps are predicted. The generation is stored with
// each one, so an observation made before a sensor clock change is not used afterwards.
void orvex_livox_observe_sensor_time(orvex_livox_lidar *lidar, uint64_t device_time_ns, int source) {
  if (!lidar) return;
  const uint64_t generation = lidar_clock_mapping_get().generation;
  const uint64_t now = monotonic_ns();
  agent_lock hold(&lidar->time_lock);
  lidar_time_observe(&lidar->observation, device_time_ns, source, now, generation);
}

void orvex_livox_get_status(orvex_livox_lidar *lidar, orvex_lidar_status *status) {
  if (!status) return;
  if (!lidar) {
    *status = orvex_lidar_status{};
    return;
  }
  agent_lock data(&lidar->data_lock);
  // Read under the lock: a packet stored while this waited for it carries a
  // later arrival time than a reading taken before, and would look stale.
  const uint64_t now = monotonic_ns();
  *status = lidar->status;
  // Either stream is enough to count as streaming, provided its last packet is at most 2 s old. A
  // time of 0 means nothing has arrived since start.
  auto fresh = [now](uint64_t t) { return t != 0 && now >= t && now - t <= kStreamingNs; };
  status->streaming =
      lidar->status.running && (fresh(lidar->last_point_ns) || fresh(lidar->last_imu_ns)) ? 1 : 0;
}
