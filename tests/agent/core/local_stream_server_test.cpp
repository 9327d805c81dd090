// The local stream server on sockets in a temporary directory, reached by the
// real SDK client; the dispatcher and the stream writer behind it are small
// doubles that record what the server asks of them.
#include "core/link/local_stream_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/link/agent_wire.h"
#include "orvex/common/le.hpp"
#include "orvex/roziraz.h"
#include "support/host_frames.hpp"
#include "support/scripted_agent.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The agent behind the server, reduced to what the server talks to.
struct FakeAgent {
  // The server calls the doubles from a thread of its own while the test body reads the same
  // fields, so the callbacks take this lock and the tests hold it when they look at a session's
  // records.
  std::mutex mutex;
  std::set<int> authenticated;
  std::map<int, uint32_t> caps;
  std::vector<std::string> stops;
  // Descriptors are appended, not overwritten, so a step that ran twice shows up as a second
  // entry. A -1 at the back of primary is the sign the tests wait for to know that a session has
  // ended.
  std::vector<int> released, unregistered, primary, rover_released;
  std::vector<std::string> ends;  // the end-of-session steps, in order
  std::vector<uint8_t> types;
  int writers_started = 0, writers_joined = 0;
  // Holds the descriptor that sent a type 6 frame, or -1 when nobody has claimed the capture;
  // capture_release puts it back to -1.
  int owner = -1;
  bool fail_writer = false;

