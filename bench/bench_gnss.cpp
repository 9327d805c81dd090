// GNSS byte handling: the raw server's per-chunk pipeline (rings, sentence
// checks, status parser, rover RTCM) and the bridge codec.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sensorboard/bridge_protocol.h"
#include "sensorboard/gnss_raw_server.h"
#include "sim/gnss_source.h"

namespace {

// A reader that delivers nothing, so the only chunks come from the benchmark's own calls. It
// sleeps through the timeout to keep the server from spinning. timeout_ms must stay below 1000,
// since nanosleep rejects a nanosecond field of a full second.
int never(void *, orvex_gnss_chunk *, int timeout_ms) {
  struct timespec ts = {0, timeout_ms * 1000000L};
  nanosleep(&ts, nullptr);
  return -ETIMEDOUT;
}

void BM_RawServerEpoch(benchmark::State &state) {
  auto server = std::make_unique<orvex_gnss_raw_server>();
  const std::string path = "/tmp/orvex-bench-gnss-" + std::to_string(getpid()) + ".sock";
  if (orvex_gnss_raw_server_start_with_reader(server.get(), never, nullptr, path.c_str()) != 0) {
    state.SkipWithError("server start failed");
    return;
  }
  orvex_gnss_raw_server_usb_set_enabled(server.get(), 1, true);
  orvex::sim::GnssSource rx;
  const auto epoch = rx.epoch(1000);
  std::vector<orvex_gnss_chunk> chunks;
  // Cuts the epoch into chunks of at most 21 bytes, the last one shorter: 50 bytes would give 21,
  // 21 and 8. This happens before the loop, so it is not timed.
  for (size_t off = 0; off < epoch.size(); off += 21) {
    orvex_gnss_chunk c{};
    c.length = static_cast<uint8_t>(std::min<size_t>(21, epoch.size() - off));
    std::memcpy(c.data, epoch.data() + off, c.length);
    chunks.push_back(c);
  }
  uint8_t sink[4096];
  size_t len;
  uint32_t reads;
  uint64_t dropped;
  for (auto _ : state) {
    for (const auto &c : chunks) orvex_gnss_raw_server_process(server.get(), &c, 1000);
    // One read per epoch, of at most 4096 bytes, is part of the measured cost.
    orvex_gnss_raw_server_usb_read(server.get(), 1, sink, sizeof sink, &len, &reads, &dropped);
  }
  // Counts the epoch's bytes once, not again for the read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * epoch.size()));
  // Must come before the unique_ptr frees the server.
  orvex_gnss_raw_server_stop(server.get());
}
BENCHMARK(BM_RawServerEpoch);

// Encodes and decodes one 256-byte payload per iteration; the buffers are reused, so no allocation
// is timed.
void BM_BridgeRoundTrip(benchmark::State &state) {
  std::vector<uint8_t> payload(256, 0x5A);
  uint8_t enc[ORVEX_BRIDGE_MAX_ENCODED];
  orvex_bridge_message msg;
  for (auto _ : state) {
    int n = orvex_bridge_encode(2, 99, 7, payload.data(), payload.size(), enc, sizeof enc);
    benchmark::DoNotOptimize(orvex_bridge_decode(enc, static_cast<size_t>(n), &msg));
  }
}
BENCHMARK(BM_BridgeRoundTrip);

}  // namespace

BENCHMARK_MAIN();
