// The Sensor Board maintenance client: request builder, status parser, job
// driver (against the scripted job engine, directly and over the control
// socket) and the control-socket transport's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "orvex/sha256.hpp"
#include "support/client_fixture.hpp"
#include "support/fake_control_socket.hpp"
#include "support/maintenance_peer.hpp"
#include "support/sdk_errors.hpp"
#include "support/update_zip_fixture.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::SensorBoardUpdateOptions;
using orvex::roziraz::Error;
using orvex::roziraz::ErrorCode;
using orvex::test::FakeControlSocket;
using orvex::test::MaintenanceStatusRecord;
using orvex::test::ScriptedMaintenanceEngine;
using Bytes = std::vector<uint8_t>;

// Builds replies for the parser cases and the lambda transports below. It sets just the type and
// the payload, the two parts of a frame that the parser cases alter.
Frame statusFrame(const MaintenanceStatusRecord &r) {
  Frame f;
  f.type = FrameType::SENSOR_BOARD_MAINTENANCE_STATUS;
  f.payload = orvex::test::encodeMaintenanceStatus(r);
  return f;
}

using orvex::test::expectError;
using orvex::test::failureText;

// A transport straight into the engine, recording every request.
struct DirectTransport {
  ScriptedMaintenanceEngine engine;
  // The returned callable captures `this`, so the object must outlive every use of it.
  orvex::detail::MaintenanceTransport transport() {
    return [this](const Bytes &request) {
      Frame f;
      f.type = FrameType::SENSOR_BOARD_MAINTENANCE_STATUS;
      auto reply = engine.handle(request);
      // The engine answers with an empty optional when it drops a request. A dropped request has
      // no frame to return, so it surfaces as an exception instead.
      if (!reply) throw std::runtime_error("dropped");
      f.payload = *reply;
      return f;
    };
  }
};

class MaintenanceDriverTest : public ::testing::Test {
 protected:
  // Writes a patterned image and returns its path. The size is part of the name, so images of
  // different sizes coexist in one test, and a repeated size rewrites the same bytes.
  std::string image(size_t size) {
    Bytes bytes(size);
    // `i * 7` alone repeats every 256 bytes, which would make all 64 KiB chunks identical. Adding
    // `i >> 16` shifts each chunk by its index: byte 0 is 0 and byte 65536 is 1, so swapped or
    // repeated chunks show up in the comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
    const std::string path = dir_.file("BOOT-" + std::to_string(size) + ".BIN");
    orvex::test::writeFileBytes(path, bytes);
    return path;
  }
  orvex::test::UpdateScratchDir dir_;
};

TEST(MaintenanceRequestTest, HeaderLayout) {
  // Operation 2 carries a chunk: a 24-byte header plus 10 data bytes gives 34. The task value has
  // eight distinct bytes, so a wrong byte order cannot pass.
  const Bytes r = orvex::detail::jobRequest(2, 0x1122334455667789ull, 65536, 10);
  ASSERT_EQ(r.size(), 34u);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 2);
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(orvex::le::load32(&r[4]), 34u);
  EXPECT_EQ(orvex::le::load64(&r[8]), 0x1122334455667789ull);
  EXPECT_EQ(orvex::le::load32(&r[16]), 65536u);
  EXPECT_EQ(orvex::le::load32(&r[20]), 0u);
  // The data area comes back zeroed.
  for (size_t i = 24; i < r.size(); ++i) EXPECT_EQ(r[i], 0);
  for (int i = 0; i < 16; ++i) {
    const uint64_t task = orvex::detail::newMaintenanceTask();
    // An odd number can never be 0, and task 0 in a status query asks for the current job. Adding
    // 2 to a task therefore gives another well-formed id, which later tests use.
    EXPECT_EQ(task & 1, 1u);
  }
}

TEST(MaintenanceRequestTest, SensorBoardVersionRule) {
  // The upper limits match the packed form seen in the status, one byte, one byte and two bytes:
  // 1.2.3 becomes 0x01020003. Leading zeros are accepted.
  for (const char *good : {"1.2.3", "0.0.1", "255.255.65535", "001.002.0003", "0.1.0"}) {
    EXPECT_TRUE(orvex::detail::knownSensorBoardVersion(good)) << good;
  }
  // 0.0.0 is refused although every part is in range. Signs, spaces, empty parts and trailing
  // characters are refused too, so the whole text has to match.
  for (const char *bad : {"0.0.0", "1.2", "1.2.3.4", "256.0.1", "1.256.0", "1.2.70000", "1.2.65536",
                          "1..3", "1.2.3 ", " 1.2.3", "+1.2.3", "-1.2.3", "", "unknown", "1.2.",
                          ".1.2", "0000000000000000000000000000001.0.0x"}) {
    EXPECT_FALSE(orvex::detail::knownSensorBoardVersion(bad)) << bad;
  }
  // This rule sets no length limit. The text is longer than the 32-byte version field of a begin
  // request, so the driver has to check the length separately.
  EXPECT_TRUE(orvex::detail::knownSensorBoardVersion("00000000000000000000000000000000001.0.0"));
}

