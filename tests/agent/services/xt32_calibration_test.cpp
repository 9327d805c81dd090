// The XT32 calibration: the correction CSV's rules, the correction file, and
// the PTC download from the simulated XT32 with its cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "services/lidar/xt32_calibration.h"
#include "sim/xt32_device.hpp"
#include "support/private_net.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::test::TempDir;
using orvex_xt32::Calibration;

// Builds the rows for channels first to last, both included, each ended by eol. The angles are
// joined as text, not calculated: channel 1 gives "1,-15.25,-1.5", since c - 16 is "-15" and ".25"
// is appended to it. All 32 rows stay inside the accepted angle ranges, so a test that adds one
// bad row fails for that row alone.
std::string rows(int first, int last, const char *eol = "\n") {
  std::string s;
  for (int c = first; c <= last; ++c)
    s +=
        std::to_string(c) + "," + std::to_string(c - 16) + ".25," + std::to_string(-c) + ".5" + eol;
  return s;
}

// Binary mode keeps the bytes as stored, so a comparison also covers line ends. A file that cannot
// be opened gives an empty string.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Xt32Calibration, AcceptedTables) {
  Calibration cal{};
  // Filled beforehand so that the check after the parse shows that success clears an old message.
  std::string error = "stale";
  // Byte-order mark, the "Laser id" header, CRLF line ends, rows out of order
  // with blanks around the fields, empty lines.
  std::string csv = "\xEF\xBB\xBFLaser id,Elevation,Azimuth\r\n";
  csv += "\r\n";
  // Counting down makes the first row read channel 32, which must still land at index 31: the slot
  // comes from the channel number, not from the row's position.
  for (int c = 32; c >= 1; --c)
    csv += "  " + std::to_string(c) + " ,\t" + std::to_string(c - 16) + ".25 , " +
           std::to_string(-c) + ".5 \t\r\n";
  ASSERT_EQ(orvex_xt32::parse_calibration(csv, &cal, &error), 0) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(cal.valid, 1u);
  EXPECT_DOUBLE_EQ(cal.elevation[0], -15.25);  // the text "-15" ".25"
  EXPECT_DOUBLE_EQ(cal.azimuth[0], -1.5);
  // Channel 32 is index 31: 32 - 16 with ".25" is 16.25, and "-32" with ".5" is -32.5. These
  // fractions are exact in binary.
  EXPECT_DOUBLE_EQ(cal.elevation[31], 16.25);
  EXPECT_DOUBLE_EQ(cal.azimuth[31], -32.5);

  // The plain header, extreme values, exponent notation.
  std::string edge =
      "Channel,Elevation,Azimuth\n1,90,-180\n2,-90,180\n3,1e1,-2.5E-1\n" + rows(4, 32);
  // Both ends of the ranges, 90 and 180 with either sign, are accepted. The same cal is parsed
  // into again, so the new values must overwrite the earlier table: channel 1's elevation goes
  // from -15.25 to 90.
  ASSERT_EQ(orvex_xt32::parse_calibration(edge, &cal, &error), 0) << error;
  EXPECT_DOUBLE_EQ(cal.elevation[0], 90.0);
  EXPECT_DOUBLE_EQ(cal.azimuth[1], 180.0);
  EXPECT_DOUBLE_EQ(cal.elevation[2], 10.0);
  EXPECT_DOUBLE_EQ(cal.azimuth[2], -0.25);
  // No final line end.
  std::string last = "Channel,Elevation,Azimuth\n" + rows(1, 32);
  // Removes only the final line feed, so the text ends right after "32,16.25,-32.5" and that row
  // must still count.
  last.pop_back();
  EXPECT_EQ(orvex_xt32::parse_calibration(last, &cal, &error), 0) << error;
}

