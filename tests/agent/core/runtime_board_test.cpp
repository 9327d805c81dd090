// The runtime against the simulated Sensor Board as each product: start-up
// with the link, product detection and the product-state file, exposure
// limits per product, the persisted link settings, CONFIG_SET's GNSS baud
// with its rollback, and tear-down.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/handlers/config_controller.h"
#include "core/handlers/exposure_controller.h"
#include "core/handlers/timesync_controller.h"
#include "core/runtime/agent_options.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "orvex/common/le.hpp"
#include "sensorboard/rtk_module.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_commands.hpp"
#include "support/agent_board_runtime.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/private_run.hpp"

using orvex::test::HostFrame;
using orvex::test::ScopedEnv;
using orvex::test::StderrCapture;
using orvex::test::TempDir;

namespace {

// One parsed product-state line. The kind starts at -1 so that a line that could not be parsed is
// not mistaken for the published kind 0, which stands for no confirmed product.
struct ProductLine {
  long pid = 0;
  unsigned long long ticks = 0;
  int kind = -1;
  unsigned long long ms = 0;
};

// A test first writes the product word or the settings file if it needs one, then calls
// make_board(), then changes the simulated board or its camera profiles, and start() comes last,
// because start-up is when the runtime reads all of these.
class RuntimeBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    // Values inherited from the shell would otherwise change what the runtime does at start-up.
    for (const char *n : {"ORVEX_PRODUCT_STATE_FILE", "ORVEX_PRODUCT_CONFIG", "ORVEX_MJPEG_Q",
                          "ORVEX_GNSS_SERVICES_ENABLE"}) {
      env.unset(n);
    }
    state_path = (dir.path() / "product-state").string();
    word_path = (dir.path() / "product").string();
    config_path = (dir.path() / "lib" / "device-config.conf").string();
    // The raw GNSS server and the reference clock use fixed system paths
    // (/run, chrony, /dev/pps0) and may step the clock: never in these tests.
    env.set("ORVEX_GNSS_SERVICES_ENABLE", "false");
    env.set("ORVEX_PRODUCT_STATE_FILE", state_path);
    env.set("ORVEX_PRODUCT_CONFIG", word_path);
    word("auto");
  }

  void TearDown() override {
    // googletest runs TearDown even when SetUp skipped the test, and then there is nothing to take
    // down.
    if (!orvex::test::private_run()) return;
    // The runtime goes before the board, since its tear-down still sends the board a command
    // (RUN,0). A test that has already called runtime_deinit itself clears the flag, so that it
    // does not run twice.
    if (started) {
      StderrCapture cap;
      runtime_deinit(rt.get());
    }
    orvex::test::drop_board(board, ext);
  }

  // The temporary stream is closed at the end of the statement, so the word is in the file before
  // start() runs. A second call replaces the "auto" that SetUp wrote.
  void word(const std::string &w) { std::ofstream(word_path) << w << "\n"; }

  void make_board(const std::string &product) {
    // The board is created stopped so that the product's commands are attached before it begins to
    // talk to a host.
    board = orvex::test::unstarted_board(50);
    ext = std::make_unique<orvex::sim::SimBoardCommands>(*board, product);
    board->start();
  }

  // A failed start is reported without ending the test, because a function that returns a value
  // cannot use ASSERT. The caller then still gets whatever log there is.
  std::vector<std::string> start(std::vector<std::string> extra = {}) {
    const orvex::test::BoardRuntimeStart s =
        orvex::test::start_board_runtime(rt.get(), *board, config_path, extra, args, argv, started);
    EXPECT_EQ(s.failed, "");
    return s.log;
  }

  ProductLine product_line() {
    ProductLine l;
    std::string text = orvex::test::read_text_file(state_path);
    char tail = 0;
    // %c does not skip white space, so the fifth conversion takes the character right after the
    // milliseconds. "ORVEX_PRODUCT_V2 812 90155 2 4000\n" gives pid 812, ticks 90155, kind 2, ms
    // 4000 and a newline; the same line without its newline converts only four fields and fails.
    EXPECT_EQ(std::sscanf(text.c_str(), "ORVEX_PRODUCT_V2 %ld %llu %d %llu%c", &l.pid, &l.ticks, &l.kind, &l.ms,
                          &tail),
              5)
        << text;
    EXPECT_EQ(tail, '\n');
    // The runtime lives in the test process, hence getpid(). The start ticks tell this process
    // from an earlier one that had the same pid.
    EXPECT_EQ(l.pid, getpid());
    EXPECT_EQ(l.ticks, orvex_product_start_ticks(getpid()));
    return l;
  }

  // Compares whole lines. A check that a line is absent therefore also passes when its wording
  // merely differs, so such texts must follow the runtime's messages exactly.
  static bool has(const std::vector<std::string> &log, const std::string &line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  TempDir dir;
  ScopedEnv env;
  std::string state_path, word_path, config_path;
  // Kept in the fixture, not in start(), so that the option strings and the pointers to them last
  // as long as the runtime.
  std::vector<std::string> args;
  std::vector<char *> argv;
  std::unique_ptr<orvex::sim::SimBoard> board;
  // Built on the board and declared after it, so that it is destroyed first if both are still
  // there when the fixture goes.
  std::unique_ptr<orvex::sim::SimBoardCommands> ext;
  std::unique_ptr<agent_runtime> rt = std::make_unique<agent_runtime>();
  bool started = false;
};

