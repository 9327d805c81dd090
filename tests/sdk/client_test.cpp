/*
 * Runs the SDK client against a scripted agent: refusals at open, ownership on move, the bounded
 * raw event queue, command errors, stream flags and aggregate capture. The fixture gives each test
 * one client and one agent, so a reply has to be scripted before the command that needs it.
 * Unsolicited frames are pushed by the agent, and sync() follows so that the client has taken them
 * in before drop counters are compared or zero-wait reads are made. Some tests go through implOf()
 * to use or set the client's internal state directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../sdk/src/client_impl.hpp"
#include "../../sdk/src/roziraz_internal.h"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"
#include "support/sdk_client_access.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::Client;
using orvex::roziraz::ClientOptions;
using orvex::roziraz::ErrorCode;
using namespace orvex::test;

// Builds the 20-byte status that answers video start and stop. The size matters, since a 19-byte
// reply leaves the stream flags alone, and so does the mode: 0 satisfies startCapture(), while 3
// makes it fail with bad_response.
Bytes videoStatus(bool active, uint32_t mode = 0) {
  Bytes p(20, 0);
  p[0] = active ? 1 : 0;
  p[1] = 4;
  put16(p, 2, 30);
  put32(p, 4, 1280);
  put32(p, 8, 1024);
  put32(p, 12, 0x400000);
  put32(p, 16, mode);
  return p;
}

// Bytes 8 to 11 stay zero. The 800 and the default sensors value of 1 equal the last two arguments
// that the capture test passes to startCapture().
Bytes imuStatus(bool active, uint8_t sensors = 1) {
  Bytes p(12, 0);
  p[0] = active ? 1 : 0;
  p[1] = sensors;
  put16(p, 2, 800);
  put32(p, 4, 44);
  return p;
}

Bytes videoStartPayload(uint32_t mode) {
  Bytes p(20, 0);
  put32(p, 0, 5120);
  put32(p, 4, 3072);
  put32(p, 8, 2);
  put32(p, 12, 26214400);
  put32(p, 16, mode);
  return p;
}

// Reads the first 8 payload bytes as a little-endian number without checking the length, so it may
// be given only frames with at least that much payload.
uint64_t heartbeatValue(const Frame &f) { return orvex::le::load64(f.payload.data()); }

// ---- opening, closing, moving ------------------------------------------------

TEST_F(ClientTest, OpenRefusalsComeBeforeConnecting) {
  struct Row {
    std::string name;
    std::function<void(ClientOptions &)> change;
    ErrorCode code;
    std::string text;
  };
  // The zero byte is built with an explicit length, since appending a literal would stop at its
  // terminator. Bounds are tried one step outside the range: 0 and 65537 frames, 1023 bytes, and
  // 268435457, which is 256 times 1024 times 1024 plus 1. The last row is refused by the flat
  // open, whose error brings a number instead of a reason.
  const std::vector<Row> rows = {
      {"empty path", [](ClientOptions &o) { o.socket_path.clear(); }, ErrorCode::invalid_argument,
       "invalid Unix socket path"},
      {"zero byte in path", [](ClientOptions &o) { o.socket_path += std::string(1, '\0') + "x"; },
       ErrorCode::invalid_argument, "invalid Unix socket path"},
      {"0 frames", [](ClientOptions &o) { o.raw_queue_frames = 0; }, ErrorCode::invalid_argument,
       "invalid raw queue bounds"},
      {"65537 frames", [](ClientOptions &o) { o.raw_queue_frames = 65537; },
       ErrorCode::invalid_argument, "invalid raw queue bounds"},
      {"1023 bytes", [](ClientOptions &o) { o.raw_queue_bytes = 1023; },
       ErrorCode::invalid_argument, "invalid raw queue bounds"},
      {"256 MiB + 1", [](ClientOptions &o) { o.raw_queue_bytes = 268435457; },
       ErrorCode::invalid_argument, "invalid raw queue bounds"},
      {"timeout 99 (flat open)", [](ClientOptions &o) { o.command_timeout_ms = 99; },
       ErrorCode::invalid_argument, "openDevice failed (code -1)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // A new set of options for each row keeps one row's bad value from causing the next row's
    // refusal.
    ClientOptions o = options();
    row.change(o);
    expectError([&] { client.openDevice(o); }, row.code, row.text);
    EXPECT_FALSE(client.isOpen());
  }
  EXPECT_EQ(agent.received().size(), 0u) << "nothing reached the peer";

  // Both limits are inclusive: 65536 frames and 1024 bytes are accepted. The open also shows that
  // the refusals above left the client usable.
  ClientOptions o = options();
  o.raw_queue_frames = 65536;
  o.raw_queue_bytes = 1024;
  open(o);
  EXPECT_TRUE(client.isOpen());
  expectError([&] { client.openDevice(options()); }, ErrorCode::busy, "client is already open");
}

TEST_F(ClientTest, ConnectFailureCarriesOnlyTheCode) {
  ClientOptions o = options();
  // The suffix gives a path that passes the argument checks but has no listening agent behind it,
  // so the failure comes from connecting and is reported as system, not as invalid_argument.
  o.socket_path = agent.path() + ".absent";
  expectError([&] { open(o); }, ErrorCode::system, "openDevice failed (code -2)");
}

TEST_F(ClientTest, ClosedClientRefusesAndReportsEmptyValues) {
  // Calls that need a connection throw. The first three are checked for an Error with code closed,
  // the next two for a std::runtime_error by its text.
  expectError([&] { (void)client.connected(); }, ErrorCode::closed, "client is not open");
  expectError([&] { (void)client.readFrame(0); }, ErrorCode::closed, "client is not open");
  expectError([&] { (void)client.command(FrameType::PING, {}, 100); }, ErrorCode::closed,
              "client is not open");
  expectThrowText<std::runtime_error>([&] { client.setKeepaliveEnabled(true, 1000); },
                                      "client is not open");
  expectThrowText<std::runtime_error>([&] { client.sendVideoAck(1); }, "client is not open");
  // Plain queries do not throw on a closed client: they answer false, zero or an empty string.
  EXPECT_FALSE(client.keepaliveEnabled());
  EXPECT_EQ(client.droppedRawFrames(), 0u);
  EXPECT_TRUE(client.path().empty());
  EXPECT_TRUE(client.serialNumber().empty());
  EXPECT_FALSE(client.streamTransferActive());
  EXPECT_EQ(Client::sdkVersion(), "1.3.0");
  EXPECT_EQ(orvex::hostSdkVersion(), "1.3.0");
}

TEST_F(ClientTest, PathIsWidenedAndSerialLeftEmpty) {
  open();
  const std::string narrow = agent.path();
  EXPECT_EQ(client.path(), std::wstring(narrow.begin(), narrow.end()));
  EXPECT_TRUE(client.serialNumber().empty());
}

TEST_F(ClientTest, MoveAssignmentClosesTheTargetsConnection) {
  open();
  // A second agent makes the two connections distinguishable: the side that sees its peer close
  // tells which connection the assignment dropped.
  ScriptedAgent other;
  ClientOptions o = options();
  o.socket_path = other.path();
  Client second = Client::open(o);
  ASSERT_TRUE(other.waitForConnections(1, 3000));

  Client moved(std::move(second));
  EXPECT_FALSE(second.isOpen());
  EXPECT_TRUE(moved.isOpen());

  moved = std::move(client);  // the connection to `other` is closed
  EXPECT_TRUE(other.waitForPeerClose(3000));
  EXPECT_EQ(agent.liveConnections(), 1);
  EXPECT_TRUE(moved.isOpen());
  EXPECT_FALSE(client.isOpen());
  moved.close();
  EXPECT_TRUE(agent.waitForPeerClose(3000));
}

// ---- raw event queue ---------------------------------------------------------

TEST_F(ClientTest, OldestStreamFrameIsEvicted) {
  // With room for two, the third heartbeat evicts the first: after 1, 2 and 3 the queue holds 2
  // and 3, and one drop is counted.
  ClientOptions o = options();
  o.raw_queue_frames = 2;
  open(o);
  for (uint64_t i = 1; i <= 3; ++i) agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(i));
  sync();
  EXPECT_EQ(client.droppedRawFrames(), 1u);
  EXPECT_EQ(heartbeatValue(client.readFrame(0)), 2u);
  EXPECT_EQ(heartbeatValue(client.readFrame(0)), 3u);
  expectError([&] { (void)client.readFrame(0); }, ErrorCode::timeout, "raw frame read timed out");
}

// A completion may not be thrown away. With room for two, the late VIDEO_STATUS and the stray
// ERROR fill the queue, the heartbeat is dropped and counted, and the next ERROR makes the queue
// fail as a whole.
TEST_F(ClientTest, CompletionsAreNeverEvicted) {
  ClientOptions o = options();
  o.raw_queue_frames = 2;
  open(o);
  // A thumbnail VIDEO_START is answered late, as a completion; it also puts
  // the link in credit mode, where stray ERROR frames reach the raw queue.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true, 47));
  const uint32_t seq = implOf(client).writeNextFrame(FrameType::VIDEO_START, videoStartPayload(47));
  agent.push(T(FrameType::ERROR), errorPayload(7, "stray"));
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(1));  // no room: dropped
  sync();
  EXPECT_EQ(client.droppedRawFrames(), 1u);

  agent.push(T(FrameType::ERROR), errorPayload(7, "third"));  // a completion cannot be kept
  sync();
  // Reading twice shows that the failure lasts: the first read does not use it up, and the two
  // completions queued earlier are no longer handed out.
  for (int i = 0; i < 2; ++i)
    expectError([&] { (void)client.readFrame(0); }, ErrorCode::bad_response,
                "raw event queue failed; capture/control completion cannot be trusted");
  EXPECT_EQ(agent.lastSequence(T(FrameType::VIDEO_START)), seq);
}

// With room for two, heartbeats 1 and 2 fill the queue, the ERROR pushes out 1, and heartbeat 3
// pushes out 2. The ERROR and heartbeat 3 are left, with two drops counted.
TEST_F(ClientTest, CompletionsDisplaceStreamFrames) {
  ClientOptions o = options();
  o.raw_queue_frames = 2;
  open(o);
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true, 7));
  (void)client.command(FrameType::VIDEO_START, videoStartPayload(7), 3000);  // credit mode
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(1));
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(2));
  agent.push(T(FrameType::ERROR), errorPayload(9, "late"));
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(3));
  sync();
  EXPECT_EQ(client.droppedRawFrames(), 2u);
  EXPECT_EQ(client.readFrame(0).type, FrameType::ERROR);
  EXPECT_EQ(heartbeatValue(client.readFrame(0)), 3u);
}

TEST_F(ClientTest, OversizedFramesAreDroppedOrFailTheQueue) {
  ClientOptions o = options();
  o.raw_queue_bytes = 1024;
  open(o);
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true, 7));
  (void)client.command(FrameType::VIDEO_START, videoStartPayload(7), 3000);

  // Removing the heartbeat could not make 1025 bytes fit into a bound of 1024, so the large frame
  // alone is dropped and the heartbeat stays readable.
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(1));
  agent.push(T(FrameType::LIDAR_POINTS), Bytes(1025, 0));  // too big for the queue: dropped
  sync();
  EXPECT_EQ(client.droppedRawFrames(), 1u);
  EXPECT_EQ(client.readFrame(0).type, FrameType::HEARTBEAT);

  // The queue is empty again here, so size alone decides. An ERROR is a completion and cannot be
  // dropped, so a length that cost the LiDAR frame one count now fails the queue.
  Bytes big_error = errorPayload(9, "big");
  big_error.resize(1025, 0);
  agent.push(T(FrameType::ERROR), big_error);
  sync();
  expectError([&] { (void)client.readFrame(0); }, ErrorCode::bad_response,
              "raw event queue failed; capture/control completion cannot be trusted");
}

TEST_F(ClientTest, LosslessOverflowFailsThoughFramesAreQueued) {
  ClientOptions o = options();
  o.raw_queue_frames = 2;
  o.queue_stream_frames = true;
  open(o);
  // Lossless mode turns an overflow of stream frames into a failure instead of an eviction.
  // Reading heartbeat 1 leaves 2, so 3 still fits and 4 does not. After that the reads fail,
  // although 2 and 3 had been queued.
  implOf(client).setLossless();
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(1));
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(2));
  sync();
  EXPECT_EQ(heartbeatValue(client.readFrame(0)), 1u);  // room for one more
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(3));
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(4));  // does not fit
  sync();
  EXPECT_EQ(client.droppedRawFrames(), 0u) << "lossless mode never evicts";
  for (int i = 0; i < 3; ++i)
    expectError([&] { (void)client.readFrame(0); }, ErrorCode::bad_response,
                "raw event queue failed; capture/control completion cannot be trusted");
}

TEST_F(ClientTest, StreamFramesEnterTheQueueOnlyWhenAsked) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queue_stream_frames" : "default");
    // Each pass opens the same client again, so old scripts are cleared here and the client is
    // closed at the end. Opening it while open would be refused as busy.
    agent.clearScripts();
    ClientOptions o = options();
    o.queue_stream_frames = queued;
    open(o);
    agent.push(T(FrameType::IMU_SAMPLE), encodeImuSample({}));
    agent.push(T(FrameType::VIDEO_META), encodeVideoMeta({}));
    agent.push(T(FrameType::LIDAR_IMU_SAMPLE), encodeLidarImuSample({}));
    sync();
    std::vector<FrameType> got;
    // Drains the queue until a zero-wait read throws. The error code is not looked at, so a failed
    // queue would show as a shorter list in the comparison below.
    for (;;) {
      try {
        got.push_back(client.readFrame(0).type);
      } catch (const orvex::roziraz::Error &) {
        break;
      }
    }
    const std::vector<FrameType> want =
        queued ? std::vector<FrameType>{FrameType::IMU_SAMPLE, FrameType::VIDEO_META,
                                        FrameType::LIDAR_IMU_SAMPLE}
               : std::vector<FrameType>{FrameType::LIDAR_IMU_SAMPLE};
    EXPECT_EQ(got, want);
    const auto imu = client.readImu(1000);  // the IMU queue gets the sample either way
    ASSERT_TRUE(imu.has_value());
    EXPECT_EQ(imu->sample_id, 65535u);
    EXPECT_EQ(imu->temperature_milli_c, 25483);
    client.close();
  }
}

TEST_F(ClientTest, DeferredFramesComeFirstAndTheEndIsReportedAfterTheQueue) {
  open();
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(5));
  sync();
  // The frame goes straight into deferred after the heartbeat has been queued, yet it is read
  // first: deferred is served before the queue.
  implOf(client).deferred.push_back(Frame{FrameType::SENSOR_BOARD_UPGRADE_STATUS, 0, 9, {1}});
  EXPECT_EQ(client.readFrame(0).type, FrameType::SENSOR_BOARD_UPGRADE_STATUS);
  EXPECT_EQ(heartbeatValue(client.readFrame(0)), 5u);

  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(6));
  sync();
  agent.disconnect();
  EXPECT_EQ(heartbeatValue(client.readFrame(3000)), 6u) << "queued frames outlive the link";
  // Even an unlimited wait has to end once the link is gone and the queue is empty, or the reader
  // would block for good.
  expectError([&] { (void)client.readFrame(ORVEX_ROZIRAZ_WAIT_FOREVER); }, ErrorCode::closed,
              "agent connection closed");
  expectError([&] { (void)client.command(FrameType::PING, {}, 1000); }, ErrorCode::closed,
              "agent connection is closed");
}

TEST_F(ClientTest, StreamFramesAroundAVideoStartStayQueued) {
  ClientOptions o = options();
  o.queue_stream_frames = true;
  open(o);
  // Profile-path chunks (flag bit 2) ahead of the status: the start takes its
  // status and leaves the chunks for the reader.
  VideoChunkWire chunk;
  chunk.flags = 0x4;
  const Bytes c = encodeVideoChunk(chunk);
  // One start is answered with three frames, which fixes their order on the wire. The handler
  // holds c by reference, so c has to outlive the start. The closing false keeps the connection
  // open.
  agent.on(T(FrameType::VIDEO_START), [&](const ScriptedAgent::Frame &) {
    return ScriptedAgent::Action{{{T(FrameType::VIDEO_CHUNK), c, 0u, 0, 0},
                                  {T(FrameType::VIDEO_CHUNK), c, 0u, 0, 0},
                                  {T(FrameType::VIDEO_STATUS), videoStatus(true), std::nullopt, 0, 0}},
                                 false};
  });
  const auto status = client.startVideo1280x1024(30);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(client.readFrame(1000).type, FrameType::VIDEO_CHUNK);
  EXPECT_EQ(client.readFrame(1000).type, FrameType::VIDEO_CHUNK);
}

TEST_F(ClientTest, ReadFrameWakesForAFrameArrivingLater) {
  open();
  std::thread pusher([&] {
    // The delay makes it likely that the reader is already blocked when the frame comes, so that
    // the wake-up is exercised and not just a look at a filled queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(77));
  });
  // EXPECT is used because a fatal assertion would return before join(), and destroying a joinable
  // std::thread ends the process.
  EXPECT_EQ(heartbeatValue(client.readFrame(3000)), 77u);
  pusher.join();
}

// ---- commands ----------------------------------------------------------------

TEST_F(ClientTest, CommandFailuresMapToExceptions) {
  open();
  // The agent's code selects the error: 6 becomes rejected, 44 becomes busy. The text gives the
  // request type in hex and the agent's code in decimal, followed by its message.
  agent.error(T(FrameType::CONFIG_GET), 6, "stop video first");
  expectError([&] { (void)client.command(FrameType::CONFIG_GET, {}, 1000); }, ErrorCode::rejected,
              "agent rejected command 0x32: code=6 stop video first");
  agent.error(T(FrameType::LIDAR_STATUS), 44, "busy");
  expectError([&] { (void)client.command(FrameType::LIDAR_STATUS, {}, 1000); }, ErrorCode::busy,
              "agent rejected command 0x13: code=44 busy");
  agent.silence(T(FrameType::TIME));
  expectError([&] { (void)client.command(FrameType::TIME, {}, 100); }, ErrorCode::timeout,
              "agent command 0x02 timed out");
  expectError(
      [&] { (void)client.command(FrameType::CONFIG_SET, Bytes(8388609, 0), 1000); },
      ErrorCode::invalid_argument, "payload exceeds 8 MiB");

  // Two rejections have exception types of their own: code 43 on DEVICE_INFO and code 22 on
  // CAMERA_CONTROL_IDLE_GET. The first text names v5, the number in the first byte of the request.
  agent.error(T(FrameType::DEVICE_INFO), 43, "bad size");
  expectThrowText<orvex::detail::DeviceInfoVersionUnsupported>(
      [&] { (void)client.command(FrameType::DEVICE_INFO, {5, 0}, 1000); },
      "DeviceInfo v5 request unsupported");
  agent.error(T(FrameType::CAMERA_CONTROL_IDLE_GET), 22, "no idle state");
  expectThrowText<orvex::detail::IdleControlReadRejected>(
      [&] { (void)client.command(FrameType::CAMERA_CONTROL_IDLE_GET, Bytes(8, 0), 1000); },
      "agent rejected command 0x51: code=22 no idle state");

  agent.reply(T(FrameType::PING), T(FrameType::PONG), Bytes(16, 7));
  const Frame pong = client.command(FrameType::PING, {}, 1000);
  EXPECT_EQ(pong.type, FrameType::PONG);
  EXPECT_EQ(pong.payload, Bytes(16, 7));
  EXPECT_EQ(pong.sequence, agent.lastSequence(T(FrameType::PING)));
}

TEST_F(ClientTest, UnresolvedAsynchronousExchangeRefusesCommandsButStops) {
  open();
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(false));
  agent.reply(T(FrameType::IMU_STOP), T(FrameType::IMU_STATUS), imuStatus(false));
  const std::string text = "consume live exposure response with readFrame before synchronous commands";
  auto &impl = implOf(client);
  // Each entry sets one marker of an exchange whose outcome is still open. Any one of them alone
  // has to block an ordinary command.
  std::vector<std::pair<std::string, std::function<void()>>> states = {
      {"live rows sequence", [&] { impl.live_exposure.sequence = 12; }},
      {"live rows unconfirmed", [&] { impl.live_exposure.unconfirmed = true; }},
      {"recording pending", [&] { impl.r7i.pending_sequence = 13; }},
      {"recording unresolved", [&] { impl.r7i.unresolved = 1; }},
      {"camera control pending", [&] { impl.camera_control.pending_sequence = 14; }},
      {"camera control in flight", [&] { impl.camera_control.in_flight = true; }},
      {"idle staging unconfirmed", [&] { impl.camera_control.idle_unconfirmed = true; }},
  };
  for (const auto &[name, set] : states) {
    SCOPED_TRACE(name);
    // All three groups are reset before a marker is set, so a refusal is due to that marker and
    // not to one left by the previous entry.
    impl.live_exposure = {};
    impl.r7i = {};
    impl.camera_control = {};
    set();
    expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::CONFIG_GET, {}, 500); },
                                      text);
    // Stops are exempt from the refusal, so a stream can be ended while a late response is still
    // outstanding.
    EXPECT_NO_THROW(client.stopVideo());
    EXPECT_NO_THROW((void)client.stopImu());
  }
  EXPECT_EQ(agent.count(T(FrameType::CONFIG_GET)), 0u);
  impl.camera_control = {};
}

TEST_F(ClientTest, StreamReportsDriveTheStreamFlags) {
  open();
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true));
  agent.reply(T(FrameType::IMU_STOP), T(FrameType::IMU_STATUS), imuStatus(false));
  (void)client.command(FrameType::VIDEO_START, Bytes(20, 0), 1000);
  EXPECT_TRUE(client.streamTransferActive());
  {
    auto *flat = client.connected();
    std::lock_guard<std::mutex> st(flat->state_mutex);
    EXPECT_TRUE(flat->streaming);
  }
  // The agent's IMU_STOP also stops video.
  (void)client.command(FrameType::IMU_STOP, {}, 1000);
  EXPECT_FALSE(client.streamTransferActive());
  {
    auto *flat = client.connected();
    std::lock_guard<std::mutex> st(flat->state_mutex);
    EXPECT_FALSE(flat->streaming);
  }
  // A reply of another shape leaves the flags alone.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), Bytes(19, 1));
  (void)client.command(FrameType::VIDEO_START, Bytes(20, 0), 1000);
  // The reply starts with a non-zero byte, which means active in a full status. At 19 bytes
  // instead of 20 it is not taken as one.
  EXPECT_FALSE(client.streamTransferActive());

  agent.reply(T(FrameType::LIDAR_START), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({.model = 1}));
  (void)client.command(FrameType::LIDAR_START, Bytes(12, 0), 1000);
  EXPECT_TRUE(client.streamTransferActive());
  agent.reply(T(FrameType::LIDAR_STATUS), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({.running = 0}));
  (void)client.command(FrameType::LIDAR_STATUS, {}, 1000);
  EXPECT_TRUE(client.streamTransferActive()) << "a status query is not a stop";

  // Unlike the short VIDEO_STATUS above, a malformed LiDAR reply reaches the caller as an
  // exception.
  agent.reply(T(FrameType::LIDAR_STOP), T(FrameType::LIDAR_STATUS_RESPONSE), Bytes(10, 0));
  expectThrowText<std::runtime_error>(
      [&] { (void)client.command(FrameType::LIDAR_STOP, {}, 1000); }, "not a LiDAR status response");
}

TEST_F(ClientTest, ClosingStopsTheStreamsThisClientStarted) {
  open();
  agent.reply(T(FrameType::LIDAR_STATUS), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({}));
  (void)client.command(FrameType::LIDAR_STATUS, {}, 1000);
  client.close();
  // Waiting for the close comes first: a stop sent while closing would have arrived by then, so a
  // count of zero is final.
  ASSERT_TRUE(agent.waitForPeerClose(3000));
  EXPECT_EQ(agent.count(T(FrameType::LIDAR_STOP)), 0u) << "only asking does not start anything";

  agent.clearReceived();
  open();
  agent.reply(T(FrameType::LIDAR_START), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({}));
  agent.reply(T(FrameType::ROVER_RTCM_START), T(FrameType::ROVER_RTCM_STATUS),
              encodeRoverRtcmStatus({}));
  agent.silence(T(FrameType::ROVER_RTCM_STOP));  // an unanswered stop does not hold the close up
  agent.reply(T(FrameType::LIDAR_STOP), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({.running = 0}));
  (void)client.command(FrameType::LIDAR_START, Bytes(12, 0), 1000);
  (void)client.command(FrameType::ROVER_RTCM_START, {}, 1000);
  client.close();
  ASSERT_TRUE(agent.waitForPeerClose(5000));
  // LiDAR was started before RTCM, but the RTCM stop has to go out first. Its missing answer must
  // not keep the LiDAR stop from being sent.
  std::vector<uint8_t> order;
  for (const auto &f : agent.received())
    if (f.type == T(FrameType::ROVER_RTCM_STOP) || f.type == T(FrameType::LIDAR_STOP))
      order.push_back(f.type);
  EXPECT_EQ(order, (std::vector<uint8_t>{T(FrameType::ROVER_RTCM_STOP), T(FrameType::LIDAR_STOP)}));
}

// ---- asynchronous writes, keepalive, capture -----------------------------------

TEST_F(ClientTest, AsynchronousWritesAndVideoAcks) {
  open();
  auto &impl = implOf(client);
  expectError([&] { (void)impl.writeNextFrame(FrameType::CONFIG_SET, Bytes(8388609, 0)); },
              ErrorCode::invalid_argument, "payload exceeds 8 MiB");
  // writeNextFrame() returns the sequence number without waiting for a reply, so the agent can
  // stay silent. The frame must be waited for before its contents are compared.
  agent.silence(T(FrameType::EXPOSURE_SET));
  const uint32_t seq = impl.writeNextFrame(FrameType::EXPOSURE_SET, Bytes(44, 0));
  ASSERT_TRUE(agent.waitForCount(T(FrameType::EXPOSURE_SET), 1, 3000));
  EXPECT_EQ(agent.lastSequence(T(FrameType::EXPOSURE_SET)), seq);
  EXPECT_NE(seq, 0u);

  // The payload is a 1 followed by the argument, both 32-bit little-endian, so 0x01020304 goes out
  // as 04 03 02 01. The unanswered EXPOSURE_SET does not hold it up.
  client.sendVideoAck(0x01020304);
  ASSERT_TRUE(agent.waitForCount(T(FrameType::VIDEO_ACK), 1, 3000));
  EXPECT_EQ(agent.received(T(FrameType::VIDEO_ACK))[0].payload,
            (Bytes{1, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}));

  // A second recording request while one is outstanding is the flat layer's -2.
  agent.silence(T(FrameType::VIDEO_START));
  (void)impl.writeNextFrame(FrameType::VIDEO_START, videoStartPayload(47));
  expectError([&] { (void)impl.writeNextFrame(FrameType::VIDEO_START, videoStartPayload(63)); },
              ErrorCode::system, "local command failed");
}

TEST_F(ClientTest, KeepaliveSettings) {
  open();
  EXPECT_TRUE(client.keepaliveEnabled());
  expectThrowText<std::invalid_argument>([&] { client.setKeepaliveEnabled(true, 99); },
                                         "keepalive interval_ms must be 100..4000");
  expectThrowText<std::invalid_argument>([&] { client.setKeepaliveEnabled(true, 4001); },
                                         "keepalive interval_ms must be 100..4000");
  EXPECT_TRUE(client.keepaliveEnabled());
  // The range of 100 to 4000 applies only when switching on, so 99 is accepted together with
  // false.
  client.setKeepaliveEnabled(false, 99);
  EXPECT_FALSE(client.keepaliveEnabled());
  client.setKeepaliveEnabled(true, 100);
  EXPECT_TRUE(agent.waitForCount(T(FrameType::KEEPALIVE), 2, 3000));
}

TEST_F(ClientTest, AggregateCaptureThroughTheClass) {
  open();
  // The status says active but carries mode 3 instead of 0. The start has to fail, and no stream
  // may stay marked as running.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true, 3));
  expectError([&] { client.startCapture({30, 800, 1}); }, ErrorCode::bad_response,
              "startCapture failed (code -3): agent returned invalid VIDEO_START status");
  EXPECT_FALSE(client.streamTransferActive());

  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true));
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imuStatus(true));
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(false));
  client.startCapture({30, 800, 1});
  EXPECT_TRUE(client.streamTransferActive());
  EXPECT_FALSE(client.readFrameSet(0).has_value()) << "a time-out is an empty result";

  // One complete frame set: four cameras and the metadata.
  for (uint8_t cam = 0; cam < 4; ++cam) {
    VideoChunkWire w;
    w.camera = cam;
    w.flags = 0;
    // The four chunks and the metadata share this identifier, which ties them together into one
    // set.
    w.frame_id = 500;
    w.data = {cam, 1, 2, 3, 4};
    agent.push(T(FrameType::VIDEO_CHUNK), encodeVideoChunk(w));
  }
  VideoMetaWire meta;
  meta.frame_id = 500;
  agent.push(T(FrameType::VIDEO_META), encodeVideoMeta(meta));
  auto set = client.readFrameSet(3000);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->frame_id, 500u);
  EXPECT_TRUE(set->metadata_valid);
  EXPECT_EQ(set->metadata_crc32, 0xDEADBEEFu);
  for (uint8_t cam = 0; cam < 4; ++cam) {
    // The pointer check is fatal because the lines after it read through the pointer. The first
    // byte of each image is its camera number, so swapped images would be noticed.
    ASSERT_NE(set->images[cam].data, nullptr);
    EXPECT_EQ(set->images[cam].size, 5u);
    EXPECT_EQ(set->images[cam].data[0], cam);
  }

  client.stopCapture();
  EXPECT_FALSE(client.streamTransferActive());
  EXPECT_FALSE(client.readImu(0).has_value());
}

TEST_F(ClientTest, GnssTimingStatusRequest) {
  open();
  agent.reply(T(FrameType::GNSS_TIMING_STATUS), T(FrameType::GNSS_TIMING_STATUS_RESPONSE),
              encodeGnssTimingStatus({}));
  const auto st = client.gnssTimingStatus();
  EXPECT_TRUE(st.external_synced);
  EXPECT_EQ(st.satellites, 14);
  const auto sent = agent.received(T(FrameType::GNSS_TIMING_STATUS));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].payload.empty());

  // A flag bit the decoder does not know makes it refuse the whole status with a
  // std::runtime_error, whereas a refusal by the agent, as below, arrives as an Error with code
  // rejected.
  agent.reply(T(FrameType::GNSS_TIMING_STATUS), T(FrameType::GNSS_TIMING_STATUS_RESPONSE),
              encodeGnssTimingStatus({.version = 2, .flags = 0x40}));
  expectThrowText<std::runtime_error>([&] { (void)client.gnssTimingStatus(); },
                                      "unknown GNSS timing status flags");
  agent.error(T(FrameType::GNSS_TIMING_STATUS), 55, "no board");
  expectError([&] { (void)client.gnssTimingStatus(); }, ErrorCode::rejected,
              "agent rejected command 0x3a: code=55 no board");
}

}  // namespace
