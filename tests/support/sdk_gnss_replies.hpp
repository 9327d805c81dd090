// Reply payloads of the agent's GNSS status queries, written by hand from the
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

}  // namespace orvex::test