struct ProductCase {
  const char *product;
  int kind;
  // One bit per camera, camera 0 lowest: 6 is binary 0110, cameras 1 and 2 in RAW12, and 15 is all
  // four.
  uint8_t raw12_mask;
  camera_exposure_limits limits;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProductCase. Without it a failing case is shown as raw bytes.
void PrintTo(const ProductCase &c, std::ostream *os) { *os << c.product; }

class RuntimeProductTest : public RuntimeBoardTest, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(RuntimeProductTest, StartUpConfirmsTheProductAndItsExposureModel) {
  const ProductCase &c = GetParam();
  make_board(c.product);
  std::vector<std::string> log = start();

  EXPECT_EQ(product_line().kind, c.kind);
  EXPECT_EQ(rt->confirmed_product.load(), c.kind);
  EXPECT_EQ(rt->product_blocked.load(), 0);
  // All four cameras were recognised, one bit each.
  EXPECT_EQ(rt->known_camera_mask.load(), 15);
  EXPECT_EQ(rt->profile002_mask.load(), c.raw12_mask);
  EXPECT_EQ(runtime_require_cached_product(rt.get()), 0);

  ASSERT_NE(rt->sensor_board, nullptr);
  EXPECT_EQ(rt->sensor_board_online, 1);
  EXPECT_TRUE(has(log, "orvex-agent: GNSS explicitly uses legacy shared data UART " + board->data_path()));
  EXPECT_TRUE(has(log, "orvex-agent: dedicated GNSS/RTCM UART none at 1000000 baud; IMU UART remains independent"));
  EXPECT_FALSE(has(log, "orvex-agent: RTK module controller unavailable: Function not implemented"));
  EXPECT_NE(rt->rtk_module, nullptr);
  EXPECT_TRUE(has(log, "orvex-agent: GNSS UART RX baud=460800 applied"));
  EXPECT_TRUE(has(log, "orvex-agent: TimeSync startup direction=0 (saved=0) confirmed"));
  EXPECT_TRUE(has(log, "orvex-agent: GNSS background services disabled"));
  int profile_lines = 0;
  // rfind with position 0 matches only at the start of the line. Each matching line adds 1, so the
  // sum must equal the number of cameras.
  for (const auto &l : log) profile_lines += l.rfind("orvex-agent: camera", 0) == 0 && l.find(" profile=") != std::string::npos;
  EXPECT_EQ(profile_lines, 4);
  ASSERT_FALSE(log.empty());
  // Being the last line matters here: the link is announced after every other start-up step has
  // been logged.
  EXPECT_EQ(log.back(), "orvex-agent: sensor-board startup link control=" + board->control_path() +
                            "@1000000 data=" + board->data_path() +
                            "@1000000 clock=SensorBoard-GNSS acquisition=idle");
  // No settings file exists in this test, so this is the baud the runtime uses by default.
  EXPECT_EQ(board->state().gnss_baud, 460800u);

