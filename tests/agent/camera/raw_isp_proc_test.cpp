// The ISP child processes: the VYPW headers byte for byte, the proc mode with
// both children started through the real orvex-agent program on the
// simulated ISP platform, the reaping of a child that does not stop, the
// child's own checks and exit codes, and the parent's refusal of any reply
// that is not the answer to its request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/raw_isp_exchange.h"
#include "orvex/common/le.hpp"
#include "support/agent_process.hpp"
#include "support/raw_isp_rig.hpp"

namespace {

using orvex::test::ChildProcess;
using orvex::test::decode_jpeg;
using orvex::test::FrameSet;
using orvex::test::RawIspRig;
using orvex::test::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Both paths lie in the build tree, so the agent and the simulated platform must be built before
// these tests run.
const std::string kAgent = std::string(ORVEX_BUILD_DIR) + "/agent/orvex-agent";
// Where the agent finds the simulated platform library it opens.
const std::string kSimPlatform = std::string(ORVEX_BUILD_DIR) + "/sim/platform";

// Stores the low byte first, whatever the host's order, and without the codec under test:
// 0x01020304 at offset 8 becomes 04 03 02 01 in bytes 8 to 11.
void le32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(RawIspExchange, HeadersMatchTheirByteLayout) {
  // Request: written field by field from the layout.
  std::vector<uint8_t> golden(216, 0);
  golden[0] = 'V';
  golden[1] = 'Y';
  golden[2] = 'P';
  golden[3] = 'W';
  le32(golden, 4, 1);
  le32(golden, 8, 0x01020304);
  le32(golden, 12, 1280);
  le32(golden, 16, 1024);
  le32(golden, 20, 1280);
  le32(golden, 24, 2);
  le32(golden, 28, 1310720);
  le32(golden, 32, 0x89ABCDEF);  // capture time, low word
  le32(golden, 36, 0x00000017);  // high word
  le32(golden, 40, 1);
  le32(golden, 44, 1536);
  le32(golden, 48, 900);
  // Sixteen words in row order fill bytes 52 to 115, so black_levels[3][2] is word 14 and holds
  // 24. The 88 metadata bytes then run from 116 to 203, and the last three words end the header at
  // 216.
  for (uint32_t i = 0; i < 16; ++i) le32(golden, 52 + 4 * i, 10 + i);
  for (uint32_t i = 0; i < 88; ++i) golden[116 + i] = static_cast<uint8_t>(0xA0 + i);
  le32(golden, 204, 1);
  le32(golden, 208, 2);
  le32(golden, 212, 3);

  raw_isp_request r{};
  r.version = 1;
  r.frame_id = 0x01020304;
  r.width = 1280;
  r.height = 1024;
  r.stride = 1280;
  r.camera_count = 2;
  r.image_bytes = 1310720;
  // The 64-bit time travels as two words, low one first: 0x89ABCDEF at offset 32 and 0x17 at 36.
  r.capture_us = 0x0000001789ABCDEFull;
  r.shared_awb = 1;
  r.r_gain_x1024 = 1536;
  r.b_gain_x1024 = 900;
  for (uint32_t i = 0; i < 16; ++i) r.black_levels[i / 4][i % 4] = 10 + i;
  for (uint32_t i = 0; i < 88; ++i) r.metadata[i] = static_cast<uint8_t>(0xA0 + i);
  r.metadata_valid = 1;
  r.camera[0] = 2;
  r.camera[1] = 3;
  uint8_t out[216];
  raw_isp_request_encode(r, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 216), golden);
  raw_isp_request back{};
  // Decodes the hand-written bytes and not the encoder's output, so an error made alike in both
  // directions cannot cancel out.
  ASSERT_TRUE(raw_isp_request_decode(golden.data(), &back));
  EXPECT_EQ(back.capture_us, r.capture_us);
  EXPECT_EQ(back.black_levels[3][2], 24u);
  EXPECT_EQ(back.camera[1], 3u);
  EXPECT_TRUE(raw_isp_request_acceptable(back, 1280, 1024));
  // Decoding and accepting are separate checks: a stride that differs from the width still decodes
  // but is refused afterwards, while a wrong magic already fails the decode.
  back.stride = 1296;
  EXPECT_FALSE(raw_isp_request_acceptable(back, 1280, 1024));
  golden[3] = 'X';
  EXPECT_FALSE(raw_isp_request_decode(golden.data(), &back));

