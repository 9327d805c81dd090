/*
 * Tests the product runtime: how four camera profiles decide a product number, which profile a
 * product expects at a camera position, how a configuration file yields a number, and how a
 * process publishes its state line. Detection judges a whole set of four profiles, while the
 * per-camera check judges one position of a product already chosen. The published line carries the
 * pid, its start ticks, the kind and a monotonic time, so the format and start-tick tests cover
 * the pieces that the publish test parses back.
 */
#include "core/runtime/product.h"
#include "support/agent_runtime_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A consistent 8-bit profile. The last number is the frame size, 1280 * 1024 * 8 / 8 = 1310720
// bytes, and must agree with the dimensions and stored depth.
product_camera_profile raw8() { return {1, 1280, 1024, 8, 8, 1, 1, 0x13, 1310720}; }
// Frame size follows the stored depth over 5120 * 3072 = 15728640 pixels: 16 bits give 31457280
// bytes, 12 bits give 23592960. The product is taken before the division and still fits in 32 bits
// for both depths.
product_camera_profile raw12(uint32_t stored = 16) {
  return {2, 5120, 3072, 12, stored, 0, 2, 0x13, stored * 15728640u / 8};
}

using orvex::test::TempDir;

std::string read_file(const fs::path &p) { return orvex::test::read_text_file(p); }

}  // namespace

TEST(ProductRule, ProductsFromFourProfiles) {
  product_camera_profile v6n2[4] = {raw8(), raw8(), raw8(), raw8()};
  EXPECT_EQ(orvex_product_detect(v6n2), ORVEX_PRODUCT_V6N2);
  product_camera_profile r7i[4] = {raw12(16), raw12(16), raw12(16), raw12(16)};
  EXPECT_EQ(orvex_product_detect(r7i), ORVEX_PRODUCT_R7I);
  // Stored depth may differ between cameras of one set: camera 2 uses 16 bits, the others 12, and
  // the product is the same.
  product_camera_profile r7i_12[4] = {raw12(12), raw12(12), raw12(16), raw12(12)};
  EXPECT_EQ(orvex_product_detect(r7i_12), ORVEX_PRODUCT_R7I);
  product_camera_profile t3x9[4] = {raw8(), raw12(), raw12(), raw8()};
  EXPECT_EQ(orvex_product_detect(t3x9), ORVEX_PRODUCT_T3X9);
  // The T3X9 profiles in exchanged positions: position matters, not just the number of cameras of
  // each type.
  product_camera_profile swapped[4] = {raw12(), raw8(), raw8(), raw12()};
  EXPECT_EQ(orvex_product_detect(swapped), ORVEX_PRODUCT_NONE);
  product_camera_profile one12[4] = {raw8(), raw12(), raw8(), raw8()};
  EXPECT_EQ(orvex_product_detect(one12), ORVEX_PRODUCT_NONE);
}

TEST(ProductRule, InconsistentProfilesGiveKindZero) {
  struct Case {
    const char *what;
    int camera;
    product_camera_profile p;
  };
  // Takes the profile by value, so the edit touches a copy and each table row stays independent.
  auto with = [](product_camera_profile p, auto f) {
    f(p);
    return p;
  };
  // Frame size is checked against the profile's own stored depth: 12 * 1966080 bytes is right for
  // 12 stored bits but refused with 16. The "raw12 stored 8" row adjusts the size to match, so the
  // depth itself is what gets refused.
  const Case cases[] = {
      {"flags 0x17", 1, with(raw8(), [](auto &p) { p.flags = 0x17; })},
      {"flags 0x03", 0, with(raw8(), [](auto &p) { p.flags = 0x03; })},
      {"absent camera", 2, product_camera_profile{}},
      {"kind 3", 2, with(raw8(), [](auto &p) { p.kind = 3; })},
      {"raw8 bayer 0", 0, with(raw8(), [](auto &p) { p.bayer = 0; })},
      {"raw8 frame bytes", 3, with(raw8(), [](auto &p) { p.frame_bytes++; })},
      {"raw12 timing 4", 1, with(raw12(), [](auto &p) { p.timing = 4; })},
      {"raw12 frame bytes", 1, with(raw12(), [](auto &p) { p.frame_bytes = 12 * 1966080 + 1; })},
      {"raw12 frame bytes of other depth", 2, with(raw12(16), [](auto &p) { p.frame_bytes = 12 * 1966080; })},
      {"raw12 stored 8", 2, with(raw12(), [](auto &p) { p.stored_bits = 8; p.frame_bytes = 8 * 1966080; })},
      {"raw12 source 8", 1, with(raw12(), [](auto &p) { p.source_bits = 8; })},
  };
  for (const Case &c : cases) {
    // Rebuilt for each case, so a spoiled profile doesn't carry over into the next one.
    product_camera_profile four[4] = {raw8(), raw12(), raw12(), raw8()};
    four[c.camera] = c.p;
    EXPECT_EQ(orvex_product_detect(four), ORVEX_PRODUCT_NONE) << c.what;
  }
  // Timing 3 is a valid RAW12 timing.
  product_camera_profile t3[4] = {raw8(), raw12(), with(raw12(), [](auto &p) { p.timing = 3; }), raw8()};
  EXPECT_EQ(orvex_product_detect(t3), ORVEX_PRODUCT_T3X9);
}

