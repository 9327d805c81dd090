#include "base/agent_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

std::atomic<int> g_stop{0};

namespace {

std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);
std::mutex wake_init_mutex;

}  // namespace

int agent_stop_wake_init() {
  std::lock_guard<std::mutex> lock(wake_init_mutex);
  if (wake_read.load() >= 0) return 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
  wake_write.store(fds[1]);
  wake_read.store(fds[0]);
  // A stop requested before the pipe existed still wakes its pollers.
  if (g_stop.load() != 0) agent_request_stop();
  return 0;
}

int agent_stop_wake_fd() { return wake_read.load(); }

void agent_request_stop() {
  const int saved = errno;
  g_stop.store(1);
  const int fd = wake_write.load();
  // One byte is enough and the pipe is never drained while stopping: a full
  // pipe (EAGAIN) is already readable.
  if (fd >= 0) {
    const char byte = 1;
    (void)!write(fd, &byte, 1);
  }
  errno = saved;
}

void agent_stop_wake_discard_stale() {
  const int fd = wake_read.load();
  if (fd < 0 || g_stop.load() != 0) return;
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  // A request that came in while draining must stay visible.
  if (g_stop.load() != 0) agent_request_stop();
}
