// One 5120x3072 RAW12 frame coded losslessly by the GPU Rice encoder (the
// real kernel, on pocl's CPU device through the simulated board's
// libMaliOpenCL.so.1) and by the CPU reference encoder (common/, one
// thread), against zstd of the same packed frame: level 1 (the command
// line's "zstd -1") and level -1 with a checksum (the agent's OVZ1 items).
// All run in the same iteration on the same frame, so the counters are the
// ratios of one run:
//   size_vs_zstd1, time_vs_zstd1   GPU Rice payload / zstd level 1
//   size_vs_ovz1,  time_vs_ovz1    GPU Rice payload / zstd level -1
//   rice_of_packed                 Rice payload / packed frame
//   cpu_speed_vs_zstd1             zstd level 1 time / CPU reference time
//                                  (at least 1: the reference is as fast)
//   cpu_vs_memcpy                  memcpy time / CPU reference time
//   gpu_fps_one_unit               frames/s of the kernel per pocl compute
//                                  unit (POCL_CPU_MAX_CU_COUNT): an R7I lane
//                                  needs 2
// The GPU output must equal the reference's byte for byte (else the case
// fails). Frames: `scene:0` is the simulated carrier's RAW12 scene
// (what the R7I lanes code on the simulated rig); `scene:1` smooth
// gradients with a few counts of sensor noise and clipped and dark patches
// (which flatters Rice). On pocl the "GPU" is this machine's CPU cores; the
// board's Mali differs, the bytes do not.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "camera/gpu_raw12.h"
#include "camera/raw12_pack.h"
#include "orvex/common/raw12_rice.hpp"
#include "sim/carrier_device.hpp"

namespace {

std::vector<uint8_t> packed_frame(bool carrier) {
  std::vector<uint16_t> f(orvex::rice::kFrameSamples);
  for (size_t i = 0; carrier && i < f.size(); ++i) {
    f[i] = orvex::sim::sim_carrier_scene12(static_cast<uint32_t>(i % 5120),
                                           static_cast<uint32_t>(i / 5120));
  }
  for (size_t i = 0; !carrier && i < f.size(); ++i) {
    const size_t y = i / 5120, x = i % 5120;
    uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
    h ^= h >> 15;
    int v = static_cast<int>(200 + (x / 3 + y / 2) % 2800) + static_cast<int>(h % 13) - 6;
    if ((x / 640 + y / 384) % 9 == 0) v = 4095;
    if ((x / 640 + y / 384) % 11 == 0) v = 64 + static_cast<int>(h % 5);
    f[i] = static_cast<uint16_t>(v < 0 ? 0 : v > 4095 ? 4095 : v);
  }
  std::vector<uint8_t> packed(ORVEX_RAW12_PACKED_FRAME_BYTES);
  orvex_raw12_pack(f.data(), f.size() * 2, packed.data(), packed.size());
  return packed;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GpuRiceVsZstd(benchmark::State &state) {
  orvex_gpu_raw12 *gpu =
      orvex_gpu_raw12_create_from(ORVEX_BUILD_DIR "/sim/opencl/libMaliOpenCL.so.1");
  if (gpu == nullptr) {
    state.SkipWithError("GPU encoder unavailable (pocl-opencl-icd and the OpenCL stand-in)");
    return;
  }
  const auto packed = packed_frame(state.range(0) == 0);
  std::vector<uint8_t> rice_out(orvex::rice::kMaxFramePayloadBytes);
  std::vector<uint8_t> cpu_out(orvex::rice::kMaxFramePayloadBytes);
  std::vector<uint8_t> copy(packed.size());
  size_t n_cpu = 0;
  double t_cpu = 0, t_copy = 0;
  std::vector<uint8_t> zstd_out(ZSTD_compressBound(packed.size()));
  ZSTD_CCtx *level1 = ZSTD_createCCtx();
  ZSTD_CCtx *ovz1 = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(level1, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(ovz1, ZSTD_c_compressionLevel, -1);
  ZSTD_CCtx_setParameter(ovz1, ZSTD_c_checksumFlag, 1);
  double t_rice = 0, t_z1 = 0, t_ovz1 = 0;
  size_t n_rice = 0, n_z1 = 0, n_ovz1 = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (orvex_gpu_raw12_encode_packed(gpu, packed.data(), packed.size(), rice_out.data(),
                                      rice_out.size(), &n_rice) != 0) {
      state.SkipWithError("GPU encode failed");
      break;
    }
    t_rice += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    n_z1 = ZSTD_compress2(level1, zstd_out.data(), zstd_out.size(), packed.data(), packed.size());
    t_z1 += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    n_ovz1 = ZSTD_compress2(ovz1, zstd_out.data(), zstd_out.size(), packed.data(), packed.size());
    t_ovz1 += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (orvex::rice::encode_packed12(packed.data(), packed.size(), cpu_out.data(), cpu_out.size(),
                                     &n_cpu) != 0) {
      state.SkipWithError("CPU reference encode failed");
      break;
    }
    t_cpu += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), packed.data(), packed.size());
    benchmark::DoNotOptimize(copy.data());
    t_copy += seconds_since(t0);
    if (n_cpu != n_rice || std::memcmp(cpu_out.data(), rice_out.data(), n_cpu) != 0) {
      state.SkipWithError("GPU output differs from the CPU reference");
      break;
    }
    if (ZSTD_isError(n_z1) || ZSTD_isError(n_ovz1)) {
      state.SkipWithError("zstd failed");
      break;
    }
  }
  const double it = static_cast<double>(state.iterations());
  if (it > 0 && n_z1 > 0 && n_ovz1 > 0) {
    state.counters["rice_ms"] = 1000 * t_rice / it;
    state.counters["zstd1_ms"] = 1000 * t_z1 / it;
    state.counters["ovz1_ms"] = 1000 * t_ovz1 / it;
    state.counters["rice_bytes"] = static_cast<double>(n_rice);
    state.counters["zstd1_bytes"] = static_cast<double>(n_z1);
    state.counters["ovz1_bytes"] = static_cast<double>(n_ovz1);
    state.counters["rice_of_packed"] = static_cast<double>(n_rice) / packed.size();
    state.counters["size_vs_zstd1"] = static_cast<double>(n_rice) / n_z1;
    state.counters["time_vs_zstd1"] = t_rice / t_z1;
    state.counters["size_vs_ovz1"] = static_cast<double>(n_rice) / n_ovz1;
    state.counters["time_vs_ovz1"] = t_rice / t_ovz1;
    state.counters["cpu_ms"] = 1000 * t_cpu / it;
    state.counters["memcpy_ms"] = 1000 * t_copy / it;
    state.counters["cpu_speed_vs_zstd1"] = t_z1 / t_cpu;
    state.counters["cpu_vs_memcpy"] = t_copy / t_cpu;
    // pocl's compute units (all cores unless POCL_CPU_MAX_CU_COUNT says).
    unsigned units = std::thread::hardware_concurrency();
    if (const char *cu = std::getenv("POCL_CPU_MAX_CU_COUNT"); cu != nullptr && std::atoi(cu) > 0)
      units = static_cast<unsigned>(std::atoi(cu));
    state.counters["gpu_fps_one_unit"] = units > 0 && t_rice > 0 ? it / t_rice / units : 0;
  }
  ZSTD_freeCCtx(level1);
  ZSTD_freeCCtx(ovz1);
  orvex_gpu_raw12_destroy(gpu);
}
BENCHMARK(BM_GpuRiceVsZstd)
    ->ArgName("scene")
    ->Arg(0)  // the simulated carrier's scene
    ->Arg(1)  // smooth gradients
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
