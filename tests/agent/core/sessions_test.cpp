// The session table: slots, generations, capture and time-control ownership,
// capture tokens and camera rate caps.
#include "core/link/sessions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

// Drives the session table's C functions with plain integers as descriptors, without opening a
// socket. A descriptor first authenticates, which gives it a slot and a generation; after that it
// can claim capture or time control, and a capture owner can take a token that later calls are
// checked against. Releasing or unregistering ends the ownership and makes the token stale. The
// table outlives a single test, so the fixture resets it before and after each one, which lets the
// tests expect exact generation numbers starting at 1.
class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override { orvex_session_reset_for_test(0, 0); }
  void TearDown() override { orvex_session_reset_for_test(0, 0); }
};

// Generations follow the order of authentication, so descriptors 10 to 13 get 1 to 4, and 0 is
// what an unknown descriptor reads. A refused attempt uses up no number: 14 is turned away once
// and still gets 5 afterwards.
TEST_F(SessionTable, FourSlotsFreshGenerationsAndRepeatedHello) {
  EXPECT_EQ(orvex_session_authenticate(-1), -EINVAL);
  EXPECT_FALSE(orvex_session_owner_is_authenticated(10));
  EXPECT_EQ(orvex_session_generation(10), 0u);
  for (int fd = 10; fd < 14; ++fd) ASSERT_EQ(orvex_session_authenticate(fd), 0);
  EXPECT_EQ(orvex_session_generation(10), 1u);
  EXPECT_EQ(orvex_session_generation(13), 4u);
  // A repeated HELLO keeps the slot and the generation.
  EXPECT_EQ(orvex_session_authenticate(12), 0);
  EXPECT_EQ(orvex_session_generation(12), 3u);
  // A fifth session does not fit; a freed slot takes the next one with a new
  // generation.
  EXPECT_EQ(orvex_session_authenticate(14), -ENOSPC);
  EXPECT_FALSE(orvex_session_unregister(11));
  EXPECT_FALSE(orvex_session_owner_is_authenticated(11));
  EXPECT_EQ(orvex_session_authenticate(14), 0);
  EXPECT_EQ(orvex_session_generation(14), 5u);
  // Having held a slot before gives no claim to one: 10, 12, 13 and 14 fill the table again.
  EXPECT_EQ(orvex_session_authenticate(11), -ENOSPC);
}

TEST_F(SessionTable, GenerationExhaustionIsReportedNotWrapped) {
  // The first argument is the last number already handed out. Seeded one below the 64-bit maximum,
  // the table can give descriptor 3 the maximum itself, and nothing is left for the next caller.
  orvex_session_reset_for_test(~uint64_t{0} - 1, 0);
  ASSERT_EQ(orvex_session_authenticate(3), 0);
  EXPECT_EQ(orvex_session_generation(3), ~uint64_t{0});
  EXPECT_EQ(orvex_session_authenticate(4), -EOVERFLOW);
  // A claim needs a new number as well, so even an authenticated session is refused here, and the
  // refusal must leave the device without an owner.
  EXPECT_EQ(orvex_session_capture_claim(3), -EOVERFLOW);
  EXPECT_EQ(orvex_session_time_control_claim(3), -EOVERFLOW);
  int kind = -1;
  orvex_session_owner(&kind, nullptr);
  EXPECT_EQ(kind, ORVEX_OWNER_NONE);
}

