/*
 * Builds the text lines sent to the sensor board and checks and decodes the lines it sends back.
 * Formatters check their arguments, print at fixed field widths and return the character count, or
 * a negative errno when the line would not have its exact length. Parsers test length and prefix
 * before reading fields at fixed offsets, and fill the caller's output only after the last check
 * has passed. A manual rows exchange runs in order: build the command, offer incoming lines to a
 * slot until one is taken, then match that reply against the same request arguments. No state is
 * kept here between calls; the slot belongs to the caller.
 */
#include "sensorboard/sensor_board_codec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "base/agent_text.h"
#include "orvex/common/value_sets.hpp"

namespace {

// snprintf that insists on exactly `expect` characters fitting with the NUL.
template <typename... Args>
int format_exact(char *buf, size_t size, size_t expect, const char *fmt, Args... args) {
  if (!buf || size < expect + 1) return -EINVAL;
  int n = std::snprintf(buf, size, fmt, args...);
  // Printf widths are minimums, so an oversized value lengthens the line instead of being cut:
  // 65536 under %04X prints five digits. Such a line ends as -EIO, though the buffer may already
  // hold its text, so callers must check the result before sending.
  if (n < 0 || static_cast<size_t>(n) != expect) return -EIO;
  return n;
}

// Fixed-width hexadecimal field; false on any non-hex character.
bool parse_hex(const char *p, size_t width, uint32_t *out) { return agent_text_hex_field32(p, width, out); }

}  // namespace

bool sensor_board_camera_fps_supported(uint32_t fps) {
  return orvex::values::camera_fps_supported(fps);
}

bool sensor_board_imu_rate_supported(uint32_t hz) {
  return orvex::values::sensor_board_imu_rate_supported(hz);
}

bool sensor_board_gnss_uart_baud_supported(uint32_t baud) {
  return orvex::values::gnss_uart_baud_supported(baud);
}

uint32_t sensor_board_camera_max_exposure_us(uint32_t fps) {
  // The rate check comes before the division, and an unsupported rate yields 0 rather than an
  // errno. The limit is one frame period less 5000 us; a rate of 10, for instance, works out as
  // 100000 - 5000 = 95000.
  if (!sensor_board_camera_fps_supported(fps)) return 0;
  return 1000000u / fps - 5000u;
}

int sensor_board_format_run(char *buf, size_t size, bool enable) {
  return format_exact(buf, size, SENSOR_BOARD_RUN_LEN, "RUN,%d\n", enable ? 1 : 0);
}

int sensor_board_format_rates(char *buf, size_t size, uint32_t camera_fps, uint32_t imu_hz) {
  if (!sensor_board_camera_fps_supported(camera_fps) || !sensor_board_imu_rate_supported(imu_hz))
    return -EINVAL;
  // Rates travel as hexadecimal, not decimal: 200 is sent as 00C8.
  return format_exact(buf, size, SENSOR_BOARD_CFG_LEN, "CFG,%04X,%04X\n", camera_fps, imu_hz);
}

int sensor_board_format_gnss_baud(char *buf, size_t size, uint32_t baud) {
  if (!sensor_board_gnss_uart_baud_supported(baud)) return -EINVAL;
  return format_exact(buf, size, SENSOR_BOARD_GBR_LEN, "GBR,%08X\n", baud);
}

int sensor_board_format_timesync_mode(char *buf, size_t size, uint32_t mode) {
  // The mode is printed with a plain %u, so this bound also keeps it to one digit and the line at
  // its fixed length.
  if (mode > 2) return -EINVAL;
  return format_exact(buf, size, SENSOR_BOARD_TSM_LEN, "TSM,%u\n", mode);
}

int sensor_board_format_host_utc(char *buf, size_t size, uint64_t target_us, uint32_t delay_us) {
  // The two fields cover the full 64-bit and 32-bit ranges, so no value can widen the line. Its 30
  // characters are the count sensor_board_host_utc_plan uses for the transfer time; change both
  // together.
  return format_exact(buf, size, SENSOR_BOARD_UTC_LEN, "UTC,%016llX,%08X\n",
                      static_cast<unsigned long long>(target_us), delay_us);
}

