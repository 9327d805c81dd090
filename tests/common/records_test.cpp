// The shared reply records against one golden byte row each, written by hand
// from the record's table (offsets, widths, little-endian), never produced by
// the shared code: a slip in the one layout would otherwise pass on the agent
// and the SDK at once. Field values are distinct byte patterns so that a
// field at the wrong offset or of the wrong width shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "orvex/records/camera_control.hpp"
#include "orvex/records/device_info.hpp"
#include "orvex/records/device_replies.hpp"
#include "orvex/records/exposure.hpp"
#include "orvex/records/gnss_timing_status.hpp"
#include "orvex/records/imu_sample.hpp"
#include "orvex/records/lidar_network_status.hpp"
#include "orvex/records/network_info.hpp"
#include "orvex/records/update_status.hpp"
#include "common/golden_rows.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace rec = orvex::records;

// The head of a golden row, then zeros up to `size`. Made at its full size
// first: growing the vector afterwards draws a false out-of-bounds warning
// from an optimised build.
Bytes padded(std::initializer_list<uint8_t> head, size_t size) {
  Bytes row(size, 0x00);
  std::copy(head.begin(), head.end(), row.begin());
  return row;
}


// Encodes `r` over a buffer of 0xEE bytes (so a skipped reserved byte shows),
// compares with the golden row, and decodes the row back into `r`'s twin.
template <class R>
void check_golden(const R &r, const Bytes &golden) {
  ASSERT_EQ(golden.size(), R::kSize);
  orvex::test::golden::expect_encodes_to(r, golden);
  R back{};
  rec::decode(golden.data(), golden.size(), &back);
  EXPECT_TRUE(back == r);
}

TEST(Records, ExposureResponseGoldenRow) {
  rec::ExposureResponse r;
  r.automatic_mask = 0x05;
  r.target_brightness = 0x23;
  r.unified_automatic = 1;
  r.exposure_us = {0x04030201u, 0x14131211u, 0x24232221u, 0x34333231u};
  r.gain_x1024 = {0x44434241u, 0x54535251u, 0x64636261u, 0x74737271u};
  check_golden(r, {0x03, 0x00, 0x2C, 0x00,              // version 3, size 44
                   0x3F, 0x00, 0x00, 0x00,              // field mask
                   0x05, 0x23, 0x01, 0x00,              // auto mask, target, unified
                   0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14,  // exposure 0..3
                   0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34,
                   0x41, 0x42, 0x43, 0x44, 0x51, 0x52, 0x53, 0x54,  // gain 0..3
                   0x61, 0x62, 0x63, 0x64, 0x71, 0x72, 0x73, 0x74});
}

TEST(Records, ExposureLimitsResponseGoldenRow) {
  rec::ExposureLimitsResponse r;
  r.min_exposure_us = 0x04030201u;
  r.max_exposure_us = 0x14131211u;
  r.effective_max_exposure_us = 0x24232221u;
  r.min_gain_x1024 = 0x34333231u;
  r.max_gain_x1024 = 0x44434241u;
  check_golden(r, {0x02, 0x00, 0x1C, 0x00,  // version 2, size 28
                   0x0F, 0x00, 0x00, 0x00,  // field mask
                   0x01, 0x02, 0x03, 0x04,  // minimum exposure
                   0x11, 0x12, 0x13, 0x14,  // configured maximum
                   0x21, 0x22, 0x23, 0x24,  // effective maximum
                   0x31, 0x32, 0x33, 0x34,  // minimum gain
                   0x41, 0x42, 0x43, 0x44});  // maximum gain
}

