// The XT32's UDP point packet (protocol 6.1: 32 channels, 8 blocks, 4 mm
// distance unit), decoded with the LiDAR's calibration into 256 points with
// their time offsets.
//
// Layout read (little-endian unless stated): 0xEE 0xFF at 0; protocol 6.1 at
// 2..3; lasers 32 at 6; blocks 8 at 7; distance unit 4 at 9; return count at
// 10; flags at 11 (bit 0: a UDP sequence follows the tail); eight 130-byte
// blocks from 12 (16-bit azimuth in 0.01°, then 32 records of 16-bit distance,
// reflectivity and a fourth byte); return mode at 1062; motor rpm at 1063;
// date and time at 1065 (a year byte of 0: big-endian seconds in 1067..1070);
// microseconds at 1071; the UDP sequence at 1076. 1080 bytes with the
// sequence, 1076 without.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/lidar/xt32_calibration.h"

namespace orvex_xt32 {

inline constexpr size_t kPacketBytes = 1080;
inline constexpr uint16_t kPacketPoints = 256;

struct PacketPoint {
  int32_t x;  // millimetres
  int32_t y;
  int32_t z;
  int32_t time_offset_ns;  // relative to the packet time, may be negative
  uint8_t reflectivity;
  uint8_t channel_byte;  // the channel record's fourth byte
  uint8_t channel;       // 0..31
  uint8_t return_code;   // 1..3
};
static_assert(sizeof(PacketPoint) == 20);

struct Packet {
  uint64_t time;        // ns: the packet's date/time or seconds, plus microseconds
  uint64_t generation;  // sensor clock generation at reception (receiver)
  uint64_t received;    // monotonic ns at reception (receiver)
  uint32_t sequence;    // 0 when absent
  uint16_t count;       // always 256
  uint8_t has_sequence;
  PacketPoint point[kPacketPoints];
};

// 0, -EINVAL, -EMSGSIZE (wrong length for the flags) or -EOPNOTSUPP (return
// mode). `packet` is written only on success.
int decode(const uint8_t *data, size_t length, const Calibration &calibration, Packet *packet);

}  // namespace orvex_xt32
