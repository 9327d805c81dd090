// The descriptor owner; see unique_fd.h. Close errors are not reported by
// reset(): the descriptor is gone either way.
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

int agent_close_fd(int fd) {
  if (fd < 0) return -EBADF;
  const int saved = errno;
  const int rc = ::close(fd);
  const int err = rc == 0 || errno == EINTR ? 0 : -errno;
  errno = saved;
  return err;
}

void unique_fd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  if (close_ != nullptr) {
    const int saved = errno;
    (void)close_(context_, old);
    errno = saved;
  } else {
    (void)agent_close_fd(old);
  }
}
