/*
 * Simulates a Livox LiDAR in two independent halves. The first is an in-process SDK:
 * livox_sdk_platform() returns a table of functions that work on a single Device, whose thread
 * announces the LiDAR, answers control requests and delivers point and IMU packets through
 * callbacks. The client calls init, then start, then sends requests using the announced handle,
 * and ends with uninit, which also forgets the callbacks. The second half, LivoxControlPeer,
 * answers discovery, query and set frames over UDP from its own thread. Each half guards its state
 * with its own mutex.
 */
#include "sim/livox_device.hpp"
#include "sim/sim_tai.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/services/lidar/livox_sdk.h"
#include "orvex/common/le.hpp"
#include "orvex/common/livox_control.hpp"

namespace orvex::sim {
namespace {

using steady = std::chrono::steady_clock;

// Settings read from the JSON file passed to sdk_init(); a key that is absent keeps the default
// given here.
struct DeviceConfig {
  uint8_t device_type = LIVOX_SDK_DEVICE_MID360;
  std::string serial = "SIM36000000001";
  std::string lidar_ip = "192.168.1.12";
  // Selects the clock behind packet timestamps: 0 is the monotonic clock, other values are the
  // real-time clock plus an offset. See device_clock_ns().
  uint8_t time_type = 1;
  bool clock_offset_given = false;
  int64_t clock_offset_s = 0;
  // 0 means the type the client requested; any other value overrides that request.
  uint8_t forced_data_type = 0;
  uint32_t points_per_second = 200000;
  uint32_t imu_rate_hz = 200;
  uint32_t announce_ms = 50;
  // Name of the step, such as "set-work-mode", that is turned down at the call itself, with no
  // callback.
  std::string refuse_request;
  // Name of the step that is accepted but whose callback then reports an error.
  std::string fail_request;
  bool silent = false;
  bool fail_init = false;
  bool fail_start = false;
  bool measuring = false;
  uint32_t imu_per_packet = 1;
};

// A request waiting for its answer. All of them get the same delay and are queued under the lock,
// so the deque stays ordered by `due` and run_device() need look only at the front.
struct PendingControl {
  steady::time_point due;
  std::string step;
  uint32_t handle;
  livox_sdk_control_callback cb;
  void *user;
  uint8_t data_type;  // set-point-data-type
};

constexpr auto kControlDelay = std::chrono::milliseconds(3);
constexpr uint32_t kPacketPoints = 96;
// Points and IMU packets share this limit per pass. When the thread has fallen behind, it still
// returns to the stop flag, the announcement and the control answers after 64 packets.
constexpr size_t kMaxBurst = 64;
// Sizes the IMU buffer in run_device(); read_config() rejects a larger configured count, which
// keeps the writes in bounds.
constexpr uint32_t kMaxImuPerPacket = 8;

// State shared by the SDK functions and the device thread, guarded by `m`. `cv` wakes the thread
// early when a request is queued or a stop is asked for.
struct Device {
  std::mutex m;
  std::condition_variable cv;
  bool initialised = false;
  bool running = false;
  bool stop = false;
  DeviceConfig config;
  uint32_t handle = 0;
  livox_sdk_data_callback point_cb = nullptr;
  void *point_user = nullptr;
  livox_sdk_data_callback imu_cb = nullptr;
  void *imu_user = nullptr;
  livox_sdk_info_callback info_cb = nullptr;
  void *info_user = nullptr;
  std::deque<PendingControl> pending;
  LivoxSimStats stats;
  std::thread thread;
};

// The SDK functions are plain function pointers with no context argument, so they all reach their
// state through this one instance.
Device &device() {
  static Device d;
  return d;
}

uint64_t clock_ns(clockid_t id) {
  struct timespec ts {};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The device's own clock for its time type.
// Time type 1 (PTP) is the board's PTP master's TAI, type 2 (GNSS PPS) UTC,
// unless the configuration names an offset.
uint64_t device_clock_ns(const DeviceConfig &c) {
  if (c.time_type == 0) return clock_ns(CLOCK_MONOTONIC);
  // An offset given in the configuration wins even when it is 0; without one, time type 1 takes
  // the TAI offset and the other types take none.
  const int64_t offset_s = c.clock_offset_given ? c.clock_offset_s : c.time_type == 1 ? sim_tai_offset_seconds() : 0;
  // A negative offset works too: the cast wraps it and the unsigned addition wraps back, so -1 s
  // yields the clock minus 1,000,000,000 ns.
  return clock_ns(CLOCK_REALTIME) + static_cast<uint64_t>(offset_s * 1'000'000'000ll);
}

// Leaves `*out` untouched unless the whole file is accepted, so a bad file cannot leave a
// half-filled configuration.
bool read_config(const char *path, DeviceConfig *out) {
  std::ifstream in(path);
  if (!in) return false;
  // Exceptions are switched off for parsing, so broken JSON comes back as a discarded value. The
  // get() calls below do throw on a wrong type, hence the try block.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  DeviceConfig c;
  try {
    if (j.contains("device_type")) c.device_type = j.at("device_type").get<uint8_t>();
    if (j.contains("serial")) c.serial = j.at("serial").get<std::string>();
    if (j.contains("lidar_ip")) c.lidar_ip = j.at("lidar_ip").get<std::string>();
    if (j.contains("time_type")) c.time_type = j.at("time_type").get<uint8_t>();
    if (j.contains("clock_offset_s")) {
      c.clock_offset_s = j.at("clock_offset_s").get<int64_t>();
      c.clock_offset_given = true;
    }
    if (j.contains("point_data_type")) c.forced_data_type = j.at("point_data_type").get<uint8_t>();
    if (j.contains("points_per_second")) c.points_per_second = j.at("points_per_second").get<uint32_t>();
    if (j.contains("imu_rate_hz")) c.imu_rate_hz = j.at("imu_rate_hz").get<uint32_t>();
    if (j.contains("announce_ms")) c.announce_ms = j.at("announce_ms").get<uint32_t>();
    if (j.contains("refuse_request")) c.refuse_request = j.at("refuse_request").get<std::string>();
    if (j.contains("fail_request")) c.fail_request = j.at("fail_request").get<std::string>();
    if (j.contains("silent")) c.silent = j.at("silent").get<bool>();
    if (j.contains("fail_init")) c.fail_init = j.at("fail_init").get<bool>();
    if (j.contains("fail_start")) c.fail_start = j.at("fail_start").get<bool>();
    if (j.contains("measuring")) c.measuring = j.at("measuring").get<bool>();
    if (j.contains("imu_samples_per_packet")) c.imu_per_packet = j.at("imu_samples_per_packet").get<uint32_t>();
  } catch (const nlohmann::json::exception &) {
    return false;
  }
  // The zero checks protect the divisions in run_device(). The last condition makes the time from
  // first to last IMU sample fit the packet's 16-bit field, counted in 100 ns: at 1000 Hz, 7
  // samples span 6 * 1,000,000 / 100 = 60000 and pass, while 8 span 70000 and are refused.
  if (c.points_per_second == 0 || c.points_per_second > 1'000'000 || c.imu_rate_hz == 0 ||
      c.imu_rate_hz > 1000 || c.imu_per_packet == 0 || c.imu_per_packet > kMaxImuPerPacket ||
      (c.imu_per_packet - 1) * (1'000'000'000ull / c.imu_rate_hz) / 100 > 65535)
    return false;
  *out = c;
  return true;
}

// One point packet of 96 points in `data_type`, a fixed pattern that moves
// with the packet number.
void fill_points(uint8_t *data, uint8_t data_type, uint64_t packet) {
  for (uint32_t i = 0; i < kPacketPoints; ++i) {
    // x advances by 10 per packet and repeats after 100 packets. All three coordinates are
    // multiples of 10, so dividing by 10 for the centimetre format loses nothing: packet 7 has x =
    // 5070, stored as 507.
    const int32_t x = 5000 + static_cast<int32_t>(packet % 100) * 10;
    const int32_t y = -1230 + static_cast<int32_t>(i) * 10;
    const int32_t z = 800;
    if (data_type == LIVOX_SDK_DATA_CARTESIAN_CM) {
      // A centimetre record takes 8 bytes with 16-bit coordinates, the other format 14 bytes with
      // 32-bit ones. run_device() uses the same two sizes for the packet length.
      uint8_t *p = data + i * 8;
      le::store16(p, static_cast<uint16_t>(static_cast<int16_t>(x / 10)));
      le::store16(p + 2, static_cast<uint16_t>(static_cast<int16_t>(y / 10)));
      le::store16(p + 4, static_cast<uint16_t>(static_cast<int16_t>(z / 10)));
      p[6] = static_cast<uint8_t>(i);
      p[7] = 0;
    } else {
      uint8_t *p = data + i * 14;
      le::store32(p, static_cast<uint32_t>(x));
      le::store32(p + 4, static_cast<uint32_t>(y));
      le::store32(p + 8, static_cast<uint32_t>(z));
      p[12] = static_cast<uint8_t>(i);
      p[13] = 0;
    }
  }
}

void store_f32(uint8_t *p, float v) {
  uint32_t bits;
  // Copies the bit pattern, so the float goes out in little-endian order whatever the host's byte
  // order.
  std::memcpy(&bits, &v, sizeof bits);
  le::store32(p, bits);
}

// The device thread. It holds the lock except while waiting or inside a client callback, and each
// pass handles at most one announcement or one control answer before looking at data. Callbacks
// run without the lock because a client may send a request from inside one, and queue_request()
// takes the same mutex. sdk_uninit() must not be called from a callback, since it joins this
// thread.
void run_device() {
  Device &d = device();
  std::unique_lock<std::mutex> lock(d.m);
  // A snapshot for the whole run. `silent` is the exception: it is read from d.config on each
  // streaming pass, so livox_sim_set_silent() works while running.
  const DeviceConfig config = d.config;
  const auto start = steady::now();
  const auto announce_at = start + std::chrono::milliseconds(config.announce_ms);
  bool announced = false;
  // Point spacing in ns and the 96-point packet period.
  const uint64_t spacing_ns = 1'000'000'000ull / config.points_per_second;
  // At the default 200000 points per second the spacing is 5000 ns and a packet covers 96 * 5000 =
  // 480000 ns.
  const uint64_t packet_ns = spacing_ns * kPacketPoints;
  const uint64_t sample_ns = 1'000'000'000ull / config.imu_rate_hz;
  const uint64_t imu_ns = sample_ns * config.imu_per_packet;  // one IMU packet
  uint64_t point_index = 0;
  uint64_t imu_index = 0;
  steady::time_point stream_start{};
  uint64_t device_start_ns = 0;
  bool streaming = false;
  // Sized for the larger 14-byte record, so either data type fits.
  uint8_t point_buf[LIVOX_SDK_PACKET_HEADER_BYTES + kPacketPoints * 14];
  uint8_t imu_buf[24 * kMaxImuPerPacket];

  while (!d.stop) {
    const auto now = steady::now();
    // Announcement.
    if (!announced && now >= announce_at) {
      announced = true;
      // A device left measuring by an earlier host streams from the start.
      if (config.measuring) d.stats.measuring = true;
      livox_sdk_device_info info{};
      info.device_type = config.device_type;
      // Copying one byte less than the field into a zeroed struct keeps the terminator when the
      // configured text is too long.
      std::strncpy(info.serial, config.serial.c_str(), sizeof info.serial - 1);
      std::strncpy(info.lidar_ip, config.lidar_ip.c_str(), sizeof info.lidar_ip - 1);
      // The callback and its user pointer are copied under the lock, so the pair belongs together
      // even if the client replaces it meanwhile.
      const auto cb = d.info_cb;
      void *user = d.info_user;
      const uint32_t handle = d.handle;
      lock.unlock();
      if (cb) cb(handle, &info, user);
      lock.lock();
      // Time has passed and the state may have changed while the lock was free, so start again
      // with a fresh clock and a new look at the stop flag.
      continue;
    }
    // Control answers.
    if (!d.pending.empty() && d.pending.front().due <= now) {
      PendingControl c = d.pending.front();
      d.pending.pop_front();
      livox_sdk_control_response response{};
      // A failed step leaves the device state as it was. The callback still gets status 0; the
      // failure is carried in the response.
      if (c.step == config.fail_request) {
        response.return_code = 1;
        response.error_key = 1;
      } else if (c.step == "set-point-data-type") {
        d.stats.point_data_type = c.data_type;
      } else if (c.step == "enable-imu-data") {
        d.stats.imu_enabled = true;
      } else if (c.step == "set-work-mode") {
        d.stats.measuring = true;
      }
      lock.unlock();
      if (c.cb) c.cb(0, c.handle, &response, c.user);
      lock.lock();
      continue;
    }
    // Data.
    if (d.stats.measuring && !streaming) {
      streaming = true;
      stream_start = now;
      device_start_ns = device_clock_ns(config);
      point_index = imu_index = 0;
    }
    // Work out the latest time to sleep until: 20 ms ahead at most, or sooner for a pending
    // announcement, control answer or packet.
    steady::time_point next = now + std::chrono::milliseconds(20);
    if (!announced && announce_at < next) next = announce_at;
    if (!d.pending.empty() && d.pending.front().due < next) next = d.pending.front().due;
    if (streaming) {
      const uint64_t elapsed = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - stream_start).count());
      size_t burst = 0;
      const bool silent = d.config.silent;
      // Packet k is due k * packet_ns after the start, so the first goes out at once. Counting
      // from the origin instead of from the last packet keeps delays from adding up, and a late
      // thread catches up here.
      while (point_index * packet_ns <= elapsed && burst < kMaxBurst) {
        const uint64_t k = point_index++;
        ++burst;
        // A silent device still uses up the packet's index. When it speaks again, timestamps
        // continue at the right time and the missed packets are not sent; they are not counted in
        // the statistics either.
        if (silent) continue;
        const uint8_t type = config.forced_data_type ? config.forced_data_type : d.stats.point_data_type;
        const size_t point_size = type == LIVOX_SDK_DATA_CARTESIAN_CM ? 8 : 14;
        fill_points(point_buf + LIVOX_SDK_PACKET_HEADER_BYTES, type, k);
        livox_sdk_packet packet{};
        packet.length = LIVOX_SDK_PACKET_HEADER_BYTES + kPacketPoints * point_size;
        // Time from the first point to the last in units of 100 ns, so 95 gaps for 96 points: 5000
        // * 95 / 100 = 4750 at the default rate.
        packet.time_interval = static_cast<uint16_t>(spacing_ns * (kPacketPoints - 1) / 100);
        packet.point_count = kPacketPoints;
        packet.data_type = type;
        packet.time_type = config.time_type;
        // Computed from the index, so timestamps are evenly spaced however late the callback runs.
        packet.timestamp = device_start_ns + k * packet_ns;
        packet.data = point_buf + LIVOX_SDK_PACKET_HEADER_BYTES;
        ++d.stats.point_packets;
        const auto cb = d.point_cb;
        void *user = d.point_user;
        const uint32_t handle = d.handle;
        lock.unlock();
        if (cb) cb(handle, config.device_type, &packet, user);
        lock.lock();
        // sdk_uninit() may have set the flag while the lock was free; leaving here avoids
        // delivering the rest of the burst.
        if (d.stop) return;
      }
      while (d.stats.imu_enabled && imu_index * imu_ns <= elapsed && burst < kMaxBurst) {
        const uint64_t k = imu_index++;
        ++burst;
        if (silent) continue;
        for (uint32_t i = 0; i < config.imu_per_packet; ++i) {
          // One sample is six floats, 24 bytes, with constant values.
          uint8_t *p = imu_buf + 24 * i;
          store_f32(p, 0.01f);
          store_f32(p + 4, -0.02f);
          store_f32(p + 8, 0.03f);
          store_f32(p + 12, 0.0f);
          store_f32(p + 16, 0.0f);
          store_f32(p + 20, 1.0f);
        }
        livox_sdk_packet packet{};
        packet.length = LIVOX_SDK_PACKET_HEADER_BYTES + 24 * config.imu_per_packet;
        // Zero when a packet holds a single sample. read_config() has already made sure the value
        // fits in 16 bits.
        packet.time_interval = static_cast<uint16_t>((config.imu_per_packet - 1) * sample_ns / 100);
        packet.point_count = static_cast<uint16_t>(config.imu_per_packet);
        packet.data_type = LIVOX_SDK_DATA_IMU;
        packet.time_type = config.time_type;
        packet.timestamp = device_start_ns + k * imu_ns;
        packet.data = imu_buf;
        ++d.stats.imu_packets;
        const auto cb = d.imu_cb;
        void *user = d.imu_user;
        const uint32_t handle = d.handle;
        lock.unlock();
        if (cb) cb(handle, config.device_type, &packet, user);
        lock.lock();
        if (d.stop) return;
      }
      // Callbacks take time, so more packets may be due by now. The thread goes to sleep only
      // after a pass that found nothing to send.
      if (burst > 0) continue;
      const auto next_point = stream_start + std::chrono::nanoseconds(point_index * packet_ns);
      if (next_point < next) next = next_point;
      if (d.stats.imu_enabled) {
        const auto next_imu = stream_start + std::chrono::nanoseconds(imu_index * imu_ns);
        if (next_imu < next) next = next_imu;
      }
    }
    // Waiting releases the lock, which lets the SDK functions in. An early or spurious wake-up
    // does no harm, because the loop works out again what is due.
    d.cv.wait_until(lock, next);
  }
}

void sdk_disable_console_logger() {}

// Fails if already initialised, and checks the configuration and address before touching the
// shared state, so a failed call changes nothing. It does not clear the callbacks; sdk_uninit()
// does that.
bool sdk_init(const char *config_path, const char *host_ip, const void *) {
  Device &d = device();
  std::lock_guard<std::mutex> lock(d.m);
  if (d.initialised || !config_path || !host_ip) return false;
  DeviceConfig c;
  if (!read_config(config_path, &c) || c.fail_init) return false;
  in_addr a{};
  if (inet_pton(AF_INET, c.lidar_ip.c_str(), &a) != 1) return false;
  d.config = c;
  d.handle = a.s_addr;  // the SDK's handle: the address bytes in wire order
  d.stats = LivoxSimStats{};
  d.stats.point_data_type = LIVOX_SDK_DATA_CARTESIAN_MM;
  d.pending.clear();
  d.initialised = true;
  return true;
}

// Needs a successful sdk_init() and refuses a second start. The new thread blocks on the mutex
// until this function returns, so it sees the finished state.
bool sdk_start() {
  Device &d = device();
  std::lock_guard<std::mutex> lock(d.m);
  if (!d.initialised || d.running || d.config.fail_start) return false;
  // sdk_uninit() leaves the flag set, so it has to be cleared before a restart.
  d.stop = false;
  d.running = true;
  d.stats.running = true;
  d.thread = std::thread(run_device);
  return true;
}

void sdk_uninit() {
  Device &d = device();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(d.m);
    d.stop = true;
    // The thread is moved out under the lock but joined without it, because run_device() needs the
    // lock to notice the stop flag; joining while holding it would deadlock.
    thread = std::move(d.thread);
  }
  d.cv.notify_all();
  if (thread.joinable()) thread.join();
  // Callbacks are cleared after the join, so none can run once this function has returned. They
  // must be set again before the next start.
  std::lock_guard<std::mutex> lock(d.m);
  d.initialised = false;
  d.running = false;
  d.stats.running = false;
  d.pending.clear();
  d.point_cb = d.imu_cb = nullptr;
  d.info_cb = nullptr;
  d.point_user = d.imu_user = d.info_user = nullptr;
}

// May be called while streaming: the next packet uses the new pair, while a callback already under
// way finishes with the old one.
void sdk_set_point_cb(livox_sdk_data_callback cb, void *user) {
  Device &d = device();
  std::lock_guard<std::mutex> lock(d.m);
  d.point_cb = cb;
  d.point_user = user;
}

void sdk_set_imu_cb(livox_sdk_data_callback cb, void *user) {
  Device &d = device();
  std::lock_guard<std::mutex> lock(d.m);
  d.imu_cb = cb;
  d.imu_user = user;
}

void sdk_set_info_cb(livox_sdk_info_callback cb, void *user) {
  Device &d = device();
  std::lock_guard<std::mutex> lock(d.m);
  d.info_cb = cb;
  d.info_user = user;
}

// Returns -1 when the device is not running or the handle is not its own, 1 when the configuration
// refuses the step, and 0 when it is queued. `cb` is called later from the device thread, and only
// for requests that returned 0.
int queue_request(const char *step, uint32_t handle, livox_sdk_control_callback cb, void *user,
                  uint8_t data_type) {
  Device &d = device();
  {
    std::lock_guard<std::mutex> lock(d.m);
    if (!d.running || handle != d.handle) return -1;
    // Counted before the refusal check, so refused requests are included.
    ++d.stats.requests;
    if (d.config.refuse_request == step) return 1;
    d.pending.push_back({steady::now() + kControlDelay, step, handle, cb, user, data_type});
  }
  // Without this the thread could sleep past the 3 ms delay, up to its 20 ms limit.
  d.cv.notify_all();
  return 0;
}

int sdk_set_point_data_type(uint32_t handle, uint8_t type, livox_sdk_control_callback cb, void *user) {
  // An unsupported type is rejected before queueing, so it is not counted as a request.
  if (type != LIVOX_SDK_DATA_CARTESIAN_MM && type != LIVOX_SDK_DATA_CARTESIAN_CM) return -1;
  return queue_request("set-point-data-type", handle, cb, user, type);
}

int sdk_enable_imu_data(uint32_t handle, livox_sdk_control_callback cb, void *user) {
  return queue_request("enable-imu-data", handle, cb, user, 0);
}

int sdk_set_work_mode(uint32_t handle, uint8_t mode, livox_sdk_control_callback cb, void *user) {
  if (mode != LIVOX_SDK_WORK_MODE_NORMAL) return -1;
  return queue_request("set-work-mode", handle, cb, user, 0);
}

// Initialised by position, so the order must match the members of livox_sdk_ops.
const livox_sdk_ops kOps = {
    sdk_disable_console_logger, sdk_init,         sdk_start,           sdk_uninit,
    sdk_set_point_cb,           sdk_set_imu_cb,   sdk_set_info_cb,     sdk_set_point_data_type,
    sdk_enable_imu_data,        sdk_set_work_mode,
};

}  // namespace

LivoxSimStats livox_sim_stats() {
  Device &d = device();
  std::lock_guard<std::mutex> lock(d.m);
  return d.stats;
}

// Takes effect on the device thread's next pass. sdk_init() replaces the whole configuration, so
// call this after it.
void livox_sim_set_silent(bool silent) {
  Device &d = device();
  std::lock_guard<std::mutex> lock(d.m);
  d.config.silent = silent;
}

}  // namespace orvex::sim

// The SDK library's entry (the agent opens the library and looks it up).
extern "C" __attribute__((visibility("default"))) const livox_sdk_ops *livox_sdk_platform() {
  return &orvex::sim::kOps;
}

// The Livox control protocol side of the simulated device.
namespace orvex::sim {
namespace {

namespace lc = orvex::livox_control;

int bind_udp(const std::string &ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    // close() may overwrite errno, and the caller reports the reason for the failure from it.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

LivoxControlPeer::LivoxControlPeer(LivoxControlConfig config) : config_(std::move(config)) {}

LivoxControlPeer::~LivoxControlPeer() { stop(); }

// On failure errno tells why. If the second bind fails, the first socket stays open until stop()
// or the destructor closes it.
bool LivoxControlPeer::start() {
  command_fd_ = bind_udp(config_.lidar_ip, config_.command_port);
  if (command_fd_ < 0) return false;
  discovery_fd_ = bind_udp(config_.lidar_ip, config_.discovery_port);
  if (discovery_fd_ < 0) return false;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

// Joins before closing, so run() never polls a descriptor that has been closed. Repeated calls are
// harmless, as the thread is no longer joinable and the descriptors are -1.
void LivoxControlPeer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int *fd : {&command_fd_, &discovery_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

LivoxControlStats LivoxControlPeer::stats() const {
  std::lock_guard<std::mutex> lock(m_);
  return stats_;
}

// The value lives in config_, which answer() changes on the peer's thread, hence the lock.
uint8_t LivoxControlPeer::work_state() const {
  std::lock_guard<std::mutex> lock(m_);
  return config_.work_state;
}

uint8_t LivoxControlPeer::speed() const {
  std::lock_guard<std::mutex> lock(m_);
  return config_.speed;
}

void LivoxControlPeer::run() {
  uint8_t buf[2048];
  while (!stop_) {
    pollfd p[2] = {{command_fd_, POLLIN, 0}, {discovery_fd_, POLLIN, 0}};
    // The timeout bounds how long stop() waits for the thread to notice the flag, about 50 ms when
    // idle.
    if (poll(p, 2, 50) <= 0) continue;
    for (auto &q : p) {
      if (!(q.revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(q.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n > 0) answer(q.fd, buf, static_cast<size_t>(n), &from, len);
    }
  }
}

// Handles one datagram: the reply data is built under the lock, then framed and sent after it is
// released. A frame that fails a check gets no reply at all, though it is still counted.
void LivoxControlPeer::answer(int fd, const uint8_t *data, size_t size, const void *from, unsigned from_len) {
  lc::Frame request;
  std::vector<uint8_t> reply_data;
  {
    std::lock_guard<std::mutex> lock(m_);
    ++stats_.frames;
    // Only requests from a host have both types 0; the replies below carry 1 in both.
    if (lc::decode(data, size, &request) != 0 || request.command_type != 0 || request.sender_type != 0) return;
    const bool on_discovery = fd == discovery_fd_;
    // Discovery is answered on the discovery socket alone, and every other command on the command
    // socket alone.
    if (on_discovery != (request.command == lc::kCommandDiscovery)) return;
    if (request.command == lc::kCommandDiscovery) {
      ++stats_.discoveries;
      // Bytes left at zero include the return code in byte 0. The device type is in byte 1, the
      // address in bytes 18 to 21 and the port in the last two.
      reply_data.assign(24, 0);
      reply_data[1] = config_.device_type;
      in_addr a{};
      inet_pton(AF_INET, (config_.announced_ip.empty() ? config_.lidar_ip : config_.announced_ip).c_str(), &a);
      std::memcpy(reply_data.data() + 18, &a.s_addr, 4);
      le::store16(reply_data.data() + 22, config_.announced_port ? config_.announced_port : config_.command_port);
    } else if (request.command == lc::kCommandQuery && request.data.size() == 6) {
      ++stats_.queries;
      if (config_.silent_queries > 0) {
        // Leaves this many queries unanswered, so the client has to cope with a timeout.
        --config_.silent_queries;
        return;
      }
      const uint16_t key = le::load16(request.data.data() + 4);
      std::vector<uint8_t> value;
      if (key == lc::kKeyModelText) {
        value.assign(config_.model_text.begin(), config_.model_text.end());
        value.push_back(0);
      } else if (key == lc::kKeyWorkState) {
        // A mode change advances by queries, not by time. With transition {6} and target 1, the
        // first query after the change answers 6, the second answers 1 and ends it.
        if (transitioning_) {
          if (transition_at_ < config_.transition.size()) {
            config_.work_state = config_.transition[transition_at_++];
          } else {
            config_.work_state = target_state_;
            transitioning_ = false;
          }
        }
        value.push_back(config_.work_state);
      } else if (key == lc::kKeyMotorSpeed) {
        value.push_back(config_.speed);
      } else {
        reply_data = {1};  // unknown key
      }
      if (reply_data.empty()) {
        // Return code 0, a key count of 1, the key, the value's length, then the value: a one-byte
        // state makes 8 bytes in total.
        reply_data.assign(7, 0);
        le::store16(reply_data.data() + 1, 1);
        le::store16(reply_data.data() + 3, key);
        le::store16(reply_data.data() + 5, static_cast<uint16_t>(value.size()));
        reply_data.insert(reply_data.end(), value.begin(), value.end());
      }
    } else if (request.command == lc::kCommandSet && request.data.size() == 9) {
      ++stats_.sets;
      const uint16_t key = le::load16(request.data.data() + 4);
      const uint8_t value = request.data[8];
      // Three zero bytes mean success; a rejected key is reported with code 1 and the key itself.
      reply_data.assign(3, 0);
      if (key == lc::kKeyWorkMode) {
        // The visible work state stays as it is until queries step through the transition. A new
        // request during one restarts it with the new target.
        target_state_ = value;
        transitioning_ = true;
        transition_at_ = 0;
      } else if (key == lc::kKeyMotorSpeed && value <= 1) {
        config_.speed = value;
      } else {
        reply_data[0] = 1;
        le::store16(reply_data.data() + 1, key);
      }
    } else {
      return;
    }
  }
  lc::Frame ack;
  // The echoed sequence lets the client match the reply to its request.
  ack.sequence = request.sequence;
  ack.command = request.command;
  ack.command_type = 1;
  ack.sender_type = 1;
  ack.data = reply_data;
  std::vector<uint8_t> bytes = lc::encode(ack);
  // Changed after encoding, so the frame no longer matches what lc::encode() produced.
  if (config_.bad_data_check) bytes[20] ^= 0xFF;
  const auto *to = static_cast<const sockaddr *>(from);
  if (config_.stale_sequence_first) {
    lc::Frame stale = ack;
    // The same reply with a sequence the client did not send goes first; a client has to skip it
    // and wait for the real one.
    stale.sequence = request.sequence + 1000;
    const std::vector<uint8_t> other = lc::encode(stale);
    sendto(fd, other.data(), other.size(), 0, to, from_len);
  }
  sendto(fd, bytes.data(), bytes.size(), 0, to, from_len);
}

}  // namespace orvex::sim
