/*
 * Decodes what the Sensor Board sends: 32-byte binary frames with IMU samples, IMU status or GNSS
 * data, and heartbeat text lines. A frame passes the shared header check, then the CRC, and only
 * then are its fields read; a heartbeat is checked by length, separators and field ranges. Each
 * parser fills a local record and copies it out at the end, so a rejected input leaves the
 * caller's output untouched. The small CRC, byte-order and time helpers hold no state.
 */
#include "sensorboard/sensor_board_protocol.h"

#include <cerrno>
#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/agent_time.h"
#include "base/agent_text.h"

uint16_t sensor_board_protocol_crc16_ccitt(const void *data, size_t len) {
  return orvex::crc16_ccitt_false(data, len);
}

// Continues a running CRC-32: pass the previous result as crc to go on with the next block.
uint32_t sensor_board_crc32_update(uint32_t crc, const void *data, size_t len) {
  return orvex::crc32_update(crc, data, len);
}

uint16_t sensor_board_read_le16(const void *p) { return orvex::le::load16(p); }
uint32_t sensor_board_read_le32(const void *p) { return orvex::le::load32(p); }
void sensor_board_write_le16(void *p, uint16_t v) { orvex::le::store16(p, v); }
void sensor_board_write_le32(void *p, uint32_t v) { orvex::le::store32(p, v); }

uint64_t sensor_board_monotonic_ms() { return monotonic_ms(); }

