/*
 * Packs a control frame into bytes and parses it back: a fixed header closed by its own CRC-16 and
 * a CRC-32 of the data, then the data. The decoder writes to the caller's frame only after every
 * check has passed, so a refused frame leaves it unchanged.
 */
#include "orvex/common/livox_control.hpp"

#include <algorithm>
#include <cerrno>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

namespace orvex::livox_control {

std::vector<uint8_t> encode(const Frame &frame) {
  std::vector<uint8_t> out(kHeaderBytes + frame.data.size(), 0);
  out[0] = kStart;
  out[1] = 0;
  le::store16(out.data() + 2, static_cast<uint16_t>(out.size()));
  le::store32(out.data() + 4, frame.sequence);
  le::store16(out.data() + 8, frame.command);
  out[10] = frame.command_type;
  out[11] = frame.sender_type;
  // Covers bytes 0..17, the zero ones from 12 on included, so the fields above must be stored
  // first.
  le::store16(out.data() + 18, crc16_ccitt_false(out.data(), 18));
  le::store32(out.data() + 20,
              frame.data.empty() ? 0 : crc32(frame.data.data(), frame.data.size()));
  if (!frame.data.empty())
    std::copy(frame.data.begin(), frame.data.end(), out.begin() + kHeaderBytes);
  return out;
}

int decode(const uint8_t *bytes, size_t size, Frame *out) {
  if (!bytes || !out || size < kHeaderBytes || size > kMaxFrameBytes) return -EPROTO;
  // The stored length must equal `size` exactly, so trailing bytes are refused too.
  if (bytes[0] != kStart || bytes[1] != 0 || le::load16(bytes + 2) != size) return -EPROTO;
  if (le::load16(bytes + 18) != crc16_ccitt_false(bytes, 18)) return -EPROTO;
  const size_t n = size - kHeaderBytes;
  const uint32_t data_check = n == 0 ? 0 : crc32(bytes + kHeaderBytes, n);
  if (le::load32(bytes + 20) != data_check) return -EPROTO;
  out->sequence = le::load32(bytes + 4);
  out->command = le::load16(bytes + 8);
  out->command_type = bytes[10];
  out->sender_type = bytes[11];
  out->data.assign(bytes + kHeaderBytes, bytes + size);
  return 0;
}

}  // namespace orvex::livox_control