TEST(MaintenanceStatusParserTest, ReadsAndRefuses) {
  MaintenanceStatusRecord good;
  // A non-zero code and a failed state still parse. The parser reports what the job says and
  // leaves judging it to the callers.
  good.code = 5;
  good.state = 4;
  good.task = 77;
  good.staged = 10;
  good.total = 20;
  good.transferred = 20;
  good.device_version = 0x01020003;
  good.target_version = 0x01020004;
  good.message = "failed";
  const auto job = orvex::parseSensorBoardUpdateJob(statusFrame(good));
  EXPECT_EQ(job.task, 77u);
  EXPECT_EQ(job.code, 5);
  EXPECT_EQ(job.state, 4);
  EXPECT_EQ(job.staged, 10u);
  EXPECT_EQ(job.total, 20u);
  EXPECT_EQ(job.transferred, 20u);
  EXPECT_EQ(job.device_version, 0x01020003u);
  EXPECT_EQ(job.target_version, 0x01020004u);
  EXPECT_EQ(job.message, "failed");

  const std::string unsupported = "Agent does not support Sensor Board maintenance v1";
  const std::string malformed = "Malformed Sensor Board maintenance status";
  // Each variant changes one field of a valid record, so a refusal can come from that field alone.
  auto variant = [&](auto edit) {
    MaintenanceStatusRecord r = good;
    edit(r);
    return statusFrame(r);
  };
  Frame wrong_type = statusFrame(good);
  wrong_type.type = FrameType::UPGRADE_STATUS;
  Frame long_payload = statusFrame(good);
  // One byte past the full record of 160; the length has to match exactly.
  long_payload.payload.push_back(0);
  // Two messages separate two kinds of refusal. A wrong type, length, version, size, state or
  // reserved field means a layout the client does not know; counters above the total (21 of 20) or
  // a message without its terminator mean bad contents in a known layout.
  const struct {
    const char *what;
    Frame frame;
    std::string message;
  } cases[] = {
      {"type", wrong_type, unsupported},
      {"161 bytes", long_payload, unsupported},
      {"version 2", variant([](auto &r) { r.version = 2; }), unsupported},
      {"size 150", variant([](auto &r) { r.size = 150; }), unsupported},
      {"state 7", variant([](auto &r) { r.state = 7; }), unsupported},
      {"reserved", variant([](auto &r) { r.reserved = 1; }), unsupported},
      {"staged above total", variant([](auto &r) { r.staged = 21; }), malformed},
      {"transferred above total", variant([](auto &r) { r.transferred = 21; }), malformed},
      {"unterminated message", variant([](auto &r) { r.terminate_message = false; }), malformed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureText([&] { orvex::parseSensorBoardUpdateJob(c.frame); }), c.message);
  }
}

TEST_F(MaintenanceDriverTest, ChunksFollowTheImage) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, size_t>> chunks;  // offset, length
  };
  std::vector<std::pair<uint32_t, size_t>> slot;
  // 127 chunks of 65536 bytes make 8323072, the largest image the slot takes.
  for (uint32_t i = 0; i < 127; ++i) slot.push_back({i * 65536u, 65536});
  // The sizes cover a single byte, one byte past a full chunk, and a full slot.
  const Case cases[] = {{1, {{0, 1}}}, {65537, {{0, 65536}, {65536, 1}}}, {8323072, slot}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    DirectTransport direct;
    const std::string path = image(c.size);
    const auto job = orvex::detail::startSensorBoardUpdate(direct.transport(), path, {});
    // State 2 means the board is being programmed. The driver returns at that point and does not
    // wait for the job to finish.
    EXPECT_EQ(job.state, 2);
    EXPECT_EQ(job.code, 0);
    const auto requests = direct.engine.requests();
    // The two extra requests are the begin before the chunks and the closing request after them.
    ASSERT_EQ(requests.size(), c.chunks.size() + 2);
    const Bytes &begin = requests.front();
    // 24 header bytes, 32 of SHA-256 digest and 32 of version text.
    ASSERT_EQ(begin.size(), 88u);
    EXPECT_EQ(begin[2], 1);
    // The field at offset 16 holds the total size in a begin but the chunk's own offset in a chunk
    // request.
    EXPECT_EQ(orvex::le::load32(&begin[16]), c.size);
    const uint64_t task = orvex::le::load64(&begin[8]);
    EXPECT_EQ(job.task, task);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const Bytes &chunk = requests[i + 1];
      EXPECT_EQ(chunk[2], 2);
      EXPECT_EQ(orvex::le::load64(&chunk[8]), task);
      EXPECT_EQ(orvex::le::load32(&chunk[16]), c.chunks[i].first);
      EXPECT_EQ(chunk.size(), 24 + c.chunks[i].second);
    }
    // The closing request, operation 3, is a bare header with no data.
    EXPECT_EQ(requests.back().size(), 24u);
    EXPECT_EQ(requests.back()[2], 3);
    Bytes expected(c.size);
    for (size_t i = 0; i < c.size; ++i) expected[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
    EXPECT_EQ(direct.engine.stagedImage(), expected);
    const auto digest = orvex::detail::sha256(expected);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), begin.begin() + 24));
  }
}

