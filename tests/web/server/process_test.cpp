// Worker processes: exit statuses, signals, the environment a child gets,
// the descriptors it inherits, and reaping when the object goes away.
#include "server/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "server/helpers.hpp"

using orvex_web::web::Process;

namespace {

// Starts real programs through the process wrapper and checks what the kernel and the child itself
// report about them. Tests poll for the exit status, read the child's output through its pipe, or
// look at the process number after the object is gone. This helper polls every 5 ms and gives an
// empty result after 20 s, so a child that never ends fails a comparison instead of hanging the
// run.
std::optional<int> wait_exit(Process &p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = p.poll()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string output_of(Process &p) {
  close(p.stdinFd);
  // The closed number may soon belong to another descriptor, so the object must no longer hold it.
  p.stdinFd = -1;
  return orvex_web::web::readFd(p.stdoutFd, 1 << 20);
}

TEST(ProcessTest, ExitStatusesAndSignals) {
  Process three({"/bin/sh", "-c", "exit 3"}, {}, false);
  EXPECT_EQ(wait_exit(three), 3);
  EXPECT_EQ(three.poll(), 3) << "known status, no second wait";
  three.signal(SIGKILL);  // after the exit: nothing happens

  Process sleeper({"/bin/sleep", "30"}, {}, false);
  EXPECT_FALSE(sleeper.poll().has_value());
  sleeper.signal(SIGKILL);
  // A death by signal is reported as 128 plus the signal number: 128 + 9 = 137 here, and 128 + 15
  // = 143 for SIGTERM below.
  EXPECT_EQ(wait_exit(sleeper), 137);

  Process term({"/bin/sleep", "30"}, {}, false);
  term.stopGracefully(30);
  EXPECT_EQ(wait_exit(term), 143);
}

TEST(ProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    Process p({"/bin/sleep", "30"}, {}, false);
    pid = p.pid();
    ASSERT_GT(pid, 0);
  }
  // Signal 0 only probes. A child that had ended but was not reaped would still be found, and the
  // call would return 0.
  EXPECT_EQ(kill(pid, 0), -1) << "gone, not a zombie";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, EnvironmentOfTheChild) {
  setenv("ORVEX_WEB_PREVIEW_FD", "7", 1);
  setenv("ORVEX_WEB_RECORD_ROOT", "/inherited", 1);
  setenv("ORVEX_TEST_KEPT", "yes", 1);
  Process with({"/usr/bin/env"}, {"ORVEX_WEB_RECORD_ROOT=/records"}, true);
  const std::string env = output_of(with);
  EXPECT_NE(env.find("ORVEX_WEB_PREVIEW_FD=198\n"), std::string::npos);
  EXPECT_EQ(env.find("ORVEX_WEB_PREVIEW_FD=7"), std::string::npos);
  // The first and the last match are the same, so the inherited entry was replaced and not joined
  // by a second one.
  EXPECT_EQ(env.find("ORVEX_WEB_PREVIEW_FD="), env.rfind("ORVEX_WEB_PREVIEW_FD="));
  EXPECT_NE(env.find("ORVEX_WEB_RECORD_ROOT=/records\n"), std::string::npos);
  EXPECT_EQ(env.find("/inherited"), std::string::npos);
  EXPECT_NE(env.find("ORVEX_TEST_KEPT=yes\n"), std::string::npos);

  Process without({"/usr/bin/env"}, {}, false);
  EXPECT_EQ(output_of(without).find("ORVEX_WEB_PREVIEW_FD"), std::string::npos);
  unsetenv("ORVEX_WEB_PREVIEW_FD");
  unsetenv("ORVEX_WEB_RECORD_ROOT");
  unsetenv("ORVEX_TEST_KEPT");
}

TEST(ProcessTest, ChildInheritsOnlyItsOwnDescriptors) {
  // A descriptor some library opened without close-on-exec.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // The shell's descriptors, listed by a program of its own.
  Process p({"/bin/sh", "-c", "ls /proc/$$/fd"}, {}, true);
  // ls sorts names as text, which puts 198 between 1 and 2.
  EXPECT_EQ(output_of(p), "0\n1\n198\n2\n");
  close(stray);

  // The preview end is a connected socket pair.
  Process echo({"/bin/bash", "-c", "echo hi >&198"}, {}, true);
  char buffer[3] = {};
  ASSERT_EQ(read(echo.previewFd, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "hi\n");
}

TEST(ProcessTest, MissingProgramFailsWithEnoentAndLeavesNoDescriptor) {
  // open returns the lowest free number, so a descriptor left open by the failed start would shift
  // the second result.
  const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  try {
    Process p({"/nonexistent/orvex-web-capture"}, {}, true);
    ADD_FAILURE();
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("Cannot start native worker"), std::string::npos);
  }
  const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, before) << "the lowest free descriptor is unchanged";
  close(after);
}

}  // namespace
