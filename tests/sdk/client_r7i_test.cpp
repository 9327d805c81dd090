// R7I full-resolution video, thumbnail preview and the asynchronous
// recording / preview-restore switches, against the scripted agent peer.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"
#include "support/sdk_streaming_client.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::wire_type;
using orvex::roziraz::ClientOptions;
using orvex::roziraz::ErrorCode;
using namespace orvex::test;

// The tests drive one client through starting, switching and stopping R7I video while a scripted
// peer supplies the answers. A test scripts or silences the peer, calls the client, then checks
// the returned values, the request bytes that arrived and the state the client reports. Recording
// and restore switches run in two halves: a begin call sends a VIDEO_START and returns its
// sequence, and a finish call is handed frames from readFrame until one with that sequence settles
// it. Between the halves the switch counts as pending, the source rate reads 0 and synchronous
// commands are refused. The confirmed states run from 2000/47 (rate/mode) to 1500/63, 1500/47 and
// back to 2000/47.
constexpr uint8_t T(FrameType t) { return wire_type(t); }

// Expected with bad_response whenever a thumbnail status does not carry the requested rate and
// mode, at preview start, at recording completion and at restore completion alike.
const std::string kNoFallback =
    "R7I source cadence/thumbnail delivery not acknowledged; no legacy fallback";
// Covers two situations: no confirmed thumbnail stream to record from, or an earlier switch still
// unresolved.
const std::string kRecordingRefused =
    "recording intent requires active thumbnail capture and no unresolved control";
// Expected when the thumbnail stream is confirmed but the step is out of turn, such as starting a
// recording that is already on, or closing one that is already closed.
const std::string kRecordingOrder =
    "recording requires preview restored; close requires confirmed 1.5FPS recording";
// Expected for a restore from the plain preview, during a recording, while a switch is unresolved,
// or after closing when the caller passes false.
const std::string kRestoreRefused =
    "preview restore requires closed, fully drained/fsynced recording and no pending control";
const std::string kCommandsRefused =
    "consume live exposure response with readFrame before synchronous commands";

// The 20-byte VIDEO_START request as the agent must receive it.
Bytes videoStart(uint32_t width, uint32_t height, uint32_t rate, uint32_t mode) {
  // Five 32-bit fields at offsets 0, 4, 8, 12 and 16 fill the 20 bytes exactly, so no zero from
  // the initial fill is left outside a field.
  Bytes p(20, 0);
  put32(p, 0, width);
  put32(p, 4, height);
  put32(p, 8, rate);
  // The byte budget does not vary with the stream: 26214400 is 25 MiB, and the same number is
  // expected back as the fourth accepted value.
  put32(p, 12, 26214400);
  put32(p, 16, mode);
  return p;
}

// Only rate and mode change between thumbnail states, so the other fields stay at the defaults of
// VideoStatusWire. The rate is in milli-FPS here (1500 or 2000), whereas the full-resolution
// status carries a plain 2.
Bytes thumbStatus(uint16_t rate, uint32_t mode) {
  VideoStatusWire w;
  w.rate = rate;
  w.mode = mode;
  return encodeVideoStatus(w);
}

