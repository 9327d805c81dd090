// The raw ISP worker is not built yet: the child mode says so and fails.
#include <cstdio>

#include "camera/raw_isp.h"

int raw_isp_mjpeg_worker_main(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  std::fputs("orvex-agent: raw ISP worker not built yet\n", stderr);
  return 1;
}