  // Reply.
  std::vector<uint8_t> reply(48, 0);
  reply[0] = 'V';
  reply[1] = 'Y';
  reply[2] = 'P';
  reply[3] = 'W';
  le32(reply, 4, 0);
  le32(reply, 8, 77);
  le32(reply, 12, 2);
  le32(reply, 16, 2);
  le32(reply, 20, 3);
  le32(reply, 24, 5000);
  le32(reply, 28, 6000);
  // Times are low word first as well: 0x11111111 with 0x2 above it gives 0x211111111.
  le32(reply, 32, 0x11111111);
  le32(reply, 36, 0x2);
  le32(reply, 40, 0x33333333);
  le32(reply, 44, 0x4);
  raw_isp_reply rep{0, 77, 2, {2, 3}, {5000, 6000}, {0x211111111ull, 0x433333333ull}};
  uint8_t rout[48];
  raw_isp_reply_encode(rep, rout);
  EXPECT_EQ(std::vector<uint8_t>(rout, rout + 48), reply);
  raw_isp_reply rback{};
  ASSERT_TRUE(raw_isp_reply_decode(reply.data(), &rback));
  EXPECT_EQ(rback.jpeg_us[1], 0x433333333ull);
  EXPECT_TRUE(raw_isp_reply_acceptable(rback, 77, 1, 6000));  // exactly the capacity
  // The larger of the two JPEGs is 6000 bytes, so a capacity of 5999 is one byte short.
  EXPECT_FALSE(raw_isp_reply_acceptable(rback, 77, 1, 5999));
  EXPECT_FALSE(raw_isp_reply_acceptable(rback, 76, 1, 6000));  // another frame's
  EXPECT_FALSE(raw_isp_reply_acceptable(rback, 77, 0, 6000));  // another child's cameras

  // Gains as sent and as taken.
  EXPECT_EQ(raw_isp_gain_to_x1024(0.1f), 256u);
  // Gains are sent as 1024ths and held between 256 and 4096: 0.1 would be 102 and rises to 256,
  // 5.0 would be 5120 and falls to 4096, and 1.5 passes as 1536.
  EXPECT_EQ(raw_isp_gain_to_x1024(5.0f), 4096u);
  EXPECT_EQ(raw_isp_gain_to_x1024(1.5f), 1536u);
  // Zero counts as no gain given and reads as 1.0, not as the lower limit. Other values are
  // clamped: 100 is about 0.098 and becomes 0.25, 9000 is about 8.8 and becomes 4.0.
  EXPECT_FLOAT_EQ(raw_isp_gain_from_x1024(0), 1.0f);
  EXPECT_FLOAT_EQ(raw_isp_gain_from_x1024(100), 0.25f);
  EXPECT_FLOAT_EQ(raw_isp_gain_from_x1024(9000), 4.0f);
}

