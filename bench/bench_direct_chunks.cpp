// The direct-I/O chunk writer of 1.5 FPS recordings, beside a plain O_DIRECT
// write loop of the same block size (1 MiB) to the same file system in the
// same run, and beside dd oflag=direct; then a 1.5 FPS recording at the R7I
// rate (four cameras, realistic RAW12 item sizes) counting dropped frames.
// The file system is ORVEX_BENCH_DIRECT_DIR (default /var/tmp: the machine's
// disk, not tmpfs).
// Counters: MiB/s of each, direct_over_plain (goal >= 0.9), cpu_s_per_GB of
// the direct writer, and for the recording: dropped frames (goal 0), state.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "orvex/common/crc.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "recording/direct_chunks.hpp"
#include "recording/recording.hpp"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1ull << 20;
// 15,852,096 bytes, which is not a multiple of 4096: items straddle block boundaries and the end
// of each stream has to be padded for O_DIRECT.
constexpr uint64_t kItemBytes = 15 * MiB + 123456;  // about a coded R7I frame
constexpr int kItemsPerStream = 24;                 // 4 x 24 items: about 1.5 GiB

fs::path benchDir() {
  const char *env = std::getenv("ORVEX_BENCH_DIRECT_DIR");
  // A variable set to the empty string counts as unset.
  fs::path base = env && *env ? env : "/var/tmp";
  // The process id keeps concurrent runs apart, so a benchmark can remove the whole directory when
  // it is done.
  fs::path dir = base / ("orvex-bench-direct-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// User plus system time of the whole process, all its threads included, so work a writer does on
// other threads is charged as well. Only the difference of two calls is of use.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Opens four new files for O_DIRECT writing; the caller closes the descriptors and deletes the
// files. The open fails, and this throws, where the file system refuses O_DIRECT. Leftovers are
// removed first because O_EXCL rejects an existing file.
std::vector<int> openStreams(const fs::path &dir, const char *tag) {
  std::vector<int> fds;
  for (int c = 0; c < 4; ++c) {
    const auto p = dir / (std::string(tag) + std::to_string(c));
    fs::remove(p);
    fds.push_back(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DIRECT, 0600));
    if (fds.back() < 0) throw std::runtime_error("cannot open an O_DIRECT file in " + dir.string());
  }
  return fds;
}

// Random bytes, so a device that compresses gains nothing, from a fixed seed, so every run writes
// the same data. They are made on the first call; both runs call this before their clocks start.
const std::vector<uint8_t> &item() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kItemBytes);
    std::mt19937_64 rng(7);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return bytes;
}

// Wall-clock time and process CPU time of one run, both in seconds.
struct Result {
  double seconds, cpu;
};

Result directRun(const fs::path &dir) {
  auto fds = openStreams(dir, "direct");
  const auto &b = item();
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The inner scope ends the writer before the clock is read, so whatever finish() and the
    // destructor do is timed, and the descriptors are closed only after the writer is gone.
    orvexk7m::DirectChunks writer(fds, 1ull << 30, MiB, 16);
    for (int n = 0; n < kItemsPerStream; ++n)
      for (int c = 0; c < 4; ++c) writer.append(c, b.data(), b.size());
    writer.finish();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  for (int fd : fds) ::close(fd);
  for (int c = 0; c < 4; ++c) fs::remove(dir / ("direct" + std::to_string(c)));
  return {s, cpu};
}

