// LIDAR_POINTS payloads of the LiDAR service's batches, and the merge of
// consecutive Livox packets into one batch before they are sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/lidar/lidar_records.h"

// The buffer the LiDAR stream writer offers: a full version 2 Livox batch
// (48 + 1280 x 16 bytes).
inline constexpr size_t ORVEX_LIDAR_POINTS_CAPACITY = 20528;

// One Livox point into its 16-byte record, unchanged.
void orvex_livox_encode_point(const orvex_lidar_point *src, uint8_t *dst);

// A Livox batch (1..1280 points) as a whole payload: version 2 with the
// resolved timestamp when `resolved`, else version 1. Payload bytes, or
// -EINVAL (no batch or buffer, a model other than 1 or 2, a count of 0 or
// above 1280) or -ENOSPC (capacity short).
int orvex_livox_encode(const orvex_livox_batch *batch, uint32_t sequence, bool resolved, uint8_t *out,
                       size_t capacity);

// An XT32 batch (1..256 points) as a version 3 payload: payload bytes, or
// -EINVAL / -ENOSPC as above (48 + 24 x count needed).
int orvex_xt32_encode(const orvex_lidar_batch *batch, uint32_t sequence, uint8_t *out, size_t capacity);

struct orvex_livox_batch_merge_state {
  uint64_t last_raw_ns;  // raw timestamp of the last packet merged
  uint64_t packets;      // packets in the batch
  bool active;
};

inline constexpr uint32_t ORVEX_LIVOX_PACKET_POINTS = 96;
inline constexpr uint32_t ORVEX_LIVOX_MERGE_MAX_PACKETS = 12;
inline constexpr uint64_t ORVEX_LIVOX_MERGE_WAIT_US = 10000;

// True while a read should wait for more packets: 1..11 queued and the
// oldest younger than 10 ms.
bool orvex_livox_batch_dequeue_should_wait(size_t queued, uint64_t age_us);
void orvex_livox_batch_merge_begin(orvex_livox_batch_merge_state *state, const orvex_livox_batch *batch);
// Appends `next` (one 96-point packet that continues the batch's exact point
// spacing) to `batch`; true when appended.
bool orvex_livox_batch_merge_append(orvex_livox_batch_merge_state *state, orvex_livox_batch *batch,
                                    const orvex_livox_batch *next);
