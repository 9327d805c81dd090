// The USB FunctionFS transport: its descriptor and strings blocks, and the
// USB loop driven over socket pairs standing in for ep0, ep1 and ep2, with
// scripted 12-byte ep0 events.
#include "core/link/transport_functionfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_stop.h"
#include "camera/control/usb_control_queue.h"
#include "core/link/sessions.h"
#include "core/runtime/agent_options.h"
#include "orvex/common/le.hpp"
#include "orvex/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orvex::le::load16;
using orvex::le::load32;

// The block as laid out byte by byte for the host's USB stack.
Bytes expected_descriptors(uint8_t subclass, uint8_t protocol) {
  // Every field is little-endian. The first 28 bytes hold the magic, the total length, the flags
  // and four descriptor counts: 3 for full speed, 3 for high speed, 5 for SuperSpeed and 1 for the
  // Microsoft OS part. The sizes add up as 28 + 23 + 23 + 35 + 35 = 144, so a descriptor added
  // below must change both the length and the matching count here.
  Bytes b = {3, 0, 0, 0, 144, 0, 0, 0, 0x0F, 0, 0, 0, 3, 0, 0, 0,
             3, 0, 0, 0, 5,   0, 0, 0, 1,    0, 0, 0};
  // The same interface descriptor is repeated for each speed; only the endpoint packet sizes
  // differ.
  const Bytes intf = {9, 4, 0, 0, 2, 0xFF, subclass, protocol, 1};
  auto add = [&](const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); };
  add(intf);
  // The packet size is the little-endian pair after the bulk type: 0x40, 0 is 64 here, 0x00, 2 is
  // 512 for high speed, and 0x00, 4 is 1024 for SuperSpeed.
  add({7, 5, 0x01, 2, 0x40, 0, 0});
  add({7, 5, 0x82, 2, 0x40, 0, 0});
  add(intf);
  add({7, 5, 0x01, 2, 0x00, 2, 0});
  add({7, 5, 0x82, 2, 0x00, 2, 0});
  add(intf);
  add({7, 5, 0x01, 2, 0x00, 4, 0});
  // At SuperSpeed each endpoint is followed by its companion descriptor, which is why that count
  // is 5 and not 3.
  add({6, 0x30, 0, 0, 0, 0});
  add({7, 5, 0x82, 2, 0x00, 4, 0});
  add({6, 0x30, 0, 0, 0, 0});
  // The 35 counts this whole OS part: these 13 bytes, the 8-byte compatible ID and the 14 zero
  // bytes after it.
  add({0, 35, 0, 0, 0, 0x00, 0x01, 4, 0, 1, 0, 0, 1});
  add({'W', 'I', 'N', 'U', 'S', 'B', 0, 0});
  add(Bytes(14, 0));
  return b;
}

TEST(FunctionFsBlocks, DescriptorsAndStringsByteForByte) {
  uint8_t d[FFS_DESCRIPTORS_SIZE];
  ffs_build_descriptors(d, false);
  const Bytes plain = expected_descriptors(0, 0);
  // Checks the expectation itself, so that a slip in the hand-written table is told apart from a
  // wrong builder.
  ASSERT_EQ(plain.size(), 144u);
  EXPECT_EQ(Bytes(d, d + sizeof d), plain);
  ffs_build_descriptors(d, true);
  EXPECT_EQ(Bytes(d, d + sizeof d), expected_descriptors(0x42, 0x01));

  uint8_t s[FFS_STRINGS_SIZE];
  ffs_build_strings(s);
  // 16 header bytes, the two-byte language code and "Orvex" with its terminator make the 24 in the
  // length field.
  const Bytes strings = {2, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                         0x09, 0x04, 'O', 'r', 'v', 'e', 'x', 0};
  EXPECT_EQ(Bytes(s, s + sizeof s), strings);
}

// ---- The USB loop over socket pairs ----------------------------------------

