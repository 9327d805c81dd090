// Costs of the local servers' hot paths: a 256 KiB dataset read (open,
// checks, read, CRC) and building a full GNSS window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/handlers/gnss_windows.h"
#include "core/handlers/recordings.h"
#include "orvex/common/le.hpp"

namespace {

void BM_DatasetRead256K(benchmark::State &state) {
  // A writable array, because mkdtemp puts the final name in place of the X's.
  char tmpl[] = "/tmp/orvex-bench-rec-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::filesystem::create_directory(root + "/capture-b");
  // The temporary stream closes at the end of this statement, so all 4 MiB are in the file before
  // the first request.
  std::ofstream(root + "/capture-b/cam0.tum") << std::string(4 << 20, 'x');
  std::vector<uint8_t> files(132, 0);
  orvex::le::store16(&files[0], 1);
  // The second field repeats the request's own size, here and in the read request below. Names are
  // zero-padded by the vector's initial zeros.
  orvex::le::store16(&files[2], 132);
  std::memcpy(&files[4], "capture-b", 9);
  uint8_t *reply = nullptr;
  size_t len = 0;
  char text[48];
  if (orvex_dataset_request(root.c_str(), DATASET_FILES, files.data(), files.size(), &reply, &len,
                            text) != 0) {
    state.SkipWithError(text);
    return;
  }
  std::vector<uint8_t> read(336, 0);
  orvex::le::store16(&read[0], 1);
  orvex::le::store16(&read[2], 336);
  orvex::le::store32(&read[12], DATASET_READ_MAX);
  std::memcpy(&read[16], "capture-b", 9);
  std::memcpy(&read[144], "cam0.tum", 8);
  // The read request needs 64 bytes from the listing's reply, so the listing comes first and its
  // reply is freed only after this copy.
  std::memcpy(&read[272], reply + 24 + 136, 64);
  std::free(reply);
  uint64_t offset = 0;
  for (auto _ : state) {
    orvex::le::store64(&read[4], offset);
    // Wraps at the end of the file: 256 KiB reads return to offset 0 after 16, and each one is
    // full length.
    offset = (offset + DATASET_READ_MAX) % (4 << 20);
    if (orvex_dataset_request(root.c_str(), DATASET_READ, read.data(), read.size(), &reply, &len,
                              text) != 0) {
      state.SkipWithError(text);
      break;
    }
    benchmark::DoNotOptimize(reply);
    // Each successful request hands over a reply that the caller must free.
    std::free(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * DATASET_READ_MAX);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_DatasetRead256K);

// The builder gets the ring as a bare pointer, so the compiler cannot check this layout; order and
// sizes must match what it reads.
struct ObsEntry {
  uint64_t monotonic_ms;
  uint16_t length;
  char text[1024];
};

void BM_ObservationWindow(benchmark::State &state) {
  std::vector<ObsEntry> ring(256);
  for (auto &e : ring) {
    e.length = 80;
    std::memset(e.text, 'G', 80);
  }
  // No buffer size is passed to the builder, so this has to hold the largest window.
  std::vector<uint8_t> out(GNSS_WINDOW_MAX);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        gnss_build_observation_window(ring.data(), 100000, 7, 0, 0, 1, out.data()));
  }
}
BENCHMARK(BM_ObservationWindow);

}  // namespace

BENCHMARK_MAIN();
