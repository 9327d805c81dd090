// LIDAR_POINTS encoding of a full Livox batch (1280 points, 20,528 bytes)
// beside memcpy of the same bytes, the floor of any encoder; and the merge of
// twelve contiguous 96-point packets, the work of one batch read at the
// Mid-360's rate (about 174 such reads a second). Bytes/s; the encode :
// memcpy ratio is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "services/lidar/lidar_encode.h"
#include "tests/support/agent_lidar_batch.hpp"

namespace {

std::unique_ptr<orvex_lidar_batch> full_batch() {
  auto b = orvex::test::empty_livox_batch();
  b->point_count = 1280;
  for (int i = 0; i < 1280; ++i)
    b->points[i] = orvex_lidar_point{i, -i, 2 * i, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(i % 4), 1};
  return b;
}

void BM_LivoxEncode(benchmark::State &state) {
  auto b = full_batch();
  std::vector<uint8_t> out(ORVEX_LIDAR_POINTS_CAPACITY);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvex_livox_encode(b.get(), 1, true, out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ORVEX_LIDAR_POINTS_CAPACITY);
}

void BM_Memcpy(benchmark::State &state) {
  auto b = full_batch();
  std::vector<uint8_t> out(ORVEX_LIDAR_POINTS_CAPACITY);
  for (auto _ : state) {
    std::memcpy(out.data(), b->points, 1280 * sizeof(orvex_lidar_point));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ORVEX_LIDAR_POINTS_CAPACITY);
}

void BM_MergeTwelvePackets(benchmark::State &state) {
  std::vector<std::unique_ptr<orvex_livox_batch>> packets;
  for (int k = 0; k < 12; ++k) {
    auto p = orvex::test::empty_livox_batch<orvex_livox_batch>();
    p->raw_timestamp_ns = 1'000'000'000ull + k * 480'000ull;
    p->time_interval = 4750;
    p->point_count = 96;
    packets.push_back(std::move(p));
  }
  auto batch = std::make_unique<orvex_livox_batch>();
  for (auto _ : state) {
    std::memcpy(batch.get(), packets[0].get(), sizeof *batch);
    orvex_livox_batch_merge_state s{};
    orvex_livox_batch_merge_begin(&s, batch.get());
    for (int k = 1; k < 12; ++k) orvex_livox_batch_merge_append(&s, batch.get(), packets[k].get());
    benchmark::DoNotOptimize(batch->point_count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1152 * 16);
}

BENCHMARK(BM_LivoxEncode);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_MergeTwelvePackets);

}  // namespace

BENCHMARK_MAIN();
