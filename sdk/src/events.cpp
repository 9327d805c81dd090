/*
 * Turns the payload of one received Frame into a typed event, such as a video chunk, an IMU sample
 * or a LiDAR point batch. Each parser first checks the frame type and payload size, then decodes
 * the fields at fixed little-endian offsets and tests their values before returning. A check that
 * fails goes through fail and ends in std::runtime_error, so no half-filled result reaches the
 * caller. The two view parsers return pointers into the frame's payload, while parseVideoChunk
 * copies the bytes out. The parsers share no state and can be called in any order.
 */
#include "orvex/events.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "orvex/detail/bytes.hpp"
#include "orvex/records/imu_sample.hpp"
#include "orvex/records/lidar_points.hpp"
#include "orvex/records/video_frames.hpp"
#include "video_meta_fields.hpp"

namespace orvex {

using detail::readLe16;
using detail::readLe32;
using detail::readLe64;

namespace {

constexpr size_t kChunkHeader = records::VideoChunkHeader::kSize;
constexpr size_t kMetaSize = records::VideoMetaRecord::kSize;
// The last field, angular_rate[2], starts at 44 + 4 * 2 = 52 and takes four bytes, which ends the
// record at 56.
constexpr size_t kLidarImuSize = 56;
constexpr size_t kRtcmHeader = 24;

[[noreturn]] void fail(const char *text) { throw std::runtime_error(text); }

// Reinterprets the 32 stored bits as a float instead of converting the number. NaN and infinity
// come through unchanged, so the caller has to test for them.
float readF32(const std::vector<uint8_t> &p, size_t offset) {
  return std::bit_cast<float>(readLe32(p, offset));
}

}  // namespace

uint64_t parseHeartbeat(const Frame &frame) {
  if (frame.type != FrameType::HEARTBEAT || frame.payload.size() != 8) fail("not a heartbeat");
  return readLe64(frame.payload, 0);
}

// The returned view borrows frame.payload. It dangles once the frame is destroyed or its payload
// vector reallocates, so use parseVideoChunk when the data has to live longer.
VideoChunkView parseVideoChunkView(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::VIDEO_CHUNK || p.size() < kChunkHeader) fail("not a video chunk");
  records::VideoChunkHeader h;
  records::decode(p.data(), p.size(), &h);
  // The size is compared in 64 bits so that a huge length cannot wrap.
  if (static_cast<uint64_t>(p.size()) != kChunkHeader + static_cast<uint64_t>(h.length))
    fail("invalid video chunk payload");
  VideoChunkView v;
  v.length = h.length;
  v.camera = h.camera;
  v.kind = h.kind;
  v.flags = h.flags;
  v.width = h.width;
  v.height = h.height;
  v.frame_id = h.frame_id;
  v.total_size = h.total_size;
  v.offset = h.offset;
  v.timestamp = h.capture_us;
  v.data = p.data() + kChunkHeader;
  v.data_size = v.length;
  return v;
}

// All checks happen in parseVideoChunkView. A chunk whose length is 0 passes them and yields an
// empty data vector.
VideoChunk parseVideoChunk(const Frame &frame) {
  const VideoChunkView v = parseVideoChunkView(frame);
  VideoChunk c;
  c.camera = v.camera;
  c.kind = v.kind;
  c.flags = v.flags;
  c.width = v.width;
  c.height = v.height;
  c.frame_id = v.frame_id;
  c.total_size = v.total_size;
  c.offset = v.offset;
  c.length = v.length;
  c.timestamp = v.timestamp;
  c.data.assign(v.data, v.data + v.data_size);
  return c;
}

VideoMeta parseVideoMeta(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::VIDEO_META || p.size() != kMetaSize) fail("not video meta");
  records::VideoMetaRecord r;
  records::decode(p.data(), p.size(), &r);
  VideoMeta m;
  // Any non-zero value counts as valid. A record with a zero here is still returned, so callers
  // have to look at metadata_valid themselves.
  m.metadata_valid = r.metadata_valid != 0;
  m.frame_id = r.frame_id;
  detail::copy_video_meta_fields(m, r);
  return m;
}

ImuSample parseImuSample(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::IMU_SAMPLE || p.size() != records::ImuSample::kSize) fail("not an IMU sample");
  records::ImuSample r;
  records::decode(p.data(), p.size(), &r);
  ImuSample s;
  s.sensor_id = r.sensor_id;
  // The version is handed on as the format without being checked, so a sample of any version is
  // accepted if its size and type fit.
  s.format = r.version;
  s.flags = r.flags;
  s.sample_id = r.sample_id;
  s.timestamp_us = r.timestamp_us;
  // Flags 0x85, for example, set flag0, flag2 and flag7 and leave flag1 clear. Bits 3 to 6 have no
  // field of their own here and stay visible only in flags.
  s.flag0 = (s.flags & 0x01) != 0;
  s.flag1 = (s.flags & 0x02) != 0;
  s.flag2 = (s.flags & 0x04) != 0;
  s.flag7 = (s.flags & 0x80) != 0;
  s.accel_mg = r.accel_mg;
  s.gyro_mdps = r.gyro_mdps;
  s.temperature_milli_c = r.temperature_milli_c;
  return s;
}

