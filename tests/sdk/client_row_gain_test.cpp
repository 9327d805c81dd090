// R7I row/gain camera control client against the scripted agent peer: idle
// read and staging, asynchronous GET/SET with byte-exact acceptance, and the
// pending state each failure leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../sdk/src/client_impl.hpp"
#include "orvex/camera_control.hpp"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"
#include "support/sdk_client_access.hpp"
#include "support/sdk_streaming_client.hpp"

namespace {

using orvex::CameraControlIdleStatus;
using orvex::CameraControlStatus;
using orvex::CameraRowGainConfigs;
using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::ErrorCode;
using namespace orvex::test;

// Row and gain settings are read and changed by two routes, and both are checked down to the
// bytes. The idle calls wait for their answer and need video stopped; the begin calls need an
// active capture and a stream queue, return a sequence, and are settled by finishCameraControl
// with a frame from readFrame. A change names the epoch and revision it builds on, and is accepted
// only if the reply shows that epoch, the next revision and identical configurations. Most
// failures leave the exchange pending, which blocks further control and synchronous commands until
// the client is reopened.
const std::string kCommandsRefused =
    "consume live exposure response with readFrame before synchronous commands";
// Covers a client that was never opened as well as one with video running; both give this
// logic_error.
const std::string kStoppedStreams = "idle configuration requires this client's stopped streams";
const std::string kIdlePending = "previous control pending or unconfirmed";
// The asynchronous calls have their own wording for the situation that kIdlePending describes for
// the idle calls.
const std::string kControlPending = "previous camera control pending or unconfirmed";
const std::string kNeedsCapture = "camera control requires this client's active capture";
const std::string kAcceptance = "camera control acceptance does not match request";
const std::string kIdleAcceptance = "idle staging acceptance does not match request";

// Configurations that differ per camera only in rows and gain.
CameraRowGainConfigs configs() {
  CameraRowGainConfigs c{};
  // Rows run from 200 to 203 and gains from 32 to 35. As no two cameras are alike, a reply or
  // request with cameras swapped or repeated cannot compare equal.
  for (uint16_t i = 0; i < 4; ++i) {
    c[i].rows = static_cast<uint16_t>(200 + i);
    c[i].gain = static_cast<uint16_t>(32 + i);
    c[i].auto_rows = true;
  }
  return c;
}

// What a correct agent answers to a SET or IDLE_STAGE request: the request's
// epoch, its revision plus one (plus `revision_step - 1`) and its
// configurations, copied byte for byte.
Bytes idleAcceptance(const Bytes &request, uint64_t revision_step = 1) {
  // Starts from a well-formed default reply, so that the fields not overwritten below still parse.
  Bytes reply = encodeCameraControlIdleResponse({});
  put64(reply, 8, orvex::le::load64(request.data() + 8));
  // With the default step, a request built on revision 2 is answered with 3.
  put64(reply, 16, orvex::le::load64(request.data() + 16) + revision_step);
  // Request bytes 24 to 103 are four camera blocks of 20 bytes, 80 in total; they land at offset
  // 32 of the idle reply.
  std::copy(request.begin() + 24, request.begin() + 104, reply.begin() + 32);
  return reply;
}

// Differs from the idle form in where the configurations go: offset 48, after a longer header. A
// step of 0 repeats the old revision and 2 skips one, which the failing cases use.
Bytes setAcceptance(const Bytes &request, uint64_t revision_step = 1) {
  Bytes reply = encodeCameraControlResponse({});
  put64(reply, 8, orvex::le::load64(request.data() + 8));
  put64(reply, 16, orvex::le::load64(request.data() + 16) + revision_step);
  std::copy(request.begin() + 24, request.begin() + 104, reply.begin() + 48);
  return reply;
}

// A running controller's status as the agent last reported it.
CameraControlStatus runningStatus() {
  // Epoch 3 and revision 7 are what a SET built from this status must carry, so a correct
  // acceptance shows revision 8.
  CameraControlStatus s;
  s.capture_epoch = 3;
  s.config_revision = 7;
  s.running = true;
  s.agent_snapshot_monotonic_us = 10'000'000;
  return s;
}

class RowGainTest : public StreamingClientTest {
 protected:
  // Makes the client count as capturing. The stop is scripted along with the start because
  // stopVideo waits for a status with active 0.
  void startVideo() {
    agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS),
                encodeVideoStatus({1, 4, 2, 1280, 1024, 0x400000, 0}));
    agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS),
                encodeVideoStatus({0, 4, 2, 1280, 1024, 0x400000, 0}));
    (void)client.startVideo1280x1024(2);
  }

  // A client that queues stream frames, capturing; GET and SET unanswered.
  void openCapturing() {
    open(streamOptions());
    startVideo();
    // Left silent so that a test can inspect the pending state and then send a completion of its
    // own under the returned sequence.
    agent.silence(T(FrameType::CAMERA_CONTROL_GET));
    agent.silence(T(FrameType::CAMERA_CONTROL_SET));
  }

  // Answers IDLE_STAGE with `change` applied to a correct acceptance.
  void answerStage(std::function<void(Bytes &)> change = {}) {
    // The handler runs later, when the request arrives, so it holds its own copy of change; a
    // reference to the parameter would dangle by then.
    agent.on(T(FrameType::CAMERA_CONTROL_IDLE_STAGE), [change](const ScriptedAgent::Frame &f) {
      Bytes reply = idleAcceptance(f.payload);
      // Changes are applied to a complete acceptance, so a spoiled reply is wrong in that one
      // place and nowhere else.
      if (change) change(reply);
      return ScriptedAgent::Action{
          {{T(FrameType::CAMERA_CONTROL_IDLE_RESPONSE), reply, std::nullopt, 0, 0}}, false};
    });
  }

  // Flags are zero except in the case that checks whether an ERROR frame with flags is refused.
  Frame complete(uint8_t type, uint32_t sequence, const Bytes &payload, uint16_t flags = 0) {
    EXPECT_TRUE(agent.send(type, sequence, payload, flags));
    return client.readFrame(3000);
  }

  // The payload of the newest request of that type the peer received.
  Bytes lastPayload(FrameType type) {
    const auto frames = agent.received(T(type));
    return frames.empty() ? Bytes{} : frames.back().payload;
  }
};

