/*
 * Checks how device settings are parsed from text and how a store keeps them on disk. The parser
 * tests run a table of texts over known defaults and expect either the listed values or -1 with
 * the defaults untouched. The store tests go through init, get, update and deinit on a path in a
 * temporary directory. An update saves version 8 text and raises the generation before its values
 * take effect. A bad file makes init return -1 yet leaves a usable store with defaults, while bad
 * arguments leave none.
 */
#include "core/runtime/persistent_config.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using orvex::test::TempDir;

std::string read_file(const fs::path &p) { return orvex::test::read_text_file(p); }

// The stream is flushed and closed when the function returns, so the store opened afterwards sees
// the full text; binary mode keeps line ends as written.
void write_file(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The three numbers are frame rate, IMU rate and JPEG quality; the other fields get their values
// from persistent_config_defaults. The table's expected values assume exactly these.
device_config defaults() {
  device_config c;
  persistent_config_defaults(&c, 30, 800, 88);
  return c;
}

struct ParseCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char *name;
  const char *text;
  bool valid;
  // Rows for invalid texts leave these at zero; the test returns before comparing them.
  uint32_t fps = 0, imu = 0, quality = 0, mode = 0;
  uint8_t manual = 0;
  uint32_t baud = 0, generation = 0;
};

// Defaults are fps 30, imu 800, quality 88, mode 0, manual 0, baud 460800, generation 0.
const ParseCase kCases[] = {
    {"v2_minimal", "version=2\ncamera_fps=10\n", true, 10, 800, 88, 0, 0, 460800, 0},
    {"v3_imu1000", "version=3\nimu_rate_hz=1000\n", true, 30, 800, 88, 0, 0, 460800, 0},
    {"v3_imu500", "version=3\nimu_rate_hz=500\n", true, 30, 800, 88, 0, 0, 460800, 0},
    {"v3_imu400", "version=3\nimu_rate_hz=400\n", false},
    {"v4_needs_quality", "version=4\ncamera_fps=10\n", false},
    {"v4", "version=4\nmjpeg_quality=70\ngeneration=5\n", true, 30, 800, 70, 0, 0, 460800, 5},
    {"v5_needs_mode", "version=5\nmjpeg_quality=70\n", false},
    {"v5_mode1_is_0", "version=5\nmjpeg_quality=70\ntimesync_port_mode=1\n", true, 30, 800, 70, 0,
     0, 460800, 0},
    {"v6_needs_baud", "version=6\nmjpeg_quality=70\ntimesync_port_mode=0\n", false},
    {"v6_mode1_is_0",
     "version=6\nmjpeg_quality=70\ntimesync_port_mode=1\ntimesync_port_mode_manual=1\n"
     "gnss_uart_baud=115200\n",
     true, 30, 800, 70, 0, 0, 115200, 0},
    {"v6_mode2_invalid",
     "version=6\nmjpeg_quality=70\ntimesync_port_mode=2\ngnss_uart_baud=115200\n", false},
    {"v7_mode2_manual",
     "version=7\nmjpeg_quality=70\ntimesync_port_mode=2\ngnss_uart_baud=115200\n", true, 30, 800,
     70, 2, 1, 115200, 0},
    {"v7_mode0_auto",
     "version=7\nmjpeg_quality=70\ntimesync_port_mode=0\ngnss_uart_baud=115200\n", true, 30, 800,
     70, 0, 0, 115200, 0},
    {"v8_needs_manual",
     "version=8\nmjpeg_quality=70\ntimesync_port_mode=1\ngnss_uart_baud=115200\n", false},
    {"v8_full",
     "# Orvex persistent device configuration\nversion=8\ngeneration=9\ncamera_fps=2\n"
     "imu_rate_hz=800\nmjpeg_quality=95\ntimesync_port_mode=1\ntimesync_port_mode_manual=0\n"
     "gnss_uart_baud=921600\n",
     true, 2, 800, 95, 1, 0, 921600, 9},
    {"v8_manual_2_invalid",
     "version=8\nmjpeg_quality=70\ntimesync_port_mode=1\ntimesync_port_mode_manual=2\n"
     "gnss_uart_baud=115200\n",
     false},
    {"v9", "version=9\nmjpeg_quality=70\ntimesync_port_mode=0\ntimesync_port_mode_manual=0\n"
           "gnss_uart_baud=115200\n", false},
    {"v1", "version=1\n", false},
    {"no_version", "camera_fps=10\n", false},
    {"empty", "\n", false},
    {"blank_key_ignored", "version=2\ncamera_fps = 20\n", true, 30, 800, 88, 0, 0, 460800, 0},
    {"blank_after_value", "version=2\ncamera_fps=20 \n", false},
    {"leading_blanks_plus", "  \tversion=+2\ncamera_fps=\t 7\n", true, 7, 800, 88, 0, 0, 460800,
     0},
    {"minus_sign", "version=2\ncamera_fps=-1\n", false},
    {"no_digits", "version=2\ncamera_fps=\n", false},
    {"overflow", "version=2\ngeneration=4294967296\n", false},
    {"max_u32", "version=2\ngeneration=4294967295\n", true, 30, 800, 88, 0, 0, 460800,
     4294967295u},
    {"crlf_value", "version=2\r\ncamera_fps=12\r\n", true, 12, 800, 88, 0, 0, 460800, 0},
    {"lone_cr_line", "version=2\n\r\n", false},
    {"no_equals", "version=2\ncamera_fps\n", false},
    {"later_overrides", "version=2\ncamera_fps=5\ncamera_fps=6\n", true, 6, 800, 88, 0, 0, 460800,
     0},
    {"unknown_key", "version=2\nfoo=bar\n", true, 30, 800, 88, 0, 0, 460800, 0},
    {"fps_31", "version=2\ncamera_fps=31\n", false},
    {"fps_0", "version=2\ncamera_fps=0\n", false},
    {"quality_100", "version=4\nmjpeg_quality=100\n", false},
    {"bad_baud",
     "version=6\nmjpeg_quality=70\ntimesync_port_mode=0\ngnss_uart_baud=115201\n", false},
    {"no_final_newline", "version=2\ncamera_fps=3", true, 3, 800, 88, 0, 0, 460800, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the same namespace as
// ParseCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

}  // namespace

// Runs once for each table row. The rows show what each version requires: quality from version 4,
// the port mode from 5, the baud rate from 6 and the manual flag from 8. Version 7 derives that
// flag from the mode, so mode 2 gives 1 and mode 0 gives 0, while mode 1 is read as 0 in versions
// 5 and 6.
class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParse, FileOfEveryVersion) {
  const ParseCase &c = GetParam();
  // Parsing overlays the text on these values, so a key that the text leaves out keeps its
  // default: "version=2" with camera_fps=10 still has quality 88.
  device_config cfg = defaults();
  // Cleared so that an EINVAL seen below was set by this call and not left by an earlier one.
  errno = 0;
  int rc = persistent_config_parse(c.text, std::strlen(c.text), &cfg);
  if (!c.valid) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EINVAL);
    device_config d = defaults();
    // Comparing the whole struct catches a partial result, such as a generation or rate stored
    // from a good line before a later line was refused.
    EXPECT_EQ(0, std::memcmp(&cfg, &d, sizeof d)) << "an invalid file keeps every default";
    return;
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(cfg.camera_fps, c.fps);
  EXPECT_EQ(cfg.imu_rate_hz, c.imu);
  EXPECT_EQ(cfg.mjpeg_quality, c.quality);
  EXPECT_EQ(cfg.timesync_port_mode, c.mode);
  EXPECT_EQ(cfg.timesync_port_mode_manual, c.manual);
  EXPECT_EQ(cfg.gnss_uart_baud, c.baud);
  EXPECT_EQ(cfg.generation, c.generation);
  EXPECT_EQ(cfg.loaded, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigParse, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConfigParse, LongLineIsReadInPieces) {
  // A comment longer than 255 characters continues as a second piece, which
  // is not a comment and has no '='.
  std::string text = "version=2\n#" + std::string(300, 'x') + "\n";
  device_config cfg = defaults();
  // The comment line has 301 characters. After a first piece of 255, the remaining 46 are taken as
  // a line of their own and refused like the no_equals row, which fails the whole text although
  // its version line is good.
  EXPECT_EQ(persistent_config_parse(text.data(), text.size(), &cfg), -1);
}