class R7iTest : public StreamingClientTest {
 protected:
  // Opens with queued stream frames and starts the 2000 milli-FPS preview;
  // later VIDEO_STARTs are left unanswered for the test to complete.
  void startPreview() {
    open(streamOptions());
    // Silence is the standing behaviour and the once entry below answers just the preview start.
    // Later switches therefore stay pending until a test sends the completion itself, with a
    // payload of its choice.
    agent.silence(T(FrameType::VIDEO_START));
    agent.once(T(FrameType::VIDEO_START),
               {{{T(FrameType::VIDEO_STATUS), thumbStatus(2000, 47), std::nullopt, 0, 0}}, false});
    // stopVideo waits for its answer, so a stop must be scripted here. It reports active as 0 with
    // the rate, size and mode of the preview.
    agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS),
                encodeVideoStatus({0, 4, 2000, 640, 384, 26214400, 47}));
    const auto accepted = client.startOrvexk7mPreview();
    EXPECT_EQ(accepted, (std::array<uint32_t, 4>{1, 640, 384, 26214400}));
  }

  // The newest VIDEO_START the peer received.
  ScriptedAgent::Frame lastVideoStart() {
    const auto starts = agent.received(T(FrameType::VIDEO_START));
    // An empty list gives a default frame, because calling back() on an empty vector is undefined;
    // the comparison in the test then fails normally.
    return starts.empty() ? ScriptedAgent::Frame{} : starts.back();
  }

  // Sends a completion for `sequence` and returns it as the reader sees it.
  Frame complete(uint8_t type, uint32_t sequence, const Bytes &payload) {
    // The read returns the next queued frame, so a test must consume anything it pushed earlier,
    // or that frame would be returned in place of this completion.
    EXPECT_TRUE(agent.send(type, sequence, payload));
    return client.readFrame(3000);
  }
};

// ---- starts ------------------------------------------------------------------

TEST_F(R7iTest, FullResolutionVideoNeedsQueuedStreamFrames) {
  // Its profile chunks reach the caller only through the raw queue.
  open();
  // A perfectly valid answer is scripted although no request may arrive, so the failure below can
  // come only from the client's own check of its options.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS),
              encodeVideoStatus({1, 4, 2, 5120, 3072, 26214400, 7}));
  expectThrowText<std::logic_error>([&] { (void)client.startOrvexk7mVideo(); },
                                    "R7I full-resolution capture requires queue_stream_frames");
  // Synchronise before counting, so that a start sent by mistake would have reached the peer and
  // shown up in the count.
  sync();
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_START)), 0u);
  EXPECT_FALSE(client.streamTransferActive());
}

// The call returns 1, the width, the height and the byte budget. Rate 2 and mode 7 are not in that
// result, so the request payload is compared separately.
TEST_F(R7iTest, FullResolutionVideoIsAcceptedExactly) {
  open(streamOptions());
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS),
              encodeVideoStatus({1, 4, 2, 5120, 3072, 26214400, 7}));
  EXPECT_EQ(client.startOrvexk7mVideo(), (std::array<uint32_t, 4>{1, 5120, 3072, 26214400}));
  EXPECT_EQ(agent.received(T(FrameType::VIDEO_START)).at(0).payload,
            videoStart(5120, 3072, 2, 7));
  EXPECT_TRUE(client.streamTransferActive());
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 0) << "no thumbnail stream";
}

TEST_F(R7iTest, FullResolutionVideoEndsTheThumbnailState) {
  startPreview();
  client.stopVideo();
  // startPreview left VIDEO_START silenced; without clearing that, its scripts would still be in
  // place when the next stream is started.
  agent.clearScripts();
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS),
              encodeVideoStatus({1, 4, 2, 5120, 3072, 26214400, 7}));
  (void)client.startOrvexk7mVideo();
  // The 2 FPS strict stream is no 2000 milli-FPS preview to record from.
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 0);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(true); },
                                    kRecordingRefused);
  // The two starts are the preview and the full-resolution stream; the refused recording added
  // none.
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_START)), 2u);
}

// Complements the previous test with an ordinary stream. Stopping must drop the thumbnail state,
// otherwise a recording switch for 640x384 could be sent while 1280x1024 video is running.
TEST_F(R7iTest, StoppedPreviewLeavesNoThumbnailStateForTheNextStream) {
  startPreview();
  client.stopVideo();
  agent.clearScripts();
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS),
              encodeVideoStatus({1, 4, 30, 1280, 1024, 0x400000, 0}));
  (void)client.startVideo1280x1024(30);
  // A 1280x1024 stream is no thumbnail preview to record from.
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 0);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(true); },
                                    kRecordingRefused);
  sync();
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_START)), 2u);
}

