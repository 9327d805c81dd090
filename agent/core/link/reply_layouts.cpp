/*
 * Writes reply payloads into the caller's buffers, with no I/O and no state kept between calls.
 * Some functions fill a record from orvex/records and leave offsets and byte order to its encode;
 * the others store little-endian fields at fixed offsets themselves. The size assertions tie the
 * records to their buffers, so a record that changes size stops the build instead of disagreeing
 * with the caller's array. After the call the buffer is a complete payload, ready to send.
 */
#include "core/link/reply_layouts.h"

#include <cstdio>
#include <cstring>

#include "core/runtime/agent_options.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/records/device_replies.hpp"
#include "orvex/records/exposure.hpp"
#include "orvex/records/gnss_timing_status.hpp"

using orvex::le::store16;
using orvex::le::store32;
using orvex::le::store64;

// The shared records are laid out in common/; these sizes are theirs.
static_assert(IMU_STATUS_SIZE == orvex::records::ImuStatus::kSize);
static_assert(REPLY_CONFIG_SIZE == orvex::records::DeviceConfig::kSize);
static_assert(EXPOSURE_RESPONSE_SIZE == orvex::records::ExposureResponse::kSize);
static_assert(EXPOSURE_LIMITS_RESPONSE_SIZE == orvex::records::ExposureLimitsResponse::kSize);
static_assert(GNSS_TIMING_STATUS_SIZE == orvex::records::GnssTimingStatus::kSize);
static_assert(HELLO_RESPONSE_SIZE == orvex::records::HelloResponse::kSize);
static_assert(ROVER_RTCM_STATUS_SIZE == orvex::records::RoverRtcmStatus::kSize);

void reply_layout_error(uint8_t out[REPLY_ERROR_SIZE], uint16_t code, const char *text) {
  std::memset(out, 0, REPLY_ERROR_SIZE);
  store16(out, code);
  // The precision stops the read after 47 characters, so a text of 60 leaves its first 47 in
  // out[2] to out[48]. The memset above keeps the bytes after a shorter text zero.
  std::snprintf(reinterpret_cast<char *>(out + 2), REPLY_ERROR_TEXT_FIELD, "%.47s",
                text != nullptr ? text : "request failed");
}

void reply_layout_imu_status(uint8_t out[IMU_STATUS_SIZE], uint8_t active, uint8_t sensor_count,
                             uint16_t rate_hz) {
  orvex::records::ImuStatus r;
  r.active = active;
  r.sensor_count = sensor_count;
  r.rate_hz = rate_hz;
  orvex::records::encode(r, out);
}

void reply_layout_device_config(uint8_t out[REPLY_CONFIG_SIZE], const reply_config_fields &f) {
  orvex::records::DeviceConfig r;
  r.camera_fps = f.camera_fps;
  r.imu_rate_hz = f.imu_rate_hz;
  r.generation = f.generation;
  r.persisted = f.persisted;
  r.mjpeg_quality = f.mjpeg_quality;
  r.gnss_uart_baud = f.gnss_uart_baud;
  orvex::records::encode(r, out);
}

void reply_layout_camera_exposure(uint8_t out[EXPOSURE_RESPONSE_SIZE],
                                  const reply_exposure_fields &f) {
  orvex::records::ExposureResponse r;
  r.automatic_mask = f.auto_mask;
  r.target_brightness = f.target_brightness;
  r.unified_automatic = f.unified_auto;
  for (unsigned i = 0; i < 4; ++i) {
    r.exposure_us[i] = f.exposure_us[i];
    r.gain_x1024[i] = f.gain[i];
  }
  orvex::records::encode(r, out);
}

void reply_layout_camera_exposure_limits(uint8_t out[EXPOSURE_LIMITS_RESPONSE_SIZE],
                                         const uint32_t limits[5]) {
  orvex::records::ExposureLimitsResponse r;
  r.min_exposure_us = limits[0];
  r.max_exposure_us = limits[1];
  r.effective_max_exposure_us = limits[2];
  r.min_gain_x1024 = limits[3];
  r.max_gain_x1024 = limits[4];
  orvex::records::encode(r, out);
}

