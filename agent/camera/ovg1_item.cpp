// OVG1 item headers; see ovg1_item.h.
#include "camera/ovg1_item.h"

#include <cerrno>

#include "camera/raw12_pack.h"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/ovg1_header.hpp"

int orvex_ovg1_write_header(const orvex_raw_chunk *desc, unsigned version, uint32_t raw_crc,
                            uint8_t *item, size_t payload_bytes) {
  using orvex::records::Ovg1Header;
  // Rejected before anything is written, so `item` is untouched on -EINVAL.
  if (desc == nullptr || item == nullptr || (version != 1 && version != 2) || payload_bytes == 0 ||
      payload_bytes > orvex::rice::kMaxFramePayloadBytes)
    return -EINVAL;
  Ovg1Header h;
  h.version = static_cast<uint8_t>(version);
  // Set before the payload CRC below, which uses it to find where the payload starts.
  h.header_bytes = static_cast<uint8_t>(version == 2 ? Ovg1Header::kSizeV2 : Ovg1Header::kSizeV1);
  h.bayer = desc->bayer;
  h.raw_bytes = ORVEX_RAW12_PACKED_FRAME_BYTES;
  h.raw_crc = raw_crc;
  h.source = desc->source;
  h.exposure_us = desc->exposure_us;
  h.analog_gain_x1024 = desc->analog_gain_x1024;
  h.camera = desc->camera;
  h.timing = desc->timing;
  h.trigger_value = desc->trigger_value;
  // Reads the payload in place, so it must be complete behind the header by now.
  h.payload_crc = orvex_raw_crc32(item + h.header_bytes, payload_bytes);
  h.payload_bytes = static_cast<uint32_t>(payload_bytes);
  if (version == 2) h.trigger_tag = desc->trigger_tag;
  // Comes last, when all fields are set, including the tag that only version 2 carries.
  orvex::records::encode(h, item);
  return 0;
}