int sensor_board_format_profile_query(char *buf, size_t size, unsigned camera) {
  if (camera > 3) return -EINVAL;
  return format_exact(buf, size, SENSOR_BOARD_CPQ_LEN, "CPQ1,%u\n", camera);
}

// Picks a whole second on the corrected clock as the target, and the delay that remains until then
// once the line has been transmitted. Example with now 10300000, correction 0 and 115200 baud: the
// target is 12000000, the transfer rounds up to 2605, and the delay is 1700000 - 2605 = 1697395.
int sensor_board_host_utc_plan(int64_t now_us, int64_t correction_us, int32_t control_baud,
                               uint64_t *target_us, uint32_t *delay_us) {
  if (!target_us || !delay_us || control_baud <= 0) return -EINVAL;
  if (now_us < 0) return -ERANGE;
  // Keeps the corrected time from going negative. The division below truncates toward zero, so it
  // rounds down to a whole second only for non-negative values.
  if (correction_us < 0 && now_us < -correction_us) return -ERANGE;
  // Both terms are far below 2^62 for any realistic clock; guard anyway.
  if (correction_us > (INT64_C(1) << 62) || now_us > (INT64_C(1) << 62)) return -ERANGE;
  const int64_t corrected = now_us + correction_us;
  // Adding two seconds to the rounded-down time leaves more than one and at most two seconds, so
  // there is room for the transfer even just before a second boundary.
  const int64_t target = (corrected / 1000000) * 1000000 + 2000000;
  // 30 characters of 10 bits each at the control line's rate.
  const int64_t transfer = (300000000LL + control_baud - 1) / control_baud;
  const int64_t delay = target - correction_us - now_us - transfer;
  // A slow line can use up the margin: at 300 baud the transfer takes 1000000 us, so a clock 500
  // us before the next second leaves a delay of only 500 and is refused.
  if (delay < 1000 || delay > 3000000) return -ERANGE;
  *target_us = static_cast<uint64_t>(target);
  *delay_us = static_cast<uint32_t>(delay);
  return 0;
}

int sensor_board_exposure_config_check(const camera_exposure_config *c) {
  if (!c) return -EINVAL;
  if (c->auto_mask >= 16) return -EINVAL;
  // Unified mode needs the automatic bit of all four cameras set.
  if (c->unified && c->auto_mask != 15) return -EINVAL;
  if (c->target_brightness == 0) return -EINVAL;
  if (c->min_exposure_us < 50) return -EINVAL;
  if (c->max_exposure_us < 50 || c->max_exposure_us > 995000 || c->max_exposure_us < c->min_exposure_us)
    return -EINVAL;
  if (c->min_gain < 1024) return -EINVAL;
  // Together with the multiple-of-32 rule below, the largest gain that passes is 126976.
  if (c->max_gain >= 126977 || c->max_gain < c->min_gain) return -EINVAL;
  if (c->min_gain % 32 != 0 || c->max_gain % 32 != 0) return -EINVAL;
  // The per-camera values must lie within the limits even for cameras whose automatic bit is set,
  // because the line carries all four either way.
  for (int i = 0; i < 4; ++i) {
    if (c->exposure_us[i] < c->min_exposure_us || c->exposure_us[i] > c->max_exposure_us) return -EINVAL;
    if (c->gain[i] < c->min_gain || c->gain[i] > c->max_gain || c->gain[i] % 32 != 0) return -EINVAL;
  }
  return 0;
}

