// The link's commands against the orvex-sim-board program (not the in-process
// board): camera descriptors follow the product it is started with and
// steered to, and acknowledged commands go through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_uart.h"

namespace {

// Ends the board program however the test leaves.
struct Child {
  // -1 means there is no child to end; the guard matters because kill(-1, ...) would signal every
  // process the test may reach.
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(SimBoardProgramCommands, ProfilesFollowTheProduct) {
  int out[2], in[2];
  // Close-on-exec drops the original pipe ends at execl, while the dup2 copies on 0 and 1 do not
  // inherit the flag and stay open.
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  Child child;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    execl(ORVEX_BUILD_DIR "/sim/orvex-sim-board", "orvex-sim-board", "--product", "1", "--heartbeat-ms", "30",
          nullptr);
    // Reached only if execl fails; _exit skips the test process's exit handlers and stdio flush in
    // the forked copy.
    _exit(127);
  }
  child.pid = pid;
  // With the parent's write end closed, fgets gets end of file if the child dies early instead of
  // blocking forever.
  close(out[1]);
  close(in[0]);
  FILE *f = fdopen(out[0], "r");
  char line[256];
  std::string control, data;
  for (int i = 0; i < 2 && fgets(line, sizeof line, f); ++i) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.rfind("control=", 0) == 0) control = l.substr(8);
    if (l.rfind("data=", 0) == 0) data = l.substr(5);
  }
  ASSERT_FALSE(control.empty());
  ASSERT_FALSE(data.empty());

  sensor_board_uart_config config;
  sensor_board_uart_config_default(&config);
  std::snprintf(config.control_device, sizeof config.control_device, "%s", control.c_str());
  std::snprintf(config.data_device, sizeof config.data_device, "%s", data.c_str());
  sensor_board_uart_sdk *sdk = nullptr;
  ASSERT_EQ(sensor_board_uart_sdk_create(&config, &sdk), 0);
  // Declared after child, so an early return destroys the link before the board program is killed.
  std::unique_ptr<sensor_board_uart_sdk, void (*)(sensor_board_uart_sdk *)> link(sdk, sensor_board_uart_sdk_destroy);
  ASSERT_EQ(sensor_board_commands_attach(sdk), 0);
  ASSERT_EQ(sensor_board_uart_sdk_start(sdk), 0);
  // Descriptors count only from a board that is online.
  sensor_board_status st{};
  // Waits about 2 s at most: 200 tries, 10 ms apart.
  for (int i = 0; i < 200 && !(sensor_board_uart_sdk_get_status(sdk, &st) == 0 && st.online); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(st.online);

  sensor_board_camera_profile p{};
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 1, 2000, &p), 0);
  EXPECT_EQ(p.kind, SENSOR_BOARD_PROFILE_RAW8);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 20, 400), -EINVAL);
  EXPECT_EQ(sensor_board_uart_sdk_set_acquisition_rates(sdk, 20, 500), 0);

  const char cmd[] = "product T3X9\n";
  // sizeof counts the terminating NUL, so 13 of the 14 bytes are sent, ending with the newline.
  ASSERT_EQ(static_cast<ssize_t>(sizeof cmd - 1), write(in[1], cmd, sizeof cmd - 1));
  // The steering line is read asynchronously; ask until the new product shows.
  bool raw12 = false;
  for (int i = 0; i < 100 && !raw12; ++i) {
    // p still holds the earlier RAW8 answer, so its kind counts only when this query succeeded.
    raw12 = sensor_board_uart_sdk_query_camera_profile(sdk, 1, 500, &p) == 0 && p.kind == SENSOR_BOARD_PROFILE_RAW12;
    if (!raw12) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(raw12);
  // Index 0 still reports RAW8 after the switch that turned index 1 to RAW12.
  ASSERT_EQ(sensor_board_uart_sdk_query_camera_profile(sdk, 0, 2000, &p), 0);
  EXPECT_EQ(p.kind, SENSOR_BOARD_PROFILE_RAW8);

  link.reset();
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // Already reaped, so the destructor must not signal a pid the system may have reused.
  child.pid = -1;
  // Holds only if the program handles SIGTERM and exits by itself; the default action would end it
  // by signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // Also closes out[0], which fdopen took over.
  fclose(f);
  close(in[1]);
}

}  // namespace