// Arguments are product, camera position and profile. Products 1 and 2 are checked with one
// profile type, product 3 depends on the position, and product 0 doesn't accept the 8-bit profile
// at camera 0.
TEST(ProductRule, PerCameraExpectation) {
  EXPECT_TRUE(orvex_product_camera_expected(1, 2, raw8()));
  EXPECT_FALSE(orvex_product_camera_expected(1, 2, raw12()));
  EXPECT_TRUE(orvex_product_camera_expected(2, 0, raw12()));
  EXPECT_FALSE(orvex_product_camera_expected(2, 0, raw8()));
  EXPECT_TRUE(orvex_product_camera_expected(3, 0, raw8()));
  EXPECT_TRUE(orvex_product_camera_expected(3, 1, raw12()));
  EXPECT_FALSE(orvex_product_camera_expected(3, 3, raw12()));
  EXPECT_FALSE(orvex_product_camera_expected(3, 2, raw8()));
  // Flags are not part of the per-camera expectation.
  auto p = raw8();
  p.flags = 0x1;
  EXPECT_TRUE(orvex_product_camera_expected(1, 0, p));
  EXPECT_FALSE(orvex_product_camera_expected(0, 0, raw8()));
}

TEST(ProductWord, Words) {
  TempDir dir;
  struct Case {
    std::string content;
    int expected;
  };
  // Trailing CR and LF are dropped, but spaces and letter case count. The size limit includes the
  // line ends: "R7I" with 27 newlines is 30 bytes and accepted, with 28 it is 31 and refused.
  const Case cases[] = {
      {"auto", 0},          {"V6N2", 1},          {"R7I", 2},         {"T3X9", 3},
      {"R7I\r\n", 2},       {"T3X9\n\n\r", 3},    {"v6n2", -1},       {" R7I", -1},
      {"R7I ", -1},         {"", -1},             {"\n", -1},
      {std::string(30, 'A'), -1},                 {"R7I" + std::string(28, '\n'), -1},
      {"R7I" + std::string(27, '\n'), 2},
  };
  int i = 0;
  for (const Case &c : cases) {
    fs::path p = dir.path() / ("word" + std::to_string(i++));
    // The temporary stream closes at the end of the statement, so the content is on file before it
    // is read back.
    std::ofstream(p, std::ios::binary) << c.content;
    EXPECT_EQ(orvex_product_read_config(p.c_str()), c.expected) << '"' << c.content << '"';
  }
  // The explicit length keeps the NUL as a fourth byte; a plain C string would stop before it and
  // test the valid word.
  std::string nul("R7I\0", 4);
  fs::path pn = dir.path() / "nul";
  std::ofstream(pn, std::ios::binary) << nul;
  EXPECT_EQ(orvex_product_read_config(pn.c_str()), -1);
  EXPECT_EQ(orvex_product_read_config((dir.path() / "missing").c_str()), -1);
  EXPECT_EQ(orvex_product_read_config(dir.path().c_str()), -1) << "directory";
  fs::path target = dir.path() / "target";
  std::ofstream(target) << "R7I";
  fs::create_symlink(target, dir.path() / "link");
  EXPECT_EQ(orvex_product_read_config((dir.path() / "link").c_str()), -1) << "final link not followed";
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(orvex_product_read_config(fifo.c_str()), -1) << "FIFO refused without blocking";
}

