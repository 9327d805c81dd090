// The free space of the storage behind the recordings: one seam for every
// reserve check of the native recorder, the direct writer and the evidence
// store, so that tests can make the space fall under a running recording.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <functional>

namespace orvexk7m {

// fstatvfs of the file system holding `fd`, through the seam.
int storageStatvfs(int fd, struct statvfs *out);

// Available blocks x fragment size; false when the figures cannot be read,
// the fragment size is 0 or the product does not fit in 64 bits.
bool storageFreeBytes(int fd, uint64_t &out);

// Replaces fstatvfs for the whole process (tests); an empty function restores
// the system's.
void setStorageStatvfs(std::function<int(int, struct statvfs *)> source);

}  // namespace orvexk7m
