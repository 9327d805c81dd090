// Software installation through the client class against the scripted agent
// with its update engines: the Sensor Board maintenance job over frame type
// 75, agent image uploads with restart verification (single image and whole
// package, including a lost commit acknowledgement), the Sensor Board image
// commit read from the raw event queue, and the whole-system update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/sha256.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"
#include "support/maintenance_peer.hpp"
#include "support/update_engines.hpp"
#include "support/update_zip_fixture.hpp"
#include "support/sdk_errors.hpp"

namespace {

using orvex::FrameType;
using orvex::SensorBoardUpgradeStatus;
using orvex::SystemUpgradeProgress;
using orvex::UpgradeOptions;
using orvex::UpgradeStatus;
using orvex::roziraz::ErrorCode;
using orvex::test::Bytes;
using orvex::test::ScriptedAgent;
using orvex::test::ScriptedMaintenanceEngine;
using orvex::test::ScriptedUpdateEngines;
using orvex::test::UpdatePackageFixture;

constexpr uint8_t T(FrameType t) { return orvex::wire_type(t); }

// Fills a buffer so that misplaced data shows. The factor 13 runs through all 256 byte values, and
// i >> 12 adds one for each 4096 bytes, so neighbouring blocks differ: with salt 0, byte 0 is 0,
// byte 4096 is 1 and byte 65536 is 16. The pattern repeats after 1 MiB.
Bytes patterned(size_t size, uint8_t salt = 0) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + (i >> 12) + salt);
  return b;
}

// A VIDEO_CHUNK event told apart by its frame identifier.
Bytes chunkEvent(uint32_t frame_id) {
  // The identifier ends up at payload offset 12, where the commit wait test reads it back to check
  // the order of the chunks.
  orvex::test::VideoChunkWire w;
  w.frame_id = frame_id;
  return orvex::test::encodeVideoChunk(w);
}

using orvex::test::failureText;

// Adds a scratch directory for image files and a base set of upgrade options to the client
// fixture. Tests take the options and then change the fields they are about.
class ClientUpdateTest : public orvex::test::ClientTest {
 protected:
  // The restart waits end as soon as the agent or the Sensor Board is back;
  // the deadline only bounds a failure. The Sensor Board wait first sits out a
  // fixed 3.5 s quiet period, so the shortest deadline (5 s) would leave a
  // loaded machine barely a second and a half to see the board return.
  UpgradeOptions agentOptions(uint32_t chunk = 65536) const {
    UpgradeOptions o;
    o.chunk_size = chunk;
    o.verify_restart = true;
    o.restart_timeout_ms = 60000;
    return o;
  }
  orvex::test::UpdateScratchDir dir;
};

// ---- Sensor Board maintenance job over the wire ---------------------------------