TEST_F(MaintenanceDriverTest, RefusedBeforeAnythingIsSent) {
  DirectTransport direct;
  const std::string empty = image(0);
  // One byte more than the 8323072 that the slot holds.
  const std::string too_big = image(8323073);
  EXPECT_THROW(orvex::detail::startSensorBoardUpdate(direct.transport(), empty, {}),
               std::invalid_argument);
  EXPECT_EQ(failureText([&] { orvex::detail::startSensorBoardUpdate(direct.transport(), too_big, {}); }),
            "BOOT.BIN must fit the Sensor Board A/B slot");
  EXPECT_EQ(failureText([&] {
              orvex::detail::startSensorBoardUpdate(direct.transport(), dir_.file("absent.bin"), {});
            }),
            "Cannot open BOOT.BIN");
  // The last version is numerically valid and fails for its length: it does not fit the 32-byte
  // text field.
  for (const char *version : {"1.2", "0.0.0", "000000000000000000000000000001.2.3"}) {
    SensorBoardUpdateOptions options{version, false};
    EXPECT_EQ(failureText([&] {
                orvex::detail::startSensorBoardUpdate(direct.transport(), image(4), options);
              }),
              "Invalid Sensor Board target version");
  }
  // The engine records each request it handles, so an empty list proves that all the checks ran
  // before the begin.
  EXPECT_TRUE(direct.engine.requests().empty());
}

TEST_F(MaintenanceDriverTest, VersionAndForceGoOnlyIntoTheBegin) {
  DirectTransport direct;
  // 70000 bytes need two chunks, 65536 and 4464, so the flag loop below covers two chunks and the
  // closing request.
  const std::string path = image(70000);
  (void)orvex::detail::startSensorBoardUpdate(direct.transport(), path, {"1.2.3", true});
  const auto requests = direct.engine.requests();
  const Bytes &begin = requests.front();
  EXPECT_EQ(begin[3], 1);
  EXPECT_EQ(std::string(begin.begin() + 56, begin.begin() + 61), "1.2.3");
  // The rest of the field is zero-filled, which also terminates the text.
  for (size_t i = 61; i < 88; ++i) EXPECT_EQ(begin[i], 0) << i;
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i][3], 0);
  EXPECT_EQ(direct.engine.current().target_version, 0x01020003u);

  // A fresh engine is needed, because the first one is still programming and would refuse another
  // job.
  DirectTransport plain;
  (void)orvex::detail::startSensorBoardUpdate(plain.transport(), path, {});
  const Bytes begin2 = plain.engine.requests().front();
  EXPECT_EQ(begin2[3], 0);
  for (size_t i = 56; i < 88; ++i) EXPECT_EQ(begin2[i], 0) << i;
}

TEST_F(MaintenanceDriverTest, SameVersionIsSkippedUnlessForced) {
  DirectTransport direct;  // the board runs 1.4.2
  const std::string path = image(300);
  auto job = orvex::detail::startSensorBoardUpdate(direct.transport(), path, {"1.4.2", false});
  // State 5 marks a skipped job, with code 0 because skipping is not an error. It does not occupy
  // the engine, so the forced job below can start on the same one.
  EXPECT_EQ(job.state, 5);
  EXPECT_EQ(job.code, 0);
  job = orvex::detail::startSensorBoardUpdate(direct.transport(), path, {"1.4.2", true});
  EXPECT_EQ(job.state, 2);
}

