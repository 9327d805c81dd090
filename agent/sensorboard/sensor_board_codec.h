// Text codecs of the Sensor Board's ASCII commands and replies: command line
// formatting with argument checks, the exposure line, camera profile
// descriptors (CPS1) and the manual exposure-rows exchange (CMQ/CME, CMS).
// Pure functions: no link, no I/O, so both the link and its tests use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensorboard/sensor_board_link.h"

// Exposure configuration of the four cameras, shared by the runtime (which
// owns the current value), the Sensor Board link (which sends it whole) and
// the camera pipeline's jobs.
struct camera_exposure_config {
  uint8_t auto_mask;          // bit i: camera i uses automatic exposure
  uint8_t target_brightness;  // automatic-exposure target, 1..255
  uint32_t min_exposure_us;
  uint32_t max_exposure_us;
  uint32_t min_gain;  // 1024 = unit gain
  uint32_t max_gain;
  uint32_t exposure_us[4];
  uint32_t gain[4];
  uint8_t unified;  // one automatic exposure for all four cameras
};

enum : uint8_t {
  SENSOR_BOARD_PROFILE_ABSENT = 0,
  SENSOR_BOARD_PROFILE_RAW8 = 1,
  SENSOR_BOARD_PROFILE_RAW12 = 2,
};

// Parsed manual-rows reply (12 bytes). The exchange's result is the 10 bytes
// from `sequence` on (`sensor_board_manual_rows_result`).
struct sensor_board_manual_rows_result {
  uint16_t sequence;
  uint8_t camera;
  uint8_t status;
  uint16_t rows;
  uint16_t frame_length;
  uint16_t line_length;
};
struct sensor_board_manual_rows_reply {
  uint8_t policy;
  uint8_t reserved;
  sensor_board_manual_rows_result r;
};
static_assert(sizeof(sensor_board_manual_rows_result) == 10);
static_assert(sizeof(sensor_board_manual_rows_reply) == 12);

// Reply slot of the manual-rows exchange, kept in the link object under its
// state mutex: the waiting exchange registers here, the control-line parser
// offers every "CMS1,"/"CMS2," line to it.
struct sensor_board_manual_rows_slot {
  uint8_t active;
  uint8_t ready;
  uint8_t policy;
  uint8_t camera;
  uint16_t sequence;
  uint16_t request_counter;  // last sequence handed out; 0xFFFF is final
  sensor_board_manual_rows_reply reply;
};

// Called by the control-line parser with the state mutex held: stores a
// reply that parses under the waiting policy and names the waiting sequence
// and camera. Returns true when the line was taken.
bool sensor_board_manual_rows_slot_offer(sensor_board_manual_rows_slot *slot, const char *line,
                                         size_t len);

// Exact byte lengths of the command lines (line feed included).
enum : size_t {
  SENSOR_BOARD_RUN_LEN = 6,
  SENSOR_BOARD_CFG_LEN = 14,
  SENSOR_BOARD_GBR_LEN = 13,
  SENSOR_BOARD_TSM_LEN = 6,
  SENSOR_BOARD_UTC_LEN = 30,
  SENSOR_BOARD_EXPOSURE_LEN = 117,
  SENSOR_BOARD_CPQ_LEN = 7,
  SENSOR_BOARD_MANUAL_ROWS_LEN = 17,
  SENSOR_BOARD_CPS_LINE_LEN = 63,
  SENSOR_BOARD_MANUAL_REPLY_LEN = 29,
};

// Firmware versions up to this value do not acknowledge ASCII commands.
constexpr uint32_t SENSOR_BOARD_MIN_ACK_FIRMWARE = 0x00040000u;

// Argument checks.
bool sensor_board_camera_fps_supported(uint32_t fps);  // 1..30
bool sensor_board_imu_rate_supported(uint32_t hz);     // 25..2000 from the fixed set
bool sensor_board_gnss_uart_baud_supported(uint32_t baud);

// 1000000 / fps - 5000 for fps 1..30, else 0.
uint32_t sensor_board_camera_max_exposure_us(uint32_t fps);

// Line builders. Each writes the line (NUL-terminated when room allows) and
// returns its length, -EINVAL for a bad argument or a buffer too small to hold
// the line and its NUL.
int sensor_board_format_run(char *buf, size_t size, bool enable);
int sensor_board_format_rates(char *buf, size_t size, uint32_t camera_fps, uint32_t imu_hz);
int sensor_board_format_gnss_baud(char *buf, size_t size, uint32_t baud);
int sensor_board_format_timesync_mode(char *buf, size_t size, uint32_t mode);
int sensor_board_format_host_utc(char *buf, size_t size, uint64_t target_us, uint32_t delay_us);
int sensor_board_format_profile_query(char *buf, size_t size, unsigned camera);

// Target and delay of a host UTC command issued at realtime `now_us` with the
// host's correction: target is two seconds after the start of the current
// corrected second; the delay removes the line's own transfer time at
// `control_baud`. -EINVAL for a non-positive baud, -ERANGE for a negative
// corrected time or a delay outside 1000..3000000 µs.
int sensor_board_host_utc_plan(int64_t now_us, int64_t correction_us, int32_t control_baud,
                               uint64_t *target_us, uint32_t *delay_us);

// Exposure configuration: 0 when the board would accept it, else -EINVAL.
int sensor_board_exposure_config_check(const camera_exposure_config *config);
// "EX4,..." (unified) or "EX3,...": checks, then 117 bytes.
int sensor_board_format_exposure_line(char *buf, size_t size, const camera_exposure_config *config);

// CPS1 descriptor line (without line feed or carriage return). 0 and `out`
// filled (receive_ms left 0) or -EINVAL / -EPROTO / -EBADMSG (CRC).
int sensor_board_camera_profile_parse(const char *line, size_t len, sensor_board_camera_profile *out);

// Manual rows. Commands: "CM" + Q/E + policy digit + ",%04X,%X,%04X\n".
int sensor_board_manual_policy_command(unsigned policy, char *buf, size_t size, uint16_t sequence,
                                       unsigned camera, bool set, uint32_t rows);
int sensor_board_manual_rows_command(char *buf, size_t size, uint16_t sequence, unsigned camera,
                                     bool set, uint32_t rows);
// Reply "CMS<policy>,...", 29 characters. 0, -EINVAL (bad arguments) or
// -EPROTO (anything malformed).
int sensor_board_manual_policy_parse(unsigned policy, const char *line, size_t len,
                                     sensor_board_manual_rows_reply *out);
int sensor_board_manual_rows_parse(const char *line, size_t len, sensor_board_manual_rows_reply *out);
// Checks a parsed reply against its request: -EPROTO for a mismatch, the
// status table's errno for a non-zero status, 0 otherwise.
int sensor_board_manual_policy_match(unsigned policy, const sensor_board_manual_rows_reply *reply,
                                     uint16_t sequence, unsigned camera, bool set, uint32_t rows);
int sensor_board_manual_rows_match(const sensor_board_manual_rows_reply *reply, uint16_t sequence,
                                   unsigned camera, bool set, uint32_t rows);

// Camera reply status 0..8 to 0 or a negative errno; unknown codes -EPROTO.
int sensor_board_camera_reply_status_errno(unsigned status);
