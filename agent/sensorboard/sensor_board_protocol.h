// Pure codecs of the Sensor Board serial protocol: the 32-byte data-line
// frames, the heartbeat line, checksums and small byte/time helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "sensorboard/sensor_board_link.h"

inline constexpr size_t SENSOR_BOARD_DATA_FRAME_SIZE = 32;
inline constexpr uint8_t SENSOR_BOARD_FRAME_MAGIC0 = 0xA5;
inline constexpr uint8_t SENSOR_BOARD_FRAME_MAGIC1 = 0x5A;
inline constexpr uint8_t SENSOR_BOARD_FRAME_VERSION = 1;
inline constexpr uint8_t SENSOR_BOARD_FRAME_PAYLOAD = 25;
inline constexpr uint8_t SENSOR_BOARD_FRAME_IMU = 1;
inline constexpr uint8_t SENSOR_BOARD_FRAME_IMU_STATUS = 2;
inline constexpr uint8_t SENSOR_BOARD_FRAME_GNSS = 3;
inline constexpr uint8_t SENSOR_BOARD_GNSS_MAX_CHUNK = 21;

uint16_t sensor_board_protocol_crc16_ccitt(const void *data, size_t len);
uint32_t sensor_board_crc32_update(uint32_t crc, const void *data, size_t len);

// -EINVAL (null, length other than 32), -EPROTO (magic, version, type,
// length byte, GNSS length, status reason), -EBADMSG (CRC), or 0.
int sensor_board_protocol_parse_imu_frame(const uint8_t *frame, size_t len, sensor_board_imu_sample *out);
int sensor_board_protocol_parse_imu_status_frame(const uint8_t *frame, size_t len, sensor_board_imu_status *out);
int sensor_board_protocol_parse_gnss_frame(const uint8_t *frame, size_t len, sensor_board_gnss_chunk *out);

// Every column of one heartbeat line.
struct sensor_board_heartbeat {
  size_t length;  // 70, 73, 93, 105, 108, 111 or 119
  uint32_t imu0_status_word;
  uint32_t imu1_status_word;
  uint32_t command_ack_counter;
  uint64_t second_label_us;
  uint32_t firmware_version;
  uint8_t camera_present_mask;
  uint8_t acquisition_running;
  uint32_t error_flags;
  uint32_t time_source;
  uint64_t nmea_age_us;
  uint8_t nmea_fresh;
  uint8_t pps_detected;
  uint8_t pps_valid;
  uint32_t pps_qualifier;
  uint8_t timesync_port_mode;    // 108 characters and longer
  uint8_t timesync_boot_status;  // 111 characters and longer
  uint8_t product_code;          // 119 characters
  uint16_t crc;                  // 119 characters
};

// Parses a heartbeat line (line feed and carriage return already removed).
// 0, or -EINVAL for a null argument, a length outside the seven forms or any
// column rule broken.
int sensor_board_protocol_parse_heartbeat_line(const char *line, size_t len, sensor_board_heartbeat *out);
// The same on a NUL-terminated line, with the outputs as separate values.
int sensor_board_protocol_parse_heartbeat_ex(const char *line, uint32_t *imu0_status_word,
                                             uint32_t *imu1_status_word, uint32_t *command_ack_counter,
                                             uint64_t *second_label_us, uint32_t *firmware_version,
                                             uint8_t *camera_present_mask, uint8_t *acquisition_running,
                                             uint32_t *error_flags, uint32_t *time_source, uint64_t *nmea_age_us,
                                             uint8_t *nmea_fresh, uint8_t *pps_detected, uint8_t *pps_valid,
                                             uint32_t *pps_qualifier);
int sensor_board_protocol_parse_heartbeat(const char *line, uint32_t *imu0_status_word,
                                          uint32_t *imu1_status_word, uint32_t *command_ack_counter,
                                          uint64_t *second_label_us, uint32_t *firmware_version,
                                          uint8_t *camera_present_mask, uint8_t *acquisition_running,
                                          uint32_t *error_flags, uint32_t *time_source, uint64_t *nmea_age_us,
                                          uint8_t *nmea_fresh);

uint16_t sensor_board_read_le16(const void *p);
uint32_t sensor_board_read_le32(const void *p);
void sensor_board_write_le16(void *p, uint16_t v);
void sensor_board_write_le32(void *p, uint32_t v);

uint64_t sensor_board_monotonic_ms();
uint64_t sensor_board_realtime_ns();
void sensor_board_timespec_add_ns(struct timespec *ts, uint64_t ns);
bool sensor_board_timespec_not_after(const struct timespec *a, const struct timespec *b);