  // Polls the condition up to 400 times with 5 ms between tries, so it gives up after roughly two
  // seconds. The condition runs with the mutex held and must not lock it again, since std::mutex
  // is not recursive. The lock is dropped before each sleep so that the callbacks can make the
  // change being waited for.
  bool wait(const std::function<bool()> &cond) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> l(mutex);
        if (cond()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

FakeAgent *A(void *c) { return static_cast<FakeAgent *>(c); }

// Answers one frame the way the tests need. It reads the type at byte 7, the sequence number at
// byte 10 and the payload length at byte 14 of the 18-byte header, and echoes the sequence number
// in its reply so that a client can match the two.
int fake_dispatch(void *c, int fd, const uint8_t *header, uint8_t *payload) {
  FakeAgent *a = A(c);
  const uint8_t type = header[7];
  const uint32_t seq = orvex::le::load32(header + 10);
  const uint32_t len = orvex::le::load32(header + 14);
  {
    std::lock_guard<std::mutex> l(a->mutex);
    a->types.push_back(type);
  }
  if (type == 1) {
    // The 20 bytes are 4 leading bytes and a 16-byte version field, and the comparison stops at
    // the field's end even without a terminator. "1.2.9" falls through to error 42 and its
    // descriptor stays out of the authenticated set.
    if (len == 20 && std::strncmp(reinterpret_cast<const char *>(payload + 4), "1.3.0", 16) == 0) {
      {
        std::lock_guard<std::mutex> l(a->mutex);
        // Recorded before the reply is sent: once the client has its hello answer, a test may look
        // in the set and must find the descriptor there.
        a->authenticated.insert(fd);
      }
      orvex::test::HelloReply hello;
      const auto reply = orvex::test::helloResponsePayload(hello, 1234, 5678);
      return send_frame_fd(fd, 129, seq, reply.data(), static_cast<uint32_t>(reply.size()));
    }
    const auto err = orvex::test::errorPayload(42, "SDK x != agent 1.3.0");
    return send_frame_fd(fd, 255, seq, err.data(), static_cast<uint32_t>(err.size()));
  }
  if (type == 3) {
    uint8_t pong[16] = {7};
    return send_frame_fd(fd, 131, seq, pong, sizeof pong);
  }
  // There is no return in this branch, so after the claim is stored the sender still gets the
  // error frame with code 1 at the end of the function.
  if (type == 6) {  // a capture claim, for the end-of-session path
    std::lock_guard<std::mutex> l(a->mutex);
    a->owner = fd;
  }
  if (type == 12) return 0;  // keepalive: no reply
  const auto err = orvex::test::errorPayload(1, "unknown message type");
  return send_frame_fd(fd, 255, seq, err.data(), static_cast<uint32_t>(err.size()));
}

// Allocated by start_writer and passed through the server as an opaque handle; join_writer casts
// it back and deletes it, so it has to be called once for each successful start.
struct Writer {
  std::thread thread;
};

// Fills the server's callback table. The lambdas capture nothing, as they must to convert to plain
// function pointers, and reach the agent through the context pointer given to the init call.
local_stream_services services_for(FakeAgent *a, const std::string &dir, const char *group) {
  local_stream_services s;
  local_stream_services_init(&s, a);
  // The table holds a bare pointer to the directory name, so the text has to outlive this call.
  // The string is shared by all calls: the next one assigns it anew, and a table from an earlier
  // call should be out of use by then.
  static std::string stored_dir;
  stored_dir = dir;
  s.socket_dir = stored_dir.c_str();
  s.group = group;
  s.handle_frame = fake_dispatch;
  s.authenticated = [](void *c, int fd) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    return A(c)->authenticated.count(fd) != 0;
  };
  s.limit_camera_fps = [](void *c, int fd, uint32_t cap) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    A(c)->caps[fd] = cap;
    return 0;
  };
  // Stands in for the stream writer with a thread that does nothing until the stop flag becomes
  // non-zero. The thread keeps only the pointer to the flag, so the flag must live until the join.
  s.start_writer = [](void *c, int, int hb, std::atomic<uint8_t> *stop, void **handle) {
    FakeAgent *a = A(c);
    EXPECT_EQ(hb, 1000);
    std::lock_guard<std::mutex> l(a->mutex);
    // Leaves before a thread exists or the handle is set, so a failed start has nothing to join
    // and is not counted in writers_started.
    if (a->fail_writer) return -EAGAIN;
    ++a->writers_started;
    auto *w = new Writer;
    w->thread = std::thread([stop] {
      while (stop->load() == 0) std::this_thread::sleep_for(2ms);
    });
    *handle = w;
    return 0;
  };
  // Joins before taking the lock, so "writer joined" is noted only when the thread has really
  // ended. The join returns only if the stop flag was raised first; otherwise it would wait
  // forever.
  s.join_writer = [](void *c, void *handle) {
    auto *w = static_cast<Writer *>(handle);
    w->thread.join();
    delete w;
    std::lock_guard<std::mutex> l(A(c)->mutex);
    ++A(c)->writers_joined;
    A(c)->ends.emplace_back("writer joined");
  };
  s.owns_capture = [](void *c, int fd) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    return A(c)->owner == fd;
  };
  s.stop_host_streams = [](void *c, const char *reason) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    // A std::string cannot be built from a null pointer, so a missing reason is recorded as text.
    A(c)->stops.emplace_back(reason != nullptr ? reason : "(none)");
    A(c)->ends.emplace_back("streams stopped");
  };
  s.capture_release = [](void *c, int fd) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    A(c)->released.push_back(fd);
    A(c)->owner = -1;
    A(c)->ends.emplace_back("capture released");
  };
  s.rover_release = [](void *c, int fd) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    A(c)->rover_released.push_back(fd);
    A(c)->ends.emplace_back("rover released");
  };
  // Forgetting the descriptor matters because the kernel hands out the lowest free number again: a
  // later client with the same number would otherwise count as authenticated before its hello.
  s.session_unregister = [](void *c, int fd) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    A(c)->unregistered.push_back(fd);
    A(c)->authenticated.erase(fd);
    A(c)->ends.emplace_back("unregistered");
  };
  s.set_primary_fd = [](void *c, int fd) {
    std::lock_guard<std::mutex> l(A(c)->mutex);
    A(c)->primary.push_back(fd);
  };
  return s;
}

// Opens the SDK client with a 3 second command timeout. The config borrows the characters of path,
// which stay valid for the duration of the call even when the caller passes a temporary. The
// caller closes the returned client.
orvex_roziraz_client *open_client(const std::string &path, int *rc = nullptr) {
  orvex_roziraz_config config;
  orvex_roziraz_config_default(&config);
  config.socket_path = path.c_str();
  config.command_timeout_ms = 3000;
  orvex_roziraz_client *client = nullptr;
  const int r = orvex_roziraz_open(&client, &config);
  if (rc != nullptr) *rc = r;
  return client;
}

