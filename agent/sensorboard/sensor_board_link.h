// The Sensor Board link: one object per agent that owns the control, data
// and optional GNSS serial lines, their reader threads, the status snapshot,
// the camera profile cache, the IMU and GNSS rings and the reply slots of the
// control-line exchanges.
//
// Functions return 0 or a negative errno unless stated otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct sensor_board_uart_sdk;

struct sensor_board_uart_config {
  char control_device[128];
  int32_t control_baud;
  char data_device[128];
  int32_t data_baud;
  uint32_t heartbeat_timeout_ms;
  uint8_t gprmc_enabled;
  int32_t gprmc_offset_ms;
  char gprmc_latitude[32];
  char gprmc_latitude_hemisphere;
  char gprmc_longitude[32];
  char gprmc_longitude_hemisphere;
};

// Per-IMU record (32 bytes), filled from the IMU samples of IMU 0 and 1.
struct sensor_board_imu_slot {
  uint8_t seen;
  uint8_t fresh;  // computed by get_status: seen and last sample <= 1000 ms old
  uint8_t flags;
  uint16_t sequence;
  uint64_t samples;
  uint64_t last_sample_ms;
  uint64_t timestamp_ns;
};
static_assert(sizeof(sensor_board_imu_slot) == 32);

// IMU status record (24 bytes): from an IMU status frame, or rebuilt from the
// two heartbeat status words.
struct sensor_board_imu_status {
  uint8_t present_count;
  uint8_t present_mask;
  uint8_t reserved_byte;
  uint8_t bit29_mask;
  uint8_t bit31_mask;
  uint8_t init_error_mask;
  uint32_t init_error_reason[2];
  uint32_t status_word[2];
};
static_assert(sizeof(sensor_board_imu_status) == 24);

struct sensor_board_status {
  uint8_t online;
  uint8_t link_started;
  uint64_t last_heartbeat_ms;
  uint64_t heartbeat_count;
  uint32_t command_ack_counter;
  uint32_t firmware_version;  // major << 24 | minor << 16 | patch
  uint8_t crc_form_mode;      // product model code of the 119-character heartbeat
  uint8_t crc_form_fresh;
  uint8_t crc_form_seen;
  uint8_t crc_form_mode_changed;
  uint64_t crc_form_heartbeat_ms;
  uint32_t imu0_status_word;
  uint32_t imu1_status_word;
  uint64_t second_label_us;
  uint8_t time_valid;
  uint32_t time_source;  // 0 internal, 1 host, 2 GNSS
  uint8_t external_synced;
  uint64_t nmea_age_us;
  uint8_t nmea_fresh;
  uint8_t pps_detected;
  uint8_t pps_valid;
  uint32_t pps_qualifier;
  uint64_t heartbeat_realtime_ns;
  uint8_t camera_present_mask;
  uint8_t acquisition_running;
  uint32_t timesync_port_mode;
  uint8_t timesync_port_mode_seen;
  uint32_t error_flags;
  uint8_t imu0_bit31;
  uint8_t imu0_present;
  uint8_t imu0_bit29;
  uint8_t imu0_bit28;
  uint8_t imu0_init_error;
  uint8_t imu0_status_byte;
  uint16_t imu0_status_low;
  uint64_t imu_frames;
  uint16_t imu_last_sequence;
  uint32_t imu_present_mask;
  sensor_board_imu_slot imu_slot[2];
  sensor_board_imu_status imu_status;
  uint64_t imu_status_frames;
  uint64_t imu_crc_errors;
  uint64_t imu_queue_drops;
  uint64_t gnss_frames;
  uint64_t gnss_bytes;
  uint16_t gnss_last_sequence;
  uint64_t gnss_sequence_gaps;
  uint64_t gnss_uart_errors;
  uint64_t gnss_fifo_overflows;
  uint64_t gnss_crc_errors;
  uint64_t gnss_queue_drops;
  uint64_t protocol_errors;
  uint64_t control_read_errors;
  uint64_t data_errors;
  uint64_t gprmc_sent;
  // Complete control lines whose consumer is not part of this agent build
  // (no handler registered for their route).
  uint64_t unhandled_lines;
};

