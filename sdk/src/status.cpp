/*
 * Turns reply frames from the device into the plain status structs handed to callers. Each parser
 * checks the frame type and exact payload length, reads the fields either at fixed little-endian
 * offsets or through a records decoder, and throws std::runtime_error on a mismatch, so a caller
 * gets a complete struct or none. The two upgrade parsers share one template. The GNSS timing
 * parser goes furthest: it accepts several payload versions and then cross-checks the decoded
 * fields against each other.
 */
#include "orvex/records/record_io.hpp"
#include "orvex/records/update_status.hpp"
#include "orvex/status.hpp"

#include <stdexcept>
#include <string>

#include "orvex/detail/bytes.hpp"
#include "orvex/records/device_replies.hpp"
#include "orvex/records/gnss_timing_status.hpp"
#include "orvex/records/lidar_network_status.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex {

using detail::fixedString;
using detail::readLe16;
using detail::readLe32;
using detail::readLe64;

namespace {

[[noreturn]] void fail(const char *text) { throw std::runtime_error(text); }

// Largest RTCM share of one ROVER_RTCM event: the payload limit less its
// 24-byte header.
constexpr uint32_t kMaxRtcmEventBytes = wire::kMaxPayload - 24;

}  // namespace

LidarStatus parseLidarStatus(const Frame &frame) {
  const auto &p = frame.payload;
  // The length test comes before the readLe16 calls, so a short payload is rejected without being
  // read.
  if (frame.type != FrameType::LIDAR_STATUS_RESPONSE || p.size() != 136 || readLe16(p, 0) != 1 ||
      readLe16(p, 2) != 136)
    fail("not a LiDAR status response");
  if (p[7] > 3) fail("invalid LiDAR model in status response");
  LidarStatus s;
  s.version = readLe16(p, 0);
  s.enabled = p[4] != 0;
  s.connected = p[5] != 0;
  s.receiving = p[6] != 0;
  s.model = p[7];
  s.device_type = p[8];
  s.available = p[9] != 0;
  s.sdk_handle = readLe32(p, 12);
  s.packets = readLe64(p, 16);
  s.points = readLe64(p, 24);
  s.dropped_points = readLe64(p, 32);
  // The three text fields lie back to back: 40 to 55, 56 to 71 and 72 to 135, ending exactly at
  // the 136-byte length checked above.
  s.serial = fixedString(p, 40, 16);
  s.lidar_ip = fixedString(p, 56, 16);
  s.error = fixedString(p, 72, 64);
  return s;
}

LidarNetworkStatus parseLidarNetworkStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::LIDAR_NETWORK_STATUS || p.size() != 208 || readLe16(p, 0) != 1 ||
      readLe16(p, 2) != 208)
    fail("not a LiDAR network status response");
  records::LidarNetworkStatusReply r;
  records::decode(p.data(), p.size(), &r);
  // Copies just the characters that text_length reports, not the whole fixed-size array.
  auto text = [](const auto &field) { return std::string(field.data(), records::text_length(field)); };
  LidarNetworkStatus s;
  s.version = r.version;
  // Bits above 6 are left for later agents and ignored.
  using R = records::LidarNetworkStatusReply;
  s.enabled = (r.flags & R::kEnabled) != 0;
  s.interface_present = (r.flags & R::kInterfacePresent) != 0;
  s.link_up = (r.flags & R::kLinkUp) != 0;
  s.address_applied = (r.flags & R::kAddressApplied) != 0;
  s.same_subnet = (r.flags & R::kConfigValid) != 0;
  s.target_reachable = (r.flags & R::kReachable) != 0;
  s.persisted = (r.flags & R::kPersisted) != 0;
  s.error_code = r.error_code;
  s.generation = r.generation;
  s.interface_name = text(r.interface);
  s.host_ip = text(r.host_ip);
  s.netmask = text(r.netmask);
  s.lidar_ip = text(r.lidar_ip);
  s.error = text(r.message);
  return s;
}

