// Reassembly of the agent's camera items (OVJ1, OVZ1, OVG1) from their
// VIDEO_CHUNK frames: one slot per camera, each item's chunks in order, every
// chunk checked against the envelope and the item in progress. Owned by one
// capture loop and used from that thread only (no lock).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "orvex/events.hpp"

namespace orvex::capture {

class ProfileImageAssembler {
 public:
  // Largest item: 0x1900000 bytes.
  static constexpr uint32_t kMaxItemBytes = 0x1900000;

  // Feeds one chunk; the finished item when this chunk completes it.
  // std::runtime_error "invalid camera ID" (no slot touched), "invalid
  // independent image envelope", "invalid first image offset",
  // "discontinuous independent image", "invalid last image flag" (the
  // camera's slot is cleared).
  std::optional<ProfileImage> ingest(const orvex::VideoChunkView &chunk);

 private:
  struct Slot {
    bool active = false;
    uint8_t camera = 0;
    uint8_t kind = 0;
    uint32_t frame_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t timestamp_us = 0;
    uint32_t total = 0;
    uint32_t received = 0;
    std::vector<uint8_t> bytes;
  };
  std::array<Slot, 4> slots_{};
};

}  // namespace orvex::capture
