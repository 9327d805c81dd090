/*
 * Turns plain wire structs into the byte payloads of stream events and status replies. An encoder
 * either stores the members at fixed offsets in a zero-filled buffer through the checked put
 * helpers, or fills a records struct and lets records::encode lay it out. Variable data and points
 * are appended after the fixed header. Members go out as given, without validation, so a test can
 * make a single field wrong; optional members, when empty, take a value worked out from the data
 * or the version. No state is kept between calls.
 */
#include "support/agent_payloads.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "orvex/common/le.hpp"
#include "orvex/records/device_replies.hpp"
#include "orvex/records/exposure.hpp"
#include "orvex/records/gnss_timing_status.hpp"

namespace orvex::test {

Frame frameOf(FrameType type, Bytes payload, uint32_t sequence, uint16_t flags) {
  Frame f;
  f.type = type;
  f.flags = flags;
  f.sequence = sequence;
  f.payload = std::move(payload);
  return f;
}

// Compares the offset first, so the subtraction can't wrap below zero. With 8 bytes, a 4-byte
// store at offset 4 just fits, while one at offset 6 finds 2 bytes left and throws.
static void need(const Bytes &b, size_t offset, size_t width) {
  if (offset > b.size() || b.size() - offset < width)
    throw std::out_of_range("test payload store beyond the end");
}

void put8(Bytes &b, size_t offset, uint8_t v) {
  need(b, offset, 1);
  b[offset] = v;
}
void put16(Bytes &b, size_t offset, uint16_t v) {
  need(b, offset, 2);
  le::store16(b.data() + offset, v);
}
void put32(Bytes &b, size_t offset, uint32_t v) {
  need(b, offset, 4);
  le::store32(b.data() + offset, v);
}
void put64(Bytes &b, size_t offset, uint64_t v) {
  need(b, offset, 8);
  le::store64(b.data() + offset, v);
}
// Stores the bit pattern, not a converted number: 0.5f goes out as 0x3F000000, where a plain cast
// to integer would give 0.
void putF32(Bytes &b, size_t offset, float v) { put32(b, offset, std::bit_cast<uint32_t>(v)); }

// The whole field must fit, even for a short text. Clearing it first removes what an earlier store
// left behind: "end0" in 16 bytes gives 4 characters and 12 zeros. A text of `width` bytes or more
// fills the field and leaves no terminating zero.
void putText(Bytes &b, size_t offset, const std::string &text, size_t width) {
  need(b, offset, width);
  std::memset(b.data() + offset, 0, width);
  std::memcpy(b.data() + offset, text.data(), text.size() < width ? text.size() : width);
}

// ---- Stream events ------------------------------------------------------

Bytes encodeHeartbeat(uint64_t utc_us) {
  Bytes b(8);
  put64(b, 0, utc_us);
  return b;
}

Bytes encodeVideoChunk(const VideoChunkWire &w) {
  Bytes b(36);
  put8(b, 0, w.camera);
  put8(b, 1, w.kind);
  put16(b, 2, w.flags);
  put32(b, 4, w.width);
  put32(b, 8, w.height);
  put32(b, 12, w.frame_id);
  put32(b, 16, w.total_size);
  put32(b, 20, w.offset);
  // A set length replaces only this header word; the data appended below stays whole, so a test
  // can make the two disagree. total_size and offset aren't derived from the data either, and must
  // be set along with it for a consistent chunk.
  put32(b, 24, w.length.value_or(static_cast<uint32_t>(w.data.size())));
  put64(b, 28, w.capture_us);
  b.insert(b.end(), w.data.begin(), w.data.end());
  return b;
}

Bytes encodeVideoMeta(const VideoMetaWire &w) {
  Bytes b(84);
  put8(b, 0, w.metadata_valid);
  put8(b, 1, w.camera_count);
  put16(b, 2, w.reserved2);
  put32(b, 4, w.frame_id);
  put32(b, 8, w.carrier_frame);
  put32(b, 12, w.carrier_width);
  put32(b, 16, w.carrier_height);
  put32(b, 20, w.metadata_bytes);
  put64(b, 24, w.trigger_time_ns);
  // Three arrays of four words lie one after another, at 32, 48 and 64. Index 2 lands at 40, 56
  // and 72, and the last array ends at 80, where the CRC follows.
  for (size_t i = 0; i < 4; ++i) {
    put32(b, 32 + 4 * i, w.exposure_us[i]);
    put32(b, 48 + 4 * i, w.analog_gain[i]);
    put32(b, 64 + 4 * i, w.digital_gain[i]);
  }
  // The CRC is the member's value, not one computed here.
  put32(b, 80, w.metadata_crc32);
  return b;
}

Bytes encodeImuSample(const ImuSampleWire &w) {
  Bytes b(44);
  put8(b, 0, w.sensor_id);
  put8(b, 1, w.record_version);
  put16(b, 2, w.flags);
  put32(b, 4, w.sample_id);
  put64(b, 8, w.timestamp_us);
  for (size_t i = 0; i < 3; ++i) {
    // The cast keeps the two's complement bits, so -1000 is stored as 0xFFFFFC18.
    put32(b, 16 + 4 * i, static_cast<uint32_t>(w.accel_mg[i]));
    put32(b, 28 + 4 * i, static_cast<uint32_t>(w.gyro_mdps[i]));
  }
  put32(b, 40, static_cast<uint32_t>(w.temperature_milli_c));
  return b;
}

Bytes encodeLidarImuSample(const LidarImuSampleWire &w) {
  Bytes b(56);
  put16(b, 0, w.version);
  put16(b, 2, w.size);
  put8(b, 4, w.model);
  put8(b, 5, w.sample_byte);
  put8(b, 6, w.sample_byte2);
  put8(b, 7, w.time_flags);
  put32(b, 8, w.value_a);
  put32(b, 12, w.value_b);
  put64(b, 16, w.time_a);
  put64(b, 24, w.time_b);
  // The two vectors of three floats fill 32 to 43 and 44 to 55, up to the end of the record.
  for (size_t i = 0; i < 3; ++i) {
    putF32(b, 32 + 4 * i, w.acceleration[i]);
    putF32(b, 44 + 4 * i, w.angular_rate[i]);
  }
  return b;
}

// Builds the header that both point forms share. `form_record` is the caller's record size, 16 or
// 24, and is used when the test sets none.
static Bytes encodePointsHeader(const LidarPointsHeaderWire &h, size_t count,
                                uint32_t form_record) {
  const uint16_t header_size = h.header_size.value_or(h.version == 1 ? 40 : 48);
  // At least 48 bytes are allocated because the stores below reach up to byte 47. A smaller
  // declared header would otherwise make them throw; the resize at the end cuts the buffer to the
  // declared size.
  Bytes b(header_size < 48 ? 48 : header_size);
  put16(b, 0, h.version);
  put16(b, 2, header_size);
  put8(b, 4, h.model);
  put8(b, 5, h.byte5);
  put8(b, 6, h.byte6);
  put8(b, 7, h.point_format.value_or(h.version == 3 ? 2 : 1));
  put32(b, 8, h.word8);
  put32(b, 12, h.batch_sequence);
  // An explicit count or record size changes only the header word, not the points that the callers
  // append.
  put32(b, 16, h.count.value_or(static_cast<uint32_t>(count)));
  put32(b, 20, h.record_size.value_or(form_record));
  put64(b, 24, h.batch_time);
  put16(b, 32, h.half32);
  // A version 1 header is 40 bytes by default and ends where the timestamp would start. Its bytes
  // 34 to 39 stay zero.
  if (h.version != 1) {
    put8(b, 34, h.timestamp_flags);
    put64(b, 40, h.timestamp);
  }
  // The points start right after the declared size. A header_size of 20 drops the later fields,
  // and one of 64 leaves bytes 48 to 63 zero.
  b.resize(header_size);
  return b;
}

Bytes encodeLivoxPoints(const LidarPointsHeaderWire &h, const std::vector<LivoxPointWire> &points) {
  Bytes b = encodePointsHeader(h, points.size(), 16);
  for (const auto &p : points) {
    // The offset is taken before the buffer grows, so it marks the start of the new record. After
    // a 48-byte header, two points land at 48 and 64 and the payload ends at 80.
    const size_t at = b.size();
    b.resize(at + 16);
    put32(b, at, static_cast<uint32_t>(p.x));
    put32(b, at + 4, static_cast<uint32_t>(p.y));
    put32(b, at + 8, static_cast<uint32_t>(p.z));
    put8(b, at + 12, p.reflectivity);
    put8(b, at + 13, p.tag);
    put8(b, at + 14, p.line);
    put8(b, at + 15, p.flag);
  }
  return b;
}

// The header's version isn't forced to the XT32 one. Callers start from xt32Header(), since a
// default header would announce version 2 in front of 24-byte points.
Bytes encodeXt32Points(const LidarPointsHeaderWire &h, const std::vector<Xt32PointWire> &points) {
  Bytes b = encodePointsHeader(h, points.size(), 24);
  for (const auto &p : points) {
    const size_t at = b.size();
    b.resize(at + 24);
    put32(b, at, static_cast<uint32_t>(p.x));
    put32(b, at + 4, static_cast<uint32_t>(p.y));
    put32(b, at + 8, static_cast<uint32_t>(p.z));
    put8(b, at + 12, p.reflectivity);
    put8(b, at + 13, p.byte13);
    put16(b, at + 14, p.channel);
    put32(b, at + 16, p.word16);
    put8(b, at + 20, p.kind);
    put8(b, at + 21, p.byte21);
    put16(b, at + 22, p.reserved22);
  }
  return b;
}

// The optional members stay empty, so version 3 yields a 48-byte header and point format 2 when it
// is encoded. The timestamp keeps its default and is written.
LidarPointsHeaderWire xt32Header() {
  LidarPointsHeaderWire h;
  h.version = 3;
  h.model = 3;
  h.byte5 = 0;
  h.byte6 = 3;
  h.half32 = 0;
  return h;
}

Bytes encodeRoverRtcm(const RoverRtcmWire &w) {
  Bytes b(24);
  put16(b, 0, w.version);
  put16(b, 2, w.header_size);
  put32(b, 4, w.chunk_sequence);
  put32(b, 8, w.overflow);
  put32(b, 12, w.length.value_or(static_cast<uint32_t>(w.data.size())));
  put64(b, 16, w.overflow_count);
  b.insert(b.end(), w.data.begin(), w.data.end());
  return b;
}

// ---- Status replies -----------------------------------------------------

Bytes encodeLidarStatus(const LidarStatusWire &w) {
  // Bytes 10 and 11 have no member and stay zero. The three texts run from 40 without a gap to the
  // end at 136.
  Bytes b(136);
  put16(b, 0, w.version);
  put16(b, 2, w.size);
  put8(b, 4, w.running);
  put8(b, 5, w.connected);
  put8(b, 6, w.receiving);
  put8(b, 7, w.model);
  put8(b, 8, w.device_type);
  put8(b, 9, w.valid);
  put32(b, 12, w.sdk_handle);
  put64(b, 16, w.packets);
  put64(b, 24, w.points);
  put64(b, 32, w.dropped_points);
  putText(b, 40, w.serial, 16);
  putText(b, 56, w.address, 16);
  putText(b, 72, w.error_text, 64);
  return b;
}

Bytes encodeLidarNetworkStatus(const LidarNetworkStatusWire &w) {
  Bytes b(208);
  put16(b, 0, w.version);
  put16(b, 2, w.size);
  put32(b, 4, w.flags);
  // A negative error code keeps its bits: -110 is stored as 0xFFFFFF92.
  put32(b, 8, static_cast<uint32_t>(w.error_code));
  put32(b, 12, w.generation);
  putText(b, 16, w.interface_name, 16);
  putText(b, 32, w.host_ip, 16);
  putText(b, 48, w.netmask, 16);
  putText(b, 64, w.lidar_ip, 16);
  putText(b, 80, w.message, 128);
  return b;
}

Bytes encodeRoverRtcmStatus(const RoverRtcmStatusWire &w) {
  records::RoverRtcmStatus r;
  r.version = w.version;
  r.size = w.size;
  r.enabled = w.enabled;
  r.queued_bytes = w.queued_bytes;
  r.event_capacity = w.event_capacity;
  r.dropped_bytes = w.dropped_bytes;
  Bytes b(records::RoverRtcmStatus::kSize);
  records::encode(r, b.data());
  return b;
}

Bytes encodeUpgradeStatus(const UpgradeStatusWire &w) {
  Bytes b(76);
  put16(b, 0, w.code);
  put16(b, 2, w.state);
  put32(b, 4, w.transferred);
  put32(b, 8, w.total);
  putText(b, 12, w.message, 64);
  return b;
}

Bytes encodeSensorBoardUpgradeStatus(const SensorBoardUpgradeStatusWire &w) {
  Bytes b(76);
  put16(b, 0, w.code);
  put16(b, 2, w.state);
  put32(b, 4, w.transferred);
  put32(b, 8, w.total);
  // The detail word takes bytes 12 to 15, so the message starts 4 bytes later than in
  // encodeUpgradeStatus and is 4 bytes shorter, within the same 76 bytes.
  put32(b, 12, w.detail);
  putText(b, 16, w.message, 60);
  return b;
}

size_t gnssTimingStatusSize(uint16_t version) {
  switch (version) {
    case 2: return 32;
    case 3: return 76;
    case 4: return 96;
    default: return 104;
  }
}

Bytes encodeGnssTimingStatus(const GnssTimingStatusWire &w) {
  const size_t len = gnssTimingStatusSize(w.version);
  records::GnssTimingStatus r;
  r.version = w.version;
  // An explicit size changes only this field; the payload's length still follows from the version.
  r.size = w.size.value_or(static_cast<uint16_t>(len));
  r.flags = w.flags;
  r.nmea_age_us = w.nmea_age_us;
  r.last_pps_utc_us = w.last_pps_utc_us;
  r.pps_qualifier = w.pps_qualifier;
  r.pps_qualifier_threshold = w.pps_qualifier_threshold;
  r.refclock_offset_ns = w.refclock_offset_ns;
  r.refclock_max_abs_offset_ns = w.refclock_max_abs_offset_ns;
  r.refclock_sample_count = w.refclock_sample_count;
  r.reception_age_ms = w.reception_age_ms;
  r.pdop = w.pdop;
  r.hdop = w.hdop;
  r.vdop = w.vdop;
  r.satellites = w.satellites;
  r.fix_quality = w.fix_quality;
  r.fix_mode = w.fix_mode;
  r.reception_updates = w.reception_updates;
  r.latitude_e7 = w.latitude_e7;
  r.longitude_e7 = w.longitude_e7;
  r.altitude_mm = w.altitude_mm;
  r.geoid_separation_mm = w.geoid_separation_mm;
  r.utc_time_of_day_ms = w.utc_time_of_day_ms;
  r.refclock_out_of_target = w.refclock_out_of_target;
  r.refclock_consecutive_out_of_target = w.refclock_consecutive_out_of_target;
  // The older versions are prefixes of the version-5 layout.
  Bytes b(records::GnssTimingStatus::kSize);
  records::encode(r, b.data());
  // The encoder writes the full record, so the buffer is cut only afterwards. Version 2 keeps the
  // first 32 bytes, and values set for later fields are dropped.
  b.resize(len);
  return b;
}

// ---- Exposure and video status replies ---------------------------------

Bytes encodeExposureResponse(const ExposureResponseWire &w) {
  records::ExposureResponse r;
  r.version = w.version;
  r.size = w.size;
  r.field_mask = w.mask;
  r.automatic_mask = w.automatic_mask;
  r.target_brightness = w.target;
  r.unified_automatic = w.unified;
  r.exposure_us = w.exposure_us;
  r.gain_x1024 = w.gain_x1024;
  Bytes b(records::ExposureResponse::kSize);
  records::encode(r, b.data());
  return b;
}

Bytes encodeExposureLimitsResponse(const ExposureLimitsResponseWire &w) {
  records::ExposureLimitsResponse r;
  r.version = w.version;
  r.size = w.size;
  r.field_mask = w.mask;
  r.min_exposure_us = w.min_exposure_us;
  r.max_exposure_us = w.max_exposure_us;
  r.effective_max_exposure_us = w.effective_max_exposure_us;
  r.min_gain_x1024 = w.min_gain_x1024;
  r.max_gain_x1024 = w.max_gain_x1024;
  Bytes b(records::ExposureLimitsResponse::kSize);
  records::encode(r, b.data());
  return b;
}

Bytes encodeVideoStatus(const VideoStatusWire &w) {
  Bytes b(20);
  put8(b, 0, w.active);
  put8(b, 1, w.camera_count);
  put16(b, 2, w.rate);
  put32(b, 4, w.width);
  put32(b, 8, w.height);
  put32(b, 12, w.byte_budget);
  put32(b, 16, w.mode);
  return b;
}

// ---- Camera row/gain control replies ------------------------------------

void putRowGainConfig(Bytes &b, size_t offset, const RowGainConfigWire &c) {
  put16(b, offset, c.min_rows);
  put16(b, offset + 2, c.max_rows);
  put16(b, offset + 4, c.rows);
  put16(b, offset + 6, c.min_gain);
  put16(b, offset + 8, c.max_gain);
  put16(b, offset + 10, c.gain);
  put16(b, offset + 12, c.target);
  put16(b, offset + 14, c.tolerance);
  put8(b, offset + 16, c.flags);
  put8(b, offset + 17, c.byte17);
  put16(b, offset + 18, c.reserved18);
}

Bytes encodeCameraControlResponse(const CameraControlResponseWire &w) {
  Bytes b(256);
  put16(b, 0, w.version);
  put16(b, 2, w.size);
  put32(b, 4, w.status_flags);
  put64(b, 8, w.capture_epoch);
  put64(b, 16, w.config_revision);
  put32(b, 24, w.control_context);
  put32(b, 28, static_cast<uint32_t>(w.control_error));
  put64(b, 32, w.snapshot_monotonic_us);
  put64(b, 40, w.reserved40);
  // The configurations start at 48, 68, 88 and 108 and end at 128, where the first observation
  // begins.
  for (size_t i = 0; i < 4; ++i) putRowGainConfig(b, 48 + 20 * i, w.configs[i]);
  for (size_t i = 0; i < 4; ++i) {
    // Observations are 32 bytes apart, at 128, 160, 192 and 224, which fills the reply to 256.
    const size_t at = 128 + 32 * i;
    const auto &o = w.cameras[i];
    put32(b, at, o.source_frame_id);
    put16(b, at + 4, o.rows);
    put16(b, at + 6, o.gain);
    put64(b, at + 8, o.frame_monotonic_us);
    put64(b, at + 16, o.config_revision);
    put32(b, at + 24, o.flags);
    put32(b, at + 28, o.reserved28);
  }
  return b;
}

Bytes encodeCameraControlIdleResponse(const CameraControlIdleResponseWire &w) {
  Bytes b(112);
  put16(b, 0, w.version);
  put16(b, 2, w.size);
  put32(b, 4, w.word4);
  put64(b, 8, w.capture_epoch);
  put64(b, 16, w.staged_revision);
  put64(b, 24, w.reserved24);
  // Here the configurations start at 32 and the fourth ends at 112, the end of the reply.
  for (size_t i = 0; i < 4; ++i) putRowGainConfig(b, 32 + 20 * i, w.configs[i]);
  return b;
}

}  // namespace orvex::test