LidarImuSample parseLidarImuSample(const Frame &frame) {
  const auto &p = frame.payload;
  // The size test has to come before the reads, because the chain stops at the first failure and
  // so keeps offsets 0, 2 and 7 in range. Byte 7 may use only its two lowest bits.
  if (frame.type != FrameType::LIDAR_IMU_SAMPLE || p.size() != kLidarImuSize ||
      readLe16(p, 0) != 1 || readLe16(p, 2) != kLidarImuSize || (p[7] & ~0x03u) != 0)
    fail("not a supported LiDAR IMU sample");
  LidarImuSample s;
  s.version = readLe16(p, 0);
  s.model = p[4];
  if (s.model != 1 && s.model != 2) fail("invalid LiDAR model in IMU sample");
  const uint8_t time_flags = p[7];
  // After the mask test above, the value is 0 to 3. Rejecting 2 means time_flag1 can only be set
  // together with time_synchronized.
  if (time_flags == 2) fail("invalid LiDAR IMU timestamp flags");
  s.sample_byte = p[5];
  // Reads bytes 6 and 7 together, so the flags in byte 7 are also the high byte of this word:
  // bytes 5 and 3 give 0x0305.
  s.time_word = readLe16(p, 6);
  s.time_synchronized = (time_flags & 0x01) != 0;
  s.time_flag1 = (time_flags & 0x02) != 0;
  s.value_a = readLe32(p, 8);
  s.value_b = readLe32(p, 12);
  s.time_a = readLe64(p, 16);
  s.time_b = readLe64(p, 24);
  // Two packed triples of floats: acceleration at 32, 36 and 40, angular rate at 44, 48 and 52.
  for (size_t i = 0; i < 3; ++i) {
    s.acceleration[i] = readF32(p, 32 + 4 * i);
    s.angular_rate[i] = readF32(p, 44 + 4 * i);
  }
  // A single NaN or infinity rejects the whole sample, so callers can compute with the six values
  // without testing them again.
  for (size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(s.acceleration[i]) || !std::isfinite(s.angular_rate[i]))
      fail("non-finite LiDAR IMU sample");
  }
  return s;
}

