/*
 * Checks how a DEVICE_INFO reply is decoded and how the client asks for it. Parser tests start
 * from one consistent 256-byte payload and alter a few bytes to reach a given refusal; a further
 * test covers the texts for the enums. The client tests send the same payload through the scripted
 * agent and follow the version handling: the client asks for version 5 and, if the agent rejects
 * that with code 43, repeats the command once with an empty request to get version 4.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvex/client.hpp"
#include "orvex/device_info.hpp"
#include "support/agent_payloads.hpp"
#include "support/client_fixture.hpp"
#include "support/parser_table.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::wire_type;
using orvex::roziraz::ErrorCode;
using namespace orvex::test;

constexpr uint8_t T(FrameType t) { return wire_type(t); }

// A consistent version-5 DEVICE_INFO_RESPONSE of a healthy R7I board.
Bytes deviceInfoPayload(uint16_t version = 5) {
  // 256 is both the real length and the size written at offset 2; the parser checks each of them.
  Bytes p(256, 0);
  put16(p, 0, version);
  put16(p, 2, 256);
  put32(p, 4, 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x80);  // usb3, online, synced, IMU active, Wi-Fi
  // Has to agree with the usb3 flag above: speed 4 without the flag, or speed 3 with it, is
  // refused as inconsistent.
  put8(p, 8, 4);      // super-speed
  put8(p, 9, 2);      // IMU count
  put8(p, 10, 4);     // camera count
  // Masks have one bit per unit and must fit the count: 3 is binary 11, so it needs an IMU count
  // of 2, and 0x0F needs four cameras.
  put8(p, 11, 3);     // IMU present
  put8(p, 12, 3);     // IMU receiving
  put8(p, 13, 1);     // IMU time synced
  // No IMU failed to initialize. The reason bytes 17 and 18, the error code at 19 and the error
  // flags at 28 therefore stay zero; a reason without a failure, or a code without flags, would be
  // refused.
  put8(p, 14, 0);
  put8(p, 15, 0x0F);  // cameras present
  put8(p, 16, 0x0F);
  put16(p, 20, 800);
  put16(p, 22, 30);
  // The field is written as an unsigned word; the cast keeps the bit pattern of -19, and the
  // parser has to return it as a negative number.
  put32(p, 24, static_cast<uint32_t>(-19));
  // Text fields run without gaps from 32 to 253: 32 + 33 = 65, 65 + 16 = 81, and so on up to 194 +
  // 60 = 254, where the time source byte follows.
  putText(p, 32, "RZ-0042", 33);
  putText(p, 65, "wlan0", 16);
  putText(p, 81, "orvex-hotspot", 33);
  putText(p, 114, "10.42.0.1", 16);
  putText(p, 130, "", 64);
  putText(p, 194, "no such device", 60);
  put8(p, 254, 1);
  // Byte 255 holds the device model in version 5. In version 4 it is reserved and must be 0.
  put8(p, 255, version == 5 ? 2 : 0);
  return p;
}

// Returns a new frame on every call, so a test can alter its own without affecting others.
Frame golden() { return frameOf(FrameType::DEVICE_INFO_RESPONSE, deviceInfoPayload(), 3); }

TEST(ParseDeviceInfo, GoldenReply) {
  const auto info = orvex::parseDeviceInfo(golden());
  // The parser works from the frame alone and leaves these two empty. The path is filled in later
  // by the client.
  EXPECT_TRUE(info.path.empty());
  EXPECT_TRUE(info.serial_number.empty());
  EXPECT_EQ(info.usb_vendor_id, 0x2207);
  EXPECT_EQ(info.usb_product_id, 0x1201);
  EXPECT_EQ(info.version, 5);
  EXPECT_EQ(info.usb_link_speed, orvex::UsbLinkSpeed::Super);
  EXPECT_TRUE(info.usb3);
  EXPECT_TRUE(info.sensor_board_online);
  EXPECT_TRUE(info.time_synced);
  EXPECT_EQ(info.time_sync_source, orvex::SensorBoardTimeSyncSource::HostViaSensorBoard);
  EXPECT_EQ(info.imu_count, 2);
  EXPECT_EQ(info.camera_count, 4);
  EXPECT_EQ(info.imu_present_mask, 3);
  EXPECT_EQ(info.imu_receiving_mask, 3);
  EXPECT_EQ(info.imu_time_synced_mask, 1);
  EXPECT_EQ(info.camera_streaming_mask, 0x0F);
  EXPECT_EQ(info.sensor_board_error_code, orvex::SensorBoardErrorCode::None);
  EXPECT_EQ(info.imu_rate_hz, 800);
  EXPECT_EQ(info.camera_fps, 30);
  EXPECT_EQ(info.serial, "RZ-0042");
  EXPECT_TRUE(info.wifi_present);
  EXPECT_TRUE(info.wifi_enabled);
  EXPECT_FALSE(info.wifi_ap_running);
  EXPECT_EQ(info.wifi_error_code, -19);
  EXPECT_EQ(info.wifi_interface, "wlan0");
  EXPECT_EQ(info.wifi_ssid, "orvex-hotspot");
  EXPECT_EQ(info.wifi_address, "10.42.0.1");
  EXPECT_EQ(info.wifi_error, "no such device");
  EXPECT_EQ(info.device_model, 2);

  Frame full = golden();
  // Fills all 33 bytes of the serial field, leaving no terminating zero, so the text must end at
  // the field width.
  for (size_t i = 32; i < 65; ++i) full.payload[i] = 'S';
  EXPECT_EQ(orvex::parseDeviceInfo(full).serial, std::string(33, 'S'));
}

// Rows with an error text must throw it; rows without one must parse.
TEST(ParseDeviceInfo, Table) {
  // Both helpers return a lambda that captures by value. Offset and value are parameters that are
  // gone once the helper returns, so capturing them by reference would leave the row with dangling
  // references.
  auto at = [](size_t off, uint8_t v) { return [=](Frame &f) { put8(f.payload, off, v); }; };
  auto word = [](size_t off, uint32_t v) { return [=](Frame &f) { put32(f.payload, off, v); }; };
  // Replaces the whole payload, so in a combined row it has to run before the single-byte edit.
  auto v4 = [](Frame &f) {
    f.payload = deviceInfoPayload(4);
  };
  // Range checks come before consistency checks. Error code 12 also lacks its flags, yet it is
  // reported as invalid, not inconsistent; speed 6 behaves alike. Flag words are rewritten whole,
  // so a row drops bits by leaving them out: 0x6 loses usb3 while speed stays 4, 0x5 loses online
  // while synced stays set, and 0x3 loses synced, which does not allow time source 2. An IMU
  // failure bit and its reason must be set together, where reason 5, unknown, counts as a reason.
  runParserTable(
      golden(),
      {
          {"other type", [](Frame &f) { f.type = FrameType::NETWORK_INFO_RESPONSE; },
           "not a DeviceInfo response"},
          {"255 bytes", [](Frame &f) { f.payload.pop_back(); }, "not a DeviceInfo response"},
          {"version 6", [](Frame &f) { put16(f.payload, 0, 6); }, "unsupported DeviceInfo payload"},
          {"size 255", [](Frame &f) { put16(f.payload, 2, 255); }, "unsupported DeviceInfo payload"},
          {"version 4, byte 255 = 1",
           [&](Frame &f) { v4(f); put8(f.payload, 255, 1); },
           "invalid DeviceInfo flags or reserved bytes"},
          {"version 4, byte 255 = 0", v4, ""},
          {"version 5, model 4", at(255, 4), "invalid DeviceInfo flags or reserved bytes"},
          {"flag bit 11", word(4, 0x800 | 0x7), "invalid DeviceInfo flags or reserved bytes"},
          {"flag bits 3..5 accepted", word(4, 0x7 | 0x38), ""},
          {"time source 3", at(254, 3), "invalid sensor-board time sync source"},
          {"error code 12", at(19, 12), "invalid sensor-board error code"},
          {"error flag bit 5", [](Frame &f) { put8(f.payload, 19, 1); put32(f.payload, 28, 0x20); },
           "invalid sensor-board error flags"},
          {"code 0 with flags", word(28, 0x1), "inconsistent sensor-board error status"},
          {"code 1 without flags", at(19, 1), "inconsistent sensor-board error status"},
          {"code 11 with flags 0x03000000",
           [](Frame &f) { put8(f.payload, 19, 11); put32(f.payload, 28, 0x03000000); }, ""},
          {"speed 6", at(8, 6), "invalid DeviceInfo USB speed"},
          {"reason 6", [](Frame &f) { put8(f.payload, 14, 1); put8(f.payload, 17, 6); },
           "invalid IMU initialization error reason"},
          {"speed 4 without usb3", word(4, 0x6), "inconsistent DeviceInfo payload"},
          {"speed 3 with usb3", at(8, 3), "inconsistent DeviceInfo payload"},
          {"not synced, source 2", [](Frame &f) { put32(f.payload, 4, 0x3); put8(f.payload, 254, 2); },
           "inconsistent DeviceInfo payload"},
          {"synced while offline", word(4, 0x5), "inconsistent DeviceInfo payload"},
          {"IMU mask 3, count 1", at(9, 1), "inconsistent DeviceInfo payload"},
          {"IMU mask 4", [](Frame &f) { put8(f.payload, 11, 4); put8(f.payload, 9, 1); },
           "inconsistent DeviceInfo payload"},
          {"camera mask 0x10", [](Frame &f) { put8(f.payload, 16, 0x10); },
           "inconsistent DeviceInfo payload"},
          {"camera count 3", at(10, 3), "inconsistent DeviceInfo payload"},
          {"IMU rate 400", [](Frame &f) { put16(f.payload, 20, 400); }, "inconsistent DeviceInfo payload"},
          {"camera fps 0", [](Frame &f) { put16(f.payload, 22, 0); }, "inconsistent DeviceInfo payload"},
          {"camera fps 31", [](Frame &f) { put16(f.payload, 22, 31); }, "inconsistent DeviceInfo payload"},
          {"IMU 0 failed without reason", at(14, 1), "inconsistent IMU initialization error reason"},
          {"IMU 1 reason without failure", at(18, 2), "inconsistent IMU initialization error reason"},
          {"IMU 0 failed, reason unknown", [](Frame &f) { put8(f.payload, 14, 1); put8(f.payload, 17, 5); },
           ""},
      },
      orvex::parseDeviceInfo);

  // A version 4 reply has no device model, so the parsed value is 0.
  Frame v4frame = golden();
  v4frame.payload = deviceInfoPayload(4);
  const auto info = orvex::parseDeviceInfo(v4frame);
  EXPECT_EQ(info.version, 4);
  EXPECT_EQ(info.device_model, 0);
}

TEST(DeviceInfoNames, Tables) {
  using orvex::ImuInitErrorReason;
  using orvex::SensorBoardErrorCode;
  using orvex::SensorBoardTimeSyncSource;
  using orvex::UsbLinkSpeed;
  // The position in each array is the enum's numeric value, so the order of the texts is part of
  // what is checked, and the loop bounds must match the array lengths.
  const char *speeds[] = {"unknown", "low-speed", "full-speed", "high-speed", "super-speed",
                          "super-speed-plus"};
  for (int i = 0; i < 6; ++i)
    EXPECT_STREQ(orvex::usbLinkSpeedName(static_cast<UsbLinkSpeed>(i)), speeds[i]);
  // Reason 5 is a real value whose text is "unknown", the same text that values outside the enum
  // get below.
  const char *reasons[] = {"none", "WHO_AM_I mismatch", "configuration readback mismatch",
                           "FIFO SPI bus invalid", "sample timeout", "unknown"};
  for (int i = 0; i < 6; ++i)
    EXPECT_STREQ(orvex::imuInitErrorReasonName(static_cast<ImuInitErrorReason>(i)), reasons[i]);
  const char *codes[] = {"none", "camera initialization", "TC initialization", "camera runtime",
                         "DDR FIFO overflow", "DDR AXI error", "TC underflow", "TC clock lost",
                         "four-camera stream stalled", "camera not ready", "control link offline",
                         "multiple failures"};
  for (int i = 0; i < 12; ++i)
    EXPECT_STREQ(orvex::sensorBoardErrorCodeName(static_cast<SensorBoardErrorCode>(i)), codes[i]);
  const char *sources[] = {"sensor-board-internal", "host-via-sensor-board", "external-gnss"};
  for (int i = 0; i < 3; ++i)
    EXPECT_STREQ(orvex::sensorBoardTimeSyncSourceName(static_cast<SensorBoardTimeSyncSource>(i)),
                 sources[i]);
  // 200 lies outside all four enums. The functions must still return a text, since these names may
  // be asked for with a value that has no entry.
  EXPECT_STREQ(orvex::usbLinkSpeedName(static_cast<UsbLinkSpeed>(200)), "unknown");
  EXPECT_STREQ(orvex::imuInitErrorReasonName(static_cast<ImuInitErrorReason>(200)), "unknown");
  EXPECT_STREQ(orvex::sensorBoardErrorCodeName(static_cast<SensorBoardErrorCode>(200)), "unknown");
  EXPECT_STREQ(orvex::sensorBoardTimeSyncSourceName(static_cast<SensorBoardTimeSyncSource>(200)),
               "unknown");
}

TEST_F(ClientTest, DeviceInfoAsksForVersion5) {
  open();
  agent.reply(T(FrameType::DEVICE_INFO), T(FrameType::DEVICE_INFO_RESPONSE), deviceInfoPayload());
  const auto info = client.deviceInfo();
  EXPECT_EQ(info.version, 5);
  EXPECT_EQ(info.device_model, 2);
  // The client reports the path as a wide string. Copying character by character is enough to
  // compare it as long as the path is plain ASCII.
  const std::string narrow = agent.path();
  EXPECT_EQ(info.path, std::wstring(narrow.begin(), narrow.end()));
  EXPECT_TRUE(info.serial_number.empty());
  const auto sent = agent.received(T(FrameType::DEVICE_INFO));
  ASSERT_EQ(sent.size(), 1u);
  // The request is the wanted version, 5, as a little-endian 16-bit number.
  EXPECT_EQ(sent[0].payload, (Bytes{5, 0}));
}

TEST_F(ClientTest, DeviceInfoFallsBackToVersion4Once) {
  open();
  // An agent that knows only version 4 refuses the two-byte request.
  agent.on(T(FrameType::DEVICE_INFO), [](const ScriptedAgent::Frame &f) {
    // The request's length selects the answer: the versioned request gets error 43, the empty one
    // a version 4 payload. The test passes only if the client changes its request between the two
    // tries.
    if (!f.payload.empty())
      return ScriptedAgent::Action{
          {{T(FrameType::ERROR), errorPayload(43, "payload size"), std::nullopt, 0, 0}}, false};
    return ScriptedAgent::Action{
        {{T(FrameType::DEVICE_INFO_RESPONSE), deviceInfoPayload(4), std::nullopt, 0, 0}}, false};
  });
  const auto info = client.deviceInfo();
  EXPECT_EQ(info.version, 4);
  EXPECT_EQ(info.device_model, 0);
  const auto sent = agent.received(T(FrameType::DEVICE_INFO));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, (Bytes{5, 0}));
  EXPECT_TRUE(sent[1].payload.empty());

  // A second refusal is not retried again.
  agent.error(T(FrameType::DEVICE_INFO), 43, "payload size");
  // Clears the record so that the count below covers this call alone. It is 2, the version 5
  // request and the empty one, so the client tries version 5 again even though this agent refused
  // it before.
  agent.clearReceived();
  expectError([&] { (void)client.deviceInfo(); }, ErrorCode::rejected,
              "agent rejected command 0x04: code=43 payload size");
  EXPECT_EQ(agent.count(T(FrameType::DEVICE_INFO)), 2u);
}

// The fallback depends on the kind of failure: a timeout or a rejection with another code goes
// straight to the caller.
TEST_F(ClientTest, DeviceInfoOtherFailuresAreNotRetried) {
  open();
  agent.silence(T(FrameType::DEVICE_INFO));
  expectError([&] { (void)client.deviceInfo(); }, ErrorCode::timeout,
              "agent command 0x04 timed out");
  EXPECT_EQ(agent.count(T(FrameType::DEVICE_INFO)), 1u);

  agent.error(T(FrameType::DEVICE_INFO), 54, "device info unavailable");
  expectError([&] { (void)client.deviceInfo(); }, ErrorCode::rejected,
              "agent rejected command 0x04: code=54 device info unavailable");
  // One request from the timeout above and one from this rejection; a retry would have made it 3.
  EXPECT_EQ(agent.count(T(FrameType::DEVICE_INFO)), 2u);

  // Version and size are right but the IMU rate of 400 is not accepted. The parser's error reaches
  // the caller unchanged as a runtime_error.
  Bytes broken = deviceInfoPayload();
  put16(broken, 20, 400);
  agent.reply(T(FrameType::DEVICE_INFO), T(FrameType::DEVICE_INFO_RESPONSE), broken);
  expectThrowText<std::runtime_error>([&] { (void)client.deviceInfo(); },
                                      "inconsistent DeviceInfo payload");
  client.close();
  expectError([&] { (void)client.deviceInfo(); }, ErrorCode::closed, "client is not open");
}

}  // namespace