TEST_F(MaintenanceDriverTest, RefusedStepNamesTheTask) {
  DirectTransport direct;
  const std::string path = image(100);
  const auto first = orvex::detail::startSensorBoardUpdate(direct.transport(), path, {});
  ASSERT_EQ(first.state, 2);
  // A second job while the first one programs the board is refused by the agent.
  const std::string text =
      failureText([&] { orvex::detail::startSensorBoardUpdate(direct.transport(), path, {}); });
  // The last recorded request belongs to the second job. The error must name that job's own task
  // and not the active one's, since that is the id the caller would query.
  const Bytes second_begin = direct.engine.requests().back();
  const uint64_t task = orvex::le::load64(&second_begin[8]);
  EXPECT_EQ(text, "Another Sensor Board job is active; query task " + std::to_string(task) +
                      " before retrying");

  // A reply about another task is a failure too, even with code 0.
  auto wrong_task = [](const Bytes &request) {
    MaintenanceStatusRecord r;
    // Adding 2 keeps the id odd, so it looks like a genuine task but differs from the requested
    // one.
    r.task = orvex::le::load64(&request[8]) + 2;
    r.state = 1;
    r.message = "someone else's job";
    return statusFrame(r);
  };
  // The task is generated inside the call and this transport records nothing, so the test cannot
  // know the number and matches the text before it.
  EXPECT_NE(failureText([&] { orvex::detail::startSensorBoardUpdate(wrong_task, path, {}); })
                .find("someone else's job; query task "),
            std::string::npos);
  // Errors of the transport pass through unchanged.
  auto broken = [](const Bytes &) -> Frame { throw Error(ErrorCode::timeout, "transport says no"); };
  expectError([&] { orvex::detail::startSensorBoardUpdate(broken, path, {}); }, ErrorCode::timeout,
              "transport says no");
}

TEST(MaintenanceStatusQueryTest, FailedJobsAreResults) {
  auto answer = [](MaintenanceStatusRecord r) {
    // The record is captured by value, since the outer parameter is gone by the time the transport
    // is called. The expectations inside check that a query is a bare header with operation 0 and
    // no flags.
    return [r](const Bytes &request) {
      EXPECT_EQ(request.size(), 24u);
      EXPECT_EQ(request[2], 0);
      EXPECT_EQ(request[3], 0);
      return statusFrame(r);
    };
  };
  MaintenanceStatusRecord failed;
  failed.task = 7;
  failed.code = 5;
  failed.state = 4;
  failed.message = "digest mismatch";
  // A non-zero code is returned as a result when the job itself ended as failed (state 4) or
  // cancelled (state 6).
  EXPECT_EQ(orvex::detail::sensorBoardUpdateStatus(answer(failed), 7).code, 5);
  MaintenanceStatusRecord cancelled = failed;
  cancelled.code = 110;
  cancelled.state = 6;
  EXPECT_EQ(orvex::detail::sensorBoardUpdateStatus(answer(cancelled), 0).state, 6);
  MaintenanceStatusRecord busy = failed;
  // The same kind of non-zero code with state 1 describes no finished job, so the query throws the
  // agent's message.
  busy.code = 16;
  busy.state = 1;
  busy.message = "busy";
  EXPECT_EQ(failureText([&] { orvex::detail::sensorBoardUpdateStatus(answer(busy), 7); }), "busy");
  MaintenanceStatusRecord other;
  other.task = 9;
  other.state = 3;
  other.message = "job 9 done";
  // Asking for task 7 and hearing about task 9 is an error even though that job succeeded. Asking
  // with task 0 accepts whichever task is reported.
  EXPECT_EQ(failureText([&] { orvex::detail::sensorBoardUpdateStatus(answer(other), 7); }),
            "job 9 done");
  EXPECT_EQ(orvex::detail::sensorBoardUpdateStatus(answer(other), 0).task, 9u);
}

// ----------------------------------------------------- over the control socket

