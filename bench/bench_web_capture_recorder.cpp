// The capture worker's V6N2 recording: frame sets recorded per second at 10
// and 30 fps (with 800 Hz IMU jobs beside them) and the drops of the
// drop-oldest queue, then the writer's bytes per second for a burst of frame
// sets beside a plain sequential write of the same sizes to the same file
// system, in one run. ORVEX_BENCH_CAPTURE_DIR names the file system
// (default /var/tmp).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async_recorder.hpp"
#include "counts.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::capture_worker::AsyncRecorder;
using orvex::capture_worker::Counts;
using Clock = std::chrono::steady_clock;

// Four of these make one set, so a set carries 600000 image bytes and the 200-set burst in main
// 120000000.
constexpr uint32_t kImageBytes = 150000;  // a 1280x1024 JPEG of the simulated scene is of this order

// Builds a complete four-camera set with image buffers of its own. The fill byte is the low byte
// of id + c, so neighbouring cameras and consecutive sets differ, and writing it touches every
// page before the set is handed on.
orvex::roziraz::FrameSet frameSet(uint32_t id, uint64_t ns) {
  orvex::roziraz::FrameSet set;
  set.frame_id = id;
  set.metadata_valid = true;
  set.camera_count = 4;
  set.trigger_time_ns = ns;
  for (unsigned c = 0; c < 4; ++c) {
    set.exposure_us[c] = 1000;
    set.images[c].camera = static_cast<uint8_t>(c);
    set.images[c].data.reset(static_cast<uint8_t *>(std::malloc(kImageBytes)));
    std::memset(set.images[c].data.get(), static_cast<int>(id + c), kImageBytes);
    set.images[c].size = kImageBytes;
  }
  return set;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Offers fps * duration_s sets on a fixed timetable, each preceded by 800 / fps IMU samples in
// integer division: 80 at 10 fps, 26 at 30 fps.
void paced(const fs::path &dir, unsigned fps, unsigned duration_s) {
  AsyncRecorder recorder(dir, 1, false, false, "", 134217728);
  Counts counts;
  const auto start = Clock::now();
  const unsigned sets = fps * duration_s;
  uint32_t imu_id = 0;
  for (unsigned n = 1; n <= sets; ++n) {
    // Due times are counted from start, not from the previous set, so one late set does not shift
    // the later ones. At 10 fps set 3 is due at 300 ms.
    const auto due = start + std::chrono::microseconds(uint64_t{n} * 1000000 / fps);
    // The IMU samples of the frame period.
    for (unsigned k = 0; k < 800 / fps; ++k) {
      orvex::roziraz::ImuSample s;
      s.sample_id = ++imu_id;
      // Steps of 1250 us are the 800 Hz period; the frame trigger times below start from the same
      // 1000000 us base, converted to nanoseconds.
      s.timestamp_us = 1000000 + uint64_t{imu_id} * 1250;
      counts.sample(s);
      recorder.imu(s, counts, 0, "recording");
    }
    auto set = frameSet(n, (1000000 + uint64_t{n} * 1000000 / fps) * 1000);
    // Counted before the move on the next line, which gives the set's image buffers away.
    counts.camera(set);
    recorder.camera(std::move(set), counts);
    std::this_thread::sleep_until(due);
  }
  // Taken before the stop request, so the rate covers the paced phase and not the draining; the
  // drop counts are read after join.
  const double elapsed = seconds(Clock::now() - start);
  recorder.requestStop(true, "", counts, false);
  recorder.join();
  const auto dropped = recorder.dropped();
  std::printf("paced %2u fps: %u frame sets in %.2f s = %.1f sets/s recorded, dropped images %llu (sets %llu)%s\n",
              fps, sets, elapsed, sets / elapsed,
              static_cast<unsigned long long>(dropped[0] + dropped[1] + dropped[2] + dropped[3]),
              static_cast<unsigned long long>(recorder.droppedFrameSets()),
              recorder.error().empty() ? "" : (" error: " + recorder.error()).c_str());
}

double writerBurst(const fs::path &dir, unsigned sets) {
  std::vector<orvex::roziraz::FrameSet> pending;
  // The sets are built before the clock starts, which keeps allocation and filling out of the
  // result. The widening matters: set 200 gets 20000000000 ns, beyond 32 bits.
  for (unsigned n = 1; n <= sets; ++n) pending.push_back(frameSet(n, uint64_t{n} * 100000000));
  // The limit grows with the burst: 200 sets give 200 * 4 * 151024 = 120819200 bytes.
  AsyncRecorder recorder(dir, 1, false, false, "", uint64_t{sets} * 4 * (kImageBytes + 1024));
  Counts counts;
  while (!recorder.started()) std::this_thread::yield();
  const auto start = Clock::now();
  for (auto &set : pending) {
    counts.camera(set);
    recorder.camera(std::move(set), counts);
  }
  recorder.requestStop(true, "", counts, false);
  recorder.join();
  // The clock stops after join, so the time includes finishing the recording as well as handing
  // over the sets.
  const double elapsed = seconds(Clock::now() - start);
  return static_cast<double>(recorder.bytesWritten()) / elapsed;
}

double plainWrite(const fs::path &path, unsigned sets) {
  std::vector<uint8_t> image(kImageBytes, 7);
  const auto start = Clock::now();
  // The x mode makes the open fail if the file already exists; the result is then 0 and main
  // prints a ratio of 0.
  FILE *f = std::fopen(path.c_str(), "wbx");
  if (f == nullptr) return 0;
  // Must outlive the stream, which uses it until fclose, and must be set before the first write.
  std::vector<char> buffer(4194304);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  uint64_t bytes = 0;
  for (unsigned n = 0; n < sets * 4; ++n) bytes += std::fwrite(image.data(), 1, image.size(), f);
  // Empties the stdio buffer into the kernel first, since fsync only covers data the kernel
  // already has.
  std::fflush(f);
  ::fsync(::fileno(f));
  std::fclose(f);
  return static_cast<double>(bytes) / seconds(Clock::now() - start);
}

}  // namespace

int main() {
  const char *env = std::getenv("ORVEX_BENCH_CAPTURE_DIR");
  // The process id keeps concurrent runs apart, and an empty variable counts as unset.
  const fs::path base = fs::path(env != nullptr && *env ? env : "/var/tmp") /
                        ("orvex-bench-capture-" + std::to_string(::getpid()));
  fs::create_directories(base);
  paced(base / "capture-10fps", 10, 3);
  paced(base / "capture-30fps", 30, 3);
  constexpr unsigned kBurst = 200;
  const double writer = writerBurst(base / "capture-burst", kBurst);
  const double plain = plainWrite(base / "plain.bin", kBurst);
  std::printf("writer %.1f MB/s, plain sequential write %.1f MB/s, ratio %.2f (%u frame sets of 4 x %u bytes)\n",
              writer / 1e6, plain / 1e6, plain > 0 ? writer / plain : 0.0, kBurst, kImageBytes);
  fs::remove_all(base);
  return 0;
}
