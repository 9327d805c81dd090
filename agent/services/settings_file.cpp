/*
 * Replaces a settings file so that a reader of the path sees either the old text or the new one.
 * The parents are created first, then the text is written to a temporary file beside the target,
 * flushed and closed, and only then renamed over it. The directory is synced last, since the
 * rename itself may otherwise be lost in a power cut. The first failing step skips the later ones,
 * and its negative errno is returned.
 */
#include "services/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace {

constexpr size_t kPathMax = 4096;

// mkdir -p of the directories above the file.
int make_parents(const char *path) {
  char dir[kPathMax];
  std::snprintf(dir, sizeof dir, "%s", path);
  char *slash = std::strrchr(dir, '/');
  if (slash == nullptr || slash == dir) return 0;
  *slash = '\0';
  // Starts past the leading slash and cuts the string at each later one: "/a/b" makes "/a", then
  // "/a/b".
  for (char *p = dir + 1; ; ++p) {
    if (*p == '/' || *p == '\0') {
      const char saved = *p;
      *p = '\0';
      if (mkdir(dir, 0750) != 0 && errno != EEXIST) return -errno;
      *p = saved;
      if (saved == '\0') break;
    }
  }
  return 0;
}

int sync_directory(const char *path) {
  char dir[kPathMax];
  std::snprintf(dir, sizeof dir, "%s", path);
  char *slash = std::strrchr(dir, '/');
  // For a file directly under the root, the slash itself is kept so that "/" is opened.
  if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  unique_fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -errno;
  return fsync(fd.get()) == 0 ? 0 : -errno;
}

int write_all(int fd, const char *text, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, text + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int settings_file_save(const char *path, const char *text, size_t length) {
  if (path == nullptr || path[0] != '/') return -EINVAL;
  if (std::strlen(path) >= kPathMax) return -ENAMETOOLONG;
  int rc = make_parents(path);
  if (rc != 0) return rc;
  char temp[kPathMax + 32];
  std::snprintf(temp, sizeof temp, "%s.tmp.%ld", path, static_cast<long>(getpid()));
  unique_fd fd(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return -errno;
  rc = write_all(fd.get(), text, length);
  if (rc == 0 && fdatasync(fd.get()) != 0) rc = -errno;
  if (rc == 0) {
    // Closed by hand so that a close error stops the rename.
    rc = agent_close_fd(fd.release());
  }
  if (rc == 0 && rename(temp, path) != 0) rc = -errno;
  if (rc == 0) rc = sync_directory(path);
  // After a successful rename the temporary name no longer exists; if only the directory sync
  // fails, `path` already holds the new text.
  if (rc != 0) unlink(temp);
  return rc;
}