// There are three outcomes. Without a readable, online board the result is -19; with a board that
// is online but has not confirmed the configured mode it is -11; with a match it is 0. A persisted
// mode 2 against a board in mode 1 gives flags 1 + 4 = 5, mode 2 and -11; once the board reports
// 2, the flags are 7 and the result is 0.
void reply_layout_timesync_port_status(uint8_t out[TIMESYNC_PORT_STATUS_SIZE],
                                       const reply_timesync_port_inputs &in) {
  constexpr uint32_t kPersisted = 1u << 0, kApplied = 1u << 1, kOnline = 1u << 2;
  const uint32_t persisted = in.persisted ? kPersisted : 0;
  uint32_t mode = in.configured_mode;
  uint32_t flags = persisted;
  int32_t result = -19;
  if (in.service_enabled && in.status_read && in.online) {
    // mode_seen guards against a board mode that was never reported, whose zero would otherwise
    // match a configured mode of 0.
    if (in.mode_seen && in.board_mode == in.configured_mode) {
      flags = persisted | kApplied | kOnline;
      mode = in.board_mode;
      result = 0;
    } else {
      flags = persisted | kOnline;
      result = -11;
    }
  }
  std::memset(out, 0, TIMESYNC_PORT_STATUS_SIZE);
  store16(out, 1);
  store16(out + 2, TIMESYNC_PORT_STATUS_SIZE);
  store32(out + 4, mode);
  store32(out + 8, flags);
  store32(out + 12, in.generation);
  // The signed result travels as its two's complement bits, so -19 is stored as 0xFFFFFFED.
  store32(out + 16, static_cast<uint32_t>(result));
}

void reply_layout_gnss_reception_status(uint8_t out[GNSS_RECEPTION_STATUS_SIZE],
                                        bool board_online,
                                        const reply_gnss_raw_reception *reception,
                                        uint64_t gnss_uart_errors, uint64_t gnss_fifo_overflows) {
  std::memset(out, 0, GNSS_RECEPTION_STATUS_SIZE);
  uint32_t flags = board_online ? 1u : 0u;
  // Without a reception record the ages stay at their largest value, because 0 would read as data
  // that has just arrived. Bit 1 of the flags tells whether there was a record, which separates
  // counters that are really 0 from absent ones.
  uint32_t raw_age = 0xFFFFFFFFu, sentence_age = 0xFFFFFFFFu;
  uint64_t raw_bytes = 0, valid = 0, rejected = 0;
  if (reception != nullptr) {
    flags |= 1u << 1;
    // With the board online, fresh raw bytes but no sentence yet give 1 + 2 + 4 + 8 = 15.
    if (reception->raw_seen) flags |= 1u << 2;
    if (reception->raw_fresh) flags |= 1u << 3;
    if (reception->sentence_seen) flags |= 1u << 4;
    if (reception->sentence_fresh) flags |= 1u << 5;
    raw_age = reception->raw_age_ms;
    sentence_age = reception->sentence_age_ms;
    raw_bytes = reception->raw_bytes;
    valid = reception->valid_sentences;
    rejected = reception->rejected_sentences;
  }
  store16(out, 1);
  store16(out + 2, GNSS_RECEPTION_STATUS_SIZE);
  store32(out + 4, flags);
  store32(out + 8, raw_age);
  store32(out + 12, sentence_age);
  store64(out + 16, raw_bytes);
  store64(out + 24, valid);
  store64(out + 32, rejected);
  store64(out + 40, gnss_uart_errors);
  store64(out + 48, gnss_fifo_overflows);
}

