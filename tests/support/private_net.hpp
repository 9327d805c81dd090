// A network namespace of the test's own: the calling thread (and every thread
// it starts afterwards) leaves this machine's network for a fresh namespace
// whose loopback interface is up, so simulated devices can listen on any
// 127.0.0.x address and port (80 included) without meeting anything else.
#pragma once

#include <string>

namespace orvex::test {

// "" on success (or when this thread already entered one), else why not.
std::string enter_private_network();

}  // namespace orvex::test
