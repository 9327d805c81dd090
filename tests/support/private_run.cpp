#include "support/private_run.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvex::test {

namespace {
int g_state = 0;  // 0 not tried, 1 private, -1 unavailable
}

bool enter_private_run() {
  if (g_state != 0) return g_state > 0;
  g_state = -1;
  if (unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "test: no private mount namespace (%s)\n", std::strerror(errno));
    return false;
  }
  // Nothing mounted from here on may reach the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
      mount("tmpfs", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    std::fprintf(stderr, "test: private /run and /var/lib unavailable (%s)\n",
                 std::strerror(errno));
    return false;
  }
  g_state = 1;
  return true;
}

bool private_run() { return g_state > 0; }

bool wait_for_stream_sockets() {
  // The sockets appear in this order; the last one's rename follows every
  // line the server logs about them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access("/run/orvex/wifi-stream.sock", F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvex::test