void reply_layout_gnss_timing_status(uint8_t out[GNSS_TIMING_STATUS_SIZE],
                                     const reply_timing_board *board,
                                     const reply_timing_refclock *refclock,
                                     const reply_timing_reception *reception) {
  namespace rec = orvex::records;
  rec::GnssTimingStatus r;
  if (board != nullptr) {
    // A board record by itself means online with valid time, so the caller has to pass null when
    // either is not the case.
    r.flags |= rec::kTimingBoardOnline | rec::kTimingBoardTimeValid;
    if (board->external_synced) r.flags |= rec::kTimingExternalSynced;
    if (board->nmea_fresh) r.flags |= rec::kTimingNmeaFresh;
    if (board->pps_detected) r.flags |= rec::kTimingPpsDetected;
    if (board->pps_valid) r.flags |= rec::kTimingPpsValid;
    r.nmea_age_us = board->nmea_age_us;
    r.last_pps_utc_us = board->external_synced ? board->second_label_us : 0;
    r.pps_qualifier = board->pps_qualifier;
    r.pps_qualifier_threshold = rec::GnssTimingStatus::kPpsQualifierThreshold;
  }
  if (refclock != nullptr) {
    // Only the flag depends on the quality. The figures are copied either way, so a reader has to
    // check the flag first.
    if (refclock->quality_valid) r.flags |= rec::kTimingRefclockValid;
    r.refclock_offset_ns = refclock->current_offset_ns;
    r.refclock_max_abs_offset_ns = refclock->max_abs_offset_ns;
    r.refclock_sample_count = refclock->sample_count;
    r.refclock_out_of_target = refclock->out_of_target_count;
    r.refclock_consecutive_out_of_target = refclock->consecutive_out_of_target_count;
  }
  if (reception != nullptr) {
    // The fix, DOP and position flags are set only for parsed data; the values below are copied
    // with or without them.
    if (reception->parsed) {
      r.flags |= rec::kTimingReceptionParsed;
      if (reception->fix) r.flags |= rec::kTimingFix;
      if (reception->dop_valid) r.flags |= rec::kTimingDopValid;
      if (reception->position_valid) r.flags |= rec::kTimingPositionValid;
    }
    r.reception_age_ms = reception->age_ms;
    r.pdop = reception->pdop;
    r.hdop = reception->hdop;
    r.vdop = reception->vdop;
    r.satellites = reception->satellites;
    r.fix_quality = reception->fix_quality;
    r.fix_mode = reception->fix_mode;
    r.reception_updates = reception->update_count;
    r.latitude_e7 = reception->latitude_e7;
    r.longitude_e7 = reception->longitude_e7;
    r.altitude_mm = reception->altitude_mm;
    r.geoid_separation_mm = reception->geoid_separation_mm;
    r.utc_time_of_day_ms = reception->utc_time_of_day_ms;
  }
  rec::encode(r, out);
}

void reply_layout_hello(uint8_t out[HELLO_RESPONSE_SIZE], const reply_hello_fields &f) {
  orvex::records::HelloResponse r;
  r.header_size = orvex::wire::kHeaderSize;
  r.max_payload = orvex::wire::kMaxPayload;
  std::memcpy(r.agent_name.data(), "orvex-agent", 11);
  // The length follows AGENT_VERSION, which therefore must not be longer than the record's field.
  std::memcpy(r.agent_version.data(), AGENT_VERSION, std::strlen(AGENT_VERSION));
  r.pid = f.pid;
  r.agent_start_us = f.agent_start_us;
  r.update_status = f.update_status;
  // Copies 16 bytes whatever the text's length, so f.update_version must have that many readable
  // bytes even for a short version.
  std::memcpy(r.update_version.data(), f.update_version, 16);
  char firmware[16] = "unknown";
  // A version of 0 is reported as "unknown" too.
  if (f.firmware_known && f.firmware_version != 0) {
    std::memset(firmware, 0, sizeof firmware);  // no tail of "unknown" after a shorter version
    // The number packs 8 bits, 8 bits and 16 bits: 0x01020003 gives "1.2.3". The longest text,
    // "255.255.65535", takes 14 bytes with its NUL and fits.
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u", f.firmware_version >> 24,
                  (f.firmware_version >> 16) & 0xFFu, f.firmware_version & 0xFFFFu);
  }
  std::memcpy(r.sensor_board_version.data(), firmware, sizeof firmware);
  orvex::records::encode(r, out);
}

void reply_layout_time(uint8_t out[TIME_RESPONSE_SIZE], uint64_t utc_ms) { store64(out, utc_ms); }

void reply_layout_pong(uint8_t out[PONG_SIZE], uint64_t counter, uint64_t utc_ms) {
  store64(out, counter);
  store64(out + 8, utc_ms);
}

void reply_layout_time_sync(uint8_t out[TIME_SYNC_RESPONSE_SIZE], uint64_t receive_us,
                            uint64_t send_us) {
  // Both stamps are zeroed when either is missing or the send lies before the receive, so a reader
  // does not get half a pair or a negative interval: 500 and 400 give 0 and 0. Equal stamps pass.
  if (receive_us == 0 || send_us == 0 || send_us < receive_us) receive_us = send_us = 0;
  store64(out, receive_us);
  store64(out + 8, send_us);
}

void reply_layout_rover_rtcm_status(uint8_t out[ROVER_RTCM_STATUS_SIZE], bool enabled,
                                    uint64_t queued_bytes, uint64_t dropped_bytes) {
  orvex::records::RoverRtcmStatus r;
  r.enabled = enabled ? 1 : 0;
  // Saturates instead of wrapping: 5,000,000,000 queued bytes are reported as 4,294,967,295, where
  // a plain cast would give 705,032,704. dropped_bytes goes to the record without this clamp.
  r.queued_bytes =
      queued_bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(queued_bytes);
  r.event_capacity = 4096;
  r.dropped_bytes = dropped_bytes;
  orvex::records::encode(r, out);
}
