// The flat client against a scripted agent: open and HELLO, ERROR mapping,
// routing of replies and asynchronous completions, keepalives, capture credit,
// aggregate capture, RTK calls and the end of a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/roziraz.h"
#include "support/agent_payloads.hpp"
#include "support/flat_client_fixture.hpp"
#include "support/scripted_agent.hpp"
#include "../../sdk/src/roziraz_internal.h"

namespace orvex::test {
namespace {

// Turns a FrameType into the raw uint8_t that both the flat C calls and the agent script take. The
// RTK tests below use bare numbers instead: 23 to 26 are the 0x17 to 0x1a seen in their error
// texts.
constexpr uint8_t T(FrameType t) { return wire_type(t); }
using Action = ScriptedAgent::Action;
using Out = ScriptedAgent::Out;

// Builds the 20-byte VIDEO_STATUS reply. The tests vary the fields that decide the outcome: a
// start is refused when cameras is 3 and accepted when it is 4, and an aggregate stop is refused
// while active is still 1. The mode sits at offset 16, where the late-completion test reads it
// back.
Bytes videoStatus(uint8_t active, uint8_t cameras, uint32_t mode) {
  Bytes p(20, 0);
  p[0] = active;
  p[1] = cameras;
  le::store16(p.data() + 2, 30);
  le::store32(p.data() + 4, 1280);
  le::store32(p.data() + 8, 1024);
  le::store32(p.data() + 12, 4194304);
  le::store32(p.data() + 16, mode);
  return p;
}

// Builds the 12-byte IMU_STATUS reply. Byte 1 has to equal the sensor count that was asked for:
// AggregateCaptureFailures asks for 1 and gets a bad-response result when this says 2.
Bytes imuStatus(uint8_t active, uint8_t sensors) {
  Bytes p(12, 0);
  p[0] = active;
  p[1] = sensors;
  le::store16(p.data() + 2, 800);
  le::store32(p.data() + 4, 44);
  return p;
}

// Builds a 20-byte VIDEO_START request in which only the mode at offset 16 varies. The mode
// matters to the client itself, not just to the agent: 7 and 15 switch the link to credit mode,
// which changes how acknowledgements and stray ERROR frames are handled.
Bytes videoStart(uint32_t mode) {
  Bytes p(20, 0);
  le::store32(p.data(), 640);
  le::store32(p.data() + 4, 384);
  le::store32(p.data() + 8, 2);
  le::store32(p.data() + 12, 26214400);
  le::store32(p.data() + 16, mode);
  return p;
}

// Builds an 8-byte acknowledgement with the frame id in little-endian order at offset 4, so ack(5)
// gives 1, 0, 0, 0, 5, 0, 0, 0.
Bytes ack(uint32_t frame_id) {
  Bytes p = {1, 0, 0, 0, 0, 0, 0, 0};
  le::store32(p.data() + 4, frame_id);
  return p;
}

// Fields other than code and state keep the defaults of the wire struct. Code 0 with state 5 means
// the upgrade is still going on; state 3, state 4 or a code other than 0 ends the exchange.
Bytes sensorBoardStatus(uint16_t code, uint16_t state) {
  SensorBoardUpgradeStatusWire w;
  w.code = code;
  w.state = state;
  return encodeSensorBoardUpgradeStatus(w);
}

// Runs one synchronous command and returns its result code. An empty payload is passed as a null
// pointer with length 0, which the client accepts, while null with a length above 0 is an invalid
// argument. On failure reply and reply_type keep their earlier values, so callers check the code
// before they look at them.
int command(orvex_roziraz_client *c, uint8_t type, const Bytes &payload = {},
            uint32_t timeout_ms = 3000, Bytes *reply = nullptr, uint8_t *reply_type = nullptr) {
  orvex_roziraz_raw_frame f{};
  const int rc = orvex_roziraz_command_raw(c, type, payload.empty() ? nullptr : payload.data(),
                                           static_cast<uint32_t>(payload.size()), timeout_ms, &f);
  // The payload must be copied before the release, because releasing the frame clears its payload
  // pointer. Nothing is released when the command failed, as no reply was handed over.
  if (rc == 0) {
    if (reply != nullptr) reply->assign(f.payload, f.payload + f.length);
    if (reply_type != nullptr) *reply_type = f.type;
    orvex_roziraz_raw_frame_release(&f);
  }
  return rc;
}

// --- open, configuration and HELLO -------------------------------------------

TEST_F(FlatClientTest, ConfigOutsideLimitsIsRefusedWithoutConnecting) {
  // A Unix socket address on Linux has 108 bytes for the path including its terminator, so 108
  // characters is the shortest path that no longer fits. The string has to live through the loop,
  // because the config stores just a pointer to its characters.
  const std::string long_path(108, 'a');
  struct Case {
    const char *name;
    // A plain function pointer can only take lambdas without captures, so the long path is handed
    // in as a parameter rather than captured.
    void (*edit)(orvex_roziraz_config &, const std::string &);
  } cases[] = {
      {"empty path", [](orvex_roziraz_config &c, const std::string &) { c.socket_path = ""; }},
      {"108-character path",
       [](orvex_roziraz_config &c, const std::string &p) { c.socket_path = p.c_str(); }},
      {"timeout 99", [](orvex_roziraz_config &c, const std::string &) { c.command_timeout_ms = 99; }},
      {"timeout 60001",
       [](orvex_roziraz_config &c, const std::string &) { c.command_timeout_ms = 60001; }},
      {"IMU capacity 0",
       [](orvex_roziraz_config &c, const std::string &) { c.imu_queue_capacity = 0; }},
      {"IMU capacity 1048577",
       [](orvex_roziraz_config &c, const std::string &) { c.imu_queue_capacity = 1048577; }},
      {"frame-set capacity 0",
       [](orvex_roziraz_config &c, const std::string &) { c.frame_set_queue_capacity = 0; }},
      {"frame-set capacity 65",
       [](orvex_roziraz_config &c, const std::string &) { c.frame_set_queue_capacity = 65; }},
  };
  // Every case starts from a fresh valid config and spoils one field, so a refusal can be traced
  // to that field. The upper timeout case sits right at the edge: 60001 is refused here, while
  // DisconnectWakesEveryWaiter opens with 60000.
  for (const auto &tc : cases) {
    orvex_roziraz_config cfg = config();
    tc.edit(cfg, long_path);
    // The handle starts as a non-null junk value, so the null check after the call proves that a
    // failed open writes the output rather than leaving it alone.
    orvex_roziraz_client *c = reinterpret_cast<orvex_roziraz_client *>(0x1);
    EXPECT_EQ(orvex_roziraz_open(&c, &cfg), ORVEX_ROZIRAZ_EINVAL) << tc.name;
    EXPECT_EQ(c, nullptr) << tc.name;
  }
  EXPECT_EQ(orvex_roziraz_open(nullptr, nullptr), ORVEX_ROZIRAZ_EINVAL);
  // Waits 50 ms for a connection and expects none: the config is checked before the socket is
  // touched.
  EXPECT_FALSE(agent.waitForConnections(1, 50));
  // With no client there is no stored error, so a null handle gives this fixed text.
  EXPECT_STREQ(orvex_roziraz_last_error(nullptr), "invalid orvex-roziraz client");
  EXPECT_STREQ(orvex_roziraz_sdk_version(), "1.3.0");
}

// Pins down the first frame of a session byte for byte, then uses the following request to show
// that sequence numbers start at 1 and go up by one per request.
TEST_F(FlatClientTest, HelloCarriesTheExactBytesAndStartsTheSession) {
  ASSERT_EQ(open(), 0) << lastError();
  const auto hello = agent.received(T(FrameType::HELLO));
  ASSERT_EQ(hello.size(), 1u);
  // Two little-endian 16-bit values come first, 1 and 20, the second being the size of the whole
  // payload. The SDK version follows, padded with zeros to 16 bytes: 2 + 2 + 16 = 20.
  const Bytes expected = {1, 0, 20, 0, '1', '.', '3', '.', '0', 0, 0, 0,
                          0, 0, 0, 0, 0,   0,   0,   0};
  EXPECT_EQ(hello[0].payload, expected);
  EXPECT_EQ(hello[0].sequence, 1u);
  EXPECT_EQ(hello[0].flags, 0);
  EXPECT_EQ(lastError(), "");
  // The next request takes the next sequence number.
  agent.reply(T(FrameType::TIME), T(FrameType::TIME_RESPONSE), Bytes(8, 0));
  // Keepalives draw on the same sequence counter as commands. Without this line one of them could
  // take number 2 and the TIME request would get 3.
  orvex_roziraz_set_keepalive(client, 0, 1000);
  ASSERT_EQ(command(client, T(FrameType::TIME)), 0);
  EXPECT_EQ(agent.received(T(FrameType::TIME)).at(0).sequence, 2u);
}

// A failed open returns no client, so there is no handle to ask for the error text; the cause goes
// to stderr instead. The cases cover wrong HELLO replies, ERROR replies and a peer that hangs up.
TEST_F(FlatClientTest, HelloRefusalsGiveTheirCodeAndStderrLine) {
  struct Case {
    const char *name;
    std::function<void(ScriptedAgent &)> script;
    int code;
    std::string text;
  } cases[] = {
      {"header size 20",
       [](ScriptedAgent &a) {
         HelloReply r;
         r.header_size = 20;
         a.setHello(r);
       },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "incompatible protocol-v1 HELLO response"},
      {"largest payload differs",
       [](ScriptedAgent &a) {
         HelloReply r;
         r.max_payload = 4096;
         a.setHello(r);
       },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "incompatible protocol-v1 HELLO response"},
      {"107-byte reply",
       [](ScriptedAgent &a) {
         HelloReply r;
         // Starts from a correct 108-byte reply and cuts the last byte. One byte short counts as
         // an incompatible peer, while one byte too many, in the next case, is reported as a bad
         // response with a different text.
         r.raw = helloResponsePayload(HelloReply{}, 1, 1);
         r.raw->pop_back();
         a.setHello(r);
       },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "incompatible protocol-v1 HELLO response"},
      {"109-byte reply",
       [](ScriptedAgent &a) {
         HelloReply r;
         r.raw = helloResponsePayload(HelloReply{}, 1, 1);
         r.raw->push_back(0);
         a.setHello(r);
       },
       ORVEX_ROZIRAZ_EBADRESPONSE, "unexpected response type/size to 0x01"},
      {"version 1.3.1",
       [](ScriptedAgent &a) {
         // The versions must match exactly; a difference in the last number alone, 1.3.0 against
         // 1.3.1, is enough to refuse the session.
         HelloReply r;
         r.version = "1.3.1";
         a.setHello(r);
       },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "SDK 1.3.0 does not match orvex-agent 1.3.1"},
      {"no name and no version",
       [](ScriptedAgent &a) {
         HelloReply r;
         // With both strings empty the message still has to say something readable, so it ends in
         // "agent unknown" instead of two blanks.
         r.name = "";
         r.version = "";
         a.setHello(r);
       },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "SDK 1.3.0 does not match agent unknown"},
      {"another program",
       [](ScriptedAgent &a) {
         HelloReply r;
         // The version matches here and the name merely has one letter more than orvex-agent, so a
         // comparison of the prefix alone would wrongly let this peer in.
         r.name = "orvex-agentx";
         a.setHello(r);
       },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "SDK 1.3.0 does not match orvex-agentx 1.3.0"},
      {"ERROR 42",
       [](ScriptedAgent &a) { a.error(T(FrameType::HELLO), 42, "SDK 1.3.0 != agent 1.3.1"); },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "agent rejected command 0x01: code=42 SDK 1.3.0 != agent 1.3.1"},
      {"ERROR 41",
       [](ScriptedAgent &a) { a.error(T(FrameType::HELLO), 41, "unsupported HELLO protocol"); },
       ORVEX_ROZIRAZ_EINCOMPATIBLE, "agent rejected command 0x01: code=41 unsupported HELLO protocol"},
      {"ERROR 44",
       [](ScriptedAgent &a) {
         a.error(T(FrameType::HELLO), 44, "too many authenticated sessions");
       },
       ORVEX_ROZIRAZ_EBUSY, "agent rejected command 0x01: code=44 too many authenticated sessions"},
      {"peer closes",
       [](ScriptedAgent &a) { a.disconnectOn(T(FrameType::HELLO)); },
       ORVEX_ROZIRAZ_ECLOSED, "agent connection closed"},
  };
  // One agent serves all cases, so scripts and HELLO reply are reset first; otherwise the ERROR
  // script of one case would also answer the HELLO of the next.
  for (const auto &tc : cases) {
    agent.clearScripts();
    agent.setHello(HelloReply{});
    tc.script(agent);
    orvex_roziraz_config cfg = config();
    orvex_roziraz_client *c = nullptr;
    // The capture has to begin before open and end right after it, once per case, so that the text
    // belongs to this attempt alone.
    testing::internal::CaptureStderr();
    const int rc = orvex_roziraz_open(&c, &cfg);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, tc.code) << tc.name;
    EXPECT_EQ(c, nullptr) << tc.name;
    // Compares the whole output, newline included, so a second line on stderr would fail the case
    // too.
    EXPECT_EQ(err, "orvex-roziraz-sdk: " + tc.text + "\n") << tc.name;
  }
}

TEST_F(FlatClientTest, ConnectFailureNamesThePath) {
  orvex_roziraz_config cfg = config();
  // Nothing listens at this name, so connect fails with the system's "No such file or directory".
  // The string needs its own variable because the config keeps a pointer into it.
  const std::string missing = agent.path() + ".missing";
  cfg.socket_path = missing.c_str();
  orvex_roziraz_client *c = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvex_roziraz_open(&c, &cfg), ORVEX_ROZIRAZ_ESYSTEM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orvex-roziraz-sdk: cannot connect to " + missing + ": No such file or directory\n");
}

// --- synchronous commands -----------------------------------------------------

TEST_F(FlatClientTest, ErrorRepliesMapToResultCodes) {
  ASSERT_EQ(open(), 0);
  // One ERROR reply and what the client must make of it. Code 43 shows why the request is part of
  // the case: it gives EDEVINFO in answer to DEVICE_INFO with payload 5, 0, but a plain rejection
  // when the payload is empty or 4, 0.
  struct Case {
    const char *name;
    uint8_t type;
    Bytes request;
    Bytes error;
    uint16_t error_flags;
    int code;
    std::string text;
  } cases[] = {
      {"44 is busy", T(FrameType::TIME), {}, errorPayload(44, "capture is owned by another session"),
       0, ORVEX_ROZIRAZ_EBUSY, "agent rejected command 0x02: code=44 capture is owned by another session"},
      {"41 outside HELLO", T(FrameType::TIME), {}, errorPayload(41, "HELLO authentication required"),
       0, ORVEX_ROZIRAZ_EREJECTED, "agent rejected command 0x02: code=41 HELLO authentication required"},
      {"43 to DEVICE_INFO v5", T(FrameType::DEVICE_INFO), {5, 0},
       errorPayload(43, "invalid request payload size"), 0, ORVEX_ROZIRAZ_EDEVINFO,
       "agent rejected command 0x04: code=43 invalid request payload size"},
      {"43 to empty DEVICE_INFO", T(FrameType::DEVICE_INFO), {},
       errorPayload(43, "invalid request payload size"), 0, ORVEX_ROZIRAZ_EREJECTED,
       "agent rejected command 0x04: code=43 invalid request payload size"},
      {"43 to DEVICE_INFO v4", T(FrameType::DEVICE_INFO), {4, 0},
       errorPayload(43, "invalid request payload size"), 0, ORVEX_ROZIRAZ_EREJECTED,
       "agent rejected command 0x04: code=43 invalid request payload size"},
      {"short 43 to DEVICE_INFO v5", T(FrameType::DEVICE_INFO), {5, 0}, {43, 0, 'x', 'y'}, 0,
       ORVEX_ROZIRAZ_EREJECTED, "agent rejected command 0x04: code=43 xy"},
      {"145 to RTK", T(FrameType::RTK_CORRECTION_END), {}, errorPayload(145, "RTK corrections unsupported"),
       0, ORVEX_ROZIRAZ_EREJECTED, "agent rejected command 0x19: code=145 RTK corrections unsupported"},
      {"one-byte ERROR", T(FrameType::PING), {}, {7}, 0, ORVEX_ROZIRAZ_EREJECTED,
       "agent rejected command 0x03: code=0 "},
      {"text without terminator", T(FrameType::PING), {},
       [] {
         // The code takes the first two bytes and 58 letters follow with no terminator. The client
         // takes at most 48 of them, so it must stop at the field's end and not run on looking for
         // a zero.
         Bytes p(60, 'z');
         le::store16(p.data(), 9);
         return p;
       }(),
       0, ORVEX_ROZIRAZ_EREJECTED, "agent rejected command 0x03: code=9 " + std::string(48, 'z')},
      {"idle read 43", T(FrameType::CAMERA_CONTROL_IDLE_GET), Bytes(8, 0),
       errorPayload(43, "invalid row/gain control v1 request"), 0, ORVEX_ROZIRAZ_EREJECTED,
       "agent rejected command 0x51: code=43 invalid row/gain control v1 request"},
      {"idle read short ERROR", T(FrameType::CAMERA_CONTROL_IDLE_GET), Bytes(8, 0),
       [] {
         // The idle control read is stricter than the other commands: an ERROR one byte short, one
         // with code 0 or one with flags set is a bad response, whereas a PING accepts even a
         // one-byte ERROR and reports it as code 0.
         Bytes p = errorPayload(43, "x");
         p.pop_back();
         return p;
       }(),
       0, ORVEX_ROZIRAZ_EBADRESPONSE, "invalid idle control ERROR response"},
      {"idle read code 0", T(FrameType::CAMERA_CONTROL_IDLE_GET), Bytes(8, 0), errorPayload(0, "x"),
       0, ORVEX_ROZIRAZ_EBADRESPONSE, "invalid idle control ERROR response"},
      {"idle read flags", T(FrameType::CAMERA_CONTROL_IDLE_GET), Bytes(8, 0), errorPayload(44, "x"),
       1, ORVEX_ROZIRAZ_EBADRESPONSE, "invalid idle control ERROR response"},
  };
  for (const auto &tc : cases) {
    const Bytes error = tc.error;
    const uint16_t flags = tc.error_flags;
    // An Out holds type, payload, optional sequence, flags and a delay in milliseconds. With
    // std::nullopt the answer carries the sequence of the request, which is what lets the client
    // match the two.
    agent.once(tc.type, Action{{Out{T(FrameType::ERROR), error, std::nullopt, flags, 0}}, false});
    EXPECT_EQ(command(client, tc.type, tc.request), tc.code) << tc.name;
    EXPECT_EQ(lastError(), tc.text) << tc.name;
  }
  // A reply of another type is handed over unchecked, with the request's sequence.
  agent.once(T(FrameType::PING), Action{{Out{T(FrameType::PONG), Bytes(16, 3), std::nullopt, 5, 0}}, false});
  // Uses the raw call instead of the command helper, since the helper hands back just type and
  // payload and this check also needs the flags and the sequence.
  orvex_roziraz_raw_frame f{};
  ASSERT_EQ(orvex_roziraz_command_raw(client, T(FrameType::PING), nullptr, 0, 3000, &f), 0);
  EXPECT_EQ(f.type, T(FrameType::PONG));
  EXPECT_EQ(f.flags, 5);
  EXPECT_EQ(f.length, 16u);
  EXPECT_EQ(f.sequence, agent.received(T(FrameType::PING)).back().sequence);
  orvex_roziraz_raw_frame_release(&f);
  EXPECT_EQ(f.payload, nullptr);
}

// First the arguments that are refused outright, then a timeout and what becomes of the answer
// that arrives after it.
TEST_F(FlatClientTest, CommandArgumentsAndTimeout) {
  ASSERT_EQ(open(), 0);
  orvex_roziraz_raw_frame f{};
  EXPECT_EQ(orvex_roziraz_command_raw(nullptr, 2, nullptr, 0, 100, &f), ORVEX_ROZIRAZ_EINVAL);
  // A null payload is fine with length 0 but not with length 4, where there would be nothing to
  // read the bytes from.
  EXPECT_EQ(orvex_roziraz_command_raw(client, 2, nullptr, 4, 100, &f), ORVEX_ROZIRAZ_EINVAL);
  EXPECT_EQ(orvex_roziraz_command_raw(client, 2, nullptr, 0, 100, nullptr), ORVEX_ROZIRAZ_EINVAL);
  // One byte over 8 MiB (8 x 1048576 = 8388608). It is static because an array of this size could
  // overflow the stack.
  static uint8_t big[8388609];
  EXPECT_EQ(orvex_roziraz_command_raw(client, 2, big, sizeof big, 100, &f), ORVEX_ROZIRAZ_EINVAL);

  // The agent still records the request but sends no answer, so the command has to run into its
  // 150 ms limit.
  agent.silence(T(FrameType::TIME));
  EXPECT_EQ(command(client, T(FrameType::TIME), {}, 150), ORVEX_ROZIRAZ_ETIMEOUT);
  EXPECT_EQ(lastError(), "agent command 0x02 timed out");
  // The late answer finds nobody waiting and is dropped; the next command
  // gets its own reply.
  const uint32_t late_seq = agent.lastSequence(T(FrameType::TIME));
  // This answer carries the sequence of the command that gave up. If the client kept it for the
  // next caller, the PING below would receive a TIME_RESPONSE filled with ones.
  ASSERT_TRUE(agent.send(T(FrameType::TIME_RESPONSE), late_seq, Bytes(8, 1)));
  agent.once(T(FrameType::PING), Action{{Out{T(FrameType::PONG), Bytes(16, 2), std::nullopt, 0, 0}}, false});
  Bytes reply;
  uint8_t type = 0;
  ASSERT_EQ(command(client, T(FrameType::PING), {}, 3000, &reply, &type), 0);
  EXPECT_EQ(type, T(FrameType::PONG));
  EXPECT_EQ(reply, Bytes(16, 2));
  EXPECT_TRUE(log.events().empty()) << "outside credit mode nothing stray reaches the callback";
}

TEST_F(FlatClientTest, ExpectedTypeAndCapacityAreChecked) {
  // orvex_roziraz_get_rtk_correction_status goes through the typed command
  // helper: a reply of the wrong type is a bad response.
  ASSERT_EQ(open(), 0);
  agent.reply(T(FrameType::RTK_CORRECTION_STATUS), T(FrameType::PONG), Bytes(16, 0));
  orvex_roziraz_rtk_correction_status st{};
  EXPECT_EQ(orvex_roziraz_get_rtk_correction_status(client, &st), ORVEX_ROZIRAZ_EBADRESPONSE);
  // The text names the request, 0x1a, and not the type of the frame that came back.
  EXPECT_EQ(lastError(), "unexpected response type/size to 0x1a");
}

// --- keepalive ----------------------------------------------------------------

TEST_F(FlatClientTest, KeepalivesFlowWhileIdle) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(orvex_roziraz_keepalive_enabled(client), 1);
  orvex_roziraz_set_keepalive(client, 1, 100);
  ASSERT_TRUE(agent.waitForCount(T(FrameType::KEEPALIVE), 3, 3000));
  const auto keepalives = agent.received(T(FrameType::KEEPALIVE));
  for (size_t i = 0; i < keepalives.size(); ++i) {
    EXPECT_TRUE(keepalives[i].payload.empty());
    // Sequence 0 is kept for frames the agent sends of its own accord, so a frame from the client
    // must carry another number.
    EXPECT_NE(keepalives[i].sequence, 0u);
    if (i > 0) {
      EXPECT_GT(keepalives[i].sequence, keepalives[i - 1].sequence);
    }
  }
  orvex_roziraz_set_keepalive(client, 0, 100);
  EXPECT_EQ(orvex_roziraz_keepalive_enabled(client), 0);
  // A synchronous exchange after disabling orders the record: no keepalive
  // may follow it.
  agent.reply(T(FrameType::TIME), T(FrameType::TIME_RESPONSE), Bytes(8, 0));
  ASSERT_EQ(command(client, T(FrameType::TIME)), 0);
  // One keepalive already past its wait when the setting changed may still
  // arrive; no second one.
  const size_t before = agent.count(T(FrameType::KEEPALIVE));
  // 400 ms is four intervals of the 100 ms setting, so a keepalive timer that was still running
  // would reach two more frames well within the wait.
  EXPECT_FALSE(agent.waitForCount(T(FrameType::KEEPALIVE), before + 2, 400));
  orvex_roziraz_set_keepalive(client, 1, 100);
  EXPECT_TRUE(agent.waitForCount(T(FrameType::KEEPALIVE), before + 1, 3000));
}