// ---- idle read and staging ---------------------------------------------------------

TEST_F(RowGainTest, IdleReadAndStage) {
  // Opened without stream options: the idle calls collect their own reply, so they need no stream
  // queue.
  open();
  agent.reply(T(FrameType::CAMERA_CONTROL_IDLE_GET), T(FrameType::CAMERA_CONTROL_IDLE_RESPONSE),
              encodeCameraControlIdleResponse({}));
  const CameraControlIdleStatus idle = client.cameraControlIdle();
  EXPECT_EQ(lastPayload(FrameType::CAMERA_CONTROL_IDLE_GET), (Bytes{1, 0, 8, 0, 0, 0, 0, 0}));
  // Epoch 3 and revision 2 are the defaults of the encoded idle reply; the staging below builds on
  // both.
  EXPECT_EQ(idle.capture_epoch, 3u);
  EXPECT_EQ(idle.staged_revision, 2u);

  answerStage();
  const CameraControlIdleStatus staged = client.stageCameraControlIdle(idle, configs());
  const Bytes request = lastPayload(FrameType::CAMERA_CONTROL_IDLE_STAGE);
  // The status read a moment ago supplies the epoch and revision of the request, so staging refers
  // to exactly the state the caller saw.
  EXPECT_EQ(request, orvex::makeCameraControlIdleStagePayload(idle, configs()));
  EXPECT_EQ(orvex::le::load64(request.data() + 8), 3u);
  EXPECT_EQ(orvex::le::load64(request.data() + 16), 2u);
  EXPECT_EQ(staged.staged_revision, 3u);
  EXPECT_EQ(staged.configs, configs());
  EXPECT_FALSE(client.cameraControlPending());

  // Argument errors change nothing and send nothing.
  CameraRowGainConfigs bad = configs();
  // All four cameras get the same value, so the settings stay uniform and the limit itself is what
  // fails.
  for (auto &c : bad) c.max_gain = 901;  // above the 56.25x ceiling
  expectThrowText<std::invalid_argument>([&] { (void)client.stageCameraControlIdle(idle, bad); },
                                         "invalid integer rows/gain/limits/RAW12 target");
  EXPECT_FALSE(client.cameraControlPending());
  // The one request is the good staging above; the bad one was stopped before sending, which is
  // also why nothing is left pending.
  EXPECT_EQ(agent.count(T(FrameType::CAMERA_CONTROL_IDLE_STAGE)), 1u);
}

