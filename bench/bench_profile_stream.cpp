// Sustained frames per second of the profile stream on this machine, against
// the cameras' real trigger rate: a four-lane R7I stream coding OVG1 on the
// GPU (pocl's CPU device behind the simulated board's OpenCL driver) and the
// RAW12 lanes of a mixed T3X9 stream (cameras 1 and 2, 16-bit frames). The
// simulated carrier triggers faster than the real cameras, the stream runs
// in plain delivery (a lane keeps only the newest frame) and the reader
// counts what comes out after a warm-up; `ratio` is the sustained rate per
// camera over the real one (above 1: the machine keeps up).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cerrno>
#include <cstdio>

#include "camera/camera_profile_plan.h"
#include "camera/carrier_rgb888.h"
#include "camera/profile_stream.h"
#include "sensorboard/sensor_board_link.h"
#include "sim/carrier_device.hpp"
#include "tests/support/sim_carrier_ops.hpp"

namespace {

using orvex::sim::SimCameraProfile;
using Clock = std::chrono::steady_clock;

sensor_board_camera_profile board_profile(const SimCameraProfile &p) {
  sensor_board_camera_profile b{};
  b.kind = p.kind;
  b.variant = p.variant;
  b.flags = p.flags;
  b.chip_id = p.chip_id;
  b.width = p.width;
  b.height = p.height;
  b.source_bits = p.source_bits;
  b.stored_bits = p.stored_bits;
  b.bayer = p.bayer;
  b.timing = p.timing;
  b.descriptor_byte15 = p.byte15;
  b.frame_bytes = p.frame_bytes;
  b.rate_mfps = p.rate_mfps;
  b.descriptor_version = p.version;
  return b;
}

// A lane that faulted (no GPU, for example) makes the figure meaningless.
void orvex_lane_check(orvex_profile_stream *s, benchmark::State &state, uint8_t mask) {
  for (unsigned c = 0; c < 4; ++c) {
    orvex_profile_lane_stats st{};
    if ((mask >> c & 1) != 0 && orvex_profile_stream_lane_stats(s, c, &st) == 0 && st.fault != 0)
      state.SkipWithError("a lane faulted");
  }
}

// `real_fps`: the cameras' own rate; `trigger_mfps`: the simulated one.
void run(benchmark::State &state, const char *product, uint32_t rate, uint8_t mask,
         uint32_t trigger_mfps, double real_fps) {
  static void *gl = dlopen(ORVEX_BUILD_DIR "/sim/opencl/libMaliOpenCL.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (gl == nullptr) {
    state.SkipWithError("simulated OpenCL driver missing");
    return;
  }
  orvex::sim::SimCarrierConfig cfg;
  cfg.cameras = orvex::sim::sim_product_profiles(product);
  cfg.chunk_v4 = true;
  cfg.trigger_mfps = trigger_mfps;
  orvex::sim::SimCarrierDevice device(cfg);
  vyre_carrier_ops ops = orvex::test::sim_carrier_ops(device);
  vyre_carrier_set_ops(&ops);
  sensor_board_camera_profile b[4];
  for (unsigned i = 0; i < 4; ++i) b[i] = board_profile(cfg.cameras[i]);
  camera_stream_plan plan{};
  orvex_camera_profile_plan_build(b, rate, &plan);
  for (unsigned c = 0; c < 4; ++c)
    if ((mask >> c & 1) == 0) plan.camera[c] = {};
  plan.camera_mask = mask;
  unsigned cameras = 0;
  for (unsigned c = 0; c < 4; ++c) cameras += mask >> c & 1;
  orvex_profile_stream *s = nullptr;
  if (orvex_profile_stream_start(&s, "/dev/video11", &plan, true) != 0) {
    state.SkipWithError("profile stream did not start");
    vyre_carrier_set_ops(nullptr);
    return;
  }
  double fps = 0;
  for (auto _ : state) {
    auto drain = [&](std::chrono::seconds d) {
      uint64_t n = 0;
      const auto end = Clock::now() + d;
      while (Clock::now() < end) {
        profile_stream_item item;
        uint32_t kind = 0;
        uint8_t *buffer = nullptr;
        size_t length = 0;
        const int r = orvex_profile_stream_read(s, &item, &kind, &buffer, &length);
        if (r == 0) ++n;
        if (r == -ECANCELED) break;
      }
      return n;
    };
    drain(std::chrono::seconds(3));  // pocl compiles its kernels on first use
    const auto t0 = Clock::now();
    const uint64_t n = drain(std::chrono::seconds(8));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    fps = static_cast<double>(n) / secs / cameras;
  }
  orvex_lane_check(s, state, mask);
  orvex_profile_stream_stop(&s);
  vyre_carrier_set_ops(nullptr);
  state.counters["fps_per_camera"] = fps;
  state.counters["real_fps"] = real_fps;
  state.counters["trigger_fps"] = trigger_mfps / 1000.0;
  state.counters["ratio"] = fps / real_fps;
}

void BM_R7iFourGpuLanes(benchmark::State &state) { run(state, "R7I", 2, 15, 8000, 2.0); }
void BM_T3x9Raw12GpuLanes(benchmark::State &state) { run(state, "T3X9", 1, 6, 8000, 1.0); }

BENCHMARK(BM_R7iFourGpuLanes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_T3x9Raw12GpuLanes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