// The obvious alternative: synchronous pwrite of 1 MiB aligned blocks, the
// same bytes in the same order, then trim and fdatasync.
Result plainRun(const fs::path &dir) {
  auto fds = openStreams(dir, "plain");
  const auto &b = item();
  void *block = nullptr;
  // O_DIRECT wants the memory address, the length and the file offset aligned. The vectors in
  // pending promise no such alignment, so each write goes through this block.
  if (posix_memalign(&block, 4096, MiB) != 0) throw std::bad_alloc();
  // Per stream, offset is what has been written and fill is what waits in pending; fill stays
  // below 1 MiB between pieces.
  std::vector<uint64_t> offset(4, 0), fill(4, 0);
  std::vector<std::vector<uint8_t>> pending(4, std::vector<uint8_t>(MiB));
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  // n must be a multiple of 4096 and at most 1 MiB, or the next offset would be unaligned. A short
  // write aborts the benchmark.
  const auto flush = [&](int c, size_t n) {
    std::memcpy(block, pending[c].data(), n);
    if (::pwrite(fds[c], block, n, static_cast<off_t>(offset[c])) != static_cast<ssize_t>(n)) std::abort();
    offset[c] += n;
  };
  for (int n = 0; n < kItemsPerStream; ++n)
    for (int c = 0; c < 4; ++c) {
      size_t at = 0;
      while (at < b.size()) {
        // Fills up the current block or takes the rest of the item, whichever is smaller. The
        // first item gives 15 full blocks and leaves 123,456 bytes, so the second item starts with
        // a piece of 925,120.
        const size_t piece = std::min<size_t>(MiB - fill[c], b.size() - at);
        std::memcpy(pending[c].data() + fill[c], b.data() + at, piece);
        fill[c] += piece;
        at += piece;
        if (fill[c] == MiB) {
          flush(c, MiB);
          fill[c] = 0;
        }
      }
    }
  for (int c = 0; c < 4; ++c) {
    // Taken before the last flush, which moves offset by the padded length. Here it is 362 MiB +
    // 865,792 = 380,450,304 bytes.
    const uint64_t logical = offset[c] + fill[c];
    if (fill[c]) {
      // Without this the padding would hold bytes of an earlier block.
      std::memset(pending[c].data() + fill[c], 0, MiB - fill[c]);
      // Rounds up to whole 4096-byte units: 865,792 becomes 212 * 4096 = 868,352.
      flush(c, (fill[c] + 4095) / 4096 * 4096);
    }
    // Cuts the padding off again, then waits for the device, so that data still in its queue is
    // not left out of the time.
    if (::ftruncate(fds[c], static_cast<off_t>(logical)) != 0 || ::fdatasync(fds[c]) != 0) std::abort();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  std::free(block);
  for (int fd : fds) ::close(fd);
  for (int c = 0; c < 4; ++c) fs::remove(dir / ("plain" + std::to_string(c)));
  return {s, cpu};
}

double ddRun(const fs::path &dir) {
  // Rounds down to whole blocks: 1451 of about 1451.3, a difference too small to matter in the
  // rate.
  const uint64_t count = 4 * kItemsPerStream * kItemBytes / MiB;
  const auto target = dir / "dd";
  // conv=fdatasync makes dd sync before it exits, as the plain loop does.
  const std::string cmd = "dd if=/dev/zero of='" + target.string() + "' bs=1M count=" + std::to_string(count) +
                          " oflag=direct conv=fdatasync status=none";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fs::remove(target);
  // Zero stands for a failed dd; the caller then reports a rate of 0 instead of dividing by it.
  return rc == 0 ? s : 0;
}

void BM_DirectWriterBesidePlainODirect(benchmark::State &state) {
  const fs::path dir = benchDir();
  const double bytes = 4.0 * kItemsPerStream * kItemBytes;
  double direct = 0, plain = 0, dd = 0, cpu = 0;
  for (auto _ : state) {
    // Alternate so that neither always meets a warmer or colder device.
    const Result p1 = plainRun(dir);
    const Result d1 = directRun(dir);
    const Result p2 = plainRun(dir);
    const Result d2 = directRun(dir);
    const double ddSeconds = ddRun(dir);
    // Total bytes over total time, not the mean of two rates: runs of 1 s and 3 s count as 2 runs
    // in 4 s.
    direct = 2 * bytes / (d1.seconds + d2.seconds);
    plain = 2 * bytes / (p1.seconds + p2.seconds);
    dd = ddSeconds > 0 ? bytes / ddSeconds : 0;
    // Decimal gigabytes here, while the rates are in MiB.
    cpu = (d1.cpu + d2.cpu) / (2 * bytes / 1e9);
  }
  fs::remove_all(dir);
  state.counters["direct_MiB_s"] = direct / MiB;
  state.counters["plain_odirect_MiB_s"] = plain / MiB;
  state.counters["dd_odirect_MiB_s"] = dd / MiB;
  state.counters["direct_over_plain"] = direct / plain;
  state.counters["cpu_s_per_GB"] = cpu;
}
// One iteration already writes about 7.6 GB. Real time is used because the work is mostly waiting
// for the disk, and dd runs in another process.
BENCHMARK(BM_DirectWriterBesidePlainODirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One coded R7I frame of realistic size: a noisy scene, Rice-coded.
std::vector<uint8_t> codedFrame(uint8_t camera, uint32_t id, uint64_t timestamp) {
  // Coded once and shared by all cameras and frames; later calls only build a new header and copy
  // the payload.
  static const std::pair<std::vector<uint8_t>, uint32_t> payload = [] {
    std::vector<uint16_t> samples(orvex::rice::kFrameSamples);
    std::mt19937 rng(3);
    // The sum peaks at 600 + 639 + 511 + 63 = 1813 over 3072 rows, well inside 12 bits.
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<uint16_t>((600 + (i % 5120) / 8 + (i / 5120) / 6 + (rng() & 63)) & 4095);
    std::vector<uint8_t> out(orvex::rice::kMaxFramePayloadBytes);
    size_t length = 0;
    if (orvex::rice::encode_u16(samples.data(), samples.size(), out.data(), out.size(), &length) != 0) std::abort();
    out.resize(length);
    return std::make_pair(out, orvex::crc32(samples.data(), samples.size() * 2));
  }();
  orvex::records::Ovg1Header h;
  h.bayer = camera;
  h.camera = camera;
  h.source = id;
  h.timing = 4;
  h.trigger_value = timestamp;
  // This CRC covers the 16-bit samples before coding; payload_crc covers the coded bytes.
  h.raw_crc = payload.second;
  h.payload_bytes = static_cast<uint32_t>(payload.first.size());
  h.payload_crc = orvex::crc32(payload.first.data(), payload.first.size());
  std::vector<uint8_t> b(64);
  orvex::records::encode(h, b.data());
  b.insert(b.end(), payload.first.begin(), payload.first.end());
  return b;
}

// Frames delivered at the R7I recording rate (four cameras at 1.5 FPS) to a
// 1.5 FPS recording, which writes through the direct writer and verifies the
// dataset at the end.
void BM_RecordingAtR7IRate(benchmark::State &state) {
  const fs::path dir = benchDir();
  const int seconds = static_cast<int>(state.range(0));
  uint64_t dropped = 0, frames = 0, itemBytes = 0;
  bool completed = false;
  (void)codedFrame(0, 1, 1);  // code the frame before the clock starts
  for (auto _ : state) {
    orvexk7m::Recording r(dir, 8ull << 30, UINT64_MAX, 0, 2, false, false, 0, "", true, true, 1500);
    const uint64_t t0 = 10000000;
    const auto start = std::chrono::steady_clock::now();
    // Three triggers every two seconds: 20 seconds give 30 triggers, 120 frames over four cameras.
    for (int n = 0; n < seconds * 3 / 2; ++n) {
      // Deadlines count from start, so a late frame does not delay those after it. Adding 1 before
      // dividing by 3 rounds to the nearest microsecond: 666667, 1333333, 2000000. The int product
      // holds for recordings up to 716 seconds.
      std::this_thread::sleep_until(start + std::chrono::microseconds((n * 2000000 + 1) / 3));
      for (uint8_t c = 0; c < 4; ++c) {
        // The nominal trigger time, not the time of delivery, so timestamps stay regular even when
        // this loop runs late.
        const uint64_t t = t0 + (static_cast<uint64_t>(n) * 2000000 + 1) / 3;
        auto image = std::make_shared<orvex::capture::ProfileImage>();
        image->camera = c;
        image->kind = 4;
        image->frame_id = static_cast<uint32_t>(n + 1);
        image->bytes = codedFrame(c, image->frame_id, t);
        itemBytes = image->bytes.size();
        orvex::capture::Raw12Image meta;
        meta.camera = c;
        meta.frame_id = image->frame_id;
        meta.timestamp_us = t;
        meta.timing_mode = 4;
        // Covers the whole item, header included, and has to be computed before image is moved
        // away below.
        const uint32_t crc = orvex::crc32(image->bytes.data(), image->bytes.size());
        if (auto token = r.enrol()) token->deliver(std::move(image), meta, "", crc);
      }
    }
    r.finish("");
    // The snapshot is read after this wait; a recording still unfinished after five minutes is
    // reported as an error.
    r.waitFinished(std::chrono::minutes(5));
    const auto s = r.snapshot();
    dropped = s["dropped_frames_total"].get<uint64_t>();
    for (const auto &f : s["frames"]) frames += f.get<uint64_t>();
    completed = s["state"] == "completed";
    if (!completed) state.SkipWithError(s["error"].get<std::string>().c_str());
    fs::remove_all(r.directory());
  }
  fs::remove_all(dir);
  state.counters["dropped_frames"] = static_cast<double>(dropped);
  state.counters["frames_written"] = static_cast<double>(frames);
  state.counters["item_MiB"] = static_cast<double>(itemBytes) / MiB;
  state.counters["completed"] = completed ? 1 : 0;
}
BENCHMARK(BM_RecordingAtR7IRate)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
