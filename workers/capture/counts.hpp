// The capture worker's tally of what its streams delivered, and the small
// text helpers its status lines and datasets share.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvex/client.hpp"

namespace orvex_web {
// A JSON string literal, quotes included: '"' and '\\' escaped with a
// backslash, bytes 0x00..0x1F as \u00xx (lowercase), every other byte as is.
std::string jsonQuote(const std::string &text);
}  // namespace orvex_web

namespace orvex::capture_worker {

struct Counts {
  uint32_t camera_fps = 10;
  std::array<uint64_t, 4> camera_received{};
  uint64_t partial_camera_frames = 0;
  std::array<uint64_t, 4> camera_dropped{};
  uint64_t camera_queue_dropped_frame_sets = 0;
  uint32_t camera_mask = 0;
  std::string warning;
  uint64_t frame_sets = 0;
  uint64_t imu0 = 0;
  uint64_t imu1 = 0;
  uint64_t events = 0;
  uint64_t lidar_batches = 0;
  uint64_t lidar_points = 0;
  uint64_t frame_gap_events = 0;
  uint64_t imu_gap_events = 0;
  uint64_t raw_drops = 0;
  uint64_t last_camera_us = 0;
  std::array<uint64_t, 2> last_imu_us{};
  uint32_t last_frame_id = 0;
  std::array<uint32_t, 2> last_imu_sample_id{};
  uint64_t startup_imu0 = 0;
  uint64_t startup_imu1 = 0;
  uint64_t startup_camera_frames = 0;
  uint64_t startup_events = 0;
  uint64_t startup_imu0_backwards = 0;
  uint64_t startup_imu1_backwards = 0;
  uint64_t startup_imu0_resets = 0;
  uint64_t startup_imu1_resets = 0;
  uint64_t recording_start_us = 0;
  uint64_t startup_elapsed_us = 0;
  uint64_t rejected_imu_samples = 0;
  bool startup_ready = false;
  uint32_t startup_ready_mask = 0;

  // Counts one accepted IMU sample, or throws std::runtime_error and leaves
  // the counters as they were.
  void sample(const roziraz::ImuSample &sample);
  // Counts one accepted frame set and returns its trigger time in µs, or
  // throws std::runtime_error (a frame gap found before the refusal stays).
  uint64_t camera(const roziraz::FrameSet &set);
  // The members of the status line's counters, without the braces.
  std::string json() const;
};

// The same text as orvex_web::jsonQuote.
std::string quote(const std::string &text);
// Decimal seconds with exactly six fraction digits: 1234567 -> "1.234567".
std::string stamp(uint64_t us);
// Bytes available to unprivileged users on the file system holding `path`;
// throws "cannot check recording disk space".
uint64_t freeBytes(const std::string &path);
// printf's %g with precision 6.
std::string formatG6(double value);

}  // namespace orvex::capture_worker