// --- routing ------------------------------------------------------------------

TEST_F(FlatClientTest, CompletionsAreRoutedWhileStreamEventsFlow) {
  ASSERT_EQ(open(), 0);
  orvex_roziraz_set_keepalive(client, 0, 1000);
  // The answer contains the sequence number of its own request, so the loop below can tell whether
  // a command was given its own reply or that of another.
  agent.on(T(FrameType::TIME), [](const ScriptedAgent::Frame &f) {
    Bytes p(8, 0);
    le::store32(p.data(), f.sequence);
    return Action{{Out{T(FrameType::TIME_RESPONSE), p, std::nullopt, 0, 0}}, false};
  });
  agent.silence(T(FrameType::CAMERA_CONTROL_GET));
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(0, 4, 0));

  std::atomic<bool> stop{false};
  // Pushes pairs of heartbeats about every 200 microseconds from a second thread, so that replies
  // arrive in between stream events and the receive path has to sort them.
  std::thread pusher([&] {
    uint64_t n = 0;
    while (!stop.load()) {
      Bytes hb(8, 0);
      le::store64(hb.data(), ++n);
      agent.push(T(FrameType::HEARTBEAT), hb);
      agent.push(T(FrameType::HEARTBEAT), hb);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  ASSERT_TRUE(log.waitForCount(20, 3000)) << "events are flowing";
  for (int i = 0; i < 50; ++i) {
    Bytes reply;
    ASSERT_EQ(command(client, T(FrameType::TIME), {}, 3000, &reply), 0);
    // The agent echoed the sequence it saw; comparing it with the last recorded TIME request
    // proves that this reply belongs to this round of the loop.
    EXPECT_EQ(le::load32(reply.data()), agent.received(T(FrameType::TIME)).back().sequence);
  }

  // A camera-control exchange blocks every command but the stops until its
  // completion arrives; the completion goes to the callback.
  orvex_roziraz_set_streaming(client, 1);
  // An 8-byte request that opens with two 16-bit values, 1 and its own size 8.
  // AsynchronousKindRules changes the 8 to 9 and the client refuses it.
  Bytes get(8, 0);
  le::store16(get.data(), 1);
  le::store16(get.data() + 2, 8);
  uint32_t seq = 0;
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::CAMERA_CONTROL_GET), get.data(), 8, &seq), 0);
  ASSERT_NE(seq, 0u);
  EXPECT_EQ(command(client, T(FrameType::CONFIG_GET)), ORVEX_ROZIRAZ_EBUSY);
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::CAMERA_CONTROL_GET), get.data(), 8, nullptr),
            ORVEX_ROZIRAZ_EBUSY);
  // Stopping has to work even during an unfinished camera-control exchange; otherwise a silent
  // agent could keep the caller from ending the capture.
  EXPECT_EQ(command(client, T(FrameType::VIDEO_STOP)), 0);
  // Wrong type with the right sequence is not the completion.
  ASSERT_TRUE(agent.send(T(FrameType::PONG), seq, Bytes(16, 0)));
  ASSERT_TRUE(agent.send(T(FrameType::CAMERA_CONTROL_RESPONSE), seq, Bytes(8, 7)));
  // Waits for the particular frame type, not for a number of events, because an unknown number of
  // heartbeats lands in the log at the same time.
  ASSERT_TRUE(log.waitFor(
      [](const std::vector<EventLog::Event> &e, int) {
        for (const auto &x : e)
          if (x.type == wire_type(FrameType::CAMERA_CONTROL_RESPONSE)) return true;
        return false;
      },
      3000));
  stop = true;
  pusher.join();
  Bytes reply;
  // The same kind of command that the open exchange would have blocked now succeeds, which shows
  // that the completion released the block.
  EXPECT_EQ(command(client, T(FrameType::TIME), {}, 3000, &reply), 0);

  const auto completions = log.events(T(FrameType::CAMERA_CONTROL_RESPONSE));
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].sequence, seq);
  EXPECT_EQ(completions[0].payload, Bytes(8, 7));
  // The PONG with the matching sequence was neither taken as the completion nor passed on as an
  // event, and replies to commands do not leak into the callback.
  EXPECT_TRUE(log.events(T(FrameType::PONG)).empty());
  EXPECT_TRUE(log.events(T(FrameType::TIME_RESPONSE)).empty());
  EXPECT_GT(log.events(T(FrameType::HEARTBEAT)).size(), 0u);
}