// The parent's side against scripted children on socket pairs: a small
// geometry, a carrier frame of the test's own.
class ParentExchange : public ::testing::Test {
 protected:
  // One image is 64 * 32 = 2048 bytes, so a child's request carries 4096 bytes of pixels after its
  // header.
  static constexpr uint32_t kW = 64, kH = 32, kCapacity = 1024;
  void SetUp() override {
    // The carrier only lends the frame that is released once both children
    // hold their images.
    carrier_ops_ = orvex::test::sim_carrier_ops(device_);
    // Set just while the state is created; the carrier is started after the ops are cleared, so
    // the state has to hold them by then.
    vyre_carrier_set_ops(&carrier_ops_);
    s_ = raw_isp_state_create();
    vyre_carrier_set_ops(nullptr);
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(vyre_carrier_start(&s_->carrier, "/dev/video11"), 0);
    s_->proc = true;
    raw_isp_state_set_geometry(s_, kW, kH, 30, kCapacity, 88);
    ASSERT_EQ(raw_isp_state_init_frame_mutex(s_), 0);
    ASSERT_EQ(raw_isp_state_alloc_buffers(s_, false), 0);
    for (uint32_t c = 0; c < 2; ++c) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      // The parent's code reads and writes sv[0] as if a child process were behind it; the test
      // plays that child on sv[1].
      s_->child_fd[c] = sv[0];
      peer_[c] = sv[1];
    }
    // Each camera's image is filled with its number plus 1, which lets the scripted child tell
    // whose image it was sent.
    for (uint32_t c = 0; c < 4; ++c) image_[c].assign(kW * kH, static_cast<uint8_t>(c + 1));
    for (uint32_t c = 0; c < 4; ++c) frame_.camera[c] = image_[c].data();
    frame_.width = kW;
    frame_.height = kH;
    frame_.stride = kW;
    frame_.dmabuf_fd = frame_.dmabuf_index = -1;
  }
  // Some tests also call this by hand, followed by SetUp, to get a new state for each case. The
  // answering threads use peer_ and must be joined first.
  void TearDown() override {
    for (int fd : peer_) {
      if (fd >= 0) close(fd);
    }
    for (int fd : s_->child_fd) {
      // The parent sets a descriptor to -1 when it gives a child up, so there may be nothing left
      // to close here.
      if (fd >= 0) close(fd);
    }
    // Cleared before the destroy, so that the state no longer holds numbers that are already
    // closed.
    s_->child_fd[0] = s_->child_fd[1] = -1;
    raw_isp_state_destroy(s_);
  }
  // Reads one request on child `c`'s peer end and answers with `reply`
  // (after `mutate`) and JPEG bytes of the reply's counts.
  template <class F>
  std::thread answer(uint32_t c, F mutate) {
    // The change is captured by value because the lambda passed in may be gone before the thread
    // runs it.
    return std::thread([this, c, mutate] {
      uint8_t header[216];
      std::vector<uint8_t> images(2 * kW * kH);
      raw_isp_request req{};
      // Header and both images are read in full before the reply. If the parent closes or shuts
      // the socket instead, the thread ends and images_ok_ keeps its old value.
      if (raw_isp_read_all(peer_[c], header, sizeof header) != 0 ||
          !raw_isp_request_decode(header, &req) ||
          raw_isp_read_all(peer_[c], images.data(), images.size()) != 0) {
        return;
      }
      // The images follow each other without a gap, the second one at byte 2048. Child 1 must get
      // cameras 2 and 3, which start with 3 and 4.
      images_ok_[c] = images[0] == 2 * c + 1 && images[kW * kH] == 2 * c + 2;
      // A correct answer: child 1 reports cameras 2 and 3 with 101 and 201 bytes. The caller's
      // change is applied to it before encoding, so a case spoils just the field it names.
      raw_isp_reply rep{0, req.frame_id, 2, {2 * c, 2 * c + 1}, {100 + c, 200 + c}, {7, 8}};
      mutate(rep);
      uint8_t out[48];
      raw_isp_reply_encode(rep, out);
      raw_isp_send_all(peer_[c], out, sizeof out);
      for (uint32_t i = 0; i < 2; ++i) {
        // The byte counts follow the changed reply, so one byte over capacity is really sent; a
        // count above 2048 sends nothing.
        std::vector<uint8_t> jpeg(rep.jpeg_bytes[i] <= 2 * kCapacity ? rep.jpeg_bytes[i] : 0,
                                  static_cast<uint8_t>(0xC0 + i));
        // The result is not checked, because a parent that refused the reply may have closed its
        // end already.
        raw_isp_send_all(peer_[c], jpeg.data(), jpeg.size());
      }
    });
  }

  orvex::sim::SimCarrierDevice device_;
  vyre_carrier_ops carrier_ops_{};
  raw_isp_mjpeg_state *s_ = nullptr;
  int peer_[2] = {-1, -1};
  std::vector<uint8_t> image_[4];
  vyre_carrier_frame frame_{};
  // Written by the answering threads and read after their join, so no lock is needed.
  bool images_ok_[2] = {false, false};
};

