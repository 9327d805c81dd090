// Every test program runs in a mount namespace of its own with empty tmpfs
// mounts on /run and /var/lib (set up by the test main before any test), so
// that agents, servers and state files under test never touch this machine's
// own. Tests that start anything writing there skip when that could not be
// arranged (not root, or no namespaces).
#pragma once

namespace orvex::test {

// Enters the private namespace; idempotent. False when it is not available.
bool enter_private_run();
// Whether this process runs with the private /run and /var/lib.
bool private_run();

// Waits (up to 10 s) until a runtime started in this process has created its
// three stream sockets: the stream server's thread creates and logs them
// after start-up returns. False on time-out.
bool wait_for_stream_sockets();

}  // namespace orvex::test

// Skips the current test when /run and /var/lib are this machine's own.
#define ORVEX_REQUIRE_PRIVATE_RUN()                                                  \
  do {                                                                               \
    if (!::orvex::test::private_run()) {                                             \
      GTEST_SKIP() << "needs a private mount namespace for /run and /var/lib (root)"; \
    }                                                                                \
  } while (false)
