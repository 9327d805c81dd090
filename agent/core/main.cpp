// orvex-agent: the device daemon's entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_text.h"
#include "camera/raw_isp.h"
#include "core/link/transport.h"
#include "core/runtime/agent_options.h"
#include "raw_isp_sim_platform.h"

namespace {

// --raw-isp-worker <fd> <index> <width> <height> <fps> <max-bytes> <quality>
int raw_isp_child(char **argv) {
  // The descriptor: signed decimal, leading digits only, not negative.
  const long long fd = agent_text_leading_decimal(argv[2]);
  uint32_t index = 0, width = 0, height = 0, fps = 0, max_bytes = 0, quality = 0;
  // The upper bound is the largest int, so the cast of `fd` further down loses nothing. The
  // numbers before each output pointer are the limits for that argument.
  if (fd < 0 || fd > 0x7FFFFFFF || !parse_u32_arg(argv[3], 0, 1, &index) ||
      !parse_u32_arg(argv[4], 1, 32768, &width) || !parse_u32_arg(argv[5], 1, 32768, &height) ||
      !parse_u32_arg(argv[6], 1, 240, &fps) ||
      !parse_u32_arg(argv[7], 1024, 134217728, &max_bytes) ||
      !parse_u32_arg(argv[8], 1, 99, &quality)) {
    std::fputs("orvex-agent: invalid raw ISP worker arguments\n", stderr);
    return 2;
  }
  raw_isp_select_platform(raw_isp_platform_use::child);
  install_signal_handlers();
  // Any worker failure becomes 1, which keeps 2 for rejected arguments.
  return raw_isp_mjpeg_worker_main(static_cast<int>(fd), index, width, height, fps, max_bytes,
                                   quality) == 0
             ? 0
             : 1;
}

}  // namespace

// The two special forms are matched before option parsing, and the version is printed without
// touching platform or signal set-up.
int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", AGENT_VERSION);
    return 0;
  }
  // Nine counts the program name, the flag and its seven values, so argv[2] to argv[8] exist in
  // the child path. With another count the flag goes to the ordinary option parser.
  if (argc == 9 && std::strcmp(argv[1], "--raw-isp-worker") == 0) {
    return raw_isp_child(argv);
  }
  agent_options options{};
  if (parse_options(argc, argv, &options) < 0) return 2;
  raw_isp_select_platform(raw_isp_platform_use::daemon);
  install_signal_handlers();
  return options.stdio ? run_stdio(&options) : run_functionfs(&options);
}
