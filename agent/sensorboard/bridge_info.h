// Info records the RTK module returns for op 4 (index 1..8). The agent only
// checks their shape; their meaning belongs to the module firmware.
#pragma once

#include <cstddef>
#include <cstdint>

// 16, 16, 80, 40, 32, 32, 32, 64 for indexes 1..8, else 0.
size_t orvex_bridge_info_size(unsigned index);
// True when `data` is a well-formed record of that index and exact size.
bool orvex_bridge_info_valid(unsigned index, const uint8_t *data, size_t length);

// Positioning record (index 5) fields by offset.
enum : size_t {
  ORVEX_POSITIONING_STATE = 6,
  ORVEX_POSITIONING_BYTE7 = 7,
  ORVEX_POSITIONING_FLAGS = 8,
  ORVEX_POSITIONING_SEQUENCE = 12,
  ORVEX_POSITIONING_GENERATION = 16,
};
