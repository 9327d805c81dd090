// The Sensor Board control line: the line assembler with its firmware-reply
// frames, the heartbeat parser and every reply-line parser of the camera
// profile, manual-rows, live-rows, control-v4 and cadence exchanges, and the
// firmware-transfer reply check.
//
// Input: byte 0 picks the piece size the reader hands over (1..16), the rest
// is what the board sends. Invariants: the assembler's counters do not depend
// on how the bytes were cut; a parser that fails leaves its output untouched;
// a parser that succeeds gives the same record again for the same line; a
// heartbeat reports the length it was given.
#include <cerrno>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "sensorboard/sensor_board_camera_codec.h"
#include "sensorboard/sensor_board_codec.h"
#include "sensorboard/sensor_board_link.h"
#include "sensorboard/sensor_board_ota_codec.h"
#include "sensorboard/sensor_board_protocol.h"

namespace {

template <class Out, class Parse>
void check_parser(Parse parse) {
  Out first, second, untouched;
  std::memset(&first, 0xA5, sizeof first);
  std::memset(&untouched, 0xA5, sizeof untouched);
  const int rc = parse(&first);
  if (rc != 0) {
    FUZZ_CHECK(rc < 0);
    FUZZ_CHECK(std::memcmp(&first, &untouched, sizeof first) == 0);
    return;
  }
  std::memset(&second, 0xA5, sizeof second);
  FUZZ_CHECK(parse(&second) == 0);
  FUZZ_CHECK(std::memcmp(&first, &second, sizeof first) == 0);
}

void check_line(const char *line, size_t len) {
  check_parser<sensor_board_heartbeat>([&](sensor_board_heartbeat *out) {
    const int rc = sensor_board_protocol_parse_heartbeat_line(line, len, out);
    if (rc == 0) FUZZ_CHECK(out->length == len);
    return rc;
  });
  check_parser<sensor_board_camera_profile>(
      [&](sensor_board_camera_profile *out) { return sensor_board_camera_profile_parse(line, len, out); });
  check_parser<sensor_board_manual_rows_reply>(
      [&](sensor_board_manual_rows_reply *out) { return sensor_board_manual_rows_parse(line, len, out); });
  for (unsigned policy = 0; policy < 3; ++policy) {
    check_parser<sensor_board_manual_rows_reply>([&](sensor_board_manual_rows_reply *out) {
      return sensor_board_manual_policy_parse(policy, line, len, out);
    });
  }
  check_parser<sensor_board_live_rows_context>(
      [&](sensor_board_live_rows_context *out) { return sensor_board_live_context_parse(line, len, out); });
  check_parser<sensor_board_live_rows_reply>(
      [&](sensor_board_live_rows_reply *out) { return sensor_board_live_reply_parse(line, len, out); });
  check_parser<sensor_board_control_v4_context>(
      [&](sensor_board_control_v4_context *out) { return sensor_board_control_context_parse(line, len, out); });
  check_parser<sensor_board_control_v4_reply>(
      [&](sensor_board_control_v4_reply *out) { return sensor_board_control_live_parse(line, len, out); });
  check_parser<sensor_board_control_v4_idle_reply>(
      [&](sensor_board_control_v4_idle_reply *out) { return sensor_board_control_idle_parse(line, len, out); });
  // The cadence decoder takes the line with its line feed and the id it waits
  // for; take the id from the line itself so that matching replies get through.
  std::string with_feed(line, len);
  with_feed.push_back('\n');
  uint32_t id = 0;
  if (len >= 13) id = static_cast<uint32_t>(std::strtoul(std::string(line + 5, 8).c_str(), nullptr, 16));
  for (char kind : {'R', 'A'}) {
    check_parser<sensor_board_cadence_reply>([&](sensor_board_cadence_reply *out) {
      return cadence_decode_reply(with_feed.data(), with_feed.size(), kind, id, out) == 0 ? 0 : -EPROTO;
    });
  }
  // Firmware-transfer replies arrive unescaped between '~' marks.
  check_parser<sensor_board_ota_progress>([&](sensor_board_ota_progress *out) {
    uint16_t sequence = 0;
    return sensor_board_ota_parse_reply(reinterpret_cast<const uint8_t *>(line), len, &sequence, out);
  });
}

struct Counters {
  uint64_t heartbeats, protocol_errors, control_read_errors, unhandled;
  uint32_t ack, firmware, imu0, imu1;
  bool operator==(const Counters &o) const {
    return heartbeats == o.heartbeats && protocol_errors == o.protocol_errors &&
           control_read_errors == o.control_read_errors && unhandled == o.unhandled && ack == o.ack &&
           firmware == o.firmware && imu0 == o.imu0 && imu1 == o.imu1;
  }
};

// Two links that are created once (a link is a large record) and always fed
// the same bytes, one whole and one in pieces; each input starts them at the
// beginning of a line.
sensor_board_uart_sdk *make_link() {
  sensor_board_uart_config cfg;
  sensor_board_uart_config_default(&cfg);
  sensor_board_uart_sdk *sdk = nullptr;
  FUZZ_CHECK(sensor_board_uart_sdk_create(&cfg, &sdk) == 0);
  return sdk;
}

Counters feed(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len, size_t piece) {
  sdk->line_len = 0;
  sdk->line_overflow = 0;
  sdk->ota_in_frame = 0;
  sdk->ota_escape = 0;
  sdk->ota_rx_len = 0;
  for (size_t off = 0; off < len; off += piece) {
    sensor_board_feed_control_bytes(sdk, bytes + off, std::min(piece, len - off));
  }
  FUZZ_CHECK(sdk->line_len <= SENSOR_BOARD_LINE_MAX);
  FUZZ_CHECK(sdk->ota_rx_len <= SENSOR_BOARD_OTA_RX_MAX);
  sensor_board_status st{};
  FUZZ_CHECK(sensor_board_uart_sdk_get_status(sdk, &st) == 0);
  return Counters{st.heartbeat_count, st.protocol_errors, st.control_read_errors, st.unhandled_lines,
                  st.command_ack_counter, st.firmware_version, st.imu0_status_word, st.imu1_status_word};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const size_t piece = 1 + data[0] % 16;
  const uint8_t *bytes = data + 1;
  const size_t len = size - 1;

  static sensor_board_uart_sdk *const whole = make_link();
  static sensor_board_uart_sdk *const cut = make_link();
  FUZZ_CHECK(feed(whole, bytes, len, len ? len : 1) == feed(cut, bytes, len, piece));

  // Each line (and each '~'-delimited piece) on its own through the parsers.
  const char *text = reinterpret_cast<const char *>(bytes);
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || bytes[i] == '\n' || bytes[i] == '~') {
      size_t end = i;
      if (end > start && text[end - 1] == '\r') --end;
      check_line(text + start, end - start);
      start = i + 1;
    }
  }
  return 0;
}
