// The live exposure control of a R7I capture as the capture loop drives it:
// the row/gain driver over the controller's row/gain mailbox in its strict
// mode, the integer-row driver over its live-rows mailbox otherwise, and
// the idle row/gain connection's reservation for the capture's lifetime.
#pragma once

#include <memory>

#include "capture_control/r7i_capture_loop.hpp"

namespace orvexk7m {

// The loop's exposure factory (`R7iLoopOptions::exposure`).
std::unique_ptr<R7iExposureControl> r7iExposureControl(Controller &controller, bool row_gain);

}  // namespace orvexk7m
