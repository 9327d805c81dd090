// The OVJ1 item of a RAW8 camera: the ISP path's JPEG with one APP15
// segment carrying the 64-byte OVJ1 header right after its start-of-image
// marker (layout in orvex/records/ovj1_header.hpp). Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/raw_chunk.h"

// Turns the JPEG of `jpeg_bytes` at the start of `buffer` into an OVJ1 item
// in place (68 bytes longer); `desc` is the RAW8 frame's description. 0 with
// `*out_length` set; -EINVAL for missing arguments or a JPEG that does not
// leave room for the segment in `capacity`; -EBADMSG for a JPEG shorter than
// 4 bytes or without its FF D8 / FF D9 ends, or a description that is not a
// 1280x1024 RAW8 frame with timing association 1 of camera 0..3.
int orvex_ovj1_item_build(const orvex_raw_chunk *desc, uint8_t *buffer, size_t jpeg_bytes,
                          size_t capacity, size_t *out_length);