struct FakeFunction {
  // Guards the records that the fakes and hooks fill while the test thread looks on. It is not
  // recursive, so code that already holds it must not call host_send, host_read or wait_for.
  std::mutex mu;
  int ep0_host = -1;  // test side of ep0 (events in)
  int ep0_agent = -1;
  std::vector<Bytes> ep0_writes;
  int zero_length_writes = 0;
  int ep1_host = -1, ep2_host = -1;  // current session's host ends
  // The transport's end of the current ep2. The fixture keeps the number only to compare it with
  // what the hooks and the session table report, and never closes it.
  int ep2_agent = -1;
  // Raised when ep2 is opened, which is what enable() waits for.
  int sessions = 0;
  bool fail_ep1 = false;
  bool fail_ep0_write = false;
  // Services.
  std::atomic<int> runtime_started{0}, runtime_stopped{0};
  std::vector<std::string> stop_reasons;
  std::vector<std::pair<int, bool>> rover;
  std::vector<int> disconnected;
  std::mutex write;  // the write lock every frame on ep2 is sent under
  // Native control queue.
  bool r7i = false;
  // Used in two ways: the rover test steps through its scripted reads with it, and the native
  // control test counts enqueued frames.
  int queued = 0;
  std::vector<uint8_t> enqueued_types;
};

FakeFunction *ff(void *c) { return static_cast<FakeFunction *>(c); }

bool ends_with(const char *path, const char *suffix) {
  const size_t n = std::strlen(path), m = std::strlen(suffix);
  // The length test comes first, because otherwise path + n - m could point before the start of a
  // short path.
  return n >= m && std::strcmp(path + n - m, suffix) == 0;
}

int fake_open(void *c, const char *path, int flags) {
  FakeFunction *f = ff(c);
  std::lock_guard<std::mutex> lock(f->mu);
  // A duplicate is handed out so that the transport can close its ep0 while the fixture still owns
  // the original and closes it in TearDown.
  if (ends_with(path, "/ep0")) return dup(f->ep0_agent);
  int sv[2];
  if (ends_with(path, "/ep1")) {
    if (f->fail_ep1) {
      errno = ENOENT;
      return -1;
    }
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // A new session replaces the host end of the last one, so at most one host descriptor per
    // endpoint is left for TearDown.
    if (f->ep1_host >= 0) close(f->ep1_host);
    f->ep1_host = sv[0];
  } else if (ends_with(path, "/ep2")) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    if (f->ep2_host >= 0) close(f->ep2_host);
    f->ep2_host = sv[0];
    f->ep2_agent = sv[1];
    ++f->sessions;
    // Bounds each recv on the host end to three seconds, so a missing reply makes host_read return
    // false instead of hanging the test.
    timeval tv{3, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  } else {
    errno = ENOENT;
    return -1;
  }
  // Only the transport's end follows the requested flags; the host end stays blocking.
  if (flags & O_NONBLOCK) fcntl(sv[1], F_SETFL, O_NONBLOCK);
  return sv[1];
}

ssize_t fake_read(void *, int fd, void *buffer, size_t size) { return read(fd, buffer, size); }

// Records the data and leaves the descriptor untouched. Frames that host_read takes from the ep2
// socket therefore do not come through this operation. A zero-length write is counted apart, as it
// stands for the status answer to a setup request.
ssize_t fake_write(void *c, int, const void *data, size_t size) {
  FakeFunction *f = ff(c);
  std::lock_guard<std::mutex> lock(f->mu);
  if (f->fail_ep0_write) {
    errno = EIO;
    return -1;
  }
  if (size == 0) {
    ++f->zero_length_writes;
    return 0;
  }
  const auto *p = static_cast<const uint8_t *>(data);
  f->ep0_writes.emplace_back(p, p + size);
  return static_cast<ssize_t>(size);
}

int fake_close(void *, int fd) { return close(fd); }

class UsbLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any pthread_kill: without a handler, SIGTERM would end the whole test
    // process and not just the loop.
    install_signal_handlers();
    // The stop flag and the session table are process-wide, so they are reset before and after
    // each test to keep one test from affecting the next.
    g_stop.store(0);
    orvex_session_reset_for_test(0, 0);
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read returns one whole event even when
    // several are waiting.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    f_.ep0_host = sv[0];
    f_.ep0_agent = sv[1];
    ops_ = {&f_, fake_open, fake_read, fake_write, fake_close};
    // The hooks get &f_ back as their context and turn it into the fixture's record with ff().
    host_link_services_init(&s_, &f_);
    s_.runtime_start = [](void *c, const agent_options *) {
      ff(c)->runtime_started++;
      return 0;
    };
    s_.runtime_stop = [](void *c) { ff(c)->runtime_stopped++; };
    s_.write_lock = [](void *c, int) { ff(c)->write.lock(); };
    s_.write_unlock = [](void *c, int) { ff(c)->write.unlock(); };
    s_.stop_host_streams = [](void *c, const char *reason) {
      std::lock_guard<std::mutex> lock(ff(c)->mu);
      ff(c)->stop_reasons.emplace_back(reason);
    };
    s_.rover_set_enabled = [](void *c, int fd, bool enable) {
      std::lock_guard<std::mutex> lock(ff(c)->mu);
      ff(c)->rover.emplace_back(fd, enable);
      return 0;
    };
    s_.live_exposure_disconnect = [](void *c, int fd) {
      std::lock_guard<std::mutex> lock(ff(c)->mu);
      ff(c)->disconnected.push_back(fd);
    };
    std::memset(&options_, 0, sizeof options_);
    options_.mount = "/test/ffs";
    options_.heartbeat_ms = 0;
  }
  void TearDown() override {
    // Still joinable when a failed assertion left the test before stop(). Destroying a running
    // std::thread would terminate the process, and the descriptors below must not be closed under
    // a live loop.
    if (loop_.joinable()) {
      pthread_kill(loop_.native_handle(), SIGTERM);
      loop_.join();
    }
    for (int fd : {f_.ep0_host, f_.ep0_agent, f_.ep1_host, f_.ep2_host}) {
      if (fd >= 0) close(fd);
    }
    g_stop.store(0);
    orvex_session_reset_for_test(0, 0);
  }

  void start() {
    // The loop reads options_, s_ and ops_ without a lock, so a test sets its hooks and options
    // before calling start().
    loop_ = std::thread([this] { status_ = run_functionfs_with(&options_, &s_, &ops_); });
  }
  int stop() {
    // The signal is aimed at the loop's own thread, where it can interrupt a blocking call, and
    // not at the process as a whole.
    pthread_kill(loop_.native_handle(), SIGTERM);
    loop_.join();
    return status_.load();
  }

  void event(uint8_t type, uint8_t request_type = 0, uint8_t request = 0) {
    // The first eight bytes are the setup request, with value 0x1234, index 1 and length 16 in
    // little-endian order. The event type sits at byte 8, followed by three bytes of padding.
    uint8_t e[12] = {request_type, request, 0x34, 0x12, 0x01, 0, 0x10, 0, type, 0, 0, 0};
    ASSERT_EQ(write(f_.ep0_host, e, sizeof e), 12);
  }

  template <typename Pred>
  bool wait_for(Pred pred, int ms = 3000) {
    // The predicate runs with mu held, so it may read the record freely but must not lock. The
    // lock is dropped for each 2 ms sleep, which lets the hooks make progress.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(f_.mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Enables the function and waits for the session's endpoints.
  void enable() {
    // Taken before the event is sent, so a session that opens at once is still seen as new.
    const int before = f_.sessions;
    event(FFS_EVENT_ENABLE);
    ASSERT_TRUE(wait_for([&] { return f_.sessions > before; }));
  }

  void host_send(uint8_t type, uint32_t seq, const Bytes &payload = {}) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(f_.mu);
      // Only the descriptor is copied under the lock. Sending while holding mu could block the
      // hooks that the receiving side has to run.
      fd = f_.ep1_host;
    }
    ASSERT_EQ(orvex_wire_send_frame(fd, type, seq, payload.data(),
                                    static_cast<uint32_t>(payload.size())),
              0);
  }

  // Next frame on ep2 (the receive time-out bounds the wait).
  bool host_read(uint8_t *type, uint32_t *seq, Bytes *payload) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(f_.mu);
      fd = f_.ep2_host;
    }
    uint8_t h[18];
    size_t got = 0;
    // A stream socket may return a frame in parts, so both the 18-byte header and the payload are
    // collected in loops. The type is at byte 7, the sequence number at 10 and the payload length
    // at 14; a length of 0 skips the second loop.
    while (got < sizeof h) {
      const ssize_t n = recv(fd, h + got, sizeof h - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    *type = h[7];
    *seq = load32(h + 10);
    payload->assign(load32(h + 14), 0);
    got = 0;
    while (got < payload->size()) {
      const ssize_t n = recv(fd, payload->data() + got, payload->size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  Bytes hello() {
    Bytes p(20, 0);
    // The payload opens with a 16-bit 1 and its own size, 20. The version text starts at byte 4
    // and is ended by the zeros already there.
    orvex::le::store16(p.data(), 1);
    orvex::le::store16(p.data() + 2, 20);
    std::memcpy(p.data() + 4, "1.3.0", 5);
    return p;
  }

  void expect_reply(uint8_t want_type, uint32_t want_seq, uint16_t error_code = 0) {
    uint8_t type = 0;
    uint32_t seq = 0;
    Bytes payload;
    ASSERT_TRUE(host_read(&type, &seq, &payload));
    EXPECT_EQ(type, want_type);
    EXPECT_EQ(seq, want_seq);
    // Type 255 is the error frame, with the code in its first two bytes. For other types
    // error_code is not looked at.
    if (want_type == 255) {
      EXPECT_EQ(load16(payload.data()), error_code);
    }
  }

  FakeFunction f_;
  ffs_ops ops_{};
  host_link_services s_{};
  agent_options options_;
  std::thread loop_;
  // Starts at -1, so a loop that has not returned cannot be mistaken for one that ended with 0 or
  // 1.
  std::atomic<int> status_{-1};
};

TEST_F(UsbLoop, WritesBlocksThenServesAnEnabledSessionUntilStopped) {
  start();
  // Two writes are expected, descriptors first and strings second, and the indexes below depend on
  // that order.
  ASSERT_TRUE(wait_for([&] { return f_.ep0_writes.size() == 2; }));
  uint8_t d[FFS_DESCRIPTORS_SIZE], s[FFS_STRINGS_SIZE];
  ffs_build_descriptors(d, false);
  ffs_build_strings(s);
  EXPECT_EQ(f_.ep0_writes[0], Bytes(d, d + sizeof d));
  EXPECT_EQ(f_.ep0_writes[1], Bytes(s, s + sizeof s));
  // The runtime starts after the blocks are written.
  ASSERT_TRUE(wait_for([&] { return f_.runtime_started.load() == 1; }));

  // Setup requests before enable are dropped unanswered.
  event(FFS_EVENT_SETUP, 0xC0, 0x33);
  event(FFS_EVENT_BIND);
  enable();
  // Events arrive in order, so once the session from enable() exists the earlier setup request has
  // already been handled. A count of 0 then means it was dropped and is not merely late.
  EXPECT_EQ(f_.zero_length_writes, 0);
  // After enable they are answered with a zero-length status write.
  event(FFS_EVENT_SETUP, 0xC0, 0x33);
  ASSERT_TRUE(wait_for([&] { return f_.zero_length_writes == 1; }));

  // A 20-byte garbage prefix is skipped; requests before HELLO are refused.
  {
    // 20 bytes is more than one 18-byte header, so the reader has to search for the next frame and
    // cannot line up by dropping a single header.
    const uint8_t garbage[20] = {'Z', 'E', 'L', 1, 2, 3, 4, 5, 6, 7,
                                 8,   9,   10,  11, 12, 13, 14, 15, 16, 17};
    std::lock_guard<std::mutex> lock(f_.mu);
    ASSERT_EQ(write(f_.ep1_host, garbage, sizeof garbage), 20);
  }
  // host_send takes mu itself, so the block above must have released it. The same request is
  // refused with code 41 here and answered with 131 once HELLO has been accepted.
  host_send(3, 1);
  expect_reply(255, 1, 41);
  host_send(1, 2, hello());
  expect_reply(129, 2);
  host_send(3, 3);
  expect_reply(131, 3);

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(f_.runtime_stopped.load(), 1);
  EXPECT_FALSE(orvex_session_owner_is_authenticated(f_.ep2_agent));
}

TEST_F(UsbLoop, DisableEndsTheSessionAndANewEnableMustHelloAgain) {
  start();
  enable();
  host_send(1, 1, hello());
  expect_reply(129, 1);
  // Saved because the next enable overwrites ep2_agent, while the checks below concern the session
  // that ended.
  const int first_ep2 = f_.ep2_agent;
  ASSERT_TRUE(orvex_session_owner_is_authenticated(first_ep2));
  // Claiming capture is what makes the stop of the host streams expected below; the second session
  // makes no claim.
  ASSERT_EQ(orvex_session_capture_claim(first_ep2), 0);

  event(FFS_EVENT_DISABLE);
  // The three checks that follow do not wait, so they depend on the rover hook being the last of
  // the callbacks to run.
  ASSERT_TRUE(wait_for([&] { return !f_.rover.empty(); }));
  EXPECT_EQ(f_.stop_reasons, std::vector<std::string>{"USB session disconnected"});
  EXPECT_EQ(f_.rover[0], std::make_pair(first_ep2, false));
  EXPECT_EQ(f_.disconnected, std::vector<int>{first_ep2});
  // The session table is cleared on the transport's thread after the
  // callbacks above have run.
  EXPECT_TRUE(wait_for([&] { return !orvex_session_owner_is_authenticated(first_ep2); }));
  int kind = -1;
  orvex_session_owner(&kind, nullptr);
  EXPECT_EQ(kind, ORVEX_OWNER_NONE);

  // Unbind behaves the same way; a fresh enable starts a new session.
  enable();
  host_send(3, 2);
  expect_reply(255, 2, 41);
  host_send(1, 3, hello());
  expect_reply(129, 3);
  event(FFS_EVENT_UNBIND);
  // The rover hook has run once for each ended session, so a second entry marks the end of the
  // second one.
  ASSERT_TRUE(wait_for([&] { return f_.rover.size() == 2; }));
  // Not the capture owner this time: its streams are left alone.
  EXPECT_EQ(f_.stop_reasons.size(), 1u);
  enable();
  EXPECT_EQ(f_.sessions, 3);
  EXPECT_EQ(stop(), 0);
}

TEST_F(UsbLoop, OutEndpointHangUpWaitsForTheNextEnable) {
  start();
  enable();
  {
    std::lock_guard<std::mutex> lock(f_.mu);
    // Shut down and not closed, so ep1_host stays a valid number until fake_open closes it at the
    // next enable.
    shutdown(f_.ep1_host, SHUT_RDWR);
  }
  ASSERT_TRUE(wait_for([&] { return !f_.rover.empty(); }));
  // No disable event is sent in between: the hang-up alone ended the session, and the loop must
  // still accept a new enable.
  enable();
  host_send(1, 1, hello());
  expect_reply(129, 1);
  EXPECT_EQ(stop(), 0);
}

TEST_F(UsbLoop, HeartbeatsOnlyForAnAuthenticatedSession) {
  options_.heartbeat_ms = 30;
  start();
  enable();
  // Four heartbeat periods of 30 ms, long enough for a heartbeat sent too early to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  {
    // Nothing went out before HELLO.
    std::lock_guard<std::mutex> lock(f_.mu);
    uint8_t byte;
    EXPECT_EQ(recv(f_.ep2_host, &byte, 1, MSG_DONTWAIT), -1);
  }
  host_send(1, 7, hello());
  bool hello_seen = false, heartbeat_seen = false;
  // The HELLO reply and the first heartbeat may come in either order, so two frames are read and
  // sorted by type.
  for (int i = 0; i < 2; ++i) {
    uint8_t type = 0;
    uint32_t seq = 0;
    Bytes payload;
    ASSERT_TRUE(host_read(&type, &seq, &payload));
    if (type == 129) hello_seen = seq == 7;
    if (type == 132) heartbeat_seen = seq == 0 && payload.size() == 8;
  }
  EXPECT_TRUE(hello_seen);
  EXPECT_TRUE(heartbeat_seen);
  EXPECT_EQ(stop(), 0);
}

// The session's writer forwards the rover RTCM tap as ROVER_RTCM events; a
// failing tap is switched off for the session.
TEST_F(UsbLoop, RoverRtcmTapIsForwardedByTheSessionWriter) {
  s_.rover_read = [](void *c, int, uint8_t *buffer, size_t capacity, size_t *length,
                     uint32_t *reads, uint64_t *dropped) {
    FakeFunction *f = ff(c);
    std::lock_guard<std::mutex> lock(f->mu);
    // Scripted as three steps: the first call delivers three bytes, the second fails with -EIO,
    // and later ones report that nothing is waiting.
    if (f->queued == 0) {
      f->queued = 1;
      EXPECT_EQ(capacity, 4096u);
      // Copied by length, because the second byte is zero and would end a string copy.
      std::memcpy(buffer, "\xD3\x00\x13", 3);
      *length = 3;
      *reads = 9;
      *dropped = 2;
      return 0;
    }
    if (f->queued == 1) {
      f->queued = 2;
      return -EIO;
    }
    return -EAGAIN;
  };
  start();
  enable();
  host_send(1, 1, hello());
  // The writer may send the event as soon as the session is authenticated,
  // before or after the HELLO reply, but never inside it.
  uint8_t type = 0;
  uint32_t seq = 1;
  Bytes payload;
  ASSERT_TRUE(host_read(&type, &seq, &payload));
  // Whichever frame comes first, type, seq and payload hold the event afterwards: either it is
  // read as the second frame, or expect_reply takes the HELLO reply into its own variables.
  if (type == 129) {
    EXPECT_EQ(seq, 1u);
    ASSERT_TRUE(host_read(&type, &seq, &payload));
  } else {
    expect_reply(129, 1);
  }
  EXPECT_EQ(type, 152);
  EXPECT_EQ(seq, 0u);
  // A 24-byte header, whose size is stored at offset 2, plus the three tap bytes. Offsets 4 and 12
  // carry the read count 9 and the data length 3 given by the hook.
  ASSERT_EQ(payload.size(), 27u);
  EXPECT_EQ(load16(payload.data()), 1);
  EXPECT_EQ(load16(payload.data() + 2), 24);
  EXPECT_EQ(load32(payload.data() + 4), 9u);
  EXPECT_EQ(load32(payload.data() + 8), 1u);
  EXPECT_EQ(load32(payload.data() + 12), 3u);
  EXPECT_EQ(payload[24], 0xD3);
  // The read failure disabled the tap of this session. The loop's thread
  // appends to the record again when the session ends, so it is read under
  // its lock.
  std::pair<int, bool> first{-1, true};
  ASSERT_TRUE(wait_for([&] {
    if (f_.rover.empty()) return false;
    first = f_.rover[0];
    return true;
  }));
  {
    std::lock_guard<std::mutex> lock(f_.mu);
    EXPECT_EQ(first, std::make_pair(f_.ep2_agent, false));
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(UsbLoop, NativeControlOfAnR7IGoesToTheSessionQueue) {
  f_.r7i = true;
  s_.confirmed_product = [](void *c) { return ff(c)->r7i ? 2 : 1; };
  // The context itself serves as the queue, so the pointer is not null and the destroy hook has
  // nothing to free.
  s_.usb_control_create = [](void *c) -> void * { return c; };
  s_.usb_control_destroy = [](void *, void *) {};
  s_.usb_control_close = [](void *, void *) {};
  // Nothing lowers the count again, so the queue still looks busy when the second HELLO arrives.
  s_.usb_control_pending = [](void *c, void *) { return ff(c)->queued > 0; };
  s_.usb_control_enqueue = [](void *c, void *, int, const uint8_t *header, const uint8_t *) {
    std::lock_guard<std::mutex> lock(ff(c)->mu);
    ff(c)->enqueued_types.push_back(header[7]);
    ff(c)->queued++;
    return 0;
  };
  start();
  enable();
  host_send(1, 1, hello());
  expect_reply(129, 1);
  host_send(79, 2, Bytes(8, 0));
  ASSERT_TRUE(wait_for([&] { return f_.enqueued_types.size() == 1; }));
  EXPECT_EQ(f_.enqueued_types[0], 79);
  // A HELLO while native control is still queued ends the session.
  host_send(1, 3, hello());
  ASSERT_TRUE(wait_for([&] { return !f_.rover.empty(); }));
  EXPECT_EQ(stop(), 0);
}

// The control queue itself behind the hooks: what the read loop admits the
// session's writer serves, in arrival order, each answered once on ep2; the
// full-update gate refuses a request when it is served.
struct QueueHooks {
  host_link_services *link = nullptr;
  orvexk7_control_api_services api{};
  // Atomic because the test thread sets it while the transport side reads it.
  std::atomic<bool> update_busy{false};
};
// Lambdas without captures are needed for the hook tables, so they reach the test's local state
// through this pointer.
QueueHooks *g_hooks = nullptr;

TEST_F(UsbLoop, QueuedNativeControlIsServedByTheWriterInOrder) {
  QueueHooks hooks;
  hooks.link = &s_;
  g_hooks = &hooks;
  orvexk7_control_api_services &a = hooks.api;
  a.authenticated = [](void *, int fd) { return orvex_session_owner_is_authenticated(fd); };
  a.descriptor_matched = [](void *) { return false; };
  a.session = [](void *) { return static_cast<orvexk7_control_session *>(nullptr); };
  a.monotonic_us = [](void *, uint64_t *out) {
    *out = 1;
    return 0;
  };
  a.send = [](void *, int fd, uint8_t type, uint32_t seq, const void *p, uint32_t n) {
    return host_link_send(g_hooks->link, fd, type, seq, p, n);
  };
  a.send_error = [](void *, int fd, uint32_t seq, uint16_t code, const char *text) {
    return host_link_send_error(g_hooks->link, fd, seq, code, text);
  };
  a.session_generation = [](void *, int fd) { return orvex_session_generation(fd); };
  a.full_update_busy = [](void *) { return g_hooks->update_busy.load(); };
  a.maintenance_busy = [](void *) { return false; };

  s_.confirmed_product = [](void *) { return 2; };
  // Each queue is allocated here and released in the destroy hook, which tears it down before
  // deleting its storage.
  s_.usb_control_create = [](void *) -> void * {
    auto *q = new orvex_usb_control_queue;
    EXPECT_EQ(0, orvex_usb_control_init(q));
    return q;
  };
  s_.usb_control_destroy = [](void *, void *q) {
    orvex_usb_control_destroy(static_cast<orvex_usb_control_queue *>(q));
    delete static_cast<orvex_usb_control_queue *>(q);
  };
  s_.usb_control_close = [](void *, void *q) { orvex_usb_control_close(static_cast<orvex_usb_control_queue *>(q)); };
  s_.usb_control_pending = [](void *, void *q) {
    return orvex_usb_control_pending(static_cast<orvex_usb_control_queue *>(q));
  };
  s_.usb_control_enqueue = [](void *, void *q, int fd, const uint8_t *header, const uint8_t *payload) {
    return orvex_usb_control_enqueue(static_cast<orvex_usb_control_queue *>(q), fd, header, payload, &g_hooks->api);
  };
  s_.usb_control_poll = [](void *, void *q, int fd) {
    const int rc = orvex_usb_control_poll(static_cast<orvex_usb_control_queue *>(q), fd, &g_hooks->api);
    // -EBUSY from the queue is passed on as 0, so the transport does not take it for a failed
    // poll.
    return rc == -EBUSY ? 0 : rc;
  };
  start();
  enable();
  host_send(1, 1, hello());
  expect_reply(129, 1);
  // All three requests are sent before any reply is read. Replies with sequence numbers 2, 3 and 4
  // in that order then show that they were served as they arrived.
  host_send(79, 2, {1, 0, 8, 0, 0, 0, 0, 0});
  host_send(81, 3, {1, 0, 8, 0, 0, 0, 0, 0});
  host_send(80, 4, Bytes(104, 0));
  expect_reply(255, 2, 61);
  expect_reply(255, 3, 61);
  expect_reply(255, 4, 43);
  // Set only after the three earlier replies have been read, so it can affect no request but the
  // next.
  hooks.update_busy = true;
  host_send(82, 5, Bytes(104, 0));
  expect_reply(255, 5, 74);
  EXPECT_EQ(stop(), 0);
  // Cleared only after stop() has joined the loop, since the hooks dereference it.
  g_hooks = nullptr;
}

TEST_F(UsbLoop, FatalFailuresEndWithStatusOne) {
  f_.fail_ep1 = true;
  start();
  // Sent directly, because enable() would assert that a session opens.
  event(FFS_EVENT_ENABLE);
  // No signal is sent: the loop has to end by itself after the failed open.
  loop_.join();
  EXPECT_EQ(status_.load(), 1);
  EXPECT_EQ(f_.runtime_stopped.load(), 1);
}

TEST_F(UsbLoop, DescriptorWriteFailureEndsBeforeTheRuntimeStarts) {
  f_.fail_ep0_write = true;
  start();
  loop_.join();
  EXPECT_EQ(status_.load(), 1);
  EXPECT_EQ(f_.runtime_started.load(), 0);
}

TEST_F(UsbLoop, LostControlEndpointEndsTheTransport) {
  start();
  // Waiting for both blocks puts the loss of ep0 after the start-up writes, not in the middle of
  // them.
  ASSERT_TRUE(wait_for([&] { return f_.ep0_writes.size() == 2; }));
  shutdown(f_.ep0_host, SHUT_RDWR);
  loop_.join();
  EXPECT_EQ(status_.load(), 1);
}

}  // namespace
