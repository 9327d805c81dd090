// orvex-web-capture: the capture worker the web server runs for a V6N2 rig.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "capture_run.hpp"

namespace {
constexpr const char *kUsage =
    "usage: orvex-web-capture SOCKET DIRECTORY|- LIDAR(0/1/2/3=XT32) RESERVE_BYTES IMU_COUNT(1/2) "
    "[CAMERA_FPS(1..30)]\n";

// Status 2 marks a bad command line, apart from the 1 of a mode that ended in an exception.
int usage() {
  std::cerr << kUsage;
  return 2;
}
}  // namespace

int main(int argc, char **argv) {
  using namespace orvex::capture_worker;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = args.empty() ? std::string() : args[0];
  // The number of arguments separates the special modes (2 or 4) from a capture (5 or 6). With 2
  // or 4 arguments and no matching mode, control falls through to the usage text and no capture
  // starts.
  if (args.size() == 2 || args.size() == 4) {
    try {
      if (args.size() == 2 && mode == "--self-test") return selfTest(args[1]);
      if (args.size() == 2 && mode == "--recording-self-test") return recordingSelfTest(args[1]);
      if (args.size() == 4 && mode == "--viewer-fixture") return viewerFixture(args[1], args[2], args[3] == "utc", false);
      if (args.size() == 4 && mode == "--xt32-viewer-fixture")
        return viewerFixture(args[1], args[2], args[3] == "utc", true);
    } catch (const std::exception &e) {
      std::cerr << e.what() << '\n';
      return 1;
    }
    return usage();
  }
  if (args.size() != 5 && args.size() != 6) return usage();
  return captureRun(args);
}
