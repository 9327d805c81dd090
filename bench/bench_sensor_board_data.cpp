// The Sensor Board data line must keep up with 3125 frames per second at
// 1000000 baud, and the control line with its heartbeats; these measure the
// assembler and the heartbeat path on their own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_link_internal.h"

namespace {

std::vector<uint8_t> imu_frames(size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n * 32);
  for (size_t i = 0; i < n; ++i) {
    uint8_t f[32] = {0xA5, 0x5A, 1, 1, 25};
    orvex::le::store16(f + 7, static_cast<uint16_t>(i));
    orvex::le::store16(f + 21, 4096);
    orvex::le::store16(f + 30, orvex::crc16_ccitt_false(f + 2, 28));
    out.insert(out.end(), f, f + 32);
  }
  return out;
}

void BM_DataAssembler(benchmark::State &state) {
  sensor_board_uart_sdk *sdk = nullptr;
  sensor_board_uart_sdk_create(nullptr, &sdk);
  const std::vector<uint8_t> bytes = imu_frames(3125);  // one second at 1000000 baud
  for (auto _ : state) {
    // The reader hands over up to 1024 bytes at a time.
    for (size_t off = 0; off < bytes.size(); off += 1024)
      sensor_board_feed_data_bytes(sdk, bytes.data() + off, std::min<size_t>(1024, bytes.size() - off));
    sensor_board_uart_sdk_flush_imu(sdk);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3125);
  sensor_board_uart_sdk_destroy(sdk);
}
BENCHMARK(BM_DataAssembler);

void BM_HeartbeatLine(benchmark::State &state) {
  sensor_board_uart_sdk *sdk = nullptr;
  sensor_board_uart_sdk_create(nullptr, &sdk);
  char line[160];
  int n = std::snprintf(line, sizeof line,
                        "HB,40000000,40000000,00000001,000662CB27FC6740,00050200,0F,00,00000000,02,01,"
                        "0000000000030D40,03,00004E20,00,00,02,");
  std::snprintf(line + n, sizeof line - n, "%04X\n", orvex::crc16_ccitt_false(line, 114));
  const std::string text(line);
  for (auto _ : state) {
    sensor_board_feed_control_bytes(sdk, reinterpret_cast<const uint8_t *>(text.data()), text.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  sensor_board_uart_sdk_destroy(sdk);
}
BENCHMARK(BM_HeartbeatLine);

}  // namespace

BENCHMARK_MAIN();