TEST_F(RowGainTest, IdleCallsNeedStoppedStreamsAndNoPendingControl) {
  // The client is still closed here, and the refusal is the stopped-streams text, not a closed
  // error.
  expectThrowText<std::logic_error>([&] { (void)client.cameraControlIdle(); }, kStoppedStreams);
  open(streamOptions());
  startVideo();
  expectThrowText<std::logic_error>([&] { (void)client.cameraControlIdle(); }, kStoppedStreams);
  expectThrowText<std::logic_error>(
      [&] { (void)client.stageCameraControlIdle({3, 2, {}}, configs()); }, kStoppedStreams);
  client.stopVideo();

  auto &impl = implOf(client);
  // Sets the client's internal state directly to imitate an unresolved exchange, which spares the
  // test a real capture and failure. A nonzero sequence is enough to count as pending.
  impl.live_exposure.sequence = 9;
  expectThrowText<std::logic_error>([&] { (void)client.cameraControlIdle(); }, kIdlePending);
  // Cleared before the next condition is set, so that each refusal has a single cause.
  impl.live_exposure = {};
  impl.r7i.unresolved = 1;
  expectThrowText<std::logic_error>(
      [&] { (void)client.stageCameraControlIdle({3, 2, {}}, configs()); },
      "recording control pending or unconfirmed");
  impl.r7i = {};
  // Counted before the first idle read that is allowed to go out, so zero covers the refusals
  // above.
  EXPECT_EQ(agent.count(T(FrameType::CAMERA_CONTROL_IDLE_GET)), 0u);

  // A LiDAR stream alone does not count.
  agent.reply(T(FrameType::LIDAR_START), T(FrameType::LIDAR_STATUS_RESPONSE), encodeLidarStatus({}));
  (void)client.startLidar(orvex::LidarModel::Mid360S);
  // The general streaming flag is on, yet the idle read below succeeds, so the idle check cannot
  // rest on that flag alone.
  ASSERT_TRUE(client.streamTransferActive());
  agent.reply(T(FrameType::CAMERA_CONTROL_IDLE_GET), T(FrameType::CAMERA_CONTROL_IDLE_RESPONSE),
              encodeCameraControlIdleResponse({}));
  EXPECT_EQ(client.cameraControlIdle().capture_epoch, 3u);
  // The test body sends no stop itself; this gives a LIDAR_STOP that follows a status with running
  // and connected both 0.
  LidarStatusWire off;
  off.running = 0;
  off.connected = 0;
  agent.reply(T(FrameType::LIDAR_STOP), T(FrameType::LIDAR_STATUS_RESPONSE), encodeLidarStatus(off));
}