  camera_exposure_limits limits{};
  ASSERT_EQ(runtime_get_camera_exposure_limits(rt.get(), &limits), 0);
  EXPECT_EQ(limits.min_exposure_us, c.limits.min_exposure_us);
  EXPECT_EQ(limits.exposure_limit_us, c.limits.exposure_limit_us);
  EXPECT_EQ(limits.max_exposure_us, c.limits.max_exposure_us);
  EXPECT_EQ(limits.min_gain, c.limits.min_gain);
  EXPECT_EQ(limits.max_gain, c.limits.max_gain);
}

// Gains count in 1/1024 steps: 1024 is 1x and 126976 is 124x. R7I has 1024 at both ends, which
// leaves no other gain to choose. The product doubles as the test's name, so it must be made of
// characters googletest allows there.
INSTANTIATE_TEST_SUITE_P(
    Products, RuntimeProductTest,
    ::testing::Values(ProductCase{"V6N2", 1, 0, {50, 995000, 28333, 1024, 126976}},
                      // Four RAW12 cameras at 2000 mFPS: manual integer rows at unit gain.
                      ProductCase{"R7I", 2, 15, {188, 256000, 256000, 1024, 1024}},
                      ProductCase{"T3X9", 3, 6, {50, 995000, 28333, 1024, 126976}}),
    [](const auto &info) { return std::string(info.param.product); });

// The third argument of the setter is a bit mask of the fields to take from the request: 1 is the
// shortest exposure, 2 the exposure limit, 4 the smallest gain.
TEST_F(RuntimeBoardTest, ExposureLimitsFollowTheProductsModel) {
  make_board("V6N2");
  start();
  camera_exposure_limits req{}, out{};
  req.min_gain = 1056;  // a multiple of 32: fine for RAW8
  ASSERT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 4, &out), 0);
  EXPECT_EQ(out.min_gain, 1056u);
  EXPECT_EQ(rt->exposure.gain[0], 1056u) << "cameras clamped into the new range";
  // 1040 is 32 times 32.5, so it is off the gain step of 32, while 1056 is 32 times 33.
  req.min_gain = 1040;
  EXPECT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 4, &out), -ERANGE);
  // An empty mask and a bit that names no field are both invalid.
  EXPECT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 0, &out), -EINVAL);
  EXPECT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 16, &out), -EINVAL);
  req.exposure_limit_us = 20000;
  // The request still carries the refused gain of 1040, but mask 2 selects only the exposure
  // limit, so the gain is not looked at.
  ASSERT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 2, &out), 0);
  EXPECT_EQ(out.exposure_limit_us, 20000u);
  // The longest exposure was 28333 and comes down with the lower limit, to 20000.
  EXPECT_EQ(out.max_exposure_us, 20000u);
  // One microsecond above the product's 995000.
  req.exposure_limit_us = 995001;
  EXPECT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 2, &out), -ERANGE);
}

TEST_F(RuntimeBoardTest, T3x9RefusesTheSharedRaw12Model) {
  make_board("T3X9");
  start();
  EXPECT_EQ(rt->exposure_ready.load(), 0);
  camera_exposure_limits req{}, out{};
  req.min_gain = 1024;
  EXPECT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 4, &out), -EOPNOTSUPP);
  camera_exposure_config c{};
  ASSERT_EQ(runtime_get_camera_exposure(rt.get(), &c), 0);
  // The values are the ones just read back, so the refusal comes from the product and not from an
  // exposure out of range. Reading stays possible.
  EXPECT_EQ(runtime_set_camera_exposure(rt.get(), &c), -EOPNOTSUPP);
}