// Each kind of asynchronous request has its own conditions and its own refusal code. Camera
// control gives EINVAL for a malformed request and EBUSY for bad timing, while live rows and
// recording give ESYSTEM when another exchange is open.
TEST_F(FlatClientTest, AsynchronousKindRules) {
  ASSERT_EQ(open(), 0);
  orvex_roziraz_set_keepalive(client, 0, 1000);
  // Both requests stay unanswered, so their exchanges remain open until the test itself sends the
  // closing frame.
  agent.silence(T(FrameType::EXPOSURE_SET));
  agent.silence(T(FrameType::VIDEO_START));
  Bytes get(8, 0);
  le::store16(get.data(), 1);
  le::store16(get.data() + 2, 8);
  Bytes bad_get = get;
  le::store16(bad_get.data() + 2, 9);
  // Camera control needs a well-formed request and streaming on.
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::CAMERA_CONTROL_GET), bad_get.data(), 8, nullptr),
            ORVEX_ROZIRAZ_EINVAL);
  // The 8 bytes that make a valid GET are not a valid SET, so the payload is checked against the
  // type it is sent with.
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::CAMERA_CONTROL_SET), get.data(), 8, nullptr),
            ORVEX_ROZIRAZ_EINVAL);
  // This request is well formed and fails just because streaming is off. The two calls above had
  // the same problem but returned EINVAL, so the form is checked before the state.
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::CAMERA_CONTROL_GET), get.data(), 8, nullptr),
            ORVEX_ROZIRAZ_EBUSY);

  // Live rows and recording requests are tracked one at a time.
  Bytes rows(44, 0);
  le::store16(rows.data(), 4);
  le::store16(rows.data() + 2, 44);
  uint32_t rows_seq = 0;
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::EXPOSURE_SET), rows.data(), 44, &rows_seq), 0);
  const Bytes rec = videoStart(15);
  // The row request is still open, so a recording request cannot start: the two kinds share the
  // limit of one exchange at a time.
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_START), rec.data(), 20, nullptr),
            ORVEX_ROZIRAZ_ESYSTEM);
  ASSERT_TRUE(agent.send(T(FrameType::EXPOSURE_RESPONSE), rows_seq, Bytes(44, 1)));
  ASSERT_TRUE(log.waitForCount(1, 3000));
  uint32_t rec_seq = 0;
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_START), rec.data(), 20, &rec_seq), 0);
  // An ERROR with the sequence of the recording request closes that exchange just as a status
  // would, and the callback receives it.
  ASSERT_TRUE(agent.send(T(FrameType::ERROR), rec_seq, errorPayload(19, "source recording transaction unavailable")));
  ASSERT_TRUE(log.waitForCount(2, 3000));
  const auto events = log.events();
  EXPECT_EQ(events[0].type, T(FrameType::EXPOSURE_RESPONSE));
  EXPECT_EQ(events[0].sequence, rows_seq);
  EXPECT_EQ(events[1].type, T(FrameType::ERROR));
  EXPECT_EQ(events[1].sequence, rec_seq);
  // Mode 15 put the link in credit mode: a stray ERROR now reaches the callback,
  // a stray other reply does not.
  ASSERT_TRUE(agent.send(T(FrameType::PONG), 999, Bytes(16, 0)));
  ASSERT_TRUE(agent.send(T(FrameType::ERROR), 998, errorPayload(44, "stream acknowledgement from non-owner")));
  ASSERT_TRUE(log.waitForCount(3, 3000));
  EXPECT_EQ(log.events().back().sequence, 998u);
  EXPECT_TRUE(log.events(T(FrameType::PONG)).empty());
}

