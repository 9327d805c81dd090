// The maintenance task engine over scripted operations: request checks, the
// task life cycle (receive, verify, skip, flash on the worker), refusals that
// leave the task unchanged, and the idle expiry on the agent's clock.
#include "services/sensor_maintenance.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_clock.h"
#include "orvex/common/le.hpp"
#include "support/temp_dir.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A reply in decoded form. The tests compare code for the result, state for the task's stage and
// message for the exact text.
struct Reply {
  uint16_t code, state;
  uint64_t task;
  uint32_t staged, total, transferred, device_version, target_version;
  std::string message;
};

// Checks the fixed prefix of each reply, version 1 and length 160, before decoding the rest. The
// message starts at byte 40 and is read up to its first zero byte.
Reply parse(const uint8_t r[160]) {
  using namespace orvex::le;
  EXPECT_EQ(load16(r), 1);
  EXPECT_EQ(load16(r + 2), 160);
  return {load16(r + 4),  load16(r + 6),  load64(r + 8),  load32(r + 16), load32(r + 20),
          load32(r + 24), load32(r + 28), load32(r + 32), std::string(reinterpret_cast<const char *>(r + 40))};
}

// Builds the 24-byte prefix that the requests share, with op 0 for status, 1 for begin, 2 for a
// chunk, 3 for commit and 4 for cancel. The value is the image size for begin and the offset for a
// chunk; the other requests send 0. Bytes 20 to 23 must stay zero.
Bytes header(uint8_t op, uint64_t task, uint32_t value, size_t total, uint8_t force = 0) {
  Bytes b(total, 0);
  orvex::le::store16(b.data(), 1);
  b[2] = op;
  b[3] = force;
  orvex::le::store32(b.data() + 4, static_cast<uint32_t>(total));
  orvex::le::store64(b.data() + 8, task);
  orvex::le::store32(b.data() + 16, value);
  return b;
}

// 88 bytes are the 24-byte header, a 32-byte SHA-256 digest and a 32-byte version field. The
// version is copied without a terminator because the buffer is already zeroed.
Bytes begin_request(uint64_t task, const Bytes &image, const char *version, uint8_t force = 0) {
  Bytes b = header(1, task, static_cast<uint32_t>(image.size()), 88, force);
  SHA256(image.data(), image.size(), b.data() + 24);
  std::memcpy(b.data() + 56, version, std::strlen(version));
  return b;
}

// The chunk length has no field of its own: it follows from the total size, 24 + n.
Bytes chunk_request(uint64_t task, uint32_t offset, const uint8_t *data, size_t n) {
  Bytes b = header(2, task, offset, 24 + n);
  std::memcpy(b.data() + 24, data, n);
  return b;
}

// Scripted operations: the running version, a flash that waits for a go.
struct Ops {
  // Guards the fields below, since the flash runs on the engine's worker while the test thread
  // reads and changes them.
  std::mutex mutex;
  std::condition_variable cv;
  bool reserve_ok = true;
  bool reserved = false;
  int releases = 0;
  // Versions are packed as major, minor and a 16-bit patch: 0x01040002 is 1.4.2 and 0x01050000 is
  // 1.5.0.
  uint32_t version = 0x01040002;
  uint32_t version_after = 0x01050000;
  bool online = true;
  bool hold_flash = false;
  bool flash_go = false;
  int flashes = 0;
  Bytes flashed;

  static Ops *of(void *c) { return static_cast<Ops *>(c); }
  // The text written here on refusal is what the client gets as the reply's message, together with
  // code 16.
  static int reserve(void *c, char message[120]) {
    Ops *o = of(c);
    std::lock_guard<std::mutex> l(o->mutex);
    if (!o->reserve_ok) {
      std::snprintf(message, 120, "%s", "Stop capture/recording and other upgrades first");
      return -1;
    }
    o->reserved = true;
    return 0;
  }
  // Counts the calls, so a test can check that each failed task gave its reservation back.
  static void release(void *c) {
    Ops *o = of(c);
    std::lock_guard<std::mutex> l(o->mutex);
    o->reserved = false;
    ++o->releases;
  }
  static int get_version(void *c, uint32_t *v) {
    Ops *o = of(c);
    std::lock_guard<std::mutex> l(o->mutex);
    if (!o->online) return -1;
    *v = o->version;
    return 0;
  }
  static int flash(void *c, const char *path, sensor_job_progress_fn progress, void *pc, char[120]) {
    Ops *o = of(c);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    Bytes image(size);
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    const size_t got = std::fread(image.data(), 1, image.size(), f);
    std::fclose(f);
    // Reports half the image once, before taking the lock. For the 100000-byte image this is
    // 50000, the transferred count the upload test expects at the end.
    progress(pc, static_cast<uint32_t>(got / 2), "UART transfer");
    std::unique_lock<std::mutex> l(o->mutex);
    // Passes at once unless a test set hold_flash. The wait gives up the mutex, so the test can
    // set flash_go and the other operations can still run.
    o->cv.wait(l, [o] { return !o->hold_flash || o->flash_go; });
    o->flashed = image;
    ++o->flashes;
    // The board now reports the new version, which the engine's check after the flash depends on.
    o->version = o->version_after;
    return 0;
  }
  // The table carries a pointer to this object as its context, so the object must outlive the
  // engine.
  sensor_job_ops table() {
    return {this, reserve, release, get_version, flash};
  }
};

class SensorMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "maintenance";
    const sensor_job_ops table = ops_.table();
    engine_ = sensor_job_create(dir_.c_str(), &table);
    ASSERT_NE(engine_, nullptr);
    // 100000 bytes need two chunks, 65536 and then 34464, so the uploads cover both a full and a
    // short one.
    image_.resize(100000);
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  void TearDown() override {
    {
      // A flash still waiting is let go before the engine is destroyed; otherwise the worker would
      // stay blocked in an operation that uses ops_.
      std::lock_guard<std::mutex> l(ops_.mutex);
      ops_.flash_go = true;
    }
    ops_.cv.notify_all();
    sensor_job_destroy(engine_);
  }
  Reply ask(const Bytes &request) {
    uint8_t out[160];
    sensor_job_request(engine_, request.data(), request.size(), out);
    return parse(out);
  }
  // Leaves the task fully received but not committed. Each reply must have code 0, and the last
  // one is returned.
  Reply upload(uint64_t task, const char *version, uint8_t force = 0) {
    Reply r = ask(begin_request(task, image_, version, force));
    EXPECT_EQ(r.code, 0) << r.message;
    for (size_t at = 0; at < image_.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, image_.size() - at);
      r = ask(chunk_request(task, static_cast<uint32_t>(at), image_.data() + at, n));
      EXPECT_EQ(r.code, 0) << r.message;
    }
    return r;
  }
  // Polls the status while the state is 2, flashing, for about 5 seconds. On a timeout the last
  // reply still has state 2, so the caller's own state check fails.
  Reply wait_end(uint64_t task) {
    Reply r{};
    for (int i = 0; i < 500; ++i) {
      r = ask(header(0, task, 0, 24));
      if (r.state != 2) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r;
  }

  orvex::test::TempDir tmp_;
  fs::path dir_;
  Ops ops_;
  sensor_maintenance_engine *engine_ = nullptr;
  Bytes image_;
};

