// DEVICE_INFO from hand-made sources and a fixture /sys and /proc tree,
// checked at the reply's byte offsets.
#include "services/device_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvex/common/le.hpp"
#include "support/host_fixture.hpp"

namespace {

using orvex::le::load16;
using orvex::le::load32;
using orvex::test::ScopedHostPaths;
using orvex::test::ScratchDir;

// The text is read up to its first NUL, so a comparison shows both the characters and that the
// field is terminated there. The offset must point at a text that has a NUL within the reply.
std::string text_at(const uint8_t *reply, size_t offset) {
  return std::string(reinterpret_cast<const char *>(reply + offset));
}

// Each test gets a new fixture and so its own empty sys and proc trees. A file that a test has not
// written is therefore missing, whatever the host running the test has.
class DeviceInfo : public ::testing::Test {
 protected:
  DeviceInfo() : paths_(make_paths()) {}

  // Called while paths_ is being initialised. It fills sys_ and proc_ first and then hands out
  // pointers into them, so neither string may change or go away while the paths are in use.
  agent_host_paths make_paths() {
    agent_host_paths p = agent_host_paths_default();
    sys_ = dir_.at("sys");
    proc_ = dir_.at("proc");
    dir_.mkdirs("sys");
    dir_.mkdirs("proc");
    p.sys = sys_.c_str();
    p.proc = proc_.c_str();
    return p;
  }

  // The value-initialised struct leaves the rest at zero: no IMU present, no hotspot, no video and
  // product 0. Tests switch on just the parts they check.
  device_info_sources online_board() {
    device_info_sources s{};
    s.board_valid = true;
    s.board.online = 1;
    s.board.camera_present_mask = 0x0F;
    s.imu_rate_hz = 800;
    s.camera_fps = 10;
    return s;
  }

