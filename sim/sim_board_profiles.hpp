// Camera profiles the simulated Sensor Board reports, per product, and the
// CPS1 descriptor lines that carry them. Written from the board's side: it
// encodes, the agent parses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::sim {

struct SimCameraProfile {
  uint8_t version = 1;
  uint8_t kind = 0;  // 0 absent, 1 RAW8, 2 RAW12
  uint8_t variant = 0;
  uint8_t flags = 0;
  uint16_t chip_id = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t source_bits = 0;
  uint8_t stored_bits = 0;
  uint8_t bayer = 0;
  uint8_t timing = 0;
  uint8_t byte15 = 0;
  uint32_t frame_bytes = 0;
  uint32_t rate_mfps = 0;
};

SimCameraProfile sim_profile_absent();
SimCameraProfile sim_profile_raw8(uint8_t variant = '0');
// RAW12 at 2000 mFPS with 12-bit source and storage (the manual-rows profile);
// `extended` adds flag bit 7 with descriptor version 2 (manual policy 2).
SimCameraProfile sim_profile_raw12_fast(uint8_t variant = '1', bool extended = false);
// RAW12 at 1000 mFPS, 12-bit source, 16-bit storage.
SimCameraProfile sim_profile_raw12_slow(uint8_t variant = '1');

// The four cameras of "V6N2", "R7I" or "T3X9" (all absent for anything else).
std::array<SimCameraProfile, 4> sim_product_profiles(std::string_view product);
// Product model code of the heartbeat: 1 V6N2, 2 R7I, 3 T3X9, else 0.
uint8_t sim_product_code(std::string_view product);

// The 28 descriptor bytes d[1]..d[28] (CRC filled in).
std::array<uint8_t, 28> sim_profile_descriptor(unsigned camera, const SimCameraProfile &p);
// "CPS1,<camera>,<56 hex digits>" without line end; upper case unless asked.
std::string sim_profile_descriptor_line(unsigned camera, const SimCameraProfile &p,
                                        bool lower_case = false);

}  // namespace orvex::sim