RoverRtcmStatus parseRoverRtcmStatus(const Frame &frame) {
  const auto &p = frame.payload;
  records::RoverRtcmStatus r;
  // Decoding comes first because the check below tests version, size and enabled from the record;
  // nothing reaches the result until that check has passed.
  records::decode(p.data(), p.size(), &r);
  if (frame.type != FrameType::ROVER_RTCM_STATUS || p.size() != records::RoverRtcmStatus::kSize ||
      r.version != 1 || r.size != records::RoverRtcmStatus::kSize || r.enabled >= 2)
    fail("not a supported rover RTCM status");
  RoverRtcmStatus s;
  s.event_capacity = r.event_capacity;
  // A capacity of zero is refused, as is one larger than a single event can carry after its
  // header.
  if (s.event_capacity < 1 || s.event_capacity > kMaxRtcmEventBytes)
    fail("invalid rover RTCM event capacity");
  s.version = r.version;
  s.enabled = r.enabled == 1;
  s.queued_bytes = r.queued_bytes;
  s.dropped_bytes = r.dropped_bytes;
  return s;
}

namespace {

// The agent's and the Sensor Board's upgrade status replies carry the same
// fields (the board's also the bytes handed on to it): one decoder for both.
template <class Record, class Status>
void decodeUpgradeStatus(const Frame &frame, FrameType type, const char *unexpected, Record &r,
                         Status &s) {
  // The record stays with the caller, so a parser can read fields beyond the shared ones after
  // this returns, as the board parser does with r.transferred.
  const auto &p = frame.payload;
  if (frame.type != type || p.size() != Record::kSize) fail(unexpected);
  records::decode(p.data(), p.size(), &r);
  s.code = r.code;
  s.state = r.phase;
  s.transferred = r.received;
  s.total = r.total;
  s.message.assign(r.message.data(), records::text_length(r.message));
}

}  // namespace

UpgradeStatus parseUpgradeStatus(const Frame &frame) {
  records::UpgradeStatus r;
  UpgradeStatus s;
  decodeUpgradeStatus(frame, FrameType::UPGRADE_STATUS, "not upgrade status", r, s);
  return s;
}

SensorBoardUpgradeStatus parseSensorBoardUpgradeStatus(const Frame &frame) {
  records::BoardUpgradeStatus r;
  SensorBoardUpgradeStatus s;
  decodeUpgradeStatus(frame, FrameType::SENSOR_BOARD_UPGRADE_STATUS,
                      "not sensor-board upgrade status", r, s);
  s.detail = r.transferred;
  return s;
}