TEST_F(R7iTest, RefusedFullResolutionStartKeepsThePreviewState) {
  startPreview();
  const uint32_t seq = client.beginOrvexk7mRecording(true);
  // beginOrvexk7mRecording returns without waiting for the peer, so wait until the preview start
  // and the recording switch have both arrived.
  ASSERT_TRUE(agent.waitForCount(T(FrameType::VIDEO_START), 2, 3000));
  // Refused before anything is sent: the preview and its pending switch stand.
  expectThrowText<std::logic_error>([&] { (void)client.startOrvexk7mVideo(); }, kCommandsRefused);
  bool recording = false;
  // Completing the older switch after the refused start proves that its sequence and expected mode
  // survived the exception.
  EXPECT_TRUE(client.finishOrvexk7mRecording(
      complete(T(FrameType::VIDEO_STATUS), seq, thumbStatus(1500, 63)), recording));
  EXPECT_TRUE(recording);
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 1500);
  sync();
  // Still two starts after a round of synchronisation, so the refused full-resolution call sent
  // nothing.
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_START)), 2u);
}

// Each row spoils one field of an otherwise exact acknowledgement, so a check missing from the
// client shows up as the row with that name.
TEST_F(R7iTest, FullResolutionVideoRefusesAnyOtherStatus) {
  struct Row {
    std::string name;
    std::function<void(VideoStatusWire &)> change;
  };
  const std::vector<Row> rows = {
      {"rate 3", [](VideoStatusWire &w) { w.rate = 3; }},
      {"mode 3", [](VideoStatusWire &w) { w.mode = 3; }},
      {"3 cameras", [](VideoStatusWire &w) { w.camera_count = 3; }},
      {"inactive", [](VideoStatusWire &w) { w.active = 0; }},
      {"height 3040", [](VideoStatusWire &w) { w.height = 3040; }},
      {"budget 4 MiB", [](VideoStatusWire &w) { w.byte_budget = 4194304; }},
  };
  // One client serves all rows with no stop in between. A bad acknowledgement must therefore leave
  // the client able to start again, even where the status claimed an active stream.
  open(streamOptions());
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Built afresh for each row, so that one row's change does not carry over into the next.
    VideoStatusWire w{1, 4, 2, 5120, 3072, 26214400, 7};
    row.change(w);
    agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), encodeVideoStatus(w));
    expectError([&] { (void)client.startOrvexk7mVideo(); }, ErrorCode::bad_response,
                "Orvex-R7I 2FPS 5120x3072 capture options were not acknowledged");
  }
  // An ERROR reply takes a different route from a wrong status: the code is rejected, and the
  // message carries the agent's own number and text.
  agent.error(T(FrameType::VIDEO_START), 12, "live delivery change rejected");
  expectError([&] { (void)client.startOrvexk7mVideo(); }, ErrorCode::rejected,
              "agent rejected command 0x06: code=12 live delivery change rejected");
}

TEST_F(R7iTest, PreviewNeedsAnIntactStreamQueue) {
  // Opened without streamOptions, so there is no queue at all; the second half has a queue that
  // has lost a frame.
  open();
  expectThrowText<std::logic_error>([&] { (void)client.startOrvexk7mPreview(); },
                                    "intact thumbnail/IMU receive queue required");
  client.close();

  // A queue that has already dropped a frame cannot be trusted either.
  ClientOptions o = streamOptions();
  // With room for one frame, two unread heartbeats force exactly one drop, which is the count
  // asserted below.
  o.raw_queue_frames = 1;
  open(o);
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(1));
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(2));
  sync();
  ASSERT_EQ(client.droppedRawFrames(), 1u);
  expectThrowText<std::logic_error>([&] { (void)client.startOrvexk7mPreview(); },
                                    "intact thumbnail/IMU receive queue required");
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_START)), 0u);
}

