/*
 * Runs one simulated LiDAR, an XT32 or a Livox control peer, for as long as the program it serves
 * lives. run_lidar_peer() starts the device for the configured model, sends one line about the
 * outcome to `ready_fd`, then polls the device's state in a loop. Each change is logged to
 * standard error, and for the XT32 a standby change also starts or stops the point stream. The
 * loop ends when `until_fd` becomes readable, after which the device is stopped.
 */
#include "sim/lidar_peer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/livox_device.hpp"
#include "sim/xt32_device.hpp"

namespace orvex::sim {
namespace {

// Writes the line and closes the descriptor, so it can be used once per run; each path through
// run_lidar_peer() calls it once.
void report(int fd, const std::string &line) {
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

// The state a test may want to see, printed once per change.
struct Seen {
  // Zero matches a device that has had no request yet, so the first line appears with the first
  // request. The other fields start at -1 so that the first pass sees a change and logs the
  // initial state.
  uint32_t ptc_requests = 0;
  int clock_source = -1;
  int standby = -1;
  int work_state = -1;
  int speed = -1;
};

}  // namespace

bool lidar_peer_model_known(const std::string &model) {
  return model == "xt32" || model == "mid360" || model == "mid360s";
}

int run_lidar_peer(const LidarPeerConfig &config, int ready_fd, int until_fd) {
  if (!lidar_peer_model_known(config.model)) {
    report(ready_fd, "unknown LiDAR model " + config.model);
    return 1;
  }
  std::unique_ptr<Xt32Device> xt32;
  std::unique_ptr<LivoxControlPeer> livox;
  if (config.model == "xt32") {
    Xt32Config c;
    c.lidar_ip = config.lidar_ip;
    c.host_ip = config.host_ip;
    xt32 = std::make_unique<Xt32Device>(c);
    if (!xt32->start()) {
      report(ready_fd, std::string("XT32 cannot listen on ") + config.lidar_ip + ": " + std::strerror(errno));
      return 1;
    }
  } else {
    LivoxControlConfig c;
    c.lidar_ip = config.lidar_ip;
    // The two Livox models share one peer class and differ here in device type and model text.
    const bool s = config.model == "mid360s";
    c.device_type = s ? 35 : 9;
    c.model_text = s ? "Livox Mid-360S" : "Livox Mid-360";
    // A work-mode change passes through a transitional state first.
    c.transition = {6};
    livox = std::make_unique<LivoxControlPeer>(c);
    if (!livox->start()) {
      report(ready_fd, std::string("Livox control peer cannot listen on ") + config.lidar_ip + ": " +
                           std::strerror(errno));
      return 1;
    }
  }
  std::fprintf(stderr, "orvex-sim-lidar: %s at %s, board %s\n", config.model.c_str(), config.lidar_ip.c_str(),
               config.host_ip.c_str());
  // Sent after start() has succeeded, so whoever waits for this line can begin talking to the
  // device.
  report(ready_fd, "ready");

  Seen seen;
  bool streaming = false;
  for (;;) {
    if (xt32) {
      const uint32_t ptc = xt32->ptc_requests();
      if (ptc != seen.ptc_requests) {
        seen.ptc_requests = ptc;
        std::fprintf(stderr, "orvex-sim-lidar: XT32 calibration requests %u\n", ptc);
      }
      const int clock = xt32->clock_source();
      if (clock != seen.clock_source) {
        seen.clock_source = clock;
        std::fprintf(stderr, "orvex-sim-lidar: XT32 clock source %d\n", clock);
      }
      // A powered XT32 streams whether or not anyone listens; in standby
      // its motor and lasers are off.
      const int standby = xt32->standby();
      if (standby != seen.standby) {
        seen.standby = standby;
        // `streaming` keeps start and stop calls paired. The first pass with standby 0 starts the
        // stream, and a change from one nonzero standby value to another does not stop it twice.
        if (standby == 0 && !streaming) xt32->start_stream();
        if (standby != 0 && streaming) xt32->stop_stream();
        streaming = standby == 0;
        std::fprintf(stderr, "orvex-sim-lidar: XT32 standby %d, point stream %s\n", standby,
                     streaming ? "running" : "stopped");
      }
    }
    if (livox) {
      const int state = livox->work_state();
      if (state != seen.work_state) {
        seen.work_state = state;
        std::fprintf(stderr, "orvex-sim-lidar: Livox work state %d\n", state);
      }
      const int speed = livox->speed();
      if (speed != seen.speed) {
        seen.speed = speed;
        std::fprintf(stderr, "orvex-sim-lidar: Livox motor speed %d\n", speed);
      }
    }
    pollfd p{until_fd, POLLIN, 0};
    // The 20 ms timeout is also the sampling interval of the loop. A timeout or an interrupted
    // poll goes round again; any event on the descriptor, or another poll error, ends the run.
    const int rc = poll(&p, 1, 20);
    if (rc > 0 || (rc < 0 && errno != EINTR)) break;
  }
  if (xt32) xt32->stop();
  if (livox) livox->stop();
  return 0;
}

}  // namespace orvex::sim
