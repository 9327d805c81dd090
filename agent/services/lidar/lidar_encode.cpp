/*
 * Writes LiDAR point batches as a header followed by fixed-size point records, and joins
 * consecutive Livox packets into larger batches. A merge starts from a first packet and grows by
 * one packet per append, while a small state object remembers the last packet's time and the
 * packet count. A batch has just one start time and one interval for all its points, so a packet
 * is joined only if it continues the same even spacing. The encoders keep no state; the caller
 * supplies the batch sequence number.
 */
#include "services/lidar/lidar_encode.h"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "orvex/records/lidar_points.hpp"

using orvex::records::LidarPointsHeader;

namespace {

// On a little-endian machine orvex_lidar_point has the Livox point record's
// layout (offsets 0, 4, 8, 12, 13, 14, 15; 16 bytes).
constexpr bool kPointIsRecord =
    std::endian::native == std::endian::little && sizeof(orvex_lidar_point) == LidarPointsHeader::kLivoxRecordSize &&
    offsetof(orvex_lidar_point, y) == 4 && offsetof(orvex_lidar_point, z) == 8 &&
    offsetof(orvex_lidar_point, reflectivity) == 12 && offsetof(orvex_lidar_point, tag) == 13 &&
    offsetof(orvex_lidar_point, line) == 14 && offsetof(orvex_lidar_point, source_flag) == 15;

}  // namespace

// `dst` must have room for one Livox record; neither pointer is checked.
void orvex_livox_encode_point(const orvex_lidar_point *src, uint8_t *dst) {
  orvex::records::LivoxPointRecord r;
  r.x_mm = src->x;
  r.y_mm = src->y;
  r.z_mm = src->z;
  r.reflectivity = src->reflectivity;
  r.tag = src->tag;
  r.line = src->line;
  r.source_flag = src->source_flag;
  orvex::records::encode(r, dst);
}

// Returns the number of bytes written or a negative errno. All checks come before the first write,
// so a failed call leaves `out` untouched.
int orvex_livox_encode(const orvex_livox_batch *batch, uint32_t sequence, bool resolved, uint8_t *out,
                       size_t capacity) {
  if (!batch || !out || (batch->model != 1 && batch->model != 2) || batch->point_count == 0 ||
      batch->point_count > ORVEX_LIDAR_MAX_POINTS)
    return -EINVAL;
  LidarPointsHeader h;
  h.version = resolved ? LidarPointsHeader::kLivoxResolvedVersion : LidarPointsHeader::kLivoxVersion;
  // The header size depends on the version, so the records' position and the space needed are both
  // taken from it.
  h.header_size = static_cast<uint16_t>(orvex::records::lidar_points_header_size(h.version));
  const size_t need = h.header_size + size_t{batch->point_count} * LidarPointsHeader::kLivoxRecordSize;
  if (capacity < need) return -ENOSPC;
  h.model = batch->model;
  h.device_type = batch->device_type;
  h.time_type = batch->time_type;
  h.point_format = LidarPointsHeader::kLivoxPointFormat;
  h.handle = batch->handle;
  h.batch_sequence = sequence;
  h.point_count = batch->point_count;
  h.record_size = LidarPointsHeader::kLivoxRecordSize;
  h.raw_timestamp_ns = batch->raw_timestamp_ns;
  h.time_interval = batch->time_interval;
  // Only the resolved version is given the flags and the resolved time.
  if (resolved) {
    h.timestamp_flags = batch->timestamp_flags;
    h.resolved_timestamp_us = batch->resolved_timestamp_us;
  }
  orvex::records::encode(h, out);
  uint8_t *records = out + h.header_size;
  if constexpr (kPointIsRecord) {
    // The in-memory point is the wire record byte for byte: one block copy.
    std::memcpy(records, batch->points, size_t{batch->point_count} * sizeof(orvex_lidar_point));
  } else {
    for (uint32_t i = 0; i < batch->point_count; ++i)
      orvex_livox_encode_point(&batch->points[i], records + i * LidarPointsHeader::kLivoxRecordSize);
  }
  return static_cast<int>(need);
}