TEST(SensorMaintenanceVersion, TargetVersionTexts) {
  auto parse_text = [](const char *t, uint32_t *v) {
    uint8_t b[32] = {};
    std::memcpy(b, t, std::strlen(t));
    return sensor_job_parse_version(b, v);
  };
  uint32_t v = 7;
  EXPECT_EQ(parse_text("1.2.3", &v), 0);
  // 1.2.3 packs to 1 * 16777216 + 2 * 65536 + 3 = 16908291.
  EXPECT_EQ(v, 16908291u);
  // Empty text is valid and gives 0, meaning no target version. "0.0.0" would pack to the same 0
  // and is refused below.
  EXPECT_EQ(parse_text("", &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(parse_text("255.255.65535", &v), 0);
  for (const char *bad : {"256.0.1", "1.2", "1.2.3a", "0.0.0", "1.2.65536", ".1.2", "1..2", "1.2.3.4",
                          "a.b.c", "1.2.3 "}) {
    EXPECT_EQ(parse_text(bad, &v), -EINVAL) << bad;
  }
  // The text ends at the first zero byte, and the bytes after it must be zero as well.
  uint8_t trailing[32] = {'1', '.', '2', '.', '3', 0, 'x'};
  EXPECT_EQ(sensor_job_parse_version(trailing, &v), -EINVAL);
}

TEST_F(SensorMaintenance, RequestChecksAndTheMissingEngine) {
  uint8_t out[160];
  const Bytes status = header(0, 0, 0, 24);
  // Even without an engine the full reply is filled in, so a client can decode it as usual.
  sensor_job_request(nullptr, status.data(), status.size(), out);
  EXPECT_EQ(parse(out).code, 38);
  EXPECT_EQ(parse(out).message, "Maintenance service unavailable");

  Reply r = ask(status);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.message, "No Sensor Board maintenance task");

  // Each copy breaks one field of a valid status request, so a refusal can only come from that
  // field.
  Bytes bad = status;
  bad[0] = 2;  // version
  EXPECT_EQ(ask(bad).message, "Invalid maintenance request");
  bad = status;
  bad[4] = 25;  // size field
  EXPECT_EQ(ask(bad).message, "Invalid maintenance request");
  bad = status;
  bad[20] = 1;  // reserved
  EXPECT_EQ(ask(bad).message, "Invalid maintenance request");
  EXPECT_EQ(ask(header(5, 1, 0, 24)).code, 22);
  // The force flag is refused on a status request, and so is a nonzero value on a commit: fields
  // an operation does not use must be zero.
  Reply forced = ask(header(0, 0, 0, 24, 1));
  EXPECT_EQ(forced.code, 22);
  EXPECT_EQ(forced.message, "Invalid maintenance request fields");
  EXPECT_EQ(ask(header(3, 1, 4, 24)).message, "Invalid maintenance request fields");
  // Task 0 asks for the general state, while an unknown nonzero id is an error. The text warns
  // that the task may already have run.
  EXPECT_EQ(ask(header(0, 9, 0, 24)).message, "Task no longer available; do not resubmit blindly");
  EXPECT_EQ(ask(header(2, 9, 0, 30)).message, "Unknown task identifier");

  Bytes b = begin_request(1, image_, "1.2");
  EXPECT_EQ(ask(b).message, "Invalid target version");
  b = begin_request(0, image_, "1.2.3");
  EXPECT_EQ(ask(b).message, "Invalid BOOT.BIN size or task identifier");
  Bytes big(0x7F0001);
  EXPECT_EQ(ask(begin_request(1, big, "1.2.3")).message, "Invalid BOOT.BIN size or task identifier");
  // A refused reservation creates no task: the state stays 0, and the message comes from the
  // reserve operation itself.
  ops_.reserve_ok = false;
  r = ask(begin_request(1, image_, "1.2.3"));
  EXPECT_EQ(r.code, 16);
  EXPECT_EQ(r.message, "Stop capture/recording and other upgrades first");
  EXPECT_EQ(r.state, 0);
}

TEST_F(SensorMaintenance, UploadVerifyFlashAndReuse) {
  Reply r = ask(begin_request(42, image_, "1.5.0"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(r.target_version, 0x01050000u);
  EXPECT_EQ(r.message, "Receiving BOOT.BIN; Flash untouched");
  EXPECT_TRUE(sensor_job_busy(engine_));
  // The id of the active task: busy; a wrong offset: refused, nothing changes.
  EXPECT_EQ(ask(begin_request(42, image_, "1.5.0")).code, 16);
  EXPECT_EQ(ask(begin_request(43, image_, "1.5.0")).message, "Another Sensor Board task is active");
  // An offset has to match what is already staged. Here nothing is, so offset 10 is refused and
  // the staged count stays 0.
  r = ask(chunk_request(42, 10, image_.data(), 10));
  EXPECT_EQ(r.message, "Invalid upload offset or chunk size");
  EXPECT_EQ(r.staged, 0u);
  EXPECT_EQ(ask(header(3, 42, 0, 24)).message, "Incomplete image; Flash untouched");
  for (size_t at = 0; at < image_.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, image_.size() - at);
    r = ask(chunk_request(42, static_cast<uint32_t>(at), image_.data() + at, n));
  }
  EXPECT_EQ(r.staged, image_.size());
  // One staging file exists during the upload, in a directory that only its owner can enter.
  ASSERT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // Set before the commit starts the worker, so the flash is sure to wait and the cancel below
  // meets a task in state 2.
  ops_.hold_flash = true;
  r = ask(header(3, 42, 0, 24));
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.device_version, 0x01040002u);
  EXPECT_EQ(r.message, "Agent owns committed OTA; keep device powered");
  // Cancel during flashing: refused, the task goes on.
  r = ask(header(4, 42, 0, 24));
  EXPECT_EQ(r.code, 16);
  EXPECT_EQ(r.message, "Committed Flash programming cannot be cancelled");
  EXPECT_EQ(r.state, 2);
  EXPECT_TRUE(sensor_job_busy(engine_));
  {
    std::lock_guard<std::mutex> l(ops_.mutex);
    ops_.flash_go = true;
  }
  ops_.cv.notify_all();
  r = wait_end(42);
  EXPECT_EQ(r.state, 3);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.device_version, 0x01050000u);
  // The count stays at the last progress report, 50000 of 100000; success does not raise it to the
  // full size.
  EXPECT_EQ(r.transferred, image_.size() / 2);
  EXPECT_EQ(r.message, "QSPI verified; Sensor Board restarted and version verified");
  EXPECT_EQ(ops_.flashed, image_);
  EXPECT_FALSE(ops_.reserved);
  EXPECT_TRUE(fs::is_empty(dir_)) << "the staging file goes with the task";
  // The same id once ended: 114, the task unchanged.
  r = ask(begin_request(42, image_, "1.5.0"));
  // An ended id gives 114, where the active one gave 16, so a client that repeats a begin can tell
  // a finished task from a running one.
  EXPECT_EQ(r.code, 114);
  EXPECT_EQ(r.state, 3);
}