// The reverse of the camera-control block: while a synchronous command waits for its reply,
// tracked asynchronous requests are turned away, and the agent sees none of them.
TEST_F(FlatClientTest, PendingCommandRefusesTrackedAsynchronousRequests) {
  ASSERT_EQ(open(), 0);
  orvex_roziraz_set_keepalive(client, 0, 1000);
  orvex_roziraz_set_streaming(client, 1);
  agent.silence(T(FrameType::TIME));
  agent.silence(T(FrameType::CAMERA_CONTROL_GET));
  int command_rc = 1;
  // The command must run on its own thread because it blocks until the TIME_RESPONSE that the test
  // sends further down.
  std::thread cmd([&] { command_rc = command(client, T(FrameType::TIME)); });
  // Once the agent has the TIME request, the command is certainly outstanding. Without this wait
  // the requests below could get in ahead of it and be accepted.
  ASSERT_TRUE(agent.waitForCount(T(FrameType::TIME), 1, 3000));
  Bytes get(8, 0);
  le::store16(get.data(), 1);
  le::store16(get.data() + 2, 8);
  Bytes rows(44, 0);
  le::store16(rows.data(), 4);
  le::store16(rows.data() + 2, 44);
  const Bytes rec = videoStart(31);
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::CAMERA_CONTROL_GET), get.data(), 8, nullptr),
            ORVEX_ROZIRAZ_EBUSY);
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::EXPOSURE_SET), rows.data(), 44, nullptr),
            ORVEX_ROZIRAZ_ESYSTEM);
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_START), rec.data(), 20, nullptr),
            ORVEX_ROZIRAZ_ESYSTEM);
  ASSERT_TRUE(agent.send(T(FrameType::TIME_RESPONSE), agent.lastSequence(T(FrameType::TIME)), Bytes(8, 0)));
  // Joining first makes it legal to read command_rc, a plain int written by the other thread.
  cmd.join();
  EXPECT_EQ(command_rc, 0);
  EXPECT_EQ(agent.count(T(FrameType::CAMERA_CONTROL_GET)) + agent.count(T(FrameType::EXPOSURE_SET)) +
                agent.count(T(FrameType::VIDEO_START)),
            0u);
  // With the command answered the same request goes out.
  uint32_t seq = 0;
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::CAMERA_CONTROL_GET), get.data(), 8, &seq), 0);
  EXPECT_NE(seq, 0u);
}

