// Post-write verification of a native dataset read from disk: camera 0's
// frame index and stream come from the input, cameras 1 to 3 are empty.
// Input: one flags byte (bit 0 T3X9, bit 1 full-pixel, bit 2 drop
// accounting, bit 3 source cadence), the index text up to the first NUL, then
// the stream's bytes.
//
// Invariants: every refusal is an exception (never a crash, never a hang on
// a long line); nothing in the dataset changes; a dataset whose cameras 1 to
// 3 are empty is never accepted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "recording/verify.hpp"

namespace {

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    char name[] = "/tmp/orvex-fuzz-verify-XXXXXX";
    const char *made = mkdtemp(name);
    FUZZ_CHECK(made != nullptr);
    return std::filesystem::path(made);
  }();
  return dir;
}

void write(const std::filesystem::path &path, const char *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  const char *rest = reinterpret_cast<const char *>(data + 1);
  const size_t restSize = size - 1;
  const void *nul = std::memchr(rest, 0, restSize);
  const size_t indexSize = nul ? static_cast<size_t>(static_cast<const char *>(nul) - rest) : restSize;
  const size_t streamAt = nul ? indexSize + 1 : restSize;

  const bool mixed = flags & 1;
  const auto dir = scratch();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  write(dir / "camera0.jsonl", rest, indexSize);
  write(dir / (mixed ? "camera0.mjpg-stream" : "camera0.ovg-stream"), rest + streamAt, restSize - streamAt);
  for (int c = 1; c < 4; ++c) {
    write(dir / ("camera" + std::to_string(c) + ".jsonl"), "", 0);
    write(dir / ("camera" + std::to_string(c) + ((mixed && c == 3) ? ".mjpg-stream" : ".ovg-stream")), "", 0);
  }
  nlohmann::json expected = {{"device_model", mixed ? "T3X9" : "R7I"},
                             {"frames", {1, 0, 0, 0}},
                             {"bytes", restSize - streamAt}};
  if (flags & 4) {
    expected.update(nlohmann::json{{"drop_accounting", 1},
                                   {"received", {1, 1, 1, 1}},
                                   {"dropped", {0, 0, 0, 0}},
                                   {"dropped_tail", {0, 0, 0, 0}},
                                   {"first_received_frame", {1, 1, 1, 1}},
                                   {"last_received_frame", {1, 1, 1, 1}},
                                   {"has_drops", false},
                                   {"frames_complete", true}});
  }
  if (flags & 8) {
    expected.update(nlohmann::json{{"sampling", "source_cadence"}, {"source_milli_fps", 1500},
                                   {"source_clock_hz", 25000000}, {"source_period_cycles", 16666667},
                                   {"frame_stride", 1}, {"sampled_out", {0, 0, 0, 0}}});
  }
  bool accepted = false;
  try {
    (void)orvexk7m::verifyFiles(dir, expected, flags & 2);
    accepted = true;
  } catch (const std::exception &) {
  }
  FUZZ_CHECK(!accepted);  // cameras 1 to 3 hold nothing
  struct stat st {};
  FUZZ_CHECK(::stat((dir / "camera0.jsonl").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == indexSize);
  return 0;
}