TEST_F(SessionTable, CaptureAndTimeControlExcludeEachOther) {
  // Without a session the answer is -EACCES even though the device is idle; -EBUSY below is for
  // authenticated sessions that meet an existing owner.
  EXPECT_EQ(orvex_session_capture_claim(5), -EACCES);
  EXPECT_EQ(orvex_session_time_control_claim(5), -EACCES);
  ASSERT_EQ(orvex_session_authenticate(5), 0);
  ASSERT_EQ(orvex_session_authenticate(6), 0);

  ASSERT_EQ(orvex_session_capture_claim(5), 0);
  EXPECT_TRUE(orvex_session_capture_is_owner(5));
  EXPECT_TRUE(orvex_session_capture_available_to(5));
  EXPECT_FALSE(orvex_session_capture_available_to(6));
  EXPECT_EQ(orvex_session_capture_claim(6), -EBUSY);
  // Time control needs an idle device, also for the capture owner itself.
  EXPECT_EQ(orvex_session_time_control_claim(6), -EBUSY);
  EXPECT_EQ(orvex_session_time_control_claim(5), -EBUSY);
  // Release returns 1 when the caller held capture and 0 when there was nothing of its own to
  // release. The call from 6 therefore leaves the ownership of 5 in place, as the next line shows.
  EXPECT_EQ(orvex_session_capture_release(6), 0);
  EXPECT_EQ(orvex_session_capture_release(5), 1);
  EXPECT_EQ(orvex_session_capture_release(5), 0);

  ASSERT_EQ(orvex_session_time_control_claim(6), 0);
  EXPECT_FALSE(orvex_session_capture_available_to(6));
  EXPECT_FALSE(orvex_session_capture_available_to(5));
  EXPECT_EQ(orvex_session_capture_claim(5), -EBUSY);
  EXPECT_EQ(orvex_session_capture_claim(6), -EBUSY);
  EXPECT_EQ(orvex_session_time_control_claim(6), -EBUSY);
  EXPECT_EQ(orvex_session_capture_release_any(), 0);  // time control is not capture
  EXPECT_EQ(orvex_session_time_control_release(5), 0);
  EXPECT_EQ(orvex_session_time_control_release(6), 1);
  EXPECT_TRUE(orvex_session_capture_available_to(5));

  // Unregistering clears what the session held; true only for capture.
  ASSERT_EQ(orvex_session_time_control_claim(6), 0);
  EXPECT_FALSE(orvex_session_unregister(6));
  ASSERT_EQ(orvex_session_capture_claim(5), 0);
  EXPECT_TRUE(orvex_session_unregister(5));
  // fd starts at 0 so that the expected -1 can only come from the call.
  int kind = -1, fd = 0;
  orvex_session_owner(&kind, &fd);
  EXPECT_EQ(kind, ORVEX_OWNER_NONE);
  EXPECT_EQ(fd, -1);
}

// A token holds the descriptor, the session generation and the capture generation. The descriptor
// alone would not do, because the system reuses descriptor numbers and a new connection can get
// the old one.
TEST_F(SessionTable, CaptureTokenGoesStaleWhenTheOwnerReconnects) {
  capture_token token{};
  EXPECT_EQ(orvex_session_capture_token(7, nullptr), -EINVAL);
  EXPECT_EQ(orvex_session_capture_token(-1, &token), -EINVAL);
  ASSERT_EQ(orvex_session_authenticate(7), 0);
  EXPECT_EQ(orvex_session_capture_token(7, &token), -EACCES);  // not the owner
  ASSERT_EQ(orvex_session_capture_claim(7), 0);
  ASSERT_EQ(orvex_session_capture_token(7, &token), 0);
  EXPECT_EQ(token.fd, 7);
  EXPECT_EQ(token.session_generation, 1u);
  EXPECT_EQ(token.capture_generation, 1u);
  EXPECT_TRUE(orvex_session_capture_token_current(&token));
  // A repeated claim keeps the capture generation, so the token stays current.
  ASSERT_EQ(orvex_session_capture_claim(7), 0);
  EXPECT_TRUE(orvex_session_capture_token_current(&token));

  // Same descriptor number, new session and new capture: stale.
  orvex_session_unregister(7);
  ASSERT_EQ(orvex_session_authenticate(7), 0);
  ASSERT_EQ(orvex_session_capture_claim(7), 0);
  EXPECT_FALSE(orvex_session_capture_token_current(&token));
  capture_token fresh{};
  ASSERT_EQ(orvex_session_capture_token(7, &fresh), 0);
  EXPECT_GT(fresh.session_generation, token.session_generation);
  EXPECT_GT(fresh.capture_generation, token.capture_generation);

  // A release and re-claim by the same session also makes a new capture.
  orvex_session_capture_release(7);
  // The token is stale from the release on, before anybody claims again.
  EXPECT_FALSE(orvex_session_capture_token_current(&fresh));
  ASSERT_EQ(orvex_session_capture_claim(7), 0);
  EXPECT_FALSE(orvex_session_capture_token_current(&fresh));
  EXPECT_FALSE(orvex_session_capture_token_current(nullptr));
}

// 7 is neither 0 nor a negative errno, so seeing it proves that the callback ran and that its
// result was passed through.
int return_seven(void *) { return 7; }
// The context must point to a uint64_t, which receives the generation handed to the callback.
int record_generation(void *context, uint64_t generation) {
  *static_cast<uint64_t *>(context) = generation;
  return 0;
}

