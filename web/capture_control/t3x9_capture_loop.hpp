// The T3X9 capture loop of the native capture controller: it starts the
// agent's per-camera profile source on its own client, reassembles every
// camera item (RAW12 Rice items of cameras 1 and 2, profile JPEGs of cameras
// 0 and 3), acknowledges each and queues it for its camera's decode thread,
// which checks it, keeps the preview and hands it to the running recording.
//
// Camera-level faults (a camera failure the agent reports, a camera silent
// for 6 s, a decode queue that overflows) mark only that camera and end the
// recording; the capture goes on. Anything else ends the capture "failed".
// A failure that coincides with a requested stop is still a failure: only
// the bring-up's own "Capture cancelled" ends quietly, so a recording that
// lost data is never finalised as clean.
#pragma once

#include <chrono>
#include <functional>

#include "capture_control/native_controller.hpp"
#include "orvex/frame.hpp"

namespace orvexk7m {

// The loop's waits (the 30 s wait for the stream socket, the 100 ms
// watchdog cadence and the 6 s silence rule) are measured on this clock. It
// must keep the steady clock's epoch, because the decode threads stamp the
// cameras' `decoded_at` on the steady clock; tests run it ahead of that.
struct T3x9LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class T3x9CaptureLoop {
 public:
  static constexpr uint32_t kStartRate = 20;
  static constexpr uint32_t kStartBudget = 4194304;
  static constexpr uint32_t kStartMode = 3;
  static constexpr size_t kDecodeQueueLimit = 3;  // jobs a camera may hold
  static constexpr std::chrono::seconds kSocketWait{30};
  static constexpr std::chrono::seconds kStaleAfter{6};
  static constexpr std::chrono::milliseconds kWatchdogEvery{100};

  explicit T3x9CaptureLoop(T3x9LoopClock clock = {}) : clock_(std::move(clock)) {}
  // The body of the controller's run thread for a T3X9 capture; never throws.
  void operator()(Controller &controller) const;

 private:
  struct Run;
  void bringUp(Controller &c, Run &run) const;
  void loop(Controller &c, Run &run) const;
  static void handleError(Controller &c, const orvex::Frame &frame);
  static void handleChunk(Controller &c, Run &run, const orvex::Frame &frame);
  static void watchdog(Controller &c, const Run &run, double now);
  static void cleanup(Controller &c, Run &run);
  static void fail(Controller &c, const std::string &text);
  double seconds() const;

  T3x9LoopClock clock_;
};

// The loop as the controller plugs it in.
Controller::CaptureLoop t3x9CaptureLoop(T3x9LoopClock clock = {});

}  // namespace orvexk7m