// A row lasts 62.5 us, as 256000 us make 4096 rows. So 250 us are 4 rows, and the minimum of 3
// rows, 187.5 us, is written as 188. Camera 3 is left at its start-up exposure of 1024 rows.
TEST_F(RuntimeBoardTest, R7iManualRowsGoToTheBoard) {
  make_board("R7I");
  start();
  ASSERT_EQ(rt->manual_rows_mode.load(), 1);
  EXPECT_EQ(rt->k7_rate_class.load(), 2);
  camera_exposure_config c{};
  ASSERT_EQ(runtime_get_camera_exposure(rt.get(), &c), 0);
  c.exposure_us[0] = 188;
  c.exposure_us[1] = 256000;
  c.exposure_us[2] = 250;
  ASSERT_EQ(runtime_set_camera_exposure(rt.get(), &c), 0);
  EXPECT_EQ(ext->manual_rows(0), 3);
  EXPECT_EQ(ext->manual_rows(1), 4096);
  EXPECT_EQ(ext->manual_rows(2), 4);
  EXPECT_EQ(ext->manual_rows(3), 1024);
  // 187 falls short of three rows, 200 would be 3.2 rows, and 256001 is past row 4096.
  for (uint32_t bad : {187u, 200u, 256001u}) {
    camera_exposure_config b = c;
    b.exposure_us[3] = bad;
    EXPECT_EQ(runtime_set_camera_exposure(rt.get(), &b), -ERANGE) << bad;
  }
  // A copy of the settings accepted above with only one gain changed, so nothing but the gain can
  // cause the refusal.
  camera_exposure_config g = c;
  g.gain[1] = 2048;
  EXPECT_EQ(runtime_set_camera_exposure(rt.get(), &g), -EOPNOTSUPP);
  camera_exposure_config stored{};
  ASSERT_EQ(runtime_get_camera_exposure(rt.get(), &stored), 0);
  EXPECT_EQ(stored.exposure_us[1], 256000u) << "refusals store nothing";

  camera_exposure_limits req{}, out{};
  req.min_exposure_us = 188;
  ASSERT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 1, &out), 0);
  req.min_exposure_us = 187;
  EXPECT_EQ(runtime_set_camera_exposure_limits(rt.get(), &req, 1, &out), -ERANGE);

  // The frame-rate limit: rate 1 at 30 fps, rate 2 at 2 fps with this firmware.
  EXPECT_EQ(runtime_exposure_limit_rate(rt.get(), 30), 1u);
  EXPECT_EQ(runtime_exposure_limit_rate(rt.get(), 2), 2u);
}

TEST_F(RuntimeBoardTest, BoardReportDisagreeingWithProfilesBlocks) {
  make_board("T3X9");
  // The camera profiles go on describing a T3X9, which is kind 3. It has to be changed before
  // start(), when the runtime compares the two.
  board->modify([](orvex::sim::SensorBoardState &s) { s.product_code = 2; });
  start();
  EXPECT_EQ(rt->product_blocked.load(), 1);
  EXPECT_EQ(rt->confirmed_product.load(), 0);
  // The file is still written when the product is blocked, with kind 0, so a reader sees that no
  // product is confirmed.
  EXPECT_EQ(product_line().kind, 0);
  EXPECT_EQ(rt->known_camera_mask.load(), 0);
  EXPECT_EQ(runtime_require_cached_product(rt.get()), -EAGAIN);
  EXPECT_EQ(runtime_confirm_product(rt.get()), -ENODEV) << "blocked for the life of the process";
}

TEST_F(RuntimeBoardTest, ConfiguredProductDisagreeingWithDetectionBlocks) {
  // Replaces "auto" with a fixed product, kind 1, while the board will be detected as kind 2.
  word("V6N2");
  make_board("R7I");
  start();
  EXPECT_EQ(rt->configured_product, 1);
  EXPECT_EQ(rt->product_blocked.load(), 1);
  EXPECT_EQ(product_line().kind, 0);
}

TEST_F(RuntimeBoardTest, InconsistentProfilesPublishKindZero) {
  make_board("T3X9");
  // RAW12 and RAW8 swapped: no product has that layout.
  ext->set_profile(0, orvex::sim::sim_profile_raw12_slow('0'));
  ext->set_profile(1, orvex::sim::sim_profile_raw8('2'));
  start();
  EXPECT_EQ(product_line().kind, 0);
  EXPECT_EQ(rt->confirmed_product.load(), 0);
  EXPECT_EQ(rt->known_camera_mask.load(), 0);
  EXPECT_EQ(runtime_require_cached_product(rt.get()), -EAGAIN);
}

TEST_F(RuntimeBoardTest, PartialV6n2IsConfirmedThroughTheBoardsReport) {
  make_board("V6N2");
  orvex::sim::SimCameraProfile absent = orvex::sim::sim_profile_absent();
  absent.flags = 0x10;
  ext->set_profile(2, absent);
  start();
  EXPECT_EQ(product_line().kind, 1);
  EXPECT_EQ(rt->confirmed_product.load(), 1);
  // Binary 1011: cameras 0, 1 and 3, without the absent camera 2.
  EXPECT_EQ(rt->known_camera_mask.load(), 0xB);
  EXPECT_EQ(runtime_partial_v6n2(rt.get()), 1);
  EXPECT_EQ(runtime_require_cached_product(rt.get()), 0);
  EXPECT_EQ(runtime_confirm_product(rt.get()), 0);
}