TEST_F(SessionTable, MemoryCallbacksRunOnlyForCurrentOwnerOrIdleDevice) {
  ASSERT_EQ(orvex_session_authenticate(8), 0);
  ASSERT_EQ(orvex_session_capture_claim(8), 0);
  capture_token token{};
  ASSERT_EQ(orvex_session_capture_token(8, &token), 0);
  EXPECT_EQ(orvex_session_capture_memory(&token, return_seven, nullptr), 7);
  EXPECT_EQ(orvex_session_capture_memory(nullptr, return_seven, nullptr), -EINVAL);
  EXPECT_EQ(orvex_session_capture_memory(&token, nullptr, nullptr), -EINVAL);
  // A zero capture generation is malformed input and gives -EINVAL, unlike a well-formed token
  // whose capture has ended, which gives -ECANCELED below.
  capture_token zero = token;
  zero.capture_generation = 0;
  EXPECT_EQ(orvex_session_capture_memory(&zero, return_seven, nullptr), -EINVAL);

  uint64_t generation = 0;
  // Idle means no owner at all, so the session that holds capture is refused too.
  EXPECT_EQ(orvex_session_idle_memory(8, record_generation, &generation), -EBUSY);
  orvex_session_capture_release(8);
  EXPECT_EQ(orvex_session_capture_memory(&token, return_seven, nullptr), -ECANCELED);
  EXPECT_EQ(orvex_session_idle_memory(9, record_generation, &generation), -EACCES);
  EXPECT_EQ(orvex_session_idle_memory(-1, record_generation, &generation), -EINVAL);
  EXPECT_EQ(orvex_session_idle_memory(8, record_generation, &generation), 0);
  EXPECT_EQ(generation, 2u);  // session 1, then one capture
}

// While a callback holds the table, the other runs do not wait: -EBUSY.
TEST_F(SessionTable, MemoryCallbacksTryLockInsteadOfWaiting) {
  ASSERT_EQ(orvex_session_authenticate(8), 0);
  ASSERT_EQ(orvex_session_capture_claim(8), 0);
  capture_token token{};
  ASSERT_EQ(orvex_session_capture_token(8, &token), 0);
  struct Ctx {
    capture_token token;
    int inner = 0;
  } ctx{token};
  auto outer = [](void *c) {
    auto *x = static_cast<Ctx *>(c);
    int rc = 0;
    // The inner call comes from a second thread, and the callback joins it while the table is
    // still held. If the inner call waited for the lock, neither thread could go on and the test
    // would hang.
    std::thread([&] { rc = orvex_session_capture_memory(&x->token, return_seven, nullptr); })
        .join();
    x->inner = rc;
    return 0;
  };
  EXPECT_EQ(orvex_session_capture_memory(&token, outer, &ctx), 0);
  EXPECT_EQ(ctx.inner, -EBUSY);
}

// The effective rate is the lower of the requested rate and the session's cap. With a cap of 20, a
// request for 30 gives 20 and a request for 5 stays 5. Not every number is accepted as a cap: 15
// is refused.
TEST_F(SessionTable, NetworkCameraCapLowestWins) {
  EXPECT_EQ(orvex_session_limit_network_camera_fps(4, 20), -EACCES);
  ASSERT_EQ(orvex_session_authenticate(4), 0);
  EXPECT_EQ(orvex_session_limit_network_camera_fps(4, 15), -EINVAL);
  EXPECT_EQ(orvex_session_limit_network_camera_fps(-1, 20), -EINVAL);
  EXPECT_EQ(orvex_session_camera_fps(4, 30), 30u);
  ASSERT_EQ(orvex_session_limit_network_camera_fps(4, 20), 0);
  EXPECT_EQ(orvex_session_camera_fps(4, 30), 20u);
  EXPECT_EQ(orvex_session_camera_fps(4, 5), 5u);
  ASSERT_EQ(orvex_session_limit_network_camera_fps(4, 10), 0);
  // A later, higher cap succeeds but does not loosen the earlier one: 30 requested under caps of
  // 20, 10 and 20 gives 10.
  ASSERT_EQ(orvex_session_limit_network_camera_fps(4, 20), 0);
  EXPECT_EQ(orvex_session_camera_fps(4, 30), 10u);
  // The cap goes with the slot.
  orvex_session_unregister(4);
  ASSERT_EQ(orvex_session_authenticate(4), 0);
  EXPECT_EQ(orvex_session_camera_fps(4, 30), 30u);
}

}  // namespace
