// The host request handlers of exposure, LiDAR, the time-sync port and the
// RTK module as they read a host's payload, on a runtime without a Sensor
// Board or LiDAR. The input's first byte picks the request type, the rest is
// the payload.
//
// Invariants: every request is answered with exactly one frame, its reply
// type or ERROR, carrying the request's sequence number; no refusal changes
// the exposure state; a parsed correction-service request holds terminated
// strings of at most 63 characters and an enabled flag of 0 or 1.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/handlers/exposure_controller.h"
#include "core/handlers/lidar_controller.h"
#include "core/handlers/timesync_controller.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/runtime.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "sensorboard/bridge_service.h"

namespace {

struct Fixture {
  Fixture() {
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    rt = std::make_unique<agent_runtime>();
    FUZZ_CHECK(pthread_mutex_init(&rt->exposure_lock, nullptr) == 0);
    rt->exposure_lock_ready = 1;
    exposure_config_defaults(&rt->exposure);
    rt->exposure_limit_us = EXPOSURE_LIMIT_MAX_US;
    rt->power.current = 0;
  }
  int fds[2] = {-1, -1};
  std::unique_ptr<agent_runtime> rt;
};

// The reply type of each request type (0: no request of this target).
uint8_t reply_type(uint8_t type) {
  switch (type) {
    case 17: case 18: case 19: return 145;
    case 20: case 21: case 22: return 147;
    case 73: case 74: return 192;
    case 76: case 77: return 194;
    case 52: case 53: return 179;
    case 54: case 55: return 180;
    case 56: case 57: return 181;
    case 23: case 24: case 25: case 26: case 27: return 255;
    default: return 0;
  }
}

using handler = int (*)(int, const uint8_t *, const uint8_t *, agent_runtime *);
handler handler_of(uint8_t type) {
  if (type >= 52 && type <= 55) return exposure_controller_handle;
  if (type == 56 || type == 57) return timesync_port_controller_handle;
  if (type >= 23 && type <= 27) return rtk_correction_controller_handle;
  return lidar_controller_handle;
}

// Reads everything waiting on the socket; returns the number of frames and
// checks each.
int drain(int fd, uint8_t expected_type, uint32_t sequence) {
  int frames = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1) {
    uint8_t header[18];
    FUZZ_CHECK(::read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header));
    FUZZ_CHECK(std::memcmp(header, "ZELTAN", 6) == 0);
    FUZZ_CHECK(header[7] == expected_type || header[7] == 255);
    FUZZ_CHECK(orvex::le::load32(header + 10) == sequence);
    const uint32_t length = orvex::le::load32(header + 14);
    FUZZ_CHECK(length <= 256);
    uint8_t payload[256];
    FUZZ_CHECK(length == 0 || ::read(fd, payload, length) == static_cast<ssize_t>(length));
    if (header[7] == 255) FUZZ_CHECK(length == 50 && payload[49] == 0);
    frames++;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture f;
  if (size == 0 || size > 512) return 0;
  const uint8_t *payload = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);

  // The correction-service and positioning request readers.
  orvex_cors_config cors{};
  if (timesync_cors_request_parse(payload, length, &cors)) {
    FUZZ_CHECK(length == 208);
    FUZZ_CHECK(cors.enabled <= 1);
    for (const char *text : {cors.mountpoint, cors.user, cors.password}) FUZZ_CHECK(strnlen(text, 64) < 64);
  }
  if (timesync_rtk_request_valid(payload, length)) FUZZ_CHECK(length == 16 && !(payload[5] && !payload[4]));

  const uint8_t type = data[0];
  const uint8_t expected = reply_type(type);
  if (expected == 0) return 0;
  uint8_t header[18] = {'Z', 'E', 'L', 'T', 'A', 'N', 1, type};
  const uint32_t sequence = 0x01020304u + type;
  orvex::le::store32(header + 10, sequence);
  orvex::le::store32(header + 14, length);
  camera_exposure_config before{};
  FUZZ_CHECK(runtime_get_camera_exposure(f.rt.get(), &before) == 0);
  FUZZ_CHECK(handler_of(type)(f.fds[0], header, length != 0 ? payload : nullptr, f.rt.get()) == 0);
  FUZZ_CHECK(drain(f.fds[1], expected, sequence) == 1);
  camera_exposure_config after{};
  FUZZ_CHECK(runtime_get_camera_exposure(f.rt.get(), &after) == 0);
  // Without a Sensor Board nothing can be applied.
  FUZZ_CHECK(std::memcmp(&before, &after, sizeof before) == 0);
  return 0;
}
