// The descriptor owner: closes what it owns exactly once, hands it over on
// move and release.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Checks who closes a descriptor by asking the kernel about the raw number after the owner was
// destroyed, reset, moved from or released. The probe counts a descriptor as closed only when
// fcntl fails with EBADF. Raw numbers are saved before ownership changes, because the owner
// reports -1 afterwards.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesOnDestructionAndReset) {
  int raw = -1;
  {
    unique_fd fd(open_null());
    raw = fd.get();
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  unique_fd fd(open_null());
  const int first = fd.get();
  // Opened while the first is still held, so the two numbers differ and each can be probed
  // separately.
  const int second = open_null();
  fd.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(fd.get(), second);
  EXPECT_TRUE(is_open(second));
  fd.reset();
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.get(), -1);
  EXPECT_FALSE(is_open(second));
}

TEST(UniqueFd, MoveTransfersOwnership) {
  unique_fd a(open_null());
  const int raw = a.get();
  unique_fd b(std::move(a));
  EXPECT_EQ(a.get(), -1);  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  EXPECT_EQ(b.get(), raw);

  unique_fd c(open_null());
  const int replaced = c.get();
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  EXPECT_FALSE(is_open(replaced));
  EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  int raw = -1;
  {
    unique_fd fd(open_null());
    raw = fd.release();
    EXPECT_EQ(fd.get(), -1);
  }
  EXPECT_TRUE(is_open(raw));
  EXPECT_EQ(agent_close_fd(raw), 0);
  EXPECT_FALSE(is_open(raw));
  // Nothing was opened since the close, so the number is still unused and the second close reports
  // -EBADF.
  EXPECT_EQ(agent_close_fd(raw), -EBADF);
  EXPECT_EQ(agent_close_fd(-1), -EBADF);
}

}  // namespace
