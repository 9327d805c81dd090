// The control line parser: '~'-framed firmware replies, text lines, the
// heartbeat and the routing of reply lines to their waiters.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_link_internal.h"
#include "base/agent_log.h"

namespace {

bool has_prefix(const char *line, size_t len, const char *prefix) {
  const size_t n = std::strlen(prefix);
  return len >= n && std::memcmp(line, prefix, n) == 0;
}

void firmware_reply_check(sensor_board_uart_sdk *sdk) {
  const uint8_t *f = sdk->ota_rx;
  const size_t len = sdk->ota_rx_len;
  if (len <= 13 || std::memcmp(f, "ZOTA", 4) != 0 || f[4] != 1 || f[5] != 0x81) return;
  if (len != 30 || orvex::le::load16(f + 8) != 16) return;
  if (sensor_board_crc32_update(0, f, 26) != orvex::le::load32(f + 26)) return;
  pthread_mutex_lock(&sdk->firmware_reply_mutex);
  sdk->ota_reply_sequence = orvex::le::load16(f + 6);
  std::memcpy(sdk->ota_reply, f + 10, 16);
  sdk->ota_reply_ready = 1;
  pthread_cond_broadcast(&sdk->firmware_reply_cond);
  pthread_mutex_unlock(&sdk->firmware_reply_mutex);
}

// Same board session as the previous heartbeat: recent, same firmware, and
// the acknowledgement counter did not run backwards. Caller holds state_mutex.
bool continuous_locked(const sensor_board_uart_sdk *sdk, const sensor_board_heartbeat &hb, uint64_t now) {
  const sensor_board_status &st = sdk->status;
  const uint64_t last = st.last_heartbeat_ms;
  if (last == 0 || last > now || now - last > sdk->heartbeat_timeout_ms) return false;
  if (hb.firmware_version != st.firmware_version) return false;
  return static_cast<int32_t>(hb.command_ack_counter - st.command_ack_counter) >= 0;
}

void rebuild_imu_status_locked(sensor_board_status &st, uint32_t word0, uint32_t word1) {
  sensor_board_imu_status &s = st.imu_status;
  const uint32_t words[2] = {word0, word1};
  s.present_mask = 0;
  s.bit29_mask = 0;
  s.bit31_mask = 0;
  s.init_error_mask = 0;
  for (int n = 0; n < 2; ++n) {
    const uint32_t w = words[n];
    s.status_word[n] = w;
    uint32_t reason = 0;
    bool taken = false;
    if (w & (1u << 27)) {
      reason = (w >> 24) & 7u;
      if (reason < 1 || reason > 4) reason = 5;
      taken = true;
      // An absent IMU 1 always reports WHO_AM_I mismatch: not an error.
      if (n == 1 && !(w & (1u << 30)) && reason == 1) taken = false;
    }
    s.init_error_reason[n] = taken ? reason : 0;
    if (taken) s.init_error_mask |= static_cast<uint8_t>(1u << n);
    if (w & (1u << 30)) s.present_mask |= static_cast<uint8_t>(1u << n);
    if (w & (1u << 29)) s.bit29_mask |= static_cast<uint8_t>(1u << n);
    if (w & (1u << 31)) s.bit31_mask |= static_cast<uint8_t>(1u << n);
  }
  s.present_count = static_cast<uint8_t>((s.present_mask & 1u) + ((s.present_mask >> 1) & 1u));
}

void heartbeat_update(sensor_board_uart_sdk *sdk, const char *line, size_t len) {
  const uint64_t now = sensor_board_monotonic_ms();
  const uint64_t realtime = sensor_board_realtime_ns();
  sensor_board_heartbeat hb{};
  const int rc = sensor_board_protocol_parse_heartbeat_line(line, len, &hb);

  pthread_mutex_lock(&sdk->state_mutex);
  sensor_board_status &st = sdk->status;
  if (len > 111) st.crc_form_seen = 1;
  if (rc) {
    ++st.protocol_errors;
    if (st.crc_form_seen) {
      st.crc_form_fresh = 0;
      st.crc_form_heartbeat_ms = 0;
    }
    pthread_mutex_unlock(&sdk->state_mutex);
    return;
  }

  if (!continuous_locked(sdk, hb, now)) {
    st.crc_form_fresh = 0;
    st.crc_form_heartbeat_ms = 0;
  }
  if (len == 119) {
    if (st.crc_form_mode != 0 && st.crc_form_mode != hb.product_code) st.crc_form_mode_changed = 1;
    st.crc_form_mode = hb.product_code;
    st.crc_form_fresh = 1;
    st.crc_form_heartbeat_ms = now;
  }
  bool invalidated = false;
  if (st.heartbeat_count > 0) {
    const bool same = continuous_locked(sdk, hb, now) && hb.camera_present_mask == st.camera_present_mask;
    if (!same && sdk->profile_valid_mask != 0) {
      sdk->profile_valid_mask = 0;
      invalidated = true;
    }
  }

  st.imu0_status_word = hb.imu0_status_word;
  st.imu1_status_word = hb.imu1_status_word;
  st.command_ack_counter = hb.command_ack_counter;
  st.second_label_us = hb.second_label_us;
  st.firmware_version = hb.firmware_version;
  if (len > 72) {
    st.time_valid = 1;
    st.nmea_age_us = hb.nmea_age_us;
    st.nmea_fresh = hb.nmea_fresh;
  } else {
    st.time_valid = hb.second_label_us != 0 ? 1 : 0;
    st.nmea_age_us = 0;
    st.nmea_fresh = 0;
  }
  st.time_source = hb.time_source;
  st.external_synced = hb.time_source == 2 ? 1 : 0;
  if (len > 104) {
    st.pps_detected = hb.pps_detected;
    st.pps_valid = hb.pps_valid;
    st.pps_qualifier = hb.pps_qualifier;
  }
  st.heartbeat_realtime_ns = realtime;
  st.camera_present_mask = hb.camera_present_mask;
  st.acquisition_running = hb.acquisition_running;
  if (len > 107) {
    st.timesync_port_mode = hb.timesync_port_mode;
    st.timesync_port_mode_seen = 1;
  }
  // Every accepted heartbeat is an observation of the boot status, also one
  // that does not carry it: a board whose heartbeats lack the column must
  // read as "unsupported", not as "no data yet", or its callers wait for a
  // value that never comes.
  sdk->timesync_boot_status = len > 110 ? hb.timesync_boot_status : 0;
  sdk->timesync_boot_present = len > 110 ? 1 : 0;
  sdk->timesync_boot_seen_ms = now;

  ++st.heartbeat_count;
  st.error_flags = hb.error_flags;
  st.last_heartbeat_ms = now;
  st.online = 1;

  const uint32_t w0 = hb.imu0_status_word;
  st.imu0_bit31 = (w0 >> 31) & 1u;
  st.imu0_present = (w0 >> 30) & 1u;
  st.imu0_bit29 = (w0 >> 29) & 1u;
  st.imu0_bit28 = (w0 >> 28) & 1u;
  st.imu0_init_error = (w0 >> 27) & 1u;
  st.imu0_status_byte = static_cast<uint8_t>(w0 >> 16);
  st.imu0_status_low = static_cast<uint16_t>(w0);
  rebuild_imu_status_locked(st, hb.imu0_status_word, hb.imu1_status_word);
  pthread_mutex_unlock(&sdk->state_mutex);
  // Logged outside the state mutex: a stalled log must not stall the readers
  // of the status.
  if (invalidated)
    agent_log("sensor-board-sdk: camera profile cache invalidated by heartbeat discontinuity\n");
}

// Hands a line to its route; counts it when nobody consumes that route.
void route_line(sensor_board_uart_sdk *sdk, sensor_board_line_route route, const char *line, size_t len,
                bool under_state_lock) {
  pthread_mutex_lock(&sdk->state_mutex);
  const sensor_board_route_slot slot = sdk->routes[route];
  if (!slot.handler) {
    ++sdk->status.unhandled_lines;
    pthread_mutex_unlock(&sdk->state_mutex);
    return;
  }
  if (under_state_lock) {
    slot.handler(sdk, line, len, slot.user);
    pthread_mutex_unlock(&sdk->state_mutex);
    return;
  }
  pthread_mutex_unlock(&sdk->state_mutex);
  slot.handler(sdk, line, len, slot.user);
}

// Board text for the log: printable ASCII as it is, a backslash doubled and
// every other byte as \xHH, so that line noise or a faulty board cannot
// forge log lines or drive a terminal. At most the first 120 bytes.
void log_text(const char *line, size_t len, char (&out)[4 * 120 + 1]) {
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < len && i < 120; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\\') {
      out[o++] = '\\';
      out[o++] = '\\';
    } else if (c >= 0x20 && c < 0x7F) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 15];
    }
  }
  out[o] = '\0';
}

