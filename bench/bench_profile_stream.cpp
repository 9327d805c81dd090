// Sustained frames per second of the profile stream on this machine, against
// the cameras' real trigger rate: a four-lane R7I stream coding OVG1 on the
// GPU (pocl's CPU device behind the simulated board's OpenCL driver) and a
// mixed T3X9 stream (RAW12 cameras 1 and 2 with 16-bit frames on the GPU,
// RAW8 cameras 0 and 3 through the simulated ISP and JPEG encoder). The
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
#include "camera/raw_isp_platform.h"
#include "sensorboard/sensor_board_link.h"
#include "sim/carrier_device.hpp"
#include "sim/mjpeg_encoder.hpp"
#include "sim/soft_isp.hpp"
#include "tests/support/camera_link.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A lane that faulted (no GPU, for example) makes the figure meaningless.
void orvex_lane_check(orvex_profile_stream *s, benchmark::State &state, uint8_t mask) {
  for (unsigned c = 0; c < 4; ++c) {
    orvex_profile_lane_stats st{};
    if ((mask >> c & 1) != 0 && orvex_profile_stream_lane_stats(s, c, &st) == 0 && st.fault != 0)
      state.SkipWithError("a lane faulted");
  }
}

// `real_fps`: the RAW12 cameras' own rate (the RAW8 ones: 20); `speed`: how
// much faster the simulated cameras run.
void run(benchmark::State &state, const char *product, uint32_t rate, uint8_t mask, double speed,
         double real_fps) {
  static void *gl = dlopen(ORVEX_BUILD_DIR "/sim/opencl/libMaliOpenCL.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (gl == nullptr) {
    state.SkipWithError("simulated OpenCL driver missing");
    return;
  }
  orvex::sim::SimCarrierConfig cfg;
  cfg.cameras = orvex::sim::sim_product_profiles(product);
  cfg.chunk_v4 = true;
  cfg.camera_rates = true;
  for (auto &p : cfg.cameras)
    p.rate_mfps = static_cast<uint32_t>((p.kind == 1 ? 20000 : real_fps * 1000) * speed);
  orvex::sim::SimMjpegEncoder encoder;
  orvex::sim::SimSoftIsp isp{orvex::sim::SimSoftIspConfig{}};
  raw_isp_platform platform{isp.aiq_ops(), isp.rawstream_ops(), encoder.ops()};
  raw_isp_platform_set(&platform);
  orvex::test::CameraLink link(cfg);
  // The plan from the cameras' own rates: the simulated ones only trigger faster.
  camera_stream_plan plan{};
  orvex::test::build_camera_plan(orvex::sim::sim_product_profiles(product), rate, &plan);
  for (unsigned c = 0; c < 4; ++c)
    if ((mask >> c & 1) == 0) plan.camera[c] = {};
  plan.camera_mask = mask;
  unsigned raw8 = 0, raw12 = 0;
  for (unsigned c = 0; c < 4; ++c)
    if ((mask >> c & 1) != 0) (plan.camera[c].kind == 1 ? raw8 : raw12) += 1;
  orvex_profile_stream *s = nullptr;
  if (orvex_profile_stream_start(&s, "/dev/video11", &plan, true) != 0) {
    state.SkipWithError("profile stream did not start");
    raw_isp_platform_set(nullptr);
    return;
  }
  double fps12 = 0, fps8 = 0;
  for (auto _ : state) {
    auto drain = [&](std::chrono::seconds d) {
      uint64_t n[3] = {};
      const auto end = Clock::now() + d;
      while (Clock::now() < end) {
        profile_stream_item item;
        uint32_t kind = 0;
        uint8_t *buffer = nullptr;
        size_t length = 0;
        const int r = orvex_profile_stream_read(s, &item, &kind, &buffer, &length);
        if (r == 0 && item.frame.kind <= 2) ++n[item.frame.kind];
        if (r == -ECANCELED) break;
      }
      return std::pair<uint64_t, uint64_t>(n[2], n[1]);
    };
    drain(std::chrono::seconds(3));  // pocl compiles its kernels on first use
    const auto t0 = Clock::now();
    const auto [n12, n8] = drain(std::chrono::seconds(8));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    fps12 = static_cast<double>(n12) / secs / raw12;
    if (raw8 != 0) fps8 = static_cast<double>(n8) / secs / raw8;
  }
  orvex_lane_check(s, state, mask);
  orvex_profile_stream_stop(&s);
  raw_isp_platform_set(nullptr);
  state.counters["raw12_fps_per_camera"] = fps12;
  state.counters["raw12_real_fps"] = real_fps;
  state.counters["raw12_ratio"] = fps12 / real_fps;
  if (raw8 != 0) {
    state.counters["raw8_fps_per_camera"] = fps8;
    state.counters["raw8_ratio"] = fps8 / 20.0;
  }
}

void BM_R7iFourGpuLanes(benchmark::State &state) { run(state, "R7I", 2, 15, 3.0, 2.0); }
void BM_T3x9MixedLanes(benchmark::State &state) { run(state, "T3X9", 1, 15, 3.0, 1.0); }

BENCHMARK(BM_R7iFourGpuLanes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_T3x9MixedLanes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