// The version and header size select the record layout first. The dimensions, model and time flags
// are then checked before the loop reads any point, and one bad point discards the whole batch.
LidarPointBatch parseLidarPointBatch(const Frame &frame) {
  using records::LidarPointsHeader;
  const auto &p = frame.payload;
  constexpr const char *kUnsupported = "not a supported LiDAR point batch";
  // Only the shorter V1 header can be demanded here, since the version is not known yet. The
  // longer header gets its own size test once the layout is chosen.
  if (frame.type != FrameType::LIDAR_POINTS || p.size() < LidarPointsHeader::kSizeV1) fail(kUnsupported);

  LidarPointsHeader h;
  records::decode(p.data(), p.size(), &h);
  bool xt32 = false;
  uint32_t record_size = 0;
  // Version and header size must match as a pair. A known version with the other header size falls
  // through to the failure branch.
  if (h.version == LidarPointsHeader::kLivoxVersion && h.header_size == LidarPointsHeader::kSizeV1) {
    record_size = LidarPointsHeader::kLivoxRecordSize;
  } else if (h.version == LidarPointsHeader::kLivoxResolvedVersion &&
             h.header_size == LidarPointsHeader::kSize) {
    record_size = LidarPointsHeader::kLivoxRecordSize;
  } else if (h.version == LidarPointsHeader::kXt32Version && h.header_size == LidarPointsHeader::kSize) {
    record_size = LidarPointsHeader::kXt32RecordSize;
    xt32 = true;
  } else {
    fail(kUnsupported);
  }
  const uint16_t header_size = h.header_size;
  // header_size is now one of two known constants. This stops a payload that is long enough for V1
  // but too short for the extended header its version requires.
  if (p.size() < header_size) fail(kUnsupported);
  if (h.point_format != (xt32 ? LidarPointsHeader::kXt32PointFormat : LidarPointsHeader::kLivoxPointFormat))
    fail(kUnsupported);

  LidarPointBatch b;
  b.version = h.version;
  // Lower versions skip this block, so their timestamp and timestamp_flags keep the values
  // LidarPointBatch starts with.
  if (h.version >= 2) {
    b.timestamp_flags = h.timestamp_flags;
    // Value 2 is refused, as in the LiDAR IMU sample: bit 1 may appear only together with bit 0.
    if (b.timestamp_flags != 0 && b.timestamp_flags != 1 && b.timestamp_flags != 3)
      fail("invalid LiDAR point timestamp flags");
    b.timestamp = h.resolved_timestamp_us;
    if ((b.timestamp_flags & 0x01) != 0 && b.timestamp == 0)
      fail("synchronized LiDAR point timestamp is zero");
  }

  const uint32_t count = h.point_count;
  // The bound on count is written as a division so that no product is needed to test it. The exact
  // size comparison then multiplies in 64 bits, where a 32-bit count cannot wrap, and rejects both
  // missing and trailing bytes.
  if (h.record_size != record_size ||
      count > (wire::kMaxPayload - header_size) / record_size ||
      static_cast<uint64_t>(p.size()) !=
          header_size + static_cast<uint64_t>(count) * record_size)
    fail("invalid LiDAR point-batch dimensions");

  b.model = h.model;
  // The model must agree with the layout: 3 for XT32 records, 1 or 2 for Livox records. XT32
  // batches must also have a zero time_interval, so header_half32 is 0 for them.
  if (xt32 ? (b.model != 3 || h.time_interval != 0) : (b.model != 1 && b.model != 2))
    fail("invalid LiDAR model in point batch");

  b.header_byte5 = h.device_type;
  b.header_byte6 = h.time_type;
  b.time_synchronized = (b.timestamp_flags & 0x01) != 0;
  b.time_flag1 = (b.timestamp_flags & 0x02) != 0;
  b.header_word8 = h.handle;
  b.batch_sequence = h.batch_sequence;
  b.header_time = h.raw_timestamp_ns;
  b.header_half32 = h.time_interval;

  // The count is bounded by the exact payload size above, so this reservation
  // is never larger than the frame that carried it.
  b.points.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = header_size + static_cast<size_t>(i) * record_size;
    LidarPoint pt;
    if (xt32) {
      records::Xt32PointRecord r;
      records::decode(p.data() + at, record_size, &r);
      pt.x = r.x_mm;
      pt.y = r.y_mm;
      pt.z = r.z_mm;
      pt.reflectivity = r.reflectivity;
      pt.tag = r.tag;
      pt.channel = r.channel;
      // The cast keeps the bit pattern, so an offset of -1 would show up as 4294967295. Readers
      // that need the sign must cast back.
      pt.xt32_word = static_cast<uint32_t>(r.time_offset_ns);
      pt.xt32_kind = r.return_code;
      pt.xt32_byte21 = r.channel_byte;
      // Accepts channels 0 to 31 and return codes 1 to 3.
      if (pt.channel > 31 || pt.xt32_kind < 1 || pt.xt32_kind > 3 || r.reserved != 0)
        fail("invalid XT32 point metadata");
    } else {
      records::LivoxPointRecord r;
      records::decode(p.data() + at, record_size, &r);
      pt.x = r.x_mm;
      pt.y = r.y_mm;
      pt.z = r.z_mm;
      pt.reflectivity = r.reflectivity;
      pt.tag = r.tag;
      if (r.line > 3 || r.source_flag > 1 || (r.line != 0 && r.source_flag != 1))
        fail("invalid Livox line metadata");
      pt.livox_line = r.line;
      pt.livox_flag = r.source_flag != 0;
    }
    b.points.push_back(pt);
  }
  return b;
}

// Like the video view, the result points into frame.payload and must not outlive it.
RoverRtcmChunkView parseRoverRtcmChunkView(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::ROVER_RTCM || p.size() < kRtcmHeader || readLe16(p, 0) != 1 ||
      readLe16(p, 2) != kRtcmHeader || readLe32(p, 8) >= 2)
    fail("not a supported rover RTCM event");
  RoverRtcmChunkView v;
  v.size = readLe32(p, 12);
  // Unlike a video chunk, an empty event is an error. The sum is formed in 64 bits, and the
  // payload must match it exactly: a size of 100 needs 124 bytes.
  if (v.size == 0 || static_cast<uint64_t>(p.size()) != kRtcmHeader + static_cast<uint64_t>(v.size))
    fail("invalid rover RTCM event size");
  v.version = readLe16(p, 0);
  v.chunk_sequence = readLe32(p, 4);
  v.overflow = readLe32(p, 8);
  v.overflow_count = readLe64(p, 16);
  v.data = p.data() + kRtcmHeader;
  return v;
}

}  // namespace orvex