TEST(ProductState, LineFormat) {
  char buf[128];
  int n = orvex_product_format_line(buf, sizeof buf, 1234, 5678, 2, 42);
  EXPECT_EQ(std::string(buf, n), "ORVEX_PRODUCT_V2 1234 5678 2 42\n");
  // A line that doesn't fit gives -1, not a shortened line; this one needs 32 characters plus the
  // terminator.
  EXPECT_EQ(orvex_product_format_line(buf, 10, 1234, 5678, 2, 42), -1);
}

TEST(ProductState, StartTicksOfThisProcess) {
  EXPECT_EQ(orvex_product_start_ticks(1), 0u);
  EXPECT_EQ(orvex_product_start_ticks(0), 0u);
  unsigned long long mine = orvex_product_start_ticks(getpid());
  EXPECT_GT(mine, 0u);
  // Cross-check against a straightforward parse of the same file.
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may hold spaces and parentheses, so parsing starts after the last
  // ')'. Skipping ") " lands on field 3, and the loop ends on field 22, the start time.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; i++) rest >> field;
  EXPECT_EQ(mine, std::stoull(field));
  EXPECT_EQ(orvex_product_start_ticks(999999999), 0u);
}

TEST(ProductState, PublishReplacesFileAtomically) {
  TempDir dir;
  fs::path p = dir.path() / "product-state";
  ASSERT_EQ(orvex_product_publish(p.c_str(), 3), 0);
  std::string line = read_file(p);
  long pid;
  unsigned long long ticks, ms;
  int kind;
  char tail;
  // The %c does not skip white space, so a fifth conversion proves that the newline directly
  // follows the time.
  ASSERT_EQ(std::sscanf(line.c_str(), "ORVEX_PRODUCT_V2 %ld %llu %d %llu%c", &pid, &ticks, &kind,
                        &ms, &tail),
            5);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(ticks, orvex_product_start_ticks(getpid()));
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(tail, '\n');
  EXPECT_EQ(line.back(), '\n');
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long now = ts.tv_sec * 1000ull + ts.tv_nsec / 1000000;
  EXPECT_LE(ms, now);
  // The slack is added to the earlier time because subtracting it from an unsigned value could
  // wrap soon after boot.
  EXPECT_GE(ms + 5000, now);
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(orvex_product_publish(p.c_str(), 0), 0);
  // Only a whole field of 0 followed by another field matches, which is the kind; the time is
  // followed by a newline.
  EXPECT_NE(read_file(p).find(" 0 "), std::string::npos);
  int entries = 0;
  for (const auto &e : fs::directory_iterator(dir.path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1) << "no temporary file left";
}

TEST(ProductState, PublishRefusals) {
  TempDir dir;
  EXPECT_EQ(orvex_product_publish(nullptr, 1), -1);
  EXPECT_EQ(orvex_product_publish("", 1), -1);
  std::string base = dir.path().string() + "/";
  std::string p505 = base + std::string(505 - base.size(), 'a');
  ASSERT_EQ(p505.size(), 505u);
  EXPECT_EQ(orvex_product_publish(p505.c_str(), 1), -1);
  // 504 characters fit (the name itself is too long for the file system, so
  // only the length check is exercised above).
  fs::path in_missing_dir = dir.path() / "nope" / "product-state";
  EXPECT_EQ(orvex_product_publish(in_missing_dir.c_str(), 1), -1);
  // A failed publish leaves the previous file.
  fs::path p = dir.path() / "state";
  ASSERT_EQ(orvex_product_publish(p.c_str(), 2), 0);
  std::string before = read_file(p);
  // Without write permission on the directory no new file can be created in it. Root bypasses that
  // permission, hence the check below.
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(orvex_product_publish(p.c_str(), 0), -1);
    EXPECT_EQ(read_file(p), before);
  }
  // Write permission must come back before the temporary directory can be emptied.
  chmod(dir.path().c_str(), 0700);
}
