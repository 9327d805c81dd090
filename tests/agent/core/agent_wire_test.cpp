// The agent's frame reader and writers, against the host SDK's writer and
// reader over socket pairs.
#include "core/link/agent_wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/agent_env.h"
#include "base/agent_stop.h"
#include "core/runtime/agent_options.h"
#include "orvex/common/le.hpp"
#include "orvex/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SocketPair {
  int a = -1;  // the writer's end in most tests
  int b = -1;
  SocketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~SocketPair() {
    close_a();
    if (b >= 0) close(b);
  }
  void close_a() {
    if (a >= 0) close(a);
    a = -1;
  }
};

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Environment and process-wide registrations restored at the end of a test.
struct EnvGuard {
  explicit EnvGuard(const char *name, const char *value) : name_(name) {
    agent_setenv(name, value, 1);
  }
  ~EnvGuard() { agent_unsetenv(name_); }
  const char *name_;
};

struct UsbFdGuard {
  explicit UsbFdGuard(int fd) { ok = agent_wire_set_usb_fd(fd) == 0; }
  ~UsbFdGuard() { agent_wire_set_usb_fd(-1); }
  bool ok;
};

struct StopGuard {
  ~StopGuard() { g_stop.store(0); }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 9));
  return v;
}

std::vector<uint8_t> frame_bytes(uint8_t type, uint32_t seq, const std::vector<uint8_t> &payload,
                                 uint16_t flags = 0, uint8_t version = 1) {
  std::vector<uint8_t> f(18);
  std::memcpy(f.data(), "ZELTAN", 6);
  f[6] = version;
  f[7] = type;
  orvex_wire_write_le16(f.data() + 8, flags);
  orvex_wire_write_le32(f.data() + 10, seq);
  orvex_wire_write_le32(f.data() + 14, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Bytes that never form a frame start but come close: near-miss magics,
// a right magic with version 2, and filler.
std::vector<uint8_t> garbage(size_t n) {
  static const char kNearMiss[] = "ZELTAZELTAXZELTAN\x02";
  std::vector<uint8_t> g(n);
  const size_t near = sizeof kNearMiss - 1;
  for (size_t i = 0; i < n; ++i) {
    g[i] = (i % 64) < near ? static_cast<uint8_t>(kNearMiss[i % 64]) : static_cast<uint8_t>(0xA5);
  }
  return g;
}

// Writes bytes on a thread (so that more than a socket buffer can be queued).
std::thread write_in_background(int fd, std::vector<uint8_t> bytes) {
  return std::thread([fd, bytes = std::move(bytes)] {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
}

struct AgentFrame {
  int rc = -2;
  int err = 0;
  uint8_t header[18] = {};
  std::vector<uint8_t> payload;
  uint32_t length() const { return orvex_wire_read_le32(header + 14); }
};

AgentFrame agent_read(int fd, uint32_t capacity = WIRE_MAX_PAYLOAD) {
  AgentFrame f;
  f.payload.resize(capacity);
  errno = 0;
  f.rc = read_frame_fd(fd, f.header, f.payload.data(), capacity);
  f.err = errno;
  if (f.rc == 0) f.payload.resize(f.length());
  return f;
}

// ---------------------------------------------------------------------------
// Host writer -> agent reader, agent writer -> host reader.

TEST(AgentWireInterop, HostWriterToAgentReader) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{WIRE_MAX_PAYLOAD}}) {
    SocketPair sp;
    const auto payload = pattern(size, 3);
    auto writer = std::async(std::launch::async, [&] {
      return orvex_wire_send_frame_timeout(sp.a, 53, 0xDEADBEEF, payload.data(),
                                           static_cast<uint32_t>(size), 10000);
    });
    AgentFrame f = agent_read(sp.b);
    ASSERT_EQ(writer.get(), 0) << size;
    ASSERT_EQ(f.rc, 0) << size;
    EXPECT_EQ(f.header[7], 53);
    EXPECT_EQ(orvex_wire_read_le32(f.header + 10), 0xDEADBEEFu);
    EXPECT_EQ(f.payload, payload) << size;
  }
}

TEST(AgentWireInterop, AgentWriterToHostReader) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{WIRE_MAX_PAYLOAD}}) {
    SocketPair sp;
    const auto payload = pattern(size, 9);
    auto writer = std::async(std::launch::async, [&] {
      return send_frame_fd(sp.a, 139, 77, payload.data(), static_cast<uint32_t>(size));
    });
    std::atomic<int> stop{0};
    orvex_wire_frame f{};
    ASSERT_EQ(orvex_wire_read_frame(sp.b, &stop, &f), 0) << size;
    ASSERT_EQ(writer.get(), 0);
    EXPECT_EQ(f.type, 139);
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.sequence, 77u);
    ASSERT_EQ(f.length, size);
    if (size == 0) {
      EXPECT_EQ(f.payload, nullptr);
    } else {
      EXPECT_EQ(std::memcmp(f.payload, payload.data(), size), 0) << size;
    }
    orvex_wire_frame_release(&f);
  }
}