  // The order of these members matters. The initialiser of paths_ uses dir_, sys_ and proc_, so
  // they must be declared before it. Destruction runs the other way, so paths_ goes before the
  // strings it points into.
  ScratchDir dir_;
  std::string sys_, proc_;
  ScopedHostPaths paths_;
  // Not initialised, and reused by several calls within one test, so a zero expected here must
  // have been written by the call under test.
  uint8_t reply_[256];
};

TEST_F(DeviceInfo, RequestVersionsAndProduct) {
  device_info_sources s = online_board();
  s.product = 2;
  // The request is a little-endian 16-bit version. Version 6 is refused, and so is a length of 3
  // bytes even though its first two bytes spell version 5.
  const uint8_t v6[2] = {6, 0};
  EXPECT_EQ(fill_device_info_response(&s, v6, 2, reply_), -EINVAL);
  const uint8_t three[3] = {5, 0, 0};
  EXPECT_EQ(fill_device_info_response(&s, three, 3, reply_), -EINVAL);

  // An empty request gets a version 4 reply. Its last byte stays 0 although the source has product
  // 2, because only version 5 carries the product.
  ASSERT_EQ(fill_device_info_response(&s, nullptr, 0, reply_), 0);
  EXPECT_EQ(load16(reply_), 4);
  EXPECT_EQ(load16(reply_ + 2), 256);
  EXPECT_EQ(reply_[255], 0);

  const uint8_t v5[2] = {5, 0};
  ASSERT_EQ(fill_device_info_response(&s, v5, 2, reply_), 0);
  EXPECT_EQ(load16(reply_), 5);
  EXPECT_EQ(reply_[255], 2);
  EXPECT_EQ(load32(reply_ + 4) & 2u, 2u);  // Sensor Board online
  EXPECT_EQ(reply_[10], 4);
  EXPECT_EQ(reply_[15], 0x0F);
  EXPECT_EQ(load16(reply_ + 20), 800);
  EXPECT_EQ(load16(reply_ + 22), 10);

  // Offline: product 0 even in version 5.
  s.board.online = 0;
  ASSERT_EQ(fill_device_info_response(&s, v5, 2, reply_), 0);
  // The call before left 2 in this byte of the same buffer, so the 0 shows that the byte is
  // written again.
  EXPECT_EQ(reply_[255], 0);
  EXPECT_EQ(load32(reply_ + 4) & 2u, 0u);
}

TEST_F(DeviceInfo, ErrorCodeAndSummary) {
  device_info_sources s = online_board();
  s.board.error_flags = 0x5;  // cameras 0 and 2: initialisation error
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  EXPECT_EQ(reply_[19], 1);
  EXPECT_EQ(load32(reply_ + 28), 0x5u);
  EXPECT_EQ(text_at(reply_, 130), "Camera[0,2] init error");

  s.board.error_flags = 0x5 | (1u << 13) | 0x80000000u;  // + DDR AXI; bit 31 is not carried
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  // Flags of two different kinds give the combined code 11. Bits 0 and 2 alone gave 1, because
  // both are camera initialisation errors.
  EXPECT_EQ(reply_[19], 11);
  EXPECT_EQ(load32(reply_ + 28), 0x2005u);
  EXPECT_EQ(text_at(reply_, 130), "Camera[0,2] init error; DDR AXI error");

  struct Case {
    uint32_t flags;
    uint8_t code;
  } cases[] = {{0, 0},         {1u << 4, 2},  {0x300, 3},     {1u << 12, 4},
               {1u << 14, 6},  {1u << 15, 7}, {1u << 24, 8},  {1u << 25, 9},
               {1u << 26, 10}, {0x11, 11},    {0x100 | 0x200, 3}};
  // Two flags of one kind keep that kind's code, as 0x300 gives 3. Flags of different kinds give
  // 11, as 0x11 does with bits 0 and 4.
  for (const Case &c : cases) EXPECT_EQ(device_info_error_code(c.flags), c.code) << c.flags;

  char summary[64];
  // The second argument is the mask of cameras present. 0x09 has bits 0 and 3 set, so cameras 1
  // and 2 are the ones named as missing.
  device_info_summary((1u << 25), 0x09, summary);
  EXPECT_STREQ(summary, "Camera[1,2] not ready");
  // With bit 26 set the missing cameras are no longer listed, although bit 25 is still set and the
  // mask is the same.
  device_info_summary((1u << 25) | (1u << 26), 0x09, summary);
  EXPECT_STREQ(summary, "control link offline");
  // Every message at once stays NUL-terminated within 64 bytes.
  device_info_summary(0x0700FF1F, 0, summary);
  EXPECT_LT(std::strlen(summary), 64u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(summary).rfind("Camera[0,1,2,3] init error; Camera[0,1,2,3] runtime", 0), 0u);
}

TEST_F(DeviceInfo, UsbSpeedAndSerialFromTheKernelFiles) {
  device_info_sources s = online_board();
  // No gadget controller file: speed 0, flag bit 0 clear; no serial source.
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  EXPECT_EQ(reply_[8], 0);
  EXPECT_EQ(load32(reply_ + 4) & 1u, 0u);
  EXPECT_EQ(text_at(reply_, 32), "unknown");

  // The name read from UDC becomes a directory name under class/udc. Its trailing newline must be
  // dropped, or the speed file below would not be found.
  dir_.write("sys/kernel/config/usb_gadget/rockchip/UDC", "fc000000.usb\n");
  struct Case {
    const char *text;
    uint8_t code;
  } cases[] = {{"super-speed-plus\n", 5}, {"super-speed", 4}, {"high-speed\n\0", 3},
               {"full-speed", 2},         {"low-speed", 1},   {"wireless", 0},
               {"", 0},                   {"Super-speed", 0}};
  // The whole word has to match, with its case: a prefix match would confuse super-speed with
  // super-speed-plus, and "Super-speed" gives 0. A trailing newline makes no difference.
  for (const Case &c : cases) {
    dir_.write("sys/class/udc/fc000000.usb/current_speed", c.text);
    EXPECT_EQ(device_info_usb_speed(), c.code) << c.text;
  }
  dir_.write("sys/class/udc/fc000000.usb/current_speed", "super-speed\n");
  // The explicit length of 10 keeps the NUL after the nine letters, as device tree strings have
  // one in the kernel's files. Without the length the string would stop before it.
  dir_.write("proc/device-tree/serial-number", std::string("dt-serial\0", 10));
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  EXPECT_EQ(reply_[8], 4);
  EXPECT_EQ(load32(reply_ + 4) & 1u, 1u);
  EXPECT_EQ(text_at(reply_, 32), "dt-serial");
  // The gadget's serial comes first and is cut to 32 characters.
  dir_.write("sys/kernel/config/usb_gadget/rockchip/strings/0x409/serialnumber",
             std::string(40, 'S') + "\n");
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  // 32 characters and a NUL take bytes 32 to 64, and the interface name starts at 65.
  EXPECT_EQ(text_at(reply_, 32), std::string(32, 'S'));
}

TEST_F(DeviceInfo, ImusAndHotspot) {
  device_info_sources s = online_board();
  s.board.imu0_present = 1;
  s.board.imu_status.init_error_mask = 0x2;
  s.board.imu_status.init_error_reason[1] = 1;  // IMU 1 absent, reason 1: dropped
  s.board.imu_slot[0].fresh = 1;
  s.board.imu_slot[0].flags = 0x80;
  s.board.imu0_init_error = 1;  // without a reason: 5
  s.hotspot_valid = true;
  s.hotspot.flags = 0x1F;
  s.hotspot.error_code = -5;
  std::strcpy(s.hotspot.interface, "wlan0");
  std::strcpy(s.hotspot.address, "10.42.200.1");
  std::strcpy(s.hotspot.serial, "cpu-serial");
  // The source text is longer than the reply can carry: 59 characters arrive from offset 194, and
  // the cut text is still terminated.
  std::strcpy(s.hotspot.error_text, std::string(100, 'e').c_str());
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  EXPECT_EQ(reply_[9], 1);
  EXPECT_EQ(reply_[11], 1);
  EXPECT_EQ(reply_[12], 1);
  EXPECT_EQ(reply_[13], 1);
  EXPECT_EQ(reply_[14], 1);
  EXPECT_EQ(reply_[17], 5);
  EXPECT_EQ(reply_[18], 0);
  // The five hotspot flags sit in bits 6 to 10 of the flags word. Comparing the whole shifted word
  // also shows that no higher bit is set.
  EXPECT_EQ(load32(reply_ + 4) >> 6, 0x1Fu);
  EXPECT_EQ(static_cast<int32_t>(load32(reply_ + 24)), -5);
  EXPECT_EQ(text_at(reply_, 65), "wlan0");
  EXPECT_EQ(text_at(reply_, 81), "cpu-serial");
  EXPECT_EQ(text_at(reply_, 114), "10.42.200.1");
  EXPECT_EQ(text_at(reply_, 194), std::string(59, 'e'));
}

TEST_F(DeviceInfo, CameraHealthWhileStreaming) {
  device_info_sources s = online_board();
  // The sources hold only a pointer to this mask. Filling a payload writes to it, so it must
  // outlive the calls, and its value carries over from one call to the next.
  std::atomic<uint8_t> stalled{0};
  s.stalled_mask = &stalled;
  s.video_streaming = true;
  s.carrier_running = true;
  s.video_ack_window = 4;
  s.video_start_ms = 1000;
  s.now_ms = 10000;
  s.last_frame_ms[0] = 9000;
  s.last_frame_ms[1] = 9500;
  s.last_frame_ms[2] = 2000;  // older than 4 s
  s.last_frame_ms[3] = 9999;
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  // The frame ages are 1000, 500, 8000 and 1 ms. Camera 2 is past the limit, which leaves bits 0,
  // 1 and 3, or 0x0B, and puts bit 2 in the stalled mask.
  EXPECT_EQ(reply_[16], 0x0B);
  EXPECT_EQ(stalled.load(), 0x04);
  EXPECT_EQ(load32(reply_ + 28), 1u << 24);
  EXPECT_EQ(reply_[19], 8);
  EXPECT_EQ(text_at(reply_, 130), "camera pipeline stalled; source unknown");
  // Fewer than four present: not ready; offline: control link offline.
  s.board.camera_present_mask = 0x07;
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  // The frame times have not changed and camera 2 is still old, yet bit 24 is gone: a missing
  // camera is reported in place of the stall. Going offline in turn replaces bit 25 with bit 26.
  EXPECT_EQ(load32(reply_ + 28), 1u << 25);
  EXPECT_EQ(text_at(reply_, 130), "Camera[3] not ready");
  s.board.online = 0;
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  EXPECT_EQ(load32(reply_ + 28), 1u << 26);
  // Video stopped: the stalled mask clears.
  s.video_streaming = false;
  ASSERT_EQ(fill_device_info_payload(&s, reply_), 0);
  EXPECT_EQ(stalled.load(), 0);
}

}  // namespace
