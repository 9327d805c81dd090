// The agent's carrier device table pointed at one simulated carrier device.
#pragma once

#include "camera/carrier_rgb888.h"
#include "sim/carrier_device.hpp"

namespace orvex::test {

// Lambdas without captures can serve as the table's callbacks, so the device travels through the
// context pointer and each callback casts it back before forwarding the call. The table holds only
// the device's address, so the device must stay alive and in place for as long as the returned
// table is used.
inline vyre_carrier_ops sim_carrier_ops(orvex::sim::SimCarrierDevice &device) {
  using Dev = orvex::sim::SimCarrierDevice;
  vyre_carrier_ops ops{};
  ops.context = &device;
  ops.open = [](void *c, const char *path, int flags) {
    return static_cast<Dev *>(c)->open(path, flags);
  };
  ops.close = [](void *c, int fd) { return static_cast<Dev *>(c)->close(fd); };
  ops.ioctl = [](void *c, int fd, unsigned long request, void *arg) {
    return static_cast<Dev *>(c)->ioctl(fd, request, arg);
  };
  ops.mmap = [](void *c, size_t length, int prot, int flags, int fd, off_t offset) {
    return static_cast<Dev *>(c)->mmap(length, prot, flags, fd, offset);
  };
  ops.munmap = [](void *c, void *addr, size_t length) {
    return static_cast<Dev *>(c)->munmap(addr, length);
  };
  ops.poll = [](void *c, struct pollfd *fds, nfds_t n, int timeout_ms) {
    return static_cast<Dev *>(c)->poll(fds, n, timeout_ms);
  };
  return ops;
}

}  // namespace orvex::test
