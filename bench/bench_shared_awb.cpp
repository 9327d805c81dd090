// Per-picture work of the RAW8 ISP path's white balance beside memcpy of the
// same bytes (the floor: each camera image is copied once into the memory the
// ISP reads):
//   - calibrated copy: one 1280x1024 RAW8 image with black levels and gains
//     (every row scaled);
//   - chroma correction: analysis and per-band correction of one 1280x1024
//     NV12 picture in place (against a memcpy of its UV plane);
//   - measurement: the shared AWB over four cameras' images.
// Each reports bytes/s; the figure to watch is the ratio to the memcpy row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "camera/shared_awb.h"

namespace {

constexpr uint32_t kW = 1280;
constexpr uint32_t kH = 1024;

std::vector<uint8_t> raw8() {
  std::vector<uint8_t> img(static_cast<size_t>(kW) * kH);
  uint32_t x = 0x9E3779B9u;
  for (auto &v : img) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(20 + ((x >> 16) % 200));
  }
  return img;
}

void BM_MemcpyRaw8Image(benchmark::State &state) {
  const auto in = raw8();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemcpyRaw8Image);

void BM_CalibratedCopy(benchmark::State &state) {
  const auto in = raw8();
  std::vector<uint8_t> out(in.size());
  const uint32_t black[4] = {13, 12, 12, 14};
  for (auto _ : state) {
    orvex_shared_awb_copy_raw8_calibrated(out.data(), kW, in.data(), kW, kW, kH, 3, black, 1.6f,
                                          1.3f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CalibratedCopy);

void BM_MemcpyUvPlane(benchmark::State &state) {
  std::vector<uint8_t> a(static_cast<size_t>(kW) * kH / 2, 128);
  std::vector<uint8_t> b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_MemcpyUvPlane);

void BM_ChromaCorrection(benchmark::State &state) {
  std::vector<uint8_t> y(static_cast<size_t>(kW) * kH);
  std::vector<uint8_t> uv(y.size() / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(30 + (i / kW) % 200);
  for (size_t i = 0; i < uv.size(); i += 2) {
    uv[i] = 124;
    uv[i + 1] = 131;
  }
  for (auto _ : state) {
    orvex_output_color_correct_nv12(y.data(), uv.data(), kW, kW, kH, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uv.size()));
}
BENCHMARK(BM_ChromaCorrection);

void BM_Measurement(benchmark::State &state) {
  const auto img = raw8();
  orvex_shared_awb_config cfg = orvex_shared_awb_default_config();
  orvex_shared_awb_frame f{};
  for (int c = 0; c < 4; ++c) f.image[c] = img.data();
  f.camera_count = 4;
  f.width = kW;
  f.height = kH;
  f.stride = kW;
  f.bayer = 3;
  for (auto _ : state) {
    orvex_shared_awb_state st;
    orvex_shared_awb_state_init(&st);
    benchmark::DoNotOptimize(orvex_shared_awb_update(&st, &cfg, &f, nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * img.size()));
}
BENCHMARK(BM_Measurement);

}  // namespace

BENCHMARK_MAIN();