void camera_profile_line(sensor_board_uart_sdk *sdk, const char *line, size_t len) {
  pthread_mutex_lock(&sdk->state_mutex);
  const sensor_board_profile_parser parse = sdk->profile_parser;
  if (!parse) ++sdk->status.unhandled_lines;
  pthread_mutex_unlock(&sdk->state_mutex);
  if (!parse) return;
  sensor_board_camera_profile profile{};
  unsigned camera = len > 5 ? static_cast<unsigned>(line[5] - '0') : 4u;
  if (parse(line, len, &profile) != 0 || camera > 3) {
    char text[4 * 120 + 1];
    log_text(line, len, text);
    agent_log("sensor-board-sdk: invalid CPS descriptor length=%zu line=%s\n", len, text);
    return;
  }
  const uint64_t now = sensor_board_monotonic_ms();
  pthread_mutex_lock(&sdk->state_mutex);
  profile.receive_ms = now;
  sdk->profiles[camera] = profile;
  ++sdk->profile_receive_counters[camera];
  sdk->profile_valid_mask |= static_cast<uint8_t>(1u << camera);
  pthread_mutex_unlock(&sdk->state_mutex);
}

void dispatch_line(sensor_board_uart_sdk *sdk, char *line, size_t len) {
  if (len > 4 && (has_prefix(line, len, "CRF1,") || has_prefix(line, len, "CAF1,"))) {
    route_line(sdk, SENSOR_BOARD_ROUTE_CADENCE, line, len, false);
    return;
  }
  if (len > 0 && line[len - 1] == '\r') --len;
  line[len] = '\0';
  if (has_prefix(line, len, "CLR4,") || has_prefix(line, len, "CLS4,") || has_prefix(line, len, "CMS4,")) {
    route_line(sdk, SENSOR_BOARD_ROUTE_CONTROL_V4, line, len, true);
  } else if (has_prefix(line, len, "CLR3,") || has_prefix(line, len, "CLS3,")) {
    route_line(sdk, SENSOR_BOARD_ROUTE_LIVE_V3, line, len, true);
  } else if (has_prefix(line, len, "CMS1,") || has_prefix(line, len, "CMS2,")) {
    route_line(sdk, SENSOR_BOARD_ROUTE_MANUAL_ROWS, line, len, true);
  } else if (has_prefix(line, len, "CPS1,")) {
    camera_profile_line(sdk, line, len);
  } else if (has_prefix(line, len, "BRR,") || (len == 3 && std::memcmp(line, "BRD", 3) == 0)) {
    route_line(sdk, SENSOR_BOARD_ROUTE_BRIDGE, line, len, false);
  } else if (has_prefix(line, len, "HB,")) {
    heartbeat_update(sdk, line, len);
  }
}

}  // namespace

