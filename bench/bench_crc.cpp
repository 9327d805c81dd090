// CRC-32 throughput of the shared checksum (orvex::crc32_update) beside memcpy
// of the same bytes, the physical floor every camera item and dataset read
// already pays, and zlib's crc32_z as the obvious alternative. All report
// bytes/s; the CRC : memcpy ratio is the figure to watch.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvex/common/crc.hpp"

namespace {

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 0x9E3779B9u;
  for (auto &b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

void BM_Crc32(benchmark::State &state) {
  const auto data = pattern(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = orvex::crc32_update(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State &state) {
  const auto data = pattern(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32(benchmark::State &state) {
  const auto data = pattern(static_cast<size_t>(state.range(0)));
  uLong crc = crc32_z(0, Z_NULL, 0);
  for (auto _ : state) {
    crc = crc32_z(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 64 KiB: a camera chunk in cache; 4 MiB: a whole item, beyond L2.
BENCHMARK(BM_Crc32)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);
BENCHMARK(BM_Memcpy)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);
BENCHMARK(BM_ZlibCrc32)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