class ConfigStore : public ::testing::Test {
 protected:
  // Declared before the store, so it is destroyed after it and the directory outlasts the store
  // that writes there.
  TempDir dir;
  persistent_config store{};
  // The two parent directories do not exist at first. Tests that need a file in place create them;
  // in the others the first save has to.
  fs::path path() const { return dir.path() / "var" / "lib" / "device-config.conf"; }
  // Runs for every test, including those where init failed or where the test already called deinit
  // itself, so deinit has to cope with both.
  void TearDown() override { persistent_config_deinit(&store); }
};

TEST_F(ConfigStore, MissingFileGivesDefaultsAndFirstSaveWritesExactFile) {
  // The values 20 and 75 differ from those used for the second store below, which shows later
  // where each value came from. A missing file is no error: init returns 0 and loaded stays 0.
  ASSERT_EQ(persistent_config_init(&store, path().c_str(), 20, 800, 75), 0);
  device_config got{};
  ASSERT_EQ(persistent_config_get(&store, &got), 0);
  EXPECT_EQ(got.camera_fps, 20u);
  EXPECT_EQ(got.mjpeg_quality, 75u);
  EXPECT_EQ(got.gnss_uart_baud, 460800u);
  EXPECT_EQ(got.loaded, 0);
  // Init only reads; the file and its directories come into being with the first update.
  EXPECT_FALSE(fs::exists(path()));

  // Every field but the two set here is zero. The mask must keep those zeros out, so the saved
  // file still has imu_rate_hz=800 and mjpeg_quality=75.
  device_config v{};
  v.camera_fps = 10;
  v.gnss_uart_baud = 115200;
  device_config saved{};
  ASSERT_EQ(persistent_config_update(&store, PERSISTENT_CONFIG_CAMERA_FPS |
                                                 PERSISTENT_CONFIG_GNSS_UART_BAUD,
                                     &v, &saved),
            0);
  // The defaults start at generation 0, and each successful update adds one.
  EXPECT_EQ(saved.generation, 1u);
  EXPECT_EQ(saved.loaded, 1);
  EXPECT_EQ(read_file(path()),
            "# Orvex persistent device configuration\n"
            "version=8\n"
            "generation=1\n"
            "camera_fps=10\n"
            "imu_rate_hz=800\n"
            "mjpeg_quality=75\n"
            "timesync_port_mode=0\n"
            "timesync_port_mode_manual=0\n"
            "gnss_uart_baud=115200\n");
  struct stat st{};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The save itself sets these modes: 0640 for the file and 0750 for the directory it had to
  // create.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The direction bit marks the direction as chosen by a host.
  v.timesync_port_mode = 2;
  // The manual flag in v is still 0 and its bit is not in the mask; the 1 checked below is set by
  // the update as a consequence of the mode bit. The generation goes from 1 to 2.
  ASSERT_EQ(persistent_config_update(&store, PERSISTENT_CONFIG_TIMESYNC_PORT_MODE, &v, &saved), 0);
  EXPECT_EQ(saved.timesync_port_mode, 2u);
  EXPECT_EQ(saved.timesync_port_mode_manual, 1);
  EXPECT_EQ(saved.camera_fps, 10u);
  EXPECT_EQ(saved.generation, 2u);

  // A fresh store reads back what was written.
  persistent_config other{};
  // Other defaults are given on purpose: reading back 10 and 75 instead of 30 and 88 proves that
  // the values came from the file.
  ASSERT_EQ(persistent_config_init(&other, path().c_str(), 30, 800, 88), 0);
  device_config back{};
  ASSERT_EQ(persistent_config_get(&other, &back), 0);
  EXPECT_EQ(back.loaded, 1);
  EXPECT_EQ(back.generation, 2u);
  EXPECT_EQ(back.camera_fps, 10u);
  EXPECT_EQ(back.mjpeg_quality, 75u);
  EXPECT_EQ(back.timesync_port_mode, 2u);
  EXPECT_EQ(back.timesync_port_mode_manual, 1);
  EXPECT_EQ(back.gnss_uart_baud, 115200u);
  // The fixture's TearDown only handles its own store, so this second one is released here.
  persistent_config_deinit(&other);

  // No temporary file is left beside it.
  int entries = 0;
  for (const auto &e : fs::directory_iterator(path().parent_path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigStore, GenerationWrapsToOne) {
  fs::create_directories(path().parent_path());
  // Version 8 needs all of these keys; with one missing, init would refuse the file and the
  // generation would not be loaded.
  write_file(path(),
             "version=8\ngeneration=4294967295\nmjpeg_quality=70\ntimesync_port_mode=0\n"
             "timesync_port_mode_manual=0\ngnss_uart_baud=115200\n");
  ASSERT_EQ(persistent_config_init(&store, path().c_str(), 30, 800, 88), 0);
  device_config v{};
  v.mjpeg_quality = 50;
  device_config saved{};
  ASSERT_EQ(persistent_config_update(&store, PERSISTENT_CONFIG_MJPEG_QUALITY, &v, &saved), 0);
  // 4294967295 is the largest 32-bit value, so adding one gives 0. The update skips that and
  // stores 1, because 0 is the generation of defaults that were never saved.
  EXPECT_EQ(saved.generation, 1u);
  // The newlines on both sides pin the match to a whole line, so a generation such as 10 would not
  // pass.
  EXPECT_NE(read_file(path()).find("\ngeneration=1\n"), std::string::npos);
}

TEST_F(ConfigStore, InvalidFileKeepsDefaultsUntilReplaced) {
  fs::create_directories(path().parent_path());
  write_file(path(), "version=9\n");
  errno = 0;
  // Version 9 is above the newest version the parser takes. The default rate of 25 shows below
  // that the caller's values are in force.
  EXPECT_EQ(persistent_config_init(&store, path().c_str(), 25, 800, 88), -1);
  EXPECT_EQ(errno, EINVAL);
  device_config got{};
  ASSERT_EQ(persistent_config_get(&store, &got), 0) << "the store stays usable";
  EXPECT_EQ(got.camera_fps, 25u);
  EXPECT_EQ(got.loaded, 0);
  EXPECT_EQ(read_file(path()), "version=9\n") << "left in place";
  device_config v{};
  v.camera_fps = 5;
  // The result pointer may be null when the caller does not need the saved values. This update
  // starts from the defaults and replaces the invalid file.
  ASSERT_EQ(persistent_config_update(&store, PERSISTENT_CONFIG_CAMERA_FPS, &v, nullptr), 0);
  EXPECT_NE(read_file(path()).find("camera_fps=5\n"), std::string::npos);
}

TEST_F(ConfigStore, OnlyARegularFileIsRead) {
  // A FIFO at the path must not stall start-up (nobody ever writes to it);
  // like any file that is not regular it leaves the defaults in force.
  fs::create_directories(path().parent_path());
  ASSERT_EQ(mkfifo(path().c_str(), 0640), 0);
  int init_errno = 0;
  // Opening a FIFO for reading normally blocks until a writer comes. Running init on another
  // thread lets the test report that instead of hanging.
  auto pending = std::async(std::launch::async, [&] {
    const int rc = persistent_config_init(&store, path().c_str(), 25, 800, 88);
    // errno belongs to the thread that set it, so it is copied here; the test thread reads the
    // copy only after get() has returned.
    init_errno = errno;
    return rc;
  });
  if (pending.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // A non-blocking open for writing succeeds only when a reader has the FIFO open or is waiting
    // to open it, and it frees such a reader. The wait that follows is needed before FAIL returns,
    // as the task still uses local variables.
    const int writer = open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);  // end of file for the reader held in open
    pending.wait();
    FAIL() << "loading blocked on a FIFO";
  }
  EXPECT_EQ(pending.get(), -1);
  EXPECT_EQ(init_errno, EINVAL);
  device_config got{};
  ASSERT_EQ(persistent_config_get(&store, &got), 0) << "the store stays usable";
  EXPECT_EQ(got.camera_fps, 25u);
  EXPECT_EQ(got.loaded, 0);
  // The same store is initialised again below, so what the first init set up is released first.
  persistent_config_deinit(&store);

  fs::remove(path());
  // A directory at the path is the second kind of file that is not regular, with the same outcome:
  // -1 and EINVAL.
  fs::create_directories(path());
  EXPECT_EQ(persistent_config_init(&store, path().c_str(), 25, 800, 88), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(ConfigStore, RefusalsChangeNothing) {
  persistent_config unusable{};
  EXPECT_EQ(persistent_config_init(&unusable, "relative/path.conf", 30, 800, 88), -1);
  EXPECT_EQ(errno, EINVAL);
  device_config got{};
  // A refused argument leaves no usable store, unlike an unreadable file, after which get still
  // returns the defaults.
  EXPECT_EQ(persistent_config_get(&unusable, &got), -1);
  EXPECT_EQ(errno, EINVAL);
  // Each call has one value out of range: a rate above 30, an IMU rate of 1000 and a quality of 0.
  // An IMU rate of 1000 in a file is accepted and read as 800, but as a default it is refused.
  EXPECT_EQ(persistent_config_init(&unusable, path().c_str(), 31, 800, 88), -1);
  EXPECT_EQ(persistent_config_init(&unusable, path().c_str(), 30, 1000, 88), -1);
  EXPECT_EQ(persistent_config_init(&unusable, path().c_str(), 30, 800, 0), -1);
  // The slash and 4095 letters make 4096 characters, which with the terminator is one byte more
  // than Linux's PATH_MAX of 4096.
  std::string long_path = "/" + std::string(4095, 'a');
  EXPECT_EQ(persistent_config_init(&unusable, long_path.c_str(), 30, 800, 88), -1);
  EXPECT_EQ(errno, EINVAL);
  device_config v{};
  EXPECT_EQ(persistent_config_update(&unusable, 1, &v, nullptr), -1);

  ASSERT_EQ(persistent_config_init(&store, path().c_str(), 30, 800, 88), 0);
  // The store itself is good here, so the following refusals come from the arguments: a rate of
  // 31, masks of 0 and 32, and a null value pointer.
  v.camera_fps = 31;
  EXPECT_EQ(persistent_config_update(&store, PERSISTENT_CONFIG_CAMERA_FPS, &v, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(persistent_config_update(&store, 0, &v, nullptr), -1);
  EXPECT_EQ(persistent_config_update(&store, 32, &v, nullptr), -1);
  EXPECT_EQ(persistent_config_update(&store, 1, nullptr, nullptr), -1);
  // No refused update may have reached the disk, not even by creating the file.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ConfigStore, FailedSaveRemovesTemporaryAndKeepsValues) {
  // The target name is a directory: rename fails after the temporary file
  // has been written.
  fs::create_directories(path());
  // The directory is not a regular file, so init reports -1, but the store keeps its defaults and
  // accepts the update below.
  ASSERT_EQ(persistent_config_init(&store, path().c_str(), 30, 800, 88), -1);
  device_config v{};
  v.camera_fps = 9;
  errno = 0;
  EXPECT_EQ(persistent_config_update(&store, PERSISTENT_CONFIG_CAMERA_FPS, &v, nullptr), -1);
  EXPECT_NE(errno, 0);
  device_config got{};
  ASSERT_EQ(persistent_config_get(&store, &got), 0);
  // New values are taken over only after the file is in place, so a failed rename leaves both the
  // rate of 30 and generation 0 in memory.
  EXPECT_EQ(got.camera_fps, 30u);
  EXPECT_EQ(got.generation, 0u);
  for (const auto &e : fs::directory_iterator(path().parent_path())) {
    EXPECT_EQ(e.path(), path()) << "stray " << e.path();
  }
}

TEST_F(ConfigStore, PlantedLinkAtTemporaryNameIsNotFollowed) {
  fs::create_directories(path().parent_path());
  fs::path victim = dir.path() / "victim";
  write_file(victim, "precious\n");
  // Has to match the name the store builds for its temporary file: the path, ".tmp." and the
  // process id. With any other name the link would not be in the way and the test would prove
  // nothing.
  fs::path tmp = path().string() + ".tmp." + std::to_string(getpid());
  fs::create_symlink(victim, tmp);
  ASSERT_EQ(persistent_config_init(&store, path().c_str(), 30, 800, 88), 0);
  device_config v{};
  v.camera_fps = 4;
  ASSERT_EQ(persistent_config_update(&store, PERSISTENT_CONFIG_CAMERA_FPS, &v, nullptr), 0);
  // Had the save opened the link and written through it, this text would have been replaced by the
  // configuration.
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_FALSE(fs::is_symlink(path()));
  EXPECT_NE(read_file(path()).find("camera_fps=4\n"), std::string::npos);
  // symlink_status looks at the link itself; a plain exists on the path would follow it and report
  // on the victim file instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}