TEST_F(ClientUpdateTest, MaintenanceJobOverTheWire) {
  ScriptedMaintenanceEngine engine;
  // Passes each request to the engine and sends its answer back as a status frame. When the engine
  // gives no answer the connection is closed instead, which the client sees as a lost step.
  agent.on(T(FrameType::SENSOR_BOARD_MAINTENANCE), [&](const ScriptedAgent::Frame &f) {
    auto reply = engine.handle(f.payload);
    if (!reply) return ScriptedAgent::Action{{}, true};
    return ScriptedAgent::Action{
        {{T(FrameType::SENSOR_BOARD_MAINTENANCE_STATUS), *reply, std::nullopt, 0, 0}}, false};
  });
  open();

  // Outside the A/B slot: refused before anything is sent.
  for (size_t size : {size_t{0}, size_t{8323073}}) {
    // The slot holds 127 chunks of 65536 bytes, which is 8323072. The sizes tried are zero and one
    // byte more than that, and the accepted image below fills the slot exactly.
    const std::string path = dir.file("bad-" + std::to_string(size));
    orvex::test::writeFileBytes(path, Bytes(size, 1));
    EXPECT_EQ(failureText([&] { client.startSensorBoardUpdate(path, {}); }),
              "BOOT.BIN must fit the Sensor Board A/B slot");
  }
  EXPECT_EQ(agent.count(T(FrameType::SENSOR_BOARD_MAINTENANCE)), 0u);

  const Bytes image = patterned(8323072);
  const std::string path = dir.file("BOOT.BIN");
  orvex::test::writeFileBytes(path, image);
  const orvex::SensorBoardUpdateJob job = client.startSensorBoardUpdate(path, {"1.5.0", false});
  EXPECT_EQ(job.state, 2);
  EXPECT_EQ(job.code, 0);
  EXPECT_EQ(engine.stagedImage(), image);

  const auto sent = agent.received(T(FrameType::SENSOR_BOARD_MAINTENANCE));
  ASSERT_EQ(sent.size(), 129u);  // begin, 127 chunks, commit
  EXPECT_EQ(sent.front().payload.size(), 88u);
  EXPECT_EQ(sent.front().payload[2], 1);
  // Byte 2 of the payload tells the steps apart: 1 begin, 2 chunk, 3 commit. A chunk has a 24-byte
  // header with its image offset at byte 16, so chunk 1 carries 0 and chunk 127 carries 126 times
  // 65536. The size check is fatal because the reads after it index into the payload.
  for (size_t i = 1; i <= 127; ++i) {
    ASSERT_EQ(sent[i].payload.size(), 24u + 65536u);
    EXPECT_EQ(sent[i].payload[2], 2);
    EXPECT_EQ(orvex::le::load32(&sent[i].payload[16]), (i - 1) * 65536u);
  }
  EXPECT_EQ(sent.back().payload.size(), 24u);
  EXPECT_EQ(sent.back().payload[2], 3);

  // State 2 lasts until the engine finishes programming and then becomes 3. The second query
  // passes 0 instead of a task number and still gets the answer for this job.
  EXPECT_EQ(client.sensorBoardUpdateStatus(job.task).state, 2);
  engine.finishProgramming();
  const auto done = client.sensorBoardUpdateStatus(0);
  EXPECT_EQ(done.state, 3);
  EXPECT_EQ(done.task, job.task);
}

TEST_F(ClientUpdateTest, MaintenancePeerClosingAfterBeginEndsTheJobDriver) {
  agent.on(T(FrameType::SENSOR_BOARD_MAINTENANCE), [](const ScriptedAgent::Frame &) {
    return ScriptedAgent::Action{{}, true};
  });
  open();
  const std::string path = dir.file("BOOT.BIN");
  // 70000 bytes need two chunks of at most 65536, so there would be data left to send if the
  // driver went on after the lost begin.
  orvex::test::writeFileBytes(path, patterned(70000));
  try {
    client.startSensorBoardUpdate(path, {});
    ADD_FAILURE() << "accepted";
  } catch (const orvex::roziraz::Error &e) {
    EXPECT_EQ(e.code(), ErrorCode::closed) << e.what();
  }
  // Only the begin went out: no chunk follows a lost step.
  ASSERT_EQ(agent.count(T(FrameType::SENSOR_BOARD_MAINTENANCE)), 1u);
  EXPECT_EQ(agent.received(T(FrameType::SENSOR_BOARD_MAINTENANCE)).front().payload[2], 1);
}

// ---- agent image --------------------------------------------------------------