// The row/gain control messages. The 20-byte configuration and the 32-byte
// live entry are written once per camera, with the camera number in every
// field's high byte, and placed at each message's offset, so an entry
// written for the wrong camera or at the wrong stride shows as well.
TEST(Records, CameraControlGoldenRows) {
  auto config_row = [](uint8_t c) -> Bytes {
    const uint8_t h = static_cast<uint8_t>(0xA0 + c);
    return {static_cast<uint8_t>(0x00 + c), h,   // min rows
            static_cast<uint8_t>(0x10 + c), h,   // max rows
            static_cast<uint8_t>(0x20 + c), h,   // rows
            static_cast<uint8_t>(0x30 + c), h,   // min gain
            static_cast<uint8_t>(0x40 + c), h,   // max gain
            static_cast<uint8_t>(0x50 + c), h,   // gain
            static_cast<uint8_t>(0x60 + c), h,   // target
            static_cast<uint8_t>(0x70 + c), h,   // tolerance
            static_cast<uint8_t>(0x80 + c), h,   // flags
            static_cast<uint8_t>(0x90 + c), h};  // reserved
  };
  auto live_row = [](uint8_t c) -> Bytes {
    const uint8_t h = static_cast<uint8_t>(0xC0 + c);
    return {0x01, 0x02, 0x03, h,                          // frame id
            0x05, h,                                      // rows
            0x07, h,                                      // gain
            0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, h,  // frame time
            0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, h,  // confirmed revision
            0x31, 0x32, 0x33, h,                          // flags
            0x41, 0x42, 0x43, h};                         // reserved
  };
  auto config = [](uint16_t c) {
    const uint16_t h = static_cast<uint16_t>((0xA0 + c) << 8);
    rec::RowGainConfigEntry e;
    e.min_rows = h | (0x00 + c);
    e.max_rows = h | (0x10 + c);
    e.rows = h | (0x20 + c);
    e.min_gain = h | (0x30 + c);
    e.max_gain = h | (0x40 + c);
    e.gain = h | (0x50 + c);
    e.target = h | (0x60 + c);
    e.tolerance = h | (0x70 + c);
    e.flags = h | (0x80 + c);
    e.reserved = h | (0x90 + c);
    return e;
  };
  auto live = [](uint64_t c) {
    rec::RowGainLiveEntry e;
    e.source_frame_id = static_cast<uint32_t>((0xC0 + c) << 24 | 0x030201);
    e.rows = static_cast<uint16_t>((0xC0 + c) << 8 | 0x05);
    e.gain = static_cast<uint16_t>((0xC0 + c) << 8 | 0x07);
    e.frame_monotonic_us = (0xC0 + c) << 56 | 0x17161514131211ull;
    e.config_revision = (0xC0 + c) << 56 | 0x27262524232221ull;
    e.flags = static_cast<uint32_t>((0xC0 + c) << 24 | 0x333231);
    e.reserved = static_cast<uint32_t>((0xC0 + c) << 24 | 0x434241);
    return e;
  };
  auto place = [](Bytes &g, size_t at, const Bytes &row) {
    std::copy(row.begin(), row.end(), g.begin() + static_cast<std::ptrdiff_t>(at));
  };

  {
    rec::CameraControlGetRequest r;
    r.reserved = 0x44434241u;
    check_golden(r, {0x01, 0x00, 0x08, 0x00,    // version 1, size 8
                     0x41, 0x42, 0x43, 0x44});  // reserved
  }
  {
    rec::CameraControlSetRequest r;
    r.reserved = 0x04030201u;
    r.epoch = 0x1817161514131211ull;
    r.revision = 0x2827262524232221ull;
    Bytes g = {0x01, 0x00, 0x68, 0x00,                           // version 1, size 104
               0x01, 0x02, 0x03, 0x04,                           // reserved
               0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,   // epoch
               0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};  // replaced revision
    g.resize(104);
    for (uint8_t c = 0; c < 4; ++c) {
      r.configs[c] = config(c);
      place(g, 24 + 20 * c, config_row(c));
    }
    check_golden(r, g);
  }
  {
    rec::CameraControlResponse r;
    r.status_flags = 0x04030201u;
    r.capture_epoch = 0x1817161514131211ull;
    r.config_revision = 0x2827262524232221ull;
    r.control_context = 0x34333231u;
    r.control_error = -71;
    r.agent_snapshot_monotonic_us = 0x4847464544434241ull;
    r.reserved = 0x5857565554535251ull;
    Bytes g = {0x01, 0x00, 0x00, 0x01,                           // version 1, size 256
               0x01, 0x02, 0x03, 0x04,                           // status flags
               0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,   // capture epoch
               0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,   // revision
               0x31, 0x32, 0x33, 0x34,                           // control context
               0xB9, 0xFF, 0xFF, 0xFF,                           // loop result -71
               0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,   // reply time
               0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};  // reserved
    g.resize(256);
    for (uint8_t c = 0; c < 4; ++c) {
      r.configs[c] = config(c);
      r.cameras[c] = live(c);
      place(g, 48 + 20 * c, config_row(c));
      place(g, 128 + 32 * c, live_row(c));
    }
    check_golden(r, g);
  }
  {
    rec::CameraControlIdleResponse r;
    r.capture_epoch = 0x1817161514131211ull;
    r.staged_revision = 0x2827262524232221ull;
    r.reserved = 0x3837363534333231ull;
    Bytes g = {0x01, 0x00, 0x70, 0x00,                           // version 1, size 112
               0x01, 0x00, 0x00, 0x00,                           // always 1
               0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,   // idle epoch
               0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,   // staged revision
               0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};  // reserved
    g.resize(112);
    for (uint8_t c = 0; c < 4; ++c) {
      r.configs[c] = config(c);
      place(g, 32 + 20 * c, config_row(c));
    }
    check_golden(r, g);
  }
}

