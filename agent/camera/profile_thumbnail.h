// OTN1 thumbnail items: a 640x384 8-bit preview of one packed RAW12 frame,
// optionally followed by the frame's OVG1 item. Built by the profile stream's
// lane encoders, checked again by the stream writers before sending.
// Stateless; 0 or a negative errno.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/raw_chunk.h"

// Largest OTN1 item: header, thumbnail and the largest OVG1 item.
constexpr size_t ORVEX_THUMBNAIL_ITEM_BYTES = 245824;
constexpr size_t ORVEX_THUMBNAIL_MAX_ORIGINAL_BYTES = 23654480;

// `desc` is the assembled frame's description. -EINVAL for arguments outside
// the rules (geometry, bits, association, capacity, overlapping buffers),
// -EBADMSG when the frame's CRC differs from the description's or the
// original RAW item does not belong to this frame. `*out_length` is 0 on
// every failure.
int orvex_profile_thumbnail_build(const orvex_raw_chunk *desc, const void *packed_frame,
                                  size_t frame_bytes, const void *original, size_t original_bytes,
                                  void *output, size_t capacity, size_t *out_length);
// 0 or -EBADMSG.
int orvex_profile_thumbnail_validate(const void *item, size_t item_bytes);
