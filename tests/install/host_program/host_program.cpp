// A host application using only the installed SDK: one frame through a
// socket pair (the SDK's framing and the shared header), a SHA-256 (OpenSSL)
// and a package read refused (libzip). Prints "ok" and exits 0, or names the
// first step that failed and exits 1.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "orvex/frame.hpp"
#include "orvex/sha256.hpp"
#include "orvex/update_package.hpp"
#include "orvex/wire.h"

static int fail(const char *what) {
  std::fprintf(stderr, "host_program: %s\n", what);
  return 1;
}

int main() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return fail("socketpair");
  const char payload[] = "rig";
  if (orvex_wire_send_frame(fds[0], orvex::wire_type(orvex::FrameType::PING), 7, payload, 3) != 0)
    return fail("send frame");
  std::atomic<int> stop{0};
  orvex_wire_frame frame{};
  if (orvex_wire_read_frame(fds[1], &stop, &frame) != 0) return fail("read frame");
  const bool same = frame.type == orvex::wire_type(orvex::FrameType::PING) && frame.sequence == 7 &&
                    frame.length == 3 && std::memcmp(frame.payload, payload, 3) == 0;
  orvex_wire_frame_release(&frame);
  close(fds[0]);
  close(fds[1]);
  if (!same) return fail("frame changed on the way");
  if (orvex::frameTypeName(orvex::FrameType::DEVICE_INFO) != "DEVICE_INFO")
    return fail("frame type name");

  const std::string abc = "abc";
  if (orvex::detail::sha256Hex(reinterpret_cast<const uint8_t *>(abc.data()), abc.size()) !=
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
    return fail("sha256");

  try {
    orvex::inspectSystemUpgradePackage("/nonexistent/orvex-host-program.zip");
    return fail("missing package accepted");
  } catch (const std::exception &) {}
  std::puts("ok");
  return 0;
}
