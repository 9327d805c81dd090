// Camera-control transactions against the orvex-sim-board program (not the
// in-process board): a cadence switch, then a cadence-gated rows/gain change.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "support/board_link.hpp"
#include "support/sim_rig.hpp"

namespace {

// Stop callback for the transactions below; it always answers 0, so none of them is cut short.
int no_stop(void *) { return 0; }

// The support checks only try the state mutex, which the SDK's reader takes
// for every frame the board sends; a busy answer is asked again.
template <class Check>
int when_free(Check check) {
  // The check runs at least once, and any answer other than -EBUSY, errors included, comes back at
  // once. After three seconds of busy answers the caller gets -EBUSY.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rc = check();
  while (rc == -EBUSY && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rc = check();
  }
  return rc;
}

TEST(SimBoardProgramCameraControl, CadenceSwitchThenGatedLiveSet) {
  orvex::test::SimBoardProcess board;
  ASSERT_TRUE(board.start({"--product", "2", "--live-control", "4", "--acquisition", "--heartbeat-ms", "30"}))
      << board.error();
  const std::string &control = board.control_device();
  const std::string &data = board.data_device();

  // The device paths exist once the program has started, and the link, declared later, is
  // destroyed before the board process.
  orvex::test::BoardLink link(control, data);
  sensor_board_uart_sdk *sdk = link.sdk();
  ASSERT_EQ(sensor_board_uart_sdk_start(sdk), 0);
  sensor_board_status st{};
  // Polls for up to 200 x 10 ms, about two seconds. Running out of tries is not an error here; the
  // two assertions below report it.
  for (int i = 0; i < 200 && !(sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online && st.acquisition_running);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(st.online);
  ASSERT_TRUE(st.acquisition_running);
  for (unsigned c = 0; c < 4; ++c) {
    sensor_board_camera_profile p{};
    ASSERT_EQ(0, sensor_board_uart_sdk_query_camera_profile(sdk, c, 2000, &p));
    EXPECT_EQ(4, p.descriptor_version);
  }
  ASSERT_EQ(0, when_free([&] { return sensor_board_uart_sdk_control_v4_supported(sdk); }));

  sensor_board_cadence_reply cad{};
  ASSERT_EQ(0, sensor_board_uart_sdk_cadence_set(sdk, true, 2000, 1500, 2000, no_stop, nullptr, &cad));
  EXPECT_EQ(1500, cad.rate_mfps);
  // Rate times period stays constant: 2000 x 12500000 is 25000000000, and divided by 1500 that
  // rounds to 16666667.
  EXPECT_EQ(16666667u, cad.period_cycles);
  // The first rate is the one the caller believes is current. The board now runs at 1500, so 2000
  // is stale, and the query below confirms that nothing changed.
  EXPECT_EQ(-ESTALE, sensor_board_uart_sdk_cadence_set(sdk, true, 2000, 1000, 2000, no_stop, nullptr, &cad));
  ASSERT_EQ(0, sensor_board_uart_sdk_cadence_query(sdk, true, 2000, no_stop, nullptr, &cad));
  EXPECT_EQ(1500, cad.rate_mfps);

  sensor_board_control_v4_context ctx{};
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk, 250, no_stop, nullptr, &ctx));
  sensor_board_control_v4_reply rep{};
  // The generation and the old rows and gain come from the context just read; each old value is
  // followed by its new one.
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_live_set_cadence(sdk, ctx.generation, 2, ctx.rows[2], 2048,
                                                                 ctx.gain[2], 128, 2500, no_stop, nullptr, &rep));
  EXPECT_EQ(2048, rep.rows);
  EXPECT_EQ(128, rep.gain);
  // A second read shows that the board kept the new values, beyond echoing them in its reply.
  ASSERT_EQ(0, sensor_board_uart_sdk_control_v4_context(sdk, 250, no_stop, nullptr, &ctx));
  EXPECT_EQ(2048, ctx.rows[2]);
  EXPECT_EQ(128, ctx.gain[2]);
  EXPECT_FALSE(sensor_board_camera_control_v4_poisoned(sdk));
}

}  // namespace
