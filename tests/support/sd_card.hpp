// A R7I recording needs its root on an SD card above 240 GB. LargeSdCard
// presents a directory as lying on a 512 GB SD card inside the calling test's
// own mount namespace: /sys/dev/block becomes a tmpfs whose entry for the
// directory's device leads to an SD card's sysfs directory.
#pragma once

#include <filesystem>
#include <string>

namespace orvex::test {

class LargeSdCard {
 public:
  LargeSdCard() = default;
  ~LargeSdCard() { release(); }
  LargeSdCard(const LargeSdCard &) = delete;
  LargeSdCard &operator=(const LargeSdCard &) = delete;

  // Creates `root`, makes the card's sysfs directory under `scratch` and
  // mounts the stand-in /sys/dev/block. Empty on success, else why not.
  std::string present(const std::filesystem::path &root, const std::filesystem::path &scratch);
  // Undoes the mount (nothing when none).
  void release();

 private:
  bool mounted_ = false;
};

}  // namespace orvex::test
