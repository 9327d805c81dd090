// Checksums shared by the agent, the host SDK and the simulated rig.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// CRC-32 IEEE 802.3 (reflected, polynomial 0xEDB88320, initial and final
// value 0xFFFFFFFF), never CRC-32C. `crc32_update` continues a running value:
// start with 0 and feed the result of the previous call. Computed with the
// processor's carry-less multiply (ISA-L) where there is one.
uint32_t crc32_update(uint32_t crc, const void *data, size_t len);
inline uint32_t crc32(const void *data, size_t len) { return crc32_update(0, data, len); }

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no
// final xor): Sensor Board data frames and heartbeats.
uint16_t crc16_ccitt_false(const void *data, size_t len);

}  // namespace orvex