// A recording request, unlike camera control, leaves ordinary commands free to run while its
// completion is on the way, and that completion still finds its exchange afterwards.
TEST_F(FlatClientTest, LateRecordingCompletionArrivesBetweenCommands) {
  ASSERT_EQ(open(), 0);
  // The peer answers the recording request 200 ms later, on its own.
  agent.once(T(FrameType::VIDEO_START),
             Action{{Out{T(FrameType::VIDEO_STATUS), videoStatus(1, 4, 63), std::nullopt, 0, 200}},
                    false});
  agent.reply(T(FrameType::TIME), T(FrameType::TIME_RESPONSE), Bytes(8, 0));
  const Bytes rec = videoStart(63);
  uint32_t seq = 0;
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_START), rec.data(), 20, &seq), 0);
  ASSERT_EQ(command(client, T(FrameType::TIME)), 0);
  // TIME has been answered while the status is still held back by its 200 ms delay, so the command
  // did not wait for the recording and did not take its frame.
  EXPECT_TRUE(log.events(T(FrameType::VIDEO_STATUS)).empty());
  ASSERT_TRUE(log.waitForCount(1, 3000));
  const auto e = log.events().at(0);
  EXPECT_EQ(e.type, T(FrameType::VIDEO_STATUS));
  EXPECT_EQ(e.sequence, seq);
  EXPECT_EQ(le::load32(e.payload.data() + 16), 63u);
  // The exchange is over: a new recording request is accepted.
  agent.silence(T(FrameType::VIDEO_START));
  EXPECT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_START), rec.data(), 20, &seq), 0);
}

TEST_F(FlatClientTest, StrayErrorIsDroppedOutsideCreditMode) {
  ASSERT_EQ(open(), 0);
  // Sequence 777 belongs to no request and the link is not in credit mode, so this ERROR must
  // leave no trace in the log.
  ASSERT_TRUE(agent.send(T(FrameType::ERROR), 777, errorPayload(44, "x")));
  // Sequence 0 (frames the agent sends on its own) is no outstanding exchange:
  // an idle exchange slot holds 0 too, and must not take them. An ERROR of
  // sequence 0 is the agent's own report and reaches the callback in any
  // mode; the other frames of sequence 0 are dropped.
  ASSERT_TRUE(agent.send(T(FrameType::ERROR), 0, errorPayload(20, "camera stream error")));
  ASSERT_TRUE(agent.send(T(FrameType::CAMERA_CONTROL_RESPONSE), 0, Bytes(8, 0)));
  ASSERT_TRUE(agent.send(T(FrameType::EXPOSURE_RESPONSE), 0, Bytes(44, 0)));
  ASSERT_TRUE(agent.send(T(FrameType::VIDEO_STATUS), 0, videoStatus(1, 4, 0)));
  ASSERT_TRUE(agent.send(T(FrameType::SENSOR_BOARD_UPGRADE_STATUS), 0, sensorBoardStatus(0, 5)));
  Bytes hb(8, 0);
  // The heartbeat goes out last and serves as a marker: frames are handled in order, so when it is
  // logged all the earlier ones have been either delivered or dropped. Two events remain, the
  // ERROR of sequence 0 and this heartbeat.
  ASSERT_TRUE(agent.push(T(FrameType::HEARTBEAT), hb));
  ASSERT_TRUE(log.waitForCount(2, 3000));
  EXPECT_EQ(log.events()[0].type, T(FrameType::ERROR));
  EXPECT_EQ(log.events()[1].type, T(FrameType::HEARTBEAT));
  EXPECT_EQ(log.events().size(), 2u);
}

// A commit is answered by several frames, so the client cannot drop the exchange at the first one.
// It stays open through progress reports and closes on a final state, a code other than 0 or an
// ERROR.
TEST_F(FlatClientTest, SensorBoardCommitStaysTrackedThroughProgressFrames) {
  ASSERT_EQ(open(), 0);
  agent.silence(T(FrameType::SENSOR_BOARD_UPGRADE_COMMIT));
  // The third case has state 5, which by itself means progress; the code 3 is what makes it final.
  struct Case {
    const char *name;
    Bytes final_frame;
    uint8_t final_type;
  } cases[] = {
      {"verified", sensorBoardStatus(0, 3), T(FrameType::SENSOR_BOARD_UPGRADE_STATUS)},
      {"failed", sensorBoardStatus(0, 4), T(FrameType::SENSOR_BOARD_UPGRADE_STATUS)},
      {"error code", sensorBoardStatus(3, 5), T(FrameType::SENSOR_BOARD_UPGRADE_STATUS)},
      {"ERROR frame", errorPayload(53, "upgrade in progress"), T(FrameType::ERROR)},
  };
  // Counts logged events over all cases, since the log is not cleared between them. Each case adds
  // five: three progress frames, the final one and the heartbeat. In the first case these are
  // indexes 0 to 2, 3 and 4.
  size_t seen = 0;
  for (const auto &tc : cases) {
    const Bytes commit(4, 0);
    uint32_t seq = 0;
    ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::SENSOR_BOARD_UPGRADE_COMMIT),
                                           commit.data(), 4, &seq),
              0);
    // Programming progress: state 5, code 0, any number of frames.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(agent.send(T(FrameType::SENSOR_BOARD_UPGRADE_STATUS), seq, sensorBoardStatus(0, 5)));
    ASSERT_TRUE(agent.send(tc.final_type, seq, tc.final_frame));
    // After the end, a further status with that sequence is no longer routed.
    ASSERT_TRUE(agent.send(T(FrameType::SENSOR_BOARD_UPGRADE_STATUS), seq, sensorBoardStatus(0, 5)));
    Bytes hb(8, 0);
    ASSERT_TRUE(agent.push(T(FrameType::HEARTBEAT), hb));
    seen += 5;
    ASSERT_TRUE(log.waitForCount(seen, 3000)) << tc.name;
    const auto events = log.events();
    for (size_t i = seen - 5; i < seen - 2; ++i) {
      EXPECT_EQ(events[i].sequence, seq) << tc.name;
      EXPECT_EQ(events[i].type, T(FrameType::SENSOR_BOARD_UPGRADE_STATUS)) << tc.name;
    }
    // The final frame sits directly before the heartbeat, so the late status between them was
    // dropped.
    EXPECT_EQ(events[seen - 2].type, tc.final_type) << tc.name;
    EXPECT_EQ(events[seen - 1].type, T(FrameType::HEARTBEAT)) << tc.name;
  }
}