TEST(Records, ImuStatusGoldenRow) {
  rec::ImuStatus r;
  r.active = 1;
  r.sensor_count = 2;
  r.rate_hz = 800;
  check_golden(r, {0x01, 0x02, 0x20, 0x03,   // active, sensors, 800 Hz
                   0x2C, 0x00, 0x00, 0x00,   // sample size 44
                   0x00, 0x00, 0x00, 0x00});  // options
}

TEST(Records, ImuSampleGoldenRow) {
  rec::ImuSample r;
  r.sensor_id = 1;
  r.flags = 0x0087;
  r.sample_id = 0x0000BEEFu;
  r.timestamp_us = 0x1817161514131211ull;
  r.accel_mg = {0x24232221, -1000, 0};
  r.gyro_mdps = {0x34333231, -2, 0x7FFFFFFF};
  r.temperature_milli_c = -25483;
  check_golden(r, {0x01, 0x01, 0x87, 0x00,                          // sensor 1, version 1, flags
                   0xEF, 0xBE, 0x00, 0x00,                          // sample id
                   0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // timestamp (us)
                   0x21, 0x22, 0x23, 0x24,                          // accel x
                   0x18, 0xFC, 0xFF, 0xFF,                          // accel y -1000
                   0x00, 0x00, 0x00, 0x00,                          // accel z
                   0x31, 0x32, 0x33, 0x34,                          // gyro x
                   0xFE, 0xFF, 0xFF, 0xFF,                          // gyro y -2
                   0xFF, 0xFF, 0xFF, 0x7F,                          // gyro z
                   0x75, 0x9C, 0xFF, 0xFF});                        // temperature -25483
}

TEST(Records, DeviceConfigGoldenRow) {
  rec::DeviceConfig r;
  r.camera_fps = 30;
  r.imu_rate_hz = 800;
  r.generation = 7;
  r.persisted = 1;
  r.mjpeg_quality = 85;
  r.gnss_uart_baud = 460800;
  Bytes golden = {0x04, 0x00, 0x3C, 0x00,  // version 4, size 60
                  0x0F, 0x00, 0x00, 0x00,  // field mask
                  0x1E, 0x00, 0x00, 0x00,  // camera fps 30
                  0x20, 0x03, 0x00, 0x00,  // IMU 800 Hz
                  0x07, 0x00, 0x00, 0x00,  // generation
                  0x01, 0x00, 0x00, 0x00,  // persisted
                  0x55, 0x00, 0x00, 0x00,  // MJPEG quality 85
                  0x00, 0x08, 0x07, 0x00};  // 460800 baud
  golden.resize(60, 0x00);                  // 32..59 zero
  check_golden(r, golden);
}

TEST(Records, RoverRtcmStatusGoldenRow) {
  rec::RoverRtcmStatus r;
  r.enabled = 1;
  r.queued_bytes = 812;
  r.event_capacity = 4096;
  r.dropped_bytes = 0x0102030405060708ull;
  check_golden(r, {0x01, 0x00, 0x18, 0x00,  // version 1, size 24
                   0x01, 0x00, 0x00, 0x00,  // enabled
                   0x2C, 0x03, 0x00, 0x00,  // queued 812
                   0x00, 0x10, 0x00, 0x00,  // capacity 4096
                   0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});  // dropped
}

