// The Livox driver's packet intake and the merge of its point packets into
// batches: point and IMU packets handed to the driver's SDK callbacks as the
// Livox SDK hands them over, on the agent's clock (the input's), and the
// batches and samples read back as the LiDAR stream reads them.
//
// The Livox SDK of this program is a table of its own that starts at once,
// reports one device and keeps the driver's callbacks. Input: byte 0 picks
// the model (bit 0: Mid-360S); then operations, each an operation byte and
// its values: 0 a point packet (data type, time type, interval, count,
// timestamp, its data: as many bytes as the input gives up to the count's,
// or, for a packet that continues the last one, made up from the last
// packet's spacing), 1 an IMU packet, 2 a read (after the clock moved on by
// a step), 3 a Sensor Board time observation, 4 a packet of another device
// type.
//
// Invariants: every point offered is either read in a batch or counted as
// dropped, and every IMU sample likewise; a batch holds at most the record's
// points of one data type and is one stored packet or a run of up to twelve
// whole 96-point packets, in the order they came (no more come than the
// driver's ring holds); points keep the converted values
// (centimetres become whole ten millimetres) and their line pattern;
// timestamp flags are only the synchronised and offset-removed bits.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/agent_clock.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "services/lidar/lidar_encode.h"
#include "services/lidar/lidar_records.h"
#include "services/lidar/livox_lidar.h"
#include "services/lidar/livox_sdk.h"

namespace {

// ---- The SDK of this program -------------------------------------------

struct Sdk {
  livox_sdk_data_callback points = nullptr;
  void *points_user = nullptr;
  livox_sdk_data_callback imu = nullptr;
  void *imu_user = nullptr;
  livox_sdk_info_callback info = nullptr;
  void *info_user = nullptr;
} g_sdk;

const livox_sdk_ops kOps = {
    [] {},
    [](const char *, const char *, const void *) { return true; },
    [] { return true; },
    [] { g_sdk = Sdk{}; },
    [](livox_sdk_data_callback cb, void *user) {
      g_sdk.points = cb;
      g_sdk.points_user = user;
    },
    [](livox_sdk_data_callback cb, void *user) {
      g_sdk.imu = cb;
      g_sdk.imu_user = user;
    },
    [](livox_sdk_info_callback cb, void *user) {
      g_sdk.info = cb;
      g_sdk.info_user = user;
    },
    // Control requests are taken and never completed: the point stream does
    // not wait for them.
    [](uint32_t, uint8_t, livox_sdk_control_callback, void *) { return 0; },
    [](uint32_t, livox_sdk_control_callback, void *) { return 0; },
    [](uint32_t, uint8_t, livox_sdk_control_callback, void *) { return 0; },
};

// ---- The agent's clock, moved by the input ---------------------------------

uint64_t g_mono_ns = 0;
uint64_t g_real_ns = 0;

int fake_gettime(clockid_t clock, struct timespec *ts) {
  const uint64_t ns = clock == CLOCK_REALTIME ? g_real_ns : g_mono_ns;
  ts->tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
  ts->tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
  return 0;
}

void advance(uint64_t ns) {
  g_mono_ns += ns;
  g_real_ns += ns;
}

orvex_livox_lidar *g_lidar = nullptr;
orvex_livox_batch g_batch;

uint64_t u64(orvex_fuzz::Cursor &in) { return in.u32() | static_cast<uint64_t>(in.u32()) << 32; }

void check_batch(const orvex_livox_batch &b, uint8_t model) {
  FUZZ_CHECK(b.point_count <= ORVEX_LIDAR_MAX_POINTS);
  FUZZ_CHECK(b.model == model);
  FUZZ_CHECK((b.timestamp_flags & ~(ORVEX_LIDAR_TIME_SYNCHRONIZED | ORVEX_LIDAR_TIME_OFFSET_REMOVED)) == 0);
  FUZZ_CHECK(b.data_type == LIVOX_SDK_DATA_CARTESIAN_MM || b.data_type == LIVOX_SDK_DATA_CARTESIAN_CM);
  for (uint16_t i = 0; i < b.point_count; ++i) {
    const orvex_lidar_point &p = b.points[i];
    FUZZ_CHECK(p.line == i % 4 && p.source_flag == 1);
    if (b.data_type == LIVOX_SDK_DATA_CARTESIAN_CM) FUZZ_CHECK(p.x % 10 == 0 && p.y % 10 == 0 && p.z % 10 == 0);
  }
}

}  // namespace


extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The driver logs every start, stop and connection.
  stderr = std::fopen("/dev/null", "w");
  agent_clock_set_gettime(fake_gettime);
  livox_sdk_set_ops(&kOps);
  char dir[] = "/tmp/orvex-fuzz-livox-XXXXXX";
  FUZZ_CHECK(mkdtemp(dir) != nullptr);
  for (const char *name : {"/mid360.json", "/mid360s.json"}) {
    FILE *f = std::fopen((std::string(dir) + name).c_str(), "w");
    FUZZ_CHECK(f != nullptr);
    std::fputs("{}\n", f);
    std::fclose(f);
  }
  FUZZ_CHECK(orvex_livox_create(dir, &g_lidar) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  orvex_fuzz::Cursor in(data, size);
  const uint8_t model = (in.byte() & 1u) != 0 ? 2 : 1;
  const uint8_t device_type = model == 2 ? LIVOX_SDK_DEVICE_MID360S : LIVOX_SDK_DEVICE_MID360;
  g_mono_ns = 5'000'000'000ull;
  g_real_ns = 1'700'000'000'000'000'000ull;
  FUZZ_CHECK(orvex_livox_start(g_lidar, model) == 0);
  FUZZ_CHECK(g_sdk.points != nullptr && g_sdk.imu != nullptr && g_sdk.info != nullptr);
  livox_sdk_device_info info{};
  info.device_type = device_type;
  std::memcpy(info.serial, "47MDL1234567890", 15);
  std::memcpy(info.lidar_ip, "192.168.1.3", 11);
  const uint32_t handle = 0x0301A8C0;
  g_sdk.info(handle, &info, g_sdk.info_user);

  uint64_t offered_points = 0, read_points = 0, offered_imu = 0, read_imu = 0;
  // The packets the driver stores, in order: usable points and timestamp.
  struct Stored {
    uint16_t points;
    uint64_t timestamp;
  };
  std::deque<Stored> stored;
  std::vector<uint8_t> body;
  // The last point packet, for packets that continue it.
  uint64_t last_ts = 0;
  uint16_t last_interval = 0;
  uint8_t last_type = LIVOX_SDK_DATA_CARTESIAN_MM, last_time_type = 0;

  auto drain = [&] {
    for (;;) {
      const int rc = orvex_livox_read_batch(g_lidar, &g_batch);
      if (rc == -EAGAIN) break;
      FUZZ_CHECK(rc == 0);
      check_batch(g_batch, model);
      read_points += g_batch.point_count;
      FUZZ_CHECK(!stored.empty() && stored.front().timestamp == g_batch.raw_timestamp_ns);
      unsigned packets = 0;
      uint32_t sum = 0;
      do {
        sum += stored.front().points;
        if (packets > 0) FUZZ_CHECK(stored.front().points == ORVEX_LIVOX_PACKET_POINTS);
        stored.pop_front();
        ++packets;
      } while (sum < g_batch.point_count && !stored.empty());
      FUZZ_CHECK(sum == g_batch.point_count);
      if (packets > 1) FUZZ_CHECK(packets <= ORVEX_LIVOX_MERGE_MAX_PACKETS);
    }
    orvex_livox_imu_sample s;
    while (orvex_livox_read_imu_sample(g_lidar, &s) == 0) {
      FUZZ_CHECK(s.model == model);
      for (int k = 0; k < 3; ++k) FUZZ_CHECK(std::isfinite(s.gyro[k]) && std::isfinite(s.acceleration[k]));
      ++read_imu;
    }
  };

  for (int op_count = 0; op_count < 256 && in.left() > 0; ++op_count) {
    const uint8_t op = in.byte() % 5;
    if (op == 2) {
      advance(static_cast<uint64_t>(in.u32() % 20'000'000u));
      drain();
      continue;
    }
    if (op == 3) {
      const uint64_t device = u64(in);
      orvex_livox_observe_sensor_time(g_lidar, device, 1 + (in.byte() & 1u));
      continue;
    }
    livox_sdk_packet p{};
    const uint8_t how = in.byte();
    const bool imu = op == 1;
    p.data_type = imu ? LIVOX_SDK_DATA_IMU : static_cast<uint8_t>(in.byte() % 4);
    p.time_type = static_cast<uint8_t>(in.byte() % 3);
    p.time_interval = static_cast<uint16_t>(in.byte() | in.byte() << 8);
    p.point_count = static_cast<uint16_t>(in.byte() | in.byte() << 8);
    p.timestamp = u64(in);
    size_t record = imu ? 24 : (p.data_type == LIVOX_SDK_DATA_CARTESIAN_CM ? 8 : 14);
    if (!imu && (how & 1u) != 0 && last_interval != 0) {
      // A packet that continues the last one at its spacing: what the
      // device sends, and what the merge joins.
      const uint64_t spacing = uint64_t{last_interval} * 100 / (ORVEX_LIVOX_PACKET_POINTS - 1);
      p.data_type = last_type;
      p.time_type = last_time_type;
      p.time_interval = last_interval;
      p.point_count = ORVEX_LIVOX_PACKET_POINTS;
      p.timestamp = last_ts + spacing * ORVEX_LIVOX_PACKET_POINTS;
      record = p.data_type == LIVOX_SDK_DATA_CARTESIAN_CM ? 8 : 14;
    }
    // The data: what the input gives, repeated to the count's length (or
    // shorter, when the packet says so).
    // (At most a few points more than a batch holds: the driver uses no more.)
    const size_t count = p.point_count < ORVEX_LIDAR_MAX_POINTS + 8 ? p.point_count : ORVEX_LIDAR_MAX_POINTS + 8;
    const size_t wanted = (how & 2u) != 0 ? (in.byte() * record) : count * record;
    const uint8_t *bytes = nullptr;
    const size_t given = in.take(64, &bytes);
    body.assign(wanted, 0);
    for (size_t i = 0; i < wanted && given > 0; ++i) body[i] = bytes[i % given];
    p.data = body.empty() ? nullptr : body.data();
    p.length = LIVOX_SDK_PACKET_HEADER_BYTES + body.size();
    if ((how & 4u) != 0 && p.length > LIVOX_SDK_PACKET_HEADER_BYTES) p.length -= 1 + how % 7;
    advance(static_cast<uint64_t>(how) * 1000);
    const bool other = op == 4;
    const uint8_t type = other ? static_cast<uint8_t>(device_type + 1) : device_type;
    if (imu) {
      g_sdk.imu(handle, type, &p, g_sdk.imu_user);
      if (!other) offered_imu += p.point_count;
    } else {
      g_sdk.points(handle, type, &p, g_sdk.points_user);
      if (!other) {
        offered_points += p.point_count;
        const size_t size_of = p.data_type == LIVOX_SDK_DATA_CARTESIAN_MM ? 14 : 8;
        const bool supported = p.data_type == LIVOX_SDK_DATA_CARTESIAN_MM || p.data_type == LIVOX_SDK_DATA_CARTESIAN_CM;
        if (supported && p.length >= LIVOX_SDK_PACKET_HEADER_BYTES &&
            (p.data != nullptr || p.length == LIVOX_SDK_PACKET_HEADER_BYTES)) {
          size_t usable = (p.length - LIVOX_SDK_PACKET_HEADER_BYTES) / size_of;
          if (usable > p.point_count) usable = p.point_count;
          if (usable > ORVEX_LIDAR_MAX_POINTS) usable = ORVEX_LIDAR_MAX_POINTS;
          stored.push_back({static_cast<uint16_t>(usable), p.timestamp});
        }
        if (p.data_type == LIVOX_SDK_DATA_CARTESIAN_MM || p.data_type == LIVOX_SDK_DATA_CARTESIAN_CM) {
          last_ts = p.timestamp;
          last_interval = p.time_interval;
          last_type = p.data_type;
          last_time_type = p.time_type;
        }
      }
    }
  }
  // Past the merge's wait: everything queued can be read.
  advance(20'000'000ull);
  drain();
  orvex_lidar_status st{};
  orvex_livox_get_status(g_lidar, &st);
  FUZZ_CHECK(stored.empty());
  FUZZ_CHECK(read_points + st.dropped_points == offered_points);
  FUZZ_CHECK(read_imu + st.imu_dropped == offered_imu);
  FUZZ_CHECK(orvex_livox_stop(g_lidar) == 0);
  return 0;
}