int sensor_board_format_exposure_line(char *buf, size_t size, const camera_exposure_config *c) {
  // The check runs before anything is printed, so a refused configuration leaves the buffer
  // untouched. It also holds the mask below 16, which keeps its %1X field to one digit.
  int rc = sensor_board_exposure_config_check(c);
  if (rc) return rc;
  return format_exact(buf, size, SENSOR_BOARD_EXPOSURE_LEN,
                      "EX%c,%1X,%02X,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X,%08X\n",
                      c->unified ? '4' : '3', static_cast<unsigned>(c->auto_mask),
                      static_cast<unsigned>(c->target_brightness), c->min_exposure_us,
                      c->max_exposure_us, c->min_gain, c->max_gain, c->exposure_us[0],
                      c->exposure_us[1], c->exposure_us[2], c->exposure_us[3], c->gain[0],
                      c->gain[1], c->gain[2], c->gain[3]);
}

int sensor_board_camera_profile_parse(const char *line, size_t len, sensor_board_camera_profile *out) {
  if (!line || !out) return -EINVAL;
  if (len != SENSOR_BOARD_CPS_LINE_LEN || std::memcmp(line, "CPS1,", 5) != 0) return -EPROTO;
  if (line[5] < '0' || line[5] > '3' || line[6] != ',') return -EPROTO;
  const unsigned camera = static_cast<unsigned>(line[5] - '0');
  // d[1]..d[28] of the descriptor live at d[0]..d[27] here.
  uint8_t d[28];
  if (!agent_text_hex_bytes(line + 7, sizeof d, d)) return -EPROTO;
  // The CRC covers the first 24 bytes and is stored little-endian in the last four. A mismatch
  // gives -EBADMSG, which separates a damaged line from a well-formed one with unacceptable
  // content (-EPROTO).
  if (orvex::crc32(d, 24) != orvex::le::load32(d + 24)) return -EBADMSG;
  auto D = [&](int n) { return d[n - 1]; };  // 1-based descriptor byte

  sensor_board_camera_profile p{};
  p.descriptor_version = D(1);
  p.kind = D(2);
  p.variant = D(3);
  p.flags = D(4);
  // The load calls take 0-based offsets while D counts from 1: &d[4] reads descriptor bytes 5 and
  // 6.
  p.chip_id = orvex::le::load16(&d[4]);
  p.width = orvex::le::load16(&d[6]);
  p.height = orvex::le::load16(&d[8]);
  p.source_bits = D(11);
  p.stored_bits = D(12);
  p.bayer = D(13);
  p.timing = D(14);
  p.descriptor_byte15 = D(15);
  p.frame_bytes = orvex::le::load32(&d[16]);
  p.rate_mfps = orvex::le::load32(&d[20]);

  const uint8_t f = p.flags;
  // Flag 0x80 and the version must agree: versions 2 to 4 need it set, version 1 needs it clear.
  // As 0x80 also requires 0x40 below, versions 2 to 4 are accepted only as RAW12 with 12 source
  // bits at 2000 mFPS.
  if (f & 0x80) {
    if (p.descriptor_version < 2 || p.descriptor_version > 4) return -EPROTO;
  } else if (p.descriptor_version != 1) {
    return -EPROTO;
  }
  // The descriptor repeats the camera index in byte 16, and it must equal the digit in the line's
  // header.
  if (D(16) != camera) return -EPROTO;
  if ((f & 0x06) == 0x06) return -EPROTO;
  if ((f & 0x80) && !(f & 0x40)) return -EPROTO;
  if (f & 0x40) {
    if (p.kind != SENSOR_BOARD_PROFILE_RAW12 || p.source_bits != 12 || p.rate_mfps != 2000 || (f & 0x20))
      return -EPROTO;
  } else if (p.kind == SENSOR_BOARD_PROFILE_ABSENT) {
    // An absent camera must have zeros everywhere except bytes 1, 2, 4 and 16 (version, kind,
    // flags, camera index). It still parses successfully, so callers must look at the kind before
    // using the dimensions.
    for (int n : {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24})
      if (D(n) != 0) return -EPROTO;
    if (f & 0x03) return -EPROTO;
    *out = p;
    return 0;
  }
  if (p.variant < '0' || p.variant > '2') return -EPROTO;
  if (p.kind > 2 || !(f & 0x01) || (f & 0x08)) return -EPROTO;
  if (p.stored_bits != 8 && p.stored_bits != 12 && p.stored_bits != 16) return -EPROTO;
  if (p.descriptor_byte15 != 2) return -EPROTO;
  // Compared in bits and in 64-bit arithmetic, so neither product can overflow and no rounding
  // hides a mismatch. A 5120x3072 image stored at 12 bits must report 23592960 bytes.
  if (static_cast<uint64_t>(p.frame_bytes) * 8 !=
      static_cast<uint64_t>(p.width) * p.height * p.stored_bits)
    return -EPROTO;
  if (p.kind == SENSOR_BOARD_PROFILE_RAW8) {
    if (p.variant == '1' || p.chip_id != 304 || p.width != 1280 || p.height != 1024 ||
        p.source_bits != 8 || p.stored_bits != 8 || p.bayer != 1 || p.timing != 1 ||
        p.rate_mfps != 30000)
      return -EPROTO;
  } else {
    if (p.variant == '2' || p.chip_id != 47514 || p.width != 5120 || p.height != 3072) return -EPROTO;
    const bool eight = p.source_bits == 8 && p.stored_bits == 8;
    const bool twelve = p.source_bits == 12 && (p.stored_bits == 12 || p.stored_bits == 16);
    if (!eight && !twelve) return -EPROTO;
    if (p.bayer != 0 || p.timing != 2) return -EPROTO;
    // 1000 mFPS is open to both depths here, 2000 mFPS only to 12-bit sources.
    if (!(p.rate_mfps == 1000 || (p.rate_mfps == 2000 && p.source_bits == 12))) return -EPROTO;
  }
  *out = p;
  return 0;
}