TEST_F(ParentExchange, GoodRepliesFillTheSet) {
  auto t0 = answer(0, [](raw_isp_reply &) {});
  // A JPEG that exactly fills its buffer is still accepted.
  auto t1 = answer(1, [](raw_isp_reply &r) { r.jpeg_bytes[1] = kCapacity; });
  EXPECT_EQ(raw_isp_proc_frame_set(s_, &frame_), 0);
  t0.join();
  t1.join();
  EXPECT_TRUE(images_ok_[0]);
  EXPECT_TRUE(images_ok_[1]);
  EXPECT_EQ(s_->jpeg_length[0], 100u);
  EXPECT_EQ(s_->jpeg_length[1], 200u);
  // Child c fills cameras 2c and 2c + 1, so the first JPEG of child 1, 100 + 1 bytes, lands at
  // camera 2.
  EXPECT_EQ(s_->jpeg_length[2], 101u);
  EXPECT_EQ(s_->jpeg_length[3], kCapacity);
  EXPECT_EQ(s_->jpeg_time_us[3], 8u);
  // The last byte of the fullest buffer carries the second JPEG's fill, 0xC0 + 1, so the whole
  // picture arrived in its own place.
  EXPECT_EQ(s_->jpeg[3][kCapacity - 1], 0xC1);
  EXPECT_GE(s_->child_fd[0], 0);
  EXPECT_GE(s_->child_fd[1], 0);
}

TEST_F(ParentExchange, AnyReplyNotAnsweringTheRequestKillsTheChild) {
  struct Case {
    const char *name;
    void (*mutate)(raw_isp_reply &);
  };
  const Case cases[] = {
      {"stale frame id", [](raw_isp_reply &r) { r.frame_id -= 1; }},
      {"other camera pair", [](raw_isp_reply &r) { r.camera[0] = 0, r.camera[1] = 1; }},
      {"status 1", [](raw_isp_reply &r) { r.status = 1; }},
      {"three cameras", [](raw_isp_reply &r) { r.camera_count = 3; }},
      {"empty JPEG", [](raw_isp_reply &r) { r.jpeg_bytes[0] = 0; }},
      {"over capacity", [](raw_isp_reply &r) { r.jpeg_bytes[1] = kCapacity + 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A case leaves child 1 given up, so the next one needs a new state and new sockets.
    TearDown();
    SetUp();
    auto t0 = answer(0, [](raw_isp_reply &) {});
    auto t1 = answer(1, c.mutate);
    // Read before the exchange starts. A refused reply must leave camera 2 as it was, even when
    // the fault lies in the second JPEG's count, so the reply is judged as a whole.
    const uint32_t before[4] = {s_->jpeg_length[0], s_->jpeg_length[1], s_->jpeg_length[2],
                                s_->jpeg_length[3]};
    EXPECT_EQ(raw_isp_proc_frame_set(s_, &frame_), -1);
    t0.join();
    t1.join();
    EXPECT_EQ(s_->child_fd[1], -1) << "child 1 must count as dead";
    // Child 0 answered properly and stays connected: one child's bad reply does not cost the
    // other.
    EXPECT_GE(s_->child_fd[0], 0);
    EXPECT_EQ(s_->jpeg_length[2], before[2]);
    // Nothing of it is ever read again: the next set fails at once.
    auto t2 = answer(0, [](raw_isp_reply &) {});
    EXPECT_EQ(raw_isp_proc_frame_set(s_, &frame_), -1);
    // The parent may fail without sending child 0 a request, which would leave the thread waiting
    // in its read. The shutdown ends that read so that the join returns.
    shutdown(peer_[0], SHUT_RDWR);
    t2.join();
  }
}

// The stream writer cancels while the reading thread finds a child dead and
// closes its descriptor: the two never touch a descriptor at once (the
// ThreadSanitizer pass checks the cancelling thread below against the
// reader), and a descriptor opened afterwards under a freed number is never
// shut down by a cancel.
TEST_F(ParentExchange, ACancelRacingAChildsEndLeavesOtherDescriptorsAlone) {
  // Which thread gets there first changes from run to run, so the race is tried several times with
  // new sockets.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    raw_isp_mjpeg_handle h{true, s_};
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done.load()) raw_isp_mjpeg_request_cancel(&h);
    });
    auto t0 = answer(0, [](raw_isp_reply &) {});
    auto t1 = answer(1, [](raw_isp_reply &r) { r.frame_id -= 1; });
    // Fails either way, through the stale frame id of child 1 or through the cancel.
    EXPECT_EQ(raw_isp_proc_frame_set(s_, &frame_), -1);
    // The cancelling thread must be gone before the next round destroys the state that its handle
    // points to.
    done.store(true);
    canceller.join();
    t0.join();
    t1.join();
    // Whichever child failed first (the bad reply, or a cancelled read) is dead.
    EXPECT_TRUE(s_->child_fd[0] == -1 || s_->child_fd[1] == -1);
    // New descriptors take the lowest free numbers, so this pair is likely to get the number the
    // dead child's socket had.
    int bystander[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, bystander), 0);
    // A cancel that still used the old number would shut down the new pair, and the byte sent
    // below would not get through.
    raw_isp_mjpeg_request_cancel(&h);
    const char byte = 'x';
    char got = 0;
    // Without MSG_NOSIGNAL a shut-down socket would end the test program with SIGPIPE instead of
    // failing the check.
    EXPECT_EQ(send(bystander[0], &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(recv(bystander[1], &got, 1, 0), 1);
    close(bystander[0]);
    close(bystander[1]);
  }
}

