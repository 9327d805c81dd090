// The stream audit of a R7I capture: every verified thumbnail is judged, in
// arrival order, for camera identity, per-camera and global sequence,
// timestamps and cadence, the exposure and gain it reports and the start-up
// barrier that all four cameras must pass before normal delivery.
//
// Exposure rows and microseconds are tied by exposure_us = (rows * 125 + 1) / 2
// (one row is 62.5 us, rounded half up).
#pragma once

#include <array>
#include <cstdint>

namespace livek7m {

// One frame as the audit sees it.
struct Receipt {
  uint32_t camera = 0;
  uint32_t source_frame_id = 0;    // per camera, from 1
  uint32_t transfer_frame_id = 0;  // over all cameras
  uint32_t exposure_us = 0;
  uint32_t gain_x1024 = 0;
  uint64_t timestamp_us = 0;
  uint32_t timing_mode = 0;  // 0 no timestamp, 3 request time, 4 source trigger time
};

// The exposure in microseconds of `rows` exposure rows.
constexpr uint32_t rowsExposureUs(uint32_t rows) { return (rows * 125 + 1) / 2; }

// Its fields are public: the exposure drivers set rows, target rows, pending
// live and batch complete; the capture loop sets native metadata or the
// initial rows, and exact cadence, before the first receipt.
struct SessionAudit {
  enum State : uint32_t { Preparing = 0, BarrierPassed = 1, Stopping = 2, Closed = 3, Failed = 4 };

  uint32_t state = Preparing;
  std::array<uint16_t, 4> rows{};         // exposure rows each camera is expected to report
  std::array<uint16_t, 4> target_rows{};  // rows of a pending live exposure change
  std::array<uint32_t, 4> last_source{};  // 0 before the camera's first frame
  std::array<uint64_t, 4> last_timestamp{};
  std::array<uint32_t, 4> last_timing_mode{};
  uint64_t untimed = 0;
  uint32_t last_transfer = 0;  // 0 before the first frame
  uint32_t barrier_mask = 0;
  uint32_t barrier_count = 0;
  uint32_t pending_live = 0;  // camera mask of a pending live exposure change
  uint32_t applied_live = 0;  // cameras that already show it
  bool batch_complete = false;
  uint64_t live_changes = 0;  // live exposure changes commanded in this session
  bool native_metadata = false;
  bool exact_cadence = false;
  uint64_t known_metadata = 0;
  uint64_t unknown_metadata = 0;

  // Judges one frame; true for a start-up frame (source frame id 1..3).
  // Throws std::runtime_error (state Failed) on any violation.
  bool receipt(const Receipt &r);

  // Sets state Failed and throws std::runtime_error(text).
  [[noreturn]] void fail(const char *text);
};

}  // namespace livek7m
