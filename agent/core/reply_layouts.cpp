/*
 * Writes reply payloads at fixed offsets into buffers owned by the caller; nothing is sent or
 * remembered here. Apart from the time, pong and time sync replies, each function clears its
 * buffer first, so gaps and skipped sections read as zero instead of old stack bytes. Optional
 * inputs are null pointers, and a flags word tells the reader which parts were filled in. The
 * offsets are the contract with the receiver, so moving a field changes the protocol.
 */
#include "core/reply_layouts.h"

#include <cstdio>
#include <cstring>

#include "core/agent_options.h"
#include "orvex/common/le.hpp"

using orvex::le::store16;
using orvex::le::store32;
using orvex::le::store64;

void reply_layout_error(uint8_t out[REPLY_ERROR_SIZE], uint16_t code, const char *text) {
  std::memset(out, 0, REPLY_ERROR_SIZE);
  store16(out, code);
  // At most 47 characters are copied, plus the terminator, and longer text is cut. Null gives the
  // generic text.
  std::snprintf(reinterpret_cast<char *>(out + 2), REPLY_ERROR_TEXT_FIELD, "%.47s",
                text != nullptr ? text : "request failed");
}

void reply_layout_imu_status(uint8_t out[IMU_STATUS_SIZE], uint8_t active, uint8_t sensor_count,
                             uint16_t rate_hz) {
  std::memset(out, 0, IMU_STATUS_SIZE);
  out[0] = active;
  out[1] = sensor_count;
  store16(out + 2, rate_hz);
  store32(out + 4, 44);
}

void reply_layout_device_config(uint8_t out[REPLY_CONFIG_SIZE], const reply_config_fields &f) {
  std::memset(out, 0, REPLY_CONFIG_SIZE);
  store16(out, 4);
  store16(out + 2, REPLY_CONFIG_SIZE);
  store32(out + 4, 0x0000000F);
  store32(out + 8, f.camera_fps);
  store32(out + 12, f.imu_rate_hz);
  store32(out + 16, f.generation);
  store32(out + 20, f.persisted);
  store32(out + 24, f.mjpeg_quality);
  store32(out + 28, f.gnss_uart_baud);
}

void reply_layout_camera_exposure(uint8_t out[EXPOSURE_RESPONSE_SIZE],
                                  const reply_exposure_fields &f) {
  std::memset(out, 0, EXPOSURE_RESPONSE_SIZE);
  store16(out, 3);
  store16(out + 2, EXPOSURE_RESPONSE_SIZE);
  store32(out + 4, 0x0000003F);
  out[8] = f.auto_mask;
  out[9] = f.target_brightness;
  store16(out + 10, f.unified_auto);
  // Two arrays of four words, one after the other: exposures take bytes 12 to 27 and gains 28 to
  // 43, so i = 3 writes at 24 and 40.
  for (unsigned i = 0; i < 4; ++i) {
    store32(out + 12 + 4 * i, f.exposure_us[i]);
    store32(out + 28 + 4 * i, f.gain[i]);
  }
}

void reply_layout_camera_exposure_limits(uint8_t out[EXPOSURE_LIMITS_RESPONSE_SIZE],
                                         const uint32_t limits[5]) {
  std::memset(out, 0, EXPOSURE_LIMITS_RESPONSE_SIZE);
  store16(out, 2);
  store16(out + 2, EXPOSURE_LIMITS_RESPONSE_SIZE);
  store32(out + 4, 0x0000000F);
  // Five words from offset 8; the last, i = 4, goes to 24 and ends at byte 27.
  for (unsigned i = 0; i < 5; ++i) store32(out + 8 + 4 * i, limits[i]);
}