TEST_F(SensorMaintenance, SameVersionSkipsUnlessForced) {
  ops_.version = 0x01050000;
  upload(7, "1.5.0");
  Reply r = ask(header(3, 7, 0, 24));
  EXPECT_EQ(r.state, 5);
  EXPECT_EQ(r.message, "Same Sensor Board version; skipped");
  EXPECT_EQ(ops_.flashes, 0);
  // A new id is needed because 7 has already ended. The force byte makes the engine flash although
  // the versions are equal.
  upload(8, "1.5.0", 1);
  r = ask(header(3, 8, 0, 24));
  EXPECT_EQ(r.state, 2);
  r = wait_end(8);
  EXPECT_EQ(r.state, 3);
  EXPECT_EQ(ops_.flashes, 1);
}

TEST_F(SensorMaintenance, DigestMismatchAndOfflineBoardNeverFlash) {
  Bytes b = begin_request(5, image_, "");
  // Changes one bit of the digest, which starts at byte 24. The begin is still accepted, since the
  // image can only be hashed once it has arrived.
  b[24] ^= 1;
  ASSERT_EQ(ask(b).code, 0);
  for (size_t at = 0; at < image_.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, image_.size() - at);
    ask(chunk_request(5, static_cast<uint32_t>(at), image_.data() + at, n));
  }
  Reply r = ask(header(3, 5, 0, 24));
  EXPECT_EQ(r.state, 4);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.message, "BOOT.BIN SHA256 verification failed; Flash untouched");
  upload(6, "");
  // The board goes offline after a complete upload, so the commit is what finds out, before any
  // flash.
  ops_.online = false;
  r = ask(header(3, 6, 0, 24));
  EXPECT_EQ(r.code, 19);
  EXPECT_EQ(r.message, "Sensor Board offline; cannot verify version");
  EXPECT_EQ(ops_.flashes, 0);
  // One release for each of the two failed tasks.
  EXPECT_EQ(ops_.releases, 2);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SensorMaintenance, UnsafeStagingDirectoryIsRefused) {
  fs::create_directories(dir_);
  // Group write permission would let other accounts change the staged image, so the begin is
  // refused with code 13 and no reservation remains.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_write);
  Reply r = ask(begin_request(3, image_, ""));
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.message, "Unsafe maintenance staging directory");
  EXPECT_FALSE(ops_.reserved);
}

// The idle expiry runs on the agent's clock; this test steps it.
std::atomic<int64_t> g_offset_ms{0};
// Shifts only the monotonic clock. The sum is made in nanoseconds and split again to keep tv_nsec
// below one second: 5.9 s plus 500 ms gives 6 s and 400000000 ns.
int offset_gettime(clockid_t clock, struct timespec *ts) {
  const int rc = ::clock_gettime(clock, ts);
  if (rc == 0 && clock == CLOCK_MONOTONIC) {
    const int64_t ns = ts->tv_sec * 1000000000ll + ts->tv_nsec + g_offset_ms.load() * 1000000ll;
    ts->tv_sec = ns / 1000000000ll;
    ts->tv_nsec = ns % 1000000000ll;
  }
  return rc;
}

TEST_F(SensorMaintenance, IdleUploadExpiresAfter120Seconds) {
  agent_clock_set_gettime(offset_gettime);
  g_offset_ms = 0;
  ASSERT_EQ(ask(begin_request(11, image_, "")).state, 1);
  ask(chunk_request(11, 0, image_.data(), 1000));
  // 119 s without activity is still within the limit. The next chunk moves the deadline, so expiry
  // counts from that chunk and not from the begin.
  g_offset_ms = 119000;
  EXPECT_TRUE(sensor_job_busy(engine_));
  ask(chunk_request(11, 1000, image_.data() + 1000, 1000));  // activity restarts the wait
  // 120.5 s after the second chunk, just past the limit.
  g_offset_ms = 119000 + 120500;
  Reply r = ask(header(0, 11, 0, 24));
  // The real clock returns before the checks, so neither teardown nor later tests run on the
  // shifted one.
  agent_clock_set_gettime(nullptr);
  EXPECT_EQ(r.state, 6);
  EXPECT_EQ(r.code, 110);
  EXPECT_EQ(r.message, "Incomplete upload expired; Flash was not written");
  EXPECT_FALSE(sensor_job_busy(engine_));
  EXPECT_FALSE(ops_.reserved);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