TEST(Records, DeviceInfoGoldenRow) {
  rec::DeviceInfoRecord r;
  r.version = 5;
  r.flags = 0x000005C3;
  r.usb_speed = 4;
  r.imu_count = 1;
  r.camera_count = 3;
  r.imu_present_mask = 0x01;
  r.imu_receiving_mask = 0x02;
  r.imu_time_synced_mask = 0x03;
  r.imu_init_error_mask = 0x02;
  r.camera_present_mask = 0x0B;
  r.camera_streaming_mask = 0x09;
  r.imu_init_error_reason = {0, 5};
  r.board_error_code = 11;
  r.imu_rate_hz = 0x0190;
  r.camera_fps = 0x0A0B;
  r.wifi_error_code = -2;
  r.board_error_flags = 0x04002005;
  std::memcpy(r.serial.data(), "SN-0123", 7);
  std::memcpy(r.wifi_interface.data(), "wlan0", 5);
  std::memcpy(r.wifi_serial.data(), "cpu42", 5);
  std::memcpy(r.wifi_address.data(), "10.42.200.1", 11);
  std::memcpy(r.error_text.data(), "Camera[0,2] init error", 22);
  std::memcpy(r.wifi_error.data(), "hostapd down", 12);
  r.time_sync_source = 2;
  r.product = 3;
  Bytes g(256, 0x00);
  auto at = [&g](size_t offset, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) g[offset++] = b;
  };
  auto text = [&g](size_t offset, const char *t) {
    for (; *t != 0; ++t) g[offset++] = static_cast<uint8_t>(*t);
  };
  at(0, {0x05, 0x00, 0x00, 0x01});              // version 5, size 256
  at(4, {0xC3, 0x05, 0x00, 0x00});              // flags
  at(8, {0x04, 0x01, 0x03, 0x01, 0x02, 0x03, 0x02, 0x0B, 0x09, 0x00, 0x05, 0x0B});
  at(20, {0x90, 0x01, 0x0B, 0x0A});             // IMU rate, camera rate
  at(24, {0xFE, 0xFF, 0xFF, 0xFF});             // Wi-Fi error -2
  at(28, {0x05, 0x20, 0x00, 0x04});             // error flags
  text(32, "SN-0123");                          // char[33]
  text(65, "wlan0");                            // char[16]
  text(81, "cpu42");                            // char[33]
  text(114, "10.42.200.1");                     // char[16]
  text(130, "Camera[0,2] init error");          // char[64]
  text(194, "hostapd down");                    // char[60]
  at(254, {0x02, 0x03});                        // time-sync source, product
  check_golden(r, g);
}

TEST(Records, UpdateStatusGoldenRows) {
  auto text = [](Bytes &g, size_t offset, const char *t) {
    for (; *t != 0; ++t) g[offset++] = static_cast<uint8_t>(*t);
  };
  {
    rec::UpgradeStatus r;
    r.code = 0x0102;
    r.phase = 3;
    r.received = 0x14131211;
    r.total = 0x24232221;
    rec::set_text(r.message, "updater starting");
    Bytes g = padded({0x02, 0x01, 0x03, 0x00, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24}, 76);
    text(g, 12, "updater starting");  // char[64]
    check_golden(r, g);
  }
  {
    rec::BoardUpgradeStatus r;
    r.code = 6;
    r.phase = 5;
    r.received = 0x14131211;
    r.total = 0x24232221;
    r.transferred = 0x34333231;
    rec::set_text(r.message, "UART transfer");
    Bytes g = padded({0x06, 0x00, 0x05, 0x00, 0x11, 0x12, 0x13, 0x14,
               0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34}, 76);
    text(g, 16, "UART transfer");  // char[60]
    check_golden(r, g);
  }
  {
    rec::FullUpdateStatus r;
    r.supported = 1;
    r.state = 2;
    rec::set_text(r.sha256, std::string(64, 'a').c_str());
    Bytes g = padded({0x01, 0x00, 0x48, 0x00, 0x02, 0x00, 0x00, 0x00}, 72);
    text(g, 8, std::string(63, 'a').c_str());  // set_text keeps a NUL: 63 characters
    check_golden(r, g);
    // All 64 characters decode from the wire.
    Bytes full = g;
    full[71] = 'a';
    rec::FullUpdateStatus back;
    rec::decode(full.data(), full.size(), &back);
    EXPECT_EQ(std::string(back.sha256.data(), 64), std::string(64, 'a'));
  }
  {
    rec::MaintenanceStatus r;
    r.code = 114;
    r.state = 4;
    r.task = 0x0807060504030201ull;
    r.staged = 0x14131211;
    r.total = 0x24232221;
    r.transferred = 0x34333231;
    r.device_version = 0x01020003;
    r.target_version = 0x44434241;
    rec::set_text(r.message, "Task identifier already used; query its status");
    Bytes g = padded({0x01, 0x00, 0xA0, 0x00, 0x72, 0x00, 0x04, 0x00,
               0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
               0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24,
               0x31, 0x32, 0x33, 0x34, 0x03, 0x00, 0x02, 0x01,
               0x41, 0x42, 0x43, 0x44, 0x00, 0x00, 0x00, 0x00}, 160);
    text(g, 40, "Task identifier already used; query its status");  // char[120]
    check_golden(r, g);
  }
}

