/*
 * Turns one raw LiDAR datagram into 256 points in millimetres. decode checks the header, length,
 * return mode, motor speed, date and block azimuths before it touches the output, so a refused
 * packet leaves the caller's Packet as it was. It then works out the per-channel sines, cosines
 * and azimuth shifts once and reuses them for all 8 blocks. packet_seconds supplies the whole
 * seconds of the packet time, and nothing is kept between calls.
 */
#include "services/lidar/xt32_decode.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "orvex/common/le.hpp"

namespace orvex_xt32 {
namespace {

constexpr size_t kBlocks = 8;
constexpr size_t kChannels = 32;
constexpr size_t kBlockBytes = 2 + kChannels * 4;
constexpr size_t kBlocksAt = 12;
constexpr size_t kTailAt = kBlocksAt + kBlocks * kBlockBytes;  // 1052
constexpr size_t kReturnModeAt = 1062;
constexpr size_t kRpmAt = 1063;
constexpr size_t kDateAt = 1065;
constexpr size_t kMicrosAt = 1071;
constexpr size_t kSequenceAt = 1076;
constexpr double kRad = M_PI / 180.0;

static_assert(kTailAt <= kReturnModeAt);

// Whole seconds of the packet's date field, or -1 when it is not a real
// calendar time at or after 1970.
int64_t packet_seconds(const uint8_t *d) {
  // With a zero year d[1] is ignored, and four unsigned bytes cannot give a negative number, so -1
  // stays free to mean an error.
  const uint8_t y = d[0];
  if (y == 0)
    return (static_cast<int64_t>(d[2]) << 24) | (static_cast<int64_t>(d[3]) << 16) |
           (static_cast<int64_t>(d[4]) << 8) | d[5];
  const int month = d[1], day = d[2], hour = d[3], minute = d[4], second = d[5];
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return -1;
  struct tm tm {};
  // tm_year counts from 1900. Year bytes 24 and 124 both give 2024, while 70 gives 1970.
  tm.tm_year = (y <= 69 ? 2000 + y : 1900 + y) - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the local zone and rewrites tm in normal form, which
  // the next test relies on.
  const time_t t = timegm(&tm);
  // A day that does not exist in its month (30 February) normalises away.
  if (t < 0 || tm.tm_mon != month - 1 || tm.tm_mday != day) return -1;
  return static_cast<int64_t>(t);
}

int32_t round_mm(double v) { return static_cast<int32_t>(std::round(v)); }

}  // namespace

int decode(const uint8_t *data, size_t length, const Calibration &calibration, Packet *packet) {
  using orvex::le::load16;
  using orvex::le::load32;
  // Twelve bytes cover the header fields tested next. The full length depends on the flag in byte
  // 11, so it can only be checked after them.
  if (!data || !packet || calibration.valid != 1 || length < 12) return -EINVAL;
  if (data[0] != 0xEE || data[1] != 0xFF || data[2] != 6 || data[3] != 1 || data[6] != kChannels ||
      data[7] != kBlocks || data[9] != 4 || data[11] > 1)
    return -EINVAL;
  const bool has_sequence = (data[11] & 1) != 0;
  if (length + (has_sequence ? 0 : 4) != kPacketBytes) return -EMSGSIZE;
  const uint8_t mode = data[kReturnModeAt];
  const uint8_t return_count = data[10];
  int returns = 0;
  switch (mode) {
    case 0x33:
    case 0x37:
    case 0x38:
      returns = 1;
      if (return_count != 1 && return_count != 2) return -EINVAL;
      break;
    case 0x39:
    case 0x3B:
    case 0x3C:
      returns = 2;
      if (return_count != 2) return -EINVAL;
      break;
    default: return -EOPNOTSUPP;
  }
  const uint16_t rpm = load16(data + kRpmAt);
  const uint32_t micros = load32(data + kMicrosAt);
  if (rpm < 1 || rpm > 2400 || micros > 999'999) return -EINVAL;
  const int64_t seconds = packet_seconds(data + kDateAt);
  if (seconds < 0) return -EINVAL;
  const uint64_t time = static_cast<uint64_t>(seconds) * 1'000'000'000ull + micros * 1000ull;

  uint8_t codes[2] = {0, 0};
  switch (mode) {
    case 0x38: codes[0] = codes[1] = 1; break;
    case 0x37: codes[0] = codes[1] = 2; break;
    case 0x33: codes[0] = codes[1] = 3; break;
    case 0x39:
      codes[0] = 1;
      codes[1] = 2;
      break;
    case 0x3B:
      codes[0] = 1;
      codes[1] = 3;
      break;
    default:
      codes[0] = 3;
      codes[1] = 2;
      break;  // 0x3C
  }

  // Check every block before writing anything.
  uint16_t azimuths[kBlocks];
  for (size_t b = 0; b < kBlocks; ++b) {
    azimuths[b] = load16(data + kBlocksAt + b * kBlockBytes);
    if (azimuths[b] > 35999) return -EINVAL;
    // With two returns, blocks come in pairs fired at the same head position, so an odd block must
    // repeat the azimuth of the one before it.
    if (returns == 2 && (b & 1) && azimuths[b] != azimuths[b - 1]) return -EINVAL;
  }
  // The most negative offset is that of channel 0 of block 0.
  const int64_t earliest = 6000 - static_cast<int64_t>(7 / returns) * 50000;
  // Times are unsigned, so a packet this close to 1970 would place points before zero. The bound
  // is 6000 - 7 * 50000 = -344000 ns with one return and 6000 - 3 * 50000 = -144000 ns with two.
  if (earliest < 0 && static_cast<uint64_t>(-earliest) > time) return -EINVAL;

  // The head turns rpm * 6 degrees per second, hence 6e-6 per microsecond: at 600 rpm channel 0,
  // fired 6 us into the block, gains 0.0216 degrees.
  double cos_el[kChannels], sin_el[kChannels], az_shift[kChannels];
  for (size_t j = 0; j < kChannels; ++j) {
    cos_el[j] = std::cos(calibration.elevation[j] * kRad);
    sin_el[j] = std::sin(calibration.elevation[j] * kRad);
    // The channel fires (6000 + 1512 j) ns into the block while the head turns.
    az_shift[j] = calibration.azimuth[j] + ((6000.0 + 1512.0 * j) / 1000.0) * rpm * 6e-6;
  }
  for (size_t b = 0; b < kBlocks; ++b) {
    const uint8_t *block = data + kBlocksAt + b * kBlockBytes;
    // Offsets count back from the last block. With one return block 7 gets 6000 ns; with two, the
    // integer division gives blocks 6 and 7 the same 6000 ns.
    const int64_t block_offset =
        6000 - static_cast<int64_t>((7 - b) / static_cast<size_t>(returns)) * 50000;
    const double base = azimuths[b] / 100.0;
    for (size_t j = 0; j < kChannels; ++j) {
      const uint8_t *rec = block + 2 + j * 4;
      // Azimuth runs from +y towards +x, so the sine gives x. The sum may pass 360 degrees, which
      // sine and cosine absorb.
      const double az = (base + az_shift[j]) * kRad;
      // The largest distance is 65535 * 4 = 262140 mm, well within int32_t. A zero distance still
      // yields a point, at the origin, so index b * 32 + j always means the same block and
      // channel.
      const double d = static_cast<double>(load16(rec)) * 4.0;
      PacketPoint &p = packet->point[b * kChannels + j];
      p.x = round_mm(d * cos_el[j] * std::sin(az));
      p.y = round_mm(d * cos_el[j] * std::cos(az));
      p.z = round_mm(d * sin_el[j]);
      p.time_offset_ns = static_cast<int32_t>(block_offset + 1512 * static_cast<int64_t>(j));
      p.reflectivity = rec[2];
      p.channel_byte = rec[3];
      p.channel = static_cast<uint8_t>(j);
      p.return_code = returns == 1 ? codes[0] : codes[b & 1];
    }
  }
  packet->time = time;
  packet->sequence = has_sequence ? load32(data + kSequenceAt) : 0;
  packet->has_sequence = has_sequence ? 1 : 0;
  packet->count = kPacketPoints;
  return 0;
}

}  // namespace orvex_xt32