int sensor_board_manual_policy_command(unsigned policy, char *buf, size_t size, uint16_t sequence,
                                       unsigned camera, bool set, uint32_t rows) {
  if (policy != 1 && policy != 2) return -EINVAL;
  if (!buf || size < SENSOR_BOARD_MANUAL_ROWS_LEN + 1 || sequence == 0 || camera > 3) return -EINVAL;
  // A query must pass rows as 0, since the field is sent in both forms. Setting 3072 rows on
  // camera 2 with policy 1 and sequence 1 gives "CME1,0001,2,0C00".
  if (set ? (rows < 3 || rows > 4096) : rows != 0) return -EINVAL;
  int n = std::snprintf(buf, size, "CM%c%u,%04X,%X,%04X\n", set ? 'E' : 'Q', policy,
                        static_cast<unsigned>(sequence), camera, rows);
  if (n != static_cast<int>(SENSOR_BOARD_MANUAL_ROWS_LEN)) return -EIO;
  return n;
}

int sensor_board_manual_rows_command(char *buf, size_t size, uint16_t sequence, unsigned camera,
                                     bool set, uint32_t rows) {
  return sensor_board_manual_policy_command(1, buf, size, sequence, camera, set, rows);
}

int sensor_board_manual_policy_parse(unsigned policy, const char *line, size_t len,
                                     sensor_board_manual_rows_reply *out) {
  if ((policy != 1 && policy != 2) || !line || !out) return -EINVAL;
  if (len != SENSOR_BOARD_MANUAL_REPLY_LEN) return -EPROTO;
  const char prefix[6] = {'C', 'M', 'S', static_cast<char>('0' + policy), ',', 0};
  if (std::memcmp(line, prefix, 5) != 0) return -EPROTO;
  for (int at : {4, 9, 11, 14, 19, 24})
    if (line[at] != ',') return -EPROTO;
  uint32_t seq, status, rows, frame, linelen;
  if (!parse_hex(line + 5, 4, &seq) || !parse_hex(line + 12, 2, &status) ||
      !parse_hex(line + 15, 4, &rows) || !parse_hex(line + 20, 4, &frame) ||
      !parse_hex(line + 25, 4, &linelen))
    return -EPROTO;
  if (seq == 0 || line[10] < '0' || line[10] > '3' || status > 8) return -EPROTO;
  if (status == 0) {
    if (rows < 3 || rows > 4096) return -EPROTO;
    // Policy 1 ties the frame length to the rows, policy 2 fixes it at 4128. For 3072 rows under
    // policy 1, a good reply is "CMS1,0001,2,00,0C00,0C20,1E78", where 0C20 is 3104 and 1E78 is
    // 7800.
    if (frame != (policy == 1 ? rows + 32 : 4128u)) return -EPROTO;
    if (linelen != 7800) return -EPROTO;
  } else if (rows || frame || linelen) {
    return -EPROTO;
  }
  sensor_board_manual_rows_reply r{};
  r.policy = static_cast<uint8_t>(policy);
  r.r.sequence = static_cast<uint16_t>(seq);
  r.r.camera = static_cast<uint8_t>(line[10] - '0');
  r.r.status = static_cast<uint8_t>(status);
  r.r.rows = static_cast<uint16_t>(rows);
  r.r.frame_length = static_cast<uint16_t>(frame);
  r.r.line_length = static_cast<uint16_t>(linelen);
  *out = r;
  return 0;
}