// Returns the byte count or a negative errno, like the Livox encoder. Points are built one at a
// time because each record draws on two parallel arrays, `points` and `xt32`, at the same index.
int orvex_xt32_encode(const orvex_lidar_batch *batch, uint32_t sequence, uint8_t *out, size_t capacity) {
  if (!batch || !out || batch->model != 3 || batch->point_count == 0 ||
      batch->point_count > ORVEX_LIDAR_XT32_MAX_POINTS)
    return -EINVAL;
  const size_t need = LidarPointsHeader::kSize + size_t{batch->point_count} * LidarPointsHeader::kXt32RecordSize;
  if (capacity < need) return -ENOSPC;
  LidarPointsHeader h;
  h.version = LidarPointsHeader::kXt32Version;
  h.header_size = LidarPointsHeader::kSize;
  h.model = 3;
  h.device_type = 0;
  h.time_type = 3;
  h.point_format = LidarPointsHeader::kXt32PointFormat;
  h.handle = batch->handle;
  h.batch_sequence = sequence;
  h.point_count = batch->point_count;
  h.record_size = LidarPointsHeader::kXt32RecordSize;
  h.raw_timestamp_ns = batch->raw_timestamp_ns;
  // There is no common interval; each record carries its own time offset instead.
  h.time_interval = 0;
  h.timestamp_flags = batch->timestamp_flags;
  h.resolved_timestamp_us = batch->resolved_timestamp_us;
  orvex::records::encode(h, out);
  for (uint32_t i = 0; i < batch->point_count; ++i) {
    const orvex_lidar_point &p = batch->points[i];
    const orvex_lidar_xt32_extra &e = batch->xt32[i];
    orvex::records::Xt32PointRecord r;
    r.x_mm = p.x;
    r.y_mm = p.y;
    r.z_mm = p.z;
    r.reflectivity = p.reflectivity;
    r.channel = e.channel;
    r.time_offset_ns = e.time_offset_ns;
    r.return_code = e.return_code;
    r.channel_byte = e.channel_byte;
    orvex::records::encode(r, out + LidarPointsHeader::kSize + i * LidarPointsHeader::kXt32RecordSize);
  }
  return static_cast<int>(need);
}

// True while a batch is worth holding back for more packets. An empty queue, a full merge's worth
// of packets, or an age that has reached the limit all give false.
bool orvex_livox_batch_dequeue_should_wait(size_t queued, uint64_t age_us) {
  return queued >= 1 && queued < ORVEX_LIVOX_MERGE_MAX_PACKETS && age_us < ORVEX_LIVOX_MERGE_WAIT_US;
}

// A null batch, a zero timestamp or a packet that is not full leaves the merge inactive, and every
// append is then refused.
void orvex_livox_batch_merge_begin(orvex_livox_batch_merge_state *state, const orvex_livox_batch *batch) {
  if (!state) return;
  state->last_raw_ns = batch ? batch->raw_timestamp_ns : 0;
  state->active = batch && batch->raw_timestamp_ns != 0 && batch->point_count == ORVEX_LIVOX_PACKET_POINTS;
  state->packets = state->active ? 1 : 0;
}

// Adds `next` to the end of `batch`, whose own start time stays that of the first packet. On false
// neither the batch nor the state has changed.
bool orvex_livox_batch_merge_append(orvex_livox_batch_merge_state *state, orvex_livox_batch *batch,
                                    const orvex_livox_batch *next) {
  if (!state || !batch || !next || !state->active || state->packets >= ORVEX_LIVOX_MERGE_MAX_PACKETS)
    return false;
  if (next->point_count != ORVEX_LIVOX_PACKET_POINTS || next->model != batch->model ||
      next->device_type != batch->device_type || next->time_type != batch->time_type ||
      next->data_type != batch->data_type || next->timestamp_flags != batch->timestamp_flags ||
      next->handle != batch->handle)
    return false;
  // Refuses repeated or backward times, which also keeps the unsigned subtraction below from
  // wrapping.
  if (next->raw_timestamp_ns <= state->last_raw_ns || next->raw_timestamp_ns < batch->raw_timestamp_ns)
    return false;
  const uint64_t c = batch->point_count;
  const uint64_t d = batch->time_interval;
  // Guarantees room for one more full packet and a nonzero divisor c - 1.
  if (c < ORVEX_LIVOX_PACKET_POINTS || c > ORVEX_LIDAR_MAX_POINTS - ORVEX_LIVOX_PACKET_POINTS || d == 0)
    return false;
  // The interval counts units of 100 ns from first point to last. For 96 points and an interval of
  // 475, the span is 47500 ns and the gap g is 47500 / 95 = 500 ns; a gap that is not a whole
  // number is refused.
  const uint64_t span = d * 100;
  const uint64_t g = span / (c - 1);
  if (span != (c - 1) * g) return false;
  // The next packet must start exactly one gap after the last point: 96 * 500 = 48000 ns after the
  // batch start. A lost packet breaks this.
  if (c * g != next->raw_timestamp_ns - batch->raw_timestamp_ns) return false;
  if (g * 95 != uint64_t{next->time_interval} * 100) return false;
  const uint64_t merged = g * (c + 95);
  // The merged interval must fit 16 bits and be a whole number of 100 ns units. In the example 500
  // * 191 = 95500 ns is stored as 955 for 192 points; a gap of 20 ns would give 3820 and is
  // refused.
  if (merged < span || merged >= 6'553'501 || merged % 100 != 0) return false;

  std::memcpy(&batch->points[c], next->points, ORVEX_LIVOX_PACKET_POINTS * sizeof(orvex_lidar_point));
  batch->time_interval = static_cast<uint16_t>(merged / 100);
  batch->point_count = static_cast<uint16_t>(c + ORVEX_LIVOX_PACKET_POINTS);
  state->last_raw_ns = next->raw_timestamp_ns;
  ++state->packets;
  return true;
}
