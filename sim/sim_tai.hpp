// The TAI-UTC offset of the simulated rig's PTP clocks: the board's PTP
// master runs on TAI, which lies the kernel's TAI offset ahead of its
// realtime clock (37 s when the kernel has none, or one outside 10..127),
// the offset the agent also reads.
#pragma once

#include <sys/timex.h>

#include <cstdint>

namespace orvex::sim {

inline int64_t sim_tai_offset_seconds() {
  struct timex tx {};
  if (::adjtimex(&tx) < 0 || tx.tai < 10 || tx.tai > 127) return 37;
  return tx.tai;
}

}  // namespace orvex::sim