// One IMU sample as queued in the IMU ring (raw board units).
struct sensor_board_imu_sample {
  uint8_t imu;
  uint8_t flags;
  uint16_t sequence;
  uint64_t timestamp_ns;  // board timeline
  uint8_t flag0;
  uint8_t flag1;
  uint8_t flag7;
  int16_t accel[3];  // 4096 counts per g
  int16_t gyro[3];   // 32.8 counts per degree per second
  int8_t temperature;  // 2.07 counts per degree Celsius, 0 = 25 degrees Celsius
};

// One piece of GNSS receiver bytes as queued in the GNSS ring.
struct sensor_board_gnss_chunk {
  uint16_t sequence;
  uint8_t flags;   // bit 0 board GNSS UART error, bit 1 FIFO overflow / gap / drop
  uint8_t length;  // 1..21
  uint8_t data[22];
};

// One camera's descriptor as cached by the link.
struct sensor_board_camera_profile {
  uint8_t kind;  // 0 absent, 1 RAW8, 2 RAW12
  uint8_t variant;
  uint8_t flags;
  uint16_t chip_id;
  uint16_t width;
  uint16_t height;
  uint8_t source_bits;
  uint8_t stored_bits;
  uint8_t bayer;
  uint8_t timing;
  uint8_t descriptor_byte15;
  uint32_t frame_bytes;
  uint32_t rate_mfps;
  uint64_t receive_ms;
  uint8_t descriptor_version;
};
static_assert(sizeof(sensor_board_camera_profile) == 40);

struct sensor_board_gnss_uart_status {
  uint8_t configured;
  uint8_t open;
  uint64_t bytes;
  uint64_t decode_errors;
  uint64_t reader_exits;
  uint64_t sequence_gaps;
};

sensor_board_uart_config *sensor_board_uart_config_default(sensor_board_uart_config *config);

int sensor_board_uart_sdk_create(const sensor_board_uart_config *config, sensor_board_uart_sdk **out);
int sensor_board_uart_sdk_set_gnss_device(sensor_board_uart_sdk *sdk, const char *path, int baud);
int sensor_board_uart_sdk_start(sensor_board_uart_sdk *sdk);
int sensor_board_uart_sdk_stop(sensor_board_uart_sdk *sdk);
void sensor_board_uart_sdk_destroy(sensor_board_uart_sdk *sdk);

int sensor_board_uart_sdk_get_status(sensor_board_uart_sdk *sdk, sensor_board_status *out);
// out[0] time-sync port boot status (0..3), out[1] its age in ms.
int sensor_board_uart_sdk_get_timesync_boot_status(sensor_board_uart_sdk *sdk, int32_t out[2]);
int sensor_board_uart_sdk_get_gnss_uart_status(sensor_board_uart_sdk *sdk, sensor_board_gnss_uart_status *out);

// Raw sends: the byte count, or -1 with errno.
long sensor_board_uart_sdk_send(sensor_board_uart_sdk *sdk, const void *data, size_t len);
long sensor_board_uart_sdk_send_control_unlocked(sensor_board_uart_sdk *sdk, const void *data, size_t len);
long sensor_board_uart_sdk_send_data(sensor_board_uart_sdk *sdk, const void *data, size_t len);

// Rings. timeout_ms 0 polls: -EAGAIN when empty and running, -ESHUTDOWN when
// empty and stopped. Otherwise waits: -ETIMEDOUT, -ESHUTDOWN when the link
// stops with the ring empty.
int sensor_board_uart_sdk_read_imu(sensor_board_uart_sdk *sdk, sensor_board_imu_sample *out, uint32_t timeout_ms);
size_t sensor_board_uart_sdk_flush_imu(sensor_board_uart_sdk *sdk);
int sensor_board_uart_sdk_read_gnss(sensor_board_uart_sdk *sdk, sensor_board_gnss_chunk *out, uint32_t timeout_ms);
size_t sensor_board_uart_sdk_flush_gnss(sensor_board_uart_sdk *sdk);

const char *sensor_board_imu_init_error_reason_name(uint32_t reason);
