// Reply payloads of the agent's GNSS and TimeSync status queries, written by hand from the
// record tables, for the tests of the SDK calls and of the workers over them.
#pragma once

#include "support/agent_payloads.hpp"

namespace orvex::test {

// GNSS_RECEPTION_STATUS_RESPONSE: everything seen and fresh.
inline Bytes gnssReceptionReply() {
  Bytes b(56, 0);
  put16(b, 0, 1);
  put16(b, 2, 56);
  put32(b, 4, 0x3F);
  put32(b, 8, 150);
  put32(b, 12, 900);
  put64(b, 16, 1000);
  put64(b, 24, 2000);
  put64(b, 48, 7);
  return b;
}

// TIMESYNC_RTK_VERSIONS with the validity `flags` and `age` (ms): flag 2 adds
// the application version 1.2.3, flag 4 a bootloader of major version 4.
inline Bytes rtkVersionsReply(uint32_t flags, uint32_t age) {
  Bytes b(28, 0);
  put16(b, 0, 1);
  put16(b, 2, 28);
  put32(b, 4, flags);
  put32(b, 8, age);
  if (flags & 2) {
    put16(b, 12, 1);
    put16(b, 14, 2);
    put16(b, 16, 3);
  }
  if (flags & 4) put16(b, 20, 4);
  return b;
}

}  // namespace orvex::test
