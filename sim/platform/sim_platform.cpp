// liborvex-sim-platform.so.1: the simulated platform that orvex-agent loads
// when ORVEX_RAW_ISP_PLATFORM=simulated (agent/raw_isp_sim_platform.h): the
// software ISP, the libjpeg-turbo encoder and the simulated carrier device,
// handed over as the agent's own platform tables.
#include "agent/raw_isp_sim_platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/camera/carrier_rgb888.h"
#include "agent/camera/raw_isp_platform.h"
#include "sim/carrier_device.hpp"
#include "sim/mjpeg_encoder.hpp"
#include "sim/sim_board_profiles.hpp"
#include "sim/soft_isp.hpp"

namespace {

using orvex::sim::SimCarrierDevice;

vyre_carrier_ops carrier_ops_for(SimCarrierDevice *device) {
  vyre_carrier_ops ops{};
  ops.context = device;
  ops.open = [](void *c, const char *path, int flags) {
    return static_cast<SimCarrierDevice *>(c)->open(path, flags);
  };
  ops.close = [](void *c, int fd) { return static_cast<SimCarrierDevice *>(c)->close(fd); };
  ops.ioctl = [](void *c, int fd, unsigned long request, void *arg) {
    return static_cast<SimCarrierDevice *>(c)->ioctl(fd, request, arg);
  };
  ops.mmap = [](void *c, size_t length, int prot, int flags, int fd, off_t offset) {
    return static_cast<SimCarrierDevice *>(c)->mmap(length, prot, flags, fd, offset);
  };
  ops.munmap = [](void *c, void *addr, size_t length) {
    return static_cast<SimCarrierDevice *>(c)->munmap(addr, length);
  };
  ops.poll = [](void *c, struct pollfd *fds, nfds_t n, int timeout_ms) {
    return static_cast<SimCarrierDevice *>(c)->poll(fds, n, timeout_ms);
  };
  return ops;
}

// The simulated carrier as the board's cameras make it: ORVEX_SIM_CARRIER_PRODUCT
// names the product whose cameras it carries (V6N2 by default; R7I and T3X9
// deliver RAW chunks, a T3X9's cameras each at their own rate), and
// ORVEX_SIM_CARRIER_PLANES makes its driver answer another plane count, a
// negotiation fault that fails every carrier start. ORVEX_SIM_CARRIER_TRIGGER_MFPS
// sets its trigger (milli-FPS, 1..240000; unset: the cameras' own rates): slower
// for tests that need the pipeline running but not at the board's rates,
// faster than any camera for the delivery benchmark's search for its ceiling.
orvex::sim::SimCarrierConfig carrier_config() {
  orvex::sim::SimCarrierConfig config;
  const char *product = std::getenv("ORVEX_SIM_CARRIER_PRODUCT");
  if (product != nullptr && product[0] != '\0') {
    const auto cameras = orvex::sim::sim_product_profiles(product);
    if (cameras[0].kind == 0 && cameras[1].kind == 0) {
      std::fprintf(stderr, "orvex-agent: ignoring ORVEX_SIM_CARRIER_PRODUCT=%s (V6N2, R7I or T3X9)\n", product);
    } else {
      config.cameras = cameras;
      config.camera_rates = std::strcmp(product, "T3X9") == 0;
    }
  }
  const char *planes = std::getenv("ORVEX_SIM_CARRIER_PLANES");
  if (planes != nullptr && planes[0] >= '0' && planes[0] <= '9' && planes[1] == '\0') {
    config.planes = static_cast<uint32_t>(planes[0] - '0');
  }
  // ORVEX_SIM_CARRIER_CHUNK_V4=1: RAW12 chunks carry the trigger tag (OVC4),
  // as cameras whose frames are timed to the trigger send them.
  const char *v4 = std::getenv("ORVEX_SIM_CARRIER_CHUNK_V4");
  if (v4 != nullptr && std::strcmp(v4, "1") == 0) config.chunk_v4 = true;
  // ORVEX_SIM_CARRIER_CORRUPT=CAMERA,SOURCE: one bit of that camera's source
  // frame is flipped in its second chunk, after the chunk's CRC was written
  // (a transfer fault the agent's checks must catch). Once per process.
  const char *corrupt = std::getenv("ORVEX_SIM_CARRIER_CORRUPT");
  unsigned corrupt_camera = 0, corrupt_source = 0;
  if (corrupt != nullptr && std::sscanf(corrupt, "%u,%u", &corrupt_camera, &corrupt_source) == 2 &&
      corrupt_camera < 4) {
    std::fprintf(stderr, "orvex-agent: simulated carrier corrupts camera=%u source=%u\n", corrupt_camera,
                 corrupt_source);
    static std::atomic<bool> done{false};
    config.on_frame = [corrupt_camera, corrupt_source](uint8_t *frame, size_t length,
                                                       const orvex::sim::SimCarrierFrameInfo &info) {
      if (!info.vymt && info.camera == corrupt_camera && info.source == corrupt_source && info.offset != 0 &&
          length > 100 && !done.exchange(true)) {
        frame[100] ^= 0x40;
      }
    };
  }
  // ORVEX_SIM_CARRIER_TRIGGER_SCHEDULE=PATH: the trigger file shared with the
  // simulated Sensor Board (its --trigger-schedule), so that the board's
  // cadence switches reach the frames.
  const char *schedule = std::getenv("ORVEX_SIM_CARRIER_TRIGGER_SCHEDULE");
  if (schedule != nullptr && schedule[0] == '/') {
    config.trigger_schedule = orvex::sim::SimTriggerSchedule::open(schedule);
    if (!config.trigger_schedule) std::fprintf(stderr, "orvex-agent: cannot map trigger schedule %s\n", schedule);
  }
  // Faults of a failing device: ORVEX_SIM_CARRIER_POLLERR=N (after N frames
  // every poll answers POLLERR), ORVEX_SIM_CARRIER_READ_FAIL=N (after N frames
  // every dequeue fails with EIO); ORVEX_SIM_CARRIER_INTERLEAVE=1 interleaves
  // the chunks of the cameras' frames of one trigger.
  auto count = [](const char *name) -> uint32_t {
    const char *v = std::getenv(name);
    if (v == nullptr || v[0] < '0' || v[0] > '9') return 0;
    char *end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return *end == '\0' && n <= 1000000 ? static_cast<uint32_t>(n) : 0;
  };
  config.pollerr_after = count("ORVEX_SIM_CARRIER_POLLERR");
  config.dqbuf_fail_after = count("ORVEX_SIM_CARRIER_READ_FAIL");
  const char *interleave = std::getenv("ORVEX_SIM_CARRIER_INTERLEAVE");
  if (interleave != nullptr && std::strcmp(interleave, "1") == 0) config.interleave_chunks = true;
  // ORVEX_SIM_CARRIER_SILENT=CAMERA: that camera delivers nothing (a camera
  // that fell silent while the others go on).
  const char *silent = std::getenv("ORVEX_SIM_CARRIER_SILENT");
  if (silent != nullptr && silent[0] >= '0' && silent[0] <= '3' && silent[1] == '\0') {
    config.silent_cameras = static_cast<uint8_t>(1u << (silent[0] - '0'));
    std::fprintf(stderr, "orvex-agent: simulated carrier camera %c is silent\n", silent[0]);
  }
  const char *trigger = std::getenv("ORVEX_SIM_CARRIER_TRIGGER_MFPS");
  if (trigger != nullptr && trigger[0] != '\0') {
    char *end = nullptr;
    const unsigned long mfps = std::strtoul(trigger, &end, 10);
    if (*end == '\0' && mfps >= 1 && mfps <= 240000) config.trigger_mfps = static_cast<uint32_t>(mfps);
  }
  return config;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int orvex_sim_platform_open(int with_carrier,
                                                                             orvex_platform_tables *out) {
  if (out == nullptr) return -1;
  // Made for the whole life of the process, never freed.
  auto *isp = new orvex::sim::SimSoftIsp();
  auto *encoder = new orvex::sim::SimMjpegEncoder();
  out->isp = raw_isp_platform{isp->aiq_ops(), isp->rawstream_ops(), encoder->ops()};
  out->carrier = nullptr;
  if (with_carrier != 0) {
    auto *device = new SimCarrierDevice(carrier_config());
    static vyre_carrier_ops ops{};
    ops = carrier_ops_for(device);
    out->carrier = &ops;
  }
  return 0;
}