TEST(Xt32Calibration, RefusedTables) {
  const std::string header = "Channel,Elevation,Azimuth\n";
  const std::string bad_row = "invalid/duplicate XT32 calibration row";
  struct Case {
    const char *name;
    std::string text;
    const char *error;
  };
  // Each entry breaks a rule in a table that is otherwise as complete as the case allows. The NUL
  // row passes its length, 7, because a plain literal would end at the NUL. The oversized one adds
  // only blank lines, which are accepted elsewhere, so its size alone refuses it. Channel 5 is
  // repeated with the same angles: a duplicate is refused even when it agrees.
  const Case cases[] = {
      {"empty", "", "empty/oversized/binary XT32 correction CSV"},
      {"NUL", header + std::string("1,0,0\0\n", 7) + rows(2, 32),
       "empty/oversized/binary XT32 correction CSV"},
      {"oversized", header + rows(1, 32) + std::string(65536, '\n'),
       "empty/oversized/binary XT32 correction CSV"},
      {"other header", "Channel,Elevation,Azimuth,Extra\n" + rows(1, 32),
       "expected Channel or Laser id,Elevation,Azimuth CSV"},
      {"lower-case header", "channel,elevation,azimuth\n" + rows(1, 32),
       "expected Channel or Laser id,Elevation,Azimuth CSV"},
      {"channel 0", header + "0,1,1\n" + rows(1, 32), bad_row.c_str()},
      {"channel 33", header + rows(1, 32) + "33,1,1\n", bad_row.c_str()},
      {"channel 5 twice", header + rows(1, 5) + rows(5, 32), bad_row.c_str()},
      {"elevation 90.5", header + "1,90.5,0\n" + rows(2, 32), bad_row.c_str()},
      {"azimuth -180.01", header + "1,0,-180.01\n" + rows(2, 32), bad_row.c_str()},
      {"fourth field", header + "1,0,0,0\n" + rows(2, 32), bad_row.c_str()},
      {"trailing text", header + "1,0,0x\n" + rows(2, 32), bad_row.c_str()},
      {"decimal comma", header + "1,0,0,5\n" + rows(2, 32), bad_row.c_str()},
      {"infinite", header + "1,inf,0\n" + rows(2, 32), bad_row.c_str()},
      {"not a number", header + "1,nan,0\n" + rows(2, 32), bad_row.c_str()},
      {"missing field", header + "1,0\n" + rows(2, 32), bad_row.c_str()},
      {"fraction channel", header + "1.0,0,0\n" + rows(2, 32), bad_row.c_str()},
      {"31 rows", header + rows(1, 31), "XT32 calibration needs all 32 channels"},
      {"header only", header, "XT32 calibration needs all 32 channels"},
  };
  for (const Case &c : cases) {
    Calibration cal{};
    // Non-zero marks: a refused table must leave the result cleared, not as the caller passed it.
    // Index 3 is channel 4.
    cal.valid = 7;
    cal.elevation[3] = 1.0;
    std::string error;
    EXPECT_EQ(orvex_xt32::parse_calibration(c.text, &cal, &error), -EINVAL) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(cal.valid, 0u) << c.name;
    EXPECT_EQ(cal.elevation[3], 0.0) << c.name;
  }
}