TEST_F(ClientUpdateTest, AgentRestartVerdicts) {
  struct Case {
    uint16_t result_after_restart;
    std::string outcome;  // "verified" or the failure text
    // last_state is compared only for the failing cases, so the 0 in the verified row has no
    // effect.
    uint16_t last_state;
  } cases[] = {
      {2, "verified", 0},
      {3, "agent upgrade rolled back; running version=1.3.0", 4},
      {4, "agent updater rejected the image; running version=1.3.0", 4},
  };
  const Bytes image = UpdatePackageFixture::agentImage("1.3.0", 10000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result_after_restart);
    ScriptedUpdateEngines::Settings settings;
    settings.restarted_update_result = c.result_after_restart;
    // The engines are set up anew for each case and before the client opens, so the whole
    // connection runs under the result chosen for that case.
    ScriptedUpdateEngines engines(agent, settings);
    client.close();
    open();
    // Taken before the upgrade, since a changed pid is what shows that the client ended up on a
    // restarted agent.
    const uint32_t old_pid = agent.pid();

    std::vector<UpgradeStatus> seen;
    // Starts as success and is replaced by the exception text, so one comparison covers both kinds
    // of case.
    std::string outcome = "verified";
    UpgradeStatus final;
    try {
      final = client.upgradeAgentImage(image, agentOptions(4000),
                                       [&](const UpgradeStatus &s) { seen.push_back(s); });
    } catch (const std::exception &e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(engines.agentStaged(), image);
    // The chunks follow the image: 4000, 4000 and the rest.
    const auto chunks = agent.received(T(FrameType::UPGRADE_CHUNK));
    // The chunk size is 4000, so the third chunk starts at 8000 and carries what is left. A chunk
    // payload begins with its offset, followed at byte 4 by its length.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(orvex::le::load32(chunks[2].payload.data()), 8000u);
    EXPECT_EQ(orvex::le::load32(chunks[2].payload.data() + 4), image.size() - 8000);

    // Either way the client now talks to the restarted agent.
    ASSERT_TRUE(client.isOpen());
    EXPECT_NE(agent.pid(), old_pid);
    EXPECT_EQ(client.hello().agent_pid, agent.pid());
    ASSERT_FALSE(seen.empty());
    for (const auto &s : seen) EXPECT_EQ(s.target_version, "1.3.0");
    EXPECT_EQ(seen.front().message, "receiving");
    if (c.result_after_restart == 2) {
      EXPECT_TRUE(final.verified);
      EXPECT_EQ(final.running_version, "1.3.0");
      EXPECT_EQ(final.message, "agent restart and version verified");
    } else {
      // A failure is reported twice: by the exception and by a last progress status with code 1.
      // rolled_back is set for result 3 only, because result 4 means that the image was rejected.
      EXPECT_EQ(seen.back().state, c.last_state);
      EXPECT_EQ(seen.back().code, 1);
      EXPECT_EQ(seen.back().rolled_back, c.result_after_restart == 3);
    }
    bool waited = false;
    for (const auto &s : seen) waited = waited || s.message == "waiting for agent restart";
    EXPECT_TRUE(waited);
    client.close();
    // The log has to be emptied between cases, or the chunk count of the next case would include
    // these chunks.
    agent.clearReceived();
  }
}

TEST_F(ClientUpdateTest, LostFullPackageCommitAcknowledgementStillVerifiesTheTransaction) {
  ScriptedUpdateEngines::Settings settings;
  settings.answer_agent_commit = false;  // the restart takes the reply with it
  ScriptedUpdateEngines engines(agent, settings);
  open();
  const Bytes package = UpdatePackageFixture::good(2).zip();
  UpgradeOptions options = agentOptions();
  options.version = "1.3.0";
  options.restart_timeout_ms = 240000;

  std::vector<UpgradeStatus> seen;
  // The closing true sends the bytes as a whole package, not as a bare agent image. The outcome is
  // then judged by the transaction after the restart, so losing the commit reply alone is no
  // failure.
  const UpgradeStatus final = client.upgradeAgentImage(
      package, options, [&](const UpgradeStatus &s) { seen.push_back(s); }, true);
  EXPECT_TRUE(final.verified);
  EXPECT_EQ(final.code, 0);
  EXPECT_EQ(final.message, "Agent, Web and network service transaction verified");
  EXPECT_EQ(engines.agentStaged(), package);
  EXPECT_EQ(engines.agentRestarts(), 1);
  // The loss must show up as a progress status with code 0, which tells the observer that the
  // update is still going on.
  bool lost = false;
  for (const auto &s : seen)
    lost = lost || (s.code == 0 && s.message == "commit acknowledgement lost; verifying full transaction");
  EXPECT_TRUE(lost);
  const auto commits = agent.received(T(FrameType::UPGRADE_COMMIT));
  // The commit must not be sent again when its reply is missing. The 1 at the start of its payload
  // goes with a whole package; an agent program alone is committed with 0.
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(orvex::le::load32(commits[0].payload.data()), 1u);
  EXPECT_TRUE(client.isOpen());
  EXPECT_EQ(client.hello().agent_pid, agent.pid());
}

