// The LiDAR at the far end of the rig's Ethernet link: the simulated device
// a sandboxed agent reaches through its `end0`. orvex-sim-sandbox runs it in
// a network namespace of its own, on the other end of end0's veth pair, at
// the addresses of the agent's default LiDAR network settings (the device
// 192.168.1.3, the board 192.168.1.5, a /24), so the agent's own code path
// (end0 set-up, PTC, HTTP, UDP, the Livox control protocol) runs unchanged.
//
// Models:
//   "xt32"     the XT32: PTC calibration server, /pandar.cgi, and the point
//              stream at the real 2500 packets a second to the board's
//              address whenever it is not in standby (a standby set through
//              its HTTP endpoint stops the stream, leaving it resumes it);
//   "mid360"   the Livox control peer of a Mid-360 (device type 9);
//   "mid360s"  the Livox control peer of a Mid-360S (device type 35, motor
//              speed).
// (The Livox point data comes from the Livox SDK of this build inside the
// agent; only the control protocol crosses the link.)
//
// The peer reports its state changes as lines "orvex-sim-lidar: ..." on its
// standard error (the sandboxed program's), so a test reads the device's side
// next to the agent's log.
#pragma once

#include <string>

namespace orvex::sim {

struct LidarPeerConfig {
  std::string model;  // "xt32", "mid360" or "mid360s"
  std::string lidar_ip = "192.168.1.3";
  std::string host_ip = "192.168.1.5";
};

bool lidar_peer_model_known(const std::string &model);

// Starts the device, writes "ready\n" (or the reason it could not start and a
// newline) to `ready_fd` and closes it, then serves until `until_fd` (a pidfd
// of the program it serves) becomes readable. The exit status: 0, or 1 when
// the device could not start.
int run_lidar_peer(const LidarPeerConfig &config, int ready_fd, int until_fd);

}  // namespace orvex::sim
