// What the storage behind the recordings root may record at: an SD card found
// through sysfs and sized from its sector count. Only reads files; whatever is
// missing or unreadable gives the default, which admits period-based
// recordings at up to 1 frame per second and refuses the 1.5 FPS mode.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvexk7m {

struct SdRatePolicy {
  uint64_t cardBytes = 0;
  bool sdIdentified = false;
  uint32_t tfMaxFps = 1;
  uint32_t periodicMaxFps = 1;
};

// The policy of the block device holding `root` (or its nearest existing
// ancestor), found under /sys/dev/block. Never throws for file-system reasons.
SdRatePolicy recordingRootRatePolicy(std::filesystem::path root);

// The policy of one sysfs block directory; a partition is judged by its disk.
SdRatePolicy readSdRatePolicy(std::filesystem::path blockDirectory);

}  // namespace orvexk7m
