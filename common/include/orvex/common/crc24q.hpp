// CRC-24Q, the checksum that closes every RTCM3 frame (polynomial 0x1864CFB,
// initial value 0, no reflection, no final xor). Used by the agent's rover
// RTCM extraction and by the simulated GNSS receiver that produces frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// `crc` continues a running value: start with 0 and feed the previous result.
uint32_t crc24q_update(uint32_t crc, const void *data, size_t len);
inline uint32_t crc24q(const void *data, size_t len) { return crc24q_update(0, data, len); }

}  // namespace orvex