TEST(RawIspProc, ChildrenThroughTheAgentProgram) {
  ScopedEnv env;
  env.set("ORVEX_RKISP_PROC", "1");
  // The children inherit the environment, so the platform switch and the library path must be set
  // before the start.
  env.set("ORVEX_RAW_ISP_PLATFORM", "simulated");
  env.set("LD_LIBRARY_PATH", kSimPlatform);
  raw_isp_mjpeg_set_worker_program(kAgent.c_str());
  // Kept outside the block, because the state that holds the numbers is gone once the rig stops.
  pid_t pids[2] = {0, 0};
  {
    RawIspRig rig;
    ASSERT_EQ(rig.start(), 0);
    for (int c = 0; c < 2; ++c) pids[c] = rig.state()->child_pid[c];
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    uint32_t last = 0;
    for (int n = 0; n < 3; ++n) {
      FrameSet set;
      ASSERT_EQ(rig.read(&set), 0) << n;
      const uint32_t counter = orvex::le::load32(set.metadata + 8);
      // The first counter has nothing to be compared with and may itself be 0.
      if (n > 0) {
        EXPECT_GT(counter, last);
      }
      last = counter;
      for (uint32_t c = 0; c < 4; ++c) {
        ASSERT_GT(set.bytes[c], 0u);
        auto img = decode_jpeg(set.data[c], set.bytes[c], false);
        EXPECT_EQ(img.width, 1280) << c;
        EXPECT_EQ(img.height, 1024) << c;
      }
    }
    // The children encoded (the parent has no encoder of its own).
    EXPECT_EQ(rig.encoder().encoders_created(), 0u);
    const auto t0 = Clock::now();
    raw_isp_mjpeg_stop(&rig.handle);
    // Well under the 1.5 s after which a stuck child is killed, so both ended by themselves.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              1000);
  }
  // Signal 0 sends nothing and just asks whether the process exists. An ended child that nobody
  // waited for still exists, so -1 shows that it was collected.
  for (pid_t p : pids) EXPECT_EQ(kill(p, 0), -1) << "child " << p << " not reaped";
  // The program path is kept outside the handle, so it is put back for the tests that follow.
  raw_isp_mjpeg_set_worker_program(nullptr);
}

TEST(RawIspProc, ChildThatDoesNotStopIsKilledAfterAboutOneAndAHalfSeconds) {
  ScopedEnv env;
  env.set("ORVEX_RKISP_PROC", "1");
  env.set("ORVEX_RAW_ISP_PLATFORM", "simulated");
  env.set("LD_LIBRARY_PATH", kSimPlatform);
  raw_isp_mjpeg_set_worker_program(kAgent.c_str());
  RawIspRig rig;
  ASSERT_EQ(rig.start(), 0);
  FrameSet set;
  ASSERT_EQ(rig.read(&set), 0);
  // Taken while the state still exists; the stop below frees it.
  const pid_t stuck = rig.state()->child_pid[1];
  // A stopped child neither sees its socket close nor takes SIGTERM.
  ASSERT_EQ(kill(stuck, SIGSTOP), 0);
  const auto t0 = Clock::now();
  raw_isp_mjpeg_stop(&rig.handle);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Slightly below 1.5 s to allow for rounding; the upper bound leaves room for a loaded machine.
  EXPECT_GE(ms, 1450);
  EXPECT_LT(ms, 4000);
  EXPECT_EQ(kill(stuck, 0), -1);
  raw_isp_mjpeg_set_worker_program(nullptr);
}