// Shows which failures leave the agent's state in doubt. A refused read changed nothing and stays
// open for another try; a malformed or missing answer locks control, and for staging even a plain
// refusal does.
TEST_F(RowGainTest, IdleFailuresAndThePendingStateTheyLeave) {
  struct Row {
    std::string name;
    bool stage;
    // Empty in three rows, whose spoiled replies are scripted by name in the loop; calling an
    // empty std::function would throw bad_function_call.
    std::function<void(ScriptedAgent &)> script;
    std::function<void(const std::function<void()> &)> expect;
    bool pending_after;
  };
  const auto rejected = [](const std::string &text) {
    // The returned lambda copies the text, since the parameter it came from is gone when the loop
    // runs it.
    return [text](const std::function<void()> &call) {
      expectThrowText<orvex::detail::IdleControlReadRejected>(call, text);
    };
  };
  // For replies that arrived but were unusable: one that does not parse, or an acceptance that
  // differs from the request.
  const auto runtime = [](const std::string &text) {
    return [text](const std::function<void()> &call) {
      expectThrowText<std::runtime_error>(call, text);
    };
  };
  const auto error = [](ErrorCode code, const std::string &text) {
    return [code, text](const std::function<void()> &call) { expectError(call, code, text); };
  };
  // The default reply with this one word zeroed no longer passes as a valid idle status, which
  // gives the malformed row its answer.
  CameraControlIdleResponseWire word4_zero;
  word4_zero.word4 = 0;
  const std::vector<Row> rows = {
      {"read refused", false,
       [](ScriptedAgent &a) {
         a.error(T(FrameType::CAMERA_CONTROL_IDLE_GET), 65, "idle row/gain staging unavailable (-16)");
       },
       rejected("agent rejected command 0x51: code=65 idle row/gain staging unavailable (-16)"),
       false},
      {"read busy", false,
       [](ScriptedAgent &a) { a.error(T(FrameType::CAMERA_CONTROL_IDLE_GET), 44, "busy"); },
       rejected("agent rejected command 0x51: code=44 busy"), false},
      {"read malformed", false,
       [&](ScriptedAgent &a) {
         a.reply(T(FrameType::CAMERA_CONTROL_IDLE_GET), T(FrameType::CAMERA_CONTROL_IDLE_RESPONSE),
                 encodeCameraControlIdleResponse(word4_zero));
       },
       runtime("invalid idle staged row/gain status v1"), true},
      {"read timed out", false,
       [](ScriptedAgent &a) { a.silence(T(FrameType::CAMERA_CONTROL_IDLE_GET)); },
       error(ErrorCode::timeout, "agent command 0x51 timed out"), true},
      {"stage refused", true,
       [](ScriptedAgent &a) { a.error(T(FrameType::CAMERA_CONTROL_IDLE_STAGE), 61, "stale revision"); },
       error(ErrorCode::rejected, "agent rejected command 0x52: code=61 stale revision"), true},
      {"stage changed one camera's rows", true, {}, runtime(kIdleAcceptance), true},
      {"stage kept the revision", true, {}, runtime(kIdleAcceptance), true},
      {"stage reports another epoch", true, {}, runtime(kIdleAcceptance), true},
      {"stage link lost", true,
       [](ScriptedAgent &a) { a.disconnectOn(T(FrameType::CAMERA_CONTROL_IDLE_STAGE)); },
       error(ErrorCode::closed, "agent connection closed"), true},
  };
  // Epoch 3 and revision 2, so a correct acceptance must show epoch 3 and revision 3.
  const CameraControlIdleStatus idle{3, 2, configs()};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Closing drops the pending state of the previous row and clearScripts drops its answers;
    // without both, a row would test what the row before left behind.
    client.close();
    agent.clearScripts();
    open();
    // Selected by name, so a renamed row must be renamed here too. Offset 32 + 20 * 2 + 4 is 76,
    // the rows of the camera at index 2: 100 replaces 202. The next two cases write revision 2
    // where 3 is due, and epoch 4 where 3 is due.
    if (row.name == "stage changed one camera's rows")
      answerStage([](Bytes &r) { put16(r, 32 + 20 * 2 + 4, 100); });
    else if (row.name == "stage kept the revision")
      answerStage([](Bytes &r) { put64(r, 16, 2); });
    else if (row.name == "stage reports another epoch")
      answerStage([](Bytes &r) { put64(r, 8, 4); });
    else
      row.script(agent);
    if (row.stage)
      row.expect([&] { (void)client.stageCameraControlIdle(idle, configs()); });
    else
      row.expect([&] { (void)client.cameraControlIdle(); });
    // A lost link can leave the client closed; the pending checks then do not apply and the row
    // ends with the expected error.
    if (client.isOpen()) {
      EXPECT_EQ(client.cameraControlPending(), row.pending_after);
      if (row.pending_after) {
        // One pending idle exchange blocks both the idle route and ordinary commands such as PING.
        expectThrowText<std::logic_error>([&] { (void)client.cameraControlIdle(); }, kIdlePending);
        expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                          kCommandsRefused);
      }
    }
  }
}

