/*
 * Keeps one correction-service config in a private directory, wrapped in a small header and a CRC.
 * Load and save both open the directory, check its owner and mode, and take an exclusive lock
 * before touching the config. A save reads the stored generation under that lock, writes the next
 * one to a temporary file and renames it into place, so readers find either the old config or the
 * new one. Buffers that held the password are wiped on the way out.
 */
#include "sensorboard/cors_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/bridge_protocol.h"

namespace le = orvex::le;

namespace {

// The lock has its own file because each save replaces the config file; a lock on the replaced
// file would not hold back a process that opens the new one.
constexpr const char *kLockName = ".cors.lock";
constexpr const char *kFileName = "cors.config";
// An 8-byte header, the shortest wire config of 16 bytes and a 4-byte CRC.
constexpr size_t kFileMin = 28;
constexpr size_t kFileMax = 8 + ORVEX_CORS_WIRE_MAX + 4;  // 217

// The store's directory and its lock file, locked once store_open returns 0;
// both are let go when the handle goes.
struct store_handle {
  unique_fd dir;
  unique_fd lock;
  store_handle() = default;
  store_handle(const store_handle &) = delete;
  store_handle &operator=(const store_handle &) = delete;
  ~store_handle() {
    // The destructor body runs before the members are destroyed, so the lock is released while its
    // descriptor is still open.
    if (lock) flock(lock.get(), LOCK_UN);
  }
};

// A symbolic link where a file or directory should be is a permission
// failure, not a missing file.
int open_errno(int err) { return (err == ELOOP || err == ENOTDIR) ? -EPERM : -err; }

// Requires a regular file owned by the effective user, with a single name and no group or other
// permissions: 0600 passes, 0640 does not. Callers pass fstat results, so the check covers the
// file they opened, not whatever the name points to later.
bool private_file(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
         (st.st_mode & 077) == 0;
}

int store_open(const char *directory, store_handle *h) {
  h->dir.reset(open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!h->dir) return open_errno(errno);
  struct stat st;
  if (fstat(h->dir.get(), &st) != 0) return -errno;
  // Others may read the directory but not write to it: 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) return -EPERM;
  h->lock.reset(openat(h->dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!h->lock) return open_errno(errno);
  if (fstat(h->lock.get(), &st) != 0) return -errno;
  if (!private_file(st)) return -EPERM;
  // Waits as long as another holder keeps the lock; a signal only restarts the wait.
  while (flock(h->lock.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return -errno;
  }
  return 0;
}

// Loads under the lock already held.
int store_load_locked(const store_handle *h, orvex_cors_config *out) {
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO, which private_file then refuses.
  unique_fd fd(openat(h->dir.get(), kFileName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? -ENOENT : open_errno(errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  if (!private_file(st)) return -EPERM;
  // One byte more than the largest file, so an oversized one shows up as got = 218 instead of
  // being cut to a valid size.
  uint8_t buf[kFileMax + 1];
  size_t got = 0;
  int rc = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  if (rc == 0) {
    if (got < kFileMin || got > kFileMax || std::memcmp(buf, "OCS1", 4) != 0 || buf[6] != 0 ||
        buf[7] != 0) {
      rc = -EBADMSG;
    } else {
      const size_t len = le::load16(buf + 4);
      // The stored length must explain the file size exactly, which also places the CRC: a 28-byte
      // config makes a 40-byte file. The CRC covers the header as well as the config.
      if (len < ORVEX_CORS_WIRE_MIN || len > ORVEX_CORS_WIRE_MAX || 8 + len + 4 != got ||
          le::load32(buf + 8 + len) != orvex::crc32(buf, 8 + len) ||
          !orvex_cors_decode_config(buf + 8, len, out))
        rc = -EBADMSG;
    }
  }
  agent_wipe(buf, sizeof buf);
  return rc;
}

int write_all(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // No progress counts as an error, otherwise the loop could run forever.
    if (w == 0) return -EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

int orvex_cors_store_load(const char *directory, orvex_cors_config *out) {
  if (!out || !directory || directory[0] != '/') return -EINVAL;
  store_handle h;
  int rc = store_open(directory, &h);
  if (rc) return rc;
  orvex_cors_config loaded;
  rc = store_load_locked(&h, &loaded);
  // The caller's struct is written only after a full load, so it keeps its old contents on an
  // error.
  if (rc == 0) std::memcpy(out, &loaded, sizeof loaded);
  agent_wipe(&loaded, sizeof loaded);
  return rc;
}

int orvex_cors_store_save(const char *directory, const orvex_cors_config *config,
                          uint32_t minimum_generation, orvex_cors_config *out_saved) {
  if (!directory || !config || !out_saved || directory[0] != '/') return -EINVAL;
  orvex_cors_config copy;
  orvex_cors_config loaded;
  uint8_t image[kFileMax];
  std::memset(&loaded, 0, sizeof loaded);
  std::memcpy(&copy, config, sizeof copy);
  // The caller's generation is ignored. A placeholder of 1 lets the settings be validated before
  // the directory is opened or locked.
  copy.generation = 1;
  size_t len = 0;
  store_handle h;
  char tmp_name[64] = {0};
  bool tmp_created = false;
  int rc = 0;
  if (!orvex_cors_encode_config(&copy, image + 8, sizeof image - 12, &len)) {
    rc = -EINVAL;
    goto out;
  }
  rc = store_open(directory, &h);
  if (rc) goto out;
  rc = store_load_locked(&h, &loaded);
  if (rc == 0) {
    // The new generation is one above the larger of the stored value and the caller's minimum:
    // stored 9 with minimum 5 gives 10, and no file with minimum 0 gives 1. A file that exists but
    // cannot be loaded stops the save and is not overwritten.
    if (loaded.generation > minimum_generation) minimum_generation = loaded.generation;
  } else if (rc != -ENOENT) {
    goto out;
  }
  rc = 0;
  // One more would wrap to 0, a generation the config decoder refuses.
  if (minimum_generation >= 0xFFFFFFFFu) {
    rc = -EOVERFLOW;
    goto out;
  }
  copy.generation = minimum_generation + 1;
  if (!orvex_cors_encode_config(&copy, image + 8, sizeof image - 12, &len)) {
    rc = -EINVAL;
    goto out;
  }
  std::memcpy(image, "OCS1", 4);
  le::store16(image + 4, static_cast<uint16_t>(len));
  image[6] = image[7] = 0;
  le::store32(image + 8 + len, orvex::crc32(image, 8 + len));
  {
    unique_fd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
      uint64_t r = 0;
      ssize_t n;
      do {
        n = getrandom(&r, sizeof r, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        rc = -errno;
        goto out;
      }
      if (n != static_cast<ssize_t>(sizeof r)) {
        rc = -EIO;
        goto out;
      }
      std::snprintf(tmp_name, sizeof tmp_name, ".cors-%016llx.tmp",
                    static_cast<unsigned long long>(r));
      // O_EXCL never opens an existing file. A name already taken leads to a new random one, up to
      // 16 tries.
      fd.reset(openat(h.dir.get(), tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
      if (!fd && errno != EEXIST) {
        rc = -errno;
        goto out;
      }
    }
    if (!fd) {
      rc = -EEXIST;
      goto out;
    }
    tmp_created = true;
    if (fchmod(fd.get(), 0600) != 0) rc = -errno;
    if (rc == 0) rc = write_all(fd.get(), image, 8 + len + 4);
    // The data is flushed before the rename, so that after a crash the final name should not refer
    // to a half-written file.
    if (rc == 0 && fsync(fd.get()) != 0) rc = -errno;
    // release gives up ownership first, so the descriptor is not closed a second time when fd goes
    // out of scope.
    if (close(fd.release()) != 0 && rc == 0) rc = -errno;  // a failed close fails the save
    if (rc) goto out;
  }
  if (renameat(h.dir.get(), tmp_name, h.dir.get(), kFileName) != 0) {
    rc = -errno;
    goto out;
  }
  // The temporary name is gone after the rename, so there is nothing left to unlink.
  tmp_created = false;
  std::memcpy(out_saved, &copy, sizeof copy);
  // A return of 1 means the new config is in place and out_saved is filled, but flushing the
  // directory failed, so the rename may not survive a crash.
  rc = fsync(h.dir.get()) == 0 ? 0 : 1;
out:
  // Runs while h still holds the lock, which is released when the function returns.
  if (tmp_created) unlinkat(h.dir.get(), tmp_name, 0);
  agent_wipe(image, sizeof image);
  agent_wipe(&copy, sizeof copy);
  agent_wipe(&loaded, sizeof loaded);
  return rc;
}