TEST_F(RuntimeBoardTest, RepublishWritesAFreshLineAndBlocksOnFailure) {
  make_board("T3X9");
  start();
  ProductLine first = product_line();
  ASSERT_EQ(first.kind, 3);
  ASSERT_EQ(runtime_product_republish(rt.get()), 0);
  ProductLine again = product_line();
  EXPECT_EQ(again.kind, 3);
  // Not strictly greater, because both lines may be written within the same millisecond.
  EXPECT_GE(again.ms, first.ms);
  // A rename over a non-empty directory fails. The control server's publisher
  // rewrites the file meanwhile and may put it back between its removal and
  // the directory's creation: repeat until the directory stands there.
  const std::string blocker = state_path + "/x";
  for (int i = 0; i < 1000 && !std::filesystem::is_directory(blocker); ++i) {
    // With an error code these calls do not throw when the publisher gets in between, so the loop
    // simply tries again.
    std::error_code ec;
    std::filesystem::remove(state_path, ec);
    std::filesystem::create_directories(blocker, ec);
  }
  ASSERT_TRUE(std::filesystem::is_directory(blocker));
  EXPECT_EQ(runtime_product_republish(rt.get()), -EIO);
  EXPECT_EQ(rt->product_blocked.load(), 1);
}

TEST_F(RuntimeBoardTest, PersistedLinkSettingsAreAppliedAtStartUp) {
  // An output stream does not create missing directories, and without the file the test would run
  // on default settings.
  std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
  // With the manual mark at 0 the saved direction was not chosen by a host; the next test takes
  // the same direction with the mark at 1.
  std::ofstream(config_path) << "version=8\ngeneration=3\nmjpeg_quality=70\ntimesync_port_mode=1\n"
                                "timesync_port_mode_manual=0\ngnss_uart_baud=115200\n";
  make_board("R7I");
  // Direction 1 hands the port to the host: a board there has no GNSS time.
  board->modify([](orvex::sim::SensorBoardState &s) {
    s.time_source = 0;
    s.pps_flags = 0;
    s.nmea_fresh = 0;
  });
  std::vector<std::string> log = start();
  EXPECT_TRUE(has(log, "orvex-agent: GNSS UART RX baud=115200 applied"));
  EXPECT_TRUE(has(log, "orvex-agent: TimeSync startup direction=1 (saved=1) confirmed"));
  // Read from the board itself, so the log lines above are checked against what actually arrived
  // there.
  EXPECT_EQ(board->state().gnss_baud, 115200u);
  EXPECT_EQ(board->state().timesync_port_mode, 1);
}

// A direction a host chose is set as saved, through the RTK module, without
// waiting for the board's boot choice.
TEST_F(RuntimeBoardTest, HostChosenDirectionIsSetThroughTheRtkModule) {
  std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
  std::ofstream(config_path) << "version=8\nmjpeg_quality=70\ntimesync_port_mode=1\n"
                                "timesync_port_mode_manual=1\ngnss_uart_baud=115200\n";
  make_board("R7I");
  board->modify([](orvex::sim::SensorBoardState &s) { s.timesync_boot_status = 1; });  // would pick 0
  std::vector<std::string> log = start();
  ASSERT_NE(rt->rtk_module, nullptr);
  EXPECT_TRUE(has(log, "orvex-agent: TimeSync startup direction=1 (saved=1) confirmed"));
  EXPECT_EQ(board->state().timesync_port_mode, 1);
}

TEST_F(RuntimeBoardTest, GnssServicesSwitchIsCaseSensitive) {
  // "FALSE" is not one of the off words; the services would start, which
  // these tests never do, so only the rule itself is checked here.
  EXPECT_TRUE(runtime_gnss_services_enabled("FALSE"));
  make_board("R7I");
  std::vector<std::string> log = start();
  EXPECT_TRUE(has(log, "orvex-agent: GNSS background services disabled"));
  // The flag is set although the background services are off, so it does not show that they run.
  EXPECT_EQ(rt->gnss_navigation_ready, 1);
}