uint64_t sensor_board_realtime_ns() {
  struct timespec ts {};
  // Returns 0 when the clock cannot be read or stands before 1970, so callers can take 0 as "no
  // time".
  if (agent_clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Expects tv_nsec below one second on entry, so one carry is enough. Adding 1,200,000,000 ns to 5
// s + 900,000,000 ns gives 6 s + 1,100,000,000 ns, which becomes 7 s + 100,000,000 ns.
void sensor_board_timespec_add_ns(struct timespec *ts, uint64_t ns) {
  ts->tv_sec += static_cast<time_t>(ns / 1'000'000'000ull);
  ts->tv_nsec += static_cast<long>(ns % 1'000'000'000ull);
  if (ts->tv_nsec >= 1'000'000'000L) {
    ts->tv_nsec -= 1'000'000'000L;
    ++ts->tv_sec;
  }
}

// Equal times give true. Both values must have tv_nsec below one second, or the comparison by
// seconds first goes wrong.
bool sensor_board_timespec_not_after(const struct timespec *a, const struct timespec *b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec <= b->tv_nsec);
}

namespace {

// Common checks of a 32-byte frame of the given type.
int check_frame(const uint8_t *frame, size_t len, uint8_t type, const void *out) {
  if (!frame || !out || len != SENSOR_BOARD_DATA_FRAME_SIZE) return -EINVAL;
  if (frame[0] != SENSOR_BOARD_FRAME_MAGIC0 || frame[1] != SENSOR_BOARD_FRAME_MAGIC1 ||
      frame[2] != SENSOR_BOARD_FRAME_VERSION || frame[3] != type || frame[4] != SENSOR_BOARD_FRAME_PAYLOAD)
    return -EPROTO;
  return 0;
}

// Covers bytes 2 to 29, leaving out the two magic bytes; the CRC itself is in bytes 30 and 31.
// Call it only after check_frame, which makes sure that all 32 bytes are there.
bool crc_ok(const uint8_t *frame) {
  return sensor_board_protocol_crc16_ccitt(frame + 2, 28) == orvex::le::load16(frame + 30);
}

}  // namespace

int sensor_board_protocol_parse_imu_frame(const uint8_t *frame, size_t len, sensor_board_imu_sample *out) {
  int rc = check_frame(frame, len, SENSOR_BOARD_FRAME_IMU, out);
  if (rc) return rc;
  if (!crc_ok(frame)) return -EBADMSG;
  using orvex::le::load16;
  sensor_board_imu_sample s{};
  s.imu = frame[5];
  s.flags = frame[6];
  s.sequence = load16(frame + 7);
  s.timestamp_ns = orvex::le::load64(frame + 9);
  s.flag0 = s.flags & 1u;
  s.flag1 = (s.flags >> 1) & 1u;
  s.flag7 = (s.flags >> 7) & 1u;
  // Accelerometer values start at bytes 17, 19 and 21, gyroscope values at 23, 25 and 27. The cast
  // restores the sign, so 0xFFFE becomes -2; the values stay raw, without scaling.
  for (int i = 0; i < 3; ++i) {
    s.accel[i] = static_cast<int16_t>(load16(frame + 17 + 2 * i));
    s.gyro[i] = static_cast<int16_t>(load16(frame + 23 + 2 * i));
  }
  s.temperature = static_cast<int8_t>(frame[29]);
  *out = s;
  return 0;
}

int sensor_board_protocol_parse_imu_status_frame(const uint8_t *frame, size_t len, sensor_board_imu_status *out) {
  int rc = check_frame(frame, len, SENSOR_BOARD_FRAME_IMU_STATUS, out);
  if (rc) return rc;
  // The CRC first: a payload byte damaged on the line is a CRC error, not a
  // protocol error (those also revoke state snapshots of the link).
  if (!crc_ok(frame)) return -EBADMSG;
  // The board may send reasons 0 to 4 only; 5 is kept for the value filled in below.
  if (frame[19] > 4 || frame[20] > 4) return -EPROTO;
  sensor_board_imu_status st{};
  st.present_count = frame[5];
  st.present_mask = frame[6];
  st.reserved_byte = frame[7];
  st.bit29_mask = frame[8];
  st.bit31_mask = frame[9];
  st.init_error_mask = frame[10];
  st.status_word[0] = orvex::le::load32(frame + 11);
  st.status_word[1] = orvex::le::load32(frame + 15);
  st.init_error_reason[0] = frame[19];
  st.init_error_reason[1] = frame[20];
  for (int n = 0; n < 2; ++n) {
    // Makes mask and reasons agree: a reason without its error bit is dropped, and an error bit
    // without a reason gets 5, which the name function reports as "unknown".
    if (!(st.init_error_mask & (1u << n))) st.init_error_reason[n] = 0;
    else if (st.init_error_reason[n] == 0) st.init_error_reason[n] = 5;
  }
  // An absent IMU 1 always reports WHO_AM_I mismatch: that is not an error.
  if (!(st.present_mask & 2u) && st.init_error_reason[1] == 1) {
    // With present mask 1, error mask 2 and reason 1 for IMU 1, both mask and reason end up 0.
    // Other reasons of an absent IMU 1 remain errors.
    st.init_error_mask &= static_cast<uint8_t>(~2u);
    st.init_error_reason[1] = 0;
  }
  *out = st;
  return 0;
}

int sensor_board_protocol_parse_gnss_frame(const uint8_t *frame, size_t len, sensor_board_gnss_chunk *out) {
  int rc = check_frame(frame, len, SENSOR_BOARD_FRAME_GNSS, out);
  if (rc) return rc;
  if (!crc_ok(frame)) return -EBADMSG;
  // Bounds the copy below. A length of 5 takes bytes 9 to 13, and the rest of the record's data
  // stays zero.
  if (frame[8] == 0 || frame[8] > SENSOR_BOARD_GNSS_MAX_CHUNK) return -EPROTO;
  sensor_board_gnss_chunk c{};
  c.sequence = orvex::le::load16(frame + 5);
  c.flags = frame[7];
  c.length = frame[8];
  std::memcpy(c.data, frame + 9, c.length);
  *out = c;
  return 0;
}

const char *sensor_board_imu_init_error_reason_name(uint32_t reason) {
  switch (reason) {
    case 0: return "none";
    case 1: return "WHO_AM_I mismatch";
    case 2: return "configuration readback mismatch";
    case 3: return "FIFO SPI bus invalid";
    case 4: return "sample timeout";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------
// Heartbeat

namespace {

// A fixed-width hex field; false on any non-hex character.
bool hex_field(const char *line, size_t pos, size_t width, uint64_t *out) {
  return agent_text_hex_field(line + pos, width, out);
}

// "0" followed by a digit in lo..hi.
bool digit_field(const char *line, size_t pos, char lo, char hi, uint8_t *out) {
  if (line[pos] != '0' || line[pos + 1] < lo || line[pos + 1] > hi) return false;
  *out = static_cast<uint8_t>(line[pos + 1] - '0');
  return true;
}

// Comma positions of the longest line. The shorter forms are prefixes of it that end just before
// one of these positions, so one table serves all lengths.
constexpr size_t kSeparators[] = {2, 11, 20, 29, 46, 55, 58, 61, 70, 73, 76, 93, 96, 105, 108, 111, 114};

}  // namespace

int sensor_board_protocol_parse_heartbeat_line(const char *line, size_t len, sensor_board_heartbeat *out) {
  if (!line || !out) return -EINVAL;
  // The fields are read at fixed positions without further bounds checks, so only these lengths
  // may pass. Fields that a shorter form lacks stay zero, apart from the time source, which is
  // derived.
  if (len != 70 && len != 73 && len != 93 && len != 105 && len != 108 && len != 111 && len != 119) return -EINVAL;
  if (std::memcmp(line, "HB,", 3) != 0) return -EINVAL;
  for (size_t sep : kSeparators)
    if (sep < len && line[sep] != ',') return -EINVAL;

  sensor_board_heartbeat hb{};
  hb.length = len;
  uint64_t v = 0;
  if (!hex_field(line, 3, 8, &v)) return -EINVAL;
  hb.imu0_status_word = static_cast<uint32_t>(v);
  if (!hex_field(line, 12, 8, &v)) return -EINVAL;
  hb.imu1_status_word = static_cast<uint32_t>(v);
  if (!hex_field(line, 21, 8, &v)) return -EINVAL;
  hb.command_ack_counter = static_cast<uint32_t>(v);
  if (!hex_field(line, 30, 16, &hb.second_label_us)) return -EINVAL;
  if (!hex_field(line, 47, 8, &v)) return -EINVAL;
  hb.firmware_version = static_cast<uint32_t>(v);
  if (!hex_field(line, 56, 2, &v) || v > 0x0F) return -EINVAL;
  hb.camera_present_mask = static_cast<uint8_t>(v);
  if (!hex_field(line, 59, 2, &v) || v > 1) return -EINVAL;
  hb.acquisition_running = static_cast<uint8_t>(v);
  // Only bits 0 to 4 and 8 to 15 may be set: 0x00000100 passes, 0x00000020 rejects the line.
  if (!hex_field(line, 62, 8, &v) || (v & ~0xFF1Full)) return -EINVAL;
  hb.error_flags = static_cast<uint32_t>(v);

  if (len == 70) {
    // The 70-character form has no time source field, so a nonzero second label counts as source
    // 1.
    hb.time_source = hb.second_label_us != 0 ? 1 : 0;
  } else {
    if (!hex_field(line, 71, 2, &v) || v > 2) return -EINVAL;
    // A time source without a label is a contradiction; a label with source 0 is accepted.
    if (v != 0 && hb.second_label_us == 0) return -EINVAL;
    hb.time_source = static_cast<uint32_t>(v);
  }
  if (len >= 93) {
    if (!hex_field(line, 77, 16, &hb.nmea_age_us)) return -EINVAL;
    if (!hex_field(line, 74, 2, &v) || v > 1) return -EINVAL;
    // The age is read before this flag because a fresh mark holds only with time source 2 and an
    // age of at most 800000 us; 800001 rejects the line.
    if (v == 1 && (hb.time_source != 2 || hb.nmea_age_us > 800000)) return -EINVAL;
    hb.nmea_fresh = static_cast<uint8_t>(v);
  }
  if (len >= 105) {
    uint64_t flags = 0;
    if (!hex_field(line, 94, 2, &flags) || flags > 3) return -EINVAL;
    if (!hex_field(line, 97, 8, &v)) return -EINVAL;
    hb.pps_qualifier = static_cast<uint32_t>(v);
    // Bit 1 (valid) needs bit 0 (detected) and a qualifier of at least 5000. Flags 2 always fail,
    // flags 3 fail with 4999, and flags 1 pass with any qualifier.
    if ((flags & 2u) && (!(flags & 1u) || hb.pps_qualifier < 5000)) return -EINVAL;
    hb.pps_detected = flags & 1u;
    hb.pps_valid = (flags >> 1) & 1u;
  }
  if (len >= 108) {
    if (!digit_field(line, 106, '0', '2', &hb.timesync_port_mode)) return -EINVAL;
    // Port mode 1 excludes PPS, fresh NMEA and time source 2, so a line that claims both is
    // refused.
    if (hb.timesync_port_mode == 1 &&
        (hb.pps_detected || hb.pps_valid || hb.nmea_fresh || hb.time_source == 2))
      return -EINVAL;
  }
  if (len >= 111 && !digit_field(line, 109, '0', '3', &hb.timesync_boot_status)) return -EINVAL;
  if (len == 119) {
    if (!digit_field(line, 112, '1', '3', &hb.product_code)) return -EINVAL;
    if (!hex_field(line, 115, 4, &v)) return -EINVAL;
    hb.crc = static_cast<uint16_t>(v);
    // Covers characters 0 to 113, without the comma before the CRC field. The shorter forms carry
    // no CRC, and a mismatch gives -EINVAL here, not the -EBADMSG of the binary frames.
    if (sensor_board_protocol_crc16_ccitt(line, 114) != hb.crc) return -EINVAL;
  }
  *out = hb;
  return 0;
}

int sensor_board_protocol_parse_heartbeat_ex(const char *line, uint32_t *imu0_status_word,
                                             uint32_t *imu1_status_word, uint32_t *command_ack_counter,
                                             uint64_t *second_label_us, uint32_t *firmware_version,
                                             uint8_t *camera_present_mask, uint8_t *acquisition_running,
                                             uint32_t *error_flags, uint32_t *time_source, uint64_t *nmea_age_us,
                                             uint8_t *nmea_fresh, uint8_t *pps_detected, uint8_t *pps_valid,
                                             uint32_t *pps_qualifier) {
  // Every output is required, even one the caller does not need.
  if (!line || !imu0_status_word || !imu1_status_word || !command_ack_counter || !second_label_us ||
      !firmware_version || !camera_present_mask || !acquisition_running || !error_flags || !time_source ||
      !nmea_age_us || !nmea_fresh || !pps_detected || !pps_valid || !pps_qualifier)
    return -EINVAL;
  sensor_board_heartbeat hb{};
  // The line must be NUL-terminated and stripped of its line ending: a trailing newline makes 70
  // characters 71, which is rejected. Port mode, boot status, product code and CRC are checked but
  // not handed out.
  const int rc = sensor_board_protocol_parse_heartbeat_line(line, std::strlen(line), &hb);
  if (rc) return rc;
  *imu0_status_word = hb.imu0_status_word;
  *imu1_status_word = hb.imu1_status_word;
  *command_ack_counter = hb.command_ack_counter;
  *second_label_us = hb.second_label_us;
  *firmware_version = hb.firmware_version;
  *camera_present_mask = hb.camera_present_mask;
  *acquisition_running = hb.acquisition_running;
  *error_flags = hb.error_flags;
  *time_source = hb.time_source;
  *nmea_age_us = hb.nmea_age_us;
  *nmea_fresh = hb.nmea_fresh;
  *pps_detected = hb.pps_detected;
  *pps_valid = hb.pps_valid;
  *pps_qualifier = hb.pps_qualifier;
  return 0;
}

int sensor_board_protocol_parse_heartbeat(const char *line, uint32_t *imu0_status_word,
                                          uint32_t *imu1_status_word, uint32_t *command_ack_counter,
                                          uint64_t *second_label_us, uint32_t *firmware_version,
                                          uint8_t *camera_present_mask, uint8_t *acquisition_running,
                                          uint32_t *error_flags, uint32_t *time_source, uint64_t *nmea_age_us,
                                          uint8_t *nmea_fresh) {
  // Stand in for the PPS outputs, since the extended parser refuses null pointers. The PPS rules
  // still apply, so a line with contradictory PPS fields fails here too.
  uint8_t detected = 0, valid = 0;
  uint32_t qualifier = 0;
  return sensor_board_protocol_parse_heartbeat_ex(line, imu0_status_word, imu1_status_word, command_ack_counter,
                                                  second_label_us, firmware_version, camera_present_mask,
                                                  acquisition_running, error_flags, time_source, nmea_age_us,
                                                  nmea_fresh, &detected, &valid, &qualifier);
}
