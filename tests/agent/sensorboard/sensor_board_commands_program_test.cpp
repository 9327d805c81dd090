// The link's commands against the orvex-sim-board program (not the in-process
// board): camera descriptors follow the product it is started with and
// steered to, and acknowledged commands go through.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "support/board_link.hpp"
#include "support/sim_rig.hpp"

namespace {

TEST(SimBoardProgramCommands, ProfilesFollowTheProduct) {
  orvex::test::SimBoardProcess board;
  ASSERT_TRUE(board.start({"--product", "1", "--heartbeat-ms", "30"})) << board.error();
  const std::string &control = board.control_device();
  const std::string &data = board.data_device();

  orvex::test::BoardLinkSetup setup;
  setup.attach_commands = true;
  auto link = std::make_unique<orvex::test::BoardLink>(control, data, setup);
  sensor_board_uart_sdk *sdk = link->sdk();
  ASSERT_EQ(sensor_board_uart_sdk_start(sdk), 0);
  // Descriptors count only from a board that is online.
  sensor_board_status st{};
  for (int i = 0; i < 200 && !(sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(st.online);

  sensor_board_camera_profile p{};
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 1, 2000, &p), 0);
  EXPECT_EQ(p.kind, SENSOR_BOARD_PROFILE_RAW8);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 20, 400), -EINVAL);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 20, 500), 0);

  ASSERT_TRUE(board.command("product T3X9"));
  // The steering line is read asynchronously; ask until the new product shows.
  bool raw12 = false;
  for (int i = 0; i < 100 && !raw12; ++i) {
    raw12 = sensor_board_uart_sdk_query_camera_profile(sdk, 1, 500, &p) == 0 && p.kind == SENSOR_BOARD_PROFILE_RAW12;
    if (!raw12) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(raw12);
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 0, 2000, &p), 0);
  EXPECT_EQ(p.kind, SENSOR_BOARD_PROFILE_RAW8);

  link.reset();
  EXPECT_EQ(board.stop(SIGTERM, 5000), 0) << "the board program ends cleanly on SIGTERM";
}

}  // namespace