class ConfigBaudTest : public RuntimeBoardTest {
 protected:
  // Builds a CONFIG_SET request by hand: the payload's size of 60 stands both at its offset 2 and
  // at offset 14 of the 18-byte header, and the baud lies at offset 28. The other bytes stay zero.
  HostFrame set_baud(uint32_t baud) {
    std::vector<uint8_t> p(60, 0);
    orvex::le::store16(p.data(), 4);
    orvex::le::store16(p.data() + 2, 60);
    orvex::le::store32(p.data() + 4, 8);
    orvex::le::store32(p.data() + 28, baud);
    uint8_t header[18] = {'Z', 'E', 'L', 'T', 'A', 'N', 1, 51};
    orvex::le::store32(header + 10, 9);
    orvex::le::store32(header + 14, 60);
    int sv[2];
    // The handler writes its reply into one end and returns before the test reads the other. This
    // works in a single thread because the reply fits into the socket's buffer; a larger one would
    // block the handler.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    StderrCapture cap;
    // Zero is expected for refused requests too: the refusal travels in the reply frame, type 255,
    // not in the return value.
    EXPECT_EQ(config_controller_handle(sv[0], header, p.data(), rt.get()), 0);
    cap.stop();
    HostFrame f;
    EXPECT_TRUE(orvex::test::read_host_frame(sv[1], &f));
    close(sv[0]);
    close(sv[1]);
    return f;
  }
};

TEST_F(ConfigBaudTest, BaudGoesToTheBoardThenTheFile) {
  make_board("R7I");
  start();
  rt->video_streaming.store(1);  // the baud alone may change during capture
  HostFrame f = set_baud(115200);
  rt->video_streaming.store(0);
  ASSERT_EQ(f.type, 178);
  EXPECT_EQ(orvex::le::load32(f.payload.data() + 28), 115200u);
  EXPECT_EQ(board->state().gnss_baud, 115200u);
  // The newline belongs to the search, or a longer number that begins with 115200 would match as
  // well.
  EXPECT_NE(orvex::test::read_text_file(config_path).find("gnss_uart_baud=115200\n"), std::string::npos);
}

TEST_F(ConfigBaudTest, FailedSaveRestoresTheBoardsBaud) {
  // A directory stands where the settings file should be, so it cannot be opened for writing.
  // Start-up still succeeds, with the default baud.
  std::filesystem::create_directories(config_path);  // saving will fail
  make_board("R7I");
  start();
  ASSERT_EQ(board->state().gnss_baud, 460800u);
  HostFrame f = set_baud(115200);
  ASSERT_EQ(f.type, 255);
  // An error payload is a 16-bit code followed by its text from offset 2.
  EXPECT_EQ(orvex::le::load16(f.payload.data()), 36);
  EXPECT_STREQ(reinterpret_cast<const char *>(f.payload.data() + 2), "config save failed: Is a directory");
  EXPECT_EQ(board->state().gnss_baud, 460800u) << "board and file agree again";
  std::vector<std::string> gbr;
  for (const auto &l : board->received_lines()) {
    // A line equal to the one before it is dropped, so a command sent twice in a row counts once
    // and the last two entries are two different settings.
    if (l.rfind("GBR,", 0) == 0 && (gbr.empty() || gbr.back() != l)) gbr.push_back(l);
  }
  ASSERT_GE(gbr.size(), 2u);
  // The baud is sent as eight hex digits: 0001C200 is 115200 and 00070800 is 460800. Twelve
  // characters cover "GBR," and the number and leave out the rest of the line.
  EXPECT_EQ(gbr[gbr.size() - 2].substr(0, 12), "GBR,0001C200");
  EXPECT_EQ(gbr.back().substr(0, 12), "GBR,00070800");
}

TEST_F(RuntimeBoardTest, TearDownSwitchesAcquisitionOffAndReleasesTheLink) {
  make_board("R7I");
  start();
  // Set on the board directly, so that finding it off afterwards can only be the work of the
  // tear-down.
  board->modify([](orvex::sim::SensorBoardState &s) { s.acquisition_running = true; });
  {
    StderrCapture cap;
    runtime_deinit(rt.get());
  }
  // Otherwise TearDown would call runtime_deinit a second time on the same runtime.
  started = false;
  EXPECT_EQ(rt->sensor_board, nullptr);
  EXPECT_EQ(rt->sensor_board_online, 0);
  EXPECT_FALSE(board->state().acquisition_running);
  auto lines = board->received_lines();
  ASSERT_FALSE(lines.empty());
  // Switching off is the last thing the board hears; no command follows it before the link is
  // released.
  EXPECT_EQ(lines.back().substr(0, 5), "RUN,0");
}