// --- capture credit -------------------------------------------------------------

TEST_F(FlatClientTest, AcknowledgementsStopAfterVideoStopInCreditMode) {
  ASSERT_EQ(open(), 0);
  // The test sends KEEPALIVE frames itself as markers and counts them, so automatic ones would
  // spoil the counts.
  orvex_roziraz_set_keepalive(client, 0, 1000);
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(1, 4, 7));
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(0, 4, 7));
  const Bytes a = ack(5);
  uint32_t seq = 0;
  // Outside credit mode acknowledgements always go out, also after a stop.
  ASSERT_EQ(command(client, T(FrameType::VIDEO_STOP)), 0);
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_ACK), a.data(), 8, &seq), 0);
  EXPECT_NE(seq, 0u);
  // Mode 7 goes out as a synchronous command here, so credit mode is entered through this path as
  // well as through the asynchronous recording request.
  ASSERT_EQ(command(client, T(FrameType::VIDEO_START), videoStart(7)), 0);
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_ACK), a.data(), 8, &seq), 0);
  EXPECT_NE(seq, 0u);
  ASSERT_EQ(command(client, T(FrameType::VIDEO_STOP)), 0);
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_ACK), a.data(), 8, &seq), 0);
  // Success with sequence 0 is how a suppressed acknowledgement looks; a frame that really went
  // out has another number, as in the two sends above.
  EXPECT_EQ(seq, 0u);
  // A marker orders the record: the suppressed acknowledgement never arrives.
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::KEEPALIVE), nullptr, 0, &seq), 0);
  ASSERT_TRUE(agent.waitForCount(T(FrameType::KEEPALIVE), 1, 3000));
  // Two acknowledgements were sent, one before credit mode and one during it. The third was held
  // back, and the marker behind it shows that it is not merely late.
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_ACK)), 2u);
  // A new credit-mode start allows them again.
  ASSERT_EQ(command(client, T(FrameType::VIDEO_START), videoStart(7)), 0);
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_ACK), a.data(), 8, &seq), 0);
  EXPECT_NE(seq, 0u);
  EXPECT_TRUE(agent.waitForCount(T(FrameType::VIDEO_ACK), 3, 3000));
  // IMU_STOP ends them as VIDEO_STOP does.
  agent.reply(T(FrameType::IMU_STOP), T(FrameType::IMU_STATUS), imuStatus(0, 1));
  ASSERT_EQ(command(client, T(FrameType::IMU_STOP)), 0);
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::VIDEO_ACK), a.data(), 8, &seq), 0);
  EXPECT_EQ(seq, 0u);
  ASSERT_EQ(orvex_roziraz_send_async_raw(client, T(FrameType::KEEPALIVE), nullptr, 0, &seq), 0);
  ASSERT_TRUE(agent.waitForCount(T(FrameType::KEEPALIVE), 2, 3000));
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_ACK)), 3u);
}

// --- aggregate capture ----------------------------------------------------------

TEST_F(FlatClientTest, AggregateCaptureStartAndStop) {
  ASSERT_EQ(open(), 0);
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(1, 4, 0));
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imuStatus(1, 2));
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(0, 4, 0));

  // Each entry breaks one field: a rate of 31, an IMU rate of 400, or 0 or 3 sensors. The values
  // beside them are valid, as the accepted config below shows for 800 and 2.
  const orvex_roziraz_capture_config bad[] = {{31, 800, 1}, {30, 400, 1}, {30, 800, 0}, {30, 800, 3}};
  for (const auto &cfg : bad) EXPECT_EQ(orvex_roziraz_start(client, &cfg), ORVEX_ROZIRAZ_EINVAL);
  EXPECT_EQ(orvex_roziraz_start(client, nullptr), ORVEX_ROZIRAZ_EINVAL);

  const orvex_roziraz_capture_config cfg{25, 800, 2};
  ASSERT_EQ(orvex_roziraz_start(client, &cfg), 0) << lastError();
  // The first config value ends up at offset 8 of the video request. The last four bytes, the
  // mode, stay 0, so an aggregate capture does not ask for one of the recording modes used above.
  Bytes video(20, 0);
  le::store32(video.data(), 1280);
  le::store32(video.data() + 4, 1024);
  le::store32(video.data() + 8, 25);
  le::store32(video.data() + 12, 4194304);
  EXPECT_EQ(agent.received(T(FrameType::VIDEO_START)).at(0).payload, video);
  // The IMU request puts the sensor count first and the rate second, the other way round from the
  // config: {25, 800, 2} becomes 2, 800 and a zero word.
  Bytes imu(12, 0);
  le::store32(imu.data(), 2);
  le::store32(imu.data() + 4, 800);
  EXPECT_EQ(agent.received(T(FrameType::IMU_START)).at(0).payload, imu);

  EXPECT_EQ(orvex_roziraz_start(client, &cfg), ORVEX_ROZIRAZ_EBUSY);
  EXPECT_EQ(lastError(), "aggregate capture is already active");
  ASSERT_EQ(orvex_roziraz_stop(client), 0);
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_STOP)), 1u);
  // Stopping the video ends the whole capture, so no separate IMU_STOP may go out.
  EXPECT_EQ(agent.count(T(FrameType::IMU_STOP)), 0u);
  EXPECT_EQ(orvex_roziraz_stop(client), 0) << "stop when not streaming is a no-op";
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_STOP)), 1u);

  // Close while streaming stops capture first.
  ASSERT_EQ(orvex_roziraz_start(client, &cfg), 0);
  orvex_roziraz_close(client);
  // The handle is gone after close, so the member is cleared to keep later code from using it.
  client = nullptr;
  // One VIDEO_STOP came from the explicit stop and one from the close; the stop without a running
  // capture added none.
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_STOP)), 2u);
}

// A start that fails half way must not leave video running, and the error the caller sees must be
// the one that caused the failure, not one from the cleanup.
TEST_F(FlatClientTest, AggregateCaptureFailures) {
  ASSERT_EQ(open(), 0);
  // Zero is accepted for both rates, although other unsupported values such as 31 and 400 are
  // refused.
  const orvex_roziraz_capture_config cfg{0, 0, 1};
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(0, 4, 0));

  // A VIDEO_STATUS with three cameras is refused and video stopped again.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(1, 3, 0));
  EXPECT_EQ(orvex_roziraz_start(client, &cfg), ORVEX_ROZIRAZ_EBADRESPONSE);
  EXPECT_EQ(lastError(), "agent returned invalid VIDEO_START status");
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_STOP)), 1u);

  // An IMU_START refusal keeps its own text; video is stopped.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(1, 4, 0));
  agent.error(T(FrameType::IMU_START), 3, "invalid IMU start sensors=1 rate=0");
  // The cleanup stop is made to fail too. The last error must still be the IMU_START text, so the
  // result of this stop may not overwrite it.
  agent.error(T(FrameType::VIDEO_STOP), 14, "sensor-board idle teardown unconfirmed");
  EXPECT_EQ(orvex_roziraz_start(client, &cfg), ORVEX_ROZIRAZ_EREJECTED);
  EXPECT_EQ(lastError(), "agent rejected command 0x08: code=3 invalid IMU start sensors=1 rate=0");
  // One stop followed the bad video status and one the refused IMU start, so each failed start
  // cleans up after itself.
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_STOP)), 2u);

  // An IMU_STATUS with the wrong sensor count.
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imuStatus(1, 2));
  EXPECT_EQ(orvex_roziraz_start(client, &cfg), ORVEX_ROZIRAZ_EBADRESPONSE);
  EXPECT_EQ(lastError(), "agent returned invalid IMU_START status");

  // A stop the agent does not confirm.
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imuStatus(1, 1));
  // The agent answers the stop with active still 1. An answer of the right type is not enough; the
  // status has to say that video is off.
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(1, 4, 0));
  ASSERT_EQ(orvex_roziraz_start(client, &cfg), 0) << lastError();
  EXPECT_EQ(orvex_roziraz_stop(client), ORVEX_ROZIRAZ_EBADRESPONSE);
  EXPECT_EQ(lastError(), "agent did not stop aggregate capture");
  // Puts the confirming answer back, so that any later VIDEO_STOP on this connection is answered
  // normally.
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(0, 4, 0));
}

// --- GNSS timing status ----------------------------------------------------------

