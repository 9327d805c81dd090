// XT32 point-packet decoding (256 calibrated points with their time offsets)
// against the device's own packet rate: 5000 packets a second in a
// dual-return mode at 600 rpm, the most the receiver thread must keep up
// with. "x_device_rate" is how many times that rate one core decodes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "services/lidar/xt32_decode.h"
#include "sim/xt32_device.hpp"

namespace {

void BM_Xt32Decode(benchmark::State &state) {
  orvex_xt32::Calibration cal{};
  std::string error;
  if (orvex_xt32::parse_calibration(orvex::sim::xt32_default_calibration(), &cal, &error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  orvex::sim::Xt32PacketSpec spec;
  spec.return_mode = static_cast<uint8_t>(state.range(0));
  spec.sequence = 1;
  spec.time_ns = 1797507045ull * 1'000'000'000ull;
  const auto bytes = orvex::sim::xt32_packet(spec);
  auto packet = std::make_unique<orvex_xt32::Packet>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvex_xt32::decode(bytes.data(), bytes.size(), cal, packet.get()));
    benchmark::ClobberMemory();
  }
  const double device_rate = spec.return_mode == 0x3B ? 5000.0 : 2500.0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["x_device_rate"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / device_rate, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Xt32Decode)->Arg(0x37)->Arg(0x3B);

BENCHMARK_MAIN();