TEST(Xt32Calibration, CorrectionFile) {
  TempDir dir;
  Calibration cal{};
  std::string error;
  // An empty name has its own message and code, distinct from a file that does not exist.
  EXPECT_EQ(orvex_xt32::load_calibration("", &cal, &error), -EINVAL);
  EXPECT_EQ(error, "XT32 correction CSV is required");
  EXPECT_EQ(orvex_xt32::load_calibration(dir.str() + "/missing.csv", &cal, &error), -ENOENT);
  EXPECT_EQ(error, "cannot open XT32 correction CSV");
  EXPECT_EQ(orvex_xt32::load_calibration(dir.str(), &cal, &error),
            -EIO);  // a directory reads with EISDIR
  // Opening the directory succeeds and the read fails, hence a different text from the missing
  // file above.
  EXPECT_EQ(error, "cannot read XT32 correction CSV");
  const std::string good = dir.str() + "/good.csv";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the next line loads it.
  std::ofstream(good) << "Channel,Elevation,Azimuth\n" << rows(1, 32);
  ASSERT_EQ(orvex_xt32::load_calibration(good, &cal, &error), 0) << error;
  EXPECT_EQ(cal.valid, 1u);
  // 65,537 bytes: one too many.
  const std::string big = dir.str() + "/big.csv";
  std::string text = "Channel,Elevation,Azimuth\n" + rows(1, 32);
  // Pads the valid table with line feeds, which would otherwise be skipped as empty lines, so only
  // the size can be at fault.
  text.resize(65537, '\n');
  std::ofstream(big) << text;
  EXPECT_EQ(orvex_xt32::load_calibration(big, &cal, &error), -EINVAL);
  EXPECT_EQ(error, "empty/oversized/binary XT32 correction CSV");

  // A correction file is used as it is, and a failing one is not replaced by
  // a download (no LiDAR answers here).
  orvex_xt32::CalibrationSource source;
  source.host_ip = "127.0.0.1";
  source.lidar_ip = "127.0.0.2";
  source.cache_dir = dir.str();
  source.correction_file = good;
  std::string path;
  ASSERT_EQ(orvex_xt32::acquire_calibration(source, &cal, &path, &error), 0) << error;
  EXPECT_EQ(path, good);
  source.correction_file = dir.str() + "/missing.csv";
  EXPECT_EQ(orvex_xt32::acquire_calibration(source, &cal, &path, &error), -ENOENT);
  // Both outputs still held the good result of the previous call; a failure must clear them.
  EXPECT_EQ(path, "");
  EXPECT_EQ(cal.valid, 0u);
}

// Runs the acquisition against a simulated LiDAR on loopback addresses. The outputs are members,
// so each check after acquire() sees what the latest call left, and values from an earlier call in
// the same test are overwritten or cleared by it.
class Xt32PtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = orvex::test::enter_private_network();
    // GTEST_SKIP returns from SetUp and the test body is not run, so nothing uses the source while
    // it is only partly filled.
    if (!why.empty()) GTEST_SKIP() << why;
    source.host_ip = "127.0.0.1";
    source.lidar_ip = "127.0.0.2";
    source.ptc_port = 9347;
    // The time bounds of the silent LiDAR test depend on this value; change them together.
    source.deadline_ms = 1500;
    // Neither level exists yet, so the first download has to create both.
    source.cache_dir = dir.str() + "/cache/hesai";
  }
  int acquire() { return orvex_xt32::acquire_calibration(source, &cal, &path, &error); }

  TempDir dir;
  orvex_xt32::CalibrationSource source;
  Calibration cal{};
  std::string path;
  std::string error;
};

TEST_F(Xt32PtcTest, DownloadPublishesTheCacheThenTheCacheServesAsCorrectionFile) {
  orvex::sim::Xt32Device device({});
  ASSERT_TRUE(device.start());
  ASSERT_EQ(acquire(), 0) << error;
  EXPECT_EQ(path, source.cache_dir + "/xt32-127.0.0.2.csv");
  // The cache holds the LiDAR's text byte for byte, not a table written anew from the parsed
  // angles.
  EXPECT_EQ(slurp(path), orvex::sim::xt32_default_calibration());
  EXPECT_EQ(device.ptc_requests(), 1u);
  for (unsigned c = 0; c < 32; ++c) {
    EXPECT_NEAR(cal.elevation[c], orvex::sim::xt32_sim_elevation(c), 1e-9);
    EXPECT_NEAR(cal.azimuth[c], orvex::sim::xt32_sim_azimuth(c), 1e-9);
  }
  // Nothing but the cache file is left in the directory.
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(source.cache_dir)) {
    ++files;
    EXPECT_EQ(e.path().filename(), "xt32-127.0.0.2.csv");
  }
  EXPECT_EQ(files, 1u);

  // Named as the correction file, the cache is read without asking the LiDAR.
  source.correction_file = path;
  Calibration again{};
  std::string from;
  ASSERT_EQ(orvex_xt32::acquire_calibration(source, &again, &from, &error), 0) << error;
  EXPECT_EQ(from, path);
  // Stricter than the tolerance above: the cached text must parse to exactly the same values as
  // the download did.
  EXPECT_EQ(std::memcmp(&again, &cal, sizeof cal), 0);
  // Still the one request from the download, which shows that the second acquisition did not
  // contact the LiDAR.
  EXPECT_EQ(device.ptc_requests(), 1u);
}

