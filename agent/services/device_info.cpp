// DEVICE_INFO_RESPONSE from a snapshot of its sources.
#include "services/device_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/agent_log.h"
#include "orvex/common/le.hpp"
#include "orvex/records/device_info.hpp"
#include "services/host_paths.h"

namespace {

using Record = orvex::records::DeviceInfoRecord;

// Applied to the flags the Sensor Board reports, so bits outside the record's known set never
// reach the reply.
constexpr uint32_t kErrorMask = Record::kKnownErrorFlags;
// This bit and the next two belong to the agent while video streams: the filler clears them in the
// board's flags and sets at most one of them itself.
constexpr uint32_t kStalled = 1u << 24;
constexpr uint32_t kNotReady = 1u << 25;
constexpr uint32_t kLinkOffline = 1u << 26;
constexpr uint64_t kStreamingAgeMs = 4000;
// Longer than the 4 s frame age, so a camera that is slow to deliver its first frame after a video
// start is not called stalled at once.
constexpr uint64_t kStallGraceMs = 5000;

// A small kernel text file read whole (at most size - 1 bytes), trailing
// white space and NULs removed; false for a read failure or an empty text.
bool read_text(const char *path, char *out, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  // One byte stays free for the terminator. The loop is needed because a read may return less than
  // was asked for.
  while (used + 1 < size) {
    const ssize_t n = read(fd, out + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  // Kernel text usually ends in a newline and device-tree strings in a NUL. With a newline left
  // on, the exact comparisons of the USB speed names would fail and the controller name would
  // spoil the path built from it.
  while (used > 0 && (out[used - 1] == '\0' || out[used - 1] == ' ' || out[used - 1] == '\n' ||
                      out[used - 1] == '\r' || out[used - 1] == '\t')) {
    --used;
  }
  out[used] = '\0';
  return used > 0;
}

// Copies at most max_chars, or N - 1 if that is smaller, and writes no terminator. The field must
// therefore be zero-filled beforehand, and the text must be terminated or hold at least that many
// characters.
template <size_t N>
void copy_text(std::array<char, N> &field, const char *text, size_t max_chars) {
  const size_t limit = max_chars < N - 1 ? max_chars : N - 1;
  size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  std::memcpy(field.data(), text, n);
}

// Appends "; " and `message` while the text is shorter than 63 characters.
void append(char out[64], const char *message) {
  size_t used = std::strlen(out);
  if (used >= 63) return;
  // snprintf cuts the text at 63 characters and terminates it. With 60 already used, the separator
  // and one character of the message still fit.
  std::snprintf(out + used, 64 - used, "%s%s", used > 0 ? "; " : "", message);
}

// "Camera[0,2] <what>" for the cameras of `mask`.
void append_cameras(char out[64], uint8_t mask, const char *what) {
  if (mask == 0) return;
  // The longest list, "0,1,2,3", takes 7 characters, so `used` stays well inside the buffer and
  // the remaining size cannot wrap.
  char list[16] = {};
  size_t used = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    used += static_cast<size_t>(
        std::snprintf(list + used, sizeof list - used, "%s%u", used > 0 ? "," : "", i));
  }
  char message[48];
  std::snprintf(message, sizeof message, "Camera[%s] %s", list, what);
  append(out, message);
}

// Gives 0 for an IMU whose error bit is clear, whatever reason is stored. For a failed one the
// reasons 1 to 4 pass through and anything else, 0 included, becomes 5, so a failure is not
// reported without a reason.
uint8_t imu_reason(uint32_t reason, bool failed) {
  if (!failed) return 0;
  return reason >= 1 && reason <= 4 ? static_cast<uint8_t>(reason) : 5;
}

}  // namespace

// Counts kinds of failure, not bits. Flags 0x03 are two cameras with the same kind and give 1,
// while 0x11 touches two rows of the table and gives 11. Bits that are in no row are ignored.
uint8_t device_info_error_code(uint32_t f) {
  struct Kind {
    uint32_t bits;
    uint8_t code;
  };
  static constexpr Kind kKinds[] = {{0x0000000F, 1}, {1u << 4, 2},  {0x00000F00, 3}, {1u << 12, 4},
                                    {1u << 13, 5},   {1u << 14, 6}, {1u << 15, 7},   {kStalled, 8},
                                    {kNotReady, 9},  {kLinkOffline, 10}};
  uint8_t code = 0;
  int kinds = 0;
  for (const Kind &k : kKinds) {
    if ((f & k.bits) == 0) continue;
    if (kinds++ == 0) code = k.code;
  }
  return kinds > 1 ? 11 : code;
}

// The order of the entries is their priority: the text is cut at 63 characters, so camera errors
// come first and later messages are the ones lost.
void device_info_summary(uint32_t f, uint8_t present, char out[64]) {
  std::memset(out, 0, 64);
  append_cameras(out, static_cast<uint8_t>(f & 0x0F), "init error");
  append_cameras(out, static_cast<uint8_t>((f >> 8) & 0x0F), "runtime error");
  // The absent cameras are the inverse of the present mask: present 0x05 gives 0x0A and the text
  // "Camera[1,3] not ready". With the link offline only the offline message below is given
  // instead.
  if ((f & kNotReady) != 0 && (f & kLinkOffline) == 0) {
    append_cameras(out, static_cast<uint8_t>(~present & 0x0F), "not ready");
  }
  static constexpr struct {
    uint32_t bit;
    const char *text;
  } kTexts[] = {{kLinkOffline, "control link offline"},
                {1u << 4, "TC init"},
                {1u << 12, "DDR FIFO overflow"},
                {1u << 13, "DDR AXI error"},
                {1u << 14, "TC underflow"},
                {1u << 15, "TC clock lost"},
                {kStalled, "camera pipeline stalled; source unknown"}};
  for (const auto &t : kTexts) {
    if ((f & t.bit) != 0) append(out, t.text);
  }
}

// Works in two steps: the gadget's UDC file names the bound controller, and that name selects the
// controller's current_speed file. An unbound gadget has an empty UDC file, which read_text
// refuses, so the result is 0.
uint8_t device_info_usb_speed() {
  const char *sys = agent_host_paths_get().sys;
  char path[512];
  char udc[128];
  std::snprintf(path, sizeof path, "%s/kernel/config/usb_gadget/rockchip/UDC", sys);
  // The name becomes one component of the next path; a slash in it would lead to some other
  // directory.
  if (!read_text(path, udc, sizeof udc) || std::strchr(udc, '/') != nullptr) return 0;
  char speed[64];
  std::snprintf(path, sizeof path, "%s/class/udc/%s/current_speed", sys, udc);
  if (!read_text(path, speed, sizeof speed)) return 0;
  static constexpr struct {
    const char *text;
    uint8_t code;
  } kSpeeds[] = {{"super-speed-plus", 5}, {"super-speed", 4}, {"high-speed", 3},
                 {"full-speed", 2},       {"low-speed", 1}};
  for (const auto &s : kSpeeds) {
    if (std::strcmp(speed, s.text) == 0) return s.code;
  }
  return 0;
}

// Tries the gadget's own serial first, then the SoC's, then the device tree's, and takes the first
// that yields text. All 33 bytes are written in either case, so the caller may copy the whole
// buffer.
void device_info_serial(char out[33]) {
  const agent_host_paths &paths = agent_host_paths_get();
  char sources[3][512];
  std::snprintf(sources[0], sizeof sources[0],
                "%s/kernel/config/usb_gadget/rockchip/strings/0x409/serialnumber", paths.sys);
  std::snprintf(sources[1], sizeof sources[1], "%s/devices/soc0/serial_number", paths.sys);
  std::snprintf(sources[2], sizeof sources[2], "%s/device-tree/serial-number", paths.proc);
  char text[128];
  for (const char *path : sources) {
    if (read_text(path, text, sizeof text)) {
      std::memset(out, 0, 33);
      std::memcpy(out, text, std::min<size_t>(std::strlen(text), 32));
      return;
    }
  }
  std::memset(out, 0, 33);
  std::memcpy(out, "unknown", 7);
}

// Builds the record from the snapshot in dependent steps: the present mask feeds the stall check,
// the streaming mask feeds the error flags, and the final flags feed the error code and the text.
// Keep that order when adding fields.
int fill_device_info_payload(const device_info_sources *src, uint8_t reply[256]) {
  if (src == nullptr || reply == nullptr) return -EINVAL;
  Record r;
  const sensor_board_status &st = src->board;
  const bool board = src->board_valid;
  // A valid snapshot can still describe a board that is offline. The masks below need just the
  // snapshot, while the stall check and the online flag need both.
  const bool online = board && st.online != 0;

  // IMUs.
  if (board) {
    // Presence is the union of three board fields, cut to the two IMU slots the record describes.
    uint8_t present = static_cast<uint8_t>(st.imu_present_mask | st.imu_status.present_mask |
                                           (st.imu0_present != 0 ? 1 : 0));
    present &= 3;
    uint8_t receiving = 0, synced = 0;
    for (unsigned i = 0; i < 2; ++i) {
      if (st.imu_slot[i].fresh != 0) receiving |= static_cast<uint8_t>(1u << i);
      if ((st.imu_slot[i].flags & 0x80) != 0) synced |= static_cast<uint8_t>(1u << i);
    }
    uint8_t errors = static_cast<uint8_t>(st.imu_status.init_error_mask & 3);
    if (st.imu0_init_error != 0) errors |= 1;
    // An absent second IMU with reason 1 is not counted as an error. With present 1, error mask 2
    // and that reason, the errors become 0, and the loop below then reports reason 0 too, which is
    // why this must come before it.
    if ((present & 2) == 0 && st.imu_status.init_error_reason[1] == 1) errors &= ~2u;
    r.imu_present_mask = present;
    r.imu_receiving_mask = receiving;
    r.imu_time_synced_mask = synced;
    r.imu_init_error_mask = errors;
    for (unsigned i = 0; i < 2; ++i) {
      r.imu_init_error_reason[i] =
          imu_reason(st.imu_status.init_error_reason[i], (errors & (1u << i)) != 0);
    }
    r.camera_present_mask = static_cast<uint8_t>(st.camera_present_mask & 0x0F);
  }
  r.imu_count = static_cast<uint8_t>(std::popcount(r.imu_present_mask));
  r.camera_count = static_cast<uint8_t>(std::popcount(r.camera_present_mask));

  // Cameras streaming: a frame within 4 s, or part of the latest set while
  // no acknowledgement window is set.
  const bool video = src->video_streaming;
  uint8_t streaming = 0;
  if (video && src->carrier_running) {
    for (unsigned i = 0; i < 4; ++i) {
      const uint64_t last = src->last_frame_ms[i];
      // The frame time may be later than the snapshot's now_ms; without the order check the
      // unsigned difference would wrap to a huge age.
      const bool recent = last != 0 && src->now_ms >= last && src->now_ms - last <= kStreamingAgeMs;
      const bool in_set = src->video_ack_window == 0 && (src->latest_set_mask & (1u << i)) != 0;
      if (recent || in_set) streaming |= static_cast<uint8_t>(1u << i);
    }
  }
  r.camera_streaming_mask = streaming;

  // Camera health.
  const bool stall_watch = video && online && src->video_ack_window != 0 &&
                           src->now_ms >= src->video_start_ms &&
                           src->now_ms - src->video_start_ms >= kStallGraceMs;
  if (src->stalled_mask != nullptr) {
    const uint8_t present = r.camera_present_mask;
    const uint8_t stalled = stall_watch ? static_cast<uint8_t>(present & ~streaming & 0x0F) : 0;
    // The swap gives each change to one caller even when fills run concurrently. Without video the
    // mask is cleared and no change is logged, so the next stream starts from a clean mask.
    // Example: before 0x02 and stalled 0x06 give changed 0x04, one line for camera 2.
    const uint8_t before = video ? src->stalled_mask->exchange(stalled) : src->stalled_mask->exchange(0);
    const uint8_t changed = video ? static_cast<uint8_t>(before ^ stalled) : 0;
    for (unsigned i = 0; i < 4; ++i) {
      if ((changed & (1u << i)) == 0) continue;
      // A bit that was cleared means recovery only if the camera is still present; otherwise it
      // has gone from the present mask.
      const char *state = (stalled & (1u << i)) != 0   ? "stalled"
                          : (present & (1u << i)) != 0 ? "recovered"
                                                       : "unavailable";
      agent_log("orvex-agent: camera health camera=%u state=%s present_mask=0x%02x "
                "streaming_mask=0x%02x\n",
                i, state, present, streaming);
    }
  }

  // Error flags: the Sensor Board's, with the agent's own bits 24..26 while
  // video streams.
  uint32_t errors = board ? (st.error_flags & kErrorMask) : 0;
  if (video) {
    errors &= ~(kStalled | kNotReady | kLinkOffline);
    if (online) {
      // The three agent bits exclude each other: offline wins, then a missing camera, and a stall
      // is considered only with all four present.
      if (r.camera_present_mask == 0x0F) {
        if (stall_watch && streaming != 0x0F) errors |= kStalled;
      } else {
        errors |= kNotReady;
      }
    } else {
      errors |= kLinkOffline;
    }
  }
  r.board_error_flags = errors;
  r.board_error_code = device_info_error_code(errors);
  char summary[64];
  device_info_summary(errors, r.camera_present_mask, summary);
  // The summary has at most 63 characters; byte 64 of the field is left alone.
  std::memcpy(r.error_text.data(), summary, 63);

  // USB and flags.
  r.usb_speed = device_info_usb_speed();
  uint32_t flags = 0;
  if (r.usb_speed >= 4) flags |= Record::kFlagSuperSpeed;
  if (online) flags |= Record::kFlagBoardOnline;
  if (board && st.time_valid != 0) flags |= Record::kFlagBoardTimeSynced;
  if (src->imu_streaming) flags |= Record::kFlagImuStreaming;
  if (video) flags |= Record::kFlagVideoStreaming;
  if (src->carrier_running) flags |= Record::kFlagCarrierRunning;
  // The low five hotspot flags are placed as a block at the record's shift, so they cannot spill
  // into neighbouring bits.
  if (src->hotspot_valid) flags |= (src->hotspot.flags & 0x1F) << Record::kHotspotFlagShift;
  r.flags = flags;
  r.imu_rate_hz = src->imu_rate_hz;
  r.camera_fps = src->camera_fps;

  char serial[33];
  device_info_serial(serial);
  std::memcpy(r.serial.data(), serial, 33);

  if (src->hotspot_valid) {
    const wifi_ap_status &w = src->hotspot;
    r.wifi_error_code = w.error_code;
    copy_text(r.wifi_interface, w.interface, 15);
    copy_text(r.wifi_serial, w.serial, 32);
    copy_text(r.wifi_address, w.address, 15);
    copy_text(r.wifi_error, w.error_text, 59);
  }
  r.time_sync_source = board ? static_cast<uint8_t>(st.time_source) : 0;
  r.version = 4;
  r.product = 0;
  orvex::records::encode(r, reply);
  return 0;
}

// An empty request means version 4. A length of 2 with a null pointer falls through to the second
// test and is refused like any other length.
int fill_device_info_response(const device_info_sources *src, const uint8_t *request,
                              size_t request_length, uint8_t reply[256]) {
  if (src == nullptr || reply == nullptr) return -EINVAL;
  uint16_t version = 4;
  if (request_length == 2 && request != nullptr) {
    version = orvex::le::load16(request);
  } else if (request_length != 0) {
    return -EINVAL;
  }
  if (version != 4 && version != 5) return -EINVAL;
  const int rc = fill_device_info_payload(src, reply);
  if (rc != 0) return rc;
  // Must follow the fill, which encodes version 4 at the start of the reply.
  orvex::le::store16(reply, version);
  const bool online = src->board_valid && src->board.online != 0;
  // The last byte is written for version 4 as well, as 0, so a product code appears just for
  // version 5 with the board online.
  reply[255] = version == 5 && online ? src->product : 0;
  return 0;
}