void reply_layout_timesync_port_status(uint8_t out[TIMESYNC_PORT_STATUS_SIZE],
                                       const reply_timesync_port_inputs &in) {
  constexpr uint32_t kPersisted = 1u << 0, kApplied = 1u << 1, kOnline = 1u << 2;
  const uint32_t persisted = in.persisted ? kPersisted : 0;
  // These are the values reported when the service is disabled, the status was not read or the
  // board is offline: the configured mode, no applied or online flag, and -19.
  uint32_t mode = in.configured_mode;
  uint32_t flags = persisted;
  int32_t result = -19;
  if (in.service_enabled && in.status_read && in.online) {
    // Applied requires the board to have reported the configured mode. With mode 2 configured and
    // persisted but mode 1 on the board, the reply holds mode 2, flags 5 (persisted and online)
    // and result -11.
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
  // The cast keeps the two's complement bits, so -19 is stored as 0xFFFFFFED and the receiver must
  // read the field as signed.
  store32(out + 16, static_cast<uint32_t>(result));
}

void reply_layout_gnss_reception_status(uint8_t out[GNSS_RECEPTION_STATUS_SIZE],
                                        bool board_online,
                                        const reply_gnss_raw_reception *reception,
                                        uint64_t gnss_uart_errors, uint64_t gnss_fifo_overflows) {
  std::memset(out, 0, GNSS_RECEPTION_STATUS_SIZE);
  uint32_t flags = board_online ? 1u : 0u;
  // All ones stands for "no age" when there is no reception record, so it cannot be mistaken for
  // an age of 0 ms.
  uint32_t raw_age = 0xFFFFFFFFu, sentence_age = 0xFFFFFFFFu;
  uint64_t raw_bytes = 0, valid = 0, rejected = 0;
  if (reception != nullptr) {
    // Marks that a record was supplied, even if nothing has been seen yet. An online board with
    // raw data seen and fresh but no sentences gives 1 + 2 + 4 + 8 = 15.
    flags |= 1u << 1;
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
  // The two error counters come from separate arguments and are reported even without a reception
  // record.
  store64(out + 40, gnss_uart_errors);
  store64(out + 48, gnss_fifo_overflows);
}

// Each of the three sources may be null on its own; its section then stays zero and its flags
// clear.
void reply_layout_gnss_timing_status(uint8_t out[GNSS_TIMING_STATUS_SIZE],
                                     const reply_timing_board *board,
                                     const reply_timing_refclock *refclock,
                                     const reply_timing_reception *reception) {
  std::memset(out, 0, GNSS_TIMING_STATUS_SIZE);
  uint32_t flags = 0;
  store16(out, 5);
  store16(out + 2, GNSS_TIMING_STATUS_SIZE);
  if (board != nullptr) {
    // Both bits are set whenever a board record is given; the ones below depend on its contents.
    flags |= (1u << 0) | (1u << 1);
    if (board->external_synced) flags |= 1u << 2;
    if (board->nmea_fresh) flags |= 1u << 3;
    if (board->pps_detected) flags |= 1u << 4;
    if (board->pps_valid) flags |= 1u << 5;
    store64(out + 8, board->nmea_age_us);
    // The label is passed on only while the board is externally synchronised; otherwise the field
    // is 0.
    store64(out + 16, board->external_synced ? board->second_label_us : 0);
    store32(out + 24, board->pps_qualifier);
    store32(out + 28, 5000);
  }
  if (refclock != nullptr) {
    if (refclock->quality_valid) flags |= 1u << 6;
    // The offset is signed and keeps its bits: -1 ns is stored as 64 one bits.
    store64(out + 32, static_cast<uint64_t>(refclock->current_offset_ns));
    store64(out + 40, refclock->max_abs_offset_ns);
    store32(out + 48, refclock->sample_count);
    // The two out-of-target counters that follow sit at 96 and 100, behind the reception section,
    // which ends at byte 95.
    store32(out + 96, refclock->out_of_target_count);
    store32(out + 100, refclock->consecutive_out_of_target_count);
  }
  if (reception != nullptr) {
    // Fix, DOP and position flags count only with parsed data, but the fields below are copied
    // either way, so a reader must check the flags first.
    if (reception->parsed) {
      flags |= 1u << 7;
      if (reception->fix) flags |= 1u << 8;
      if (reception->dop_valid) flags |= 1u << 9;
      if (reception->position_valid) flags |= 1u << 10;
    }
    store32(out + 52, reception->age_ms);
    store32(out + 56, reception->pdop);
    store32(out + 60, reception->hdop);
    store32(out + 64, reception->vdop);
    store16(out + 68, reception->satellites);
    out[70] = reception->fix_quality;
    out[71] = reception->fix_mode;
    store32(out + 72, reception->update_count);
    store32(out + 76, static_cast<uint32_t>(reception->latitude_e7));
    store32(out + 80, static_cast<uint32_t>(reception->longitude_e7));
    store32(out + 84, static_cast<uint32_t>(reception->altitude_mm));
    store32(out + 88, static_cast<uint32_t>(reception->geoid_separation_mm));
    store32(out + 92, reception->utc_time_of_day_ms);
  }
  // Stored last because every section above may add bits.
  store32(out + 4, flags);
}

void reply_layout_hello(uint8_t out[HELLO_RESPONSE_SIZE], const reply_hello_fields &f) {
  std::memset(out, 0, HELLO_RESPONSE_SIZE);
  store16(out, 1);
  store16(out + 2, 18);
  store32(out + 4, 0x00800000);
  // Eleven characters without a terminator; the cleared bytes after them end the string.
  std::memcpy(out + 8, "orvex-agent", 11);
  // The version has bytes 40 to 55 to itself, since the pid starts at 56; it needs at most 15
  // characters to keep a closing zero.
  std::memcpy(out + 40, AGENT_VERSION, std::strlen(AGENT_VERSION));
  store32(out + 56, f.pid);
  store64(out + 64, f.agent_start_us);
  store16(out + 72, f.update_status);
  // Copies 16 bytes whatever they hold, so the source must be at least that long.
  std::memcpy(out + 76, f.update_version, 16);
  char firmware[16] = "unknown";
  // A version of 0 is treated like an unknown one, and both report "unknown".
  if (f.firmware_known && f.firmware_version != 0) {
    std::memset(firmware, 0, sizeof firmware);  // no tail of "unknown" after a shorter version
    // Eight bits, eight bits, then sixteen: 0x01020003 prints as "1.2.3". The longest result,
    // "255.255.65535", has 13 characters and fits.
    std::snprintf(firmware, sizeof firmware, "%u.%u.%u", f.firmware_version >> 24,
                  (f.firmware_version >> 16) & 0xFFu, f.firmware_version & 0xFFFFu);
  }
  std::memcpy(out + 92, firmware, sizeof firmware);
}

void reply_layout_time(uint8_t out[TIME_RESPONSE_SIZE], uint64_t utc_ms) { store64(out, utc_ms); }

// The two stores fill bytes 0 to 15 without clearing first; the counter is returned unchanged.
void reply_layout_pong(uint8_t out[PONG_SIZE], uint64_t counter, uint64_t utc_ms) {
  store64(out, counter);
  store64(out + 8, utc_ms);
}

void reply_layout_time_sync(uint8_t out[TIME_SYNC_RESPONSE_SIZE], uint64_t receive_us,
                            uint64_t send_us) {
  // A missing time or a send before the receive voids the pair: 500 and 400 become 0 and 0. Equal
  // times are kept.
  if (receive_us == 0 || send_us == 0 || send_us < receive_us) receive_us = send_us = 0;
  store64(out, receive_us);
  store64(out + 8, send_us);
}

void reply_layout_rover_rtcm_status(uint8_t out[ROVER_RTCM_STATUS_SIZE], bool enabled,
                                    uint64_t queued_bytes, uint64_t dropped_bytes) {
  std::memset(out, 0, ROVER_RTCM_STATUS_SIZE);
  store16(out, 1);
  store16(out + 2, ROVER_RTCM_STATUS_SIZE);
  store32(out + 4, enabled ? 1 : 0);
  // Saturates instead of wrapping: 0x100000005 queued bytes would otherwise be reported as 5. The
  // dropped count below has a full 64-bit field and needs no limit.
  store32(out + 8, queued_bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(queued_bytes));
  store32(out + 12, 4096);
  store64(out + 16, dropped_bytes);
}