// ---- asynchronous GET and SET ------------------------------------------------------

TEST_F(RowGainTest, AsynchronousRequestsNeedCaptureAndAnIntactQueue) {
  // Asked three times as the client advances: closed, open without capture, and capturing without
  // a stream queue. The first two give the same text.
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlGet(); }, kNeedsCapture);
  open();
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlGet(); }, kNeedsCapture);
  expectThrowText<std::logic_error>(
      [&] { (void)client.beginCameraControlSet(runningStatus(), configs()); }, kNeedsCapture);
  startVideo();
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlGet(); },
                                    "camera control requires an intact camera/IMU receive queue");

  // Either sign of trouble is enough: a control error while running is still true, or running
  // being false with no error set. The queue is still missing here, yet the errors name the
  // status.
  CameraControlStatus stopped = runningStatus();
  stopped.control_error = -110;
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlSet(stopped, configs()); },
                                    "camera controller is not running");
  stopped = runningStatus();
  stopped.running = false;
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlSet(stopped, configs()); },
                                    "camera controller is not running");
  CameraRowGainConfigs nonglobal = configs();
  // Only the camera at index 2 gets another target. Rows and gain may differ per camera, but this
  // value may not.
  nonglobal[2].target = 1000;
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.beginCameraControlSet(runningStatus(), nonglobal); },
      "camera bounds/target must be global");
  EXPECT_FALSE(client.cameraControlPending());
  // Possible only because none of the refusals left anything pending; afterwards the zero counts
  // show that no request went out.
  sync();
  EXPECT_EQ(agent.count(T(FrameType::CAMERA_CONTROL_GET)), 0u);
  EXPECT_EQ(agent.count(T(FrameType::CAMERA_CONTROL_SET)), 0u);

  client.close();
  // Unlike the recording query, this one answers false on a closed client and does not throw.
  EXPECT_FALSE(client.cameraControlPending());
  expectThrowText<std::runtime_error>(
      [&] {
        CameraControlStatus s;
        (void)client.finishCameraControl(Frame{}, s);
      },
      "client is not open");
}

TEST_F(RowGainTest, GetCompletesAmongStreamFrames) {
  openCapturing();
  const uint32_t seq = client.beginCameraControlGet();
  // The begin call does not wait for the peer, so the request may still be on its way; at(0) would
  // throw if it were read too early.
  ASSERT_TRUE(agent.waitForCount(T(FrameType::CAMERA_CONTROL_GET), 1, 3000));
  EXPECT_EQ(agent.received(T(FrameType::CAMERA_CONTROL_GET)).at(0).sequence, seq);
  // The same eight bytes as the idle read; the frame type alone tells the two requests apart.
  EXPECT_EQ(lastPayload(FrameType::CAMERA_CONTROL_GET), (Bytes{1, 0, 8, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(client.cameraControlPending());
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlGet(); }, kControlPending);
  // A pending GET also holds back live exposure changes, so one control exchange runs at a time.
  expectThrowText<std::logic_error>([&] { (void)client.beginLiveExposureRows(1, {3, 0, 0, 0}); },
                                    "row/gain or recording control pending");
  expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                    kCommandsRefused);

  CameraControlStatus status;
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(1));
  EXPECT_FALSE(client.finishCameraControl(client.readFrame(3000), status));
  // The sequence matches but the type does not, so the frame is passed over and the exchange stays
  // open. Matching on sequence alone would take an exposure reply for a control reply.
  EXPECT_FALSE(client.finishCameraControl(
      frameOf(FrameType::EXPOSURE_RESPONSE, encodeExposureResponse({}), seq), status))
      << "the pending sequence, but not a control reply";
  EXPECT_TRUE(client.cameraControlPending());

  const Frame done =
      complete(T(FrameType::CAMERA_CONTROL_RESPONSE), seq, encodeCameraControlResponse({}));
  EXPECT_TRUE(client.finishCameraControl(done, status));
  EXPECT_EQ(status.config_revision, 7u);
  EXPECT_EQ(status.control_context, 0xC0DEu);
  EXPECT_FALSE(client.cameraControlPending());
  // Completion released the sequence, so the same frame is now just an unrelated one and gives
  // false.
  EXPECT_FALSE(client.finishCameraControl(done, status)) << "no longer pending";
  sync();
}