std::vector<uint8_t> hello_frame(const char *version, uint32_t seq = 1) {
  // The 20 announced here has to match the payload appended below, and it is also the only hello
  // length the dispatcher accepts.
  std::vector<uint8_t> f = orvex::test::frameHeader(1, seq, 20);
  const std::vector<uint8_t> p = orvex::test::hello_request_payload(version);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// Reads until the peer closes or `limit` passes; true when it closed.
bool read_until_closed(int fd, std::vector<uint8_t> *out, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The short 20 ms poll lets the loop look at its deadline again while the peer is silent; a
    // timeout or an interrupted poll just goes round once more.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return true;
    out->insert(out->end(), buf, buf + n);
  }
  return false;
}

class StreamServer : public ::testing::Test {
 protected:
  // Only names the run directory and does not create it, so in most tests the server's start has
  // to make it.
  void SetUp() override {
    tmp_ = std::make_unique<orvex::test::TempDir>("orvex-stream");
    base = tmp_->str();
    dir = base + "/run";
  }
  void start(const char *group = "root") {
    local_stream_services s = services_for(&agent, dir, group);
    ASSERT_EQ(orvex_local_stream_server_start(&server, &s, 0), 0);
    // Waits up to about two seconds for wifi-stream.sock alone. The tests use the other two
    // sockets straight afterwards, so they rely on this one appearing last.
    for (int i = 0; i < 400 && !fs::exists(dir + "/wifi-stream.sock"); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(fs::exists(dir + "/wifi-stream.sock"));
  }
  // The server is stopped first, while the agent its callbacks point to still exists, then its
  // socket must be gone, and only then is the temporary directory given up.
  void TearDown() override {
    orvex_local_stream_server_stop(&server);
    EXPECT_FALSE(fs::exists(dir + "/stream.sock"));
    tmp_.reset();
  }
  FakeAgent agent;
  local_stream_server server{};
  std::unique_ptr<orvex::test::TempDir> tmp_;
  std::string base, dir;
};

TEST_F(StreamServer, SocketsCarryTheirModeAndGroupFromTheStart) {
  start("root");
  for (const char *name : {"stream.sock", "network-stream.sock", "wifi-stream.sock"}) {
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so 0660 also says that none of
    // those is set.
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    EXPECT_EQ(st.st_gid, 0u);
  }
  struct stat d {};
  ASSERT_EQ(stat(dir.c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0755u);
  // Nothing is left of the private binding directories.
  for (const auto &e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().rfind(".orvex-bind", 0), std::string::npos);
  }
}

// Watched as they appear: no socket is ever created at its final path (where
// it would be reachable before its mode and group are set); each one arrives
// there whole, moved in from the private binding directory.
TEST_F(StreamServer, SocketsAppearAtTheirPathsOnlyOnceFinished) {
  // inotify can only watch a directory that exists, so it is made here, and the watch is in place
  // before the server starts so that no arrival is missed.
  ASSERT_TRUE(fs::create_directories(dir));
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  start("root");
  std::map<std::string, uint32_t> arrivals;
  // The events are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  // The descriptor is non-blocking, so once the queue is drained read returns -1 and the loop ends
  // instead of waiting for more events.
  while ((n = read(watch, buffer, sizeof buffer)) > 0) {
    for (char *p = buffer; p < buffer + n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(p);
      if (e->len > 0) arrivals[e->name] |= e->mask & (IN_CREATE | IN_MOVED_TO);
      // Events vary in length: each header is followed by len bytes of name and padding, and the
      // next event begins after them.
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  for (const char *name : {"stream.sock", "network-stream.sock", "wifi-stream.sock"}) {
    // The flags of all events for a name were OR-ed together, so equality fails both for a socket
    // that was created in place and for one that never arrived, whose entry is 0.
    EXPECT_EQ(arrivals[name], static_cast<uint32_t>(IN_MOVED_TO)) << name;
  }
}

TEST_F(StreamServer, WithoutTheGroupTheSocketsAreTheAgentsAlone) {
  testing::internal::CaptureStderr();
  start("orvex-no-such-group");
  // The server is stopped before the captured text is taken, so its messages for all three sockets
  // are complete.
  orvex_local_stream_server_stop(&server);
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char *name : {"stream.sock", "network-stream.sock", "wifi-stream.sock"}) {
    const std::string line = "orvex-agent: group orvex-no-such-group unavailable for " + dir + "/" +
                             name + "; restricting the socket to the agent user\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // Checked while bound: start again and look. A stale file left at the
  // path by an earlier run is replaced.
  { std::ofstream(dir + "/stream.sock") << "stale"; }
  start("orvex-no-such-group");
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/stream.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // With no group to give access to, the group bits are dropped: 0600 here against 0660 when the
  // group exists.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StreamServer, SdkClientsGetTheirSocketsRateCap) {
  start();
  // A cap of 0 means that the server should not call limit_camera_fps at all for that socket.
  struct Case {
    const char *name;
    uint32_t cap;
  } cases[] = {{"stream.sock", 0}, {"network-stream.sock", 20}, {"wifi-stream.sock", 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    orvex_roziraz_client *client = open_client(dir + "/" + c.name, &rc);
    ASSERT_EQ(rc, 0);
    orvex_roziraz_raw_frame pong{};
    // A full round trip with type 3: once the 131 reply is back, the session has been set up and
    // its cap and primary descriptor can be checked.
    ASSERT_EQ(orvex_roziraz_command_raw(client, 3, nullptr, 0, 3000, &pong), 0)
        << orvex_roziraz_last_error(client);
    EXPECT_EQ(pong.type, 131);
    orvex_roziraz_raw_frame_release(&pong);
    int fd = -1;
    {
      std::lock_guard<std::mutex> l(agent.mutex);
      ASSERT_EQ(agent.authenticated.size(), 1u);
      fd = *agent.authenticated.begin();
      EXPECT_EQ(agent.primary.back(), fd);
      if (c.cap != 0) {
        EXPECT_EQ(agent.caps[fd], c.cap);
      } else {
        // Uses count because indexing the map would insert the very entry that must be absent.
        EXPECT_EQ(agent.caps.count(fd), 0u);
      }
      // The next client may get the same descriptor number, and a cap left from this round would
      // then pass for its own.
      agent.caps.clear();
    }
    orvex_roziraz_close(client);
    ASSERT_TRUE(agent.wait([&] { return agent.primary.back() == -1; }));
    std::lock_guard<std::mutex> l(agent.mutex);
    EXPECT_EQ(agent.primary.back(), -1);
    EXPECT_EQ(agent.writers_joined, agent.writers_started);
    EXPECT_TRUE(agent.stops.empty());
  }
}

TEST_F(StreamServer, SecondClientIsServedOnlyAfterTheFirstLeaves) {
  start();
  int rc = 0;
  orvex_roziraz_client *first = open_client(dir + "/stream.sock", &rc);
  ASSERT_EQ(rc, 0);
  // The kernel queues the connection and buffers the hello without the server accepting it, so
  // connect and send succeed here and only the answer is held back.
  const int second = orvex::test::connect_unix(dir + "/network-stream.sock", SOCK_STREAM);
  ASSERT_GE(second, 0);
  const auto hello = hello_frame("1.3.0", 9);
  ASSERT_EQ(send(second, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  pollfd p{second, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "the second client was answered while the first was served";
  orvex_roziraz_close(first);
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  uint8_t header[18];
  ASSERT_EQ(read(second, header, sizeof header), 18);
  EXPECT_EQ(header[7], 129);
  // Sequence number 9 ties the answer to the hello sent while the first client was still being
  // served.
  EXPECT_EQ(orvex::le::load32(header + 10), 9u);
  close(second);
}

TEST_F(StreamServer, RejectedHelloEndsTheSession) {
  start();
  const int fd = orvex::test::connect_unix(dir + "/stream.sock", SOCK_STREAM);
  const auto hello = hello_frame("1.2.9");
  ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::vector<uint8_t> got;
  EXPECT_TRUE(read_until_closed(fd, &got, 3000ms));
  // An 18-byte header plus an error payload of at least 50 bytes. The payload starts at offset 18
  // with the 16-bit error code, 42 for the refused version.
  ASSERT_GE(got.size(), 18u + 50u);
  EXPECT_EQ(got[7], 255);
  EXPECT_EQ(orvex::le::load16(&got[18]), 42);
  close(fd);
  int rc = 0;
  // A refused client ends its own session only; the server must go on to accept the next one.
  orvex_roziraz_client *client = open_client(dir + "/stream.sock", &rc);
  EXPECT_EQ(rc, 0);
  orvex_roziraz_close(client);
}

TEST_F(StreamServer, GarbageIsSkippedUntilTooMuchOfItEndsTheSession) {
  start();
  const int fd = orvex::test::connect_unix(dir + "/stream.sock", SOCK_STREAM);
  // Seven stray bytes before the frame. The server has to drop them and find the hello behind
  // them, and the first reply must be the hello answer and not an error.
  std::vector<uint8_t> bytes = {'Z', 'E', 'L', 'x', 0, 1, 2};
  const auto hello = hello_frame("1.3.0", 5);
  bytes.insert(bytes.end(), hello.begin(), hello.end());
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  uint8_t header[18];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  ASSERT_EQ(read(fd, header, sizeof header), 18);
  EXPECT_EQ(header[7], 129);
  uint8_t body[108];
  // Reads the whole 108-byte hello payload, waiting for all of it because a stream may deliver it
  // in pieces. Anything read later is then a response to the garbage, and none is expected.
  ASSERT_EQ(recv(fd, body, sizeof body, MSG_WAITALL), 108);
  // 64 KiB without a frame start.
  std::vector<uint8_t> garbage(65536 + 18, 'g');
  ASSERT_EQ(send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(garbage.size()));
  std::vector<uint8_t> rest;
  EXPECT_TRUE(read_until_closed(fd, &rest, 3000ms));
  EXPECT_TRUE(rest.empty());
  close(fd);
}

TEST_F(StreamServer, CaptureOwnerLeavingStopsItsStreams) {
  start();
  int rc = 0;
  orvex_roziraz_client *client = open_client(dir + "/stream.sock", &rc);
  ASSERT_EQ(rc, 0);
  // The double records the capture claim on VIDEO_START.
  orvex_roziraz_send_async_raw(client, 6, nullptr, 0, nullptr);
  ASSERT_TRUE(agent.wait([&] { return agent.owner >= 0; }));
  int fd = -1;
  {
    std::lock_guard<std::mutex> l(agent.mutex);  // the server thread writes it
    // Copied while the claim stands, because capture_release resets owner to -1 when the client
    // leaves.
    fd = agent.owner;
  }
  orvex_roziraz_close(client);
  // The -1 comes after the other end-of-session steps, so the lists checked below are complete by
  // then.
  ASSERT_TRUE(agent.wait([&] { return !agent.primary.empty() && agent.primary.back() == -1; }));
  std::lock_guard<std::mutex> l(agent.mutex);
  ASSERT_EQ(agent.stops.size(), 1u);
  EXPECT_EQ(agent.stops[0], "RK-local session disconnected");
  // Comparing whole vectors proves that each step ran exactly once and for the descriptor that
  // held the capture.
  EXPECT_EQ(agent.released, std::vector<int>{fd});
  EXPECT_EQ(agent.rover_released, std::vector<int>{fd});
  EXPECT_EQ(agent.unregistered, std::vector<int>{fd});
  // Nothing is released while the writer could still use it.
  EXPECT_EQ(agent.ends, (std::vector<std::string>{"writer joined", "streams stopped",
                                                  "capture released", "rover released",
                                                  "unregistered"}));
}

TEST_F(StreamServer, WriterThatCannotStartClosesTheClient) {
  // Set before the server starts, so no other thread can be reading it yet and no lock is needed.
  agent.fail_writer = true;
  start();
  const int fd = orvex::test::connect_unix(dir + "/stream.sock", SOCK_STREAM);
  std::vector<uint8_t> got;
  // The client sends nothing, so the close comes from the failed writer start alone and no frame
  // reaches the dispatcher.
  EXPECT_TRUE(read_until_closed(fd, &got, 3000ms));
  close(fd);
  std::lock_guard<std::mutex> l(agent.mutex);
  EXPECT_TRUE(agent.types.empty());
}

}  // namespace