TEST_F(MaintenanceDriverTest, WholeJobOverTheControlSocket) {
  ScriptedMaintenanceEngine engine;
  FakeControlSocket agent(engine.socketHandler());
  const std::string path = image(8323072);
  const auto job = orvex::roziraz::startSensorBoardUpdate(path, {"1.5.0", false}, agent.path());
  EXPECT_EQ(job.state, 2);
  // One begin, 127 chunks and one closing request.
  EXPECT_EQ(engine.requests().size(), 129u);
  const auto texts = agent.requestTexts(129);
  EXPECT_EQ(texts[0].substr(0, 17), "SENSOR UPDATE 88\n");
  // The text line announces the length of the binary request that follows it: 24 header bytes plus
  // a 65536-byte chunk is 65560.
  EXPECT_EQ(texts[1].substr(0, 20), "SENSOR UPDATE 65560\n");
  EXPECT_EQ(texts[128].substr(0, 17), "SENSOR UPDATE 24\n");

  // Programming ends only when the test says so, which keeps the state 2 check above free of
  // timing.
  engine.finishProgramming();
  const auto done = orvex::roziraz::sensorBoardUpdateStatus(job.task, agent.path(), 300);
  EXPECT_EQ(done.state, 3);
  EXPECT_EQ(done.device_version, 0x01050000u);
  // Task 0 still finds the job after it has finished.
  const auto current = orvex::roziraz::sensorBoardUpdateStatus(0, agent.path(), 300);
  EXPECT_EQ(current.task, job.task);
  EXPECT_EQ(failureText([&] { orvex::roziraz::sensorBoardUpdateStatus(job.task + 2, agent.path(), 300); }),
            "Task no longer available; do not resubmit blindly");
}

TEST_F(MaintenanceDriverTest, ControlSocketFailures) {
  const std::string path = image(10);
  // The agent drops the begin of a non-root peer without a word.
  ScriptedMaintenanceEngine engine;
  engine.peer_is_root = false;
  FakeControlSocket agent(engine.socketHandler());
  expectError([&] { orvex::roziraz::startSensorBoardUpdate(path, {}, agent.path()); },
              ErrorCode::closed,
              "Maintenance refused/disconnected (starting requires root); query status before retrying");
  const auto begin = agent.waitRequests(1)[0];
  // 17 bytes of command line, then the 88-byte begin. The request arrived whole, so the failure
  // comes from the missing reply.
  ASSERT_EQ(begin.size(), 17u + 88u);
  EXPECT_EQ(std::string(begin.begin(), begin.begin() + 17), "SENSOR UPDATE 88\n");
  // Status queries are still answered for such a peer.
  EXPECT_EQ(orvex::roziraz::sensorBoardUpdateStatus(0, agent.path(), 300).state, 0);
  EXPECT_EQ(agent.requestTexts(2)[1].substr(0, 17), "SENSOR UPDATE 24\n");

  const Bytes status = orvex::detail::jobRequest(0, 0, 0, 0);
  // 100 bytes fall short of the 160-byte record, and a truncated reply is reported like a closed
  // connection.
  FakeControlSocket short_reply(FakeControlSocket::reply(Bytes(100, 0)));
  expectError([&] { orvex::roziraz::maintenance(short_reply.path(), status, 1000); }, ErrorCode::closed,
              "Maintenance refused/disconnected (starting requires root); query status before retrying");
  FakeControlSocket stalled(FakeControlSocket::stall());
  expectError([&] { orvex::roziraz::maintenance(stalled.path(), status, 50); }, ErrorCode::timeout,
              "Maintenance timeout; query status before retrying");
  // A peer that stops reading and closes: the send fails without a SIGPIPE.
  FakeControlSocket closing(FakeControlSocket::closeWithoutReply());
  // 4 MiB is far more than a socket normally buffers, so the client is still sending when the peer
  // closes. The long timeout leaves room for the disconnect to be reported first.
  expectError([&] { orvex::roziraz::maintenance(closing.path(), Bytes(4 << 20, 0), 5000); },
              ErrorCode::closed, "Maintenance disconnected; query status before retrying");
  // A text error is shorter than a status record, so it ends as a refusal too and its wording does
  // not reach the caller.
  FakeControlSocket err(FakeControlSocket::reply(std::string("ERR invalid-command\n")));
  expectError([&] { orvex::roziraz::sensorBoardUpdateStatus(0, err.path(), 1000); }, ErrorCode::closed,
              "Maintenance refused/disconnected (starting requires root); query status before retrying");

  expectError([&] { orvex::roziraz::maintenance("/nonexistent/orvex/control.sock", status, 100); },
              ErrorCode::system, "Agent maintenance service unavailable; no UART fallback");
  // Both values lie just outside the range, at zero and just above 30000 milliseconds.
  for (uint32_t timeout : {0u, 30001u}) {
    expectError([&] { orvex::roziraz::maintenance(agent.path(), status, timeout); },
                ErrorCode::invalid_argument, "Invalid maintenance socket or timeout");
  }
  // On Linux a socket address holds 108 path bytes including the terminator, so 108 characters are
  // one too many.
  expectError([&] { orvex::roziraz::maintenance(std::string(108, 's'), status, 100); },
              ErrorCode::invalid_argument, "Invalid maintenance socket or timeout");
  // The two connections are the dropped begin and the status query, one for each request.
  EXPECT_EQ(agent.connections(), 2u);  // refused arguments never connect
}

}  // namespace
