// The recording root's rate policy from sysfs block directories: an SD card
// and its size classes, and every malformed or foreign device falling back to
// the default.
#include "recording/rate_policy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

using orvexk7m::readSdRatePolicy;
using orvexk7m::recordingRootRatePolicy;
using orvexk7m::SdRatePolicy;

// The temporary stream closes at the end of the statement, so the text is on file before the
// policy is read. An existing file is truncated, which lets each row replace the last one's.
void put(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A small identified card also gets a rate of 1, so the rates alone do not show the default; the
// size and the flag must be checked too.
bool isDefault(const SdRatePolicy &p) {
  return p.cardBytes == 0 && !p.sdIdentified && p.tfMaxFps == 1 && p.periodicMaxFps == 1;
}

// Sizes count 512-byte sectors. 468750000 sectors make exactly 240000000000 bytes and earn 2 fps;
// one sector fewer stays at 1. 36028797018963967 sectors give 2^64 - 512 bytes, the largest
// product that fits; one more would overflow 64 bits and yields the default.
TEST(RatePolicyTest, CardSizesAndMalformedDevices) {
  orvex::test::TempDir dir("orvex-sd");
  const auto disk = dir.path() / "mmcblk1";
  const struct {
    const char *type, *size;
    uint64_t bytes;
    uint32_t fps;
  } rows[] = {
      {"SD\n", "500000000\n", 256000000000ull, 2},
      {"SD", "468750000", 240000000000ull, 2},
      {"SD", "468749999", 239999999488ull, 1},
      {"SD", "0007", 3584, 1},
      {"SD", "36028797018963967", 36028797018963967ull * 512, 2},
      {"SD", "36028797018963968", 0, 0},
      {"SD", "12a4", 0, 0},
      {"SD", "", 0, 0},
      {"SD", "12 34", 0, 0},
      {"SD", "0", 0, 0},
      {"MMC", "500000000", 0, 0},
      {"", "500000000", 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.type) + " / " + row.size);
    put(disk / "device" / "type", row.type);
    put(disk / "size", row.size);
    const auto p = readSdRatePolicy(disk);
    // A row's fps of 0 is a marker for the expected default, not a rate.
    if (row.fps == 0) {
      EXPECT_TRUE(isDefault(p));
    } else {
      EXPECT_TRUE(p.sdIdentified);
      EXPECT_EQ(p.cardBytes, row.bytes);
      EXPECT_EQ(p.tfMaxFps, row.fps);
      EXPECT_EQ(p.periodicMaxFps, 1u);
    }
  }
  // A partition is judged by its disk; without a type there, the default.
  put(disk / "device" / "type", "SD");
  put(disk / "size", "500000000");
  put(disk / "mmcblk1p1" / "partition", "1");
  // Judged by itself the partition would be 512000 bytes, so the 256000000000 expected below can
  // only come from the disk's own size file.
  put(disk / "mmcblk1p1" / "size", "1000");
  EXPECT_EQ(readSdRatePolicy(disk / "mmcblk1p1").cardBytes, 256000000000ull);
  std::filesystem::remove(disk / "device" / "type");
  EXPECT_TRUE(isDefault(readSdRatePolicy(disk / "mmcblk1p1")));
  EXPECT_TRUE(isDefault(readSdRatePolicy(dir.path() / "missing")));
}

// The device under the temporary directory depends on the host, so the two results are compared
// with each other, not with fixed values. None of the three trailing directories exists, so the
// lookup has to climb past all of them.
TEST(RatePolicyTest, RootThatDoesNotExistIsJudgedByItsAncestor) {
  orvex::test::TempDir dir("orvex-sd");
  const auto existing = recordingRootRatePolicy(dir.path());
  const auto missing = recordingRootRatePolicy(dir.path() / "not" / "yet" / "recordings");
  EXPECT_EQ(existing.cardBytes, missing.cardBytes);
  EXPECT_EQ(existing.sdIdentified, missing.sdIdentified);
  EXPECT_EQ(existing.tfMaxFps, missing.tfMaxFps);
}

}  // namespace