TEST(Records, HelloResponseGoldenRow) {
  rec::HelloResponse r;
  r.header_size = 18;
  r.max_payload = 0x00800000;
  std::memcpy(r.agent_name.data(), "orvex-agent", 11);
  std::memcpy(r.agent_version.data(), "1.3.0", 5);
  r.pid = 12345;
  r.agent_start_us = 0x0000000102030405ull;
  r.update_status = 2;
  std::memcpy(r.update_version.data(), "1.2.9", 5);
  std::memcpy(r.sensor_board_version.data(), "4.2.7", 5);
  Bytes g(108, 0x00);
  auto at = [&g](size_t offset, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) g[offset++] = b;
  };
  auto text = [&g](size_t offset, const char *t) {
    for (; *t != 0; ++t) g[offset++] = static_cast<uint8_t>(*t);
  };
  at(0, {0x01, 0x00, 0x12, 0x00, 0x00, 0x00, 0x80, 0x00});  // version 1, header 18, 8 MiB
  text(8, "orvex-agent");                                   // char[32]
  text(40, "1.3.0");                                        // char[16]
  at(56, {0x39, 0x30, 0x00, 0x00});                         // pid 12345; 60..63 zero
  at(64, {0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00}); // start µs
  at(72, {0x02, 0x00});                                     // update status; 74..75 zero
  text(76, "1.2.9");                                        // char[16]
  text(92, "4.2.7");                                        // char[16]
  check_golden(r, g);
}

TEST(Records, GnssTimingStatusGoldenRowAndOlderPrefixes) {
  rec::GnssTimingStatus r;
  r.flags = 0x7FF;
  r.nmea_age_us = 0x1817161514131211ull;
  r.last_pps_utc_us = 0x2827262524232221ull;
  r.pps_qualifier = 0x34333231u;
  r.pps_qualifier_threshold = 5000;
  r.refclock_offset_ns = -2;
  r.refclock_max_abs_offset_ns = 0x4847464544434241ull;
  r.refclock_sample_count = 0x54535251u;
  r.reception_age_ms = 0x58575655u;
  r.pdop = 0x64636261u;
  r.hdop = 0x68676665u;
  r.vdop = 0x6C6B6A69u;
  r.satellites = 14;
  r.fix_quality = 4;
  r.fix_mode = 3;
  r.reception_updates = 0x74737271u;
  r.latitude_e7 = -1;
  r.longitude_e7 = static_cast<int32_t>(0x84838281u);
  r.altitude_mm = static_cast<int32_t>(0x88878685u);
  r.geoid_separation_mm = static_cast<int32_t>(0x8C8B8A89u);
  r.utc_time_of_day_ms = 0x94939291u;
  r.refclock_out_of_target = 0x98979695u;
  r.refclock_consecutive_out_of_target = 0x9C9B9A99u;
  const Bytes golden = {
      0x05, 0x00, 0x68, 0x00,                          // 0 version 5, size 104
      0xFF, 0x07, 0x00, 0x00,                          // 4 flags
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // 8 NMEA age
      0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,  // 16 last PPS
      0x31, 0x32, 0x33, 0x34,                          // 24 PPS qualifier
      0x88, 0x13, 0x00, 0x00,                          // 28 threshold 5000
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 32 offset -2 ns
      0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,  // 40 max |offset|
      0x51, 0x52, 0x53, 0x54,                          // 48 samples
      0x55, 0x56, 0x57, 0x58,                          // 52 reception age
      0x61, 0x62, 0x63, 0x64,                          // 56 PDOP
      0x65, 0x66, 0x67, 0x68,                          // 60 HDOP
      0x69, 0x6A, 0x6B, 0x6C,                          // 64 VDOP
      0x0E, 0x00, 0x04, 0x03,                          // 68 satellites, fix quality, mode
      0x71, 0x72, 0x73, 0x74,                          // 72 updates
      0xFF, 0xFF, 0xFF, 0xFF,                          // 76 latitude -1
      0x81, 0x82, 0x83, 0x84,                          // 80 longitude
      0x85, 0x86, 0x87, 0x88,                          // 84 altitude
      0x89, 0x8A, 0x8B, 0x8C,                          // 88 geoid separation
      0x91, 0x92, 0x93, 0x94,                          // 92 UTC time of day
      0x95, 0x96, 0x97, 0x98,                          // 96 out of target
      0x99, 0x9A, 0x9B, 0x9C};                         // 100 consecutive
  check_golden(r, golden);

  // Versions 2..4 are the first 32, 76 and 96 bytes: what lies beyond the
  // given length keeps its value.
  for (size_t length : {size_t{32}, size_t{76}, size_t{96}}) {
    rec::GnssTimingStatus part{};
    rec::decode(golden.data(), length, &part);
    EXPECT_EQ(part.pps_qualifier_threshold, 5000u) << length;
    EXPECT_EQ(part.reception_updates, length >= 76 ? 0x74737271u : 0u) << length;
    EXPECT_EQ(part.utc_time_of_day_ms, length >= 96 ? 0x94939291u : 0u) << length;
    EXPECT_EQ(part.refclock_out_of_target, 0u) << length;
  }
}