// Works in three stages: pick the form by version, decode and copy the fields that version has,
// then test the values for contradictions. A frame that fails at any stage throws, and no partial
// status is returned.
GnssTimingStatus parseGnssTimingStatus(const Frame &frame) {
  const auto &p = frame.payload;
  constexpr const char *kUnexpected = "unexpected GNSS timing status response";
  // The four-byte minimum covers the two 16-bit reads that follow; the full length is known only
  // once the version is.
  if (frame.type != FrameType::GNSS_TIMING_STATUS_RESPONSE || p.size() < 4) fail(kUnexpected);

  // The accepted forms: (version, size = payload length, allowed flag bits).
  const uint16_t version = readLe16(p, 0);
  const uint16_t size = readLe16(p, 2);
  size_t form_size = 0;
  uint32_t allowed = 0;
  switch (version) {
    case 2: form_size = 32; allowed = 0x03F; break;
    // Each mask lists the flag bits a version may set. 0x3FF is bits 0 to 9, so a version 3 reply
    // claiming position_valid (bit 10) is refused.
    case 3: form_size = 76; allowed = 0x3FF; break;
    case 4: form_size = 96; allowed = 0x7FF; break;
    case 5: form_size = 104; allowed = 0x7FF; break;
    default: fail(kUnexpected);
  }
  // The size written in the payload and the real payload length must both equal the form's size.
  if (size != form_size || p.size() != form_size) fail(kUnexpected);

  // Fields beyond the version's form stay zero.
  records::GnssTimingStatus r;
  records::decode(p.data(), p.size(), &r);
  const uint32_t flags = r.flags;
  // Any bit outside the mask rejects the reply: version 2 with flags 0x041 leaves 0x040 after
  // masking and throws.
  if ((flags & ~allowed) != 0) fail("unknown GNSS timing status flags");

  GnssTimingStatus s;
  s.version = version;
  s.sensor_board_online = (flags & (1u << 0)) != 0;
  s.board_time_valid = (flags & (1u << 1)) != 0;
  s.external_synced = (flags & (1u << 2)) != 0;
  s.nmea_fresh = (flags & (1u << 3)) != 0;
  s.pps_detected = (flags & (1u << 4)) != 0;
  s.pps_valid = (flags & (1u << 5)) != 0;
  const bool refclock_valid = (flags & (1u << 6)) != 0;
  s.nmea_status_parsed = (flags & (1u << 7)) != 0;
  s.fix = (flags & (1u << 8)) != 0;
  s.dop_valid = (flags & (1u << 9)) != 0;
  s.position_valid = (flags & (1u << 10)) != 0;
  s.nmea_age_us = r.nmea_age_us;
  s.last_pps_utc_us = r.last_pps_utc_us;
  s.pps_qualifier = r.pps_qualifier;
  s.pps_qualifier_threshold = r.pps_qualifier_threshold;

  // Reference-clock counts are checked for consistency but not kept.
  uint32_t samples = 0;
  uint32_t out_of_target = 0;
  uint32_t consecutive_out_of_target = 0;
  // These version blocks are cumulative: a version 5 reply runs all three, a version 2 reply none,
  // leaving its counts at zero for the checks below.
  if (version >= 3) {
    samples = r.refclock_sample_count;
    s.nmea_status_age_ms = r.reception_age_ms;
    s.pdop = r.pdop;
    s.hdop = r.hdop;
    s.vdop = r.vdop;
    s.satellites = r.satellites;
    s.fix_quality = r.fix_quality;
    s.fix_mode = r.fix_mode;
    s.nmea_status_updates = r.reception_updates;
  }
  if (version >= 4) {
    s.latitude_e7 = r.latitude_e7;
    s.longitude_e7 = r.longitude_e7;
    s.altitude_mm = r.altitude_mm;
    s.geoid_separation_mm = r.geoid_separation_mm;
    s.utc_time_of_day_ms = r.utc_time_of_day_ms;
  }
  if (version >= 5) {
    out_of_target = r.refclock_out_of_target;
    consecutive_out_of_target = r.refclock_consecutive_out_of_target;
  }

  // Every rule below can only clear ok, so their order does not matter and any violation ends in
  // the same error.
  bool ok = true;
  // Board state.
  if (!s.sensor_board_online &&
      (s.board_time_valid || s.external_synced || s.nmea_fresh || s.nmea_age_us != 0))
    ok = false;
  // An online board without valid time must report neither fresh NMEA nor a non-zero NMEA age.
  if (s.sensor_board_online && !s.board_time_valid && (s.nmea_fresh || s.nmea_age_us != 0)) ok = false;
  // PPS.
  if (s.pps_valid && (!s.pps_detected || s.pps_qualifier < s.pps_qualifier_threshold)) ok = false;
  if (s.sensor_board_online && s.pps_qualifier_threshold == 0) ok = false;
  // GNSS time.
  if (s.external_synced && s.nmea_fresh && s.nmea_age_us > 800000) ok = false;
  // Without external sync, a fresh NMEA flag or a last PPS time would be a contradiction.
  if (!s.external_synced && (s.nmea_fresh || s.last_pps_utc_us != 0)) ok = false;
  // Reference clock.
  if (refclock_valid && samples == 0) ok = false;
  // The counts must nest: samples >= out_of_target >= consecutive. For example 10, 3, 2 passes,
  // while 10, 3, 5 fails.
  if (samples < out_of_target || out_of_target < consecutive_out_of_target) ok = false;
  if (!refclock_valid && (out_of_target != 0 || consecutive_out_of_target != 0)) ok = false;
  // Receiver fix, DOP and position.
  if (s.fix && (!s.nmea_status_parsed || s.fix_quality == 0)) ok = false;
  if (s.dop_valid && (!s.nmea_status_parsed || (s.fix_mode != 2 && s.fix_mode != 3))) ok = false;
  // A position needs a fix, a latitude within 90 degrees and a longitude within 180 degrees in
  // units of 1e-7 degree, and a time of day no later than the last millisecond of a day, 86399999.
  if (s.position_valid &&
      (!s.fix || s.latitude_e7 < -900000000 || s.latitude_e7 > 900000000 ||
       s.longitude_e7 < -1800000000 || s.longitude_e7 > 1800000000 ||
       s.utc_time_of_day_ms > 86399999))
    ok = false;
  if (!ok) fail("inconsistent GNSS timing status");
  return s;
}

}  // namespace orvex
