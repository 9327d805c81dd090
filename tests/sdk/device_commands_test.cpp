/*
 * Drives orvex client commands against a scripted agent. A test first registers a canned reply or
 * error for a frame type, then calls a client method and checks the decoded result or the thrown
 * text, and often the request bytes the agent recorded. The builders at the top lay out reply
 * payloads byte by byte, so an altered argument yields a reply the client must refuse. Within a
 * test, agent and client are shared by all steps: a start that succeeded leaves the client
 * streaming for the steps after it, and closing the client comes last because later commands can
 * no longer reach the agent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"

namespace {

using orvex::DeviceConfiguration;
using orvex::FrameType;
using orvex::LidarModel;
using orvex::wire_type;
using orvex::roziraz::ErrorCode;
using namespace orvex::test;

// The scripted agent is keyed by raw wire bytes, so frame types pass through this conversion
// before they reach it.
constexpr uint8_t T(FrameType t) { return wire_type(t); }

// Body of a VIDEO_STATUS reply, 20 bytes: active flag at 0, camera count at 1, rate at 2, width at
// 4, height at 8, byte budget at 12 and the mode word at 16. The start test reads these values
// back. A nonzero mode makes the client refuse the reply as unsupported video options.
Bytes videoStatus(bool active, uint32_t mode = 0) {
  Bytes p(20, 0);
  p[0] = active ? 1 : 0;
  p[1] = 4;
  put16(p, 2, 25);
  put32(p, 4, 1280);
  put32(p, 8, 1024);
  // 0x400000 is 4 MiB, the same budget the client puts into its start request.
  put32(p, 12, 0x400000);
  put32(p, 16, mode);
  return p;
}

// Body of an IMU_STATUS reply, 12 bytes: active flag, sensor count 2, rate 800, sample size 44 and
// an options word. Nonzero options make startImu throw even though the stream is marked active.
Bytes imuStatus(bool active, uint32_t options = 0) {
  Bytes p(12, 0);
  p[0] = active ? 1 : 0;
  p[1] = 2;
  put16(p, 2, 800);
  put32(p, 4, 44);
  put32(p, 8, options);
  return p;
}

// CONFIG_RESPONSE as the agent writes it.
struct ConfigWire {
  // These defaults differ from those of DeviceConfiguration (20 against 30 fps, quality 75 against
  // 88, baud 115200 against 460800), so a client that returned its own defaults instead of
  // decoding the reply would fail the read test.
  uint16_t version = 4;
  // Must equal the length of the payload; a reply that says 56 here is refused although it still
  // has 60 bytes.
  uint16_t size = 60;
  // One bit per setting: 1 for camera fps, 2 for IMU rate, 4 for MJPEG quality, 8 for GNSS baud.
  // 0xF means all four are present, and a reply with 7, which lacks the baud bit, is refused.
  uint32_t mask = 0xF;
  uint32_t camera_fps = 20;
  uint32_t imu_rate_hz = 800;
  uint32_t generation = 9;
  // With 0 here a save fails even if every stored value matches the request.
  uint32_t persisted = 1;
  uint32_t mjpeg_quality = 75;
  uint32_t gnss_uart_baud = 115200;
};
// The eight fields fill bytes 0 to 31; the other 28 stay zero. Fields are written one at a time at
// fixed offsets, so the memory layout of ConfigWire does not matter.
Bytes configPayload(const ConfigWire &w) {
  Bytes p(60, 0);
  put16(p, 0, w.version);
  put16(p, 2, w.size);
  put32(p, 4, w.mask);
  put32(p, 8, w.camera_fps);
  put32(p, 12, w.imu_rate_hz);
  put32(p, 16, w.generation);
  put32(p, 20, w.persisted);
  put32(p, 24, w.mjpeg_quality);
  put32(p, 28, w.gnss_uart_baud);
  return p;
}

class CommandsTest : public ClientTest {
 protected:
  // The client is connected before each test body runs, so tests here start with an open client
  // and no stream running.
  void SetUp() override { open(); }
  // Brings the client into the streaming state for tests of commands that are refused while a
  // stream runs.
  void startVideo() {
    agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true));
    (void)client.startVideo1280x1024(25);
    // A failed ASSERT returns from this helper, not from the test that called it. The macro also
    // needs the enclosing function to return void.
    ASSERT_TRUE(client.streamTransferActive());
  }
};

// Goes through a matching agent, then one with another sensor-board version, then a table of
// agents the client must turn away.
TEST_F(CommandsTest, HelloAndVersions) {
  HelloReply r;
  r.pid = 4242;
  r.start_us = 123456789;
  r.update_status = 2;
  r.update_version = "1.2.9";
  r.sensor_board_version = "3.4.5";
  agent.setHello(r);
  // Values not set on the reply above, such as protocol version 1 and the agent name, come from
  // HelloReply's own defaults, which describe an agent that matches this client.
  const auto info = client.hello();
  EXPECT_EQ(info.protocol_version, 1);
  EXPECT_EQ(info.header_size, 18);
  EXPECT_EQ(info.max_payload, 0x800000u);
  EXPECT_EQ(info.agent_name, "orvex-agent");
  EXPECT_EQ(info.agent_version, "1.3.0");
  EXPECT_EQ(info.agent_pid, 4242u);
  EXPECT_EQ(info.agent_start_us, 123456789u);
  EXPECT_EQ(info.last_update_result, 2);
  EXPECT_EQ(info.last_update_version, "1.2.9");
  EXPECT_EQ(info.sensor_board_version, "3.4.5");
  const auto hello = agent.received(T(FrameType::HELLO)).back().payload;
  // The request is two little-endian 16-bit numbers, 1 and 20, the second being the payload's
  // length, then the host version in a 16-byte field: five characters and eleven zeros.
  EXPECT_EQ(hello, (Bytes{1, 0, 20, 0, '1', '.', '3', '.', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(client.deviceVersions().summary, "agent 1.3.0 / sensor-board 3.4.5");
  r.sensor_board_version = "";
  agent.setHello(r);
  const auto v = client.deviceVersions();
  EXPECT_EQ(v.sensor_board, "unknown");
  EXPECT_EQ(v.summary, "agent 1.3.0 / sensor-board unknown");

  // A row applies one change to a default reply and names the error text it must cause.
  struct Row {
    std::string name;
    std::function<void(HelloReply &)> change;
    std::string text;
  };
  // The mismatch message quotes the agent's version whatever the real difference is, so a wrong
  // name, header size or protocol yields "1.3.0 does not match agent 1.3.0". The row 1.3.0x shows
  // that a matching prefix is not enough. The 107-byte reply fails on its form and gets another
  // message.
  const std::vector<Row> rows = {
      {"version 1.3.1", [](HelloReply &h) { h.version = "1.3.1"; },
       "Host SDK 1.3.0 does not match agent 1.3.1"},
      {"version 1.3.0x", [](HelloReply &h) { h.version = "1.3.0x"; },
       "Host SDK 1.3.0 does not match agent 1.3.0x"},
      {"another name", [](HelloReply &h) { h.name = "orvex-agent2"; },
       "Host SDK 1.3.0 does not match agent 1.3.0"},
      {"header size 20", [](HelloReply &h) { h.header_size = 20; },
       "Host SDK 1.3.0 does not match agent 1.3.0"},
      {"protocol 2", [](HelloReply &h) { h.protocol_version = 2; },
       "Host SDK 1.3.0 does not match agent 1.3.0"},
      {"107 bytes", [](HelloReply &h) { h.raw = Bytes(107, 0); }, "unexpected HELLO response"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so a change made by one row cannot carry over into the next.
    HelloReply bad;
    row.change(bad);
    agent.setHello(bad);
    expectThrowText<std::runtime_error>([&] { (void)client.hello(); }, row.text);
  }
}

// Each of the three commands first gets a good reply, then one with a wrong length or a wrong
// type.
TEST_F(CommandsTest, TimePingAndNetwork) {
  Bytes time(8, 0);
  // The value needs more than 32 bits, so a decoder that reads only half of the field would fail
  // here.
  put64(time, 0, 1'700'000'000'123ull);
  agent.reply(T(FrameType::TIME), T(FrameType::TIME_RESPONSE), time);
  EXPECT_EQ(client.boardTime(), 1'700'000'000'123ull);
  // Nine bytes are one too many: a reply that is too long is refused, not cut to the eight bytes
  // needed.
  agent.reply(T(FrameType::TIME), T(FrameType::TIME_RESPONSE), Bytes(9, 0));
  expectThrowText<std::runtime_error>([&] { (void)client.boardTime(); }, "unexpected TIME response");

  // The number ping returns sits in the first eight bytes; the second eight stay zero.
  Bytes pong(16, 0);
  put64(pong, 0, 17);
  agent.reply(T(FrameType::PING), T(FrameType::PONG), pong);
  EXPECT_EQ(client.ping(), 17u);
  // The bytes are the same as in the accepted reply and only the frame type differs, so this
  // failure comes from the type check.
  agent.reply(T(FrameType::PING), T(FrameType::TIME_RESPONSE), pong);
  expectThrowText<std::runtime_error>([&] { (void)client.ping(); }, "unexpected PING response");

  // The text fields follow each other without gaps: 4, 68, 84, 100, 116, 132, 150 and 214 are each
  // the previous offset plus its width, and 214 + 512 gives the total of 726.
  Bytes net(726, 0);
  put16(net, 0, 0xF);
  put16(net, 2, 2);
  putText(net, 4, "orvex-r7i", 64);
  putText(net, 68, "eth0", 16);
  putText(net, 84, "192.168.7.2", 16);
  putText(net, 100, "255.255.255.0", 16);
  putText(net, 116, "192.168.7.1", 16);
  putText(net, 132, "02:00:00:00:00:01", 18);
  putText(net, 150, "192.168.7.1", 64);
  // 512 characters fill the field and leave no terminating zero, so the decoder has to stop at the
  // field width.
  putText(net, 214, std::string(512, 'x'), 512);
  agent.reply(T(FrameType::NETWORK_INFO), T(FrameType::NETWORK_INFO_RESPONSE), net);
  const auto n = client.networkInfo();
  EXPECT_EQ(n.flags, 0xF);
  EXPECT_EQ(n.interface_count, 2);
  EXPECT_EQ(n.hostname, "orvex-r7i");
  EXPECT_EQ(n.interface, "eth0");
  EXPECT_EQ(n.ipv4, "192.168.7.2");
  EXPECT_EQ(n.netmask, "255.255.255.0");
  EXPECT_EQ(n.gateway, "192.168.7.1");
  EXPECT_EQ(n.mac, "02:00:00:00:00:01");
  EXPECT_EQ(n.dns, "192.168.7.1");
  EXPECT_EQ(n.interfaces, std::string(512, 'x')) << "a full field is taken whole";
  // 725 bytes, one short of the fixed size.
  net.pop_back();
  agent.reply(T(FrameType::NETWORK_INFO), T(FrameType::NETWORK_INFO_RESPONSE), net);
  expectThrowText<std::runtime_error>([&] { (void)client.networkInfo(); },
                                      "unexpected NETWORK response");
}

TEST_F(CommandsTest, DeviceConfigurationRead) {
  agent.reply(T(FrameType::CONFIG_GET), T(FrameType::CONFIG_RESPONSE), configPayload({}));
  const auto c = client.deviceConfiguration();
  EXPECT_EQ(c.camera_fps, 20u);
  EXPECT_EQ(c.imu_rate_hz, 800u);
  EXPECT_EQ(c.generation, 9u);
  EXPECT_TRUE(c.persisted);
  EXPECT_EQ(c.mjpeg_quality, 75u);
  EXPECT_EQ(c.gnss_uart_baud, 115200u);
  // Mask 7 lacks bit 8, the baud rate. A read has to return all four settings, so the client
  // refuses the reply.
  agent.reply(T(FrameType::CONFIG_GET), T(FrameType::CONFIG_RESPONSE), configPayload({.mask = 7}));
  expectThrowText<std::runtime_error>([&] { (void)client.deviceConfiguration(); },
                                      "unexpected CONFIG_GET response");
  // A default-constructed configuration has its own values, independent of what the agent reported
  // above.
  const DeviceConfiguration defaults;
  EXPECT_EQ(defaults.camera_fps, 30u);
  EXPECT_EQ(defaults.mjpeg_quality, 88u);
  EXPECT_EQ(defaults.gnss_uart_baud, 460800u);
}

// Bad arguments are caught on the host: each call throws invalid_argument and the agent sees no
// CONFIG_SET at all.
TEST_F(CommandsTest, SaveConfigurationRefusalsSendNothing) {
  struct Row {
    std::string name;
    DeviceConfiguration config;
    uint32_t mask;
    std::string text;
  };
  // Starts from the defaults and changes one field, so a row has a single bad value.
  auto cfg = [](std::function<void(DeviceConfiguration &)> f) {
    DeviceConfiguration c;
    f(c);
    return c;
  };
  // Mask 0 selects nothing, and 16 lies just above the four known bits, whose sum is 15. The other
  // rows pair a bad value with the bit that selects it. Most sit right at a limit: 0 and 31 around
  // the range 1 to 30, 0 and 100 around 1 to 99.
  const std::vector<Row> rows = {
      {"mask 0", {}, 0, "invalid device configuration field mask"},
      {"mask 16", {}, 16, "invalid device configuration field mask"},
      {"fps 0", cfg([](auto &c) { c.camera_fps = 0; }), 1,
       "camera_fps must be an integer from 1 through 30"},
      {"fps 31", cfg([](auto &c) { c.camera_fps = 31; }), 1,
       "camera_fps must be an integer from 1 through 30"},
      {"imu 400", cfg([](auto &c) { c.imu_rate_hz = 400; }), 2, "imu_rate_hz must be 800"},
      {"quality 0", cfg([](auto &c) { c.mjpeg_quality = 0; }), 4, "mjpeg_quality must be 1..99"},
      {"quality 100", cfg([](auto &c) { c.mjpeg_quality = 100; }), 4,
       "mjpeg_quality must be 1..99"},
      {"baud 1200", cfg([](auto &c) { c.gnss_uart_baud = 1200; }), 8,
       "unsupported GNSS UART baud rate"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    expectThrowText<std::invalid_argument>(
        [&] { (void)client.saveDeviceConfiguration(row.config, row.mask); }, row.text);
  }
  EXPECT_EQ(agent.count(T(FrameType::CONFIG_SET)), 0u);
}

// Rates and quality are locked while a stream runs, but the baud rate can still be saved.
TEST_F(CommandsTest, SaveConfigurationWhileStreaming) {
  startVideo();
  // 99 is out of range as well, yet the stream message is expected, so the stream state is checked
  // before the value. std::invalid_argument derives from std::logic_error, which means the text,
  // not the type, tells the two refusals apart.
  DeviceConfiguration bad;
  bad.camera_fps = 99;
  expectThrowText<std::logic_error>([&] { (void)client.saveDeviceConfiguration(bad, 1); },
                                    "camera/IMU rates can only be saved while streams are stopped");
  expectThrowText<std::logic_error>([&] { (void)client.saveDeviceConfiguration({}, 2); },
                                    "camera/IMU rates can only be saved while streams are stopped");
  expectThrowText<std::logic_error>([&] { (void)client.saveDeviceConfiguration({}, 4); },
                                    "MJPEG quality can only be saved while streams are stopped");
  EXPECT_EQ(agent.count(T(FrameType::CONFIG_SET)), 0u);

  // The reply has to echo 460800, the default baud rate sent by the save below. Its fps of 20
  // differs from the default 30, but that does not matter because mask 8 leaves fps out.
  agent.reply(T(FrameType::CONFIG_SET), T(FrameType::CONFIG_RESPONSE),
              configPayload({.gnss_uart_baud = 460800}));
  const auto stored = client.saveDeviceConfiguration({}, 8);  // only the baud rate
  EXPECT_EQ(stored.gnss_uart_baud, 460800u);
  // The one CONFIG_SET is the baud save; the three refused calls added none.
  EXPECT_EQ(agent.count(T(FrameType::CONFIG_SET)), 1u);
}

// A save succeeds only if the agent's reply is well formed, says persisted and repeats the masked
// values.
TEST_F(CommandsTest, SaveConfigurationReadBack) {
  // These values equal the ConfigWire defaults, so configPayload({}) is a matching acknowledgement
  // and a row below needs to alter just one field.
  DeviceConfiguration want;
  want.camera_fps = 20;
  want.imu_rate_hz = 800;
  want.mjpeg_quality = 75;
  want.gnss_uart_baud = 115200;
  agent.reply(T(FrameType::CONFIG_SET), T(FrameType::CONFIG_RESPONSE), configPayload({}));
  const auto stored = client.saveDeviceConfiguration(want, 15);
  EXPECT_EQ(stored.generation, 9u);
  EXPECT_TRUE(stored.persisted);
  // The request uses the same 60-byte layout as the reply. Generation at 16 and persisted at 20
  // stay zero in it; their values come back from the agent.
  Bytes expected(60, 0);
  put16(expected, 0, 4);
  put16(expected, 2, 60);
  put32(expected, 4, 15);
  put32(expected, 8, 20);
  put32(expected, 12, 800);
  put32(expected, 24, 75);
  put32(expected, 28, 115200);
  EXPECT_EQ(agent.received(T(FrameType::CONFIG_SET)).back().payload, expected);

  struct Row {
    std::string name;
    Bytes reply;
    uint32_t mask;
    std::string text;
  };
  // The first three rows break the form of the reply, the fourth its persisted flag, the rest its
  // values. Quality 50 against the wanted 75 passes in the last row because mask 1 compares camera
  // fps alone.
  const std::vector<Row> rows = {
      {"field mask 7", configPayload({.mask = 7}), 15, "unexpected CONFIG_SET response"},
      {"version 3", configPayload({.version = 3}), 15, "unexpected CONFIG_SET response"},
      {"size 56", configPayload({.size = 56}), 15, "unexpected CONFIG_SET response"},
      {"not persisted", configPayload({.persisted = 0}), 15,
       "agent did not persist device configuration"},
      {"other fps", configPayload({.camera_fps = 21}), 15,
       "agent acknowledged different persistent configuration values"},
      {"other baud", configPayload({.gnss_uart_baud = 9600}), 8,
       "agent acknowledged different persistent configuration values"},
      {"other quality, unmasked", configPayload({.mjpeg_quality = 50}), 1, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    agent.reply(T(FrameType::CONFIG_SET), T(FrameType::CONFIG_RESPONSE), row.reply);
    // A row without text is one the client must accept.
    if (row.text.empty()) {
      EXPECT_NO_THROW((void)client.saveDeviceConfiguration(want, row.mask));
    } else {
      expectThrowText<std::runtime_error>(
          [&] { (void)client.saveDeviceConfiguration(want, row.mask); }, row.text);
    }
  }
  // The client turns the agent's refusal into ErrorCode::rejected, with the command byte in
  // hexadecimal and the agent's code in decimal, followed by the agent's own text.
  agent.error(T(FrameType::CONFIG_SET), 22, "invalid configuration");
  expectError([&] { (void)client.saveDeviceConfiguration(want, 15); }, ErrorCode::rejected,
              "agent rejected command 0x33: code=22 invalid configuration");
  client.close();
  expectThrowText<std::runtime_error>([&] { (void)client.saveDeviceConfiguration(want, 15); },
                                      "client is not open");
}

// Follows one video stream from a refused argument through start and stop to a closed client.
TEST_F(CommandsTest, VideoStartAndStop) {
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.startVideo1280x1024(31); },
      "video fps must be 0 (persistent default), or an integer from 1 through 30");
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_START)), 0u);

  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true));
  // 0 asks for the rate stored on the device. The 25 checked below therefore comes from the
  // agent's reply, not from the argument.
  const auto status = client.startVideo1280x1024(0);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.camera_count, 4);
  EXPECT_EQ(status.rate, 25);
  EXPECT_EQ(status.width, 1280u);
  EXPECT_EQ(status.height, 1024u);
  EXPECT_EQ(status.byte_budget, 0x400000u);
  EXPECT_TRUE(client.streamTransferActive());
  // The request has its own layout: width at 0 and height at 4, where the status reply has them at
  // 4 and 8. With fps 0, bytes 8 to 11 and 16 to 19 stay zero.
  Bytes request(20, 0);
  put32(request, 0, 1280);
  put32(request, 4, 1024);
  put32(request, 12, 0x400000);
  EXPECT_EQ(agent.received(T(FrameType::VIDEO_START)).back().payload, request);

  // Stopping counts as done only when the agent reports the stream inactive. A reply that still
  // says active and a 12-byte reply both throw; the third reply succeeds and ends the streaming
  // state.
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(true));
  expectThrowText<std::runtime_error>([&] { client.stopVideo(); }, "agent did not stop video stream");
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), Bytes(12, 0));
  expectThrowText<std::runtime_error>([&] { client.stopVideo(); }, "unexpected VIDEO_STOP response");
  agent.reply(T(FrameType::VIDEO_STOP), T(FrameType::VIDEO_STATUS), videoStatus(false));
  client.stopVideo();
  EXPECT_FALSE(client.streamTransferActive());

  agent.reply(T(FrameType::VIDEO_START), T(FrameType::VIDEO_STATUS), videoStatus(true, 1));
  expectThrowText<std::runtime_error>([&] { (void)client.startVideo1280x1024(10); },
                                      "agent returned unsupported video options");
  // A well-formed IMU status, but the answer to another command, so it must not pass for a video
  // status.
  agent.reply(T(FrameType::VIDEO_START), T(FrameType::IMU_STATUS), imuStatus(true));
  expectThrowText<std::runtime_error>([&] { (void)client.startVideo1280x1024(10); },
                                      "unexpected VIDEO_START response");

  client.close();
  // Counted after close and compared at the end. Stopping a closed client does nothing and sends
  // nothing, while starting on one throws.
  const size_t stops = agent.count(T(FrameType::VIDEO_STOP));
  EXPECT_NO_THROW(client.stopVideo());
  expectError([&] { (void)client.startVideo1280x1024(10); }, ErrorCode::closed,
              "client is not open");
  EXPECT_EQ(agent.count(T(FrameType::VIDEO_STOP)), stops);
}

// Same course as the video test, with two differences: the start must report an active stream, and
// stopImu returns a status.
TEST_F(CommandsTest, ImuStartAndStop) {
  expectThrowText<std::invalid_argument>([&] { (void)client.startImu(3, 800); },
                                         "IMU sensor_count must be 1..2");
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.startImu(1, 400); },
      "IMU nominal_rate_hz must be 0 (persistent default) or 800");
  // Options are set to 1 while the stream is active, so the options word alone causes the refusal.
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imuStatus(true, 1));
  expectThrowText<std::runtime_error>([&] { (void)client.startImu(2, 800); },
                                      "agent returned unsupported IMU options");
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imuStatus(false));
  expectThrowText<std::runtime_error>([&] { (void)client.startImu(2, 800); },
                                      "agent did not enable IMU stream");
  agent.reply(T(FrameType::IMU_START), T(FrameType::IMU_STATUS), imuStatus(true));
  // A rate of 0 means the stored default; the 800 below is what the agent reported.
  const auto started = client.startImu(2, 0);
  EXPECT_EQ(started.sensor_count, 2);
  EXPECT_EQ(started.rate_hz, 800);
  EXPECT_EQ(started.sample_size, 44u);
  EXPECT_TRUE(client.streamTransferActive());
  // Sensor count 2 at offset 0. The rest stays zero because the requested rate is 0.
  Bytes request(12, 0);
  put32(request, 0, 2);
  EXPECT_EQ(agent.received(T(FrameType::IMU_START)).back().payload, request);

  agent.reply(T(FrameType::IMU_STOP), T(FrameType::IMU_STATUS), imuStatus(true));
  expectThrowText<std::runtime_error>([&] { (void)client.stopImu(); }, "agent did not stop IMU stream");
  agent.reply(T(FrameType::IMU_STOP), T(FrameType::IMU_STATUS), imuStatus(false));
  (void)client.stopImu();
  EXPECT_FALSE(client.streamTransferActive());

  client.close();
  const size_t stops = agent.count(T(FrameType::IMU_STOP));
  // On a closed client the result is an empty status made on the host: its sensor count is 0,
  // where the scripted reply would give 2.
  const auto none = client.stopImu();
  EXPECT_FALSE(none.active);
  EXPECT_EQ(none.sensor_count, 0);
  EXPECT_EQ(agent.count(T(FrameType::IMU_STOP)), stops);
  expectThrowText<std::runtime_error>([&] { (void)client.startImu(1, 800); }, "client is not open");
}

TEST_F(CommandsTest, LidarStartStopAndStatus) {
  // 0 is none of the named models. The caller has to choose one, and nothing is sent until then.
  expectThrowText<std::invalid_argument>(
      [&] { (void)client.startLidar(static_cast<LidarModel>(0)); },
      "LiDAR model must be explicitly set to Mid360, Mid360S or Xt32");
  EXPECT_EQ(agent.count(T(FrameType::LIDAR_START)), 0u);

  agent.reply(T(FrameType::LIDAR_START), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({.model = 3}));
  (void)client.startLidar(LidarModel::Xt32);
  // Two 16-bit numbers, 1 and the payload length 12, then two 32-bit words that are both 3 for
  // Xt32. The Mid360 request further down has 1 in both places.
  EXPECT_EQ(agent.received(T(FrameType::LIDAR_START)).back().payload,
            (Bytes{1, 0, 12, 0, 3, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_TRUE(client.streamTransferActive());

  // The agent again confirms model 3 while Mid360 is requested, so startLidar throws. The request
  // was already sent by then, which is why its bytes can still be checked.
  agent.reply(T(FrameType::LIDAR_START), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({.model = 3}));
  expectThrowText<std::runtime_error>([&] { (void)client.startLidar(LidarModel::Mid360); },
                                      "agent acknowledged a different LiDAR state");
  EXPECT_EQ(agent.received(T(FrameType::LIDAR_START)).back().payload,
            (Bytes{1, 0, 12, 0, 1, 0, 0, 0, 1, 0, 0, 0}));

  agent.reply(T(FrameType::LIDAR_STATUS), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({}));
  EXPECT_EQ(client.lidarStatus().serial, "47MDL9A0010203");

  // The default status describes a running LiDAR, so it does not confirm a stop; the reply with
  // running = 0 does.
  agent.reply(T(FrameType::LIDAR_STOP), T(FrameType::LIDAR_STATUS_RESPONSE), encodeLidarStatus({}));
  expectThrowText<std::runtime_error>([&] { (void)client.stopLidar(); },
                                      "agent did not stop LiDAR stream");
  agent.reply(T(FrameType::LIDAR_STOP), T(FrameType::LIDAR_STATUS_RESPONSE),
              encodeLidarStatus({.running = 0}));
  (void)client.stopLidar();
  EXPECT_FALSE(client.streamTransferActive());

  client.close();
  // As with the other streams, stopping a closed client gives a disabled status without throwing,
  // whereas status and start throw.
  EXPECT_FALSE(client.stopLidar().enabled);
  expectThrowText<std::runtime_error>([&] { (void)client.lidarStatus(); }, "client is not open");
  expectThrowText<std::runtime_error>([&] { (void)client.startLidar(LidarModel::Mid360); },
                                      "client is not open");
}

// Reads, saves and probes the LiDAR network settings while idle, then checks that all three are
// refused while video runs.
TEST_F(CommandsTest, LidarNetwork) {
  agent.reply(T(FrameType::LIDAR_NETWORK_GET), T(FrameType::LIDAR_NETWORK_STATUS),
              encodeLidarNetworkStatus({}));
  EXPECT_EQ(client.lidarNetworkStatus().interface_name, "end0");

  orvex::LidarNetworkConfiguration cfg{true, "192.168.1.5", "255.255.255.0", "192.168.1.3"};
  agent.reply(T(FrameType::LIDAR_NETWORK_SET), T(FrameType::LIDAR_NETWORK_STATUS),
              encodeLidarNetworkStatus({}));
  (void)client.saveLidarNetworkConfiguration(cfg);
  Bytes request;
  // Eight leading bytes and three 16-byte text fields make 56, the length written at offset 2.
  request = {1, 0, 56, 0, 1, 0, 0, 0};
  // Field order is host address, netmask, LiDAR address. Each is padded with zeros to 16 bytes.
  for (const std::string &s : {cfg.host_ip, cfg.netmask, cfg.lidar_ip}) {
    Bytes field(16, 0);
    std::copy(s.begin(), s.end(), field.begin());
    request.insert(request.end(), field.begin(), field.end());
  }
  EXPECT_EQ(agent.received(T(FrameType::LIDAR_NETWORK_SET)).back().payload, request);

  // Sixteen characters would fill the field and leave no room for a terminating zero, so 15 is the
  // longest text the client sends.
  cfg.lidar_ip = "192.168.100.1234";  // 16 characters
  expectThrowText<std::invalid_argument>([&] { (void)client.saveLidarNetworkConfiguration(cfg); },
                                         "fixed string is too long");
  EXPECT_EQ(agent.count(T(FrameType::LIDAR_NETWORK_SET)), 1u);

  agent.reply(T(FrameType::LIDAR_NETWORK_PROBE), T(FrameType::LIDAR_NETWORK_STATUS),
              encodeLidarNetworkStatus({.flags = 0x7F}));
  EXPECT_TRUE(client.probeLidarNetwork().target_reachable);

  // Comes last because the commands above need idle streams. cfg still holds the overlong address,
  // yet the save reports the running stream, so that check comes before the text is encoded.
  startVideo();
  expectThrowText<std::logic_error>([&] { (void)client.lidarNetworkStatus(); },
                                    "LiDAR network status is only available while streams are stopped");
  expectThrowText<std::logic_error>([&] { (void)client.saveLidarNetworkConfiguration(cfg); },
                                    "stop camera, IMU, and LiDAR streams before changing end0");
  expectThrowText<std::logic_error>([&] { (void)client.probeLidarNetwork(); },
                                    "stop camera, IMU, and LiDAR streams before probing end0");
}

}  // namespace
