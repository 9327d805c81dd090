/*
 * Builds ready-made camera profiles, groups them by product and turns a profile into descriptor
 * text. `sim_product_profiles` supplies four profiles in camera order and `sim_product_code` the
 * matching code; `sim_profile_descriptor` packs one profile into 28 bytes, which
 * `sim_profile_descriptor_line` writes as hex.
 */
#include "sim/sim_board_profiles.hpp"

#include <cstdio>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

namespace orvex::sim {

SimCameraProfile sim_profile_absent() { return SimCameraProfile{}; }

SimCameraProfile sim_profile_raw8(uint8_t variant) {
  SimCameraProfile p;
  p.kind = 1;
  p.variant = variant;
  p.flags = 0x13;  // usable, bit 1 (as the product rule requires), current board
  p.chip_id = 304;
  p.width = 1280;
  p.height = 1024;
  p.source_bits = 8;
  p.stored_bits = 8;
  p.bayer = 1;
  p.timing = 1;
  p.byte15 = 2;
  p.frame_bytes = 1280u * 1024u;
  p.rate_mfps = 30000;
  return p;
}

SimCameraProfile sim_profile_raw12_fast(uint8_t variant, bool extended) {
  SimCameraProfile p;
  p.version = extended ? 2 : 1;
  p.kind = 2;
  p.variant = variant;
  // Extended profiles also set bit 7, giving 0xD3, together with version 2.
  p.flags = static_cast<uint8_t>(0x53 | (extended ? 0x80 : 0));
  p.chip_id = 47514;
  p.width = 5120;
  p.height = 3072;
  p.source_bits = 12;
  p.stored_bits = 12;
  p.bayer = 0;
  p.timing = 2;
  p.byte15 = 2;
  // Twelve packed bits per pixel: 15,728,640 pixels make 23,592,960 bytes. The product before the
  // division still fits in 32 bits.
  p.frame_bytes = 5120u * 3072u * 12u / 8u;
  p.rate_mfps = 2000;
  return p;
}

SimCameraProfile sim_profile_raw12_slow(uint8_t variant) {
  SimCameraProfile p = sim_profile_raw12_fast(variant, false);
  p.flags = 0x33;  // usable, bit 1, shared exposure, current board
  p.stored_bits = 16;
  // Each 12-bit sample is stored in two bytes, hence 31,457,280.
  p.frame_bytes = 5120u * 3072u * 2u;
  p.rate_mfps = 1000;
  return p;
}

std::array<SimCameraProfile, 4> sim_product_profiles(std::string_view product) {
  if (product == "V6N2") return {sim_profile_raw8(), sim_profile_raw8(), sim_profile_raw8(), sim_profile_raw8()};
  if (product == "R7I")
    return {sim_profile_raw12_fast(), sim_profile_raw12_fast(), sim_profile_raw12_fast(),
            sim_profile_raw12_fast()};
  if (product == "T3X9")
    return {sim_profile_raw8('2'), sim_profile_raw12_slow('0'), sim_profile_raw12_slow('0'),
            sim_profile_raw8('2')};
  return {};
}

uint8_t sim_product_code(std::string_view product) {
  if (product == "V6N2") return 1;
  if (product == "R7I") return 2;
  if (product == "T3X9") return 3;
  // 0 makes `publish_product_locked` keep the board's present code.
  return 0;
}

std::array<uint8_t, 28> sim_profile_descriptor(unsigned camera, const SimCameraProfile &p) {
  std::array<uint8_t, 28> d{};
  d[0] = p.version;
  d[1] = p.kind;
  d[2] = p.variant;
  d[3] = p.flags;
  le::store16(&d[4], p.chip_id);
  le::store16(&d[6], p.width);
  le::store16(&d[8], p.height);
  d[10] = p.source_bits;
  d[11] = p.stored_bits;
  d[12] = p.bayer;
  d[13] = p.timing;
  // Despite its name, `byte15` goes to index 14; index 15 holds the camera number.
  d[14] = p.byte15;
  d[15] = static_cast<uint8_t>(camera);
  le::store32(&d[16], p.frame_bytes);
  le::store32(&d[20], p.rate_mfps);
  // Must come last, as it covers the 24 bytes before it.
  le::store32(&d[24], crc32(d.data(), 24));
  return d;
}

std::string sim_profile_descriptor_line(unsigned camera, const SimCameraProfile &p, bool lower_case) {
  const auto d = sim_profile_descriptor(camera, p);
  std::string line = "CPS1," + std::to_string(camera) + ",";
  char hex[3];
  for (uint8_t b : d) {
    // Two digits per byte give 56, so a line is 63 characters long with "CPS1,2," in front.
    std::snprintf(hex, sizeof hex, lower_case ? "%02x" : "%02X", b);
    line += hex;
  }
  return line;
}

}  // namespace orvex::sim
