// The reference clock's building blocks: chrony's SOCK sample, the coarse
// step rule, the time-source file, the PPS fetcher and the command runner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "orvex/common/le.hpp"
#include "sensorboard/gnss_refclock.h"
#include "support/temp_dir.hpp"

namespace le = orvex::le;

namespace {

// Checks the parts of the reference clock one at a time by calling them directly, without starting
// the clock as a whole. The sample layout and the step rule are plain arithmetic and are tested
// with fixed nanosecond values at their limits. The time-source writer, the PPS fetcher and the
// command runner work on real paths, mostly ones chosen to fail, so that the exact error can be
// compared. The environment variable changed on the way is shared by the whole process and has to
// be unset again.
TEST(RefclockSample, FortyBytesInChronysSockLayout) {
  uint8_t s[ORVEX_SOCK_SAMPLE_SIZE];
  // Edge at 1700000000.250000789 s, device time 1700000001.000000000 s.
  orvex_gnss_refclock_sock_sample(1700000000250000789ull, 1700000001000000000ull, s);
  EXPECT_EQ(le::load64(s), 1700000000u);
  EXPECT_EQ(le::load64(s + 8), 250000u) << "nanoseconds of the second / 1000";
  double offset;
  // The double is read as a little-endian 64-bit word and its bits are copied over, which avoids
  // an unaligned access to the byte buffer.
  uint64_t bits = le::load64(s + 16);
  std::memcpy(&offset, &bits, sizeof offset);
  // Device time minus edge time with full precision: 1 - 0.250000789. The 789 ns lost in the
  // microsecond field above are still present here.
  EXPECT_NEAR(offset, 0.749999211, 1e-12);
  EXPECT_EQ(le::load32(s + 24), 0u);
  EXPECT_EQ(le::load32(s + 28), 0u);
  EXPECT_EQ(le::load32(s + 32), 0u);
  EXPECT_EQ(le::load32(s + 36), 0x534F434Bu);
  // Device behind the edge gives a negative offset.
  orvex_gnss_refclock_sock_sample(1700000001000003000ull, 1700000001000000000ull, s);
  bits = le::load64(s + 16);
  std::memcpy(&offset, &bits, sizeof offset);
  // The edge is 3000 ns later than the device time. An unsigned difference would wrap to a huge
  // positive value, so the sign has to be kept.
  EXPECT_NEAR(offset, -3e-6, 1e-15);
}

TEST(RefclockStepRule, TwoSecondsAndTheTarget) {
  // The gap is 1999999999 ns, one short of the limit. Exactly 2000000000 ns asks for a step, in
  // either direction.
  EXPECT_FALSE(orvex_gnss_refclock_step_required(5000000000ull, 3000000001ull));
  EXPECT_TRUE(orvex_gnss_refclock_step_required(5000000000ull, 3000000000ull));
  EXPECT_TRUE(orvex_gnss_refclock_step_required(3000000000ull, 5000000000ull));
  uint64_t out = 0;
  ASSERT_EQ(orvex_gnss_refclock_target_realtime_ns(10500, 10000, 70000, &out), 0);
  // The time passed since the reference point is added to its real time: 70000 + (10500 - 10000).
  EXPECT_EQ(out, 70500u);
  EXPECT_EQ(orvex_gnss_refclock_target_realtime_ns(9999, 10000, 1, &out), -ERANGE);
  // The base is 2 below 2^64, so adding 2 would wrap to 0; the function reports the range error
  // instead.
  EXPECT_EQ(orvex_gnss_refclock_target_realtime_ns(2, 0, ~0ull - 1, &out), -ERANGE);
  EXPECT_EQ(orvex_gnss_refclock_target_realtime_ns(2, 0, 1, nullptr), -EINVAL);
}

TEST(RefclockTimeSource, FileAndPathFromTheEnvironment) {
  const orvex::test::TempDir tmp_dir("orvex-ts");
  const char *tmpl = tmp_dir.str().c_str();
  const std::string path = std::string(tmpl) + "/time-source";
  ASSERT_EQ(orvex_time_source_write(path.c_str(), "gps\n"), 0);
  ASSERT_EQ(orvex_time_source_write(path.c_str(), "host\n"), 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "host\n") << "truncated on every write";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(orvex_time_source_write((std::string(tmpl) + "/missing/x").c_str(), "gps\n"), -ENOENT);
  const std::string link = std::string(tmpl) + "/link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(orvex_time_source_write(link.c_str(), "gps\n"), -ELOOP) << "a planted link is not followed";
  unlink(link.c_str());

  // Only a regular file takes the text: a FIFO neither blocks the writer
  // (without a reader) nor receives anything (with one), a directory is refused.
  const std::string fifo = std::string(tmpl) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Runs on another thread, so that a write that blocks on the FIFO makes the test fail and not
  // hang.
  auto pending = std::async(std::launch::async, [&] { return orvex_time_source_write(fifo.c_str(), "gps\n"); });
  if (pending.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // Opening the read end releases a writer stuck in open(), so the wait below can finish.
    const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pending.wait();
    close(unblock);
    ADD_FAILURE() << "writing the time source blocked on a FIFO without a reader";
  } else {
    // The error that a non-blocking open for writing gives on a FIFO nobody reads.
    EXPECT_EQ(pending.get(), -ENXIO);
  }
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // With a reader present the open can succeed, so the refusal has to come from a check of the
  // file type.
  EXPECT_EQ(orvex_time_source_write(fifo.c_str(), "gps\n"), -EINVAL);
  char buf[8];
  // 0 means end of file and -1 means nothing to read; a positive count would be leaked text.
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "text written into the FIFO";
  close(reader);
  unlink(fifo.c_str());
  const std::string dir = std::string(tmpl) + "/dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(orvex_time_source_write(dir.c_str(), "gps\n"), -EISDIR);
  rmdir(dir.c_str());

  // An empty value counts like an unset variable and selects the default path.
  setenv(ORVEX_TIME_SOURCE_ENV, "", 1);
  EXPECT_STREQ(orvex_time_source_file_path(), "/run/orvex-sensor-board-time-source");
  setenv(ORVEX_TIME_SOURCE_ENV, path.c_str(), 1);
  EXPECT_EQ(std::string(orvex_time_source_file_path()), path);
  unsetenv(ORVEX_TIME_SOURCE_ENV);
  unlink(path.c_str());
}

TEST(RefclockSeams, PpsFetcherAndCommandRunner) {
  orvex_gnss_refclock r{};
  // -1 means that no device is open, so the fetch has to open pps_path itself.
  r.pps_fd = -1;
  std::strcpy(r.pps_path, "/nonexistent/pps0");
  uint32_t seq = 0;
  uint64_t edge = 0;
  EXPECT_EQ(orvex_gnss_refclock_linux_pps_fetch(&r, &seq, &edge), -ENOENT);
  std::strcpy(r.pps_path, "/dev/null");  // opens, but is no PPS device
  EXPECT_LT(orvex_gnss_refclock_linux_pps_fetch(&r, &seq, &edge), 0);
  EXPECT_EQ(r.pps_fd, -1) << "a failed fetch closes the device for a fresh open";

  const char *const ok[] = {"true", nullptr};
  // The result is a wait status and not an exit code, so it must be unpacked with WIFEXITED and
  // WEXITSTATUS.
  int status = orvex_refclock_default_run_command(nullptr, "/bin/true", ok);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const char *const missing[] = {"missing", nullptr};
  status = orvex_refclock_default_run_command(nullptr, "/nonexistent/program", missing);
  ASSERT_TRUE(WIFEXITED(status));
  // A program that cannot be started shows up as a normal exit with 127, as in a shell.
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
