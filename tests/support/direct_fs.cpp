/*
 * Finds a directory where O_DIRECT writes work by making a candidate file system and then writing
 * a real block to it. The constructor stops at the first candidate that passes the probe, while
 * each failure adds a clause to the reason text. What was mounted is remembered for the destructor
 * to detach.
 */
#include "support/direct_fs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace orvex::test {

bool takesDirectIo(const std::filesystem::path &dir) {
  const auto probe = dir / ".direct-probe";
  // O_EXCL makes a leftover probe file count as a failure instead of being overwritten.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  void *buffer = nullptr;
  // Direct I/O needs an aligned buffer, length and offset, so all three are multiples of 4096.
  bool ok = posix_memalign(&buffer, 4096, 4096) == 0;
  if (ok) {
    std::memset(buffer, 0, 4096);
    ok = ::pwrite(fd, buffer, 4096, 0) == 4096;
    std::free(buffer);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

DirectFs::DirectFs(uint64_t bytes, bool allowUnbounded) {
  mount_ = dir_.path() / "fs";
  std::filesystem::create_directory(mount_);
  const std::string size = "size=" + std::to_string(bytes);
  // With the default size the mount data reads "size=268435456,mode=0700".
  if (::mount("orvex-direct", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (size + ",mode=0700").c_str()) == 0) {
    mounted_ = true;
    if (takesDirectIo(mount_)) {
      kind_ = "tmpfs";
      ok_ = true;
      return;
    }
    ::umount2(mount_.c_str(), MNT_DETACH);
    mounted_ = false;
    reason_ = "tmpfs refuses O_DIRECT on this kernel; ";
  } else {
    reason_ = std::string("cannot mount tmpfs (") + std::strerror(errno) + "); ";
  }
  const auto image = dir_.path() / "ext4.img";
  const std::string make = "truncate -s " + std::to_string(bytes) + " '" + image.string() +
                           "' && mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1 && mount -o loop '" +
                           image.string() + "' '" + mount_.string() + "' >/dev/null 2>&1";
  // The steps are chained with &&, so status 0 means that the image was made, formatted and
  // mounted.
  if (std::system(make.c_str()) == 0) {
    mounted_ = true;
    if (takesDirectIo(mount_)) {
      kind_ = "ext4-loop";
      ok_ = true;
      return;
    }
    reason_ += "the loop-mounted ext4 image refuses O_DIRECT; ";
  } else {
    reason_ += "cannot loop-mount an ext4 image; ";
  }
  if (allowUnbounded && takesDirectIo(mount_)) {
    kind_ = "tempdir";
    ok_ = true;
    return;
  }
  reason_ += "and " + dir_.str() + " refuses O_DIRECT: no file system here takes direct I/O";
}

DirectFs::~DirectFs() {
  // Runs before dir_ is destroyed, so the mount is detached before its parent directory goes.
  if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
}

}  // namespace orvex::test