TEST(AgentWireInterop, OversizePayloadRefusedByEachSide) {
  SocketPair sp;
  std::vector<uint8_t> big(WIRE_MAX_PAYLOAD + 1);
  // Writers refuse before writing anything.
  errno = 0;
  EXPECT_EQ(send_frame_fd(sp.a, 139, 1, big.data(), WIRE_MAX_PAYLOAD + 1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(orvex_wire_send_frame(sp.a, 139, 1, big.data(), WIRE_MAX_PAYLOAD + 1), -1);
  EXPECT_EQ(errno, EINVAL);
  uint8_t probe;
  EXPECT_EQ(recv(sp.b, &probe, 1, MSG_DONTWAIT), -1);

  // The host reader refuses the header; the agent reader takes it for garbage
  // and finds the frame after it.
  auto oversize = frame_bytes(139, 1, {});
  orvex_wire_write_le32(oversize.data() + 14, WIRE_MAX_PAYLOAD + 1);
  {
    SocketPair host;
    ASSERT_EQ(write(host.a, oversize.data(), oversize.size()), 18);
    std::atomic<int> stop{0};
    orvex_wire_frame f{};
    errno = 0;
    EXPECT_EQ(orvex_wire_read_frame(host.b, &stop, &f), -1);
    EXPECT_EQ(errno, EMSGSIZE);
  }
  auto stream = oversize;
  const auto good = frame_bytes(3, 2, {});
  stream.insert(stream.end(), good.begin(), good.end());
  ASSERT_EQ(write(sp.a, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  AgentFrame f = agent_read(sp.b);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.header[7], 3);
  EXPECT_EQ(orvex_wire_read_le32(f.header + 10), 2u);
}

// ---------------------------------------------------------------------------
// Agent reader: resynchronisation.

TEST(AgentWireRead, ResynchronisesOverAtMost65536Shifts) {
  struct Case {
    size_t garbage;
    bool found;
  };
  // The reader starts with 18 bytes, then shifts once per byte: a frame that
  // starts after g garbage bytes needs g shifts.
  for (const Case c : {Case{5, true}, Case{65535, true}, Case{65536, true}, Case{65537, false}}) {
    SocketPair sp;
    auto stream = garbage(c.garbage);
    const auto payload = pattern(40, 1);
    const auto frame = frame_bytes(137, 12, payload, /*flags=*/0x8001);
    stream.insert(stream.end(), frame.begin(), frame.end());
    std::thread writer = write_in_background(sp.a, stream);
    AgentFrame f = agent_read(sp.b);
    if (c.found) {
      ASSERT_EQ(f.rc, 0) << c.garbage;
      EXPECT_EQ(f.header[7], 137);
      EXPECT_EQ(orvex_wire_read_le16(f.header + 8), 0x8001);  // flags are not checked
      EXPECT_EQ(f.payload, payload);
    } else {
      EXPECT_EQ(f.rc, -1) << c.garbage;
      EXPECT_EQ(f.err, EPROTO);
      // Exactly 18 + 65536 bytes were consumed.
      std::vector<uint8_t> rest(stream.size());
      writer.join();
      sp.close_a();
      size_t got = 0;
      ssize_t n;
      while ((n = read(sp.b, rest.data() + got, rest.size() - got)) > 0) got += n;
      EXPECT_EQ(got, stream.size() - (18 + 65536));
    }
    if (writer.joinable()) writer.join();
  }
}

TEST(AgentWireRead, BadMagicVersionAndOverCapacityAreSkipped) {
  SocketPair sp;
  std::vector<uint8_t> stream;
  auto bad_version = frame_bytes(3, 1, {}, 0, 2);
  auto bad_magic = frame_bytes(3, 1, {});
  bad_magic[0] = 'z';
  auto too_long = frame_bytes(139, 1, pattern(17, 0));  // capacity below is 16
  std::vector<uint8_t> good = frame_bytes(131, 42, pattern(16, 5));
  for (const std::vector<uint8_t> *part : {&bad_version, &bad_magic, &too_long, &good}) {
    stream.insert(stream.end(), part->begin(), part->end());
  }
  ASSERT_EQ(write(sp.a, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  AgentFrame f = agent_read(sp.b, 16);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.header[7], 131);
  EXPECT_EQ(orvex_wire_read_le32(f.header + 10), 42u);
  EXPECT_EQ(f.payload, pattern(16, 5));
}

TEST(AgentWireRead, EndOfStreamAndSilenceReturnOne) {
  SocketPair sp;
  uint8_t buf[32];
  EXPECT_EQ(read_exact_fd(sp.b, buf, 0), 0);

  // Peer closes in the middle of a header.
  ASSERT_EQ(write(sp.a, "ZELTAN", 6), 6);
  sp.close_a();
  AgentFrame f = agent_read(sp.b);
  EXPECT_EQ(f.rc, 1);

  // A non-blocking descriptor that stays silent for a second ends the read.
  SocketPair quiet;
  set_nonblocking(quiet.b);
  auto t0 = Clock::now();
  EXPECT_EQ(read_exact_fd(quiet.b, buf, 4), 1);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(3000));

  // Bytes trickling in on a non-blocking descriptor are waited for.
  std::thread trickle([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      (void)!write(quiet.a, "x", 1);
    }
  });
  EXPECT_EQ(read_exact_fd(quiet.b, buf, 4), 0);
  trickle.join();

  EXPECT_EQ(read_exact_fd(-1, buf, 4), -1);
}

void ignore_signal(int) {}

TEST(AgentWireRead, InterruptedReadEndsOnlyWhenStopping) {
  StopGuard restore;
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read returns EINTR
  ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);

  SocketPair sp;  // blocking
  uint8_t buf[4];
  std::promise<pthread_t> self;
  auto reader = std::async(std::launch::async, [&] {
    self.set_value(pthread_self());
    return read_exact_fd(sp.b, buf, sizeof buf);
  });
  const pthread_t thread = self.get_future().get();
  // Signals without a stop request are retried ...
  for (int i = 0; i < 5; ++i) {
    pthread_kill(thread, SIGUSR2);
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(reader.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(write(sp.a, "ab", 2), 2);
  // ... and one with the stop flag set ends the read as the end of the stream.
  g_stop.store(1);
  while (reader.wait_for(milliseconds(10)) != std::future_status::ready) {
    pthread_kill(thread, SIGUSR2);
  }
  EXPECT_EQ(reader.get(), 1);
}

// A stop request must end a blocking read whichever thread the signal lands
// on and however it falls against the reader's own look at the flag.
TEST(AgentWireRead, StopRequestEndsABlockedReadOnAnyThread) {
  StopGuard restore;
  struct sigaction old_int {}, old_term {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &old_int), 0);
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &old_term), 0);
  install_signal_handlers();  // this thread is the one the handler forwards to

  uint8_t buf[4];
  // Already requested before the read starts: nothing is waited for.
  {
    SocketPair sp;  // blocking and silent
    ASSERT_EQ(raise(SIGTERM), 0);
    auto reader = std::async(std::launch::async, [&] { return read_exact_fd(sp.b, buf, sizeof buf); });
    if (reader.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "a read started after the stop request blocked";
      ASSERT_EQ(write(sp.a, "abcd", 4), 4);
    }
    EXPECT_EQ(reader.get(), 1);
  }
  // Requested while another thread is blocked in the read: the signal is taken
  // here, so nothing interrupts the reader's system call.
  g_stop.store(0);
  {
    SocketPair sp;
    std::promise<void> started;
    auto reader = std::async(std::launch::async, [&] {
      started.set_value();
      return read_exact_fd(sp.b, buf, sizeof buf);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(milliseconds(50));  // usually in the read by now; either way must end
    ASSERT_EQ(raise(SIGINT), 0);
    if (reader.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "a read blocked on another thread missed the stop request";
      ASSERT_EQ(write(sp.a, "abcd", 4), 4);
    }
    EXPECT_EQ(reader.get(), 1);
  }
  // A stale request (the flag reset) does not end later reads.
  g_stop.store(0);
  {
    SocketPair sp;
    ASSERT_EQ(write(sp.a, "wxyz", 4), 4);
    EXPECT_EQ(read_exact_fd(sp.b, buf, sizeof buf), 0);
    EXPECT_EQ(std::memcmp(buf, "wxyz", 4), 0);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

// ---------------------------------------------------------------------------
// Agent writer: deadlines.

TEST(AgentWireWrite, TimeoutTextTable) {
  struct Case {
    const char *text;
    uint32_t ms;
  };
  for (const Case c : {Case{nullptr, 2500}, Case{"", 2500}, Case{"99", 2500}, Case{"60001", 2500},
                       Case{"1e3", 2500}, Case{"0x64", 100}, Case{"100", 100},
                       Case{"60000", 60000}, Case{"0144", 100}, Case{" 100", 2500},
                       Case{"-100", 2500}, Case{"100ms", 2500},
                       Case{"99999999999999999999999", 2500}}) {
    EXPECT_EQ(agent_wire_parse_write_timeout(c.text), c.ms) << (c.text ? c.text : "(unset)");
  }
  agent_unsetenv("ORVEX_USB_WRITE_TIMEOUT_MS");
  EXPECT_EQ(agent_wire_write_timeout_ms(), 2500u);
  {
    EnvGuard env("ORVEX_USB_WRITE_TIMEOUT_MS", "0x64");
    EXPECT_EQ(agent_wire_write_timeout_ms(), 100u);
  }
  {
    EnvGuard env("ORVEX_USB_WRITE_TIMEOUT_MS", "1e3");
    EXPECT_EQ(agent_wire_write_timeout_ms(), 2500u);
  }
}

TEST(AgentWireWrite, ZeroLengthWritesNothing) {
  SocketPair sp;
  EXPECT_EQ(write_all_fd(sp.a, nullptr, 0), 0);
  uint8_t probe;
  EXPECT_EQ(recv(sp.b, &probe, 1, MSG_DONTWAIT), -1);
}

TEST(AgentWireWrite, PeerThatStopsReadingTimesOutWithoutProgress) {
  EnvGuard env("ORVEX_USB_WRITE_TIMEOUT_MS", "100");
  SocketPair sp;
  set_nonblocking(sp.a);
  const auto payload = pattern(4 * 1024 * 1024, 0);
  auto t0 = Clock::now();
  errno = 0;
  EXPECT_EQ(send_frame_fd(sp.a, 139, 1, payload.data(), static_cast<uint32_t>(payload.size())),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  auto took = Clock::now() - t0;
  // The writer counts whole milliseconds, so its 100 ms may end up to 1 ms
  // before the test's own clock says so.
  EXPECT_GE(took, milliseconds(99));
  EXPECT_LT(took, milliseconds(2000));
}

// Reads in small steps with pauses shorter than the time-out, for far longer
// than the time-out in total.
size_t read_slowly(int fd, size_t total, size_t step, milliseconds pause) {
  std::vector<uint8_t> buf(step);
  size_t got = 0;
  while (got < total) {
    std::this_thread::sleep_for(pause);
    ssize_t n = read(fd, buf.data(), std::min(step, total - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

TEST(AgentWireWrite, SlowButSteadyReaderNeverTimesOut) {
  EnvGuard env("ORVEX_USB_WRITE_TIMEOUT_MS", "250");
  SocketPair sp;
  set_nonblocking(sp.a);
  const auto payload = pattern(1536 * 1024, 1);
  const size_t total = payload.size() + 18;
  auto reader = std::async(std::launch::async,
                           [&] { return read_slowly(sp.b, total, 96 * 1024, milliseconds(30)); });
  auto t0 = Clock::now();
  EXPECT_EQ(send_frame_fd(sp.a, 139, 1, payload.data(), static_cast<uint32_t>(payload.size())), 0)
      << strerror(errno);
  EXPECT_GT(Clock::now() - t0, milliseconds(250));  // longer than the time-out in total
  EXPECT_EQ(reader.get(), total);
}

TEST(AgentWireWrite, ClosedPeerIsEpipeNotSigpipe) {
  SocketPair sp;
  close(sp.b);
  sp.b = -1;
  uint8_t p[8] = {};
  errno = 0;
  EXPECT_EQ(send_frame_fd(sp.a, 131, 1, p, sizeof p), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(AgentWireWrite, StopFlagEndsABlockedWrite) {
  EnvGuard env("ORVEX_USB_WRITE_TIMEOUT_MS", "60000");
  StopGuard restore;
  SocketPair sp;
  set_nonblocking(sp.a);
  const auto payload = pattern(2 * 1024 * 1024, 0);
  auto writer = std::async(std::launch::async, [&] {
    errno = 0;
    int rc = write_all_fd(sp.a, payload.data(), payload.size());
    return std::make_pair(rc, errno);
  });
  std::this_thread::sleep_for(milliseconds(100));
  g_stop.store(1);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto [rc, err] = writer.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EINTR);
}

// A pipe is not a socket: the gathered header-and-first-piece write falls
// back to writev. Sizes below, across and well beyond the pipe's buffer and
// the 1 MiB piece arrive whole and in order.
TEST(AgentWireWrite, FramesOnAPipeArriveWholeAcrossPieces) {
  for (size_t size : {size_t{1}, size_t{70000}, size_t{3 * 1048576 + 5}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto payload = pattern(size, 5);
    auto writer = std::async(std::launch::async, [&] {
      return send_frame_fd(fds[1], 140, 9, payload.data(), static_cast<uint32_t>(size));
    });
    AgentFrame f = agent_read(fds[0]);
    EXPECT_EQ(writer.get(), 0) << size;
    ASSERT_EQ(f.rc, 0) << size;
    EXPECT_EQ(f.header[7], 140);
    EXPECT_EQ(orvex_wire_read_le32(f.header + 10), 9u);
    EXPECT_EQ(f.payload, payload) << size;
    close(fds[0]);
    close(fds[1]);
  }
}

// A stop request stops a frame before its first byte, on the gathered path
// as on the others.
TEST(AgentWireWrite, StopRequestWritesNothingOfANewFrame) {
  StopGuard restore;
  SocketPair sp;
  set_nonblocking(sp.b);
  g_stop.store(1);
  uint8_t p[64] = {};
  errno = 0;
  EXPECT_EQ(send_frame_fd(sp.a, 139, 1, p, sizeof p), -1);
  EXPECT_EQ(errno, EINTR);
  uint8_t got[8];
  EXPECT_EQ(read(sp.b, got, sizeof got), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// ---------------------------------------------------------------------------
// The USB descriptor: the timer signal breaks a write blocked in the kernel.

TEST(AgentWireUsb, RegistrationAndBlockedWriteIsBrokenByTheTimer) {
  EnvGuard env("ORVEX_USB_WRITE_TIMEOUT_MS", "100");
  SocketPair sp;  // both ends blocking: a write to a full socket blocks in the kernel
  EXPECT_FALSE(agent_wire_is_usb_fd(sp.a));
  UsbFdGuard usb(sp.a);
  ASSERT_TRUE(usb.ok);
  EXPECT_TRUE(agent_wire_is_usb_fd(sp.a));
  EXPECT_FALSE(agent_wire_is_usb_fd(sp.b));
  EXPECT_FALSE(agent_wire_is_usb_fd(-1));

  // The caller's signal mask comes back as it was, SIGUSR1 blocked included.
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &before);

  const auto payload = pattern(4 * 1024 * 1024, 2);
  auto t0 = Clock::now();
  errno = 0;
  EXPECT_EQ(write_all_fd(sp.a, payload.data(), payload.size()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, milliseconds(99));  // whole milliseconds, as above
  EXPECT_LT(took, milliseconds(2000));

  pthread_sigmask(SIG_SETMASK, &before, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  agent_wire_set_usb_fd(-1);
  EXPECT_FALSE(agent_wire_is_usb_fd(sp.a));
}

TEST(AgentWireUsb, SlowReaderOnUsbDescriptorCompletes) {
  // After the time-out the timer interrupts the write every 50 ms; progress
  // in between keeps it going.
  EnvGuard env("ORVEX_USB_WRITE_TIMEOUT_MS", "250");
  SocketPair sp;
  UsbFdGuard usb(sp.a);
  ASSERT_TRUE(usb.ok);
  const auto payload = pattern(1536 * 1024, 4);
  const size_t total = payload.size() + 18;
  auto reader = std::async(std::launch::async,
                           [&] { return read_slowly(sp.b, total, 96 * 1024, milliseconds(30)); });
  EXPECT_EQ(send_frame_fd(sp.a, 139, 9, payload.data(), static_cast<uint32_t>(payload.size())), 0)
      << strerror(errno);
  EXPECT_EQ(reader.get(), total);
}

// ---------------------------------------------------------------------------
// Batches, streams and the asynchronous-path adapter.

struct HostReader {
  explicit HostReader(int f) : fd(f) {}
  int fd;
  std::atomic<int> stop{0};
  std::vector<orvex_wire_frame> frames;
  int read(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      orvex_wire_frame f{};
      if (orvex_wire_read_frame(fd, &stop, &f) != 0) return -1;
      frames.push_back(f);
    }
    return 0;
  }
  ~HostReader() {
    for (auto &f : frames) orvex_wire_frame_release(&f);
  }
};

TEST(AgentWireBatch, InvalidBatchesWriteNothing) {
  SocketPair sp;
  uint8_t p[8] = {1};
  std::vector<uint8_t> max(WIRE_BATCH_PAYLOAD_MAX + 1);
  wire_frame_desc five[5];
  for (auto &f : five) f = wire_frame_desc{137, 0, p, sizeof p};
  wire_frame_desc empty_middle[3] = {five[0], {137, 0, p, 0}, five[0]};
  wire_frame_desc null_payload[1] = {{137, 0, nullptr, 8}};
  wire_frame_desc too_long[1] = {{139, 0, max.data(), WIRE_BATCH_PAYLOAD_MAX + 1}};
  struct Case {
    const char *what;
    const wire_frame_desc *frames;
    size_t count;
  };
  for (const Case c : {Case{"5 frames", five, 5}, Case{"0 frames", five, 0},
                       Case{"null array", nullptr, 1}, Case{"empty payload", empty_middle, 3},
                       Case{"null payload", null_payload, 1},
                       Case{"245697 bytes", too_long, 1}}) {
    errno = 0;
    EXPECT_EQ(send_frame_batch_fd(sp.a, c.frames, c.count), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
  }
  uint8_t probe;
  EXPECT_EQ(recv(sp.b, &probe, 1, MSG_DONTWAIT), -1);
}

TEST(AgentWireBatch, FramesArriveInOrder) {
  SocketPair sp;
  const auto a = pattern(WIRE_BATCH_PAYLOAD_MAX, 1);
  const auto b = pattern(1, 2);
  const auto c = pattern(1000, 3);
  const auto d = pattern(84, 4);
  wire_frame_desc frames[4] = {{139, 1, a.data(), static_cast<uint32_t>(a.size())},
                               {139, 2, b.data(), 1},
                               {140, 3, c.data(), 1000},
                               {137, 4, d.data(), 84}};
  HostReader reader(sp.b);
  auto got = std::async(std::launch::async, [&] { return reader.read(4); });
  EXPECT_EQ(send_frame_batch_fd(sp.a, frames, 4), 0);
  ASSERT_EQ(got.get(), 0);
  const std::vector<uint8_t> *payloads[4] = {&a, &b, &c, &d};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reader.frames[i].type, frames[i].type);
    EXPECT_EQ(reader.frames[i].sequence, static_cast<uint32_t>(i + 1));
    ASSERT_EQ(reader.frames[i].length, payloads[i]->size());
    EXPECT_EQ(std::memcmp(reader.frames[i].payload, payloads[i]->data(), payloads[i]->size()), 0);
  }
}

// Yields `count` frames with sequence 1.., then the end; or fails at `fail_at`.
struct CountingProducer {
  int count;
  int fail_at = -1;
  int produced = 0;
  std::vector<uint8_t> payload = pattern(300, 7);
  static int next(void *ctx, unsigned slot, wire_frame_desc *out) {
    auto *self = static_cast<CountingProducer *>(ctx);
    EXPECT_EQ(slot, 0u);
    if (self->produced == self->fail_at) {
      errno = EIO;
      return -1;
    }
    if (self->produced == self->count) return 0;
    ++self->produced;
    *out = wire_frame_desc{146, static_cast<uint32_t>(self->produced), self->payload.data(),
                           static_cast<uint32_t>(self->payload.size())};
    return 1;
  }
};

TEST(AgentWireStream, ProducedFramesUntilTheEnd) {
  SocketPair sp;
  CountingProducer producer{3};
  HostReader reader(sp.b);
  auto got = std::async(std::launch::async, [&] { return reader.read(3); });
  EXPECT_EQ(send_frame_stream_fd(sp.a, CountingProducer::next, &producer), 0);
  ASSERT_EQ(got.get(), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.frames[i].type, 146);
    EXPECT_EQ(reader.frames[i].sequence, i + 1);
    EXPECT_EQ(reader.frames[i].length, 300u);
  }

  CountingProducer failing{5, 2};
  errno = 0;
  EXPECT_EQ(send_frame_stream_fd(sp.a, CountingProducer::next, &failing), -1);
  EXPECT_EQ(errno, EIO);

  errno = 0;
  EXPECT_EQ(send_frame_stream_fd(sp.a, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(AgentWireStream, FillWirePairBuildsHeaderAndPayloadPieces) {
  CountingProducer producer{1};
  wire_pair_context pair{};
  pair.producer = CountingProducer::next;
  pair.producer_context = &producer;
  wire_iov out[2] = {};
  errno = 0;
  EXPECT_EQ(fill_wire_pair(&pair, 4, out), -1);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(fill_wire_pair(&pair, 0, out), 1);
  ASSERT_EQ(out[0].length, 18u);
  EXPECT_EQ(out[0].base, pair.headers[0]);
  const auto *h = static_cast<const uint8_t *>(out[0].base);
  EXPECT_EQ(std::memcmp(h, "ZELTAN", 6), 0);
  EXPECT_EQ(h[6], 1);
  EXPECT_EQ(h[7], 146);
  EXPECT_EQ(orvex_wire_read_le16(h + 8), 0);
  EXPECT_EQ(orvex_wire_read_le32(h + 10), 1u);
  EXPECT_EQ(orvex_wire_read_le32(h + 14), 300u);
  EXPECT_EQ(out[1].base, producer.payload.data());
  EXPECT_EQ(out[1].length, 300u);
  // The end of the stream passes through.
  EXPECT_EQ(fill_wire_pair(&pair, 0, out), 0);

  // A frame the asynchronous path cannot carry.
  struct Empty {
    static int next(void *, unsigned, wire_frame_desc *out) {
      *out = wire_frame_desc{132, 0, nullptr, 0};
      return 1;
    }
  };
  pair.producer = Empty::next;
  errno = 0;
  EXPECT_EQ(fill_wire_pair(&pair, 1, out), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Frames n = 1..count of type 146, any slot.
struct SlotProducer {
  int count;
  int produced = 0;
  std::vector<uint8_t> payload = pattern(300, 7);
  static int next(void *ctx, unsigned slot, wire_frame_desc *out) {
    auto *self = static_cast<SlotProducer *>(ctx);
    EXPECT_LT(slot, 4u);
    if (self->produced == self->count) return 0;
    ++self->produced;
    *out = wire_frame_desc{146, static_cast<uint32_t>(self->produced), self->payload.data(),
                           static_cast<uint32_t>(self->payload.size())};
    return 1;
  }
};

TEST(AgentWireUsb, AsynchronousOutputGoesThroughKernelAioOnlyWhenAskedForExactly) {
  SocketPair sp;
  UsbFdGuard usb(sp.a);
  ASSERT_TRUE(usb.ok);
  uint8_t p[16] = {1, 2, 3};
  wire_frame_desc frame{137, 1, p, sizeof p};
  for (const char *value : {"1", "1 ", "true"}) {
    EnvGuard env("ORVEX_USB_ASYNC_OUTPUT", value);
    ASSERT_EQ(send_frame_batch_fd(sp.a, &frame, 1), 0) << value << ": " << std::strerror(errno);
    AgentFrame f = agent_read(sp.b);
    EXPECT_EQ(f.rc, 0) << value;
    EXPECT_EQ(f.header[7], 137);
    EXPECT_EQ(f.payload, std::vector<uint8_t>(p, p + sizeof p));
  }
  EnvGuard env("ORVEX_USB_ASYNC_OUTPUT", "1");
  SlotProducer producer{9};
  ASSERT_EQ(send_frame_stream_fd(sp.a, SlotProducer::next, &producer), 0) << std::strerror(errno);
  for (uint32_t n = 1; n <= 9; ++n) {
    AgentFrame f = agent_read(sp.b);
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(orvex::le::load32(f.header + 10), n);
    EXPECT_EQ(f.payload, producer.payload);
  }
  // Frames above the asynchronous piece limit are refused before writing.
  std::vector<uint8_t> big(WIRE_BATCH_PAYLOAD_MAX + 1);
  wire_frame_desc too_big{137, 2, big.data(), static_cast<uint32_t>(big.size())};
  EXPECT_EQ(send_frame_batch_fd(sp.a, &too_big, 1), -1);
  uint8_t probe;
  EXPECT_EQ(recv(sp.b, &probe, 1, MSG_DONTWAIT), -1);
}

}  // namespace
