// The agent's camera link on the simulated carrier: the profiles the board
// reports for simulated cameras, the plan the agent builds from them, the
// carrier device table pointed at a simulated carrier for as long as a case
// holds it, and a reader that takes a profile stream's items as the host
// would. Header-only, so that the benchmarks use it without the test
// library.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "camera/camera_profile_plan.h"
#include "camera/carrier_rgb888.h"
#include "camera/profile_stream.h"
#include "sensorboard/sensor_board_link.h"
#include "sim/carrier_device.hpp"
#include "sim_carrier_ops.hpp"

namespace orvex::test {

// A simulated camera's profile as the Sensor Board reports it.
inline sensor_board_camera_profile board_camera_profile(const orvex::sim::SimCameraProfile &p) {
  sensor_board_camera_profile b{};
  b.kind = p.kind;
  b.variant = p.variant;
  b.flags = p.flags;
  b.chip_id = p.chip_id;
  b.width = p.width;
  b.height = p.height;
  b.source_bits = p.source_bits;
  b.stored_bits = p.stored_bits;
  b.bayer = p.bayer;
  b.timing = p.timing;
  b.descriptor_byte15 = p.byte15;
  b.frame_bytes = p.frame_bytes;
  b.rate_mfps = p.rate_mfps;
  b.descriptor_version = p.version;
  return b;
}

// The agent's plan for four simulated cameras at `rate` frames a second;
// the plan builder's return code (the caller decides how hard a refusal is).
inline int build_camera_plan(const std::array<orvex::sim::SimCameraProfile, 4> &cameras,
                             uint32_t rate, camera_stream_plan *plan) {
  sensor_board_camera_profile b[4];
  for (unsigned i = 0; i < 4; ++i) b[i] = board_camera_profile(cameras[i]);
  return orvex_camera_profile_plan_build(b, rate, plan);
}

// One simulated carrier behind the agent's carrier device table, from
// construction until destruction (also when a case ends early).
struct CameraLink {
  explicit CameraLink(orvex::sim::SimCarrierConfig config)
      : cameras(config.cameras), device(std::move(config)), ops(sim_carrier_ops(device)) {
    vyre_carrier_set_ops(&ops);
  }
  ~CameraLink() { vyre_carrier_set_ops(nullptr); }
  CameraLink(const CameraLink &) = delete;
  CameraLink &operator=(const CameraLink &) = delete;

  std::array<orvex::sim::SimCameraProfile, 4> cameras;
  orvex::sim::SimCarrierDevice device;
  vyre_carrier_ops ops;
};

// Reads (and drops) a started stream's items as the host would, on a
// thread of its own, until stop() (or destruction) cancels the reads. The
// stream itself stays the caller's to stop.
class StreamDrain {
 public:
  explicit StreamDrain(orvex_profile_stream *stream)
      : stream_(stream), thread_([this] {
          while (!stop_.load()) {
            profile_stream_item item{};
            uint32_t kind = 0;
            uint8_t *buf = nullptr;
            size_t len = 0;
            orvex_profile_stream_read(stream_, &item, &kind, &buf, &len);
          }
        }) {}
  ~StreamDrain() { stop(); }
  StreamDrain(const StreamDrain &) = delete;
  StreamDrain &operator=(const StreamDrain &) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    orvex_profile_stream_cancel(stream_);
    thread_.join();
  }

 private:
  orvex_profile_stream *stream_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvex::test
