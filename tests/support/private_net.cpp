/*
 * Moves the calling thread into a new network namespace and brings up its loopback interface,
 * returning the first failing step as text.
 */
#include "support/private_net.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvex::test {

std::string enter_private_network() {
  // Per thread, because unshare moves only the thread that calls it.
  thread_local bool entered = false;
  if (entered) return "";
  if (geteuid() != 0) return "network namespaces need root";
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  std::string result;
  if (ioctl(fd, SIOCGIFFLAGS, &r) != 0) {
    result = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // Loopback starts down in a new namespace; the flags were read first so that the others are
    // kept.
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &r) != 0)
      result = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  close(fd);
  // Set only after full success, so a failed attempt is not later reported as entered.
  if (result.empty()) entered = true;
  return result;
}

}  // namespace orvex::test
