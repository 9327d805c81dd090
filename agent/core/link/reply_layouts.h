// Byte layouts of the agent's shared reply payloads. Each function writes one
// whole payload (little-endian, reserved bytes zero) into a caller buffer of
// the stated size; none can fail. The replies the SDK reads back are records
// defined once in common (orvex/records/); these functions turn the agent's
// state into them. The senders that put them on the wire live with the
// runtime's locked writer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t REPLY_ERROR_SIZE = 50;
inline constexpr size_t REPLY_ERROR_TEXT_FIELD = 48;
inline constexpr size_t IMU_STATUS_SIZE = 12;
inline constexpr size_t REPLY_CONFIG_SIZE = 60;
inline constexpr size_t EXPOSURE_RESPONSE_SIZE = 44;
inline constexpr size_t EXPOSURE_LIMITS_RESPONSE_SIZE = 28;
inline constexpr size_t TIMESYNC_PORT_STATUS_SIZE = 20;
inline constexpr size_t GNSS_RECEPTION_STATUS_SIZE = 56;
inline constexpr size_t GNSS_TIMING_STATUS_SIZE = 104;
inline constexpr size_t HELLO_RESPONSE_SIZE = 108;
inline constexpr size_t TIME_RESPONSE_SIZE = 8;
inline constexpr size_t PONG_SIZE = 16;
inline constexpr size_t TIME_SYNC_RESPONSE_SIZE = 16;
inline constexpr size_t ROVER_RTCM_STATUS_SIZE = 24;

// ERROR (255): u16 code, then the text formatted "%.47s" in a 48-byte field;
// a null text becomes "request failed".
void reply_layout_error(uint8_t out[REPLY_ERROR_SIZE], uint16_t code, const char *text);

// IMU_STATUS (138).
void reply_layout_imu_status(uint8_t out[IMU_STATUS_SIZE], uint8_t active, uint8_t sensor_count,
                             uint16_t rate_hz);

// CONFIG_RESPONSE (178), version 4.
struct reply_config_fields {
  uint32_t camera_fps;
  uint32_t imu_rate_hz;
  uint32_t generation;
  uint32_t persisted;
  uint32_t mjpeg_quality;
  uint32_t gnss_uart_baud;
};
void reply_layout_device_config(uint8_t out[REPLY_CONFIG_SIZE], const reply_config_fields &f);

// EXPOSURE_RESPONSE (179), version 3.
struct reply_exposure_fields {
  uint8_t auto_mask;  // bits 0..3
  uint8_t target_brightness;
  uint16_t unified_auto;  // 0 or 1
  uint32_t exposure_us[4];
  uint32_t gain[4];  // 1024 = 1x
};
void reply_layout_camera_exposure(uint8_t out[EXPOSURE_RESPONSE_SIZE],
                                  const reply_exposure_fields &f);

// EXPOSURE_LIMITS_RESPONSE (180), version 2: minimum exposure, configured
// maximum, effective maximum, minimum gain, maximum gain.
void reply_layout_camera_exposure_limits(uint8_t out[EXPOSURE_LIMITS_RESPONSE_SIZE],
                                         const uint32_t limits[5]);

// TIMESYNC_PORT_STATUS (181): what the builder learnt about the board and the
// stored setting; the layout applies the mode/flags/result rules.
struct reply_timesync_port_inputs {
  bool service_enabled;  // Sensor Board integration on
  bool status_read;      // the link exists and its status could be read
  bool online;
  bool mode_seen;        // the board reported a time-sync port mode
  uint32_t board_mode;
  uint32_t configured_mode;
  uint32_t generation;
  bool persisted;
};
void reply_layout_timesync_port_status(uint8_t out[TIMESYNC_PORT_STATUS_SIZE],
                                       const reply_timesync_port_inputs &in);

// GNSS reception quality as the raw GNSS server reports it.
struct reply_gnss_raw_reception {
  bool raw_seen, raw_fresh, sentence_seen, sentence_fresh;
  uint32_t raw_age_ms;       // all ones when unknown
  uint32_t sentence_age_ms;  // all ones when unknown
  uint64_t raw_bytes;
  uint64_t valid_sentences;
  uint64_t rejected_sentences;
};
// GNSS_RECEPTION_STATUS_RESPONSE (184). `reception` null when the raw GNSS
// server did not answer; the Sensor Board counters are 0 when its status was
// not read.
void reply_layout_gnss_reception_status(uint8_t out[GNSS_RECEPTION_STATUS_SIZE],
                                        bool board_online,
                                        const reply_gnss_raw_reception *reception,
                                        uint64_t gnss_uart_errors, uint64_t gnss_fifo_overflows);

// Sources of GNSS_TIMING_STATUS_RESPONSE (182); a null source zeroes its
// fields and clears its flags.
struct reply_timing_board {  // Sensor Board status, only while online
  bool external_synced, nmea_fresh, pps_detected, pps_valid;
  uint64_t nmea_age_us;
  uint64_t second_label_us;
  uint32_t pps_qualifier;
};
struct reply_timing_refclock {
  bool quality_valid;
  int64_t current_offset_ns;
  uint64_t max_abs_offset_ns;
  uint32_t sample_count;
  uint32_t out_of_target_count;
  uint32_t consecutive_out_of_target_count;
};
struct reply_timing_reception {
  bool parsed, fix, dop_valid, position_valid;
  uint32_t age_ms;
  uint32_t pdop, hdop, vdop;  // thousandths
  uint16_t satellites;
  uint8_t fix_quality, fix_mode;
  uint32_t update_count;
  int32_t latitude_e7, longitude_e7, altitude_mm, geoid_separation_mm;
  uint32_t utc_time_of_day_ms;
};
void reply_layout_gnss_timing_status(uint8_t out[GNSS_TIMING_STATUS_SIZE],
                                     const reply_timing_board *board,
                                     const reply_timing_refclock *refclock,
                                     const reply_timing_reception *reception);

// HELLO_RESPONSE (129).
struct reply_hello_fields {
  uint32_t pid;
  uint64_t agent_start_us;
  uint16_t update_status;     // last self-update: 0 none .. 4 failed
  char update_version[16];    // copied as 16 bytes
  bool firmware_known;        // link up, status read, online, version non-zero
  uint32_t firmware_version;  // major << 24 | minor << 16 | patch
};
void reply_layout_hello(uint8_t out[HELLO_RESPONSE_SIZE], const reply_hello_fields &f);

// TIME_RESPONSE (130), PONG (131), TIME_SYNC_RESPONSE (142).
void reply_layout_time(uint8_t out[TIME_RESPONSE_SIZE], uint64_t utc_ms);
void reply_layout_pong(uint8_t out[PONG_SIZE], uint64_t counter, uint64_t utc_ms);
// Both times 0 when either is 0 or the send time is earlier than the receive
// time.
void reply_layout_time_sync(uint8_t out[TIME_SYNC_RESPONSE_SIZE], uint64_t receive_us,
                            uint64_t send_us);

// ROVER_RTCM_STATUS (183); queued bytes clamp to 0xFFFFFFFF.
void reply_layout_rover_rtcm_status(uint8_t out[ROVER_RTCM_STATUS_SIZE], bool enabled,
                                    uint64_t queued_bytes, uint64_t dropped_bytes);