TEST_F(RowGainTest, SetIsAcceptedOnlyAsSent) {
  openCapturing();
  // Answers from the bytes that really arrived, so an error in the request would be echoed and
  // then caught by the payload comparison below.
  agent.on(T(FrameType::CAMERA_CONTROL_SET), [](const ScriptedAgent::Frame &f) {
    return ScriptedAgent::Action{
        {{T(FrameType::CAMERA_CONTROL_RESPONSE), setAcceptance(f.payload), std::nullopt, 0, 0}},
        false};
  });
  const uint32_t seq = client.beginCameraControlSet(runningStatus(), configs());
  CameraControlStatus status;
  ASSERT_TRUE(client.finishCameraControl(client.readFrame(3000), status));
  EXPECT_EQ(agent.received(T(FrameType::CAMERA_CONTROL_SET)).at(0).sequence, seq);
  EXPECT_EQ(lastPayload(FrameType::CAMERA_CONTROL_SET),
            orvex::makeCameraControlSetPayload(3, 7, configs()));
  EXPECT_EQ(status.capture_epoch, 3u);
  // The request named revision 7 and the acceptance must show exactly one more, 8.
  EXPECT_EQ(status.config_revision, 8u);
  EXPECT_EQ(status.configs, configs());
  EXPECT_FALSE(client.cameraControlPending());
}

TEST_F(RowGainTest, SetReplyWithUnchangedRevisionLocks) {
  openCapturing();
  const uint32_t seq = client.beginCameraControlSet(runningStatus(), configs());
  // Rebuilt from the same inputs instead of being taken from the peer, which may not have received
  // the request yet.
  const Bytes request = orvex::makeCameraControlSetPayload(3, 7, configs());
  // A step of 0 gives revision 7 where 8 is needed. Everything else matches, so the revision alone
  // has to reveal that the change did not take effect.
  const Frame unchanged =
      complete(T(FrameType::CAMERA_CONTROL_RESPONSE), seq, setAcceptance(request, 0));
  CameraControlStatus status;
  expectThrowText<std::runtime_error>([&] { (void)client.finishCameraControl(unchanged, status); },
                                      kAcceptance);
  // The output still holds its default revision, so a caller cannot mistake a refused reply for a
  // new status.
  EXPECT_EQ(status.config_revision, 0u) << "nothing copied out";
  EXPECT_TRUE(client.cameraControlPending());
  // A second try with the same frame gets its own text: the reply has been judged once and is not
  // judged again.
  expectThrowText<std::runtime_error>([&] { (void)client.finishCameraControl(unchanged, status); },
                                      "camera control reply already invalidated");
  expectThrowText<std::logic_error>(
      [&] { (void)client.beginCameraControlSet(runningStatus(), configs()); }, kControlPending);
  expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                    kCommandsRefused);
  EXPECT_NO_THROW(client.stopVideo());
  EXPECT_TRUE(client.cameraControlPending()) << "until the client reopens";
  EXPECT_EQ(agent.count(T(FrameType::CAMERA_CONTROL_SET)), 1u);
}

