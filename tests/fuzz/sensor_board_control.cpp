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
#include <vector>

#include "fuzz_check.h"
#include "sensorboard/sensor_board_camera_codec.h"
#include "sensorboard/sensor_board_codec.h"
#include "sensorboard/sensor_board_link_internal.h"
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

// Every routed reply line, by route, as the handlers saw it.
struct Routed {
  int route;
  std::string line;
};
std::vector<Routed> g_routed;

void record_line(sensor_board_uart_sdk *, const char *line, size_t len, void *user) {
  FUZZ_CHECK(len < SENSOR_BOARD_LINE_MAX);
  g_routed.push_back(Routed{static_cast<int>(reinterpret_cast<intptr_t>(user)), std::string(line, len)});
}

// A routed line is a whole line of the input: it starts the input, follows a
// line feed or a firmware-frame mark, and ends at a line feed (the carriage
// return before it removed for every route but the cadence one).
bool whole_line_of(const uint8_t *in, size_t n, const std::string &line, bool cr_kept) {
  const size_t len = line.size();
  for (size_t p = 0; p + len < n; ++p) {
    if (p > 0 && in[p - 1] != '\n' && in[p - 1] != 0x7E) continue;
    if (std::memcmp(in + p, line.data(), len) != 0) continue;
    if (in[p + len] == '\n') return true;
    if (!cr_kept && in[p + len] == '\r' && p + len + 1 < n && in[p + len + 1] == '\n') return true;
  }
  return false;
}

// Two links that are created once (a link is a large record) and always fed
// the same bytes, one whole and one in pieces; each input starts them at the
// beginning of a line.
sensor_board_uart_sdk *make_link() {
  sensor_board_uart_config cfg;
  sensor_board_uart_config_default(&cfg);
  sensor_board_uart_sdk *sdk = nullptr;
  FUZZ_CHECK(sensor_board_uart_sdk_create(&cfg, &sdk) == 0);
  for (int route = 0; route < SENSOR_BOARD_ROUTE_COUNT; ++route) {
    FUZZ_CHECK(sensor_board_set_line_handler(sdk, static_cast<sensor_board_line_route>(route), record_line,
                                             reinterpret_cast<void *>(static_cast<intptr_t>(route))) == 0);
  }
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
  g_routed.clear();
  const Counters a = feed(whole, bytes, len, len ? len : 1);
  const std::vector<Routed> routed = g_routed;
  g_routed.clear();
  const Counters b = feed(cut, bytes, len, piece);
  FUZZ_CHECK(a == b);
  FUZZ_CHECK(routed.size() == g_routed.size());
  for (size_t i = 0; i < routed.size(); ++i) {
    FUZZ_CHECK(routed[i].route == g_routed[i].route && routed[i].line == g_routed[i].line);
    const std::string &l = routed[i].line;
    const bool cadence = routed[i].route == SENSOR_BOARD_ROUTE_CADENCE;
    FUZZ_CHECK(l.find('\n') == std::string::npos);
    if (!whole_line_of(bytes, len, l, cadence)) {
      std::fprintf(stderr, "not a whole line (route %d, %zu bytes):", routed[i].route, l.size());
      for (unsigned char ch : l) std::fprintf(stderr, " %02x", ch);
      std::fprintf(stderr, "\n");
      FUZZ_CHECK(whole_line_of(bytes, len, l, cadence));
    }
    static const char *const prefixes[SENSOR_BOARD_ROUTE_COUNT][3] = {
        {"CRF1,", "CAF1,", nullptr}, {"CLR4,", "CLS4,", "CMS4,"}, {"CLR3,", "CLS3,", nullptr},
        {"CMS1,", "CMS2,", nullptr}, {"BRR,", "BRD", nullptr}};
    bool prefixed = false;
    for (const char *pre : prefixes[routed[i].route]) {
      if (pre && l.compare(0, std::strlen(pre), pre) == 0) prefixed = true;
    }
    FUZZ_CHECK(prefixed);
  }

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