TEST_F(ClientUpdateTest, FullPackageRollBackIsReportedOnTheNewConnection) {
  ScriptedUpdateEngines::Settings settings;
  // State 3 after the restart stands for a transaction that was rolled back. The failure is
  // learned from the restarted agent, so the client stays connected to it afterwards.
  settings.full_state_after_restart = 3;
  ScriptedUpdateEngines engines(agent, settings);
  open();
  UpgradeOptions options = agentOptions();
  options.version = "1.3.0";
  options.restart_timeout_ms = 240000;
  EXPECT_EQ(failureText([&] {
              client.upgradeAgentImage(UpdatePackageFixture::good(2).zip(), options, {}, true);
            }),
            "application update rolled back; Sensor Board firmware was not reverted");
  EXPECT_TRUE(client.isOpen());
}

TEST_F(ClientUpdateTest, AnAgentThatNeverRestartsTimesOutAndLeavesTheClientClosed) {
  // The old process keeps answering with the target version and no update
  // result: without a new pid or start time that is not the new agent.
  ScriptedUpdateEngines::Settings settings;
  settings.restart_on_agent_commit = false;
  ScriptedUpdateEngines engines(agent, settings);
  open();
  UpgradeOptions options = agentOptions();
  options.restart_timeout_ms = 5000;  // the whole deadline runs out here
  EXPECT_EQ(failureText([&] {
              client.upgradeAgentImage(UpdatePackageFixture::agentImage("1.3.0"), options);
            }),
            "timed out waiting for agent version 1.3.0; last running version=1.3.0");
  EXPECT_FALSE(client.isOpen());
  // The client asks again and again during the wait, so the agent sees several HELLO frames before
  // the deadline ends it.
  EXPECT_GT(agent.count(T(FrameType::HELLO)), 3u);
}

TEST_F(ClientUpdateTest, RefusedBeforeAnythingIsSent) {
  ScriptedUpdateEngines engines(agent, {});
  open();
  UpgradeOptions options = agentOptions();
  const Bytes agent_image = UpdatePackageFixture::agentImage("1.3.0");
  // The fields are spoiled one after another. Each is put right before the next agent image check,
  // since that check would otherwise stop at the earlier fault.
  options.chunk_size = 0;
  EXPECT_EQ(failureText([&] { client.upgradeAgentImage(agent_image, options); }),
            "upgrade chunk_size must be 1..1048576");
  EXPECT_EQ(failureText([&] { client.upgradeSensorBoardImage(Bytes(10, 1), options); }),
            "upgrade chunk_size must be 1..1048576");
  options.chunk_size = 4096;
  options.restart_timeout_ms = 4999;
  EXPECT_EQ(failureText([&] { client.upgradeAgentImage(agent_image, options); }),
            "upgrade restart_timeout_ms must be 5000..300000");
  // The time-out is still 4999 here, yet the size is what gets reported: an oversized image is
  // refused for its length, one byte above the slot.
  EXPECT_EQ(failureText([&] { client.upgradeSensorBoardImage(Bytes(8323073, 1), options); }),
            "sensor-board BOOT.BIN exceeds the 8 MiB A/B update slot");
  options.restart_timeout_ms = 5000;
  options.version = "1.3.1";
  EXPECT_EQ(failureText([&] { client.upgradeAgentImage(agent_image, options); }),
            "requested agent version does not match the supplied image: 1.3.0");
  // Walks the wire types by number from the agent's begin to the Sensor Board's abort, so it
  // covers the types whose values lie between these two. None of them may have been sent.
  for (uint8_t t = T(FrameType::UPGRADE_BEGIN); t <= T(FrameType::SENSOR_BOARD_UPGRADE_ABORT); ++t)
    EXPECT_EQ(agent.count(t), 0u) << int(t);
}

// ---- Sensor Board image: the commit read from the raw event queue ----------------

