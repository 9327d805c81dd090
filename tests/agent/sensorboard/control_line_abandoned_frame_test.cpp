// The control line after a firmware-reply frame that grew too long for any
// reply (a stray '~' with no closing mark): the rest of the line it ran into
// is dropped, never routed as a reply line of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensorboard/sensor_board_link_internal.h"

namespace {

struct Seen {
  std::vector<std::pair<int, std::string>> lines;
};

void collect(sensor_board_uart_sdk *, const char *line, size_t len, void *user) {
  auto *seen = static_cast<Seen *>(user);
  seen->lines.emplace_back(0, std::string(line, len));
}

class AbandonedFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    sensor_board_uart_config cfg;
    sensor_board_uart_config_default(&cfg);
    ASSERT_EQ(0, sensor_board_uart_sdk_create(&cfg, &sdk_));
    for (int r = 0; r < SENSOR_BOARD_ROUTE_COUNT; ++r) {
      ASSERT_EQ(0, sensor_board_set_line_handler(sdk_, static_cast<sensor_board_line_route>(r), collect, &seen_));
    }
  }
  void TearDown() override { sensor_board_uart_sdk_destroy(sdk_); }
  void feed(const std::string &s) {
    sensor_board_feed_control_bytes(sdk_, reinterpret_cast<const uint8_t *>(s.data()), s.size());
  }
  uint64_t protocol_errors() {
    sensor_board_status st{};
    sensor_board_uart_sdk_get_status(sdk_, &st);
    return st.protocol_errors;
  }
  sensor_board_uart_sdk *sdk_ = nullptr;
  Seen seen_;
};

TEST_F(AbandonedFrame, TailOfTheSwallowedLineIsDroppedAndTheNextLineRoutedWhole) {
  // The stray mark opens a frame that swallows 1042 bytes of a long run
  // without line ends (a bare line feed would end the frame at once) and is
  // abandoned inside it; the rest of that run ends with a reply prefix that
  // must not be taken for the start of a line.
  std::string noise = "~";
  while (noise.size() < 1 + SENSOR_BOARD_OTA_RX_MAX + 10) noise += "BRR,0123456789 ";
  noise.resize(1 + SENSOR_BOARD_OTA_RX_MAX + 1);  // the frame is abandoned at its last byte
  const uint64_t errors_before = protocol_errors();
  feed(noise + "xyzCLR3,tail of a line\n" + "CLR4,next whole line\r\n");
  ASSERT_EQ(1u, seen_.lines.size());
  EXPECT_EQ("CLR4,next whole line", seen_.lines[0].second);
  EXPECT_EQ(errors_before + 1, protocol_errors());
}

TEST_F(AbandonedFrame, ByteByByteTheSame) {
  std::string noise = "~" + std::string(SENSOR_BOARD_OTA_RX_MAX + 1, 'A');
  for (char c : noise + "CMS1,tail\nBRD\n") feed(std::string(1, c));
  ASSERT_EQ(1u, seen_.lines.size());
  EXPECT_EQ("BRD", seen_.lines[0].second);
}

}  // namespace