// One request through a handler; the reply read back.
class HandlerCallTest : public RuntimeBoardTest {
 protected:
  using handler = int (*)(int, const uint8_t *, const uint8_t *, agent_runtime *);
  // Follows the same path as set_baud, but for any handler and frame type. A request without
  // payload passes a null pointer and length 0.
  HostFrame call(handler h, uint8_t type, const std::vector<uint8_t> &payload) {
    uint8_t header[18] = {'Z', 'E', 'L', 'T', 'A', 'N', 1, type};
    orvex::le::store32(header + 10, 5);
    orvex::le::store32(header + 14, static_cast<uint32_t>(payload.size()));
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    StderrCapture cap;
    EXPECT_EQ(h(sv[0], header, payload.empty() ? nullptr : payload.data(), rt.get()), 0);
    cap.stop();
    HostFrame f;
    EXPECT_TRUE(orvex::test::read_host_frame(sv[1], &f));
    close(sv[0]);
    close(sv[1]);
    return f;
  }
  // Gives "code text" for an error frame. Any other reply becomes "type N", which matches no
  // expected refusal and shows in the failure message what came instead.
  static std::string refusal(const HostFrame &f) {
    if (f.type != 255) return "type " + std::to_string(f.type);
    return std::to_string(orvex::le::load16(f.payload.data())) + " " +
           reinterpret_cast<const char *>(f.payload.data() + 2);
  }
};

// A 20-byte request: version 1, its own size, then the direction at offset 4; the rest is zero.
std::vector<uint8_t> port_set(uint32_t mode) {
  std::vector<uint8_t> p(20, 0);
  orvex::le::store16(p.data(), 1);
  orvex::le::store16(p.data() + 2, 20);
  orvex::le::store32(p.data() + 4, mode);
  return p;
}

// The time-sync port change refuses, in order: streams, updates, then a
// missing RTK module; nothing reaches the board.
TEST_F(HandlerCallTest, TimesyncPortSetRefusalsComeInOrder) {
  make_board("R7I");
  start();
  orvex_rtk_module_destroy(rt->rtk_module);  // as when it could not be created
  // The pointer must be cleared too, or the handlers and the tear-down would still reach the
  // destroyed module.
  rt->rtk_module = nullptr;
  rt->video_streaming.store(1);
  // Every obstacle is in place at once and they are removed one at a time, so each reply shows
  // which check comes first. Streams and updates share code 53 and differ only in their text.
  rt->sensor_board_update_busy.store(1);
  EXPECT_EQ(refusal(call(timesync_port_controller_handle, 57, port_set(2))),
            "53 stop capture before changing TimeSync direction");
  rt->video_streaming.store(0);
  EXPECT_EQ(refusal(call(timesync_port_controller_handle, 57, port_set(2))), "53 upgrade in progress");
  rt->sensor_board_update_busy.store(0);
  EXPECT_EQ(refusal(call(timesync_port_controller_handle, 57, port_set(2))), "54 Timesync controller unavailable");
  EXPECT_EQ(board->state().timesync_port_mode, 0);
  // The reads go on without the module.
  EXPECT_EQ(call(timesync_port_controller_handle, 56, {}).type, 181);
  EXPECT_EQ(refusal(call(rtk_module_controller_handle, 64, {})), "60 RTK module unavailable");
}

// Version 1 has 28 bytes and no gains, so gain0 is ignored there. The other versions add four
// 32-bit gains at offsets 28 to 43, 44 bytes in all. Only camera 0 gets rows; the others stay 0.
std::vector<uint8_t> exposure_v(uint16_t version, uint32_t mask, uint32_t rows0, uint32_t gain0 = 1024) {
  std::vector<uint8_t> p(version == 1 ? 28 : 44, 0);
  orvex::le::store16(p.data(), version);
  orvex::le::store16(p.data() + 2, static_cast<uint16_t>(p.size()));
  orvex::le::store32(p.data() + 4, mask);
  orvex::le::store32(p.data() + 12, rows0);
  if (version != 1) {
    for (int i = 0; i < 4; i++) orvex::le::store32(p.data() + 28 + 4 * i, i == 0 ? gain0 : 1024);
  }
  return p;
}