void sensor_board_feed_control_bytes(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = bytes[i];
    if (b == 0x7E) {
      if (sdk->ota_in_frame) {
        firmware_reply_check(sdk);
        sdk->ota_in_frame = 0;
        sdk->line_len = 0;
        sdk->line_overflow = 0;
      } else {
        sdk->ota_in_frame = 1;
        // The line in progress is lost; what follows is kept aside as a
        // line of its own in case this '~' turns out to be noise. A '~'
        // in the middle of a line leaves only that line's tail: dropped.
        sdk->line_overflow = sdk->line_len != 0 || sdk->line_overflow;
        sdk->line_len = 0;
      }
      sdk->ota_escape = 0;
      sdk->ota_rx_len = 0;
      continue;
    }
    if (sdk->ota_in_frame && (b == '\n' || b == '\r')) {
      // Frames escape both, so a bare one proves the opening '~' was noise:
      // give the frame up and go on with the line assembled since, or a
      // single stray byte would swallow the heartbeats for seconds.
      sdk->ota_in_frame = 0;
      sdk->ota_escape = 0;
      sdk->ota_rx_len = 0;
      pthread_mutex_lock(&sdk->state_mutex);
      ++sdk->status.protocol_errors;
      pthread_mutex_unlock(&sdk->state_mutex);
    }
    if (sdk->ota_in_frame) {
      // Shadow copy for the noise case above; never an error of its own.
      if (!sdk->line_overflow && sdk->line_len < SENSOR_BOARD_LINE_MAX - 1)
        sdk->line[sdk->line_len++] = static_cast<char>(b);
      else
        sdk->line_overflow = 1;
      uint8_t v = b;
      if (sdk->ota_escape) {
        sdk->ota_escape = 0;
        v = static_cast<uint8_t>(b ^ 0x20);
      } else if (b == 0x7D) {
        sdk->ota_escape = 1;
        continue;
      }
      if (sdk->ota_rx_len >= SENSOR_BOARD_OTA_RX_MAX) {
        // Abandoned: too long for any reply. The bytes up to the next line
        // feed are the tail of a line whose start the frame swallowed; they
        // go with it instead of being taken for a whole reply line.
        sdk->ota_in_frame = 0;
        sdk->ota_rx_len = 0;
        sdk->line_overflow = 1;
        pthread_mutex_lock(&sdk->state_mutex);
        ++sdk->status.protocol_errors;
        pthread_mutex_unlock(&sdk->state_mutex);
        continue;
      }
      sdk->ota_rx[sdk->ota_rx_len++] = v;
      continue;
    }
    if (b == '\n') {
      if (!sdk->line_overflow) dispatch_line(sdk, sdk->line, sdk->line_len);
      sdk->line_len = 0;
      sdk->line_overflow = 0;
      continue;
    }
    if (sdk->line_overflow) continue;
    if (sdk->line_len >= SENSOR_BOARD_LINE_MAX - 1) {
      sdk->line_overflow = 1;
      pthread_mutex_lock(&sdk->state_mutex);
      ++sdk->status.protocol_errors;
      pthread_mutex_unlock(&sdk->state_mutex);
      continue;
    }
    sdk->line[sdk->line_len++] = static_cast<char>(b);
  }
}
