// The OVG1 item around a GPU Rice payload: the 64-byte (version 1) or
// 80-byte (version 2, adds the OVC4 trigger tag and a header CRC) header
// that the lane encoder writes in front of the blocks. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/raw_chunk.h"

// Writes the header of an item whose payload of `payload_bytes` already sits
// behind it (at item + 64 or item + 80). `desc` is the assembled frame's
// description, `raw_crc` the CRC-32 of the frame as 16-bit little-endian
// samples. 0, or -EINVAL (missing arguments, a version other than 1 and 2,
// an empty payload or one longer than 61440 plain blocks).
int orvex_ovg1_write_header(const orvex_raw_chunk *desc, unsigned version, uint32_t raw_crc,
                            uint8_t *item, size_t payload_bytes);
