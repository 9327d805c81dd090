// RAW12 frame work of the camera pipeline beside memcpy of the same bytes
// (the floor: every frame is copied at least once on its way through):
//   - pack: 16-bit samples (0x1E00000 bytes) to packed12;
//   - unpack in place: packed12 back to 16-bit samples in one buffer;
//   - 16-bit CRC of packed data: the CRC of a frame as samples, from packed;
//   - assembly: the five carrier frames of one packed frame fed to the
//     assembler (chunk copy, chunk CRC and the whole-frame CRC).
// Each reports bytes/s of the frame's 16-bit (pack/unpack) or packed size;
// the figure to watch is the ratio to the memcpy row of the same size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "camera/raw12_pack.h"
#include "camera/raw_chunk.h"
#include "orvex/records/raw_chunk_header.hpp"

namespace {

std::vector<uint8_t> samples16() {
  std::vector<uint8_t> data(ORVEX_RAW12_U16_FRAME_BYTES);
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < data.size(); i += 2) {
    x = x * 1664525u + 1013904223u;
    const uint16_t v = static_cast<uint16_t>((x >> 16) & 0x0FFF);
    data[i] = static_cast<uint8_t>(v);
    data[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return data;
}

void BM_MemcpyU16Frame(benchmark::State &state) {
  const auto in = samples16();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
}

void BM_Raw12Pack(benchmark::State &state) {
  const auto in = samples16();
  std::vector<uint8_t> out(ORVEX_RAW12_PACKED_FRAME_BYTES);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvex_raw12_pack(in.data(), in.size(), out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
}

void BM_Raw12UnpackInPlace(benchmark::State &state) {
  auto in = samples16();
  std::vector<uint8_t> packed(ORVEX_RAW12_PACKED_FRAME_BYTES);
  orvex_raw12_pack(in.data(), in.size(), packed.data(), packed.size());
  std::vector<uint8_t> buf(ORVEX_RAW12_U16_FRAME_BYTES);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(buf.data(), packed.data(), packed.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(orvex_raw12_unpack_inplace(buf.data(), packed.size(), buf.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buf.size()));
}

void BM_MemcpyPackedFrame(benchmark::State &state) {
  std::vector<uint8_t> in(ORVEX_RAW12_PACKED_FRAME_BYTES, 0x5A), out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.size()));
}

void BM_Raw12U16Crc(benchmark::State &state) {
  const auto in = samples16();
  std::vector<uint8_t> packed(ORVEX_RAW12_PACKED_FRAME_BYTES);
  orvex_raw12_pack(in.data(), in.size(), packed.data(), packed.size());
  std::vector<uint8_t> copy(packed.size());
  uint32_t crc = 0;
  double t_crc = 0, t_copy = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(orvex_raw12_u16_crc32(packed.data(), packed.size(), &crc));
    t_crc += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // memcpy of the same packed bytes in the same iteration: the ratio of one
    // run (goal: at least 0.5).
    t0 = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), packed.data(), packed.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    t_copy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (t_crc > 0) state.counters["crc_vs_memcpy"] = t_copy / t_crc;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packed.size()));
}

void BM_FrameAssembly(benchmark::State &state) {
  const auto in = samples16();
  std::vector<uint8_t> packed(ORVEX_RAW12_PACKED_FRAME_BYTES);
  orvex_raw12_pack(in.data(), in.size(), packed.data(), packed.size());
  std::vector<std::vector<uint8_t>> carriers;
  for (uint32_t off = 0; off < packed.size(); off += 0x500000) {
    std::vector<uint8_t> c(0x500A00, 0);
    const uint32_t n = std::min<uint32_t>(0x500000, static_cast<uint32_t>(packed.size()) - off);
    std::memcpy(c.data(), packed.data() + off, n);
    orvex::records::RawChunkHeader h;
    h.source = 1;
    h.offset = off;
    h.bytes = n;
    h.total = static_cast<uint32_t>(packed.size());
    h.width = 5120;
    h.height = 3072;
    h.kind = 2;
    h.source_bits = h.stored_bits = 12;
    h.timing = 2;
    h.chunk_crc = orvex_raw_crc32(c.data(), n);
    orvex::records::encode(h, c.data() + 0x500000);
    carriers.push_back(std::move(c));
  }
  orvex_raw_assembler a;
  orvex_raw_assembler_init(&a);
  orvex_raw_assembler_reserve(&a, 0, packed.size());
  for (auto _ : state) {
    orvex_raw_chunk out{};
    const uint8_t *frame = nullptr;
    int rc = 0;
    for (const auto &c : carriers)
      rc = orvex_raw_assembler_feed(&a, c.data(), c.size(), &out, &frame);
    if (rc != 1) state.SkipWithError("frame not completed");
    benchmark::DoNotOptimize(frame);
  }
  orvex_raw_assembler_destroy(&a);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packed.size()));
}

BENCHMARK(BM_MemcpyU16Frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw12Pack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw12UnpackInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyPackedFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw12U16Crc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAssembly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