TEST_F(FlatClientTest, GnssStatusTakesTheVersion5Form) {
  ASSERT_EQ(open(), 0);
  GnssTimingStatusWire w;  // consistent, online, synchronised, with a fix
  agent.reply(T(FrameType::GNSS_TIMING_STATUS), T(FrameType::GNSS_TIMING_STATUS_RESPONSE),
              encodeGnssTimingStatus(w));
  orvex_roziraz_gnss_status st{};
  ASSERT_EQ(orvex_roziraz_get_gnss_status(client, &st), 0) << lastError();
  EXPECT_TRUE(agent.received(T(FrameType::GNSS_TIMING_STATUS)).at(0).payload.empty());
  EXPECT_EQ(st.version, 5);
  // 0x7FF covers bits 0 to 10 and 0x40 is bit 6, so the expected value is 0x7BF.
  EXPECT_EQ(st.flags, 0x7FFu & ~0x40u);
  EXPECT_EQ(st.sensor_board_online, 1);
  EXPECT_EQ(st.nmea_fresh, 1);
  EXPECT_EQ(st.nmea_age_us, w.nmea_age_us);
  EXPECT_EQ(st.last_pps_utc_us, w.last_pps_utc_us);
  EXPECT_EQ(st.pps_valid, 1);
  EXPECT_EQ(st.pps_qualifier, w.pps_qualifier);
  EXPECT_EQ(st.pps_qualifier_threshold, 5000u);
  // The public names differ from those on the wire here: this age comes from reception_age_ms, and
  // nmea_status_updates further down comes from reception_updates.
  EXPECT_EQ(st.nmea_status_age_ms, w.reception_age_ms);
  EXPECT_EQ(st.pdop, w.pdop);
  EXPECT_EQ(st.vdop, w.vdop);
  EXPECT_EQ(st.satellites, w.satellites);
  EXPECT_EQ(st.fix_quality, w.fix_quality);
  EXPECT_EQ(st.fix_mode, w.fix_mode);
  EXPECT_EQ(st.nmea_status_updates, w.reception_updates);
  EXPECT_EQ(st.latitude_e7, w.latitude_e7);
  EXPECT_EQ(st.longitude_e7, w.longitude_e7);
  EXPECT_EQ(st.altitude_mm, w.altitude_mm);
  EXPECT_EQ(st.geoid_separation_mm, w.geoid_separation_mm);
  EXPECT_EQ(st.utc_time_of_day_ms, w.utc_time_of_day_ms);
  EXPECT_EQ(st.position_valid, 1);

  // Each entry changes a valid default status in one respect, so the refusal comes from that rule.
  // The qualifier 4999 is one below the threshold of 5000, and flag bit 11 is the first above the
  // known range 0x7FF.
  struct Bad {
    const char *name;
    GnssTimingStatusWire wire;
  } bad[] = {
      {"qualifier below threshold", [] {
         GnssTimingStatusWire x;
         x.pps_qualifier = 4999;
         return x;
       }()},
      {"version 4", [] {
         GnssTimingStatusWire x;
         x.version = 4;
         return x;
       }()},
      {"flag bit 11", [] {
         GnssTimingStatusWire x;
         x.flags |= 1u << 11;
         return x;
       }()},
      {"more out-of-target than samples", [] {
         GnssTimingStatusWire x;
         // Four samples out of target among three taken cannot be true, so the client compares the
         // two counters and not just their separate ranges.
         x.refclock_sample_count = 3;
         x.refclock_out_of_target = 4;
         return x;
       }()},
  };
  for (const auto &b : bad) {
    agent.reply(T(FrameType::GNSS_TIMING_STATUS), T(FrameType::GNSS_TIMING_STATUS_RESPONSE),
                encodeGnssTimingStatus(b.wire));
    EXPECT_EQ(orvex_roziraz_get_gnss_status(client, &st), ORVEX_ROZIRAZ_EBADRESPONSE) << b.name;
    EXPECT_EQ(lastError(), "invalid GPS/GNSS status response") << b.name;
  }
  agent.error(T(FrameType::GNSS_TIMING_STATUS), 60, "monotonic clock unavailable");
  // An ERROR from the agent is a rejection and differs from a malformed status, so a caller can
  // tell a refusing agent from a bad reply.
  EXPECT_EQ(orvex_roziraz_get_gnss_status(client, &st), ORVEX_ROZIRAZ_EREJECTED);
  EXPECT_EQ(orvex_roziraz_get_gnss_status(client, nullptr), ORVEX_ROZIRAZ_EINVAL);
}

// --- RTK corrections ------------------------------------------------------------

Bytes rtkStatus(uint32_t flags, uint16_t enum_a) {
  Bytes p(96, 0);
  le::store16(p.data(), 2);
  le::store16(p.data() + 2, 96);
  le::store32(p.data() + 4, flags);
  le::store32(p.data() + 8, 77);
  le::store16(p.data() + 12, enum_a);
  le::store16(p.data() + 14, 5);
  for (int i = 0; i < 9; ++i) le::store64(p.data() + 16 + 8 * i, 1000u + i);
  le::store16(p.data() + 88, 3);
  return p;
}

// With the agent refusing all four RTK requests, every call has to pass on the refusal, and a long
// transfer has to give up early.
TEST_F(FlatClientTest, RtkCorrectionsAgainstTheAgentStopAtTheFirstRefusal) {
  ASSERT_EQ(open(), 0);
  for (uint8_t t = 23; t <= 26; ++t) agent.error(t, 145, "RTK correction path is not supported");
  orvex_roziraz_rtk_correction_status st{};
  EXPECT_EQ(orvex_roziraz_begin_rtk_corrections(client, &st), ORVEX_ROZIRAZ_EREJECTED);
  EXPECT_EQ(lastError(), "agent rejected command 0x17: code=145 RTK correction path is not supported");
  const Bytes begin = {2, 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(agent.received(23).at(0).payload, begin);
  // 40000 bytes need three frames, as the next test shows. The agent refuses the first, so the
  // count of one proves that the rest is not sent.
  Bytes data(40000, 0x5A);
  EXPECT_EQ(orvex_roziraz_send_rtk_corrections(client, data.data(), 40000, &st), ORVEX_ROZIRAZ_EREJECTED);
  EXPECT_EQ(agent.count(24), 1u);
  EXPECT_EQ(orvex_roziraz_end_rtk_corrections(client, &st), ORVEX_ROZIRAZ_EREJECTED);
  // Finding the text at position 0 with rfind is a prefix test, so the agent's own wording after
  // the code is left open.
  EXPECT_EQ(lastError().rfind("agent rejected command 0x19: code=145", 0), 0u);
  EXPECT_EQ(orvex_roziraz_get_rtk_correction_status(client, &st), ORVEX_ROZIRAZ_EREJECTED);
  EXPECT_EQ(lastError().rfind("agent rejected command 0x1a: code=145", 0), 0u);
  EXPECT_EQ(orvex_roziraz_send_rtk_corrections(client, nullptr, 4, &st), ORVEX_ROZIRAZ_EINVAL);
  EXPECT_EQ(orvex_roziraz_send_rtk_corrections(client, data.data(), 0, &st), ORVEX_ROZIRAZ_EINVAL);
}

// The transfer is cut into frames of at most 16384 bytes, and the last answer is decoded into the
// caller's status.
TEST_F(FlatClientTest, RtkCorrectionsWithAnAnsweringPeer) {
  ASSERT_EQ(open(), 0);
  // 0x0B sets bits 0, 1 and 3, which explains the decoded flags below. Bit 3 is valid just because
  // the second argument, enum_a, is 1; the first bad case sets it with 2 and is refused.
  agent.reply(24, T(FrameType::RTK_CORRECTION_STATUS_RESPONSE), rtkStatus(0x0B, 1));
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  orvex_roziraz_rtk_correction_status st{};
  ASSERT_EQ(orvex_roziraz_send_rtk_corrections(client, data.data(), 40000, &st), 0) << lastError();
  const auto frames = agent.received(24);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.size(), 16384u);
  EXPECT_EQ(frames[1].payload.size(), 16384u);
  // The remainder after two full frames: 40000 - 2 x 16384 = 7232.
  EXPECT_EQ(frames[2].payload.size(), 7232u);
  Bytes joined;
  for (const auto &f : frames) joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  EXPECT_EQ(joined, data);
  EXPECT_EQ(st.version, 2);
  EXPECT_EQ(st.status_flags, 0x0Bu);
  EXPECT_EQ(st.flag_bit0, 1);
  EXPECT_EQ(st.flag_bit2, 0);
  EXPECT_EQ(st.flag_bit3, 1);
  EXPECT_EQ(st.status_value, 77u);
  EXPECT_EQ(st.enum_a, 1u);
  EXPECT_EQ(st.enum_b, 5u);
  EXPECT_EQ(st.enum_c, 3u);
  // The ninth and last counter, 1000 + 8. Reading it correctly shows that all nine have the
  // expected width and start.
  EXPECT_EQ(st.counters[8], 1008u);

  struct Bad {
    const char *name;
    Bytes payload;
  } bad[] = {
      {"flag 3 without enum_a 1", rtkStatus(0x08, 2)},
      {"flag bit 7", rtkStatus(0x80, 1)},
      {"enum_a 4", rtkStatus(0, 4)},
      {"reserved u32", [] {
         Bytes p = rtkStatus(0, 1);
         // Byte 92 belongs to the reserved word at the end, which has to be zero.
         p[92] = 1;
         return p;
       }()},
      {"95 bytes", [] {
         Bytes p = rtkStatus(0, 1);
         p.pop_back();
         return p;
       }()},
  };
  for (const auto &b : bad) {
    // The bad replies are fetched through the status request, type 26, which runs the same kind of
    // reply without sending correction data.
    agent.reply(26, T(FrameType::RTK_CORRECTION_STATUS_RESPONSE), b.payload);
    EXPECT_EQ(orvex_roziraz_get_rtk_correction_status(client, &st), ORVEX_ROZIRAZ_EBADRESPONSE) << b.name;
    EXPECT_EQ(lastError(), "invalid CORS/RTK status response") << b.name;
  }
}