// Four RAW12 cameras streaming in manual-rows mode: only integer-row
// version 4 requests are taken, and they go to the live exposure job (which
// refuses them here: the camera rate is not 2 frames per second).
TEST_F(HandlerCallTest, LiveRawTwelveExposureNeedsIntegerRows) {
  make_board("R7I");
  start();
  ASSERT_EQ(rt->profile002_mask.load(), 15);
  rt->known_camera_mask.store(15);
  rt->manual_rows_mode.store(1);
  // Only the flag is set; no video runs. The handler decides by this flag.
  rt->video_streaming.store(1);
  // ERROR texts are cut to 47 characters.
  auto error = [](int code, const std::string &text) { return std::to_string(code) + " " + text.substr(0, 47); };
  // The cut falls right after "payload ", so the expected text ends in a space and the "v4" is not
  // part of it.
  const std::string v4_text = error(61, "R7I live exposure requires integer-row payload v4 and asynchronous host API");
  EXPECT_EQ(refusal(call(exposure_controller_handle, 53, exposure_v(1, 0, 0))), v4_text) << "before any other check";
  EXPECT_EQ(refusal(call(exposure_controller_handle, 53, exposure_v(2, 2, 16))), v4_text);
  // Two rows are one below the minimum. The next request has 16 rows, which is in range, so only
  // its gain of 2048, 2x, can be the reason.
  EXPECT_EQ(refusal(call(exposure_controller_handle, 53, exposure_v(4, 2, 2))),
            "64 live exposure rows must be 3..4096 at 1x gain");
  EXPECT_EQ(refusal(call(exposure_controller_handle, 53, exposure_v(4, 2, 16, 2048))),
            "64 live exposure rows must be 3..4096 at 1x gain");
  EXPECT_EQ(refusal(call(exposure_controller_handle, 53, exposure_v(4, 1, 16))),
            error(61, "live rows require active four-camera R7I manual mode"));
  // Rows, gain and mask all pass here, so this refusal comes from the exposure job itself and has
  // its own code, 65.
  EXPECT_EQ(refusal(call(exposure_controller_handle, 53, exposure_v(4, 2, 16))),
            "65 exposure apply failed: Operation not supported");
  rt->video_streaming.store(0);

  // A matched version-4 control descriptor: every exposure request is refused.
  rt->control_v4_matched.store(1);
  // Reads are refused like writes. Streaming is already off, so the version 2 payload is not
  // turned down for the reason tested above.
  for (uint8_t type : {52, 53, 54, 55}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(refusal(call(exposure_controller_handle, type, type == 53 ? exposure_v(2, 2, 16) : std::vector<uint8_t>{})),
              error(61, "matched control v4 requires row/gain API; legacy cache is not actual exposure"));
  }
  // Cleared first, so that the unknown type 60 is refused for its type and not because of the
  // descriptor.
  rt->control_v4_matched.store(0);
  EXPECT_EQ(refusal(call(exposure_controller_handle, 60, {})), "1 invalid camera exposure command");
}

// A direction that cannot be saved is taken back on the board.
TEST_F(HandlerCallTest, TimesyncPortSaveFailureRestoresTheDirection) {
  std::filesystem::create_directories(config_path);  // saving will fail
  make_board("R7I");
  start();
  ASSERT_NE(rt->rtk_module, nullptr);
  ASSERT_EQ(board->state().timesync_port_mode, 0);
  const std::string text = "TimeSync save failed; previous mode restored";
  // This text has 44 characters, so the cut at 47 leaves it whole.
  EXPECT_EQ(refusal(call(timesync_port_controller_handle, 57, port_set(1))), "57 " + text.substr(0, 47));
  EXPECT_EQ(board->state().timesync_port_mode, 0);
  std::vector<std::string> tsm;
  for (const auto &l : board->received_lines()) {
    // Five characters keep the command and its one-digit direction and drop whatever follows.
    if (l.rfind("TSM,", 0) == 0) tsm.push_back(l.substr(0, 5));
  }
  ASSERT_GE(tsm.size(), 2u);
  // Earlier TSM lines may stem from start-up, so only the last two count: the requested direction
  // went out first and the old one after the save had failed.
  EXPECT_EQ(tsm[tsm.size() - 2], "TSM,1");
  EXPECT_EQ(tsm.back(), "TSM,0");
}

}  // namespace
