/*
 * Makes a directory appear to lie on a large SD card by writing a small sysfs tree and linking it
 * in under the device number that stat reports. The mount is made once and remembered, so later
 * calls add links to the same tmpfs until release detaches it.
 */
#include "support/sd_card.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace orvex::test {

std::string LargeSdCard::present(const std::filesystem::path &root, const std::filesystem::path &scratch) {
  std::filesystem::create_directories(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return "stat " + root.string() + ": " + std::strerror(errno);
  const uint64_t d = st.st_dev;
  // Splits Linux's packed device number: 0x10302 gives major 0x103 and minor 2, hence the entry
  // "259:2".
  const uint32_t major = static_cast<uint32_t>(((d >> 8) & 0xFFF) | ((d >> 32) & 0xFFFFF000));
  const uint32_t minor = static_cast<uint32_t>((d & 0xFF) | ((d >> 12) & 0xFFFFFF00));
  const std::filesystem::path card = scratch / "sd-card";
  std::filesystem::create_directories(card / "device");
  std::ofstream(card / "device" / "type") << "SD\n";
  std::ofstream(card / "size") << "1000000000\n";  // 512-byte sectors: 512 GB
  if (!mounted_) {
    if (::mount("orvex-sysfs-block", "/sys/dev/block", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return std::string("mount /sys/dev/block: ") + std::strerror(errno);
    mounted_ = true;
  }
  std::error_code ec;
  // A second root on the same device fails here, because its entry already exists.
  std::filesystem::create_directory_symlink(card, "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), ec);
  return ec ? "link the card: " + ec.message() : std::string();
}

void LargeSdCard::release() {
  if (mounted_) ::umount2("/sys/dev/block", MNT_DETACH);
  mounted_ = false;
}

}  // namespace orvex::test