TEST_F(ClientUpdateTest, CommitWaitReturnsOtherFramesFirstAndInOrder) {
  struct Case {
    uint16_t final_code;
    std::string outcome;
  } cases[] = {{0, "ok"}, {3, "sensor-board upgrade commit failed: programming failed"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.final_code);
    ScriptedUpdateEngines::Settings settings;
    settings.final_code = c.final_code;
    // Code and state have to agree: code 0 ends in state 3, and any other code in state 4.
    settings.final_state = c.final_code == 0 ? 3 : 4;
    // Unrelated frames are mixed in with the commit statuses. The two chunks must be set aside for
    // the reader, while the heartbeat does not come out of readFrame() afterwards.
    settings.commit_events = {
        {T(FrameType::VIDEO_CHUNK), chunkEvent(1), 0u, 0, 0},
        {T(FrameType::HEARTBEAT), orvex::test::encodeHeartbeat(5), 0u, 0, 0},
        {T(FrameType::VIDEO_CHUNK), chunkEvent(2), 0u, 0, 0},
    };
    ScriptedUpdateEngines engines(agent, settings);
    auto o = options();
    // Without this option the video chunks would not enter the raw queue, and there would be
    // nothing for the commit wait to set aside.
    o.queue_stream_frames = true;
    client.close();
    open(o);

    UpgradeOptions options;
    options.chunk_size = 3000;
    options.version = "1.5.0";
    const Bytes image = patterned(10000, 7);
    std::vector<SensorBoardUpgradeStatus> seen;
    std::string outcome = "ok";
    try {
      const auto final = client.upgradeSensorBoardImage(
          image, options, [&](const SensorBoardUpgradeStatus &s) { seen.push_back(s); });
      EXPECT_EQ(final.state, 3);
    } catch (const std::exception &e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(engines.sensorBoardStaged(), image);
    // begin, 4 chunks, 3 progress statuses and the final one.
    ASSERT_EQ(seen.size(), 9u);
    for (size_t i = 5; i < 8; ++i) EXPECT_EQ(seen[i].state, 5) << i;
    EXPECT_EQ(seen.back().state, settings.final_state);

    // A frame that arrives afterwards queues behind those set aside.
    agent.push(T(FrameType::VIDEO_CHUNK), chunkEvent(3));
    sync();
    // Chunks 1 and 2 were set aside during the commit and 3 came later, so this order shows that
    // the set-aside frames are read first and keep their own order.
    for (uint32_t id : {1u, 2u, 3u}) {
      const orvex::Frame f = client.readFrame(1000);
      ASSERT_EQ(f.type, FrameType::VIDEO_CHUNK);
      EXPECT_EQ(orvex::le::load32(f.payload.data() + 12), id);
    }
    orvex::test::expectError([&] { (void)client.readFrame(0); }, ErrorCode::timeout, "raw frame read timed out");
    client.close();
    agent.clearReceived();
  }
}

// ---- whole system -----------------------------------------------------------------

class SystemUpgradeTest : public ClientUpdateTest {
 protected:
  struct Run {
    orvex::SystemUpgradeResult result;
    std::vector<SystemUpgradeProgress> progress;
  };
  // Writes the fixture as a zip file and installs it, collecting progress in the order of the
  // calls. If the installation throws, no Run is returned, so the refusal tests look at the error
  // text alone.
  Run upgrade(const UpdatePackageFixture &fixture, const UpgradeOptions &options) {
    const std::string path = dir.file("update.zip");
    orvex::test::writeFileBytes(path, fixture.zip());
    Run run;
    run.result = client.upgradeSystem(path, options, [&](const SystemUpgradeProgress &p) {
      run.progress.push_back(p);
    });
    return run;
  }
  static void checkProgress(const Run &run, uint64_t total);
  void runEndToEnd(uint16_t format, const std::string &board_version,
                   const std::string &final_message);
  // Compares the whole text, so a message that merely contains the wanted words does not count.
  static bool sawMessage(const Run &run, const std::string &message) {
    for (const auto &p : run.progress)
      if (p.message == message) return true;
    return false;
  }
};

// Format 1 sends the agent program; format 2 the whole package as one
// transaction (and never skips the Sensor Board). Separate tests, so that
// their Sensor Board restart waits run side by side.
void SystemUpgradeTest::runEndToEnd(uint16_t format, const std::string &board_version,
                                    const std::string &final_message) {
  ScriptedUpdateEngines::Settings settings;
  settings.sensor_board_version = board_version;  // the package carries 1.4.2
  ScriptedUpdateEngines engines(agent, settings);
  open();
  const UpdatePackageFixture fixture = UpdatePackageFixture::good(format);
  const Bytes package = fixture.zip();
  const Run run = upgrade(fixture, agentOptions(4096));
  // The agent receives different bytes by format: the complete zip for format 2, and only the
  // agent program for format 1.
  const Bytes &uploaded = format == 2 ? package : fixture.agent;

  EXPECT_TRUE(run.result.complete);
  EXPECT_EQ(run.result.format_version, format);
  EXPECT_EQ(run.result.sensor_board_version, "1.4.2");
  EXPECT_EQ(run.result.sensor_board.state, 3);
  EXPECT_TRUE(run.result.agent.verified);
  EXPECT_EQ(engines.sensorBoardStaged(), fixture.boot);
  EXPECT_EQ(engines.agentStaged(), uploaded);
  EXPECT_EQ(engines.agentRestarts(), 1);
  const auto commits = agent.received(T(FrameType::UPGRADE_COMMIT));
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(orvex::le::load32(commits[0].payload.data()), format == 2 ? 1u : 0u);

  // Sensor Board first, then the agent, then the end; work only grows.
  checkProgress(run, 2 * fixture.boot.size() + uploaded.size());
  EXPECT_EQ(run.progress.back().message, final_message);
  // The client is connected to the restarted agent.
  EXPECT_EQ(client.hello().agent_pid, agent.pid());
}

TEST_F(SystemUpgradeTest, SensorBoardThenAgentEndsVerified) {
  // The board reports 1.4.0 while the package carries 1.4.2, so format 1 has a reason to program
  // it.
  runEndToEnd(1, "1.4.0", "agent and sensor-board upgrade verified");
}

TEST_F(SystemUpgradeTest, FullPackageProgramsTheSensorBoardThenVerifiesTheTransaction) {
  runEndToEnd(2, "1.4.2", "Agent, Sensor Board, Web and network service update verified");
}

// Checks the order and the arithmetic of the progress reports. Repeated phases are folded, so 0,
// 2, 2, 1, 3 becomes 0, 2, 1, 3, while a phase that came back later would be listed again and
// fail. Work done may stand still but not shrink. A total of 0 is let through; any other value
// must equal the expected total, which the last report has to reach.
void SystemUpgradeTest::checkProgress(const Run &run, uint64_t total) {
  std::vector<uint16_t> phases;
  uint64_t done = 0;
  for (const auto &p : run.progress) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
    EXPECT_GE(p.done, done) << p.message;
    done = p.done;
    if (p.total != 0) {
      EXPECT_EQ(p.total, total);
    }
  }
  EXPECT_EQ(phases, (std::vector<uint16_t>{0, 2, 1, 3}));
  EXPECT_TRUE(sawMessage(run, "waiting for sensor-board restart heartbeat"));
  EXPECT_TRUE(sawMessage(run, "sensor-board restarted; heartbeat restored"));
  EXPECT_EQ(run.progress.back().done, total);
}

