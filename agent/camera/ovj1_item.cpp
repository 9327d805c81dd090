// OVJ1 items; see ovj1_item.h.
#include "camera/ovj1_item.h"

#include <cerrno>
#include <cstring>

#include "orvex/records/ovj1_header.hpp"

// Checks the arguments, the JPEG's end markers and the frame description, then opens a gap behind
// the start-of-image marker and writes the segment there. Once the argument check has passed, a
// failing call leaves a length of 0 and the buffer untouched.
int orvex_ovj1_item_build(const orvex_raw_chunk *desc, uint8_t *buffer, size_t jpeg_bytes,
                          size_t capacity, size_t *out_length) {
  using orvex::records::Ovj1Header;
  if (desc == nullptr || buffer == nullptr || out_length == nullptr) return -EINVAL;
  *out_length = 0;
  // Subtracting from capacity, after the first test, avoids the wrap that adding to a huge
  // jpeg_bytes could cause.
  if (capacity < Ovj1Header::kSegmentBytes || jpeg_bytes > capacity - Ovj1Header::kSegmentBytes)
    return -EINVAL;
  if (jpeg_bytes < 4 || buffer[0] != 0xFF || buffer[1] != 0xD8 || buffer[jpeg_bytes - 2] != 0xFF ||
      buffer[jpeg_bytes - 1] != 0xD9)
    return -EBADMSG;
  const orvex_raw_chunk &d = *desc;
  if (d.kind != 1 || d.camera > 3 || d.width != 1280 || d.height != 1024 || d.source_bits != 8 ||
      d.stored_bits != 8 || d.timing != 1)
    return -EBADMSG;
  Ovj1Header h;
  h.source = d.source;
  h.exposure_us = d.exposure_us;
  h.analog_gain_x1024 = d.analog_gain_x1024;
  h.camera = d.camera;
  h.trigger_value = d.trigger_value;
  // Must precede the move, since the CRC covers the JPEG as it came in, without the segment.
  h.jpeg_crc = orvex_raw_crc32(buffer, jpeg_bytes);
  h.jpeg_bytes = static_cast<uint32_t>(jpeg_bytes);
  // Source and destination overlap, hence memmove.
  std::memmove(buffer + 2 + Ovj1Header::kSegmentBytes, buffer + 2, jpeg_bytes - 2);
  buffer[2] = 0xFF;
  buffer[3] = 0xEF;
  buffer[4] = static_cast<uint8_t>(Ovj1Header::kSegmentLength >> 8);
  buffer[5] = static_cast<uint8_t>(Ovj1Header::kSegmentLength & 0xFF);
  orvex::records::encode(h, buffer + 6);
  *out_length = jpeg_bytes + Ovj1Header::kSegmentBytes;
  return 0;
}
