// The R7I capture loop of the native capture controller: brings the device up
// for the thumbnail preview, verifies the four cameras' thumbnails with the
// IMU and optional LiDAR streams, switches the agent's source between preview
// and recording at clean boundaries, feeds the recording, watches every
// stream for stalls, and ends with a STOP whose data tail and device identity
// are confirmed. Nothing sent to the device is retried: the first error wins
// and the controller refuses further captures until the device has been
// confirmed idle.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture_control/native_controller.hpp"

namespace orvex {
struct Frame;
}
namespace orvex::roziraz {
class Client;
}
namespace livek7m {
struct SessionAudit;
}

namespace orvexk7m {

// The live exposure control of one R7I capture, as the loop drives it. The
// loop calls these at fixed points and never from another thread.
class R7iExposureControl {
 public:
  virtual ~R7iExposureControl() = default;
  // Row/gain mode, before the client opens: reserves the idle row/gain
  // connection for this run and returns its lifetime token (HttpError 409
  // when busy, owned or exhausted).
  virtual uint64_t reserve() = 0;
  // After the device checks: attaches the exposure mailbox to a new session
  // and creates the driver. `rows` are the integer-row mode's starting rows
  // (empty in row/gain mode). Throws the mailbox's refusals.
  virtual void attach(orvex::roziraz::Client &client, livek7m::SessionAudit &audit,
                      const std::array<uint16_t, 4> *rows) = 0;
  // Sees each frame first; true when it consumed it.
  virtual bool response(const orvex::Frame &frame, double now) = 0;
  virtual void tick(double now, bool may_start) = 0;
  // The STOP tail's turn: no new job; an overdue reply fails once.
  virtual void stopTick(double now) = 0;
  // The driver awaits a reply or holds a job.
  virtual bool busy() const = 0;
  virtual void disable() = 0;
  // Clean-up: the mailboxes stop serving this run (recorded failures are
  // thrown with their bare text; the loop prefixes them).
  virtual void closeRowGain() = 0;
  virtual void closeLiveRows() = 0;
  // Gives the idle connection back; only after a confirmed idle device.
  virtual void release(uint64_t token) = 0;
};

struct R7iLoopOptions {
  // Steady-clock seconds; every deadline of the loop is measured on it.
  // Empty: the process's steady clock.
  std::function<double()> clock;
  // The exposure control of a run (`row_gain` is the controller's strict
  // mode); empty, or a factory that returns nothing, runs the capture with
  // the agent's own exposure left alone.
  std::function<std::unique_ptr<R7iExposureControl>(Controller &, bool row_gain)> exposure;
};

Controller::CaptureLoop r7iCaptureLoop(R7iLoopOptions options = {});

}  // namespace orvexk7m