TEST_F(SystemUpgradeTest, SameSensorBoardVersionIsSkipped) {
  ScriptedUpdateEngines::Settings settings;
  settings.sensor_board_version = "1.4.2";
  ScriptedUpdateEngines engines(agent, settings);
  open();
  const Run run = upgrade(UpdatePackageFixture::good(1), agentOptions());
  EXPECT_TRUE(run.result.complete);
  // A skipped board ends in state 5 with a message, where a programmed one ends in state 3. The
  // update still counts as complete, and no begin is sent to the board.
  EXPECT_EQ(run.result.sensor_board.state, 5);
  EXPECT_EQ(run.result.sensor_board.message,
            "sensor-board 1.4.2 already installed; skipped (same version)");
  EXPECT_EQ(agent.count(T(FrameType::SENSOR_BOARD_UPGRADE_BEGIN)), 0u);
  EXPECT_EQ(run.progress.back().message,
            "agent upgrade complete; sensor-board skipped (same version)");
}

TEST_F(SystemUpgradeTest, WithoutRestartVerificationNothingIsCalledVerified) {
  ScriptedUpdateEngines::Settings settings;
  settings.sensor_board_version = "1.4.0";  // the package carries 1.4.2
  ScriptedUpdateEngines engines(agent, settings);
  open();
  UpgradeOptions options = agentOptions(4096);
  options.verify_restart = false;
  options.restart_timeout_ms = 1000;  // only the Sensor Board wait uses it, clamped
  // A time-out of 1000 is refused when restart verification is on but accepted here. The board
  // still ends in state 3, while the agent is reported as committed and not as verified.
  const Run run = upgrade(UpdatePackageFixture::good(1), options);
  EXPECT_TRUE(run.result.complete);
  EXPECT_FALSE(run.result.agent.verified);
  EXPECT_EQ(run.result.sensor_board.state, 3);
  EXPECT_EQ(run.progress.back().phase, 3);
  EXPECT_EQ(run.progress.back().message,
            "agent upgrade committed; sensor-board upgraded; agent restart not checked");
}