int sensor_board_manual_rows_parse(const char *line, size_t len, sensor_board_manual_rows_reply *out) {
  return sensor_board_manual_policy_parse(1, line, len, out);
}

// The mapping loses detail: statuses 4 and 8 both become -EIO, and 7 shares -EPROTO with unknown
// codes. Callers that need the exact cause must read the status itself.
int sensor_board_camera_reply_status_errno(unsigned status) {
  switch (status) {
    case 0: return 0;
    case 1: return -EBUSY;
    case 2: return -ENODEV;
    case 3: return -ERANGE;
    case 4: return -EIO;
    case 5: return -ETIMEDOUT;
    case 6: return -ECANCELED;
    case 7: return -EPROTO;
    case 8: return -EIO;
    default: return -EPROTO;
  }
}

int sensor_board_manual_policy_match(unsigned policy, const sensor_board_manual_rows_reply *reply,
                                     uint16_t sequence, unsigned camera, bool set, uint32_t rows) {
  if ((policy != 1 && policy != 2) || !reply || sequence == 0 || camera > 3) return -EINVAL;
  if (set ? (rows < 3 || rows > 4096) : rows != 0) return -EINVAL;
  // Identity is tested before status, so a refusal meant for another request is not reported as
  // this one's result.
  if (reply->policy != policy || reply->r.sequence != sequence || reply->r.camera != camera)
    return -EPROTO;
  if (reply->r.status != 0) return sensor_board_camera_reply_status_errno(reply->r.status);
  // Only a set compares rows; for a query the reported rows are the answer, to be read from the
  // reply.
  if (set && reply->r.rows != rows) return -EPROTO;
  return 0;
}

int sensor_board_manual_rows_match(const sensor_board_manual_rows_reply *reply, uint16_t sequence,
                                   unsigned camera, bool set, uint32_t rows) {
  return sensor_board_manual_policy_match(1, reply, sequence, camera, set, rows);
}

bool sensor_board_manual_rows_slot_offer(sensor_board_manual_rows_slot *slot, const char *line,
                                         size_t len) {
  // The first matching reply wins: once ready is set, later lines are turned away until the caller
  // clears it. No lock is taken here.
  if (!slot || !slot->active || slot->ready) return false;
  sensor_board_manual_rows_reply r{};
  if (sensor_board_manual_policy_parse(slot->policy, line, len, &r) != 0) return false;
  // Refusals are accepted as well, because only policy, sequence and camera are compared;
  // sensor_board_manual_policy_match judges the outcome.
  if (r.r.sequence != slot->sequence || r.r.camera != slot->camera) return false;
  slot->reply = r;
  slot->ready = 1;
  return true;
}
