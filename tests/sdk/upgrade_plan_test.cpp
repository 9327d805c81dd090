// The update uploader's connection-free parts: payloads, argument checks,
// restart verdicts, the full-update state, the Sensor Board commit wait and
// the system update's planning.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/error.hpp"
#include "orvex/sha256.hpp"
#include "orvex/upgrade.hpp"
#include "support/agent_payloads.hpp"
#include "support/sdk_errors.hpp"
#include "support/update_zip_fixture.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::UpgradeOptions;
using orvex::detail::AgentRestartObservation;
using orvex::detail::AgentRestartVerdict;
using orvex::test::Bytes;

using orvex::test::failureText;

// A 10-byte image with chunk size 4 fixes the begin layout: image size at byte 0 and chunk size at
// byte 4, both little-endian, the 32-byte SHA-256 at 8 and the version text from 40 to the end at
// 72.
TEST(UpgradePayloadTest, BeginChunkCommit) {
  const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes begin = orvex::detail::upgradeBeginPayload(image, 4, "1.3.0", 15);
  // Fatal on purpose: the checks below index up to byte 71.
  ASSERT_EQ(begin.size(), 72u);
  EXPECT_EQ(orvex::le::load32(&begin[0]), 10u);
  EXPECT_EQ(orvex::le::load32(&begin[4]), 4u);
  const auto digest = orvex::detail::sha256(image);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), begin.begin() + 8));
  EXPECT_EQ(std::string(begin.begin() + 40, begin.begin() + 45), "1.3.0");
  // "1.3.0" fills bytes 40 to 44, so the rest of the version field must be zero.
  for (size_t i = 45; i < 72; ++i) EXPECT_EQ(begin[i], 0);
  // A Sensor Board version field takes at most 31 characters.
  const Bytes long_version = orvex::detail::upgradeBeginPayload(image, 4, std::string(40, '7'), 31);
  // Forty characters are cut to 31 and a NUL still ends the 32-byte field. Adding the character
  // '\0' puts a real NUL in the expected string, so the compared lengths match too.
  EXPECT_EQ(std::string(long_version.begin() + 40, long_version.end()), std::string(31, '7') + '\0');

  using Plan = std::vector<std::pair<uint32_t, uint32_t>>;
  // The plan is a list of (offset, length) pairs. Ten bytes in fours leave 2 for the last pair,
  // which is shortened rather than padded.
  EXPECT_EQ(orvex::detail::upgradeChunkPlan(10, 4), (Plan{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_TRUE(orvex::detail::upgradeChunkPlan(0, 4).empty());
  // 127 * 65536 is exactly 8323072, so an exact multiple must not gain an empty last chunk.
  EXPECT_EQ(orvex::detail::upgradeChunkPlan(8323072, 65536).size(), 127u);
  const Bytes chunk = orvex::detail::upgradeChunkPayload(image, 8, 2);
  // Offset 8 and length 2 come first as little-endian words, then the image bytes at indexes 8 and
  // 9.
  EXPECT_EQ(chunk, (Bytes{8, 0, 0, 0, 2, 0, 0, 0, 9, 10}));
  // 8 + 3 is 11, one past the 10-byte image, and must throw rather than be shortened.
  EXPECT_THROW(orvex::detail::upgradeChunkPayload(image, 8, 3), std::invalid_argument);
  EXPECT_EQ(orvex::detail::upgradeCommitPayload(true), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(orvex::detail::upgradeCommitPayload(false), (Bytes{0, 0, 0, 0}));
}

TEST(UpgradeArgumentsTest, OptionsAndTargetVersion) {
  // The version comes last here, unlike in UpgradeOptions, so that most calls can leave it out.
  auto options = [](uint32_t chunk, bool verify, uint32_t timeout, std::string version = "") {
    return UpgradeOptions{std::move(version), chunk, verify, timeout};
  };
  const std::string chunk_text = "upgrade chunk_size must be 1..1048576";
  // Verification is off in both chunk cases, so the zero timeout cannot be what is refused.
  EXPECT_EQ(failureText([&] { orvex::detail::checkAgentUpgradeOptions(options(0, false, 0)); }), chunk_text);
  EXPECT_EQ(failureText([&] { orvex::detail::checkAgentUpgradeOptions(options(1048577, false, 0)); }),
            chunk_text);
  EXPECT_EQ(failureText([&] { orvex::detail::checkAgentUpgradeOptions(options(4, true, 4999)); }),
            "upgrade restart_timeout_ms must be 5000..300000");
  EXPECT_EQ(failureText([&] { orvex::detail::checkAgentUpgradeOptions(options(4, true, 300001)); }),
            "upgrade restart_timeout_ms must be 5000..300000");
  // The same 4999 that was refused above passes here, because the timeout range matters only when
  // the restart is verified.
  EXPECT_EQ(failureText([&] { orvex::detail::checkAgentUpgradeOptions(options(4, false, 4999)); }),
            "accepted");
  // Both values sit on a limit: the largest chunk and the shortest timeout are still allowed.
  EXPECT_EQ(failureText([&] { orvex::detail::checkAgentUpgradeOptions(options(1048576, true, 5000)); }),
            "accepted");

  const Bytes versioned = orvex::test::UpdatePackageFixture::agentImage("1.3.0", 16);
  const Bytes plain(100, 'x');
  // With an empty version option the target is read from the image itself.
  EXPECT_EQ(orvex::detail::agentUpgradeTarget(versioned, options(4, false, 0), false), "1.3.0");
  EXPECT_EQ(orvex::detail::agentUpgradeTarget(versioned, options(4, false, 0, "1.3.0"), false), "1.3.0");
  EXPECT_EQ(failureText([&] {
              // An option that disagrees with the image is an error, not an override, and the text
              // names the version found in the image.
              orvex::detail::agentUpgradeTarget(versioned, options(4, false, 0, "1.3.1"), false);
            }),
            "requested agent version does not match the supplied image: 1.3.0");
  const std::string missing =
      "agent version is missing or invalid; use a versioned Orvex agent image or set "
      "UpgradeOptions.version";
  EXPECT_EQ(failureText([&] { orvex::detail::agentUpgradeTarget(plain, options(4, false, 0), false); }),
            missing);
  EXPECT_EQ(failureText([&] {
              // A non-empty option is not enough: "1.3.0 beta" is refused with the same text as no
              // version at all.
              orvex::detail::agentUpgradeTarget(plain, options(4, false, 0, "1.3.0 beta"), false);
            }),
            missing);
  // A whole package carries no embedded version: only the option counts.
  EXPECT_EQ(failureText([&] { orvex::detail::agentUpgradeTarget(versioned, options(4, false, 0), true); }),
            missing);
  // The last argument marks a whole package, so 2.0.0 stands although the bytes passed contain
  // 1.3.0.
  EXPECT_EQ(orvex::detail::agentUpgradeTarget(versioned, options(4, false, 0, "2.0.0"), true), "2.0.0");

  EXPECT_EQ(failureText([&] {
              // One byte over the limit. The limit is 8323072, which is 8 MiB less 64 KiB (8388608
              // - 65536).
              orvex::detail::checkSensorBoardUpgrade(Bytes(8323073), options(65536, false, 0));
            }),
            "sensor-board BOOT.BIN exceeds the 8 MiB A/B update slot");
  // The size is exactly at the limit, so the refusal can only come from the chunk size.
  EXPECT_EQ(failureText([&] { orvex::detail::checkSensorBoardUpgrade(Bytes(8323072), options(0, false, 0)); }),
            chunk_text);
  EXPECT_EQ(failureText([&] {
              orvex::detail::checkSensorBoardUpgrade(Bytes(8323072), options(65536, false, 0));
            }),
            "accepted");
}

// Builds a 72-byte status payload: support flag at 0, the payload's own size at 2, state at 4 and
// the hex digest in the 64 bytes from 8. The copy is not bounded, so the digest must not be longer
// than 64 characters.
Frame fullStatusFrame(uint8_t state, const std::string &digest, uint8_t supported = 1) {
  Bytes p(72, 0);
  p[0] = supported;
  p[2] = 72;
  p[4] = state;
  std::copy(digest.begin(), digest.end(), p.begin() + 8);
  return orvex::test::frameOf(FrameType::FULL_UPDATE_STATUS, p, 5);
}

TEST(FullUpdateStatusTest, StateAndIdentity) {
  const std::string digest = orvex::detail::sha256Hex(Bytes{1, 2, 3});
  const std::string other = orvex::detail::sha256Hex(Bytes{4});
  // This unmodified frame is accepted, so each altered copy further down fails for its one change
  // alone.
  EXPECT_EQ(orvex::detail::fullUpdateStatus(fullStatusFrame(2, digest), digest), 2);
  // An empty expected digest switches the identity check off: a frame carrying another digest
  // still yields its state.
  EXPECT_EQ(orvex::detail::fullUpdateStatus(fullStatusFrame(1, other), ""), 1);
  // State 0 may come with 64 NUL bytes in place of a digest.
  EXPECT_EQ(orvex::detail::fullUpdateStatus(fullStatusFrame(0, std::string(64, '\0')), ""), 0);
  // A well-formed frame about another package gets its own error, distinct from the unsupported
  // text used for malformed ones.
  EXPECT_EQ(failureText([&] { orvex::detail::fullUpdateStatus(fullStatusFrame(2, other), digest); }),
            "full update transaction identity mismatch");
  const std::string unsupported = "device does not support this full update package";
  Frame padded = fullStatusFrame(2, digest);
  // Byte 6 is zero in a valid frame; a non-zero value there makes the whole status unusable.
  padded.payload[6] = 1;
  Frame wrong_type = fullStatusFrame(2, digest);
  wrong_type.type = FrameType::UPGRADE_STATUS;
  Frame short_payload = fullStatusFrame(2, digest);
  short_payload.payload.pop_back();
  // One fault each: support flag 0, state 5, non-zero byte 6, wrong frame type, and 71 bytes
  // instead of 72. They share one error text.
  for (const Frame &f : {fullStatusFrame(2, digest, 0), fullStatusFrame(5, digest), padded, wrong_type,
                         short_payload}) {
    EXPECT_EQ(failureText([&] { orvex::detail::fullUpdateStatus(f, digest); }), unsupported);
  }
}

TEST(AgentRestartTest, SingleImageVerdicts) {
  // The state noted before the update: version, pid, start time, the updater's last result and the
  // version that result is about.
  const AgentRestartObservation before{"1.2.0", 100, 5000, 0, ""};
  auto now = [](std::string version, uint32_t pid, uint64_t start, uint16_t result, std::string last) {
    return AgentRestartObservation{std::move(version), pid, start, result, std::move(last)};
  };
  using V = AgentRestartVerdict;
  // In these rows the updater results are 0 for none, 1 pending, 2 success, 3 rolled back and 4
  // rejected. A result naming another version does not settle the matter: rejection of 1.1.0 gives
  // retry, even though the agent already answers as 1.3.0 with pid 102 instead of 100. A rollback
  // without a version still counts.
  const struct {
    const char *what;
    AgentRestartObservation seen;
    V verdict;
  } cases[] = {
      {"old agent still answering", now("1.2.0", 100, 5000, 0, ""), V::retry},
      {"target version, same pid and start", now("1.3.0", 100, 5000, 0, ""), V::retry},
      {"target version, new pid", now("1.3.0", 101, 5000, 0, ""), V::verified},
      {"target version, new start", now("1.3.0", 100, 6000, 0, ""), V::verified},
      {"updater reports success", now("1.3.0", 100, 5000, 2, "1.3.0"), V::verified},
      {"success about another version", now("1.3.0", 100, 5000, 2, "1.2.9"), V::retry},
      {"rolled back", now("1.2.0", 102, 7000, 3, "1.3.0"), V::rolled_back},
      {"rolled back, no version", now("1.2.0", 102, 7000, 3, ""), V::rolled_back},
      {"rejected", now("1.2.0", 102, 7000, 4, "1.3.0"), V::rejected},
      {"old rejection of another version", now("1.3.0", 102, 7000, 4, "1.1.0"), V::retry},
      {"pending", now("1.3.0", 102, 7000, 1, "1.3.0"), V::retry},
  };
  for (const auto &c : cases) {
    // The target is 1.3.0 for each row. With result 0, the target version alone is not enough; the
    // pid or the start time must also differ from the earlier observation.
    EXPECT_EQ(orvex::detail::judgeAgentRestart(before, c.seen, "1.3.0"), c.verdict) << c.what;
  }
  // A zero start time from the old agent cannot be compared: any answer counts.
  const AgentRestartObservation unknown_start{"1.2.0", 100, 0, 0, ""};
  // Same pid and start time 0 on both sides would be a retry if the start were known; here the
  // target version suffices.
  EXPECT_EQ(orvex::detail::judgeAgentRestart(unknown_start, now("1.3.0", 100, 0, 0, ""), "1.3.0"),
            V::verified);
}

TEST(AgentRestartTest, FullUpdateVerdicts) {
  // The agent already runs the target version before the update, so the version cannot show a
  // restart; only pid and start time can.
  const AgentRestartObservation before{"1.3.0", 100, 5000, 0, ""};
  const AgentRestartObservation same{"1.3.0", 100, 5000, 0, ""};
  const AgentRestartObservation restarted{"1.3.0", 200, 9000, 0, ""};
  using V = AgentRestartVerdict;
  // The last argument is the full-update state. Verified needs three things together: state 2, the
  // target version and a restarted process. Each of the next three lines takes one of them away
  // and must give retry.
  EXPECT_EQ(orvex::detail::judgeFullUpdateRestart(before, restarted, "1.3.0", 2), V::verified);
  EXPECT_EQ(orvex::detail::judgeFullUpdateRestart(before, same, "1.3.0", 2), V::retry);
  EXPECT_EQ(orvex::detail::judgeFullUpdateRestart(before, restarted, "1.3.0", 1), V::retry);
  EXPECT_EQ(orvex::detail::judgeFullUpdateRestart(before, restarted, "1.3.1", 2), V::retry);
  // States 3 and 4 are final failures and end the polling instead of asking for a retry.
  EXPECT_EQ(orvex::detail::judgeFullUpdateRestart(before, restarted, "1.3.0", 3), V::rolled_back);
  // A rejection counts even when the agent never restarted.
  EXPECT_EQ(orvex::detail::judgeFullUpdateRestart(before, same, "1.3.0", 4), V::rejected);
}

// ------------------------------------------------ Sensor Board commit wait

struct ScriptedQueue {
  std::deque<Frame> frames;
  // Each timeout the wait asked for, so that a test can check how the remaining time is passed on.
  std::vector<uint32_t> waits;
  Frame next(uint32_t timeout_ms) {
    waits.push_back(timeout_ms);
    // An empty script throws at once instead of sleeping for timeout_ms, which keeps the tests
    // fast; the caller must treat it like a read that ran out of time.
    if (frames.empty()) throw orvex::roziraz::Error(orvex::roziraz::ErrorCode::timeout, "raw frame read timed out");
    // Move the frame out first, since pop_front destroys the element.
    Frame f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
};

// The sequence ties a status to one commit request, so tests can build both matching and foreign
// replies.
Frame boardStatus(uint32_t sequence, uint16_t code, uint16_t state, const std::string &message) {
  orvex::test::SensorBoardUpgradeStatusWire w;
  w.code = code;
  w.state = state;
  w.message = message;
  return orvex::test::frameOf(FrameType::SENSOR_BOARD_UPGRADE_STATUS,
                              orvex::test::encodeSensorBoardUpgradeStatus(w), sequence);
}

TEST(SensorBoardCommitWaitTest, ProgressThenSuccessKeepsOtherFrames) {
  ScriptedQueue queue;
  orvex::test::VideoChunkWire chunk;
  const Frame video = orvex::test::frameOf(FrameType::VIDEO_CHUNK, orvex::test::encodeVideoChunk(chunk));
  // Sequence 40 belongs to an earlier request. Its state 2 must neither end the wait for 41 nor
  // reach the progress callback.
  const Frame late_reply = boardStatus(40, 0, 2, "another request's reply");
  // Foreign frames are mixed in between the progress reports, so the wait has to sort them while
  // it goes on reading.
  queue.frames = {orvex::test::frameOf(FrameType::HEARTBEAT, orvex::test::encodeHeartbeat(1)),
                  video,
                  boardStatus(41, 0, 5, "UART transfer"),
                  late_reply,
                  boardStatus(41, 0, 5, "QSPI programming"),
                  boardStatus(41, 0, 5, "QSPI programming"),
                  boardStatus(41, 0, 3, "programmed")};
  std::vector<std::string> seen;
  std::vector<Frame> restored;
  // The arguments are the read function, the sequence to wait for, the deadline, the progress
  // callback and the callback that takes back frames meant for others.
  const auto status = orvex::detail::awaitSensorBoardCommit(
      [&](uint32_t ms) { return queue.next(ms); }, 41,
      std::chrono::steady_clock::now() + std::chrono::milliseconds(orvex::detail::kSensorBoardCommitWaitMs),
      [&](const orvex::SensorBoardUpgradeStatus &s) { seen.push_back(s.message); },
      [&](std::vector<Frame> &&frames) { restored = std::move(frames); });
  // State 5 with code 0 only reports progress; state 3 ends the wait with success.
  EXPECT_EQ(status.state, 3);
  // Each matching status is reported, with the repeat not merged and the final one included.
  EXPECT_EQ(seen, (std::vector<std::string>{"UART transfer", "QSPI programming", "QSPI programming",
                                            "programmed"}));
  // The video frame and the late reply come back in arrival order; the heartbeat is dropped.
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].type, FrameType::VIDEO_CHUNK);
  EXPECT_EQ(restored[0].payload, video.payload);
  EXPECT_EQ(restored[1].sequence, 40u);
  // The lower bound leaves one second between computing the deadline and the first read.
  EXPECT_GT(queue.waits.front(), 189000u);  // each read waits at most what is left of 190 s
  EXPECT_LE(queue.waits.front(), 190000u);
}

TEST(SensorBoardCommitWaitTest, FailuresStillReturnTheFramesSetAside) {
  // A function rather than a value, so that each case gets a fresh five seconds.
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  const Frame imu = orvex::test::frameOf(FrameType::IMU_SAMPLE, orvex::test::encodeImuSample({}));
  // Two bytes precede the text in an ERROR payload; they do not appear in the expected message.
  Bytes error_payload = {17, 0};
  const std::string text = "sensor-board update busy";
  error_payload.insert(error_payload.end(), text.begin(), text.end());
  // The third case has state 5, which is mere progress with code 0, but its code 3 makes it a
  // failure.
  const struct {
    const char *what;
    Frame last;
    std::string message;
  } cases[] = {
      {"agent error", orvex::test::frameOf(FrameType::ERROR, error_payload, 9), "agent error: sensor-board update busy"},
      {"failed state", boardStatus(9, 0, 4, "QSPI flash operation failed"),
       "sensor-board upgrade commit failed: QSPI flash operation failed"},
      {"error code", boardStatus(9, 3, 5, "sensor-board OTA CRC error detail=00000001"),
       "sensor-board upgrade commit failed: sensor-board OTA CRC error detail=00000001"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedQueue queue;
    // The IMU frame comes before the failing one, so something has already been set aside when the
    // wait throws.
    queue.frames = {imu, c.last};
    std::vector<Frame> restored;
    EXPECT_EQ(failureText([&] {
                // No progress callback is given here, so the wait must cope with an empty one.
                orvex::detail::awaitSensorBoardCommit([&](uint32_t ms) { return queue.next(ms); }, 9,
                                                      deadline(), {},
                                                      [&](std::vector<Frame> &&f) { restored = std::move(f); });
              }),
              c.message);
    // The frames must be handed back on the throwing path too, or their readers would lose them.
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].type, FrameType::IMU_SAMPLE);
  }

  // Nothing but silence until the deadline.
  ScriptedQueue silent;
  // The queue's own "raw frame read timed out" must not come through; the caller sees the text of
  // the commit wait.
  EXPECT_EQ(failureText([&] {
              orvex::detail::awaitSensorBoardCommit([&](uint32_t ms) { return silent.next(ms); }, 9,
                                                    std::chrono::steady_clock::now() + std::chrono::milliseconds(30),
                                                    {}, {});
            }),
            "sensor-board commit timed out");
  // A closed connection ends the wait at once with its own error.
  EXPECT_EQ(failureText([&] {
              orvex::detail::awaitSensorBoardCommit(
                  [](uint32_t) -> Frame {
                    // Unlike a timeout, this error is passed on unchanged although five seconds
                    // remain.
                    throw orvex::roziraz::Error(orvex::roziraz::ErrorCode::closed, "agent connection closed");
                  },
                  9, deadline(), {}, {});
            }),
            "agent connection closed");
}

// ------------------------------------------------------- system planning

orvex::detail::SystemUpgradePackageContents package(uint16_t format, const std::string &agent_version) {
  // Versions and sizes are small fixed values so that the totals below can be worked out by hand;
  // only the agent version and the format vary.
  orvex::detail::SystemUpgradePackageContents p;
  p.format_version = format;
  p.agent_version = agent_version;
  p.sensor_board_version = "1.4.2";
  p.agent_size = 1000;
  p.sensor_board_size = 300;
  // Only format 2 carries the whole package as bytes, and its 5000 is what the upload total
  // counts.
  if (format == 2) p.package_bytes.assign(5000, 0);
  return p;
}

TEST(SystemUpgradePlanTest, SkipTotalsOptionsAndMessages) {
  const auto single = package(1, "1.3.0");
  const auto full = package(2, "1.3.0");
  // The board is skipped only when it already runs the packaged version, 1.4.2.
  EXPECT_TRUE(orvex::detail::skipSensorBoard(single, "1.4.2"));
  EXPECT_FALSE(orvex::detail::skipSensorBoard(single, "1.4.3"));
  EXPECT_FALSE(orvex::detail::skipSensorBoard(single, "unknown"));
  // A format 2 package is never split up, so an equal version does not skip the board.
  EXPECT_FALSE(orvex::detail::skipSensorBoard(full, "1.4.2"));
  auto odd = single;
  odd.sensor_board_version = "unknown";
  // Two equal "unknown" strings prove nothing about the versions, so the board is still updated.
  EXPECT_FALSE(orvex::detail::skipSensorBoard(odd, "unknown"));

  // The 300-byte board image counts twice, giving 600, and the agent's 1000 bytes once.
  EXPECT_EQ(orvex::detail::systemUpgradeTotal(single, false), 600u + 1000u);
  EXPECT_EQ(orvex::detail::systemUpgradeTotal(single, true), 1000u);
  // For format 2 the 5000 package bytes replace the agent size of 1000.
  EXPECT_EQ(orvex::detail::systemUpgradeTotal(full, false), 600u + 5000u);

  const UpgradeOptions caller{"ignored", 65536, true, 60000};
  // The package's agent version replaces the caller's "ignored"; the other options pass through
  // for format 1.
  auto agent = orvex::detail::systemAgentOptions(single, caller, "1.3.0");
  EXPECT_EQ(agent.version, "1.3.0");
  EXPECT_EQ(agent.chunk_size, 65536u);
  EXPECT_TRUE(agent.verify_restart);
  EXPECT_EQ(agent.restart_timeout_ms, 60000u);
  // An agent that will be 1.4.0 does not match SDK 1.3.0, so restart verification is switched off
  // although the caller asked for it.
  EXPECT_FALSE(orvex::detail::systemAgentOptions(package(1, "1.4.0"), caller, "1.3.0").verify_restart);
  // A full update takes longer to restart: the caller's 60000 becomes 240000.
  EXPECT_EQ(orvex::detail::systemAgentOptions(full, caller, "1.3.0").restart_timeout_ms, 240000u);

  EXPECT_EQ(failureText([&] { orvex::detail::checkFullUpdateAllowed(full, caller, "1.3.0"); }), "accepted");
  const std::string refused = "full update requires restart verification and a matching SDK version";
  // Either missing condition refuses a full update: first the version match, then restart
  // verification.
  EXPECT_EQ(failureText([&] { orvex::detail::checkFullUpdateAllowed(package(2, "1.4.0"), caller, "1.3.0"); }),
            refused);
  EXPECT_EQ(failureText([&] {
              orvex::detail::checkFullUpdateAllowed(full, UpgradeOptions{"", 65536, false, 0}, "1.3.0");
            }),
            refused);
  // The same version mismatch is fine for format 1, which only loses the verification.
  EXPECT_EQ(failureText([&] { orvex::detail::checkFullUpdateAllowed(package(1, "1.4.0"), caller, "1.3.0"); }),
            "accepted");

  EXPECT_EQ(orvex::detail::systemUpgradeFinalMessage(full, false, "1.3.0", true),
            "Agent, Sensor Board, Web and network service update verified");
  EXPECT_EQ(orvex::detail::systemUpgradeFinalMessage(single, true, "1.3.0", true),
            "agent upgrade complete; sensor-board skipped (same version)");
  EXPECT_EQ(orvex::detail::systemUpgradeFinalMessage(single, false, "1.3.0", true),
            "agent and sensor-board upgrade verified");
  // The version named in the text is the package's agent version, the one the host must match.
  EXPECT_EQ(orvex::detail::systemUpgradeFinalMessage(package(1, "1.4.0"), false, "1.3.0", false),
            "upgrade committed; use matching Host SDK 1.4.0 after agent restart");
  // Verification turned off by the caller: nothing was verified of the agent.
  for (bool skipped : {false, true}) {
    // Both skip choices are tried, since each leads to its own wording.
    const std::string text = orvex::detail::systemUpgradeFinalMessage(single, skipped, "1.3.0", false);
    EXPECT_EQ(text.find("verified"), std::string::npos) << text;
  }

  orvex::SystemUpgradeResult result;
  // Versions and sizes are filled in from the package; the outcome fields are set by hand below.
  orvex::detail::fillSystemUpgradeResult(&result, single);
  EXPECT_EQ(result.agent_version, "1.3.0");
  EXPECT_EQ(result.sensor_board_size, 300u);
  result.agent.verified = true;
  result.sensor_board.state = 5;
  // The second argument says whether the agent's restart must be verified. Board state 5 counts as
  // done here, while state 4 does not.
  EXPECT_TRUE(orvex::detail::systemUpgradeComplete(result, true));
  result.sensor_board.state = 4;
  EXPECT_FALSE(orvex::detail::systemUpgradeComplete(result, true));
  result.sensor_board.state = 3;
  result.agent.verified = false;
  EXPECT_FALSE(orvex::detail::systemUpgradeComplete(result, true));
  // The same unverified result that just failed is complete once verification is not required.
  EXPECT_TRUE(orvex::detail::systemUpgradeComplete(result, false));
  result.agent.code = 1;
  // A non-zero agent code fails the upgrade even without verification.
  EXPECT_FALSE(orvex::detail::systemUpgradeComplete(result, false));
}

}  // namespace
