/*
 * Derives recording rate limits from the storage under a path. recordingRootRatePolicy() turns the
 * path into a device number and then a sysfs directory, which readSdRatePolicy() checks for an SD
 * card and its size. Each failed step returns the default policy.
 */
#include "recording/rate_policy.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace orvexk7m {

namespace {

bool firstWord(const std::filesystem::path &path, std::string &word) {
  std::ifstream in(path);
  if (!in) return false;
  return static_cast<bool>(in >> word);
}

}  // namespace

SdRatePolicy readSdRatePolicy(std::filesystem::path blockDirectory) {
  try {
    std::error_code ec;
    // Partition directories hold a "partition" file, while the device type and full card size are
    // read from the parent.
    if (std::filesystem::exists(blockDirectory / "partition", ec)) blockDirectory = blockDirectory.parent_path();
    if (ec) return {};
    std::string type;
    if (!firstWord(blockDirectory / "device" / "type", type) || type != "SD") return {};
    std::ifstream in(blockDirectory / "size");
    if (!in) return {};
    std::string word, extra;
    if (!(in >> word) || (in >> extra)) return {};
    uint64_t sectors = 0;
    for (const char c : word) {
      if (c < '0' || c > '9') return {};
      // Checked before multiplying, so the value stays below 2^59 and cannot wrap in 64 bits.
      if (sectors > ((1ull << 55) - 1)) return {};
      sectors = sectors * 10 + static_cast<uint64_t>(c - '0');
    }
    // The upper bound keeps sectors * 512 within 64 bits.
    if (sectors < 1 || sectors > (1ull << 55) - 1) return {};
    SdRatePolicy policy;
    policy.cardBytes = sectors * 512;
    policy.sdIdentified = true;
    // 468750000 sectors make 240000000000 bytes and give 2; one sector fewer gives 1.
    policy.tfMaxFps = policy.cardBytes > 239999999999ull ? 2 : 1;
    policy.periodicMaxFps = 1;
    return policy;
  } catch (const std::exception &) {
    return {};
  }
}

SdRatePolicy recordingRootRatePolicy(std::filesystem::path root) {
  try {
    std::error_code ec;
    root = std::filesystem::absolute(root, ec);
    if (ec) return {};
    // Climbs to an existing ancestor; the parent == root test ends the loop at "/".
    while (!std::filesystem::exists(root, ec)) {
      if (ec) return {};
      const auto parent = root.parent_path();
      if (parent.empty() || parent == root) return {};
      root = parent;
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return {};
    const uint64_t d = static_cast<uint64_t>(st.st_dev);
    // Splits the Linux device number: 0xB302 gives major 179 and minor 2, hence "179:2".
    const uint32_t major = static_cast<uint32_t>(((d >> 8) & 0xFFF) | ((d >> 32) & 0xFFFFF000));
    const uint32_t minor = static_cast<uint32_t>((d & 0xFF) | ((d >> 12) & 0xFFFFFF00));
    const auto link = std::filesystem::path("/sys/dev/block") / (std::to_string(major) + ":" + std::to_string(minor));
    // The link must be resolved first, or parent_path() would give /sys/dev/block instead of the
    // disk.
    const auto canonical = std::filesystem::canonical(link, ec);
    if (ec) return {};
    return readSdRatePolicy(canonical);
  } catch (const std::exception &) {
    return {};
  }
}

}  // namespace orvexk7m