// --- end of the connection --------------------------------------------------------

TEST_F(FlatClientTest, DisconnectWakesEveryWaiter) {
  orvex_roziraz_config cfg = config();
  // With a limit of 60 seconds or none at all, no thread can return in time through its own
  // timeout; a quick return has to come from the disconnect.
  cfg.command_timeout_ms = 60000;
  ASSERT_EQ(open(cfg), 0);
  agent.silence(T(FrameType::TIME));
  // The results start at 0, the success code, so each ECLOSED below must have been returned by its
  // call.
  int command_rc = 0, imu_rc = 0, set_rc = 0;
  std::thread cmd([&] { command_rc = command(client, T(FrameType::TIME), {}, ORVEX_ROZIRAZ_WAIT_FOREVER); });
  std::thread imu([&] {
    orvex_roziraz_imu_sample s{};
    imu_rc = orvex_roziraz_read_imu(client, &s, ORVEX_ROZIRAZ_WAIT_FOREVER);
  });
  std::thread sets([&] {
    orvex_roziraz_frame_set fs{};
    set_rc = orvex_roziraz_read_frame_set(client, &fs, 60000);
  });
  // Makes sure the command is waiting for its reply before the connection is cut.
  ASSERT_TRUE(agent.waitForCount(T(FrameType::TIME), 1, 3000));
  agent.disconnect();
  cmd.join();
  imu.join();
  sets.join();
  EXPECT_EQ(command_rc, ORVEX_ROZIRAZ_ECLOSED);
  EXPECT_EQ(imu_rc, ORVEX_ROZIRAZ_ECLOSED);
  EXPECT_EQ(set_rc, ORVEX_ROZIRAZ_ECLOSED);
  EXPECT_TRUE(log.waitForEnd(3000));
  // The end is reported to the callback once, however many calls were waiting.
  EXPECT_EQ(log.ends(), 1);
  EXPECT_EQ(command(client, T(FrameType::TIME)), ORVEX_ROZIRAZ_ECLOSED);
  // A command issued after the end fails with a text of its own, different from the one that names
  // the cause of the disconnect.
  EXPECT_EQ(lastError(), "agent connection is closed");
}

TEST_F(FlatClientTest, WriteTimeoutShutsTheConnectionDown) {
  ASSERT_EQ(open(), 0);
  orvex_roziraz_set_keepalive(client, 0, 1000);
  agent.pauseReading();
  // A payload of the largest size does not fit into the socket buffers while the agent is not
  // reading, so the 200 ms limit expires during the write, before any reply could be awaited.
  Bytes big(orvex::wire::kMaxPayload, 0xAB);
  EXPECT_EQ(command(client, T(FrameType::DEVICE_INFO), big, 200), ORVEX_ROZIRAZ_ETIMEOUT);
  agent.resumeReading();
  // The half-written frame ends the connection: the socket is shut down, and
  // the receive thread reports that next.
  EXPECT_TRUE(log.waitForEnd(3000));
  // The stored text is now the one from the receive thread. Just its start is compared, since the
  // cause behind the colon depends on the system.
  EXPECT_EQ(lastError().rfind("agent socket disconnected: ", 0), 0u) << lastError();
  EXPECT_EQ(command(client, T(FrameType::TIME)), ORVEX_ROZIRAZ_ECLOSED);
}

TEST_F(FlatClientTest, AsynchronousWriteCutShortEndsTheConnection) {
  // The writer behind keepalives and acknowledgements: a frame it could not
  // finish must not stay half on the socket, where the next frame would be
  // read as its rest.
  ASSERT_EQ(open(), 0);
  orvex_roziraz_set_keepalive(client, 0, 1000);
  agent.pauseReading();
  // More than the socket holds while the peer does not read: the header and
  // part of the payload go out, the rest times out.
  const Bytes big(4u << 20, 0x5A);
  // Calls the internal writer directly. A write cut short gives ESYSTEM here, while the
  // synchronous command in the test above reports the same situation as ETIMEOUT.
  EXPECT_EQ(orvex_client_send_async(client, T(FrameType::VIDEO_ACK), big.data(),
                                    static_cast<uint32_t>(big.size())),
            ORVEX_ROZIRAZ_ESYSTEM);
  agent.resumeReading();
  EXPECT_TRUE(log.waitForEnd(5000));
  EXPECT_TRUE(agent.waitForPeerClose(5000));
  // The next frame is refused before it reaches the socket, so its bytes cannot be taken for the
  // missing part of the large one.
  EXPECT_EQ(orvex_client_send_async(client, T(FrameType::KEEPALIVE), nullptr, 0),
            ORVEX_ROZIRAZ_ECLOSED);
  EXPECT_EQ(command(client, T(FrameType::TIME)), ORVEX_ROZIRAZ_ECLOSED);
  // The agent records complete frames, so the broken one must not appear as an acknowledgement.
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_ACK)), 0u);
}

TEST_F(FlatClientTest, DisconnectTextNamesTheCause) {
  ASSERT_EQ(open(), 0);
  agent.disconnect();
  ASSERT_TRUE(log.waitForEnd(3000));
  EXPECT_EQ(lastError().rfind("agent socket disconnected: ", 0), 0u) << lastError();
}

TEST_F(FlatClientTest, RestartedAgentIsANewProcess) {
  ASSERT_EQ(open(), 0);
  // Taken before the restart, because afterwards the agent reports the values of its new process.
  const uint32_t pid = agent.pid();
  const uint64_t start = agent.startUs();
  agent.restart();
  ASSERT_TRUE(log.waitForEnd(3000));
  // A client does not reconnect by itself. The old handle has to be closed and a new one opened to
  // reach the restarted agent.
  orvex_roziraz_close(client);
  client = nullptr;
  EXPECT_NE(agent.pid(), pid);
  EXPECT_GT(agent.startUs(), start);
  ASSERT_EQ(open(), 0);
  Bytes reply;
  // Sends the same HELLO bytes as open does, this time through the raw command, because open does
  // not hand out the reply that holds the process id and start time.
  ASSERT_EQ(command(client, T(FrameType::HELLO), Bytes{1, 0, 20, 0, '1', '.', '3', '.', '0', 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0},
                    3000, &reply),
            0);
  // The process id is a 32-bit value at offset 56 of the HELLO reply and the start time a 64-bit
  // value at offset 64. Together they identify the new process, even if an id were used again.
  EXPECT_EQ(le::load32(reply.data() + 56), agent.pid());
  EXPECT_EQ(le::load64(reply.data() + 64), agent.startUs());
}

}  // namespace
}  // namespace orvex::test