TEST_F(SystemUpgradeTest, RefusalsBeforeTheUpload) {
  struct Case {
    std::string what;
    bool board_online;
    uint8_t full_state;
    uint16_t format;
    std::string agent_version;
    bool verify;
    std::string text;
    // These two fields come last and have defaults, so a row names them only when they are what it
    // tests. A row that changes the chunk size has to repeat the time-out before it.
    uint32_t restart_timeout_ms = 60000;
    uint32_t chunk = 65536;
  } cases[] = {
      {"offline", false, 0, 1, "1.3.0", true, "sensor-board is offline; cannot verify upgrade version"},
      {"pending", true, 1, 2, "1.3.0", true, "another full update is pending; inspect its result first"},
      {"other SDK", true, 0, 2, "1.3.1", true,
       "full update requires restart verification and a matching SDK version"},
      {"no verify", true, 0, 2, "1.3.0", false,
       "full update requires restart verification and a matching SDK version"},
      // The agent's arguments are checked before the Sensor Board is touched.
      {"restart time-out 1000", true, 0, 1, "1.3.0", true,
       "upgrade restart_timeout_ms must be 5000..300000", 1000},
      {"restart time-out 300001", true, 0, 1, "1.3.0", true,
       "upgrade restart_timeout_ms must be 5000..300000", 300001},
      {"full package restart time-out 300001", true, 0, 2, "1.3.0", true,
       "upgrade restart_timeout_ms must be 5000..300000", 300001},
      {"chunk 0", true, 0, 1, "1.3.0", true, "upgrade chunk_size must be 1..1048576", 60000, 0},
      {"chunk 1048577", true, 0, 1, "1.3.0", false, "upgrade chunk_size must be 1..1048576", 60000,
       1048577},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpdateEngines::Settings settings;
    settings.sensor_board_online = c.board_online;
    ScriptedUpdateEngines engines(agent, settings);
    // Set for every row, but only the pending row uses a state other than 0. That one is enough to
    // refuse a new whole package.
    engines.setFullUpdateState(c.full_state, std::string(64, 'a'));
    client.close();
    open();
    UpgradeOptions options = agentOptions(c.chunk);
    options.verify_restart = c.verify;
    options.restart_timeout_ms = c.restart_timeout_ms;
    EXPECT_EQ(failureText([&] { upgrade(UpdatePackageFixture::good(c.format, c.agent_version), options); }),
              c.text);
    // The range covers the upgrade types of both the agent and the Sensor Board, so a refusal that
    // came only after the board had been started on would be caught here.
    for (uint8_t t = T(FrameType::UPGRADE_BEGIN); t <= T(FrameType::SENSOR_BOARD_UPGRADE_ABORT); ++t)
      EXPECT_EQ(agent.count(t), 0u) << int(t);
  }
}

}  // namespace