TEST_F(R7iTest, PreviewStartChecks) {
  open(streamOptions());
  // A status that is not the 2000 milli-FPS thumbnail stream.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), thumbStatus(2000, 63));
  // The rate of 2000 is right but mode 63 belongs to recording, so a matching rate alone must not
  // be enough.
  expectError([&] { (void)client.startOrvexk7mPreview(); }, ErrorCode::bad_response, kNoFallback);
  EXPECT_EQ(agent.received(T(FrameType::VIDEO_START)).at(0).payload,
            videoStart(640, 384, 2000, 47));
  // The failed start still reported the stream running.
  expectThrowText<std::logic_error>([&] { (void)client.startOrvexk7mPreview(); },
                                    "capture already active");
  // The stream counts as running, yet it was never confirmed as a thumbnail preview. That blocks a
  // second start and a recording at the same time, and the source rate stays 0.
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(true); },
                                    kRecordingRefused);
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 0);
}

// The client has not been opened here. These calls report ErrorCode::closed instead of a
// logic_error, and even the pending query throws.
TEST_F(R7iTest, ClosedClientRefuses) {
  expectError([&] { (void)client.startOrvexk7mVideo(); }, ErrorCode::closed, "client is not open");
  expectError([&] { (void)client.beginOrvexk7mRecording(true); }, ErrorCode::closed,
              "client is not open");
  expectError([&] { (void)client.orvexk7mRecordingPending(); }, ErrorCode::closed,
              "client is not open");
}

// ---- the recording cycle -----------------------------------------------------

TEST_F(R7iTest, PreviewRecordingClosedRestored) {
  startPreview();
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 2000);
  EXPECT_FALSE(client.orvexk7mRecordingPending());
  // There is no closed recording yet, so passing true does not help: the client's own state is
  // checked as well as the argument.
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mPreviewRestore(true); },
                                    kRestoreRefused);

  // Recording on.
  const uint32_t on = client.beginOrvexk7mRecording(true);
  ASSERT_TRUE(agent.waitForCount(T(FrameType::VIDEO_START), 2, 3000));
  EXPECT_EQ(lastVideoStart().payload, videoStart(640, 384, 1500, 63));
  // The number returned by the begin call is the sequence on the wire, and the finish call matches
  // replies by it.
  EXPECT_EQ(lastVideoStart().sequence, on);
  EXPECT_TRUE(client.orvexk7mRecordingPending());
  // While the switch is unresolved neither 2000 nor 1500 is confirmed, so the rate reads 0 instead
  // of the last known value.
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 0);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(true); },
                                    kRecordingRefused);
  expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                    kCommandsRefused);

  bool recording = false;
  agent.push(T(FrameType::HEARTBEAT), encodeHeartbeat(5));
  // A false return means the frame was not the awaited reply and the exchange is untouched, so a
  // caller can offer stream frames to the finish call as they arrive.
  EXPECT_FALSE(client.finishOrvexk7mRecording(client.readFrame(3000), recording));
  EXPECT_FALSE(client.finishOrvexk7mRecording(
      frameOf(FrameType::VIDEO_STATUS, thumbStatus(1500, 63), on + 1), recording))
      << "another sequence";
  EXPECT_TRUE(client.orvexk7mRecordingPending());
  EXPECT_TRUE(client.finishOrvexk7mRecording(
      complete(T(FrameType::VIDEO_STATUS), on, thumbStatus(1500, 63)), recording));
  EXPECT_TRUE(recording);
  EXPECT_FALSE(client.orvexk7mRecordingPending());
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 1500);
  // The same call gave the other refusal text a moment ago; with the switch confirmed, what is
  // wrong now is the order of steps.
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(true); },
                                    kRecordingOrder);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mPreviewRestore(true); },
                                    kRestoreRefused);

  // Recording closed: still 1500 milli-FPS, the preview not yet restored.
  const uint32_t closed = client.beginOrvexk7mRecording(false);
  ASSERT_TRUE(agent.waitForCount(T(FrameType::VIDEO_START), 3, 3000));
  // Closing keeps the rate at 1500 and changes only the mode, from 63 to 47. The rate returns to
  // 2000 in a separate restore step.
  EXPECT_EQ(lastVideoStart().payload, videoStart(640, 384, 1500, 47));
  // The return value says that the exchange has completed; the output argument says whether
  // recording is now on. Closing therefore gives true and false.
  EXPECT_TRUE(client.finishOrvexk7mRecording(
      complete(T(FrameType::VIDEO_STATUS), closed, thumbStatus(1500, 47)), recording));
  EXPECT_FALSE(recording);
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 1500);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(true); },
                                    kRecordingOrder);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(false); },
                                    kRecordingOrder);
  // The argument is the caller's word that the recording is drained and fsynced; with false the
  // restore is refused even though the client's state would allow it.
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mPreviewRestore(false); },
                                    kRestoreRefused);

  // Restored to the 2000 milli-FPS preview.
  const uint32_t restore = client.beginOrvexk7mPreviewRestore(true);
  ASSERT_TRUE(agent.waitForCount(T(FrameType::VIDEO_START), 4, 3000));
  EXPECT_EQ(lastVideoStart().payload, videoStart(640, 384, 2000, 47));
  const Frame done = complete(T(FrameType::VIDEO_STATUS), restore, thumbStatus(2000, 47));
  // The same frame is offered to both finish calls. The recording one must decline it without
  // consuming it, or the restore call after it would find nothing pending.
  EXPECT_FALSE(client.finishOrvexk7mRecording(done, recording)) << "a restore is not a recording";
  EXPECT_TRUE(client.finishOrvexk7mPreviewRestore(done));
  EXPECT_FALSE(client.finishOrvexk7mPreviewRestore(done)) << "already completed";
  EXPECT_FALSE(client.orvexk7mRecordingPending());
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 2000);

  // Everything is open again: commands, and the next recording.
  sync();
  (void)client.beginOrvexk7mRecording(true);
  EXPECT_TRUE(client.orvexk7mRecordingPending());
}