TEST(RawIspProc, InvalidChildArgumentsExitTwo) {
  // Each row spoils one value: a quality of 100, a child number of 2, a negative first number, a
  // width of 0, a height of 32769, a rate of 241, a capacity of 1023, and a number with a letter
  // behind it.
  const std::vector<std::vector<std::string>> bad = {
      {"--raw-isp-worker", "0", "0", "1280", "1024", "30", "4194304", "100"},
      {"--raw-isp-worker", "0", "2", "1280", "1024", "30", "4194304", "88"},
      {"--raw-isp-worker", "-1", "0", "1280", "1024", "30", "4194304", "88"},
      {"--raw-isp-worker", "0", "0", "0", "1024", "30", "4194304", "88"},
      {"--raw-isp-worker", "0", "0", "1280", "32769", "30", "4194304", "88"},
      {"--raw-isp-worker", "0", "0", "1280", "1024", "241", "4194304", "88"},
      {"--raw-isp-worker", "0", "0", "1280", "1024", "30", "1023", "88"},
      {"--raw-isp-worker", "0", "0", "1280", "1024", "30", "4194304", "88x"},
  };
  for (const auto &args : bad) {
    ChildProcess child;
    ASSERT_TRUE(child.start(kAgent, args, -1));
    // Exit code 2 is kept for bad arguments; a child that fails while serving a camera ends with
    // 1.
    EXPECT_EQ(child.wait(10000), 2) << args[7] << " " << args[2];
    EXPECT_NE(child.stderr_text().find("orvex-agent: invalid raw ISP worker arguments"),
              std::string::npos);
  }
}

// The simulated platform is a library the program opens, never links: where
// it cannot be found the switch says so and the worker runs without a
// platform (its ISP set-up fails) instead of simulating anyway.
TEST(RawIspProc, SimulatedPlatformLibraryAbsent) {
  ScopedEnv env;
  env.set("ORVEX_RAW_ISP_PLATFORM", "simulated");
  env.set("LD_LIBRARY_PATH", std::string(ORVEX_BUILD_DIR) + "/no-such-library-folder");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ChildProcess child;
  ASSERT_TRUE(child.start(kAgent, {"--raw-isp-worker", "0", "1", "128", "64", "30", "65536", "80"}, sv[1]));
  close(sv[1]);
  // With both ends closed here, a worker that did get a platform would find its socket closed and
  // exit with 0, which the next check would catch.
  close(sv[0]);
  EXPECT_NE(child.wait(10000), 0);
  const std::string err = child.stderr_text();
  EXPECT_NE(err.find("SIMULATED RAW ISP PLATFORM"), std::string::npos) << err;
  EXPECT_NE(err.find("orvex-agent: cannot load the simulated platform liborvex-sim-platform.so.1"),
            std::string::npos)
      << err;
}

