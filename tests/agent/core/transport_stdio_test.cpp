// The standard I/O loop in process: live exposure polling, the end of the
// session and start-up failures.
#include "core/link/transport_stdio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/agent_stop.h"
#include "core/link/sessions.h"
#include "core/runtime/agent_options.h"
#include "orvex/wire.h"

namespace {

struct Fake {
  std::atomic<int> polls{0};
  std::atomic<int> services{0};
  int poll_fails_after = 1000000;
  bool live_busy = false;
  int start_rc = 0;
  int stopped = 0;
  std::vector<int> disconnected;
  std::vector<std::string> reasons;
};

Fake *fk(void *c) { return static_cast<Fake *>(c); }

class StdioLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    g_stop.store(0);
    orvex_session_reset_for_test(0, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out_), 0);
    host_link_services_init(&s_, &f_);
    s_.runtime_start = [](void *c, const agent_options *) { return fk(c)->start_rc; };
    s_.runtime_stop = [](void *c) { fk(c)->stopped++; };
    s_.live_exposure_busy = [](void *c) { return fk(c)->live_busy; };
    s_.live_exposure_poll = [](void *c, int) {
      return ++fk(c)->polls > fk(c)->poll_fails_after ? -1 : 0;
    };
    s_.service_streams = [](void *c, int) { fk(c)->services++; };
    s_.live_exposure_disconnect = [](void *c, int fd) { fk(c)->disconnected.push_back(fd); };
    s_.stop_host_streams = [](void *c, const char *reason) { fk(c)->reasons.emplace_back(reason); };
    std::memset(&options_, 0, sizeof options_);
  }
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) close(fd);
    g_stop.store(0);
    orvex_session_reset_for_test(0, 0);
  }
  Fake f_;
  host_link_services s_{};
  agent_options options_;
  int in_[2], out_[2];
};

// While a live exposure job runs, the loop polls its input every 5 ms and
// services the streams without waiting for a frame; a failed job reply ends
// the session, which releases what the session held.
TEST_F(StdioLoop, LiveExposureJobKeepsTheStreamsServicedUntilItsReplyFails) {
  f_.live_busy = true;
  f_.poll_fails_after = 20;
  // The session owns capture by the time the loop ends.
  s_.service_streams = [](void *c, int fd) {
    if (fk(c)->services++ == 0) {
      orvex_session_authenticate(fd);
      orvex_session_capture_claim(fd);
    }
  };
  EXPECT_EQ(run_stdio_with(&options_, &s_, in_[1], out_[1]), 0);
  EXPECT_EQ(f_.services.load(), 20);
  ASSERT_EQ(f_.disconnected.size(), 1u);
  EXPECT_EQ(f_.reasons, std::vector<std::string>{"stdio session disconnected"});
  EXPECT_FALSE(orvex_session_owner_is_authenticated(f_.disconnected[0]));
  EXPECT_EQ(f_.stopped, 1);
}

TEST_F(StdioLoop, StartUpFailureTearsDownAndReturnsOne) {
  f_.start_rc = -1;
  EXPECT_EQ(run_stdio_with(&options_, &s_, in_[1], out_[1]), 1);
  EXPECT_EQ(f_.stopped, 1);
  EXPECT_EQ(f_.polls.load(), 0);
}

// Frames are answered on a duplicate of the output descriptor.
TEST_F(StdioLoop, AnswersOnTheOutputDuplicate) {
  f_.poll_fails_after = 3;  // three passes: the frames below, then the end
  ASSERT_EQ(orvex_wire_send_frame(in_[0], 3, 5, nullptr, 0), 0);
  ASSERT_EQ(orvex_wire_send_frame(in_[0], 3, 6, nullptr, 0), 0);
  shutdown(in_[0], SHUT_WR);  // end of input: the loop goes on without blocking
  EXPECT_EQ(run_stdio_with(&options_, &s_, in_[1], out_[1]), 0);
  uint8_t header[18];
  ASSERT_EQ(recv(out_[0], header, sizeof header, MSG_DONTWAIT), 18);
  EXPECT_EQ(header[7], 255);  // before HELLO
  EXPECT_EQ(header[10], 5);
}

}  // namespace
