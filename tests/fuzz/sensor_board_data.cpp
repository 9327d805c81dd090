// The Sensor Board data line: the 32-byte frame assembler and the IMU, IMU
// status and GNSS frame parsers behind it.
//
// Input: byte 0 picks the piece size the reader hands over (1..64), the rest
// is what the board sends. Invariants: the queued samples and chunks and the
// counters do not depend on how the bytes were cut; every queued IMU sample
// and GNSS chunk is one that the frame parser accepts at some place of the
// input (nothing assembled from parts of two frames); a GNSS chunk holds
// 1..21 bytes.
#include <cerrno>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "sensorboard/sensor_board_link_internal.h"
#include "sensorboard/sensor_board_protocol.h"

namespace {

bool same_imu(const sensor_board_imu_sample &a, const sensor_board_imu_sample &b) {
  return a.imu == b.imu && a.sequence == b.sequence && a.timestamp_ns == b.timestamp_ns &&
         std::memcmp(a.accel, b.accel, sizeof a.accel) == 0 && std::memcmp(a.gyro, b.gyro, sizeof a.gyro) == 0 &&
         a.temperature == b.temperature;
}

bool same_gnss(const sensor_board_gnss_chunk &a, const sensor_board_gnss_chunk &b) {
  return a.sequence == b.sequence && a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

struct Result {
  std::vector<sensor_board_imu_sample> imu;
  std::vector<sensor_board_gnss_chunk> gnss;
  sensor_board_status status;
};

// Two links that are created once (a link is a large record) and always fed
// the same bytes, one whole and one in pieces; each input starts them at a
// frame boundary with empty rings.
sensor_board_uart_sdk *make_link() {
  sensor_board_uart_config cfg;
  sensor_board_uart_config_default(&cfg);
  sensor_board_uart_sdk *sdk = nullptr;
  FUZZ_CHECK(sensor_board_uart_sdk_create(&cfg, &sdk) == 0);
  return sdk;
}

Result feed(sensor_board_uart_sdk *sdk, const uint8_t *bytes, size_t len, size_t piece) {
  sdk->frame_pos = 0;
  for (size_t off = 0; off < len; off += piece) {
    sensor_board_feed_data_bytes(sdk, bytes + off, std::min(piece, len - off));
  }
  FUZZ_CHECK(sdk->frame_pos < SENSOR_BOARD_DATA_FRAME_SIZE);
  Result r;
  sensor_board_imu_sample s;
  while (sensor_board_uart_sdk_read_imu(sdk, &s, 0) == 0) r.imu.push_back(s);
  sensor_board_gnss_chunk c;
  while (sensor_board_uart_sdk_read_gnss(sdk, &c, 0) == 0) r.gnss.push_back(c);
  std::memset(&r.status, 0, sizeof r.status);
  FUZZ_CHECK(sensor_board_uart_sdk_get_status(sdk, &r.status) == 0);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const size_t piece = 1 + data[0] % 64;
  const uint8_t *bytes = data + 1;
  const size_t len = size - 1;

  static sensor_board_uart_sdk *const whole_link = make_link();
  static sensor_board_uart_sdk *const cut_link = make_link();
  const Result whole = feed(whole_link, bytes, len, len ? len : 1);
  const Result cut = feed(cut_link, bytes, len, piece);
  FUZZ_CHECK(whole.imu.size() == cut.imu.size());
  FUZZ_CHECK(whole.gnss.size() == cut.gnss.size());
  for (size_t i = 0; i < whole.imu.size(); ++i) FUZZ_CHECK(same_imu(whole.imu[i], cut.imu[i]));
  for (size_t i = 0; i < whole.gnss.size(); ++i) FUZZ_CHECK(same_gnss(whole.gnss[i], cut.gnss[i]));
  FUZZ_CHECK(whole.status.imu_frames == cut.status.imu_frames);
  FUZZ_CHECK(whole.status.imu_status_frames == cut.status.imu_status_frames);
  FUZZ_CHECK(whole.status.imu_crc_errors == cut.status.imu_crc_errors);
  FUZZ_CHECK(whole.status.gnss_frames == cut.status.gnss_frames);
  FUZZ_CHECK(whole.status.gnss_bytes == cut.status.gnss_bytes);
  FUZZ_CHECK(whole.status.gnss_crc_errors == cut.status.gnss_crc_errors);
  FUZZ_CHECK(whole.status.protocol_errors == cut.status.protocol_errors);

  // Every frame the parsers accept anywhere in the input.
  std::vector<sensor_board_imu_sample> imu_frames;
  std::vector<sensor_board_gnss_chunk> gnss_frames;
  for (size_t off = 0; off + SENSOR_BOARD_DATA_FRAME_SIZE <= len; ++off) {
    sensor_board_imu_sample s{};
    if (sensor_board_protocol_parse_imu_frame(bytes + off, SENSOR_BOARD_DATA_FRAME_SIZE, &s) == 0) {
      imu_frames.push_back(s);
    }
    sensor_board_gnss_chunk c{};
    if (sensor_board_protocol_parse_gnss_frame(bytes + off, SENSOR_BOARD_DATA_FRAME_SIZE, &c) == 0) {
      FUZZ_CHECK(c.length >= 1 && c.length <= SENSOR_BOARD_GNSS_MAX_CHUNK);
      gnss_frames.push_back(c);
    }
    sensor_board_imu_status st{};
    sensor_board_protocol_parse_imu_status_frame(bytes + off, SENSOR_BOARD_DATA_FRAME_SIZE, &st);
  }
  for (const auto &s : whole.imu) {
    bool found = false;
    for (const auto &f : imu_frames) found = found || same_imu(s, f);
    FUZZ_CHECK(found);
  }
  for (const auto &c : whole.gnss) {
    FUZZ_CHECK(c.length >= 1 && c.length <= SENSOR_BOARD_GNSS_MAX_CHUNK);
    bool found = false;
    for (const auto &f : gnss_frames) found = found || same_gnss(c, f);
    FUZZ_CHECK(found);
  }
  return 0;
}