// One child on its own, on a socket pair, with the simulated platform.
class ChildAlone : public ::testing::Test {
 protected:
  // A small picture keeps the runs short: 8192 bytes an image, against a JPEG capacity of 65536.
  static constexpr uint32_t kW = 128, kH = 64;
  void SetUp() override {
    env_.set("ORVEX_RAW_ISP_PLATFORM", "simulated");
    env_.set("LD_LIBRARY_PATH", kSimPlatform);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_TRUE(child_.start(kAgent,
                             {"--raw-isp-worker", "0", "1", std::to_string(kW), std::to_string(kH),
                              "30", "65536", "80"},
                             sv[1]));
    // The child must hold the only open copy of its end, so that its exit ends a waiting read here
    // instead of leaving it blocked.
    close(sv[1]);
    fd_ = sv[0];
  }
  void TearDown() override {
    // Closing the socket is also what tells a child that is still serving to stop.
    if (fd_ >= 0) close(fd_);
  }
  // The child is started as number 1, which answers for cameras 2 and 3. image_bytes counts one
  // image though two follow, and the fields not named stay zero, so the metadata is marked as not
  // valid.
  raw_isp_request request(uint32_t frame_id) {
    raw_isp_request r{};
    r.version = 1;
    r.frame_id = frame_id;
    r.width = kW;
    r.height = kH;
    r.stride = kW;
    r.camera_count = 2;
    r.image_bytes = kW * kH;
    r.camera[0] = 2;
    r.camera[1] = 3;
    return r;
  }
  void send(const raw_isp_request &r) {
    uint8_t h[216];
    raw_isp_request_encode(r, h);
    ASSERT_EQ(raw_isp_send_all(fd_, h, sizeof h), 0);
    std::vector<uint8_t> images(2 * kW * kH);
    // A repeating ramp gives the encoder some texture instead of a flat picture.
    for (size_t i = 0; i < images.size(); ++i) images[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(raw_isp_send_all(fd_, images.data(), images.size()), 0);
  }
  ScopedEnv env_;
  ChildProcess child_;
  int fd_ = -1;
};

TEST_F(ChildAlone, ServesRequestsUntilTheSocketCloses) {
  // Two requests on one socket show that the child goes back to waiting after a reply.
  for (uint32_t id : {5u, 6u}) {
    send(request(id));
    uint8_t h[48];
    ASSERT_EQ(raw_isp_read_all(fd_, h, sizeof h), 0);
    raw_isp_reply rep{};
    ASSERT_TRUE(raw_isp_reply_decode(h, &rep));
    ASSERT_TRUE(raw_isp_reply_acceptable(rep, id, 1, 65536));
    for (uint32_t i = 0; i < 2; ++i) {
      std::vector<uint8_t> jpeg(rep.jpeg_bytes[i]);
      // Exactly the announced bytes must be taken, or the next reply's header would be read from
      // the middle of a JPEG.
      ASSERT_EQ(raw_isp_read_all(fd_, jpeg.data(), jpeg.size()), 0);
      auto img = decode_jpeg(jpeg.data(), rep.jpeg_bytes[i], false);
      EXPECT_EQ(img.width, static_cast<int>(kW));
      EXPECT_EQ(img.height, static_cast<int>(kH));
    }
  }
  close(fd_);
  // Keeps TearDown from closing the same number a second time.
  fd_ = -1;
  EXPECT_EQ(child_.wait(10000), 0);
}

TEST_F(ChildAlone, MalformedRequestEndsQuietly) {
  raw_isp_request r = request(1);
  // A stride of 144 for a width of 128 decodes but is not acceptable. No images follow, so the
  // child has to give up on the header alone, and it exits with 0 as on a closed socket.
  r.stride = kW + 16;
  uint8_t h[216];
  raw_isp_request_encode(r, h);
  ASSERT_EQ(raw_isp_send_all(fd_, h, sizeof h), 0);
  EXPECT_EQ(child_.wait(10000), 0);
}

TEST_F(ChildAlone, FailedCameraIsRepliedThenTheChildFails) {
  raw_isp_request r = request(9);
  // Camera 7 passes the request check and fails later, in the processing, so the images are sent
  // in full and a reply does come.
  r.camera[0] = 7;
  send(r);
  uint8_t h[48];
  ASSERT_EQ(raw_isp_read_all(fd_, h, sizeof h), 0);
  raw_isp_reply rep{};
  ASSERT_TRUE(raw_isp_reply_decode(h, &rep));
  EXPECT_EQ(rep.status, 1u);
  EXPECT_EQ(rep.frame_id, 9u);
  EXPECT_EQ(rep.camera[0], 7u);
  // The reply names the camera that failed and leaves the second entry at 0. Both lengths are 0,
  // so no JPEG bytes follow the header.
  EXPECT_EQ(rep.camera[1], 0u);
  EXPECT_EQ(rep.jpeg_bytes[0], 0u);
  EXPECT_EQ(rep.jpeg_bytes[1], 0u);
  EXPECT_EQ(child_.wait(10000), 1);
}

}  // namespace