// Of all the rows, just the well-formed refusal ends the exchange, because it says clearly that
// the request was not applied. Every other outcome leaves the camera settings uncertain and the
// control locked.
TEST_F(RowGainTest, CompletionOutcomes) {
  struct Row {
    std::string name;
    uint8_t type;
    // Receives the SET request so that a row can build the correct acceptance and then spoil one
    // value in it.
    std::function<Bytes(const Bytes &request)> payload;
    uint16_t flags;
    std::string text;
    bool pending_after;
  };
  const std::vector<Row> rows = {
      {"agent refusal", T(FrameType::ERROR),
       [](const Bytes &) { return errorPayload(61, "matched R7I control descriptor v4 required"); },
       0, "camera control rejected: matched R7I control descriptor v4 required", false},
      {"ERROR with flags", T(FrameType::ERROR), [](const Bytes &) { return errorPayload(61, "x"); },
       4, "invalid camera control error", true},
      {"short ERROR", T(FrameType::ERROR), [](const Bytes &) { return Bytes{61, 0, 'x', 0}; }, 0,
       "invalid camera control error", true},
      {"reply does not parse", T(FrameType::CAMERA_CONTROL_RESPONSE),
       [](const Bytes &r) {
         Bytes b = setAcceptance(r);
         // A nonzero value at offset 40 makes the status itself invalid, so parsing fails before
         // any comparison with the request.
         put64(b, 40, 1);
         return b;
       },
       0, "invalid row/gain control status v1", true},
      {"another camera's gain", T(FrameType::CAMERA_CONTROL_RESPONSE),
       [](const Bytes &r) {
         Bytes b = setAcceptance(r);
         // Offset 48 + 20 * 3 + 10 is 118, the gain of the last camera: 40 replaces the requested
         // 35. The comparison must therefore cover all four blocks.
         put16(b, 48 + 20 * 3 + 10, 40);
         return b;
       },
       0, kAcceptance, true},
      {"another epoch", T(FrameType::CAMERA_CONTROL_RESPONSE),
       [](const Bytes &r) {
         Bytes b = setAcceptance(r);
         // The request named epoch 3; a reply for epoch 4 belongs to another capture, even with
         // matching configurations.
         put64(b, 8, 4);
         return b;
       },
       0, kAcceptance, true},
      {"revision advanced twice", T(FrameType::CAMERA_CONTROL_RESPONSE),
       [](const Bytes &r) { return setAcceptance(r, 2); }, 0, kAcceptance, true},
  };
  // Built once, since each row sends the same status and configurations.
  const Bytes request = orvex::makeCameraControlSetPayload(3, 7, configs());
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Reopening clears the lock left by the previous row; openCapturing then sets its scripts
    // again.
    client.close();
    openCapturing();
    const uint32_t seq = client.beginCameraControlSet(runningStatus(), configs());
    const Frame f = complete(row.type, seq, row.payload(request), row.flags);
    CameraControlStatus status;
    expectThrowText<std::runtime_error>([&] { (void)client.finishCameraControl(f, status); },
                                        row.text);
    EXPECT_EQ(client.cameraControlPending(), row.pending_after);
    if (!row.pending_after) {
      // The refusal left the agent's state known: camera control goes on.
      EXPECT_NE(client.beginCameraControlGet(), seq);
    }
  }
}

TEST_F(RowGainTest, TimeOutLeavesTheExchangePending) {
  openCapturing();
  (void)client.beginCameraControlGet();
  // The timeout ends the read, not the exchange. The request was sent and its result is unknown,
  // so a new GET is refused.
  expectError([&] { (void)client.readFrame(50); }, ErrorCode::timeout, "raw frame read timed out");
  EXPECT_TRUE(client.cameraControlPending());
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlGet(); }, kControlPending);
  EXPECT_NO_THROW(client.stopVideo()) << "the stops still pass";
  EXPECT_TRUE(client.cameraControlPending());
  // Stopping video did not clear the pending state, but closing and opening again does.
  client.close();
  open(streamOptions());
  EXPECT_FALSE(client.cameraControlPending()) << "a reopened client starts clean";
}

}  // namespace