// NETWORK_INFO_RESPONSE: texts placed at the table's offsets by hand, each
// filling its field but for the terminator, so that a field one byte off or
// one byte too wide shows in its neighbour.
TEST(Records, NetworkInfoReplyGoldenRow) {
  Bytes golden(726, 0x00);
  golden[0] = 0x0B;  // flags: up, found, DNS
  golden[1] = 0x00;
  golden[2] = 0x03;  // three interfaces
  golden[3] = 0x00;
  auto put = [&](size_t at, size_t width, char c) {
    for (size_t i = 0; i + 1 < width; ++i) golden[at + i] = static_cast<uint8_t>(c);
  };
  put(4, 64, 'h');
  put(68, 16, 'i');
  put(84, 16, 'a');
  put(100, 16, 'n');
  put(116, 16, 'g');
  put(132, 18, 'm');
  put(150, 64, 'd');
  put(214, 512, 'l');

  rec::NetworkInfoReply r;
  r.flags = 0x000B;
  r.interface_count = 3;
  auto fill = [](auto &field, char c) {
    field.fill(c);
    field.back() = '\0';
  };
  fill(r.hostname, 'h');
  fill(r.interface, 'i');
  fill(r.ipv4, 'a');
  fill(r.netmask, 'n');
  fill(r.gateway, 'g');
  fill(r.mac, 'm');
  fill(r.dns, 'd');
  fill(r.interfaces, 'l');
  check_golden(r, golden);
}

TEST(Records, LidarNetworkStatusReplyGoldenRow) {
  Bytes golden(208, 0x00);
  const uint8_t head[] = {0x01, 0x00, 0xD0, 0x00,   // version 1, size 208
                          0x5F, 0x00, 0x00, 0x00,   // flags: all but reachable
                          0x9B, 0xFF, 0xFF, 0xFF,   // error -101
                          0x04, 0x03, 0x02, 0x01,   // generation
                          'e',  'n',  'd',  '0'};   // interface
  std::memcpy(golden.data(), head, sizeof head);
  std::memcpy(golden.data() + 32, "192.168.100.105", 15);
  std::memcpy(golden.data() + 48, "255.255.255.252", 15);
  std::memcpy(golden.data() + 64, "192.168.100.106", 15);
  for (size_t i = 80; i < 207; ++i) golden[i] = 'x';

  rec::LidarNetworkStatusReply r;
  r.flags = 0x5F;
  r.error_code = -101;
  r.generation = 0x01020304u;
  std::memcpy(r.interface.data(), "end0", 4);
  std::memcpy(r.host_ip.data(), "192.168.100.105", 15);
  std::memcpy(r.netmask.data(), "255.255.255.252", 15);
  std::memcpy(r.lidar_ip.data(), "192.168.100.106", 15);
  r.message.fill('x');
  r.message.back() = '\0';
  check_golden(r, golden);
}

}  // namespace