TEST_F(R7iTest, WrongModeCompletionLocksTheClient) {
  startPreview();
  const uint32_t on = client.beginOrvexk7mRecording(true);
  bool recording = false;
  // Mode 47 at 1500 is the right answer to closing a recording but the wrong one to starting it,
  // which needs 63.
  const Frame wrong = complete(T(FrameType::VIDEO_STATUS), on, thumbStatus(1500, 47));
  expectError([&] { (void)client.finishOrvexk7mRecording(wrong, recording); },
              ErrorCode::bad_response, kNoFallback);
  EXPECT_FALSE(recording);

  // No retry: every further request stays refused until the client reopens.
  EXPECT_TRUE(client.orvexk7mRecordingPending());
  EXPECT_EQ(client.orvexk7mSourceMilliFps(), 0);
  // Offering the same frame again repeats the error instead of returning false, so a failed
  // completion does not release the sequence.
  expectError([&] { (void)client.finishOrvexk7mRecording(wrong, recording); },
              ErrorCode::bad_response, kNoFallback);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mRecording(false); },
                                    kRecordingRefused);
  expectThrowText<std::logic_error>([&] { (void)client.beginOrvexk7mPreviewRestore(true); },
                                    kRestoreRefused);
  expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                    kCommandsRefused);
  // The lock reaches beyond video: live exposure and camera control requests are refused too, each
  // with its own text.
  expectThrowText<std::logic_error>(
      [&] { (void)client.beginLiveExposureRows(1, {3, 0, 0, 0}); },
      "row/gain or recording control pending");
  expectThrowText<std::logic_error>([&] { (void)client.beginCameraControlGet(); },
                                    "recording control pending or unconfirmed");
  // The recording request went out without waiting: let it reach the agent
  // before counting, so only requests sent from here on can change the count.
  ASSERT_TRUE(agent.waitForCount(T(FrameType::VIDEO_START), 2, 3000));
  const size_t starts = agent.count(T(FrameType::VIDEO_START));

  // Stopping still works, and a reopened client starts clean.
  client.stopVideo();
  EXPECT_FALSE(client.streamTransferActive());
  // Compared with the count taken just before, this shows that stopping does not try to switch the
  // source back with another VIDEO_START.
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_START)), starts);
  client.close();
  open(streamOptions());
  EXPECT_FALSE(client.orvexk7mRecordingPending());
}

