// The dedicated GNSS line of the Sensor Board link: zero-delimited RTK bridge
// messages whose GNSS data payloads become the link's GNSS chunks.
//
// Input: byte 0 picks the piece size the reader hands over (1..64), the rest
// is what arrives on the line. Invariants: the queued GNSS bytes are exactly
// the payloads (after the flag byte) of the GNSS data messages that decode,
// in order, without repeats of the previous sequence number; chunks hold at
// most 21 bytes; nothing depends on how the bytes were cut.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "sensorboard/bridge_protocol.h"
#include "sensorboard/sensor_board_gnss.h"
#include "sensorboard/sensor_board_link_internal.h"

namespace {

sensor_board_uart_sdk *make_link() {
  sensor_board_uart_config cfg;
  sensor_board_uart_config_default(&cfg);
  sensor_board_uart_sdk *sdk = nullptr;
  FUZZ_CHECK(sensor_board_uart_sdk_create(&cfg, &sdk) == 0);
  FUZZ_CHECK(sensor_board_gnss_attach(sdk) == 0);
  return sdk;
}

std::vector<uint8_t> feed(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len, size_t piece) {
  sdk->gnss_frame_len = 0;
  sdk->gnss_frame_overflow = 0;
  sdk->gnss_bridge_sequence_seen = 0;
  for (size_t off = 0; off < len; off += piece) {
    sensor_board_feed_gnss_uart(sdk, bytes + off, std::min(piece, len - off));
  }
  std::vector<uint8_t> out;
  sensor_board_gnss_chunk c;
  while (sensor_board_uart_sdk_read_gnss(sdk, &c, 0) == 0) {
    FUZZ_CHECK(c.length <= SENSOR_BOARD_GNSS_MAX_CHUNK);
    out.insert(out.end(), c.data, c.data + c.length);
  }
  return out;
}

// What the line should give: the decoder applied to every delimited message.
std::vector<uint8_t> expected(const uint8_t *bytes, size_t len) {
  std::vector<uint8_t> out;
  bool seen = false;
  uint32_t last = 0;
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (bytes[i] != 0) continue;
    const size_t n = i + 1 - start;
    orvex_bridge_message m;
    if (n >= 2 && n - 1 <= SENSOR_BOARD_GNSS_FRAME_MAX && orvex_bridge_decode(bytes + start, n, &m) == 0 &&
        m.type == ORVEX_BRIDGE_TYPE_GNSS_DATA && m.session_id == 1 && m.length >= 1 && m.length <= 245 &&
        m.payload[0] <= 3 && !(seen && m.sequence == last)) {
      seen = true;
      last = m.sequence;
      out.insert(out.end(), m.payload + 1, m.payload + m.length);
    }
    start = i + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  static sensor_board_uart_sdk *const whole = make_link();
  static sensor_board_uart_sdk *const cut = make_link();
  const size_t piece = 1 + data[0] % 64;
  const uint8_t *bytes = data + 1;
  const size_t len = size - 1;
  const std::vector<uint8_t> a = feed(whole, bytes, len, len ? len : 1);
  const std::vector<uint8_t> b = feed(cut, bytes, len, piece);
  FUZZ_CHECK(a == b);
  FUZZ_CHECK(a == expected(bytes, len));
  return 0;
}
