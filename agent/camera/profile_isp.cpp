// The profile stream's RAW8 cameras through the ISP path. This build has no
// ISP path start/stop yet, so a plan with a RAW8 camera cannot start.
#include <cerrno>

#include "camera/profile_stream_internal.h"

int profile_isp_start(profile_isp **isp, uint32_t) {
  *isp = nullptr;
  errno = ENOSYS;
  return -1;
}

void profile_isp_cancel(profile_isp *) {}

void profile_isp_stop(profile_isp **isp) { *isp = nullptr; }

int profile_isp_process(profile_isp *, const orvex_raw_chunk *, uint8_t *, const uint8_t **,
                        uint32_t *) {
  errno = ENOSYS;
  return -1;
}