// Each simulated device lives in its own block and is gone before the next one starts. The
// connection refused near the end depends on this too: a device still listening there would
// answer.
TEST_F(Xt32PtcTest, RefusedAnswers) {
  {
    orvex::sim::Xt32Config c;
    c.ptc_status = 3;
    orvex::sim::Xt32Device device(c);
    ASSERT_TRUE(device.start());
    EXPECT_EQ(acquire(), -EPROTO);
    EXPECT_EQ(error, "XT32 PTC calibration rejected, status=3");
  }
  {
    orvex::sim::Xt32Config c;
    c.calibration = "Channel,Elevation,Azimuth\n" + rows(1, 31);
    orvex::sim::Xt32Device device(c);
    ASSERT_TRUE(device.start());
    EXPECT_EQ(acquire(), -EINVAL);
    EXPECT_EQ(error, "XT32 calibration needs all 32 channels");
    // The transfer itself succeeded; the table is checked before it is published, so a bad one
    // never reaches the cache.
    EXPECT_FALSE(std::filesystem::exists(source.cache_dir + "/xt32-127.0.0.2.csv"));
  }
  // Sizes just outside what is accepted, at both ends: an empty payload, and one byte more than
  // the 65536 that a correction file may not exceed either.
  for (const int64_t length : {0LL, 65537LL}) {
    orvex::sim::Xt32Config c;
    c.ptc_announced_length = length;
    orvex::sim::Xt32Device device(c);
    ASSERT_TRUE(device.start());
    EXPECT_EQ(acquire(), -EMSGSIZE) << length;
    EXPECT_EQ(error, "XT32 invalid PTC calibration payload size");
  }
  {
    // A payload shorter than announced: the LiDAR closes early.
    orvex::sim::Xt32Config c;
    // Within the size limit, so the download goes on to read the payload and fails there, not at
    // the size check.
    c.ptc_announced_length = 5000;
    orvex::sim::Xt32Device device(c);
    ASSERT_TRUE(device.start());
    EXPECT_EQ(acquire(), -ECONNRESET);
    EXPECT_EQ(error, "XT32 PTC calibration payload: Connection reset by peer");
  }
  {
    orvex::sim::Xt32Config c;
    c.ptc_bad_magic = true;
    orvex::sim::Xt32Device device(c);
    ASSERT_TRUE(device.start());
    // The same code as for a rejected status; only the text tells the two apart.
    EXPECT_EQ(acquire(), -EPROTO);
    EXPECT_EQ(error, "XT32 invalid PTC calibration response");
  }
  // Invalid sources.
  orvex_xt32::CalibrationSource bad = source;
  bad.ptc_port = 0;
  EXPECT_EQ(orvex_xt32::acquire_calibration(bad, &cal, &path, &error), -EINVAL);
  EXPECT_EQ(error, "XT32 invalid PTC address/port/deadline: Invalid argument");
  bad = source;
  // Too long a deadline is refused as an argument, not shortened to the limit.
  bad.deadline_ms = 10001;
  EXPECT_EQ(orvex_xt32::acquire_calibration(bad, &cal, &path, &error), -EINVAL);
  bad = source;
  bad.lidar_ip = "0.0.0.0";
  EXPECT_EQ(orvex_xt32::acquire_calibration(bad, &cal, &path, &error), -EINVAL);
  // Nobody listening.
  EXPECT_EQ(acquire(), -ECONNREFUSED);
  EXPECT_EQ(error, "XT32 PTC connect: Connection refused");
  // A host address that is not this machine's.
  bad = source;
  // An address reserved for documentation. Binding comes before connecting, so the bind error is
  // reported even though nobody is listening either.
  bad.host_ip = "192.0.2.77";
  EXPECT_EQ(orvex_xt32::acquire_calibration(bad, &cal, &path, &error), -EADDRNOTAVAIL);
  EXPECT_EQ(error, "XT32 PTC bind host IP: Cannot assign requested address");
}