TEST_F(R7iTest, RefusalsAndTimeOutsLeaveTheRequestUnresolved) {
  struct Row {
    std::string name;
    // True makes the loop below run a whole recording first, since a restore can begin only from
    // the closed state.
    bool restore;
    // Given the pending sequence, what the caller reads (or how the read fails).
    std::function<void(uint32_t)> outcome;
  };
  const std::vector<Row> rows = {
      {"recording refused", false,
       [&](uint32_t seq) {
         const Frame f = complete(T(FrameType::ERROR), seq, errorPayload(19, "source recording failed"));
         bool recording = false;
         expectError([&] { (void)client.finishOrvexk7mRecording(f, recording); },
                     ErrorCode::rejected, "recording intent unconfirmed; stop capture, no retry");
       }},
      {"recording timed out", false,
       [&](uint32_t) {
         // Nothing is sent for this row. The failed read never reaches a finish call, so the
         // switch has to stay pending by itself.
         expectError([&] { (void)client.readFrame(50); }, ErrorCode::timeout,
                     "raw frame read timed out");
       }},
      {"restore refused", true,
       [&](uint32_t seq) {
         const Frame f = complete(T(FrameType::ERROR), seq, errorPayload(19, "no"));
         expectError([&] { (void)client.finishOrvexk7mPreviewRestore(f); }, ErrorCode::rejected,
                     "preview source restore unconfirmed; stop, no retry");
       }},
      {"restore at the recording rate", true,
       [&](uint32_t seq) {
         // This status would correctly close a recording; a restore must insist on 2000, so it
         // counts as a bad response.
         const Frame f = complete(T(FrameType::VIDEO_STATUS), seq, thumbStatus(1500, 47));
         expectError([&] { (void)client.finishOrvexk7mPreviewRestore(f); },
                     ErrorCode::bad_response, kNoFallback);
       }},
      {"restore timed out", true,
       [&](uint32_t) {
         expectError([&] { (void)client.readFrame(50); }, ErrorCode::timeout,
                     "raw frame read timed out");
       }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // On the first pass the client has not been opened yet, so close has to tolerate that. Later
    // passes need it to drop the pending switch left by the row before.
    client.close();
    agent.clearScripts();
    startPreview();
    uint32_t seq = 0;
    bool recording = false;
    if (row.restore) {
      // Recording on and then off, completed with modes 63 and 47, reaches the closed state that a
      // restore requires.
      for (bool on : {true, false}) {
        const uint32_t s = client.beginOrvexk7mRecording(on);
        ASSERT_TRUE(client.finishOrvexk7mRecording(
            complete(T(FrameType::VIDEO_STATUS), s, thumbStatus(1500, on ? 63 : 47)), recording));
      }
      seq = client.beginOrvexk7mPreviewRestore(true);
    } else {
      seq = client.beginOrvexk7mRecording(true);
    }
    row.outcome(seq);
    EXPECT_TRUE(client.orvexk7mRecordingPending());
    EXPECT_EQ(client.orvexk7mSourceMilliFps(), 0);
    expectThrowText<std::logic_error>([&] { (void)client.command(FrameType::PING, {}, 500); },
                                      kCommandsRefused);
    // Stopping has to remain possible when everything else is refused, as it is the way out that
    // the error texts name.
    EXPECT_NO_THROW(client.stopVideo());
  }
}

}  // namespace