TEST_F(Xt32PtcTest, ZeroLengthAndSilentLidar) {
  orvex::sim::Xt32Config c;
  c.ptc_silent = true;
  orvex::sim::Xt32Device device(c);
  ASSERT_TRUE(device.start());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(acquire(), -ETIMEDOUT);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // The deadline is 1500 ms: the lower bound leaves 100 ms for timer differences, the upper one
  // allows for a slow machine.
  EXPECT_GE(ms, 1400);
  EXPECT_LT(ms, 5000);
  // The text names the step: connecting worked, and the time ran out waiting for the header.
  EXPECT_EQ(error, "XT32 PTC response header: Connection timed out");
  EXPECT_EQ(cal.valid, 0u);
}

TEST_F(Xt32PtcTest, CacheFailureFailsTheAcquisitionAndKeepsTheOldCache) {
  orvex::sim::Xt32Device device({});
  ASSERT_TRUE(device.start());
  // The cache directory's place is taken by a file.
  const std::string blocker = dir.str() + "/blocker";
  std::ofstream(blocker) << "x";
  // A directory cannot be created below a regular file, which holds for root as well.
  source.cache_dir = blocker + "/hesai";
  EXPECT_EQ(acquire(), -ENOTDIR);
  EXPECT_EQ(error, "XT32 create calibration cache directory: Not a directory");
  // The LiDAR is up with a good table, but a table that cannot be cached is not handed out.
  EXPECT_EQ(cal.valid, 0u);
  EXPECT_EQ(path, "");
  source.cache_dir = "";
  EXPECT_EQ(acquire(), -EINVAL);
  EXPECT_EQ(error, "XT32 empty calibration cache directory: Invalid argument");

  // An earlier table whose publication cannot be replaced (root ignores file
  // modes, so the cache name is taken by a directory): refused, the earlier
  // content stays and no temporary file is left behind.
  source.cache_dir = dir.str() + "/cache";
  // The same device and fixture now succeed, so the failures above left nothing behind that blocks
  // a later attempt.
  ASSERT_EQ(acquire(), 0) << error;
  const std::string cached = path;
  const std::string before = slurp(cached);
  // Make the published name a directory: the rename over it fails.
  std::filesystem::remove(cached);
  std::filesystem::create_directory(cached);
  // Puts the earlier content inside the directory, where a publication that cleared the name to
  // make room would destroy it.
  std::ofstream(cached + "/keep") << before;
  EXPECT_LT(acquire(), 0);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open, as is the
  // exact code above.
  EXPECT_EQ(error.rfind("XT32 publish calibration cache: ", 0), 0u) << error;
  EXPECT_EQ(slurp(cached + "/keep"), before);
  // Temporary names begin with a dot, so the published "xt32-" name is not counted.
  size_t temporaries = 0;
  for (const auto &e : std::filesystem::directory_iterator(source.cache_dir))
    if (e.path().filename().string().rfind(".xt32-", 0) == 0) ++temporaries;
  EXPECT_EQ(temporaries, 0u);
}

}  // namespace
